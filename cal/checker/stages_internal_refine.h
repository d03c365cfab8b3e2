// Inner steps of corner refinement, exposed for tests: where a checker's four diagonal
// neighbours are (or would be), how known neighbours are matched to those places, and how
// one tile side is measured.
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

#include <utility>
#include <vector>

#include "cal/checker/checker_types.h"
#include "toolkit/clp/caliper.h"

// Similarity of two offsets from a checker's centre: the cosine of the angle between them
// times the ratio of the shorter length to the longer. A zero a is similar (1) only to a
// zero b; a zero b is similar to no non-zero a (0).
double kf_OffsetSimilarity(const kcVector<2>& a, const kcVector<2>& b);

// Greedy matching on the table of similarities s(a_i, b_j): repeatedly the largest entry
// (the first in row-major order on ties) is taken while it is at least 0.5, and its row and
// column are struck out. Returns the (i, j) pairs in the order taken.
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
// centre of mass of each neighbour that has no partner roughly opposite; 4 points sorted
// by angle, or fewer points when the neighbours do not make 4 (the caller then drops it).
std::vector<kcVector<2>> kf_ReflectedQuad(const kc_Checker& x);

// The checker's quad: 4 points, or none when it cannot be estimated. With 4 neighbours the
// neighbour centres in slot order; otherwise, in turn, a quad borrowed from a neighbour
// that has 4 neighbours, the checker's own reflected quad, or a neighbour's reflected
// quad, each borrowed one moved onto this checker and its known neighbours put in place.
std::vector<kcVector<2>> kf_EstimateQuad(const kc_Checker& x);

// Sample counts of a side caliper: nx across from the window's x extent in pixels
// (truncated), ny = 1 for a single row, else the y extent rounded up. False when fewer than
// 5 pixels across (too short to hold an edge with samples on both sides); 5 or 6 are
// raised to 7 so the derivative keeps interior samples around the peak.
bool kf_SideCaliperSamples(const kcAffineRectangle& window, const kcXform<2>& imageFromClient, bool singleRow,
                           int& nx, int& ny);

// Measures one tile side: five calipers of length L across the side, spaced 0.14 |H| along
// it around the side's centre C (H = half the side). Each caliper contributes the point of
// its strongest edge. A caliper that the toolkit refuses (window partly outside the image,
// degenerate window) contributes nothing; a time-out or abort propagates.
void kf_MeasureSide(const kcPelBuffer_const<unsigned char>& image, const kcVector<2>& centre,
                    const kcVector<2>& halfSide, double searchLength, bool singleRow,
                    const kcCaliperRunParams& runParams, kcCaliperResultSet& resultSet,
                    std::vector<kcVector<2>>& points);
