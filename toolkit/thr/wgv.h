// Within-group-variance threshold: the split of a histogram into a dark and a bright
// class that minimises the variance within the classes (equivalently maximises the
// variance between them).
#pragma once

#include <cstdint>
#include <span>

class kcThresholdWGVResult {
 public:
  // False for a histogram range without counts or with a single occupied value.
  bool isComputed() const { return computed_; }
  // Between-class variance divided by the total variance of the range, in [0, 1]: near 1
  // for two narrow, well separated modes, near 0 for a histogram without structure.
  // 0 when not computed.
  double score() const { return score_; }
  // The first pel value of the bright class: pels >= threshold() are bright. -1 when not
  // computed.
  int threshold() const { return threshold_; }
  // Mean values of the two classes (0 when not computed).
  double darkMean() const { return darkMean_; }
  double brightMean() const { return brightMean_; }

 private:
  template <class T>
  friend void kf_ThresholdWGV(std::span<const T>, kcThresholdWGVResult&, int, int);
  bool computed_ = false;
  double score_ = 0.0;
  int threshold_ = -1;
  double darkMean_ = 0.0, brightMean_ = 0.0;
};

// Threshold over the bins lo .. hi (inclusive; hi = -1, or any hi past the last bin,
// means up to the last bin). Among equally good splits (a gap of empty bins between the
// classes) the threshold is the middle of the gap, rounded up. kcBadArgument for lo < 0,
// hi < -1 or lo past the resolved hi of a non-empty histogram.
void kfThresholdWGV(std::span<const std::uint32_t> histogram, kcThresholdWGVResult& result, int lo = 0,
                    int hi = -1);
void kfThresholdWGV(std::span<const unsigned long> histogram, kcThresholdWGVResult& result, int lo = 0,
                    int hi = -1);
