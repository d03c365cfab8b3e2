// Floor and ceiling of a double as int, without a library call.
#pragma once

// For |x| < 2^31 (callers clamp or check first). The x86-64 baseline has no rounding
// instruction, so std::floor and std::ceil are calls into the maths library; a truncating
// conversion and one comparison give the same result inline.
inline int kfFloorInt(double x) {
  const int t = int(x);
  return t - (x < double(t) ? 1 : 0);
}
inline int kfCeilInt(double x) {
  const int t = int(x);
  return t + (x > double(t) ? 1 : 0);
}
