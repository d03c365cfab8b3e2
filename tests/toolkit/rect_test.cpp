#include "toolkit/std/rect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "toolkit/std/realeq.h"

namespace {

using V = kcVector<2>;

::testing::AssertionResult near(const V& a, const V& b, double tol = 1e-12) {
  if (kfRealEq(a, b, tol)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "(" << a.x() << ", " << a.y() << ") vs (" << b.x() << ", " << b.y() << ")";
}

}  // namespace

TEST(AffineRectangle, CentreLengthsRotationAndSkew) {
  const double pi = std::numbers::pi;
  struct Case {
    double rot, skew;
  };
  for (Case c : {Case{0, 0}, Case{pi / 6, 0}, Case{-2.0, 0}, Case{pi / 6, pi / 18}, Case{1.0, -0.4}}) {
    V ctr(3, 4);
    kcAffineRectangle r(ctr, 4.0, 2.0, kcRadian(c.rot), kcRadian(c.skew));
    // The x side points along the rotation, the y side at rotation + 90 degrees + skew.
    V xs = V::polar(4.0, c.rot), ys = V::polar(2.0, c.rot + pi / 2 + c.skew);
    V po = ctr - (xs + ys) * 0.5;
    EXPECT_TRUE(near(r.center(), ctr)) << c.rot << " " << c.skew;
    EXPECT_TRUE(near(r.cornerPo(), po));
    EXPECT_TRUE(near(r.cornerPx(), po + xs));
    EXPECT_TRUE(near(r.cornerPy(), po + ys));
    EXPECT_TRUE(near(r.cornerPopp(), po + xs + ys));
    EXPECT_NEAR(r.xLength(), 4.0, 1e-12);
    EXPECT_NEAR(r.yLength(), 2.0, 1e-12);
    EXPECT_NEAR(r.xRotation().toDouble(), kcRadian(c.rot).signedNorm().toDouble(), 1e-12);
    EXPECT_NEAR(r.yRotation().toDouble(), kcRadian(c.rot + c.skew).signedNorm().toDouble(), 1e-12);
    EXPECT_FALSE(r.degen());
    // The same rectangle from its three corners.
    kcAffineRectangle r3(po, po + xs, po + ys);
    EXPECT_TRUE(near(r3.cornerPopp(), r.cornerPopp()));
    // Boundary and corners are inside; a step outward across any side is not.
    EXPECT_TRUE(r.within(ctr));
    for (V corner : {r.cornerPo(), r.cornerPx(), r.cornerPy(), r.cornerPopp()}) EXPECT_TRUE(r.within(corner));
    EXPECT_TRUE(r.within(po + xs * 0.5));
    V out = (ctr - po).unit() * 1e-6;
    EXPECT_FALSE(r.within(po - out));
    EXPECT_FALSE(r.within(po + xs + ys + out));
    EXPECT_FALSE(r.within(ctr + xs));
    // The bounding box holds exactly the four corners.
    kcRect bb = r.boundingBox();
    double l = std::min({po.x(), (po + xs).x(), (po + ys).x(), (po + xs + ys).x()});
    double t = std::min({po.y(), (po + xs).y(), (po + ys).y(), (po + xs + ys).y()});
    EXPECT_NEAR(bb.x(), l, 1e-12);
    EXPECT_NEAR(bb.y(), t, 1e-12);
    // Moving the centre moves every corner by the same amount.
    kcAffineRectangle moved = r;
    moved.center(V(-1, 2));
    EXPECT_TRUE(near(moved.cornerPx() - r.cornerPx(), V(-4, -2)));
  }
}

TEST(AffineRectangle, DegenerateHoldsNothing) {
  kcAffineRectangle flat(V(0, 0), 3.0, 0.0, kcRadian(0.3), kcRadian(0));
  EXPECT_TRUE(flat.degen());
  EXPECT_FALSE(flat.within(flat.center()));
  // Sides parallel through a skew of 90 degrees.
  kcAffineRectangle folded(V(0, 0), 3.0, 1.0, kcRadian(0.0), kcRadian(std::numbers::pi / 2));
  EXPECT_TRUE(folded.degen());
  EXPECT_FALSE(kcAffineRectangle().degen());
  // Mapping through a transform maps the corners.
  kcXform<2> x(kcMatrix<2>(2, 0, 0, 3), {1, 1});
  kcAffineRectangle m = kcAffineRectangle().mapped(x);
  EXPECT_EQ(m.cornerPopp(), V(3, 4));
  EXPECT_EQ(m.center(), V(2, 2.5));
}

TEST(Rect, IntersectionAndNearestPoint) {
  kcRect a(0, 0, 4, 2), b(3, 1, 5, 5);
  EXPECT_EQ(a.intersect(b), kcRect(3, 1, 1, 1));
  EXPECT_FALSE(a.intersect(b).degen());
  EXPECT_TRUE(a.intersect(kcRect(4, 0, 1, 1)).degen());  // sharing an edge: no area
  EXPECT_TRUE(a.intersect(kcRect(5, 5, 1, 1)).degen());  // apart
  EXPECT_TRUE(kcRect(0, 0, NAN, 1).degen());
  struct Case {
    V p, nearest;
  };
  for (Case c : {Case{{1, 1}, {1, 1}}, Case{{-3, 1}, {0, 1}}, Case{{2, 7}, {2, 2}}, Case{{9, -9}, {4, 0}},
                 Case{{4, 2}, {4, 2}}})
    EXPECT_EQ(a.nearestPoint(c.p), c.nearest) << c.p.x() << "," << c.p.y();
  EXPECT_TRUE(a.contains({4, 2}));
  EXPECT_FALSE(a.contains({4.0001, 2}));
}

TEST(PelRect, IntersectUniteContain) {
  kcPelRect a(0, 0, 4, 3), b(2, 1, 5, 5);
  EXPECT_EQ(a.intersect(b), kcPelRect(2, 1, 2, 2));
  EXPECT_TRUE(a.intersect(kcPelRect(4, 0, 2, 2)).isNull());  // adjacent pixels do not overlap
  EXPECT_EQ(a.unite(b), kcPelRect(0, 0, 7, 6));
  EXPECT_EQ(kcPelRect().unite(b), b);
  EXPECT_TRUE(a.contains(3, 2));
  EXPECT_FALSE(a.contains(4, 2));  // one past the last column
  EXPECT_TRUE(a.contains(kcPelRect(1, 1, 3, 2)));
  EXPECT_FALSE(a.contains(b));
}
