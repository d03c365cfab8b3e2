// The corner finder driver's last steps on hand-made corners: the precision filter and the
// order of the pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cal/checker/finder.h"

namespace {

// Builds a computed corner holding the given number of default lines; the precision filter looks
// at that line count as well as the precision.
kc_Corner corner(std::size_t lines, double precision) {
  kc_Corner c;
  c.computed = true;
  c.precision = precision;
  for (std::size_t k = 0; k < lines; ++k) c.addLine(kcFLine(), true, true);
  return c;
}

}  // namespace

// The cases show a corner is kept when it has four lines and its precision is at most the
// threshold, while an infinite threshold keeps any line count and any precision.
TEST(CheckerFinder, PrecisionFilterKeepsFourLineCornersUpToTheThreshold) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::size_t lines;
    double precision, threshold;
    bool kept;
  } cases[] = {
      {"below", 4, 0.1, 0.2, true},
      {"equal stays", 4, 0.2, 0.2, true},
      {"above", 4, 0.3, 0.2, false},
      {"three lines with a finite threshold", 3, 0.0, 0.2, false},
      {"two lines with an infinite threshold", 2, 5.0, inf, true},
      {"large precision with an infinite threshold", 4, 1e300, inf, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<kc_Corner> corners{corner(c.lines, c.precision)};
    kf_FilterByPrecision(corners, c.threshold);
    EXPECT_EQ(corners[0].computed, c.kept);
  }
  // A corner that was never computed stays so.
  std::vector<kc_Corner> corners(1);
  kf_FilterByPrecision(corners, inf);
  EXPECT_FALSE(corners[0].computed);
}

TEST(CheckerFinder, PairsOnlyForComputedLabelledCornersSortedByPlateRowThenColumn) {
  std::vector<kc_Corner> corners(5, corner(4, 0.0));
  // Each label is scaled by the spacing {0.5, 2.0}, so label (3, 0) gives plate (1.5, 0) and label
  // (1, 1) gives plate (0.5, 2.0).
  const kcPair<long> labels[5] = {{1, 1}, {0, 1}, {3, 0}, {-1, 0}, {2, 2}};
  for (int k = 0; k < 5; ++k) {
    corners[k].label = labels[k];
    corners[k].position = kcVector<2>(10.0 * k, 0.0);
  }
  // This uncomputed corner gets no pair, which leaves four.
  corners[4].computed = false;
  std::vector<kcPair<kcVector<2>>> out;
  kf_MakeCorrespondences(corners, {0.5, 2.0}, out);
  kf_SortByPlateRowThenColumn(out);
  ASSERT_EQ(out.size(), 4u);
  // After sorting, row y = 0 comes first, ordered by x: label (-1, 0) from corner 3 at image x 30,
  // then (3, 0) from corner 2 at 20.
  const kcVector<2> plate[4] = {{-0.5, 0.0}, {1.5, 0.0}, {0.0, 2.0}, {0.5, 2.0}};
  const double image[4] = {30.0, 20.0, 10.0, 0.0};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(out[k].second, plate[k]) << k;
    EXPECT_EQ(out[k].first.x(), image[k]) << k;
  }

  // Plate y values apart by less than the row tolerance are one row: x decides.
  std::vector<kcPair<kcVector<2>>> row{{{0, 0}, {2.0, 1.0}}, {{1, 0}, {1.0, 1.0 + 4e-16}}};
  // Sorting by y alone would keep x = 2.0 first.
  kf_SortByPlateRowThenColumn(row);
  EXPECT_EQ(row[0].second.x(), 1.0);
}
