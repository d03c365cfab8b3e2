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
  static V loadBytes(const std::uint8_t* p) {
    V r;
    for (int i = 0; i < 8; ++i) r.v[i] = std::int16_t(p[i]);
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
  static V times16(V a) { return map(a, a, [](int x, int) { return 16 * x; }); }
  static void store(std::int16_t* p, V a) { std::memcpy(p, a.v, sizeof a.v); }
};

#if defined(__SSE2__)
struct Sse2Lanes {
  using V = __m128i;
  static V loadBytes(const std::uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
  }
  static V add(V a, V b) { return _mm_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V abs(V a) { return _mm_max_epi16(a, _mm_sub_epi16(_mm_setzero_si128(), a)); }
  static V times5(V a) { return _mm_add_epi16(_mm_slli_epi16(a, 2), a); }
  static V times16(V a) { return _mm_slli_epi16(a, 4); }
  static void store(std::int16_t* p, V a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a); }
};
using FastLanes = Sse2Lanes;
#else
using FastLanes = PortableLanes;
#endif

template <class L>
void kf_ResponseRows(const kc_CfPlane& plane, kc_CfResponse& out) {
  const int r = kc_CfRingRadius, w = plane.width, h = plane.height;
  out.width = w;
  out.height = h;
  out.values.assign(std::size_t(w) * std::size_t(h), kc_CfNoResponse);
  if (w <= 2 * r || h <= 2 * r) return;
  std::ptrdiff_t off[16];
  for (int k = 0; k < 16; ++k) off[k] = std::ptrdiff_t(kc_CfRing[k][1]) * plane.stride + kc_CfRing[k][0];
  const std::ptrdiff_t s = plane.stride;
  for (int y = r; y < h - r; ++y) {
    const std::uint8_t* row = plane.row(y);
    std::int16_t* o = out.values.data() + std::size_t(y) * std::size_t(w);
    int x = r;
    for (; x + 8 <= w - r; x += 8) {
      const std::uint8_t* p = row + x;
      typename L::V I[16];
      for (int k = 0; k < 16; ++k) I[k] = L::loadBytes(p + off[k]);
      typename L::V sr = L::abs(L::sub(L::add(I[0], I[8]), L::add(I[4], I[12])));
      for (int n = 1; n < 4; ++n) sr = L::add(sr, L::abs(L::sub(L::add(I[n], I[n + 8]), L::add(I[n + 4], I[n + 12]))));
      typename L::V dr = L::abs(L::sub(I[0], I[8]));
      for (int n = 1; n < 8; ++n) dr = L::add(dr, L::abs(L::sub(I[n], I[n + 8])));
      typename L::V ring = I[0];
      for (int k = 1; k < 16; ++k) ring = L::add(ring, I[k]);
      const typename L::V cross = L::add(L::add(L::add(L::loadBytes(p), L::loadBytes(p - 1)), L::loadBytes(p + 1)),
                                         L::add(L::loadBytes(p - s), L::loadBytes(p + s)));
      const typename L::V mr = L::abs(L::sub(L::times5(ring), L::times16(cross)));
      L::store(o + x, L::sub(L::times5(L::sub(sr, dr)), mr));
    }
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
  return 5 * (sr - dr) - std::abs(5 * ring - 16 * cross);
}

void kf_CfCornerResponse(const kc_CfPlane& plane, kc_CfResponse& out) { kf_ResponseRows<FastLanes>(plane, out); }

void kf_CfCornerResponsePortable(const kc_CfPlane& plane, kc_CfResponse& out) {
  kf_ResponseRows<PortableLanes>(plane, out);
}

void kf_CfFindPeaks(const kc_CfResponse& response, int floor, std::size_t maxPeaks, std::vector<kc_CfPeak>& peaks) {
  peaks.clear();
  const int w = response.width, h = response.height;
  const int lo = std::max<int>(floor, kc_CfNoResponse + 1);
  for (int y = 1; y + 1 < h; ++y) {
    const std::int16_t* up = response.row(y - 1);
    const std::int16_t* mid = response.row(y);
    const std::int16_t* dn = response.row(y + 1);
    for (int x = 1; x + 1 < w; ++x) {
      const int v = mid[x];
      if (v < lo) continue;
      // Strictly above the neighbours before it in raster order, not below those after.
      if (!(v > up[x - 1] && v > up[x] && v > up[x + 1] && v > mid[x - 1] && v >= mid[x + 1] && v >= dn[x - 1] &&
            v >= dn[x] && v >= dn[x + 1]))
        continue;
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
