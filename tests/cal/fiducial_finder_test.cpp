// The fiducial target finder: the pair rules on hand-made bar axes, and the whole finder on
// rendered bars (light on dark), bad images included.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "cal/fiducial/fiducial.h"
#include "render/render.h"
#include "toolkit/ip/pelmath.h"
#include "toolkit/thr/wgv.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

// A bar axis as the blob tool would describe it: direction folded into (-90, 90] degrees.
kc_BarAxis axis(kcVector<2> p1, kcVector<2> p2) {
  kc_BarAxis a;
  a.segment = kcLineSeg(p1, p2);
  a.length = (p2 - p1).length();
  double deg = std::atan2(p2.y() - p1.y(), p2.x() - p1.x()) * 180.0 / M_PI;
  if (deg > 90.0) deg -= 180.0;
  if (deg <= -90.0) deg += 180.0;
  a.angle = kcDegree(deg);
  return a;
}

// A fiducial's two axes: A along x through (x0, y0) from -offset * lengthA before the
// junction, B pointing at it from below, its near end `gap` away.
std::vector<kc_BarAxis> fiducialAxes(double x0, double y0, double lengthA, double lengthB,
                                     double offset = 0.25, double gap = 10) {
  const double a0 = x0 - (0.5 - offset) * lengthA;
  return {axis({a0, y0}, {a0 + lengthA, y0}), axis({x0, y0 + gap}, {x0, y0 + gap + lengthB})};
}

// An image of light bars (220) on a dark plate (30): plate units are pixels.
kcPelBuffer<unsigned char> barsImage(const std::vector<kcRenderBar>& bars, int w = 320, int h = 240,
                                     double noise = 1.0) {
  kcCheckerOptions o;
  o.width = w;
  o.height = h;
  o.rows = o.cols = 1;
  o.darkLevel = o.lightLevel = 30;
  o.pose.scale = 1.0;
  o.pose.anchor = kcVector<2>(0, 0);
  o.pose.centre = kcVector<2>(0, 0);
  for (kcRenderBar b : bars) {
    b.level = 220;
    o.overlays.push_back(b);
  }
  o.degrade.blurSigma = 0.7;
  o.degrade.noiseSigma = noise;
  return kfRenderChecker(o);
}

kcFiducialLayout layout(kcVector<2> junction, double angleDeg, double between = 90.0) {
  kcFiducialLayout f;
  f.junction = junction;
  f.angleDeg = angleDeg;
  f.angleBetweenDeg = between;
  f.lengthA = 120;
  f.lengthB = 70;
  f.width = 10;
  f.offset = 0.25;
  f.gap = 15;
  return f;
}

struct Found {
  bool ok = false;
  kcAffineRectangle rectA, rectB;
  kcVector<2> dirA, dirB, point;
};

Found find(const kcPelBuffer_const<unsigned char>& img, bool uniform = true,
           const kcPelBuffer_const<unsigned char>& mask = kcPelBuffer<unsigned char>()) {
  kcCalib2VertexFeatureParams params({1, 1}, Defs::eUseFiducial);
  params.uniformLighting(uniform);
  Found f;
  f.ok = kf_FindFiducial(img, mask, params, f.rectA, f.rectB, f.dirA, f.dirB, f.point);
  // Found and every output set go together; a miss leaves everything reset.
  EXPECT_EQ(f.ok, !f.rectA.degen() && !f.rectB.degen());
  EXPECT_EQ(f.ok, !f.dirA.isNull() && !f.dirB.isNull());
  if (!f.ok) {
    EXPECT_TRUE(f.point.isNull());
  }
  return f;
}

}  // namespace

TEST(FiducialPair, StraddleMeasure) {
  const kcLineSeg u({0, 0}, {10, 0});
  struct Case {
    kcLineSeg s;
    double expected;
  } cases[] = {
      {kcLineSeg({5, -3}, {5, 3}), 1.0},    // symmetric across u's line
      {kcLineSeg({5, -1}, {5, 4}), 0.25},   // straddles, unevenly
      {kcLineSeg({5, 1}, {5, 4}), -0.25},   // one side only
      {kcLineSeg({20, 0}, {30, 0}), -1.0},  // on the line
  };
  for (const Case& c : cases) EXPECT_NEAR(kf_StraddleMeasure(c.s, u), c.expected, 1e-12);
}

TEST(FiducialPair, JunctionRulesAcceptOnlyAFiducial) {
  struct Case {
    const char* what;
    std::vector<kc_BarAxis> bars;
    bool accepted;
  } cases[] = {
      {"fiducial", fiducialAxes(100, 100, 100, 60), true},
      {"junction at 10 % of A from its middle", fiducialAxes(100, 100, 100, 60, 0.1001), true},
      {"T: junction at A's middle", fiducialAxes(100, 100, 100, 60, 0.0), false},
      {"junction 5 % from A's middle", fiducialAxes(100, 100, 100, 60, 0.05), false},
      {"junction past A's end", fiducialAxes(100, 100, 100, 60, 0.55), false},
      {"B's near end too far from A", fiducialAxes(100, 100, 100, 60, 0.25, 40), false},
      {"X: crossing at B's middle", {axis({50, 100}, {150, 100}), axis({75, 70}, {75, 130})}, false},
      {"bars at 20 degrees",
       {axis({50, 100}, {150, 100}),
        axis({75, 105}, {75 + 60 * std::cos(0.349), 105 + 60 * std::sin(0.349)})},
       false},
      {"parallel bars", {axis({50, 100}, {150, 100}), axis({50, 120}, {150, 120})}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t a = 99, b = 99;
    EXPECT_EQ(kf_ChooseFiducialPair(c.bars, a, b), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(a, 0u);
      EXPECT_EQ(b, 1u);
    }
  }
  // The crossed bar is A whatever the order of the list.
  std::vector<kc_BarAxis> swapped = fiducialAxes(100, 100, 100, 60);
  std::swap(swapped[0], swapped[1]);
  std::size_t a = 99, b = 99;
  ASSERT_TRUE(kf_ChooseFiducialPair(swapped, a, b));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 0u);
}

TEST(FiducialPair, TiesGoToTheLongestBarThenToTheFirstPair) {
  // Two fiducials far apart: pairs across them never fit.
  auto two = [](double lengthFirst, double lengthSecond) {
    std::vector<kc_BarAxis> bars = fiducialAxes(100, 100, lengthFirst, 60);
    for (const kc_BarAxis& b : fiducialAxes(1000, 1000, lengthSecond, 60)) bars.push_back(b);
    return bars;
  };
  std::size_t a = 99, b = 99;
  ASSERT_TRUE(kf_ChooseFiducialPair(two(100, 140), a, b));
  EXPECT_EQ(a, 2u);  // the later pair, with the longer bar
  EXPECT_EQ(b, 3u);
  ASSERT_TRUE(kf_ChooseFiducialPair(two(100, 100), a, b));
  EXPECT_EQ(a, 0u);  // equal lengths: the first pair stays
  EXPECT_EQ(b, 1u);
}

TEST(FiducialFinder, FindsTheBarsAndTheirJunction) {
  struct Case {
    double angleDeg, between;
  } cases[] = {{0, 90}, {37, 90}, {200, 90}, {300, -90}, {15, 60}, {110, -125}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "angle " << c.angleDeg << " between " << c.between);
    const kcFiducialLayout s = layout({160, 120}, c.angleDeg, c.between);
    const Found f = find(barsImage(kfFiducialBars(s)));
    ASSERT_TRUE(f.ok);
    // Bar centres in pixels: the image coordinates of plate points (identity pose).
    const std::vector<kcRenderBar> bars = kfFiducialBars(s);
    EXPECT_LT((f.point - s.junction).length(), 0.3);
    EXPECT_GT(f.dirA.dot((bars[0].centre - s.junction).unit()), 0.9999);
    EXPECT_GT(f.dirB.dot((bars[1].centre - s.junction).unit()), 0.9999);
    EXPECT_LT((f.rectA.center() - bars[0].centre).length(), 0.3);
    EXPECT_NEAR(f.rectA.xLength(), s.lengthA, 1.5);
    EXPECT_NEAR(f.rectB.xLength(), s.lengthB, 1.5);
  }
}

TEST(FiducialFinder, RefusesWhatIsNoFiducial) {
  const kcVector<2> j(160, 120);
  kcFiducialLayout tee = layout(j, 0);
  tee.offset = 0.0;  // B points at A's middle
  kcFiducialLayout narrow = layout(j, 10, 20);
  narrow.gap = 20;  // bars at 20 degrees, apart
  const std::vector<kcRenderBar> fid = kfFiducialBars(layout(j, 0));
  struct Case {
    const char* what;
    std::vector<kcRenderBar> bars;
  } cases[] = {
      {"T junction", kfFiducialBars(tee)},
      {"bars at 20 degrees", kfFiducialBars(narrow)},
      {"crossing bars", {{{160, 120}, 120, 10, 0, 0}, {{160, 120}, 100, 10, 90, 0}}},
      {"one bar", {fid[0]}},
      {"blank", {}},
      {"bar A touching the border", kfFiducialBars(layout({300, 120}, 0))},
      {"bar B touching the border", kfFiducialBars(layout({160, 170}, 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(find(barsImage(c.bars)).ok);
  }
}

TEST(FiducialFinder, MaskLimitsTheHistogram) {
  const kcFiducialLayout s = layout({160, 120}, 30);
  const kcPelBuffer<unsigned char> img = barsImage(kfFiducialBars(s), 320, 240, 0.0);
  // A mask over a blank corner of the image: one grey level, no threshold.
  kcPelBuffer<unsigned char> corner(20, 20);
  kfPelSet(corner, static_cast<unsigned char>(255));
  EXPECT_FALSE(find(img, true, corner).ok);
  // Over the whole fiducial it is found.
  kcPelBuffer<unsigned char> all(320, 240);
  kfPelSet(all, static_cast<unsigned char>(255));
  EXPECT_TRUE(find(img, true, all).ok);
}

TEST(FiducialFinder, ScoreBetweenTheTwoMinimaPassesOnlyUnderUnevenLighting) {
  // The fiducial on a dark patch at the left; the rest of the image a ramp whose grey levels
  // spread like a Laplace distribution about 130 (a weak two-class split), rising to the
  // right border so that its light part is one blob on the border.
  const int w = 640, h = 400, patch = 120;
  kcFiducialLayout s = layout({70, 45}, 0);
  s.lengthA = 80;
  s.lengthB = 50;
  s.width = 8;
  kcPelBuffer<unsigned char> img = barsImage(kfFiducialBars(s), w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (x < patch && y < patch) continue;
      const double p = (x + 0.5) / w - 0.5;
      const double v = 130.0 - 25.0 * (p < 0 ? -1.0 : 1.0) * std::log(1.0 - 2.0 * std::fabs(p));
      img.pel(x, y, static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L)));
    }
  std::vector<unsigned long> hist;
  kf_MaskedPelHistogram(img, kcPelBuffer<unsigned char>(), hist);
  kcThresholdWGVResult thr;
  kfThresholdWGV(hist, thr, 0, -1);
  ASSERT_TRUE(thr.isComputed());
  ASSERT_GE(thr.score(), kcFiducialMinScoreUneven);
  ASSERT_LT(thr.score(), kcFiducialMinScoreUniform);
  EXPECT_FALSE(find(img, true).ok);
  EXPECT_TRUE(find(img, false).ok);
}

TEST(FiducialFinder, BandNearWhiteIsClampedNotWrapped) {
  EXPECT_EQ(kf_FiducialBand(100), kcPair<int>(102, 107));
  EXPECT_EQ(kf_FiducialBand(249), kcPair<int>(251, 255));
  EXPECT_EQ(kf_FiducialBand(253), kcPair<int>(255, 255));
  // White bars on a near-white plate: the threshold lands above 248, where t + 7 wrapped to
  // a band that took the whole plate for a bar.
  kcFiducialLayout s = layout({160, 120}, 20);
  kcPelBuffer<unsigned char> img = barsImage(kfFiducialBars(s), 320, 240, 0.0);
  for (int y = 0; y < img.height(); ++y) {
    unsigned char* row = img.rowPointer(y);
    for (int x = 0; x < img.width(); ++x) row[x] = static_cast<unsigned char>(246 + (row[x] - 30) * 9 / 190);
  }
  std::vector<unsigned long> hist;
  kf_MaskedPelHistogram(img, kcPelBuffer<unsigned char>(), hist);
  kcThresholdWGVResult thr;
  kfThresholdWGV(hist, thr, 0, -1);
  ASSERT_GE(thr.threshold(), 249);
  EXPECT_TRUE(find(img).ok);
}

TEST(FiducialFinder, BadImagesGiveFalseOrATypedError) {
  std::mt19937 rng(5);
  for (auto [w, h] : {std::pair{1, 1}, {2, 3}, {7, 1}, {640, 480}, {2592, 1944}}) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    kcPelBuffer<unsigned char> noise(w, h), flat(w, h);
    kfPelSet(flat, static_cast<unsigned char>(77));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) noise.pel(x, y, static_cast<unsigned char>(rng()));
    for (const kcPelBuffer<unsigned char>* img : {&noise, &flat}) {
      for (bool uniform : {true, false}) EXPECT_FALSE(find(*img, uniform).ok);
    }
  }
  EXPECT_THROW(find(kcPelBuffer<unsigned char>()), kcPel::UnboundWindow);
}
