// kcalib checker: checkerboard vertices labelled with plate positions.
#include <cstdio>
#include <memory>

#include "kcalib/calibftr.h"
#include "render/json.h"
#include "tools/kcalib/commands.h"
#include "tools/kcalib/overlay.h"
#include "tools/kcalib/run.h"

using Defs = kcCalib2VertexFeatureDefs;
using json = kcJson;

namespace {

// Filled in by the command-line parser. params reads two elements from each non-empty tile, pitch
// and origin vector, and an empty vector leaves the library's own default in place.
struct CheckerOptions {
  std::vector<std::string> images;
  std::vector<double> tile, pitch, origin;
  std::string label = "none";
  std::string algorithm = "standard";
  bool unevenLighting = false;
  std::optional<double> precision;
  // Kept as the chosen string; params treats "yes" as true and any other value as false.
  std::string needBoth = "yes";
  bool coversFov = false;
  std::optional<double> timeout;
  kc_Output out;
};

// Any string that is not listed here maps to eNone, "none" included, so the default label needs no
// case of its own.
Defs::CorrespondMethod labelMode(const std::string& s) {
  if (s == "origin") return Defs::eUseOrigin;
  if (s == "fiducial") return Defs::eUseFiducial;
  if (s == "datamatrix") return Defs::eUseDataMatrix;
  if (s == "datamatrix-pitch") return Defs::eUseDataMatrixWithGridPitch;
  return Defs::eNone;
}

// "standard" and any unlisted string both give eStandard.
Defs::Algorithm algorithm(const std::string& s) {
  if (s == "exhaustive") return Defs::eExhaustive;
  if (s == "multi-region") return Defs::eExhaustiveMultiRegion;
  return Defs::eStandard;
}

// The record from the options. Its setters check again; what they refuse is a usage error
// in the library's own words.
kcCalib2VertexFeatureParams params(const CheckerOptions& o) {
  // Setters run only for the options that were given, so the record keeps its own defaults for the
  // rest.
  kcCalib2VertexFeatureParams p;
  try {
    if (!o.tile.empty()) p.nominalTileSize({o.tile[0], o.tile[1]});
    if (!o.pitch.empty()) p.physicalGridPitch({o.pitch[0], o.pitch[1]});
    if (!o.origin.empty()) p.origin({o.origin[0], o.origin[1]});
    p.labelMode(labelMode(o.label));
    p.algorithm(algorithm(o.algorithm));
    // The flag states uneven lighting, while the record asks about uniform lighting, hence the
    // negation.
    p.uniformLighting(!o.unevenLighting);
    if (o.precision) p.precisionThreshold(*o.precision);
    p.needBothCheckers(o.needBoth == "yes");
    p.checkersCoverFOV(o.coversFov);
    if (o.timeout) p.dataMatrixTimeoutSeconds(*o.timeout);
  } catch (const Defs::BadParam& e) {
    throw kc_UsageError(e.message());
  }
  return p;
}

// One object per pair, in input order; no pairs gives an empty array.
json pairsJson(const std::vector<kcCrspPairWeighted>& pairs) {
  json a = json::array();
  for (const kcCrspPairWeighted& p : pairs)
    a.push_back(
        {{"image", kfJsonVector(p.image())}, {"plate", kfJsonVector(p.plate())}, {"weight", p.weight()}});
  return a;
}

// Parse fields the symbol lacks are written as null rather than left out, so every symbol object
// has the same keys. The four corners are written in the order Po, Px, Popp, Py.
json symbolsJson(const std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols) {
  json a = json::array();
  for (const kcCalib2VertexFeatureSymbolInfo& s : symbols) {
    const kcIdoSymbolResult& dm = s.dataMatrixResult();
    const kcCalib2VertexFeatureParseResult& pr = s.parseResult();
    const kcAffineRectangle& g = dm.resultGrid();
    a.push_back({{"text", dm.decodedString()},
                 {"position", pr.hasPositionGrid2D() ? kfJsonVector(pr.positionGrid2D()) : json(nullptr)},
                 {"pitch", pr.hasGridPitch() ? kfJsonVector(pr.gridPitch()) : json(nullptr)},
                 {"unit", pr.hasUnitString() ? json(pr.unitString()) : json(nullptr)},
                 {"corners",
                  {kfJsonVector(g.cornerPo()), kfJsonVector(g.cornerPx()), kfJsonVector(g.cornerPopp()),
                   kfJsonVector(g.cornerPy())}}});
  }
  return a;
}

// Colours of the vertex regions, in region order (repeating).
const kcColor kRegionColors[] = {kcColor::greenColor,   kcColor::cyanColor,   kcColor::orangeColor,
                                 kcColor::magentaColor, kcColor::yellowColor, kcColor::blueColor};

// %g drops trailing zeros, so plate (2, 0.5) prints as "(2,0.5)"; snprintf truncates anything
// beyond the 63 characters the buffer holds.
std::string plateText(const kcVector<2>& p) {
  char b[64];
  std::snprintf(b, sizeof b, "(%g,%g)", p.x(), p.y());
  return b;
}

// What was found, over the image: the vertices with their plate labels in their region's
// colour, and the symbols' outlines with their text.
kcGraphicList overlay(const std::vector<std::vector<kcCrspPairWeighted>>& regions,
                      const std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols, std::size_t total,
                      const kcVector<2>& pitch, int scale) {
  kcGraphicList g;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    // Colours repeat every six regions: region index 6 gets green again, like region 0.
    const kcColor& c = kRegionColors[r % std::size(kRegionColors)];
    std::vector<kc_Label> labels;
    for (const kcCrspPairWeighted& p : regions[r]) {
      g.append(kcGraphicPointIcon(p.image(), kcGraphicProps(c, 1), 3.0));
      // The rank is the plate position in grid steps, rounded to the nearest integer. With pitch
      // (2.5, 2.5), plate (5, 7.5) gives steps (2, 3).
      labels.push_back(
          {p.image(), plateText(p.plate()),
           kfGridRank(std::llround(p.plate().x() / pitch.x()), std::llround(p.plate().y() / pitch.y()))});
    }
    // Labels are added once per region, so each region's labels share that region's colour.
    kfAddLabels(g, labels, c, scale);
  }
  for (const kcCalib2VertexFeatureSymbolInfo& s : symbols) {
    const kcAffineRectangle& rect = s.dataMatrixResult().resultGrid();
    g.append(kcGraphicSimple<kcAffineRectangle>(rect, kcGraphicProps(kcColor::yellowColor, 2)));
    g.append(kcGraphicText("'" + kfOneLine(s.dataMatrixResult().decodedString()) + "'", rect.center(),
                           kcColor::yellowColor, kcColor(), kcUIFormat(eAlignCenter)));
  }
  char line[160];
  std::snprintf(line, sizeof line, "%zu vertices in %zu region(s), %zu symbol(s)", total, regions.size(),
                symbols.size());
  // total is passed in rather than summed here, because report has already flattened the regions.
  kfOverlayNote(g, line, 0);
  return g;
}

kc_Report report(const std::vector<std::vector<kcCrspPairWeighted>>& regions,
                 const std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols, double ms,
                 const kcVector<2>& pitch, int scale) {
  std::vector<kcCrspPairWeighted> pairs;
  // The flat list keeps region order, so "pairs" holds every vertex once while "regions" keeps the
  // grouping.
  for (const auto& r : regions) pairs.insert(pairs.end(), r.begin(), r.end());
  json regionsJson = json::array();
  for (const auto& r : regions) regionsJson.push_back(pairsJson(r));
  kc_Report rep;
  rep.ms = ms;
  rep.json = {{"version", kcJsonFormatVersion},
              {"pairs", pairsJson(pairs)},
              {"regions", regionsJson},
              {"symbols", symbolsJson(symbols)},
              {"timeMs", ms}};

  char line[256];
  std::string& s = rep.summary;
  std::snprintf(line, sizeof line, "vertices: %zu in %zu region(s)   symbols: %zu   time: %.1f ms\n",
                pairs.size(), regions.size(), symbols.size(), ms);
  s += line;
  // The text summary lists at most eight pairs. With 20 pairs it prints 8 lines and then "12
  // more".
  const std::size_t show = std::min<std::size_t>(pairs.size(), 8);
  for (std::size_t i = 0; i < show; ++i) {
    std::snprintf(line, sizeof line, "  image (%9.3f, %9.3f)  plate (%8.3f, %8.3f)\n", pairs[i].image().x(),
                  pairs[i].image().y(), pairs[i].plate().x(), pairs[i].plate().y());
    s += line;
  }
  if (pairs.size() > show) {
    std::snprintf(line, sizeof line, "  ... (%zu more; --json lists all)\n", pairs.size() - show);
    s += line;
  }
  for (const kcCalib2VertexFeatureSymbolInfo& sym : symbols)
    s += "  symbol '" + kfOneLine(sym.dataMatrixResult().decodedString()) + "'\n";

  std::snprintf(line, sizeof line, "%zu vertices in %zu region(s), %zu symbol(s)", pairs.size(),
                regions.size(), symbols.size());
  rep.headline = line;
  rep.facts = {{"vertices", std::to_string(pairs.size())}, {"regions", std::to_string(regions.size())}};
  // Per-region counts appear only when there are several regions; a single region is already
  // covered by the "vertices" fact.
  for (std::size_t r = 0; r < regions.size() && regions.size() > 1; ++r)
    rep.facts.push_back({"region " + std::to_string(r + 1), std::to_string(regions[r].size()) + " vertices"});
  rep.facts.push_back({"symbols", std::to_string(symbols.size())});
  for (const kcCalib2VertexFeatureSymbolInfo& sym : symbols)
    rep.facts.push_back({"symbol", "'" + kfOneLine(sym.dataMatrixResult().decodedString()) + "'"});
  std::snprintf(line, sizeof line, "%.1f ms", ms);
  rep.facts.push_back({"time", line});
  // The overlay is built last, from the same regions and the count of the flattened pairs.
  rep.overlay = overlay(regions, symbols, pairs.size(), pitch, scale);
  return rep;
}

kc_Report run(const kcCalib2VertexFeatureParams& shared, const kcPelBuffer_const<unsigned char>& image,
              kcDiagObject* diag) {
  // Each call on its own records: images of a batch run on several threads at once.
  const kcCalib2VertexFeatureParams p = shared;
  std::vector<std::vector<kcCrspPairWeighted>> regions;
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
  double ms = 0.0;
  // The lambda fills regions and symbols through references, and ms receives the elapsed time. A
  // non-empty result is the failure, which is reported with that time instead of any partial
  // results.
  if (auto failure = kfCallLibrary(
          [&] { kfCalib2VertexFeatureExtract(image, p, regions, symbols, diag, kcDiagObject::eDiagAll); },
          ms))
    return kfFailureReport(*failure, ms, "extraction");
  // The pitch comes from the record rather than the options, so overlay ranks use the library's
  // default when --pitch was not given.
  return report(regions, symbols, ms, p.physicalGridPitch(), kfOverlayScale(image.width(), image.height()));
}

}  // namespace

// The options live behind a shared pointer because the parser writes into them when it parses, and
// the run closure reads them after this function has returned.
kc_Command kfAddCheckerCommand(CLI::App& app) {
  auto o = std::make_shared<CheckerOptions>();
  CLI::App* cmd = app.add_subcommand(
      "checker",
      "Checkerboard vertices: sub-pixel image positions of the tile corners, labelled with plate positions.");
  cmd->add_option(
         "FILE", o->images,
         "images of the checkerboard (PNG, JPEG, BMP or PGM; colour is read as grey); several images give "
         "one JSON object per line on stdout and a summary on stderr")
      ->required();
  // Tiles must be at least 10 pixels; two values at most, read as width and height.
  kfAddNumbers(*cmd, "--tile", o->tile, {"W[,H]", 2, true, 10, 1e300},
               "expected size of one tile in the image, in pixels, at least 10 (default 20,20)");
  kfAddNumbers(*cmd, "--pitch", o->pitch, {"X[,Y]", 2, true, 0, 1e300, true},
               "size of one tile on the plate, in plate units; plate positions are tile steps times it "
               "(default 1,1)");
  kfAddChoice(
      *cmd, "--label", o->label, {"none", "origin", "fiducial", "datamatrix", "datamatrix-pitch"},
      "where plate (0, 0) lies: the vertex nearest the image centre (none), nearest --origin (origin), at "
      "a printed fiducial, or as printed DataMatrix symbols state (with the pitch: datamatrix-pitch) "
      "(default none)");
  // The origin is used only with --label origin, but the record is given it whenever it is
  // present.
  kfAddNumbers(*cmd, "--origin", o->origin, {"X,Y", 2, false},
               "image point, in pixels, nearest to the vertex that becomes plate (0, 0) with --label origin "
               "(default 0,0)");
  kfAddChoice(*cmd, "--algorithm", o->algorithm, {"standard", "exhaustive", "multi-region"},
              "the own finder (standard), the exhaustive finder, or the exhaustive finder per plate region "
              "(multi-region, DataMatrix labels only) (default standard)");
  cmd->add_flag("--uneven-lighting", o->unevenLighting,
                "the plate is lit unevenly: segment tiles by local contrast (slower)");
  kfAddNumber(*cmd, "--precision", o->precision, {"T", 1, false, 0, 1e300},
              "drop vertices whose position is less certain than T pixels (RMS of the fitted edge lines), "
              "T >= 0 (default: keep all)");
  kfAddChoice(
      *cmd, "--need-both-checkers", o->needBoth, {"yes", "no"},
      "a vertex needs tiles on both sides (yes), or may come from two sides of one tile at the board's "
      "border (no) (default yes)");
  cmd->add_flag("--covers-fov", o->coversFov, "the checkerboard fills the whole image");
  // This limit reaches the library only when it is given; otherwise the record keeps its default.
  kfAddNumber(*cmd, "--timeout", o->timeout, {"S", 1, false, 0, 1e300, true},
              "time limit for reading each DataMatrix symbol, in seconds, > 0 (default: none)");
  kfAddOutputOptions(*cmd, o->out);
  cmd->footer(
      "With --json: {\"version\", \"pairs\": [{\"image\": [x, y] (pixels), \"plate\": [X, Y] (plate units), "
      "\"weight\"}], \"regions\": [[pairs of one region]], \"symbols\": [{\"text\", \"position\", \"pitch\", "
      "\"unit\", \"corners\": [4 x [x, y]]}], \"timeMs\"}; every object also has \"file\", the image's "
      "name as given. A failure: {\"version\", \"file\", \"error\": {\"type\", \"number\", \"message\"}, "
      "\"timeMs\"}.\n"
      "Exit status with several images: 0 when every image succeeded, 1 when any failed (unreadable or no "
      "vertices: the batch goes on), 2 for bad usage.\n");

  kc_Command c;
  c.app = cmd;
  c.run = [o]() -> int {
    // rfind with start 0 tests for a prefix, so both "datamatrix" and "datamatrix-pitch" pass. The
    // check sits here because it relates two options, and each option is validated on its own by
    // the parser.
    if (o->algorithm == "multi-region" && o->label.rfind("datamatrix", 0) != 0)
      throw kc_UsageError("--algorithm multi-region needs --label datamatrix or datamatrix-pitch");
    // The record is built and validated once, before any image is read, so bad parameters fail as
    // a usage error for the whole batch. Each image's call then takes its own copy.
    const kcCalib2VertexFeatureParams p = params(*o);
    // The runner calls this lambda once per image. It may do so on several threads, which is why
    // run copies the shared record.
    return kfRunOnImages(
        o->images, o->out,
        [p](const kcPelBuffer_const<unsigned char>& image, kcDiagObject* diag) {
          return run(p, image, diag);
        },
        "kcalib checker");
  };
  return c;
}
