// Checker segmentation and the corner mesh on rendered boards, asserted against the
// renderer's truth: every light tile inside the image becomes one checker, diagonal tiles
// are linked, and every link is one corner between two diagonal tiles.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "cal/checker/stages_internal.h"
#include "tests/support/render.h"
#include "toolkit/ip/gauss.h"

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
  return {static_cast<int>(std::floor(p.x() / b.options.tileX)), static_cast<int>(std::floor(p.y() / b.options.tileY))};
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
  kcPelBuffer<unsigned char> work = uniform ? kfGaussSample(image, kcGaussSampleParams(1, 2, 1.0, true))
                                            : kcPelBuffer<unsigned char>();
  const kcPelBuffer_const<unsigned char> in = uniform ? kcPelBuffer_const<unsigned char>(work) : image;
  kf_SegmentCheckers(in, kcAffineRectangle(kcXform<2>(kcMatrix<2>(0, 0, 0, 0), {})),
                     kcAffineRectangle(kcXform<2>(kcMatrix<2>(0, 0, 0, 0), {})), kcCalib2VertexFeatureParams(),
                     uniform, s.checkers, s.tiles, s.blobResults, s.blobs, nullptr);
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
    ASSERT_TRUE(onBoard(b, t) && isLight(b, t)) << "checker at " << k.centerOfMass.x() << "," << k.centerOfMass.y();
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
    for (int i = 0; i < k->nNbrs; ++i) got.insert(tileOf(b, k->nbrs[static_cast<std::size_t>(i)]->centerOfMass));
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
  RecordProperty("checkers", static_cast<int>(s.checkers.size()));
  RecordProperty("corners", static_cast<int>(s.corners.size()));
  RecordProperty("segment_ms", std::to_string(s.segmentMs));
  RecordProperty("mesh_ms", std::to_string(s.meshMs));
  std::printf("[%s] %dx%d tiles inside %d, checkers %zu (extra %d), corners %zu, segment %.1f ms, mesh %.1f ms\n",
              c.name, c.width, c.height, inside, s.checkers.size(), extra, s.corners.size(), s.segmentMs, s.meshMs);
}

const kcVector<2> kNoGradient{0.0, 0.0};

INSTANTIATE_TEST_SUITE_P(
    Plates, CheckerBoards,
    testing::Values(BoardCase{"tile40_clean", 40, 0},
                    BoardCase{"tile15_rot3", 15, 3, 0.5, 1},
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
