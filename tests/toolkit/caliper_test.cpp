#include "toolkit/clp/caliper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <tuple>
#include <vector>

#include "render/render.h"
#include "toolkit/std/timeout.h"

namespace {

// Area of pixel (i, j) = [i, i + 1) x [j, j + 1) on the side n.p >= c of a line (exact:
// the square clipped by the half-plane).
double fCoverage(int i, int j, kcVector<2> n, double c) {
  const kcVector<2> sq[4] = {
      {double(i), double(j)}, {i + 1.0, double(j)}, {i + 1.0, j + 1.0}, {double(i), j + 1.0}};
  kcVector<2> poly[8];
  int m = 0;
  for (int k = 0; k < 4; ++k) {
    const kcVector<2>& a = sq[k];
    const kcVector<2>& b = sq[(k + 1) % 4];
    double fa = n.dot(a) - c, fb = n.dot(b) - c;
    if (fa >= 0) poly[m++] = a;
    if ((fa < 0 && fb > 0) || (fa > 0 && fb < 0)) poly[m++] = a + (b - a) * (fa / (fa - fb));
  }
  double area = 0.0;
  for (int k = 0; k < m; ++k) area += poly[k].cross(poly[(k + 1) % m]);
  return std::fabs(area) * 0.5;
}

// An image of parallel straight steps: grey = base + sum of steps[i] over the lines
// n.p = cs[i] that the pixel lies beyond (area coverage, so edges are anti-aliased),
// then a Gaussian blur of the given sigma (0 = none), rounded to 8 bits.
kcPelBuffer<std::uint8_t> fRenderSteps(int w, int h, kcVector<2> n, double base,
                                       const std::vector<double>& cs, const std::vector<double>& steps,
                                       double blur) {
  std::vector<double> f(std::size_t(w) * h, base);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      for (std::size_t s = 0; s < cs.size(); ++s)
        f[std::size_t(j) * w + i] += steps[s] * fCoverage(i, j, n, cs[s]);
  if (blur > 0.0) {
    int r = int(std::ceil(4.0 * blur));
    std::vector<double> k(std::size_t(2 * r + 1));
    double sum = 0.0;
    for (int t = -r; t <= r; ++t) sum += k[std::size_t(t + r)] = std::exp(-0.5 * t * t / (blur * blur));
    for (double& v : k) v /= sum;
    std::vector<double> g(f.size());
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        double a = 0.0;
        for (int t = -r; t <= r; ++t)
          a += k[std::size_t(t + r)] * f[std::size_t(j) * w + std::clamp(i + t, 0, w - 1)];
        g[std::size_t(j) * w + i] = a;
      }
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        double a = 0.0;
        for (int t = -r; t <= r; ++t)
          a += k[std::size_t(t + r)] * g[std::size_t(std::clamp(j + t, 0, h - 1)) * w + i];
        f[std::size_t(j) * w + i] = a;
      }
  }
  kcPelBuffer<std::uint8_t> img(w, h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      img.pel(i, j, std::uint8_t(std::lround(std::clamp(f[std::size_t(j) * w + i], 0.0, 255.0))));
  return img;
}

kcAffineRectangle fWindowAcross(kcVector<2> center, kcVector<2> n, double length, double width) {
  return kcAffineRectangle(center, length, width, kcRadian(n.angle()), kcRadian(0.0));
}

}  // namespace

// A caliper across a rendered anti-aliased edge finds the edge point on the truth line,
// at any angle and sub-pixel phase. Single-row calipers on perfectly sharp edges keep a
// little aliasing (the pixel grid's phase along a 1-pixel strip); a few rows average it.
TEST(Caliper, AntiAliasedEdgeAtAnyAngle) {
  struct Case {
    double blur;
    double width;  // window extent along the edge; ny = that many rows
    double tol;
  };
  const Case cases[] = {{0.7, 1.0, 0.02}, {1.5, 1.0, 0.02}, {0.0, 4.0, 0.02}, {0.0, 1.0, 0.04}};
  const unsigned seed = 20240611;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for (std::size_t ci = 0; ci < std::size(cases); ++ci) {
    const Case& cs = cases[ci];
    double worst = 0.0;
    for (int trial = 0; trial < 60; ++trial) {
      double theta = trial < 4 ? trial * std::numbers::pi / 4 : uni(rng) * 2.0 * std::numbers::pi;
      kcVector<2> n = kcVector<2>::polar(1.0, theta);
      kcVector<2> onEdge(31.0 + uni(rng) * 2.0, 31.0 + uni(rng) * 2.0);
      double c = n.dot(onEdge);
      // Dark (40) before the line along +n, light (200) beyond it.
      kcPelBuffer<std::uint8_t> img = fRenderSteps(64, 64, n, 40.0, {c}, {160.0}, cs.blur);
      kcVector<2> along(-n.y(), n.x());
      kcVector<2> center = onEdge + along * (uni(rng) * 6.0 - 3.0) + n * (uni(rng) * 2.0 - 1.0);
      int ny = std::max(1, int(cs.width));
      kcAffineSamplingParams sp(fWindowAcross(center, n, 20.0, cs.width), 20, ny, 4);
      kcCaliperRunParams rp(0.0, 2);
      rp.contrastThreshold(10.0);
      kcCaliperResultSet rs;
      kfCaliperRun(img, sp, rp, rs);
      ASSERT_EQ(rs.results().size(), 1u) << "case " << ci << " trial " << trial << " seed " << seed;
      const kcCaliperEdge& e = rs.results()[0].edges()[0];
      EXPECT_NEAR(e.contrast(), 160.0, 1.5) << "case " << ci << " trial " << trial;
      double err = n.dot(rs.point(e.position())) - c;
      worst = std::max(worst, std::fabs(err));
      EXPECT_LT(std::fabs(err), cs.tol)
          << "case " << ci << " trial " << trial << " theta " << theta << " seed " << seed;
    }
    RecordProperty("worst_case_" + std::to_string(ci), std::to_string(worst));
  }
}

// Window geometry and the pixel convention: an axis-aligned window over whole pixels
// samples pixel centres, so a step at a pixel boundary lies exactly on that boundary;
// positions are client distances from the window centre along its x axis, and the
// result set maps them back through the client transform.
TEST(Caliper, PositionsAreClientDistancesFromTheWindowCentre) {
  kcPelBuffer<std::uint8_t> img = fRenderSteps(40, 10, {1.0, 0.0}, 20.0, {23.0}, {100.0}, 0.0);
  // Image window 5.. and a client frame scaled by 2 and shifted.
  img.window(5, 0, 30, 10);
  kcXform<2> clientFromImage(kcMatrix<2>(2.0, 0.0, 0.0, 2.0), {100.0, -50.0});
  img.clientFromImageXform(clientFromImage);
  // Image rectangle [10, 30] x [4, 6] in client units.
  kcAffineRectangle win(clientFromImage.mapPoint({10.0, 4.0}), clientFromImage.mapPoint({30.0, 4.0}),
                        clientFromImage.mapPoint({10.0, 6.0}));
  for (int interp : {1, 2, 4}) {
    kcCaliperResultSet rs;
    kfCaliperRun(img, kcAffineSamplingParams(win, 20, 2, interp), kcCaliperRunParams(0.0, 0), rs);
    ASSERT_EQ(rs.results().size(), 1u) << "interpolation " << interp;
    const kcCaliperEdge& e = rs.results()[0].edges()[0];
    EXPECT_DOUBLE_EQ(e.contrast(), 100.0);
    // The step at image x = 23 is 3 image pixels (6 client units) right of the centre.
    EXPECT_NEAR(e.position(), 6.0, 1e-9) << "interpolation " << interp;
    kcVector<2> p = rs.point(e.position());
    EXPECT_NEAR(p.x(), clientFromImage.mapPoint({23.0, 5.0}).x(), 1e-9);
    EXPECT_NEAR(p.y(), clientFromImage.mapPoint({23.0, 5.0}).y(), 1e-9);
  }
}

// Polarity selects the direction of the step; contrast is the signed step and results
// come strongest first.
TEST(Caliper, PolarityContrastSignAndOrder) {
  // Along x: 50, rising by 150 at x = 20.3, falling by 100 at x = 40.6 (to 100).
  kcPelBuffer<std::uint8_t> img = fRenderSteps(64, 12, {1.0, 0.0}, 50.0, {20.3, 40.6}, {150.0, -100.0}, 0.8);
  kcAffineSamplingParams sp(kcAffineRectangle({4.0, 3.0}, {60.0, 3.0}, {4.0, 9.0}), 56, 6, 4);
  const double centre = 32.0;
  struct Case {
    keEdgePolarity pol;
    std::vector<double> contrasts, xs;
  };
  const Case cases[] = {{keEdgePolarity::eDarkToLight, {150.0}, {20.3}},
                        {keEdgePolarity::eLightToDark, {-100.0}, {40.6}},
                        {keEdgePolarity::eEither, {150.0, -100.0}, {20.3, 40.6}}};
  for (const Case& cs : cases) {
    kcCaliperResultSet rs;
    kfCaliperRun(img, sp, kcCaliperRunParams(0.0, cs.pol), rs);
    ASSERT_EQ(rs.results().size(), cs.contrasts.size()) << "polarity " << int(cs.pol);
    for (std::size_t i = 0; i < cs.contrasts.size(); ++i) {
      const kcCaliperEdge& e = rs.results()[i].edges()[0];
      EXPECT_NEAR(e.contrast(), cs.contrasts[i], 1.0) << "polarity " << int(cs.pol) << " result " << i;
      EXPECT_NEAR(e.position() + centre, cs.xs[i], 0.02) << "polarity " << int(cs.pol) << " result " << i;
    }
  }
}

// The contrast threshold drops weak steps; maxNumResults keeps the strongest.
TEST(Caliper, ContrastThresholdAndMaxNumResults) {
  // Four rising steps of 20, 40, 60, 80 grey levels, 10 pixels apart.
  kcPelBuffer<std::uint8_t> img =
      fRenderSteps(64, 8, {1.0, 0.0}, 20.0, {12.5, 22.5, 32.5, 42.5}, {20.0, 40.0, 60.0, 80.0}, 0.7);
  kcAffineSamplingParams sp(kcAffineRectangle({2.0, 2.0}, {56.0, 2.0}, {2.0, 6.0}), 54, 4, 4);
  struct Case {
    double thresh;
    int maxN;
    std::vector<double> contrasts;
  };
  const Case cases[] = {{10.0, 5, {80, 60, 40, 20}},
                        {30.0, 5, {80, 60, 40}},
                        {10.0, 2, {80, 60}},
                        {90.0, 5, {}},
                        {0.0, 1, {80}}};
  kcCaliperResultSet rs;  // reused: every run replaces the results
  for (std::size_t ci = 0; ci < std::size(cases); ++ci) {
    kcCaliperRunParams rp(0.0, 2);
    rp.contrastThreshold(cases[ci].thresh);
    rp.maxNumResults(cases[ci].maxN);
    kfCaliperRun(img, sp, rp, rs);
    ASSERT_EQ(rs.results().size(), cases[ci].contrasts.size()) << "case " << ci;
    for (std::size_t i = 0; i < rs.results().size(); ++i)
      EXPECT_NEAR(rs.results()[i].edges()[0].contrast(), cases[ci].contrasts[i], 1.0) << "case " << ci;
  }
}

// Smoothing is for noise: on a noisy single row, noise steps pass a low contrast
// threshold as spurious edges; a Gaussian smoothing of the projection suppresses them
// and leaves the edge where it is.
TEST(Caliper, SmoothingSuppressesNoiseEdgesWithoutMovingTheEdge) {
  const unsigned seed = 7;
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 8.0);
  int spurious[2] = {0, 0};
  double worst = 0.0;
  for (int t = 0; t < 20; ++t) {
    double x = 30.0 + t * 0.05;
    kcPelBuffer<std::uint8_t> img = fRenderSteps(64, 4, {1.0, 0.0}, 60.0, {x}, {100.0}, 1.0);
    kcPelBuffer<std::uint8_t> clean = kfPelCopy<std::uint8_t>(img);
    for (int i = 0; i < 64; ++i)
      img.pel(i, 1, std::uint8_t(std::clamp(std::lround(img.pel(i, 1) + noise(rng)), 0L, 255L)));
    kcAffineSamplingParams sp(kcAffineRectangle({4.0, 1.0}, {60.0, 1.0}, {4.0, 2.0}), 56, 1, 4);
    for (int s = 0; s < 2; ++s) {
      kcCaliperRunParams rp(s == 0 ? 0.0 : 2.0, 2);
      rp.contrastThreshold(15.0);
      rp.maxNumResults(100);
      kcCaliperResultSet rs;
      kfCaliperRun(img, sp, rp, rs);
      spurious[s] += int(rs.results().size()) - 1;
    }
    kcCaliperResultSet rs;
    kfCaliperRun(clean, sp, kcCaliperRunParams(2.0, 2), rs);
    ASSERT_EQ(rs.results().size(), 1u);
    worst = std::max(worst, std::fabs(rs.point(rs.results()[0].edges()[0].position()).x() - x));
  }
  EXPECT_GT(spurious[0], 10) << "seed " << seed;
  EXPECT_EQ(spurious[1], 0) << "seed " << seed;
  EXPECT_LT(worst, 0.015);  // 8-bit rounding: one grey level of 100 is 0.01 px
}

// Windows that cannot be measured throw typed toolkit exceptions (the caller skips that
// caliper); so do a passed deadline, an unbound image and bad parameters.
TEST(Caliper, BadWindowsAndParametersThrow) {
  kcPelBuffer<std::uint8_t> img = fRenderSteps(32, 32, {1.0, 0.0}, 40.0, {16.0}, {100.0}, 0.0);
  kcCaliperRunParams rp;
  kcCaliperResultSet rs;
  auto run = [&](const kcAffineRectangle& w) {
    kfCaliperRun(img, kcAffineSamplingParams(w, 10, 1, 4), rp, rs);
  };
  EXPECT_NO_THROW(run(kcAffineRectangle({0.0, 0.0}, {32.0, 0.0}, {0.0, 32.0})));  // the whole image
  EXPECT_EQ(rs.results().size(), 1u);
  EXPECT_THROW(run(kcAffineRectangle({25.0, 16.0}, 20.0, 1.0, kcRadian(0.3), kcRadian(0.0))),
               kcPel::BadWindow);
  EXPECT_TRUE(rs.results().empty());  // a failed run leaves no stale results
  EXPECT_THROW(run(kcAffineRectangle({-0.5, 10.0}, {20.0, 10.0}, {-0.5, 11.0})), kcPel::BadWindow);
  EXPECT_THROW(run(kcAffineRectangle({2.0, 10.0}, {20.0, 10.0}, {11.0, 10.0})), kcBadArgument);  // flat
  EXPECT_THROW(run(kcAffineRectangle({16.0, 16.0}, 0.0, 1.0, kcRadian(0.0), kcRadian(0.0))), kcBadArgument);
  {
    kcTimeout expired(0.0);
    EXPECT_THROW(run(kcAffineRectangle({16.0, 16.0}, 10.0, 1.0, kcRadian(0.0), kcRadian(0.0))),
                 kcTimeout::Expired);
  }
  EXPECT_THROW(kfCaliperRun(kcPelBuffer_const<std::uint8_t>(),
                            kcAffineSamplingParams(kcAffineRectangle(), 10, 1, 4), rp, rs),
               kcPel::UnboundWindow);
  EXPECT_THROW(kcAffineSamplingParams(kcAffineRectangle(), 3, 1, 4), kcBadArgument);
  EXPECT_THROW(kcAffineSamplingParams(kcAffineRectangle(), 10, 0, 4), kcBadArgument);
  EXPECT_THROW(kcAffineSamplingParams(kcAffineRectangle(), 10, 1, 3), kcBadArgument);
  EXPECT_THROW(kcCaliperRunParams(0.0, 3), kcBadArgument);
  EXPECT_THROW(kcCaliperRunParams(-1.0, 2), kcBadArgument);
  EXPECT_THROW(rp.maxNumResults(0), kcBadArgument);
  EXPECT_THROW(rp.contrastThreshold(-1.0), kcBadArgument);
}

// The value form for loops over many windows: the windows kfCaliperRun refuses with
// BadWindow or as degenerate are outcomes that leave the set empty, every other window gives
// kfCaliperRun's results bit for bit, and a bad call still throws.
TEST(Caliper, MeasureReportsWindowsOffTheImageAsOutcomes) {
  const kcPelBuffer<std::uint8_t> img = fRenderSteps(32, 32, {1.0, 0.0}, 40.0, {16.0}, {100.0}, 0.8);
  const kcCaliperRunParams rp;
  const struct Case {
    const char* what;
    kcAffineRectangle window;
    keCaliperOutcome outcome;
  } cases[] = {
      {"inside", kcAffineRectangle({16.0, 16.0}, 20.0, 3.0, kcRadian(0.2), kcRadian(0.0)),
       keCaliperOutcome::eMeasured},
      {"whole image", kcAffineRectangle({0.0, 0.0}, {32.0, 0.0}, {0.0, 32.0}), keCaliperOutcome::eMeasured},
      {"no edge", kcAffineRectangle({5.0, 16.0}, 8.0, 1.0, kcRadian(0.0), kcRadian(0.0)),
       keCaliperOutcome::eMeasured},
      {"turned past the border", kcAffineRectangle({25.0, 16.0}, 20.0, 1.0, kcRadian(0.3), kcRadian(0.0)),
       keCaliperOutcome::eOutsideImage},
      {"half a pel out", kcAffineRectangle({-0.5, 10.0}, {20.0, 10.0}, {-0.5, 11.0}),
       keCaliperOutcome::eOutsideImage},
      {"far away", kcAffineRectangle({500.0, -300.0}, 20.0, 1.0, kcRadian(0.0), kcRadian(0.0)),
       keCaliperOutcome::eOutsideImage},
      {"flat", kcAffineRectangle({2.0, 10.0}, {20.0, 10.0}, {11.0, 10.0}),
       keCaliperOutcome::eDegenerateWindow},
  };
  kcCaliperResultSet thrown, measured;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kcAffineSamplingParams sp(c.window, 12, 3, keSamplingInterpolation::eCellMean);
    // A set that held results before: an outcome without measurement must empty it.
    kf_CaliperMeasure(img, kcAffineSamplingParams(cases[0].window, 12, 3), rp, measured);
    ASSERT_FALSE(measured.results().empty());
    ASSERT_EQ(kf_CaliperMeasure(img, sp, rp, measured), c.outcome);
    EXPECT_EQ(measured.window().xform(), c.window.xform());
    switch (c.outcome) {
      case keCaliperOutcome::eMeasured: {
        ASSERT_NO_THROW(kfCaliperRun(img, sp, rp, thrown));
        ASSERT_EQ(measured.results().size(), thrown.results().size());
        for (std::size_t i = 0; i < thrown.results().size(); ++i)
          EXPECT_EQ(measured.results()[i].edges(), thrown.results()[i].edges());
        break;
      }
      case keCaliperOutcome::eOutsideImage:
        EXPECT_TRUE(measured.results().empty());
        EXPECT_THROW(kfCaliperRun(img, sp, rp, thrown), kcPel::BadWindow);
        break;
      case keCaliperOutcome::eDegenerateWindow:
        EXPECT_TRUE(measured.results().empty());
        EXPECT_THROW(kfCaliperRun(img, sp, rp, thrown), kcBadArgument);
        break;
    }
  }
  EXPECT_EQ(measured.results().size(), 0u);
  EXPECT_THROW(kf_CaliperMeasure(kcPelBuffer_const<std::uint8_t>(),
                                 kcAffineSamplingParams(cases[0].window, 12, 1), rp, measured),
               kcPel::UnboundWindow);
  kcTimeout expired(0.0);
  EXPECT_THROW(kf_CaliperMeasure(img, kcAffineSamplingParams(cases[3].window, 12, 1), rp, measured),
               kcTimeout::Expired);
}

namespace {

// One straight edge through the middle of a rendered image (the plate renderer: exact area
// coverage, then blur, then noise, then 8 bits): dark (30) before the line along +n, light
// (220) beyond it, turned by angleDeg, through `centre`.
struct StraightEdge {
  kcPelBuffer<std::uint8_t> img;
  kcVector<2> point, n;  // a point on the edge and the unit normal towards the light side
};

StraightEdge fRenderStraightEdge(int size, double angleDeg, kcVector<2> centre, double blur, double noise,
                                 std::uint32_t seed) {
  kcCheckerOptions o;
  o.width = o.height = size;
  o.rows = 1;
  o.cols = 2;
  o.tileX = 1000.0;  // one vertical edge between the dark and the light tile, at plate x = 1000
  o.tileY = 4000.0;
  o.darkLevel = 30.0;
  o.lightLevel = 220.0;
  o.pose.scale = 1.0;
  o.pose.rotationDeg = angleDeg;
  o.pose.anchor = kcVector<2>(1000.0, 2000.0);
  o.pose.centre = centre;
  o.degrade.blurSigma = blur;
  o.degrade.noiseSigma = noise;
  o.degrade.seed = seed;
  kcCheckerTruth t;
  StraightEdge e;
  e.img = kfRenderChecker(o, &t);
  e.point = t.camera.plateToImage({1000.0, 2000.0});
  e.n = (t.camera.plateToImage({1001.0, 2000.0}) - e.point).unit();
  return e;
}

}  // namespace

// Precision and bias of the edge position under blur and noise, per caliper, against the
// renderer's truth: one-row calipers of 28 cells over 28.8 px, as the checkerboard corner
// finder runs them (either polarity, threshold 10, the strongest of up to 5 results), across
// a straight edge of 190 grey levels at 8 angles, each image with its own noise, 51
// calipers 3 px apart along the edge (independent noise) and up to 1.5 px off it.
//
// Achieved standard deviation of the position (px; the mean error stays within 0.005 px in
// every cell), against what the moment of the noise-cut derivative lobe gave on the same
// images, and the Cramer-Rao bound for a position read from the same one-row profile (edge
// shape and levels known, pixel noise as rendered) at noise 5:
//   blur \ noise   0       2       5       8     | lobe at 2, 5, 8        | bound at 5
//   0.0          0.0126  0.0192  0.0404  0.0638  | 0.0231 0.0444 0.0676   | 0.022
//   0.5          0.0070  0.0170  0.0369  0.0617  | 0.0254 0.0529 0.0790   | 0.027
//   0.8          0.0053  0.0169  0.0428  0.0661  | 0.0279 0.0659 0.0995   | 0.034
//   1.2          0.0052  0.0190  0.0448  0.0758  | 0.0368 0.0818 0.1548   | 0.042
//   1.5          0.0040  0.0209  0.0499  0.0828  | 0.0474 0.1039 0.2646   | 0.046
// The test holds each deviation to 1.15 times the achieved one, the mean error to 0.02 px,
// and the contrast (the refined step) to 1.5 grey levels per grey level of noise. Noise-free,
// the error is the pixel grid's phase seen through a one-pixel strip: at most 0.035 px on
// sharp edges, 0.02 px from a blur of 0.5 px up.
TEST(Caliper, PrecisionUnderBlurAndNoiseTable) {
  const double blurs[] = {0.0, 0.5, 0.8, 1.2, 1.5};
  const double noises[] = {0.0, 2.0, 5.0, 8.0};
  const double achieved[5][4] = {{0.0126, 0.0192, 0.0404, 0.0638},
                                 {0.0070, 0.0170, 0.0369, 0.0617},
                                 {0.0053, 0.0169, 0.0428, 0.0661},
                                 {0.0052, 0.0190, 0.0448, 0.0758},
                                 {0.0040, 0.0209, 0.0499, 0.0828}};
  const double angles[] = {0.0, 7.5, 22.0, 37.0, 45.0, 61.0, 78.0, 90.0};
  kcCaliperRunParams rp(0.0, keEdgePolarity::eEither);
  rp.maxNumResults(5);
  rp.contrastThreshold(10.0);
  kcCaliperResultSet rs;
  const unsigned seed = 424242;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  for (std::size_t bi = 0; bi < std::size(blurs); ++bi) {
    for (std::size_t ni = 0; ni < std::size(noises); ++ni) {
      const double blur = blurs[bi], noise = noises[ni];
      double sum = 0.0, sq = 0.0, worst = 0.0, worstContrast = 0.0;
      int count = 0, missed = 0;
      for (std::size_t ai = 0; ai < std::size(angles); ++ai) {
        const StraightEdge e =
            fRenderStraightEdge(200, angles[ai] + 0.37, {100.0 + uni(rng), 100.0 + uni(rng)}, blur, noise,
                                1000 + std::uint32_t(ai));
        const kcVector<2> along(-e.n.y(), e.n.x());
        for (int s = -25; s <= 25; ++s) {
          const kcVector<2> centre = e.point + along * (3.0 * s) + e.n * (3.0 * uni(rng) - 1.5);
          kfCaliperRun(e.img, kcAffineSamplingParams(fWindowAcross(centre, e.n, 28.8, 1.0), 28, 1, 4), rp,
                       rs);
          const kcCaliperEdge* best = nullptr;
          for (const kcCaliperResult& r : rs.results())
            if (best == nullptr || std::fabs(r.edges()[0].contrast()) > std::fabs(best->contrast()))
              best = &r.edges()[0];
          if (best == nullptr) {
            ++missed;
            continue;
          }
          const double err = e.n.dot(rs.point(best->position()) - e.point);
          sum += err;
          sq += err * err;
          worst = std::max(worst, std::fabs(err));
          worstContrast = std::max(worstContrast, std::fabs(best->contrast() - 190.0));
          ++count;
        }
      }
      ASSERT_GT(count, 0);
      const double mean = sum / count, sd = std::sqrt(std::max(0.0, sq / count - mean * mean));
      std::printf(
          "blur %.1f noise %.0f: %d calipers, mean %+.4f sd %.4f worst %.4f px, worst contrast error %.1f\n",
          blur, noise, count, mean, sd, worst, worstContrast);
      SCOPED_TRACE(::testing::Message() << "blur " << blur << " noise " << noise << " seed " << seed);
      EXPECT_EQ(missed, 0);
      EXPECT_LE(std::fabs(mean), 0.02);
      EXPECT_LE(sd, 1.15 * achieved[bi][ni]);
      EXPECT_LE(worstContrast, 1.0 + 1.5 * noise);
      if (noise == 0.0) {
        EXPECT_LE(worst, blur == 0.0 ? 0.04 : 0.02);
      }
    }
  }
}

// Where an edge's window and level stretches do not fit (within a few samples of the
// projection's end, or of another edge), the lobe's moment and sum stand: exact while the
// lobe holds the whole transition, as in a window of 7 cells centred on the edge or on
// either edge of a dark bar 5 px wide (up to the far tail a 5 px window leaves out: 2 % of
// the step); a window end that cuts into the transition cuts the lobe too (here by about
// 0.1 px and 12 grey levels).
TEST(Caliper, EdgesWithoutRoomForLevelsKeepTheLobeEstimates) {
  kcCaliperResultSet rs;
  kcCaliperRunParams rp(0.0, keEdgePolarity::eEither);
  rp.contrastThreshold(10.0);
  {
    SCOPED_TRACE("7 cells over 5 px");
    const StraightEdge e = fRenderStraightEdge(80, 10.0, {40.3, 40.6}, 0.5, 0.0, 1);
    for (double off : {-1.0, 0.0, 0.6}) {
      kfCaliperRun(e.img, kcAffineSamplingParams(fWindowAcross(e.point + e.n * off, e.n, 5.0, 1.0), 7, 1, 4),
                   rp, rs);
      ASSERT_EQ(rs.results().size(), 1u) << "offset " << off;
      const kcCaliperEdge& edge = rs.results()[0].edges()[0];
      const double tol = off == 0.0 ? 0.02 : 0.15;
      EXPECT_NEAR(e.n.dot(rs.point(edge.position()) - e.point), 0.0, tol) << "offset " << off;
      EXPECT_NEAR(edge.contrast(), 190.0, off == 0.0 ? 5.0 : 15.0) << "offset " << off;
    }
  }
  {
    SCOPED_TRACE("a bar 5 px wide");
    // Along x: 200, falling by 150 at x = 30.4, rising by 150 at x = 35.4.
    kcPelBuffer<std::uint8_t> img =
        fRenderSteps(64, 6, {1.0, 0.0}, 200.0, {30.4, 35.4}, {-150.0, 150.0}, 0.5);
    kfCaliperRun(img,
                 kcAffineSamplingParams(kcAffineRectangle({4.0, 2.0}, {60.0, 2.0}, {4.0, 4.0}), 56, 2, 4), rp,
                 rs);
    ASSERT_EQ(rs.results().size(), 2u);
    std::vector<double> xs;
    for (const kcCaliperResult& r : rs.results()) {
      EXPECT_NEAR(std::fabs(r.edges()[0].contrast()), 150.0, 1.5);
      xs.push_back(r.edges()[0].position() + 32.0);
    }
    std::sort(xs.begin(), xs.end());
    EXPECT_NEAR(xs[0], 30.4, 0.02);
    EXPECT_NEAR(xs[1], 35.4, 0.02);
  }
}

// Windows whose sub-sample points keep a pixel clear of the image border are read without
// clamping, the others with it; both read the same points with the same weights, so a window
// gives the same results bit for bit whether its image ends right at it (border pixels
// repeated) or goes on (with those pixels repeated in fact).
TEST(Caliper, UnclampedReadingMatchesTheClampedOne) {
  const StraightEdge e = fRenderStraightEdge(40, 23.0, {20.2, 19.7}, 0.9, 3.0, 5);
  kcPelBuffer<std::uint8_t> padded(60, 56);
  for (int j = 0; j < 56; ++j)
    for (int i = 0; i < 60; ++i)
      padded.pel(i, j, e.img.pel(std::clamp(i - 10, 0, 39), std::clamp(j - 8, 0, 39)));
  const kcVector<2> shift(10.0, 8.0);
  kcCaliperRunParams rp(0.0, keEdgePolarity::eEither);
  rp.maxNumResults(10);
  kcCaliperResultSet a, b;
  // The whole image, a row across it, a row along its bottom border read backwards (both
  // clamped in the small image), and a turned row clear of the border (unclamped in both).
  for (const auto& [w, nx, ny] :
       {std::tuple{kcAffineRectangle({0.0, 0.0}, {40.0, 0.0}, {0.0, 40.0}), 40, 40},
        std::tuple{kcAffineRectangle({20.0, 20.0}, 40.0, 1.0, kcRadian(0.0), kcRadian(0.0)), 40, 1},
        std::tuple{kcAffineRectangle({39.5, 40.0}, {0.5, 40.0}, {39.5, 39.0}), 39, 1},
        std::tuple{kcAffineRectangle({20.0, 20.0}, 30.0, 1.0, kcRadian(0.4), kcRadian(0.0)), 33, 1}}) {
    kcAffineRectangle moved = w;
    moved.center(w.center() + shift);
    kfCaliperRun(e.img, kcAffineSamplingParams(w, nx, ny, 4), rp, a);
    kfCaliperRun(padded, kcAffineSamplingParams(moved, nx, ny, 4), rp, b);
    ASSERT_EQ(a.results().size(), b.results().size());
    ASSERT_FALSE(a.results().empty());
    for (std::size_t i = 0; i < a.results().size(); ++i)
      EXPECT_EQ(a.results()[i].edges(), b.results()[i].edges());
  }
}
