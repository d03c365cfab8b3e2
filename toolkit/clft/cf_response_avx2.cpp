// The ring response kernel in AVX2 lanes (sixteen 16-bit integers in one register),
// compiled for that target here alone; kf_CfCornerResponse calls it only where the
// processor has AVX2. Every header comes before the target switch, so that no inline
// function of theirs is built for AVX2 and shared with the rest of the library.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "toolkit/clft/cf_response.h"

#if KC_CF_RESPONSE_AVX2
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

namespace {

struct Avx2Lanes {
  using W = __m256i;
  using B = __m128i;
  static B loadBytes(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static W widen(B a) { return _mm256_cvtepu8_epi16(a); }
  static W widenAbsDiff(B a, B b) { return widen(_mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a))); }
  static W add(W a, W b) { return _mm256_add_epi16(a, b); }
  static W sub(W a, W b) { return _mm256_sub_epi16(a, b); }
  static W abs(W a) { return _mm256_abs_epi16(a); }
  static W times5(W a) { return _mm256_add_epi16(_mm256_slli_epi16(a, 2), a); }
  static W times10(W a) { return _mm256_slli_epi16(times5(a), 1); }
  static W times16(W a) { return _mm256_slli_epi16(a, 4); }
  static W subSaturated(W a, W b) { return _mm256_subs_epi16(a, b); }
  static void store(std::int16_t* p, W a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a); }
};

#include "toolkit/clft/cf_response_kernel.h"

}  // namespace

void kf_CfCornerResponseAvx2(const kc_CfPlane& plane, kc_CfResponse& out) {
  kf_ResponseRows<Avx2Lanes>(plane, out);
}

#pragma GCC pop_options
#endif
