#include "toolkit/ip/median.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "toolkit/std/exception.h"

kcPelMedianParams::kcPelMedianParams(int kernelX, int kernelY, int greyLow, int greyHigh, bool keepSize)
    : kx_(kernelX), ky_(kernelY), lo_(greyLow), hi_(greyHigh), keep_(keepSize) {
  auto oddInRange = [](int k) { return k >= 1 && k <= kMaxKernel && (k & 1); };
  if (!oddInRange(kernelX) || !oddInRange(kernelY))
    throw kcBadArgument("kcPelMedianParams: kernel sizes must be odd and in [1, 4095]");
  if (greyLow < eGreyLowest || greyHigh > eGreyHighest || greyLow > greyHigh)
    throw kcBadArgument("kcPelMedianParams: the grey range must satisfy 0 <= low <= high <= 255");
}

namespace {

// Bin of a pel that does not count (outside the grey range or the mask).
constexpr std::uint16_t kExcluded = 256;

// Output columns per stripe at least, and at least this many kernel widths. Each stripe
// keeps one column histogram (576 bytes) per input column it reads, that is its output
// columns plus one kernel width; the columns of a kernel width are built twice (once for
// each stripe they border). Wider stripes build fewer columns twice but fall out of the
// second-level cache (about 1000 columns fill 512 KB): raise the minimum on a machine
// with a larger cache, lower it when the columns no longer fit.
constexpr int kStripeMinColumns = 720;
constexpr int kStripeKernelWidths = 2;

// ---- Lanes ----
//
// The histogram arithmetic works on blocks of 16 counts: a coarse histogram, or one
// block of 16 fine bins. Column counts are 16-bit; kernel counts are 16-bit when the
// kernel has fewer than 65536 cells (all counts then fit, and 16-bit wrap-around of the
// intermediate sums cancels out) and 32-bit otherwise. SSE2 (the x86-64 baseline) and a
// portable version with plain loops give the same integers.

struct PortableLanes {
  template <class T>
  static void zero(T* k) {
    for (int i = 0; i < 16; ++i) k[i] = 0;
  }
  template <class T>
  static void add(T* k, const std::uint16_t* in) {
    for (int i = 0; i < 16; ++i) k[i] = T(k[i] + in[i]);
  }
  template <class T>
  static void sub(T* k, const std::uint16_t* out) {
    for (int i = 0; i < 16; ++i) k[i] = T(k[i] - out[i]);
  }
  template <class T>
  static void addSub(T* k, const std::uint16_t* in, const std::uint16_t* out) {
    for (int i = 0; i < 16; ++i) k[i] = T(k[i] + in[i] - out[i]);
  }
};

#if defined(__SSE2__)
struct Sse2Lanes {
  using V = __m128i;
  static V ld(const void* p) { return _mm_loadu_si128(static_cast<const V*>(p)); }
  static void st(void* p, V v) { _mm_storeu_si128(static_cast<V*>(p), v); }

  template <class T>
  static void zero(T* k) {
    for (std::size_t i = 0; i < 16 * sizeof(T); i += 16) st(reinterpret_cast<char*>(k) + i, _mm_setzero_si128());
  }
  // k += d, where d holds 16 signed 16-bit differences (lo: counts 0..7, hi: 8..15).
  static void addDiff(std::uint16_t* k, V lo, V hi) {
    st(k, _mm_add_epi16(ld(k), lo));
    st(k + 8, _mm_add_epi16(ld(k + 8), hi));
  }
  static void addDiff(std::uint32_t* k, V lo, V hi) {
    // Sign-extend each 16-bit difference to 32 bits: duplicate it into both halves of a
    // 32-bit lane, then shift the lane right arithmetically by 16.
    st(k, _mm_add_epi32(ld(k), _mm_srai_epi32(_mm_unpacklo_epi16(lo, lo), 16)));
    st(k + 4, _mm_add_epi32(ld(k + 4), _mm_srai_epi32(_mm_unpackhi_epi16(lo, lo), 16)));
    st(k + 8, _mm_add_epi32(ld(k + 8), _mm_srai_epi32(_mm_unpacklo_epi16(hi, hi), 16)));
    st(k + 12, _mm_add_epi32(ld(k + 12), _mm_srai_epi32(_mm_unpackhi_epi16(hi, hi), 16)));
  }
  template <class T>
  static void add(T* k, const std::uint16_t* in) {
    addDiff(k, ld(in), ld(in + 8));
  }
  template <class T>
  static void sub(T* k, const std::uint16_t* out) {
    const V z = _mm_setzero_si128();
    addDiff(k, _mm_sub_epi16(z, ld(out)), _mm_sub_epi16(z, ld(out + 8)));
  }
  // Column counts are at most kMaxKernel, so in - out fits a signed 16-bit lane.
  template <class T>
  static void addSub(T* k, const std::uint16_t* in, const std::uint16_t* out) {
    addDiff(k, _mm_sub_epi16(ld(in), ld(out)), _mm_sub_epi16(ld(in + 8), ld(out + 8)));
  }
};
using FastLanes = Sse2Lanes;
#else
using FastLanes = PortableLanes;
#endif

// The histogram of one input column over the kernel's height of rows.
struct ColumnHist {
  std::uint16_t fine[256];
  std::uint16_t coarse[16];
  std::uint16_t n;  // counted pels
  std::uint16_t pad[15];
};
static_assert(sizeof(ColumnHist) == 576);

inline void addPel(ColumnHist& h, std::uint16_t b) {
  if (b == kExcluded) return;
  ++h.fine[b];
  ++h.coarse[b >> 4];
  ++h.n;
}
inline void removePel(ColumnHist& h, std::uint16_t b) {
  if (b == kExcluded) return;
  --h.fine[b];
  --h.coarse[b >> 4];
  --h.n;
}

// The kernel histogram. The coarse counts and n are exact for the current output column;
// fine block b is exact for output column lastX[b].
template <class T>
struct KernelHist {
  alignas(16) T coarse[16];
  alignas(16) T fine[256];
  std::uint32_t n;
  int lastX[16];
};

// Bin of every pel of the window: its value, or kExcluded outside the grey range or
// the mask.
std::vector<std::uint16_t> binImage(const kcPelBuffer_const<std::uint8_t>& image, const kcPelMedianParams& p,
                                    const kcPelBuffer_const<std::uint8_t>* mask) {
  const int W = image.width(), H = image.height();
  std::vector<std::uint16_t> bin(std::size_t(W) * H);
  std::uint16_t lut[256];
  for (int v = 0; v < 256; ++v)
    lut[v] = (v >= p.greyLow() && v <= p.greyHigh()) ? std::uint16_t(v) : kExcluded;
  const bool masked = mask && mask->isBound();
  const kcPelRect mwin = masked ? image.window().intersect(mask->window()) : kcPelRect();
  for (int y = 0; y < H; ++y) {
    const std::uint8_t* s = image.rowPointer(y);
    std::uint16_t* b = &bin[std::size_t(y) * W];
    if (!masked) {
      for (int x = 0; x < W; ++x) b[x] = lut[s[x]];
      continue;
    }
    std::fill(b, b + W, kExcluded);
    const int iy = image.offsetY() + y;
    if (iy < mwin.y() || iy >= mwin.bottom()) continue;
    const std::uint8_t* m = mask->pointToPel(mwin.x(), iy);
    const int c0 = mwin.x() - image.offsetX();
    for (int c = 0; c < mwin.width(); ++c)
      if (m[c]) b[c0 + c] = lut[s[c0 + c]];
  }
  return bin;
}

// The output pixels [x0, x1] x [y0, y1] (window coordinates of the input) of the kernel
// radii rx, ry, written to out (whose pixel (0, 0) is input pixel (x0, y0)).
template <class L, class T>
void medianCore(const std::vector<std::uint16_t>& bin, const kcPelBuffer_const<std::uint8_t>& image,
                const kcPelBuffer<std::uint8_t>& out, int x0, int x1, int y0, int y1, int rx, int ry) {
  const int W = image.width(), H = image.height();
  const int stripe = std::max(kStripeMinColumns, kStripeKernelWidths * (2 * rx + 1));
  std::vector<ColumnHist> cols(std::size_t(std::min(W, stripe + 2 * rx)));
  KernelHist<T> k;
  constexpr int kNever = -(1 << 28);  // far enough left that a block is rebuilt

  for (int sx0 = x0; sx0 <= x1; sx0 += stripe) {
    const int sx1 = std::min(x1, sx0 + stripe - 1);
    const int lo = std::max(0, sx0 - rx), hi = std::min(W - 1, sx1 + rx);
    ColumnHist* const C = cols.data();
    auto col = [&](int c) -> ColumnHist& { return C[c - lo]; };

    // The column histograms for the first output row.
    std::memset(static_cast<void*>(C), 0, sizeof(ColumnHist) * std::size_t(hi - lo + 1));
    for (int yy = std::max(0, y0 - ry); yy <= std::min(H - 1, y0 + ry); ++yy) {
      const std::uint16_t* b = &bin[std::size_t(yy) * W];
      for (int c = lo; c <= hi; ++c) addPel(col(c), b[c]);
    }

    for (int y = y0; y <= y1; ++y) {
      // Each column moves down to this row when it enters the kernel, so that it is
      // touched once per row while it is in the cache anyway.
      const std::uint16_t* addRow = (y > y0 && y + ry < H) ? &bin[std::size_t(y + ry) * W] : nullptr;
      const std::uint16_t* subRow = (y > y0 && y - ry - 1 >= 0) ? &bin[std::size_t(y - ry - 1) * W] : nullptr;
      auto advance = [&](int c) -> const ColumnHist& {
        ColumnHist& h = col(c);
        if (subRow) removePel(h, subRow[c]);
        if (addRow) addPel(h, addRow[c]);
        return h;
      };

      L::zero(k.coarse);
      k.n = 0;
      for (int c = std::max(0, sx0 - rx); c <= std::min(W - 1, sx0 + rx); ++c) {
        const ColumnHist& h = advance(c);
        L::add(k.coarse, h.coarse);
        k.n += h.n;
      }
      std::fill(k.lastX, k.lastX + 16, kNever);

      const std::uint8_t* src = image.rowPointer(y);
      std::uint8_t* dst = out.rowPointer(y - y0);
      for (int x = sx0;;) {
        if (k.n == 0) {
          dst[x - x0] = src[x];
        } else {
          // The lower median: the smallest v with (counted pels <= v) >= (n + 1) / 2.
          const std::uint32_t need = (k.n + 1) / 2;
          std::uint32_t acc = 0;
          int b = 0;
          while (acc + k.coarse[b] < need) acc += k.coarse[b++];
          T* f = k.fine + 16 * b;
          int& last = k.lastX[b];
          if (last != x) {
            const int ka = std::max(0, x - rx), kb = std::min(W - 1, x + rx);
            if (2 * (x - last) > kb - ka + 1) {
              // Too far behind: rebuild the block from the kernel's columns.
              L::zero(f);
              for (int c = ka; c <= kb; ++c) L::add(f, col(c).fine + 16 * b);
            } else {
              for (int xx = last + 1; xx <= x; ++xx) {
                const int ci = xx + rx, co = xx - rx - 1;
                if (ci < W && co >= 0)
                  L::addSub(f, col(ci).fine + 16 * b, col(co).fine + 16 * b);
                else if (ci < W)
                  L::add(f, col(ci).fine + 16 * b);
                else if (co >= 0)
                  L::sub(f, col(co).fine + 16 * b);
              }
            }
            last = x;
          }
          int v = 0;
          while (acc + f[v] < need) acc += f[v++];
          dst[x - x0] = std::uint8_t(16 * b + v);
        }
        if (++x > sx1) break;
        // Slide: the column x + rx enters, the column x - rx - 1 leaves.
        const int ci = x + rx, co = x - rx - 1;
        if (ci < W && co >= 0) {
          const ColumnHist& in = advance(ci);
          const ColumnHist& outc = col(co);
          L::addSub(k.coarse, in.coarse, outc.coarse);
          k.n = k.n + in.n - outc.n;
        } else if (ci < W) {
          const ColumnHist& in = advance(ci);
          L::add(k.coarse, in.coarse);
          k.n += in.n;
        } else if (co >= 0) {
          const ColumnHist& outc = col(co);
          L::sub(k.coarse, outc.coarse);
          k.n -= outc.n;
        }
      }
    }
  }
}

template <class L>
kcPelBuffer<std::uint8_t> medianFilter(const kcPelBuffer_const<std::uint8_t>& image,
                                       const kcPelMedianParams& p,
                                       const kcPelBuffer_const<std::uint8_t>* mask) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  const int W = image.width(), H = image.height();
  const int rx = p.kernelX() / 2, ry = p.kernelY() / 2;
  // Output range in window coordinates.
  int x0 = 0, x1 = W - 1, y0 = 0, y1 = H - 1;
  if (!p.keepSize()) {
    x0 = rx;
    x1 = W - 1 - rx;
    y0 = ry;
    y1 = H - 1 - ry;
  }
  const int OW = std::max(0, x1 - x0 + 1), OH = std::max(0, y1 - y0 + 1);
  kcPelBuffer<std::uint8_t> out(OW, OH);
  out.offset(image.offsetX() + x0, image.offsetY() + y0);
  out.clientFromImageXformBase(image.clientFromImageXformBase());
  if (OW == 0 || OH == 0) return out;

  const std::vector<std::uint16_t> bin = binImage(image, p, mask);
  if (std::int64_t(p.kernelX()) * p.kernelY() < 65536)
    medianCore<L, std::uint16_t>(bin, image, out, x0, x1, y0, y1, rx, ry);
  else
    medianCore<L, std::uint32_t>(bin, image, out, x0, x1, y0, y1, rx, ry);
  return out;
}

}  // namespace

kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params) {
  return medianFilter<FastLanes>(image, params, nullptr);
}

kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params,
                                      const kcPelBuffer_const<std::uint8_t>& mask) {
  return medianFilter<FastLanes>(image, params, &mask);
}

kcPelBuffer<std::uint8_t> kf_PelMedianPortable(const kcPelBuffer_const<std::uint8_t>& image,
                                               const kcPelMedianParams& params,
                                               const kcPelBuffer_const<std::uint8_t>* mask) {
  return medianFilter<PortableLanes>(image, params, mask);
}
