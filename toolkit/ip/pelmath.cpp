#include "toolkit/ip/pelmath.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ---- Lanes ----
//
// Row operations over n pels. SSE2 (the x86-64 baseline) works 16 pels at a time and
// leaves the tail to the portable version, whose plain loops other targets build; both
// give the same bytes, and the tests hold them against each other.

struct PortableLanes {
  static void max(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d, int n) {
    for (int i = 0; i < n; ++i) d[i] = std::max(a[i], b[i]);
  }
  static void subClamp(std::uint8_t* a, const std::uint8_t* b, int n, int offset) {
    for (int i = 0; i < n; ++i) a[i] = std::uint8_t(std::clamp(a[i] - b[i] + offset, 0, 255));
  }
  static void addClamp(std::uint8_t* a, const std::uint8_t* b, int n) {
    for (int i = 0; i < n; ++i) a[i] = std::uint8_t(std::clamp(a[i] + b[i] - 128, 0, 255));
  }
};

#if defined(__SSE2__)
struct Sse2Lanes {
  using V = __m128i;
  static V ld(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  static void st(std::uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }

  static void max(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d, int n) {
    int i = 0;
    for (; i + 16 <= n; i += 16) st(d + i, _mm_max_epu8(ld(a + i), ld(b + i)));
    PortableLanes::max(a + i, b + i, d + i, n - i);
  }
  // a + c - b in 16-bit lanes (c a 16-bit constant), packed back with unsigned
  // saturation, which is the clamp to [0, 255].
  static V addSubConst(V a, V b, V c) {
    const V z = _mm_setzero_si128();
    const V lo = _mm_sub_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, z), c), _mm_unpacklo_epi8(b, z));
    const V hi = _mm_sub_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, z), c), _mm_unpackhi_epi8(b, z));
    return _mm_packus_epi16(lo, hi);
  }
  static void subClamp(std::uint8_t* a, const std::uint8_t* b, int n, int offset) {
    const V c = _mm_set1_epi16(short(offset));  // within [-256, 511]
    int i = 0;
    for (; i + 16 <= n; i += 16) st(a + i, addSubConst(ld(a + i), ld(b + i), c));
    PortableLanes::subClamp(a + i, b + i, n - i, offset);
  }
  static void addClamp(std::uint8_t* a, const std::uint8_t* b, int n) {
    const V c = _mm_set1_epi16(-128), z = _mm_setzero_si128();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
      const V va = ld(a + i), vb = ld(b + i);
      const V lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(va, z), _mm_unpacklo_epi8(vb, z)), c);
      const V hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(va, z), _mm_unpackhi_epi8(vb, z)), c);
      st(a + i, _mm_packus_epi16(lo, hi));
    }
    PortableLanes::addClamp(a + i, b + i, n - i);
  }
};
using FastLanes = Sse2Lanes;
#else
using FastLanes = PortableLanes;
#endif

// The intersection of the windows in image coordinates.
kcPelRect common(const kcPelBuffer_const<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b) {
  if (!a.isBound() || !b.isBound()) throw kcPel::UnboundWindow();
  return a.window().intersect(b.window());
}

template <class L>
void pelMax(const kcPelBuffer_const<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b,
            const kcPelBuffer<std::uint8_t>& dst) {
  const kcPelRect r = common(a, b).intersect(common(a, dst));
  if (r.isNull()) return;
  for (int y = r.y(); y < r.bottom(); ++y) L::max(a.pointToPel(r.x(), y), b.pointToPel(r.x(), y), dst.pointToPel(r.x(), y), r.width());
}

template <class L>
void subClamp(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b, int offset) {
  const kcPelRect r = common(a, b);
  if (r.isNull()) return;
  // a - b lies in [-255, 255]: offsets beyond [-256, 511] clamp every pel alike, and the
  // narrowed offset keeps the sums within 16 bits and clear of int overflow.
  offset = std::clamp(offset, -256, 511);
  for (int y = r.y(); y < r.bottom(); ++y) L::subClamp(a.pointToPel(r.x(), y), b.pointToPel(r.x(), y), r.width(), offset);
}

template <class L>
void addClamp(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b) {
  const kcPelRect r = common(a, b);
  if (r.isNull()) return;
  for (int y = r.y(); y < r.bottom(); ++y) L::addClamp(a.pointToPel(r.x(), y), b.pointToPel(r.x(), y), r.width());
}

// Counts into four interleaved sub-histograms: consecutive equal pels (flat areas) then
// increment different counters instead of waiting on one another's stores. A counter
// cannot overflow: an image holds at most kcPelMaxPels (2^28) pels.
static_assert(kcPelMaxPels <= (std::int64_t(1) << 32) - 1);
struct Histogram4 {
  std::uint32_t h[4][256] = {};
  void row(const std::uint8_t* p, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      ++h[0][p[i]];
      ++h[1][p[i + 1]];
      ++h[2][p[i + 2]];
      ++h[3][p[i + 3]];
    }
    for (; i < n; ++i) ++h[0][p[i]];
  }
  // Masked: a pel counts where its mask pel is not 0 (added, not branched on).
  void row(const std::uint8_t* p, const std::uint8_t* m, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      h[0][p[i]] += m[i] != 0;
      h[1][p[i + 1]] += m[i + 1] != 0;
      h[2][p[i + 2]] += m[i + 2] != 0;
      h[3][p[i + 3]] += m[i + 3] != 0;
    }
    for (; i < n; ++i) h[0][p[i]] += m[i] != 0;
  }
  void sumInto(std::vector<unsigned long>& hist) const {
    for (int v = 0; v < 256; ++v) hist[v] = (unsigned long)h[0][v] + h[1][v] + h[2][v] + h[3][v];
  }
};

}  // namespace

void kfPelMax(const kcPelBuffer_const<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b,
              const kcPelBuffer<std::uint8_t>& dst) {
  pelMax<FastLanes>(a, b, dst);
}

void kf_PelSubClamp(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b, int offset) {
  subClamp<FastLanes>(a, b, offset);
}

void kf_PelAddClamp(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b) {
  addClamp<FastLanes>(a, b);
}

void kf_PelMaxPortable(const kcPelBuffer_const<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b,
                       const kcPelBuffer<std::uint8_t>& dst) {
  pelMax<PortableLanes>(a, b, dst);
}

void kf_PelSubClampPortable(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b,
                            int offset) {
  subClamp<PortableLanes>(a, b, offset);
}

void kf_PelAddClampPortable(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b) {
  addClamp<PortableLanes>(a, b);
}

void kf_MaskedPelHistogram(const kcPelBuffer_const<std::uint8_t>& image,
                           const kcPelBuffer_const<std::uint8_t>& mask, std::vector<unsigned long>& hist) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  hist.assign(256, 0ul);
  const kcPelRect r = mask.isBound() ? image.window().intersect(mask.window()) : image.window();
  if (r.isNull()) return;
  Histogram4 h;
  for (int y = r.y(); y < r.bottom(); ++y) {
    if (mask.isBound())
      h.row(image.pointToPel(r.x(), y), mask.pointToPel(r.x(), y), r.width());
    else
      h.row(image.pointToPel(r.x(), y), r.width());
  }
  h.sumInto(hist);
}
