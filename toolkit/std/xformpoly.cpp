/*
 * Implements scalar polynomial maps of the plane, a polynomial transform built from them, and that
 * transform's inverse. A kc2XformPoly maps p through an affine input map, a pair of polynomial
 * maps that share one order, and an affine output map. The fitting constructor derives the two
 * affine maps from the centroid and RMS radius of each point set, solves the least-squares
 * coefficients through a matrix decomposition, and keeps an affine start for Newton inversion.
 * kc2XformPolyInverse holds a copy of the forward transform plus an affine post map, and hands
 * each point to invertPoint. Composing with affine maps changes only the input, output and start
 * maps, never the polynomials. Serialisation streams into temporaries and commits them only when
 * loading.
 */
#include "toolkit/std/xformpoly.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "toolkit/std/archive.h"
#include "toolkit/std/fit.h"
#include "toolkit/std/nmmatrix.h"

namespace {
// Every fixed-size power buffer below has kMaxOrder + 1 slots. checkOrder and loadOrder keep every
// order in range so those buffers cannot overrun.
constexpr int kMaxOrder = kc2DPolynomialMap::kMaxOrder;

// Powers x^0 .. x^order.
void powers(double x, int order, double* out) {
  // The caller must supply order + 1 slots. For order 0 only out[0] = 1 is written.
  out[0] = 1.0;
  for (int i = 1; i <= order; ++i) out[i] = out[i - 1] * x;
}

// Walks the coefficients in the termIndex order. For order 2, k = 0..5 meets 1, x, y, x^2, xy,
// y^2. The power of x is d - j and the power of y is j.
double evaluateTerms(const std::vector<double>& c, int order, const double* xp, const double* yp) {
  double sum = 0.0;
  int k = 0;
  for (int d = 0; d <= order; ++d)
    for (int j = 0; j <= d; ++j, ++k) sum += c[k] * xp[d - j] * yp[j];
  return sum;
}

// Starts at k = 1 because the constant term has no derivative. Monomial x^i y^j adds i x^(i-1) y^j
// to gx and j x^i y^(j-1) to gy. For the xy term (k = 4) at (2, 3), gx gains c[4]*3 and gy gains
// c[4]*2.
kcVector<2> gradientTerms(const std::vector<double>& c, int order, const double* xp, const double* yp) {
  double gx = 0.0, gy = 0.0;
  int k = 1;
  for (int d = 1; d <= order; ++d)
    for (int j = 0; j <= d; ++j, ++k) {
      const int i = d - j;
      if (i > 0) gx += c[k] * i * xp[i - 1] * yp[j];
      if (j > 0) gy += c[k] * j * xp[i] * yp[j - 1];
    }
  return {gx, gy};
}

// lowest is 0 for a scalar map and 1 for a transform, whose linear part must exist.
void checkOrder(int order, int lowest) {
  if (order < lowest || order > kMaxOrder)
    throw kcBadArgument("polynomial order " + std::to_string(order) + " outside " + std::to_string(lowest) +
                        ".." + std::to_string(kMaxOrder));
}

// The coefficient list of a map raised to a higher order: the monomial order makes the
// lower list a prefix of the higher one.
kc2DPolynomialMap raised(const kc2DPolynomialMap& m, int order) {
  // The only caller passes an order at least m's own. Resizing therefore only appends zero
  // coefficients for the new degrees: order 1 to order 2 grows 3 values to 6.
  std::vector<double> c = m.coefficients();
  c.resize(kc2DPolynomialMap::numTerms(order), 0.0);
  return kc2DPolynomialMap(order, std::move(c));
}

// Streams a coefficient list that must hold numTerms(order) values.
void streamCoefficients(kcArchive& ar, std::vector<double>& c, int order) {
  // Each element is streamed as a double through the archive's || operator.
  ar.list(c, 8, [](kcArchive& a, double& v) { a || v; });
  // The count is checked only on load. When saving, c already holds a valid list.
  if (ar.isLoading() && c.size() != static_cast<std::size_t>(kc2DPolynomialMap::numTerms(order)))
    throw kcArchive::Corrupt("polynomial coefficient count does not match its order");
}

// When saving, the current order is written. When loading, it is overwritten by the stored value
// and then range-checked.
std::uint32_t loadOrder(kcArchive& ar, int current, int lowest) {
  std::uint32_t order = static_cast<std::uint32_t>(current);
  ar || order;
  if (ar.isLoading() && (order < static_cast<std::uint32_t>(lowest) || order > kMaxOrder))
    throw kcArchive::Corrupt("polynomial order " + std::to_string(order));
  return order;
}

// Shift to the centroid and scale to unit RMS radius: normalised = (p - centre) / radius.
struct Normalisation {
  kcVector<2> centre;
  double radius = 0.0;
};

// Callers must pass at least one point. For (0,0) and (2,0), the centre is (1,0), sq = 2 and the
// radius is sqrt(2/2) = 1.
Normalisation normalisation(const std::vector<kcVector<2>>& pts) {
  Normalisation n;
  for (const auto& p : pts) n.centre += p;
  n.centre /= static_cast<double>(pts.size());
  double sq = 0.0;
  for (const auto& p : pts) sq += (p - n.centre).lengthSq();
  n.radius = std::sqrt(sq / static_cast<double>(pts.size()));
  return n;
}
}  // namespace

// ---------------------------------------------------------------------------------------
// kc2DPolynomialMap

const kc_Instantiator kc2DPolynomialMap::sExemplar("kc2DPolynomialMap", typeid(kc2DPolynomialMap),
                                                   &kc2DPolynomialMap::make);

kc2DPolynomialMap::kc2DPolynomialMap(int order) {
  checkOrder(order, 0);
  order_ = order;
  c_.assign(numTerms(order), 0.0);
}

// The coefficients are validated before any member is assigned. A throw therefore leaves no
// half-built map.
kc2DPolynomialMap::kc2DPolynomialMap(int order, std::vector<double> coefficients) {
  checkOrder(order, 0);
  if (coefficients.size() != static_cast<std::size_t>(numTerms(order)))
    throw kcBadArgument("a polynomial of order " + std::to_string(order) + " has " +
                        std::to_string(numTerms(order)) + " coefficients, not " +
                        std::to_string(coefficients.size()));
  order_ = order;
  c_ = std::move(coefficients);
}

kc2DPolynomialMap::~kc2DPolynomialMap() = default;

// The new list must keep the current order. Use the constructor to change the order.
void kc2DPolynomialMap::coefficients(std::vector<double> c) {
  if (c.size() != c_.size()) throw kcBadArgument("coefficient count does not match the polynomial order");
  mutating();
  c_ = std::move(c);
}

// Monomials above the order read as 0, so any map can be queried for any power.
double kc2DPolynomialMap::coefficient(int i, int j) const {
  if (i < 0 || j < 0) throw kcBadArgument("negative monomial power");
  return i + j > order_ ? 0.0 : c_[termIndex(i, j)];
}

void kc2DPolynomialMap::coefficient(int i, int j, double v) {
  if (i < 0 || j < 0 || i + j > order_) throw kcBadArgument("monomial outside the polynomial's order");
  mutating();
  c_[termIndex(i, j)] = v;
}

// The constructors and loading keep order_ within kMaxOrder, which the stack buffers need.
double kc2DPolynomialMap::evaluate(const kcVector<2>& p) const {
  double xp[kMaxOrder + 1], yp[kMaxOrder + 1];
  powers(p.x(), order_, xp);
  powers(p.y(), order_, yp);
  return evaluateTerms(c_, order_, xp, yp);
}

kcVector<2> kc2DPolynomialMap::gradient(const kcVector<2>& p) const {
  double xp[kMaxOrder + 1], yp[kMaxOrder + 1];
  powers(p.x(), order_, xp);
  powers(p.y(), order_, yp);
  return gradientTerms(c_, order_, xp, yp);
}

// Order and coefficients are read into locals and committed only after both pass their checks, so
// a Corrupt throw leaves this map unchanged.
void kc2DPolynomialMap::dispatchSerialize(kcArchive& ar) {
  streamVersioned(ar, sizeof(*this), 0, [&](unsigned char version) {
    if (version != 0) throw kcArchive::UnknownVersion("kc2DPolynomialMap", 0);
    kcPersistent::dispatchSerialize(ar);
    const int order = static_cast<int>(loadOrder(ar, order_, 0));
    std::vector<double> c = c_;
    streamCoefficients(ar, c, order);
    if (ar.isLoading()) {
      mutating();
      order_ = order;
      c_ = std::move(c);
    }
  });
}

// ---------------------------------------------------------------------------------------
// kc2XformPoly

const kc_Instantiator kc2XformPoly::sExemplar("kc2XformPoly", typeid(kc2XformPoly), &kc2XformPoly::make);

kc2XformPoly::kc2XformPoly(const std::vector<kcVector<2>>& clientPoints,
                           const std::vector<kcVector<2>>& imagePoints, int order) {
  // Order 0 is refused because the inverse needs a linear part.
  checkOrder(order, 1);
  if (clientPoints.size() != imagePoints.size())
    throw kcBadArgument("polynomial fit of " + std::to_string(clientPoints.size()) + " client and " +
                        std::to_string(imagePoints.size()) + " image points");
  const int terms = kc2DPolynomialMap::numTerms(order);
  const std::size_t n = imagePoints.size();
  // Order 2 has 6 monomials and so needs at least 6 points. This also makes n >= 3, so
  // normalisation never divides by zero.
  if (n < static_cast<std::size_t>(terms))
    throw kcMathError("a polynomial fit of order " + std::to_string(order) + " needs " +
                      std::to_string(terms) + " points, not " + std::to_string(n));
  for (std::size_t i = 0; i < n; ++i)
    if (!imagePoints[i].isFinite() || !clientPoints[i].isFinite())
      throw kcMathError("polynomial fit of non-finite points");

  // Condition the problem: both sets centred and scaled to unit RMS radius, so every
  // monomial column of the design matrix has a size of order one.
  const Normalisation ni = normalisation(imagePoints);
  const Normalisation nc = normalisation(clientPoints);
  // The negated comparisons also reject a NaN radius.
  if (!(ni.radius > 0.0) || !(nc.radius > 0.0) || !std::isfinite(ni.radius) || !std::isfinite(nc.radius))
    throw kcMathError("polynomial fit of coincident points");
  // in_ scales by 1/r and translates by -centre/r, giving (p - centre)/r. out_ undoes the client
  // normalisation as v*r + centre.
  in_ = kcXform<2>(kcMatrix<2>() * (1.0 / ni.radius), ni.centre * (-1.0 / ni.radius));
  out_ = kcXform<2>(kcMatrix<2>() * nc.radius, nc.centre);

  kcNMMatrix design(static_cast<int>(n), terms);
  std::vector<double> bx(n), by(n);
  double xp[kMaxOrder + 1], yp[kMaxOrder + 1];
  for (std::size_t r = 0; r < n; ++r) {
    const kcVector<2> u = in_.mapPoint(imagePoints[r]);
    powers(u.x(), order, xp);
    powers(u.y(), order, yp);
    int k = 0;
    for (int d = 0; d <= order; ++d)
      for (int j = 0; j <= d; ++j, ++k) design(static_cast<int>(r), k) = xp[d - j] * yp[j];
    // This is out_^-1 of the client point, written out directly, so the fit happens in normalised
    // coordinates on both sides.
    const kcVector<2> v = (clientPoints[r] - nc.centre) / nc.radius;
    bx[r] = v.x();
    by[r] = v.y();
  }
  // A rank below the number of terms means some coefficient is not determined by the points.
  const kcNMMatrix::Decomposition svd = design.decompose();
  if (svd.rank() < terms)
    throw kcMathError("polynomial fit of order " + std::to_string(order) +
                      ": the points do not determine every coefficient (rank deficient)");
  px_ = kc2DPolynomialMap(order, svd.solve(bx));
  py_ = kc2DPolynomialMap(order, svd.solve(by));

  // The inverse starts from the linear least-squares map of the same correspondences,
  // client -> image. The points are not collinear here (the fit above has full rank).
  start_ = kcLSPointToPointFitter(imagePoints, clientPoints).fit(kcLSPointToPointFitter::eAffine);
}

kc2XformPoly::kc2XformPoly(const kcXform<2>& in, const kc2DPolynomialMap& px, const kc2DPolynomialMap& py,
                           const kcXform<2>& out)
    : in_(in), out_(out) {
  // Both maps are raised to one shared order, at least 1. mapPoint and invertPoint read only
  // px_.order() for both maps.
  const int order = std::max({px.order(), py.order(), 1});
  checkOrder(order, 1);
  px_ = raised(px, order);
  py_ = raised(py, order);
  // Needs in_, out_, px_ and py_ already set.
  initStartFromLinearPart();
}

kc2XformPoly::~kc2XformPoly() = default;

// The matrix uses the same layout as jacobian: rows of Px and Py, columns for x and y.
void kc2XformPoly::initStartFromLinearPart() {
  // The first-order part at u = 0: F(p) ~ out(P(0) + J0 in(p)).
  const kcXform<2> lin(
      kcMatrix<2>(px_.coefficient(1, 0), px_.coefficient(0, 1), py_.coefficient(1, 0), py_.coefficient(0, 1)),
      kcVector<2>(px_.coefficient(0, 0), py_.coefficient(0, 0)));
  // The affine map is composed as out ∘ lin ∘ in, matching mapPoint's order.
  const kcXform<2> full = out_ * lin * in_;
  if (!full.isSingular()) {
    start_ = full.inverse();
  } else {
    // This fallback start sends every q to the point that in_ maps to u = 0, so Newton begins at
    // the polynomial origin.
    const kcVector<2> origin = in_.isSingular() ? kcVector<2>() : in_.inverse().mapPoint(kcVector<2>());
    start_ = kcXform<2>(kcMatrix<2>::zero(), origin);
  }
}

kcVector<2> kc2XformPoly::mapPoint(const kcVector<2>& p) const {
  const int order = px_.order();
  const kcVector<2> u = in_.mapPoint(p);
  double xp[kMaxOrder + 1], yp[kMaxOrder + 1];
  powers(u.x(), order, xp);
  powers(u.y(), order, yp);
  return out_.mapPoint(
      {evaluateTerms(px_.coefficients(), order, xp, yp), evaluateTerms(py_.coefficients(), order, xp, yp)});
}

// Chain rule: the output matrix times the polynomial Jacobian at u times the input matrix.
kcMatrix<2> kc2XformPoly::jacobian(const kcVector<2>& p) const {
  const kcVector<2> u = in_.mapPoint(p);
  const kcVector<2> gx = px_.gradient(u), gy = py_.gradient(u);
  return out_.matrix() * kcMatrix<2>(gx.x(), gx.y(), gy.x(), gy.y()) * in_.matrix();
}

kcPtrHandle<kc2XformBase> kc2XformPoly::inverseBase() const {
  return kcPtrHandle<kc2XformBase>(new kc2XformPolyInverse(*this));
}

// The handle takes ownership before r is changed. start_ maps client to image, so a post map on
// the output side must be undone first. A singular post keeps the old start.
kcPtrHandle<kc2XformBase> kc2XformPoly::composeAfter(const kcXform<2>& post) const {
  auto* r = new kc2XformPoly(*this);
  kcPtrHandle<kc2XformBase> h(r);
  r->out_ = post * out_;
  if (!post.isSingular()) r->start_ = start_ * post.inverse();
  return h;
}

// The start yields an original input point, so pre^-1 is applied after it. A singular pre keeps
// the old start.
kc2XformPoly kc2XformPoly::composeBefore(const kcXform<2>& pre) const {
  kc2XformPoly r(*this);
  r.in_ = in_ * pre;
  if (!pre.isSingular()) r.start_ = pre.inverse() * start_;
  return r;
}

kcVector<2> kc2XformPoly::invertPoint(const kcVector<2>& q) const {
  // Newton's method on P(u) = v in the polynomial's own coordinates, where a fitted
  // transform is normalised (|u| of order one over the data), so that the stopping rule
  // is relative to the data's extent whatever the pixel units.
  if (in_.isSingular() || out_.isSingular())
    throw kcMathError("the polynomial transform has a singular input or output map");
  // v is the target in polynomial output coordinates. Newton then works entirely in u.
  const kcVector<2> v = out_.inverse().mapPoint(q);
  kcVector<2> u = in_.mapPoint(start_.mapPoint(q));
  if (!u.isFinite() || !v.isFinite()) throw kcMathError("inverse of a non-finite point");

  const int order = px_.order();
  double xp[kMaxOrder + 1], yp[kMaxOrder + 1];
  // The lambda reuses the shared power buffers and measures P(at) - v.
  auto residual = [&](const kcVector<2>& at) {
    powers(at.x(), order, xp);
    powers(at.y(), order, yp);
    return kcVector<2>(evaluateTerms(px_.coefficients(), order, xp, yp),
                       evaluateTerms(py_.coefficients(), order, xp, yp)) -
           v;
  };
  constexpr int kMaxIterations = 100;  // quadratic convergence needs a handful from a good start
  constexpr int kMaxHalvings = 40;     // a step shrunk by 2^-40 that still fails means no descent
  constexpr double kStepTolerance = 1e-12;

  kcVector<2> r = residual(u);
  double rn = r.length();
  for (int it = 0; it < kMaxIterations; ++it) {
    // An exact zero residual ends the search without taking a step.
    if (rn == 0.0) return in_.inverse().mapPoint(u);
    const kcVector<2> gx = px_.gradient(u), gy = py_.gradient(u);
    const kcMatrix<2> j(gx.x(), gx.y(), gy.x(), gy.y());
    if (j.isSingular()) throw kcMathError("Newton inverse of the polynomial transform: singular Jacobian");
    // The Newton step solves J·step = r, and the update is u - step.
    const kcVector<2> step = j.inverse() * r;
    if (!step.isFinite()) throw kcMathError("Newton inverse of the polynomial transform: non-finite step");
    // The tolerance is relative: 1e-12 when |u| <= 1, and 1e-9 when |u| = 1000. It is decided
    // before damping, so a final tiny step is never halved.
    const bool last = step.length() <= kStepTolerance * std::max(1.0, u.length());
    // Damping: halve the step while it does not reduce the residual, which keeps a start
    // far from the solution from being thrown across the map. A step at the tolerance is
    // taken as it is: there the residual is at its rounding floor.
    double t = 1.0;
    kcVector<2> un = u - step;
    kcVector<2> rnew = residual(un);
    int halvings = 0;
    // !(a < b) is also true for a NaN residual, so NaN counts as no progress. Halving continues
    // until the limit and then throws.
    while (!last && !(rnew.length() < rn)) {
      if (++halvings > kMaxHalvings)
        throw kcMathError("Newton inverse of the polynomial transform makes no progress");
      t *= 0.5;
      un = u - step * t;
      rnew = residual(un);
    }
    u = un;
    r = rnew;
    rn = r.length();
    if (!u.isFinite()) throw kcMathError("Newton inverse of the polynomial transform diverged");
    // The converged u is returned after its small step has been taken.
    if (last) return in_.inverse().mapPoint(u);
  }
  throw kcMathError("Newton inverse of the polynomial transform does not converge");
}

// Stream order: order, in, out, Px, Py, start. The kc2DPolynomialMap constructors recheck the
// counts on load.
void kc2XformPoly::dispatchSerialize(kcArchive& ar) {
  streamVersioned(ar, sizeof(*this), 0, [&](unsigned char version) {
    if (version != 0) throw kcArchive::UnknownVersion("kc2XformPoly", 0);
    kcPersistent::dispatchSerialize(ar);
    // lowest is 1, matching the transform constructors.
    const int order = static_cast<int>(loadOrder(ar, px_.order(), 1));
    kcXform<2> in = in_, out = out_, start = start_;
    std::vector<double> cx = px_.coefficients(), cy = py_.coefficients();
    ar || in || out;
    streamCoefficients(ar, cx, order);
    streamCoefficients(ar, cy, order);
    ar || start;
    if (ar.isLoading()) {
      mutating();
      in_ = in;
      out_ = out;
      px_ = kc2DPolynomialMap(order, std::move(cx));
      py_ = kc2DPolynomialMap(order, std::move(cy));
      start_ = start;
    }
  });
}

// ---------------------------------------------------------------------------------------
// kc2XformPolyInverse

const kc_Instantiator kc2XformPolyInverse::sExemplar("kc2XformPolyInverse", typeid(kc2XformPolyInverse),
                                                     &kc2XformPolyInverse::make);

kc2XformPolyInverse::kc2XformPolyInverse() = default;

// The forward transform is copied, so later changes to the original do not reach this inverse.
kc2XformPolyInverse::kc2XformPolyInverse(const kc2XformPoly& forward, const kcXform<2>& post)
    : f_(forward), post_(post) {}

kc2XformPolyInverse::~kc2XformPolyInverse() = default;

kcVector<2> kc2XformPolyInverse::mapPoint(const kcVector<2>& q) const {
  return post_.mapPoint(f_.invertPoint(q));
}

// The inverse of q -> post(F^-1(q)) is p -> F(post^-1(p)). That is the forward transform composed
// before post^-1.
kcPtrHandle<kc2XformBase> kc2XformPolyInverse::inverseBase() const {
  if (post_.isSingular()) throw kcMathError("the inverse polynomial transform is followed by a singular map");
  return kcPtrHandle<kc2XformBase>(new kc2XformPoly(f_.composeBefore(post_.inverse())));
}

// The new post is applied after the existing one, and F is left unchanged.
kcPtrHandle<kc2XformBase> kc2XformPolyInverse::composeAfter(const kcXform<2>& post) const {
  return kcPtrHandle<kc2XformBase>(new kc2XformPolyInverse(f_, post * post_));
}

void kc2XformPolyInverse::dispatchSerialize(kcArchive& ar) {
  streamVersioned(ar, sizeof(*this), 0, [&](unsigned char version) {
    if (version != 0) throw kcArchive::UnknownVersion("kc2XformPolyInverse", 0);
    kcPersistent::dispatchSerialize(ar);
    // The embedded forward transform is streamed in place through its kcPersistent base, not
    // created as a separate object.
    ar || static_cast<kcPersistent&>(f_);
    ar || post_;
  });
}

// ---------------------------------------------------------------------------------------

kcPtrHandle<kc2XformBase> kf_2XformPolyConvert(const kc2DPolynomialMap& a, const kc2DPolynomialMap& b) {
  // With identity input and output maps, a maps straight to the x output and b to the y output.
  return kcPtrHandle<kc2XformBase>(new kc2XformPoly(kcXform<2>(), a, b, kcXform<2>()));
}
