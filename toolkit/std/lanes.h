// Lanes: the one way pixel kernels use vector instructions.
//
// A kernel is a template over a lanes type L and calls only L's static functions on L's
// value types. There is one interface per register width, and each has a portable twin:
//
//   128 bits  kc_Sse2Lanes  (SSE2, the x86-64 baseline)     twin kc_PortableLanes
//   256 bits  kc_Avx2Lanes  (AVX2 + FMA, lanes_avx2.h)     twin kc_PortableLanes256
//
// kc_FastLanes is the 128-bit type a build runs: SSE2 where the compiler targets it, the
// portable lanes elsewhere. It is a type of its own in both cases, so a kernel can always be
// instantiated for kc_FastLanes and kc_PortableLanes side by side. AVX2 is not part of the
// x86-64 baseline: its kernels are compiled in a region of their own and chosen at run time
// (keLanes and kc_LanesKernel below; how to write one is in lanes_avx2.h).
//
// Every operation is exact per lane in all of them: integer operations wrap or saturate as
// named, float operations are single IEEE operations (correctly rounded division and square
// root, conversions under the default rounding mode). The one multiply-add, mulAdd(a, b, c)
// = a b + c, is fused (rounded once) in the 256-bit types, whose processors all have it,
// and rounded twice in the 128-bit ones; each twin does the same as its vector type. So a
// vector type and its twin give identical bits for identical inputs, whatever the kernel
// does with them; the tests hold every operation and every kernel against its twin. (A
// build that lets the compiler fuse a multiplication and an addition on its own breaks the
// twins: GCC does so by default in C++ wherever the target has FMA, the AVX2 regions
// included, so the project builds with -ffp-contract=off; code that includes these headers
// from another build needs the same flag.)
//
// Value types (W = kFloats: 4 in the 128-bit types, 8 in the 256-bit ones):
//   F  W floats                 I  W signed 32-bit integers     M  a mask of W float lanes
//   B  4W bytes (kBytes; unsigned; byte masks are bytes of 0xFF or 0)
//   H  16 counts of a histogram block, 16-bit (Count), wrapping: the same 16 lanes in every
//      width (two registers of 128 bits, one of 256)
// and in the 128-bit types only:
//   U  4 unsigned 32-bit integers   S  8 signed 16-bit integers (wrapping)
//   C  a counter that sums bytes (its total is exact up to 2^64)
// Byte masks (from the comparisons) are B values with every bit of a lane set or clear,
// so they combine with andB / orB and pick with selectB; maskB gathers their top bits.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Whether this build has the AVX2 lanes: x86-64 under GCC or clang, whose function target
// attributes let one translation unit hold code for a processor beyond the build's target.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KC_LANES_AVX2 1
#else
#define KC_LANES_AVX2 0
#endif

// ---- Portable lanes ----

// The operations on a histogram block (H) of 16 counts of type T. With 16-bit counts they
// are every portable lanes type's; with 32-bit counts they serve histograms whose counts
// pass 65535, which no vector lanes offer.
template <class T>
struct kc_PortableCounts {
  using Count = T;
  struct H {
    T v[16];
  };
  static H zeroH() { return H{}; }
  // 16 counts of 16 bits.
  static H loadH(const std::uint16_t* p) {
    H r;
    for (int i = 0; i < 16; ++i) r.v[i] = T(p[i]);
    return r;
  }
  static void storeH(T* p, H a) { std::memcpy(p, a.v, sizeof a.v); }
  static H addH(H a, H b) {
    for (int i = 0; i < 16; ++i) a.v[i] = T(a.v[i] + b.v[i]);
    return a;
  }
  static H subH(H a, H b) {
    for (int i = 0; i < 16; ++i) a.v[i] = T(a.v[i] - b.v[i]);
    return a;
  }
  // Running sums: lane i is a's lanes 0 .. i added up.
  static H prefixH(H a) {
    for (int i = 1; i < 16; ++i) a.v[i] = T(a.v[i] + a.v[i - 1]);
    return a;
  }
  // Lane 15 (the total, after prefixH).
  static std::uint32_t lastH(H a) { return a.v[15]; }
  // The first lane whose count is at least need (need not above Count's largest value), 16
  // when there is none; lane i - 1's count (0 for the first lane) in before. On running
  // sums: the bin at which a rank is reached, and the count below that bin.
  static int firstAtLeastH(H a, std::uint32_t need, std::uint32_t& before) {
    int i = 0;
    while (i < 16 && a.v[i] < need) ++i;
    before = i ? a.v[i - 1] : 0;
    return i;
  }
};

// The operations of both widths, on W floats and 4W bytes.
template <int W>
struct kc_PortableLanesOf : kc_PortableCounts<std::uint16_t> {
  static constexpr int kFloats = W, kBytes = 4 * W;
  struct F {
    float v[W];
  };
  struct I {
    std::int32_t v[W];
  };
  struct M {
    bool v[W];
  };
  struct B {
    std::uint8_t v[4 * W];
  };

  // ---- W floats ----
  template <class Op>
  static F map(F a, F b, Op op) {
    F r;
    for (int i = 0; i < W; ++i) r.v[i] = op(a.v[i], b.v[i]);
    return r;
  }
  static F load(const float* p) {
    F r;
    std::memcpy(r.v, p, sizeof r.v);
    return r;
  }
  static void store(float* p, F a) { std::memcpy(p, a.v, sizeof a.v); }
  static F set1(float s) {
    F r;
    for (int i = 0; i < W; ++i) r.v[i] = s;
    return r;
  }
  static F add(F a, F b) {
    return map(a, b, [](float x, float y) { return x + y; });
  }
  static F sub(F a, F b) {
    return map(a, b, [](float x, float y) { return x - y; });
  }
  static F mul(F a, F b) {
    return map(a, b, [](float x, float y) { return x * y; });
  }
  static F div(F a, F b) {
    return map(a, b, [](float x, float y) { return x / y; });
  }
  // The lanes' sum in double, pairwise in a fixed order: (0 + 2) + (1 + 3) at 4 lanes,
  // ((0 + 4) + (2 + 6)) + ((1 + 5) + (3 + 7)) at 8 (the order the vector types add in).
  static double sumDouble(F a) {
    double h[W / 2];
    for (int i = 0; i < W / 2; ++i) h[i] = double(a.v[i]) + double(a.v[i + W / 2]);
    if constexpr (W == 8) return (h[0] + h[2]) + (h[1] + h[3]);
    return h[0] + h[1];
  }
  // a b + c: rounded once at 8 lanes (the AVX2 twin's), twice at 4 (the SSE2 twin's).
  static F mulAdd(F a, F b, F c) {
    F r;
    for (int i = 0; i < W; ++i) {
      if constexpr (W == 8) {
        r.v[i] = std::fma(a.v[i], b.v[i], c.v[i]);
      } else {
        const float product = a.v[i] * b.v[i];
        r.v[i] = product + c.v[i];
      }
    }
    return r;
  }
  static F min(F a, F b) {
    return map(a, b, [](float x, float y) { return x < y ? x : y; });
  }
  static F max(F a, F b) {
    return map(a, b, [](float x, float y) { return x > y ? x : y; });
  }
  static F sqrt(F a) {
    return map(a, a, [](float x, float) { return std::sqrt(x); });
  }
  static F abs(F a) {
    return map(a, a, [](float x, float) { return std::fabs(x); });
  }
  // Ordered comparisons: false where either lane is NaN.
  template <class Op>
  static M compare(F a, F b, Op op) {
    M r;
    for (int i = 0; i < W; ++i) r.v[i] = op(a.v[i], b.v[i]);
    return r;
  }
  static M lt(F a, F b) {
    return compare(a, b, [](float x, float y) { return x < y; });
  }
  static M le(F a, F b) {
    return compare(a, b, [](float x, float y) { return x <= y; });
  }
  static M ge(F a, F b) {
    return compare(a, b, [](float x, float y) { return x >= y; });
  }
  static M andM(M a, M b) {
    for (int i = 0; i < W; ++i) a.v[i] = a.v[i] && b.v[i];
    return a;
  }
  static M orM(M a, M b) {
    for (int i = 0; i < W; ++i) a.v[i] = a.v[i] || b.v[i];
    return a;
  }
  // a where the mask is set, b elsewhere.
  static F select(M m, F a, F b) {
    F r;
    for (int i = 0; i < W; ++i) r.v[i] = m.v[i] ? a.v[i] : b.v[i];
    return r;
  }
  // +0 where the mask is set, a elsewhere.
  static F zeroWhere(M m, F a) {
    for (int i = 0; i < W; ++i) a.v[i] = m.v[i] ? 0.0f : a.v[i];
    return a;
  }
  // Nearest integer, halves to even (the default rounding mode); a within the int range.
  static I roundInt(F a) {
    I r;
    for (int i = 0; i < W; ++i) r.v[i] = std::int32_t(std::nearbyint(a.v[i]));
    return r;
  }
  static F toFloat(I a) {
    F r;
    for (int i = 0; i < W; ++i) r.v[i] = float(a.v[i]);
    return r;
  }
  // 2^k exactly, for k in [-126, 127] (the normal floats).
  static F pow2(I k) {
    F r;
    for (int i = 0; i < W; ++i) r.v[i] = std::bit_cast<float>(std::uint32_t(k.v[i] + 127) << 23);
    return r;
  }

  // ---- 4W bytes ----
  template <class Op>
  static B mapB(B a, B b, Op op) {
    B r;
    for (int i = 0; i < kBytes; ++i) r.v[i] = std::uint8_t(op(a.v[i], b.v[i]));
    return r;
  }
  static B loadB(const std::uint8_t* p) {
    B r;
    std::memcpy(r.v, p, kBytes);
    return r;
  }
  static void storeB(std::uint8_t* p, B a) { std::memcpy(p, a.v, kBytes); }
  static B set1B(std::uint8_t s) {
    B r;
    std::memset(r.v, s, kBytes);
    return r;
  }
  static B andB(B a, B b) {
    return mapB(a, b, [](unsigned x, unsigned y) { return x & y; });
  }
  // b where the mask m is clear, 0 where it is set (bit by bit: ~m & b).
  static B andNotB(B m, B b) {
    return mapB(m, b, [](unsigned x, unsigned y) { return ~x & y; });
  }
  static B orB(B a, B b) {
    return mapB(a, b, [](unsigned x, unsigned y) { return x | y; });
  }
  static B xorB(B a, B b) {
    return mapB(a, b, [](unsigned x, unsigned y) { return x ^ y; });
  }
  // a where the mask is set, b elsewhere (bit by bit).
  static B selectB(B m, B a, B b) {
    B r;
    for (int i = 0; i < kBytes; ++i) r.v[i] = std::uint8_t((m.v[i] & a.v[i]) | (~m.v[i] & b.v[i]));
    return r;
  }
  static B minB(B a, B b) {
    return mapB(a, b, [](unsigned x, unsigned y) { return x < y ? x : y; });
  }
  static B maxB(B a, B b) {
    return mapB(a, b, [](unsigned x, unsigned y) { return x > y ? x : y; });
  }
  static B eqB(B a, B b) {
    return mapB(a, b, [](unsigned x, unsigned y) { return x == y ? 255 : 0; });
  }
  // kBytes 16-bit values to p: value i has lo's byte i as its low byte, hi's as its high.
  static void storeWideB(std::uint16_t* p, B lo, B hi) {
    for (int i = 0; i < kBytes; ++i) p[i] = std::uint16_t(lo.v[i] | hi.v[i] << 8);
  }
};

// The portable twin of the 128-bit lanes: the operations of both widths and those below.
struct kc_PortableLanes : kc_PortableLanesOf<4> {
  struct U {
    std::uint32_t v[4];
  };
  struct S {
    std::int16_t v[8];
  };
  using C = std::uint64_t;

  // ---- 4 floats ----
  // a truncated, negated where s has its sign bit set (-0 included); then the low 8 bits.
  static I truncNegByte(F a, F s) {
    I r;
    for (int i = 0; i < 4; ++i) {
      const std::int32_t t = std::int32_t(a.v[i]);
      r.v[i] = (std::bit_cast<std::int32_t>(s.v[i]) < 0 ? -t : t) & 255;
    }
    return r;
  }
  // Four lanes each of a, b, c, d (all in [0, 255]) as 16 bytes.
  static void storeBytes(std::uint8_t* p, I a, I b, I c, I d) {
    for (int i = 0; i < 4; ++i) {
      p[i] = std::uint8_t(a.v[i]);
      p[4 + i] = std::uint8_t(b.v[i]);
      p[8 + i] = std::uint8_t(c.v[i]);
      p[12 + i] = std::uint8_t(d.v[i]);
    }
  }
  // 16 bytes to 16 floats.
  static void bytesToFloat(const std::uint8_t* p, float* out) {
    for (int i = 0; i < 16; ++i) out[i] = float(p[i]);
  }
  // Bit i set where lane i of m is at least t and above 0.
  static unsigned candidates(F m, F t) {
    unsigned bits = 0;
    for (int i = 0; i < 4; ++i) bits |= unsigned(m.v[i] >= t.v[i] && m.v[i] > 0.0f) << i;
    return bits;
  }
  // Bit i set where p[i] >= level, for 16 bytes.
  static unsigned bytesAtLeast(const std::uint8_t* p, std::uint8_t level) {
    unsigned bits = 0;
    for (int i = 0; i < 16; ++i) bits |= unsigned(p[i] >= level) << i;
    return bits;
  }

  // ---- 16 bytes ----
  // Bytes 0 .. 7 from lo, 8 .. 15 from hi (little-endian order within each).
  static B fromU64(std::uint64_t lo, std::uint64_t hi) {
    B r;
    for (int i = 0; i < 8; ++i) {
      r.v[i] = std::uint8_t(lo >> (8 * i));
      r.v[8 + i] = std::uint8_t(hi >> (8 * i));
    }
    return r;
  }
  // Byte 0 is first, byte k is a's byte k - 1: the bytes move up by one.
  static B shiftInB(B a, std::uint8_t first) {
    B r;
    r.v[0] = first;
    for (int i = 1; i < 16; ++i) r.v[i] = a.v[i - 1];
    return r;
  }
  // Wrapping subtraction and saturating (at 255) addition.
  static B subB(B a, B b) {
    return mapB(a, b, [](unsigned x, unsigned y) { return x - y; });
  }
  static B addsB(B a, B b) {
    return mapB(a, b, [](unsigned x, unsigned y) { return x + y > 255 ? 255 : x + y; });
  }
  // min(a^2, 255) per byte.
  static B squareSatB(B a) {
    return mapB(a, a, [](unsigned x, unsigned) { return x * x > 255 ? 255 : x * x; });
  }
  // trunc(scale sqrt(a) + 0.5) per byte, in floats, saturated at 255 (0 <= scale < 2^26).
  static B roundScaledSqrtB(B a, float scale) {
    B r;
    for (int i = 0; i < 16; ++i) {
      const float s = std::sqrt(float(a.v[i])) * scale + 0.5f;
      r.v[i] = s >= 255.0f ? 255 : std::uint8_t(std::int32_t(s));
    }
    return r;
  }
  // The top bit of every byte: bit i of the result is byte i's.
  static unsigned maskB(B a) {
    unsigned bits = 0;
    for (int i = 0; i < 16; ++i) bits |= unsigned(a.v[i] >> 7) << i;
    return bits;
  }
  static C zeroC() { return 0; }
  // The counter plus the sum of a's 16 bytes.
  static C addBytesC(C c, B a) {
    unsigned s = 0;
    for (int i = 0; i < 16; ++i) s += a.v[i];
    return c + s;
  }
  static std::uint64_t totalC(C c) { return c; }

  // ---- 8 signed 16-bit integers ----
  // Bytes 0 .. 7 (lo) or 8 .. 15 (hi), zero-extended.
  static S widenLoB(B a) {
    S r;
    for (int i = 0; i < 8; ++i) r.v[i] = std::int16_t(a.v[i]);
    return r;
  }
  static S widenHiB(B a) {
    S r;
    for (int i = 0; i < 8; ++i) r.v[i] = std::int16_t(a.v[8 + i]);
    return r;
  }
  static S set1S(std::int16_t s) { return {{s, s, s, s, s, s, s, s}}; }
  static S addS(S a, S b) {
    for (int i = 0; i < 8; ++i) a.v[i] = std::int16_t(std::uint16_t(a.v[i]) + std::uint16_t(b.v[i]));
    return a;
  }
  static S subS(S a, S b) {
    for (int i = 0; i < 8; ++i) a.v[i] = std::int16_t(std::uint16_t(a.v[i]) - std::uint16_t(b.v[i]));
    return a;
  }
  // Each lane clamped to [0, 255], lo's lanes as bytes 0 .. 7 and hi's as 8 .. 15.
  static B packSatB(S lo, S hi) {
    B r;
    for (int i = 0; i < 8; ++i) {
      r.v[i] = std::uint8_t(lo.v[i] < 0 ? 0 : lo.v[i] > 255 ? 255 : lo.v[i]);
      r.v[8 + i] = std::uint8_t(hi.v[i] < 0 ? 0 : hi.v[i] > 255 ? 255 : hi.v[i]);
    }
    return r;
  }

  // ---- 4 unsigned 32-bit integers ----
  static U loadU(const std::uint32_t* p) {
    U r;
    std::memcpy(r.v, p, sizeof r.v);
    return r;
  }
  static void storeU(std::uint32_t* p, U a) { std::memcpy(p, a.v, sizeof a.v); }
  static U set1U(std::uint32_t s) { return {{s, s, s, s}}; }
  static U andU(U a, U b) { return {{a.v[0] & b.v[0], a.v[1] & b.v[1], a.v[2] & b.v[2], a.v[3] & b.v[3]}}; }
  static U eqU(U a, U b) {
    U r;
    for (int i = 0; i < 4; ++i) r.v[i] = a.v[i] == b.v[i] ? 0xFFFFFFFFu : 0u;
    return r;
  }
  // Unsigned a > b.
  static U gtU(U a, U b) {
    U r;
    for (int i = 0; i < 4; ++i) r.v[i] = a.v[i] > b.v[i] ? 0xFFFFFFFFu : 0u;
    return r;
  }
  // Whether every lane of a mask is set.
  static bool allU(U m) { return (m.v[0] & m.v[1] & m.v[2] & m.v[3]) == 0xFFFFFFFFu; }
  // Four masks of 4 lanes as 16 byte masks, a's lanes first.
  static B packMasksU(U a, U b, U c, U d) {
    const U* m[4] = {&a, &b, &c, &d};
    B r;
    for (int i = 0; i < 16; ++i) r.v[i] = m[i / 4]->v[i % 4] ? 0xFF : 0;
    return r;
  }
};

// The portable twin of kc_Avx2Lanes: the operations of both widths on 8 floats and 32 bytes.
struct kc_PortableLanes256 : kc_PortableLanesOf<8> {};

// ---- SSE2 lanes ----

#if defined(__SSE2__)
struct kc_Sse2Lanes {
  static constexpr int kFloats = 4, kBytes = 16;
  using F = __m128;
  using I = __m128i;
  using M = __m128;
  using B = __m128i;
  using U = __m128i;
  using S = __m128i;
  using C = __m128i;
  using Count = std::uint16_t;
  struct H {
    __m128i lo, hi;  // counts 0 .. 7 and 8 .. 15
  };

  // ---- 4 floats ----
  static F load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, F a) { _mm_storeu_ps(p, a); }
  static F set1(float s) { return _mm_set1_ps(s); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F sub(F a, F b) { return _mm_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F div(F a, F b) { return _mm_div_ps(a, b); }
  static F mulAdd(F a, F b, F c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }  // two roundings
  static double sumDouble(F a) {                                              // (0 + 2) + (1 + 3)
    const __m128d h = _mm_add_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(_mm_movehl_ps(a, a)));
    return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
  }
  // minps / maxps return the second operand when the first is not smaller / larger: the
  // same as the portable x < y ? x : y.
  static F min(F a, F b) { return _mm_min_ps(a, b); }
  static F max(F a, F b) { return _mm_max_ps(a, b); }
  static F sqrt(F a) { return _mm_sqrt_ps(a); }
  static F abs(F a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
  static M lt(F a, F b) { return _mm_cmplt_ps(a, b); }
  static M le(F a, F b) { return _mm_cmple_ps(a, b); }
  static M ge(F a, F b) { return _mm_cmpge_ps(a, b); }
  static M andM(M a, M b) { return _mm_and_ps(a, b); }
  static M orM(M a, M b) { return _mm_or_ps(a, b); }
  static F select(M m, F a, F b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
  static F zeroWhere(M m, F a) { return _mm_andnot_ps(m, a); }
  static I roundInt(F a) { return _mm_cvtps_epi32(a); }
  static F toFloat(I a) { return _mm_cvtepi32_ps(a); }
  static F pow2(I k) { return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(k, _mm_set1_epi32(127)), 23)); }
  static I truncNegByte(F a, F s) {
    const I t = _mm_cvttps_epi32(a);
    const I neg = _mm_srai_epi32(_mm_castps_si128(s), 31);  // -1 where the sign bit is set
    return _mm_and_si128(_mm_sub_epi32(_mm_xor_si128(t, neg), neg), _mm_set1_epi32(255));
  }
  static void storeBytes(std::uint8_t* p, I a, I b, I c, I d) {
    _mm_storeu_si128(reinterpret_cast<I*>(p), _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
  }
  static void bytesToFloat(const std::uint8_t* p, float* out) {
    const I zero = _mm_setzero_si128();
    const I v = _mm_loadu_si128(reinterpret_cast<const I*>(p));
    const I lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    _mm_storeu_ps(out, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
    _mm_storeu_ps(out + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
    _mm_storeu_ps(out + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
    _mm_storeu_ps(out + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
  }
  static unsigned candidates(F m, F t) {
    return unsigned(_mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(m, t), _mm_cmpgt_ps(m, _mm_setzero_ps()))));
  }
  static unsigned bytesAtLeast(const std::uint8_t* p, std::uint8_t level) {
    const I v = _mm_loadu_si128(reinterpret_cast<const I*>(p));
    const I ge = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(char(level))), v);
    return unsigned(_mm_movemask_epi8(ge));
  }

  // ---- 16 bytes ----
  static B loadB(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const B*>(p)); }
  static void storeB(std::uint8_t* p, B a) { _mm_storeu_si128(reinterpret_cast<B*>(p), a); }
  static B set1B(std::uint8_t s) { return _mm_set1_epi8(char(s)); }
  static B fromU64(std::uint64_t lo, std::uint64_t hi) {
    return _mm_set_epi64x((long long)hi, (long long)lo);
  }
  static B shiftInB(B a, std::uint8_t first) {
    return _mm_or_si128(_mm_slli_si128(a, 1), _mm_cvtsi32_si128(first));
  }
  static B andB(B a, B b) { return _mm_and_si128(a, b); }
  static B andNotB(B m, B b) { return _mm_andnot_si128(m, b); }
  static B orB(B a, B b) { return _mm_or_si128(a, b); }
  static B xorB(B a, B b) { return _mm_xor_si128(a, b); }
  static B selectB(B m, B a, B b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
  static B minB(B a, B b) { return _mm_min_epu8(a, b); }
  static B maxB(B a, B b) { return _mm_max_epu8(a, b); }
  static B subB(B a, B b) { return _mm_sub_epi8(a, b); }
  static B addsB(B a, B b) { return _mm_adds_epu8(a, b); }
  static B squareSatB(B a) {
    // From 16 on every square saturates; capping there keeps the 16-bit products positive.
    const B zero = _mm_setzero_si128(), c = _mm_min_epu8(a, _mm_set1_epi8(16));
    const B lo = _mm_unpacklo_epi8(c, zero), hi = _mm_unpackhi_epi8(c, zero);
    return _mm_packus_epi16(_mm_mullo_epi16(lo, lo), _mm_mullo_epi16(hi, hi));
  }
  static B roundScaledSqrtB(B a, float scale) {
    const B zero = _mm_setzero_si128();
    const F k = _mm_set1_ps(scale), half = _mm_set1_ps(0.5f);
    auto lv = [&](B q) {
      return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_sqrt_ps(_mm_cvtepi32_ps(q)), k), half));
    };
    const B lo = _mm_unpacklo_epi8(a, zero), hi = _mm_unpackhi_epi8(a, zero);
    const B x = _mm_packs_epi32(lv(_mm_unpacklo_epi16(lo, zero)), lv(_mm_unpackhi_epi16(lo, zero)));
    const B y = _mm_packs_epi32(lv(_mm_unpacklo_epi16(hi, zero)), lv(_mm_unpackhi_epi16(hi, zero)));
    return _mm_packus_epi16(x, y);
  }
  static B eqB(B a, B b) { return _mm_cmpeq_epi8(a, b); }
  static unsigned maskB(B a) { return unsigned(_mm_movemask_epi8(a)); }
  static void storeWideB(std::uint16_t* p, B lo, B hi) {
    _mm_storeu_si128(reinterpret_cast<B*>(p), _mm_unpacklo_epi8(lo, hi));
    _mm_storeu_si128(reinterpret_cast<B*>(p + 8), _mm_unpackhi_epi8(lo, hi));
  }
  static C zeroC() { return _mm_setzero_si128(); }
  static C addBytesC(C c, B a) { return _mm_add_epi64(c, _mm_sad_epu8(a, _mm_setzero_si128())); }
  static std::uint64_t totalC(C c) {
    std::uint64_t half[2];
    _mm_storeu_si128(reinterpret_cast<C*>(half), c);
    return half[0] + half[1];
  }

  // ---- 8 signed 16-bit integers ----
  static S widenLoB(B a) { return _mm_unpacklo_epi8(a, _mm_setzero_si128()); }
  static S widenHiB(B a) { return _mm_unpackhi_epi8(a, _mm_setzero_si128()); }
  static S set1S(std::int16_t s) { return _mm_set1_epi16(s); }
  static S addS(S a, S b) { return _mm_add_epi16(a, b); }
  static S subS(S a, S b) { return _mm_sub_epi16(a, b); }
  static B packSatB(S lo, S hi) { return _mm_packus_epi16(lo, hi); }

  // ---- 4 unsigned 32-bit integers ----
  static U loadU(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const U*>(p)); }
  static void storeU(std::uint32_t* p, U a) { _mm_storeu_si128(reinterpret_cast<U*>(p), a); }
  static U set1U(std::uint32_t s) { return _mm_set1_epi32(int(s)); }
  static U andU(U a, U b) { return _mm_and_si128(a, b); }
  static U eqU(U a, U b) { return _mm_cmpeq_epi32(a, b); }
  // SSE2 compares signed: flipping the top bits turns the unsigned order into the signed one.
  static U gtU(U a, U b) {
    const U top = _mm_set1_epi32(int(0x80000000u));
    return _mm_cmpgt_epi32(_mm_xor_si128(a, top), _mm_xor_si128(b, top));
  }
  static bool allU(U m) { return _mm_movemask_epi8(m) == 0xFFFF; }
  // Masks are 0 or -1, which the signed saturating packs keep.
  static B packMasksU(U a, U b, U c, U d) {
    return _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  }

  // ---- a histogram block: 16 counts in two registers ----
  static H zeroH() { return {_mm_setzero_si128(), _mm_setzero_si128()}; }
  static H loadH(const std::uint16_t* p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8))};
  }
  static void storeH(std::uint16_t* p, H a) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), a.hi);
  }
  static H addH(H a, H b) { return {_mm_add_epi16(a.lo, b.lo), _mm_add_epi16(a.hi, b.hi)}; }
  static H subH(H a, H b) { return {_mm_sub_epi16(a.lo, b.lo), _mm_sub_epi16(a.hi, b.hi)}; }
  // Each half by shifted additions, then the low half's total (its lane 7, spread over a
  // half by the shuffles) added to the high half.
  static H prefixH(H h) {
    __m128i a = _mm_add_epi16(h.lo, _mm_slli_si128(h.lo, 2));
    __m128i b = _mm_add_epi16(h.hi, _mm_slli_si128(h.hi, 2));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 4));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 4));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 8));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 8));
    const __m128i top = _mm_shufflehi_epi16(a, 0xFF);  // lane 7 in lanes 4..7
    return {a, _mm_add_epi16(b, _mm_unpackhi_epi64(top, top))};
  }
  static std::uint32_t lastH(H a) { return std::uint32_t(_mm_extract_epi16(a.hi, 7)); }
  // need - a saturates to 0 exactly where a >= need: found without the data-dependent loop
  // exit that a scalar scan mispredicts at nearly every call.
  static int firstAtLeastH(H a, std::uint32_t need, std::uint32_t& before) {
    const __m128i nd = _mm_set1_epi16(short(need)), z = _mm_setzero_si128();
    const unsigned bits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(nd, a.lo), z))) |
                          (unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(nd, a.hi), z))) << 16);
    const int i = std::countr_zero(bits) >> 1;
    alignas(16) std::uint16_t lanes[17];
    lanes[0] = 0;
    storeH(lanes + 1, a);
    before = lanes[i];
    return i;
  }
};
struct kc_FastLanes : kc_Sse2Lanes {};
#else
struct kc_FastLanes : kc_PortableLanes {};
#endif

// ---- Choosing the lanes at run time ----
//
// A kernel that has an AVX2 instantiation lists its entry points, one per lanes type, in a
// kc_LanesKernel and calls best() (the widest lanes this processor has, found once) or, in
// the tests, each available one against its twin.
enum class keLanes : int {
  ePortable = 0,     // kc_PortableLanes: plain loops, any target
  eSse2 = 1,         // kc_FastLanes on an SSE2 target (every x86-64 build)
  eAvx2 = 2,         // kc_Avx2Lanes: where the build has them and the processor runs them
  ePortable256 = 3,  // kc_PortableLanes256, the twin of eAvx2: any target
};
// Whether this build and this processor have the lanes.
bool kf_LanesAvailable(keLanes lanes);
// eAvx2 where available, else eSse2 where available, else ePortable.
keLanes kf_LanesBest();
// The lanes whose results a type must reproduce bit for bit: ePortable for eSse2,
// ePortable256 for eAvx2; a portable type is its own.
constexpr keLanes kf_LanesTwin(keLanes lanes) {
  return lanes == keLanes::eSse2   ? keLanes::ePortable
         : lanes == keLanes::eAvx2 ? keLanes::ePortable256
                                   : lanes;
}

// Fn is a function pointer type; each entry calls the kernel instantiated for its lanes
// type. avx2 is null where KC_LANES_AVX2 is 0 (and kf_LanesAvailable then says no).
template <class Fn>
struct kc_LanesKernel {
  Fn portable, sse2, avx2, portable256;

  // The entry for the lanes, or null where they are not available.
  Fn operator[](keLanes lanes) const {
    if (!kf_LanesAvailable(lanes)) return nullptr;
    switch (lanes) {
      case keLanes::ePortable:
        return portable;
      case keLanes::eSse2:
        return sse2;
      case keLanes::eAvx2:
        return avx2;
      case keLanes::ePortable256:
        return portable256;
    }
    return nullptr;
  }
  Fn best() const { return (*this)[kf_LanesBest()]; }
};
