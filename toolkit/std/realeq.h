// Comparison of real values within an absolute tolerance.
#pragma once

#include <cmath>

#include "toolkit/std/vector.h"

// True when |a - b| <= tol. A NaN on either side is never equal to anything; two
// infinities of the same sign are equal.
inline bool kfRealEq(double a, double b, double tol = 1e-12) {
  if (a == b) return true;  // covers equal infinities
  return std::fabs(a - b) <= tol;
}

// Component-wise: both coordinates within tol.
inline bool kfRealEq(const kcVector<2>& a, const kcVector<2>& b, double tol = 1e-12) {
  return kfRealEq(a.x(), b.x(), tol) && kfRealEq(a.y(), b.y(), tol);
}
