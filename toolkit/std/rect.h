// Rectangles: integer pixel rectangles, axis-aligned real rectangles and oriented
// (affine) rectangles.
#pragma once

#include <algorithm>
#include <cmath>

#include "toolkit/std/xform.h"

// A rectangle of whole pixels: pixels x .. x + width - 1, y .. y + height - 1.
class kcPelRect {
 public:
  constexpr kcPelRect() = default;
  constexpr kcPelRect(int x, int y, int width, int height) : x_(x), y_(y), w_(width), h_(height) {}
  constexpr int x() const { return x_; }
  constexpr int y() const { return y_; }
  constexpr int width() const { return w_; }
  constexpr int height() const { return h_; }
  constexpr int right() const { return x_ + w_; }   // one past the last column
  constexpr int bottom() const { return y_ + h_; }  // one past the last row
  constexpr bool isNull() const { return w_ <= 0 || h_ <= 0; }
  constexpr bool contains(int px, int py) const {
    return px >= x_ && py >= y_ && px < x_ + w_ && py < y_ + h_;
  }
  constexpr bool contains(const kcPelRect& r) const {
    return r.x_ >= x_ && r.y_ >= y_ && r.right() <= right() && r.bottom() <= bottom();
  }
  // Intersection; null (width or height 0) when the two do not overlap.
  constexpr kcPelRect intersect(const kcPelRect& r) const {
    int l = std::max(x_, r.x_), t = std::max(y_, r.y_);
    int rr = std::min(right(), r.right()), b = std::min(bottom(), r.bottom());
    if (rr <= l || b <= t) return {l, t, 0, 0};
    return {l, t, rr - l, b - t};
  }
  // Smallest rectangle holding both; a null rectangle does not count.
  constexpr kcPelRect unite(const kcPelRect& r) const {
    if (isNull()) return r;
    if (r.isNull()) return *this;
    int l = std::min(x_, r.x_), t = std::min(y_, r.y_);
    return {l, t, std::max(right(), r.right()) - l, std::max(bottom(), r.bottom()) - t};
  }
  constexpr bool operator==(const kcPelRect& o) const {
    return x_ == o.x_ && y_ == o.y_ && w_ == o.w_ && h_ == o.h_;
  }
  constexpr bool operator!=(const kcPelRect& o) const { return !(*this == o); }

 private:
  int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
};

// An axis-aligned rectangle [x, x + width] x [y, y + height].
template <class T>
class kcRectangle {
 public:
  constexpr kcRectangle() = default;
  constexpr kcRectangle(T x, T y, T width, T height) : x_(x), y_(y), w_(width), h_(height) {}
  constexpr kcRectangle(const kcVector<2>& ul, const kcVector<2>& size)
      : x_(ul.x()), y_(ul.y()), w_(size.x()), h_(size.y()) {}
  constexpr T x() const { return x_; }
  constexpr T y() const { return y_; }
  constexpr T width() const { return w_; }
  constexpr T height() const { return h_; }
  kcVector<2> ul() const { return {double(x_), double(y_)}; }
  kcVector<2> ur() const { return {double(x_ + w_), double(y_)}; }
  kcVector<2> lr() const { return {double(x_ + w_), double(y_ + h_)}; }
  kcVector<2> ll() const { return {double(x_), double(y_ + h_)}; }
  kcVector<2> size() const { return {double(w_), double(h_)}; }
  kcVector<2> center() const { return {x_ + w_ * 0.5, y_ + h_ * 0.5}; }
  // Degenerate: no area (a width or height that is not positive, or not a number).
  bool degen() const { return !(w_ > 0) || !(h_ > 0); }
  bool contains(const kcVector<2>& p) const {
    return p.x() >= x_ && p.x() <= x_ + w_ && p.y() >= y_ && p.y() <= y_ + h_;
  }
  // Intersection; degenerate when the two do not overlap.
  kcRectangle intersect(const kcRectangle& r) const {
    T l = std::max(x_, r.x_), t = std::max(y_, r.y_);
    T rr = std::min(x_ + w_, r.x_ + r.w_), b = std::min(y_ + h_, r.y_ + r.h_);
    return {l, t, rr - l, b - t};
  }
  // The point of the rectangle (boundary and inside) nearest to p.
  kcVector<2> nearestPoint(const kcVector<2>& p) const {
    return {std::clamp(p.x(), double(x_), double(x_ + w_)), std::clamp(p.y(), double(y_), double(y_ + h_))};
  }
  bool operator==(const kcRectangle& o) const { return x_ == o.x_ && y_ == o.y_ && w_ == o.w_ && h_ == o.h_; }

 private:
  T x_{}, y_{}, w_{}, h_{};
};

using kcRect = kcRectangle<double>;

// An oriented rectangle: the image of the unit square under an affine transform.
// cornerPo = map(0, 0), cornerPx = map(1, 0), cornerPy = map(0, 1), cornerPopp = map(1, 1).
class kcAffineRectangle {
 public:
  // The unit square.
  kcAffineRectangle() = default;
  explicit kcAffineRectangle(const kcXform<2>& unitSquareToRect) : x_(unitSquareToRect) {}
  // Centred at c with side lengths along its own x and y axes, the x axis turned by
  // xRotation and the y axis by a further skew from the perpendicular.
  kcAffineRectangle(const kcVector<2>& center, double xLength, double yLength, kcRadian xRotation,
                    kcRadian skew);
  // Spanned from the corner po along po -> px and po -> py.
  kcAffineRectangle(const kcVector<2>& po, const kcVector<2>& px, const kcVector<2>& py)
      : x_(kcMatrix<2>::fromColumns(px - po, py - po), po) {}

  const kcXform<2>& xform() const { return x_; }
  kcVector<2> cornerPo() const { return x_.mapPoint({0, 0}); }
  kcVector<2> cornerPx() const { return x_.mapPoint({1, 0}); }
  kcVector<2> cornerPy() const { return x_.mapPoint({0, 1}); }
  kcVector<2> cornerPopp() const { return x_.mapPoint({1, 1}); }
  kcVector<2> center() const { return x_.mapPoint({0.5, 0.5}); }
  double xLength() const { return x_.xScale(); }
  double yLength() const { return x_.yScale(); }
  kcRadian xRotation() const { return x_.xRotation(); }
  kcRadian yRotation() const { return x_.yRotation(); }
  // Degenerate: no area (parallel or null sides).
  bool degen() const { return x_.isSingular(); }
  // Whether p lies in the rectangle (boundary included). A degenerate one holds nothing.
  bool within(const kcVector<2>& p) const;
  // Moves the rectangle so that its centre lies at c.
  void center(const kcVector<2>& c) { x_.trans(x_.trans() + (c - center())); }
  // The rectangle mapped through an affine transform.
  kcAffineRectangle mapped(const kcXform<2>& t) const { return kcAffineRectangle(t * x_); }
  // The axis-aligned bounding box.
  kcRect boundingBox() const;
  bool operator==(const kcAffineRectangle& o) const { return x_ == o.x_; }

 private:
  kcXform<2> x_;
};

inline kcAffineRectangle::kcAffineRectangle(const kcVector<2>& c, double xLength, double yLength,
                                            kcRadian xRotation, kcRadian skew) {
  kcXform<2> x = kcXform<2>::fromScalesSkewRotation({}, xLength, yLength, skew, xRotation);
  // Place the centre: map(0.5, 0.5) == c.
  x.trans(c - x.mapVector({0.5, 0.5}));
  x_ = x;
}

inline bool kcAffineRectangle::within(const kcVector<2>& p) const {
  if (degen()) return false;
  kcVector<2> u = x_.inverse().mapPoint(p);
  constexpr double eps = 1e-12;
  return u.x() >= -eps && u.x() <= 1 + eps && u.y() >= -eps && u.y() <= 1 + eps;
}

inline kcRect kcAffineRectangle::boundingBox() const {
  kcVector<2> c[4] = {cornerPo(), cornerPx(), cornerPy(), cornerPopp()};
  double l = c[0].x(), r = l, t = c[0].y(), b = t;
  for (auto& p : c) {
    l = std::min(l, p.x());
    r = std::max(r, p.x());
    t = std::min(t, p.y());
    b = std::max(b, p.y());
  }
  return {l, t, r - l, b - t};
}
