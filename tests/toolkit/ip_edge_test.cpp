#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "toolkit/ip/edge.h"
#include "toolkit/ip/pelmath.h"

namespace {

// Area of the unit pixel [x, x + 1) x [y, y + 1) on the side n . p > d of a line: the
// pixel square clipped by the half-plane (exact, so rendered steps carry exact truth).
double brightFraction(int x, int y, const kcVector<2>& n, double d) {
  std::vector<kcVector<2>> poly = {
      {double(x), double(y)}, {x + 1.0, double(y)}, {x + 1.0, y + 1.0}, {double(x), y + 1.0}};
  std::vector<kcVector<2>> out;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const kcVector<2>& a = poly[i];
    const kcVector<2>& b = poly[(i + 1) % poly.size()];
    double sa = n.dot(a) - d, sb = n.dot(b) - d;
    if (sa > 0) out.push_back(a);
    if ((sa > 0) != (sb > 0)) out.push_back(a + (b - a) * (sa / (sa - sb)));
  }
  double area = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) area += out[i].cross(out[(i + 1) % out.size()]);
  return 0.5 * std::fabs(area);
}

// A straight step: grey lo on the dark side, lo + contrast on the bright side, the
// gradient pointing along angle theta, the edge through point p0. blur = 0 renders the
// ideal anti-aliased step (exact pixel areas); blur > 0 a Gaussian-blurred step of that
// standard deviation, averaged over 8 x 8 samples per pixel.
kcPelBuffer<std::uint8_t> renderStep(int w, int h, double theta, const kcVector<2>& p0, double lo,
                                     double contrast, int offX = 0, int offY = 0, double blur = 0.0) {
  kcPelBuffer<std::uint8_t> img(w, h, 16);
  img.offset(offX, offY);
  kcVector<2> n(std::cos(theta), std::sin(theta));
  double d = n.dot(p0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double f = 0.0;
      if (blur <= 0.0) {
        f = brightFraction(offX + x, offY + y, n, d);
      } else {
        for (int i = 0; i < 8; ++i)
          for (int j = 0; j < 8; ++j) {
            kcVector<2> p(offX + x + (i + 0.5) / 8, offY + y + (j + 0.5) / 8);
            f += 0.5 * std::erfc(-(n.dot(p) - d) / (blur * std::numbers::sqrt2)) / 64.0;
          }
      }
      img.pel(offX + x, offY + y, std::uint8_t(std::lround(lo + contrast * f)));
    }
  return img;
}

constexpr double kDeg = std::numbers::pi / 180.0;

}  // namespace

TEST(EdgeDetect, EdgeletsLieOnARenderedStepAtEveryAngle) {
  // Angles through all octants and sub-pixel shifts of the edge, sharp and blurred, on a
  // window with a non-zero offset so that a slip between window and image coordinates
  // shows as a bias of half a pixel or more.
  const double angles[] = {0.0, 7.0, 22.5, 30.0, 45.0, 61.0, 90.0, 118.0, 135.0, 200.0, 293.0};
  const double shifts[] = {0.0, 0.25, 0.5, 0.71};
  for (double blur : {0.0, 1.5}) {
    for (double deg : angles) {
      for (double s : shifts) {
        const double th = deg * kDeg;
        const kcVector<2> n(std::cos(th), std::sin(th));
        const kcVector<2> p0 = kcVector<2>(40.0 + 20.0, 30.0 + 20.0) + n * s;
        auto img = renderStep(40, 40, th, p0, 60.0, 120.0, 40, 30, blur);
        kcPelBuffer<std::uint8_t> mag, ang;
        std::vector<kcEdgelet> edgelets;
        kfEdgeDetect(img, kcEdgeletParams(0.89, 12.0, kcEdgeletDefs::ePeakEdgelets), mag, ang, edgelets);
        int near = 0;
        double maxErr = 0.0;
        for (const kcEdgelet& e : edgelets) {
          // Only edgelets whose support is free of the window border.
          kcVector<2> rel = e.position() - kcVector<2>(40.0, 30.0);
          if (rel.x() < 6 || rel.y() < 6 || rel.x() > 34 || rel.y() > 34) continue;
          ++near;
          maxErr = std::max(maxErr, std::fabs(n.dot(e.position() - p0)));
          double da = kcRadian(e.angle() - kcRadian(th)).signedNorm().toDouble();
          EXPECT_LT(std::fabs(da), 0.035) << deg << " deg, shift " << s << ", blur " << blur;
          EXPECT_LE(std::fabs(e.pelX() + 0.5 - e.position().x()), 1.0);
          EXPECT_LE(std::fabs(e.pelY() + 0.5 - e.position().y()), 1.0);
        }
        EXPECT_GE(near, 20) << deg << " deg, shift " << s << ", blur " << blur;
        EXPECT_LT(maxErr, 0.05) << deg << " deg, shift " << s << ", blur " << blur;
      }
    }
  }
}

TEST(EdgeDetect, MagnitudeScaleAndAngleCodes) {
  // A sharp step of contrast 100 peaks near 40 grey levels per pixel whatever its
  // direction; the angle code is 256 per turn, dark towards bright.
  const struct {
    double deg;
    int code;
  } cases[] = {{0, 0}, {45, 32}, {90, 64}, {180, 128}, {270, 192}, {337.5, 240}};
  for (const auto& c : cases) {
    const double th = c.deg * kDeg;
    auto img = renderStep(32, 32, th, {16.0, 16.0}, 50.0, 100.0);
    kcPelBuffer<std::uint8_t> mag, ang;
    kfEdgeDetect(img, kcEdgeletParams(0.89, 20.0, kcEdgeletDefs::eMagnitudeAngle), mag, ang);
    int peak = kfPelMax<std::uint8_t>(mag);
    EXPECT_NEAR(peak, 40, 2) << c.deg;
    // The angle code at the strongest pixel near the centre.
    int best = -1, code = -1;
    for (int y = 8; y < 24; ++y)
      for (int x = 8; x < 24; ++x)
        if (mag.pel(x, y) > best) {
          best = mag.pel(x, y);
          code = ang.pel(x, y);
        }
    int diff = (code - c.code + 256) % 256;
    EXPECT_LE(std::min(diff, 256 - diff), 1) << c.deg;
  }
}

TEST(EdgeDetect, RequestsGeometryAndBadInput) {
  auto img = renderStep(20, 12, 0.0, {10.0, 0.0}, 0.0, 200.0, -5, 7);
  img.clientFromImageXform(kcXform<2>(kcMatrix<2>(2, 0, 0, 2), {1, 1}));
  kcPelBuffer<std::uint8_t> mag, ang;
  std::vector<kcEdgelet> edgelets(3);
  kfEdgeDetect(img, kcEdgeletParams(0.89, 12.0, kcEdgeletDefs::eMagnitude), mag, ang, edgelets);
  EXPECT_TRUE(mag.isBound());
  EXPECT_FALSE(ang.isBound());
  EXPECT_TRUE(edgelets.empty());
  EXPECT_EQ(mag.window(), img.window());
  EXPECT_EQ(mag.clientFromImageXform(), img.clientFromImageXform());

  kfEdgeDetect(img, kcEdgeletParams(0.89, 12.0, kcEdgeletDefs::ePeakEdgelets), edgelets);
  ASSERT_FALSE(edgelets.empty());
  for (const kcEdgelet& e : edgelets) {
    EXPECT_NEAR(e.position().x(), 10.0, 0.05);  // image coordinates, offset included
    EXPECT_EQ(e.pelX(), 9);
  }
  // A flat image has no edgelets and zero magnitude; a threshold above the peak none.
  kcPelBuffer<std::uint8_t> flat(9, 9);
  kfPelSet(flat, std::uint8_t(77));
  kfEdgeDetect(flat, kcEdgeletParams(0.89, 0.0, kcEdgeletDefs::ePeakEdgelets), mag, ang, edgelets);
  EXPECT_TRUE(edgelets.empty());
  EXPECT_EQ(kfPelMax<std::uint8_t>(mag), 0);
  kfEdgeDetect(img, kcEdgeletParams(0.89, 200.0, kcEdgeletDefs::ePeakEdgelets), edgelets);
  EXPECT_TRUE(edgelets.empty());
  // Tiny windows work (no pixel away from the border, so no edgelets).
  kcPelBuffer<std::uint8_t> one(1, 1);
  one.pel(0, 0, 9);
  kfEdgeDetect(one, kcEdgeletParams(), mag, ang, edgelets);
  EXPECT_EQ(mag.pel(0, 0), 0);

  EXPECT_THROW(kfEdgeDetect(kcPelBuffer_const<std::uint8_t>(), kcEdgeletParams(), edgelets),
               kcPel::UnboundWindow);
  EXPECT_THROW(kcEdgeletParams(-1.0, 1.0), kcBadArgument);
  EXPECT_THROW(kcEdgeletParams(1.0, std::nan("")), kcBadArgument);
  EXPECT_THROW(kcEdgeletParams(1.0, 1.0, 7), kcBadArgument);
  EXPECT_EQ(kcEdgeletParams(0.89, 20.0, 1).request(), kcEdgeletDefs::ePeakEdgelets);
}

// On noise, peaks next to the outermost ring often have their largest neighbour on the
// ring itself; the sub-pixel fit must not read beyond the window there (run under the
// address sanitizer to see a stray read).
TEST(EdgeDetect, NoisePeaksNextToTheBorderStayInside) {
  std::mt19937 gen(3);
  kcPelBuffer<std::uint8_t> img(48, 40);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 48; ++x) img.pel(x, y, static_cast<std::uint8_t>(gen() & 255));
  std::vector<kcEdgelet> edgelets;
  kfEdgeDetect(img, kcEdgeletParams(0.89, 20.0, 1), edgelets);
  EXPECT_FALSE(edgelets.empty());
  for (const kcEdgelet& e : edgelets) {
    EXPECT_TRUE(e.pelX() >= 1 && e.pelX() <= 46 && e.pelY() >= 1 && e.pelY() <= 38);
    EXPECT_LE(std::fabs(e.position().x() - (e.pelX() + 0.5)), 1.5);
    EXPECT_LE(std::fabs(e.position().y() - (e.pelY() + 0.5)), 1.5);
  }
}

TEST(TruePeak, ThinsABlurredEdgeToOnePixel) {
  // A blurred vertical edge at x = 20.3: the magnitude ridge is several pixels wide; the
  // peak is the pixel whose centre lies nearest, column 20, on every interior row.
  auto img = renderStep(40, 30, 0.0, {20.3, 0.0}, 40.0, 150.0, 0, 0, 2.0);
  kcPelBuffer<std::uint8_t> mag, ang, peak;
  kfEdgeDetect(img, kcEdgeletParams(0.89, 12.0, kcEdgeletDefs::ePeakEdgelets), mag, ang);
  int wide = 0;
  for (int x = 0; x < 40; ++x) wide += mag.pel(x, 15) >= 12;
  ASSERT_GE(wide, 5);
  long count = kfTruePeak(mag, ang, 12, peak);
  EXPECT_EQ(count, 28);  // 30 rows less the outermost ring
  for (int y = 1; y < 29; ++y)
    for (int x = 0; x < 40; ++x) EXPECT_EQ(peak.pel(x, y) != 0, x == 20) << x << "," << y;

  // An oblique blurred edge (gradient at 30 degrees): the peaks are the pixels near the
  // ridge, within about half a pixel across it. Neighbours in a row lie 0.87 apart
  // across the edge, so a row holds one peak or two adjacent ones, and no two peaks are
  // neighbours along the gradient (the diagonal here): the line is one pixel thin.
  const kcVector<2> n(std::cos(30 * kDeg), std::sin(30 * kDeg)), p0(20.0, 20.0);
  img = renderStep(40, 40, 30 * kDeg, p0, 20.0, 220.0, 0, 0, 1.5);
  kfEdgeDetect(img, kcEdgeletParams(0.89, 12.0, kcEdgeletDefs::ePeakEdgelets), mag, ang);
  count = kfTruePeak(mag, ang, 12, peak);
  for (int y = 4; y < 36; ++y) {
    std::vector<int> xs;
    for (int x = 0; x < 40; ++x) {
      if (!peak.pel(x, y)) continue;
      xs.push_back(x);
      EXPECT_LT(std::fabs(n.dot(kcVector<2>(x + 0.5, y + 0.5) - p0)), 0.7) << x << "," << y;
      EXPECT_EQ(peak.pel(x + 1, y + 1), 0) << x << "," << y;
    }
    ASSERT_GE(xs.size(), 1u) << "row " << y;
    ASSERT_LE(xs.size(), 2u) << "row " << y;
    if (xs.size() == 2) {
      EXPECT_EQ(xs[1], xs[0] + 1) << "row " << y;
    }
  }
  EXPECT_GE(count, 32);
  // A level above the ridge keeps nothing.
  EXPECT_EQ(kfTruePeak(mag, ang, 200, peak), 0);
  EXPECT_EQ(kfPelMax<std::uint8_t>(peak), 0);
}

TEST(TruePeak, PlateauKeepsOnePixelAndSizesMustMatch) {
  // Two equal columns of magnitude 50 across a horizontal gradient (code 0), and a
  // vertical ridge of equal rows for code 64.
  kcPelBuffer<std::uint8_t> mag(8, 6), ang(8, 6), peak;
  kfPelSet(mag, std::uint8_t(10));
  kfPelSet(ang, std::uint8_t(0));
  for (int y = 0; y < 6; ++y) {
    mag.pel(3, y, 50);
    mag.pel(4, y, 50);
  }
  EXPECT_EQ(kfTruePeak(mag, ang, 20, peak), 4);
  for (int y = 1; y < 5; ++y) {
    EXPECT_EQ(peak.pel(3, y), 50);
    EXPECT_EQ(peak.pel(4, y), 0);
  }
  // Codes near 128 use the same horizontal pair; codes near 64 the vertical one, along
  // which the columns are flat, so nothing is a strict peak.
  kfPelSet(ang, std::uint8_t(130));
  EXPECT_EQ(kfTruePeak(mag, ang, 20, peak), 4);
  kfPelSet(ang, std::uint8_t(64));
  EXPECT_EQ(kfTruePeak(mag, ang, 20, peak), 0);
  kcPelBuffer<std::uint8_t> small(7, 6);
  EXPECT_THROW(kfTruePeak(mag, small, 1, peak), kcBadArgument);
}
