// Grid labelling: the start corner (nearest a point, or beside the fiducial), the grid axes,
// and a breadth-first walk that gives every reachable computed corner integer grid
// coordinates, one step per corner neighbour.
#include "cal/checker/label.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <unordered_set>

#include "toolkit/std/realeq.h"
#include "toolkit/std/timeout.h"

namespace {

const char* const kNoCorrespondence = "Failed to establish correspondence.";

// Hash of a label: the two coordinates' hashes mixed with the golden-ratio constant, so
// that labels along a row or a column spread over the buckets.
struct cLabelHash {
  std::size_t operator()(const kcPair<long>& l) const {
    const std::size_t a = std::hash<long>()(l.first), b = std::hash<long>()(l.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The anchor corner of a checker: its first corner slot that is computed and joins two
// checkers (border corners have only one).
kc_Corner* anchorCorner(const kc_Checker& x) {
  for (int k = 0; k < x.nCorners; ++k) {
    kc_Corner* c = x.corners[static_cast<std::size_t>(k)];
    if (c != nullptr && c->computed && c->checkers[0] != nullptr && c->checkers[1] != nullptr) return c;
  }
  return nullptr;
}

// The grid axes at a corner with four computed neighbours: the lines through opposite
// neighbours; without one (null), the image axes. axisA is the more horizontal one,
// pointing right, axisB the other, pointing down.
void estimateGridAxes(const kc_Corner* axisCorner, kcVector<2>& axisA, kcVector<2>& axisB) {
  kcVector<2> u1(1.0, 0.0), u2(0.0, 1.0);
  if (axisCorner != nullptr) {
    std::vector<kc_CornerAngle> around;
    for (kc_Corner* n : axisCorner->neighbours)
      around.push_back({n, kcRadian((n->position - axisCorner->position).angle()).norm().toDouble()});
    std::stable_sort(around.begin(), around.end());
    u1 = (around[0].corner->position - around[2].corner->position).unit();
    u2 = (around[1].corner->position - around[3].corner->position).unit();
  }
  if (std::fabs(u1.x()) > std::fabs(u2.x())) {
    axisA = u1;
    axisB = u2;
  } else {
    axisA = u2;
    axisB = u1;
  }
  if (axisA.x() < 0.0) axisA = -axisA;
  if (axisB.y() < 0.0) axisB = -axisB;
}

}  // namespace

kc_Corner* kf_FindStartCornerNearPoint(const kcVector<2>& point, std::vector<kc_Corner>& corners,
                                       kcVector<2>& axisA, kcVector<2>& axisB, kcDiagObject* /*diag*/) {
  kc_Corner* nearest = nullptr;
  double best = 0.0;
  kc_Corner* axisCorner = nullptr;
  for (kc_Corner& c : corners) {
    if (!c.computed) continue;
    const double d2 = (c.position - point).lengthSq();
    if (nearest == nullptr || d2 < best) {
      nearest = &c;
      best = d2;
    }
    if (axisCorner == nullptr && c.neighbours.size() == 4 &&
        std::all_of(c.neighbours.begin(), c.neighbours.end(), [](const kc_Corner* n) { return n->computed; }))
      axisCorner = &c;
  }
  if (nearest == nullptr) throw kcCalib2VertexFeatureDefs::FailedCorrespondence(kNoCorrespondence);

  estimateGridAxes(axisCorner, axisA, axisB);
  return nearest;
}

void kf_PropagateLabels(std::vector<kc_Corner*>& queue, const kcXform<2>& labelling) {
  if (queue.empty()) return;
  kstd_assert_(queue.front() != nullptr && queue.front()->isLabelled());
  // Within one walk a label goes to one corner only: a second corner that would get a
  // used label means the mesh and the grid disagree there, and the walk stops at it.
  std::unordered_set<kcPair<long>, cLabelHash> used;
  used.reserve(kcLabelUsedReserve);
  used.insert(queue.front()->label);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    kcAttention::check();
    kc_Corner* c = queue[head];
    kstd_assert_(c != nullptr && c->isLabelled() && c->computed);
    for (kc_Corner* n : c->neighbours) {
      if (n->isLabelled() || !n->computed) continue;
      const kcVector<2> e = labelling.mapVector((n->position - c->position).unit());
      kcPair<long> step(0, 0);
      if (std::fabs(e.x()) > std::fabs(e.y()))
        step.first = e.x() > 0.0 ? 1 : -1;
      else
        step.second = e.y() > 0.0 ? 1 : -1;
      const kcPair<long> label(c->label.first + step.first, c->label.second + step.second);
      if (!used.insert(label).second) break;
      n->label = label;
      queue.push_back(n);
    }
  }
  queue.clear();
}

namespace {

bool sameFiducialPoint(const kcVector<2>& a, const kcVector<2>& b) {
  return kfRealEq(a, b, kcLabelGeometryTolerance);
}

// The fiducial's extent: the parallelogram the two bars span from the junction p, each as
// far as its bar reaches along its axis.
kcAffineRectangle fiducialExtent(const kcAffineRectangle& fidRect1, const kcAffineRectangle& fidRect2,
                                 const kcVector<2>& p, const kcVector<2>& axisA, const kcVector<2>& axisB) {
  auto reach = [&](const kcAffineRectangle& r, const kcVector<2>& axis) {
    const kcVector<2> c[4] = {r.cornerPo(), r.cornerPx(), r.cornerPy(), r.cornerPopp()};
    double e = axis.dot(c[0] - p);
    for (const kcVector<2>& q : c) e = std::max(e, axis.dot(q - p));
    return e;
  };
  const double e1 = reach(fidRect1, axisA), e2 = reach(fidRect2, axisB);
  kstd_assert_(e1 > 0.0 && e2 > 0.0);
  kstd_assert_(!sameFiducialPoint(axisA, axisB));
  const kcVector<2> p1 = p + axisA * e1, p2 = p + axisB * e2;
  kstd_assert_(!sameFiducialPoint(p, p1) && !sameFiducialPoint(p, p2) && !sameFiducialPoint(p1, p2));
  return kcAffineRectangle(p, p1, p2);
}

// The start checker: one with a single neighbour checker and a computed anchor corner,
// inside the extent, nearest the junction p in grid units; or null.
kc_Checker* nearestLoneChecker(std::vector<kc_Checker>& checkers, const kcAffineRectangle& extent,
                               const kcVector<2>& p, const kcVector<2>& axisA, const kcVector<2>& axisB) {
  const kcMatrix<2> gridFromImage = kcMatrix<2>::fromColumns(axisA, axisB).inverse();
  kc_Checker* chosen = nullptr;
  double best = 0.0;
  for (kc_Checker& x : checkers) {
    if (x.nNbrs != 1 || anchorCorner(x) == nullptr) continue;
    if (!extent.within(x.centerOfMass)) continue;
    const double d2 = (gridFromImage * (x.centerOfMass - p)).lengthSq();
    if (chosen == nullptr || d2 < best) {
      chosen = &x;
      best = d2;
    }
  }
  return chosen;
}

// Whether v points into the sector from axisA to axisB, measured in the sense that turns
// axisA towards axisB.
bool inAxisSector(const kcVector<2>& v, const kcVector<2>& axisA, const kcVector<2>& axisB) {
  const double alpha = kcRadian(axisB.angle() - axisA.angle()).signedNorm().toDouble();
  const double s = alpha > 0.0 ? 1.0 : -1.0;
  const double beta = kcRadian(s * (v.angle() - axisA.angle())).norm().toDouble();
  return beta < std::fabs(alpha);
}

}  // namespace

long kf_FindStartCornerAtFiducial(const kcAffineRectangle& fidRect1, const kcAffineRectangle& fidRect2,
                                  const kcVector<2>& fidPoint, const kcVector<2>& axisA,
                                  const kcVector<2>& axisB, std::vector<kc_Corner>& corners,
                                  std::vector<kc_Checker>& checkers,
                                  const kcCalib2VertexFeatureParams& /*params*/, kcDiagObject* /*diag*/) {
  const kcAffineRectangle extent = fiducialExtent(fidRect1, fidRect2, fidPoint, axisA, axisB);
  kc_Checker* chosen = nearestLoneChecker(checkers, extent, fidPoint, axisA, axisB);
  if (chosen == nullptr) return -1;

  const kc_Checker* y = chosen->nbrs[0];
  kc_Corner* c = anchorCorner(*chosen);
  kstd_assert_(c != nullptr && c->computed && y != nullptr && chosen->sharedCorner(y) == c);
  // The neighbour must lie in the sector from axisA to axisB, or the plate is seen mirrored
  // or the wrong checker was taken.
  if (!inAxisSector(y->centerOfMass - chosen->centerOfMass, axisA, axisB)) return -1;

  kstd_assert_(extent.within(chosen->centerOfMass));
  if (!extent.within(y->centerOfMass) || !extent.within(c->position)) return -1;
  const std::ptrdiff_t index = c - corners.data();
  kstd_assert_(index >= 0 && static_cast<std::size_t>(index) < corners.size());
  return static_cast<long>(index);
}

void kf_FindSecondFiducialCorner(std::vector<kc_Corner>& corners, const kcVector<2>& fidPoint,
                                 const kcVector<2>& axisA, const kcVector<2>& axisB,
                                 const kcVector<2>& startPosition, const kcCalib2VertexFeatureParams& params,
                                 kc_Corner*& result) {
  kstd_assert_(kfRealEq(axisB.length(), 1.0, kcLabelGeometryTolerance));
  // The start corner mirrored about the bar A's line, along axisB: where the anchor on
  // the other side of the bar should be.
  const kcLine alongA(axisA, fidPoint), alongB(axisB, startPosition);
  kstd_assert_(std::fabs(axisA.unit().dot(axisB.unit())) < kcLabelMaxAxisCosine);
  kcVector<2> cross;
  const bool met = alongA.intersect(alongB, cross);
  kstd_assert_(met);
  const kcVector<2> target = cross + (cross - startPosition);

  const bool needBoth = params.needBothCheckers();
  kc_Corner* nearest = nullptr;
  double best = 0.0;
  for (kc_Corner& c : corners) {
    if (needBoth && c.neighbours.size() > 3) continue;
    if (!c.computed) continue;
    const double d2 = (c.position - target).lengthSq();
    if (nearest == nullptr || d2 < best) {
      nearest = &c;
      best = d2;
    }
  }
  if (nearest != nullptr && std::sqrt(best) < kcLabelSecondCornerReach * (target - startPosition).length())
    result = nearest;
}
