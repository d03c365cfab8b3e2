// The corner mesh on hand-made checker outlines: which overlaps link, which links reject
// their checkers, lost-link recovery and the order of the links.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "cal/checker/mesh.h"
#include "cal/fiducial/overlap.h"

namespace {

// An axis-aligned rectangular checker [x0, x1] x [y0, y1] with its centre of mass in the middle.
kc_Checker rect(double x0, double y0, double x1, double y1) {
  kc_Checker c;
  kcPolyline p;
  kf_RectanglePolygon(kcAffineRectangle({x0, y0}, {x1, y0}, {x0, y1}), p);
  c.setPolygon(p);
  c.centerOfMass = {0.5 * (x0 + x1), 0.5 * (y0 + y1)};
  c.center = c.centerOfMass;
  return c;
}

struct Mesh {
  std::vector<kc_Checker> checkers;
  std::vector<kc_Corner> corners;
  void build(bool secondPass) {
    kcPelBuffer<unsigned char> image(1, 1);
    kf_BuildCornerMesh(image, secondPass, checkers, corners, nullptr);
  }
  const kc_Checker& operator[](std::size_t i) const { return checkers[i]; }
};

bool linked(const kc_Checker& a, const kc_Checker& b) { return a.isNeighbour(&b) && b.isNeighbour(&a); }

}  // namespace

TEST(CornerMesh, PairsLinkByOverlapAndAreaRatio) {
  struct Case {
    const char* what;
    kc_Checker b;  // against a = [0, 10]^2
    bool firstPass, secondPass;
  } cases[] = {
      {"corner overlap", rect(9, 9, 19, 19), true, true},
      {"overlap of exactly half: no vertex contact, but linked in the second pass", rect(5, 0, 15, 10), false,
       true},
      {"overlap just under half", rect(5.01, 0, 15.01, 10), true, true},
      {"area ratio 0.16", rect(9, 9, 13, 13), false, false},
      {"area ratio exactly 0.2", rect(9, 9, 14, 13), true, true},
      {"apart by more than a tenth of the centre distance", rect(12, 12, 22, 22), false, false},
      {"meeting at one point: no overlap, but near, so recovered", rect(10, 10, 20, 20), true, true},
  };
  for (const Case& c : cases) {
    for (bool second : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (second ? ", second pass" : ", first pass"));
      Mesh m;
      m.checkers.reserve(2);
      m.checkers.push_back(rect(0, 0, 10, 10));
      m.checkers.push_back(c.b);
      m.build(second);
      const bool want = second ? c.secondPass : c.firstPass;
      EXPECT_EQ(linked(m[0], m[1]), want);
      EXPECT_FALSE(m[0].rejected || m[1].rejected);
      EXPECT_EQ(m[0].nCorners, m[0].nNbrs);
      if (want) {
        ASSERT_EQ(m.corners.size(), 1u);
        EXPECT_TRUE(m.corners[0].hasChecker(&m[0]) && m.corners[0].hasChecker(&m[1]));
        EXPECT_EQ(m[0].sharedCorner(&m[1]), &m.corners[0]);
      }
    }
  }
}

TEST(CornerMesh, SecondPassRejectsPairsOverlappingByMoreThanHalf) {
  Mesh m;
  m.checkers = {rect(0, 0, 10, 10), rect(4, 0, 14, 10)};
  m.build(true);
  EXPECT_TRUE(m[0].rejected);
  EXPECT_TRUE(m[1].rejected);
  // Rejected checkers keep their links to each other.
  EXPECT_TRUE(linked(m[0], m[1]));
}

TEST(CornerMesh, FifthNeighbourRejectsAndRemovalUnlinksIt) {
  Mesh m;
  m.checkers.reserve(6);
  m.checkers.push_back(rect(0, 0, 10, 10));
  // Four on the corners and a fifth on the lower side; none of them touch each other.
  m.checkers.push_back(rect(-5, -5, 1, 1));
  m.checkers.push_back(rect(9, -5, 15, 1));
  m.checkers.push_back(rect(9, 9, 15, 15));
  m.checkers.push_back(rect(-5, 9, 1, 15));
  m.checkers.push_back(rect(2, 9, 8, 15));
  m.build(false);
  EXPECT_TRUE(m[0].rejected);
  EXPECT_EQ(m.corners.size(), 5u);  // the corners stay, only the links go
  EXPECT_EQ(m[0].nNbrs, 0);
  EXPECT_EQ(m[0].nCorners, 0);
  for (std::size_t i = 1; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(m[i].rejected);
    EXPECT_EQ(m[i].nNbrs, 0);
    EXPECT_EQ(m[i].nCorners, 0);
    EXPECT_FALSE(kf_IsNeighbour(m[i].nbrs, static_cast<int>(m[i].nbrs.size()), &m[0]));
  }
}

TEST(CornerMesh, ThreeMutuallyTouchingCheckersAreAllRejected) {
  Mesh m;
  m.checkers = {rect(0, 0, 10, 10), rect(9, 0, 19, 10), rect(4.5, 9, 14.5, 19), rect(18, 9, 28, 19)};
  m.build(false);
  EXPECT_TRUE(m[0].rejected);
  EXPECT_TRUE(m[1].rejected);
  EXPECT_TRUE(m[2].rejected);
  // The fourth touches only the second; removal takes that link away from both sides.
  EXPECT_FALSE(m[3].rejected);
  EXPECT_EQ(m[3].nNbrs, 0);
  EXPECT_FALSE(m[1].isNeighbour(&m[3]));
  EXPECT_EQ(m[1].nNbrs, 2);
  EXPECT_EQ(m[1].nCorners, 2);
}

namespace {
// Checkers on a diagonal lattice: squares of the given side centred at (10 i, 10 j) for
// i + j even, 0 <= i, j < n; side 10.6 makes diagonal neighbours overlap by 0.6 x 0.6.
// The checker at lattice point `odd` gets the side oddSide instead.
Mesh lattice(int n, int oddI, int oddJ, double oddSide) {
  Mesh m;
  m.checkers.reserve(static_cast<std::size_t>(n * n));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      if ((i + j) % 2) continue;
      const double h = 0.5 * ((i == oddI && j == oddJ) ? oddSide : 10.6);
      m.checkers.push_back(rect(10 * i - h, 10 * j - h, 10 * i + h, 10 * j + h));
    }
  return m;
}
const kc_Checker* at(const Mesh& m, double x, double y) {
  for (const kc_Checker& c : m.checkers)
    if (c.centerOfMass == kcVector<2>(x, y)) return &c;
  return nullptr;
}
}  // namespace

TEST(CornerMesh, LostLinksAreRecoveredWhenNearAndInLine) {
  struct Case {
    const char* what;
    double side;  // of the centre checker; its corners no longer overlap below 9.4
    int links;
  } cases[] = {
      {"overlapping", 10.6, 4},
      {"gap 0.28 px, within a tenth of the centre distance", 9.0, 4},
      {"gap 1.7 px, too far", 7.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mesh m = lattice(5, 2, 2, c.side);
    m.build(false);
    const kc_Checker* centre = at(m, 20, 20);
    ASSERT_NE(centre, nullptr);
    EXPECT_EQ(centre->nNbrs, c.links);
    EXPECT_EQ(centre->nCorners, c.links);
    for (int k = 0; k < centre->nNbrs; ++k)
      EXPECT_EQ(centre->corners[static_cast<std::size_t>(k)]->checkers[0] == centre
                    ? centre->corners[static_cast<std::size_t>(k)]->checkers[1]
                    : centre->corners[static_cast<std::size_t>(k)]->checkers[0],
                centre->nbrs[static_cast<std::size_t>(k)]);
    // Nothing else is disturbed: every lattice link exists exactly once.
    int links = 0;
    for (const kc_Checker& k : m.checkers) {
      EXPECT_FALSE(k.rejected);
      links += k.nNbrs;
    }
    EXPECT_EQ(links / 2, 16 - 4 + c.links);
  }
}

TEST(CornerMesh, AlignedReadsTheLinesThroughAChecker) {
  // b sits at (5, 5); the candidate a lies just off b's lower right corner (gap 0.2 px on
  // the diagonal). b's possible neighbours sit at its four diagonal places.
  const kc_Checker ul = rect(-10, -10, 0, 0), ur = rect(10, -10, 20, 0), ll = rect(-10, 10, 0, 20),
                   lr = rect(10, 10, 20, 20);
  struct Case {
    const char* what;
    std::vector<const kc_Checker*> bNbrs;
    int aNbrs;
    bool want;
  } cases[] = {
      {"b alone", {}, 0, true},
      {"b's neighbour straight across from a", {&ul}, 0, true},
      {"a tile already where a would go", {&ul, &lr}, 0, false},
      {"two neighbours, none in line", {&ur, &ll}, 0, true},
      {"three neighbours, one in line", {&ur, &ll, &ul}, 0, true},
      {"three neighbours, none in line", {&ur, &ll, &lr}, 0, false},
      {"a with three neighbours, nothing in line", {}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kc_Checker a = rect(10.5, 10.5, 20.5, 20.5), b = rect(-0.3, -0.3, 10.3, 10.3);
    for (const kc_Checker* n : c.bNbrs) b.addNeighbour(const_cast<kc_Checker*>(n));
    for (int k = 0; k < c.aNbrs; ++k) a.addNeighbour(const_cast<kc_Checker*>(&ur));
    EXPECT_EQ(kf_CheckersAligned(a, b), c.want);
  }
  // Not near: a gap of more than a tenth of the centre distance, or an overlap.
  kc_Checker b = rect(-0.3, -0.3, 10.3, 10.3);
  EXPECT_FALSE(kf_CheckersAligned(rect(12, 12, 22, 22), b));
  EXPECT_FALSE(kf_CheckersAligned(rect(10, 10, 20, 20), b));
}

TEST(CornerMesh, LinksAreOrderedByDirection) {
  Mesh m = lattice(5, -1, -1, 0);
  m.build(false);
  for (const kc_Checker& c : m.checkers) {
    double last = -1;
    for (int k = 0; k < c.nNbrs; ++k) {
      const kc_Checker* n = c.nbrs[static_cast<std::size_t>(k)];
      const kcVector<2> d = n->centerOfMass - c.centerOfMass;
      const double a = kcRadian(std::atan2(d.y(), d.x())).norm().toDouble();
      EXPECT_GT(a, last);
      last = a;
      // Each slot's corner is the one shared with the slot's neighbour.
      EXPECT_TRUE(c.corners[static_cast<std::size_t>(k)]->hasChecker(n));
    }
  }
  // An interior checker: lower right, lower left, upper left, upper right (y down).
  const kc_Checker* centre = at(m, 20, 20);
  ASSERT_NE(centre, nullptr);
  ASSERT_EQ(centre->nNbrs, 4);
  EXPECT_EQ(centre->nbrs[0], at(m, 30, 30));
  EXPECT_EQ(centre->nbrs[1], at(m, 10, 30));
  EXPECT_EQ(centre->nbrs[2], at(m, 10, 10));
  EXPECT_EQ(centre->nbrs[3], at(m, 30, 10));
}

TEST(CornerMesh, UnequalLinkCountsFailTheOrdering) {
  std::vector<kc_Checker> cs(3);
  cs[1].centerOfMass = {1, 0};
  cs[2].centerOfMass = {0, 1};
  kc_Corner corner(&cs[0], &cs[1]);
  cs[0].addNeighbour(&cs[1]);
  cs[0].addNeighbour(&cs[2]);
  cs[0].addCorner(&corner);
  try {
    kf_MeshOrderLinks(cs);
    FAIL() << "no exception";
  } catch (const kcCalib2VertexFeatureDefs::FailedCorrespondence& e) {
    EXPECT_STREQ(e.what(), "Failed to establish correspondence.");
  }
}

TEST(CornerMesh, Measures) {
  // Collinear steps: lengths within a factor 2, directions within 45 degrees.
  struct Step {
    kcVector<2> p0, p1, p2;
    bool want;
  } steps[] = {
      {{0, 0}, {2, 0}, {3, 0}, true},      // length ratio exactly 0.5
      {{0, 0}, {2, 0}, {2.99, 0}, false},  // just under
      {{0, 0}, {1, 0}, {2, 1}, true},      // 45 degrees: cos 0.70711 >= 0.7071
      {{0, 0}, {1, 0}, {2, 1.01}, false},  // just over 45 degrees
      {{0, 0}, {1, 0}, {0, 0}, false},     // back
      {{1, 1}, {1, 1}, {1, 1}, true},      // two zero steps
      {{0, 0}, {0, 0}, {1, 0}, false},     // one zero step
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.p2.x() << "," << s.p2.y());
    EXPECT_EQ(kf_CollinearSteps(s.p0, s.p1, s.p2), s.want);
  }
  // Rectangle gap: 0 for overlapping or touching boxes, the corner distance for diagonal ones.
  EXPECT_EQ(kf_RectangleGap(kcRect(0, 0, 10, 10), kcRect(5, 5, 10, 10)), 0.0);
  EXPECT_EQ(kf_RectangleGap(kcRect(0, 0, 10, 10), kcRect(10, 0, 10, 10)), 0.0);
  EXPECT_NEAR(kf_RectangleGap(kcRect(0, 0, 10, 10), kcRect(13, 14, 5, 5)), 5.0, 1e-12);
  EXPECT_NEAR(kf_RectangleGap(kcRect(0, 0, 10, 10), kcRect(2, 12, 5, 5)), 2.0, 1e-12);
  EXPECT_DOUBLE_EQ(kf_AreaRatio(20, 100), 0.2);
}

// Convex outlines are overlapped by a plain convex clip: it must give the general clipper's
// area on every kind of pair (apart, crossing, one inside the other, shared corners), and
// outlines that are not convex and positively oriented must not take that path.
TEST(CornerMesh, OverlapOfConvexOutlinesMatchesTheGeneralClipper) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto outline = [&](double cx, double cy, double r) {
    // Sorted random angles on an ellipse: a convex, positively oriented polygon.
    std::vector<double> t(3 + rng() % 14);
    for (double& a : t) a = 2.0 * std::numbers::pi * u(rng);
    std::sort(t.begin(), t.end());
    std::vector<kcVector<2>> v;
    for (double a : t) v.emplace_back(cx + r * std::cos(a), cy + 0.6 * r * std::sin(a));
    kc_Checker c;
    c.setPolygon(kcPolyline(v, true));
    return c;
  };
  int crossing = 0;
  for (int k = 0; k < 2000; ++k) {
    const kc_Checker a = outline(0, 0, 10), b = outline(30 * u(rng) - 15, 20 * u(rng) - 10, 2 + 12 * u(rng));
    if (!(a.area > 0.0 && b.area > 0.0)) continue;
    ASSERT_TRUE(a.convex && b.convex);
    const double want = kf_PolygonIntersectionArea(a.polygon, b.polygon, false);
    EXPECT_NEAR(kf_CheckerOverlap(a, b), want, 1e-9 * std::max(1.0, want)) << k;
    crossing += want > 0.0 && want < std::min(a.area, b.area) - 1e-6;
  }
  EXPECT_GT(crossing, 300);
  // Rectangles meeting at a corner or along an edge overlap by nothing.
  EXPECT_EQ(kf_CheckerOverlap(rect(0, 0, 10, 10), rect(10, 10, 20, 20)), 0.0);
  EXPECT_EQ(kf_CheckerOverlap(rect(0, 0, 10, 10), rect(10, 0, 20, 10)), 0.0);
  kc_Checker notch;
  notch.setPolygon(kcPolyline({{0, 0}, {10, 0}, {10, 10}, {5, 3}, {0, 10}}, true));
  EXPECT_FALSE(notch.convex);
  notch.setPolygon(kcPolyline({{0, 0}, {0, 10}, {10, 10}, {10, 0}}, true));  // turning right
  EXPECT_FALSE(notch.convex);
}
