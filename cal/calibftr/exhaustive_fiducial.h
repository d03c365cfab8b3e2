// Fiducial labelling of the exhaustive finder's boards (its finder mode 1). The C finder
// grows its boards without knowing the plate; this module finds the printed fiducial and
// gives every vertex of the board that carries it the plate label the own corner finder
// gives the same physical vertex: the start vertex beside the junction is (-2, -2), the
// vertex mirrored to it across bar A is (-2, -5), label i grows towards bar A's centre and
// label j towards bar B's.
//
// On the plate, in tiles from the centre of the light tile under the junction P (u along
// bar A, v along bar B; + are vertices, the dark patch is blanked around the bars):
//
//            v = -1.5  +(-2,-5)
//                 ====P=========== bar A   (row v = 0)
//                     #
//                     #  +(-2,-2)   v = 1.5, u = 1.5
//                     # bar B
//
// The finder's boards carry grid indices (i, j) that follow the board's topology but
// whose origin and orientation are the finder's own. kf_AnchorAtFiducial ties them to
// the plate:
//   - a homography from image to grid indices is fitted to the board's vertices nearest P
//     (least squares, Hartley-normalised DLT); it follows perspective across the patch,
//     where the vertices are missing, and lens distortion over those few tiles;
//   - P mapped into the grid must lie at a tile centre (both indices near a half-integer),
//     and dirA, dirB mapped into the grid must each run along one grid axis (a different
//     one): otherwise the bars are no fiducial of this board;
//   - the start vertex is the grid index P + 1.5 stepA + 1.5 stepB, and a vertex d grid
//     steps from it is labelled (-2 + d.stepA, -2 + d.stepB): labels come from the
//     topology, never from rounding image distances, so they stay right at any tilt.
//
// Where the patch splits a board into separate regions, each region near P is anchored on
// its own (the far side of bar A through the second anchor (-2, -5), which needs no vertex
// at P + 1.5 stepA + 1.5 stepB) and joins the largest anchored region when the largest
// one's homography, carried across the bar, agrees with its labels.
//
// The fiducial itself is found by kf_FindFiducial, first over the whole image, then over
// the hull of each large board's interior vertices, then over that hull with its
// background flattened (the own finder's search under uneven lighting). The C record says
// nothing about lighting, so the lower score of uneven lighting is used: a pair of bars
// that is no fiducial of the board fails the grid test above.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "toolkit/clft/checker_finder.h"
#include "toolkit/std/pair.h"
#include "toolkit/std/vector.h"

// ---- tunables ----

// Vertices nearest P that the local homography is fitted to: enough to span the patch
// (about 24 vertices are missing around it) on both sides; more reaches farther, where
// lens distortion bends the rows away from one homography.
inline constexpr std::size_t kcExFidFitVertices = 20;
// Fewer fitted vertices than this, or fewer than 3 distinct indices along either grid
// axis, pin no homography down.
inline constexpr std::size_t kcExFidMinFitVertices = 8;
// RMS residual of the fit (grid units) above which the board is no single plane near P
// (a wrong region, or grid indices that disagree): no anchor.
inline constexpr double kcExFidMaxFitResidual = 0.15;
// P must map within this of a tile centre (a half-integer) along both grid axes. The bars'
// blob axes place P to a small fraction of a tile; a board P does not sit on lands anywhere.
inline constexpr double kcExFidCentreTolerance = 0.3;
// dirA and dirB mapped into the grid must lie within this angle of a grid axis (degrees).
// The bars run along the plate's rows and columns; perspective is taken out by the fit.
inline constexpr double kcExFidMaxAxisAngleDeg = 25.0;
// A region whose nearest vertex lies farther than this from P (grid units) does not
// carry the fiducial: the patch leaves the nearest vertices about 1.6 to 2.2 tiles away.
inline constexpr double kcExFidMaxReach = 4.0;
// A region that the patch split off joins the anchored board only when the board's
// homography carried over to its vertices near P gives their labels within this (grid
// units), and at least kcExFidMinJoinVertices of them are compared.
inline constexpr double kcExFidJoinTolerance = 0.3;
inline constexpr std::size_t kcExFidMinJoinVertices = 3;
// Boards whose hull is searched for the fiducial when the whole image gave none (largest
// first): the fiducial lies on one of the big ones.
inline constexpr std::size_t kcExFidMaskedRegions = 3;

// The labels of the start vertex and of the second anchor, as the own finder gives them.
inline constexpr long kcExFidStartLabel = -2;
inline constexpr long kcExFidSecondAnchorJ = -5;

// ---- records ----

// A found fiducial in image coordinates: the junction P and the unit directions from P
// towards the centres of bar A and bar B.
struct kc_ExFiducial {
  kcVector<2> point;
  kcVector<2> dirA;
  kcVector<2> dirB;
};

// How a region's grid indices map to plate labels: the grid index of the start vertex
// (label (-2, -2)) and the grid steps that raise label i (stepA) and label j (stepB).
struct kc_ExFiducialAnchor {
  kcPair<long> start{0, 0};
  kcPair<long> stepA{0, 0};
  kcPair<long> stepB{0, 0};
  // Continuous grid position of P, and the grid distance from P to the region's nearest
  // vertex.
  kcVector<2> gridOfPoint;
  double reach = 0.0;
  // The fitted homography from image to grid indices, row by row.
  std::array<double, 9> gridFromImage{};
};

// ---- the stage ----

// The finder-mode-1 labeller (registered with the C finder at load): finds the fiducial,
// labels the board that carries it in place (plateX, plateY in tile units; the regions it
// joined to that board are emptied) and returns its index, or -1 when no fiducial
// anchors to any board.
std::int32_t kf_LabelExhaustiveAtFiducial(const kimg_image8Const* image,
                                          const kclft_calibrationCheckerFinderParams* params,
                                          kstd_vector_vector_kclft_crspPair* regions);

// ---- its steps, exposed so that tests can drive them from point lists ----

// Anchors one region's vertices (image positions, grid indices) at the fiducial: false
// when the region lies too far from P, has too few vertices near it, or fails the fit,
// tile-centre or axis tests.
bool kf_AnchorAtFiducial(const std::vector<kclft_crspPair>& vertices, const kc_ExFiducial& fiducial,
                         kc_ExFiducialAnchor& anchor);
// The plate label of grid index (i, j) under the anchor.
kcPair<long> kf_ExFiducialLabel(const kc_ExFiducialAnchor& anchor, long i, long j);
// The anchor's homography applied to an image point (continuous grid indices).
kcVector<2> kf_ExFiducialGridOf(const kc_ExFiducialAnchor& anchor, const kcVector<2>& image);
// Labels the regions from one found fiducial (see the header comment): the index of the
// labelled board, or -1 (the regions untouched).
std::int32_t kf_LabelRegionsAtFiducial(std::vector<std::vector<kclft_crspPair>>& regions,
                                       const kc_ExFiducial& fiducial);
