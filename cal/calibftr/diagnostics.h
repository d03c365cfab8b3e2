// Extraction diagnostics: what an extraction found, recorded as images, graphics and text,
// and the small text formatters and palette that the DataMatrix diagnostics share.
#pragma once

#include <string>
#include <vector>

#include "kcalib/calibftr.h"
#include "toolkit/diag/graphics.h"

// Categories of the diagnostics flag word (kcDiagObject::shouldRecord): a group of records
// is made only when the caller's flags hold its bit. The same three bits gate the grid
// calibration's records.
inline constexpr unsigned long kcDiagInputs = 0x10000;   // the source image and the parameters
inline constexpr unsigned long kcDiagResults = 0x20000;  // what was found: vertices, labels, axes, text
inline constexpr unsigned long kcDiagDetails = 0x40000;  // how: links between plate neighbours, decoding
inline constexpr unsigned long kcDiagAll = kcDiagInputs | kcDiagResults | kcDiagDetails;

// How the vertices are shown:
// - two plate points within this fraction of the pitch are one grid position (plate points
//   are whole multiples of the pitch, so only rounding separates equal ones);
inline constexpr double kcDiagPlateTolerance = 0.01;
// - digits after the point of the positions, plate points and weights in texts and labels;
inline constexpr int kcDiagDigits = 3;
// - the origin's axes are drawn to the vertex this many pitches along each plate axis, this
//   wide (pels);
inline constexpr double kcDiagAxisSteps = 3.0;
inline constexpr int kcDiagAxisWidth = 3;
// - plate labels sit this far (pels, in x and y) from their vertex, clear of its marker.
inline constexpr double kcDiagLabelOffset = 2.0;
// The graphics are in the frame of the correspondences' image points: the source image's
// client coordinates (eDiagClientCoords).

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
// the plate origin and axes and the bounding box:
//   kcDiagInputs:  "Image", "params";
//   kcDiagDetails: "Image"; one level deeper "Neighbors x" with a "Neighbors at x = ..."
//                  list per plate column, then likewise "Neighbors y" by plate row;
//   kcDiagResults: "Image"; one level deeper "Results", "Features", "Plate coordinates",
//                  "Neighbors", "Origin", "Bounding box" and the coordinates text.
// Does nothing for a null recorder; never changes the result. The neighbour and origin
// searches compare every pair of correspondences, and run only when graphics are wanted.
void kf_RecordExtractionDiagnostics(kcDiagObject* diag, unsigned long flags,
                                    const kcCalib2VertexFeatureParams& params,
                                    const kcPelBuffer_const<unsigned char>& srcImg,
                                    const std::vector<kcCrspPairWeighted>& pairs);
