// Grid calibration stages on point lists: correspondence, fitting, marker placement,
// residuals and grid-angle removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "cal/calib/correspond.h"
#include "cal/calib/fit.h"
#include "cal/calib/grid_access.h"
#include "cal/calib/segment.h"

using A = kc_GridCalibAccess;

namespace {
// An n x n grid of dots, spacing s, turned by deg about (100, 100).
std::vector<kcVector<2>> grid(int n, double s, double deg) {
  std::vector<kcVector<2>> v;
  const double a = deg * std::numbers::pi / 180;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const double x = (i - (n - 1) / 2.0) * s, y = (j - (n - 1) / 2.0) * s;
      v.push_back({100 + x * std::cos(a) - y * std::sin(a), 100 + x * std::sin(a) + y * std::cos(a)});
    }
  return v;
}
}  // namespace

TEST(GridCorrespondence, LabelsRelativeToTheCentreDot) {
  std::vector<kcVector<2>> img, client;
  kf_GridCorrespondence(1.0, 1.0, true, grid(3, 10, 0), img, client);
  ASSERT_EQ(client.size(), 9u);
  EXPECT_EQ(client[0], kcVector<2>(-1, -1));
  EXPECT_EQ(client[4], kcVector<2>(0, 0));
  EXPECT_EQ(client[8], kcVector<2>(1, 1));
  EXPECT_EQ(img, grid(3, 10, 0));
  kf_GridCorrespondence(0.5, 2.0, false, grid(3, 10, 0), img, client);  // right-handed: y negated
  EXPECT_EQ(client[0], kcVector<2>(-0.5, 2.0));
  // Turned by 30 degrees the basis follows the turned axes.
  kf_GridCorrespondence(1.0, 1.0, true, grid(5, 10, 30), img, client);
  EXPECT_EQ(client[0], kcVector<2>(-2, -2));
  EXPECT_EQ(client[24], kcVector<2>(2, 2));
}

TEST(GridCorrespondence, FailuresAndWhatTheyLeave) {
  std::vector<kcVector<2>> img{{1, 1}}, client{{2, 2}};
  EXPECT_THROW(kf_GridCorrespondence(1, 1, true, {{0, 0}, {1, 0}}, img, client),
               kcCalibDefs::TooFewDotsFound);
  EXPECT_TRUE(img.empty() && client.empty());
  client = {{2, 2}};
  EXPECT_THROW(kf_GridCorrespondence(1, 1, true, grid(5, 10, 45), img, client),
               kcCalibDefs::GridAngleTooLarge);
  EXPECT_TRUE(client.empty());
  EXPECT_THROW(kf_GridCorrespondence(1, 1, true, {{0, 0}, {10, 0}, {20, 0}}, img, client),
               kcCalibDefs::BadCorrespondence);
  // Five collinear dots: no Y neighbour leaves the radius infinite and the rotation test fires.
  EXPECT_THROW(kf_GridCorrespondence(1, 1, true, {{0, 0}, {10, 0}, {20, 0}, {30, 0}, {40, 0}}, img, client),
               kcCalibDefs::GridAngleTooLarge);
  img = {{1, 1}};
  try {
    kf_GridCorrespondence(0, 1, true, grid(3, 10, 0), img, client);
    FAIL();
  } catch (const kcCalibDefs::BadParam& e) {
    EXPECT_EQ(e.message(), kcGridPitchMessage);
  }
  EXPECT_EQ(img.size(), 1u);  // untouched
}

TEST(GridCorrespondence, HalfwayDotsRoundAwayFromZero) {
  std::vector<kcVector<2>> dots = grid(3, 10, 0);
  dots.push_back({100 + 15, 100});  // u = 1.5
  dots.push_back({100 - 15, 100});  // u = -1.5
  std::vector<kcVector<2>> img, client;
  kf_GridCorrespondence(1, 1, true, dots, img, client);
  EXPECT_EQ(client[9].x(), 2);
  EXPECT_EQ(client[10].x(), -2);
}

TEST(GridFit, SimilarityFitsExactlyAndLinearHandleMatches) {
  std::vector<kcVector<2>> img = grid(5, 10, 0), client;
  for (const auto& p : img) client.push_back((p - kcVector<2>(100, 100)) * 0.1);
  kcGridCalibResults r;
  kf_FitLinear(client, img, r);
  A::transform(r) = kcPtrHandle<kc2XformBase>(new kc2XformLinear(r.clientFromImage()));
  kf_ComputeResiduals(client, img, r);
  EXPECT_NEAR(r.maximumResidual(), 0, 1e-12);
  EXPECT_NEAR(r.averageResidual(), 0, 1e-12);
  EXPECT_NEAR(r.clientFromImage().xScale(), 0.1, 1e-12);
  // Collinear image points make the fit singular.
  std::vector<kcVector<2>> line{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
  std::vector<kcVector<2>> lineClient{{0, 0}, {1, 1}, {2, 0}, {3, 1}};
  EXPECT_THROW(kf_FitLinear(lineClient, line, r), kcCalibDefs::InvalidMap);
  EXPECT_NEAR(r.clientFromImage().matrix().determinant(), 0.0, 1e-12);  // holds the rejected fit
}

TEST(GridFit, MarkerSnapsToTheNearestCellCentreOrIsDropped) {
  struct Case {
    kcVector<2> pitches;  // marker position in pitches
    bool found;
    kcVector<2> snapped;
  } cases[] = {{{2.6, -1.4}, true, {2.5, -1.5}}, {{2.2, 0.5}, false, {}}, {{-0.5, 0.74}, true, {-0.5, 0.5}}};
  for (const Case& c : cases) {
    kcGridCalibResults r;
    const double pitch = 2.0;
    // Image = client * 10: clientFromImage = 0.1.
    A::clientFromImage(r) = kcXform<2>(kcMatrix<2>(0.1, 0, 0, 0.1), {});
    A::transform(r) = kcPtrHandle<kc2XformBase>(new kc2XformLinear(r.clientFromImage()));
    A::isMarkerFound(r) = true;
    const kcVector<2> image = c.pitches * pitch * 10.0;
    A::markerPoint(r) = image;
    kf_PlaceMarker(pitch, pitch, r);
    EXPECT_EQ(r.isMarkerFound(), c.found);
    const kcVector<2> expected = c.found ? c.snapped * pitch * 10.0 : image;
    EXPECT_NEAR((r.markerPoint() - expected).length(), 0, 1e-9);
  }
}

TEST(GridFit, GridAngleRemovalKeepsResidualFigures) {
  std::vector<kcVector<2>> img = grid(5, 10, 12), client;
  for (const auto& p : grid(5, 10, 0)) client.push_back((p - kcVector<2>(100, 100)) * 0.1);
  client[3] += kcVector<2>(0.01, 0);
  kcGridCalibResults r;
  kf_FitLinear(client, img, r);
  A::transform(r) = kcPtrHandle<kc2XformBase>(new kc2XformLinear(r.clientFromImage()));
  kf_ComputeResiduals(client, img, r);
  const double maxBefore = r.maximumResidual();
  const auto before = r.residuals(true);
  EXPECT_NEAR(r.clientFromImage().rotation().toDouble(), -12 * std::numbers::pi / 180, 1e-3);
  kf_RemoveGridAngle(r);
  EXPECT_NEAR(r.clientFromImage().rotation().toDouble(), 0.0, 1e-12);
  EXPECT_NEAR(r.transform()->mapPoint({5, 7}).x(), r.clientFromImage().mapPoint({5, 7}).x(), 1e-12);
  EXPECT_EQ(r.maximumResidual(), maxBefore);
  for (std::size_t i = 0; i < before.size(); ++i)
    EXPECT_NEAR(r.residuals(true)[i].length(), before[i].length(), 1e-15);
}

TEST(GridFit, PolynomialNeedsEnoughDots) {
  kcGridCalibResults r;
  std::vector<kcVector<2>> img = grid(3, 10, 0), client;
  for (const auto& p : img) client.push_back(p * 0.1);
  // An order-5 polynomial has 21 terms per coordinate: 9 dots cannot determine it.
  EXPECT_THROW(kf_FitPolynomial(kcCalibDefs::eGridPolynomialOrder5, client, img, r), kcCalibDefs::InvalidMap);
  EXPECT_FALSE(r.transform());
  // Lists of different lengths are a broken invariant of the run, not a property of the
  // plate: the toolkit's error passes through instead of becoming an invalid map.
  client.pop_back();
  EXPECT_THROW(kf_FitPolynomial(kcCalibDefs::eGridPolynomialOrder3, client, img, r), kcBadArgument);
}

TEST(GridThreshold, HistogramSumsDoNotOverflowOnLargeImages) {
  // 20 million strong edge pels at 255 and 10 million at 100: the weighted sums exceed 2^32.
  std::uint32_t hist[256] = {};
  hist[255] = 20000000;
  hist[100] = 10000000;
  EXPECT_EQ(kf_HistogramMeanFrom(hist, 100), (255LL * 20000000 + 100LL * 10000000) / 30000000);
  EXPECT_EQ(kf_HistogramMeanFrom(hist, 101), 255);
  EXPECT_EQ(kf_HistogramRoundedMean(hist), 203);  // 203.33
  // Small counts give the same as the plain arithmetic; empty ranges are -1.
  std::uint32_t small[256] = {};
  small[0] = 50;
  small[10] = 1;
  small[11] = 1;
  EXPECT_EQ(kf_HistogramRoundedMean(small), 11);  // 10.5 rounds up
  EXPECT_EQ(kf_HistogramMeanFrom(small, 12), -1);
  std::uint32_t none[256] = {};
  none[0] = 7;
  EXPECT_EQ(kf_HistogramRoundedMean(none), -1);
}

TEST(GridSegmentation, PolarityReportsTheSegmentationKept) {
  // Two large squares of the segmented colour: they are the only blobs and cover most of
  // the image, so the plausibility test fails; without the automatic fallback the run goes
  // on with that segmentation and reports its polarity (1 without the invert flag, 0 with).
  for (auto polarity : {kcCalibDefs::ePolarityNormal, kcCalibDefs::ePolarityInverted}) {
    const bool light = polarity == kcCalibDefs::ePolarityNormal;
    kcPelBuffer<unsigned char> img(200, 100);
    kfPelSet(img, static_cast<unsigned char>(light ? 20 : 230));
    for (int y = 8; y < 92; ++y)
      for (int x = 8; x < 192; ++x)
        if (x < 96 || x > 104) {
          // A one-pel mid-grey outline, as an anti-aliased edge has, centres the threshold.
          const bool outline = y == 8 || y == 91 || x == 8 || x == 95 || x == 105 || x == 191;
          img.pel(x, y, outline ? 125 : light ? 230 : 20);
        }
    kcGridCalibResults r;
    SCOPED_TRACE(light ? "light" : "dark");
    EXPECT_NO_THROW(kf_SegmentDots(img, polarity, 0.5, 0.86, r));
    EXPECT_EQ(r.polarity(), light ? 1u : 0u);
  }
}

namespace {
// Grid indices of the pairs (client / pitch), for the labelling tests.
std::vector<std::pair<int, int>> labels(const std::vector<kcVector<2>>& client, double pitch = 1.0) {
  std::vector<std::pair<int, int>> l;
  for (const auto& c : client)
    l.push_back({int(std::lround(c.x() / pitch)), int(std::lround(c.y() / pitch))});
  return l;
}
}  // namespace

TEST(GridCorrespondence, WalkFollowsAStronglyCurvedGrid) {
  // An 21 x 21 grid under a plane projective map and strong barrel distortion: the global
  // basis at the centre rounds the outer dots to the wrong nodes; the walk must not.
  std::vector<kcVector<2>> dots;
  std::vector<std::pair<int, int>> truth;
  for (int j = -10; j <= 10; ++j)
    for (int i = -10; i <= 10; ++i) {
      const double w = 1.0 + 0.03 * i + 0.01 * j;
      kcVector<2> u((20.0 * i + 3.0 * j) / w, (20.0 * j - 2.0 * i) / w);
      const double r2 = u.lengthSq() / (300.0 * 300.0);
      dots.push_back(kcVector<2>(500, 400) + u * (1.0 - 0.12 * r2));
      truth.push_back({i, j});
    }
  std::vector<kcVector<2>> img, client;
  kc_GridLabelStats st;
  kf_GridCorrespondence(1.0, 1.0, true, dots, img, client, &st);
  EXPECT_EQ(st.walked, 441);
  EXPECT_EQ(st.leftOut, 0);
  ASSERT_EQ(img, dots);
  const std::size_t o = std::find(client.begin(), client.end(), kcVector<2>(0, 0)) - client.begin();
  ASSERT_LT(o, client.size());
  const auto got = labels(client);
  for (std::size_t k = 0; k < dots.size(); ++k)
    EXPECT_EQ(got[k], std::make_pair(truth[k].first - truth[o].first, truth[k].second - truth[o].second));

  // The global rounding alone is wrong on this grid (what the walk is for).
  const kcXform<2> g(kcMatrix<2>::fromColumns(dots[o + 1] - dots[o], dots[o + 21] - dots[o]), dots[o]);
  int wrong = 0;
  for (std::size_t k = 0; k < dots.size(); ++k) {
    const kcVector<2> uv = g.inverse().mapPoint(dots[k]);
    wrong += std::lround(uv.x()) != truth[k].first - truth[o].first ||
             std::lround(uv.y()) != truth[k].second - truth[o].second;
  }
  EXPECT_GT(wrong, 10);
}

TEST(GridCorrespondence, AffineGridsKeepTheGlobalLabels) {
  // Seeded random affine grids (turn, scale, shear, holes, centre noise of 3 % of a step,
  // far more than real centres have): the global rounding is right on them, and the walk
  // must give the same labels.
  std::mt19937 rng(12);
  std::uniform_real_distribution<double> uni(-1, 1);
  int checked = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE("seed 12 trial " + std::to_string(trial));
    const double a = uni(rng) * 0.5, s = 15 + 10 * (uni(rng) + 1), sh = 0.1 * uni(rng);
    const kcMatrix<2> m(s * std::cos(a), s * (sh * std::cos(a) - std::sin(a)), s * std::sin(a),
                        s * (sh * std::sin(a) + std::cos(a)));
    std::vector<kcVector<2>> dots;
    std::vector<std::pair<int, int>> truth;
    for (int j = -6; j <= 6; ++j)
      for (int i = -8; i <= 8; ++i) {
        if (uni(rng) > 0.85) continue;  // holes
        dots.push_back(m * kcVector<2>(i, j) +
                       kcVector<2>(400 + 0.03 * s * uni(rng), 300 + 0.03 * s * uni(rng)));
        truth.push_back({i, j});
      }
    std::vector<kcVector<2>> img, client;
    kc_GridLabelStats st;
    try {
      kf_GridCorrespondence(1.0, 1.0, true, dots, img, client, &st);
    } catch (const kcCalibDefs::Errors&) {
      continue;  // a hole beside the origin can leave no basis: not this test's concern
    }
    ASSERT_EQ(img, dots);
    EXPECT_EQ(st.leftOut, 0);
    const std::size_t o = std::find(client.begin(), client.end(), kcVector<2>(0, 0)) - client.begin();
    ASSERT_LT(o, client.size());
    const auto got = labels(client);
    for (std::size_t k = 0; k < dots.size(); ++k)
      EXPECT_EQ(got[k], std::make_pair(truth[k].first - truth[o].first, truth[k].second - truth[o].second));
    ++checked;
  }
  EXPECT_GT(checked, 30);
}

TEST(GridLabel, UnreachedDotsAreRoundedOrLeftOut) {
  // 5 x 5 unit grid at 10 px. Two dots off the lattice that the walk cannot take: one
  // rounds to a free node (kept), one to a node the walk holds (left out).
  std::vector<kcVector<2>> dots;
  for (int j = -2; j <= 2; ++j)
    for (int i = -2; i <= 2; ++i) dots.push_back({100.0 + 10 * i, 100.0 + 10 * j});
  dots.push_back({100.0 + 10 * 4.4, 100.0});   // far right, beyond a gap: node (4, 0), free
  dots.push_back({100.0 + 10 * 1.45, 100.0});  // between (1, 0) and (2, 0): node (1, 0), taken
  std::vector<int> gi, gj;
  std::vector<char> labelled;
  kc_GridLabelStats st;
  kf_GridLabel(dots, 12, {10, 0}, {0, 10}, gi, gj, labelled, &st);
  EXPECT_EQ(st.walked, 25);
  EXPECT_EQ(st.rounded, 1);
  EXPECT_EQ(st.leftOut, 1);
  EXPECT_TRUE(labelled[25]);
  EXPECT_EQ(gi[25], 4);
  EXPECT_FALSE(labelled[26]);
  // Two unreached dots rounding to one free node: the nearer one keeps it.
  dots.pop_back();
  dots.push_back({100.0 + 10 * 4.2, 100.0});
  kf_GridLabel(dots, 12, {10, 0}, {0, 10}, gi, gj, labelled, &st);
  EXPECT_EQ(st.rounded, 1);
  EXPECT_EQ(st.leftOut, 1);
  EXPECT_FALSE(labelled[25]);
  EXPECT_TRUE(labelled[26]);
  EXPECT_EQ(gi[26], 4);
  // The run drops a left-out dot from both lists, keeping the pairs aligned.
  std::vector<kcVector<2>> img, client;
  kf_GridCorrespondence(1.0, 1.0, true, dots, img, client, &st);
  EXPECT_EQ(img.size(), 26u);
  EXPECT_EQ(client.size(), 26u);
  EXPECT_EQ(img.back(), dots[26]);
  EXPECT_EQ(client.back(), kcVector<2>(4, 0));
}
