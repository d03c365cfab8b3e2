#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "toolkit/ip/histostats.h"
#include "toolkit/ip/pelmath.h"

namespace {

using Image = kcPelBuffer<std::uint8_t>;

Image filled(int w, int h, int offX, int offY, std::uint8_t v) {
  Image img(w, h);
  img.offset(offX, offY);
  kfPelSet(img, v);
  return img;
}

}  // namespace

TEST(PelMath, PelMaxOfImagesAndPixelwise) {
  Image a = filled(6, 4, 10, 20, 5);
  a.pel(13, 22, 240);
  EXPECT_EQ(kfPelMax<std::uint8_t>(a), 240);
  kcPelBuffer<std::uint32_t> labels(3, 2);
  kfPelSet(labels, std::uint32_t(7));
  labels.pel(2, 1, 70000);
  EXPECT_EQ(kfPelMax<std::uint32_t>(labels), 70000u);
  EXPECT_EQ(kfPelMax<std::uint8_t>(Image(0, 3)), 0);

  // b overlaps a's lower right part; the maximum goes into a (in place) over the overlap
  // in image coordinates only.
  Image b = filled(4, 4, 13, 22, 100);
  b.pel(13, 22, 9);
  kfPelMax(a, b, a);
  for (int y = 20; y < 24; ++y)
    for (int x = 10; x < 16; ++x) {
      const bool overlap = x >= 13 && y >= 22;
      const int want = (x == 13 && y == 22) ? 240 : overlap ? 100 : 5;
      EXPECT_EQ(a.pel(x, y), want) << x << "," << y;
    }
  EXPECT_THROW(kfPelMax(a, Image(), a), kcPel::UnboundWindow);
}

TEST(PelMath, ClampedSubtractAndAdd) {
  const struct {
    int a, b, offset, sub, add;  // sub = a - b + offset clamped; add = a + b - 128 clamped
  } cases[] = {{100, 40, 127, 187, 12},   {10, 200, 127, 0, 82}, {250, 0, 127, 255, 122},
               {128, 128, 128, 128, 128}, {255, 255, 0, 0, 255}, {0, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    Image a = filled(1, 1, 0, 0, std::uint8_t(c.a)), b = filled(1, 1, 0, 0, std::uint8_t(c.b));
    kf_PelSubClamp(a, b, c.offset);
    EXPECT_EQ(a.pel(0, 0), c.sub) << c.a << " - " << c.b;
    a.pel(0, 0, std::uint8_t(c.a));
    kf_PelAddClamp(a, b);
    EXPECT_EQ(a.pel(0, 0), c.add) << c.a << " + " << c.b;
  }

  // Flattening: subtracting a background with offset 127, then adding an image of 128,
  // leaves the foreground's contrast on a flat 127 wherever nothing clamps.
  Image img(40, 10), bg(40, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 40; ++x) {
      bg.pel(x, y, std::uint8_t(40 + 4 * x));
      img.pel(x, y, std::uint8_t(40 + 4 * x + ((x + y) % 7 == 0 ? -30 : 0)));
    }
  kf_PelSubClamp(img, bg, 127);
  kfPelSet(bg, std::uint8_t(128));
  kf_PelAddClamp(img, bg);
  for (int y = 0; y < 10; ++y)
    for (int x = 1; x < 40; ++x) EXPECT_EQ(img.pel(x, y), (x + y) % 7 == 0 ? 97 : 127) << x << "," << y;

  // Only the overlap (in image coordinates) changes.
  Image a = filled(4, 1, 0, 0, 50), b = filled(4, 1, 2, 0, 10);
  kf_PelSubClamp(a, b, 0);
  EXPECT_EQ(a.pel(1, 0), 50);
  EXPECT_EQ(a.pel(2, 0), 40);
  EXPECT_EQ(a.pel(3, 0), 40);
}

TEST(PelMath, MaskedHistogram) {
  std::mt19937 rng(17);
  Image img(30, 20);
  img.offset(5, 5);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) img.rowPointer(y)[x] = std::uint8_t(rng() % 256);
  // A mask with its own window, sticking out of the image on the left.
  Image mask(12, 10);
  mask.offset(0, 8);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) mask.rowPointer(y)[x] = std::uint8_t((x + y) % 3 ? 255 : 0);
  std::vector<unsigned long> hist(3, 99);
  kf_MaskedPelHistogram(img, mask, hist);
  ASSERT_EQ(hist.size(), 256u);
  std::vector<unsigned long> want(256, 0);
  for (int y = 8; y < 18; ++y)
    for (int x = 5; x < 12; ++x)
      if (mask.pel(x, y)) ++want[img.pel(x, y)];
  EXPECT_EQ(hist, want);

  // An unbound mask counts the whole window, like the plain histogram.
  kf_MaskedPelHistogram(img, Image(), hist);
  std::uint32_t plain[256];
  kfPelHistogram(img, plain);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(hist[i], plain[i]);
  // A mask that misses the image counts nothing.
  kf_MaskedPelHistogram(img, filled(3, 3, 100, 100, 255), hist);
  EXPECT_EQ(kcHistoStats(hist).count(), 0u);
}

TEST(HistoStats, MedianMeanAndEmpty) {
  std::vector<unsigned long> h(256, 0);
  h[10] = 2;
  h[20] = 1;
  h[30] = 2;  // 10 10 20 30 30
  kcHistoStats s(h);
  EXPECT_EQ(s.count(), 5u);
  EXPECT_EQ(s.median(), 20);
  EXPECT_DOUBLE_EQ(s.mean(), 20.0);
  EXPECT_DOUBLE_EQ(s.variance(), 80.0);
  EXPECT_EQ(s.minimum(), 10);
  EXPECT_EQ(s.maximum(), 30);
  h[30] = 3;  // 10 10 20 30 30 30: the lower of the two middle values
  EXPECT_EQ(kcHistoStats(h).median(), 20);
  h[20] = 0;  // 10 10 30 30 30
  EXPECT_EQ(kcHistoStats(h).median(), 30);
  std::uint32_t raw[256] = {};
  raw[7] = 4;
  raw[9] = 4;
  EXPECT_EQ(kcHistoStats(raw).median(), 7);
  std::uint32_t none[256] = {};
  kcHistoStats e(none);
  EXPECT_EQ(e.count(), 0u);
  EXPECT_EQ(e.median(), 0);
  EXPECT_EQ(e.mean(), 0.0);
}

// The vector and portable lanes against plain per-pixel arithmetic on random images
// whose windows overlap partly (in image coordinates), with widths on both sides of a
// multiple of 16 and offsets up to the ends of the int range.
TEST(PelMath, VectorAndPortableMatchPlainArithmetic) {
  const unsigned seed = 23;
  std::mt19937 rng(seed);
  auto randomImage = [&](int w, int h, int ox, int oy) {
    Image img(w, h);
    img.offset(ox, oy);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img.rowPointer(y)[x] = std::uint8_t(rng() % 256);
    return img;
  };
  const int offsets[] = {
      std::numeric_limits<int>::min(), -1000, -256, -255, -1, 0, 1, 127, 128, 255, 509, 510, 511, 512,
      std::numeric_limits<int>::max()};
  for (int trial = 0; trial < 120; ++trial) {
    const int w = 1 + int(rng() % 70), h = 1 + int(rng() % 5);
    const Image a0 = randomImage(w, h, 3, 4);
    const Image b = randomImage(1 + int(rng() % 70), h + 1, 3 + int(rng() % 9) - 4, 3);
    const int offset = offsets[trial % std::size(offsets)];
    // Expected: only the overlap changes.
    auto expect = [&](int op) {
      Image e = kfPelCopy<std::uint8_t>(a0);
      for (int y = a0.offsetY(); y < a0.offsetY() + h; ++y)
        for (int x = a0.offsetX(); x < a0.offsetX() + w; ++x) {
          if (!b.window().contains(x, y)) continue;
          const long va = a0.pel(x, y), vb = b.pel(x, y);
          const long r = op == 0   ? std::clamp(va - vb + offset, 0l, 255l)
                         : op == 1 ? std::clamp(va + vb - 128, 0l, 255l)
                                   : std::max(va, vb);
          e.pel(x, y, std::uint8_t(r));
        }
      return e;
    };
    for (int op = 0; op < 3; ++op) {
      const Image want = expect(op);
      for (int portable = 0; portable < 2; ++portable) {
        Image a = kfPelCopy<std::uint8_t>(a0);
        if (op == 0) portable ? kf_PelSubClampPortable(a, b, offset) : kf_PelSubClamp(a, b, offset);
        if (op == 1) portable ? kf_PelAddClampPortable(a, b) : kf_PelAddClamp(a, b);
        if (op == 2) portable ? kf_PelMaxPortable(a, b, a) : kfPelMax(a, b, a);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            ASSERT_EQ(a.rowPointer(y)[x], want.rowPointer(y)[x])
                << "seed " << seed << " trial " << trial << " op " << op << " portable " << portable
                << " offset " << offset << " at " << x << "," << y;
      }
    }
  }
}
