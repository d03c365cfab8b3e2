// Lines in the plane: segments, lines through a point, and lines in normal form.
#pragma once

#include <cmath>
#include <vector>

#include "toolkit/std/angle.h"
#include "toolkit/std/vector.h"

class kcLine;

// The segment from p1 to p2.
class kcLineSeg {
 public:
  kcLineSeg() = default;
  kcLineSeg(const kcVector<2>& p1, const kcVector<2>& p2) : p1_(p1), p2_(p2) {}
  const kcVector<2>& p1() const { return p1_; }
  const kcVector<2>& p2() const { return p2_; }
  void p1(const kcVector<2>& p) { p1_ = p; }
  void p2(const kcVector<2>& p) { p2_ = p; }
  double length() const { return (p2_ - p1_).length(); }
  kcVector<2> midpoint() const { return (p1_ + p2_) * 0.5; }
  // The infinite line through the segment (direction p1 -> p2).
  kcLine line() const;
  bool operator==(const kcLineSeg& o) const { return p1_ == o.p1_ && p2_ == o.p2_; }

 private:
  kcVector<2> p1_, p2_;
};

// The infinite line through a point with a direction (not necessarily of unit length).
class kcLine {
 public:
  kcLine() : dir_(1, 0) {}
  // From a direction and a point on the line.
  kcLine(const kcVector<2>& direction, const kcVector<2>& point) : dir_(direction), pt_(point) {}
  const kcVector<2>& direction() const { return dir_; }
  const kcVector<2>& point() const { return pt_; }
  // The intersection point; false when the lines are parallel (or a direction is null).
  bool intersect(const kcLine& o, kcVector<2>& at) const {
    double den = dir_.cross(o.dir_);
    if (den == 0.0 || !std::isfinite(den)) return false;
    double t = (o.pt_ - pt_).cross(o.dir_) / den;
    at = pt_ + dir_ * t;
    return at.isFinite();
  }
  // Distance of p from the line (direction must not be null).
  double distance(const kcVector<2>& p) const { return std::fabs(dir_.unit().cross(p - pt_)); }

 private:
  kcVector<2> dir_, pt_;
};

inline kcLine kcLineSeg::line() const { return kcLine(p2_ - p1_, p1_); }

// A line in normal form. With the direction angle a, the line holds the points p with
//     -sin(a) * p.x + cos(a) * p.y = d,
// i.e. it runs along (cos a, sin a), its unit normal is n = (-sin a, cos a) and d is the
// signed distance of the line from the origin along n. A least-squares intersection of
// such lines solves  cos(a) * y - sin(a) * x - d = 0  for every line.
class kcFLine {
 public:
  kcFLine() = default;
  // From the direction angle and the distance.
  kcFLine(kcRadian angle, double distance) : a_(angle), d_(distance), c_(cos(angle)), s_(sin(angle)) {}
  // Through a point with a direction angle.
  kcFLine(kcRadian angle, const kcVector<2>& point) : a_(angle), c_(cos(angle)), s_(sin(angle)) {
    d_ = -s_ * point.x() + c_ * point.y();
  }
  kcFLine(const kcDegree& angle, const kcVector<2>& point) : kcFLine(kcRadian(angle), point) {}

  kcRadian angle() const { return a_; }
  double distance() const { return d_; }
  double cosAngle() const { return c_; }
  double sinAngle() const { return s_; }
  kcVector<2> direction() const { return {c_, s_}; }
  kcVector<2> normal() const { return {-s_, c_}; }
  // Signed distance of p from the line (positive on the normal's side).
  double signedDistance(const kcVector<2>& p) const { return -s_ * p.x() + c_ * p.y() - d_; }
  // The point of the line nearest to the origin.
  kcVector<2> point() const { return normal() * d_; }
  // The intersection points with another line: one point, or none for parallel lines
  // (coincident lines included).
  std::vector<kcVector<2>> intersection(const kcFLine& o) const {
    // Solve  -s1 x + c1 y = d1,  -s2 x + c2 y = d2.
    double det = -s_ * o.c_ + c_ * o.s_;
    if (det == 0.0 || !std::isfinite(det)) return {};
    double x = (d_ * o.c_ - c_ * o.d_) / det;
    double y = (-s_ * o.d_ + o.s_ * d_) / det;
    kcVector<2> p(x, y);
    if (!p.isFinite()) return {};
    return {p};
  }

 private:
  kcRadian a_;
  double d_ = 0.0;
  double c_ = 1.0, s_ = 0.0;
};
