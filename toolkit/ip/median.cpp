#include "toolkit/ip/median.h"

#include <algorithm>
#include <bit>
#include <tuple>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// AVX2 lanes are compiled for x86-64 with GCC or Clang through function target
// attributes and chosen at run time when the processor has them; the rest of the
// library keeps the x86-64 baseline.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KC_MEDIAN_AVX2 1
#include <immintrin.h>
#define KC_AVX2_FN __attribute__((target("avx2")))
#else
#define KC_MEDIAN_AVX2 0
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
// keeps one column histogram (about 550 bytes) per input column it reads, that is its output
// columns plus one kernel width; the columns of a kernel width are built twice (once for
// each stripe they border). Wider stripes build fewer columns twice but fall out of the
// second-level cache (about 1000 columns fill 512 KB): raise the minimum on a machine
// with a larger cache, lower it when the columns no longer fit.
constexpr int kStripeMinColumns = 720;
constexpr int kStripeKernelWidths = 2;

// How many columns ahead of the kernel's front the column histograms are moved down a
// row. A column updated just before its blocks are read as vectors stalls the read
// until the narrow stores retire; a few dozen cycles of other work between the two
// avoid that. Beyond that the value hardly matters (4 to 32 measured the same).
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
  // The bins of n pels: the value, or kExcluded outside [lo, hi] or where the mask
  // (null for none) is 0.
  static void bins(const std::uint8_t* src, const std::uint8_t* mask, int n, int lo, int hi, std::uint16_t* out) {
    for (int i = 0; i < n; ++i) {
      const int v = src[i];
      out[i] = (v >= lo && v <= hi && (!mask || mask[i])) ? std::uint16_t(v) : kExcluded;
    }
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
  static void bins(const std::uint8_t* src, const std::uint8_t* mask, int n, int lo, int hi, std::uint16_t* out) {
    const V z = _mm_setzero_si128(), lo16 = _mm_set1_epi16(short(lo)), hi16 = _mm_set1_epi16(short(hi));
    const V excluded = _mm_set1_epi16(short(kExcluded));
    // Values as 16-bit lanes; out of range or unmasked lanes become kExcluded.
    auto half = [&](V v, V unmasked) {
      const V out = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(v, lo16), _mm_cmpgt_epi16(v, hi16)), unmasked);
      return _mm_or_si128(_mm_andnot_si128(out, v), _mm_and_si128(out, excluded));
    };
    int i = 0;
    for (; i + 16 <= n; i += 16) {
      const V v = ld(src + i);
      V ulo = z, uhi = z;
      if (mask) {
        const V m0 = _mm_cmpeq_epi8(ld(mask + i), z);  // 0xFF where the mask is 0
        ulo = _mm_unpacklo_epi8(m0, m0);
        uhi = _mm_unpackhi_epi8(m0, m0);
      }
      _mm_storeu_si128(reinterpret_cast<V*>(out + i), half(_mm_unpacklo_epi8(v, z), ulo));
      _mm_storeu_si128(reinterpret_cast<V*>(out + i + 8), half(_mm_unpackhi_epi8(v, z), uhi));
    }
    PortableLanes<T>::bins(src + i, mask ? mask + i : nullptr, n - i, lo, hi, out + i);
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
#endif

#if KC_MEDIAN_AVX2
// The same as Sse2Lanes with the 16 counts in one 256-bit register.
struct Avx2Lanes {
  using T = std::uint16_t;
  using V = __m256i;
  struct Acc {
    V v;
  };
  KC_AVX2_FN static V ld(const std::uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  KC_AVX2_FN static Acc zero() { return {_mm256_setzero_si256()}; }
#if defined(__SSE2__)
  KC_AVX2_FN static void bins(const std::uint8_t* src, const std::uint8_t* mask, int n, int lo, int hi,
                              std::uint16_t* out) {
    Sse2Lanes::bins(src, mask, n, lo, hi, out);
  }
#endif
  KC_AVX2_FN static void add(Acc& a, const std::uint16_t* in) { a.v = _mm256_add_epi16(a.v, ld(in)); }
  KC_AVX2_FN static void sub(Acc& a, const std::uint16_t* out) { a.v = _mm256_sub_epi16(a.v, ld(out)); }
  KC_AVX2_FN static void addSub(Acc& a, const std::uint16_t* in, const std::uint16_t* out) {
    a.v = _mm256_add_epi16(a.v, _mm256_sub_epi16(ld(in), ld(out)));
  }
  KC_AVX2_FN static void addColumns(Acc& a, const std::uint16_t* first, int count) {
    for (int c = 0; c < count; ++c, first += 16) add(a, first);
  }
  // Running sums: within each 128-bit half by byte shifts, then the low half's total
  // (its lane 7, spread over a half by the shuffles) added to the high half.
  KC_AVX2_FN static V prefix(const Acc& h) {
    V a = _mm256_add_epi16(h.v, _mm256_slli_si256(h.v, 2));
    a = _mm256_add_epi16(a, _mm256_slli_si256(a, 4));
    a = _mm256_add_epi16(a, _mm256_slli_si256(a, 8));
    V t = _mm256_shufflehi_epi16(a, 0xFF);
    t = _mm256_unpackhi_epi64(t, t);
    return _mm256_add_epi16(a, _mm256_permute2x128_si256(t, t, 0x08));  // low half zeroed
  }
  KC_AVX2_FN static int first(V a, std::uint32_t need, std::uint32_t& acc) {
    const V nd = _mm256_set1_epi16(short(need));
    const unsigned bits =
        unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_subs_epu16(nd, a), _mm256_setzero_si256())));
    const int i = std::countr_zero(bits) >> 1;
    alignas(32) std::uint16_t sums[17];
    sums[0] = 0;
    _mm256_storeu_si256(reinterpret_cast<V*>(sums + 1), a);
    acc += sums[i];
    return i;
  }
  KC_AVX2_FN static int reach(const Acc& h, std::uint32_t need, std::uint32_t& acc) {
    return first(prefix(h), need, acc);
  }
  KC_AVX2_FN static int median(const Acc& h, std::uint32_t& need, std::uint32_t& below) {
    const V a = prefix(h);
    const std::uint32_t n = std::uint32_t(_mm256_extract_epi16(a, 15));
    if (n == 0) return -1;
    need = (n + 1) / 2;
    below = 0;
    return first(a, need, below);
  }
};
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
        group(std::size_t(groups) * 256) {
    for (int b = 0; b < 16; ++b) {
      fineBlock[b] = fine.data() + std::size_t(b) * size * 16;
      groupBlock[b] = group.data() + std::size_t(b) * groups * 16;
    }
  }
  void clear() {
    std::fill(coarse.begin(), coarse.end(), std::uint16_t(0));
    std::fill(fine.begin(), fine.end(), std::uint16_t(0));
    std::fill(group.begin(), group.end(), std::uint16_t(0));
  }
  const std::uint16_t* coarseOf(int c) const { return coarse.data() + std::size_t(c) * 16; }
  const std::uint16_t* fineOf(int block, int c) const { return fineBlock[block] + std::size_t(c) * 16; }
  const std::uint16_t* groupOf(int block, int g) const { return groupBlock[block] + std::size_t(g) * 16; }
  // Column c (not negative) gains or loses a pel of bin b.
  void add(int c, std::uint16_t b) {
    if (b == kExcluded) return;
    const unsigned uc = unsigned(c);
    ++fineBlock[b >> 4][uc * 16 + (b & 15)];
    if constexpr (Grouped) ++groupBlock[b >> 4][uc / kGroup * 16 + (b & 15)];
    ++coarse[uc * 16 + (b >> 4)];
  }
  void remove(int c, std::uint16_t b) {
    if (b == kExcluded) return;
    const unsigned uc = unsigned(c);
    --fineBlock[b >> 4][uc * 16 + (b & 15)];
    if constexpr (Grouped) --groupBlock[b >> 4][uc / kGroup * 16 + (b & 15)];
    --coarse[uc * 16 + (b >> 4)];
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
  std::uint16_t* fineBlock[16];   // fine block b of column 0
  std::uint16_t* groupBlock[16];  // fine block b of group 0
};

// The bins of the window's pels: a pel's value, or kExcluded outside the grey range or
// the mask. Made a row at a time, for the columns a stripe reads.
class Binner {
 public:
  Binner(const kcPelBuffer_const<std::uint8_t>& image, const kcPelMedianParams& p,
         const kcPelBuffer_const<std::uint8_t>* mask)
      : image_(image), mask_(mask && mask->isBound() ? mask : nullptr), lo_(p.greyLow()), hi_(p.greyHigh()) {
    if (mask_) mwin_ = image.window().intersect(mask_->window());
  }
  // Window row y, window columns c0 .. c1, into out[0 .. c1 - c0].
  template <class L>
  void row(int y, int c0, int c1, std::uint16_t* out) const {
    const std::uint8_t* s = image_.rowPointer(y);
    if (!mask_) {
      L::bins(s + c0, nullptr, c1 - c0 + 1, lo_, hi_, out);
      return;
    }
    std::fill(out, out + (c1 - c0 + 1), kExcluded);
    const int iy = image_.offsetY() + y;
    if (iy < mwin_.y() || iy >= mwin_.bottom()) return;
    // The mask's columns in window coordinates, clipped to c0 .. c1.
    const int ma = std::max(c0, mwin_.x() - image_.offsetX()), mb = std::min(c1, mwin_.right() - 1 - image_.offsetX());
    if (ma > mb) return;
    L::bins(s + ma, mask_->pointToPel(image_.offsetX() + ma, iy), mb - ma + 1, lo_, hi_, out + (ma - c0));
  }

 private:
  const kcPelBuffer_const<std::uint8_t>& image_;
  const kcPelBuffer_const<std::uint8_t>* mask_;
  kcPelRect mwin_;
  int lo_, hi_;
};

// The output pixels [x0, x1] x [y0, y1] (window coordinates of the input) of the kernel
// radii rx, ry, written to out (whose pixel (0, 0) is input pixel (x0, y0)).
template <class L, bool Grouped>
void medianCore(const Binner& binner, const kcPelBuffer_const<std::uint8_t>& image,
                const kcPelBuffer<std::uint8_t>& out, int x0, int x1, int y0, int y1, int rx, int ry) {
  using Acc = typename L::Acc;
  const int W = image.width(), H = image.height();
  const int stripe = std::max(kStripeMinColumns, kStripeKernelWidths * (2 * rx + 1));
  ColumnHists<Grouped> cols(std::min(W, stripe + 2 * rx));
  std::vector<std::uint16_t> addBins(std::size_t(cols.size)), subBins(std::size_t(cols.size));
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
      binner.template row<L>(yy, lo, hi, addBins.data());
      for (int c = lo; c <= hi; ++c) cols.add(c - lo, addBins[c - lo]);
    }

    for (int y = y0; y <= y1; ++y) {
      // Each column moves down to this row kAdvanceAhead columns before it enters the
      // kernel: once per row, while it is in the cache anyway, and early enough that
      // its scalar count updates have left the store buffer when the vector loads of
      // its blocks come.
      const bool adds = y > y0 && y + ry < H, subs = y > y0 && y - ry - 1 >= 0;
      if (adds) binner.template row<L>(y + ry, lo, hi, addBins.data());
      if (subs) binner.template row<L>(y - ry - 1, lo, hi, subBins.data());
      auto advance = [&](int c) {
        if (subs) cols.remove(c - lo, subBins[c - lo]);
        if (adds) cols.add(c - lo, addBins[c - lo]);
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
          // Block b from output column xx - 1 to xx.
          auto step = [&](int xx) {
            const int ci = xx + rx, co = xx - rx - 1;
            if (ci < W && co >= 0)
              L::addSub(f, cols.fineOf(b, ci - lo), cols.fineOf(b, co - lo));
            else if (ci < W)
              L::add(f, cols.fineOf(b, ci - lo));
            else if (co >= 0)
              L::sub(f, cols.fineOf(b, co - lo));
          };
          if (last == x - 1) {
            step(x);  // the usual case: the block served the previous pixel
          } else if (last != x) {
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
              for (int xx = last + 1; xx <= x; ++xx) step(xx);
            }
          }
          last = x;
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

// The core with the lanes and the group sums chosen at run time.
using CoreArgs = std::tuple<const Binner&, const kcPelBuffer_const<std::uint8_t>&,
                            const kcPelBuffer<std::uint8_t>&, int, int, int, int, int, int>;

template <class L>
void runCore(bool grouped, const CoreArgs& a) {
  if (grouped)
    std::apply(medianCore<L, true>, a);
  else
    std::apply(medianCore<L, false>, a);
}

#if KC_MEDIAN_AVX2
// Flattened so that the core and its lanes are compiled inline with AVX2 enabled here
// (and only here).
__attribute__((target("avx2"), flatten)) void runCoreAvx2(bool grouped, const CoreArgs& a) {
  if (grouped)
    std::apply(medianCore<Avx2Lanes, true>, a);
  else
    std::apply(medianCore<Avx2Lanes, false>, a);
}
#endif

bool lanesAvailable(kePelMedianLanes lanes) {
  switch (lanes) {
    case kePelMedianLanes::ePortable:
      return true;
    case kePelMedianLanes::eSse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case kePelMedianLanes::eAvx2:
#if KC_MEDIAN_AVX2
      __builtin_cpu_init();  // idempotent; needed if this runs before static constructors
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

kePelMedianLanes bestLanes() {
  static const kePelMedianLanes best = lanesAvailable(kePelMedianLanes::eAvx2)   ? kePelMedianLanes::eAvx2
                                       : lanesAvailable(kePelMedianLanes::eSse2) ? kePelMedianLanes::eSse2
                                                                                  : kePelMedianLanes::ePortable;
  return best;
}

kcPelBuffer<std::uint8_t> medianFilter(const kcPelBuffer_const<std::uint8_t>& image, const kcPelMedianParams& p,
                                       const kcPelBuffer_const<std::uint8_t>* mask, kePelMedianLanes lanes) {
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

  const Binner binner(image, p, mask);
  const CoreArgs args(binner, image, out, x0, x1, y0, y1, rx, ry);
  const bool grouped = p.kernelX() >= kGroupMinKernel;
  if (std::int64_t(p.kernelX()) * p.kernelY() >= 65536) {
    runCore<PortableLanes<std::uint32_t>>(true, args);
    return out;
  }
  switch (lanes) {
#if KC_MEDIAN_AVX2
    case kePelMedianLanes::eAvx2:
      runCoreAvx2(grouped, args);
      break;
#endif
#if defined(__SSE2__)
    case kePelMedianLanes::eSse2:
      runCore<Sse2Lanes>(grouped, args);
      break;
#endif
    default:
      runCore<PortableLanes<std::uint16_t>>(grouped, args);
      break;
  }
  return out;
}

}  // namespace

kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params) {
  return medianFilter(image, params, nullptr, bestLanes());
}

kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params,
                                      const kcPelBuffer_const<std::uint8_t>& mask) {
  return medianFilter(image, params, &mask, bestLanes());
}

bool kf_PelMedianLanesAvailable(kePelMedianLanes lanes) { return lanesAvailable(lanes); }

kcPelBuffer<std::uint8_t> kf_PelMedianWithLanes(const kcPelBuffer_const<std::uint8_t>& image,
                                                const kcPelMedianParams& params,
                                                const kcPelBuffer_const<std::uint8_t>* mask,
                                                kePelMedianLanes lanes) {
  if (!lanesAvailable(lanes)) throw kcBadArgument("kf_PelMedianWithLanes: these lanes are not available here");
  return medianFilter(image, params, mask, lanes);
}
