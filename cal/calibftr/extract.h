// The extraction driver behind the overloads of kfCalib2VertexFeatureExtract, and the
// own-algorithm path that it (and the DataMatrix labelling) runs.
//
// kf_ExtractionDriver
//   in:  the source image (bound, with a linear client transform), the parameters, the
//        diagnostics recorder (may be null) and flag word;
//   out: one weighted correspondence list per plate region (client coordinates), the
//        decoded symbols;
//   steps:
//     - kf_CheckExtractionCall: an unbound image is kcPel::UnboundWindow; a non-linear
//       client transform and eExhaustiveMultiRegion without a DataMatrix label mode are
//       BadParam with their fixed messages;
//     - the region list becomes one empty region and the symbol list is cleared;
//     - a label mode or algorithm out of range (records loaded from an archive, which the
//       setters did not validate) is BadParam with the setters' message;
//     - dispatch: the DataMatrix label modes to kf_LabelRegionsFromDataMatrix
//       (multiregion.h) with eExhaustiveMultiRegion, which may add regions, else to
//       kf_LabelFromDataMatrix (datamatrix.h) into region 0; the other label modes to
//       kf_OwnAlgorithm into region 0;
//     - kf_RecordExtractionDiagnostics of the flattened regions (diagnostics.h).
//   Exceptions are not caught: each one leaves the call with the outputs as they stand.
//
// kf_OwnAlgorithm
//   in:  the source image, the parameters (algorithm eStandard or eExhaustive);
//   steps: in label mode eUseFiducial, kf_FindFiducial (fiducial.h) on a copy of the image
//        in pels, without a mask: a miss is FiducialNotFound under uniform lighting, and
//        leaves the search to the corner finder under uneven lighting; then the corner
//        finder with the fiducial found (or the unfound values);
//   out: the corner finder's pairs (finder.h), image points mapped into the source image's
//        client coordinates, with the default weight, in the finder's order;
//   the recorder and flags are passed along by the driver, but the finder gets a null
//   recorder and records nothing.
#pragma once

#include <vector>

#include "kcalib/calibftr.h"

// Validates the call, runs the finder chosen by the label mode and algorithm into one
// weighted list per plate region (client coordinates), fills the symbol information and
// records the extraction diagnostics.
void kf_ExtractionDriver(const kcPelBuffer_const<unsigned char>& srcImg,
                         const kcCalib2VertexFeatureParams& params,
                         std::vector<std::vector<kcCrspPairWeighted>>& regions,
                         std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols, kcDiagObject* diag,
                         unsigned long flags);
// The checks that come before any work: throws as described above, else returns.
void kf_CheckExtractionCall(const kcPelBuffer_const<unsigned char>& srcImg,
                            const kcCalib2VertexFeatureParams& params);
// The module's own corner finder on the source image, its pairs in client coordinates.
// eExhaustiveMultiRegion never reaches it (kcAssertionFailure).
void kf_OwnAlgorithm(const kcPelBuffer_const<unsigned char>& srcImg,
                     const kcCalib2VertexFeatureParams& params, std::vector<kcCrspPairWeighted>& out,
                     kcDiagObject* diag, unsigned long flags);
// All regions concatenated, region 0 first.
std::vector<kcCrspPairWeighted> kf_FlattenRegions(
    const std::vector<std::vector<kcCrspPairWeighted>>& regions);
