// The image pyramid and the ring corner response.
#include "toolkit/clft/cf_response.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ---- Lanes ----
//
// The response kernel (cf_response_kernel.h) works on sixteen 16-bit integers, one per
// pixel, through interchangeable lane types: a portable one on plain arrays, SSE2 (two
// registers of eight, the x86-64 baseline) and AVX2 (one register, cf_response_avx2.cpp,
// chosen at run time). The tests compare every fast type with the portable one.

struct PortableLanes {
  // Sixteen signed 16-bit lanes, one per pixel, held in a plain array.
  struct W {
    std::int16_t v[16];
  };
  struct B {
    std::uint8_t v[16];
  };
  static B loadBytes(const std::uint8_t* p) {
    B r;
    std::memcpy(r.v, p, sizeof r.v);
    return r;
  }
  static W widen(B a) {
    W r;
    for (int i = 0; i < 16; ++i) r.v[i] = std::int16_t(a.v[i]);
    return r;
  }
  // The difference is taken in unsigned bytes before widening, so it always lies in 0..255 and
  // cannot overflow.
  static W widenAbsDiff(B a, B b) {
    W r;
    for (int i = 0; i < 16; ++i) r.v[i] = std::int16_t(a.v[i] > b.v[i] ? a.v[i] - b.v[i] : b.v[i] - a.v[i]);
    return r;
  }
  // Each lane is computed in int and narrowed back to 16 bits. Since C++20 that narrowing is
  // modular, so add, sub and the multiples wrap the way the SSE2 16-bit instructions do instead of
  // saturating.
  template <class Op>
  static W map(W a, W b, Op op) {
    W r;
    for (int i = 0; i < 16; ++i) r.v[i] = std::int16_t(op(int(a.v[i]), int(b.v[i])));
    return r;
  }
  static W add(W a, W b) {
    return map(a, b, [](int x, int y) { return x + y; });
  }
  static W sub(W a, W b) {
    return map(a, b, [](int x, int y) { return x - y; });
  }
  static W abs(W a) {
    return map(a, a, [](int x, int) { return x < 0 ? -x : x; });
  }
  static W times5(W a) {
    return map(a, a, [](int x, int) { return 5 * x; });
  }
  static W times10(W a) {
    return map(a, a, [](int x, int) { return 10 * x; });
  }
  static W times16(W a) {
    return map(a, a, [](int x, int) { return 16 * x; });
  }
  // Clamped to the int16 range, as _mm_subs_epi16 does in the SSE2 lanes.
  static W subSaturated(W a, W b) {
    return map(a, b, [](int x, int y) { return std::clamp(x - y, -32768, 32767); });
  }
  static void store(std::int16_t* p, W a) { std::memcpy(p, a.v, sizeof a.v); }
};

#if defined(__SSE2__)
struct Sse2Lanes {
  struct W {
    __m128i lo, hi;
  };
  using B = __m128i;
  static B loadBytes(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static W widen(B a) {
    return {_mm_unpacklo_epi8(a, _mm_setzero_si128()), _mm_unpackhi_epi8(a, _mm_setzero_si128())};
  }
  // Saturating byte subtraction leaves 0 in one direction and the difference in the other, so
  // OR-ing the two gives |a - b|. For a = 10, b = 30: 0 | 20 = 20.
  static W widenAbsDiff(B a, B b) { return widen(_mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a))); }
  static W add(W a, W b) { return {_mm_add_epi16(a.lo, b.lo), _mm_add_epi16(a.hi, b.hi)}; }
  static W sub(W a, W b) { return {_mm_sub_epi16(a.lo, b.lo), _mm_sub_epi16(a.hi, b.hi)}; }
  // max(a, -a). For -32768 the negation wraps back to -32768, which is also what the portable abs
  // gives after narrowing.
  static __m128i abs1(__m128i a) { return _mm_max_epi16(a, _mm_sub_epi16(_mm_setzero_si128(), a)); }
  static W abs(W a) { return {abs1(a.lo), abs1(a.hi)}; }
  // 5a as (a << 2) + a. times10 shifts this result left once more, and times16 is a shift by 4.
  static __m128i times5_1(__m128i a) { return _mm_add_epi16(_mm_slli_epi16(a, 2), a); }
  static W times5(W a) { return {times5_1(a.lo), times5_1(a.hi)}; }
  static W times10(W a) { return {_mm_slli_epi16(times5_1(a.lo), 1), _mm_slli_epi16(times5_1(a.hi), 1)}; }
  static W times16(W a) { return {_mm_slli_epi16(a.lo, 4), _mm_slli_epi16(a.hi, 4)}; }
  static W subSaturated(W a, W b) { return {_mm_subs_epi16(a.lo, b.lo), _mm_subs_epi16(a.hi, b.hi)}; }
  static void store(std::int16_t* p, W a) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), a.hi);
  }
};
using FastLanes = Sse2Lanes;
#else
using FastLanes = PortableLanes;
#endif

#include "toolkit/clft/cf_response_kernel.h"

}  // namespace

// Level 0 is the base plane itself. Each further level averages 2 x 2 blocks with rounding: for 1,
// 2, 3, 4 that is (10 + 2) >> 2 = 3. An odd last row or column is dropped. Building stops at
// kc_CfMaxLevels, or when a side would fall below kc_CfMinLevelSide.
void kc_CfPyramid::build(const kc_CfPlane& base) {
  planes_.clear();
  storage_.clear();
  planes_.push_back(base);
  // planes_ keeps raw pointers into these buffers; reserving up front means emplace_back never
  // reallocates storage_.
  storage_.reserve(kc_CfMaxLevels);
  while (int(planes_.size()) < kc_CfMaxLevels) {
    const kc_CfPlane& src = planes_.back();
    const int w = src.width / 2, h = src.height / 2;
    if (w < kc_CfMinLevelSide || h < kc_CfMinLevelSide) break;
    std::vector<std::uint8_t>& buf = storage_.emplace_back(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* a = src.row(2 * y);
      const std::uint8_t* b = src.row(2 * y + 1);
      std::uint8_t* d = buf.data() + std::size_t(y) * std::size_t(w);
      for (int x = 0; x < w; ++x)
        d[x] = std::uint8_t((unsigned(a[2 * x]) + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
    // Rows are packed, so the stride equals the width.
    planes_.push_back({buf.data(), w, w, h});
  }
}

// Scalar response at one pixel, with no bounds checks on the ring reads. sr compares sums of
// samples eight entries apart with those four entries further on. dr sums differences between
// samples eight apart. The last term compares the ring average with the average of the 5-pixel
// cross, both scaled by 80. On a uniform patch of value v: sr = dr = 0 and 80v - 80v = 0.
int kf_CfCornerResponseAt(const kc_CfPlane& plane, int x, int y) {
  int I[16];
  for (int k = 0; k < 16; ++k) I[k] = plane.at(x + kc_CfRing[k][0], y + kc_CfRing[k][1]);
  int sr = 0, dr = 0, ring = 0;
  for (int n = 0; n < 4; ++n) sr += std::abs((I[n] + I[n + 8]) - (I[n + 4] + I[n + 12]));
  for (int n = 0; n < 8; ++n) dr += std::abs(I[n] - I[n + 8]);
  for (int k = 0; k < 16; ++k) ring += I[k];
  const int cross =
      plane.at(x, y) + plane.at(x - 1, y) + plane.at(x + 1, y) + plane.at(x, y - 1) + plane.at(x, y + 1);
  // Clamped below so the result fits the 16-bit lanes of the vector kernel.
  return std::max(-32768, 5 * sr - 10 * dr - std::abs(5 * ring - 16 * cross));
}

// Runs the kernel with the lanes chosen at compile time: SSE2 where available, otherwise portable.
void kf_CfCornerResponseBaseline(const kc_CfPlane& plane, kc_CfResponse& out) {
  kf_ResponseRows<FastLanes>(plane, out);
}

void kf_CfCornerResponse(const kc_CfPlane& plane, kc_CfResponse& out) {
#if KC_CF_RESPONSE_AVX2
  // The CPU check runs once, on the first call, and its result is cached in the function-local
  // static.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    kf_CfCornerResponseAvx2(plane, out);
    return;
  }
#endif
  kf_CfCornerResponseBaseline(plane, out);
}

void kf_CfCornerResponsePortable(const kc_CfPlane& plane, kc_CfResponse& out) {
  kf_ResponseRows<PortableLanes>(plane, out);
}

namespace {

// True when none of the eight values from p reaches lo.
bool kf_NoneAtLeast8(const std::int16_t* p, int lo) {
#if defined(__SSE2__)
  // Compares greater than lo - 1, which is the same as at least lo; the movemask is zero only when
  // no lane qualifies.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_movemask_epi8(_mm_cmpgt_epi16(v, _mm_set1_epi16(std::int16_t(lo - 1)))) == 0;
#else
  for (int k = 0; k < 8; ++k)
    if (p[k] >= lo) return false;
  return true;
#endif
}

// The same rule on the outer ring of the 5 x 5 neighbourhood (clipped at the border).
bool kf_OuterRingMax(const kc_CfResponse& r, int x, int y, int v) {
  for (int dy = -2; dy <= 2; ++dy) {
    const int yy = y + dy;
    if (yy < 0 || yy >= r.height) continue;
    const std::int16_t* row = r.row(yy);
    for (int dx = -2; dx <= 2; ++dx) {
      if (dx > -2 && dx < 2 && dy > -2 && dy < 2) continue;
      const int xx = x + dx;
      if (xx < 0 || xx >= r.width) continue;
      // Neighbours earlier in raster order must be strictly lower, later ones may be equal. On a
      // plateau of equal values only the first pixel in raster order survives, as in the 3 x 3
      // test.
      const bool before = dy < 0 || (dy == 0 && dx < 0);
      if (before ? row[xx] >= v : row[xx] > v) return false;
    }
  }
  return true;
}

}  // namespace

// Finds local maxima over a 5 x 5 neighbourhood, skipping the outer row and column of the plane.
// Each maximum gets a parabolic sub-pixel offset, and only the maxPeaks strongest are kept.
void kf_CfFindPeaks(const kc_CfResponse& response, int floor, std::size_t maxPeaks,
                    std::vector<kc_CfPeak>& peaks) {
  peaks.clear();
  const int w = response.width, h = response.height;
  // Raised to at least kc_CfNoResponse + 1, so a pixel marked kc_CfNoResponse never becomes a
  // peak.
  const int lo = std::max<int>(floor, kc_CfNoResponse + 1);
  for (int y = 1; y + 1 < h; ++y) {
    const std::int16_t* up = response.row(y - 1);
    const std::int16_t* mid = response.row(y);
    const std::int16_t* dn = response.row(y + 1);
    for (int x = 1; x + 1 < w; ++x) {
      // Most of the plane lies below the floor: skip eight at a time.
      if (x + 8 < w && kf_NoneAtLeast8(mid + x, lo)) {
        x += 7;
        continue;
      }
      const int v = mid[x];
      if (v < lo) continue;
      // Strictly above the neighbours before it in raster order, not below those after.
      if (!(v > up[x - 1] && v > up[x] && v > up[x + 1] && v > mid[x - 1] && v >= mid[x + 1] &&
            v >= dn[x - 1] && v >= dn[x] && v >= dn[x + 1]))
        continue;
      if (!kf_OuterRingMax(response, x, y, v)) continue;
      kc_CfPeak p;
      p.value = std::int16_t(v);
      float dx = 0.0f, dy = 0.0f;
      // Vertex of the parabola through the three samples, used only when it curves downward (c <
      // 0). For 8, 10, 9: c = -3, dx = 0.5 * (8 - 9) / -3 ≈ 0.17. The offset is clamped to half a
      // pixel.
      if (mid[x - 1] != kc_CfNoResponse && mid[x + 1] != kc_CfNoResponse) {
        const float c = float(mid[x - 1]) - 2.0f * float(v) + float(mid[x + 1]);
        if (c < 0.0f) dx = std::clamp(0.5f * float(mid[x - 1] - mid[x + 1]) / c, -0.5f, 0.5f);
      }
      if (up[x] != kc_CfNoResponse && dn[x] != kc_CfNoResponse) {
        const float c = float(up[x]) - 2.0f * float(v) + float(dn[x]);
        if (c < 0.0f) dy = std::clamp(0.5f * float(up[x] - dn[x]) / c, -0.5f, 0.5f);
      }
      // The 0.5 places the peak at the pixel's centre.
      p.x = float(x) + 0.5f + dx;
      p.y = float(y) + 0.5f + dy;
      peaks.push_back(p);
    }
  }
  if (peaks.size() > maxPeaks) {
    // Keeps the maxPeaks largest values, left unsorted; among equal values the choice is
    // arbitrary.
    std::nth_element(peaks.begin(), peaks.begin() + std::ptrdiff_t(maxPeaks), peaks.end(),
                     [](const kc_CfPeak& a, const kc_CfPeak& b) { return a.value > b.value; });
    peaks.resize(maxPeaks);
  }
}

// A separable [1 2 1] x [1 2 1] / 16 blur with rounding, replicating edge pixels. Horizontal sums
// reach at most 1020, so they fit in uint16.
void kf_CfSmooth(const kc_CfPlane& in, std::vector<std::uint8_t>& storage, kc_CfPlane& out) {
  const int w = in.width, h = in.height;
  storage.resize(std::size_t(w) * std::size_t(h));
  // out points into storage, so it is valid only while storage is not resized.
  out = {storage.data(), std::ptrdiff_t(w), w, h};
  if (w <= 0 || h <= 0) return;
  // Horizontal sums of three rows (the one above, this one, the one below) in a ring.
  std::vector<std::uint16_t> rows(3 * std::size_t(w));
  auto horizontal = [&](int y, std::uint16_t* dst) {
    const std::uint8_t* p = in.row(std::clamp(y, 0, h - 1));
    if (w == 1) {
      dst[0] = std::uint16_t(4 * p[0]);
      return;
    }
    // 3 * p[0] + p[1] is the [1 2 1] sum with the missing left pixel replaced by p[0].
    dst[0] = std::uint16_t(3 * p[0] + p[1]);
    for (int x = 1; x + 1 < w; ++x) dst[x] = std::uint16_t(p[x - 1] + 2 * p[x] + p[x + 1]);
    dst[w - 1] = std::uint16_t(p[w - 2] + 3 * p[w - 1]);
  };
  // Three row buffers for above, current and below. They rotate by swapping pointers, so each
  // input row is summed only once.
  std::uint16_t* r[3] = {rows.data(), rows.data() + w, rows.data() + 2 * std::size_t(w)};
  // y = -1 clamps to row 0, which replicates the top edge.
  horizontal(-1, r[0]);
  horizontal(0, r[1]);
  for (int y = 0; y < h; ++y) {
    horizontal(y + 1, r[2]);
    std::uint8_t* o = storage.data() + std::size_t(y) * std::size_t(w);
    const std::uint16_t *a = r[0], *b = r[1], *c = r[2];
    for (int x = 0; x < w; ++x) o[x] = std::uint8_t((a[x] + 2 * b[x] + c[x] + 8) >> 4);
    std::uint16_t* t = r[0];
    r[0] = r[1];
    r[1] = r[2];
    r[2] = t;
  }
}
