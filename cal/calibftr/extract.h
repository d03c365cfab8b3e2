// The extraction driver behind the three overloads of kfCalib2VertexFeatureExtract, for
// callers that want every output at once (the command-line tool).
#pragma once

#include <vector>

#include "kcalib/calibftr.h"

// Validates the call, runs the finder chosen by the label mode and algorithm into one
// weighted list per plate region (client coordinates), fills the symbol information and
// records the extraction diagnostics.
void kf_ExtractionDriver(const kcPelBuffer_const<unsigned char>& srcImg, const kcCalib2VertexFeatureParams& params,
                         std::vector<std::vector<kcCrspPairWeighted>>& regions,
                         std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols, kcDiagObject* diag,
                         unsigned long flags);
// All regions concatenated, region 0 first.
std::vector<kcCrspPairWeighted> kf_FlattenRegions(const std::vector<std::vector<kcCrspPairWeighted>>& regions);
