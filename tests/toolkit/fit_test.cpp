// Dense matrices with their singular value decomposition, and the point-to-point fitter.
#include "toolkit/std/fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "toolkit/std/exception.h"
#include "toolkit/std/nmmatrix.h"

namespace {
// The column count comes from the first row.
kcNMMatrix fromRows(std::initializer_list<std::initializer_list<double>> rows) {
  kcNMMatrix m(static_cast<int>(rows.size()), static_cast<int>(rows.begin()->size()));
  int r = 0;
  for (const auto& row : rows) {
    int c = 0;
    for (double v : row) m(r, c++) = v;
    ++r;
  }
  return m;
}

double maxAbsDiff(const kcNMMatrix& a, const kcNMMatrix& b) {
  double d = 0.0;
  for (int r = 0; r < a.rows(); ++r)
    for (int c = 0; c < a.cols(); ++c) d = std::max(d, std::fabs(a(r, c) - b(r, c)));
  return d;
}

kcNMMatrix identity(int n) {
  kcNMMatrix m(n, n);
  for (int i = 0; i < n; ++i) m(i, i) = 1.0;
  return m;
}
}  // namespace

TEST(NMMatrix, DecompositionReconstructsTallAndWideMatrices) {
  // A fixed seed makes the random matrices, and so any failure, repeatable.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  for (auto [m, n] : {std::pair{6, 3}, std::pair{2, 4}, std::pair{3, 3}}) {
    SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n));
    kcNMMatrix a(m, n);
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < n; ++c) a(r, c) = u(rng);
    // This is a thin decomposition: U is m×k and the singular values number k = min(m,n), while V
    // is full n×n, so a wide matrix keeps its null-space columns.
    const kcNMMatrix::Decomposition d = a.decompose();
    const int k = std::min(m, n);
    ASSERT_EQ(d.singularValues().size(), static_cast<std::size_t>(k));
    ASSERT_EQ(d.u().rows(), m);
    ASSERT_EQ(d.u().cols(), k);
    ASSERT_EQ(d.v().rows(), n);
    ASSERT_EQ(d.v().cols(), n);
    for (int i = 1; i < k; ++i) EXPECT_GE(d.singularValues()[i - 1], d.singularValues()[i]);
    // The product U·diag(s)·V_kᵀ uses only V's first k columns, the ones paired with singular
    // values, and must rebuild A.
    kcNMMatrix us(m, k), vk(n, k);
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < k; ++c) us(r, c) = d.u()(r, c) * d.singularValues()[c];
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < k; ++c) vk(r, c) = d.v()(r, c);
    EXPECT_LT(maxAbsDiff(us * vk.transpose(), a), 1e-12);
    EXPECT_LT(maxAbsDiff(d.u().transpose() * d.u(), identity(k)), 1e-12);
    EXPECT_LT(maxAbsDiff(d.v().transpose() * d.v(), identity(n)), 1e-12);
  }
}

TEST(NMMatrix, SmallestRightSingularVectorSolvesLineIntersections) {
  // Rows (cos a, sin a, -d) of lines -x sin a + y cos a = d: the null vector (a, b, c) is
  // proportional to (y, -x, 1) of the common point.
  const double x0 = 3.0, y0 = -2.0;
  kcNMMatrix lines(3, 3);
  const double angles[] = {0.1, 1.2, 2.5};
  for (int k = 0; k < 3; ++k) {
    const double a = angles[k];
    lines(k, 0) = std::cos(a);
    lines(k, 1) = std::sin(a);
    // Row k is (cos a, sin a, -d) with d = -x0 sin a + y0 cos a. Its dot product with (y0, -x0, 1)
    // is y0 cos a - x0 sin a - d = 0, so the null vector has that direction.
    lines(k, 2) = -(-x0 * std::sin(a) + y0 * std::cos(a));
  }
  std::vector<double> v = lines.decompose().smallestRightSingularVector();
  // Dividing by v[2] removes the vector's unknown sign and scale.
  EXPECT_NEAR(-v[1] / v[2], x0, 1e-12);
  EXPECT_NEAR(v[0] / v[2], y0, 1e-12);
  // Two lines only: a wide matrix whose null vector is the extra column of V.
  kcNMMatrix two(2, 3);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) two(r, c) = lines(r, c);
  // Two equations in three unknowns still pin the point, because the third column of V spans the
  // null space.
  v = two.decompose().smallestRightSingularVector();
  EXPECT_NEAR(-v[1] / v[2], x0, 1e-12);
  EXPECT_NEAR(v[0] / v[2], y0, 1e-12);

  // A known diagonal matrix: singular values sorted, the vector of the smallest is e1.
  const kcNMMatrix::Decomposition d = fromRows({{3, 0, 0}, {0, 1, 0}, {0, 0, 2}}).decompose();
  EXPECT_EQ(d.singularValues(), (std::vector<double>{3, 2, 1}));
  v = d.smallestRightSingularVector();
  // A singular vector is defined only up to sign, so absolute values are compared.
  EXPECT_NEAR(std::fabs(v[1]), 1.0, 1e-15);
  EXPECT_NEAR(std::fabs(v[0]) + std::fabs(v[2]), 0.0, 1e-15);
  // A wide matrix of rank 1: the computed zero singular value comes before the implicit one.
  const kcNMMatrix::Decomposition w = fromRows({{1, 0, 0}, {2, 0, 0}}).decompose();
  ASSERT_EQ(w.singularValues()[1], 0.0);
  v = w.smallestRightSingularVector();
  // Exact equality shows the vector returned is V's column 1, the computed zero, and not column 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], w.v()(i, 1));
}

TEST(NMMatrix, MinimumNormSolveAndBadInput) {
  // Rank 1: the minimum-norm solution of x + y = 2 (twice) is (1, 1).
  const kcNMMatrix a = fromRows({{1, 1}, {1, 1}});
  const kcNMMatrix::Decomposition d = a.decompose();
  EXPECT_EQ(d.rank(), 1);
  // Among all solutions of x + y = 2, (1,1) has the smallest norm, as the pseudo-inverse gives.
  const std::vector<double> x = d.solve({2, 2});
  EXPECT_NEAR(x[0], 1.0, 1e-14);
  EXPECT_NEAR(x[1], 1.0, 1e-14);
  // The row products are 1 + 2 = 3 for both rows.
  EXPECT_EQ(a * std::vector<double>({1, 2}), (std::vector<double>{3, 3}));

  EXPECT_THROW(a * std::vector<double>({1, 2, 3}), kcBadArgument);
  EXPECT_THROW(d.solve({1, 2, 3}), kcBadArgument);
  EXPECT_THROW(a * kcNMMatrix(3, 1), kcBadArgument);
  EXPECT_THROW(kcNMMatrix(-1, 2), kcBadArgument);
  // An out-of-range element index fails an assertion, not an argument check.
  EXPECT_THROW(a(2, 0), kcAssertionFailure);
  kcNMMatrix nan = a;
  nan(0, 1) = std::nan("");
  // A NaN entry makes the decomposition raise kcMathError instead of returning meaningless values.
  EXPECT_THROW(nan.decompose(), kcMathError);
  EXPECT_THROW(kcNMMatrix(2, 0).decompose().smallestRightSingularVector(), kcBadArgument);
  // With no rows, every vector is in the null space, and the first unit vector is returned.
  EXPECT_EQ(kcNMMatrix(0, 2).decompose().smallestRightSingularVector(), (std::vector<double>{1, 0}));
}

namespace {
// Points are row by row, with x varying fastest.
std::vector<kcVector<2>> gridPoints(int nx, int ny, double x0, double y0, double step) {
  std::vector<kcVector<2>> pts;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) pts.emplace_back(x0 + i * step, y0 + j * step);
  return pts;
}

std::vector<kcVector<2>> mapAll(const kcXform<2>& x, const std::vector<kcVector<2>>& pts) {
  std::vector<kcVector<2>> out;
  for (const auto& p : pts) out.push_back(x.mapPoint(p));
  return out;
}

// The translation gets its own tolerance because it absorbs matrix error times point coordinates
// near 1000.
void expectXformNear(const kcXform<2>& a, const kcXform<2>& b, double tolM, double tolT) {
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(a.matrix().element(r, c), b.matrix().element(r, c), tolM);
  EXPECT_NEAR(a.trans().x(), b.trans().x(), tolT);
  EXPECT_NEAR(a.trans().y(), b.trans().y(), tolT);
}

// Plain normal equations for the affine fit, as a reference: for each output coordinate
// solve the 3x3 system in (m0, m1, t) by Cramer's rule, around the image centroid.
kcXform<2> referenceAffine(const std::vector<kcVector<2>>& client, const std::vector<kcVector<2>>& image) {
  kcVector<2> c;
  for (const auto& p : image) c += p;
  c /= static_cast<double>(image.size());
  double s[3][3] = {}, rx[3] = {}, ry[3] = {};
  for (std::size_t i = 0; i < image.size(); ++i) {
    const double f[3] = {image[i].x() - c.x(), image[i].y() - c.y(), 1.0};
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) s[a][b] += f[a] * f[b];
      rx[a] += f[a] * client[i].x();
      ry[a] += f[a] * client[i].y();
    }
  }
  auto det3 = [](const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  // Cramer's rule: out[k] is det(s with column k replaced by r) / det(s).
  auto solve = [&](const double r[3], double out[3]) {
    const double d = det3(s);
    for (int k = 0; k < 3; ++k) {
      double m[3][3];
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) m[a][b] = b == k ? r[a] : s[a][b];
      out[k] = det3(m) / d;
    }
  };
  double ax[3], ay[3];
  solve(rx, ax);
  solve(ry, ay);
  // The matrix's first row holds the coefficients of client x and its second row those of client
  // y.
  kcMatrix<2> m(ax[0], ax[1], ay[0], ay[1]);
  return {m, kcVector<2>(ax[2], ay[2]) - m * c};
}
}  // namespace

TEST(PointToPointFitter, RecoversTransformsOfEachClass) {
  const auto image = gridPoints(5, 5, 37.0, 81.0, 230.0);  // spread over about 1000 px
  const kcVector<2> t(-12.5, 40.25);
  struct Case {
    int dof;
    // The dof counts pick the class: 6 is general affine, 4 is scale and rotation, 3 is rotation
    // with unit scale, and 2 is translation only. The client points are the truth mapped exactly,
    // so the fit must recover it closely.
    kcXform<2> truth;
  } cases[] = {
      {6, kcXform<2>(kcMatrix<2>(0.101, -0.013, 0.007, -0.097), t)},  // skewed, left-handed
      {4, kcXform<2>::fromScalesSkewRotation(t, 0.1, 0.1, kcRadian(0), kcRadian(0.3))},
      {3, kcXform<2>::fromScalesSkewRotation(t, 1, 1, kcRadian(0), kcRadian(-2.9))},
      {2, kcXform<2>(kcMatrix<2>(), t)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("dof " + std::to_string(c.dof));
    // The fitter takes client points first and image points second, and fits the map from image to
    // client.
    const kcXform<2> fit = kcLSPointToPointFitter(mapAll(c.truth, image), image).fit(c.dof);
    expectXformNear(fit, c.truth, 1e-12, 1e-9);
  }
}

TEST(PointToPointFitter, NoisyAffineFitMatchesNormalEquations) {
  std::mt19937 rng(11);
  // Fixed-seed noise with a 0.05 standard deviation makes the fit differ from the truth, so the
  // fitter must match the least-squares reference exactly.
  std::normal_distribution<double> noise(0.0, 0.05);
  const auto image = gridPoints(6, 4, 500.0, 300.0, 120.0);
  const kcXform<2> truth(kcMatrix<2>(0.12, 0.01, -0.02, 0.11), {3, 4});
  std::vector<kcVector<2>> client = mapAll(truth, image);
  for (auto& q : client) q += kcVector<2>(noise(rng), noise(rng));
  const kcXform<2> fit = kcLSPointToPointFitter(client, image).fit(6);
  expectXformNear(fit, referenceAffine(client, image), 1e-12, 1e-9);
}

TEST(PointToPointFitter, DegenerateImagePointsGiveASingularFit) {
  std::vector<kcVector<2>> image, client;
  for (int i = 0; i < 7; ++i) {
    // All seven image points lie on one line, so an affine fit is undetermined. It must return a
    // singular transform, not throw.
    image.emplace_back(10.0 + 13.7 * i, 20.0 + 0.3 * 13.7 * i);  // one line
    client.emplace_back(i, i * i);
  }
  kcXform<2> fit;
  ASSERT_NO_THROW(fit = kcLSPointToPointFitter(client, image).fit(6));
  EXPECT_TRUE(fit.isSingular());
  // Seven identical image points fix no scale or rotation, so both the 6-dof and 4-dof fits are
  // singular.
  const std::vector<kcVector<2>> same(4, kcVector<2>(5, 5));
  EXPECT_TRUE(kcLSPointToPointFitter(gridPoints(2, 2, 0, 0, 1), same).fit(6).isSingular());
  EXPECT_TRUE(kcLSPointToPointFitter(gridPoints(2, 2, 0, 0, 1), same).fit(4).isSingular());
  std::vector<kcVector<2>> withNan = gridPoints(2, 2, 0, 0, 1);
  withNan[1] = kcVector<2>(std::nan(""), 0);
  // A NaN image point also yields a singular transform rather than an exception.
  EXPECT_TRUE(kcLSPointToPointFitter(gridPoints(2, 2, 0, 0, 1), withNan).fit(6).isSingular());
}

TEST(PointToPointFitter, RefusesBadArguments) {
  const auto three = gridPoints(3, 1, 0, 0, 1);
  const auto two = gridPoints(2, 1, 0, 0, 1);
  // The rejected calls cover mismatched point counts, too few points for 6 dof (two instead of
  // three), empty input, and an unsupported dof of 5. Two points are enough for 4 dof.
  EXPECT_THROW(kcLSPointToPointFitter(three, two).fit(2), kcBadArgument);
  EXPECT_THROW(kcLSPointToPointFitter(two, two).fit(6), kcBadArgument);
  EXPECT_THROW(kcLSPointToPointFitter({}, {}).fit(2), kcBadArgument);
  EXPECT_THROW(kcLSPointToPointFitter(three, three).fit(5), kcBadArgument);
  EXPECT_NO_THROW(kcLSPointToPointFitter(two, two).fit(4));
}
