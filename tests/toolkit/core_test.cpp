/*
 * Tests of the toolkit's core pieces: pel buffers (windows that share pixels, offsets that relabel
 * coordinates, borrowed caller memory, large aligned arrays), byte archives and their corruption
 * checks, timeout and attention scopes, number formatting, lines, run-length encoding, histograms
 * and pel maps. The fast paths are checked against plain loops, at widths on either side of 8, 16
 * and 32 (1, 15, 16, 17, 31, 33) so that both whole chunks and leftover pels are covered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "toolkit/std/archive.h"
#include "toolkit/std/largearray.h"
#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/str.h"
#include "toolkit/std/timeout.h"

TEST(PelBuffer, WindowsAreViewsAndOffsetsRelabel) {
  // The third argument sets the row stride, reported by rowUpdate; 32 is more than the width of
  // 10, so each row ends in padding.
  kcPelBuffer<std::uint8_t> img(10, 8, 32);
  EXPECT_EQ(img.rowUpdate(), 32);
  kfPelSet(img, std::uint8_t(7));
  // Copying the buffer gives a second view of the same pixels, so the write through view at (2, 3)
  // shows up in img.
  kcPelBuffer<std::uint8_t> view = img;
  view.window(2, 3, 4, 2);
  view.pel(2, 3, 99);
  EXPECT_EQ(img.pel(2, 3), 99);  // shared pixels
  EXPECT_EQ(*view.rowPointer(0), 99);
  view.offset(100, 200);  // relabel the window's first pixel
  EXPECT_EQ(view.pel(100, 200), 99);
  EXPECT_EQ(img.pel(2, 3), 99);
  // After the offset, x runs from 100 to 103 in this 4-wide window, so a window 20 wide starting
  // at 100 does not fit.
  EXPECT_THROW(view.window(100, 200, 20, 1), kcPel::BadWindow);
  // The copy keeps the view's offset but owns its pixels, so writing to it leaves img unchanged.
  kcPelBuffer<std::uint8_t> copy = kfPelCopy<std::uint8_t>(view);
  EXPECT_EQ(copy.offsetX(), 100);
  copy.pel(100, 200, 1);
  EXPECT_EQ(img.pel(2, 3), 99);  // deep copy
  kcPelBuffer_const<std::uint8_t> unbound;
  EXPECT_FALSE(unbound.isBound());
  EXPECT_THROW(kfPelCopy(unbound), kcPel::UnboundWindow);
  // A borrowed view reads the caller's pixels in place, rows stored either way up.
  std::uint8_t pels[3][5] = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12, 13, 14, 15}};
  // The arguments are the first pel, the row stride, the width and the height, giving a 3 x 3 view
  // whose row y starts at pels[y][1]; (2, 1) is therefore pels[1][3], which holds 9.
  kcPelBuffer_const<std::uint8_t> borrowed = kcPelBuffer_const<std::uint8_t>::borrow(&pels[0][1], 5, 3, 3);
  EXPECT_EQ(borrowed.pel(2, 1), 9);
  pels[1][3] = 77;
  EXPECT_EQ(borrowed.pel(2, 1), 77);
  // Row 1 of the window (1, 1, 2, 2) is row 2 of the view at column 1, which is pels[2][2],
  // holding 13.
  borrowed.window(1, 1, 2, 2);
  EXPECT_EQ(*borrowed.rowPointer(1), 13);
  // A stride of -5 from the last row walks upwards, so row 2 of this view is pels[0], whose pel 0
  // holds 1.
  EXPECT_EQ(kcPelBuffer_const<std::uint8_t>::borrow(&pels[2][0], -5, 5, 3).pel(0, 2), 1);
  EXPECT_THROW(kcPelBuffer_const<std::uint8_t>::borrow(nullptr, 5, 3, 3), kcPel::UnboundWindow);
  EXPECT_THROW(kcPelBuffer_const<std::uint8_t>::borrow(&pels[0][0], 5, -1, 3), kcPel::BadWindow);
}

// Large pel arrays are aligned for huge pages, small ones come from the usual allocator;
// both hold what is written, at every size around the threshold, and images of either
// kind keep their rows apart.
TEST(PelBuffer, LargeAndSmallArraysHoldTheirPels) {
  for (std::size_t bytes :
       {std::size_t(1), kcLargeArrayBytes - 1, kcLargeArrayBytes, 3 * kcLargeArrayBytes + 5}) {
    kc_LargeArray<std::uint8_t> a = kf_LargeArray<std::uint8_t>(bytes);
    if (bytes >= kcLargeArrayBytes) {
      // Alignment is only promised at or above the threshold; smaller arrays come from the usual
      // allocator.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.get()) % kcLargeArrayBytes, 0u);
    }
    a[0] = 1;
    a[bytes - 1] = 2;
    // With a single byte, a[0] and a[bytes - 1] are the same element, so the sum is 2 + 2 instead
    // of 1 + 2.
    EXPECT_EQ(a[0] + a[bytes - 1], bytes == 1 ? 4 : 3);
  }
  // An impossible size has to fail with bad_alloc instead of wrapping or crashing.
  EXPECT_THROW(kf_LargeArray<std::uint32_t>(std::size_t(-1) / 2), std::bad_alloc);
  kcPelBuffer<std::uint32_t> big(1500, 1000);  // 6 MB
  // At 1500 x 1000 x 4 bytes, the pel array is taken as a large array, so its first row has the
  // large-array alignment.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.rowPointer(0)) % kcLargeArrayBytes, 0u);
  for (int y = 0; y < big.height(); ++y) std::fill_n(big.rowPointer(y), big.width(), std::uint32_t(y));
  EXPECT_EQ(big.pel(1499, 999), 999u);
  EXPECT_EQ(big.pel(0, 500), 500u);
}

TEST(Archive, ScalarsRoundTripAndTruncationIsCorrupt) {
  kcArchive out;
  bool b = true;
  unsigned char c = 200;
  std::uint32_t u = 0xDEADBEEF;
  double d = -1.25;
  std::string s = "h\0llo";
  kcVector<2> v(1.5, -2.5);
  kcXform<2> x(kcMatrix<2>(1, 2, 3, 4), {5, 6});
  out || b || c || u || d || s || v || x;
  std::vector<std::uint8_t> bytes = out.bytes();
  // The byte counts are bool 1, char 1, uint32 4, double 8, a 4-byte string length plus the
  // string's bytes, two doubles for the vector, and six doubles for the transform (four for the
  // matrix and two for the shift).
  ASSERT_EQ(bytes.size(), 1u + 1 + 4 + 8 + 4 + s.size() + 16 + 48);
  // Byte 2 is the first byte of u, after the bool and the char; little-endian order puts 0xEF
  // there.
  EXPECT_EQ(bytes[2], 0xEF);  // little-endian
  kcArchive in(bytes);
  bool b2 = false;
  unsigned char c2 = 0;
  std::uint32_t u2 = 0;
  double d2 = 0;
  std::string s2;
  kcVector<2> v2;
  kcXform<2> x2;
  in || b2 || c2 || u2 || d2 || s2 || v2 || x2;
  EXPECT_EQ(b2, b);
  EXPECT_EQ(c2, c);
  EXPECT_EQ(u2, u);
  EXPECT_EQ(d2, d);
  EXPECT_EQ(s2, s);
  EXPECT_EQ(v2, v);
  EXPECT_EQ(x2, x);
  EXPECT_EQ(in.remaining(), 0u);
  // Dropping the last byte shortens the transform's final double, so reading it back must throw
  // Corrupt.
  bytes.pop_back();
  kcArchive trunc(bytes);
  EXPECT_THROW(trunc || b2 || c2 || u2 || d2 || s2 || v2 || x2, kcArchive::Corrupt);
}

TEST(Archive, HugeCountIsRefusedBeforeAllocating) {
  // The count at the start asks for far more elements than the few bytes after it can hold, so it
  // must be refused as Corrupt before any allocation.
  std::vector<std::uint8_t> bytes = {0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
  kcArchive in(bytes);
  std::vector<kcVector<2>> v;
  EXPECT_THROW(in || v, kcArchive::Corrupt);
  std::vector<std::uint8_t> str = {0xFF, 0xFF, 0xFF, 0xFF};
  kcArchive in2(str);
  std::string s;
  EXPECT_THROW(in2 || s, kcArchive::Corrupt);
}

TEST(Control, TimeoutNestsAndAttentionAborts) {
  EXPECT_NO_THROW(kcTimeout::check());
  {
    // A zero-second timeout has already expired inside its scope, and kcAttention::check reports
    // it too; once the scope ends, check passes again.
    kcTimeout t(0.0);
    EXPECT_THROW(kcTimeout::check(), kcTimeout::Expired);
    EXPECT_THROW(kcAttention::check(), kcTimeout::Expired);
  }
  EXPECT_NO_THROW(kcTimeout::check());
  kcAttention token;
  // The scope makes token the one that check consults, so requestAbort makes check throw Aborted.
  kcAttention::Scope scope(token);
  EXPECT_NO_THROW(kcAttention::check());
  token.requestAbort();
  EXPECT_THROW(kcAttention::check(), kcAttention::Aborted);
}

TEST(Strings, Formatting) {
  EXPECT_EQ(kfStr(0.1), "0.1");
  EXPECT_EQ(kfStr(2.0), "2");
  EXPECT_EQ(kfStr(17L), "17");
  // The second argument is the number of decimals; with the third true, trailing zeros are
  // dropped, so 2.500 becomes 2.5.
  EXPECT_EQ(kfDbl(3.14159, 3, false), "3.142");
  EXPECT_EQ(kfDbl(2.5, 3, false), "2.500");
  EXPECT_EQ(kfDbl(2.5, 3, true), "2.5");
}

#include "toolkit/std/line.h"

TEST(Lines, NormalFormConventionAndIntersection) {
  // Direction 0: the horizontal line y = d.
  kcFLine h(kcRadian(0.0), 3.0);
  EXPECT_DOUBLE_EQ(h.signedDistance({5, 3}), 0.0);
  // Through (2, 7) at 90 degrees: the vertical line x = 2.
  kcFLine v(kcDegree(90.0), kcVector<2>(2, 7));
  // The lines y = 3 and x = 2 meet in exactly one point, (2, 3); the parallel lines y = 3 and y =
  // 5 give an empty result.
  auto p = h.intersection(v);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_NEAR(p[0].x(), 2.0, 1e-12);
  EXPECT_NEAR(p[0].y(), 3.0, 1e-12);
  EXPECT_TRUE(h.intersection(kcFLine(kcRadian(0.0), 5.0)).empty());
  kcVector<2> at;
  EXPECT_TRUE(kcLineSeg({0, 0}, {2, 2}).line().intersect(kcLine({1, 0}, {0, 1}), at));
  EXPECT_EQ(at, kcVector<2>(1, 1));
  EXPECT_FALSE(kcLine({1, 0}, {0, 0}).intersect(kcLine({2, 0}, {0, 1}), at));
}

#include "toolkit/std/rle.h"

TEST(RLEBuffer, EncodeDecodeMapAndOffsets) {
  // Runs that continue across rows, a window at an offset, and a mapping table.
  kcPelBuffer<std::uint8_t> img(37, 5);
  // The run of 3s grows by one pel per row; past it, columns that are multiples of 11 hold 9 and
  // the rest hold 7.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 37; ++x)
      img.pel(x, y, static_cast<std::uint8_t>(x < 20 + y ? 3 : (x % 11 == 0 ? 9 : 7)));
  kcPelBuffer<std::uint8_t> view = img;
  view.window(1, 1, 33, 3);
  view.offset(10, 20);
  kcRLEBuffer rle;
  rle.encode(view);
  EXPECT_FALSE(rle.isDegenerate());
  kcPelBuffer<std::uint8_t> back = rle.image();
  ASSERT_EQ(back.width(), 33);
  EXPECT_EQ(back.offsetX(), 10);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 33; ++x)
      ASSERT_EQ(back.pel(10 + x, 20 + y), view.pel(10 + x, 20 + y)) << x << "," << y;
  std::uint8_t table[256];
  // Mapping 7 and 9 both to 255 must merge their runs, which the check that no two neighbouring
  // runs share a value confirms.
  for (int v = 0; v < 256; ++v) table[v] = v == 3 ? 0 : 255;  // 7 and 9 both map to 255
  kcRLEBuffer mapped;
  mapped.encode(view, table);
  kcRLEBuffer later = rle;
  later.mapValues(table);
  EXPECT_EQ(mapped, later);
  std::uint32_t total = 0;
  for (const auto& run : mapped.runs()) total += run.length;
  // The runs must add up to exactly the window's 33 x 3 = 99 pels.
  EXPECT_EQ(total, 33u * 3u);
  for (std::size_t i = 1; i < mapped.runs().size(); ++i)
    EXPECT_NE(mapped.runs()[i].value, mapped.runs()[i - 1].value);
  EXPECT_TRUE(kcRLEBuffer().isDegenerate());
  EXPECT_FALSE(kcRLEBuffer().image().isBound());
}

// Encoding with a table skips the lookups for chunks of pels that all lie in the table's
// constant low or high range: against a plain map-then-encode on images of plateaus with
// noise around a band, at widths around the chunk sizes, for tables of several shapes.
TEST(RLEBuffer, TableEncodeMatchesAPlainMapThenEncode) {
  std::mt19937 rng(77);
  std::uint8_t step[256], levels[256], identity[256], constant[256], spiky[256];
  for (int v = 0; v < 256; ++v) {
    step[v] = v < 120 ? 0 : 255;
    levels[v] = static_cast<std::uint8_t>(v <= 110 ? 0 : v >= 130 ? 7 : (v - 110) * 7 / 20);
    identity[v] = static_cast<std::uint8_t>(v);
    constant[v] = 5;
    spiky[v] = v == 0 || v == 255 ? 1 : 2;
  }
  for (const std::uint8_t* table : {step, levels, identity, constant, spiky}) {
    for (int w : {1, 8, 15, 16, 17, 31, 33, 64, 100}) {
      SCOPED_TRACE(testing::Message() << "width " << w << " table "
                                      << (table == step     ? "step"
                                          : table == levels ? "levels"
                                                            : "other"));
      kcPelBuffer<std::uint8_t> img(w, 6), plain(w, 6);
      for (int y = 0; y < 6; ++y)
        for (int x = 0; x < w; ++x) {
          // The base value cycles through 20, 235 and 120 every 13 columns, shifted by one each
          // row. Noise of up to 10 either way keeps 20 and 235 inside the constant low and high
          // ranges of step and levels (at most 110, at least 130), while the band at 120 needs
          // real lookups.
          const int base = (x / 13 + y) % 3 == 0 ? 20 : (x / 13 + y) % 3 == 1 ? 235 : 120;
          const int v = std::clamp(base + int(rng() % 21) - 10, 0, 255);
          img.pel(x, y, static_cast<std::uint8_t>(v));
          plain.pel(x, y, table[v]);
        }
      kcRLEBuffer a, b;
      a.encode(img, table);
      b.encode(plain);
      EXPECT_EQ(a, b);
    }
  }
}

// Sixteen zero pels count at once: sparse images of several widths, in a window with a
// stride, against a plain count.
TEST(PelHistogram, SparseImagesMatchAPlainCount) {
  std::mt19937 rng(5);
  for (int w : {1, 15, 16, 17, 40, 100}) {
    // The buffer is wider than the window and has a stride of 16; pels outside the window get
    // random values too, so a count that ignored the window or the stride would differ from want.
    kcPelBuffer<std::uint8_t> img(w + 3, 7, 16);
    kcPelBuffer<std::uint8_t> view = img;
    view.window(2, 1, w, 5);
    std::uint32_t want[256] = {};
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < w + 3; ++x) {
        // About one pel in nine is random, and the rest are zero, so most 16-pel chunks are all
        // zero.
        const std::uint8_t v = rng() % 9 == 0 ? static_cast<std::uint8_t>(rng() % 256) : 0;
        img.rowPointer(y)[x] = v;
        if (y >= 1 && y < 6 && x >= 2 && x < w + 2) ++want[v];
      }
    std::uint32_t got[256];
    kfPelHistogram(view, got);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(got[i], want[i]) << "width " << w << " value " << i;
  }
}

// A general table, and the identity and the complement (which take their own paths).
TEST(PelMap, MatchesAPlainLookupInPlaceAndAtOddWidths) {
  std::uint8_t tables[3][256];
  for (int v = 0; v < 256; ++v) {
    // The product wraps modulo 256, which gives a table with no pattern.
    tables[0][v] = static_cast<std::uint8_t>(255 - v * 7);
    tables[1][v] = static_cast<std::uint8_t>(v);
    tables[2][v] = static_cast<std::uint8_t>(255 - v);
  }
  for (const auto& table : tables)
    for (int w : {1, 7, 8, 9, 16, 17, 33, 40}) {
      kcPelBuffer<std::uint8_t> a(w, 3, 16), b(w, 3);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < w; ++x) a.pel(x, y, static_cast<std::uint8_t>(x * 31 + y * 17));
      kfPelMap(a, b, table);
      kcPelBuffer<std::uint8_t> c = kfPelCopy<std::uint8_t>(a);
      // Mapping in place, with the same buffer as source and destination, must give the same pels
      // as mapping into a separate buffer.
      kfPelMap(c, c, table);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < w; ++x) {
          ASSERT_EQ(b.pel(x, y), table[a.pel(x, y)]);
          ASSERT_EQ(c.pel(x, y), table[a.pel(x, y)]);
        }
    }
}
