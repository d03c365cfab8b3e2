// kcalib checker: checkerboard vertices labelled with plate positions.
#include <chrono>
#include <cstdio>

#include "kcalib/calibftr.h"
#include "render/json.h"
#include "toolkit/diag/diag.h"
#include "toolkit/diag/export/export.h"
#include "toolkit/diag/export/imageio.h"
#include "tools/kcalib/cli.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

Defs::CorrespondMethod parseLabel(const std::string& s) {
  if (s.empty() || s == "none") return Defs::eNone;
  if (s == "origin") return Defs::eUseOrigin;
  if (s == "fiducial") return Defs::eUseFiducial;
  if (s == "datamatrix") return Defs::eUseDataMatrix;
  if (s == "datamatrix-pitch") return Defs::eUseDataMatrixWithGridPitch;
  throw kc_UsageError("--label must be none, origin, fiducial, datamatrix or datamatrix-pitch");
}

Defs::Algorithm parseAlgorithm(const std::string& s) {
  if (s.empty() || s == "standard") return Defs::eStandard;
  if (s == "exhaustive") return Defs::eExhaustive;
  if (s == "multi-region") return Defs::eExhaustiveMultiRegion;
  throw kc_UsageError("--algorithm must be standard, exhaustive or multi-region");
}

void pairsJson(std::string& out, const std::vector<kcCrspPairWeighted>& pairs) {
  out += '[';
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ',';
    out += "{\"image\":";
    kfJsonVector(out, pairs[i].image());
    out += ",\"plate\":";
    kfJsonVector(out, pairs[i].plate());
    out += ",\"weight\":";
    kfJsonNumber(out, pairs[i].weight());
    out += '}';
  }
  out += ']';
}

}  // namespace

int kf_CheckerCommand(kc_Args& args) {
  kcCalib2VertexFeatureParams params;
  // The setters validate; their messages are the library's own.
  try {
    std::vector<double> tile = args.numbers("--tile", 2, true);
    if (!tile.empty()) params.nominalTileSize({tile[0], tile[1]});
    std::vector<double> pitch = args.numbers("--pitch", 2, true);
    if (!pitch.empty()) params.physicalGridPitch({pitch[0], pitch[1]});
    params.labelMode(parseLabel(args.value("--label")));
    std::vector<double> origin = args.numbers("--origin", 2, false);
    if (!origin.empty()) params.origin({origin[0], origin[1]});
    params.algorithm(parseAlgorithm(args.value("--algorithm")));
    if (args.flag("--uneven-lighting")) params.uniformLighting(false);
    const double precision = args.number("--precision", -1);
    if (precision >= 0) params.precisionThreshold(precision);
    const std::string both = args.value("--need-both-checkers");
    if (!both.empty()) {
      if (both != "yes" && both != "no") throw kc_UsageError("--need-both-checkers must be yes or no");
      params.needBothCheckers(both == "yes");
    }
    if (args.flag("--covers-fov")) params.checkersCoverFOV(true);
    const double timeout = args.number("--timeout", -1);
    if (timeout >= 0) params.dataMatrixTimeoutSeconds(timeout);
  } catch (const Defs::BadParam& e) {
    throw kc_UsageError(e.message());
  }
  const bool json = args.flag("--json");
  const std::string diagDir = args.value("--diag");
  const std::string path = args.positional("IMAGE");
  args.finish();

  kcPelBuffer<unsigned char> image = kfReadImageGrey(path);
  std::vector<std::vector<kcCrspPairWeighted>> regions;
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
  kcDiagObject diag;
  kcDiagObject* recorder = diagDir.empty() ? nullptr : &diag;
  int status = 0;
  std::string failure;
  const auto t0 = std::chrono::steady_clock::now();
  try {
    kfCalib2VertexFeatureExtract(image, params, regions, symbols, recorder, 0x70000);
  } catch (const kcException& e) {
    status = 1;
    failure = json ? kfJsonError(e) : kfExceptionName(e) + ": " + e.message();
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (recorder) kfDiagExport(diag, diagDir);
  std::vector<kcCrspPairWeighted> pairs;
  for (const auto& r : regions) pairs.insert(pairs.end(), r.begin(), r.end());

  if (json) {
    std::string out;
    if (status) {
      out = failure;
      out.insert(out.size() - 1, ",\"timeMs\":" + std::to_string(ms));
    } else {
      out = "{\"pairs\":";
      pairsJson(out, pairs);
      out += ",\"regions\":[";
      for (std::size_t r = 0; r < regions.size(); ++r) {
        if (r) out += ',';
        pairsJson(out, regions[r]);
      }
      out += "],\"symbols\":[";
      for (std::size_t s = 0; s < symbols.size(); ++s) {
        if (s) out += ',';
        const auto& dm = symbols[s].dataMatrixResult();
        const auto& pr = symbols[s].parseResult();
        out += "{\"text\":";
        kfJsonString(out, dm.decodedString());
        out += ",\"position\":";
        kfJsonVector(out, pr.hasPositionGrid2D() ? pr.positionGrid2D() : kcVector<2>());
        out += ",\"pitch\":";
        kfJsonVector(out, pr.hasGridPitch() ? pr.gridPitch() : kcVector<2>());
        out += ",\"unit\":";
        kfJsonString(out, pr.hasUnitString() ? pr.unitString() : std::string());
        out += ",\"corners\":";
        const kcAffineRectangle& g = dm.resultGrid();
        kfJsonPoints(out, {g.cornerPo(), g.cornerPx(), g.cornerPopp(), g.cornerPy()});
        out += '}';
      }
      out += "],\"timeMs\":";
      kfJsonNumber(out, ms);
      out += '}';
    }
    std::printf("%s\n", out.c_str());
    return status;
  }
  if (status) {
    std::printf("extraction failed: %s\n", failure.c_str());
    return status;
  }
  std::printf("vertices: %zu in %zu region(s)   time: %.1f ms\n", pairs.size(), regions.size(), ms);
  const std::size_t show = std::min<std::size_t>(pairs.size(), 8);
  for (std::size_t i = 0; i < show; ++i)
    std::printf("  image (%9.3f, %9.3f)  plate (%8.3f, %8.3f)\n", pairs[i].image().x(), pairs[i].image().y(),
                pairs[i].plate().x(), pairs[i].plate().y());
  if (pairs.size() > show) std::printf("  ... (%zu more; --json lists all)\n", pairs.size() - show);
  if (recorder) std::printf("diagnostics: %s/index.html\n", diagDir.c_str());
  return 0;
}
