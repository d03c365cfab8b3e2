// Masks and counts over images: a byte mask of a 32-bit label image, the histogram of an
// image under a mask, and the number of pels below a level. The loops skip or count
// sixteen pels at a time, so sparse masks (edge peaks, a few regions) cost little.
#pragma once

#include <cstdint>

#include "toolkit/std/pelbuffer.h"

// dst pel = 255 where the src pel is at least level, 0 elsewhere. The windows must have
// the same size (kcBadArgument); they line up by position, not by image coordinates, and
// dst's offset and transform are left alone. kcPel::UnboundWindow for an unbound buffer.
void kfPelMaskAtLeast(const kcPelBuffer_const<std::uint32_t>& src, std::uint32_t level,
                      const kcPelBuffer<std::uint8_t>& dst);

// hist[v] = the number of pels of image of value v whose pel in mask is at least level,
// over mask's window (level 0 or below: every pel; above 255: none). The windows line up
// by position; image must be at least as wide and high as mask (kcBadArgument).
// kcPel::UnboundWindow for an unbound buffer.
void kfPelHistogramMasked(const kcPelBuffer_const<std::uint8_t>& image,
                          const kcPelBuffer_const<std::uint8_t>& mask, int level, std::uint32_t hist[256]);

// The number of pels of the window below level (level 0 or below: none; above 255: all).
// kcPel::UnboundWindow for an unbound buffer.
std::uint64_t kfPelCountBelow(const kcPelBuffer_const<std::uint8_t>& image, int level);

// Internal: the same computed with the portable lanes (toolkit/std/lanes.h) that targets
// without SSE2 use; the same results, for the tests to compare.
void kf_PelMaskAtLeastPortable(const kcPelBuffer_const<std::uint32_t>& src, std::uint32_t level,
                               const kcPelBuffer<std::uint8_t>& dst);
void kf_PelHistogramMaskedPortable(const kcPelBuffer_const<std::uint8_t>& image,
                                   const kcPelBuffer_const<std::uint8_t>& mask, int level,
                                   std::uint32_t hist[256]);
std::uint64_t kf_PelCountBelowPortable(const kcPelBuffer_const<std::uint8_t>& image, int level);
