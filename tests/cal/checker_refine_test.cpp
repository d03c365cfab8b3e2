// Corner refinement and positions: corner solves from hand-made lines, side measurement on
// rendered edges, quad estimation on hand-made meshes, and refinement of rendered boards
// whose checkers are built from the renderer's truth (so refinement is tested apart from
// segmentation and meshing).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <random>

#include "cal/checker/label.h"
#include "cal/checker/refine.h"
#include "render/render.h"
#include "toolkit/diag/graphics.h"

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

kcFLine lineThrough(const kcVector<2>& p, double angleDeg) { return kcFLine(kcRadian(angleDeg * kDeg), p); }

kcCalib2VertexFeatureParams paramsNeedBoth(bool needBoth) {
  kcCalib2VertexFeatureParams p;
  p.needBothCheckers(needBoth);
  return p;
}

void solve(std::vector<kc_Corner>& corners, bool needBoth) {
  kcGraphicList g;
  kf_ComputeCornerPositions(paramsNeedBoth(needBoth), corners, g);
}

// The Euclidean least-squares intersection of lines (normal equations), as a reference.
kcVector<2> lsIntersection(const std::vector<kcFLine>& lines) {
  double a = 0, b = 0, c = 0, r0 = 0, r1 = 0;
  for (const kcFLine& l : lines) {
    const kcVector<2> n = l.normal();
    a += n.x() * n.x();
    b += n.x() * n.y();
    c += n.y() * n.y();
    r0 += n.x() * l.distance();
    r1 += n.y() * l.distance();
  }
  const double det = a * c - b * b;
  return {(c * r0 - b * r1) / det, (a * r1 - b * r0) / det};
}

}  // namespace

// ---- corner positions from lines ----

TEST(CornerPositions, IntersectsThreeOrFourLinesWithRmsPrecision) {
  const kcVector<2> truth(123.4, 56.7);
  struct Case {
    const char* what;
    std::vector<double> anglesDeg;
    std::vector<double> offsets;  // each line moved this far along its normal
  } cases[] = {
      {"4 exact lines", {10.0, 10.4, 99.0, 101.0}, {0, 0, 0, 0}},
      {"3 exact lines", {-30.0, 60.0, 61.0}, {0, 0, 0}},
      {"4 noisy lines", {10.0, 10.4, 99.0, 101.0}, {0.05, -0.03, 0.02, -0.04}},
      {"3 noisy lines", {-30.0, 60.0, 61.0}, {0.1, -0.1, 0.05}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    std::vector<kc_Corner> corners(1);
    std::vector<kcFLine> lines;
    for (std::size_t k = 0; k < cs.anglesDeg.size(); ++k) {
      kcFLine l = lineThrough(truth, cs.anglesDeg[k]);
      l = kcFLine(l.angle(), l.distance() + cs.offsets[k]);
      lines.push_back(l);
      corners[0].addLine(l, k % 2 == 0, true);
    }
    solve(corners, true);
    const kc_Corner& c = corners[0];
    ASSERT_TRUE(c.computed);
    const kcVector<2> ref = lsIntersection(lines);
    // The homogeneous solve weighs the residuals by 1 / (1 + |p|^2), which moves the point
    // by about 2 |r|^2 / |p| against the Euclidean solution: 1e-5 px here, nothing real.
    EXPECT_NEAR(c.position.x(), ref.x(), 2e-4);
    EXPECT_NEAR(c.position.y(), ref.y(), 2e-4);
    double ss = 0;
    for (const kcFLine& l : lines) ss += l.signedDistance(c.position) * l.signedDistance(c.position);
    EXPECT_NEAR(c.precision, std::sqrt(ss / double(lines.size())), 1e-9);
    if (cs.offsets[0] == 0.0) {
      EXPECT_NEAR((c.position - truth).length(), 0.0, 1e-9);
      EXPECT_LT(c.precision, 1e-9);
    } else {
      EXPECT_GT(c.precision, 0.01);
    }
  }
}

TEST(CornerPositions, TwoLinesOnlyAsTwoSidesOfOneCheckerThatCross) {
  const kcVector<2> truth(40.25, 17.5);
  const double minDeg = std::asin(0.1) / kDeg;  // |cross| = 0.1
  struct Case {
    const char* what;
    bool needBoth;
    bool sameChecker;
    double betweenDeg;
    bool computed;
  } cases[] = {
      {"perpendicular, one checker", false, true, 90.0, true},
      {"perpendicular, but both checkers needed", true, true, 90.0, false},
      {"perpendicular, sides of two checkers", false, false, 90.0, false},
      {"just crossing enough", false, true, minDeg + 0.01, true},
      {"nearly parallel", false, true, minDeg - 0.01, false},
      {"nearly antiparallel", false, true, 180.0 - minDeg + 0.01, false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    std::vector<kc_Corner> corners(1);
    corners[0].addLine(lineThrough(truth, 20.0), true, true);
    corners[0].addLine(lineThrough(truth, 20.0 + cs.betweenDeg), cs.sameChecker, false);
    solve(corners, cs.needBoth);
    EXPECT_EQ(corners[0].computed, cs.computed);
    if (cs.computed) {
      EXPECT_NEAR((corners[0].position - truth).length(), 0.0, 1e-9);
    } else {
      EXPECT_EQ(corners[0].position, kcVector<2>(DBL_MAX, DBL_MAX));
      EXPECT_EQ(corners[0].precision, DBL_MAX);
    }
  }
}

TEST(CornerPositions, TooFewLinesOrParallelLinesGiveNoPosition) {
  std::vector<kc_Corner> corners(6);
  corners[1].addLine(lineThrough({5, 5}, 30), true, true);
  // All lines parallel: the solve's point is at infinity (homogeneous scale 0).
  for (double d : {1.0, 2.0, 4.0}) corners[2].addLine(kcFLine(kcRadian(0.0), d), true, true);
  for (double d : {-3.0, 1.0, 2.0, 7.5}) corners[3].addLine(kcFLine(kcRadian(30 * kDeg), d), d > 0, true);
  for (double d : {10.0, 250.0, 1000.0}) corners[4].addLine(kcFLine(kcRadian(-1.234), d), true, true);
  // Two directions, one of them reversed: a proper corner.
  corners[5].addLine(kcFLine(kcRadian(0.0), 3.0), true, true);
  corners[5].addLine(kcFLine(kcRadian(std::numbers::pi / 2), -2.0), false, true);
  corners[5].addLine(kcFLine(kcRadian(std::numbers::pi), -3.0), true, false);
  solve(corners, false);
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(corners[std::size_t(k)].computed);
    EXPECT_EQ(corners[std::size_t(k)].position, kcVector<2>(DBL_MAX, DBL_MAX));
  }
  ASSERT_TRUE(corners[5].computed);
  EXPECT_NEAR(corners[5].position.x(), 2.0, 1e-9);
  EXPECT_NEAR(corners[5].position.y(), 3.0, 1e-9);
}

// ---- quads and matching ----

TEST(QuadMatching, SimilarityOfOffsets) {
  struct Case {
    kcVector<2> a, b;
    double s;
  } cases[] = {
      {{3, 4}, {3, 4}, 1.0},
      {{1, 0}, {0, 2}, 0.0},
      {{2, 0}, {-1, 0}, -0.5},
      {{1, 0}, {2, 0}, 0.5},
      {{1, 1}, {2, 0}, std::sqrt(0.5) * std::sqrt(2.0) / 2.0},
      {{0, 0}, {0, 0}, 1.0},
      {{0, 0}, {1e-5, 0}, 0.0},
      {{1e-5, 0}, {0, 0}, 0.0},
      {{5e-7, 0}, {0, 0}, 1.0},  // squared length within 1e-12 of 0 counts as zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "a=(" << c.a.x() << "," << c.a.y() << ") b=(" << c.b.x() << "," << c.b.y() << ")");
    EXPECT_NEAR(kf_OffsetSimilarity(c.a, c.b), c.s, 1e-12);
  }
}

TEST(QuadMatching, GreedyOnLargestSimilarityDownToOneHalf) {
  using P = std::vector<std::pair<int, int>>;
  const std::vector<kcVector<2>> quad = {{10, 10}, {-10, 10}, {-10, -10}, {10, -10}};
  // Each neighbour to its own point; the order taken follows the similarities.
  EXPECT_EQ(kf_MatchOffsets({{-9, -10}, {10, 10}}, quad), (P{{1, 0}, {0, 2}}));
  // A neighbour nowhere near a quad point (similarity below 0.5) stays unmatched.
  EXPECT_EQ(kf_MatchOffsets({{10, 0}, {-10, 10}}, quad), (P{{1, 1}}));
  // Ties: the first entry in row-major order wins, and its row and column are struck out.
  EXPECT_EQ(kf_MatchOffsets({{10, 10}, {10, 10}}, quad), (P{{0, 0}}));
  EXPECT_EQ(kf_MatchOffsets({{10, 0}}, {{10, 3}, {10, -3}}), (P{{0, 0}}));
  // Greedy, not optimal: the best single entry (0.962) is taken first, although pairing
  // (0, 1) and (1, 0) would sum to more (1.85 against 1.72).
  EXPECT_EQ(kf_MatchOffsets({{10, 0}, {10, 4}}, {{10, 2}, {10, -3}}), (P{{0, 0}, {1, 1}}));
  EXPECT_TRUE(kf_MatchOffsets({}, quad).empty());
}

TEST(QuadMatching, SurroundTest) {
  const kcVector<2> c(0, 0);
  EXPECT_TRUE(kf_QuadSurrounds({}, c));
  EXPECT_TRUE(kf_QuadSurrounds({{0, 0}}, c));  // fewer than 2 points
  EXPECT_TRUE(kf_QuadSurrounds({{1, 1}, {-1, 1}, {-1, -1}, {1, -1}}, c));
  EXPECT_TRUE(kf_QuadSurrounds({{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}, c));   // any start
  EXPECT_FALSE(kf_QuadSurrounds({{1, 1}, {-1, -1}, {-1, 1}, {1, -1}}, c));  // out of order
  EXPECT_FALSE(kf_QuadSurrounds({{1, 1}, {-1, 1}, {0, 0}, {1, -1}}, c));    // on the centre
  EXPECT_FALSE(kf_QuadSurrounds({{1, 1}, {2, 2}, {-1, -1}, {1, -1}}, c));   // equal angles
}

namespace {

// Checkers at lattice points (i, j) (i + j even for a board) with spacing 10 px, turned by
// rotDeg, linked like the mesh links them: diagonal lattice neighbours (and any extra
// links), one corner per link, links sorted by the angle of (neighbour - checker).
struct Mesh {
  std::vector<kc_Checker> checkers;
  std::vector<kc_Corner> corners;
  std::vector<kcVector<2>> at;  // lattice coordinates
  double rotDeg = 0;

  kcVector<2> pos(const kcVector<2>& l) const {
    const double a = rotDeg * kDeg, s = 10.0;
    return {200 + s * (l.x() * std::cos(a) - l.y() * std::sin(a)),
            150 + s * (l.x() * std::sin(a) + l.y() * std::cos(a))};
  }
  std::size_t index(double i, double j) const {
    for (std::size_t k = 0; k < at.size(); ++k)
      if (at[k] == kcVector<2>(i, j)) return k;
    ADD_FAILURE() << "no checker at " << i << "," << j;
    return 0;
  }
};

void linkLikeTheMesh(std::vector<kc_Checker>& checkers, std::vector<kc_Corner>& corners,
                     const std::function<bool(std::size_t, std::size_t)>& touch) {
  corners.clear();
  corners.reserve(4 * checkers.size());
  for (std::size_t a = 0; a < checkers.size(); ++a)
    for (std::size_t b = a + 1; b < checkers.size(); ++b) {
      if (!touch(a, b)) continue;
      checkers[a].addNeighbour(&checkers[b]);
      checkers[b].addNeighbour(&checkers[a]);
      corners.emplace_back(&checkers[a], &checkers[b]);
      checkers[a].addCorner(&corners.back());
      checkers[b].addCorner(&corners.back());
    }
  for (kc_Checker& x : checkers) {
    struct L {
      kc_Checker* n;
      kc_Corner* c;
      double a;
    };
    std::vector<L> links;
    for (int k = 0; k < x.nNbrs; ++k)
      links.push_back(
          {x.nbrs[std::size_t(k)], x.corners[std::size_t(k)],
           kcRadian((x.nbrs[std::size_t(k)]->centerOfMass - x.centerOfMass).angle()).norm().toDouble()});
    std::sort(links.begin(), links.end(), [](const L& p, const L& q) { return p.a < q.a; });
    for (std::size_t k = 0; k < links.size(); ++k) {
      x.nbrs[k] = links[k].n;
      x.corners[k] = links[k].c;
    }
  }
}

Mesh makeMesh(const std::vector<kcVector<2>>& pts, double rotDeg = 0,
              const std::vector<std::pair<std::size_t, std::size_t>>& extraLinks = {}) {
  Mesh m;
  m.rotDeg = rotDeg;
  m.at = pts;
  m.checkers.resize(pts.size());
  for (std::size_t k = 0; k < pts.size(); ++k) m.checkers[k].centerOfMass = m.pos(pts[k]);
  linkLikeTheMesh(m.checkers, m.corners, [&](std::size_t a, std::size_t b) {
    for (const auto& l : extraLinks)
      if ((l.first == a && l.second == b) || (l.first == b && l.second == a)) return true;
    return std::fabs(std::fabs(pts[a].x() - pts[b].x()) - 1) < 1e-9 &&
           std::fabs(std::fabs(pts[a].y() - pts[b].y()) - 1) < 1e-9;
  });
  return m;
}

std::vector<kcVector<2>> latticeBlock(int i0, int i1, int j0, int j1) {
  std::vector<kcVector<2>> v;
  for (int j = j0; j <= j1; ++j)
    for (int i = i0; i <= i1; ++i)
      if ((i + j) % 2 == 0) v.emplace_back(i, j);
  return v;
}

void expectQuad(const Mesh& m, const std::vector<kcVector<2>>& q, const std::vector<kcVector<2>>& expect) {
  ASSERT_EQ(q.size(), expect.size());
  for (std::size_t k = 0; k < q.size(); ++k) {
    SCOPED_TRACE(k);
    const kcVector<2> e = m.pos(expect[k]);
    EXPECT_NEAR(q[k].x(), e.x(), 1e-9);
    EXPECT_NEAR(q[k].y(), e.y(), 1e-9);
  }
}

}  // namespace

TEST(EstimateQuad, FourNeighboursGiveTheirCentresInSlotOrder) {
  Mesh m = makeMesh(latticeBlock(0, 4, 0, 4), 12.0);
  const kc_Checker& x = m.checkers[m.index(2, 2)];
  ASSERT_EQ(x.nNbrs, 4);
  std::vector<kcVector<2>> q = kf_EstimateQuad(x);
  ASSERT_EQ(q.size(), 4u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(q[std::size_t(k)], x.nbrs[std::size_t(k)]->centerOfMass);
}

TEST(EstimateQuad, BoardCornerBorrowsFromItsFullNeighbour) {
  for (double rot : {0.0, 21.0, -33.0}) {
    SCOPED_TRACE(rot);
    Mesh m = makeMesh(latticeBlock(0, 4, 0, 4), rot);
    const kc_Checker& x = m.checkers[m.index(0, 0)];
    ASSERT_EQ(x.nNbrs, 1);
    ASSERT_EQ(x.nbrs[0]->nNbrs, 4);
    // The neighbour's quad moved onto the corner checker, in the neighbour's slot order,
    // with the known neighbour itself in its place.
    std::vector<kcVector<2>> expect;
    for (int k = 0; k < 4; ++k) {
      const kc_Checker* n = x.nbrs[0]->nbrs[std::size_t(k)];
      expect.push_back(m.at[std::size_t(n - m.checkers.data())] - kcVector<2>(1, 1));
    }
    std::vector<kcVector<2>> q = kf_EstimateQuad(x);
    expectQuad(m, q, expect);
    EXPECT_TRUE(std::find(q.begin(), q.end(), x.nbrs[0]->centerOfMass) != q.end());
    EXPECT_TRUE(kf_QuadSurrounds(q, x.centerOfMass));
  }
}

TEST(EstimateQuad, ReflectedFromOwnOrNeighbourNeighbours) {
  {
    SCOPED_TRACE("two neighbours, reflected through the checker");
    Mesh m = makeMesh({{0, 0}, {1, 1}, {-1, 1}});
    expectQuad(m, kf_EstimateQuad(m.checkers[0]), {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}});
  }
  {
    SCOPED_TRACE("three neighbours: only the one without an opposite partner is reflected");
    Mesh m = makeMesh({{0, 0}, {1, 1}, {-1, -1}, {1, -1}}, -60.0);
    expectQuad(m, kf_EstimateQuad(m.checkers[0]), {{-1, 1}, {-1, -1}, {1, -1}, {1, 1}});
  }
  {
    SCOPED_TRACE("one neighbour with two: the neighbour's reflected quad");
    Mesh m = makeMesh({{0, 0}, {1, 1}, {2, 0}}, 8.0);
    expectQuad(m, kf_EstimateQuad(m.checkers[0]), {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}});
  }
  {
    SCOPED_TRACE("a borrowed quad that leaves a neighbour unmatched gives way to the reflected one");
    std::vector<kcVector<2>> pts = latticeBlock(0, 4, 0, 4);
    pts.emplace_back(-3, 0);
    Mesh m = makeMesh(pts, 0.0, {{0, pts.size() - 1}});
    const kc_Checker& x = m.checkers[m.index(0, 0)];
    ASSERT_EQ(x.nNbrs, 2);
    expectQuad(m, kf_EstimateQuad(x), {{3, 0}, {1, 1}, {-3, 0}, {-1, -1}});
  }
  {
    SCOPED_TRACE("a diagonal chain: nothing to go on");
    Mesh m = makeMesh({{0, 0}, {1, 1}, {2, 2}});
    EXPECT_TRUE(kf_EstimateQuad(m.checkers[1]).empty());
    EXPECT_TRUE(kf_EstimateQuad(m.checkers[0]).empty());
  }
  {
    SCOPED_TRACE("an isolated checker");
    Mesh m = makeMesh({{0, 0}});
    EXPECT_TRUE(kf_EstimateQuad(m.checkers[0]).empty());
  }
}

// Degenerate meshes (blobs of a degenerate image) can put two neighbours in one direction
// from a checker: no quad then, and the refinement skips that checker instead of tripping
// over it.
TEST(EstimateQuad, NoQuadThatFailsToSurroundTheChecker) {
  // Four neighbours, two of them in one direction (1, 1) and (2, 2).
  Mesh four = makeMesh({{0, 0}, {1, 1}, {2, 2}, {-1, -1}, {1, -1}}, 0.0, {{0, 2}});
  ASSERT_EQ(four.checkers[0].nNbrs, 4);
  EXPECT_TRUE(kf_EstimateQuad(four.checkers[0]).empty());
  // Three neighbours whose reflections leave two points in one direction.
  Mesh three = makeMesh({{0, 0}, {1, 1}, {2, 2}, {-1, 1}}, 0.0, {{0, 2}});
  ASSERT_EQ(three.checkers[0].nNbrs, 3);
  const std::vector<kcVector<2>> q = kf_EstimateQuad(three.checkers[0]);
  EXPECT_TRUE(q.empty() || kf_QuadSurrounds(q, three.checkers[0].centerOfMass));
  const kcPelBuffer<unsigned char> image(400, 300);
  kcCalib2VertexFeatureParams params({1.0, 1.0}, kcCalib2VertexFeatureDefs::eNone);
  for (Mesh* m : {&four, &three})
    EXPECT_NO_THROW(kf_RefineCorners(image, params, m->checkers, m->corners, nullptr));
}

// ---- side measurement ----

namespace {

// A single straight edge: a 1 x 2 board of big tiles, turned by rotDeg about the middle of
// the edge between the tiles, which sits at `mid`.
struct EdgeImage {
  kcPelBuffer<unsigned char> img;
  kcVector<2> mid, along;  // the edge's middle and unit direction
};

EdgeImage renderEdge(double rotDeg, double blur, double noise, kcVector<2> mid = {117.3, 121.6}) {
  kcCheckerOptions o;
  o.width = 240;
  o.height = 240;
  o.rows = 1;
  o.cols = 2;
  o.tileX = o.tileY = 160.0;
  o.margin = 40.0;
  o.marginDark = false;
  o.outsideLevel = 220.0;
  o.pose.scale = 1.0;
  o.pose.rotationDeg = rotDeg;
  o.pose.anchor = kcVector<2>(160.0, 80.0);
  o.pose.centre = mid;
  o.degrade.blurSigma = blur;
  o.degrade.noiseSigma = noise;
  o.degrade.seed = 7;
  kcCheckerTruth t;
  EdgeImage e;
  e.img = kfRenderChecker(o, &t);
  e.mid = t.camera.plateToImage({160.0, 80.0});
  e.along = (t.camera.plateToImage({160.0, 100.0}) - e.mid).unit();
  return e;
}

kcCaliperRunParams sideRunParams() {
  kcCaliperRunParams p(0.0, 2);
  p.maxNumResults(5);
  p.contrastThreshold(10.0);
  return p;
}

}  // namespace

TEST(MeasureSide, PointsLieOnTheTrueEdge) {
  struct Case {
    double rotDeg, blur, noise, tol;
  } cases[] = {
      {0.0, 0.0, 0.0, 0.03},  {7.5, 0.0, 0.0, 0.03},   {30.0, 0.5, 0.0, 0.03},
      {45.0, 0.8, 0.0, 0.03}, {-61.0, 0.8, 0.0, 0.03}, {13.0, 0.8, 2.0, 0.06},
  };
  double worst = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "rotation " << c.rotDeg << " blur " << c.blur << " noise " << c.noise);
    EdgeImage e = renderEdge(c.rotDeg, c.blur, c.noise);
    const kcVector<2> half = e.along * 40.0;  // a side of 80 px
    kcCaliperRunParams run = sideRunParams();
    kcCaliperResultSet rs;
    std::vector<kcVector<2>> pts;
    // The side's centre guessed 1.5 px off the edge, as a centre of mass would put it.
    const kcVector<2> normal(-e.along.y(), e.along.x());
    kf_MeasureSide(e.img, e.mid + normal * 1.5, half, 48.0, true, run, rs, pts);
    ASSERT_EQ(pts.size(), 5u);
    for (std::size_t k = 0; k < pts.size(); ++k) {
      const kcVector<2> d = pts[k] - e.mid;
      const double off = std::fabs(d.cross(e.along));
      EXPECT_LT(off, c.tol) << "point " << k;
      if (c.noise == 0.0) worst = std::max(worst, off);
      // The calipers sit at C - 2S .. C + 2S along the side, S = 0.14 H.
      EXPECT_NEAR(d.dot(e.along), 40.0 * 0.14 * (double(k) - 2.0), 1e-9);
    }
  }
  std::printf("side points: worst distance from the true edge without noise %.4f px\n", worst);
}

TEST(MeasureSide, CaliperWindowLengthRules) {
  const kcXform<2> identity;
  struct Case {
    double length;
    bool ok;
    int nx;
  } cases[] = {{4.999, false, 0}, {5.0, true, 7},   {6.0, true, 7},  {6.99, true, 7},
               {7.0, true, 7},    {12.7, true, 12}, {0.0, false, 0}, {std::nan(""), false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    int nx = -1, ny = -1;
    kcAffineRectangle w({50, 50}, c.length, 1.0, kcRadian(0.3), kcRadian(0.0));
    if (c.length == 0.0) w = kcAffineRectangle({50, 50}, {50, 50}, {50, 51});
    ASSERT_EQ(kf_SideCaliperSamples(w, identity, true, nx, ny), c.ok);
    if (c.ok) {
      EXPECT_EQ(nx, c.nx);
      EXPECT_EQ(ny, 1);
    }
  }
  // Lengths count in image pixels: a client frame of 2 px per unit doubles them.
  const kcXform<2> imageFromClient(kcMatrix<2>(2, 0, 0, 2), {3, 4});
  int nx = 0, ny = 0;
  ASSERT_TRUE(kf_SideCaliperSamples(kcAffineRectangle({5, 5}, 3.0, 1.25, kcRadian(0.0), kcRadian(0.0)),
                                    imageFromClient, false, nx, ny));
  EXPECT_EQ(nx, 7);
  EXPECT_EQ(ny, 3);  // 2.5 px rounded up
  EXPECT_FALSE(kf_SideCaliperSamples(kcAffineRectangle({5, 5}, 2.4, 1.0, kcRadian(0.0), kcRadian(0.0)),
                                     imageFromClient, true, nx, ny));
  // Several rows: the y extent rounded up, but not past a whole number by rounding error.
  ASSERT_TRUE(kf_SideCaliperSamples(kcAffineRectangle({50, 50}, 20.0, 3.0, kcRadian(0.7), kcRadian(0.0)),
                                    kcXform<2>(), false, nx, ny));
  EXPECT_EQ(nx, 20);
  EXPECT_EQ(ny, 3);

  // On a real edge: below 5 px nothing is measured; at 5 px the widened caliper finds it.
  EdgeImage e = renderEdge(10.0, 0.5, 0.0);
  kcCaliperRunParams run = sideRunParams();
  kcCaliperResultSet rs;
  std::vector<kcVector<2>> pts{{1, 1}};
  kf_MeasureSide(e.img, e.mid, e.along * 20.0, 4.9, true, run, rs, pts);
  EXPECT_TRUE(pts.empty());
  kf_MeasureSide(e.img, e.mid, e.along * 20.0, 5.0, true, run, rs, pts);
  ASSERT_EQ(pts.size(), 5u);
  for (const kcVector<2>& p : pts) EXPECT_LT(std::fabs((p - e.mid).cross(e.along)), 0.1);
  // A zero search length or half side measures nothing.
  kf_MeasureSide(e.img, e.mid, e.along * 20.0, 0.0, true, run, rs, pts);
  EXPECT_TRUE(pts.empty());
  kf_MeasureSide(e.img, e.mid, kcVector<2>(), 30.0, true, run, rs, pts);
  EXPECT_TRUE(pts.empty());
}

TEST(MeasureSide, CalipersOffTheImageAreSkipped) {
  // The edge runs vertically through x = 117.3 from above the image's top; a side centred
  // near that border puts the first calipers above row 0.
  EdgeImage e = renderEdge(0.0, 0.0, 0.0, {117.3, 60.0});
  kcCaliperRunParams run = sideRunParams();
  kcCaliperResultSet rs;
  std::vector<kcVector<2>> pts;
  const kcVector<2> top(e.mid.x(), 3.0);
  kf_MeasureSide(e.img, top, kcVector<2>(0, 20), 20.0, true, run, rs, pts);
  ASSERT_EQ(pts.size(), 3u);  // C - 2S and C - S at y = -2.6 and 0.2 are off the image
  for (const kcVector<2>& p : pts) {
    EXPECT_GT(p.y(), 0.0);
    EXPECT_NEAR(p.x(), e.mid.x(), 0.03);
  }
}

// ---- refinement of rendered boards ----

namespace {

// A rendered board with checkers built from the truth: the light tiles kept by `keep`
// (given the tile centre's image position), centres of mass jittered like a segmentation
// would leave them, linked like the mesh links them.
struct TruthBoard {
  kcCheckerTruth truth;
  kcPelBuffer<unsigned char> img;
  std::vector<kc_Checker> checkers;
  std::vector<kc_Corner> corners;
  std::size_t linkCorners = 0;
  std::vector<kcVector<2>> vertex;  // per link corner: its board vertex (c, r) in tiles

  kcVector<2> vertexImage(const kcVector<2>& v) const {
    return truth.camera.plateToImage({v.x() * truth.tileX, v.y() * truth.tileY});
  }
};

TruthBoard makeBoard(const kcCheckerOptions& o, double comJitter, std::uint32_t seed,
                     const std::function<bool(const kcVector<2>&)>& keep) {
  TruthBoard b;
  b.img = kfRenderChecker(o, &b.truth);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> jitter(-comJitter, comJitter);
  std::vector<kcVector<2>> tiles;
  for (int r = 0; r < o.rows; ++r)
    for (int c = 0; c < o.cols; ++c) {
      if ((c + r) % 2 == 0) continue;  // dark (firstTileDark)
      const kcVector<2> centre = b.truth.camera.plateToImage({(c + 0.5) * o.tileX, (r + 0.5) * o.tileY});
      if (!keep(centre)) continue;
      tiles.emplace_back(c, r);
      kc_Checker x;
      x.centerOfMass = centre + kcVector<2>(jitter(gen), jitter(gen));
      b.checkers.push_back(x);
    }
  linkLikeTheMesh(b.checkers, b.corners, [&](std::size_t p, std::size_t q) {
    return std::fabs(tiles[p].x() - tiles[q].x()) == 1 && std::fabs(tiles[p].y() - tiles[q].y()) == 1;
  });
  b.linkCorners = b.corners.size();
  for (const kc_Corner& c : b.corners) {
    const kcVector<2>& t0 = tiles[std::size_t(c.checkers[0] - b.checkers.data())];
    const kcVector<2>& t1 = tiles[std::size_t(c.checkers[1] - b.checkers.data())];
    b.vertex.emplace_back(std::max(t0.x(), t1.x()), std::max(t0.y(), t1.y()));
  }
  return b;
}

void refine(TruthBoard& b, bool needBoth) {
  const kcCalib2VertexFeatureParams params = paramsNeedBoth(needBoth);
  kf_RefineCorners(b.img, params, b.checkers, b.corners, nullptr);
  kcGraphicList g;
  kf_ComputeCornerPositions(params, b.corners, g);
}

struct BoardCase {
  double tile, rotDeg, blur, noise, jitter;
  int cols, rows;
  bool needBoth;
  int width = 0, height = 0;            // 0: fitted around the turned board
  double rmsTol = 0.05, maxTol = 0.15;  // vertex error limits (px)
};

kcCheckerOptions boardOptions(const BoardCase& c, std::uint32_t seed) {
  kcCheckerOptions o;
  o.rows = c.rows;
  o.cols = c.cols;
  o.tileX = o.tileY = c.tile;
  o.marginDark = true;  // every side of every light tile is an edge
  o.pose.scale = 1.0;
  o.pose.rotationDeg = c.rotDeg;
  o.degrade.blurSigma = c.blur;
  o.degrade.noiseSigma = c.noise;
  o.degrade.seed = seed;
  const double a = c.rotDeg * kDeg, w = c.cols * c.tile, h = c.rows * c.tile;
  o.width = c.width > 0
                ? c.width
                : int(std::ceil(w * std::fabs(std::cos(a)) + h * std::fabs(std::sin(a)) + 3 * c.tile));
  o.height = c.height > 0
                 ? c.height
                 : int(std::ceil(w * std::fabs(std::sin(a)) + h * std::fabs(std::cos(a)) + 3 * c.tile));
  o.pose.centre = kcVector<2>(o.width * 0.5 + 0.37, o.height * 0.5 - 0.21);  // off the pixel grid
  return o;
}

}  // namespace

TEST(RefineCorners, RenderedBoardsGiveEveryVertexFourLinesAndTruePosition) {
  const BoardCase cases[] = {
      {20, 0, 0.0, 0.0, 0.0, 9, 7, true},
      {20, 23, 0.8, 2.0, 1.0, 9, 7, true},
      {27, -41, 0.5, 1.0, 1.0, 8, 6, false},
      {33, -17, 0.5, 1.0, 1.5, 9, 7, true},
      {40, 8, 0.8, 2.0, 2.0, 9, 7, false},
      {60, 35, 0.3, 2.0, 2.0, 6, 5, true},
      {36, 1.5, 0.6, 1.5, 1.0, 33, 25, true, 1280, 1024},  // about 600 vertices
      // Blurred and noisy: five one-row calipers a side leave about 0.06 px RMS here (the
      // calipers' own bound alone allows some 0.05 px); it was 0.10 px when the calipers
      // took the moment of the noise-cut derivative lobe.
      {36, 1.5, 1.2, 5.0, 1.0, 33, 25, true, 1280, 1024, 0.075, 0.25},
  };
  for (std::size_t ci = 0; ci < std::size(cases); ++ci) {
    const BoardCase& c = cases[ci];
    SCOPED_TRACE(::testing::Message() << "case " << ci << ": tile " << c.tile << " rotation " << c.rotDeg);
    TruthBoard b = makeBoard(boardOptions(c, 100 + std::uint32_t(ci)), c.jitter, 7 + std::uint32_t(ci),
                             [](const kcVector<2>&) { return true; });
    const auto t0 = std::chrono::steady_clock::now();
    refine(b, c.needBoth);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    double ss = 0, worst = 0;
    for (std::size_t k = 0; k < b.linkCorners; ++k) {
      const kc_Corner& corner = b.corners[k];
      SCOPED_TRACE(::testing::Message() << "vertex " << b.vertex[k].x() << "," << b.vertex[k].y());
      ASSERT_EQ(corner.lines.size(), 4u);
      ASSERT_TRUE(corner.computed);
      const double err = (corner.position - b.vertexImage(b.vertex[k])).length();
      ss += err * err;
      worst = std::max(worst, err);
      EXPECT_LT(err, c.maxTol);
      EXPECT_LT(corner.precision, 0.2);
      // Two sides of each checker, one end each.
      int starts = 0, first = 0;
      for (std::size_t l = 0; l < 4; ++l) {
        starts += corner.sideStart[l];
        first += corner.fromFirstChecker[l];
      }
      EXPECT_EQ(starts, 2);
      EXPECT_EQ(first, 2);
      // Neighbours are the adjacent vertices along the sides.
      for (const kc_Corner* n : corner.neighbours) {
        const std::size_t nk = std::size_t(n - b.corners.data());
        if (nk >= b.linkCorners) continue;
        const kcVector<2> d = b.vertex[nk] - b.vertex[k];
        EXPECT_EQ(std::fabs(d.x()) + std::fabs(d.y()), 1.0);
      }
      const bool inner = b.vertex[k].x() >= 2 && b.vertex[k].x() <= c.cols - 2 && b.vertex[k].y() >= 2 &&
                         b.vertex[k].y() <= c.rows - 2;
      if (inner || !c.needBoth) {
        EXPECT_EQ(corner.neighbours.size(), 4u);
      }
    }
    const double rms = std::sqrt(ss / double(b.linkCorners));
    EXPECT_LT(rms, c.rmsTol);

    // Border corners (only when a single checker suffices): at the board's outer vertices,
    // from two sides of one checker.
    std::size_t expectBorder = 0;
    if (!c.needBoth) {
      for (int r = 0; r <= c.rows; ++r)
        for (int col = 0; col <= c.cols; ++col) {
          if (r != 0 && r != c.rows && col != 0 && col != c.cols) continue;
          bool light = false;
          for (int dr = -1; dr <= 0; ++dr)
            for (int dc = -1; dc <= 0; ++dc) {
              const int tc = col + dc, tr = r + dr;
              if (tc >= 0 && tr >= 0 && tc < c.cols && tr < c.rows && (tc + tr) % 2 == 1) light = true;
            }
          expectBorder += light;
        }
    }
    ASSERT_EQ(b.corners.size() - b.linkCorners, expectBorder);
    double worstBorder = 0;
    for (std::size_t k = b.linkCorners; k < b.corners.size(); ++k) {
      const kc_Corner& corner = b.corners[k];
      EXPECT_EQ(corner.checkers[1], nullptr);
      ASSERT_EQ(corner.lines.size(), 2u);
      ASSERT_TRUE(corner.computed);
      // The nearest outer vertex of the board.
      double best = 1e9;
      for (int r = 0; r <= c.rows; ++r)
        for (int col = 0; col <= c.cols; ++col)
          best = std::min(best, (corner.position - b.vertexImage(kcVector<2>(col, r))).length());
      EXPECT_LT(best, 0.15);
      worstBorder = std::max(worstBorder, best);
    }
    std::printf("case %zu: tile %g rot %g blur %g noise %g: %zu vertices RMS %.4f max %.4f px", ci, c.tile,
                c.rotDeg, c.blur, c.noise, b.linkCorners, rms, worst);
    if (expectBorder) std::printf(", %zu border corners max %.4f px", expectBorder, worstBorder);
    std::printf(", refinement %.1f ms\n", ms);
  }
}

TEST(RefineCorners, SidesTowardsTileCentresOffTheImageAreNotMeasured) {
  // Tiles of 40 px from x = 20; the image ends 18 px (0.45 tile) or 22 px (0.55 tile)
  // right of the vertical tile line at x = 260. The column of tiles beyond that line has
  // its centres at x = 280: off the image in the first case, on it in the second. The
  // calipers across the line would fit in both.
  for (int beyond : {18, 22}) {
    SCOPED_TRACE(beyond);
    kcCheckerOptions o;
    o.rows = 7;
    o.cols = 9;
    o.tileX = o.tileY = 40.0;
    o.marginDark = true;
    o.pose.scale = 1.0;
    o.pose.anchor = kcVector<2>(0, 0);
    o.pose.centre = kcVector<2>(20, 30);
    o.width = 260 + beyond;
    o.height = 340;
    TruthBoard b = makeBoard(o, 0.0, 1, [&](const kcVector<2>& centre) { return centre.x() < o.width; });
    refine(b, false);
    int onLine = 0;
    for (const kc_Corner& c : b.corners) {
      if (!c.computed) continue;
      if (std::fabs(c.position.x() - 260.0) < 0.5) ++onLine;
      EXPECT_LT(c.position.x(), 261.0);
    }
    // The column of light tiles left of the line has 3 or 4 tiles; its right sides end at
    // the 8 vertices on the line, which get border corners only when the sides are measured.
    EXPECT_EQ(onLine, beyond == 18 ? 0 : 8);
  }
}

TEST(RefineCorners, RefinedBoardLabelsFollowThePlate) {
  for (double rot : {0.0, 14.0, -38.0}) {
    SCOPED_TRACE(rot);
    const BoardCase c{30, rot, 0.6, 1.5, 1.0, 9, 7, false};
    TruthBoard b = makeBoard(boardOptions(c, 5), c.jitter, 3, [](const kcVector<2>&) { return true; });
    refine(b, c.needBoth);
    kcVector<2> axisA, axisB;
    const kcVector<2> middle(b.img.width() * 0.5, b.img.height() * 0.5);
    kc_Corner* start = kf_FindStartCornerNearPoint(middle, b.corners, axisA, axisB, nullptr);
    ASSERT_NE(start, nullptr);
    const double a = rot * kDeg;
    EXPECT_NEAR(axisA.x(), std::cos(a), 0.01);
    EXPECT_NEAR(axisA.y(), std::sin(a), 0.01);
    EXPECT_NEAR(axisB.x(), -std::sin(a), 0.01);
    EXPECT_NEAR(axisB.y(), std::cos(a), 0.01);
    start->label = kcPair<long>(0, 0);
    std::vector<kc_Corner*> queue{start};
    kf_PropagateLabels(queue, kcXform<2>(kcMatrix<2>::fromColumns(axisA, axisB), {}).inverse());
    const std::size_t startIndex = std::size_t(start - b.corners.data());
    ASSERT_LT(startIndex, b.linkCorners);
    for (std::size_t k = 0; k < b.linkCorners; ++k) {
      SCOPED_TRACE(k);
      const kc_Corner& corner = b.corners[k];
      ASSERT_TRUE(corner.isLabelled());
      EXPECT_EQ(corner.label.first, long(b.vertex[k].x() - b.vertex[startIndex].x()));
      EXPECT_EQ(corner.label.second, long(b.vertex[k].y() - b.vertex[startIndex].y()));
    }
    // Border corners are labelled too, on the board's outer vertices.
    for (std::size_t k = b.linkCorners; k < b.corners.size(); ++k) {
      const kc_Corner& corner = b.corners[k];
      ASSERT_TRUE(corner.isLabelled());
      const kcVector<2> v(double(corner.label.first) + b.vertex[startIndex].x(),
                          double(corner.label.second) + b.vertex[startIndex].y());
      EXPECT_LT((corner.position - b.vertexImage(v)).length(), 0.15);
    }
  }
}
