// Polygon overlap: intersection areas by clip state, the strict overlap test, rectangle
// polygons in both rotational senses.
#include "cal/fiducial/overlap.h"

#include <gtest/gtest.h>

namespace {
kcPolyline square(double x, double y, double s) {
  kcPolyline p;
  kf_RectanglePolygon(kcAffineRectangle({x, y}, {x + s, y}, {x, y + s}), p);
  return p;
}
}  // namespace

TEST(PolygonOverlap, IntersectionAreaByCase) {
  struct Case {
    const char* what;
    kcPolyline a, b;
    bool quick;
    double area;
  } cases[] = {
      {"disjoint, quick reject", square(0, 0, 2), square(5, 5, 1), true, 0.0},
      {"disjoint, clipped", square(0, 0, 2), square(5, 5, 1), false, 0.0},
      {"b inside a", square(0, 0, 4), square(1, 1, 1), false, 1.0},
      {"a inside b", square(1, 1, 1), square(0, 0, 4), false, 1.0},
      {"half overlap", square(0, 0, 2), square(1, 0, 2), false, 2.0},
      {"corner overlap", square(0, 0, 2), square(1.5, 1.5, 2), false, 0.25},
      {"touching at a vertex", square(0, 0, 2), square(2, 2, 2), false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(kf_PolygonIntersectionArea(c.a, c.b, c.quick), c.area, 1e-12);
  }
  // A non-convex subject whose intersection has two parts: a U over a bar.
  kcPolyline u({{0, 0}, {1, 0}, {1, 2}, {2, 2}, {2, 0}, {3, 0}, {3, 3}, {0, 3}}, true);
  if (!u.isPositivelyOriented()) u = kcPolyline({u.vertices().rbegin(), u.vertices().rend()}, true);
  kcPolyline bar;
  kf_RectanglePolygon(kcAffineRectangle({-1, 0.5}, {4, 0.5}, {-1, 1.5}), bar);
  EXPECT_NEAR(kf_PolygonIntersectionArea(bar, u, false), 2.0, 1e-12);
}

TEST(PolygonOverlap, OverlapIsStrictAndRectanglesAreOriented) {
  // Overlap of exactly half of the smaller area is not an overlap.
  EXPECT_FALSE(kf_PolygonsOverlap(square(0, 0, 2), square(1, 0, 2), 0.5, true));
  EXPECT_TRUE(kf_PolygonsOverlap(square(0, 0, 2), square(0.9, 0, 2), 0.5, true));
  // A rectangle given in the other rotational sense has vertices 1 and 3 exchanged.
  kcAffineRectangle mirrored({0, 0}, {0, 1}, {1, 0});
  kcPolyline p;
  EXPECT_TRUE(kf_RectanglePolygon(mirrored, p));
  EXPECT_TRUE(p.isPositivelyOriented());
  EXPECT_EQ(p.vertex(1), mirrored.cornerPy());
  EXPECT_EQ(p.vertex(3), mirrored.cornerPx());
}
