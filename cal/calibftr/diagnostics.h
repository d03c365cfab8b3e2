// Extraction diagnostics: what an extraction found, recorded as images, graphics and text,
// and the small text formatters and palette that the DataMatrix diagnostics share.
#pragma once

#include <string>
#include <vector>

#include "kcalib/calibftr.h"
#include "toolkit/diag/graphics.h"

// "( x , y )" with the shortest round-trip digits.
std::string kf_VectorText(const kcVector<2>& v);
// "(x, y)" with the given number of digits after the point.
std::string kf_VectorText(const kcVector<2>& v, int digits);
// "<degrees> degrees " with the given number of digits.
std::string kf_AngleText(const kcDegree& a, int digits);
// Colour for an integer: |n| mod 7 into white, red, orange, yellow, green, cyan, magenta.
const kcColor& kf_PaletteColor(long n);

// Records the source image, the parameters, the correspondences and graphics of the
// vertices, their plate labels, the links between plate neighbours (by column and row),
// the plate origin and axes and the bounding box. Does nothing for a null recorder;
// never changes the result.
void kf_RecordExtractionDiagnostics(kcDiagObject* diag, unsigned long flags,
                                    const kcCalib2VertexFeatureParams& params,
                                    const kcPelBuffer_const<unsigned char>& srcImg,
                                    const std::vector<kcCrspPairWeighted>& pairs);
