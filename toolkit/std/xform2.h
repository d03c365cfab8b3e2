// Polymorphic 2-D transforms held through kcPtrHandle: the base class and the linear
// (affine) transform. Polynomial transforms are in xformpoly.h.
#pragma once

#include "toolkit/std/persistent.h"
#include "toolkit/std/ptrhandle.h"
#include "toolkit/std/xform.h"

class kc2XformBase : public kcPersistent {
 public:
  ~kc2XformBase() override;
  virtual kcVector<2> mapPoint(const kcVector<2>& p) const = 0;
  // The inverse transform. Throws kcMathError when there is none.
  virtual kcPtrHandle<kc2XformBase> inverseBase() const = 0;
  virtual bool isLinear() const = 0;
  virtual kc2XformBase* clone() const = 0;
  // The transform "post after this": p -> post.mapPoint(mapPoint(p)).
  virtual kcPtrHandle<kc2XformBase> composeAfter(const kcXform<2>& post) const = 0;
  // The affine transform; only for linear transforms (kcBadArgument otherwise).
  virtual kcXform<2> linearXform() const;

 protected:
  kc2XformBase() = default;
  kc2XformBase(const kc2XformBase&) = default;
  kc2XformBase& operator=(const kc2XformBase&) = default;
};

// An affine transform as a kc2XformBase.
class kc2XformLinear : public kc2XformBase {
 public:
  kc2XformLinear() = default;  // the identity
  explicit kc2XformLinear(const kcXform<2>& x) : x_(x) {}
  kc2XformLinear(const kcMatrix<2>& m, const kcVector<2>& t) : x_(m, t) {}
  // Translation, scales of the mapped x and y axes, skew and rotation: the mapped x axis
  // points at rotation, the mapped y axis at rotation + 90 degrees + skew. With skew 0
  // and unit scales this is a rotation: (t, 1, 1, 0, -theta) undoes a rotation by theta.
  kc2XformLinear(const kcVector<2>& t, double xScale, double yScale, kcRadian skew, kcRadian rotation)
      : x_(kcXform<2>::fromScalesSkewRotation(t, xScale, yScale, skew, rotation)) {}

  const kcXform<2>& xform() const { return x_; }
  operator kcXform<2>() const { return x_; }  // NOLINT: a linear transform is a kcXform

  kcVector<2> mapPoint(const kcVector<2>& p) const override { return x_.mapPoint(p); }
  kcPtrHandle<kc2XformBase> inverseBase() const override;
  bool isLinear() const override { return true; }
  kc2XformBase* clone() const override { return new kc2XformLinear(*this); }
  kcPtrHandle<kc2XformBase> composeAfter(const kcXform<2>& post) const override;
  kcXform<2> linearXform() const override { return x_; }

  kc2XformLinear operator*(const kc2XformLinear& o) const { return kc2XformLinear(x_ * o.x_); }
  // This transform applied after o.
  kcPtrHandle<kc2XformBase> operator*(const kc2XformBase& o) const { return o.composeAfter(x_); }
  bool operator==(const kc2XformLinear& o) const { return x_ == o.x_; }

  void dispatchSerialize(kcArchive& ar) override;

 private:
  static kcPersistent* make() { return new kc2XformLinear; }
  static const kc_Instantiator sExemplar;
  kcXform<2> x_;
};

// Maps a point through a handle; an empty handle is the identity.
inline kcVector<2> kfMapPoint(const kcPtrHandle<kc2XformBase>& h, const kcVector<2>& p) {
  return h ? h->mapPoint(p) : p;
}
