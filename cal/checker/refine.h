// Corner refinement and positions: the third stage of the corner finder. The corners of the
// mesh know which checkers meet at them but not where.
//
// kf_RefineCorners
//   in:  the copied image (client transform the identity), the parameters
//        (needBothCheckers), the checkers with their ordered links, the corners of the mesh;
//   out: lines on the corners, corner neighbours, and (needBothCheckers false) border
//        corners appended within the capacity the mesh reserved;
//   steps, per checker that is not rejected and has 1 to 4 neighbours (polling every
//   kcRefinePollEvery checkers):
//     - kf_EstimateQuad: where its four diagonal neighbours are, or would be; none: skip;
//     - slots: each known neighbour matched to its quad point (kf_MatchNeighboursToQuad);
//     - per side k between quad points k and k + 1 that both lie in the image:
//       kf_MeasureSide (kcRefineCalipersPerSide calipers across the side), a line fitted
//       through at least kcRefineMinSidePoints points with an RMS of at most
//       kcRefineMaxSideRms; the line goes to the corners at the side's two ends (a missing
//       end becomes a border corner unless needBothCheckers), which become neighbours;
//   guarantees: a corner holds at most 4 lines, with its from-first-checker and side-start
//     flags in step; no single side, caliper or checker ends the stage; a time-out or an
//     abort propagates.
//
// kf_ComputeCornerPositions
//   in:  the parameters (needBothCheckers), the corners with their lines;
//   out: position, computed and precision of every corner whose lines fix a point: 3 or 4
//        lines, or (needBothCheckers false) two sides of one checker that cross at least
//        kcRefineMinTwoLineCross; the position is the least-squares intersection of the
//        lines, the precision the RMS distance of the position from them;
//   guarantees: other corners stay not computed; a solve that fails leaves that corner
//     unchanged; a time-out or an abort propagates.
//
// The quad of a checker X is the four centres of its diagonal neighbours, in ascending
// angle around X (y down, so clockwise on screen). Side k of X lies between quad points
// k and k + 1; its two ends are the corners X shares with the neighbours in those slots:
//
//        Q[2]        Q[3]             slot k holds the neighbour at Q[k] (or nothing);
//            c2----c3                 corner ck is the vertex towards Q[k];
//            | X  |                   side k runs from ck (side start) to c(k+1),
//            c1----c0                 with the tile of the other colour beside it
//        Q[1]        Q[0]             centred at (Q[k] + Q[k+1]) / 2.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "cal/checker/checker_types.h"
#include "kcalib/calibftr.h"
#include "toolkit/clp/caliper.h"

class kcGraphicList;

// ---- tunables ----

// Calipers per side. With the step kcRefineCaliperSpread / 5 of the half side they cover the
// middle 56 % of the side, clear of the vertices, where the neighbouring sides' edges would
// compete.
inline constexpr int kcRefineCalipersPerSide = 5;
// The calipers' spacing along the side: this fraction of the half side, spread over the
// calipers. Raise it to read more of the side (more precision on clean images), lower it
// when the vertices' blur reaches the outer calipers.
inline constexpr double kcRefineCaliperSpread = 0.7;
// A caliper spans this fraction of the distance from the checker's centre to the centre
// of the tile beside the side: centred on the side, it stays inside both tiles.
inline constexpr double kcRefineSearchFraction = 0.8;
// Caliper run: the edges of a tile side may rise or fall (either polarity), no smoothing
// (the caliper's refinement reads the whole step), the strongest few edges of each run,
// and a contrast floor in grey levels below which a step is noise. Raise the floor on
// noisy images, lower it for faint boards.
inline constexpr double kcRefineCaliperSmoothing = 0.0;
inline constexpr int kcRefineCaliperMaxResults = 5;
inline constexpr double kcRefineCaliperContrast = 10.0;
// A side line needs this many caliper points (of kcRefineCalipersPerSide): with fewer, one
// bad point would tilt it unseen.
inline constexpr std::size_t kcRefineMinSidePoints = 4;
// Sides whose points scatter more than this (RMS, pixels) about their line are not sides.
inline constexpr double kcRefineMaxSideRms = 3.0;
// Two sides of one checker must cross at least this much (|sin| of their angle) to fix a
// corner on their own; nearly parallel lines would put it anywhere along them.
inline constexpr double kcRefineMinTwoLineCross = 0.1;
// The homogeneous scale below which a corner solve is a point at infinity (see
// kf_ComputeCornerPositions).
inline constexpr double kcRefineInfiniteCornerScale = 1e-12;
// Matches of a neighbour to a quad point need this similarity at least (cosine times length
// ratio): well off, the neighbour belongs to another slot or the quad is wrong.
inline constexpr double kcRefineMinSimilarity = 0.5;
// Squared offset length (pixels squared) at or below which an offset counts as zero.
inline constexpr double kcRefineZeroOffset = 1e-12;
// Caliper windows narrower than this (pixels across the side) are too short to hold an edge
// with samples on both sides; those of fewer than kcRefineMinCaliperSamples get that many
// samples, so the derivative keeps interior samples around the peak.
inline constexpr double kcRefineMinCaliperLength = 5.0;
inline constexpr int kcRefineMinCaliperSamples = 7;
// Polls for an abort every this many checkers (a side costs five caliper runs).
inline constexpr std::size_t kcRefinePollEvery = 64;

// ---- the stage ----

void kf_RefineCorners(const kcPelBuffer_const<unsigned char>& image,
                      const kcCalib2VertexFeatureParams& params, std::vector<kc_Checker>& checkers,
                      std::vector<kc_Corner>& corners, kcDiagObject* diag);
// The graphics list is passed for a picture of the lines; nothing is drawn into it.
void kf_ComputeCornerPositions(const kcCalib2VertexFeatureParams& params, std::vector<kc_Corner>& corners,
                               kcGraphicList& graphics);

// ---- its steps, exposed for tests: where a checker's four diagonal neighbours are (or
// would be), how known neighbours are matched to those places, and how one tile side is
// measured ----

// Similarity of two offsets from a checker's centre: the cosine of the angle between them
// times the ratio of the shorter length to the longer. A zero a is similar (1) only to a
// zero b; a zero b is similar to no non-zero a (0).
double kf_OffsetSimilarity(const kcVector<2>& a, const kcVector<2>& b);

// Greedy matching on the table of similarities s(a_i, b_j): repeatedly the largest entry
// (the first in row-major order on ties) is taken while it is at least
// kcRefineMinSimilarity, and its row and column are struck out. Returns the (i, j) pairs in
// the order taken.
std::vector<std::pair<int, int>> kf_MatchOffsets(const std::vector<kcVector<2>>& a,
                                                 const std::vector<kcVector<2>>& b);

// Matches the checker's neighbours to the points of a quad around its centre of mass:
// result[j] = the index of the neighbour matched to point j, or -1.
std::vector<int> kf_MatchNeighboursToQuad(const kc_Checker& x, const std::vector<kcVector<2>>& quad);

// Whether the points go once round the centre in ascending angle: fewer than 2 points do;
// a point on the centre does not; otherwise each point's angle, taken relative to the
// first point's in [0, 2 pi), must be strictly larger than the previous one's.
bool kf_QuadSurrounds(const std::vector<kcVector<2>>& quad, const kcVector<2>& centre);

// The checker's own reflected quad: its neighbour centres, plus the reflection through the
// centre of mass of each neighbour that has no partner roughly opposite (kf_CollinearSteps
// of the mesh); 4 points sorted by angle, or fewer points when the neighbours do not make 4
// (the caller then drops it).
std::vector<kcVector<2>> kf_ReflectedQuad(const kc_Checker& x);

// The checker's quad: 4 points, or none when it cannot be estimated. With 4 neighbours the
// neighbour centres in slot order; otherwise, in turn, a quad borrowed from a neighbour
// that has 4 neighbours, the checker's own reflected quad, or a neighbour's reflected
// quad, each borrowed one moved onto this checker and its known neighbours put in place.
// A quad always surrounds the checker's centre (kf_QuadSurrounds): candidates that do not
// (two points in one direction from it, or one on it: blobs of degenerate images) are passed
// over, and a checker left without one gets none.
std::vector<kcVector<2>> kf_EstimateQuad(const kc_Checker& x);

// Sample counts of a side caliper: nx across from the window's x extent in pixels
// (truncated), ny = 1 for a single row, else the y extent rounded up. False when fewer than
// kcRefineMinCaliperLength pixels across; fewer than kcRefineMinCaliperSamples are raised
// to that.
bool kf_SideCaliperSamples(const kcAffineRectangle& window, const kcXform<2>& imageFromClient, bool singleRow,
                           int& nx, int& ny);

// Measures one tile side: kcRefineCalipersPerSide calipers of length L across the side,
// spaced kcRefineCaliperSpread / kcRefineCalipersPerSide |H| along it around the side's
// centre C (H = half the side). Each caliper contributes the point of its strongest edge. A
// caliper that the toolkit refuses (window partly outside the image, degenerate window)
// contributes nothing; a time-out or abort propagates.
void kf_MeasureSide(const kcPelBuffer_const<unsigned char>& image, const kcVector<2>& centre,
                    const kcVector<2>& halfSide, double searchLength, bool singleRow,
                    const kcCaliperRunParams& runParams, kcCaliperResultSet& resultSet,
                    std::vector<kcVector<2>>& points);
