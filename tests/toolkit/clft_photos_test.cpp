// The checker finder on real photos (tests/data: OpenCV's sample stereo views, 9 x 6 inner
// vertices, a white margin, JPEG, lens distortion, clutter). Each must give the whole
// board and nothing else: 54 vertices, one distinct label each, filling a 9 x 6 rectangle,
// and positions that a smooth map from plate to image explains (a vertex on a shirt, a
// wrong label or a misplaced fit would stand out by pixels).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "toolkit/clft/checker_finder.h"
#include "toolkit/diag/export/imageio.h"
#include "toolkit/std/xformpoly.h"

namespace {

std::string dataDir() { return std::string(KCALIB_TEST_DATA_DIR) + "/"; }

class Photos : public testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(Photos, TheWholeBoardAndNothingElse) {
  const kcPelBuffer<unsigned char> img = kfReadImageGrey(dataDir() + GetParam());
  const kc_Image view(img);
  kclft_calibrationCheckerFinderParams params;
  kclft_calibrationCheckerFinderResultSet results;
  ASSERT_EQ(kclft_calibrationCheckerFinderParams_construct(&params), kstd_ok);
  ASSERT_EQ(kclft_calibrationCheckerFinderResultSet_construct(&results), kstd_ok);
  params.origin = {0.5 * img.width(), 0.5 * img.height()};
  params.finderMode = kclft_modeMultiRegion;
  ASSERT_EQ(kclft_calibrationCheckerFinder_run(view, &params, &results), kstd_ok);
  ASSERT_EQ(results.regionPairs.size, 1u);  // one board, no stray region
  const kstd_vector_kclft_crspPair& v = results.pairs;
  ASSERT_EQ(v.size, 54u);
  std::set<std::pair<int, int>> labels;
  std::vector<kcVector<2>> image, plate;
  for (std::uint64_t k = 0; k < v.size; ++k) {
    const kclft_crspPair& p = v.data[k];
    labels.insert({int(p.plateX), int(p.plateY)});
    image.emplace_back(p.imageX, p.imageY);
    plate.emplace_back(p.plateX, p.plateY);
    EXPECT_GT(p.weight, 0.0);
  }
  EXPECT_EQ(labels.size(), 54u);
  const auto [xmin, xmax] =
      std::minmax_element(plate.begin(), plate.end(), [](auto& a, auto& b) { return a.x() < b.x(); });
  const auto [ymin, ymax] =
      std::minmax_element(plate.begin(), plate.end(), [](auto& a, auto& b) { return a.y() < b.y(); });
  const int w = int(xmax->x() - xmin->x()) + 1, h = int(ymax->y() - ymin->y()) + 1;
  EXPECT_TRUE((w == 9 && h == 6) || (w == 6 && h == 9)) << w << " x " << h;
  // A quartic map from plate to image: perspective and lens distortion are smooth, and a
  // cubic one leaves 0.1-0.35 px for every detector (OpenCV's included) on these views.
  const kc2XformPoly fit(image, plate, 4);
  double sum = 0.0, worst = 0.0;
  for (std::size_t k = 0; k < image.size(); ++k) {
    const double d = (fit.mapPoint(plate[k]) - image[k]).length();
    sum += d * d;
    worst = std::max(worst, d);
  }
  const double rms = std::sqrt(sum / double(image.size()));
  std::printf("%s: residual of a quartic map RMS %.3f px, max %.3f px\n", GetParam(), rms, worst);
  EXPECT_LT(rms, 0.15);
  EXPECT_LT(worst, 0.4);
  kclft_calibrationCheckerFinderResultSet_destruct(&results);
  kclft_calibrationCheckerFinderParams_destruct(&params);
}

INSTANTIATE_TEST_SUITE_P(Left, Photos,
                         testing::Values("left01.jpg", "left02.jpg", "left03.jpg", "left04.jpg", "left05.jpg",
                                         "left06.jpg", "left07.jpg", "left08.jpg", "left09.jpg", "left11.jpg",
                                         "left12.jpg", "left13.jpg", "left14.jpg"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param).substr(0, 6);
                         });
