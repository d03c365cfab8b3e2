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
// The response kernel works on eight 16-bit integers at a time through one of two
// interchangeable lane types: SSE2 intrinsics (the x86-64 baseline) and a portable
// version on plain arrays. The arithmetic is exact integer arithmetic that never leaves
// the 16-bit range, so both give identical values; the tests compare them.

struct PortableLanes {
  struct V {
    std::int16_t v[8];
  };
  struct B {
    std::uint8_t v[16];
  };
  static B loadBytes(const std::uint8_t* p) {
    B r;
    std::memcpy(r.v, p, sizeof r.v);
    return r;
  }
  // |a - b| per byte.
  static B absDiff(B a, B b) {
    B r;
    for (int i = 0; i < 16; ++i) r.v[i] = std::uint8_t(a.v[i] > b.v[i] ? a.v[i] - b.v[i] : b.v[i] - a.v[i]);
    return r;
  }
  // The low and high eight bytes as 16-bit values.
  static V low(B a) {
    V r;
    for (int i = 0; i < 8; ++i) r.v[i] = std::int16_t(a.v[i]);
    return r;
  }
  static V high(B a) {
    V r;
    for (int i = 0; i < 8; ++i) r.v[i] = std::int16_t(a.v[8 + i]);
    return r;
  }
  template <class Op>
  static V map(V a, V b, Op op) {
    V r;
    for (int i = 0; i < 8; ++i) r.v[i] = std::int16_t(op(int(a.v[i]), int(b.v[i])));
    return r;
  }
  static V add(V a, V b) { return map(a, b, [](int x, int y) { return x + y; }); }
  static V sub(V a, V b) { return map(a, b, [](int x, int y) { return x - y; }); }
  static V abs(V a) { return map(a, a, [](int x, int) { return x < 0 ? -x : x; }); }
  static V times5(V a) { return map(a, a, [](int x, int) { return 5 * x; }); }
  static V times10(V a) { return map(a, a, [](int x, int) { return 10 * x; }); }
  static V times16(V a) { return map(a, a, [](int x, int) { return 16 * x; }); }
  static V subSaturated(V a, V b) {
    return map(a, b, [](int x, int y) { return std::clamp(x - y, -32768, 32767); });
  }
  static void store(std::int16_t* p, V a) { std::memcpy(p, a.v, sizeof a.v); }
};

#if defined(__SSE2__)
struct Sse2Lanes {
  using V = __m128i;
  using B = __m128i;
  static B loadBytes(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static B absDiff(B a, B b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }
  static V low(B a) { return _mm_unpacklo_epi8(a, _mm_setzero_si128()); }
  static V high(B a) { return _mm_unpackhi_epi8(a, _mm_setzero_si128()); }
  static V add(V a, V b) { return _mm_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V abs(V a) { return _mm_max_epi16(a, _mm_sub_epi16(_mm_setzero_si128(), a)); }
  static V times5(V a) { return _mm_add_epi16(_mm_slli_epi16(a, 2), a); }
  static V times10(V a) { return _mm_slli_epi16(times5(a), 1); }
  static V times16(V a) { return _mm_slli_epi16(a, 4); }
  static V subSaturated(V a, V b) { return _mm_subs_epi16(a, b); }
  static void store(std::int16_t* p, V a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a); }
};
using FastLanes = Sse2Lanes;
#else
using FastLanes = PortableLanes;
#endif

// The response of 16 pixels starting at p. Samples are taken four at a time, a quarter
// turn apart (n, n + 4, n + 8, n + 12), so that only the running sums stay live: SR from
// the pair sums, DR from byte-wise absolute differences, the ring sum from the pair sums.
template <class L>
void kf_Score16(const std::uint8_t* p, const std::ptrdiff_t* off, std::ptrdiff_t stride, std::int16_t* o) {
  typename L::V srLo{}, srHi{}, drLo{}, drHi{}, ringLo{}, ringHi{};
  for (int n = 0; n < 4; ++n) {
    const typename L::B a = L::loadBytes(p + off[n]), b = L::loadBytes(p + off[n + 8]);
    const typename L::B c = L::loadBytes(p + off[n + 4]), d = L::loadBytes(p + off[n + 12]);
    const typename L::B ab = L::absDiff(a, b), cd = L::absDiff(c, d);
    const typename L::V pLo = L::add(L::low(a), L::low(b)), pHi = L::add(L::high(a), L::high(b));
    const typename L::V qLo = L::add(L::low(c), L::low(d)), qHi = L::add(L::high(c), L::high(d));
    const typename L::V dLo = L::add(L::low(ab), L::low(cd)), dHi = L::add(L::high(ab), L::high(cd));
    const typename L::V sLo = L::abs(L::sub(pLo, qLo)), sHi = L::abs(L::sub(pHi, qHi));
    const typename L::V rLo = L::add(pLo, qLo), rHi = L::add(pHi, qHi);
    if (n == 0) {
      srLo = sLo, srHi = sHi, drLo = dLo, drHi = dHi, ringLo = rLo, ringHi = rHi;
    } else {
      srLo = L::add(srLo, sLo), srHi = L::add(srHi, sHi);
      drLo = L::add(drLo, dLo), drHi = L::add(drHi, dHi);
      ringLo = L::add(ringLo, rLo), ringHi = L::add(ringHi, rHi);
    }
  }
  const typename L::B c0 = L::loadBytes(p), c1 = L::loadBytes(p - 1), c2 = L::loadBytes(p + 1),
                      c3 = L::loadBytes(p - stride), c4 = L::loadBytes(p + stride);
  const typename L::V crossLo =
      L::add(L::add(L::add(L::low(c0), L::low(c1)), L::add(L::low(c2), L::low(c3))), L::low(c4));
  const typename L::V crossHi =
      L::add(L::add(L::add(L::high(c0), L::high(c1)), L::add(L::high(c2), L::high(c3))), L::high(c4));
  const typename L::V mrLo = L::abs(L::sub(L::times5(ringLo), L::times16(crossLo)));
  const typename L::V mrHi = L::abs(L::sub(L::times5(ringHi), L::times16(crossHi)));
  L::store(o, L::subSaturated(L::sub(L::times5(srLo), L::times10(drLo)), mrLo));
  L::store(o + 8, L::subSaturated(L::sub(L::times5(srHi), L::times10(drHi)), mrHi));
}

template <class L>
void kf_ResponseRows(const kc_CfPlane& plane, kc_CfResponse& out) {
  const int r = kc_CfRingRadius, w = plane.width, h = plane.height;
  out.width = w;
  out.height = h;
  out.values.resize(std::size_t(w) * std::size_t(h));
  if (w <= 2 * r || h <= 2 * r) {
    std::fill(out.values.begin(), out.values.end(), kc_CfNoResponse);
    return;
  }
  std::fill(out.values.begin(), out.values.begin() + std::ptrdiff_t(r) * w, kc_CfNoResponse);
  std::fill(out.values.end() - std::ptrdiff_t(r) * w, out.values.end(), kc_CfNoResponse);
  std::ptrdiff_t off[16];
  for (int k = 0; k < 16; ++k) off[k] = std::ptrdiff_t(kc_CfRing[k][1]) * plane.stride + kc_CfRing[k][0];
  for (int y = r; y < h - r; ++y) {
    const std::uint8_t* row = plane.row(y);
    std::int16_t* o = out.values.data() + std::size_t(y) * std::size_t(w);
    std::fill(o, o + r, kc_CfNoResponse);
    std::fill(o + w - r, o + w, kc_CfNoResponse);
    int x = r;
    for (; x + 16 <= w - r; x += 16) kf_Score16<L>(row + x, off, plane.stride, o + x);
    // The rest: one more block ending at the last pixel (it recomputes some pixels with the
    // same values), or pixel by pixel on planes narrower than a block.
    if (x < w - r && w - 2 * r >= 16)
      kf_Score16<L>(row + (w - r - 16), off, plane.stride, o + (w - r - 16));
    else
      for (; x < w - r; ++x) o[x] = std::int16_t(kf_CfCornerResponseAt(plane, x, y));
  }
}

}  // namespace

void kc_CfPyramid::build(const kc_CfPlane& base) {
  planes_.clear();
  storage_.clear();
  planes_.push_back(base);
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
    planes_.push_back({buf.data(), w, w, h});
  }
}

int kf_CfCornerResponseAt(const kc_CfPlane& plane, int x, int y) {
  int I[16];
  for (int k = 0; k < 16; ++k) I[k] = plane.at(x + kc_CfRing[k][0], y + kc_CfRing[k][1]);
  int sr = 0, dr = 0, ring = 0;
  for (int n = 0; n < 4; ++n) sr += std::abs((I[n] + I[n + 8]) - (I[n + 4] + I[n + 12]));
  for (int n = 0; n < 8; ++n) dr += std::abs(I[n] - I[n + 8]);
  for (int k = 0; k < 16; ++k) ring += I[k];
  const int cross = plane.at(x, y) + plane.at(x - 1, y) + plane.at(x + 1, y) + plane.at(x, y - 1) + plane.at(x, y + 1);
  return std::max(-32768, 5 * sr - 10 * dr - std::abs(5 * ring - 16 * cross));
}

void kf_CfCornerResponse(const kc_CfPlane& plane, kc_CfResponse& out) { kf_ResponseRows<FastLanes>(plane, out); }

void kf_CfCornerResponsePortable(const kc_CfPlane& plane, kc_CfResponse& out) {
  kf_ResponseRows<PortableLanes>(plane, out);
}

namespace {

// True when none of the eight values from p reaches lo.
bool kf_NoneAtLeast8(const std::int16_t* p, int lo) {
#if defined(__SSE2__)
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
      const bool before = dy < 0 || (dy == 0 && dx < 0);
      if (before ? row[xx] >= v : row[xx] > v) return false;
    }
  }
  return true;
}

}  // namespace

void kf_CfFindPeaks(const kc_CfResponse& response, int floor, std::size_t maxPeaks, std::vector<kc_CfPeak>& peaks) {
  peaks.clear();
  const int w = response.width, h = response.height;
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
      if (!(v > up[x - 1] && v > up[x] && v > up[x + 1] && v > mid[x - 1] && v >= mid[x + 1] && v >= dn[x - 1] &&
            v >= dn[x] && v >= dn[x + 1]))
        continue;
      if (!kf_OuterRingMax(response, x, y, v)) continue;
      kc_CfPeak p;
      p.value = std::int16_t(v);
      float dx = 0.0f, dy = 0.0f;
      if (mid[x - 1] != kc_CfNoResponse && mid[x + 1] != kc_CfNoResponse) {
        const float c = float(mid[x - 1]) - 2.0f * float(v) + float(mid[x + 1]);
        if (c < 0.0f) dx = std::clamp(0.5f * float(mid[x - 1] - mid[x + 1]) / c, -0.5f, 0.5f);
      }
      if (up[x] != kc_CfNoResponse && dn[x] != kc_CfNoResponse) {
        const float c = float(up[x]) - 2.0f * float(v) + float(dn[x]);
        if (c < 0.0f) dy = std::clamp(0.5f * float(up[x] - dn[x]) / c, -0.5f, 0.5f);
      }
      p.x = float(x) + 0.5f + dx;
      p.y = float(y) + 0.5f + dy;
      peaks.push_back(p);
    }
  }
  if (peaks.size() > maxPeaks) {
    std::nth_element(peaks.begin(), peaks.begin() + std::ptrdiff_t(maxPeaks), peaks.end(),
                     [](const kc_CfPeak& a, const kc_CfPeak& b) { return a.value > b.value; });
    peaks.resize(maxPeaks);
  }
}
