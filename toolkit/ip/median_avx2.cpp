// The median filter's kernel on the AVX2 lanes, compiled for that target in its region
// alone (see toolkit/std/lanes_avx2.h); median.cpp calls it only where the processor has
// AVX2. Every header the kernel needs comes before the region.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "toolkit/ip/median.h"
#include "toolkit/std/lanes.h"
#include "toolkit/std/lanes_avx2.h"
#include "toolkit/std/pelbuffer.h"

#if KC_LANES_AVX2
KC_LANES_AVX2_BEGIN

#include "toolkit/ip/median_kernel.h"

void kf_PelMedianAvx2(const kcPelBuffer_const<std::uint8_t>& image, const kcPelMedianParams& params,
                      const kcPelBuffer_const<std::uint8_t>* mask, const kcPelBuffer<std::uint8_t>& out,
                      int x0, int x1, int y0, int y1) {
  kf_PelMedianRun<kc_Avx2Lanes>(image, params, mask, out, x0, x1, y0, y1);
}

KC_LANES_AVX2_END
#endif
