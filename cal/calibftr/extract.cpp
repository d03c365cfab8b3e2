// The vertex-feature extraction service: three overloads around one driver that checks the
// call, dispatches on label mode and algorithm, and records the diagnostics.
#include "cal/calibftr/extract.h"

#include "cal/calibftr/adapter.h"
#include "cal/calibftr/diagnostics.h"
#include "cal/checker/checker_types.h"
#include "toolkit/std/timeout.h"

using Defs = kcCalib2VertexFeatureDefs;
using Weighted = std::vector<kcCrspPairWeighted>;

namespace {

// The own-algorithm path: the module's corner finder, positions mapped to client coordinates.
void kf_OwnAlgorithm(const kcPelBuffer_const<unsigned char>& srcImg, const kcCalib2VertexFeatureParams& params,
                     Weighted& out) {
  // The multi-region algorithm is routed to the region labelling before this point.
  kstd_assert_(params.algorithm() != Defs::eExhaustiveMultiRegion);
  if (params.algorithm() == Defs::eExhaustive) {
    std::vector<Weighted> scratch;
    kf_CheckerFinderAdapter(srcImg, params, out, scratch);
    return;
  }
  out.clear();
  // The fiducial outputs start unfound: degenerate rectangles and null vectors.
  const kcAffineRectangle unfound(kcXform<2>(kcMatrix<2>::zero(), {}));
  const kcVector<2> none;
  std::vector<kcPair<kcVector<2>>> found;
  kfCheckerboardCornerFind(srcImg, params, unfound, unfound, none, none, none, found, nullptr);
  kcAttention::check();
  const kcXform<2> clientFromImage = srcImg.clientFromImageXform();
  out.clear();
  out.reserve(found.size());
  for (kcPair<kcVector<2>>& p : found) {
    p.first = clientFromImage.mapPoint(p.first);
    out.emplace_back(p);
  }
}

const char* notYet(const kcCalib2VertexFeatureParams& params) {
  switch (params.labelMode()) {
    case Defs::eUseFiducial: return "Label mode eUseFiducial is not available yet";
    case Defs::eUseDataMatrix: return "Label mode eUseDataMatrix is not available yet";
    case Defs::eUseDataMatrixWithGridPitch: return "Label mode eUseDataMatrixWithGridPitch is not available yet";
    default: break;
  }
  return nullptr;
}

std::vector<kcPair<kcVector<2>>> plain(const Weighted& w) {
  std::vector<kcPair<kcVector<2>>> out;
  out.reserve(w.size());
  for (const kcCrspPairWeighted& p : w) out.push_back({p.image(), p.plate()});
  return out;
}

}  // namespace

Weighted kf_FlattenRegions(const std::vector<Weighted>& regions) {
  Weighted flat;
  for (const Weighted& r : regions) flat.insert(flat.end(), r.begin(), r.end());
  return flat;
}

void kf_ExtractionDriver(const kcPelBuffer_const<unsigned char>& srcImg, const kcCalib2VertexFeatureParams& params,
                         std::vector<Weighted>& regions, std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols,
                         kcDiagObject* diag, unsigned long flags) {
  if (!srcImg.isBound()) throw kcPel::UnboundWindow();
  if (!srcImg.clientFromImageXformBase()->isLinear())
    throw Defs::BadParam("Client transform of srcImg must be linear.");
  const bool dataMatrix =
      params.labelMode() == Defs::eUseDataMatrix || params.labelMode() == Defs::eUseDataMatrixWithGridPitch;
  if (params.algorithm() == Defs::eExhaustiveMultiRegion && !dataMatrix)
    throw Defs::BadParam(
        "eExhaustiveMultiRegion can only be used when labelMode is eUseDataMatrix or "
        "eUseDataMatrixWithGridPitch");
  regions.assign(1, Weighted());
  symbols.clear();
  // Records loaded from an archive are not validated by the setters.
  if (static_cast<std::uint32_t>(params.labelMode()) > Defs::eUseDataMatrixWithGridPitch)
    throw Defs::BadParam("Invalid mode specified.");
  if (static_cast<std::uint32_t>(params.algorithm()) > Defs::eExhaustiveMultiRegion)
    throw Defs::BadParam("invalid algorithm");
  if (const char* message = notYet(params)) throw Defs::BadParam(message);
  kf_OwnAlgorithm(srcImg, params, regions[0]);

  kf_RecordExtractionDiagnostics(diag, flags, params, srcImg, kf_FlattenRegions(regions));
}

void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                  const kcCalib2VertexFeatureParams& params,
                                  std::vector<kcPair<kcVector<2>>>& pairs, kcDiagObject* diag,
                                  unsigned long diagFlags) {
  pairs.clear();
  std::vector<Weighted> regions;
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
  kf_ExtractionDriver(srcImg, params, regions, symbols, diag, diagFlags);
  pairs = plain(kf_FlattenRegions(regions));
}

void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                  const kcCalib2VertexFeatureParams& params, std::vector<kcCrspPairWeighted>& pairs,
                                  kcDiagObject* diag, unsigned long diagFlags) {
  std::vector<Weighted> regions;
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
  kf_ExtractionDriver(srcImg, params, regions, symbols, diag, diagFlags);
  pairs = kf_FlattenRegions(regions);
}

void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                  const kcCalib2VertexFeatureParams& params, kcCalib2VertexFeatureResult& result,
                                  kcDiagObject* diag, unsigned long diagFlags) {
  std::vector<Weighted> regions;
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
  kf_ExtractionDriver(srcImg, params, regions, symbols, diag, diagFlags);
  std::vector<std::vector<kcPair<kcVector<2>>>> multi;
  multi.reserve(regions.size());
  for (const Weighted& r : regions) multi.push_back(plain(r));
  result.set(plain(kf_FlattenRegions(regions)), multi, std::move(symbols));
}

void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                  const kcCalib2VertexFeatureParams& params, std::vector<Weighted>& regions,
                                  std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols, kcDiagObject* diag,
                                  unsigned long diagFlags) {
  kf_ExtractionDriver(srcImg, params, regions, symbols, diag, diagFlags);
}
