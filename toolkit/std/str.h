// Number formatting for messages and diagnostics text.
#pragma once

#include <string>

// Shortest text that reads back to the same double ("0.1", "2", "1e-07", "inf", "nan").
std::string kfStr(double v);
std::string kfStr(long v);
inline std::string kfStr(int v) { return kfStr(static_cast<long>(v)); }
inline std::string kfStr(unsigned v) { return kfStr(static_cast<long>(v)); }
inline std::string kfStr(unsigned long v) { return kfStr(static_cast<long>(v)); }
// Fixed-point text with the given number of digits after the point. With trimZeros,
// trailing zeros after the point (and a bare point) are dropped.
std::string kfDbl(double v, int digits, bool trimZeros);
