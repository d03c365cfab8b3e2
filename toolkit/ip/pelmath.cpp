#include "toolkit/ip/pelmath.h"

#include <algorithm>

#include "toolkit/std/lanes.h"

namespace {

// ---- Row kernels over n pels, on the 128-bit lanes ----
//
// 16 pels at a time; the tail that does not fill a block goes through plain per-pel
// arithmetic, the same in both lanes.

template <class L>
void maxRow(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d, int n) {
  int i = 0;
  for (; i + L::kBytes <= n; i += L::kBytes) L::storeB(d + i, L::maxB(L::loadB(a + i), L::loadB(b + i)));
  for (; i < n; ++i) d[i] = std::max(a[i], b[i]);
}

// a + c - b in 16-bit lanes (c within [-256, 511], so every sum fits), packed back with the
// clamp to [0, 255].
template <class L>
typename L::B addSubConst(typename L::B a, typename L::B b, typename L::S c) {
  const typename L::S lo = L::subS(L::addS(L::widenLoB(a), c), L::widenLoB(b));
  const typename L::S hi = L::subS(L::addS(L::widenHiB(a), c), L::widenHiB(b));
  return L::packSatB(lo, hi);
}

template <class L>
void subClampRow(std::uint8_t* a, const std::uint8_t* b, int n, int offset) {
  const typename L::S c = L::set1S(std::int16_t(offset));
  int i = 0;
  for (; i + L::kBytes <= n; i += L::kBytes)
    L::storeB(a + i, addSubConst<L>(L::loadB(a + i), L::loadB(b + i), c));
  for (; i < n; ++i) a[i] = std::uint8_t(std::clamp(a[i] - b[i] + offset, 0, 255));
}

// a + b - 128 in 16-bit lanes, packed back with the clamp to [0, 255].
template <class L>
void addClampRow(std::uint8_t* a, const std::uint8_t* b, int n) {
  const typename L::S c = L::set1S(-128);
  int i = 0;
  for (; i + L::kBytes <= n; i += L::kBytes) {
    const typename L::B va = L::loadB(a + i), vb = L::loadB(b + i);
    const typename L::S lo = L::addS(L::addS(L::widenLoB(va), L::widenLoB(vb)), c);
    const typename L::S hi = L::addS(L::addS(L::widenHiB(va), L::widenHiB(vb)), c);
    L::storeB(a + i, L::packSatB(lo, hi));
  }
  for (; i < n; ++i) a[i] = std::uint8_t(std::clamp(a[i] + b[i] - 128, 0, 255));
}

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
  for (int y = r.y(); y < r.bottom(); ++y)
    maxRow<L>(a.pointToPel(r.x(), y), b.pointToPel(r.x(), y), dst.pointToPel(r.x(), y), r.width());
}

template <class L>
void subClamp(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b, int offset) {
  const kcPelRect r = common(a, b);
  if (r.isNull()) return;
  // a - b lies in [-255, 255]: offsets beyond [-256, 511] clamp every pel alike, and the
  // narrowed offset keeps the sums within 16 bits and clear of int overflow.
  offset = std::clamp(offset, -256, 511);
  for (int y = r.y(); y < r.bottom(); ++y)
    subClampRow<L>(a.pointToPel(r.x(), y), b.pointToPel(r.x(), y), r.width(), offset);
}

template <class L>
void addClamp(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b) {
  const kcPelRect r = common(a, b);
  if (r.isNull()) return;
  for (int y = r.y(); y < r.bottom(); ++y)
    addClampRow<L>(a.pointToPel(r.x(), y), b.pointToPel(r.x(), y), r.width());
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
  pelMax<kc_FastLanes>(a, b, dst);
}

void kf_PelSubClamp(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b,
                    int offset) {
  subClamp<kc_FastLanes>(a, b, offset);
}

void kf_PelAddClamp(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b) {
  addClamp<kc_FastLanes>(a, b);
}

void kf_PelMaxPortable(const kcPelBuffer_const<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b,
                       const kcPelBuffer<std::uint8_t>& dst) {
  pelMax<kc_PortableLanes>(a, b, dst);
}

void kf_PelSubClampPortable(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b,
                            int offset) {
  subClamp<kc_PortableLanes>(a, b, offset);
}

void kf_PelAddClampPortable(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b) {
  addClamp<kc_PortableLanes>(a, b);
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
