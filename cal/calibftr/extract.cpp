// The vertex-feature extraction service: the overloads around one driver that checks the
// call, dispatches on label mode and algorithm, and records the diagnostics.
#include "cal/calibftr/extract.h"

#include <cstdint>

#include "cal/calibftr/adapter.h"
#include "cal/calibftr/datamatrix.h"
#include "cal/calibftr/diagnostics.h"
#include "cal/calibftr/multiregion.h"
#include "cal/checker/finder.h"
#include "cal/fiducial/fiducial.h"
#include "toolkit/std/timeout.h"

using Defs = kcCalib2VertexFeatureDefs;
using Weighted = std::vector<kcCrspPairWeighted>;

namespace {

// Label modes and algorithms outside the enumerations: records loaded from an archive may
// hold values the setters would refuse.
void refuseUnavailable(const kcCalib2VertexFeatureParams& params) {
  // The cast to an unsigned 32-bit value turns a negative stored value into a very large one, so a
  // single upper-bound test against the highest accepted enumerator refuses values outside the
  // range at both ends.
  if (static_cast<std::uint32_t>(params.labelMode()) > Defs::eUseDataMatrixWithGridPitch)
    throw Defs::BadParam("Invalid mode specified.");
  if (static_cast<std::uint32_t>(params.algorithm()) > Defs::eExhaustiveMultiRegion)
    throw Defs::BadParam("invalid algorithm");
}

// The service's name in the message of kcOutOfMemory.
constexpr const char* kcExtractName = "kfCalib2VertexFeatureExtract";

// Drops each pair's weight and keeps the image and plate points, in the input's order; an empty
// input gives an empty output.
std::vector<kcPair<kcVector<2>>> plain(const Weighted& w) {
  std::vector<kcPair<kcVector<2>>> out;
  out.reserve(w.size());
  for (const kcCrspPairWeighted& p : w) out.push_back({p.image(), p.plate()});
  return out;
}

}  // namespace

// eExhaustive goes whole to the checker-finder adapter. The other algorithms optionally search for
// the fiducial and then run the corner finder, so out holds one list in either case.
void kf_OwnAlgorithm(const kcPelBuffer_const<unsigned char>& srcImg,
                     const kcCalib2VertexFeatureParams& params, Weighted& out, kcDiagObject* /*diag*/,
                     unsigned long /*flags*/) {
  // The multi-region algorithm is routed to the region labelling before this point.
  kstd_assert_(params.algorithm() != Defs::eExhaustiveMultiRegion);
  if (params.algorithm() == Defs::eExhaustive) {
    // The adapter also fills per-region lists here; only the single list in out is kept, and
    // scratch is discarded on return.
    std::vector<Weighted> scratch;
    kf_CheckerFinderAdapter(srcImg, params, out, scratch);
    return;
  }
  out.clear();
  // The finders work in pels: a copy whose client transform is the identity.
  kcPelBuffer<unsigned char> work = kfPelCopy(srcImg);
  work.clientFromImageXform(kcXform<2>());
  // The fiducial outputs start unfound: degenerate rectangles and null vectors.
  kcAffineRectangle rectA = kf_UnfoundFiducialRect(), rectB = kf_UnfoundFiducialRect();
  kcVector<2> dirA, dirB, point;
  // In the other label modes the outputs stay unfound, and the corner finder receives them as they
  // are.
  if (params.labelMode() == Defs::eUseFiducial) {
    // Under uneven lighting a miss is not final: the corner finder searches the board itself.
    if (!kf_FindFiducial(work, kcPelBuffer<unsigned char>(), params, rectA, rectB, dirA, dirB, point) &&
        params.uniformLighting())
      throw Defs::FiducialNotFound();
    kcAttention::check();
  }
  std::vector<kcPair<kcVector<2>>> found;
  // The finder reads srcImg but returns image points in pels, so the loop below maps only the
  // image point of each pair into client coordinates; plate points pass through unchanged.
  kfCheckerboardCornerFind(srcImg, params, rectA, rectB, dirA, dirB, point, found, nullptr);
  kcAttention::check();
  const kcXform<2> clientFromImage = srcImg.clientFromImageXform();
  out.clear();
  out.reserve(found.size());
  for (kcPair<kcVector<2>>& p : found) {
    p.first = clientFromImage.mapPoint(p.first);
    out.emplace_back(p);
  }
}

// Concatenates the regions in their stored order; an empty region list or all-empty regions give
// an empty list.
Weighted kf_FlattenRegions(const std::vector<Weighted>& regions) {
  Weighted flat;
  for (const Weighted& r : regions) flat.insert(flat.end(), r.begin(), r.end());
  return flat;
}

void kf_CheckExtractionCall(const kcPelBuffer_const<unsigned char>& srcImg,
                            const kcCalib2VertexFeatureParams& params) {
  if (!srcImg.isBound()) throw kcPel::UnboundWindow();
  if (!srcImg.clientFromImageXformBase()->isLinear())
    throw Defs::BadParam("Client transform of srcImg must be linear.");
  const bool dataMatrix =
      params.labelMode() == Defs::eUseDataMatrix || params.labelMode() == Defs::eUseDataMatrixWithGridPitch;
  // Only the DataMatrix label modes can label several regions, so the multi-region algorithm is
  // refused with any other mode.
  if (params.algorithm() == Defs::eExhaustiveMultiRegion && !dataMatrix)
    throw Defs::BadParam(
        "eExhaustiveMultiRegion can only be used when labelMode is eUseDataMatrix or "
        "eUseDataMatrixWithGridPitch");
}

void kf_ExtractionDriver(const kcPelBuffer_const<unsigned char>& srcImg,
                         const kcCalib2VertexFeatureParams& params, std::vector<Weighted>& regions,
                         std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols, kcDiagObject* diag,
                         unsigned long flags) {
  // The call check comes before the outputs are reset, so a failed check leaves the caller's
  // regions and symbols untouched. The range check comes after the reset, so its failure leaves
  // one empty region and no symbols.
  kf_CheckExtractionCall(srcImg, params);
  regions.assign(1, Weighted());
  symbols.clear();
  refuseUnavailable(params);
  const bool dataMatrix =
      params.labelMode() == Defs::eUseDataMatrix || params.labelMode() == Defs::eUseDataMatrixWithGridPitch;
  // The multi-region path may replace the single region with several; both other paths write into
  // region 0.
  if (dataMatrix && params.algorithm() == Defs::eExhaustiveMultiRegion)
    kf_LabelRegionsFromDataMatrix(srcImg, params, regions, symbols, diag, flags);
  else if (dataMatrix)
    kf_LabelFromDataMatrix(srcImg, params, false, regions[0], symbols, diag, flags);
  else
    kf_OwnAlgorithm(srcImg, params, regions[0], diag, flags);
  // Diagnostics see every region's pairs as one list, whichever path ran.
  kf_RecordExtractionDiagnostics(diag, flags, params, srcImg, kf_FlattenRegions(regions));
}

void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                  const kcCalib2VertexFeatureParams& params,
                                  std::vector<kcPair<kcVector<2>>>& pairs, kcDiagObject* diag,
                                  unsigned long diagFlags) {
  // Cleared before the work, so an exception leaves this overload's output empty rather than
  // stale.
  pairs.clear();
  // Runs the work so that an out-of-memory failure is reported under kcExtractName.
  kfWithTypedOutOfMemory(kcExtractName, [&] {
    std::vector<Weighted> regions;
    std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
    kf_ExtractionDriver(srcImg, params, regions, symbols, diag, diagFlags);
    pairs = plain(kf_FlattenRegions(regions));
  });
}

void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                  const kcCalib2VertexFeatureParams& params,
                                  std::vector<kcCrspPairWeighted>& pairs, kcDiagObject* diag,
                                  unsigned long diagFlags) {
  // pairs is assigned only after the driver returns, so an exception leaves its previous contents
  // in place.
  kfWithTypedOutOfMemory(kcExtractName, [&] {
    std::vector<Weighted> regions;
    std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
    kf_ExtractionDriver(srcImg, params, regions, symbols, diag, diagFlags);
    pairs = kf_FlattenRegions(regions);
  });
}

void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                  const kcCalib2VertexFeatureParams& params,
                                  kcCalib2VertexFeatureResult& result, kcDiagObject* diag,
                                  unsigned long diagFlags) {
  kfWithTypedOutOfMemory(kcExtractName, [&] {
    std::vector<Weighted> regions;
    std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
    kf_ExtractionDriver(srcImg, params, regions, symbols, diag, diagFlags);
    // The result keeps both forms: one unweighted list per region, and all regions flattened into
    // one list, with the symbols moved in.
    std::vector<std::vector<kcPair<kcVector<2>>>> multi;
    multi.reserve(regions.size());
    for (const Weighted& r : regions) multi.push_back(plain(r));
    result.set(plain(kf_FlattenRegions(regions)), multi, std::move(symbols));
  });
}

// The caller's vectors go straight to the driver, so after an exception they hold whatever the
// driver had written by then.
void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                  const kcCalib2VertexFeatureParams& params, std::vector<Weighted>& regions,
                                  std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols, kcDiagObject* diag,
                                  unsigned long diagFlags) {
  kfWithTypedOutOfMemory(kcExtractName,
                         [&] { kf_ExtractionDriver(srcImg, params, regions, symbols, diag, diagFlags); });
}
