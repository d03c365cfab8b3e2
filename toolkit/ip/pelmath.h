// Pixel-wise image arithmetic on 8-bit images (maximum, clamped subtraction and
// addition), pel maxima and the masked histogram. The pixel-wise operations run on
// vector lanes (16 pels at a time on x86-64), row by row.
//
// Two-image operations line the images up by image coordinates, not by window position:
// they work on the intersection of the windows, and leave the pixels of the destination
// outside it unchanged.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "toolkit/std/pelbuffer.h"

// The largest pel value of the window (for any pel type); an empty window gives the
// type's lowest value. kcPel::UnboundWindow for an unbound image.
template <class T>
T kfPelMax(const kcPelBuffer_const<T>& image) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  T best = std::numeric_limits<T>::lowest();
  for (int r = 0; r < image.height(); ++r) {
    const T* p = image.rowPointer(r);
    for (int c = 0; c < image.width(); ++c) best = std::max(best, p[c]);
  }
  return best;
}

// dst = max(a, b) pixel by pixel over the intersection of the three windows. dst may be
// a or b.
void kfPelMax(const kcPelBuffer_const<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b,
              const kcPelBuffer<std::uint8_t>& dst);

// In place: a = clamp(a - b + offset, 0, 255) over the intersection of the windows. With
// offset 127 (or 128) a background b is removed and the result centred at mid-grey.
void kf_PelSubClamp(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b, int offset);

// In place: a = clamp(a + b - 128, 0, 255) over the intersection of the windows: b is a
// signed correction coded with 128 as zero, so adding an image of 128 leaves a unchanged
// and adding back the 128-coded difference of kf_PelSubClamp(.., .., 128) restores the
// original within the clamping. A background-flattened image is
// kf_PelSubClamp(image, background, 127) followed by this with a 128 image: the
// background maps to 127 wherever nothing clamps.
void kf_PelAddClamp(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b);

// 256-bin histogram of the image's pels whose mask pel (at the same image coordinates)
// is not 0; image pels outside the mask's window are not counted. An unbound mask counts
// the whole window. hist is resized to 256 and cleared first.
void kf_MaskedPelHistogram(const kcPelBuffer_const<std::uint8_t>& image,
                           const kcPelBuffer_const<std::uint8_t>& mask, std::vector<unsigned long>& hist);

// Internal: kfPelMax, kf_PelSubClamp and kf_PelAddClamp on the portable lanes (plain
// loops) that targets without SSE2 build instead of the vector ones. Same bytes; the
// tests hold the two against each other and against plain per-pixel arithmetic.
void kf_PelMaxPortable(const kcPelBuffer_const<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b,
                       const kcPelBuffer<std::uint8_t>& dst);
void kf_PelSubClampPortable(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b,
                            int offset);
void kf_PelAddClampPortable(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b);
