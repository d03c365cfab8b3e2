// Polynomial transforms of the plane: scalar polynomial maps, the polynomial transform
// fitted to point correspondences, and its inverse (by Newton iteration).
#pragma once

#include <cstdint>
#include <vector>

#include "toolkit/std/xform2.h"

// A scalar polynomial in (x, y) of a given order: the sum of c_k * x^i * y^j over the
// monomials with i + j <= order.
//
// Coefficient order: by total degree d = i + j ascending, and within a degree by falling
// power of x:
//   1, x, y, x^2, x y, y^2, x^3, x^2 y, x y^2, y^3, ...
// so monomial x^i y^j sits at index d (d + 1) / 2 + j. The list of a lower order is a prefix
// of the list of a higher one.
//
// Archive: version byte 0, the kcPersistent part, order (uint32), then the coefficients
// as a list (version byte 0, uint32 count, the doubles). Loading refuses (kcArchive::Corrupt)
// an order above kMaxOrder or a count other than numTerms(order).
class kc2DPolynomialMap : public kcPersistent {
 public:
  static constexpr int kMaxOrder = 9;

  kc2DPolynomialMap() = default;  // order 0, the constant 0
  // All coefficients zero. kcBadArgument for an order outside 0..kMaxOrder.
  explicit kc2DPolynomialMap(int order);
  // kcBadArgument for an order outside 0..kMaxOrder or a coefficient count other than
  // numTerms(order).
  kc2DPolynomialMap(int order, std::vector<double> coefficients);
  kc2DPolynomialMap(const kc2DPolynomialMap& o) = default;
  kc2DPolynomialMap& operator=(const kc2DPolynomialMap& o) = default;
  ~kc2DPolynomialMap() override;

  // Number of monomials of a polynomial of the given order: (order + 1)(order + 2) / 2.
  static constexpr int numTerms(int order) { return (order + 1) * (order + 2) / 2; }
  // Index of the coefficient of x^i y^j.
  static constexpr int termIndex(int i, int j) { return (i + j) * (i + j + 1) / 2 + j; }

  int order() const { return order_; }
  const std::vector<double>& coefficients() const { return c_; }
  // kcBadArgument for a count other than numTerms(order()).
  void coefficients(std::vector<double> c);
  // The coefficient of x^i y^j (0 when i + j > order()); kcBadArgument for negative powers.
  double coefficient(int i, int j) const;
  // Sets the coefficient of x^i y^j; kcBadArgument for negative powers or i + j > order().
  void coefficient(int i, int j, double v);

  double evaluate(const kcVector<2>& p) const;
  double operator()(double x, double y) const { return evaluate({x, y}); }
  // The partial derivatives (d/dx, d/dy) at p.
  kcVector<2> gradient(const kcVector<2>& p) const;

  bool operator==(const kc2DPolynomialMap& o) const { return order_ == o.order_ && c_ == o.c_; }

  void dispatchSerialize(kcArchive& ar) override;

 private:
  static kcPersistent* make() { return new kc2DPolynomialMap; }
  static const kc_Instantiator sExemplar;
  int order_ = 0;
  std::vector<double> c_ = std::vector<double>(1, 0.0);
};

// A polynomial transform p -> out(P(in(p))): an affine input map "in" (normalisation), a
// pair of polynomial maps P = (Px, Py) of one order, and an affine output map "out"
// (denormalisation, and whatever affine transforms were composed after it).
//
// Fitted from correspondences it maps image points onto client points; in and out then
// shift each point set to its centroid and scale it to unit RMS radius, so the monomials
// are of order one over the data and the least-squares system stays well conditioned up to
// order 9.
//
// The inverse (inverseBase) solves P(u) = out^-1(q) by Newton iteration, started from a
// linear approximation of the inverse kept with the transform: the linear least-squares
// inverse of the fitted point sets.
//
// Archive: version byte 0, the kcPersistent part, order (uint32), in and out (kcXform<2>),
// the coefficients of Px and of Py (each as a list of doubles; counts checked against the
// order), then the linear start of the inverse (kcXform<2>, client -> image).
class kc2XformPoly : public kc2XformBase {
 public:
  // Fits P of the given order mapping the image points onto the client points in the
  // least-squares sense. kcBadArgument for an order outside 1..9 or lists of unequal length;
  // kcMathError for fewer points than monomials, non-finite points, or a rank-deficient
  // system (points that do not pin down every monomial, e.g. too few distinct columns).
  kc2XformPoly(const std::vector<kcVector<2>>& clientPoints, const std::vector<kcVector<2>>& imagePoints,
               int order);
  // A transform from its parts; the two maps are raised to the higher of their orders
  // (at least 1). kcBadArgument when the order exceeds 9. The linear start of the inverse
  // is the inverse of the first-order part at the input origin (u = 0), or the constant
  // u = 0 when that part is singular.
  kc2XformPoly(const kcXform<2>& in, const kc2DPolynomialMap& px, const kc2DPolynomialMap& py,
               const kcXform<2>& out);
  kc2XformPoly(const kc2XformPoly&) = default;
  kc2XformPoly& operator=(const kc2XformPoly&) = default;
  ~kc2XformPoly() override;

  int order() const { return px_.order(); }
  const kcXform<2>& inputXform() const { return in_; }
  const kcXform<2>& outputXform() const { return out_; }
  const kc2DPolynomialMap& xMap() const { return px_; }
  const kc2DPolynomialMap& yMap() const { return py_; }
  // Linear approximation of the inverse (client -> image) that Newton starts from.
  const kcXform<2>& inverseStart() const { return start_; }

  kcVector<2> mapPoint(const kcVector<2>& p) const override;
  // The Jacobian of mapPoint at p (columns: derivatives by x and by y).
  kcMatrix<2> jacobian(const kcVector<2>& p) const;
  // A kc2XformPolyInverse.
  kcPtrHandle<kc2XformBase> inverseBase() const override;
  bool isLinear() const override { return false; }
  kc2XformBase* clone() const override { return new kc2XformPoly(*this); }
  kcPtrHandle<kc2XformBase> composeAfter(const kcXform<2>& post) const override;
  // The transform p -> mapPoint(pre.mapPoint(p)).
  kc2XformPoly composeBefore(const kcXform<2>& pre) const;

  // Solves mapPoint(p) = q for p by Newton iteration (see kc2XformPolyInverse).
  kcVector<2> invertPoint(const kcVector<2>& q) const;

  void dispatchSerialize(kcArchive& ar) override;

 private:
  friend class kc2XformPolyInverse;
  kc2XformPoly() = default;  // for loading: the identity of order 1
  static kcPersistent* make() { return new kc2XformPoly; }
  static const kc_Instantiator sExemplar;
  void initStartFromLinearPart();

  kcXform<2> in_;
  kc2DPolynomialMap px_ = kc2DPolynomialMap(1, {0.0, 1.0, 0.0});
  kc2DPolynomialMap py_ = kc2DPolynomialMap(1, {0.0, 0.0, 1.0});
  kcXform<2> out_;
  kcXform<2> start_;
};

// The inverse of a kc2XformPoly, followed by an affine map: q -> post(F^-1(q)).
//
// F^-1(q) is found by Newton iteration on the polynomial part in the input coordinates u
// of F (normalised image coordinates for a fitted F), started from F's linear inverse
// approximation, with the step halved while it does not reduce the residual. It stops when
// a step is below 1e-12 times max(1, |u|); kcMathError when the Jacobian becomes singular,
// a value is not finite, no step reduces the residual, or 100 iterations do not converge
// (a point outside the range of F, or a fold between the start and the solution).
//
// Archive: version byte 0, the kcPersistent part, F in place, post (kcXform<2>).
class kc2XformPolyInverse : public kc2XformBase {
 public:
  explicit kc2XformPolyInverse(const kc2XformPoly& forward, const kcXform<2>& post = kcXform<2>());
  kc2XformPolyInverse(const kc2XformPolyInverse&) = default;
  kc2XformPolyInverse& operator=(const kc2XformPolyInverse&) = default;
  ~kc2XformPolyInverse() override;

  const kc2XformPoly& forward() const { return f_; }
  const kcXform<2>& post() const { return post_; }

  kcVector<2> mapPoint(const kcVector<2>& q) const override;
  // F composed before post^-1 (a kc2XformPoly); kcMathError when post is singular.
  kcPtrHandle<kc2XformBase> inverseBase() const override;
  bool isLinear() const override { return false; }
  kc2XformBase* clone() const override { return new kc2XformPolyInverse(*this); }
  kcPtrHandle<kc2XformBase> composeAfter(const kcXform<2>& post) const override;

  void dispatchSerialize(kcArchive& ar) override;

 private:
  kc2XformPolyInverse();  // for loading
  static kcPersistent* make() { return new kc2XformPolyInverse; }
  static const kc_Instantiator sExemplar;
  kc2XformPoly f_;
  kcXform<2> post_;
};

// The polynomial transform whose x output is a(x, y) and whose y output is b(x, y), with
// identity input and output maps (used to load calibrations stored as two maps).
kcPtrHandle<kc2XformBase> kf_2XformPolyConvert(const kc2DPolynomialMap& a, const kc2DPolynomialMap& b);
