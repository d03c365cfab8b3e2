// The 256-bit lanes (AVX2 with FMA) and the region their kernels are compiled in.
//
// AVX2 is beyond the x86-64 baseline the library is built for, so its code must only run
// after kf_LanesAvailable(keLanes::eAvx2) said yes, and no function the rest of the library
// shares may be compiled for it (the linker would keep one copy of an inline function for
// every caller). A kernel with AVX2 lanes is therefore written like this:
//
//   kernel.h          the kernel, templates over L in an anonymous namespace; includes nothing
//                     that its users have not included first
//   kernel.cpp        includes kernel.h and instantiates it for kc_PortableLanes,
//                     kc_FastLanes and kc_PortableLanes256
//   kernel_avx2.cpp   includes every header kernel.h needs and this one, then
//                       #if KC_LANES_AVX2
//                       KC_LANES_AVX2_BEGIN
//                       #include "kernel.h"
//                       void kf_KernelAvx2(...) { kernel<kc_Avx2Lanes>(...); }
//                       KC_LANES_AVX2_END
//                       #endif
//
// Every function defined between BEGIN and END is compiled for AVX2 (lambdas and the kernel's
// templates included); templates defined before BEGIN, such as the standard library's, keep
// the baseline even when instantiated inside. Nothing in the region is shared: the kernel has
// internal linkage and the entry point is called through a kc_LanesKernel only where the
// processor has AVX2. No command-line flag is involved, so the region works alike under GCC
// and clang and the rest of the translation unit stays at the baseline.
//
// kc_Avx2Lanes offers the operations of both widths (lanes.h): W = 8 floats, 32 bytes, and
// the histogram block in one register. Its functions are always inlined and compiled for
// AVX2: calling one from outside a region is a compile error, not a crash on an older
// processor.
#pragma once

#include "toolkit/std/lanes.h"

#if KC_LANES_AVX2
#include <immintrin.h>

#if defined(__clang__)
#define KC_LANES_AVX2_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define KC_LANES_AVX2_END _Pragma("clang attribute pop")
#else
#define KC_LANES_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define KC_LANES_AVX2_END _Pragma("GCC pop_options")
#endif

#define KC_AVX2_FN __attribute__((target("avx2,fma"), always_inline))

struct kc_Avx2Lanes {
  static constexpr int kFloats = 8, kBytes = 32;
  using F = __m256;
  using I = __m256i;
  using M = __m256;
  using B = __m256i;
  using H = __m256i;
  using Count = std::uint16_t;

  // ---- 8 floats ----
  KC_AVX2_FN static F load(const float* p) { return _mm256_loadu_ps(p); }
  KC_AVX2_FN static void store(float* p, F a) { _mm256_storeu_ps(p, a); }
  KC_AVX2_FN static F set1(float s) { return _mm256_set1_ps(s); }
  KC_AVX2_FN static F add(F a, F b) { return _mm256_add_ps(a, b); }
  KC_AVX2_FN static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  KC_AVX2_FN static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  KC_AVX2_FN static F div(F a, F b) { return _mm256_div_ps(a, b); }
  KC_AVX2_FN static F mulAdd(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }  // one rounding
  // ((0 + 4) + (2 + 6)) + ((1 + 5) + (3 + 7)), in double.
  KC_AVX2_FN static double sumDouble(F a) {
    const __m256d q = _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(a)),
                                    _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)));
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(q), _mm256_extractf128_pd(q, 1));
    return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
  }
  // Like minps / maxps: the second operand unless the first is smaller / larger.
  KC_AVX2_FN static F min(F a, F b) { return _mm256_min_ps(a, b); }
  KC_AVX2_FN static F max(F a, F b) { return _mm256_max_ps(a, b); }
  KC_AVX2_FN static F sqrt(F a) { return _mm256_sqrt_ps(a); }
  KC_AVX2_FN static F abs(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
  // Ordered and quiet: false for NaN lanes, as the portable comparisons.
  KC_AVX2_FN static M lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  KC_AVX2_FN static M le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
  KC_AVX2_FN static M ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  KC_AVX2_FN static M andM(M a, M b) { return _mm256_and_ps(a, b); }
  KC_AVX2_FN static M orM(M a, M b) { return _mm256_or_ps(a, b); }
  KC_AVX2_FN static F select(M m, F a, F b) {
    return _mm256_or_ps(_mm256_and_ps(m, a), _mm256_andnot_ps(m, b));
  }
  KC_AVX2_FN static F zeroWhere(M m, F a) { return _mm256_andnot_ps(m, a); }
  KC_AVX2_FN static I roundInt(F a) { return _mm256_cvtps_epi32(a); }
  KC_AVX2_FN static F toFloat(I a) { return _mm256_cvtepi32_ps(a); }
  KC_AVX2_FN static F pow2(I k) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k, _mm256_set1_epi32(127)), 23));
  }

  // ---- 32 bytes ----
  KC_AVX2_FN static B loadB(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const B*>(p));
  }
  KC_AVX2_FN static void storeB(std::uint8_t* p, B a) { _mm256_storeu_si256(reinterpret_cast<B*>(p), a); }
  KC_AVX2_FN static B set1B(std::uint8_t s) { return _mm256_set1_epi8(char(s)); }
  KC_AVX2_FN static B andB(B a, B b) { return _mm256_and_si256(a, b); }
  KC_AVX2_FN static B andNotB(B m, B b) { return _mm256_andnot_si256(m, b); }
  KC_AVX2_FN static B orB(B a, B b) { return _mm256_or_si256(a, b); }
  KC_AVX2_FN static B xorB(B a, B b) { return _mm256_xor_si256(a, b); }
  KC_AVX2_FN static B selectB(B m, B a, B b) {
    return _mm256_or_si256(_mm256_and_si256(m, a), _mm256_andnot_si256(m, b));
  }
  KC_AVX2_FN static B minB(B a, B b) { return _mm256_min_epu8(a, b); }
  KC_AVX2_FN static B maxB(B a, B b) { return _mm256_max_epu8(a, b); }
  KC_AVX2_FN static B eqB(B a, B b) { return _mm256_cmpeq_epi8(a, b); }
  // The byte interleaves work within 128-bit halves (bytes 0..7 and 16..23, 8..15 and
  // 24..31); the half swaps put the 16-bit values back in order.
  KC_AVX2_FN static void storeWideB(std::uint16_t* p, B lo, B hi) {
    const __m256i a = _mm256_unpacklo_epi8(lo, hi), b = _mm256_unpackhi_epi8(lo, hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 16), _mm256_permute2x128_si256(a, b, 0x31));
  }

  // ---- a histogram block: 16 counts in one register ----
  KC_AVX2_FN static H zeroH() { return _mm256_setzero_si256(); }
  KC_AVX2_FN static H loadH(const std::uint16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const H*>(p));
  }
  KC_AVX2_FN static void storeH(std::uint16_t* p, H a) { _mm256_storeu_si256(reinterpret_cast<H*>(p), a); }
  KC_AVX2_FN static H addH(H a, H b) { return _mm256_add_epi16(a, b); }
  KC_AVX2_FN static H subH(H a, H b) { return _mm256_sub_epi16(a, b); }
  // Within each 128-bit half by byte shifts, then the low half's total (its lane 7, spread
  // over a half by the shuffles) added to the high half.
  KC_AVX2_FN static H prefixH(H h) {
    H a = _mm256_add_epi16(h, _mm256_slli_si256(h, 2));
    a = _mm256_add_epi16(a, _mm256_slli_si256(a, 4));
    a = _mm256_add_epi16(a, _mm256_slli_si256(a, 8));
    H t = _mm256_shufflehi_epi16(a, 0xFF);
    t = _mm256_unpackhi_epi64(t, t);
    return _mm256_add_epi16(a, _mm256_permute2x128_si256(t, t, 0x08));  // low half zeroed
  }
  KC_AVX2_FN static std::uint32_t lastH(H a) {
    return std::uint32_t(std::uint16_t(_mm256_extract_epi16(a, 15)));
  }
  KC_AVX2_FN static int firstAtLeastH(H a, std::uint32_t need, std::uint32_t& before) {
    const H nd = _mm256_set1_epi16(short(need));
    const unsigned bits =
        unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_subs_epu16(nd, a), _mm256_setzero_si256())));
    const int i = std::countr_zero(bits) >> 1;
    alignas(32) std::uint16_t lanes[17];
    lanes[0] = 0;
    storeH(lanes + 1, a);
    before = lanes[i];
    return i;
  }
};

#undef KC_AVX2_FN
#endif
