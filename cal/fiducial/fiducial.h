// The fiducial target finder: two elongated light bars printed on a dark patch of the
// checkerboard plate, one bar (B) pointing at the other (A) near, but not at, A's middle.
//
//              B
//             ##
//             ##          P = where the two bars' axis lines meet; B's nearer end lies
//             ##              close to P, off A's middle by 10 to 50 % of A's length
//
//      ###########P#######################     A
//
// kf_FindFiducial
//   in:  the 8-bit image, a mask for the histogram (unbound: the whole window), the
//        extraction parameters (only uniformLighting() is read);
//   out: true and bar A's and bar B's oriented rectangles, the unit directions from P
//        towards their centres and P itself; false with every output reset (degenerate
//        rectangles, null vectors) when no fiducial was found;
//   steps:
//     - threshold: within-group-variance split of the masked histogram, refused when its
//       score is below kcFiducialMinScoreUniform (uniform lighting) or
//       kcFiducialMinScoreUneven;
//     - segment: a soft band just above the threshold (kcFiducialBandLow ..
//       kcFiducialBandHigh grey levels above it, clamped to 255), light side;
//     - bars: light blobs off the window border, of kcFiducialMinArea pels or more, at least
//       kcFiducialMinElongation long for their width, most elongated first, that fill
//       kcFiducialMinFill of their own box;
//     - pair search (kf_ChooseFiducialPair) over their axis segments (kf_BarAxisSegment);
//     - geometry (kf_FiducialGeometry) of the chosen pair;
//   never throws for an image without a fiducial: the caller decides what to raise. An
//   unbound image is kcPel::UnboundWindow.
//
// kf_ChooseFiducialPair
//   in:  the bars' axis segments in the order of the bar list;
//   out: the indices of bar A and bar B of the accepted pair whose longer bar is longest
//        (the first such pair on ties), or false;
//   a pair must meet at kcFiducialMinAngleDeg or more; the bar whose end points lie on
//   both sides of the other's line (straddle measure, kf_StraddleMeasure) is A; the
//   junction X must lie 10 to 50 % of A's length from A's middle, 0.5 to 2 of B's lengths
//   from B's middle, and within 0.6 of B's length of B's nearer end.
#pragma once

#include <vector>

#include "kcalib/calibftr.h"
#include "toolkit/blob/blob.h"
#include "toolkit/std/line.h"

// ---- tunables ----

// Least within-group-variance score of the histogram split: a weaker split is no clean
// light-on-dark print. Under uneven lighting the classes spread, so the bar is lower there.
inline constexpr double kcFiducialMinScoreUniform = 0.6;
inline constexpr double kcFiducialMinScoreUneven = 0.5;
// The soft segmentation band, in grey levels above the threshold: just above it so that
// the dark patch's noise stays out and the bars' blurred rims count by their grey value.
// Both ends are clamped to 255 (a threshold at 249 or more would otherwise wrap around).
inline constexpr int kcFiducialBandLow = 2;
inline constexpr int kcFiducialBandHigh = 7;
inline constexpr int kcFiducialSoftness = 5;
// Blobs of less area are noise specks.
inline constexpr double kcFiducialMinArea = 5.0;
// A bar is at least this many times as long as it is wide (square tiles and discs are 1).
inline constexpr double kcFiducialMinElongation = 4.0;
// A bar fills at least this fraction of its own box (a bar ~1, a bent chain of tiles far less).
inline constexpr double kcFiducialMinFill = 0.6;
// Bars meeting at less than this are no fiducial (nearly parallel bars give no junction).
inline constexpr double kcFiducialMinAngleDeg = 30.0;
// Where the junction X may lie, in bar lengths: off A's middle by kcFiducialMinOffA ..
// kcFiducialMaxOffA of A's length (not a T at the middle, not past A's end); from B's middle
// by kcFiducialMinOffB .. kcFiducialMaxOffB of B's length (at or beyond B's end, not an X
// crossing, not far off); B's nearer end within kcFiducialMaxEndB of B's length.
inline constexpr double kcFiducialMinOffA = 0.1;
inline constexpr double kcFiducialMaxOffA = 0.5;
inline constexpr double kcFiducialMinOffB = 0.5;
inline constexpr double kcFiducialMaxOffB = 2.0;
inline constexpr double kcFiducialMaxEndB = 0.6;
// A straddle measure whose larger end distance is within this of 0 is a segment lying on
// the other's line.
inline constexpr double kcFiducialStraddleTolerance = 1e-15;

// ---- records ----

// A bar's axis: the segment through its box centre along its angle, as long as its box.
struct kc_BarAxis {
  kcLineSeg segment;
  double length = 0.0;
  kcDegree angle;
};

// ---- the stage ----

bool kf_FindFiducial(const kcPelBuffer_const<unsigned char>& image,
                     const kcPelBuffer_const<unsigned char>& mask, const kcCalib2VertexFeatureParams& params,
                     kcAffineRectangle& rectA, kcAffineRectangle& rectB, kcVector<2>& dirA, kcVector<2>& dirB,
                     kcVector<2>& point);

// ---- its steps, exposed so that tests can drive them without pixels ----

// The degenerate rectangle of an unfound fiducial.
kcAffineRectangle kf_UnfoundFiducialRect();
// The soft band (low, high) for the threshold t, both clamped to 255.
kcPair<int> kf_FiducialBand(int t);
// The blob's axis in its own frame (client coordinates).
kc_BarAxis kf_BarAxisSegment(const kcBlob& blob);
// How symmetrically s's end points lie on the two sides of u's line: -(da db) / max(|da|,
// |db|)^2 of their signed distances; positive when they straddle it, 1 when symmetric, -1
// when s lies on the line.
double kf_StraddleMeasure(const kcLineSeg& s, const kcLineSeg& u);
// The pair search above; a and b are set only on success.
bool kf_ChooseFiducialPair(const std::vector<kc_BarAxis>& bars, std::size_t& a, std::size_t& b);
// Junction, directions and rectangles of bars A and B: false (outputs untouched) when their
// axis lines do not meet in one point.
bool kf_FiducialGeometry(const kcBlob& barA, const kcBlob& barB, kcAffineRectangle& rectA,
                         kcAffineRectangle& rectB, kcVector<2>& dirA, kcVector<2>& dirB, kcVector<2>& point);
// The blob's box in its own frame as an oriented rectangle (image coordinates). A box
// without width or height is kcAssertionFailure.
kcAffineRectangle kf_BlobRectangle(const kcBlob& blob);
