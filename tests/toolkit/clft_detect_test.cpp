// The checker finder's pixel stages: pyramid, ring response (fast lanes against the
// portable twin and the plain formula), peaks, the ring test of a vertex; and the growth's
// key map.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <vector>

#include "render/render.h"
#include "toolkit/clft/cf_detect.h"
#include "toolkit/clft/cf_grid.h"

namespace {

kc_CfPlane planeOf(const kcPelBuffer_const<unsigned char>& img) {
  return {img.rowPointer(0), img.rowUpdate(), img.width(), img.height()};
}

// A ring of 32 samples around the centre of a sharp pattern given as a function of angle.
template <class F>
std::vector<float> ring(F level) {
  std::vector<float> v(kc_CfRingSamples);
  for (int k = 0; k < kc_CfRingSamples; ++k)
    v[std::size_t(k)] = float(level(2.0 * std::numbers::pi * k / kc_CfRingSamples));
  return v;
}

}  // namespace

TEST(ClftResponse, FastLanesMatchThePortableTwinAndTheFormula) {
  std::mt19937 rng(7);
  std::printf("seed 7\n");
  // Widths around the 16-pixel step, a window inside a larger root (odd stride), and
  // images smaller than the ring.
  for (auto [w, h, stride] :
       {std::tuple{11, 11, 11}, {37, 23, 41}, {64, 19, 64}, {203, 57, 211}, {5, 300, 9}, {1, 1, 1}}) {
    std::vector<std::uint8_t> pixels(std::size_t(stride) * std::size_t(h));
    for (auto& p : pixels) p = std::uint8_t(rng() % 3 == 0 ? (rng() & 1) * 255 : rng() & 255);
    const kc_CfPlane plane{pixels.data(), stride, w, h};
    kc_CfResponse fast, baseline, portable;
    kf_CfCornerResponse(plane, fast);
    kf_CfCornerResponseBaseline(plane, baseline);
    kf_CfCornerResponsePortable(plane, portable);
    ASSERT_EQ(fast.values, portable.values) << w << "x" << h;
    ASSERT_EQ(baseline.values, portable.values) << w << "x" << h;
#if KC_CF_RESPONSE_AVX2
    if (__builtin_cpu_supports("avx2")) {
      kc_CfResponse avx2;
      kf_CfCornerResponseAvx2(plane, avx2);
      ASSERT_EQ(avx2.values, portable.values) << w << "x" << h;
    }
#endif
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool inside = x >= kc_CfRingRadius && y >= kc_CfRingRadius && x < w - kc_CfRingRadius &&
                            y < h - kc_CfRingRadius;
        ASSERT_EQ(fast.at(x, y), inside ? kf_CfCornerResponseAt(plane, x, y) : kc_CfNoResponse)
            << x << "," << y;
      }
  }
}

TEST(ClftResponse, PeaksAtVerticesNotOnEdgesOrTheBoardsCorners) {
  kcCheckerOptions o;
  o.width = 200;
  o.height = 160;
  o.rows = 4;
  o.cols = 5;
  o.pose.scale = 2.4;  // 24-pixel tiles
  o.margin = 10;
  o.degrade.blurSigma = 0.8;
  kcCheckerTruth truth;
  const kcPelBuffer<unsigned char> img = kfRenderChecker(o, &truth);
  kc_CfResponse r;
  kf_CfCornerResponse(planeOf(img), r);
  std::vector<kc_CfPeak> peaks;
  kf_CfFindPeaks(r, 40 * 40, 1000, peaks);  // a vertex of contrast C scores about 40 C
  ASSERT_EQ(peaks.size(), truth.vertices.size());
  for (const kcVertexTruth& v : truth.vertices) {
    double best = 1e9;
    for (const kc_CfPeak& p : peaks) best = std::min(best, (kcVector<2>(p.x, p.y) - v.image).length());
    EXPECT_LT(best, 0.7) << v.i << "," << v.j;
  }
  // The board's outer corner and a point on an outer edge score below zero.
  const kcVector<2> corner = truth.camera.plateToImage({0, 0}), edge = truth.camera.plateToImage({25, 0});
  EXPECT_LT(r.at(int(corner.x()), int(corner.y())), 0);
  EXPECT_LT(r.at(int(edge.x()), int(edge.y())), 0);
  // At most maxPeaks, the strongest kept.
  kf_CfFindPeaks(r, 1, 3, peaks);
  EXPECT_EQ(peaks.size(), 3u);
}

TEST(ClftPyramid, LevelsAverageTwoByTwoAndStopAtTheMinimumSide) {
  std::vector<std::uint8_t> px(std::size_t(101) * 61);
  for (std::size_t k = 0; k < px.size(); ++k) px[k] = std::uint8_t(k * 7);
  kc_CfPyramid p;
  p.build({px.data(), 101, 101, 61});
  ASSERT_EQ(p.levels(), 2);  // 101 x 61 -> 50 x 30 -> (25 x 15 is too small)
  EXPECT_EQ(p.level(1).width, 50);
  EXPECT_EQ(p.level(1).height, 30);
  const unsigned sum = unsigned(px[2 * 101 + 4]) + px[2 * 101 + 5] + px[3 * 101 + 4] + px[3 * 101 + 5];
  EXPECT_EQ(p.level(1).at(2, 1), (sum + 2) / 4);
  p.build({px.data(), 1, 1, 1});
  EXPECT_EQ(p.levels(), 1);
}

TEST(ClftRing, SquareWavesPassAndOtherPatternsShowWhy) {
  const double pi = std::numbers::pi;
  auto in = [](double a, double lo, double hi) {  // a within [lo, hi) modulo 2 pi
    const double t = std::fmod(a - lo + 8 * std::numbers::pi, 2 * std::numbers::pi);
    return t < hi - lo;
  };
  // An X of edges at 20 and 100 degrees: light between them and opposite.
  const double a1 = 20 * pi / 180, a2 = 100 * pi / 180;
  kc_CfRingShape x = kf_CfAnalyseRing(
      ring([&](double a) { return in(a, a1, a2) || in(a, a1 + pi, a2 + pi) ? 200 : 40; }).data());
  ASSERT_TRUE(x.valid);
  EXPECT_NEAR(x.contrast, 160, 1e-9);
  EXPECT_LT(x.asymmetry, 0.01);
  EXPECT_LT(x.roughness, 0.01);
  EXPECT_NEAR(x.angle1, a1, 0.1);
  EXPECT_NEAR(x.angle2, a2, 0.1);
  EXPECT_EQ(x.polarity, 1);
  // The same X with the colours swapped.
  EXPECT_EQ(kf_CfAnalyseRing(
                ring([&](double a) { return in(a, a1, a2) || in(a, a1 + pi, a2 + pi) ? 40 : 200; }).data())
                .polarity,
            -1);
  // What the ring test refuses: a straight edge (folds flat), a tile corner (one quarter
  // dark: opposite samples differ), a T (three levels), a thin cross of lines (no two
  // flat levels) and a flat patch.
  auto accepted = [](const std::vector<float>& v) {
    const kc_CfRingShape s = kf_CfAnalyseRing(v.data());
    return s.valid && s.asymmetry <= kc_CfMaxAsymmetry && s.roughness <= kc_CfMaxRoughness;
  };
  EXPECT_FALSE(accepted(ring([&](double a) { return in(a, 0.3, 0.3 + pi) ? 200 : 40; })));
  EXPECT_FALSE(accepted(ring([&](double a) { return in(a, 0.3, 0.3 + pi / 2) ? 40 : 200; })));
  EXPECT_FALSE(accepted(ring([&](double a) { return in(a, 0, pi) ? 120 : in(a, pi, 1.5 * pi) ? 40 : 200; })));
  EXPECT_FALSE(
      accepted(ring([&](double a) { return std::fabs(std::remainder(a, pi / 2)) < 0.12 ? 40 : 200; })));
  EXPECT_FALSE(accepted(ring([](double) { return 90.0; })));
  EXPECT_TRUE(accepted(ring([&](double a) { return in(a, a1, a2) || in(a, a1 + pi, a2 + pi) ? 200 : 40; })));
}

TEST(ClftVerify, AcceptsVerticesAndRejectsTheBoardsBorderAndTexture) {
  kcCheckerOptions o;
  o.width = 240;
  o.height = 200;
  o.rows = 5;
  o.cols = 6;
  o.pose.scale = 3.0;
  o.pose.rotationDeg = 25;
  o.pose.tiltXDeg = 35;
  o.pose.focal = 400;
  o.margin = 10;
  o.degrade.blurSigma = 1.0;
  o.degrade.noiseSigma = 3.0;
  kcCheckerTruth truth;
  const kcPelBuffer<unsigned char> img = kfRenderChecker(o, &truth);
  const kc_CfPlane plane = planeOf(img);
  int accepted = 0;
  for (const kcVertexTruth& v : truth.vertices) {
    kc_CfJunction j;
    if (!kf_CfVerifyJunction(plane, v.image + kcVector<2>(0.3, -0.2), 6.0, 3.5, 8.0, j)) continue;
    ++accepted;
    // Its edges follow the board's lines through the vertex.
    const kcVector<2> gx = truth.camera.plateToImage(v.plate + kcVector<2>(1, 0)) - v.image;
    const kcVector<2> gy = truth.camera.plateToImage(v.plate + kcVector<2>(0, 1)) - v.image;
    const double c1 = std::max(std::fabs(j.edge1.dot(gx.unit())), std::fabs(j.edge2.dot(gx.unit())));
    const double c2 = std::max(std::fabs(j.edge1.dot(gy.unit())), std::fabs(j.edge2.dot(gy.unit())));
    EXPECT_GT(c1, std::cos(0.15));
    EXPECT_GT(c2, std::cos(0.15));
    // The cone between +x and +y of the plate is tile (i + 1, j + 1): light when i + j is odd.
    const bool light = (v.i + v.j) % 2 != 0;
    EXPECT_EQ(kf_CfConePolarity(j, gx, gy), light ? 1 : -1) << v.i << "," << v.j;
  }
  EXPECT_EQ(accepted, int(truth.vertices.size()));
  // The board's outer corners and points along its outer edge are no vertices.
  for (kcVector<2> p :
       {kcVector<2>(0, 0), kcVector<2>(60, 0), kcVector<2>(0, 50), kcVector<2>(30, 0), kcVector<2>(60, 20)}) {
    kc_CfJunction j;
    EXPECT_FALSE(kf_CfVerifyJunction(plane, truth.camera.plateToImage(p), 6.0, 3.5, 8.0, j))
        << p.x() << "," << p.y();
  }
  // Noise.
  std::mt19937 rng(3);
  std::vector<std::uint8_t> noise(100 * 100);
  for (auto& p : noise) p = std::uint8_t(rng() & 255);
  int falsePositives = 0;
  for (int y = 10; y < 90; y += 3)
    for (int x = 10; x < 90; x += 3) {
      kc_CfJunction j;
      falsePositives +=
          kf_CfVerifyJunction({noise.data(), 100, 100, 100}, kcVector<2>(x, y), 6.0, 3.5, 8.0, j);
    }
  EXPECT_EQ(falsePositives, 0);
}

TEST(ClftSaddle, ConvergesOnTheVertexFromAQuarterTileAway) {
  kcCheckerOptions o;
  o.width = 200;
  o.height = 160;
  o.rows = 4;
  o.cols = 5;
  o.pose.scale = 3.0;
  o.pose.rotationDeg = -12;
  o.margin = 10;
  o.degrade.blurSigma = 1.0;
  kcCheckerTruth truth;
  const kcPelBuffer<unsigned char> img = kfRenderChecker(o, &truth);
  for (const kcVertexTruth& v : truth.vertices) {
    kcVector<2> q;
    ASSERT_TRUE(kf_CfSaddlePosition(planeOf(img), v.image + kcVector<2>(4.0, -3.0), 14.0, q));
    EXPECT_LT((q - v.image).length(), 0.1) << v.i << "," << v.j;
  }
  kcVector<2> q;
  EXPECT_FALSE(kf_CfSaddlePosition(planeOf(img), {3.0, 3.0}, 14.0, q));  // the window leaves the image
}

// The growth's key map against the standard map: many keys of both signs (so that probes
// run round the table's end and it grows several times), repeated insertions, misses.
TEST(ClftKeyMap, AgreesWithTheStandardMap) {
  kc_CfKeyMap<int> map;
  std::map<std::int64_t, int> truth;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> coord(-300, 300);
  for (int n = 0; n < 20000; ++n) {
    const std::int64_t key = kc_CfBoard::key(coord(rng), coord(rng));
    const auto [value, fresh] = map.emplace(key, n);
    const bool expectFresh = truth.emplace(key, n).second;
    ASSERT_EQ(fresh, expectFresh);
    ASSERT_EQ(*value, truth.at(key));
  }
  EXPECT_EQ(map.size(), truth.size());
  for (int i = -310; i <= 310; i += 7)
    for (int j = -310; j <= 310; j += 3) {
      const std::int64_t key = kc_CfBoard::key(i, j);
      const int* found = map.find(key);
      const auto it = truth.find(key);
      ASSERT_EQ(found != nullptr, it != truth.end());
      if (found != nullptr) {
        EXPECT_EQ(*found, it->second);
      }
    }
  kc_CfKeyMap<int> empty;
  EXPECT_EQ(empty.find(0), nullptr);
  ++empty[42];
  EXPECT_EQ(*empty.find(42), 1);
}
