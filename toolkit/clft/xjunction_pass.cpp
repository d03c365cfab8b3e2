// The X-junction fit's pixel kernel (see xjunction_pass.h): the portable and SSE2 lanes and
// the choice between them and AVX2.
#include "toolkit/clft/xjunction_pass.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "toolkit/clft/xjunction_model.h"
#include "toolkit/clft/xjunction_pass_kernel.h"

namespace xjunction_detail {

namespace {

#if defined(__SSE2__)
struct SseLanes {
  static constexpr int N = 4;
  using F = __m128;
  static F load(const float* p) { return _mm_loadu_ps(p); }
  static F set1(float s) { return _mm_set1_ps(s); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F sub(F a, F b) { return _mm_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F div(F a, F b) { return _mm_div_ps(a, b); }
  // Same result as the portable x > y ? x : y for non-NaN lanes.
  static F max(F a, F b) { return _mm_max_ps(a, b); }
  static F abs(F a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
  static F ge(F a, F b) { return _mm_cmpge_ps(a, b); }
  static F le(F a, F b) { return _mm_cmple_ps(a, b); }
  static F andb(F a, F b) { return _mm_and_ps(a, b); }
  static F orb(F a, F b) { return _mm_or_ps(a, b); }
  static F andnot(F m, F a) { return _mm_andnot_ps(m, a); }
  static F select(F m, F a, F b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
  static void pow2Round(F t, F& n, F& scale) {
    const __m128i k = _mm_cvtps_epi32(t);  // nearest, halves to even
    n = _mm_cvtepi32_ps(k);
    scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(k, _mm_set1_epi32(127)), 23));
  }
  static void store(float* p, F a) { _mm_storeu_ps(p, a); }
};
#endif

kc_XJunctionPixelView kf_View(const kc_XJunctionPixels& px) {
  return {px.x.data(), px.y.data(), px.v.data(), px.w.data(), px.padded};
}

#if KC_XJUNCTION_AVX2
bool kf_HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void kf_XJunctionPass(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                      kc_XJunctionPassResult& out) {
#if KC_XJUNCTION_AVX2
  if (kf_HasAvx2()) {
    kf_XJunctionKernelAvx2(kf_View(px), p, radius, params, out);
    return;
  }
#endif
#if defined(__SSE2__)
  kf_PassOf<SseLanes>(kf_View(px), p, radius, params, out);
#else
  kf_PassOf<PortableLanes<4>>(kf_View(px), p, radius, params, out);
#endif
}

void kf_XJunctionPassPortable(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                              kc_XJunctionPassResult& out) {
  kf_PassOf<PortableLanes<4>>(kf_View(px), p, radius, params, out);
}

void kf_XJunctionPassSse2(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                          kc_XJunctionPassResult& out) {
#if defined(__SSE2__)
  kf_PassOf<SseLanes>(kf_View(px), p, radius, params, out);
#else
  kf_PassOf<PortableLanes<4>>(kf_View(px), p, radius, params, out);
#endif
}

void kf_XJunctionPassPortable8(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                               kc_XJunctionPassResult& out) {
  kf_PassOf<PortableLanes<8>>(kf_View(px), p, radius, params, out);
}

bool kf_XJunctionHasAvx2() {
#if KC_XJUNCTION_AVX2
  return kf_HasAvx2();
#else
  return false;
#endif
}

void kf_XJunctionPassAvx2(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                          kc_XJunctionPassResult& out) {
#if KC_XJUNCTION_AVX2
  if (kf_HasAvx2()) {
    kf_XJunctionKernelAvx2(kf_View(px), p, radius, params, out);
    return;
  }
#endif
  kf_PassOf<PortableLanes<8>>(kf_View(px), p, radius, params, out);
}

}  // namespace xjunction_detail
