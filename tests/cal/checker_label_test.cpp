// Grid labelling from point lists: the start corner nearest a point and the grid axes, the
// breadth-first label walk, and the two fiducial anchor rules.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "cal/checker/label.h"
#include "toolkit/std/exception.h"

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

// A rows x cols grid of computed corners at origin + i a + j b, each linked to its 4-grid
// neighbours in the order right, down, left, up (the order sides come in does not matter
// to a consistent grid).
struct Grid {
  std::vector<kc_Corner> corners;
  int cols = 0;
  kc_Corner& at(int i, int j) { return corners[std::size_t(j * cols + i)]; }
};

Grid makeGrid(int cols, int rows, const kcVector<2>& origin, const kcVector<2>& a, const kcVector<2>& b) {
  Grid g;
  g.cols = cols;
  g.corners.resize(std::size_t(cols * rows));
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < cols; ++i) {
      kc_Corner& c = g.at(i, j);
      c.computed = true;
      c.position = origin + a * i + b * j;
      c.precision = 0.01;
      const int di[4] = {1, 0, -1, 0}, dj[4] = {0, 1, 0, -1};
      for (int k = 0; k < 4; ++k) {
        const int ni = i + di[k], nj = j + dj[k];
        if (ni >= 0 && nj >= 0 && ni < cols && nj < rows)
          c.neighbours.push_back(&g.corners[std::size_t(nj * cols + ni)]);
      }
    }
  return g;
}

kcVector<2> polar(double lengthPx, double deg) { return kcVector<2>::polar(lengthPx, deg * kDeg); }

kcXform<2> labelling(const kcVector<2>& axisA, const kcVector<2>& axisB) {
  return kcXform<2>(kcMatrix<2>::fromColumns(axisA, axisB), {}).inverse();
}

}  // namespace

// ---- start corner and axes ----

TEST(StartCornerNearPoint, NearestComputedCornerFirstOnTies) {
  Grid g = makeGrid(4, 3, {100, 100}, {20, 0}, {0, 20});
  kcVector<2> axisA, axisB;
  // (130, 110) is equally far from (120, 100), (140, 100), (120, 120) and (140, 120).
  EXPECT_EQ(kf_FindStartCornerNearPoint({130, 110}, g.corners, axisA, axisB, nullptr), &g.at(1, 0));
  g.at(1, 0).computed = false;
  EXPECT_EQ(kf_FindStartCornerNearPoint({130, 110}, g.corners, axisA, axisB, nullptr), &g.at(2, 0));
  EXPECT_EQ(kf_FindStartCornerNearPoint({-1e6, 1e6}, g.corners, axisA, axisB, nullptr), &g.at(0, 2));
}

TEST(StartCornerNearPoint, AxesFromTheFirstCornerWithFourComputedNeighbours) {
  struct Case {
    double rotDeg;
    kcVector<2> axisA, axisB;  // expected
  } cases[] = {
      {20.0, polar(1, 20), polar(1, 110)},
      {-30.0, polar(1, -30), polar(1, 60)},
      // The plate's x axis turned past 45 degrees: the more horizontal grid axis is the
      // plate's y axis; signs follow the image (axisA rightwards, axisB downwards).
      {110.0, polar(1, 20), polar(1, 110)},
      {200.0, polar(1, 20), polar(1, 110)},
      {-100.0, polar(1, -10), polar(1, 80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotDeg);
    Grid g = makeGrid(5, 4, {300, 200}, polar(25, c.rotDeg), polar(25, c.rotDeg + 90));
    kcVector<2> axisA(7, 7), axisB(7, 7);
    kf_FindStartCornerNearPoint({0, 0}, g.corners, axisA, axisB, nullptr);
    EXPECT_NEAR(axisA.x(), c.axisA.x(), 1e-12);
    EXPECT_NEAR(axisA.y(), c.axisA.y(), 1e-12);
    EXPECT_NEAR(axisB.x(), c.axisB.x(), 1e-12);
    EXPECT_NEAR(axisB.y(), c.axisB.y(), 1e-12);
  }
  {
    SCOPED_TRACE("the first axis corner's opposite neighbours, in angle order");
    // Corner (1, 1) at (120, 120) is the first with four neighbours. Two of them moved, its
    // neighbours in ascending angle are p0 = (1,2) at 98.5 deg, p1 = (0,1) at 180,
    // p2 = (1,0) at 270 and p3 = (2,1) at 321: u1 = unit(p0 - p2) points down,
    // u2 = unit(p1 - p3) left, so axisA = -u2 (the more horizontal) and axisB = u1.
    Grid g = makeGrid(4, 4, {100, 100}, {20, 0}, {0, 20});
    g.at(2, 1).position = {141, 103};
    g.at(1, 2).position = {117, 140};
    kcVector<2> axisA, axisB;
    kf_FindStartCornerNearPoint({0, 0}, g.corners, axisA, axisB, nullptr);
    const kcVector<2> u1 = (g.at(1, 2).position - g.at(1, 0).position).unit();
    const kcVector<2> u2 = (g.at(0, 1).position - g.at(2, 1).position).unit();
    EXPECT_NEAR(axisA.x(), -u2.x(), 1e-12);
    EXPECT_NEAR(axisA.y(), -u2.y(), 1e-12);
    EXPECT_NEAR(axisB.x(), u1.x(), 1e-12);
    EXPECT_NEAR(axisB.y(), u1.y(), 1e-12);
  }
}

TEST(StartCornerNearPoint, ImageAxesWithoutAnAxisCorner) {
  // Two rows: no corner has 4 neighbours.
  Grid g = makeGrid(6, 2, {10, 10}, polar(20, 30), polar(20, 120));
  kcVector<2> axisA(5, 5), axisB(5, 5);
  kf_FindStartCornerNearPoint({0, 0}, g.corners, axisA, axisB, nullptr);
  EXPECT_EQ(axisA, kcVector<2>(1, 0));
  EXPECT_EQ(axisB, kcVector<2>(0, 1));
  // Four neighbours, but one of them not computed, is no axis corner either.
  Grid h = makeGrid(3, 3, {10, 10}, polar(20, 30), polar(20, 120));
  h.at(2, 1).computed = false;
  kf_FindStartCornerNearPoint({0, 0}, h.corners, axisA, axisB, nullptr);
  EXPECT_EQ(axisA, kcVector<2>(1, 0));
  EXPECT_EQ(axisB, kcVector<2>(0, 1));
}

TEST(StartCornerNearPoint, DiagonalAxesPreferTheSecondAndFollowTheSignRules) {
  // Neighbours at 45, 135, 225 and 315 degrees: u1 = unit(p0 - p2) and u2 = unit(p1 - p3)
  // have equal |x|, so axisA is u2 (pointing up-left, negated to point right).
  std::vector<kc_Corner> c(5);
  const kcVector<2> at[5] = {{0, 0}, {1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
  for (std::size_t k = 0; k < 5; ++k) {
    c[k].computed = true;
    c[k].position = at[k] * 10.0 + kcVector<2>(50, 50);
  }
  for (std::size_t k : {3u, 1u, 4u, 2u}) c[0].neighbours.push_back(&c[k]);  // any order
  kcVector<2> axisA, axisB;
  kf_FindStartCornerNearPoint({50, 50}, c, axisA, axisB, nullptr);
  const double h = std::sqrt(0.5);
  EXPECT_NEAR(axisA.x(), h, 1e-15);
  EXPECT_NEAR(axisA.y(), -h, 1e-15);
  EXPECT_NEAR(axisB.x(), h, 1e-15);
  EXPECT_NEAR(axisB.y(), h, 1e-15);
}

TEST(StartCornerNearPoint, NoComputedCornerFailsCorrespondence) {
  for (std::size_t n : {0u, 3u}) {
    SCOPED_TRACE(n);
    std::vector<kc_Corner> corners(n);
    kcVector<2> axisA, axisB;
    try {
      kf_FindStartCornerNearPoint({1, 1}, corners, axisA, axisB, nullptr);
      FAIL() << "no exception";
    } catch (const kcCalib2VertexFeatureDefs::FailedCorrespondence& e) {
      EXPECT_EQ(e.string(), "Failed to establish correspondence.");
    }
  }
}

// ---- label propagation ----

TEST(PropagateLabels, LabelsAGridFromTheStartCorner) {
  for (double rot : {0.0, 17.0, -40.0, 130.0}) {
    SCOPED_TRACE(rot);
    Grid g = makeGrid(7, 5, {200, 150}, polar(30, rot), polar(30, rot + 90));
    g.at(3, 2).computed = false;  // a hole: walked around
    kc_Corner& lonely = g.at(6, 4);
    for (kc_Corner& c : g.corners) std::erase(c.neighbours, &lonely);
    lonely.neighbours.clear();

    kcVector<2> axisA, axisB;
    kc_Corner* start = kf_FindStartCornerNearPoint(g.at(2, 1).position, g.corners, axisA, axisB, nullptr);
    ASSERT_EQ(start, &g.at(2, 1));
    start->label = kcPair<long>(0, 0);
    std::vector<kc_Corner*> queue{start};
    kf_PropagateLabels(queue, labelling(axisA, axisB));
    EXPECT_TRUE(queue.empty());

    // Grid index (i, j) -> label along axisA / axisB, whichever plate axis they turned out.
    const kcVector<2> a = polar(1, rot), b = polar(1, rot + 90);
    for (int j = 0; j < 5; ++j)
      for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(::testing::Message() << i << "," << j);
        const kc_Corner& c = g.at(i, j);
        if (!c.computed || &c == &lonely) {
          EXPECT_FALSE(c.isLabelled());
          continue;
        }
        ASSERT_TRUE(c.isLabelled());
        const kcVector<2> d = a * (i - 2) + b * (j - 1);
        EXPECT_EQ(c.label.first, std::lround(d.dot(axisA)));
        EXPECT_EQ(c.label.second, std::lround(d.dot(axisB)));
      }
  }
}

TEST(PropagateLabels, AUsedLabelStopsTheCornerItCameFrom) {
  // S has the neighbours A, B, C in this order; B sits next to A so that it would get A's
  // label: the walk stops examining S there, and C (reachable only from S) stays
  // unlabelled. The walk goes on from A.
  std::vector<kc_Corner> c(6);
  enum { S, A, B, C, D, E };
  const kcVector<2> at[6] = {{0, 0}, {10, 0}, {10, 1}, {0, 10}, {20, 0}, {20, 10}};
  for (std::size_t k = 0; k < 6; ++k) {
    c[k].computed = true;
    c[k].position = at[k] + kcVector<2>(100, 100);
  }
  c[S].neighbours = {&c[A], &c[B], &c[C]};
  c[A].neighbours = {&c[D], &c[S]};
  c[D].neighbours = {&c[A], &c[E]};
  c[E].neighbours = {&c[D]};
  c[S].label = kcPair<long>(0, 0);
  std::vector<kc_Corner*> queue{&c[S]};
  kf_PropagateLabels(queue, kcXform<2>());
  EXPECT_EQ(c[A].label, kcPair<long>(1, 0));
  EXPECT_FALSE(c[B].isLabelled());
  EXPECT_FALSE(c[C].isLabelled());
  EXPECT_EQ(c[D].label, kcPair<long>(2, 0));
  EXPECT_EQ(c[E].label, kcPair<long>(2, 1));

  // A second walk starts a fresh list of used labels, holding only its own start label:
  // B may now take A's label (1, 0).
  c[C].label = kcPair<long>(0, 0);
  c[C].neighbours = {&c[B]};
  queue = {&c[C]};
  kf_PropagateLabels(queue, kcXform<2>());
  EXPECT_EQ(c[B].label, kcPair<long>(1, 0));
}

TEST(PropagateLabels, TheStartCornerMustBeLabelled) {
  std::vector<kc_Corner> c(1);
  c[0].computed = true;
  std::vector<kc_Corner*> queue{&c[0]};
  EXPECT_THROW(kf_PropagateLabels(queue, kcXform<2>()), kcAssertionFailure);
}

// ---- fiducial anchors ----

namespace {

// A fiducial with its junction at (100, 100): bar A reaching 60 px along axisA, bar B
// 70 px along axisB (both bars 4 px wide, from slightly behind the junction).
struct Fiducial {
  kcVector<2> p{100, 100};
  kcVector<2> axisA, axisB;
  kcAffineRectangle rect1, rect2;
  Fiducial(const kcVector<2>& a, const kcVector<2>& b) : axisA(a), axisB(b) {
    const kcVector<2> na(-a.y(), a.x()), nb(-b.y(), b.x());
    rect1 = kcAffineRectangle(p - a * 5.0 - na * 2.0, p + a * 60.0 - na * 2.0, p - a * 5.0 + na * 2.0);
    rect2 = kcAffineRectangle(p + b * 5.0 - nb * 2.0, p + b * 70.0 - nb * 2.0, p + b * 5.0 + nb * 2.0);
  }
};

// Checker pairs (X with its only neighbour Y) and the corner between them.
struct Pairs {
  std::vector<kc_Checker> checkers;
  std::vector<kc_Corner> corners;
  explicit Pairs(std::size_t n) {
    checkers.reserve(2 * n);
    corners.reserve(4 * n);
  }
  std::size_t add(const kcVector<2>& x, const kcVector<2>& y, bool computed = true) {
    checkers.emplace_back();
    checkers.emplace_back();
    kc_Checker& cx = checkers[checkers.size() - 2];
    kc_Checker& cy = checkers.back();
    cx.centerOfMass = x;
    cy.centerOfMass = y;
    cx.addNeighbour(&cy);
    cy.addNeighbour(&cx);
    corners.emplace_back(&cx, &cy);
    corners.back().computed = computed;
    corners.back().position = (x + y) * 0.5;
    cx.addCorner(&corners.back());
    cy.addCorner(&corners.back());
    return corners.size() - 1;
  }
};

long startAt(const Fiducial& f, Pairs& p) {
  return kf_FindStartCornerAtFiducial(f.rect1, f.rect2, f.p, f.axisA, f.axisB, p.corners, p.checkers,
                                      kcCalib2VertexFeatureParams(), nullptr);
}

}  // namespace

TEST(StartCornerAtFiducial, SingleNeighbourCheckerNearestTheJunctionInsideTheSector) {
  const Fiducial f({1, 0}, {0, 1});
  {
    SCOPED_TRACE("the checker nearest the junction in grid units");
    Pairs p(3);
    p.add({130, 130}, {140, 140});
    const std::size_t near = p.add({112, 114}, {122, 124});
    p.add({120, 118}, {130, 128});
    EXPECT_EQ(startAt(f, p), long(near));
    // A still nearer checker whose neighbour lies off the sector: no start at all (the
    // rule does not fall back to the next checker).
    Pairs q(3);
    q.add({130, 130}, {140, 140});
    q.add({112, 114}, {122, 124});
    q.add({106, 104}, {104, 114});
    EXPECT_EQ(startAt(f, q), -1);
  }
  struct Case {
    const char* what;
    kcVector<2> x, y;
    bool computed;
    bool found;
  } cases[] = {
      {"inside the sector", {112, 114}, {122, 124}, true, true},
      {"neighbour behind axisB", {112, 114}, {102, 124}, true, false},
      {"neighbour behind axisA", {112, 114}, {122, 104}, true, false},
      {"neighbour outside the fiducial's extent", {112, 150}, {170, 160}, true, false},
      {"checker outside the extent", {95, 114}, {105, 124}, true, false},
      {"corner not computed", {112, 114}, {122, 124}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pairs p(1);
    const std::size_t k = p.add(c.x, c.y, c.computed);
    EXPECT_EQ(startAt(f, p), c.found ? long(k) : -1L);
  }
  {
    SCOPED_TRACE("a checker with two neighbours is no candidate");
    // X would be the start; with a second neighbour its own neighbour Y (whose neighbour X
    // lies off the sector from Y) is taken instead, and there is no start.
    Pairs p(2);
    p.add({112, 114}, {122, 124});
    kc_Checker& z = p.checkers.emplace_back();
    z.centerOfMass = {102, 124};
    p.checkers[0].addNeighbour(&z);
    p.corners.emplace_back(&p.checkers[0], &z);
    p.checkers[0].addCorner(&p.corners.back());
    EXPECT_EQ(startAt(f, p), -1);
  }
}

TEST(StartCornerAtFiducial, SectorFollowsTheSenseFromAxisAToAxisB) {
  // axisB turned the other way (a mirrored view): the sector runs from axisA clockwise in
  // the y-up sense, i.e. upwards in the image.
  const kcVector<2> a = polar(1, 10), b = polar(1, -80);
  const Fiducial f(a, b);
  Pairs p(2);
  const kcVector<2> x = f.p + a * 12.0 + b * 14.0;
  const std::size_t inSector = p.add(x, x + (a + b) * 10.0);
  EXPECT_EQ(startAt(f, p), long(inSector));
  Pairs q(1);
  q.add(x, x + (a - b) * 10.0);
  EXPECT_EQ(startAt(f, q), -1);
}

TEST(SecondFiducialCorner, StartMirroredAboutBarAAlongAxisB) {
  // Junction (100, 100), bar A along x; start at (110, 110): mirrored about y = 100 along
  // axisB = (0, 1) gives the target (110, 90), 20 px from the start; a corner is taken when
  // closer to the target than 0.45 x 20 = 9 px.
  const kcVector<2> fid(100, 100), axisA(1, 0), axisB(0, 1), start(110, 110);
  std::vector<kc_Corner> c(4);
  c[0].position = {110, 110};   // the start itself
  c[1].position = {112, 93};    // 3.6 px from the target
  c[2].position = {109, 91};    // 1.4 px from the target, but with four neighbours
  c[3].position = {110, 81.5};  // 8.5 px
  for (kc_Corner& k : c) k.computed = true;
  c[2].neighbours = {&c[0], &c[1], &c[3], &c[0]};
  kcCalib2VertexFeatureParams params;
  params.needBothCheckers(false);
  kc_Corner* found = nullptr;
  kf_FindSecondFiducialCorner(c, fid, axisA, axisB, start, params, found);
  EXPECT_EQ(found, &c[2]);
  params.needBothCheckers(true);  // corners with more than 3 neighbours are skipped
  found = nullptr;
  kf_FindSecondFiducialCorner(c, fid, axisA, axisB, start, params, found);
  EXPECT_EQ(found, &c[1]);
  c[1].computed = false;
  kf_FindSecondFiducialCorner(c, fid, axisA, axisB, start, params, found);
  EXPECT_EQ(found, &c[3]);
  // Nothing near enough: the result is left as it was.
  c[3].position = {110, 80.9};  // 9.1 px
  found = nullptr;
  kf_FindSecondFiducialCorner(c, fid, axisA, axisB, start, params, found);
  EXPECT_EQ(found, nullptr);
  kc_Corner sentinel;
  found = &sentinel;
  kf_FindSecondFiducialCorner(c, fid, axisA, axisB, start, params, found);
  EXPECT_EQ(found, &sentinel);
}
