#include "toolkit/std/polyline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "toolkit/std/exception.h"

const kcVector<2>& kcPolyline::vertex(std::size_t i) const {
  kstd_assert_(i < v_.size());
  return v_[i];
}

void kcPolyline::vertex(std::size_t i, const kcVector<2>& p) {
  kstd_assert_(i < v_.size());
  v_[i] = p;
}

kcRect kcPolyline::boundingBox() const {
  if (v_.empty()) return {};
  double l = v_[0].x(), r = l, t = v_[0].y(), b = t;
  for (const kcVector<2>& p : v_) {
    l = std::min(l, p.x());
    r = std::max(r, p.x());
    t = std::min(t, p.y());
    b = std::max(b, p.y());
  }
  return {l, t, r - l, b - t};
}

double kcPolyline::signedArea() const {
  if (!closed_ || v_.size() < 3) return 0.0;
  double s = 0.0;
  const kcVector<2>* prev = &v_.back();
  for (const kcVector<2>& cur : v_) {
    s += prev->x() * cur.y() - prev->y() * cur.x();
    prev = &cur;
  }
  return 0.5 * s;
}

double kcPolyline::area() const { return std::fabs(signedArea()); }

namespace {

// Area integrals of a closed outline taken relative to a reference point r (keeps the
// sums accurate for outlines far from the origin): twice the signed area and the first
// moments times 6.
struct kc_AreaSums {
  double a2 = 0.0, mx6 = 0.0, my6 = 0.0;
};

kc_AreaSums kf_AreaSums(const std::vector<kcVector<2>>& v, const kcVector<2>& r) {
  kc_AreaSums s;
  kcVector<2> prev = v.back() - r;
  for (const kcVector<2>& c : v) {
    kcVector<2> cur = c - r;
    double cr = prev.cross(cur);
    s.a2 += cr;
    s.mx6 += (prev.x() + cur.x()) * cr;
    s.my6 += (prev.y() + cur.y()) * cr;
    prev = cur;
  }
  return s;
}

}  // namespace

kcVector<2> kcPolyline::center() const {
  if (closed_ && v_.size() >= 3) {
    kcVector<2> r = v_[0];
    kc_AreaSums s = kf_AreaSums(v_, r);
    // An outline whose area is lost in rounding has no usable centroid.
    kcRect bb = boundingBox();
    double scale = bb.width() * bb.height();
    if (std::fabs(0.5 * s.a2) > 1e-12 * scale && s.a2 != 0.0) {
      kcVector<2> c = r + kcVector<2>(s.mx6 / (3.0 * s.a2), s.my6 / (3.0 * s.a2));
      if (c.isFinite()) return c;
    }
  }
  return boundingBox().center();
}

kcVector<2> kfNearestPointOnSegment(const kcVector<2>& a, const kcVector<2>& b, const kcVector<2>& p) {
  kcVector<2> d = b - a;
  double l2 = d.lengthSq();
  if (!(l2 > 0.0)) return a;
  double t = std::clamp((p - a).dot(d) / l2, 0.0, 1.0);
  return a + d * t;
}

namespace {

// Calls f(a, b) for every edge: n - 1 edges when open, n when closed (one degenerate
// edge for a single vertex).
template <class F>
void kf_ForEachEdge(const std::vector<kcVector<2>>& v, bool closed, F&& f) {
  std::size_t n = v.size();
  if (n == 1) {
    f(v[0], v[0]);
    return;
  }
  for (std::size_t i = 0; i + 1 < n; ++i) f(v[i], v[i + 1]);
  if (closed && n > 1) f(v[n - 1], v[0]);
}

// Sign of the turn a -> b -> c: > 0 left (y-up), < 0 right, 0 collinear.
double kf_Orient(const kcVector<2>& a, const kcVector<2>& b, const kcVector<2>& c) {
  return (b - a).cross(c - a);
}

// Nearest points of segments [a, b] and [c, d]; returns the squared distance.
double kf_SegmentNearest(const kcVector<2>& a, const kcVector<2>& b, const kcVector<2>& c,
                         const kcVector<2>& d, kcVector<2>& p, kcVector<2>& q) {
  double o1 = kf_Orient(a, b, c), o2 = kf_Orient(a, b, d);
  double o3 = kf_Orient(c, d, a), o4 = kf_Orient(c, d, b);
  bool proper = ((o1 > 0 && o2 < 0) || (o1 < 0 && o2 > 0)) && ((o3 > 0 && o4 < 0) || (o3 < 0 && o4 > 0));
  if (proper) {
    // Parameter along [a, b] where it meets the line through c, d.
    double t = o3 / (o3 - o4);
    p = q = a + (b - a) * t;
    return 0.0;
  }
  // Touching or disjoint: the nearest pair involves an end point (a touching end point
  // gives distance 0 below).
  double best = std::numeric_limits<double>::infinity();
  auto consider = [&](const kcVector<2>& pp, const kcVector<2>& qq) {
    double dd = (pp - qq).lengthSq();
    if (dd < best) {
      best = dd;
      p = pp;
      q = qq;
    }
  };
  consider(a, kfNearestPointOnSegment(c, d, a));
  consider(b, kfNearestPointOnSegment(c, d, b));
  consider(kfNearestPointOnSegment(a, b, c), c);
  consider(kfNearestPointOnSegment(a, b, d), d);
  return best;
}

}  // namespace

bool kcPolyline::within(const kcVector<2>& p) const {
  if (v_.empty()) return false;
  // Boundary first, with a tolerance scaled to the coordinates so that points computed
  // on an edge (rounded off it by an ulp) still count.
  kcRect bb = boundingBox();
  double scale = std::max({std::fabs(bb.x()), std::fabs(bb.y()), std::fabs(bb.x() + bb.width()),
                           std::fabs(bb.y() + bb.height()), std::fabs(p.x()), std::fabs(p.y())});
  double tol = 1e-12 * scale;
  bool onBoundary = false;
  kf_ForEachEdge(v_, closed_, [&](const kcVector<2>& a, const kcVector<2>& b) {
    if (!onBoundary && (kfNearestPointOnSegment(a, b, p) - p).length() <= tol) onBoundary = true;
  });
  if (onBoundary) return true;
  if (!closed_ || v_.size() < 3) return false;
  // Non-zero winding number.
  int wn = 0;
  kf_ForEachEdge(v_, true, [&](const kcVector<2>& a, const kcVector<2>& b) {
    if (a.y() <= p.y()) {
      if (b.y() > p.y() && kf_Orient(a, b, p) > 0) ++wn;
    } else {
      if (b.y() <= p.y() && kf_Orient(a, b, p) < 0) --wn;
    }
  });
  return wn != 0;
}

double kcPolyline::distanceToPoint(const kcVector<2>& p) const {
  kstd_assert_(!v_.empty());
  double best = std::numeric_limits<double>::infinity();
  kf_ForEachEdge(v_, closed_, [&](const kcVector<2>& a, const kcVector<2>& b) {
    best = std::min(best, (kfNearestPointOnSegment(a, b, p) - p).lengthSq());
  });
  return std::sqrt(best);
}

std::pair<kcVector<2>, kcVector<2>> kcPolyline::nearestPoints(const kcPolyline& other) const {
  kstd_assert_(!v_.empty() && !other.v_.empty());
  double best = std::numeric_limits<double>::infinity();
  std::pair<kcVector<2>, kcVector<2>> res{v_[0], other.v_[0]};
  kf_ForEachEdge(v_, closed_, [&](const kcVector<2>& a, const kcVector<2>& b) {
    kf_ForEachEdge(other.v_, other.closed_, [&](const kcVector<2>& c, const kcVector<2>& d) {
      if (best == 0.0) return;
      kcVector<2> p, q;
      double dd = kf_SegmentNearest(a, b, c, d, p, q);
      if (dd < best) {
        best = dd;
        res = {p, q};
      }
    });
  });
  return res;
}

kcPrincipalMoments kcPolyline::principalMoments() const {
  kcPrincipalMoments m;
  if (!closed_ || v_.size() < 3) return m;
  kcVector<2> c = center();
  double a2 = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
  kcVector<2> prev = v_.back() - c;
  for (const kcVector<2>& v : v_) {
    kcVector<2> cur = v - c;
    double cr = prev.cross(cur);
    a2 += cr;
    sxx += cr * (prev.x() * prev.x() + prev.x() * cur.x() + cur.x() * cur.x());
    syy += cr * (prev.y() * prev.y() + prev.y() * cur.y() + cur.y() * cur.y());
    sxy +=
        cr * (prev.x() * cur.y() + 2.0 * prev.x() * prev.y() + 2.0 * cur.x() * cur.y() + cur.x() * prev.y());
    prev = cur;
  }
  if (a2 == 0.0) return m;
  // Integrals of x^2, y^2 and x y over the region (c is its centroid), made independent of
  // the vertex order.
  double sgn = a2 > 0.0 ? 1.0 : -1.0;
  double mxx = sgn * sxx / 12.0, myy = sgn * syy / 12.0, mxy = sgn * sxy / 24.0;
  double mean = 0.5 * (mxx + myy);
  double rad = std::hypot(0.5 * (mxx - myy), mxy);
  // The eigenvector of the larger eigenvalue (the larger spread) is the long axis; the
  // moment about it is the smaller eigenvalue.
  m.first = mean - rad;
  m.second = mean + rad;
  double ang = 0.5 * std::atan2(2.0 * mxy, mxx - myy);
  if (ang <= -std::numbers::pi / 2) ang += std::numbers::pi;
  m.angle = kcRadian(ang);
  return m;
}

kcPolyline kcPolyline::mapped(const kcXform<2>& x) const {
  kcPolyline r;
  r.closed_ = closed_;
  r.v_.reserve(v_.size());
  for (const kcVector<2>& p : v_) r.v_.push_back(x.mapPoint(p));
  return r;
}

std::vector<kcVector<2>> kfConvexHull(const std::vector<kcVector<2>>& points) {
  // A NaN would break the sort's ordering.
  for (const kcVector<2>& q : points) kstd_assert_(q.isFinite());
  std::vector<kcVector<2>> p(points);
  std::sort(p.begin(), p.end(), [](const kcVector<2>& a, const kcVector<2>& b) {
    return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y());
  });
  p.erase(std::unique(p.begin(), p.end()), p.end());
  std::size_t n = p.size();
  if (n < 3) return p;
  std::vector<kcVector<2>> h(2 * n);
  std::size_t k = 0;
  // Lower chain left to right, then upper chain right to left; a turn that is not
  // strictly to the left (y-up) drops the middle point, which removes collinear points.
  for (std::size_t i = 0; i < n; ++i) {
    while (k >= 2 && kf_Orient(h[k - 2], h[k - 1], p[i]) <= 0) --k;
    h[k++] = p[i];
  }
  for (std::size_t i = n - 1, lo = k + 1; i-- > 0;) {
    while (k >= lo && kf_Orient(h[k - 2], h[k - 1], p[i]) <= 0) --k;
    h[k++] = p[i];
  }
  h.resize(k - 1);  // the last point repeats the first
  return h;
}

kcPolyline kfConvexHull(const kcPolyline& polyline) {
  return kcPolyline(kfConvexHull(polyline.vertices()), true);
}
