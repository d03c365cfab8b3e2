// The X-junction fit's pixel kernel on the AVX2 lanes, compiled for that target in its
// region alone (see toolkit/std/lanes_avx2.h); xjunction_pass.cpp calls it only where the
// processor has AVX2. Every header the kernel needs comes before the region.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "toolkit/clft/xjunction_model.h"
#include "toolkit/clft/xjunction_pass.h"
#include "toolkit/std/lanes.h"
#include "toolkit/std/lanes_avx2.h"

#if KC_LANES_AVX2
KC_LANES_AVX2_BEGIN

#include "toolkit/clft/xjunction_pass_kernel.h"

namespace xjunction_detail {

void kf_XJunctionKernelAvx2(const kc_XJunctionPixelView& px, const double* p, double radius, int params,
                            kc_XJunctionPassResult& out) {
  kf_PassOf<kc_LanePair<kc_Avx2Lanes>>(px, p, radius, params, out);
}

}  // namespace xjunction_detail

KC_LANES_AVX2_END
#endif
