// The vectorised edge detector and true-peak selection held against a plain scalar
// version of the same definitions (whole-image float buffers, one tap at a time, the
// library atan2), and the portable lanes against the SSE2 ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "render/render.h"
#include "toolkit/ip/edge.h"

namespace ref {

struct Kernels {
  int r = 1;
  std::vector<double> g, d;
};

Kernels makeKernels(double sigma) {
  Kernels k;
  if (sigma <= 0.0) {
    k.g = {0.0, 1.0, 0.0};
    k.d = {-0.5, 0.0, 0.5};
    return k;
  }
  k.r = std::max(1, int(std::ceil(3.0 * sigma)));
  double sum = 0.0, m2 = 0.0;
  for (int i = -k.r; i <= k.r; ++i) {
    const double v = std::exp(-0.5 * i * i / (sigma * sigma));
    k.g.push_back(v);
    sum += v;
    m2 += double(i) * i * v;
  }
  for (int i = -k.r; i <= k.r; ++i) {
    k.d.push_back(i * k.g[i + k.r] / m2);
    k.g[i + k.r] /= sum;
  }
  return k;
}

// Full-size float planes of the gradient.
struct Gradient {
  int w = 0, h = 0;
  std::vector<float> gx, gy, m;
  float M(int x, int y) const { return m[std::size_t(y) * w + x]; }
};

Gradient gradient(const kcPelBuffer_const<std::uint8_t>& img, double sigma) {
  const Kernels k = makeKernels(sigma);
  Gradient g;
  g.w = img.width();
  g.h = img.height();
  const int w = g.w, h = g.h, r = k.r;
  std::vector<double> s(std::size_t(w) * h), dx(std::size_t(w) * h);
  auto pel = [&](int x, int y) {
    return double(img.rowPointer(std::clamp(y, 0, h - 1))[std::clamp(x, 0, w - 1)]);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Mirrored taps summed in pairs, so that a flat neighbourhood gives exactly 0.
      double as = k.g[r] * pel(x, y), ad = 0.0;
      for (int i = 1; i <= r; ++i) {
        as += k.g[r + i] * (pel(x + i, y) + pel(x - i, y));
        ad += k.d[r + i] * (pel(x + i, y) - pel(x - i, y));
      }
      s[std::size_t(y) * w + x] = as;
      dx[std::size_t(y) * w + x] = ad;
    }
  g.gx.resize(s.size());
  g.gy.resize(s.size());
  g.m.resize(s.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto at = [&](int yy) { return std::size_t(std::clamp(yy, 0, h - 1)) * w + x; };
      double ax = k.g[r] * dx[at(y)], ay = 0.0;
      for (int i = 1; i <= r; ++i) {
        ax += k.g[r + i] * (dx[at(y + i)] + dx[at(y - i)]);
        ay += k.d[r + i] * (s[at(y + i)] - s[at(y - i)]);
      }
      g.gx[at(y)] = float(ax);
      g.gy[at(y)] = float(ay);
      g.m[at(y)] = float(std::hypot(ax, ay));
    }
  return g;
}

int angleCode(float gx, float gy) {
  const double v = std::atan2(double(gy), double(gx)) * 128.0 / std::numbers::pi;
  return int(std::lround(v)) & 255;
}

// The peak test along the unit direction (cx, cy) at (x, y) of a magnitude plane.
template <class Mag>
bool isPeak(const Mag& mag, int x, int y, float cx, float cy) {
  const float ax = std::fabs(cx), ay = std::fabs(cy);
  const int sx = cx < 0.0f ? -1 : 1, sy = cy < 0.0f ? -1 : 1;
  int axX = 0, axY = 0;
  float t;
  if (ax >= ay) {
    axX = sx;
    t = ax > 0.0f ? ay / ax : 0.0f;
  } else {
    axY = sy;
    t = ax / ay;
  }
  const float v = mag(x, y);
  const float ahead = (1.0f - t) * mag(x + axX, y + axY) + t * mag(x + sx, y + sy);
  const float back = (1.0f - t) * mag(x - axX, y - axY) + t * mag(x - sx, y - sy);
  return v > back && v >= ahead;
}

// How near the peak test at (x, y) is to flipping: the smaller distance of the magnitude
// from its interpolated neighbours back and ahead, relative to the magnitude.
double peakMargin(const Gradient& g, int x, int y) {
  const float m = g.M(x, y);
  const float cx = g.gx[std::size_t(y) * g.w + x] / m, cy = g.gy[std::size_t(y) * g.w + x] / m;
  const float ax = std::fabs(cx), ay = std::fabs(cy);
  const int sx = cx < 0.0f ? -1 : 1, sy = cy < 0.0f ? -1 : 1;
  const int axX = ax >= ay ? sx : 0, axY = ax >= ay ? 0 : sy;
  const double t = ax >= ay ? (ax > 0.0f ? ay / ax : 0.0) : ax / ay;
  const double ahead = (1.0 - t) * g.M(x + axX, y + axY) + t * g.M(x + sx, y + sy);
  const double back = (1.0 - t) * g.M(x - axX, y - axY) + t * g.M(x - sx, y - sy);
  return std::min(std::fabs(m - ahead), std::fabs(m - back)) / std::max(1e-6, double(m));
}

double logParabolaPeak(double a, double b, double c) {
  double t = 0.0;
  if (a > 0.0 && c > 0.0) {
    const double la = std::log(a), lb = std::log(b), lc = std::log(c);
    const double den = la - 2.0 * lb + lc;
    if (den < 0.0) t = 0.5 * (la - lc) / den;
  } else {
    const double den = a - 2.0 * b + c;
    if (den < 0.0) t = 0.5 * (a - c) / den;
  }
  return std::clamp(t, -0.5, 0.5);
}

// Centroid of the falling profile about sample c of p (p(i) valid for -rm <= i <= rp).
template <class P>
double centred(const P& p, int c, int rm, int rp) {
  int side[2];
  const int reach[2] = {std::min(rm + c, 3), std::min(rp - c, 3)};
  for (int s = 0; s < 2; ++s) {
    const int st = s ? 1 : -1;
    int i = 0;
    while (i < reach[s] && p(c + (i + 1) * st) <= p(c + i * st)) ++i;
    side[s] = i;
  }
  const int R = std::min(side[0], side[1]);
  if (R < 2) return logParabolaPeak(p(c - 1), p(c), p(c + 1));
  const double base = std::min(p(c - R), p(c + R));
  double s0 = 0.0, s1 = 0.0;
  for (int i = -R; i <= R; ++i) {
    s0 += p(c + i) - base;
    s1 += i * (p(c + i) - base);
  }
  return s0 > 0.0 ? std::clamp(s1 / s0, -0.5, 0.5) : 0.0;
}

std::vector<kcEdgelet> edgelets(const kcPelBuffer_const<std::uint8_t>& img, const Gradient& g, float thr) {
  std::vector<kcEdgelet> out;
  const int w = g.w, h = g.h;
  auto mag = [&](int x, int y) { return g.M(x, y); };
  for (int y = 1; y + 1 < h; ++y)
    for (int x = 1; x + 1 < w; ++x) {
      const std::size_t at = std::size_t(y) * w + x;
      const float m = g.m[at], gx = g.gx[at], gy = g.gy[at];
      if (!(m >= thr) || m <= 0.0f || !isPeak(mag, x, y, gx / m, gy / m)) continue;
      // The quantised step: the gradient folded into [0, pi), split at 22.5 degrees.
      double a = std::atan2(double(gy), double(gx));
      double folded = a < 0.0 || (gy == 0.0f && gx < 0.0f) ? a + std::numbers::pi : a;
      if (folded >= std::numbers::pi) folded -= std::numbers::pi;
      const int sec = int(std::floor(folded / (std::numbers::pi / 4) + 0.5)) % 4;
      constexpr int kSx[4] = {1, 1, 0, -1}, kSy[4] = {0, 1, 1, 1};
      const int sx = kSx[sec], sy = kSy[sec];
      auto reach = [&](int dx, int dy) {
        const int rx = dx > 0 ? w - 1 - x : dx < 0 ? x : w;
        const int ry = dy > 0 ? h - 1 - y : dy < 0 ? y : h;
        return std::min(rx, ry);
      };
      const int rm = reach(-sx, -sy), rp = reach(sx, sy);
      auto p = [&](int i) { return double(g.M(x + i * sx, y + i * sy)); };
      int c = 0;
      if (p(-1) > p(0) && p(-1) >= p(1))
        c = rm >= 2 ? -1 : 0;
      else if (p(1) > p(0))
        c = rp >= 2 ? 1 : 0;
      const double t = c + centred(p, c, rm, rp);
      if (a < 0.0) a += 2.0 * std::numbers::pi;
      if (a >= 2.0 * std::numbers::pi) a = 0.0;
      out.emplace_back(kcVector<2>(img.offsetX() + x + 0.5 + t * sx, img.offsetY() + y + 0.5 + t * sy),
                       double(m), kcRadian(a), img.offsetX() + x, img.offsetY() + y);
    }
  return out;
}

long truePeak(const kcPelBuffer_const<std::uint8_t>& mag, const kcPelBuffer_const<std::uint8_t>& ang,
              int level, std::vector<std::uint8_t>& peak) {
  const int w = mag.width(), h = mag.height();
  peak.assign(std::size_t(w) * h, 0);
  long count = 0;
  auto m = [&](int x, int y) { return float(mag.rowPointer(y)[x]); };
  for (int y = 1; y + 1 < h; ++y)
    for (int x = 1; x + 1 < w; ++x) {
      const int code = ang.rowPointer(y)[x];
      const float cx = float(std::cos(code * std::numbers::pi / 128.0));
      const float cy = float(std::sin(code * std::numbers::pi / 128.0));
      if (m(x, y) >= std::max(level, 1) && isPeak(m, x, y, cx, cy)) {
        peak[std::size_t(y) * w + x] = mag.rowPointer(y)[x];
        ++count;
      }
    }
  return count;
}

}  // namespace ref

namespace {

kcPelBuffer<std::uint8_t> randomImage(int w, int h, std::uint32_t seed, int offX = 0, int offY = 0) {
  kcPelBuffer<std::uint8_t> img(w, h);
  img.offset(offX, offY);
  std::mt19937 gen(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.rowPointer(y)[x] = std::uint8_t(gen() >> 24);
  return img;
}

int codeDistance(int a, int b) {
  const int d = (a - b + 256) % 256;
  return std::min(d, 256 - d);
}

// The fast detector against the reference on one image: the 8-bit magnitudes within 1
// (rounding of values within float noise of a half), the angle codes within 1 where the
// gradient is not vanishing, and the same edgelets, except pixels whose peak or
// threshold test is a tie within float noise.
void compareWithReference(const kcPelBuffer_const<std::uint8_t>& img, double sigma, double thr,
                          const std::string& what) {
  SCOPED_TRACE(what);
  kcPelBuffer<std::uint8_t> mag, ang;
  std::vector<kcEdgelet> fast;
  kfEdgeDetect(img, kcEdgeletParams(sigma, thr, kcEdgeletDefs::ePeakEdgelets), mag, ang, fast);
  const ref::Gradient g = ref::gradient(img, sigma);
  const int w = img.width(), h = img.height();
  long magDiffs = 0, codeDiffs = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t at = std::size_t(y) * w + x;
      const int m8 = int(std::min(255.0f, std::nearbyint(g.m[at])));
      ASSERT_LE(std::abs(mag.rowPointer(y)[x] - m8), 1) << x << "," << y << " magnitude " << g.m[at];
      magDiffs += mag.rowPointer(y)[x] != m8;
      if (g.m[at] < 0.25f) continue;
      const int code = ref::angleCode(g.gx[at], g.gy[at]);
      ASSERT_LE(codeDistance(ang.rowPointer(y)[x], code), 1) << x << "," << y;
      codeDiffs += ang.rowPointer(y)[x] != code;
    }
  // Differences only at rounding boundaries: rare.
  EXPECT_LE(magDiffs, 2 + long(w) * h / 500);
  EXPECT_LE(codeDiffs, 2 + long(w) * h / 500);

  const std::vector<kcEdgelet> slow = ref::edgelets(img, g, float(thr));
  auto nearTie = [&](const kcEdgelet& e) {
    const int x = e.pelX() - img.offsetX(), y = e.pelY() - img.offsetY();
    const float m = g.M(x, y);
    return std::fabs(m - thr) < 1e-4 * std::max(1.0, thr) || ref::peakMargin(g, x, y) < 1e-5;
  };
  std::size_t i = 0, j = 0;
  int ties = 0;
  auto key = [](const kcEdgelet& e) { return std::make_pair(e.pelY(), e.pelX()); };
  while (i < fast.size() || j < slow.size()) {
    if (j == slow.size() || (i < fast.size() && key(fast[i]) < key(slow[j]))) {
      EXPECT_TRUE(nearTie(fast[i])) << "extra edgelet at " << fast[i].pelX() << "," << fast[i].pelY();
      ++ties;
      ++i;
    } else if (i == fast.size() || key(slow[j]) < key(fast[i])) {
      EXPECT_TRUE(nearTie(slow[j])) << "missing edgelet at " << slow[j].pelX() << "," << slow[j].pelY();
      ++ties;
      ++j;
    } else {
      const kcEdgelet &a = fast[i++], &b = slow[j++];
      // Float rounding of the gradient: up to a few 1e-7 relative, more in a centroid.
      EXPECT_NEAR(a.position().x(), b.position().x(), 5e-5) << a.pelX() << "," << a.pelY();
      EXPECT_NEAR(a.position().y(), b.position().y(), 5e-5) << a.pelX() << "," << a.pelY();
      EXPECT_NEAR(a.magnitude(), b.magnitude(), 5e-6 * b.magnitude());
      EXPECT_NEAR(kcRadian(a.angle() - b.angle()).signedNorm().toDouble(), 0.0, 5e-6);
    }
  }
  EXPECT_LE(ties, 2 + int(slow.size() / 100));
}

// The SSE2 lanes and the portable ones give the same bits.
void comparePortable(const kcPelBuffer_const<std::uint8_t>& img, double sigma, double thr,
                     const std::string& what) {
  SCOPED_TRACE(what);
  kcPelBuffer<std::uint8_t> mag, ang, pmag, pang, peak, ppeak;
  std::vector<kcEdgelet> fast, portable;
  kfEdgeDetect(img, kcEdgeletParams(sigma, thr, kcEdgeletDefs::ePeakEdgelets), mag, ang, fast);
  kf_EdgeDetectPortable(img, kcEdgeletParams(sigma, thr, kcEdgeletDefs::ePeakEdgelets), &pmag, &pang,
                        &portable);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      ASSERT_EQ(mag.rowPointer(y)[x], pmag.rowPointer(y)[x]) << x << "," << y;
      ASSERT_EQ(ang.rowPointer(y)[x], pang.rowPointer(y)[x]) << x << "," << y;
    }
  ASSERT_EQ(fast.size(), portable.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].position().x(), portable[i].position().x());
    EXPECT_EQ(fast[i].position().y(), portable[i].position().y());
    EXPECT_EQ(fast[i].magnitude(), portable[i].magnitude());
  }
  const int level = int(thr);
  EXPECT_EQ(kfTruePeak(mag, ang, level, peak), kf_TruePeakPortable(mag, ang, level, ppeak));
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) ASSERT_EQ(peak.rowPointer(y)[x], ppeak.rowPointer(y)[x]);
}

// The true peaks of one magnitude and angle pair against the reference: the same
// arithmetic, so the same pixels.
void compareTruePeak(const kcPelBuffer_const<std::uint8_t>& mag, const kcPelBuffer_const<std::uint8_t>& ang,
                     int level, const std::string& what) {
  SCOPED_TRACE(what + ", level " + std::to_string(level));
  kcPelBuffer<std::uint8_t> peak;
  std::vector<std::uint8_t> expected;
  const long count = kfTruePeak(mag, ang, level, peak);
  EXPECT_EQ(count, ref::truePeak(mag, ang, level, expected));
  for (int y = 0; y < mag.height(); ++y)
    for (int x = 0; x < mag.width(); ++x)
      ASSERT_EQ(peak.rowPointer(y)[x], expected[std::size_t(y) * mag.width() + x]) << x << "," << y;
}

kcPelBuffer<std::uint8_t> dotPlate(int w, int h, double blur, double noise, double rotation) {
  kcDotGridOptions o;
  o.width = w;
  o.height = h;
  o.cols = o.rows = 15;
  o.pose.scale = 2.5;
  o.pose.rotationDeg = rotation;
  o.degrade.blurSigma = blur;
  o.degrade.noiseSigma = noise;
  return kfRenderDotGrid(o);
}

kcPelBuffer<std::uint8_t> checkerPlate(int w, int h, double blur, double noise) {
  kcCheckerOptions o;
  o.width = w;
  o.height = h;
  o.pose.scale = 3.0;
  o.pose.rotationDeg = 17;
  o.degrade.blurSigma = blur;
  o.degrade.noiseSigma = noise;
  return kfRenderChecker(o);
}

}  // namespace

TEST(EdgeDetectReference, RandomImagesAllSizesAndRadii) {
  // Sizes around the 16-pixel blocks and the 4-row trail of the edgelets, and every
  // kernel radius path (sigma 0: central difference; 0.3: radius 1; 0.5: 2; 0.89: 3;
  // 1.5: 5, the general loop).
  const struct {
    int w, h;
  } sizes[] = {{1, 1}, {2, 3}, {3, 2}, {5, 7}, {16, 4}, {17, 9}, {31, 12}, {40, 33}, {67, 50}};
  std::uint32_t seed = 1;
  for (const auto& s : sizes)
    for (double sigma : {0.0, 0.3, 0.5, 0.89, 1.5}) {
      auto img = randomImage(s.w, s.h, seed++);
      const std::string what = std::to_string(s.w) + "x" + std::to_string(s.h) + " sigma " +
                               std::to_string(sigma) + " seed " + std::to_string(seed - 1);
      const double thr = sigma < 0.6 ? 40.0 : 15.0;
      compareWithReference(img, sigma, thr, what);
      comparePortable(img, sigma, thr, what);
    }
}

TEST(EdgeDetectReference, TinySigmaIsTheCentralDifference) {
  // Below about 0.027 the taps beyond the centre underflow: the limit, sigma 0.
  auto img = randomImage(23, 19, 7);
  kcPelBuffer<std::uint8_t> mag0, ang0, mag, ang;
  kfEdgeDetect(img, kcEdgeletParams(0.0, 12.0, kcEdgeletDefs::eMagnitudeAngle), mag0, ang0);
  kfEdgeDetect(img, kcEdgeletParams(0.01, 12.0, kcEdgeletDefs::eMagnitudeAngle), mag, ang);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      ASSERT_EQ(mag.rowPointer(y)[x], mag0.rowPointer(y)[x]) << x << "," << y;
      ASSERT_EQ(ang.rowPointer(y)[x], ang0.rowPointer(y)[x]) << x << "," << y;
    }
}

TEST(EdgeDetectReference, WindowInsideALargerImage) {
  // A window whose rows are not contiguous and whose image coordinates are offset.
  auto root = randomImage(80, 60, 99, 7, -3);
  kcPelBuffer<std::uint8_t> win = root;
  win.window(20, 10, 45, 37);
  compareWithReference(win, 0.89, 15.0, "window");
  comparePortable(win, 0.89, 15.0, "window");
  kcPelBuffer<std::uint8_t> mag, ang;
  kfEdgeDetect(win, kcEdgeletParams(0.89, 12.0, kcEdgeletDefs::ePeakEdgelets), mag, ang);
  // The same magnitudes seen through a window of the outputs (row update above width).
  kcPelBuffer<std::uint8_t> bigMag(60, 50), bigAng(60, 50);
  bigMag.offset(win.offsetX() - 5, win.offsetY() - 4);
  bigAng.offset(win.offsetX() - 5, win.offsetY() - 4);
  kfPelSet(bigMag, std::uint8_t(0));
  kfPelSet(bigAng, std::uint8_t(0));
  bigMag.window(mag.window());
  bigAng.window(ang.window());
  kfPelCopy<std::uint8_t>(mag, bigMag);
  kfPelCopy<std::uint8_t>(ang, bigAng);
  for (int level : {1, 12, 30}) compareTruePeak(bigMag, bigAng, level, "window");
}

TEST(EdgeDetectReference, RenderedPlates) {
  // Sharp and blurred edges at many angles, with and without noise: exact ties between
  // neighbours are common on clean renderings, and the flat areas give zero gradient.
  const struct {
    const char* name;
    kcPelBuffer<std::uint8_t> img;
  } cases[] = {
      {"clean dots", dotPlate(203, 151, 0.0, 0.0, 0.0)},
      {"blurred noisy dots", dotPlate(203, 151, 0.8, 2.0, 5.0)},
      {"rotated dots", dotPlate(160, 130, 1.2, 0.5, 33.0)},
      {"clean checker", checkerPlate(190, 140, 0.0, 0.0)},
      {"noisy checker", checkerPlate(190, 140, 1.0, 3.0)},
  };
  for (const auto& c : cases) {
    for (double thr : {12.0, 20.0}) {
      compareWithReference(c.img, 0.89, thr, c.name);
      comparePortable(c.img, 0.89, thr, c.name);
    }
    compareWithReference(c.img, 1.5, 12.0, std::string(c.name) + ", sigma 1.5");
    kcPelBuffer<std::uint8_t> mag, ang;
    kfEdgeDetect(c.img, kcEdgeletParams(0.89, 12.0, kcEdgeletDefs::ePeakEdgelets), mag, ang);
    for (int level : {0, 12, 255}) compareTruePeak(mag, ang, level, c.name);
  }
}

TEST(EdgeDetectReference, EveryRequestGivesTheSameOutputs) {
  // The edgelet pass must not disturb the images, and the edgelets-only overload must
  // give the list of the full call.
  auto img = checkerPlate(77, 61, 0.7, 2.0);
  kcPelBuffer<std::uint8_t> mag, ang, mag2, ang2, mag3, ang3;
  std::vector<kcEdgelet> all, only;
  kfEdgeDetect(img, kcEdgeletParams(0.89, 12.0, kcEdgeletDefs::ePeakEdgelets), mag, ang, all);
  kfEdgeDetect(img, kcEdgeletParams(0.89, 12.0, kcEdgeletDefs::ePeakEdgelets), only);
  kfEdgeDetect(img, kcEdgeletParams(0.89, 12.0, kcEdgeletDefs::eMagnitudeAngle), mag2, ang2);
  kfEdgeDetect(img, kcEdgeletParams(0.89, 12.0, kcEdgeletDefs::eMagnitude), mag3, ang3);
  ASSERT_FALSE(all.empty());
  ASSERT_EQ(all.size(), only.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].position(), only[i].position());
  EXPECT_FALSE(ang3.isBound());
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      ASSERT_EQ(mag.rowPointer(y)[x], mag2.rowPointer(y)[x]);
      ASSERT_EQ(mag.rowPointer(y)[x], mag3.rowPointer(y)[x]);
      ASSERT_EQ(ang.rowPointer(y)[x], ang2.rowPointer(y)[x]);
    }
}
