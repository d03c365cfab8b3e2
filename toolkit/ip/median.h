// Median filtering of 8-bit images in constant time per pixel, whatever the kernel size.
//
// Every input column keeps a histogram of the kernel's height of pels around the current
// output row; a step to the next output row moves each column histogram down by one pel
// (one pel out, one in). The kernel histogram is the sum of the kernel's width of column
// histograms, and a step along the row adds the column entering at the front and drops
// the one leaving at the back. Both histograms are two-level: 16 coarse bins (the high
// four bits of the value) and 256 fine bins in 16 blocks. The coarse level is kept exact
// at every step; a fine block is only brought up to date when the median search lands in
// it, which is nearly always the block of the previous pixel (a block left behind for
// long is rebuilt from sums over groups of 16 columns). So the work per pixel is a few
// 16-count vector additions and two branch-free rank searches, independent of the
// kernel. The image is processed in vertical stripes so that the column histograms of a
// stripe stay in the cache.
#pragma once

#include <cstdint>

#include "toolkit/std/lanes.h"
#include "toolkit/std/pelbuffer.h"

class kcPelMedianParams {
 public:
  // The keepSize flag: what the output window covers.
  enum keOutputSize : bool {
    eValidOnly = false,  // only the pixels whose whole kernel lies inside the input window;
                         // the output shrinks by kernelX / 2 and kernelY / 2 on each side
    eKeepSize = true,    // the input window; near its border the kernel is clipped to the
                         // window and the median is over the pels inside
  };
  // Ends of the grey range: the values a counted pel may have. The full range counts
  // every pel; a narrower one ignores the pels outside it like pels outside a mask (the
  // background median uses [1, 255] so that pels cleared to 0 never count).
  enum keGreyRange : int {
    eGreyLowest = 0,     // the lowest possible greyLow
    eGreyHighest = 255,  // the highest possible greyHigh
  };
  // Largest kernel side the filter accepts.
  static constexpr int kMaxKernel = 4095;

  // kernelX, kernelY: odd kernel width and height in pixels (1 .. kMaxKernel), centred on
  //   the output pixel.
  // greyLow, greyHigh: only pels with a value in [greyLow, greyHigh] (eGreyLowest <= low
  //   <= high <= eGreyHighest) take part in the median; others are ignored like pels
  //   outside a mask.
  // keepSize: see keOutputSize (true = eKeepSize, false = eValidOnly).
  // kcBadArgument for an even or out-of-range size, or a bad grey range.
  kcPelMedianParams(int kernelX, int kernelY, int greyLow = eGreyLowest, int greyHigh = eGreyHighest,
                    bool keepSize = eKeepSize);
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
  keOutputSize outputSize() const { return keOutputSize(keep_); }

 private:
  template <class P>
  static auto first_(const P& p) {
    if constexpr (requires { p.first(); })
      return p.first();
    else
      return p.first;
  }
  template <class P>
  static auto second_(const P& p) {
    if constexpr (requires { p.second(); })
      return p.second();
    else
      return p.second;
  }
  int kx_, ky_, lo_, hi_;
  bool keep_;
};

// The median of each pixel's kernel neighbourhood: the lower median (the middle value of
// an odd count, the lower of the two middle values of an even one) of the counted pels.
// A pixel whose neighbourhood holds no counted pel keeps its own value. The output has
// the input's client transform and its offset (moved inwards without keepSize), so
// every output pixel has the image coordinates of its kernel centre.
// kcPel::UnboundWindow for an unbound image.
kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params);
// Masked: only pels whose mask pel (same image coordinates) is not 0 are counted; pels
// outside the mask's window are not counted; an unbound mask counts everything. Every
// output pixel of the window is produced, also outside the mask: there the median comes
// from the masked pels within reach (which extends the masked area's values outwards).
kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params,
                                      const kcPelBuffer_const<std::uint8_t>& mask);

// Internal: the lanes (toolkit/std/lanes.h) the histogram arithmetic can run on.
// kfPelMedian takes the widest the processor offers; every choice gives the same result,
// and the tests hold them against each other and against a brute-force median.
using kePelMedianLanes = keLanes;
bool kf_PelMedianLanesAvailable(kePelMedianLanes lanes);
// kfPelMedian (mask null or unbound for none) on the given lanes; kcBadArgument for
// lanes this build or processor does not have.
kcPelBuffer<std::uint8_t> kf_PelMedianWithLanes(const kcPelBuffer_const<std::uint8_t>& image,
                                                const kcPelMedianParams& params,
                                                const kcPelBuffer_const<std::uint8_t>* mask,
                                                kePelMedianLanes lanes);
