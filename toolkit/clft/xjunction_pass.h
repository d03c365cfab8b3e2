// Internal to the X-junction fit: one pass of the model over the window's pixels, giving
// the residual sum of squares, the normal matrix J^T J and J^T r (see xjunction.h for the
// model). This is the fit's pixel kernel: four pixels at a time in
// float lanes (SSE2, or a portable twin with plain arrays that gives the same bits; the tests
// hold the two against each other), sums flushed to double every few hundred pixels.
#pragma once

#include <vector>

#include "toolkit/clft/xjunction.h"

namespace xjunction_detail {

// Parameter order of the fit.
enum : int { kCx, kCy, kThA, kThB, kS, kM, kH, kGx, kGy, kParams };
// The parameters without the illumination gradient.
inline constexpr int kBaseParams = kGx;

// The window's pixels relative to the disc centre, structure of arrays padded to a multiple
// of four with weight 0. The arrays keep their size between uses (no allocation once
// warmed up); `count` pixels are valid, `padded` are read.
struct kc_XJunctionPixels {
  std::vector<float> x, y, v, w;
  int count = 0, padded = 0;
  // Room for n pixels and their padding; the pointers stay valid until the next reserve.
  void reserve(int n) {
    const std::size_t need = std::size_t(n) + 4;
    if (x.size() < need) {
      x.resize(need);
      y.resize(need);
      v.resize(need);
      w.resize(need);
    }
    count = padded = 0;
  }
  void push(float px, float py, float pv) {
    x[count] = px;
    y[count] = py;
    v[count] = pv;
    w[count] = 1.0f;
    ++count;
  }
  void pad() {
    padded = count;
    while (padded % 4 != 0) {
      x[padded] = y[padded] = v[padded] = w[padded] = 0.0f;
      ++padded;
    }
  }
};

struct kc_XJunctionPassResult {
  double cost = 0.0;
  int active = 0;                   // uncensored pixels
  double h[kParams][kParams] = {};  // J^T J, lower triangle (i >= j)
  double g[kParams] = {};           // J^T r
};

// One pass at parameters p (order above; c relative to the disc centre, gradient per
// radius), summing the normal equations of the first `params` parameters: kParams,
// kBaseParams or 0 (the cost and the count only; h and g stay 0).
void kf_XJunctionPass(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                      kc_XJunctionPassResult& out);
// The same with the portable lanes.
void kf_XJunctionPassPortable(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                              kc_XJunctionPassResult& out);

// kf_FitXJunction with the portable pass (for the tests).
bool kf_FitXJunctionPortable(const kcPelBuffer_const<unsigned char>& image, const kc_XJunctionSeed& seed,
                             kc_XJunctionFit& fit);

}  // namespace xjunction_detail
