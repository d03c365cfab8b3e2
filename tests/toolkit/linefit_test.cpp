#include "toolkit/std/linefit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "toolkit/std/exception.h"

namespace {

using V = kcVector<2>;

// Difference of two line angles modulo pi (lines have no sense), in [0, pi/2].
double angleGap(double a, double b) {
  double d = std::fmod(std::fabs(a - b), std::numbers::pi);
  return std::min(d, std::numbers::pi - d);
}

}  // namespace

TEST(LineFitter, RecoversANoisyLine) {
  const unsigned seed = 5;
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::uniform_real_distribution<double> along(-10, 10);
  for (double ang : {0.3, -1.2, std::numbers::pi / 2, 0.0, 3.0}) {
    V p0(5, -2), dir(std::cos(ang), std::sin(ang)), nrm(-dir.y(), dir.x());
    kcLSLineFitter f;
    for (int i = 0; i < 400; ++i) f.addPoint(p0 + dir * along(rng) + nrm * noise(rng));
    kcFLine line;
    double rms = -1;
    ASSERT_TRUE(f.fitAndError(line, rms));
    EXPECT_LT(angleGap(line.angle().toDouble(), ang), 0.005) << "angle " << ang;
    EXPECT_LT(std::fabs(line.signedDistance(p0)), 0.02) << "angle " << ang;
    EXPECT_GT(line.angle().toDouble(), -std::numbers::pi / 2);
    EXPECT_LE(line.angle().toDouble(), std::numbers::pi / 2);
    EXPECT_NEAR(rms, 0.05, 0.01);
    EXPECT_DOUBLE_EQ(rms, f.rmsError(line));
    // Total least squares: no nearby line, nor the true one, fits better.
    kcFLine truth(kcRadian(ang), p0);
    EXPECT_LE(rms, f.rmsError(truth));
    for (double da : {-1e-3, 1e-3})
      EXPECT_LT(rms, f.rmsError(kcFLine(line.angle() + kcRadian(da), line.distance())));
    for (double dd : {-1e-3, 1e-3}) EXPECT_LT(rms, f.rmsError(kcFLine(line.angle(), line.distance() + dd)));
  }
}

TEST(LineFitter, RmsIsTheOrthogonalRms) {
  // Pairs of points at +-h on both sides of a line, spread along it: the fit is that line
  // and the RMS is h exactly; far from the origin nothing is lost to cancellation.
  for (V p0 : {V(0, 0), V(3e6, -4e6)}) {
    double ang = 0.7, h = 0.125;
    V dir(std::cos(ang), std::sin(ang)), nrm(-dir.y(), dir.x());
    std::vector<V> pts;
    for (int i = -5; i <= 5; ++i) {
      pts.push_back(p0 + dir * i + nrm * h);
      pts.push_back(p0 + dir * i - nrm * h);
    }
    kcLSLineFitter f(pts);
    kcFLine line;
    double rms = 0;
    ASSERT_TRUE(f.fitAndError(line, rms));
    EXPECT_NEAR(rms, h, 1e-9 * (1 + p0.length()));
    EXPECT_NEAR(line.angle().toDouble(), ang, 1e-9);
    EXPECT_NEAR(line.signedDistance(p0), 0.0, 1e-9 * (1 + p0.length()));
  }
  // Exact points on the vertical line x = 7: angle pi/2, -sin(a) x + cos(a) y = d gives d = -7.
  kcLSLineFitter v({{7, -1}, {7, 2}, {7, 10}});
  kcFLine line = v.fit();
  EXPECT_NEAR(line.angle().toDouble(), std::numbers::pi / 2, 1e-15);
  EXPECT_NEAR(line.distance(), -7.0, 1e-12);
  EXPECT_NEAR(v.rmsError(line), 0.0, 1e-12);
}

TEST(LineFitter, TooFewOrCoincidentPointsFail) {
  kcFLine line(kcRadian(1.0), 2.0);
  double rms = 42;
  kcLSLineFitter f;
  EXPECT_FALSE(f.fitAndError(line, rms));
  f.addPoint({1, 1});
  EXPECT_FALSE(f.fitAndError(line, rms));
  EXPECT_THROW(f.fit(), kcMathError);
  f.addPoint({1, 1});
  f.addPoint({1, 1});
  EXPECT_FALSE(f.fitAndError(line, rms));
  kcLSLineFitter tenth({{0.1, 0.3}, {0.1, 0.3}, {0.1, 0.3}});  // centroid off by rounding
  EXPECT_FALSE(tenth.fitAndError(line, rms));
  kcLSLineFitter bad({{0, 0}, {1, NAN}, {2, 2}});
  EXPECT_FALSE(bad.fitAndError(line, rms));
  EXPECT_EQ(line.distance(), 2.0);  // untouched on failure
  EXPECT_EQ(rms, 42);
  kcLSLineFitter two({{0, 0}, {1, 1}});
  EXPECT_TRUE(two.fitAndError(line, rms));
  EXPECT_NEAR(line.angle().toDouble(), std::numbers::pi / 4, 1e-15);
  EXPECT_NEAR(rms, 0, 1e-15);
}
