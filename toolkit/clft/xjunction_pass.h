// Internal to the X-junction fit: one pass of the model over the window's pixels, giving
// the residual sum of squares, the normal matrix J^T J and J^T r (see xjunction.h for the
// model). This is the fit's pixel kernel, on the toolkit's lanes (toolkit/std/lanes.h):
// eight pixels at a time with AVX2 and FMA where the processor has them (two such vectors
// side by side), four with SSE2 elsewhere, each with a portable twin of its width that gives
// the same bits (the tests hold them against each other). The model's values and
// derivatives of a few hundred pixels are kept, then their products summed block by block
// in registers and flushed to double.
#pragma once

#include <vector>

#include "toolkit/clft/xjunction.h"
#include "toolkit/std/lanes.h"

namespace xjunction_detail {

// Parameter order of the fit, then the pass's fixed inputs: the curvature of each edge.
enum : int { kCx, kCy, kThA, kThB, kS, kM, kH, kGx, kGy, kParams, kKa = kParams, kKb, kPassInputs };
// The parameters without the illumination gradient.
inline constexpr int kBaseParams = kGx;

// The window's pixels relative to the disc centre, structure of arrays padded to a multiple
// of sixteen with weight 0. The arrays keep their size between uses (no allocation once
// warmed up); `count` pixels are valid, `padded` are read.
struct kc_XJunctionPixels {
  std::vector<float> x, y, v, w;
  int count = 0, padded = 0;
  // Room for n pixels and their padding; the pointers stay valid until the next reserve.
  void reserve(int n) {
    const std::size_t need = std::size_t(n) + 16;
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
    while (padded % 16 != 0) {
      x[padded] = y[padded] = v[padded] = w[padded] = 0.0f;
      ++padded;
    }
  }
};

// The arrays as the kernel reads them: `n` (a multiple of sixteen) pixels.
struct kc_XJunctionPixelView {
  const float *x, *y, *v, *w;
  int n;
};

struct kc_XJunctionPassResult {
  double cost = 0.0;
  int active = 0;                   // uncensored pixels
  double h[kParams][kParams] = {};  // J^T J, lower triangle (i >= j)
  double g[kParams] = {};           // J^T r
};

// One pass at p (kPassInputs values in the order above; c relative to the disc centre,
// gradient per radius, curvature 1/px), summing the normal equations of the first `params` parameters:
// kParams, kBaseParams or 0 (the cost and the count only; h and g stay 0).
void kf_XJunctionPass(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                      kc_XJunctionPassResult& out);
// The same on given lanes, for the tests: portable (4 and 8 wide), SSE2 (the portable 4
// where there is none) and AVX2 (the portable 8 where the processor lacks it).
void kf_XJunctionPassPortable(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                              kc_XJunctionPassResult& out);
void kf_XJunctionPassPortable8(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                               kc_XJunctionPassResult& out);
void kf_XJunctionPassSse2(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                          kc_XJunctionPassResult& out);
void kf_XJunctionPassAvx2(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                          kc_XJunctionPassResult& out);
// True when kf_XJunctionPass runs the AVX2 lanes.
bool kf_XJunctionHasAvx2();
#if KC_LANES_AVX2
// The AVX2 kernel (xjunction_pass_avx2.cpp); only for processors with AVX2.
void kf_XJunctionKernelAvx2(const kc_XJunctionPixelView& px, const double* p, double radius, int params,
                            kc_XJunctionPassResult& out);
#endif

// kf_FitXJunction with the portable pass of the given width, 4 or 8 (for the tests).
bool kf_FitXJunctionPortable(const kcPelBuffer_const<unsigned char>& image, const kc_XJunctionSeed& seed,
                             kc_XJunctionFit& fit, int width);
// kf_FitXJunction with every pixel of the disc through the kernel, none summed as a flat
// level (for the tests: the two must agree).
bool kf_FitXJunctionWholeDisc(const kcPelBuffer_const<unsigned char>& image, const kc_XJunctionSeed& seed,
                              kc_XJunctionFit& fit);

}  // namespace xjunction_detail
