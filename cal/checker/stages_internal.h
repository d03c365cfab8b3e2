// The inner steps of the corner mesh, exposed so that tests can drive them from hand-made
// checker polygons (the segmentation's are in segment.h).
#pragma once

#include <cstdint>
#include <vector>

#include "cal/checker/checker_types.h"
#include "cal/checker/segment.h"
#include "toolkit/blob/blob.h"

// ---- corner mesh ----

// One link of a checker while the links are put in order of direction.
struct kc_NbrIndexAngle {
  kc_Checker* nbr = nullptr;
  kc_Corner* corner = nullptr;
  double angle = 0.0;  // direction to the neighbour's centre of mass, [0, 2 pi)
  bool operator<(const kc_NbrIndexAngle& o) const { return angle < o.angle; }
};

// Area shared by the two checker polygons (0 at once when their boxes do not overlap).
double kf_CheckerOverlap(const kc_Checker& a, const kc_Checker& b);
// overlap / the smaller checker area.
double kf_CheckerOverlapRatio(const kc_Checker& a, const kc_Checker& b, double overlap);
// Smaller over larger of two positive areas.
double kf_AreaRatio(double a, double b);
// Whether p0 -> p1 -> p2 are two steps of about the same length in about the same direction.
bool kf_CollinearSteps(const kcVector<2>& p0, const kcVector<2>& p1, const kcVector<2>& p2);
// Whether two checkers touch at a vertex (second pass: whether they overlap at all).
bool kf_CheckersTouch(const kc_Checker& a, const kc_Checker& b, bool secondPass);
// A gap between two axis-aligned rectangles (0 when they meet).
double kf_RectangleGap(const kcRect& ra, const kcRect& rb);
// Whether two checkers that do not overlap come within a tenth of their distance.
bool kf_CheckersNear(const kc_Checker& a, const kc_Checker& b);
// Whether b is a plausible lost diagonal neighbour of a, judged from b's existing links.
bool kf_CheckersAligned(const kc_Checker& a, const kc_Checker& b);

// The mesh steps, in the order kf_BuildCornerMesh runs them.
void kf_MeshTouchLinks(std::vector<kc_Checker>& checkers, bool secondPass, std::vector<kc_Corner>& corners);
void kf_MeshRecoverLostLinks(std::vector<kc_Checker>& checkers, std::vector<kc_Corner>& corners);
void kf_MeshMarkInconsistent(std::vector<kc_Checker>& checkers, bool secondPass);
void kf_MeshRemoveRejected(std::vector<kc_Checker>& checkers);
void kf_MeshOrderLinks(std::vector<kc_Checker>& checkers);
