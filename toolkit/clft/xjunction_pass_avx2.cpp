// The X-junction fit's pixel kernel in AVX2 lanes (eight floats), compiled for that target
// here alone; xjunction_pass.cpp calls it only where the processor has AVX2. Every header
// comes before the target switch, so that no inline function of theirs is built for AVX2
// and shared with the rest of the library.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "toolkit/clft/xjunction_model.h"
#include "toolkit/clft/xjunction_pass.h"

#if KC_XJUNCTION_AVX2
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

#include "toolkit/clft/xjunction_pass_kernel.h"

namespace xjunction_detail {

namespace {

struct AvxLanes {
  static constexpr int N = 8;
  using F = __m256;
  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static F set1(float s) { return _mm256_set1_ps(s); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F div(F a, F b) { return _mm256_div_ps(a, b); }
  // Same result as the portable x > y ? x : y for non-NaN lanes.
  static F max(F a, F b) { return _mm256_max_ps(a, b); }
  static F abs(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
  static F ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  static F le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
  static F andb(F a, F b) { return _mm256_and_ps(a, b); }
  static F orb(F a, F b) { return _mm256_or_ps(a, b); }
  static F andnot(F m, F a) { return _mm256_andnot_ps(m, a); }
  static F select(F m, F a, F b) { return _mm256_or_ps(_mm256_and_ps(m, a), _mm256_andnot_ps(m, b)); }
  static void pow2Round(F t, F& n, F& scale) {
    const __m256i k = _mm256_cvtps_epi32(t);  // nearest, halves to even
    n = _mm256_cvtepi32_ps(k);
    scale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k, _mm256_set1_epi32(127)), 23));
  }
  static void store(float* p, F a) { _mm256_storeu_ps(p, a); }
};

}  // namespace

void kf_XJunctionKernelAvx2(const kc_XJunctionPixelView& px, const double* p, double radius, int params,
                          kc_XJunctionPassResult& out) {
  kf_PassOf<AvxLanes>(px, p, radius, params, out);
}

}  // namespace xjunction_detail

#pragma GCC pop_options
#endif
