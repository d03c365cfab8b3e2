// Grid labelling: the last stage of the corner finder. It chooses the start corner,
// estimates the grid axes when no fiducial gives them, and gives every reachable corner
// integer grid coordinates by a breadth-first walk over the corner neighbours that
// refinement linked.
//
// Start nearest a point (label modes eNone, eUseOrigin and the DataMatrix modes):
//   kf_FindStartCornerNearPoint
//   in:  the point (pixels), the corners;
//   out: the computed corner nearest the point (the first on ties), and the grid axes: the
//        lines through the opposite neighbours of the first corner with four computed
//        neighbours (the image axes without one), axisA the more horizontal one pointing
//        to non-negative x, axisB the other pointing to non-negative y;
//   throws FailedCorrespondence when no corner is computed.
//
// Start at the fiducial (label mode eUseFiducial):
//   kf_FindStartCornerAtFiducial
//   in:  the fiducial bars, their junction point and the unit directions towards them, the
//        corners and checkers;
//   out: the index of the start corner, or -1: among the checkers with a single neighbour
//        checker whose centre lies within the extent the two bars span from the junction,
//        the one nearest the junction in grid units; its start corner is the one it shares
//        with that neighbour, which must lie in the angular sector from axisA to axisB;
//   kf_FindSecondFiducialCorner: the corner that the start corner mirrors to across bar
//   A's line, when the first walk did not reach it (labelled kcLabelSecondFiducial then).
//
// Walk (kf_PropagateLabels)
//   in:  a queue whose first corner is labelled, the labelling transform (image
//        displacement to grid-axis coordinates);
//   out: every computed corner reachable through computed neighbours gets its label: the
//        label of the corner it was reached from plus one step along the grid axis nearest
//        the direction between them;
//   guarantees: a corner is labelled at most once, and within one walk a label goes to at
//     most one corner: a second corner that would take a used label stops the examination
//     of that corner's remaining neighbours.
#pragma once

#include <cstddef>
#include <vector>

#include "cal/checker/checker_types.h"
#include "kcalib/calibftr.h"
#include "toolkit/std/xform.h"

// ---- labels and tunables ----

// The start corner's label in every mode but eUseFiducial: plate point (0, 0) lies there.
inline const kcPair<long> kcLabelStart(0, 0);
// With a fiducial the labels are the plate's own: the start corner beside the junction is
// (-2, -2), and the anchor corner across bar A (-2, -5).
inline const kcPair<long> kcLabelFiducialStart(-2, -2);
inline const kcPair<long> kcLabelSecondFiducial(-2, -5);
// The walk's set of used labels is reserved for this many (boards up to that many vertices
// walk without a rehash; larger ones grow it).
inline constexpr std::size_t kcLabelUsedReserve = 512;
// The second fiducial corner must lie within this fraction of the distance from the start
// corner to its mirror image: the corners are a grid step or more apart there, so less than
// half keeps a neighbouring corner from being taken.
inline constexpr double kcLabelSecondCornerReach = 0.45;
// The bar A line and the start corner's axisB line must cross at an angle: |cos| below this
// (about 8 degrees). The fiducial finder guarantees bars at 30 degrees or more.
inline constexpr double kcLabelMaxAxisCosine = 0.99;
// Tolerance of the fiducial geometry's equality tests (axes, extent corners).
inline constexpr double kcLabelGeometryTolerance = 1e-15;

// ---- the stage ----

kc_Corner* kf_FindStartCornerNearPoint(const kcVector<2>& point, std::vector<kc_Corner>& corners,
                                       kcVector<2>& axisA, kcVector<2>& axisB, kcDiagObject* diag);
void kf_PropagateLabels(std::vector<kc_Corner*>& queue, const kcXform<2>& labelling);
// Fiducial mode: the index of the start corner beside the fiducial junction, or -1; and the
// second anchor corner (result set only when one is found).
long kf_FindStartCornerAtFiducial(const kcAffineRectangle& fidRect1, const kcAffineRectangle& fidRect2,
                                  const kcVector<2>& fidPoint, const kcVector<2>& axisA,
                                  const kcVector<2>& axisB, std::vector<kc_Corner>& corners,
                                  std::vector<kc_Checker>& checkers,
                                  const kcCalib2VertexFeatureParams& params, kcDiagObject* diag);
void kf_FindSecondFiducialCorner(std::vector<kc_Corner>& corners, const kcVector<2>& fidPoint,
                                 const kcVector<2>& axisA, const kcVector<2>& axisB,
                                 const kcVector<2>& startPosition, const kcCalib2VertexFeatureParams& params,
                                 kc_Corner*& result);
