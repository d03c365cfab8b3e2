// The plate transform of homography + radial distortion: recovery of known truths from
// noisy points, several views, refusal of degenerate input, composition and archives.
#include "toolkit/std/xformcalib2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "toolkit/std/archive.h"

namespace {
using Views = std::vector<std::vector<kcPair<kcVector<2>>>>;

// A plate -> image truth: homography, then radial distortion about a centre in pixels,
// with coefficients in units of the radius R (so they compare with the fit's k1, k2 once
// centre and R are those of the fit).
struct Truth {
  double h[9] = {9.0, 1.2, 150.0, -0.8, 8.6, 120.0, 2e-4, 3e-4, 1.0};
  kcVector<2> centre{400, 300};
  double radius = 500;
  double k1 = 0, k2 = 0;
  kcVector<2> operator()(const kcVector<2>& q) const {
    const double a = h[0] * q.x() + h[1] * q.y() + h[2], b = h[3] * q.x() + h[4] * q.y() + h[5],
                 c = h[6] * q.x() + h[7] * q.y() + h[8];
    const kcVector<2> x = (kcVector<2>(a / c, b / c) - centre) / radius;
    const double r2 = x.lengthSq();
    return centre + x * (radius * (1 + k1 * r2 + k2 * r2 * r2));
  }
};

std::vector<kcVector<2>> plateGrid(int nx, int ny) {
  std::vector<kcVector<2>> g;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) g.emplace_back(i, j);
  return g;
}

// Moves the truth's distortion centre and radius onto the bounding box of its own image
// points (the fit's normalisation), so that its k1, k2 are directly comparable.
void settle(Truth& t, const std::vector<kcVector<2>>& plate) {
  for (int it = 0; it < 20; ++it) {
    double l = 1e300, r = -1e300, tp = 1e300, b = -1e300;
    for (const auto& q : plate) {
      const kcVector<2> p = t(q);
      l = std::min(l, p.x()), r = std::max(r, p.x()), tp = std::min(tp, p.y()), b = std::max(b, p.y());
    }
    t.centre = {0.5 * (l + r), 0.5 * (tp + b)};
    t.radius = 0.5 * std::hypot(r - l, b - tp);
  }
}

std::vector<kcPair<kcVector<2>>> view(const Truth& t, const std::vector<kcVector<2>>& plate, double noise,
                                      std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, noise);
  std::vector<kcPair<kcVector<2>>> v;
  for (const auto& q : plate) v.push_back({t(q) + kcVector<2>(n(rng), n(rng)), q});
  return v;
}

// Largest image-space error of the fit against the truth over the plate's area (points
// between the grid nodes), and the largest plate-space error of the inverse.
std::pair<double, double> worstErrors(const kc2XformCalib2& f, const Truth& t, int nx, int ny) {
  double img = 0, plate = 0;
  const auto inv = f.inverseBase();
  for (double y = 0; y <= ny - 1; y += 0.37)
    for (double x = 0; x <= nx - 1; x += 0.41) {
      img = std::max(img, (f.mapPoint({x, y}) - t({x, y})).length());
      plate = std::max(plate, (inv->mapPoint(t({x, y})) - kcVector<2>(x, y)).length());
    }
  return {img, plate};
}

}  // namespace

TEST(PlateTransform, RecoversHomographyAndDistortionFromNoisyPoints) {
  struct Case {
    const char* what;
    int model;
    double k1, k2;
    double noise;     // pixels
    double tolImage;  // pixels, over the whole plate
  } cases[] = {
      {"homography, model 1", 1, 0, 0, 0.05, 0.08},
      {"homography, model 5 finds no distortion", 5, 0, 0, 0.05, 0.1},
      {"barrel, model 5", 5, -0.08, 0.01, 0.05, 0.1},
      {"pincushion, model 5", 5, 0.05, 0, 0.05, 0.1},
      {"exact points", 5, -0.1, 0.02, 0.0, 1e-7},
  };
  const auto plate = plateGrid(13, 11);
  for (const Case& c : cases) {
    const unsigned seed = 1234;
    SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Truth t;
    t.k1 = c.k1;
    t.k2 = c.k2;
    settle(t, plate);
    kc2XformCalib2 f;
    std::vector<double> ra, rb;
    f.init({view(t, plate, c.noise, rng)}, ra, rb, c.model);
    ASSERT_TRUE(f.isValid());
    ASSERT_EQ(ra.size(), 1u);
    ASSERT_EQ(rb.size(), 1u);
    const auto [img, pl] = worstErrors(f, t, 13, 11);
    EXPECT_LT(img, c.tolImage);
    EXPECT_LT(pl, c.tolImage / 5.0);  // 6 to 9 px per plate unit
    if (c.model == 5) {
      EXPECT_NEAR(f.k1(), c.k1, c.noise > 0 ? 8e-3 : 1e-9);
      EXPECT_NEAR(f.k2(), c.k2, c.noise > 0 ? 1.5e-2 : 1e-9);
      EXPECT_NEAR(f.distortionCentre().x(), t.centre.x(), 1.0);
      EXPECT_NEAR(f.distortionRadius(), t.radius, 1.0);
    } else {
      EXPECT_EQ(f.k1(), 0.0);
    }
    // residualsA is the RMS, residualsB the largest plate distance: noise of sigma
    // 0.05 px at about 8 px per unit gives an RMS of some 0.008 units.
    EXPECT_LE(ra[0], rb[0]);
    EXPECT_LT(ra[0], c.noise / 8.0 * 1.6 + 1e-9);
    if (c.noise > 0) {
      EXPECT_GT(ra[0], c.noise / 8.0 * 0.5);
    }
  }
}

TEST(PlateTransform, HomographyAloneLeavesDistortionInTheResidual) {
  // The labelling falls back from model 5 to model 1 on residualsA[0]: on distorted points
  // model 1 must leave a clearly larger residual than model 5.
  const auto plate = plateGrid(13, 11);
  Truth t;
  t.k1 = -0.15;
  settle(t, plate);
  std::mt19937 rng(5);
  const auto v = view(t, plate, 0.02, rng);
  kc2XformCalib2 f1, f5;
  std::vector<double> a1, b1, a5, b5;
  f1.init({v}, a1, b1, 1);
  f5.init({v}, a5, b5, 5);
  ASSERT_TRUE(f1.isValid() && f5.isValid());
  EXPECT_GT(a1[0], 10 * a5[0]);
  EXPECT_GT(b1[0], 0.1);
}

TEST(PlateTransform, SeveralViewsShareTheDistortion) {
  const auto plate = plateGrid(10, 8);
  Truth t0, t1;
  t1.h[1] = -1.5;
  t1.h[2] = 190;
  t1.h[6] = -3e-4;
  t0.k1 = t1.k1 = -0.06;
  std::mt19937 rng(77);
  // Centre and radius over both views' points, as the fit takes them.
  for (int it = 0; it < 20; ++it) {
    double l = 1e300, r = -1e300, tp = 1e300, b = -1e300;
    for (const Truth* t : {&t0, &t1})
      for (const auto& q : plate) {
        const kcVector<2> p = (*t)(q);
        l = std::min(l, p.x()), r = std::max(r, p.x()), tp = std::min(tp, p.y()), b = std::max(b, p.y());
      }
    t0.centre = t1.centre = {0.5 * (l + r), 0.5 * (tp + b)};
    t0.radius = t1.radius = 0.5 * std::hypot(r - l, b - tp);
  }
  kc2XformCalib2 f;
  std::vector<double> ra, rb;
  f.init({view(t0, plate, 0.03, rng), view(t1, plate, 0.03, rng)}, ra, rb, 5);
  ASSERT_TRUE(f.isValid());
  ASSERT_EQ(ra.size(), 2u);
  EXPECT_LT(ra[1], 0.01);
  EXPECT_NEAR(f.k1(), -0.06, 3e-3);
  // The transform is the first view's.
  EXPECT_LT(worstErrors(f, t0, 10, 8).first, 0.04);
}

TEST(PlateTransform, DegenerateInputGivesNoInverse) {
  const auto plate = plateGrid(5, 4);
  Truth t;
  auto exact = [&](const std::vector<kcVector<2>>& qs) {
    std::vector<kcPair<kcVector<2>>> v;
    for (const auto& q : qs) v.push_back({t(q), q});
    return v;
  };
  auto good = exact(plate);
  auto withNan = good;
  withNan[3].first = {std::numeric_limits<double>::quiet_NaN(), 1.0};
  auto sameImage = good;
  for (auto& p : sameImage) p.first = {10, 10};
  struct Case {
    const char* what;
    Views views;
    int model;
  } cases[] = {
      {"no view", {}, 1},
      {"three points", {exact({{0, 0}, {1, 0}, {0, 1}})}, 1},
      {"collinear points", {exact({{0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 5}, {7, 7}})}, 1},
      {"three of four collinear", {exact({{0, 0}, {1, 0}, {2, 0}, {0, 1}})}, 1},
      {"a second view of three points", {good, exact({{0, 0}, {1, 0}, {0, 1}})}, 5},
      {"five points for model 5", {exact({{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 3}})}, 5},
      {"a point not finite", {withNan}, 5},
      {"all image points equal", {sameImage}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kc2XformCalib2 f;
    std::vector<double> ra{1.0}, rb;
    f.init(c.views, ra, rb, c.model);
    EXPECT_FALSE(f.isValid());
    EXPECT_TRUE(f.inverseBase().isNull());
    EXPECT_THROW(f.mapPoint({1, 1}), kcMathError);
    ASSERT_EQ(ra.size(), c.views.size());
    for (double r : ra) EXPECT_EQ(r, std::numeric_limits<double>::infinity());
  }
  kc2XformCalib2 f;
  std::vector<double> ra, rb;
  EXPECT_THROW(f.init({good}, ra, rb, 2), kcBadArgument);
  // A failed fit is not sticky: the next init may succeed.
  f.init({good}, ra, rb, 1);
  EXPECT_TRUE(f.isValid());
  EXPECT_LT(ra[0], 1e-9);
}

TEST(PlateTransform, InverseCompositionAndArchive) {
  const auto plate = plateGrid(9, 9);
  Truth t;
  t.k1 = -0.1;
  settle(t, plate);
  std::mt19937 rng(9);
  kc2XformCalib2 f;
  std::vector<double> ra, rb;
  f.init({view(t, plate, 0.0, rng)}, ra, rb, 5);
  ASSERT_TRUE(f.isValid());
  const kcXform<2> post(kcMatrix<2>(0.5, 0.1, 0, 2), {3, -4});
  const auto g = f.composeAfter(post);
  const auto gi = g->inverseBase();  // post^-1 then F^-1
  const auto gii = gi->composeAfter(post)->inverseBase();
  for (const kcVector<2> q : {kcVector<2>(0.5, 0.5), kcVector<2>(7.2, 3.3), kcVector<2>(8, 8)}) {
    SCOPED_TRACE(q.x());
    const kcVector<2> p = f.mapPoint(q);
    const kcVector<2> pg = g->mapPoint(q);
    EXPECT_NEAR((pg - post.mapPoint(p)).length(), 0, 1e-9);
    EXPECT_NO_THROW(EXPECT_NEAR((gi->mapPoint(pg) - q).length(), 0, 1e-9));
    EXPECT_NO_THROW(EXPECT_NEAR((gii->mapPoint(post.mapPoint(q)) - pg).length(), 0, 1e-8));
  }
  // Far outside the barrel's fold the inverse has no answer and says so.
  EXPECT_THROW(f.inverseBase()->mapPoint(t.centre + kcVector<2>(50 * t.radius, 0)), kcMathError);

  kcPtrHandle<kc2XformBase> h(f.clone()), hi = f.inverseBase()->composeAfter(post);
  kcArchive out;
  out || h || hi;
  const std::vector<std::uint8_t> bytes = out.bytes();
  kcArchive in(bytes);
  kcPtrHandle<kc2XformBase> h2, hi2;
  in || h2 || hi2;
  ASSERT_TRUE(h2 && hi2);
  EXPECT_EQ(h2->persistentClassName(), "kc2XformCalib2");
  EXPECT_EQ(hi2->persistentClassName(), "kc2XformCalib2Inverse");
  EXPECT_EQ(h2->mapPoint({2.5, 3.5}), f.mapPoint({2.5, 3.5}));
  EXPECT_EQ(hi2->mapPoint(t({4, 5})), hi->mapPoint(t({4, 5})));
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    kcArchive cut(std::span<const std::uint8_t>(bytes.data(), n));
    kcPtrHandle<kc2XformBase> a, b;
    EXPECT_THROW(cut || a || b, kcArchive::Corrupt) << "truncated to " << n;
  }
}
