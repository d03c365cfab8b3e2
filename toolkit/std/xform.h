// Affine transforms of the plane: p -> M p + t.
#pragma once

#include "toolkit/std/angle.h"
#include "toolkit/std/vector.h"

template <int N>
class kcXform;

// Affine transform with a 2x2 matrix and a translation. The default is the identity.
template <>
class kcXform<2> {
 public:
  constexpr kcXform() = default;
  constexpr kcXform(const kcMatrix<2>& m, const kcVector<2>& t) : m_(m), t_(t) {}
  // Translation, scales of the mapped x and y axes, and their angles: the mapped x axis
  // points at xRot, the mapped y axis at yRot + 90 degrees (so xRot == yRot is a
  // rotation without shear).
  static kcXform fromScalesAndRotations(const kcVector<2>& t, double xScale, double yScale, kcRadian xRot,
                                        kcRadian yRot);
  // Translation, scales, skew and rotation: the mapped x axis points at rotation, the
  // mapped y axis at rotation + 90 degrees + skew. Skew 0 is a rotation with scaling.
  static kcXform fromScalesSkewRotation(const kcVector<2>& t, double xScale, double yScale, kcRadian skew,
                                        kcRadian rotation) {
    return fromScalesAndRotations(t, xScale, yScale, rotation, rotation + skew);
  }

  constexpr const kcMatrix<2>& matrix() const { return m_; }
  constexpr const kcVector<2>& trans() const { return t_; }
  void matrix(const kcMatrix<2>& m) { m_ = m; }
  void trans(const kcVector<2>& t) { t_ = t; }

  constexpr kcVector<2> mapPoint(const kcVector<2>& p) const { return m_ * p + t_; }
  // Maps a displacement: the matrix alone.
  constexpr kcVector<2> mapVector(const kcVector<2>& v) const { return m_ * v; }
  constexpr kcXform inverse() const {
    kcMatrix<2> mi = m_.inverse();
    return {mi, -(mi * t_)};
  }
  // Composition: (a * b).mapPoint(p) == a.mapPoint(b.mapPoint(p)).
  constexpr kcXform operator*(const kcXform& o) const { return {m_ * o.m_, m_ * o.t_ + t_}; }
  constexpr bool operator==(const kcXform& o) const { return m_ == o.m_ && t_ == o.t_; }
  constexpr bool operator!=(const kcXform& o) const { return !(*this == o); }

  // Length of the image of the unit x vector.
  double xScale() const { return m_.column(0).length(); }
  // Length of the image of the unit y vector.
  double yScale() const { return m_.column(1).length(); }
  // Direction of the mapped x axis.
  kcRadian xRotation() const { return kcRadian(m_.column(0).angle()); }
  // Direction of the mapped y axis minus 90 degrees.
  kcRadian yRotation() const { return kcRadian(m_.column(1).angle() - 1.5707963267948966).signedNorm(); }
  // The rotation of the transform: the direction of the mapped x axis, in (-pi, pi].
  kcRadian rotation() const { return xRotation(); }
  bool isSingular() const { return m_.isSingular(); }
  bool isIdentity() const { return *this == kcXform(); }

 private:
  kcMatrix<2> m_;
  kcVector<2> t_;
};

inline kcXform<2> kcXform<2>::fromScalesAndRotations(const kcVector<2>& t, double xScale, double yScale,
                                                     kcRadian xRot, kcRadian yRot) {
  double cx = cos(xRot), sx = sin(xRot), cy = cos(yRot), sy = sin(yRot);
  return {kcMatrix<2>(xScale * cx, -yScale * sy, xScale * sx, yScale * cy), t};
}
