#include "toolkit/thr/wgv.h"

#include <algorithm>
#include <cstddef>

#include "toolkit/std/exception.h"

template <class T>
void kf_ThresholdWGV(std::span<const T> h, kcThresholdWGVResult& result, int lo, int hi) {
  result = kcThresholdWGVResult();
  if (lo < 0 || hi < -1) throw kcBadArgument("kfThresholdWGV: bad bin range");
  if (h.empty()) return;
  const int last = int(h.size()) - 1;
  if (hi == -1 || hi > last) hi = last;
  if (lo > hi) throw kcBadArgument("kfThresholdWGV: the range starts past its end");

  std::uint64_t n = 0;
  double s = 0.0, ss = 0.0;
  for (int i = lo; i <= hi; ++i) {
    n += h[i];
    s += double(h[i]) * i;
    ss += double(h[i]) * i * i;
  }
  if (n == 0) return;
  const double N = double(n), mean = s / N;
  const double total = ss / N - mean * mean;
  // A histogram whose variance is only the rounding of ss / N - mean^2 (relative to the
  // squared mean) holds one value: it has no split.
  constexpr double kNoSpread = 1e-12;
  if (!(total > kNoSpread * (1.0 + mean * mean))) return;

  // Split at t: dark = [lo, t - 1], bright = [t, hi]. Cumulative values are exact integers in
  // double, so equal splits score bitwise equal.
  std::uint64_t w0 = 0;
  double s0 = 0.0, best = -1.0;
  int bestT = -1;
  for (int t = lo + 1; t <= hi; ++t) {
    w0 += h[t - 1];
    s0 += double(h[t - 1]) * (t - 1);
    const std::uint64_t w1 = n - w0;
    if (w0 == 0 || w1 == 0) continue;
    const double m0 = s0 / double(w0), m1 = (s - s0) / double(w1);
    const double between = double(w0) / N * (double(w1) / N) * (m0 - m1) * (m0 - m1);
    if (between > best) {
      best = between;
      bestT = t;
    }
  }
  if (bestT < 0) return;
  // Splits inside a run of empty bins are the same partition: take the middle.
  int end = bestT;
  while (end < hi && h[end] == 0) ++end;
  std::uint64_t d0 = 0;
  double ds0 = 0.0;
  for (int i = lo; i < bestT; ++i) {
    d0 += h[i];
    ds0 += double(h[i]) * i;
  }
  result.computed_ = true;
  result.threshold_ = (bestT + end + 1) / 2;
  result.score_ = std::min(1.0, best / total);
  result.darkMean_ = ds0 / double(d0);
  result.brightMean_ = (s - ds0) / double(n - d0);
}

void kfThresholdWGV(std::span<const std::uint32_t> histogram, kcThresholdWGVResult& result, int lo, int hi) {
  kf_ThresholdWGV(histogram, result, lo, hi);
}

void kfThresholdWGV(std::span<const unsigned long> histogram, kcThresholdWGVResult& result, int lo, int hi) {
  kf_ThresholdWGV(histogram, result, lo, hi);
}
