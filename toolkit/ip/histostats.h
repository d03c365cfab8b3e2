// Statistics of a histogram of pel values: bin i counts the pels of value i.
#pragma once

#include <cstdint>
#include <span>

class kcHistoStats {
 public:
  // From any number of bins (usually 256). An empty histogram (no counts) has count 0
  // and every statistic 0.
  explicit kcHistoStats(std::span<const std::uint32_t> histogram);
  explicit kcHistoStats(std::span<const unsigned long> histogram);

  // Number of pels counted.
  std::uint64_t count() const { return count_; }
  double mean() const { return mean_; }
  // Population variance (divided by the count).
  double variance() const { return variance_; }
  // The lower median: the smallest value v with at least (count + 1) / 2 pels at or below
  // v (integer division), i.e. the middle value of an odd count and the lower of the two
  // middle values of an even count.
  int median() const { return median_; }
  // The smallest and largest value with a count.
  int minimum() const { return min_; }
  int maximum() const { return max_; }

 private:
  template <class T>
  void compute(std::span<const T> h);
  std::uint64_t count_ = 0;
  double mean_ = 0.0, variance_ = 0.0;
  int median_ = 0, min_ = 0, max_ = 0;
};
