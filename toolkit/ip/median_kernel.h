// Internal to the median filter: its kernel, generic in its lanes (toolkit/std/lanes.h).
// Included by median.cpp (portable, SSE2 and the portable twin of the 256-bit lanes) and
// median_avx2.cpp (AVX2, inside its region), each time after every header it needs:
// everything here has internal linkage, so no code built for one target can stand in for
// another's. How the filter works is told in median.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "toolkit/ip/median.h"
#include "toolkit/std/lanes.h"

// The AVX2 entry (median_avx2.cpp), for processors with AVX2 only: kf_PelMedianRun below
// on kc_Avx2Lanes.
#if KC_LANES_AVX2
void kf_PelMedianAvx2(const kcPelBuffer_const<std::uint8_t>& image, const kcPelMedianParams& params,
                      const kcPelBuffer_const<std::uint8_t>* mask, const kcPelBuffer<std::uint8_t>& out,
                      int x0, int x1, int y0, int y1);
#endif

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
// The histogram arithmetic works on blocks of 16 counts (the lanes' H): a coarse histogram,
// or one block of 16 fine bins. Column counts are 16-bit. Kernel counts are 16-bit when
// the kernel has fewer than 65536 cells (every count then fits, and 16-bit wrap-around of
// intermediate sums cancels out) and 32-bit otherwise: then the blocks are the portable
// kc_PortableCounts<std::uint32_t>, which no vector lanes offer, and only the binning runs
// on the chosen lanes. The kernel is a template over L (the binning) and K (the blocks).

static_assert(kExcluded == 256, "the binning writes kExcluded as a high byte of 1 over a low byte of 0");

// The bins of n pels: the value, or kExcluded outside [lo, hi] or where the mask (null for
// none) is 0.
template <class L>
void binRow(const std::uint8_t* src, const std::uint8_t* mask, int n, int lo, int hi, std::uint16_t* out) {
  using B = typename L::B;
  const B low = L::set1B(std::uint8_t(lo)), high = L::set1B(std::uint8_t(hi));
  const B zero = L::set1B(0), one = L::set1B(1);
  int i = 0;
  for (; i + L::kBytes <= n; i += L::kBytes) {
    const B v = L::loadB(src + i);
    B counted = L::andB(L::eqB(L::maxB(v, low), v), L::eqB(L::minB(v, high), v));
    if (mask) counted = L::andNotB(L::eqB(L::loadB(mask + i), zero), counted);
    L::storeWideB(out + i, L::andB(counted, v), L::andNotB(counted, one));
  }
  for (; i < n; ++i) {
    const int v = src[i];
    out[i] = (v >= lo && v <= hi && (!mask || mask[i])) ? std::uint16_t(v) : kExcluded;
  }
}

// acc plus the column block at p; plus the block at in minus the one at out.
template <class K>
typename K::H addBlock(typename K::H acc, const std::uint16_t* p) {
  return K::addH(acc, K::loadH(p));
}
template <class K>
typename K::H subBlock(typename K::H acc, const std::uint16_t* p) {
  return K::subH(acc, K::loadH(p));
}
template <class K>
typename K::H addSubBlock(typename K::H acc, const std::uint16_t* in, const std::uint16_t* out) {
  return K::addH(acc, K::subH(K::loadH(in), K::loadH(out)));
}
// acc plus count consecutive column blocks from first.
template <class K>
typename K::H addBlocks(typename K::H acc, const std::uint16_t* first, int count) {
  for (int c = 0; c < count; ++c, first += 16) acc = addBlock<K>(acc, first);
  return acc;
}
// The first bin of h at which the running sum reaches need (1 <= need <= the sum of all
// 16); the sum of the bins before it is added to acc.
template <class K>
int reach(typename K::H h, std::uint32_t need, std::uint32_t& acc) {
  std::uint32_t before;
  const int i = K::firstAtLeastH(K::prefixH(h), need, before);
  acc += before;
  return i;
}
// For the coarse histogram: -1 when it counts nothing; else the block of the lower median
// (the smallest value with at least need = (n + 1) / 2 counted pels at or below it), with
// need and the count below the block.
template <class K>
int medianBlock(typename K::H h, std::uint32_t& need, std::uint32_t& below) {
  const typename K::H sums = K::prefixH(h);
  const std::uint32_t n = K::lastH(sums);
  if (n == 0) return -1;
  need = (n + 1) / 2;
  return K::firstAtLeastH(sums, need, below);
}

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
      binRow<L>(s + c0, nullptr, c1 - c0 + 1, lo_, hi_, out);
      return;
    }
    std::fill(out, out + (c1 - c0 + 1), kExcluded);
    const int iy = image_.offsetY() + y;
    if (iy < mwin_.y() || iy >= mwin_.bottom()) return;
    // The mask's columns in window coordinates, clipped to c0 .. c1.
    const int ma = std::max(c0, mwin_.x() - image_.offsetX()),
              mb = std::min(c1, mwin_.right() - 1 - image_.offsetX());
    if (ma > mb) return;
    binRow<L>(s + ma, mask_->pointToPel(image_.offsetX() + ma, iy), mb - ma + 1, lo_, hi_, out + (ma - c0));
  }

 private:
  const kcPelBuffer_const<std::uint8_t>& image_;
  const kcPelBuffer_const<std::uint8_t>* mask_;
  kcPelRect mwin_;
  int lo_, hi_;
};

// The output pixels [x0, x1] x [y0, y1] (window coordinates of the input) of the kernel
// radii rx, ry, written to out (whose pixel (0, 0) is input pixel (x0, y0)).
template <class L, class K, bool Grouped>
void medianCore(const Binner& binner, const kcPelBuffer_const<std::uint8_t>& image,
                const kcPelBuffer<std::uint8_t>& out, int x0, int x1, int y0, int y1, int rx, int ry) {
  using Acc = typename K::H;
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
      const bool adds = y > y0 && y + ry<H, subs = y> y0 && y - ry - 1 >= 0;
      if (adds) binner.template row<L>(y + ry, lo, hi, addBins.data());
      if (subs) binner.template row<L>(y - ry - 1, lo, hi, subBins.data());
      auto advance = [&](int c) {
        if (subs) cols.remove(c - lo, subBins[c - lo]);
        if (adds) cols.add(c - lo, addBins[c - lo]);
      };

      for (int c = lo; c <= std::min(hi, sx0 + rx + kAdvanceAhead); ++c) advance(c);
      Acc coarse = K::zeroH();
      for (int c = std::max(0, sx0 - rx); c <= std::min(W - 1, sx0 + rx); ++c)
        coarse = addBlock<K>(coarse, cols.coarseOf(c - lo));
      std::fill(lastX, lastX + 16, kNever);

      const std::uint8_t* src = image.rowPointer(y);
      std::uint8_t* dst = out.rowPointer(y - y0);
      for (int x = sx0;;) {
        std::uint32_t need = 0, acc = 0;
        const int b = medianBlock<K>(coarse, need, acc);
        if (b < 0) {
          dst[x - x0] = src[x];  // no counted pel within reach
        } else {
          Acc& f = fine[b];
          int& last = lastX[b];
          // Block b from output column xx - 1 to xx.
          auto step = [&](int xx) {
            const int ci = xx + rx, co = xx - rx - 1;
            if (ci < W && co >= 0)
              f = addSubBlock<K>(f, cols.fineOf(b, ci - lo), cols.fineOf(b, co - lo));
            else if (ci < W)
              f = addBlock<K>(f, cols.fineOf(b, ci - lo));
            else if (co >= 0)
              f = subBlock<K>(f, cols.fineOf(b, co - lo));
          };
          if (last == x - 1) {
            step(x);  // the usual case: the block served the previous pixel
          } else if (last != x) {
            const int ca = std::max(0, x - rx) - lo, ce = std::min(W - 1, x + rx) - lo;
            const auto pl = cols.plan(ca, ce);
            if (2 * (x - last) > pl.cost) {
              // Too far behind: rebuild the block, which costs fewer additions than
              // catching up (an addition reads one block, a catch-up step two).
              f = addBlocks<K>(K::zeroH(), cols.fineOf(b, ca), pl.head);
              if (pl.ge > pl.ga) f = addBlocks<K>(f, cols.groupOf(b, pl.ga), pl.ge - pl.ga);
              f = addBlocks<K>(f, cols.fineOf(b, ce + 1 - pl.tail), pl.tail);
            } else {
              for (int xx = last + 1; xx <= x; ++xx) step(xx);
            }
          }
          last = x;
          dst[x - x0] = std::uint8_t(16 * b + reach<K>(f, need - acc, acc));
        }
        if (++x > sx1) break;
        // Slide: the column x + rx enters, the column x - rx - 1 leaves.
        const int ci = x + rx, co = x - rx - 1;
        if (ci + kAdvanceAhead <= hi) advance(ci + kAdvanceAhead);
        if (ci < W && co >= 0) {
          coarse = addSubBlock<K>(coarse, cols.coarseOf(ci - lo), cols.coarseOf(co - lo));
        } else if (ci < W) {
          coarse = addBlock<K>(coarse, cols.coarseOf(ci - lo));
        } else if (co >= 0) {
          coarse = subBlock<K>(coarse, cols.coarseOf(co - lo));
        }
      }
    }
  }
}

// The median of the output pixels [x0, x1] x [y0, y1] (window coordinates of the image)
// into out, on the lanes L: their histogram blocks, or 32-bit ones for kernels of 65536
// cells and more; group sums for wide kernels.
template <class L>
void kf_PelMedianRun(const kcPelBuffer_const<std::uint8_t>& image, const kcPelMedianParams& p,
                     const kcPelBuffer_const<std::uint8_t>* mask, const kcPelBuffer<std::uint8_t>& out,
                     int x0, int x1, int y0, int y1) {
  const Binner binner(image, p, mask);
  const int rx = p.kernelX() / 2, ry = p.kernelY() / 2;
  if (std::int64_t(p.kernelX()) * p.kernelY() >= 65536)
    medianCore<L, kc_PortableCounts<std::uint32_t>, true>(binner, image, out, x0, x1, y0, y1, rx, ry);
  else if (p.kernelX() >= kGroupMinKernel)
    medianCore<L, L, true>(binner, image, out, x0, x1, y0, y1, rx, ry);
  else
    medianCore<L, L, false>(binner, image, out, x0, x1, y0, y1, rx, ry);
}

}  // namespace
