#include "toolkit/ip/median.h"

#include <algorithm>
#include <bit>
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
// keeps one column histogram (546 bytes) per input column it reads, that is its output
// columns plus one kernel width; the columns of a kernel width are built twice (once for
// each stripe they border). Wider stripes build fewer columns twice but fall out of the
// second-level cache (about 1000 columns fill 512 KB): raise the minimum on a machine
// with a larger cache, lower it when the columns no longer fit.
constexpr int kStripeMinColumns = 720;
constexpr int kStripeKernelWidths = 2;

// How many columns ahead of the kernel's front the column histograms are moved down a
// row. A column updated just before its blocks are read as vectors stalls the read
// until the narrow stores retire; a few dozen cycles of other work between the two
// avoid that. Larger values only cost a little more stripe overlap at the start of a row.
constexpr int kAdvanceAhead = 8;

// ---- Lanes ----
//
// The histogram arithmetic works on blocks of 16 counts: a coarse histogram, or one
// block of 16 fine bins. Column counts are 16-bit. Kernel counts (type T) are 16-bit
// when the kernel has fewer than 65536 cells (every count then fits, and 16-bit
// wrap-around of intermediate sums cancels out) and 32-bit otherwise. A lane type holds
// a kernel block in an Acc (registers, for the vector lanes) and offers:
//   add / sub / addSub   acc += in, acc -= out, acc += in - out for column blocks
//   addColumns           acc += count consecutive column blocks
//   reach                the first bin at which the running sum reaches need
//   median               the coarse block holding the lower median, and the rank in it
// SSE2 (the x86-64 baseline) handles 16-bit kernels; the portable lanes, plain loops
// that other targets build, handle both and give the same integers. 32-bit kernels
// (more than 255 x 255) take the portable lanes everywhere.

template <class Count>
struct PortableLanes {
  using T = Count;
  struct Acc {
    T v[16];
  };
  static Acc zero() { return Acc{}; }
  static void add(Acc& a, const std::uint16_t* in) {
    for (int i = 0; i < 16; ++i) a.v[i] = T(a.v[i] + in[i]);
  }
  static void sub(Acc& a, const std::uint16_t* out) {
    for (int i = 0; i < 16; ++i) a.v[i] = T(a.v[i] - out[i]);
  }
  static void addSub(Acc& a, const std::uint16_t* in, const std::uint16_t* out) {
    for (int i = 0; i < 16; ++i) a.v[i] = T(a.v[i] + in[i] - out[i]);
  }
  static void addColumns(Acc& a, const std::uint16_t* first, int count) {
    for (int c = 0; c < count; ++c, first += 16) add(a, first);
  }
  // The first bin i at which the running sum reaches need (1 <= need <= the sum of all
  // 16); the sum of the bins before it is added to acc.
  static int reach(const Acc& h, std::uint32_t need, std::uint32_t& acc) {
    std::uint32_t s = 0;
    int i = 0;
    while (s + h.v[i] < need) s += h.v[i++];
    acc += s;
    return i;
  }
  // For the coarse histogram: -1 when it counts nothing; else the block of the lower
  // median (the smallest value with at least need = (n + 1) / 2 counted pels at or
  // below it), with need and the count below the block.
  static int median(const Acc& h, std::uint32_t& need, std::uint32_t& below) {
    std::uint32_t n = 0;
    for (int i = 0; i < 16; ++i) n += h.v[i];
    if (n == 0) return -1;
    need = (n + 1) / 2;
    below = 0;
    return reach(h, need, below);
  }
};

#if defined(__SSE2__)
struct Sse2Lanes {
  using T = std::uint16_t;
  using V = __m128i;
  struct Acc {
    V lo, hi;  // counts 0..7 and 8..15
  };
  static V ld(const void* p) { return _mm_loadu_si128(static_cast<const V*>(p)); }

  static Acc zero() { return {_mm_setzero_si128(), _mm_setzero_si128()}; }
  static void add(Acc& a, const std::uint16_t* in) {
    a.lo = _mm_add_epi16(a.lo, ld(in));
    a.hi = _mm_add_epi16(a.hi, ld(in + 8));
  }
  static void sub(Acc& a, const std::uint16_t* out) {
    a.lo = _mm_sub_epi16(a.lo, ld(out));
    a.hi = _mm_sub_epi16(a.hi, ld(out + 8));
  }
  static void addSub(Acc& a, const std::uint16_t* in, const std::uint16_t* out) {
    a.lo = _mm_add_epi16(a.lo, _mm_sub_epi16(ld(in), ld(out)));
    a.hi = _mm_add_epi16(a.hi, _mm_sub_epi16(ld(in + 8), ld(out + 8)));
  }
  static void addColumns(Acc& a, const std::uint16_t* first, int count) {
    for (int c = 0; c < count; ++c, first += 16) add(a, first);
  }
  // Running sums along the 16 lanes (each below 65536, being at most the kernel's
  // count): hi's last lane is the total.
  static void prefix(const Acc& h, V& a, V& b) {
    a = _mm_add_epi16(h.lo, _mm_slli_si128(h.lo, 2));
    b = _mm_add_epi16(h.hi, _mm_slli_si128(h.hi, 2));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 4));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 4));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 8));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 8));
    const V top = _mm_shufflehi_epi16(a, 0xFF);  // lane 7 in lanes 4..7
    b = _mm_add_epi16(b, _mm_unpackhi_epi64(top, top));
  }
  // The first lane whose running sum is not below need (need - sum saturates to 0),
  // found without the data-dependent loop exit that a scalar scan mispredicts at nearly
  // every pixel; the running sum before it is added to acc.
  static int first(V a, V b, std::uint32_t need, std::uint32_t& acc) {
    const V nd = _mm_set1_epi16(short(need)), z = _mm_setzero_si128();
    const unsigned bits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(nd, a), z))) |
                          (unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_subs_epu16(nd, b), z))) << 16);
    const int i = std::countr_zero(bits) >> 1;
    alignas(16) std::uint16_t sums[17];
    sums[0] = 0;
    _mm_storeu_si128(reinterpret_cast<V*>(sums + 1), a);
    _mm_storeu_si128(reinterpret_cast<V*>(sums + 9), b);
    acc += sums[i];
    return i;
  }
  static int reach(const Acc& h, std::uint32_t need, std::uint32_t& acc) {
    V a, b;
    prefix(h, a, b);
    return first(a, b, need, acc);
  }
  static int median(const Acc& h, std::uint32_t& need, std::uint32_t& below) {
    V a, b;
    prefix(h, a, b);
    const std::uint32_t n = std::uint32_t(_mm_extract_epi16(b, 7));
    if (n == 0) return -1;
    need = (n + 1) / 2;
    below = 0;
    return first(a, b, need, below);
  }
};
using FastLanes16 = Sse2Lanes;
#else
using FastLanes16 = PortableLanes<std::uint16_t>;
#endif

// The column histograms of a stripe, block-major so that the kernel's columns of one
// fine block lie side by side: coarse[c][16] and fine[block][c][16] for the stripe's
// columns c = 0 .. size - 1. Alongside, every fine block summed over each group of
// kGroup columns (group g = columns kGroup g .. kGroup g + kGroup - 1), so that a fine
// block of the kernel is rebuilt from about width / kGroup group sums instead of its
// width of columns. A group count is at most kGroup x kMaxKernel = 65520: 16 bits.
constexpr int kGroup = 16;
static_assert(kGroup * kcPelMedianParams::kMaxKernel < 65536);
// Kernels at least this wide keep the group sums. Narrower ones rebuild from few columns
// anyway, and keeping the sums costs two more count updates per pixel.
constexpr int kGroupMinKernel = 4 * kGroup;

template <bool Grouped>
struct ColumnHists {
  explicit ColumnHists(int columns)
      : size(columns),
        groups(Grouped ? (columns + kGroup - 1) / kGroup : 0),
        coarse(std::size_t(columns) * 16),
        fine(std::size_t(columns) * 256),
        group(std::size_t(groups) * 256) {}
  void clear() {
    std::fill(coarse.begin(), coarse.end(), std::uint16_t(0));
    std::fill(fine.begin(), fine.end(), std::uint16_t(0));
    std::fill(group.begin(), group.end(), std::uint16_t(0));
  }
  const std::uint16_t* coarseOf(int c) const { return coarse.data() + std::size_t(c) * 16; }
  const std::uint16_t* fineOf(int block, int c) const { return fine.data() + (std::size_t(block) * size + c) * 16; }
  const std::uint16_t* groupOf(int block, int g) const { return group.data() + (std::size_t(block) * groups + g) * 16; }
  void add(int c, std::uint16_t b) {
    if (b == kExcluded) return;
    ++fine[(std::size_t(b >> 4) * size + c) * 16 + (b & 15)];
    if constexpr (Grouped) ++group[(std::size_t(b >> 4) * groups + c / kGroup) * 16 + (b & 15)];
    ++coarse[std::size_t(c) * 16 + (b >> 4)];
  }
  void remove(int c, std::uint16_t b) {
    if (b == kExcluded) return;
    --fine[(std::size_t(b >> 4) * size + c) * 16 + (b & 15)];
    if constexpr (Grouped) --group[(std::size_t(b >> 4) * groups + c / kGroup) * 16 + (b & 15)];
    --coarse[std::size_t(c) * 16 + (b >> 4)];
  }
  // How to sum the stripe-local columns ca .. ce: head single columns from ca, the
  // groups ga .. ge - 1, then tail single columns up to ce; cost = the block additions.
  struct Plan {
    int head, ga, ge, tail, cost;
  };
  Plan plan(int ca, int ce) const {
    if constexpr (Grouped) {
      const int ga = (ca + kGroup - 1) / kGroup, ge = (ce + 1) / kGroup;
      if (ga < ge) {
        const int head = kGroup * ga - ca, tail = ce + 1 - kGroup * ge;
        return {head, ga, ge, tail, head + (ge - ga) + tail};
      }
    }
    return {ce - ca + 1, 0, 0, 0, ce - ca + 1};
  }
  int size, groups;
  std::vector<std::uint16_t> coarse, fine, group;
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
template <class L, bool Grouped>
void medianCore(const std::vector<std::uint16_t>& bin, const kcPelBuffer_const<std::uint8_t>& image,
                const kcPelBuffer<std::uint8_t>& out, int x0, int x1, int y0, int y1, int rx, int ry) {
  using Acc = typename L::Acc;
  const int W = image.width(), H = image.height();
  const int stripe = std::max(kStripeMinColumns, kStripeKernelWidths * (2 * rx + 1));
  ColumnHists<Grouped> cols(std::min(W, stripe + 2 * rx));
  // The kernel's fine blocks; block b is exact for output column lastX[b] (the coarse
  // histogram is exact at every column).
  Acc fine[16];
  int lastX[16];
  constexpr int kNever = -(1 << 28);  // far enough left that a block is rebuilt

  for (int sx0 = x0; sx0 <= x1; sx0 += stripe) {
    const int sx1 = std::min(x1, sx0 + stripe - 1);
    // Input columns lo .. hi, stored as columns 0 .. hi - lo.
    const int lo = std::max(0, sx0 - rx), hi = std::min(W - 1, sx1 + rx);

    // The column histograms for the first output row.
    cols.clear();
    for (int yy = std::max(0, y0 - ry); yy <= std::min(H - 1, y0 + ry); ++yy) {
      const std::uint16_t* b = &bin[std::size_t(yy) * W];
      for (int c = lo; c <= hi; ++c) cols.add(c - lo, b[c]);
    }

    for (int y = y0; y <= y1; ++y) {
      // Each column moves down to this row kAdvanceAhead columns before it enters the
      // kernel: once per row, while it is in the cache anyway, and early enough that
      // its scalar count updates have left the store buffer when the vector loads of
      // its blocks come.
      const std::uint16_t* addRow = (y > y0 && y + ry < H) ? &bin[std::size_t(y + ry) * W] : nullptr;
      const std::uint16_t* subRow = (y > y0 && y - ry - 1 >= 0) ? &bin[std::size_t(y - ry - 1) * W] : nullptr;
      auto advance = [&](int c) {
        if (subRow) cols.remove(c - lo, subRow[c]);
        if (addRow) cols.add(c - lo, addRow[c]);
      };

      for (int c = lo; c <= std::min(hi, sx0 + rx + kAdvanceAhead); ++c) advance(c);
      Acc coarse = L::zero();
      for (int c = std::max(0, sx0 - rx); c <= std::min(W - 1, sx0 + rx); ++c) L::add(coarse, cols.coarseOf(c - lo));
      std::fill(lastX, lastX + 16, kNever);

      const std::uint8_t* src = image.rowPointer(y);
      std::uint8_t* dst = out.rowPointer(y - y0);
      for (int x = sx0;;) {
        std::uint32_t need = 0, acc = 0;
        const int b = L::median(coarse, need, acc);
        if (b < 0) {
          dst[x - x0] = src[x];  // no counted pel within reach
        } else {
          Acc& f = fine[b];
          int& last = lastX[b];
          if (last != x) {
            const int ca = std::max(0, x - rx) - lo, ce = std::min(W - 1, x + rx) - lo;
            const auto pl = cols.plan(ca, ce);
            if (2 * (x - last) > pl.cost) {
              // Too far behind: rebuild the block, which costs fewer additions than
              // catching up (an addition reads one block, a catch-up step two).
              f = L::zero();
              L::addColumns(f, cols.fineOf(b, ca), pl.head);
              if (pl.ge > pl.ga) L::addColumns(f, cols.groupOf(b, pl.ga), pl.ge - pl.ga);
              L::addColumns(f, cols.fineOf(b, ce + 1 - pl.tail), pl.tail);
            } else {
              for (int xx = last + 1; xx <= x; ++xx) {
                const int ci = xx + rx, co = xx - rx - 1;
                if (ci < W && co >= 0)
                  L::addSub(f, cols.fineOf(b, ci - lo), cols.fineOf(b, co - lo));
                else if (ci < W)
                  L::add(f, cols.fineOf(b, ci - lo));
                else if (co >= 0)
                  L::sub(f, cols.fineOf(b, co - lo));
              }
            }
            last = x;
          }
          dst[x - x0] = std::uint8_t(16 * b + L::reach(f, need - acc, acc));
        }
        if (++x > sx1) break;
        // Slide: the column x + rx enters, the column x - rx - 1 leaves.
        const int ci = x + rx, co = x - rx - 1;
        if (ci + kAdvanceAhead <= hi) advance(ci + kAdvanceAhead);
        if (ci < W && co >= 0) {
          L::addSub(coarse, cols.coarseOf(ci - lo), cols.coarseOf(co - lo));
        } else if (ci < W) {
          L::add(coarse, cols.coarseOf(ci - lo));
        } else if (co >= 0) {
          L::sub(coarse, cols.coarseOf(co - lo));
        }
      }
    }
  }
}

template <class L16, class L32>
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
  const bool grouped = p.kernelX() >= kGroupMinKernel;
  if (std::int64_t(p.kernelX()) * p.kernelY() >= 65536)
    medianCore<L32, true>(bin, image, out, x0, x1, y0, y1, rx, ry);
  else if (grouped)
    medianCore<L16, true>(bin, image, out, x0, x1, y0, y1, rx, ry);
  else
    medianCore<L16, false>(bin, image, out, x0, x1, y0, y1, rx, ry);
  return out;
}

}  // namespace

kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params) {
  return medianFilter<FastLanes16, PortableLanes<std::uint32_t>>(image, params, nullptr);
}

kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params,
                                      const kcPelBuffer_const<std::uint8_t>& mask) {
  return medianFilter<FastLanes16, PortableLanes<std::uint32_t>>(image, params, &mask);
}

kcPelBuffer<std::uint8_t> kf_PelMedianPortable(const kcPelBuffer_const<std::uint8_t>& image,
                                               const kcPelMedianParams& params,
                                               const kcPelBuffer_const<std::uint8_t>* mask) {
  return medianFilter<PortableLanes<std::uint16_t>, PortableLanes<std::uint32_t>>(image, params, mask);
}
