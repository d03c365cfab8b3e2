// The C finder's entry: statuses, modes, the fiducial hook, image coordinates of a window,
// and bad input of any size.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "render/render.h"
#include "toolkit/clft/checker_finder.h"

namespace {

// Every test starts with default params and an empty result set, which are constructed before the
// test and destructed after it. run wraps an image in a kc_Image view for the C entry point.
class Finder : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kclft_calibrationCheckerFinderParams_construct(&params_), kstd_ok);
    ASSERT_EQ(kclft_calibrationCheckerFinderResultSet_construct(&results_), kstd_ok);
  }
  void TearDown() override {
    kclft_calibrationCheckerFinderResultSet_destruct(&results_);
    kclft_calibrationCheckerFinderParams_destruct(&params_);
  }
  kstd_status run(const kcPelBuffer_const<unsigned char>& img) {
    const kc_Image view(img);
    return kclft_calibrationCheckerFinder_run(view, &params_, &results_);
  }
  // With the defaults of 6 by 8 tiles, the finder reports (6 - 1) × (8 - 1) = 35 inner vertices.
  static kcPelBuffer<unsigned char> board(int rows = 6, int cols = 8) {
    kcCheckerOptions o;
    o.rows = rows;
    o.cols = cols;
    o.pose.scale = 4.0;
    o.pose.rotationDeg = 8;
    o.margin = 10;
    o.degrade.blurSigma = 0.8;
    o.degrade.noiseSigma = 2;
    return kfRenderChecker(o);
  }
  kclft_calibrationCheckerFinderParams params_;
  kclft_calibrationCheckerFinderResultSet results_;
};

// A fiducial labeller that takes the last region and labels it by its grid indices.
std::int32_t lastRegionByGrid(const kimg_image8Const*, const kclft_calibrationCheckerFinderParams*,
                              kstd_vector_vector_kclft_crspPair* regions) {
  // Returning -1 means that no region carries the fiducial. Otherwise the labeller returns the
  // index of the region it labelled.
  if (regions->size == 0) return -1;
  kstd_vector_kclft_crspPair& r = regions->data[regions->size - 1];
  for (std::uint64_t k = 0; k < r.size; ++k) {
    // The shift of 100 lets the test tell pairs this labeller wrote from those the finder filled
    // in itself.
    r.data[k].plateX = r.data[k].gridI + 100;
    r.data[k].plateY = r.data[k].gridJ;
  }
  return std::int32_t(regions->size - 1);
}

std::int32_t noFiducial(const kimg_image8Const*, const kclft_calibrationCheckerFinderParams*,
                        kstd_vector_vector_kclft_crspPair*) {
  return -1;
}

}  // namespace

TEST_F(Finder, RefusesBadCallsWithTheirStatuses) {
  const kcPelBuffer<unsigned char> img = board();
  const kc_Image view(img);
  // The checks run in this order: null image, null params, then params that were never
  // constructed. Zero-initialised raw is therefore kstd_errBadRecord, not kclft_errBadParams.
  EXPECT_EQ(kclft_calibrationCheckerFinder_run(nullptr, &params_, &results_), kstd_errNullPointer);
  EXPECT_EQ(kclft_calibrationCheckerFinder_run(view, nullptr, &results_), kstd_errNullPointer);
  kclft_calibrationCheckerFinderParams raw{};
  EXPECT_EQ(kclft_calibrationCheckerFinder_run(view, &raw, &results_), kstd_errBadRecord);
  struct Case {
    const char* what;
    void (*spoil)(kclft_calibrationCheckerFinderParams&);
  } cases[] = {{"mode 0", [](auto& p) { p.finderMode = 0; }},
               {"mode 4", [](auto& p) { p.finderMode = 4; }},
               {"negative precision", [](auto& p) { p.precisionThreshold = -1; }},
               {"NaN precision", [](auto& p) { p.precisionThreshold = NAN; }},
               {"NaN origin", [](auto& p) { p.origin.x = NAN; }},
               {"angle kind", [](auto& p) { p.checkerAngleRange.kind = 7; }},
               {"contrast", [](auto& p) { p.minContrast = 0; }},
               {"bridge", [](auto& p) { p.maxBridge = -1; }}};
  // Each case copies the valid defaults and spoils one field, so a kclft_errBadParams can only
  // come from that field.
  for (const Case& c : cases) {
    kclft_calibrationCheckerFinderParams p = params_;
    c.spoil(p);
    EXPECT_EQ(kclft_calibrationCheckerFinder_run(view, &p, &results_), kclft_errBadParams) << c.what;
  }
  // An unbound buffer passes the pointer checks but is refused as unbound.
  EXPECT_EQ(run(kcPelBuffer<unsigned char>()), kclft_errUnboundImage);
}

TEST_F(Finder, ModesGiveOneRegionOrAllAndAFailureLeavesTheResultsEmpty) {
  // Board a has 5 by 6 tiles, or 20 inner vertices. Board b has 4 by 6 tiles, or 15, and is
  // rotated by 30 degrees.
  kcCheckerOptions a;
  a.rows = 5;
  a.cols = 6;
  a.margin = 10;
  a.pose.scale = 3.0;
  a.pose.centre = kcVector<2>(170, 200);
  kcCheckerOptions b = a;
  b.rows = 4;
  b.pose.rotationDeg = 30;
  b.pose.centre = kcVector<2>(470, 260);
  kcMultiCheckerOptions m;
  m.boards = {a, b};
  m.degrade.blurSigma = 0.8;
  const kcPelBuffer<unsigned char> img = kfRenderCheckers(m);
  // One-region mode keeps the region nearest the origin. (480, 250) lies beside b's centre (470,
  // 260), so it gives 15 pairs and no regionPairs.
  params_.origin = {480, 250};  // nearer the second, smaller board
  ASSERT_EQ(run(img), kstd_ok);
  EXPECT_EQ(results_.pairs.size, 15u);
  EXPECT_EQ(results_.regionPairs.size, 0u);
  // Multi-region mode fills regionPairs, while pairs still holds the 15 of the region nearest the
  // origin. Each pair's region field holds its index in regionPairs.
  params_.finderMode = kclft_modeMultiRegion;
  ASSERT_EQ(run(img), kstd_ok);
  ASSERT_EQ(results_.regionPairs.size, 2u);
  EXPECT_EQ(results_.regionPairs.data[0].size, 20u);  // largest first
  EXPECT_EQ(results_.regionPairs.data[1].size, 15u);
  EXPECT_EQ(results_.pairs.size, 15u);
  EXPECT_EQ(results_.regionPairs.data[1].data[0].region, 1);
  // A failure empties what an earlier run left.
  kcPelBuffer<unsigned char> flat(200, 100);
  kfPelSet<unsigned char>(flat, 128);
  // A flat image has no vertices.
  EXPECT_EQ(run(flat), kclft_errFailedCorrespondence);
  EXPECT_EQ(results_.pairs.size, 0u);
  EXPECT_EQ(results_.regionPairs.size, 0u);
}

TEST_F(Finder, FiducialModeLabelsThroughTheRegisteredHook) {
  const kcPelBuffer<unsigned char> img = board();
  params_.finderMode = kclft_modeFiducial;
  params_.useFiducial = 1;
  // No labeller yet: the board is found, the fiducial is not.
  EXPECT_EQ(run(img), kclft_errFiducialNotFound);
  // With no board found, the failed correspondence is reported instead of the missing fiducial.
  kcPelBuffer<unsigned char> flat(200, 100);
  kfPelSet<unsigned char>(flat, 128);
  EXPECT_EQ(run(flat), kclft_errFailedCorrespondence);
  kclft_registerFiducialLabeller(&noFiducial);
  EXPECT_EQ(run(img), kclft_errFiducialNotFound);
  // The labeller registration is global, so the test clears it with nullptr at its end and later
  // tests see no labeller.
  kclft_registerFiducialLabeller(&lastRegionByGrid);
  ASSERT_EQ(run(img), kstd_ok);
  ASSERT_EQ(results_.pairs.size, 35u);
  for (std::uint64_t k = 0; k < results_.pairs.size; ++k)
    EXPECT_EQ(results_.pairs.data[k].plateX, results_.pairs.data[k].gridI + 100);
  kclft_registerFiducialLabeller(nullptr);
}

TEST_F(Finder, PositionsAreImageCoordinatesOfTheWindow) {
  const kcPelBuffer<unsigned char> img = board();
  ASSERT_EQ(run(img), kstd_ok);
  const kclft_crspPair first = results_.pairs.data[0];
  // The offset shifts every coordinate by (1000, -50). The origin moves by the same amount, so the
  // same region is chosen and each position shifts exactly.
  kcPelBuffer<unsigned char> shifted = img;
  shifted.offset(1000, -50);
  params_.origin = {params_.origin.x + 1000, params_.origin.y - 50};
  ASSERT_EQ(run(shifted), kstd_ok);
  EXPECT_NEAR(results_.pairs.data[0].imageX, first.imageX + 1000, 1e-9);
  EXPECT_NEAR(results_.pairs.data[0].imageY, first.imageY - 50, 1e-9);
  // A window that holds only part of the board.
  kcPelBuffer<unsigned char> part = img;
  // The window keeps root columns 320 to 639 and all rows. Positions stay in root coordinates, so
  // none lies left of 320.
  part.window(320, 0, 320, 480);
  params_.origin = {480, 240};
  ASSERT_EQ(run(part), kstd_ok);
  for (std::uint64_t k = 0; k < results_.pairs.size; ++k) EXPECT_GE(results_.pairs.data[k].imageX, 320.0);
}

TEST_F(Finder, AnyInputGivesAResultOrATypedFailure) {
  std::mt19937 rng(17);
  std::printf("seed 17\n");
  // The sizes range from single pixels and thin strips to squares near 48. Each is tried black,
  // random and as a 4-pixel checker, and only the two statuses below are allowed.
  for (auto [w, h] : {std::pair{1, 1},
                      {2, 2},
                      {3, 1},
                      {10, 10},
                      {11, 11},
                      {12, 12},
                      {1, 400},
                      {400, 1},
                      {17, 300},
                      {300, 17},
                      {48, 48},
                      {49, 47}}) {
    for (int fill = 0; fill < 3; ++fill) {
      kcPelBuffer<unsigned char> img(w, h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          img.pel(x, y,
                  static_cast<unsigned char>(fill == 0   ? 0
                                             : fill == 1 ? rng() & 255
                                                         : ((x / 4 + y / 4) & 1) * 255));
      const kstd_status s = run(img);
      EXPECT_TRUE(s == kstd_ok || s == kclft_errFailedCorrespondence) << w << "x" << h << " fill " << fill;
    }
  }
  // A board that fills the view: found.
  kcCheckerOptions o;
  // No margin is set, so the 40 by 50 board reaches the view's edges.
  o.rows = 40;
  o.cols = 50;
  o.pose.scale = 2.5;
  o.degrade.blurSigma = 0.8;
  ASSERT_EQ(run(kfRenderChecker(o)), kstd_ok);
  EXPECT_GT(results_.pairs.size, 400u);
  // 5 MP of noise.
  kcPelBuffer<unsigned char> noise(2592, 1944);
  std::normal_distribution<double> g(128, 20);
  for (int y = 0; y < noise.height(); ++y) {
    unsigned char* row = noise.rowPointer(y);
    for (int x = 0; x < noise.width(); ++x)
      row[x] = static_cast<unsigned char>(std::clamp(g(rng), 0.0, 255.0));
  }
  EXPECT_EQ(run(noise), kclft_errFailedCorrespondence);
}
