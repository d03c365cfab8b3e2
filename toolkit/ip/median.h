// Median filtering of 8-bit images with a running histogram: each step along a row
// adds one kernel column and drops another, and the rows are walked back and forth so
// that the histogram is never rebuilt, so the cost per pixel grows with the kernel
// height only (not its area).
#pragma once

#include <cstdint>

#include "toolkit/std/pelbuffer.h"

class kcPelMedianParams {
 public:
  // kernelX, kernelY: odd kernel width and height in pixels (1 .. 4095), centred on the
  //   output pixel.
  // greyLow, greyHigh: only pels with a value in [greyLow, greyHigh] (0 <= low <= high
  //   <= 255) take part in the median; others are ignored like pels outside a mask.
  // keepSize: true = the output covers the input window; near the border the kernel is
  //   clipped to the window, and the median is over the pels inside. false = only the
  //   pixels whose whole kernel lies inside the window are produced (the output window
  //   shrinks by kernelX / 2 and kernelY / 2 on each side).
  // kcBadArgument for an even or out-of-range size, or a bad grey range.
  kcPelMedianParams(int kernelX, int kernelY, int greyLow = 0, int greyHigh = 255, bool keepSize = true);
  // From pair-like values (kernel = (x, y), grey range = (low, high)), with members or
  // accessors named first and second.
  template <class K, class R>
  kcPelMedianParams(const K& kernel, const R& greyRange, bool keepSize)
      : kcPelMedianParams(int(first_(kernel)), int(second_(kernel)), int(first_(greyRange)),
                          int(second_(greyRange)), keepSize) {}

  int kernelX() const { return kx_; }
  int kernelY() const { return ky_; }
  int greyLow() const { return lo_; }
  int greyHigh() const { return hi_; }
  bool keepSize() const { return keep_; }

 private:
  template <class P>
  static auto first_(const P& p) {
    if constexpr (requires { p.first(); }) return p.first(); else return p.first;
  }
  template <class P>
  static auto second_(const P& p) {
    if constexpr (requires { p.second(); }) return p.second(); else return p.second;
  }
  int kx_, ky_, lo_, hi_;
  bool keep_;
};

// The median of each pixel's kernel neighbourhood: the lower median (the middle value of
// an odd count, the lower of the two middle values of an even one) of the counted pels.
// A pixel whose neighbourhood holds no counted pel keeps its own value. The output has
// the input's client transform and its offset (moved inwards without keepSize), so
// every output pixel has the image coordinates of its kernel centre.
kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params);
// Masked: only pels whose mask pel (same image coordinates) is not 0 are counted; pels
// outside the mask's window are not counted; an unbound mask counts everything. Every
// output pixel of the window is produced, also outside the mask: there the median comes
// from the masked pels within reach (which extends the masked area's values outwards).
kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params,
                                      const kcPelBuffer_const<std::uint8_t>& mask);
