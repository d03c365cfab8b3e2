// Small fixed-size geometry values: 2-D vectors and 2x2 matrices.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

template <int N>
class kcVector;

// A point or displacement in the plane. Value type; default is (0, 0).
template <>
class kcVector<2> {
 public:
  constexpr kcVector() = default;
  constexpr kcVector(double x, double y) : x_(x), y_(y) {}

  constexpr double x() const { return x_; }
  constexpr double y() const { return y_; }
  void x(double v) { x_ = v; }
  void y(double v) { y_ = v; }
  double& operator[](int i) { return i == 0 ? x_ : y_; }
  constexpr double operator[](int i) const { return i == 0 ? x_ : y_; }

  constexpr kcVector operator+(const kcVector& o) const { return {x_ + o.x_, y_ + o.y_}; }
  constexpr kcVector operator-(const kcVector& o) const { return {x_ - o.x_, y_ - o.y_}; }
  constexpr kcVector operator-() const { return {-x_, -y_}; }
  constexpr kcVector operator*(double s) const { return {x_ * s, y_ * s}; }
  constexpr kcVector operator/(double s) const { return {x_ / s, y_ / s}; }
  kcVector& operator+=(const kcVector& o) {
    x_ += o.x_;
    y_ += o.y_;
    return *this;
  }
  kcVector& operator-=(const kcVector& o) {
    x_ -= o.x_;
    y_ -= o.y_;
    return *this;
  }
  kcVector& operator*=(double s) {
    x_ *= s;
    y_ *= s;
    return *this;
  }
  kcVector& operator/=(double s) {
    x_ /= s;
    y_ /= s;
    return *this;
  }
  constexpr bool operator==(const kcVector& o) const { return x_ == o.x_ && y_ == o.y_; }
  constexpr bool operator!=(const kcVector& o) const { return !(*this == o); }

  constexpr double dot(const kcVector& o) const { return x_ * o.x_ + y_ * o.y_; }
  // z component of the 3-D cross product: positive when o turns counter-clockwise
  // from *this in a y-up frame (clockwise on screen, where y grows downwards).
  constexpr double cross(const kcVector& o) const { return x_ * o.y_ - y_ * o.x_; }
  // sqrt of the squared length: several times faster than hypot, and overflow needs
  // coordinates beyond 1e154.
  double length() const { return std::sqrt(x_ * x_ + y_ * y_); }
  constexpr double lengthSq() const { return x_ * x_ + y_ * y_; }
  bool isNull() const { return x_ == 0.0 && y_ == 0.0; }
  // Unit vector in the same direction; the null vector stays null.
  kcVector unit() const {
    double l = length();
    return l > 0.0 ? kcVector(x_ / l, y_ / l) : kcVector();
  }
  // Angle of the vector from the x axis, in radians, in (-pi, pi].
  double angle() const { return std::atan2(y_, x_); }
  // Vector of the given length at the given angle (radians).
  static kcVector polar(double length, double angleRad) {
    return {length * std::cos(angleRad), length * std::sin(angleRad)};
  }
  bool isFinite() const { return std::isfinite(x_) && std::isfinite(y_); }

 private:
  double x_ = 0.0;
  double y_ = 0.0;
};

inline constexpr kcVector<2> operator*(double s, const kcVector<2>& v) { return v * s; }

template <int N>
class kcMatrix;

// 2x2 matrix, row-major. The default is the identity.
// kcMatrix<2>(a, b, c, d) is  | a b |
//                             | c d |
template <>
class kcMatrix<2> {
 public:
  constexpr kcMatrix() = default;
  constexpr kcMatrix(double a, double b, double c, double d) : m_{a, b, c, d} {}
  static constexpr kcMatrix fromColumns(const kcVector<2>& c0, const kcVector<2>& c1) {
    return {c0.x(), c1.x(), c0.y(), c1.y()};
  }
  static constexpr kcMatrix zero() { return {0.0, 0.0, 0.0, 0.0}; }

  constexpr double element(int r, int c) const { return m_[r * 2 + c]; }
  void element(int r, int c, double v) { m_[r * 2 + c] = v; }
  constexpr kcVector<2> column(int c) const { return {m_[c], m_[2 + c]}; }
  constexpr double determinant() const { return m_[0] * m_[3] - m_[1] * m_[2]; }
  // Inverse; a singular matrix gives non-finite elements (test isSingular first).
  constexpr kcMatrix inverse() const {
    double det = determinant();
    return {m_[3] / det, -m_[1] / det, -m_[2] / det, m_[0] / det};
  }
  constexpr kcMatrix transpose() const { return {m_[0], m_[2], m_[1], m_[3]}; }
  constexpr kcMatrix operator*(const kcMatrix& o) const {
    return {m_[0] * o.m_[0] + m_[1] * o.m_[2], m_[0] * o.m_[1] + m_[1] * o.m_[3],
            m_[2] * o.m_[0] + m_[3] * o.m_[2], m_[2] * o.m_[1] + m_[3] * o.m_[3]};
  }
  constexpr kcVector<2> operator*(const kcVector<2>& v) const {
    return {m_[0] * v.x() + m_[1] * v.y(), m_[2] * v.x() + m_[3] * v.y()};
  }
  constexpr kcMatrix operator*(double s) const { return {m_[0] * s, m_[1] * s, m_[2] * s, m_[3] * s}; }
  constexpr bool operator==(const kcMatrix& o) const {
    return m_[0] == o.m_[0] && m_[1] == o.m_[1] && m_[2] == o.m_[2] && m_[3] == o.m_[3];
  }
  constexpr bool operator!=(const kcMatrix& o) const { return !(*this == o); }
  // Singular: zero or non-finite determinant, or a determinant negligible against
  // the size of the elements (columns parallel to double precision).
  bool isSingular() const {
    double det = determinant();
    double scale = std::fabs(m_[0]) + std::fabs(m_[1]) + std::fabs(m_[2]) + std::fabs(m_[3]);
    if (!std::isfinite(det) || det == 0.0) return true;
    return std::fabs(det) <= 1e-14 * scale * scale;
  }

 private:
  double m_[4] = {1.0, 0.0, 0.0, 1.0};
};
