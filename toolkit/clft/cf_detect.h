// Checker finder: verifying that a point is an X-junction (four tiles meeting), and a
// quick sub-pixel position on a pyramid level.
#pragma once

#include "toolkit/clft/cf_response.h"
#include "toolkit/std/vector.h"

// Samples on each verification ring: 32 gives 11.25-degree steps, fine enough to place
// the edges of sectors down to about 30 degrees (a 60-degree tilt of a rotated board).
inline constexpr int kc_CfRingSamples = 32;

// What one ring says: the two-level square wave that best explains it once opposite
// samples are added.
struct kc_CfRingShape {
  bool valid = false;
  double angle1 = 0.0;  // the two edge lines' directions, radians in [0, pi), angle1 < angle2
  double angle2 = 0.0;
  int polarity = 0;        // +1: the sectors from angle1 to angle2 (and opposite) are light; -1 dark
  double contrast = 0.0;   // light minus dark level
  double asymmetry = 0.0;  // RMS difference of opposite samples over the contrast (0 for an X-junction)
  double roughness = 0.0;  // RMS departure from the square wave away from its edges, over the contrast
};

// Analyses a ring of kc_CfRingSamples values, sample k at angle 2 pi k / 32 (y down).
// Not valid when the ring has no contrast.
kc_CfRingShape kf_CfAnalyseRing(const float* values);

// A verified X-junction on one plane.
struct kc_CfJunction {
  kcVector<2> position;  // plane coordinates
  kcVector<2> edge1;     // unit directions of the two edge lines (sign arbitrary), from the outer ring
  kcVector<2> edge2;
  double angle1 = 0.0;  // their angles in [0, pi), angle1 < angle2
  double angle2 = 0.0;
  int polarity = 0;  // as kc_CfRingShape::polarity
  double contrast = 0.0;
  double score = 0.0;  // contrast times how clean both rings are (for ranking seeds)
};

// Acceptance limits of the ring test. Each guards against a kind of false vertex:
// A vertex's opposite sectors match: an edge, a tile corner or a T-junction leaves
// opposite samples a contrast apart. Raise for heavy noise at low contrast, lower to
// reject more near-misses.
inline constexpr double kc_CfMaxAsymmetry = 0.3;
// The folded ring must look like two flat levels: texture and dots do not. Raise for
// heavy noise or JPEG blocks.
inline constexpr double kc_CfMaxRoughness = 0.25;
// Narrowest sector between the two edges (radians): 25 degrees passes a 60-degree tilt of
// a board turned 45 degrees with margin; lower it for steeper views.
inline constexpr double kc_CfMinSectorAngle = 0.44;
// Largest disagreement of the inner and outer rings on an edge direction (radians): lens
// curvature over a few pixels bends less; a pattern that is no straight-edged X bends more.
inline constexpr double kc_CfMaxRingDisagreement = 0.22;

// Samples rings of radius rOuter and rInner around centre on the plane and accepts an
// X-junction of at least minContrast (grey levels) whose two rings agree. False when a
// ring leaves the plane or the test fails.
bool kf_CfVerifyJunction(const kc_CfPlane& plane, const kcVector<2>& centre, double rOuter, double rInner,
                         double minContrast, kc_CfJunction& out);

// The ring test with a middle verdict: eNearly when the rings come close to a vertex
// (the outer one within the quick test's loosened limits, or the inner one alone failing),
// which a better centre may turn into eYes.
enum class kc_CfRingVerdict { eNo, eNearly, eYes };
kc_CfRingVerdict kf_CfRingTest(const kc_CfPlane& plane, const kcVector<2>& centre, double rOuter,
                               double rInner, double minContrast, kc_CfJunction& out);

// A cheaper first look: the outer ring alone, with limits loosened for a centre up to a
// pixel off the vertex.
bool kf_CfQuickRing(const kc_CfPlane& plane, const kcVector<2>& centre, double radius, double minContrast);

// Colour of the cone between the directions +u and +v at a junction whose edges run
// roughly along u and v: +1 light, -1 dark.
int kf_CfConePolarity(const kc_CfJunction& j, const kcVector<2>& u, const kcVector<2>& v);

// Sub-pixel vertex on a plane: the point that the image gradients of the window (a
// Gaussian weight of sigma radius / 2) are most nearly orthogonal to, iterated from start
// with the window following. False when the window leaves the plane, the gradients are
// degenerate, or the point runs away by more than `radius`.
bool kf_CfSaddlePosition(const kc_CfPlane& plane, const kcVector<2>& start, double radius, kcVector<2>& out);

// Bilinear sample between the pixel at p, its right neighbour and the two below (stride
// apart), at fractions tx, ty of a pixel from p's centre. The ring samplers share it: their
// points lie at least a pixel inside the plane.
inline float kf_CfBilinear(const std::uint8_t* p, std::ptrdiff_t stride, float tx, float ty) {
  const float a = p[0], b = p[1], c = p[stride], d = p[stride + 1];
  return (a + (b - a) * tx) * (1.0f - ty) + (c + (d - c) * tx) * ty;
}
