// Corner mesh: the second stage of the corner finder. On a checkerboard the tiles of one
// colour touch each other only at vertices, diagonally; the mesh links every two checkers
// that touch and gives each link one kc_Corner.
//
// kf_BuildCornerMesh
//   in:  the checkers of the segmentation (vector reserved, never reallocated), whether
//        this is the second mesh of a run (after a fiducial was found);
//   out: the corners, one per link, each knowing its checker pair; no positions yet;
//   steps, with an abort poll between them:
//     - kf_MeshTouchLinks: every two checkers whose grown outlines overlap, by less than
//       kcMeshMaxTouchOverlap of the smaller in the first mesh (by any amount in the
//       second), and whose areas are within kcMeshMinAreaRatio, are linked;
//     - kf_MeshRecoverLostLinks: sweeps until nothing changes, linking checkers that nearly
//       touch and lie in line with the grid of their existing links;
//     - kf_MeshMarkInconsistent: three tiles that touch each other, and in the second mesh
//       two that overlap by more than kcMeshMaxTouchOverlap, are rejected;
//     - kf_MeshRemoveRejected: the links to rejected checkers go (their corners stay in
//       the vector, unlinked);
//     - kf_MeshOrderLinks: every checker's links in ascending direction;
//   guarantees: the corner vector holds at most kcMeshMaxLinks per checker and never
//     reallocated (corner pointers stay valid); no checker that is not rejected links to a
//     rejected one; a checker with 2 or more links has as many corners as neighbours, in
//     the same slots, or the run ends with FailedCorrespondence.
//
// Slot order after kf_MeshOrderLinks, ascending angle in image coordinates (y down, so
// clockwise on screen):
//
//        2 | 3                 slot order of an upright interior checker
//     ----###----              (angles about 45, 135, 225, 315 degrees, y down):
//         ###                    0 = lower right, 1 = lower left,
//     ----###----                2 = upper left,  3 = upper right
//        1 | 0
//   (the digits sit where the diagonal neighbours are; the corner of a slot is the vertex
//    shared with that slot's neighbour)
#pragma once

#include <cstddef>
#include <vector>

#include "cal/checker/checker_types.h"
#include "kcalib/calibftr.h"

// ---- tunables ----

// The grown outlines of two diagonal tiles overlap in a small patch around their shared
// vertex; an overlap of this fraction of the smaller outline or more means two blobs of
// one tile (or a tile inside another), not a vertex. Lower it if split tiles get linked,
// raise it (below 1) if strongly grown outlines of small tiles stop linking.
inline constexpr double kcMeshMaxTouchOverlap = 0.5;
// Tiles of one board differ little in area; a blob under this fraction of its neighbour's
// area is a speck or a tile cut by the image border. Lower it for strong perspective.
inline constexpr double kcMeshMinAreaRatio = 0.2;
// Lost links: the two checkers must come within this fraction of the distance of their
// centres. Raise it to recover links across wider segmentation gaps, at the risk of
// linking tiles that lie side by side across a tile of the other colour.
inline constexpr double kcMeshNearFraction = 0.1;
// Two grid steps in line: lengths within this ratio of each other and directions within
// the angle of this cosine (45 degrees). Perspective changes step lengths slowly, so a
// factor of 2 is generous; the angle separates the diagonal neighbours (90 degrees apart).
inline constexpr double kcMeshStepLengthRatio = 0.5;
inline constexpr double kcMeshStepCosine = 0.7071;
// The candidate pairs of the lost-link sweeps: boxes farther apart along x than this
// fraction of the largest box side cannot pass the near test (a gap above a third of it
// fails; see nearCandidates in mesh.cpp). A little above a third, so no candidate is lost.
inline constexpr double kcMeshCandidateReach = 0.4;
// The clipped overlap is summed in another order than the polygon's own area, so an
// outline inside another may come out larger than it by this relative rounding.
inline constexpr double kcMeshOverlapRounding = 1e-9;
// The pair loops poll for an abort every this many checkers.
inline constexpr std::size_t kcMeshPollEvery = 256;
// Links a checker can hold: 4 slots and a fifth that rejects it. Every link sits in a
// slot of at least one of its checkers, so the corner vector is reserved for this many
// corners per checker.
inline constexpr std::size_t kcMeshMaxLinks = kc_Checker::kSlots + 1;

// ---- the stage ----

void kf_BuildCornerMesh(const kcPelBuffer_const<unsigned char>& image, bool secondPass,
                        std::vector<kc_Checker>& checkers, std::vector<kc_Corner>& corners,
                        kcDiagObject* diag);

// The mesh steps, in the order kf_BuildCornerMesh runs them.
void kf_MeshTouchLinks(std::vector<kc_Checker>& checkers, bool secondPass, std::vector<kc_Corner>& corners);
void kf_MeshRecoverLostLinks(std::vector<kc_Checker>& checkers, std::vector<kc_Corner>& corners);
void kf_MeshMarkInconsistent(std::vector<kc_Checker>& checkers, bool secondPass);
void kf_MeshRemoveRejected(std::vector<kc_Checker>& checkers);
void kf_MeshOrderLinks(std::vector<kc_Checker>& checkers);

// ---- measures and link tests, exposed so that tests can drive them from hand-made
// checker polygons ----

// One link of a checker while the links are put in order of direction.
struct kc_NbrIndexAngle {
  kc_Checker* nbr = nullptr;
  kc_Corner* corner = nullptr;
  double angle = 0.0;  // direction to the neighbour's centre of mass, [0, 2 pi)
  bool operator<(const kc_NbrIndexAngle& o) const { return angle < o.angle; }
};

// Whether x is among the first n entries of a neighbour list.
bool kf_IsNeighbour(const std::vector<kc_Checker*>& list, int n, const kc_Checker* x);
// Whether any neighbour of a is also a neighbour of b.
bool kf_ShareNeighbour(const kc_Checker& a, const kc_Checker& b);
// Area shared by the two checker polygons (0 at once when their boxes do not overlap).
double kf_CheckerOverlap(const kc_Checker& a, const kc_Checker& b);
// overlap / the smaller checker area.
double kf_CheckerOverlapRatio(const kc_Checker& a, const kc_Checker& b, double overlap);
// Smaller over larger of two positive areas.
double kf_AreaRatio(double a, double b);
// Whether p0 -> p1 -> p2 are two steps of about the same length in about the same
// direction (kcMeshStepLengthRatio, kcMeshStepCosine). Two zero steps count as collinear,
// one does not.
bool kf_CollinearSteps(const kcVector<2>& p0, const kcVector<2>& p1, const kcVector<2>& p2);
// Whether two checkers touch at a vertex (second pass: whether they overlap at all).
bool kf_CheckersTouch(const kc_Checker& a, const kc_Checker& b, bool secondPass);
// A gap between two axis-aligned rectangles (0 when they meet).
double kf_RectangleGap(const kcRect& ra, const kcRect& rb);
// Whether two checkers that do not overlap come within kcMeshNearFraction of their
// distance.
bool kf_CheckersNear(const kc_Checker& a, const kc_Checker& b);
// Whether b is a plausible lost diagonal neighbour of a, judged from b's existing links.
bool kf_CheckersAligned(const kc_Checker& a, const kc_Checker& b);
