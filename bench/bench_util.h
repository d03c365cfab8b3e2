// Timing and accuracy helpers for the comparison harnesses.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <vector>

#include "toolkit/std/vector.h"

// Median wall time in milliseconds of f over n runs (after one warm-up run).
inline double kfMedianMs(int n, const std::function<void()>& f) {
  f();
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Processor time of the calling thread in milliseconds.
inline double kfThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e3 * double(t.tv_sec) + 1e-6 * double(t.tv_nsec);
}

// Processor time of a over that of b (the calling thread's; both single-threaded), both run
// alternately n times (after one warm-up run each): the median of the n per-round ratios.
// Shared machines drift by tens of percent within seconds; timing the two in separate blocks
// lets that drift into the ratio, alternating (and thread time, which leaves out what other
// processes take) keeps it out. aMs and bMs receive the medians of the two times.
inline double kfInterleavedRatio(int n, const std::function<void()>& a, const std::function<void()>& b,
                                 double* aMs = nullptr, double* bMs = nullptr) {
  a();
  b();
  std::vector<double> ta, tb, ratio;
  auto time = [](const std::function<void()>& f) {
    const double t0 = kfThreadCpuMs();
    f();
    return kfThreadCpuMs() - t0;
  };
  for (int i = 0; i < n; ++i) {
    ta.push_back(time(a));
    tb.push_back(time(b));
    ratio.push_back(ta.back() / tb.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  if (aMs) *aMs = median(ta);
  if (bMs) *bMs = median(tb);
  return median(ratio);
}

struct kc_Accuracy {
  int matched = 0;
  double rms = 0, max = 0;
};

// Each found point is matched to the nearest truth point within `radius`; RMS and max of
// those distances.
inline kc_Accuracy kfAccuracy(const std::vector<kcVector<2>>& found, const std::vector<kcVector<2>>& truth,
                              double radius) {
  kc_Accuracy a;
  double sum = 0;
  for (const auto& p : found) {
    double best = 1e300;
    for (const auto& q : truth) best = std::min(best, (p - q).lengthSq());
    best = std::sqrt(best);
    if (best > radius) continue;
    ++a.matched;
    sum += best * best;
    a.max = std::max(a.max, best);
  }
  a.rms = a.matched ? std::sqrt(sum / a.matched) : NAN;
  return a;
}
