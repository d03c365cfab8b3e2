#include <gtest/gtest.h>

#include "toolkit/std/archive.h"
#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/str.h"
#include "toolkit/std/timeout.h"

TEST(PelBuffer, WindowsAreViewsAndOffsetsRelabel) {
  kcPelBuffer<std::uint8_t> img(10, 8, 32);
  EXPECT_EQ(img.rowUpdate(), 32);
  kfPelSet(img, std::uint8_t(7));
  kcPelBuffer<std::uint8_t> view = img;
  view.window(2, 3, 4, 2);
  view.pel(2, 3, 99);
  EXPECT_EQ(img.pel(2, 3), 99);           // shared pixels
  EXPECT_EQ(*view.rowPointer(0), 99);
  view.offset(100, 200);                  // relabel the window's first pixel
  EXPECT_EQ(view.pel(100, 200), 99);
  EXPECT_EQ(img.pel(2, 3), 99);
  EXPECT_THROW(view.window(100, 200, 20, 1), kcPel::BadWindow);
  kcPelBuffer<std::uint8_t> copy = kfPelCopy<std::uint8_t>(view);
  EXPECT_EQ(copy.offsetX(), 100);
  copy.pel(100, 200, 1);
  EXPECT_EQ(img.pel(2, 3), 99);           // deep copy
  kcPelBuffer_const<std::uint8_t> unbound;
  EXPECT_FALSE(unbound.isBound());
  EXPECT_THROW(kfPelCopy(unbound), kcPel::UnboundWindow);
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
  ASSERT_EQ(bytes.size(), 1u + 1 + 4 + 8 + 4 + s.size() + 16 + 48);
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
  bytes.pop_back();
  kcArchive trunc(bytes);
  EXPECT_THROW(trunc || b2 || c2 || u2 || d2 || s2 || v2 || x2, kcArchive::Corrupt);
}

TEST(Archive, HugeCountIsRefusedBeforeAllocating) {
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
    kcTimeout t(0.0);
    EXPECT_THROW(kcTimeout::check(), kcTimeout::Expired);
    EXPECT_THROW(kcAttention::check(), kcTimeout::Expired);
  }
  EXPECT_NO_THROW(kcTimeout::check());
  kcAttention token;
  kcAttention::Scope scope(token);
  EXPECT_NO_THROW(kcAttention::check());
  token.requestAbort();
  EXPECT_THROW(kcAttention::check(), kcAttention::Aborted);
}

TEST(Strings, Formatting) {
  EXPECT_EQ(kfStr(0.1), "0.1");
  EXPECT_EQ(kfStr(2.0), "2");
  EXPECT_EQ(kfStr(17L), "17");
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
