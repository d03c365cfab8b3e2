// Checker segmentation and the corner mesh on rendered boards, asserted against the
// renderer's truth: every light tile inside the image becomes one checker, diagonal tiles
// are linked, and every link is one corner between two diagonal tiles.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <span>
#include <utility>

#include "cal/checker/mesh.h"
#include "cal/checker/segment.h"
#include "render/render.h"
#include "toolkit/ip/gauss.h"
#include "toolkit/ip/gmorph.h"
#include "toolkit/ip/histostats.h"
#include "toolkit/ip/pelmath.h"

namespace {

struct BoardCase {
  const char* name;
  double tilePx;
  double rotationDeg;
  double blur = 0.0;
  double noise = 0.0;
  bool uniform = true;
  double vignetting = 0.0;
  kcVector<2> gradient{0.0, 0.0};
  int width = 640, height = 480;
  double tiltDeg = 0.0;
};

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

using Tile = std::pair<int, int>;  // (column, row)

struct Board {
  kcCheckerOptions options;
  kcCheckerTruth truth;
  kcPelBuffer<unsigned char> image;
};

Board render(const BoardCase& c) {
  Board b;
  kcCheckerOptions& o = b.options;
  o.width = c.width;
  o.height = c.height;
  o.tileX = o.tileY = 10.0;
  // Enough tiles to overfill the view at any rotation, so that no light tile meets the margin.
  const int n = static_cast<int>(std::ceil(1.6 * std::max(c.width, c.height) / c.tilePx)) + 2;
  o.rows = o.cols = n;
  o.pose.scale = c.tilePx / 10.0;
  o.pose.rotationDeg = c.rotationDeg;
  if (c.tiltDeg != 0.0) {
    o.pose.tiltXDeg = c.tiltDeg;
    o.pose.focal = 2.0 * c.width;
  }
  o.degrade.blurSigma = c.blur;
  o.degrade.noiseSigma = c.noise;
  o.degrade.vignetting = c.vignetting;
  o.degrade.gradient = c.gradient;
  o.degrade.seed = 11;
  b.image = kfRenderChecker(o, &b.truth);
  return b;
}

bool isLight(const Board& b, const Tile& t) {
  const bool even = (t.first + t.second) % 2 == 0;
  return b.options.firstTileDark ? !even : even;
}

bool onBoard(const Board& b, const Tile& t) {
  return t.first >= 0 && t.second >= 0 && t.first < b.options.cols && t.second < b.options.rows;
}

// The tile's corners in the image, or false when a corner is behind the camera.
bool tileCorners(const Board& b, const Tile& t, kcVector<2> q[4]) {
  const double tx = b.options.tileX, ty = b.options.tileY;
  const kcVector<2> p[4] = {{t.first * tx, t.second * ty},
                            {(t.first + 1) * tx, t.second * ty},
                            {(t.first + 1) * tx, (t.second + 1) * ty},
                            {t.first * tx, (t.second + 1) * ty}};
  for (int k = 0; k < 4; ++k) {
    if (!b.truth.camera.isVisible(p[k])) return false;
    q[k] = b.truth.camera.plateToImage(p[k]);
  }
  return true;
}

// Whether every corner of the tile lies at least margin pixels inside the image; with a
// negative margin, whether any part of the tile may reach into the image.
bool tileInside(const Board& b, const Tile& t, double margin) {
  kcVector<2> q[4];
  if (!tileCorners(b, t, q)) return false;
  for (const kcVector<2>& p : q)
    if (p.x() < margin || p.y() < margin || p.x() > b.truth.width - margin || p.y() > b.truth.height - margin)
      return false;
  return true;
}

bool tileTouchesImage(const Board& b, const Tile& t) {
  kcVector<2> q[4];
  if (!tileCorners(b, t, q)) return false;
  double l = 1e300, r = -1e300, u = 1e300, d = -1e300;
  for (const kcVector<2>& p : q) {
    l = std::min(l, p.x());
    r = std::max(r, p.x());
    u = std::min(u, p.y());
    d = std::max(d, p.y());
  }
  return r > 0 && d > 0 && l < b.truth.width && u < b.truth.height;
}

Tile tileOf(const Board& b, const kcVector<2>& image) {
  kcVector<2> p;
  if (!b.truth.camera.imageToPlate(image, p)) return {-1000, -1000};
  return {static_cast<int>(std::floor(p.x() / b.options.tileX)),
          static_cast<int>(std::floor(p.y() / b.options.tileY))};
}

struct Segmented {
  std::vector<kc_Checker> checkers;
  std::vector<kc_Corner> corners;
  kcPelBuffer<unsigned char> tiles;
  kcBlobResults blobResults;
  std::vector<kcBlob*> blobs;
  double segmentMs = 0, meshMs = 0;
};

void segment(const kcPelBuffer_const<unsigned char>& image, bool uniform, Segmented& s) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  // As the finder does: smooth under uniform lighting.
  kcPelBuffer<unsigned char> work =
      uniform ? kfGaussSample(image, kcGaussSampleParams(1, 2, 1.0, true)) : kcPelBuffer<unsigned char>();
  const kcPelBuffer_const<unsigned char> in = uniform ? kcPelBuffer_const<unsigned char>(work) : image;
  kf_SegmentCheckers(in, kcAffineRectangle(kcXform<2>(kcMatrix<2>(0, 0, 0, 0), {})),
                     kcAffineRectangle(kcXform<2>(kcMatrix<2>(0, 0, 0, 0), {})),
                     kcCalib2VertexFeatureParams(), uniform, s.checkers, s.tiles, s.blobResults, s.blobs,
                     nullptr);
  const auto t1 = Clock::now();
  kf_BuildCornerMesh(image, false, s.checkers, s.corners, nullptr);
  const auto t2 = Clock::now();
  s.segmentMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
  s.meshMs = std::chrono::duration<double, std::milli>(t2 - t1).count();
}

class CheckerBoards : public testing::TestWithParam<BoardCase> {};

TEST_P(CheckerBoards, OneCheckerPerLightTileAndOneCornerPerTouchingPair) {
  const BoardCase& c = GetParam();
  const Board b = render(c);
  Segmented s;
  segment(b.image, c.uniform, s);

  // Every checker is one light tile, and no tile has two checkers.
  std::map<Tile, const kc_Checker*> found;
  for (const kc_Checker& k : s.checkers) {
    const Tile t = tileOf(b, k.centerOfMass);
    ASSERT_TRUE(onBoard(b, t) && isLight(b, t))
        << "checker at " << k.centerOfMass.x() << "," << k.centerOfMass.y();
    ASSERT_TRUE(found.emplace(t, &k).second) << "two checkers on tile " << t.first << "," << t.second;
    EXPECT_TRUE(tileTouchesImage(b, t));
  }
  // Every light tile well inside the image is found; the few others are tiles cut by the
  // border whose visible part is a closed blob.
  int inside = 0, missing = 0, extra = 0;
  for (int r = 0; r < b.options.rows; ++r)
    for (int col = 0; col < b.options.cols; ++col) {
      const Tile t{col, r};
      if (!isLight(b, t)) continue;
      const bool in = tileInside(b, t, 2.0);
      if (in) ++inside;
      if (in && !found.count(t)) ++missing;
      if (!in && found.count(t)) ++extra;
    }
  EXPECT_GT(inside, 10);
  EXPECT_EQ(missing, 0);
  EXPECT_LE(extra, std::max(2, inside / 20));

  // Links: exactly the pairs of diagonal tiles that both have a checker; no rejections.
  int expectedLinks = 0, interior = 0;
  for (const auto& [t, k] : found) {
    EXPECT_FALSE(k->rejected) << "tile " << t.first << "," << t.second;
    std::set<Tile> want, got;
    for (int dx : {-1, 1})
      for (int dy : {-1, 1}) {
        const Tile d{t.first + dx, t.second + dy};
        if (found.count(d)) want.insert(d);
      }
    for (int i = 0; i < k->nNbrs; ++i)
      got.insert(tileOf(b, k->nbrs[static_cast<std::size_t>(i)]->centerOfMass));
    EXPECT_EQ(got, want) << "tile " << t.first << "," << t.second;
    EXPECT_EQ(k->nCorners, k->nNbrs);
    expectedLinks += static_cast<int>(want.size());
    if (want.size() == 4) {
      ++interior;
      EXPECT_EQ(k->nNbrs, 4);
    }
  }
  EXPECT_GT(interior, 0);
  EXPECT_EQ(static_cast<int>(s.corners.size()), expectedLinks / 2);
  for (const kc_Corner& k : s.corners) {
    ASSERT_NE(k.checkers[0], nullptr);
    ASSERT_NE(k.checkers[1], nullptr);
    const Tile t0 = tileOf(b, k.checkers[0]->centerOfMass), t1 = tileOf(b, k.checkers[1]->centerOfMass);
    EXPECT_EQ(std::abs(t0.first - t1.first), 1);
    EXPECT_EQ(std::abs(t0.second - t1.second), 1);
  }
  // The vectors were reserved before any pointer was taken: every link points into them.
  EXPECT_GE(s.checkers.capacity(), s.blobs.empty() ? s.checkers.size() : s.blobs.size());
  for (const kc_Checker& k : s.checkers)
    for (int i = 0; i < k.nNbrs; ++i) {
      const kc_Checker* n = k.nbrs[static_cast<std::size_t>(i)];
      const kc_Corner* q = k.corners[static_cast<std::size_t>(i)];
      EXPECT_TRUE(n >= s.checkers.data() && n < s.checkers.data() + s.checkers.size());
      EXPECT_TRUE(q >= s.corners.data() && q < s.corners.data() + s.corners.size());
    }
  RecordProperty("checkers", static_cast<int>(s.checkers.size()));
  RecordProperty("corners", static_cast<int>(s.corners.size()));
  RecordProperty("segment_ms", std::to_string(s.segmentMs));
  RecordProperty("mesh_ms", std::to_string(s.meshMs));
  std::printf(
      "[%s] %dx%d tiles inside %d, checkers %zu (extra %d), corners %zu, segment %.1f ms, mesh %.1f ms\n",
      c.name, c.width, c.height, inside, s.checkers.size(), extra, s.corners.size(), s.segmentMs, s.meshMs);
}

const kcVector<2> kNoGradient{0.0, 0.0};

INSTANTIATE_TEST_SUITE_P(
    Plates, CheckerBoards,
    testing::Values(BoardCase{"tile40_clean", 40, 0}, BoardCase{"tile15_rot3", 15, 3, 0.5, 1},
                    BoardCase{"tile60_rot30_blur", 60, 30, 1.5, 3},
                    BoardCase{"tile30_rot45_noise", 30, 45, 1.0, 5},
                    BoardCase{"tile25_rotm12_tilt", 25, -12, 0.8, 2, true, 0, kNoGradient, 640, 480, 15},
                    BoardCase{"tile40_1280x1024", 40, 7, 0.8, 2, true, 0, kNoGradient, 1280, 1024},
                    BoardCase{"tile20_1280x1024", 20, 7, 0.8, 2, true, 0, kNoGradient, 1280, 1024},
                    BoardCase{"uneven_tile40_vignette", 40, 5, 0.8, 2, false, 0.4, {0.3, 0.0}},
                    BoardCase{"uneven_tile25_rot30", 25, 30, 1.0, 3, false, 0.4, {0.0, -0.3}},
                    BoardCase{"uneven_tile60_rot45", 60, 45, 1.5, 5, false, 0.4, {0.3, 0.3}},
                    BoardCase{"uneven_tile15_rot3", 15, 3, 0.5, 1, false, 0.4, {-0.3, 0.0}},
                    BoardCase{"uneven_tile40_1280x1024", 40, 7, 0.8, 2, false, 0.4, {0.3, 0.0}, 1280, 1024}),
    [](const testing::TestParamInfo<BoardCase>& i) { return std::string(i.param.name); });

}  // namespace

// ---- hand-made images ----

namespace {

const kcAffineRectangle kNoFiducial(kcXform<2>(kcMatrix<2>::zero(), {}));

kcPelBuffer<unsigned char> canvas(int w, int h, unsigned char v) {
  kcPelBuffer<unsigned char> img(w, h);
  kfPelSet(img, v);
  return img;
}

void fill(const kcPelBuffer<unsigned char>& img, int x0, int y0, int x1, int y1, unsigned char v) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) img.pel(x, y, v);
}

// Light blobs above 128 (no erosion) through the uniform checker rules.
std::vector<kc_Checker> uniformCheckers(const kcPelBuffer<unsigned char>& img,
                                        const kcAffineRectangle& fid1 = kNoFiducial,
                                        const kcAffineRectangle& fid2 = kNoFiducial) {
  kcBlobResults results;
  std::vector<kcBlob*> blobs;
  kf_SegmentBlobs(img, 128, false, results, blobs, nullptr);
  std::vector<kc_Checker> checkers;
  kf_BuildCheckers(img, img, fid1, fid2, blobs, true, checkers, nullptr);
  EXPECT_GE(checkers.capacity(), blobs.size());
  return checkers;
}

}  // namespace

TEST(CheckerSegmentation, HolesOfFivePercentOrMoreReject) {
  struct Case {
    const char* what;
    int holePels;  // in a 42 x 40 tile: 1680 pels, so a hole of 80 is 5 % of the rest
    bool accepted;
  } cases[] = {{"no hole", 0, true},
               {"79 pels", 79, true},
               {"80 pels: exactly 5 %", 80, false},
               {"120 pels", 120, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kcPelBuffer<unsigned char> img = canvas(100, 100, 20);
    fill(img, 30, 30, 72, 70, 200);
    // The hole: whole rows of 10 pels, then the rest in the next row.
    for (int k = 0; k < c.holePels; ++k) img.pel(46 + k % 10, 45 + k / 10, 20);
    const std::vector<kc_Checker> cs = uniformCheckers(img);
    EXPECT_EQ(cs.size(), c.accepted ? 1u : 0u);
  }
}

TEST(CheckerSegmentation, ElongatedOutlinesReject) {
  // Squared length/width of the grown outline: a rectangle of aspect sqrt(8) sits on the
  // limit. Look for a width whose computed elongation is exactly 8 (rounding makes it
  // wobble by a few ulps around the true value as the width moves by single ulps).
  const double h = 10.0;
  auto outline = [&](double width) { return kcPolyline({{0, 0}, {width, 0}, {width, h}, {0, h}}, true); };
  double exact = 0.0, up = h * std::sqrt(8.0), down = up;
  for (int k = 0; k < 20000 && exact == 0.0; ++k) {
    if (kf_CheckerElongation(outline(up)) == 8.0) exact = up;
    if (kf_CheckerElongation(outline(down)) == 8.0) exact = down;
    up = std::nextafter(up, 100.0);
    down = std::nextafter(down, 0.0);
  }
  ASSERT_NE(exact, 0.0);
  EXPECT_TRUE(kf_CheckerTooElongated(outline(exact)));
  EXPECT_FALSE(kf_CheckerTooElongated(outline(exact * (1 - 1e-9))));
  EXPECT_EQ(kf_CheckerElongation(kcPolyline({{0, 0}, {1, 0}, {2, 0}}, true)), 0.0);  // no area

  // Blobs: a bar is not a tile, a moderately long tile is.
  kcPelBuffer<unsigned char> img = canvas(160, 100, 20);
  fill(img, 10, 10, 70, 20, 200);  // 60 x 10: grown about 88 x 23
  fill(img, 10, 40, 50, 56, 200);  // 40 x 16: grown about 62 x 31
  const std::vector<kc_Checker> cs = uniformCheckers(img);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_NEAR(cs[0].centerOfMass.y(), 48.0, 1e-9);
}

TEST(CheckerSegmentation, GrownOutlineIsConvexPositiveAndReachesPastTheTile) {
  kcPelBuffer<unsigned char> img = canvas(80, 80, 20);
  fill(img, 20, 30, 50, 50, 200);
  const std::vector<kc_Checker> cs = uniformCheckers(img);
  ASSERT_EQ(cs.size(), 1u);
  const kc_Checker& c = cs[0];
  EXPECT_TRUE(c.polygon.isClosed());
  EXPECT_TRUE(c.polygon.isPositivelyOriented());
  EXPECT_EQ(c.area, c.polygon.area());
  EXPECT_EQ(c.polygonBox, c.polygon.boundingBox());
  EXPECT_EQ(c.centerOfMass, kcVector<2>(35, 40));
  EXPECT_NEAR(c.center.x(), 35, 1e-9);
  EXPECT_NEAR(c.center.y(), 40, 1e-9);
  // Every pel corner of the outline moves to 1.3 (|d| + 4) from the centre: the box ends at
  // the grown midpoints of the sides, (50, 40) and (35, 50).
  EXPECT_NEAR(c.polygonBox.x() + c.polygonBox.width(), 35 + 1.3 * (15 + 4), 1e-9);
  EXPECT_NEAR(c.polygonBox.y() + c.polygonBox.height(), 40 + 1.3 * (10 + 4), 1e-9);
  EXPECT_NEAR(c.polygonBox.x(), 35 - 1.3 * (15 + 4), 1e-9);
  // The corners of the tile lie well inside the outline, so diagonal neighbours overlap.
  EXPECT_TRUE(c.polygon.within({50 + 3, 50 + 3}));
  EXPECT_FALSE(c.polygon.within({50 + 8, 50 + 8}));
}

TEST(CheckerSegmentation, FiducialOverlapAboveHalfRejects) {
  // The tile covers [40, 60] x [40, 60] (area 400); the fiducial rectangle covers its right
  // part from x0 on; the second fiducial lies far away.
  const kcAffineRectangle far({200, 200}, {210, 200}, {200, 203});
  struct Case {
    double x0;
    bool accepted;
  } cases[] = {{50.0, true}, {49.5, false}, {70.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x0);
    kcPelBuffer<unsigned char> img = canvas(100, 100, 20);
    fill(img, 40, 40, 60, 60, 200);
    const kcAffineRectangle fid({c.x0, 30}, {c.x0 + 40, 30}, {c.x0, 70});
    EXPECT_EQ(uniformCheckers(img, fid, far).size(), c.accepted ? 1u : 0u);
    // The order of the two rectangles does not matter.
    EXPECT_EQ(uniformCheckers(img, far, fid).size(), c.accepted ? 1u : 0u);
  }
  // A fiducial given in client coordinates is mapped into the image first.
  kcPelBuffer<unsigned char> img = canvas(100, 100, 20);
  fill(img, 40, 40, 60, 60, 200);
  img.clientFromImageXform(kcXform<2>(kcMatrix<2>(2, 0, 0, 2), {0, 0}));
  const kcAffineRectangle clientFid({90, 60}, {170, 60}, {90, 140});  // image [45, 85] x [30, 70]
  EXPECT_EQ(uniformCheckers(img, clientFid, far).size(), 0u);
}

TEST(CheckerSegmentation, AdaptiveRulesEnclosureAndPolarity) {
  // A 10 x 10 region in the region image; its ring of 8-neighbours has 44 pels, of which the
  // tile image marks `onEdge` as edge (0).
  struct Case {
    const char* what;
    int onEdge;
    bool brighter;
    bool accepted;
  } cases[] = {{"enclosed by edges", 44, true, true},
               {"34 of 44 on edges", 34, true, true},
               {"33 of 44: exactly 0.75", 33, true, false},
               {"open", 0, true, false},
               {"darker than its surroundings", 44, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kcPelBuffer<unsigned char> regions = canvas(40, 40, 0);
    fill(regions, 15, 15, 25, 25, 255);
    kcPelBuffer<unsigned char> tiles = canvas(40, 40, 255);
    int marked = 0;
    for (int y = 14; y <= 25; ++y)
      for (int x = 14; x <= 25; ++x) {
        const bool ring = x == 14 || x == 25 || y == 14 || y == 25;
        if (ring && marked < c.onEdge) {
          tiles.pel(x, y, 0);
          ++marked;
        }
      }
    kcPelBuffer<unsigned char> img = canvas(40, 40, c.brighter ? 60 : 220);
    fill(img, 15, 15, 25, 25, c.brighter ? 200 : 90);

    kcBlobResults results;
    std::vector<kcBlob*> blobs;
    kf_SegmentBlobs(regions, 128, true, results, blobs, nullptr);
    ASSERT_EQ(blobs.size(), 1u);
    if (c.onEdge == 33) {
      EXPECT_EQ(kf_EnclosureRatio(*blobs[0], tiles), 0.75);
    }
    std::vector<kc_Checker> cs;
    kf_BuildCheckers(img, tiles, kNoFiducial, kNoFiducial, blobs, false, cs, nullptr);
    EXPECT_EQ(cs.size(), c.accepted ? 1u : 0u);
  }
}

TEST(CheckerSegmentation, AutoThresholdKeepsTheBrightestEightyPercent) {
  // 100 dark pels and ten bins of 10 bright ones (200..209): the walk from 255 passes 80
  // bright pels at v = 201 and stops at 200, so the 90 pels above 200 are segmented.
  kcPelBuffer<unsigned char> img(20, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) img.pel(x, y, static_cast<unsigned char>(x < 10 ? 20 : 200 + y));
  EXPECT_EQ(kf_AutoBlobThreshold(img), 200);
  // A constant image has no split: all its pels lie above the threshold.
  EXPECT_EQ(kf_AutoBlobThreshold(canvas(8, 8, 100)), 99);
  EXPECT_EQ(kf_AutoBlobThreshold(canvas(8, 8, 0)), 0);
}

TEST(CheckerSegmentation, EdgeAndRegionImagesKeepImageCoordinates) {
  // A light square on a dark ground, in a window with a non-zero offset.
  kcPelBuffer<unsigned char> img = canvas(60, 50, 30);
  fill(img, 20, 15, 40, 35, 220);
  img.offset(100, 200);
  const kcPelBuffer<unsigned char> edges = kf_MakeEdgeImage(img, 0, 255);
  EXPECT_EQ(edges.window(), img.window());
  // The edge pels hug the square's sides (image coordinates 120 .. 140, 215 .. 235).
  int count = 0;
  for (int y = 200; y < 250; ++y)
    for (int x = 100; x < 160; ++x)
      if (edges.pel(x, y) == 0) {
        ++count;
        const bool nearSide = (std::abs(x - 120) <= 1 || std::abs(x - 139) <= 1 || std::abs(y - 215) <= 1 ||
                               std::abs(y - 234) <= 1);
        EXPECT_TRUE(nearSide) << x << "," << y;
      } else {
        EXPECT_EQ(edges.pel(x, y), 255);
      }
  EXPECT_GT(count, 60);

  const kcPelBuffer<unsigned char> regions = kf_WatershedRegions(edges);
  EXPECT_EQ(regions.window(), kcPelRect(101, 201, 58, 48));
  EXPECT_EQ(regions.pel(130, 225), 255);  // inside the square
  EXPECT_EQ(regions.pel(105, 205), 255);  // outside it
  for (int y = 201; y < 249; ++y)
    for (int x = 101; x < 159; ++x)
      if (edges.pel(x, y) == 0) {
        EXPECT_EQ(regions.pel(x, y), 0);
      }
}

TEST(CheckerSegmentation, RecoverSmallRegionsGivesBackAreasOffTheEdges) {
  // Tile image 30 x 30 at (0, 0); the region image is a one-pel-smaller window of its own
  // root, so the two line up by image coordinates only.
  kcPelBuffer<unsigned char> tiles = canvas(30, 30, 255);
  kcPelBuffer<unsigned char> root = canvas(30, 30, 255);
  kcPelBuffer<unsigned char> regions = root;
  regions.window(1, 1, 28, 28);
  // Two areas the watershed left at 0, framed by edges: 4 x 4 (16 pels) and 3 x 3 (9 pels).
  fill(tiles, 4, 4, 10, 10, 0);
  fill(tiles, 15, 15, 20, 20, 0);
  fill(tiles, 5, 5, 9, 9, 255);
  fill(tiles, 16, 16, 19, 19, 255);
  fill(root, 4, 4, 10, 10, 0);
  fill(root, 15, 15, 20, 20, 0);
  kf_RecoverSmallRegions(tiles, regions, 10);
  for (int y = 5; y < 9; ++y)
    for (int x = 5; x < 9; ++x) EXPECT_EQ(root.pel(x, y), 255) << x << "," << y;
  EXPECT_EQ(root.pel(4, 4), 0);  // the frame stays
  EXPECT_EQ(root.pel(9, 9), 0);
  EXPECT_EQ(root.pel(17, 17), 0);  // 9 pels: too small
}

TEST(CheckerSegmentation, BadImagesGiveFewCheckersAndNoFailure) {
  std::mt19937 gen(5);
  kcPelBuffer<unsigned char> noise(320, 240);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) noise.pel(x, y, static_cast<unsigned char>(gen() & 255));
  struct Case {
    const char* what;
    kcPelBuffer<unsigned char> image;
    std::size_t most;
  } cases[] = {{"1x1", canvas(1, 1, 128), 0}, {"2x2", canvas(2, 2, 0), 0},
               {"3x3", canvas(3, 3, 255), 0}, {"constant", canvas(200, 150, 77), 0},
               {"empty", canvas(0, 0, 0), 0}, {"noise", noise, 60}};
  for (const Case& c : cases)
    for (bool uniform : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.what << (uniform ? " uniform" : " adaptive"));
      Segmented s;
      ASSERT_NO_THROW(segment(c.image, uniform, s));
      EXPECT_LE(s.checkers.size(), c.most);
      for (const kc_Checker& k : s.checkers) EXPECT_EQ(k.nNbrs, k.nCorners);
    }
}

namespace plain {

// The uneven-lighting stages as first written, image-wide and mask by mask, to hold the
// run-based and fused versions against.

kcPelBuffer<unsigned char> tileImage(const kcPelBuffer<unsigned char>& edges) {
  kcPelBuffer<unsigned char> padded(edges.width() + 2, edges.height() + 2);
  padded.offset(edges.offsetX() - 1, edges.offsetY() - 1);
  kfPelSet(padded, static_cast<unsigned char>(255));
  kcPelBuffer<unsigned char> inner = padded;
  inner.window(edges.window());
  kfPelCopy<unsigned char>(edges, inner);
  kcPelBuffer<unsigned char> out(edges.width(), edges.height());
  out.offset(edges.offsetX(), edges.offsetY());
  kcGMorphElement(kcGMorph3x3Element(kcGMorph3x3Element::eSquare)).erode(padded, out);
  return out;
}

void recoverSmallRegions(const kcPelBuffer_const<unsigned char>& tiles,
                         const kcPelBuffer<unsigned char>& regions, int minSize) {
  const kcPelRect common = tiles.window().intersect(regions.window());
  kcPelBuffer_const<unsigned char> t = tiles;
  t.window(common);
  kcPelBuffer_const<unsigned char> w = regions;
  w.window(common);
  const kcPelBuffer<unsigned char> d = kfPelSub(t, w, static_cast<int>(kePelSubMode::eClamp));
  kcBlobParams bp;
  bp.setSegmentationHardThresh(128, false);
  bp.connectivityCleanup(kcBlobParams::eCleanupBoth);
  bp.connectivityMinPels(minSize + 1);
  kcBlobResults results;
  kfBlobAnalysis(d, bp, results);
  kcBlobSceneDescription& scene = results.connectedBlobs();
  scene.clearFilters();
  scene.setFilter(kcBlob::eColor, 1.0, 1.0, false);
  const kcPelBuffer<unsigned char> kept = scene.makeImage(true, 0);
  if (!kept.isBound()) return;
  unsigned char table[256] = {};
  table[1] = 255;
  kfPelMap(kept, kept, table);
  kfPelMax(regions, kept, regions);
}

double enclosureRatio(const kcBlob& blob, const kcPelBuffer_const<unsigned char>& tiles) {
  const kcPelBuffer<unsigned char> region = blob.renderMask(1, 255);
  kcPelBuffer<unsigned char> ring(region.width(), region.height());
  ring.offset(region.offsetX(), region.offsetY());
  gmorphMax(region, ring, kcGMorph3x3Element::eSquare);
  for (int r = 0; r < ring.height(); ++r)
    for (int c = 0; c < ring.width(); ++c)
      ring.rowPointer(r)[c] = (ring.rowPointer(r)[c] != 0 && region.rowPointer(r)[c] == 0) ? 255 : 0;
  std::vector<unsigned long> hist;
  kf_MaskedPelHistogram(tiles, ring, hist);
  return double(hist[0]) / double(hist[0] + hist[255]);
}

bool brighter(const kcBlob& blob, const kcPelBuffer_const<unsigned char>& image) {
  const kcPelRect b = blob.pelBoundingBox();
  const int gx = b.width() / 4, gy = b.height() / 4;
  const kcPelRect around =
      kcPelRect(b.x() - gx, b.y() - gy, b.width() + 2 * gx, b.height() + 2 * gy).intersect(image.window());
  std::uint32_t all[256] = {}, inside[256] = {}, surround[256];
  for (int y = around.y(); y < around.bottom(); ++y)
    for (int x = around.x(); x < around.right(); ++x) ++all[image.pel(x, y)];
  for (const kcBlobRun& run : blob.runs())
    for (int x = std::max(run.x0, around.x()); x < std::min(run.x1, around.right()); ++x)
      if (run.y >= around.y() && run.y < around.bottom()) ++inside[image.pel(x, run.y)];
  for (int v = 0; v < 256; ++v) surround[v] = all[v] - inside[v];
  return kcHistoStats(std::span<const std::uint32_t>(inside, 256)).median() >
         kcHistoStats(std::span<const std::uint32_t>(surround, 256)).median();
}

}  // namespace plain

// The fused tile image, the run-painted recovery, the run-based enclosure ratio and the
// counting polarity test against the plain versions, on vignetted boards (one cut by the
// image border, in a window with an offset) and on blotchy noise whose regions are ragged
// and holed; every blob of the region image is tested, not only the tiles.
TEST(CheckerSegmentation, AdaptiveStagesMatchPlainVersions) {
  struct Case {
    const char* name;
    int kind;  // 0 board, 1 blotches
    double tilePx, rotationDeg, vignetting;
  };
  const Case cases[] = {
      {"board", 0, 36, 10, 0.4}, {"tilted board", 0, 52, -33, 0.6}, {"blotches", 1, 0, 0, 0}};
  int totalRecovered = 0;  // pels the recovery gave back (the blotches have such areas)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kcPelBuffer<unsigned char> image;
    if (c.kind == 0) {
      BoardCase bc{c.name, c.tilePx, c.rotationDeg, 0.8, 2.0, false, c.vignetting};
      bc.width = 300;
      bc.height = 230;
      image = render(bc).image;
    } else {
      std::mt19937 gen(17);
      const kcPelBuffer<unsigned char> coarse = canvas(40, 30, 0);
      for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
          coarse.pel(x, y, static_cast<unsigned char>(gen() % 2 ? 40 + gen() % 30 : 180 + gen() % 60));
      image = canvas(280, 210, 0);
      for (int y = 0; y < 210; ++y)
        for (int x = 0; x < 280; ++x) image.pel(x, y, coarse.pel(x / 7, y / 7));
    }
    kcPelBuffer<unsigned char> view = image;
    view.window(3, 2, image.width() - 3, image.height() - 2);
    view.offset(40, -9);

    const kcPelBuffer<unsigned char> edges = kf_MakeEdgeImage(view, 0, 255);
    const kcPelBuffer<unsigned char> tiles = kf_MakeTileImage(edges);
    const kcPelBuffer<unsigned char> tilesRef = plain::tileImage(edges);
    ASSERT_EQ(tiles.window(), tilesRef.window());
    for (int y = tiles.offsetY(); y < tiles.offsetY() + tiles.height(); ++y)
      for (int x = tiles.offsetX(); x < tiles.offsetX() + tiles.width(); ++x)
        ASSERT_EQ(tiles.pel(x, y), tilesRef.pel(x, y)) << x << "," << y;

    const kcPelBuffer<unsigned char> regions = kf_WatershedRegions(edges);
    const kcPelBuffer<unsigned char> regionsRef = kfPelCopy<unsigned char>(regions);
    const kcPelBuffer<unsigned char> before = kfPelCopy<unsigned char>(regions);
    kf_RecoverSmallRegions(tiles, regions, 10);
    plain::recoverSmallRegions(tiles, regionsRef, 10);
    int recovered = 0;
    for (int y = regions.offsetY(); y < regions.offsetY() + regions.height(); ++y)
      for (int x = regions.offsetX(); x < regions.offsetX() + regions.width(); ++x) {
        ASSERT_EQ(regions.pel(x, y), regionsRef.pel(x, y)) << x << "," << y;
        recovered += regions.pel(x, y) != before.pel(x, y);
      }
    totalRecovered += recovered;

    kcBlobResults results;
    std::vector<kcBlob*> blobs;
    kf_SegmentBlobs(regions, 128, true, results, blobs, nullptr);
    ASSERT_GT(blobs.size(), 5u);
    int bright = 0;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      EXPECT_EQ(kf_EnclosureRatio(*blobs[i], tiles), plain::enclosureRatio(*blobs[i], tiles)) << "blob " << i;
      const bool b = kf_BlobBrighterThanSurroundings(*blobs[i], view);
      EXPECT_EQ(b, plain::brighter(*blobs[i], view)) << "blob " << i;
      bright += b;
    }
    EXPECT_GT(bright, 0);
    EXPECT_LT(bright, static_cast<int>(blobs.size()));
  }
  EXPECT_GT(totalRecovered, 0);

  // Polarity at the edge of the surroundings' lower median: a 10 x 10 blob at 100 in a
  // 14 x 14 window (96 surrounding pels at 100, k of them at 99). The surroundings'
  // median drops to 99 once k reaches (96 + 1) / 2 = 48.
  kcPelBuffer<unsigned char> regions = canvas(40, 40, 0);
  fill(regions, 15, 15, 25, 25, 255);
  kcBlobResults results;
  std::vector<kcBlob*> blobs;
  kf_SegmentBlobs(regions, 128, true, results, blobs, nullptr);
  ASSERT_EQ(blobs.size(), 1u);
  for (int k : {47, 48}) {
    kcPelBuffer<unsigned char> img = canvas(40, 40, 100);
    int n = 0;
    for (int y = 13; y < 27 && n < k; ++y)
      for (int x = 13; x < 27 && n < k; ++x)
        if (x < 15 || x >= 25 || y < 15 || y >= 25) {
          img.pel(x, y, 99);
          ++n;
        }
    EXPECT_EQ(kf_BlobBrighterThanSurroundings(*blobs[0], img), k == 48) << "k " << k;
    EXPECT_EQ(plain::brighter(*blobs[0], img), k == 48) << "k " << k;
  }
}
