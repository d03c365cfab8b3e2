#include "toolkit/blob/blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <iostream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "render/render.h"

namespace {

using Img = kcPelBuffer<std::uint8_t>;

// An image from ASCII art: '#' bright (200), '.' dark (50).
Img fromArt(const std::vector<std::string>& rows, int ox = 0, int oy = 0) {
  Img img(int(rows.empty() ? 0 : rows[0].size()), int(rows.size()));
  img.offset(ox, oy);
  for (int r = 0; r < img.height(); ++r)
    for (int c = 0; c < img.width(); ++c) img.rowPointer(r)[c] = rows[r][c] == '#' ? 200 : 50;
  return img;
}

kcBlobParams hard(int t = 128, bool invert = false) {
  kcBlobParams p;
  p.setSegmentationHardThresh(t, invert);
  return p;
}

// Signed shoelace area of the polygon through the corners the chain code visits.
double chainArea(const kcBlob& b) {
  static const int dx[4] = {1, -1, 0, 0}, dy[4] = {0, 0, 1, -1};
  const std::vector<std::uint8_t>& code = b.chainCode();
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(code.back(), kcBlob::eChainEnd);
  kcVector<2> p = b.chainStart(), start = p;
  double s = 0.0;
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    EXPECT_LT(code[i], 4);
    kcVector<2> q = p + kcVector<2>(dx[code[i]], dy[code[i]]);
    s += p.x() * q.y() - p.y() * q.x();
    p = q;
  }
  EXPECT_EQ(p, start);  // closed
  return 0.5 * s;
}

// Pels inside the outer boundary: the blob's own and everything it encloses.
int enclosedPels(const kcBlob& b) {
  int n = b.pelCount();
  for (const kcBlob* c : b.children()) n += enclosedPels(*c);
  return n;
}

// Coverage of pel (x, y) by a disc, by 32 x 32 point sampling (exact enough for 1e-3 px).
double discCoverage(int x, int y, double cx, double cy, double r) {
  const double dxn = std::max({cx - (x + 1), x - cx, 0.0}), dyn = std::max({cy - (y + 1), y - cy, 0.0});
  if (dxn * dxn + dyn * dyn >= r * r) return 0.0;
  const double dxf = std::max(std::fabs(cx - x), std::fabs(cx - x - 1));
  const double dyf = std::max(std::fabs(cy - y), std::fabs(cy - y - 1));
  if (dxf * dxf + dyf * dyf <= r * r) return 1.0;
  const int n = 32;
  int in = 0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const double px = x + (i + 0.5) / n - cx, py = y + (j + 0.5) / n - cy;
      in += px * px + py * py <= r * r;
    }
  return double(in) / (n * n);
}

// A disc of radius r about (cx, cy) with a concentric hole of radius hole (0: none), at
// level inside on the level outside.
Img renderRing(int w, int h, double cx, double cy, double r, double hole, int inside, int outside) {
  Img img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double c = discCoverage(x, y, cx, cy, r) - (hole > 0 ? discCoverage(x, y, cx, cy, hole) : 0.0);
      img.rowPointer(y)[x] = std::uint8_t(std::lround(outside + (inside - outside) * c));
    }
  return img;
}

}  // namespace

// ---- parameters ----

TEST(BlobParams, ValidationAndAccessors) {
  kcBlobParams p;
  EXPECT_FALSE(p.isSoft());
  p.setSegmentationSoftThresh(120, 150, 6, true);
  EXPECT_TRUE(p.isSoft());
  EXPECT_EQ(p.thresh(), 120);
  EXPECT_EQ(p.hiThresh(), 150);
  EXPECT_EQ(p.softness(), 6);
  EXPECT_TRUE(p.invert());
  // The hard run of dot segmentation derives its threshold from the band.
  kcBlobParams q = p;
  q.setSegmentationHardThresh((q.thresh() + q.hiThresh()) / 2, q.invert());
  EXPECT_EQ(q.thresh(), 135);
  EXPECT_EQ(q.hiThresh(), 135);
  EXPECT_EQ(q.softness(), 0);
  EXPECT_TRUE(q.invert());
  // A band that wrapped in 8 bits is taken the right way round.
  p.setSegmentationSoftThresh(252, 1, 5, false);
  EXPECT_EQ(p.thresh(), 1);
  EXPECT_EQ(p.hiThresh(), 252);
  EXPECT_THROW(p.setSegmentationHardThresh(256, false), kcBadArgument);
  EXPECT_THROW(p.setSegmentationSoftThresh(-1, 10, 6, false), kcBadArgument);
  EXPECT_THROW(p.setSegmentationSoftThresh(0, 10, 255, false), kcBadArgument);
  EXPECT_THROW(p.connectivityCleanup(3), kcBadArgument);
  EXPECT_THROW(p.connectivityMinPels(-1), kcBadArgument);
  EXPECT_THROW(p.morph({2, 9}), kcBadArgument);
  p.morph({2, 2});
  EXPECT_EQ(p.morph().size(), 2u);
}

// ---- hand-made images: measures, hierarchy and chain codes ----

struct ExpectedBlob {
  int color;
  double area, cx, cy;
  int left, right, top, bottom;
  int border;
  int parent;  // label, -1 for none
  int holes;
  double chainArea;
};

struct ArtCase {
  const char* name;
  std::vector<std::string> art;
  std::vector<ExpectedBlob> blobs;  // in label order
};

TEST(BlobAnalysis, HandMadeImages) {
  const std::vector<ArtCase> cases = {
      {"single pel inside",
       {".....", ".....", "..#..", ".....", "....."},
       {{0, 24, 2.5, 2.5, 0, 5, 0, 5, 1, -1, 1, 25}, {1, 1, 2.5, 2.5, 2, 3, 2, 3, 0, 0, 0, 1}}},
      {"ring, hole, speck",
       {".......", ".#####.", ".#...#.", ".#.#.#.", ".#...#.", ".#####.", "......."},
       {{0, 24, 3.5, 3.5, 0, 7, 0, 7, 1, -1, 1, 49},
        {1, 16, 3.5, 3.5, 1, 6, 1, 6, 0, 0, 1, 25},
        {0, 8, 3.5, 3.5, 2, 5, 2, 5, 0, 1, 1, 9},
        {1, 1, 3.5, 3.5, 3, 4, 3, 4, 0, 2, 0, 1}}},
      {"diagonal: one 8-connected blob, two 4-connected ones",
       {"#..", ".#.", "..#"},
       {{1, 3, 1.5, 1.5, 0, 3, 0, 3, 1, -1, 0, 3},
        {0, 3, 6.5 / 3, 2.5 / 3, 1, 3, 0, 2, 1, -1, 0, 3},
        {0, 3, 2.5 / 3, 6.5 / 3, 0, 2, 1, 3, 1, -1, 0, 3}}},
      {"diamond of diagonal pels encloses one pel",
       {".....", "..#..", ".#.#.", "..#..", "....."},
       {{0, 20, 2.5, 2.5, 0, 5, 0, 5, 1, -1, 1, 25},
        {1, 4, 2.5, 2.5, 1, 4, 1, 4, 0, 0, 1, 5},
        {0, 1, 2.5, 2.5, 2, 3, 2, 3, 0, 1, 0, 1}}},
      {"corner blob touches the border",
       {"##...", "##...", "....."},
       {{1, 4, 1.0, 1.0, 0, 2, 0, 2, 1, -1, 0, 4}, {0, 11, 33.5 / 11, 18.5 / 11, 0, 5, 0, 3, 1, -1, 0, 11}}},
      {"L shape",
       {"......", ".#....", ".#....", ".###..", "......"},
       {{0, 25, 0, 0, 0, 6, 0, 5, 1, -1, 1, 30}, {1, 5, 2.1, 2.9, 1, 4, 1, 4, 0, 0, 0, 5}}},
  };
  for (const ArtCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Img img = fromArt(tc.art);
    kcBlobResults res;
    kfBlobAnalysis(img, hard(), res, nullptr, nullptr, 0);
    std::vector<kcBlob*> all = res.connectedBlobs().allBlobs(false);
    ASSERT_EQ(all.size(), tc.blobs.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE("blob " + std::to_string(i));
      const kcBlob& b = *all[i];
      const ExpectedBlob& e = tc.blobs[i];
      EXPECT_EQ(b.label(), int(i));
      EXPECT_EQ(b.measure(kcBlob::eColor), e.color);
      EXPECT_DOUBLE_EQ(b.area(), e.area);
      if (e.cx > 0) {
        EXPECT_NEAR(b.measure(kcBlob::eCenterMassX), e.cx, 1e-12);
        EXPECT_NEAR(b.measure(kcBlob::eCenterMassY), e.cy, 1e-12);
      }
      EXPECT_EQ(b.measure(kcBlob::eBoundLeft), e.left);
      EXPECT_EQ(b.measure(kcBlob::eBoundRight), e.right);
      EXPECT_EQ(b.measure(kcBlob::eBoundTop), e.top);
      EXPECT_EQ(b.measure(kcBlob::eBoundBottom), e.bottom);
      EXPECT_EQ(b.measure(kcBlob::eBoundWidth), e.right - e.left);
      EXPECT_EQ(b.measure(kcBlob::eBoundHeight), e.bottom - e.top);
      EXPECT_EQ(b.measure(kcBlob::eTouchesBorder), e.border);
      EXPECT_EQ(b.measure(kcBlob::eEnclosed), e.parent >= 0 ? 1 : 0);
      EXPECT_EQ(b.parent() ? b.parent()->label() : -1, e.parent);
      EXPECT_EQ(b.measure(kcBlob::eNumHoles), e.holes);
      EXPECT_EQ(int(b.children().size()), e.holes);
      for (const kcBlob* c : b.children()) {
        EXPECT_EQ(c->parent(), &b);
        EXPECT_NE(c->color(), b.color());
      }
      EXPECT_DOUBLE_EQ(chainArea(b), e.chainArea);
      EXPECT_EQ(b.chainCode().front(), kcBlob::eStepRight);
      EXPECT_EQ(b.measure(kcBlob::ePerimeter), double(b.chainCode().size() - 1));
      for (int m = 0; m < kcBlob::eNumMeasures; ++m) EXPECT_TRUE(std::isfinite(b.measure(m))) << m;
      EXPECT_THROW(b.measure(kcBlob::eNumMeasures), kcBadArgument);
    }
  }
}

TEST(BlobAnalysis, ImageCoordinatesOfAWindowAndClientTransform) {
  Img big = fromArt({"..........", "..........", "..........", "....##....", "....##....", ".........."});
  kcPelBuffer<std::uint8_t> view = big;
  view.window(2, 1, 6, 5);  // columns 2..7, rows 1..5
  view.offset(102, 201);    // image coordinates of the window's first pel
  view.clientFromImageXform(kcXform<2>(kcMatrix<2>(2, 0, 0, 2), {10, 20}));
  kcBlobResults res;
  kfBlobAnalysis(view, hard(), res);
  std::vector<kcBlob*> fg = res.connectedBlobs().allBlobs(false);
  ASSERT_EQ(fg.size(), 2u);
  const kcBlob& sq = *fg[1];
  EXPECT_EQ(sq.pelBoundingBox(), kcPelRect(104, 203, 2, 2));
  EXPECT_EQ(sq.centerOfMass(), kcVector<2>(105, 204));
  EXPECT_EQ(sq.centerOfMass(true), kcVector<2>(220, 428));
  EXPECT_EQ(sq.chainStart(), kcVector<2>(104, 203));
  EXPECT_EQ(sq.chainCode(), (std::vector<std::uint8_t>{0, 0, 2, 2, 1, 1, 3, 3, 4}));
  EXPECT_EQ(sq.perimeter(), 8);
  EXPECT_EQ(sq.runs()[0], (kcBlobRun{104, 106, 203}));
  EXPECT_EQ(res.connectedBlobs().window(), kcPelRect(102, 201, 6, 5));
  EXPECT_EQ(res.connectedBlobs().clientFromImageXform(), view.clientFromImageXform());
  // Client box: the pel squares scaled by 2 and moved.
  kcRect cb = sq.boundingBox(true, kcRadian(0.0));
  EXPECT_DOUBLE_EQ(cb.x(), 218);
  EXPECT_DOUBLE_EQ(cb.y(), 426);
  EXPECT_DOUBLE_EQ(cb.width(), 4);
  EXPECT_EQ(sq.center(true, kcRadian(0.0)), kcVector<2>(220, 428));
  EXPECT_EQ(sq.center(false, kcRadian(0.0)), kcVector<2>(105, 204));
  // The mask helper.
  kcPelBuffer<std::uint8_t> m = sq.renderMask(1, 9);
  EXPECT_EQ(m.window(), kcPelRect(103, 202, 4, 4));
  EXPECT_EQ(m.pel(104, 203), 9);
  EXPECT_EQ(m.pel(103, 203), 0);
  EXPECT_EQ(m.pel(106, 205), 0);
}

TEST(BlobAnalysis, PrincipalFrameOfBarsAndTurnedBoxes) {
  // A 20 x 4 bar: axis 0, elongation 5, aspect 0.2.
  std::vector<std::string> art(10, std::string(30, '.'));
  for (int y = 3; y < 7; ++y)
    for (int x = 5; x < 25; ++x) art[y][x] = '#';
  kcBlobResults res;
  kfBlobAnalysis(fromArt(art), hard(), res);
  const kcBlob& bar = *res.blob(1);
  EXPECT_NEAR(bar.angle().toDouble(), 0.0, 1e-12);
  EXPECT_NEAR(bar.elongation(), 5.0, 1e-9);
  EXPECT_NEAR(bar.principalMoments().x(), 16.0 / 12, 1e-9);
  EXPECT_NEAR(bar.principalMoments().y(), 400.0 / 12, 1e-9);
  kcRect pb = bar.boundingBoxPrincipal(false);
  EXPECT_NEAR(pb.width(), 20, 1e-9);
  EXPECT_NEAR(pb.height(), 4, 1e-9);
  EXPECT_NEAR(bar.aspectPrincipal(false), 0.2, 1e-12);
  EXPECT_NEAR(bar.measure(kcBlob::eAspectPrincipal), 0.2, 1e-12);
  // Turned by 90 degrees: the extents swap, the centre stays.
  kcRect tb = bar.boundingBox(false, kcDegree(90.0));
  EXPECT_NEAR(tb.width(), 4, 1e-9);
  EXPECT_NEAR(tb.height(), 20, 1e-9);
  kcVector<2> c = bar.center(false, kcDegree(90.0));
  EXPECT_NEAR(c.x(), 15, 1e-9);
  EXPECT_NEAR(c.y(), 5, 1e-9);
  // At 45 degrees a 20 x 4 box spans (20 + 4) / sqrt 2 both ways.
  kcRect db = bar.boundingBox(false, kcDegree(45.0));
  EXPECT_NEAR(db.width(), 24 / std::sqrt(2.0), 1e-9);
  EXPECT_NEAR(db.height(), 24 / std::sqrt(2.0), 1e-9);

  // A bar drawn at 30 degrees (y down, so it descends to the right).
  const double a = std::numbers::pi / 6;
  Img tilted(80, 60);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 80; ++x) {
      const double u = (x + 0.5 - 40) * std::cos(a) + (y + 0.5 - 30) * std::sin(a);
      const double v = -(x + 0.5 - 40) * std::sin(a) + (y + 0.5 - 30) * std::cos(a);
      tilted.rowPointer(y)[x] = std::fabs(u) < 25 && std::fabs(v) < 3 ? 200 : 50;
    }
  kfBlobAnalysis(tilted, hard(), res);
  auto& scene = res.connectedBlobs();
  scene.setFilter(kcBlob::eColor, 1, 1, false);
  std::vector<kcBlob*> bars = scene.allBlobs(true);
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_NEAR(bars[0]->angle().toDouble(), a, 0.01);
  EXPECT_GT(bars[0]->measure(kcBlob::eElongation), 4.0);
  EXPECT_NEAR(bars[0]->boundingBoxPrincipal(false).width(), 50, 1.5);
  EXPECT_LT(bars[0]->aspectPrincipal(false), 0.2);
  kcVector<2> bc = bars[0]->center(false, bars[0]->angle());
  EXPECT_NEAR(bc.x(), 40, 0.5);
  EXPECT_NEAR(bc.y(), 30, 0.5);
}

// ---- soft segmentation ----

// Discs and a ring, bright on dark and (inverted) dark on bright, with a band as wide as
// the contrast (band weights are the coverage there) and a narrow one around the middle
// (the blobs measure their edges with coverage weights from their own levels).
TEST(BlobAnalysis, SoftSegmentationOfAnAntiAliasedDiscIsSubPixelAccurate) {
  struct Shape {
    double cx, cy, r, hole;
  };
  const Shape shapes[] = {{40.3, 37.7, 12.4, 0},
                          {31.11, 29.87, 5.6, 0},
                          {50.5, 50.5, 20.0, 0},
                          {44.93, 40.02, 17.31, 0},
                          {47.2, 44.6, 18.3, 7.7}};
  struct Band {
    int lo, hi;
  };
  for (const Band band : {Band{30, 230}, Band{120, 140}})
    for (const Shape& d : shapes) {
      for (bool invert : {false, true}) {
        SCOPED_TRACE(testing::Message() << d.cx << "," << d.cy << " r " << d.r << " hole " << d.hole
                                        << " invert " << invert << " band " << band.lo << ".." << band.hi);
        // Bright shape on dark ground; inverted: a dark shape on bright ground.
        Img img = renderRing(96, 90, d.cx, d.cy, d.r, d.hole, invert ? 30 : 230, invert ? 230 : 30);
        kcBlobParams p;
        p.setSegmentationSoftThresh(band.lo, band.hi, 6, invert);
        kcBlobResults res;
        kfBlobAnalysis(img, p, res);
        auto& scene = res.connectedBlobs();
        scene.setFilter(kcBlob::eColor, 1, 1, false);
        std::vector<kcBlob*> dots = scene.allBlobs(true);
        ASSERT_EQ(dots.size(), 1u);
        const double truth = std::numbers::pi * (d.r * d.r - d.hole * d.hole);
        EXPECT_NEAR(dots[0]->area(), truth, 0.005 * truth);
        EXPECT_NEAR(dots[0]->centerOfMass().x(), d.cx, 0.01);
        EXPECT_NEAR(dots[0]->centerOfMass().y(), d.cy, 0.01);
        EXPECT_LT(dots[0]->elongation(), 1.02);
        if (d.hole > 0) {  // the hole, of colour 0, covers what the ring does not
          ASSERT_EQ(dots[0]->children().size(), 1u);
          const kcBlob& h = *dots[0]->children()[0];
          EXPECT_NEAR(h.area(), std::numbers::pi * d.hole * d.hole,
                      0.01 * std::numbers::pi * d.hole * d.hole);
          EXPECT_NEAR(h.centerOfMass().x(), d.cx, 0.01);
          EXPECT_NEAR(h.centerOfMass().y(), d.cy, 0.01);
        }
        // What one blob takes from a pel its neighbour gives up: the areas add up to the window.
        double total = 0.0;
        for (const kcBlob* b : scene.allBlobs(false)) total += b->area();
        EXPECT_NEAR(total, 96.0 * 90.0, 1e-9);
        // The hard run at the band's middle is a biased, whole-pel area.
        kcBlobParams hp = p;
        hp.setSegmentationHardThresh((p.thresh() + p.hiThresh()) / 2, p.invert());
        kfBlobAnalysis(img, hp, res);
        res.connectedBlobs().setFilter(kcBlob::eColor, 1, 1, false);
        std::vector<kcBlob*> hd = res.connectedBlobs().allBlobs(true);
        ASSERT_EQ(hd.size(), 1u);
        EXPECT_EQ(hd[0]->area(), std::floor(hd[0]->area()));
        EXPECT_NEAR(hd[0]->area(), truth, 0.05 * truth);
      }
    }
}

TEST(BlobAnalysis, RunLengthImageHoldsTheWeightLevels) {
  // A horizontal ramp: pel value = column.
  Img ramp(256, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 256; ++x) ramp.rowPointer(y)[x] = std::uint8_t(x);
  ramp.offset(5, 7);
  kcBlobParams p;
  p.setSegmentationSoftThresh(100, 170, 6, false);
  p.keepRLE(true);
  kcBlobResults res;
  kfBlobAnalysis(ramp, p, res);
  ASSERT_FALSE(res.rle().isDegenerate());
  EXPECT_EQ(res.rle().offsetX(), 5);
  EXPECT_EQ(res.rle().offsetY(), 7);
  Img lv = res.rle().image();
  auto level = [&](int v) { return int(lv.pel(5 + v, 7)); };
  EXPECT_EQ(level(0), 0);
  EXPECT_EQ(level(100), 0);
  EXPECT_EQ(level(105), 1);  // 5/70 * 7 = 0.5 rounds up
  EXPECT_EQ(level(135), 4);  // the middle of the band: weight 0.5 is segmented
  EXPECT_EQ(level(169), 7);
  EXPECT_EQ(level(170), 7);
  EXPECT_EQ(level(255), 7);
  for (int v = 1; v < 256; ++v) EXPECT_GE(level(v), level(v - 1));
  // The middle of the band divides the two sides.
  std::vector<kcBlob*> all = res.connectedBlobs().allBlobs(false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->color(), 0);
  EXPECT_EQ(all[1]->pelBoundingBox().x(), 5 + 135);
  // Inverted: the levels turn round.
  p.setSegmentationSoftThresh(100, 170, 6, true);
  kfBlobAnalysis(ramp, p, res);
  lv = res.rle().image();
  EXPECT_EQ(level(0), 7);
  EXPECT_EQ(level(255), 0);
  // Hard segmentation: 0 and 1; without keepRLE no image.
  kcBlobParams h = hard(99);
  h.keepRLE(true);
  kfBlobAnalysis(ramp, h, res);
  lv = res.rle().image();
  EXPECT_EQ(level(99), 0);
  EXPECT_EQ(level(100), 1);
  kfBlobAnalysis(ramp, hard(99), res);
  EXPECT_TRUE(res.rle().isDegenerate());
}

// The run-length image is made from the runs and the partial pels: against a plain encode
// of every pel's level (its band weight quantised to the nearest level, halves up; the
// full level of its blob's side where the clean-up changed its side), in a window at an
// offset, over several words of width.
TEST(BlobAnalysis, RunLengthImageMatchesAPlainEncodeOfTheLevels) {
  const unsigned seed = 99;
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " trial " << trial);
    const int w = 1 + int(rng() % 140), h = 1 + int(rng() % 15);
    const bool soft = trial % 3 != 0, invert = trial % 2, cleanup = trial % 4 >= 2;
    Img big(w + 5, h + 4);
    for (int y = 0; y < h + 4; ++y)
      for (int x = 0; x < w + 5; ++x) {
        const int block = int((x / 7 + 3 * (y / 3)) * 2654435761u >> 7) % 3;
        big.rowPointer(y)[x] = std::uint8_t(std::clamp(40 + 85 * block + int(rng() % 41) - 20, 0, 255));
      }
    Img img = big;
    img.window(3, 2, w, h);
    img.offset(10, 20);
    const int lo = 80 + int(rng() % 40), hi = lo + 2 + int(rng() % 60), t = 60 + int(rng() % 120);
    const int softness = soft ? int(rng() % 8) : 0, top = softness + 1;
    kcBlobParams p;
    if (soft)
      p.setSegmentationSoftThresh(lo, hi, softness, invert);
    else
      p.setSegmentationHardThresh(t, invert);
    p.keepRLE(true);
    if (cleanup) {
      p.connectivityCleanup(kcBlobParams::eCleanupBoth);
      p.connectivityMinPels(4);
    }
    kcBlobResults res;
    kfBlobAnalysis(img, p, res);
    std::vector<int> colour(std::size_t(w) * h, -1);
    for (const kcBlob* b : res.connectedBlobs().allBlobs(false))
      for (const kcBlobRun& r : b->runs())
        for (int x = r.x0; x < r.x1; ++x) colour[std::size_t(r.y - 20) * w + (x - 10)] = b->color();
    Img levels(w, h);
    levels.offset(10, 20);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int v = img.rowPointer(y)[x];
        int level, side;
        if (soft) {
          level = v <= lo ? 0 : v >= hi ? top : ((v - lo) * 2 * top + (hi - lo)) / (2 * (hi - lo));
          const double weight = v <= lo ? 0.0 : v >= hi ? 1.0 : double(v - lo) / (hi - lo);
          side = invert ? 1.0 - weight >= 0.5 : weight >= 0.5;
          if (invert) level = top - level;
        } else {
          side = level = invert ? v <= t : v > t;
        }
        const int c = colour[std::size_t(y) * w + x];
        ASSERT_GE(c, 0);
        if (c != side) level = c ? top : 0;
        levels.rowPointer(y)[x] = std::uint8_t(level);
      }
    kcRLEBuffer plain;
    plain.encode(levels);
    EXPECT_EQ(res.rle(), plain);
  }
}

TEST(BlobAnalysis, InvertSegmentsTheDarkSide) {
  Img img = fromArt({".....", ".###.", ".#.#.", ".###.", "....."});
  kcBlobResults res;
  kfBlobAnalysis(img, hard(50, true), res);  // pel <= 50 is the segmented side
  std::vector<kcBlob*> all = res.connectedBlobs().allBlobs(false);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->color(), 1);  // the dark surround
  EXPECT_EQ(all[0]->area(), 16);
  EXPECT_EQ(all[1]->color(), 0);  // the bright ring, now the other side
  EXPECT_EQ(all[2]->color(), 1);  // the dark centre
  EXPECT_EQ(all[2]->parent(), all[1]);
}

// ---- morphology and clean-up ----

TEST(BlobAnalysis, ErosionSplitsSquaresTouchingAtACorner) {
  std::vector<std::string> art(16, std::string(16, '.'));
  for (int y = 2; y < 8; ++y)
    for (int x = 2; x < 8; ++x) {
      art[y][x] = '#';
      art[y + 6][x + 6] = '#';
    }
  auto squares = [&](const std::vector<int>& ops) {
    kcBlobParams p = hard();
    p.morph(ops);
    kcBlobResults res;
    kfBlobAnalysis(fromArt(art), p, res);
    auto& scene = res.connectedBlobs();
    scene.setFilter(kcBlob::eColor, 1, 1, false);
    std::vector<double> areas;
    for (const kcBlob* b : scene.allBlobs(true)) areas.push_back(b->area());
    return areas;
  };
  EXPECT_EQ(squares({}), std::vector<double>({72}));  // 8-connected at the corner
  EXPECT_EQ(squares({2}), std::vector<double>({16, 16}));
  EXPECT_EQ(squares({2, 2}), std::vector<double>({4, 4}));
  EXPECT_EQ(squares({kcBlobParams::eMorphOpen}), std::vector<double>({72}));  // the corner grows back
  EXPECT_EQ(squares({kcBlobParams::eMorphDilate}), std::vector<double>({64 + 64 - 4}));
}

// With the band 0..255 and 255 steps the run-length image holds the morphology's output
// grey value for grey value: the vector kernels against a plain 3 x 3 reference.
TEST(BlobAnalysis, GreyMorphologyMatchesAPlainReference) {
  const unsigned seed = 77;
  std::mt19937 rng(seed);
  auto reference = [](std::vector<int> g, int w, int h, bool minimum) {
    std::vector<int> out(g.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int v = g[y * w + x];
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            v = minimum ? std::min(v, g[ny * w + nx]) : std::max(v, g[ny * w + nx]);
          }
        out[y * w + x] = v;
      }
    return out;
  };
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " trial " << trial);
    const int w = 1 + int(rng() % 45), h = 1 + int(rng() % 20);
    const bool invert = rng() % 2;
    std::vector<int> ops;
    for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) ops.push_back(1 + int(rng() % 4));
    Img img(w, h);
    std::vector<int> g(std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img.rowPointer(y)[x] = std::uint8_t(g[y * w + x] = int(rng() % 256));
    // Erosion of the segmented side: the minimum of the grey values, or of their
    // complement under invert (the maximum of the grey values).
    for (int op : ops) {
      const bool erodeFirst = op == kcBlobParams::eMorphErode || op == kcBlobParams::eMorphOpen;
      g = reference(g, w, h, erodeFirst != invert);
      if (op >= kcBlobParams::eMorphOpen) g = reference(g, w, h, erodeFirst == invert);
    }
    kcBlobParams p;
    p.setSegmentationSoftThresh(0, 255, 254, invert);
    p.morph(ops);
    p.keepRLE(true);
    kcBlobResults res;
    kfBlobAnalysis(img, p, res);
    Img lv = res.rle().image();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(int(lv.rowPointer(y)[x]), invert ? 255 - g[y * w + x] : g[y * w + x]) << x << "," << y;
  }
}

// Hard segmentation takes its morphology on class bits, a word of 64 pels at a time:
// against thresholding the plain grey morphology, on windows up to three words wide, with
// the window border taking no part, and with a clean-up before and after.
TEST(BlobAnalysis, HardMorphologyOnBitsMatchesAPlainReference) {
  const unsigned seed = 78;
  std::mt19937 rng(seed);
  auto pick = [](const std::vector<int>& g, int w, int h, bool minimum) {
    std::vector<int> out(g.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int v = g[y * w + x];
        for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny)
          for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx)
            v = minimum ? std::min(v, g[ny * w + nx]) : std::max(v, g[ny * w + nx]);
        out[y * w + x] = v;
      }
    return out;
  };
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " trial " << trial);
    const int w = 1 + int(rng() % 150), h = 1 + int(rng() % 12), t = 2 + int(rng() % 250);
    const bool invert = rng() % 2;
    std::vector<int> ops;
    for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) ops.push_back(1 + int(rng() % 4));
    Img img(w, h);
    std::vector<int> g(std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img.rowPointer(y)[x] = std::uint8_t(g[y * w + x] = int(rng() % 256));
    for (int op : ops) {
      const bool erodeFirst = op == kcBlobParams::eMorphErode || op == kcBlobParams::eMorphOpen;
      g = pick(g, w, h, erodeFirst != invert);
      if (op >= kcBlobParams::eMorphOpen) g = pick(g, w, h, erodeFirst == invert);
    }
    kcBlobParams p;
    p.setSegmentationHardThresh(t, invert);
    p.morph(ops);
    p.keepRLE(true);
    kcBlobResults res;
    kfBlobAnalysis(img, p, res);
    Img lv = res.rle().image();
    int segmented = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int expect = invert ? g[y * w + x] <= t : g[y * w + x] > t;
        segmented += expect;
        ASSERT_EQ(int(lv.rowPointer(y)[x]), expect) << x << "," << y;
      }
    int pels = 0;
    for (const kcBlob* b : res.connectedBlobs().allBlobs(false)) pels += b->color() == 1 ? b->pelCount() : 0;
    EXPECT_EQ(pels, segmented);
    // With a clean-up before and after: the same blobs as grey morphology on a soft band
    // whose half-weight level is the threshold (the clean-up writes full weights there).
    p.connectivityCleanup(kcBlobParams::eCleanupBoth);
    p.connectivityMinPels(3);
    kcBlobParams q = p;
    q.setSegmentationSoftThresh(invert ? t - 2 : t - 1, invert ? t + 2 : t + 3, 2, invert);
    kfBlobAnalysis(img, p, res);
    kcBlobResults ref;
    kfBlobAnalysis(img, q, ref);
    ASSERT_EQ(res.numBlobs(), ref.numBlobs());
    for (int i = 0; i < res.numBlobs(); ++i) {
      EXPECT_EQ(res.blob(i)->color(), ref.blob(i)->color());
      const auto a = res.blob(i)->runs(), b = ref.blob(i)->runs();
      EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "blob " << i;
    }
  }
}

TEST(BlobAnalysis, CleanupMergesSmallBlobsIntoTheirSurroundings) {
  // A 10 x 10 tile with a 2 x 2 hole, a 3-pel speck on the ground, a 2-pel notch at
  // the border and a big dark hole (5 x 4) in a second tile.
  std::vector<std::string> art(20, std::string(30, '.'));
  for (int y = 2; y < 12; ++y)
    for (int x = 2; x < 12; ++x) art[y][x] = '#';
  art[5][5] = art[5][6] = art[6][5] = art[6][6] = '.';
  art[15][3] = art[15][4] = art[16][3] = '#';
  art[0][20] = art[0][21] = '#';
  for (int y = 2; y < 14; ++y)
    for (int x = 15; x < 28; ++x) art[y][x] = (y >= 5 && y < 9 && x >= 18 && x < 23) ? '.' : '#';
  auto run = [&](int mode, int minPels, bool rle) {
    kcBlobParams p = hard();
    p.connectivityCleanup(mode);
    p.connectivityMinPels(minPels);
    p.keepRLE(rle);
    auto res = std::make_unique<kcBlobResults>();
    kfBlobAnalysis(fromArt(art), p, *res);
    return res;
  };
  auto count = [](const kcBlobResults& r, int color) {
    int n = 0;
    for (const kcBlob* b : r.connectedBlobs().allBlobs(false)) n += b->color() == color;
    return n;
  };
  auto none = run(0, 16, false);
  EXPECT_EQ(count(*none, 1), 4);  // tile, speck, notch, second tile
  EXPECT_EQ(count(*none, 0), 3);  // ground, small hole, big hole

  auto fgOnly = run(1, 16, false);
  EXPECT_EQ(count(*fgOnly, 1), 2);  // speck and notch gone
  EXPECT_EQ(count(*fgOnly, 0), 3);  // the small hole stays

  auto both = run(2, 16, true);
  EXPECT_EQ(count(*both, 1), 2);
  EXPECT_EQ(count(*both, 0), 2);  // ground and the big hole
  std::vector<kcBlob*> all = both->connectedBlobs().allBlobs(false);
  const kcBlob* ground = all[0];
  EXPECT_EQ(ground->area(), 600 - 100 - 12 * 13);
  const kcBlob* tile = nullptr;
  for (const kcBlob* b : all)
    if (b->color() == 1 && b->pelBoundingBox().x() == 2) tile = b;
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(tile->area(), 100);
  EXPECT_TRUE(tile->children().empty());
  EXPECT_EQ(chainArea(*tile), 100);
  EXPECT_EQ(tile->measure(kcBlob::eEnclosed), 1);
  // The segmented image shows the clean-up.
  Img lv = both->rle().image();
  EXPECT_EQ(lv.pel(5, 5), 1);
  EXPECT_EQ(lv.pel(3, 15), 0);
  EXPECT_EQ(lv.pel(20, 0), 0);
  EXPECT_EQ(lv.pel(20, 6), 0);
}

TEST(BlobAnalysis, CleanupRemovesAHoleWithItsContents) {
  // A small dark hole holding a bright speck: both become part of the tile.
  std::vector<std::string> art = {"..........", ".########.", ".#......#.", ".#......#.",
                                  ".#..##..#.", ".#......#.", ".########.", ".........."};
  // The hole is 6 x 4 = 24 pels minus the speck's 2.
  kcBlobParams p = hard();
  p.connectivityCleanup(2);
  p.connectivityMinPels(23);
  kcBlobResults res;
  kfBlobAnalysis(fromArt(art), p, res);
  std::vector<kcBlob*> all = res.connectedBlobs().allBlobs(false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->area(), 48);
  EXPECT_TRUE(all[1]->children().empty());
  // A whole window never changes colour for lack of surroundings.
  kfBlobAnalysis(fromArt({"##", "##"}), p, res);
  ASSERT_EQ(res.numBlobs(), 1);
  EXPECT_EQ(res.blob(0)->color(), 1);
}

// ---- the scene: filters, sort, images ----

TEST(BlobScene, FiltersAccumulateAndSortOrders) {
  // Squares of sides 1..5 on a dark ground, left to right; the 4 has a hole.
  std::vector<std::string> art(8, std::string(30, '.'));
  int x = 1;
  for (int s = 1; s <= 5; ++s) {
    for (int y = 1; y < 1 + s; ++y)
      for (int i = 0; i < s; ++i) art[y][x + i] = '#';
    x += s + 1;
  }
  art[2][11] = '.';  // a hole in the 4 x 4 square (columns 10..13)
  kcBlobResults res;
  kfBlobAnalysis(fromArt(art), hard(), res);
  kcBlobSceneDescription& scene = res.connectedBlobs();
  auto areas = [&]() {
    std::vector<double> a;
    for (const kcBlob* b : scene.allBlobs(true)) a.push_back(b->area());
    return a;
  };
  EXPECT_EQ(scene.numBlobs(), 7);
  scene.setFilter(kcBlob::eColor, 1, 1, false);
  EXPECT_EQ(areas(), std::vector<double>({1, 4, 9, 15, 25}));
  scene.setFilter(kcBlob::eArea, 4, 15, false);
  EXPECT_EQ(areas(), std::vector<double>({4, 9, 15}));
  scene.setFilter(kcBlob::eArea, 9, 9, true);  // and not 9
  EXPECT_EQ(areas(), std::vector<double>({4, 15}));
  scene.setSort(kcBlob::eArea, kcBlobSceneDescription::eDescending);
  EXPECT_EQ(areas(), std::vector<double>({15, 4}));
  scene.clearFilters();
  scene.setFilter(kcBlob::eNumHoles, 1, 1e10, false);
  ASSERT_EQ(areas().size(), 2u);  // the ground and the square with a hole
  scene.clearFilters();
  scene.setFilter(kcBlob::eColor, 1, 1, false);
  scene.setSort(kcBlob::eBoundLeft, kcBlobSceneDescription::eDescending);
  EXPECT_EQ(areas(), std::vector<double>({25, 15, 9, 4, 1}));
  scene.setSort(kcBlob::eArea, kcBlobSceneDescription::eAscending);
  EXPECT_EQ(areas(), std::vector<double>({1, 4, 9, 15, 25}));
  scene.setSort(kcBlob::eArea, 0);  // order 0: the largest first
  EXPECT_EQ(areas(), std::vector<double>({25, 15, 9, 4, 1}));
  scene.disableSort();
  scene.setFilter(kcBlob::eArea, 9, 30, false);
  EXPECT_EQ(areas(), std::vector<double>({9, 15, 25}));
  EXPECT_EQ(scene.allBlobs(false).size(), 7u);  // filters ignored
  // A copy is an independent view of the same blobs.
  kcBlobSceneDescription copy = scene;
  copy.clearFilters();
  EXPECT_EQ(copy.allBlobs(true).size(), 7u);
  EXPECT_EQ(areas().size(), 3u);
  EXPECT_EQ(copy.allBlobs(true)[0], scene.allBlobs(false)[0]);
  EXPECT_THROW(scene.setFilter(kcBlob::eNumMeasures, 0, 1, false), kcBadArgument);
  EXPECT_THROW(scene.setSort(kcBlob::eArea, 2), kcBadArgument);
  EXPECT_THROW(res.blob(7), kcBadArgument);
  // Moving the results keeps the blobs where they are.
  kcBlob* first = res.blob(0);
  kcBlobResults moved = std::move(res);
  EXPECT_EQ(moved.blob(0), first);
  EXPECT_EQ(moved.connectedBlobs().allBlobs(true).size(), 3u);
  // A new analysis resets the filters.
  kfBlobAnalysis(fromArt(art), hard(), moved);
  EXPECT_EQ(moved.connectedBlobs().allBlobs(true).size(), 7u);
}

TEST(BlobScene, MakeImageRendersTheListedBlobs) {
  Img img = fromArt({".......", ".###...", ".#.#.#.", ".###...", "......."}, 10, 20);
  img.clientFromImageXform(kcXform<2>(kcMatrix<2>(), {1, 2}));
  kcBlobResults res;
  kfBlobAnalysis(img, hard(), res);
  auto& scene = res.connectedBlobs();
  scene.setFilter(kcBlob::eColor, 1, 1, false);
  scene.setFilter(kcBlob::eArea, 2, 100, false);  // the ring only
  Img out = scene.makeImage(true, 7);
  ASSERT_TRUE(out.isBound());
  EXPECT_EQ(out.window(), img.window());
  EXPECT_EQ(out.clientFromImageXform(), img.clientFromImageXform());
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      const bool ring = img.rowPointer(y)[x] == 200 && !(x == 5 && y == 2);
      EXPECT_EQ(out.rowPointer(y)[x], ring ? 1 : 7) << x << "," << y;
    }
  Img every = scene.makeImage(false, 0);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(every.rowPointer(y)[x], 1);
}

// ---- edge cases ----

TEST(BlobAnalysis, TinyAndConstantImages) {
  Img one(1, 1);
  one.offset(3, 4);
  one.pel(3, 4, 200);
  kcBlobResults res;
  kfBlobAnalysis(one, hard(), res);
  ASSERT_EQ(res.numBlobs(), 1);
  const kcBlob& b = *res.blob(0);
  EXPECT_EQ(b.color(), 1);
  EXPECT_EQ(b.area(), 1);
  EXPECT_EQ(b.centerOfMass(), kcVector<2>(3.5, 4.5));
  EXPECT_EQ(b.touchesBorder(), true);
  EXPECT_EQ(b.parent(), nullptr);
  EXPECT_EQ(b.chainCode(), (std::vector<std::uint8_t>{0, 2, 1, 3, 4}));
  EXPECT_DOUBLE_EQ(b.elongation(), 1.0);
  EXPECT_DOUBLE_EQ(b.aspectPrincipal(false), 1.0);
  kcBlobParams p;
  p.setSegmentationSoftThresh(0, 255, 6, false);
  kfBlobAnalysis(one, p, res);
  ASSERT_EQ(res.numBlobs(), 1);

  for (int v : {0, 255}) {
    Img flat(37, 23);
    kfPelSet(flat, std::uint8_t(v));
    kcBlobParams q = hard();
    q.morph({2, 2});
    q.connectivityCleanup(2);
    q.connectivityMinPels(10000);
    kfBlobAnalysis(flat, q, res);
    ASSERT_EQ(res.numBlobs(), 1);
    EXPECT_EQ(res.blob(0)->color(), v > 128 ? 1 : 0);
    EXPECT_EQ(res.blob(0)->area(), 37 * 23);
    EXPECT_DOUBLE_EQ(chainArea(*res.blob(0)), 37 * 23);
  }

  Img empty(0, 0);
  kfBlobAnalysis(empty, hard(), res);
  EXPECT_EQ(res.numBlobs(), 0);
  EXPECT_FALSE(res.connectedBlobs().makeImage(true, 0).isBound());
  kcPelBuffer_const<std::uint8_t> unbound;
  EXPECT_THROW(kfBlobAnalysis(unbound, hard(), res), kcPel::UnboundWindow);
}

// ---- against a plain flood-fill reference on random images ----

namespace {

struct RefComp {
  int color = 0, pels = 0;
  bool border = false;
  int l = 1 << 30, r = -1, t = 1 << 30, b = -1;
  double sx = 0, sy = 0;
};

// Labels every pel by breadth-first flood fill: 8-neighbours for colour 1, 4 for colour 0.
std::vector<int> refLabel(const Img& img, int thr, std::vector<RefComp>& comps) {
  const int w = img.width(), h = img.height();
  std::vector<int> lab(std::size_t(w) * h, -1);
  auto col = [&](int x, int y) { return img.rowPointer(y)[x] > thr ? 1 : 0; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (lab[y * w + x] >= 0) continue;
      const int id = int(comps.size());
      comps.emplace_back();
      RefComp& c = comps.back();
      c.color = col(x, y);
      std::deque<std::pair<int, int>> q{{x, y}};
      lab[y * w + x] = id;
      while (!q.empty()) {
        auto [px, py] = q.front();
        q.pop_front();
        ++c.pels;
        c.sx += px + 0.5;
        c.sy += py + 0.5;
        c.l = std::min(c.l, px);
        c.r = std::max(c.r, px + 1);
        c.t = std::min(c.t, py);
        c.b = std::max(c.b, py + 1);
        if (px == 0 || py == 0 || px == w - 1 || py == h - 1) c.border = true;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            if ((dx == 0 && dy == 0) || (c.color == 0 && dx != 0 && dy != 0)) continue;
            const int nx = px + dx, ny = py + dy;
            if (nx < 0 || ny < 0 || nx >= w || ny >= h || lab[ny * w + nx] >= 0 || col(nx, ny) != c.color)
              continue;
            lab[ny * w + nx] = id;
            q.emplace_back(nx, ny);
          }
      }
    }
  return lab;
}

}  // namespace

TEST(BlobAnalysis, MatchesAFloodFillReferenceOnRandomImages) {
  const unsigned seed = 20240611;
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " trial " << trial);
    const int w = 1 + int(rng() % 40), h = 1 + int(rng() % 30);
    const double density = 0.2 + 0.6 * (rng() % 100) / 100.0;
    Img img(w, h);
    std::bernoulli_distribution on(density);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img.rowPointer(y)[x] = on(rng) ? 200 : 50;
    std::vector<RefComp> ref;
    std::vector<int> lab = refLabel(img, 128, ref);
    kcBlobResults res;
    kfBlobAnalysis(img, hard(), res);
    ASSERT_EQ(res.numBlobs(), int(ref.size()));
    // Both number components in raster order of their first pel.
    for (int i = 0; i < res.numBlobs(); ++i) {
      const kcBlob& b = *res.blob(i);
      const RefComp& c = ref[i];
      ASSERT_EQ(b.color(), c.color);
      ASSERT_EQ(b.pelCount(), c.pels);
      EXPECT_EQ(b.area(), c.pels);
      EXPECT_EQ(b.touchesBorder(), c.border);
      EXPECT_EQ(b.pelBoundingBox(), kcPelRect(c.l, c.t, c.r - c.l, c.b - c.t));
      EXPECT_NEAR(b.centerOfMass().x(), c.sx / c.pels, 1e-9);
      EXPECT_NEAR(b.centerOfMass().y(), c.sy / c.pels, 1e-9);
      int runPels = 0;
      for (const kcBlobRun& r : b.runs())
        for (int x = r.x0; x < r.x1; ++x) {
          EXPECT_EQ(lab[r.y * w + x], i);
          ++runPels;
        }
      EXPECT_EQ(runPels, c.pels);
      // The parent is the one neighbour of the other colour whose box is larger; every
      // other neighbour lies inside the blob's box.
      std::vector<int> nbs;
      for (const kcBlobRun& r : b.runs())
        for (int x = r.x0; x < r.x1; ++x) {
          const int nx[4] = {x - 1, x + 1, x, x}, ny[4] = {r.y, r.y, r.y - 1, r.y + 1};
          for (int k = 0; k < 4; ++k)
            if (nx[k] >= 0 && ny[k] >= 0 && nx[k] < w && ny[k] < h && lab[ny[k] * w + nx[k]] != i)
              nbs.push_back(lab[ny[k] * w + nx[k]]);
        }
      std::sort(nbs.begin(), nbs.end());
      nbs.erase(std::unique(nbs.begin(), nbs.end()), nbs.end());
      int outer = -1, inner = 0, outers = 0;
      for (int n : nbs) {
        ASSERT_NE(ref[n].color, c.color);
        const bool inside = ref[n].l > c.l && ref[n].r < c.r && ref[n].t > c.t && ref[n].b < c.b;
        if (inside) {
          ++inner;
          EXPECT_EQ(res.blob(n)->parent(), &b);
        } else {
          outer = n;
          ++outers;
        }
      }
      EXPECT_EQ(inner, int(b.children().size()));
      if (c.border) {
        EXPECT_EQ(b.parent(), nullptr);
      } else {
        ASSERT_NE(b.parent(), nullptr);
        EXPECT_EQ(outers, 1);
        EXPECT_EQ(b.parent()->label(), outer);
      }
      // The outer boundary encloses the blob and everything inside it.
      EXPECT_DOUBLE_EQ(chainArea(b), enclosedPels(b));
    }
  }
}

// A plate-sized image: every dot found with its centre; the time is printed, not judged.
TEST(BlobAnalysis, LargeImageWithManyDots) {
  const int w = 2560, h = 2048, pitch = 50;
  Img img(w, h);
  kfPelSet(img, std::uint8_t(40));
  int dots = 0;
  for (int cy = pitch / 2; cy + pitch / 2 <= h; cy += pitch)
    for (int cx = pitch / 2; cx + pitch / 2 <= w; cx += pitch) {
      ++dots;
      // A soft edge one pel wide, symmetric about the centre.
      for (int y = cy - 12; y < cy + 12; ++y)
        for (int x = cx - 12; x < cx + 12; ++x) {
          const double d = std::hypot(x - cx + 0.5, y - cy + 0.5);
          img.rowPointer(y)[x] = std::uint8_t(40 + std::lround(170 * std::clamp(10.5 - d, 0.0, 1.0)));
        }
    }
  // A band as wide as the contrast (band weights) and a narrow one (coverage weights).
  for (const int half : {85, 10}) {
    kcBlobParams p;
    p.setSegmentationSoftThresh(125 - half, 125 + half, 6, false);
    kcBlobResults res;
    const auto t0 = std::chrono::steady_clock::now();
    kfBlobAnalysis(img, p, res);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "[ info ] " << w << "x" << h << " with " << dots << " dots, band +-" << half << ": " << ms
              << " ms\n";
    auto& scene = res.connectedBlobs();
    scene.setFilter(kcBlob::eColor, 1, 1, false);
    scene.setFilter(kcBlob::eTouchesBorder, 0, 0, false);
    std::vector<kcBlob*> found = scene.allBlobs(true);
    ASSERT_EQ(int(found.size()), dots);
    for (const kcBlob* b : found) {
      const double fx = b->centerOfMass().x() / pitch, fy = b->centerOfMass().y() / pitch;
      EXPECT_NEAR(fx - std::floor(fx), 0.5, 1e-9);
      EXPECT_NEAR(fy - std::floor(fy), 0.5, 1e-9);
    }
  }
}

// A blob without interior pels, or with a contrast hardly wider than the band, keeps the
// band weights: then a lone blob's area is the sum of the band weights around it.
TEST(BlobAnalysis, SoftSegmentationFallsBackToBandWeights) {
  // Five pels, none with all eight neighbours in the blob: four at 200 (weight 1), one at
  // 130 (weight 0.75); a pel at 120 next to it gives the blob its weight 0.25.
  Img img = fromArt({"........", "..##....", "..##....", "........", "........"});
  img.pel(4, 1, 130);
  img.pel(5, 1, 120);
  kcBlobParams p;
  p.setSegmentationSoftThresh(115, 135, 6, false);
  kcBlobResults res;
  kfBlobAnalysis(img, p, res);
  ASSERT_EQ(res.numBlobs(), 2);
  const kcBlob& dot = *res.blob(1);
  EXPECT_EQ(dot.pelCount(), 5);
  EXPECT_DOUBLE_EQ(dot.area(), 5.0);
  EXPECT_NEAR(dot.centerOfMass().x(), (4 * 3.0 + 0.75 * 4.5 + 0.25 * 5.5) / 5.0, 1e-12);
  EXPECT_NEAR(dot.centerOfMass().y(), (2 * 1.5 + 2 * 2.5 + 1.5) / 5.0, 1e-12);
  // The box measures take the pel that hands it a part; the own pels' box does not.
  EXPECT_EQ(dot.measure(kcBlob::eBoundRight), 6);
  EXPECT_EQ(dot.pelBoundingBox().right(), 5);

  // A box, 152 on 98, band 100..150: the contrast of 54 is not more than 1.1 band widths,
  // and the area is the sum of the band weights. With 160 on 90 (contrast 70) the box
  // takes coverage weights from those levels.
  for (const int contrast : {54, 70}) {
    SCOPED_TRACE(testing::Message() << "contrast " << contrast);
    const int ground = 125 - contrast / 2;
    Img sq(40, 40);
    double bandSum = 0.0, coverSum = 0.0;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        // A 16.6 x 14.3 box from (11.7, 12.2), anti-aliased.
        auto ramp = [](double d) { return std::clamp(0.5 + d, 0.0, 1.0); };
        const double c =
            ramp(std::min(x + 0.5 - 11.7, 28.3 - x - 0.5)) * ramp(std::min(y + 0.5 - 12.2, 26.5 - y - 0.5));
        const int v = int(std::lround(ground + contrast * c));
        sq.rowPointer(y)[x] = std::uint8_t(v);
        bandSum += std::clamp((v - 100) / 50.0, 0.0, 1.0);
        coverSum += double(v - ground) / contrast;
      }
    kcBlobParams q;
    q.setSegmentationSoftThresh(100, 150, 6, false);
    kfBlobAnalysis(sq, q, res);
    ASSERT_EQ(res.numBlobs(), 2);
    EXPECT_NEAR(res.blob(1)->area(), contrast == 54 ? bandSum : coverSum, 1e-9);
    EXPECT_NEAR(res.blob(1)->area(), 16.6 * 14.3, 1.0);
  }
}

// ---- soft segmentation of rendered dot grids ----

namespace {

// One rendered plate: dots of diameter pitch / 2 (pixels) under an affine pose.
struct GridCase {
  double pitch, rotDeg, aspect, shear;
  bool darkDots;
  double blur, noise;
  double gradient = 0.0, vignetting = 0.0;
};

struct GridStats {
  int dots = 0, missed = 0;
  double rms = 0.0;                      // centre error against the truth, pixels
  double areaMean = 0.0, areaMax = 0.0;  // relative area error: mean, largest magnitude
  double fillMin = 9.0, fillMax = 0.0;   // area / (box width x box height)
  int boxNarrower = 0;                   // box measures narrower than the own pels' box
};

// Segments the plate with a band of +-10 grey levels around the middle (dots segmented
// with invert when dark) and compares every dot that lies inside the image with a margin
// to the truth.
GridStats measureGrid(const GridCase& g) {
  kcDotGridOptions o;
  o.width = g.pitch > 30 ? 640 : 320;
  o.height = g.pitch > 30 ? 512 : 256;
  o.pitchX = o.pitchY = 10.0;
  o.diameter = 5.0;
  o.pose.scale = g.pitch / 10.0;
  o.pose.rotationDeg = g.rotDeg;
  o.pose.aspect = g.aspect;
  o.pose.shear = g.shear;
  o.cols = int(1.6 * o.width / g.pitch);
  o.rows = int(1.6 * o.height / g.pitch);
  o.marker = false;
  o.dotLevel = g.darkDots ? 30 : 220;
  o.plateLevel = g.darkDots ? 220 : 30;
  o.degrade.blurSigma = g.blur;
  o.degrade.noiseSigma = g.noise;
  o.degrade.gradient = {g.gradient, 0.0};
  o.degrade.vignetting = g.vignetting;
  o.degrade.seed = 7;
  kcDotGridTruth truth;
  const Img img = kfRenderDotGrid(o, &truth);
  kcBlobParams p;
  p.setSegmentationSoftThresh(115, 135, 6, g.darkDots);
  kcBlobResults res;
  kfBlobAnalysis(img, p, res);
  auto& scene = res.connectedBlobs();
  scene.setFilter(kcBlob::eColor, 1, 1, false);
  scene.setFilter(kcBlob::eTouchesBorder, 0, 0, false);
  const std::vector<kcBlob*> blobs = scene.allBlobs(true);
  const double margin = 0.6 * g.pitch;
  GridStats st;
  double se = 0.0;
  for (const kcDotTruth& d : truth.dots) {
    const kcVector<2> c = d.image;
    if (!d.inside || c.x() < margin || c.y() < margin || c.x() > o.width - margin ||
        c.y() > o.height - margin)
      continue;
    const kcBlob* best = nullptr;
    double e = 1e9;
    for (const kcBlob* b : blobs) {
      const double eb = (b->centerOfMass() - c).length();
      if (eb < e) {
        e = eb;
        best = b;
      }
    }
    if (!best || e > 1.0) {
      ++st.missed;
      continue;
    }
    ++st.dots;
    se += e * e;
    const double det = std::fabs(truth.camera.homography().jacobian(d.plate).determinant());
    const double rel = best->area() / (std::numbers::pi * 25.0 / 4.0 * det) - 1.0;
    st.areaMean += rel;
    st.areaMax = std::max(st.areaMax, std::fabs(rel));
    const double fill =
        best->area() / (best->measure(kcBlob::eBoundWidth) * best->measure(kcBlob::eBoundHeight));
    st.fillMin = std::min(st.fillMin, fill);
    st.fillMax = std::max(st.fillMax, fill);
    st.boxNarrower += best->measure(kcBlob::eBoundWidth) < best->pelBoundingBox().width() ||
                      best->measure(kcBlob::eBoundHeight) < best->pelBoundingBox().height();
  }
  if (st.dots > 0) {
    st.rms = std::sqrt(se / st.dots);
    st.areaMean /= st.dots;
  }
  return st;
}

}  // namespace

// Dot centres, areas and fill ratios from a band of +-10 grey levels on a contrast of 190
// levels. Rows give their own limits where a target cannot hold: a 6-pixel dot blurred
// with sigma 1 or more has no flat interior, so its own level falls short of the dot's
// grey and the area comes out several percent large; a centre of mass over a blurred edge
// collects the noise of every pel the edge spreads over (about 0.05 px for 6- to 8-pixel
// dots at blur 1 and noise 8); and at noise 8 the box of a 6-pixel dot now and then
// misses or takes a fringe row by the noise (fill 0.54 .. 0.87). The figures are printed.
TEST(BlobAnalysis, SoftSegmentationOfRenderedDotGridsMeetsTheTargets) {
  struct Row {
    GridCase g;
    double rms;       // largest RMS centre error
    double areaMean;  // largest mean relative area error
    double areaEach;  // largest relative area error of any dot
    bool fill;        // every fill ratio in [0.55, 0.85]
  };
  const Row rows[] = {
      // The targets: RMS <= 0.02 px at noise <= 2 and 0.04 at noise 8, fill in [0.55, 0.85],
      // area within 2 % (of each dot without noise, on average with it).
      {{12, 7, 1.0, 0.0, true, 0.0, 0.0}, 0.02, 0.02, 0.02, true},
      {{12, 31, 1.0, 0.08, false, 0.5, 0.0}, 0.02, 0.02, 0.02, true},
      {{12, 3, 1.0, 0.0, false, 0.0, 2.0}, 0.02, 0.02, 0.04, true},
      {{12, 19, 1.0, 0.0, true, 0.0, 8.0}, 0.04, 0.02, 0.10, false},
      {{16, 17, 1.0, 0.08, false, 1.0, 2.0}, 0.02, 0.02, 0.04, true},
      {{16, 7, 1.1, 0.0, true, 0.5, 8.0}, 0.04, 0.02, 0.08, true},
      {{24, 31, 1.1, 0.0, true, 1.0, 2.0}, 0.02, 0.02, 0.04, true},
      {{24, 0, 1.0, 0.0, false, 0.0, 8.0}, 0.04, 0.02, 0.04, true},
      {{24, 11, 1.0, 0.0, true, 0.5, 2.0, 0.3, 0.3},
       0.02,
       0.02,
       0.04,
       true},  // illumination gradient, vignetting
      {{40, 7, 1.0, 0.08, true, 1.5, 2.0}, 0.02, 0.02, 0.02, true},
      {{40, 23, 1.0, 0.0, false, 1.0, 8.0}, 0.04, 0.02, 0.04, true},
      {{80, 45, 1.0, 0.0, false, 0.5, 0.0}, 0.02, 0.02, 0.02, true},
      {{80, 7, 1.1, 0.0, true, 1.5, 8.0}, 0.04, 0.02, 0.02, true},
      // Small blurred dots: no flat interior.
      {{12, 7, 1.0, 0.0, true, 1.0, 2.0}, 0.02, 0.08, 0.12, true},
      {{12, 31, 1.0, 0.0, false, 1.5, 2.0}, 0.03, 0.25, 0.30, false},
      {{16, 13, 1.0, 0.0, true, 1.5, 0.0}, 0.02, 0.11, 0.14, false},
      // Blurred, small and noisy.
      {{12, 7, 1.0, 0.0, false, 1.0, 8.0}, 0.07, 0.05, 0.20, false},
      {{16, 23, 1.0, 0.0, true, 1.5, 8.0}, 0.07, 0.05, 0.20, false},
  };
  for (const Row& row : rows) {
    const GridCase& g = row.g;
    SCOPED_TRACE(testing::Message() << "pitch " << g.pitch << " rotation " << g.rotDeg << " aspect "
                                    << g.aspect << " shear " << g.shear << (g.darkDots ? " dark" : " bright")
                                    << " dots, blur " << g.blur << " noise " << g.noise);
    const GridStats st = measureGrid(g);
    std::cout << "[ info ] pitch " << g.pitch << " blur " << g.blur << " noise " << g.noise
              << (g.gradient > 0 ? " (gradient, vignetting)" : "") << ": " << st.dots << " dots, rms "
              << st.rms << " px, area " << 100 * st.areaMean << " % (largest " << 100 * st.areaMax
              << " %), fill " << st.fillMin << " .. " << st.fillMax << "\n";
    EXPECT_EQ(st.missed, 0);
    EXPECT_GT(st.dots, 20);
    EXPECT_LE(st.rms, row.rms);
    EXPECT_LE(std::fabs(st.areaMean), row.areaMean);
    EXPECT_LE(st.areaMax, row.areaEach);
    if (row.fill) {
      EXPECT_GE(st.fillMin, 0.55);
      EXPECT_LE(st.fillMax, 0.85);
    }
    EXPECT_EQ(st.boxNarrower, 0);
  }
}

// ---- coverage weights against a plain version ----

namespace {

// Sums of one blob as the plain version builds them: pel squares of weight q at (u, v).
struct PlainSums {
  double a = 0, su = 0, sv = 0, suu = 0, suv = 0, svv = 0;
  void add(double q, double u, double v) {
    a += q;
    su += q * u;
    sv += q * v;
    suu += q * (u * u + 1.0 / 12);
    suv += q * u * v;
    svv += q * (v * v + 1.0 / 12);
  }
};

// Median of integer values, each taken as spread evenly over [v - 0.5, v + 0.5).
double spreadMedian(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  const double half = 0.5 * double(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t j = i;
    while (j < v.size() && v[j] == v[i]) ++j;
    if (double(j) >= half) return v[i] - 0.5 + (half - double(i)) / double(j - i);
    i = j;
  }
  return v.back();
}

// The coverage weights of blob.h, pel by pel with distances by brute force, for images in
// which every enclosed blob takes them on level ground (no fall-back, no tilt) and no
// partial pel lies away from an edge. Fills the expected area, centre, central moments
// and box measures of every blob; false when an enclosed blob would fall back.
struct PlainBlob {
  double area, cx, cy, mxx, myy, mxy;
  int l, t, r, b;
};
bool plainCoverage(const Img& img, int lo, int hi, bool invert, const kcBlobResults& res,
                   std::vector<PlainBlob>& out) {
  const int w = img.width(), h = img.height(), n = res.numBlobs();
  std::vector<int> lab(std::size_t(w) * h, -1);
  for (int i = 0; i < n; ++i)
    for (const kcBlobRun& r : res.blob(i)->runs())
      for (int x = r.x0; x < r.x1; ++x) lab[std::size_t(r.y) * w + x] = i;
  auto rank = [&](int x, int y) { return invert ? 255 - img.rowPointer(y)[x] : img.rowPointer(y)[x]; };
  auto labelAt = [&](int x, int y) {
    return x < 0 || y < 0 || x >= w || y >= h ? -2 : lab[std::size_t(y) * w + x];
  };
  // Chessboard distance from (x, y) to the nearest pel that `in` accepts, up to `cap`.
  auto dist = [&](int x, int y, int cap, auto in) {
    for (int d = 1; d <= cap; ++d)
      for (int dy = -d; dy <= d; ++dy)
        for (int dx = -d; dx <= d; ++dx)
          if ((std::abs(dx) == d || std::abs(dy) == d) && in(x + dx, y + dy)) return d;
    return cap + 1;
  };
  std::vector<PlainSums> sums(n);
  std::vector<std::vector<double>> rowS(n), rowM(n), colS(n), colM(n);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) sums[lab[std::size_t(y) * w + x]].add(1.0, x + 0.5, y + 0.5);
  out.assign(n, PlainBlob());
  for (int c = 0; c < n; ++c) {
    const kcBlob& blob = *res.blob(c);
    const kcPelRect box = blob.pelBoundingBox();
    out[c].l = box.x();
    out[c].t = box.y();
    out[c].r = box.right();
    out[c].b = box.bottom();
    if (!blob.parent()) continue;
    const int p = blob.parent()->label();
    auto own = [&](int x, int y) { return labelAt(x, y) == c; };
    auto par = [&](int x, int y) { return labelAt(x, y) == p; };
    auto other = [&](int x, int y) {
      const int l = labelAt(x, y);
      return l >= 0 && l != c && l != p;
    };
    // The window: the own box grown by 8 pels, clipped to the image.
    const int x0 = std::max(0, box.x() - 8), y0 = std::max(0, box.y() - 8);
    const int x1 = std::min(w, box.right() + 8), y1 = std::min(h, box.bottom() + 8);
    // F: the deepest interior (depth 1 to 3 beyond the edge pels) with at least 5 pels.
    std::vector<int> depthVals[4];
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (own(x, y)) {
          const int d = dist(x, y, 4, [&](int a, int b) { return !own(a, b); }) - 1;
          for (int k = 1; k <= std::min(d, 3); ++k) depthVals[k].push_back(rank(x, y));
        }
    if (depthVals[1].empty()) return false;
    int best = 1;
    while (best < 3 && depthVals[best + 1].size() >= 5) ++best;
    // Of more than 256 such pels, every step-th row that holds any (the middle one among them).
    std::vector<std::vector<int>> rowsOf;
    for (int y = y0; y < y1; ++y) {
      std::vector<int> row;
      for (int x = x0; x < x1; ++x)
        if (own(x, y) && dist(x, y, 4, [&](int a, int b) { return !own(a, b); }) - 1 >= best)
          row.push_back(rank(x, y));
      if (!row.empty()) rowsOf.push_back(row);
    }
    const int nRows = int(rowsOf.size());
    const int step = int(std::clamp<long long>(depthVals[best].size() / 256, 1, nRows));
    double F = 0;
    int cnt = 0;
    for (int i = 0; i < nRows; ++i)
      if (i % step == (nRows - 1) / 2 % step)
        for (int v : rowsOf[i]) {
          F += v;
          ++cnt;
        }
    F /= cnt;
    // B: the parent's pels at distance 4..5 (then 3..4, 2..3) no nearer than 4 (3, 2) to others.
    std::vector<int> ring;
    for (int kb = 4; kb >= 2 && ring.size() < 8; --kb) {
      ring.clear();
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          if (!par(x, y)) continue;
          const int d = dist(x, y, 6, own);
          if (d >= kb && d <= kb + 1 && dist(x, y, kb - 1, other) > kb - 1) ring.push_back(rank(x, y));
        }
    }
    if (ring.size() < 8) return false;
    const double B = spreadMedian(ring);
    std::vector<int> dev;
    for (int v : ring) dev.push_back(int(std::fabs(v - B) + 0.5));
    const double sigma = 1.4826 * spreadMedian(dev);
    const double dir = blob.color() == 1 ? 1.0 : -1.0;
    if (dir * (F - B) <= 1.25 * (hi - lo)) return false;
    const double e = 3.0 * sigma, deadLo = std::min(B, F) + e, deadHi = std::max(B, F) - e;
    // The zone: the parent's pels within 3 of the blob, the blob's within 3 of those.
    auto zone = [&](int x, int y) { return par(x, y) && dist(x, y, 3, own) <= 3; };
    rowS[c].assign(y1 - y0, 0.0);
    rowM[c].assign(y1 - y0, 0.0);
    colS[c].assign(x1 - x0, 0.0);
    colM[c].assign(x1 - x0, 0.0);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        int d = 0;
        bool outside = false;
        if (own(x, y)) {
          rowS[c][y - y0] += 1;
          rowM[c][y - y0] += x - x0 + 0.5;
          colS[c][x - x0] += 1;
          colM[c][x - x0] += y - y0 + 0.5;
          d = dist(x, y, 3, zone);
        } else if (par(x, y)) {
          d = dist(x, y, 3, own);
          outside = true;
        } else {
          continue;
        }
        if (d > 3) continue;
        const int v = rank(x, y);
        if (d > 1 && !(v > deadLo && v < deadHi)) continue;
        const double cov = std::clamp((v - B) / (F - B), 0.0, 1.0);
        const double q = outside ? cov : cov - 1.0;  // moves from the parent to the blob
        sums[c].add(q, x + 0.5, y + 0.5);
        sums[p].add(-q, x + 0.5, y + 0.5);
        rowS[c][y - y0] += q;
        rowM[c][y - y0] += q * (x - x0 + 0.5);
        colS[c][x - x0] += q;
        colM[c][x - x0] += q * (y - y0 + 0.5);
      }
    const double reach = 0.1 + 1.5 * sigma / std::fabs(F - B);
    for (int i = 0; i < y1 - y0; ++i) {
      if (rowS[c][i] < 1.0) continue;
      const double m = rowM[c][i] / rowS[c][i] + x0, half = 0.5 * rowS[c][i];
      if (m - half < box.x() - reach) out[c].l = box.x() - 1;
      if (m + half > box.right() + reach) out[c].r = box.right() + 1;
    }
    for (int i = 0; i < x1 - x0; ++i) {
      if (colS[c][i] < 1.0) continue;
      const double m = colM[c][i] / colS[c][i] + y0, half = 0.5 * colS[c][i];
      if (m - half < box.y() - reach) out[c].t = box.y() - 1;
      if (m + half > box.bottom() + reach) out[c].b = box.bottom() + 1;
    }
  }
  for (int c = 0; c < n; ++c) {
    const PlainSums& q = sums[c];
    out[c].area = q.a;
    out[c].cx = q.su / q.a;
    out[c].cy = q.sv / q.a;
    out[c].mxx = q.suu / q.a - out[c].cx * out[c].cx;
    out[c].myy = q.svv / q.a - out[c].cy * out[c].cy;
    out[c].mxy = q.suv / q.a - out[c].cx * out[c].cy;
  }
  return true;
}

}  // namespace

// Random plates of discs and rings, close together, sharp or slightly blurred, with and
// without noise: the fast coverage weights against the plain version.
TEST(BlobAnalysis, CoverageWeightsMatchAPlainVersion) {
  const unsigned seed = 424242;
  std::mt19937 rng(seed);
  int compared = 0;
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " trial " << trial);
    // The last plates are wide, with shapes wider than a 64-pel word.
    const bool wide = trial >= 24;
    const int w = wide ? 170 : 90, h = wide ? 110 : 70;
    const double rMax = wide ? 48.0 : 10.2;
    const bool dark = trial % 2;
    const int ground = dark ? 210 : 40, ink = dark ? 40 : 210;
    std::vector<double> cov(std::size_t(w) * h, 0.0);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    struct Placed {
      double x, y, r;
    };
    std::vector<Placed> placed;
    for (int k = 0; k < 40 && placed.size() < 9; ++k) {
      const double r = 3.2 + (rMax - 3.2) * U(rng), x = r + 2 + (w - 2 * r - 4) * U(rng);
      const double y = r + 2 + (h - 2 * r - 4) * U(rng);
      if (y < r + 2 || y > h - r - 2) continue;
      bool fits = true;
      for (const Placed& q : placed) fits = fits && std::hypot(q.x - x, q.y - y) > q.r + r + 2.5;
      if (!fits) continue;
      placed.push_back({x, y, r});
      const double hole = r > 7.5 && U(rng) < 0.5 ? r - 4.0 : 0.0;
      for (int py = 0; py < h; ++py)
        for (int px = 0; px < w; ++px)
          cov[std::size_t(py) * w + px] +=
              discCoverage(px, py, x, y, r) - (hole > 0 ? discCoverage(px, py, x, y, hole) : 0.0);
    }
    // A light blur (3 x 3, weights 1 2 1) on every other plate, then noise.
    if (trial % 4 >= 2) {
      std::vector<double> b(cov.size(), 0.0);
      for (int py = 1; py + 1 < h; ++py)
        for (int px = 1; px + 1 < w; ++px) {
          double s = 0;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
              s += (2 - std::abs(dx)) * (2 - std::abs(dy)) * cov[std::size_t(py + dy) * w + px + dx];
          b[std::size_t(py) * w + px] = s / 16.0;
        }
      cov = b;
    }
    const double noise = trial % 3 == 0 ? 0.0 : (trial % 3 == 1 ? 2.0 : 6.0);
    std::normal_distribution<double> N(0.0, 1.0);
    Img img(w, h);
    for (int py = 0; py < h; ++py)
      for (int px = 0; px < w; ++px)
        img.rowPointer(py)[px] = std::uint8_t(std::clamp(
            std::lround(ground + (ink - ground) * cov[std::size_t(py) * w + px] + noise * N(rng)), 0L, 255L));
    kcBlobParams p;
    p.setSegmentationSoftThresh(115, 135, 6, dark);
    kcBlobResults res;
    kfBlobAnalysis(img, p, res);
    std::vector<PlainBlob> expect;
    if (!plainCoverage(img, 115, 135, dark, res, expect)) continue;
    ++compared;
    double total = 0.0;
    for (int i = 0; i < res.numBlobs(); ++i) {
      SCOPED_TRACE(testing::Message() << "blob " << i);
      const kcBlob& b = *res.blob(i);
      const PlainBlob& e = expect[i];
      total += b.area();
      EXPECT_NEAR(b.area(), e.area, 1e-9 * (1 + e.area));
      EXPECT_NEAR(b.centerOfMass().x(), e.cx, 1e-9);
      EXPECT_NEAR(b.centerOfMass().y(), e.cy, 1e-9);
      EXPECT_NEAR(b.measure(kcBlob::eMomentXX), e.mxx, 1e-7 * (1 + e.mxx));
      EXPECT_NEAR(b.measure(kcBlob::eMomentYY), e.myy, 1e-7 * (1 + e.myy));
      EXPECT_NEAR(b.measure(kcBlob::eMomentXY), e.mxy, 1e-7 * (1 + std::fabs(e.mxy)));
      EXPECT_EQ(b.measure(kcBlob::eBoundLeft), e.l);
      EXPECT_EQ(b.measure(kcBlob::eBoundRight), e.r);
      EXPECT_EQ(b.measure(kcBlob::eBoundTop), e.t);
      EXPECT_EQ(b.measure(kcBlob::eBoundBottom), e.b);
    }
    EXPECT_NEAR(total, double(w) * h, 1e-9 * w * h);
  }
  std::cout << "[ info ] " << compared << " plates compared\n";
  EXPECT_GE(compared, 24);
}

// ---- the meanings the checker segmentation relies on ----

namespace {

// A checkerboard of cols x rows tiles of side s, turned by angle a about its centre
// (cx, cy), on a dark ground; 4 x 4 supersampling. Tile (0, 0) is light.
Img renderBoard(int w, int h, double cx, double cy, int cols, int rows, double s, double a) {
  Img img(w, h);
  const double c = std::cos(a), sn = std::sin(a);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int light = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
          const double px = x + (i + 0.5) / 4 - cx, py = y + (j + 0.5) / 4 - cy;
          const double u = c * px + sn * py + cols * s / 2, v = -sn * px + c * py + rows * s / 2;
          if (u < 0 || v < 0 || u >= cols * s || v >= rows * s) continue;
          light += (int(u / s) + int(v / s)) % 2 == 0;
        }
      img.rowPointer(y)[x] = std::uint8_t(30 + 190 * light / 16);
    }
  return img;
}

}  // namespace

TEST(BlobAnalysis, CheckerTilesSeparateAndAreEnclosed) {
  // Light tiles touch their diagonal neighbours at the vertices; two erosions part them,
  // and each becomes a hole of the dark region, which is 4-connected and reaches the border.
  for (double deg : {0.0, 4.0, 17.0}) {
    SCOPED_TRACE(testing::Message() << "angle " << deg);
    Img img = renderBoard(320, 280, 160.3, 140.6, 10, 8, 24.0, deg * std::numbers::pi / 180);
    kcBlobParams p = hard(125);
    p.connectivityCleanup(kcBlobParams::eCleanupBoth);
    p.connectivityMinPels(16);
    p.morph({kcBlobParams::eMorphErode, kcBlobParams::eMorphErode});
    kcBlobResults res;
    kfBlobAnalysis(img, p, res);
    auto& scene = res.connectedBlobs();
    scene.setFilter(kcBlob::eEnclosed, 1, 1, false);
    scene.setFilter(kcBlob::eTouchesBorder, 0, 0, false);
    scene.setFilter(kcBlob::eColor, 1, 1, false);
    std::vector<kcBlob*> tiles = scene.allBlobs(true);
    EXPECT_EQ(tiles.size(), 40u);
    // A 3 x 3 erosion moves an edge at angle a by |cos a| + |sin a|.
    const double rad = deg * std::numbers::pi / 180;
    const double side = 24.0 - 4.0 * (std::cos(rad) + std::sin(rad));
    for (const kcBlob* t : tiles) {
      EXPECT_NEAR(t->area(), side * side, 25.0);
      EXPECT_TRUE(t->children().empty());
      EXPECT_LT(t->elongation(), 1.1);
    }
    // Turned, the diagonal neighbours stay joined without the erosion (unturned, the
    // mixed pel at each vertex happens to fall below the threshold here).
    if (deg != 0.0) {
      kfBlobAnalysis(img, hard(125), res);
      res.connectedBlobs().setFilter(kcBlob::eColor, 1, 1, false);
      EXPECT_LT(res.connectedBlobs().allBlobs(true).size(), 40u);
    }
  }

  // Regions of a watershed image (bright) between one-pel dividing lines (dark): with the
  // dark side segmented (invert), the regions are 4-connected blobs of colour 0, each
  // enclosed by the line network; those at the border are not enclosed.
  Img regions(201, 161);
  for (int y = 0; y < 161; ++y)
    for (int x = 0; x < 201; ++x) regions.rowPointer(y)[x] = (x % 20 == 0 || y % 20 == 0) ? 0 : 255;
  regions.pel(45, 45, 0);  // a one-pel speck inside a region: cleaned up
  kcBlobParams q = hard(128, true);
  q.connectivityCleanup(kcBlobParams::eCleanupBoth);
  q.connectivityMinPels(16);
  kcBlobResults res;
  kfBlobAnalysis(regions, q, res);
  auto& scene = res.connectedBlobs();
  scene.setFilter(kcBlob::eEnclosed, 1, 1, false);
  scene.setFilter(kcBlob::eColor, 0, 0, false);
  std::vector<kcBlob*> cells = scene.allBlobs(true);
  ASSERT_EQ(cells.size(), 10u * 8u);  // the lines at x = 0 and 200, y = 0 and 160 close every cell
  for (const kcBlob* c : cells) {
    EXPECT_EQ(c->area(), 19 * 19);
    EXPECT_EQ(c->parent(), res.blob(0));
    EXPECT_EQ(c->measure(kcBlob::eTouchesBorder), 0);
  }
}
