/*
 * Formats numbers as text: the shortest round-trip form for doubles, or fixed-point with optional
 * zero trimming, with NaN and infinities spelled out.
 */
#include "toolkit/std/str.h"

#include <charconv>
#include <cmath>
#include <cstdio>

std::string kfStr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string kfStr(long v) { return std::to_string(v); }

std::string kfDbl(double v, int digits, bool trimZeros) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (digits < 0) digits = 0;
  if (digits > 17) digits = 17;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  std::string s(buf);
  // The point test keeps "100" from losing its integer zeros.
  if (trimZeros && s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // Trimming can leave "-0": for example, -0.001 at two digits gives "-0.00".
  if (s == "-0") s = "0";
  return s;
}
