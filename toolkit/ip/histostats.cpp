/*
 * Computes the statistics in two passes over the bins: the first sums the counts and the
 * value-weighted counts for the mean; the second skips empty bins, sums squared deviations from
 * that mean and finds the minimum, maximum and lower median by a running count.
 */
#include "toolkit/ip/histostats.h"

#include <cstddef>

kcHistoStats::kcHistoStats(std::span<const std::uint32_t> histogram) { compute(histogram); }
kcHistoStats::kcHistoStats(std::span<const unsigned long> histogram) { compute(histogram); }

template <class T>
void kcHistoStats::compute(std::span<const T> h) {
  double sum = 0.0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    count_ += h[i];
    sum += double(h[i]) * double(i);
  }
  if (count_ == 0) return;
  mean_ = sum / double(count_);
  double ss = 0.0;
  // Example: count 5 gives need 3, the third pel; count 4 gives need 2, the lower middle one.
  const std::uint64_t need = (count_ + 1) / 2;
  std::uint64_t cum = 0;
  bool haveMin = false, haveMedian = false;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] == 0) continue;
    const double d = double(i) - mean_;
    ss += double(h[i]) * d * d;
    if (!haveMin) {
      min_ = int(i);
      haveMin = true;
    }
    max_ = int(i);
    cum += h[i];
    if (!haveMedian && cum >= need) {
      median_ = int(i);
      haveMedian = true;
    }
  }
  variance_ = ss / double(count_);
}
