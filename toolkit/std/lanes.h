// Lanes: the one way pixel kernels use vector instructions.
//
// A kernel is a template over a lanes type L and calls only L's static functions on L's
// value types. Two lanes types exist with the same interface:
// - kc_PortableLanes: plain arrays and loops, for every target;
// - kc_Sse2Lanes: SSE2 intrinsics (the x86-64 baseline, so always there on that
//   architecture).
// kc_FastLanes is the one a build runs: SSE2 where the compiler targets it, the portable
// lanes elsewhere. It is a type of its own in both cases, so a kernel can always be
// instantiated for kc_FastLanes and kc_PortableLanes side by side; the tests hold the two
// instantiations against each other bit for bit.
//
// Every operation is exact per lane in both: integer operations wrap or saturate as named,
// float operations are single IEEE operations (no fused multiply-add, correctly rounded
// division and square root, conversions under the default rounding mode). So the two lanes
// types give identical bits for identical inputs, whatever the kernel does with them.
//
// Value types:
//   F  4 floats            I  4 signed 32-bit integers     M  a mask of 4 float lanes
//   B  16 bytes (unsigned; masks are bytes of 0xFF or 0)   U  4 unsigned 32-bit integers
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

struct kc_PortableLanes {
  struct F {
    float v[4];
  };
  struct I {
    std::int32_t v[4];
  };
  struct M {
    bool v[4];
  };
  struct B {
    std::uint8_t v[16];
  };
  struct U {
    std::uint32_t v[4];
  };
  using C = std::uint64_t;

  // ---- 4 floats ----
  template <class Op>
  static F map(F a, F b, Op op) {
    F r;
    for (int i = 0; i < 4; ++i) r.v[i] = op(a.v[i], b.v[i]);
    return r;
  }
  static F load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
  static void store(float* p, F a) { std::memcpy(p, a.v, sizeof a.v); }
  static F set1(float s) { return {{s, s, s, s}}; }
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
  static M lt(F a, F b) { return {{a.v[0] < b.v[0], a.v[1] < b.v[1], a.v[2] < b.v[2], a.v[3] < b.v[3]}}; }
  // a where the mask is set, b elsewhere.
  static F select(M m, F a, F b) {
    F r;
    for (int i = 0; i < 4; ++i) r.v[i] = m.v[i] ? a.v[i] : b.v[i];
    return r;
  }
  // Nearest integer, halves to even (the default rounding mode).
  static I roundInt(F a) {
    I r;
    for (int i = 0; i < 4; ++i) r.v[i] = std::int32_t(std::nearbyint(a.v[i]));
    return r;
  }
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
  template <class Op>
  static B mapB(B a, B b, Op op) {
    B r;
    for (int i = 0; i < 16; ++i) r.v[i] = std::uint8_t(op(a.v[i], b.v[i]));
    return r;
  }
  static B loadB(const std::uint8_t* p) {
    B r;
    std::memcpy(r.v, p, 16);
    return r;
  }
  static void storeB(std::uint8_t* p, B a) { std::memcpy(p, a.v, 16); }
  static B set1B(std::uint8_t s) {
    B r;
    std::memset(r.v, s, 16);
    return r;
  }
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
  static B andB(B a, B b) {
    return mapB(a, b, [](unsigned x, unsigned y) { return x & y; });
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
    for (int i = 0; i < 16; ++i) r.v[i] = std::uint8_t((m.v[i] & a.v[i]) | (~m.v[i] & b.v[i]));
    return r;
  }
  static B minB(B a, B b) {
    return mapB(a, b, [](unsigned x, unsigned y) { return x < y ? x : y; });
  }
  static B maxB(B a, B b) {
    return mapB(a, b, [](unsigned x, unsigned y) { return x > y ? x : y; });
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
  static B eqB(B a, B b) {
    return mapB(a, b, [](unsigned x, unsigned y) { return x == y ? 255 : 0; });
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

#if defined(__SSE2__)
struct kc_Sse2Lanes {
  using F = __m128;
  using I = __m128i;
  using M = __m128;
  using B = __m128i;
  using U = __m128i;
  using C = __m128i;

  // ---- 4 floats ----
  static F load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, F a) { _mm_storeu_ps(p, a); }
  static F set1(float s) { return _mm_set1_ps(s); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F sub(F a, F b) { return _mm_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F div(F a, F b) { return _mm_div_ps(a, b); }
  // minps / maxps return the second operand when the first is not smaller / larger: the
  // same as the portable x < y ? x : y.
  static F min(F a, F b) { return _mm_min_ps(a, b); }
  static F max(F a, F b) { return _mm_max_ps(a, b); }
  static F sqrt(F a) { return _mm_sqrt_ps(a); }
  static F abs(F a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
  static M lt(F a, F b) { return _mm_cmplt_ps(a, b); }
  static F select(M m, F a, F b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
  static I roundInt(F a) { return _mm_cvtps_epi32(a); }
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
  static C zeroC() { return _mm_setzero_si128(); }
  static C addBytesC(C c, B a) { return _mm_add_epi64(c, _mm_sad_epu8(a, _mm_setzero_si128())); }
  static std::uint64_t totalC(C c) {
    std::uint64_t half[2];
    _mm_storeu_si128(reinterpret_cast<C*>(half), c);
    return half[0] + half[1];
  }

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
};
struct kc_FastLanes : kc_Sse2Lanes {};
#else
struct kc_FastLanes : kc_PortableLanes {};
#endif
