/*
 * Builds byte masks and counts from pel buffers: a 255/0 mask of a 32-bit image at a level, a
 * histogram of 8-bit pels whose mask pel reaches a level, and the number of pels below a level.
 * Each one is a single template over a lane type. The public calls run it with the fast lanes and
 * the underscore variants with the portable lanes, so both must give the same bytes. Whole blocks
 * of sixteen pels go through lane operations, and the rest of each row runs per pel with the same
 * test.
 */
#include "toolkit/ip/pelmask.h"

#include <algorithm>

#include "toolkit/std/exception.h"
#include "toolkit/std/lanes.h"

namespace {

template <class L>
void maskAtLeast(const kcPelBuffer_const<std::uint32_t>& src, std::uint32_t level,
                 const kcPelBuffer<std::uint8_t>& dst) {
  if (!src.isBound() || !dst.isBound()) throw kcPel::UnboundWindow();
  if (src.width() != dst.width() || src.height() != dst.height())
    throw kcBadArgument("kfPelMaskAtLeast: window sizes differ");
  const int w = src.width();
  if (level == 0) {  // every pel (and level - 1 below would wrap)
    for (int r = 0; r < src.height(); ++r) std::fill_n(dst.rowPointer(r), w, std::uint8_t(255));
    return;
  }
  // s >= level is tested as s > level - 1, which is why level 0 is handled above. For example,
  // level 5 gives below 4, so a pel of 5 maps to 255 and a pel of 4 maps to 0.
  const typename L::U below = L::set1U(level - 1);
  for (int r = 0; r < src.height(); ++r) {
    const std::uint32_t* s = src.rowPointer(r);
    std::uint8_t* d = dst.rowPointer(r);
    int c = 0;
    // Four loads of four 32-bit pels each are compared and then packed into one store of sixteen
    // mask bytes.
    for (; c + 16 <= w; c += 16)
      L::storeB(d + c,
                L::packMasksU(L::gtU(L::loadU(s + c), below), L::gtU(L::loadU(s + c + 4), below),
                              L::gtU(L::loadU(s + c + 8), below), L::gtU(L::loadU(s + c + 12), below)));
    for (; c < w; ++c) d[c] = s[c] >= level ? 255 : 0;
  }
}

template <class L>
void histogramMasked(const kcPelBuffer_const<std::uint8_t>& image,
                     const kcPelBuffer_const<std::uint8_t>& mask, int level, std::uint32_t hist[256]) {
  if (!image.isBound() || !mask.isBound()) throw kcPel::UnboundWindow();
  if (mask.width() > image.width() || mask.height() > image.height())
    throw kcBadArgument("kfPelHistogramMasked: the mask is larger than the image");
  std::fill(hist, hist + 256, 0u);
  // No 8-bit mask pel can reach such a level, so the cleared histogram is already the answer.
  if (level > 255) return;
  const int w = mask.width();
  // A block of sixteen mask pels all below the level is passed over at once.
  const bool skip = level > 0;
  // max(m, top) == top holds only for m <= level - 1. With level 3, a block of mask pels all at
  // most 2 gives 0xFFFF and is skipped; any other block has its pels tested one by one. At level 0
  // or below every pel counts, so no block is skipped.
  const typename L::B top = L::set1B(std::uint8_t(skip ? level - 1 : 0));
  for (int r = 0; r < mask.height(); ++r) {
    const std::uint8_t* m = mask.rowPointer(r);
    const std::uint8_t* s = image.rowPointer(r);
    int c = 0;
    if (skip)
      for (; c + 16 <= w; c += 16) {
        if (L::maskB(L::eqB(L::maxB(L::loadB(m + c), top), top)) == 0xFFFF) continue;
        for (int k = c; k < c + 16; ++k)
          if (m[k] >= level) ++hist[s[k]];
      }
    for (; c < w; ++c)
      if (m[c] >= level) ++hist[s[c]];
  }
}

template <class L>
std::uint64_t countBelow(const kcPelBuffer_const<std::uint8_t>& image, int level) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  if (level <= 0) return 0;
  if (level > 255) return std::uint64_t(image.width()) * std::uint64_t(image.height());
  const int w = image.width();
  const typename L::B top = L::set1B(std::uint8_t(level - 1)), one = L::set1B(1);
  std::uint64_t below = 0;
  for (int r = 0; r < image.height(); ++r) {
    const std::uint8_t* p = image.rowPointer(r);
    int x = 0;
    typename L::C acc = L::zeroC();
    for (; x + 16 <= w; x += 16) {
      const typename L::B v = L::loadB(p + x);
      acc = L::addBytesC(acc, L::andB(L::eqB(L::minB(v, top), v), one));  // 1 where v <= level - 1
    }
    // Each row's lane counts are totalled before its scalar tail is added, and acc restarts at
    // zero for the next row.
    below += L::totalC(acc);
    for (; x < w; ++x) below += p[x] < level;
  }
  return below;
}

}  // namespace

void kfPelMaskAtLeast(const kcPelBuffer_const<std::uint32_t>& src, std::uint32_t level,
                      const kcPelBuffer<std::uint8_t>& dst) {
  maskAtLeast<kc_FastLanes>(src, level, dst);
}

void kfPelHistogramMasked(const kcPelBuffer_const<std::uint8_t>& image,
                          const kcPelBuffer_const<std::uint8_t>& mask, int level, std::uint32_t hist[256]) {
  histogramMasked<kc_FastLanes>(image, mask, level, hist);
}

std::uint64_t kfPelCountBelow(const kcPelBuffer_const<std::uint8_t>& image, int level) {
  return countBelow<kc_FastLanes>(image, level);
}

void kf_PelMaskAtLeastPortable(const kcPelBuffer_const<std::uint32_t>& src, std::uint32_t level,
                               const kcPelBuffer<std::uint8_t>& dst) {
  maskAtLeast<kc_PortableLanes>(src, level, dst);
}

void kf_PelHistogramMaskedPortable(const kcPelBuffer_const<std::uint8_t>& image,
                                   const kcPelBuffer_const<std::uint8_t>& mask, int level,
                                   std::uint32_t hist[256]) {
  histogramMasked<kc_PortableLanes>(image, mask, level, hist);
}

std::uint64_t kf_PelCountBelowPortable(const kcPelBuffer_const<std::uint8_t>& image, int level) {
  return countBelow<kc_PortableLanes>(image, level);
}
