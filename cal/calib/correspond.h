// Grid correspondence: gives every accepted dot its position on the plate, in client units.
//
// Steps:
//   1. the pitches must be positive (BadParam), and there must be 3 dots (TooFewDotsFound);
//   2. the origin dot: the dot nearest (city-block) to the centroid of the cloud;
//   3. the axis neighbours: the nearest dot within kc_GridAxisConeDeg of the image x axis,
//      and likewise of the y axis;
//   4. rotation test: kc_GridRotationCloserLimit or more other dots nearer to the origin
//      than the farther neighbour mean the grid is turned too far (GridAngleTooLarge);
//   5. the basis (origin, X step, Y step) must exist and its axes be at least 45 degrees
//      apart (BadCorrespondence);
//   6. labels: a walk outward from the origin through neighbouring dots; each next node is
//      predicted from the local steps of its already-labelled neighbours, so that labels
//      follow perspective and lens distortion. A dot the walk does not reach is rounded to
//      the nearest node of a projective map fitted to the walked dots around it (the
//      global basis where there are too few), provided that node is still free; otherwise
//      it is left out (no two dots ever share a grid position);
//   7. client point of node (i, j): (i pitchX, j pitchY), y negated for a right-handed
//      client frame.
//
//            Y neighbour (within 35 deg of the image y axis)
//                 |
//   X nbr  ---  origin  ---  X nbr   (the nearest dot within 35 deg of the x axis wins)
//                 |
//
// Where the grid is affine in the image the walk and the global rounding agree dot for dot;
// they part only where the global basis drifts off the grid (perspective, distortion), and
// there the walk is right.
#pragma once

#include <cstddef>
#include <vector>

#include "kcalib/calib.h"

// Message of the pitch check (driver and correspondence).
inline constexpr const char* kcGridPitchMessage = "Grid pitch must be greater than 0";

// Half-angle of the cones about the image axes in which the axis neighbours are looked
// for. The basis must be found for grids turned up to 30 degrees in the image; wider
// cones would let a diagonal neighbour of a grid turned near 45 degrees pass as an axis.
inline constexpr double kc_GridAxisConeDeg = 35.0;

// Dots (other than the origin and its two axis neighbours) nearer to the origin than the
// farther neighbour at which the grid counts as turned too far. On a grid turned by about
// 45 degrees the cone neighbours are diagonal ones, and the four true axis neighbours are
// nearer; 3 leaves room for one stray blob near the origin.
inline constexpr int kc_GridRotationCloserLimit = 3;

// |sin| of the smallest angle allowed between the two basis axes (45 degrees): a more
// skewed basis rounds dots to the wrong nodes.
inline constexpr double kc_GridMinAxisSine = 0.7071067811865476;

// The walk accepts the dot nearest to a predicted node when it lies within this fraction
// of the local grid step of the prediction (in each local grid direction). The prediction
// errs by a few hundredths of a step even at 45 degrees of tilt or 10 % of radial
// distortion; half a step would reach the next node. Lower it if stray blobs between the
// dots get labelled, raise it if a strongly curved grid stops the walk early.
inline constexpr double kc_GridWalkTolerance = 0.3;

// A dot the walk does not reach is rounded in a plane projective map fitted to this many
// walked dots nearest to it. Enough dots to pin the map's perspective terms over the
// distance to an island; few enough that lens distortion stays negligible across them.
inline constexpr std::size_t kc_GridLocalFitDots = 36;

// How the dots got their grid positions (for diagnostics and tests).
struct kc_GridLabelStats {
  int walked = 0;   // labelled by the walk (the origin included)
  int rounded = 0;  // not reached by the walk: rounded to the nearest node
  int leftOut = 0;  // not reached, and their rounded node already taken: not paired
};

// Pairs the dots with client points. imagePoints receives the dots that got a grid
// position, in dot order, and clientPoints their client positions, paired by index.
// Raises BadParam, TooFewDotsFound (both lists cleared), GridAngleTooLarge or
// BadCorrespondence (client list cleared). stats, when given, receives the figures.
void kf_GridCorrespondence(double gridPitchX, double gridPitchY, bool isLeftHanded,
                           const std::vector<kcVector<2>>& dots, std::vector<kcVector<2>>& imagePoints,
                           std::vector<kcVector<2>>& clientPoints, kc_GridLabelStats* stats = nullptr);

// The labelling step alone: grid indices of the dots, from the origin dot `origin` and the
// basis steps vx (towards +i) and vy (towards +j). labelled[k] is false for a dot left out.
// Exposed so that the walk can be tested on point lists.
void kf_GridLabel(const std::vector<kcVector<2>>& dots, int origin, const kcVector<2>& vx,
                  const kcVector<2>& vy, std::vector<int>& gi, std::vector<int>& gj,
                  std::vector<char>& labelled, kc_GridLabelStats* stats = nullptr);
