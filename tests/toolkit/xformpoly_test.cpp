// Polynomial maps and transforms: fitting, evaluation, inversion, composition, archives.
#include "toolkit/std/xformpoly.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "toolkit/std/archive.h"

namespace {
// A camera-like truth: radial distortion about the image centre, then an affine map to
// millimetres. k2 == 0 makes it an exact cubic; otherwise an exact quintic.
struct Truth {
  kcVector<2> centre{512.0, 384.0};
  double k1 = 2e-8;  // about 1 % at 700 px from the centre
  double k2 = 0.0;
  // Image pels shrink to about 0.1 mm and shift, so the centre (512, 384) maps to about (0.1*512 +
  // 0.002*384 - 50, -0.001*512 + 0.1*384 - 40) = (1.968, -2.112).
  kcXform<2> affine{kcMatrix<2>(0.1, 0.002, -0.001, 0.1), kcVector<2>(-50.0, -40.0)};
  kcVector<2> operator()(const kcVector<2>& p) const {
    const kcVector<2> d = p - centre;
    const double r2 = d.lengthSq();
    // Scaling the offset d by a polynomial in r2 adds degree 2 (k1) or 4 (k2) to a linear term,
    // and the final affine map keeps that degree, so an order 3 or 5 fit can reproduce the truth
    // exactly.
    return affine.mapPoint(centre + d * (1.0 + k1 * r2 + k2 * r2 * r2));
  }
};

// Points come row by row (j outer), nx * ny of them, so a point's index is j * nx + i.
std::vector<kcVector<2>> grid(int nx, int ny, double x0, double y0, double step) {
  std::vector<kcVector<2>> pts;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) pts.emplace_back(x0 + i * step, y0 + j * step);
  return pts;
}

// 15 x 15 points over about 1000 px.
std::vector<kcVector<2>> imageGrid() { return grid(15, 15, 5.0, 5.0, 70.0); }

// The output keeps the input order, which is what pairs out[k] with pts[k] when both lists go to
// the fit.
std::vector<kcVector<2>> mapAll(const Truth& t, const std::vector<kcVector<2>>& pts) {
  std::vector<kcVector<2>> out;
  for (const auto& p : pts) out.push_back(t(p));
  return out;
}

// Points inside the grid but off its nodes.
std::vector<kcVector<2>> probePoints() {
  // The fixed seed makes every call return the same 40 points.
  std::mt19937 rng(3);
  // The grid spans 5 to 5 + 14 * 70 = 985 px on each axis, so 10 to 980 keeps every probe inside
  // it, where the fit is tested.
  std::uniform_real_distribution<double> u(10.0, 980.0);
  std::vector<kcVector<2>> pts;
  for (int i = 0; i < 40; ++i) pts.emplace_back(u(rng), u(rng));
  return pts;
}

// The tolerance bounds each coordinate separately, not the distance.
void expectNear(const kcVector<2>& a, const kcVector<2>& b, double tol) {
  EXPECT_NEAR(a.x(), b.x(), tol);
  EXPECT_NEAR(a.y(), b.y(), tol);
}

kcPtrHandle<kc2XformBase> fitted(const Truth& t, int order) {
  const auto image = imageGrid();
  // The constructor takes the output (mm) points first and the input (pixel) points second; the
  // handle takes ownership of the new object.
  return kcPtrHandle<kc2XformBase>(new kc2XformPoly(mapAll(t, image), image, order));
}

template <class T>
std::vector<std::uint8_t> store(T& v) {
  // Writes v alone into a fresh archive; tests rebuild input archives from the returned bytes.
  kcArchive out;
  out || v;
  return out.bytes();
}
}  // namespace

TEST(PolynomialMap, MonomialOrderEvaluationAndGradient) {
  // 1 + 2x - y + 0.5 x^2 + 3 x y^2 - y^3
  kc2DPolynomialMap m(3);
  m.coefficient(0, 0, 1.0);
  m.coefficient(1, 0, 2.0);
  m.coefficient(0, 1, -1.0);
  m.coefficient(2, 0, 0.5);
  m.coefficient(1, 2, 3.0);
  m.coefficient(0, 3, -1.0);
  // Terms run by total degree, x power falling within a degree: 1, x, y, x^2, xy, y^2, x^3, x^2y,
  // xy^2, y^3, so xy^2 sits at index 8.
  EXPECT_EQ(m.coefficients(), (std::vector<double>{1, 2, -1, 0.5, 0, 0, 0, 0, 3, -1}));
  const double x = 2.0, y = -1.5;
  EXPECT_DOUBLE_EQ(m(x, y), 1 + 2 * x - y + 0.5 * x * x + 3 * x * y * y - y * y * y);
  const kcVector<2> g = m.gradient({x, y});
  EXPECT_DOUBLE_EQ(g.x(), 2 + x + 3 * y * y);
  EXPECT_DOUBLE_EQ(g.y(), -1 + 6 * x * y - 3 * y * y);
  // Reading a term above the order gives 0, but writing one throws.
  EXPECT_EQ(m.coefficient(4, 0), 0.0);
  EXPECT_THROW(m.coefficient(4, 0, 1.0), kcBadArgument);
  EXPECT_THROW(kc2DPolynomialMap(10), kcBadArgument);
  EXPECT_THROW(kc2DPolynomialMap(2, {1, 2, 3}), kcBadArgument);
  // A map of order n has (n+1)(n+2)/2 terms: 6 * 7 / 2 = 21 for order 5. Degree 5 starts at
  // numTerms(4) = 15 with x^5, so x^2 y^3 is 15 + 3 = 18.
  EXPECT_EQ(kc2DPolynomialMap::numTerms(5), 21);
  EXPECT_EQ(kc2DPolynomialMap::termIndex(2, 3), 18);
}

TEST(PolynomialTransform, RecoversDistortedGridAndInvertsIt) {
  struct Case {
    int order;
    double k2;
  } cases[] = {{3, 0.0}, {5, 1e-14}, {9, 1e-14}};
  for (const Case& c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.order));
    Truth truth;
    truth.k2 = c.k2;
    const kcPtrHandle<kc2XformBase> f = fitted(truth, c.order);
    EXPECT_FALSE(f->isLinear());
    const kcPtrHandle<kc2XformBase> inv = f->inverseBase();
    EXPECT_EQ(inv->persistentClassName(), "kc2XformPolyInverse");
    std::vector<kcVector<2>> pts = imageGrid();
    const auto probes = probePoints();
    pts.insert(pts.end(), probes.begin(), probes.end());
    for (const auto& p : pts) {
      // Exact points and an exactly polynomial truth let a 1e-9 tolerance hold on both the grid
      // nodes and the probes between them.
      expectNear(f->mapPoint(p), truth(p), 1e-9);
      expectNear(inv->mapPoint(truth(p)), p, 1e-9);
    }
    // The inverse of the inverse is the forward transform again.
    expectNear(inv->inverseBase()->mapPoint(probes[0]), truth(probes[0]), 1e-9);
  }
}

TEST(PolynomialTransform, NoisyFitIsLeastSquares) {
  // Residuals of a least-squares fit are orthogonal to every monomial of the (normalised)
  // input: a fit that interpolated a subset or mis-scaled the output would fail this.
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 0.02);
  const Truth truth;
  const auto image = grid(9, 7, 40.0, 30.0, 110.0);
  auto client = mapAll(truth, image);
  for (auto& q : client) q += kcVector<2>(noise(rng), noise(rng));
  const kc2XformPoly f(client, image, 3);
  // The ten monomials with i + j <= 3 are the full order 3 basis.
  for (int i = 0; i <= 3; ++i)
    for (int j = 0; i + j <= 3; ++j) {
      kcVector<2> sum;
      double scale = 0.0;
      for (std::size_t k = 0; k < image.size(); ++k) {
        // The fit's basis is in normalised input coordinates, so the monomials must be built from
        // inputXform's output, not from raw pixels.
        const kcVector<2> u = f.inputXform().mapPoint(image[k]);
        const double m = std::pow(u.x(), i) * std::pow(u.y(), j);
        const kcVector<2> r = client[k] - f.mapPoint(image[k]);
        sum += r * m;
        // Summing absolute products gives a scale for sum, so the 1e-10 bound is relative and
        // independent of units.
        scale += r.length() * std::fabs(m);
      }
      EXPECT_LT(sum.length(), 1e-10 * scale) << "monomial x^" << i << " y^" << j;
    }
}

TEST(PolynomialTransform, RefusesBadInput) {
  const Truth truth;
  const auto image = imageGrid();
  const auto client = mapAll(truth, image);
  // Orders 0 and 10 fall outside 1 to 9, and 224 input points against 225 outputs is a size
  // mismatch. These are argument errors, unlike the data degeneracies below, which throw
  // kcMathError.
  EXPECT_THROW(kc2XformPoly(client, image, 0), kcBadArgument);
  EXPECT_THROW(kc2XformPoly(client, image, 10), kcBadArgument);
  EXPECT_THROW(kc2XformPoly(client, std::vector<kcVector<2>>(image.begin() + 1, image.end()), 3),
               kcBadArgument);

  struct Case {
    const char* what;
    std::vector<kcVector<2>> image;
    int order;
  } cases[] = {
      {"fewer points than monomials", grid(3, 3, 0, 0, 100), 3},
      {"three columns cannot carry x^3", grid(3, 20, 0, 0, 50), 3},
      {"all points on one line", grid(30, 1, 0, 0, 30), 1},
      {"coincident points", std::vector<kcVector<2>>(20, kcVector<2>(4, 4)), 1},
      {"a non-finite point",
       [] {
         auto g = grid(5, 5, 0, 0, 10);
         g[7] = {NAN, 1};
         return g;
       }(),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(kc2XformPoly(mapAll(truth, c.image), c.image, c.order), kcMathError);
  }
}

TEST(PolynomialTransform, ComposeAfterAndInverseComposition) {
  Truth truth;
  truth.k2 = 1e-14;
  const kcPtrHandle<kc2XformBase> f = fitted(truth, 5);
  // Determinant 0 * 0.5 - (-2) * 2 = 4, so post is invertible.
  const kcXform<2> post(kcMatrix<2>(0.0, -2.0, 2.0, 0.5), {5.0, -6.0});
  const kcPtrHandle<kc2XformBase> pf = f->composeAfter(post);
  const kcPtrHandle<kc2XformBase> pfInv = pf->inverseBase();
  const kcPtrHandle<kc2XformBase> invPost = f->inverseBase()->composeAfter(post);
  const kcPtrHandle<kc2XformBase> invPostInv = invPost->inverseBase();  // f after post^-1
  // Inverting post after f^-1 gives f after post^-1, which is rebuilt as a plain polynomial
  // transform rather than a generic inverse.
  EXPECT_EQ(invPostInv->persistentClassName(), "kc2XformPoly");
  for (const auto& p : probePoints()) {
    const kcVector<2> q = truth(p);
    expectNear(pf->mapPoint(p), post.mapPoint(q), 1e-9);
    expectNear(pfInv->mapPoint(post.mapPoint(q)), p, 1e-9);
    expectNear(invPost->mapPoint(q), post.mapPoint(p), 1e-9);
    expectNear(invPostInv->mapPoint(post.mapPoint(p)), q, 1e-9);
  }
  const std::unique_ptr<kc2XformBase> copy(f->clone());
  EXPECT_EQ(copy->mapPoint({100, 200}), f->mapPoint({100, 200}));
  // A singular post-transform leaves nothing to invert.
  const kcXform<2> flat(kcMatrix<2>(1, 2, 2, 4), {});
  // Composing with the singular matrix succeeds; here the failure surfaces only when a point goes
  // through the inverse, while the next line throws already at inverseBase.
  EXPECT_THROW(f->composeAfter(flat)->inverseBase()->mapPoint({1, 1}), kcMathError);
  EXPECT_THROW(f->inverseBase()->composeAfter(flat)->inverseBase(), kcMathError);
}

TEST(PolynomialTransform, ConvertFromTwoMaps) {
  // x' = 1 + 2x + 3y (order 1), y' = x y (order 2): raised to order 2, identity normalisation.
  const kc2DPolynomialMap a(1, {1, 2, 3});
  // Order 2 terms are 1, x, y, x^2, xy, y^2, so index 4 is xy.
  const kc2DPolynomialMap b(2, {0, 0, 0, 0, 1, 0});
  const kcPtrHandle<kc2XformBase> h = kf_2XformPolyConvert(a, b);
  const auto* poly = dynamic_cast<const kc2XformPoly*>(h.get());
  ASSERT_NE(poly, nullptr);
  // The result takes the larger order of the two maps, and a's three coefficients are padded with
  // zeros.
  EXPECT_EQ(poly->order(), 2);
  EXPECT_EQ(poly->xMap().coefficients(), (std::vector<double>{1, 2, 3, 0, 0, 0}));
  EXPECT_TRUE(poly->inputXform().isIdentity());
  EXPECT_TRUE(poly->outputXform().isIdentity());
  // At (2, 3): x' = 1 + 4 + 9 = 14 and y' = 2 * 3 = 6.
  EXPECT_EQ(h->mapPoint({2, 3}), kcVector<2>(14, 6));
  // Its linear part at the origin is singular (y' has none): no start, no inverse.
  EXPECT_THROW(h->inverseBase()->mapPoint({14, 6}), kcMathError);

  // A mildly non-linear pair in pixel units inverts from its linear part.
  const kcPtrHandle<kc2XformBase> g = kf_2XformPolyConvert(kc2DPolynomialMap(2, {10, 1, 0, 1e-4, 0, 0}),
                                                           kc2DPolynomialMap(2, {-5, 0, 1, 0, 2e-4, 0}));
  const kcPtrHandle<kc2XformBase> gi = g->inverseBase();
  for (const auto& p : probePoints()) expectNear(gi->mapPoint(g->mapPoint(p)), p, 1e-9);

  // x' = x + x^2 never goes below -1/4: Newton cannot reach -1 and says so.
  const kcPtrHandle<kc2XformBase> fold =
      kf_2XformPolyConvert(kc2DPolynomialMap(2, {0, 1, 0, 1, 0, 0}), kc2DPolynomialMap(1, {0, 0, 1}));
  // x + x^2 has its minimum -1/4 at x = -1/2; the target 2 is reached at x = 1.
  EXPECT_THROW(fold->inverseBase()->mapPoint({-1, 0}), kcMathError);
  EXPECT_NO_THROW(fold->inverseBase()->mapPoint({2, 0}));
}

TEST(PolynomialArchive, HandlesAndInPlaceObjectsRoundTrip) {
  Truth truth;
  truth.k2 = 1e-14;
  kcPtrHandle<kc2XformBase> f = fitted(truth, 5);
  // The inverse of a scaled and shifted fit exercises the stored form of a composed inverse.
  kcPtrHandle<kc2XformBase> inv = f->composeAfter(kcXform<2>(kcMatrix<2>(2, 0, 0, 2), {1, 1}))->inverseBase();
  kcArchive out;
  out || f || inv;
  kcArchive in(out.bytes());
  kcPtrHandle<kc2XformBase> f2, inv2;
  in || f2 || inv2;
  // Reading must consume the stream exactly, with no trailing bytes.
  EXPECT_EQ(in.remaining(), 0u);
  ASSERT_TRUE(f2 && inv2);
  EXPECT_EQ(f2->persistentClassName(), "kc2XformPoly");
  EXPECT_EQ(inv2->persistentClassName(), "kc2XformPolyInverse");
  for (const auto& p : probePoints()) {
    EXPECT_EQ(f2->mapPoint(p), f->mapPoint(p));
    EXPECT_EQ(inv2->mapPoint(truth(p)), inv->mapPoint(truth(p)));
  }

  // In place: a transform loaded over another one, and a polynomial map.
  kc2XformPoly target(*dynamic_cast<kc2XformPoly*>(
      kf_2XformPolyConvert(kc2DPolynomialMap(1, {0, 1, 0}), kc2DPolynomialMap(1, {0, 0, 1})).get()));
  kc2XformPoly source(*dynamic_cast<kc2XformPoly*>(f.get()));
  kcArchive in2(store(source));
  in2 || target;
  EXPECT_EQ(target.order(), 5);
  EXPECT_EQ(target.mapPoint({300, 700}), f->mapPoint({300, 700}));
  // The inverse's starting point is restored along with the coefficients.
  EXPECT_EQ(target.inverseStart(), source.inverseStart());

  kc2DPolynomialMap m(3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), m2;
  kcArchive in3(store(m));
  in3 || m2;
  EXPECT_EQ(m2, m);
}

TEST(PolynomialArchive, DamagedStreamsAreRefused) {
  // Every truncation of a stored transform is corrupt input, never a crash.
  kcPtrHandle<kc2XformBase> f = fitted(Truth(), 3);
  const std::vector<std::uint8_t> bytes = store(f);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    kcArchive in(std::span<const std::uint8_t>(bytes.data(), n));
    kcPtrHandle<kc2XformBase> g;
    EXPECT_THROW(in || g, kcArchive::Corrupt) << "truncated to " << n << " of " << bytes.size();
  }

  // A polynomial map: version 0, kcPersistent version 0, order (uint32), coefficient list.
  kc2DPolynomialMap m(2, {1, 2, 3, 4, 5, 6});
  const std::vector<std::uint8_t> good = store(m);
  // Byte 2 holds the order, which the cases below overwrite.
  ASSERT_EQ(good[2], 2);
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  } cases[] = {{"order above 9", 2, 10}, {"count not matching the order", 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bad = good;
    bad[c.at] = c.value;
    kcArchive in(bad);
    kc2DPolynomialMap loaded;
    EXPECT_THROW(in || loaded, kcArchive::Corrupt);
    // A refused load leaves the map equal to a default one, with no partial contents.
    EXPECT_EQ(loaded, kc2DPolynomialMap());
  }
  std::vector<std::uint8_t> newer = good;
  // Raising the format version byte above 0 must be refused as an unknown version, not as corrupt
  // data.
  newer[0] = 1;
  kcArchive in(newer);
  kc2DPolynomialMap loaded;
  EXPECT_THROW(in || loaded, kcArchive::UnknownVersion);
}
