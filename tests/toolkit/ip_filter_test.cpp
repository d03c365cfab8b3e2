#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "toolkit/ip/gauss.h"
#include "toolkit/ip/gmorph.h"
#include "toolkit/ip/median.h"

namespace {

using Image = kcPelBuffer<std::uint8_t>;

Image randomImage(std::mt19937& rng, int w, int h, int offX, int offY, int lo = 0, int hi = 255) {
  Image img(w, h, 8);
  img.offset(offX, offY);
  std::uniform_int_distribution<int> v(lo, hi);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.rowPointer(y)[x] = std::uint8_t(v(rng));
  return img;
}

double windowMean(const kcPelBuffer_const<std::uint8_t>& img) {
  double s = 0.0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) s += img.rowPointer(y)[x];
  return s / (double(img.width()) * img.height());
}

// Pel at image coordinates, or -1 outside the window.
int pelOr(const kcPelBuffer_const<std::uint8_t>& img, int x, int y, int outside) {
  return img.window().contains(x, y) ? img.pel(x, y) : outside;
}

}  // namespace

// ---- Gaussian sampling ----

TEST(GaussSample, KeepsWindowOffsetTransformAndMean) {
  std::mt19937 rng(11);
  Image img = randomImage(rng, 37, 29, 13, -4);
  img.clientFromImageXform(kcXform<2>(kcMatrix<2>(0.5, 0, 0, 0.5), {3, 4}));
  Image out = kfGaussSample(img, kcGaussSampleParams(1, 2, 1.0, true));
  EXPECT_EQ(out.window(), img.window());
  EXPECT_EQ(out.clientFromImageXform(), img.clientFromImageXform());
  EXPECT_NEAR(windowMean(out), windowMean(img), 0.5);
  // Smoothing lowers the spread of noise a lot.
  double dev = 0.0;
  for (int y = 0; y < out.height(); ++y)
    for (int x = 0; x < out.width(); ++x) dev += std::fabs(out.rowPointer(y)[x] - windowMean(img));
  EXPECT_LT(dev / (37.0 * 29.0), 30.0);

  Image flat(9, 5);
  kfPelSet(flat, std::uint8_t(201));
  Image f = kfGaussSample(flat, kcGaussSampleParams(1, 2, 1.0, true));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(f.pel(x, y), 201);
}

TEST(GaussSample, RampAndImpulseStayInPlace) {
  // A symmetric kernel reproduces a linear ramp exactly away from the border, and an
  // impulse spreads symmetrically about its own pixel: any shift of the taps shows.
  Image ramp(30, 20);
  ramp.offset(100, 50);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) ramp.pel(100 + x, 50 + y, std::uint8_t(10 + 3 * x + 2 * y));
  Image r = kfGaussSample(ramp, kcGaussSampleParams(1, 2, 1.0, true));
  for (int y = 2; y < 18; ++y)
    for (int x = 2; x < 28; ++x)
      EXPECT_EQ(r.pel(100 + x, 50 + y), ramp.pel(100 + x, 50 + y)) << x << "," << y;

  Image imp(21, 21);
  kfPelSet(imp, std::uint8_t(0));
  imp.pel(10, 10, 255);
  Image g = kfGaussSample(imp, kcGaussSampleParams(1, 2, 1.0, true));
  // Centre weight (1 / (1 + 2 e^-0.5 + 2 e^-2))^2 = 0.1621.
  EXPECT_EQ(g.pel(10, 10), 41);
  for (int d = 1; d <= 2; ++d) {
    EXPECT_EQ(g.pel(10 - d, 10), g.pel(10 + d, 10));
    EXPECT_EQ(g.pel(10, 10 - d), g.pel(10, 10 + d));
    EXPECT_EQ(g.pel(10 - d, 10), g.pel(10, 10 + d));
  }
  EXPECT_EQ(g.pel(7, 10), 0);  // beyond the half width
  double sum = 0;
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 21; ++x) sum += g.pel(x, y);
  EXPECT_NEAR(sum, 255.0, 12.0);  // rounding of 25 taps
}

TEST(GaussSample, ValidOnlyAndSubsampling) {
  std::mt19937 rng(5);
  Image img = randomImage(rng, 20, 16, 3, 8);
  Image full = kfGaussSample(img, kcGaussSampleParams(1, 2, 1.3, true));
  Image valid = kfGaussSample(img, kcGaussSampleParams(1, 2, 1.3, false));
  EXPECT_EQ(valid.window(), kcPelRect(5, 10, 16, 12));
  for (int y = 10; y < 22; ++y)
    for (int x = 5; x < 21; ++x) EXPECT_EQ(valid.pel(x, y), full.pel(x, y));

  // Subsampling by 2: output pixel (u, v) stands for the input block at
  // (3 + 2u, 8 + 2v); its centre maps to the block's centre in client coordinates.
  img.clientFromImageXform(kcXform<2>(kcMatrix<2>(1, 0, 0, 1), {0.25, -1}));
  Image half = kfGaussSample(img, kcGaussSampleParams(2, 1, 1.0, true));
  EXPECT_EQ(half.width(), 10);
  EXPECT_EQ(half.height(), 8);
  kcVector<2> c = half.clientFromImageXform().mapPoint({half.offsetX() + 2.5, half.offsetY() + 1.5});
  EXPECT_NEAR(c.x(), 3 + 2 * 2 + 1 + 0.25, 1e-12);
  EXPECT_NEAR(c.y(), 8 + 2 * 1 + 1 - 1, 1e-12);
  // An odd image width keeps the last, partial block.
  Image odd = randomImage(rng, 7, 5, 0, 0);
  EXPECT_EQ(kfGaussSample(odd, kcGaussSampleParams(2, 1, 1.0, true)).width(), 4);
  EXPECT_EQ(kfGaussSample(odd, kcGaussSampleParams(3, 0, 1.0, false)).width(), 2);

  EXPECT_THROW(kcGaussSampleParams(0, 2, 1.0, true), kcBadArgument);
  EXPECT_THROW(kcGaussSampleParams(1, -1, 1.0, true), kcBadArgument);
  EXPECT_THROW(kcGaussSampleParams(1, 2, 0.0, true), kcBadArgument);
  EXPECT_THROW(kfGaussSample(kcPelBuffer_const<std::uint8_t>(), kcGaussSampleParams()), kcPel::UnboundWindow);
}

// ---- Grey morphology ----

namespace {

// Plain reference: extreme over the shape's offsets of the pels at image coordinates
// (x + dx, y + dy); pels outside src's window are ignored.
int reference3x3(const kcPelBuffer_const<std::uint8_t>& src, int x, int y, unsigned mask, bool isMin) {
  int best = isMin ? 256 : -1;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      if (!(mask >> ((dy + 1) * 3 + dx + 1) & 1u)) continue;
      int v = pelOr(src, x + dx, y + dy, -1);
      if (v < 0) continue;
      best = isMin ? std::min(best, v) : std::max(best, v);
    }
  return best;
}

}  // namespace

TEST(GreyMorphology, ElementFootprints) {
  // Dilating a single bright pixel draws the element.
  const struct {
    int type;
    const char* rows[3];
  } cases[] = {{kcGMorph3x3Element::eHorizontal, {"...", "###", "..."}},
               {kcGMorph3x3Element::eVertical, {".#.", ".#.", ".#."}},
               {kcGMorph3x3Element::eSquare, {"###", "###", "###"}},
               {kcGMorph3x3Element::eCross, {".#.", "###", ".#."}}};
  Image dot(5, 5);
  kfPelSet(dot, std::uint8_t(0));
  dot.pel(2, 2, 200);
  for (const auto& c : cases) {
    Image out(5, 5);
    gmorphMax(dot, out, c.type);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x) {
        const bool inside = x >= 1 && x <= 3 && y >= 1 && y <= 3 && c.rows[y - 1][x - 1] == '#';
        EXPECT_EQ(out.pel(x, y), inside ? 200 : 0) << "type " << c.type << " at " << x << "," << y;
      }
  }
}

TEST(GreyMorphology, ShapesAgainstReferenceOnRandomImages) {
  std::mt19937 rng(2024);
  for (int type = 0; type <= 3; ++type) {
    const kcGMorph3x3Element e(type);
    for (int trial = 0; trial < 4; ++trial) {
      const int w = 3 + int(rng() % 20), h = 3 + int(rng() % 20);
      Image src = randomImage(rng, w, h, int(rng() % 50) - 25, int(rng() % 50) - 25);
      for (bool isMin : {true, false}) {
        // Same-size filter: outside pels ignored.
        Image same(w, h);
        (isMin ? gmorphMin : gmorphMax)(src, same, type);
        // Valid-only element into a buffer lined up by the documented convention.
        Image inner = kcGMorphElement(e).erode(src);
        if (!isMin) inner = kcGMorphElement(e).dilate(src);
        EXPECT_EQ(inner.window(), kcPelRect(src.offsetX() + 1, src.offsetY() + 1, w - 2, h - 2));
        for (int y = src.offsetY(); y < src.offsetY() + h; ++y)
          for (int x = src.offsetX(); x < src.offsetX() + w; ++x) {
            const int ref = reference3x3(src, x, y, e.mask(), isMin);
            ASSERT_EQ(same.pel(x - src.offsetX(), y - src.offsetY()), ref)
                << "type " << type << " trial " << trial << " at " << x << "," << y;
            if (inner.window().contains(x, y)) {
              ASSERT_EQ(inner.pel(x, y), ref) << "type " << type << " trial " << trial;
            }
          }
      }
    }
  }
}

TEST(GreyMorphology, PaddedErosionKeepsTheWindowAndCompositesChain) {
  // The tile-image recipe: pad E by one pixel of 255, erode into a buffer with E's own
  // window. The result equals the same-size minimum that ignores the outside.
  std::mt19937 rng(7);
  Image e = randomImage(rng, 17, 11, 40, 60);
  Image padded(19, 13);
  padded.offset(39, 59);
  kfPelSet(padded, std::uint8_t(255));
  Image inner = padded;
  inner.window(40, 60, 17, 11);
  kfPelCopy(e, inner);
  padded.resetWindow();
  Image t(17, 11);
  t.offset(40, 60);
  const kcGMorphElement square{kcGMorph3x3Element(kcGMorph3x3Element::eSquare)};
  square.erode(padded, t);
  EXPECT_EQ(t.window(), e.window());
  Image ref(17, 11);
  gmorphMin(e, ref, 2);
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 17; ++x) ASSERT_EQ(t.rowPointer(y)[x], ref.rowPointer(y)[x]);

  // Two squares are one 5x5 square.
  kcGMorphElement twice{kcGMorph3x3Element(2)};
  twice.append(kcGMorph3x3Element(2));
  EXPECT_EQ(twice.radius(), 2);
  Image five = twice.dilate(e);
  EXPECT_EQ(five.window(), kcPelRect(42, 62, 13, 7));
  for (int y = 62; y < 69; ++y)
    for (int x = 42; x < 55; ++x) {
      int best = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) best = std::max(best, int(e.pel(x + dx, y + dy)));
      ASSERT_EQ(five.pel(x, y), best);
    }

  EXPECT_THROW(square.erode(padded, Image(17, 12)), kcBadArgument);
  EXPECT_THROW(gmorphMax(e, Image(16, 11), 2), kcBadArgument);
  EXPECT_THROW(kcGMorph3x3Element(4), kcBadArgument);
  EXPECT_EQ(twice.erode(Image(3, 3)).width(), 0);  // too small: empty
}

// ---- Median ----

namespace {

// Brute force: sort the counted pels of each clipped neighbourhood.
Image referenceMedian(const kcPelBuffer_const<std::uint8_t>& img, const kcPelMedianParams& p,
                      const kcPelBuffer_const<std::uint8_t>* mask) {
  const int rx = p.kernelX() / 2, ry = p.kernelY() / 2;
  kcPelRect out = img.window();
  if (!p.keepSize())
    out = kcPelRect(out.x() + rx, out.y() + ry, std::max(0, out.width() - 2 * rx),
                    std::max(0, out.height() - 2 * ry));
  Image r(out.width(), out.height());
  r.offset(out.x(), out.y());
  std::vector<int> vals;
  for (int y = out.y(); y < out.bottom(); ++y)
    for (int x = out.x(); x < out.right(); ++x) {
      vals.clear();
      for (int yy = y - ry; yy <= y + ry; ++yy)
        for (int xx = x - rx; xx <= x + rx; ++xx) {
          int v = pelOr(img, xx, yy, -1);
          if (v < 0 || v < p.greyLow() || v > p.greyHigh()) continue;
          if (mask && mask->isBound() && pelOr(*mask, xx, yy, 0) == 0) continue;
          vals.push_back(v);
        }
      std::sort(vals.begin(), vals.end());
      r.pel(x, y, std::uint8_t(vals.empty() ? img.pel(x, y) : vals[(vals.size() - 1) / 2]));
    }
  return r;
}

}  // namespace

TEST(PelMedian, MatchesBruteForceOnRandomImagesAndMasks) {
  const unsigned seed = 99;
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 60; ++trial) {
    const int w = 1 + int(rng() % 24), h = 1 + int(rng() % 19);
    // Few distinct values make ties, many make a spread.
    Image img = randomImage(rng, w, h, int(rng() % 9) - 4, int(rng() % 9) - 4, 0, trial % 2 ? 255 : 6);
    const int kx = 1 + 2 * int(rng() % 6), ky = 1 + 2 * int(rng() % 6);
    int lo = int(rng() % 3), hi = 255 - int(rng() % 3);
    if (trial % 5 == 0) {
      lo = 2;
      hi = 4;
    }
    const kcPelMedianParams p(kx, ky, lo, hi, trial % 3 != 0);
    Image mask;
    const bool useMask = trial % 4 != 0;
    if (useMask) {
      // A mask over part of the image (its own offset), about half of it set.
      mask = randomImage(rng, std::max(1, w - 2), std::max(1, h - 1), img.offsetX() + 1, img.offsetY() - 1, 0,
                         1);
    }
    Image got = useMask ? kfPelMedian(img, p, mask) : kfPelMedian(img, p);
    Image want = referenceMedian(img, p, useMask ? &mask : nullptr);
    ASSERT_EQ(got.window(), want.window()) << "seed " << seed << " trial " << trial;
    for (int y = 0; y < got.height(); ++y)
      for (int x = 0; x < got.width(); ++x)
        ASSERT_EQ(got.rowPointer(y)[x], want.rowPointer(y)[x])
            << "seed " << seed << " trial " << trial << " kernel " << kx << "x" << ky << " at " << x << ","
            << y;
  }
}

TEST(PelMedian, LargeKernelRemovesDetailAndParamsValidate) {
  // A 41 x 41 median over a smooth background with small dark dots returns the
  // background: checked against brute force at sample pixels.
  std::mt19937 rng(3);
  Image img(120, 90);
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 120; ++x) img.pel(x, y, std::uint8_t(80 + x / 2 + (rng() % 5)));
  for (int y = 5; y < 90; y += 12)
    for (int x = 5; x < 120; x += 12) img.pel(x, y, 0);
  const kcPelMedianParams p(std::pair<long, long>(41, 41), std::pair<long, long>(1, 255), true);
  EXPECT_EQ(p.greyLow(), 1);
  Image got = kfPelMedian(img, p);
  Image want = referenceMedian(img, p, nullptr);
  for (int y = 0; y < 90; y += 7)
    for (int x = 0; x < 120; x += 5) ASSERT_EQ(got.pel(x, y), want.pel(x, y)) << x << "," << y;
  for (int y = 5; y < 90; y += 12) EXPECT_GT(got.pel(41, y), 80);

  EXPECT_THROW(kcPelMedianParams(4, 3), kcBadArgument);
  EXPECT_THROW(kcPelMedianParams(3, 0), kcBadArgument);
  EXPECT_THROW(kcPelMedianParams(3, 3, 10, 9), kcBadArgument);
  EXPECT_THROW(kcPelMedianParams(3, 3, -1, 9), kcBadArgument);
  EXPECT_THROW(kfPelMedian(kcPelBuffer_const<std::uint8_t>(), kcPelMedianParams(3, 3)), kcPel::UnboundWindow);
  // A kernel larger than the image in valid-only mode gives an empty image.
  EXPECT_EQ(kfPelMedian(img, kcPelMedianParams(121, 3, 0, 255, false)).width(), 0);
}

namespace {

// Brute force at one pixel (image coordinates), by a histogram of the clipped, counted
// neighbourhood: cheap enough for large kernels at sample pixels.
int referenceMedianAt(const kcPelBuffer_const<std::uint8_t>& img, const kcPelMedianParams& p,
                      const kcPelBuffer_const<std::uint8_t>* mask, int x, int y) {
  const kcPelRect win = img.window();
  const kcPelRect mwin = mask && mask->isBound() ? mask->window() : win;
  unsigned hist[256] = {};
  unsigned n = 0;
  for (int yy = std::max(win.y(), y - p.kernelY() / 2); yy <= std::min(win.bottom() - 1, y + p.kernelY() / 2);
       ++yy)
    for (int xx = std::max(win.x(), x - p.kernelX() / 2);
         xx <= std::min(win.right() - 1, x + p.kernelX() / 2); ++xx) {
      const int v = img.pel(xx, yy);
      if (v < p.greyLow() || v > p.greyHigh()) continue;
      if (mask && mask->isBound() && (!mwin.contains(xx, yy) || mask->pel(xx, yy) == 0)) continue;
      ++hist[v];
      ++n;
    }
  if (n == 0) return img.pel(x, y);
  unsigned acc = 0;
  int v = 0;
  while ((acc += hist[v]) < (n + 1) / 2) ++v;
  return v;
}

}  // namespace

// The constant-time filter against brute force where its own bookkeeping is at risk:
// kernels up to larger than the image, the 32-bit counts of kernels of 65536 cells and
// more (a flat image puts more than 65535 pels in one bin), images wider than one
// stripe of column histograms, windows into a larger root with offsets, widths that are
// not a multiple of 16, masks with their own windows, and narrow grey ranges. Every
// lane type this machine has must agree at every pixel; brute force is checked at every
// pixel of the small cases and at sample pixels (stripe seams included) of the large.
TEST(PelMedian, ConstantTimeFilterMatchesBruteForceOnLargeKernelsAndStripes) {
  const unsigned seed = 2024;
  std::mt19937 rng(seed);
  const struct {
    int w, h, kx, ky;
    int maxValue;  // pel values in [0, maxValue]; -1: a ramp along x with a little noise,
                   // whose median shifts when the kernel gains or loses a column
    bool keepSize, useMask;
    int lo, hi;  // grey range
  } cases[] = {
      {37, 23, 1, 1, 255, true, true, 0, 255},
      {37, 23, 75, 47, 255, true, false, 0, 255},  // kernel larger than the window
      {61, 29, 181, 3, 255, true, true, 1, 255},
      {45, 70, 5, 181, 3, true, true, 0, 255},  // ties, tall kernel
      {130, 90, 31, 31, 255, false, true, 20, 230},
      {1500, 9, 31, 5, 255, true, true, 1, 255},  // three stripes
      {1500, 12, 31, 5, -1, true, true, 0, 255},
      {1700, 7, 401, 3, -1, true, false, 0, 255},      // stripes of two kernel widths
      {1461, 6, 181, 181, 255, false, false, 0, 255},  // valid-only: nothing or a thin strip
      {300, 290, 257, 257, 1, true, false, 0, 255},    // 32-bit counts, one bin > 65535
      {260, 270, 301, 221, 255, true, true, 1, 255},
      {97, 53, 4095, 4095, 255, true, true, 0, 255},  // the largest kernel
  };
  for (std::size_t ci = 0; ci < std::size(cases); ++ci) {
    const auto& c = cases[ci];
    // A window inside a larger root, so that rows have a stride and the window an offset.
    Image root = randomImage(rng, c.w + 7, c.h + 4, -3, 11, 0, c.maxValue < 0 ? 3 : c.maxValue);
    if (c.maxValue < 0)
      for (int y = 0; y < root.height(); ++y)
        for (int x = 0; x < root.width(); ++x)
          root.rowPointer(y)[x] = std::uint8_t((x + root.rowPointer(y)[x]) % 256);
    Image img = root;
    img.window(root.offsetX() + 5, root.offsetY() + 2, c.w, c.h);
    Image mask;
    if (c.useMask) {
      mask = randomImage(rng, c.w - 3, c.h + 2, img.offsetX() + 2, img.offsetY() - 1, 0, 3);
      // A band cleared across the mask, so that some neighbourhoods have no counted pel.
      for (int y = 0; y < mask.height(); ++y)
        for (int x = mask.width() / 3; x < mask.width() / 3 + 50 && x < mask.width(); ++x)
          mask.rowPointer(y)[x] = 0;
    }
    const kcPelMedianParams p(c.kx, c.ky, c.lo, c.hi, c.keepSize);
    const Image got = c.useMask ? kfPelMedian(img, p, mask) : kfPelMedian(img, p);
    std::vector<Image> lanes;
    for (auto l : {kePelMedianLanes::ePortable, kePelMedianLanes::eSse2, kePelMedianLanes::eAvx2,
                   kePelMedianLanes::ePortable256})
      if (kf_PelMedianLanesAvailable(l))
        lanes.push_back(kf_PelMedianWithLanes(img, p, c.useMask ? &mask : nullptr, l));
    const int rx = c.kx / 2, ry = c.ky / 2;
    const kcPelRect want = c.keepSize ? img.window()
                                      : kcPelRect(img.offsetX() + rx, img.offsetY() + ry,
                                                  std::max(0, c.w - 2 * rx), std::max(0, c.h - 2 * ry));
    ASSERT_EQ(got.window(), want) << "case " << ci;
    for (const Image& l : lanes) ASSERT_EQ(l.window(), want) << "case " << ci;
    const bool everyPixel = std::int64_t(c.w) * c.h * std::min(c.w, c.kx) * std::min(c.h, c.ky) < 40'000'000;
    for (int y = want.y(); y < want.bottom(); ++y)
      for (int x = want.x(); x < want.right(); ++x) {
        for (std::size_t li = 0; li < lanes.size(); ++li)
          ASSERT_EQ(got.pel(x, y), lanes[li].pel(x, y))
              << "seed " << seed << " case " << ci << " lanes " << li << " at " << x << "," << y;
        const int wx = x - img.offsetX();
        const bool seam = wx % 720 <= 1 || wx % 720 >= 718 || wx % 802 <= 1 || wx % 802 >= 800;
        if (everyPixel || seam || (x * 7 + y * 13) % 97 == 0) {
          ASSERT_EQ(got.pel(x, y), referenceMedianAt(img, p, c.useMask ? &mask : nullptr, x, y))
              << "seed " << seed << " case " << ci << " kernel " << c.kx << "x" << c.ky << " at " << x << ","
              << y;
        }
      }
  }
}
