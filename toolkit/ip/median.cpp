/*
 * Checks the median parameters, builds the output window, then hands its pixels to one kernel
 * taken from a table indexed by lanes. medianFilter fixes the output range: the whole window with
 * keepSize, otherwise the window shrunk by the kernel radii on each side; the chosen kernel then
 * fills that range into the new buffer.
 */
#include "toolkit/ip/median.h"

#include <algorithm>
#include <cstdint>

#include "toolkit/ip/median_kernel.h"
#include "toolkit/std/exception.h"
#include "toolkit/std/lanes.h"

kcPelMedianParams::kcPelMedianParams(int kernelX, int kernelY, int greyLow, int greyHigh, bool keepSize)
    : kx_(kernelX), ky_(kernelY), lo_(greyLow), hi_(greyHigh), keep_(keepSize) {
  // k & 1 rejects even sizes, so every kernel has a centre pixel and radius k / 2.
  auto oddInRange = [](int k) { return k >= 1 && k <= kMaxKernel && (k & 1); };
  if (!oddInRange(kernelX) || !oddInRange(kernelY))
    throw kcBadArgument("kcPelMedianParams: kernel sizes must be odd and in [1, 4095]");
  if (greyLow < eGreyLowest || greyHigh > eGreyHighest || greyLow > greyHigh)
    throw kcBadArgument("kcPelMedianParams: the grey range must satisfy 0 <= low <= high <= 255");
}

namespace {

using MedianFn = void (*)(const kcPelBuffer_const<std::uint8_t>&, const kcPelMedianParams&,
                          const kcPelBuffer_const<std::uint8_t>*, const kcPelBuffer<std::uint8_t>&, int, int,
                          int, int);
// Entries in lanes order: portable, fast, AVX2 (null in a build without AVX2 code) and the
// portable 256-bit twin; each runs the same kf_PelMedianRun kernel on different lanes.
const kc_LanesKernel<MedianFn> kMedian = {
    &kf_PelMedianRun<kc_PortableLanes>,
    &kf_PelMedianRun<kc_FastLanes>,
#if KC_LANES_AVX2
    &kf_PelMedianAvx2,
#else
    nullptr,
#endif
    &kf_PelMedianRun<kc_PortableLanes256>,
};

// The output window, and the kernel on it through fn.
kcPelBuffer<std::uint8_t> medianFilter(const kcPelBuffer_const<std::uint8_t>& image,
                                       const kcPelMedianParams& p,
                                       const kcPelBuffer_const<std::uint8_t>* mask, MedianFn fn) {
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
  // Example: W = 5 and kernelX 7 without keepSize give x0 = 3, x1 = 1, so OW clamps to 0 and an
  // empty image with the moved offset is returned.
  const int OW = std::max(0, x1 - x0 + 1), OH = std::max(0, y1 - y0 + 1);
  kcPelBuffer<std::uint8_t> out(OW, OH);
  out.offset(image.offsetX() + x0, image.offsetY() + y0);
  out.clientFromImageXformBase(image.clientFromImageXformBase());
  if (OW == 0 || OH == 0) return out;

  // The range is in window coordinates of the input, and out's pixel (0, 0) is input pixel (x0,
  // y0).
  fn(image, p, mask, out, x0, x1, y0, y1);
  return out;
}

}  // namespace

kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params) {
  return medianFilter(image, params, nullptr, kMedian.best());
}

kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params,
                                      const kcPelBuffer_const<std::uint8_t>& mask) {
  return medianFilter(image, params, &mask, kMedian.best());
}

bool kf_PelMedianLanesAvailable(kePelMedianLanes lanes) { return kf_LanesAvailable(lanes); }

kcPelBuffer<std::uint8_t> kf_PelMedianWithLanes(const kcPelBuffer_const<std::uint8_t>& image,
                                                const kcPelMedianParams& params,
                                                const kcPelBuffer_const<std::uint8_t>* mask,
                                                kePelMedianLanes lanes) {
  // A null entry is the AVX2 slot of a build without AVX2 code.
  const MedianFn fn = kMedian[lanes];
  if (!fn) throw kcBadArgument("kf_PelMedianWithLanes: these lanes are not available here");
  return medianFilter(image, params, mask, fn);
}
