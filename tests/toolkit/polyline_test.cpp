#include "toolkit/std/polyline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "toolkit/std/exception.h"
#include "toolkit/std/realeq.h"

namespace {

using V = kcVector<2>;

// An L: the 2 x 1 bar along the bottom and a 1 x 1 square on its left end, positively
// oriented. Area 3, area centroid (5/6, 5/6), bounding-box centre (1, 1).
kcPolyline ell() { return kcPolyline({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, true); }

kcPolyline reversed(const kcPolyline& p) {
  std::vector<V> v(p.vertices().rbegin(), p.vertices().rend());
  return kcPolyline(v, p.isClosed());
}

}  // namespace

TEST(RealEq, ToleranceIsInclusiveAndNaNNeverEqual) {
  EXPECT_TRUE(kfRealEq(1.0, 1.25, 0.25));
  EXPECT_FALSE(kfRealEq(1.0, 1.25 + 1e-12, 0.25));
  EXPECT_TRUE(kfRealEq(-0.0, 0.0, 0.0));
  EXPECT_FALSE(kfRealEq(NAN, NAN, 1.0));
  EXPECT_TRUE(kfRealEq(INFINITY, INFINITY, 0.0));
  EXPECT_FALSE(kfRealEq(INFINITY, -INFINITY, 1e300));
  EXPECT_TRUE(kfRealEq(V(1, 2), V(1.1, 1.9), 0.1 + 1e-15));
  EXPECT_FALSE(kfRealEq(V(1, 2), V(1, 2.2), 0.1));  // one component off is enough
}

TEST(Polyline, AreaOrientationAndCenter) {
  kcPolyline l = ell();
  EXPECT_DOUBLE_EQ(l.signedArea(), 3.0);
  EXPECT_TRUE(l.isPositivelyOriented());
  kcPolyline r = reversed(l);
  EXPECT_DOUBLE_EQ(r.signedArea(), -3.0);
  EXPECT_DOUBLE_EQ(r.area(), 3.0);
  EXPECT_FALSE(r.isPositivelyOriented());
  EXPECT_TRUE(kfRealEq(l.center(), V(5.0 / 6, 5.0 / 6), 1e-12));
  EXPECT_TRUE(kfRealEq(r.center(), V(5.0 / 6, 5.0 / 6), 1e-12));
  // Far from the origin the centroid keeps its precision.
  kcPolyline far = l.mapped(kcXform<2>(kcMatrix<2>(), {1e7, -3e7}));
  EXPECT_TRUE(kfRealEq(far.center(), V(1e7 + 5.0 / 6, -3e7 + 5.0 / 6), 1e-7));
  EXPECT_EQ(l.boundingBox(), kcRect(0, 0, 2, 2));

  kcPolyline open = l;
  open.closed(false);
  EXPECT_EQ(open.signedArea(), 0.0);
  EXPECT_EQ(open.area(), 0.0);
  EXPECT_FALSE(open.isPositivelyOriented());
  EXPECT_EQ(open.center(), V(1, 1));  // no area: the bounding-box centre
  kcPolyline flat({{0, 0}, {4, 0}, {2, 0}}, true);
  EXPECT_EQ(flat.center(), V(2, 0));
  EXPECT_EQ(kcPolyline().boundingBox(), kcRect());
}

TEST(Polyline, VertexAccess) {
  kcPolyline p;
  p.reserve(3);
  p.addVertex({1, 2});
  p.addVertex({3, 4});
  EXPECT_EQ(p.size(), 2u);
  p.vertex(1, {5, 6});
  EXPECT_EQ(p.vertex(1), V(5, 6));
  EXPECT_THROW(p.vertex(2), kcAssertionFailure);
  EXPECT_THROW(p.vertex(2, {0, 0}), kcAssertionFailure);
  EXPECT_THROW(kcPolyline().distanceToPoint({0, 0}), kcAssertionFailure);
  kcPolyline m = p.mapped(kcXform<2>(kcMatrix<2>(0, -1, 1, 0), {10, 0}));
  EXPECT_EQ(m.vertex(0), V(8, 1));
  EXPECT_EQ(m.isClosed(), p.isClosed());
}

TEST(Polyline, WithinCountsTheBoundary) {
  struct Case {
    V p;
    bool in;
  };
  const Case cases[] = {
      {{0.5, 1.5}, true}, {{1.5, 0.5}, true},       {{1.5, 1.5}, false},  // the notch
      {{1, 1.5}, true},   {{2, 0.5}, true},         {{0, 0}, true},       // boundary, vertex
      {{1.5, 1}, true},   {{2 + 1e-9, 0.5}, false}, {{-0.1, 1}, false},  {{1, 2.5}, false},
  };
  kcPolyline l = ell(), r = reversed(l);
  for (const Case& c : cases) {
    EXPECT_EQ(l.within(c.p), c.in) << c.p.x() << "," << c.p.y();
    EXPECT_EQ(r.within(c.p), c.in) << c.p.x() << "," << c.p.y();
  }
  // A point computed on an edge, off it by rounding, still counts.
  V a(0.1, 0.7), b(2.3, 1.9);
  kcPolyline tri({a, b, {0.1, 3.1}}, true);
  EXPECT_TRUE(tri.within(a + (b - a) * (1.0 / 3)));
  // An open polyline encloses nothing.
  kcPolyline open = l;
  open.closed(false);
  EXPECT_FALSE(open.within({0.5, 0.5}));
  EXPECT_TRUE(open.within({1, 0}));
  EXPECT_FALSE(open.within({0, 1}));  // on the missing closing edge
}

TEST(Polyline, DistanceAndNearestPoints) {
  kcPolyline l = ell();
  EXPECT_DOUBLE_EQ(l.distanceToPoint({1.5, 1.5}), 0.5);
  EXPECT_DOUBLE_EQ(l.distanceToPoint({0.25, 0.5}), 0.25);  // inside: distance to the outline
  EXPECT_DOUBLE_EQ(l.distanceToPoint({-1, 1}), 1.0);
  kcPolyline open = l;
  open.closed(false);
  EXPECT_DOUBLE_EQ(open.distanceToPoint({-1, 1}), std::sqrt(2.0));

  kcPolyline a({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, true);
  kcPolyline b({{3, 0.5}, {4, 0.5}, {4, 1.5}, {3, 1.5}}, true);
  auto [p, q] = a.nearestPoints(b);
  EXPECT_DOUBLE_EQ((p - q).length(), 2.0);
  EXPECT_EQ(p.x(), 1.0);
  EXPECT_EQ(q.x(), 3.0);
  EXPECT_EQ(p.y(), q.y());
  auto [q2, p2] = b.nearestPoints(a);
  EXPECT_DOUBLE_EQ((p2 - q2).length(), 2.0);
  EXPECT_EQ(q2.x(), 3.0);
  // Crossing outlines meet in a common point.
  kcPolyline c({{0.5, 0.5}, {2, 0.5}, {2, 2}, {0.5, 2}}, true);
  auto [s, t] = a.nearestPoints(c);
  EXPECT_EQ(s, t);
  EXPECT_TRUE(a.distanceToPoint(s) < 1e-15 && c.distanceToPoint(s) < 1e-15);
  // One inside the other: the gap between the outlines, not 0.
  kcPolyline big({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, true);
  kcPolyline small({{4, 1}, {6, 1}, {6, 2}, {4, 2}}, true);
  auto [u, w] = big.nearestPoints(small);
  EXPECT_DOUBLE_EQ((u - w).length(), 1.0);
  EXPECT_EQ(u.y(), 0.0);
  // A vertex nearest to the middle of an edge; a single-vertex polyline.
  kcPolyline tri({{0, 3}, {1, 2}, {2, 3}}, true);
  auto [e, f] = a.nearestPoints(tri);
  EXPECT_EQ(e, V(1, 1));
  EXPECT_EQ(f, V(1, 2));
  kcPolyline dot({{5, 5}}, false);
  auto [g, h] = a.nearestPoints(dot);
  EXPECT_EQ(g, V(1, 1));
  EXPECT_EQ(h, V(5, 5));
}

TEST(Polyline, PrincipalMomentsMeasureElongation) {
  // A 4 x 1 rectangle turned by 30 degrees about an arbitrary point: the moment about the
  // long axis is 4 * 1^3 / 12, across it 1 * 4^3 / 12; ratio 16 = (4 / 1)^2.
  double th = std::numbers::pi / 6;
  kcXform<2> rot(kcMatrix<2>(std::cos(th), -std::sin(th), std::sin(th), std::cos(th)), {100, -50});
  kcPolyline rect = kcPolyline({{0, 0}, {4, 0}, {4, 1}, {0, 1}}, true).mapped(rot);
  kcPrincipalMoments m = rect.principalMoments();
  EXPECT_NEAR(m.first, 4.0 / 12, 1e-9);
  EXPECT_NEAR(m.second, 64.0 / 12, 1e-9);
  EXPECT_NEAR(m.angle.toDouble(), th, 1e-12);
  kcPrincipalMoments r = reversed(rect).principalMoments();
  EXPECT_NEAR(r.first, m.first, 1e-9);
  EXPECT_NEAR(r.second, m.second, 1e-9);
  // An axis-aligned 1 x 3 bar standing upright: long axis at 90 degrees.
  kcPrincipalMoments up = kcPolyline({{0, 0}, {1, 0}, {1, 3}, {0, 3}}, true).principalMoments();
  EXPECT_NEAR(up.second / up.first, 9.0, 1e-12);
  EXPECT_NEAR(up.angle.toDouble(), std::numbers::pi / 2, 1e-12);
  // A square has no preferred axis.
  kcPrincipalMoments sq = kcPolyline({{0, 0}, {2, 0}, {2, 2}, {0, 2}}, true).principalMoments();
  EXPECT_NEAR(sq.first, sq.second, 1e-12);
  EXPECT_NEAR(sq.first, 2.0 * 8.0 / 12, 1e-12);
  // No area: all zero.
  kcPrincipalMoments none = kcPolyline({{0, 0}, {1, 1}, {2, 2}}, true).principalMoments();
  EXPECT_EQ(none.first, 0.0);
  EXPECT_EQ(none.second, 0.0);
}

TEST(ConvexHull, RandomIntegerSetsWithDuplicatesAndCollinearPoints) {
  // Small integer coordinates keep every orientation test exact, so the hull must be
  // strictly convex, positively oriented, made of input points and hold every input point.
  const unsigned seed = 99;
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 300; ++trial) {
    std::uniform_int_distribution<int> c(0, 3 + trial % 12);
    std::vector<V> pts;
    int n = 1 + trial % 40;
    for (int i = 0; i < n; ++i) pts.push_back(V(c(rng), c(rng)));
    std::vector<V> h = kfConvexHull(pts);
    ASSERT_FALSE(h.empty());
    for (const V& v : h) ASSERT_NE(std::find(pts.begin(), pts.end(), v), pts.end());
    if (h.size() < 3) {
      // Degenerate: all points on the segment between the (at most two) hull points.
      for (const V& p : pts) {
        V a = h.front(), b = h.back();
        EXPECT_EQ((b - a).cross(p - a), 0.0) << "seed " << seed << " trial " << trial;
      }
      continue;
    }
    kcPolyline hull(h, true);
    EXPECT_GT(hull.signedArea(), 0.0);
    for (std::size_t i = 0; i < h.size(); ++i) {
      V a = h[i], b = h[(i + 1) % h.size()], d = h[(i + 2) % h.size()];
      ASSERT_GT((b - a).cross(d - b), 0.0) << "seed " << seed << " trial " << trial;
    }
    for (const V& p : pts) ASSERT_TRUE(hull.within(p)) << "seed " << seed << " trial " << trial;
  }
}

TEST(ConvexHull, DegenerateSets) {
  EXPECT_TRUE(kfConvexHull(std::vector<V>{}).empty());
  EXPECT_THROW(kfConvexHull(std::vector<V>{{0, 0}, {NAN, 1}, {1, 0}}), kcAssertionFailure);
  EXPECT_EQ(kfConvexHull(std::vector<V>{{1, 1}, {1, 1}, {1, 1}}), (std::vector<V>{{1, 1}}));
  EXPECT_EQ(kfConvexHull(std::vector<V>{{2, 2}, {0, 0}, {1, 1}, {3, 3}, {1, 1}}),
            (std::vector<V>{{0, 0}, {3, 3}}));
  // A square with points on its sides and inside; starts at the lowest x, then y.
  std::vector<V> sq{{1, 1}, {2, 0}, {0, 0}, {2, 2}, {1, 0}, {0, 2}, {2, 1}, {0, 1}, {1, 2}};
  EXPECT_EQ(kfConvexHull(sq), (std::vector<V>{{0, 0}, {2, 0}, {2, 2}, {0, 2}}));
  kcPolyline open(sq, false);
  kcPolyline hp = kfConvexHull(open);
  EXPECT_TRUE(hp.isClosed());
  EXPECT_DOUBLE_EQ(hp.area(), 4.0);
}
