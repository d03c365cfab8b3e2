#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "toolkit/std/exception.h"
#include "toolkit/thr/wgv.h"

namespace {

// Within-class variance sum of the split at t (dark = [lo, t - 1]).
double withinVariance(const std::vector<unsigned long>& h, int lo, int hi, int t) {
  double out = 0.0;
  for (auto [a, b] : {std::pair{lo, t - 1}, std::pair{t, hi}}) {
    double n = 0, s = 0, ss = 0;
    for (int i = a; i <= b; ++i) {
      n += h[i];
      s += double(h[i]) * i;
      ss += double(h[i]) * i * i;
    }
    if (n > 0) out += ss - s * s / n;
  }
  return out;
}

}  // namespace

TEST(ThresholdWGV, BimodalHistogramSplitsBetweenTheModes) {
  std::vector<unsigned long> h(256, 0);
  for (int i = 0; i < 256; ++i)
    h[i] = (unsigned long)(std::lround(1000 * std::exp(-0.5 * std::pow((i - 60) / 12.0, 2)) +
                                       400 * std::exp(-0.5 * std::pow((i - 180) / 15.0, 2))));
  kcThresholdWGVResult r;
  kfThresholdWGV(h, r, 0, -1);
  ASSERT_TRUE(r.isComputed());
  EXPECT_GT(r.threshold(), 100);
  EXPECT_LT(r.threshold(), 140);
  EXPECT_GT(r.score(), 0.85);
  EXPECT_LE(r.score(), 1.0);
  EXPECT_NEAR(r.darkMean(), 60, 2);
  EXPECT_NEAR(r.brightMean(), 180, 2);
  // The split minimises the within-class variance over every possible split.
  const double best = withinVariance(h, 0, 255, r.threshold());
  for (int t = 1; t <= 255; ++t) EXPECT_LE(best, withinVariance(h, 0, 255, t) * (1 + 1e-12)) << t;

  // hi = -1, hi = 255 and a hi past the end mean the same.
  for (int hi : {255, 256, 1000}) {
    kcThresholdWGVResult r2;
    kfThresholdWGV(h, r2, 0, hi);
    EXPECT_EQ(r2.threshold(), r.threshold());
  }
  // Restricting the range to the dark mode splits that mode instead.
  kfThresholdWGV(h, r, 0, 110);
  ASSERT_TRUE(r.isComputed());
  EXPECT_NEAR(r.threshold(), 60, 6);
  EXPECT_LT(r.score(), 0.8);
}

TEST(ThresholdWGV, GapMiddleScoreRangeAndFailures) {
  // Two spikes: every split in the gap is the same; the threshold is its middle, and
  // the classes are perfectly separated (score 1).
  std::uint32_t h[256] = {};
  h[50] = 300;
  h[200] = 100;
  kcThresholdWGVResult r;
  kfThresholdWGV(h, r);
  ASSERT_TRUE(r.isComputed());
  EXPECT_EQ(r.threshold(), 126);
  EXPECT_DOUBLE_EQ(r.score(), 1.0);
  // A flat histogram has no structure: the score is 0.75 for the best halving of a
  // uniform distribution (between-class variance 3/4 of the total).
  std::uint32_t flat[256];
  std::fill(std::begin(flat), std::end(flat), 10u);
  kfThresholdWGV(flat, r);
  EXPECT_EQ(r.threshold(), 128);
  EXPECT_NEAR(r.score(), 0.75, 1e-3);

  // Not computed: no counts, or one occupied value (also within the range).
  std::uint32_t empty[256] = {};
  kfThresholdWGV(empty, r);
  EXPECT_FALSE(r.isComputed());
  EXPECT_EQ(r.threshold(), -1);
  EXPECT_EQ(r.score(), 0.0);
  std::uint32_t single[256] = {};
  single[77] = 1000;
  kfThresholdWGV(single, r);
  EXPECT_FALSE(r.isComputed());
  kfThresholdWGV(h, r, 100, 255);  // only the spike at 200 inside
  EXPECT_FALSE(r.isComputed());
  // Bad ranges.
  EXPECT_THROW(kfThresholdWGV(h, r, -1, 10), kcBadArgument);
  EXPECT_THROW(kfThresholdWGV(h, r, 0, -2), kcBadArgument);
  EXPECT_THROW(kfThresholdWGV(h, r, 300, -1), kcBadArgument);
}
