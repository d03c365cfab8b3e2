// Corner mesh: checkers that touch at a vertex become neighbour checkers, each link one
// corner. Links that segmentation lost are recovered from the grid's regularity, links that
// contradict a checkerboard reject the checkers involved, and each checker's links are put
// in order of direction (the slot diagram is in mesh.h).
#include "cal/checker/mesh.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cal/fiducial/overlap.h"
#include "toolkit/std/timeout.h"

namespace {

// Diagnostics hook of the mesh stage: records nothing.
void meshHook(const kcPelBuffer_const<unsigned char>& image, const std::vector<kc_Checker>& checkers,
              const std::vector<kc_Corner>& corners, int isMesh, kcDiagObject* diag,
              const std::string& name) {
  (void)image;
  (void)checkers;
  (void)corners;
  (void)isMesh;
  (void)diag;
  (void)name;
}

// Links a and b and creates their corner. The corner vector never reallocates: it was
// reserved for every link a checker can hold.
void link(kc_Checker& a, kc_Checker& b, std::vector<kc_Corner>& corners) {
  kstd_assert_(corners.size() < corners.capacity());
  a.addNeighbour(&b);
  b.addNeighbour(&a);
  kc_Corner& c = corners.emplace_back(&a, &b);
  a.addCorner(&c);
  b.addCorner(&c);
  if (!a.rejected && !b.rejected) kstd_assert_(a.sharedCorner(&b) == &c && b.sharedCorner(&a) == &c);
}

}  // namespace

bool kf_IsNeighbour(const std::vector<kc_Checker*>& list, int n, const kc_Checker* x) {
  const int m = std::min<int>(n, static_cast<int>(list.size()));
  for (int k = 0; k < m; ++k)
    if (list[static_cast<std::size_t>(k)] == x) return true;
  return false;
}

bool kf_ShareNeighbour(const kc_Checker& a, const kc_Checker& b) {
  for (int i = 0; i < a.nNbrs; ++i)
    for (int j = 0; j < b.nNbrs; ++j)
      if (a.nbrs[static_cast<std::size_t>(i)] == b.nbrs[static_cast<std::size_t>(j)]) return true;
  return false;
}

namespace {

// Area common to two convex, positively oriented polygons: b clipped by each edge line of a
// in turn (Sutherland-Hodgman), about ten times cheaper than the general clipper.
double convexOverlap(const std::vector<kcVector<2>>& a, const std::vector<kcVector<2>>& b) {
  std::vector<kcVector<2>> cur(b), next;
  next.reserve(b.size() + a.size());
  for (std::size_t i = 0; i < a.size() && !cur.empty(); ++i) {
    const kcVector<2>& p0 = a[i];
    const kcVector<2> e = a[(i + 1) % a.size()] - p0;
    next.clear();
    kcVector<2> prev = cur.back();
    double sPrev = e.cross(prev - p0);
    for (const kcVector<2>& v : cur) {
      const double s = e.cross(v - p0);
      if ((s >= 0.0) != (sPrev >= 0.0)) next.push_back(prev + (v - prev) * (sPrev / (sPrev - s)));
      if (s >= 0.0) next.push_back(v);
      prev = v;
      sPrev = s;
    }
    cur.swap(next);
  }
  if (cur.size() < 3) return 0.0;
  double sum = 0.0;
  kcVector<2> prev = cur.back();
  for (const kcVector<2>& v : cur) {
    sum += prev.cross(v);
    prev = v;
  }
  return 0.5 * sum;
}

}  // namespace

double kf_CheckerOverlap(const kc_Checker& a, const kc_Checker& b) {
  if (a.polygonBox.intersect(b.polygonBox).degen()) return 0.0;
  if (a.convex && b.convex) {
    // Where the overlap is nearly nil (outlines that touch along an edge or at a corner) its
    // sign is decided by rounding: the general clipper answers those, as everywhere else.
    const double area = convexOverlap(a.polygon.vertices(), b.polygon.vertices());
    if (area > 1e-9 * std::min(a.area, b.area)) return area;
  }
  return kf_PolygonIntersectionArea(a.polygon, b.polygon, false);
}

double kf_CheckerOverlapRatio(const kc_Checker& a, const kc_Checker& b, double overlap) {
  const double m = std::min(a.area, b.area);
  kstd_assert_(m > 0.0);
  const double r = overlap / m;
  kstd_assert_(r <= 1.0 + kcMeshOverlapRounding);
  return r;
}

double kf_AreaRatio(double a, double b) {
  kstd_assert_(a > 0.0 && b > 0.0);
  return std::min(a, b) / std::max(a, b);
}

bool kf_CollinearSteps(const kcVector<2>& p0, const kcVector<2>& p1, const kcVector<2>& p2) {
  const kcVector<2> d1 = p1 - p0, d2 = p2 - p1;
  const double l1 = d1.length(), l2 = d2.length();
  if (l1 == 0.0 || l2 == 0.0) return l1 == l2;
  return std::min(l1, l2) / std::max(l1, l2) >= kcMeshStepLengthRatio &&
         d1.dot(d2) / (l1 * l2) >= kcMeshStepCosine;
}

bool kf_CheckersTouch(const kc_Checker& a, const kc_Checker& b, bool secondPass) {
  const double overlap = kf_CheckerOverlap(a, b);
  if (!(overlap > 0.0)) return false;
  if (secondPass) return true;
  return kf_CheckerOverlapRatio(a, b, overlap) < kcMeshMaxTouchOverlap;
}

double kf_RectangleGap(const kcRect& ra, const kcRect& rb) {
  const kcVector<2> corners[4] = {rb.ul(), rb.ur(), rb.lr(), rb.ll()};
  double gap = HUGE_VAL;
  for (const kcVector<2>& c : corners) {
    const kcVector<2> p = ra.nearestPoint(c);
    const kcVector<2> q = rb.nearestPoint(p);
    gap = std::min(gap, (p - q).length());
    if (gap == 0.0) break;
  }
  return gap;
}

bool kf_CheckersNear(const kc_Checker& a, const kc_Checker& b) {
  kstd_assert_(!a.polygon.empty() && !b.polygon.empty());
  const kcVector<2> d = b.centerOfMass - a.centerOfMass;
  kstd_assert_(d.lengthSq() > 0.0);
  // The all-pairs sweeps ask this of every pair: boxes farther apart than the tolerance
  // answer it at once (disjoint boxes cannot overlap, and their gap is the rectangle gap).
  const kcRect& ra = a.polygonBox;
  const kcRect& rb = b.polygonBox;
  const double gx = std::max({0.0, ra.x() - (rb.x() + rb.width()), rb.x() - (ra.x() + ra.width())});
  const double gy = std::max({0.0, ra.y() - (rb.y() + rb.height()), rb.y() - (ra.y() + ra.height())});
  if (gx * gx + gy * gy > kcMeshNearFraction * kcMeshNearFraction * d.lengthSq()) return false;
  if (kf_CheckerOverlap(a, b) > 0.0) return false;
  const double tolerance = kcMeshNearFraction * d.length();
  if (kf_RectangleGap(a.polygonBox, b.polygonBox) > tolerance) return false;
  // Outlines whose projections on the line between the centres lie farther apart than the
  // tolerance are farther apart (a lower bound), and two vertices within it are nearer (an
  // upper bound): the full edge-to-edge search (quadratic in the vertices) decides the
  // rest. The slack keeps rounding from deciding a tie differently from the search.
  const double slack = 1e-9 * tolerance;
  const kcVector<2> u = d / d.length();
  double maxA = -HUGE_VAL, minB = HUGE_VAL;
  for (const kcVector<2>& v : a.polygon.vertices()) maxA = std::max(maxA, v.dot(u));
  for (const kcVector<2>& v : b.polygon.vertices()) minB = std::min(minB, v.dot(u));
  if (minB - maxA > tolerance + slack) return false;
  const double tol2 = (tolerance - slack) * (tolerance - slack);
  for (const kcVector<2>& va : a.polygon.vertices())
    for (const kcVector<2>& vb : b.polygon.vertices())
      if ((vb - va).lengthSq() <= tol2) return true;
  const auto [pa, pb] = a.polygon.nearestPoints(b.polygon);
  return (pb - pa).length() <= tolerance;
}

namespace {

// kf_CheckersAligned of two checkers already known to be near.
bool alignedWhenNear(const kc_Checker& a, const kc_Checker& b) {
  kstd_assert_(a.nNbrs < 4 && b.nNbrs < 4);
  if (kf_AreaRatio(a.area, b.area) < kcMeshMinAreaRatio) return false;
  // A neighbour of b straight across from a: a would continue that line through b. Then b
  // must not already have a neighbour on a's side of that line.
  int k = -1;
  for (int i = 0; i < b.nNbrs; ++i)
    if (kf_CollinearSteps(a.centerOfMass, b.centerOfMass,
                          b.nbrs[static_cast<std::size_t>(i)]->centerOfMass)) {
      k = i;
      break;
    }
  bool conflict = false;
  if (k >= 0) {
    const kcVector<2>& nk = b.nbrs[static_cast<std::size_t>(k)]->centerOfMass;
    for (int m = 0; m < b.nNbrs && !conflict; ++m)
      if (m != k && kf_CollinearSteps(nk, b.centerOfMass, b.nbrs[static_cast<std::size_t>(m)]->centerOfMass))
        conflict = true;
  } else if (a.nNbrs > 2 || b.nNbrs > 2) {
    // Nothing in line to confirm a link to a checker that is nearly complete.
    return false;
  }
  return !conflict;
}

}  // namespace

bool kf_CheckersAligned(const kc_Checker& a, const kc_Checker& b) {
  kstd_assert_(a.nNbrs < 4 && b.nNbrs < 4);
  return kf_CheckersNear(a, b) && alignedWhenNear(a, b);
}

namespace {

// The pairs (i < j) whose polygon boxes overlap or touch, for each i in ascending j: the
// only pairs whose outlines can overlap. Sweep-and-prune on x, so that a board of tens of
// thousands of tiles is not tested pair by pair.
std::vector<std::vector<std::size_t>> boxPairs(const std::vector<kc_Checker>& checkers) {
  const std::size_t n = checkers.size();
  std::vector<std::vector<std::size_t>> out(n);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return checkers[a].polygonBox.x() < checkers[b].polygonBox.x();
  });
  for (std::size_t u = 0; u < n; ++u) {
    if (u % kcMeshPollEvery == 0) kcAttention::check();
    const kcRect& ra = checkers[order[u]].polygonBox;
    for (std::size_t v = u + 1; v < n && checkers[order[v]].polygonBox.x() <= ra.x() + ra.width(); ++v) {
      const kcRect& rb = checkers[order[v]].polygonBox;
      if (rb.y() > ra.y() + ra.height() || ra.y() > rb.y() + rb.height()) continue;
      out[std::min(order[u], order[v])].push_back(std::max(order[u], order[v]));
    }
  }
  for (auto& list : out) std::sort(list.begin(), list.end());
  return out;
}

}  // namespace

void kf_MeshTouchLinks(std::vector<kc_Checker>& checkers, bool secondPass, std::vector<kc_Corner>& corners) {
  corners.clear();
  // Every link is held in a slot of at least one of its checkers (links that neither would
  // hold are not made): the corners never outgrow this.
  corners.reserve(kcMeshMaxLinks * checkers.size());
  const std::size_t n = checkers.size();
  // Pairs whose boxes are apart do not touch: the same links, in the same order, as
  // testing every pair.
  const std::vector<std::vector<std::size_t>> pairs = boxPairs(checkers);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kcMeshPollEvery == 0) kcAttention::check();
    kc_Checker& a = checkers[i];
    for (std::size_t j : pairs[i]) {
      kc_Checker& b = checkers[j];
      if (!kf_CheckersTouch(a, b, secondPass)) continue;
      if (kf_AreaRatio(a.area, b.area) < kcMeshMinAreaRatio) continue;
      if (a.nNbrs >= int(kcMeshMaxLinks) && b.nNbrs >= int(kcMeshMaxLinks)) continue;
      link(a, b, corners);
    }
  }
}

namespace {

// The pairs (i < j) that can pass the near test at all: boxes no farther apart than the
// near tolerance. Other pairs fail both aligned tests, so the sweeps may skip them; listing
// the candidates of each i in ascending j keeps the sweep order. Sweep-and-prune on x: with
// S the largest box side, the centres of mass lie within (g + 2S) of each other along each
// axis, so a box gap g above 0.33 S fails (g^2 > 0.01 * 2 (g + 2S)^2).
std::vector<std::vector<std::size_t>> nearCandidates(const std::vector<kc_Checker>& checkers) {
  const std::size_t n = checkers.size();
  std::vector<std::vector<std::size_t>> out(n);
  double side = 0.0;
  for (const kc_Checker& c : checkers) side = std::max({side, c.polygonBox.width(), c.polygonBox.height()});
  const double reach = kcMeshCandidateReach * side;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return checkers[a].polygonBox.x() < checkers[b].polygonBox.x();
  });
  for (std::size_t u = 0; u < n; ++u) {
    if (u % kcMeshPollEvery == 0) kcAttention::check();
    const kc_Checker& a = checkers[order[u]];
    const double right = a.polygonBox.x() + a.polygonBox.width() + reach;
    for (std::size_t v = u + 1; v < n && checkers[order[v]].polygonBox.x() <= right; ++v) {
      const kc_Checker& b = checkers[order[v]];
      const kcRect& ra = a.polygonBox;
      const kcRect& rb = b.polygonBox;
      const double gx = std::max({0.0, ra.x() - (rb.x() + rb.width()), rb.x() - (ra.x() + ra.width())});
      const double gy = std::max({0.0, ra.y() - (rb.y() + rb.height()), rb.y() - (ra.y() + ra.height())});
      if (gx * gx + gy * gy >
          kcMeshNearFraction * kcMeshNearFraction * (b.centerOfMass - a.centerOfMass).lengthSq())
        continue;
      const std::size_t i = std::min(order[u], order[v]), j = std::max(order[u], order[v]);
      out[i].push_back(j);
    }
  }
  for (auto& list : out) std::sort(list.begin(), list.end());
  return out;
}

}  // namespace

void kf_MeshRecoverLostLinks(std::vector<kc_Checker>& checkers, std::vector<kc_Corner>& corners) {
  const std::size_t n = checkers.size();
  const std::vector<std::vector<std::size_t>> candidates = nearCandidates(checkers);
  // Whether each candidate pair is near, each way, once asked: outlines do not change while
  // links are added, and every pass asks again. Per pair: bit 0 (a to b) known, bit 1 its
  // answer, bits 2 and 3 the same for b to a.
  std::vector<std::vector<std::uint8_t>> near(n);
  for (std::size_t i = 0; i < n; ++i) near[i].assign(candidates[i].size(), 0);
  auto nearWay = [](std::uint8_t& bits, int shift, const kc_Checker& x, const kc_Checker& y) {
    if (!(bits >> shift & 1)) bits |= std::uint8_t((1 | kf_CheckersNear(x, y) << 1) << shift);
    return (bits >> (shift + 1) & 1) != 0;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % kcMeshPollEvery == 0) kcAttention::check();
      kc_Checker& a = checkers[i];
      for (std::size_t c = 0; c < candidates[i].size(); ++c) {
        if (a.nNbrs >= 4) break;
        kc_Checker& b = checkers[candidates[i][c]];
        if (b.nNbrs >= 4) continue;
        if (a.isNeighbour(&b) || kf_ShareNeighbour(a, b)) continue;
        std::uint8_t& nr = near[i][c];
        if (!(nearWay(nr, 0, a, b) && alignedWhenNear(a, b)) &&
            !(nearWay(nr, 2, b, a) && alignedWhenNear(b, a)))
          continue;
        link(a, b, corners);
        kstd_assert_(a.nNbrs < 5 && b.nNbrs < 5);
        changed = true;
      }
    }
    kcAttention::check();
  }
}

void kf_MeshMarkInconsistent(std::vector<kc_Checker>& checkers, bool secondPass) {
  for (kc_Checker& a : checkers) {
    for (int k = 0; k < a.nNbrs; ++k) {
      kc_Checker* b = a.nbrs[static_cast<std::size_t>(k)];
      if (secondPass && kf_CheckerOverlapRatio(a, *b, kf_CheckerOverlap(a, *b)) > kcMeshMaxTouchOverlap) {
        a.rejected = true;
        b->rejected = true;
      }
      // Three tiles touching each other cannot occur on a checkerboard.
      for (int m = k + 1; m < a.nNbrs; ++m) {
        kc_Checker* c = a.nbrs[static_cast<std::size_t>(m)];
        if (b->isNeighbour(c)) {
          a.rejected = true;
          b->rejected = true;
          c->rejected = true;
        }
      }
    }
  }
}

void kf_MeshRemoveRejected(std::vector<kc_Checker>& checkers) {
  for (kc_Checker& a : checkers) {
    if (a.rejected) continue;
    kstd_assert_(a.nNbrs == a.nCorners);
    for (int k = 0; k < a.nNbrs;) {
      kc_Checker* b = a.nbrs[static_cast<std::size_t>(k)];
      if (!b->rejected) {
        ++k;
        continue;
      }
      // The next neighbour moves down into slot k.
      a.removeNeighbour(b);
      b->removeNeighbour(&a);
    }
    kstd_assert_(a.nNbrs == a.nCorners);
  }
}

void kf_MeshOrderLinks(std::vector<kc_Checker>& checkers) {
  std::vector<kc_NbrIndexAngle> order;
  for (kc_Checker& a : checkers) {
    if (a.nNbrs < 2) continue;
    if (a.nNbrs != a.nCorners)
      throw kcCalib2VertexFeatureDefs::FailedCorrespondence("Failed to establish correspondence.");
    order.clear();
    for (int k = 0; k < a.nNbrs; ++k) {
      kc_NbrIndexAngle e;
      e.nbr = a.nbrs[static_cast<std::size_t>(k)];
      e.corner = a.corners[static_cast<std::size_t>(k)];
      const kcVector<2> d = e.nbr->centerOfMass - a.centerOfMass;
      e.angle = kcRadian(std::atan2(d.y(), d.x())).norm().toDouble();
      order.push_back(e);
    }
    std::sort(order.begin(), order.end());
    for (int k = 0; k < a.nNbrs; ++k) {
      a.nbrs[static_cast<std::size_t>(k)] = order[static_cast<std::size_t>(k)].nbr;
      a.corners[static_cast<std::size_t>(k)] = order[static_cast<std::size_t>(k)].corner;
    }
  }
}

void kf_BuildCornerMesh(const kcPelBuffer_const<unsigned char>& image, bool secondPass,
                        std::vector<kc_Checker>& checkers, std::vector<kc_Corner>& corners,
                        kcDiagObject* diag) {
  kf_MeshTouchLinks(checkers, secondPass, corners);
  meshHook(image, checkers, corners, 1, diag, std::string("mesh"));
  meshHook(image, checkers, corners, 0, diag, std::string("good"));
  kcAttention::check();
  kf_MeshRecoverLostLinks(checkers, corners);
  meshHook(image, checkers, corners, 0, diag, std::string("lost"));
  kcAttention::check();
  kf_MeshMarkInconsistent(checkers, secondPass);
  kcAttention::check();
  kf_MeshRemoveRejected(checkers);
  meshHook(image, checkers, corners, 0, diag, std::string("remove"));
  kcAttention::check();
  kf_MeshOrderLinks(checkers);
}
