// The shared lane operations on the AVX2 lanes, compiled in their region (see
// toolkit/std/lanes_avx2.h); lanes_test.cpp calls them only where the processor has AVX2.
#include <bit>
#include <cstdint>
#include <vector>

#include "toolkit/std/lanes.h"
#include "toolkit/std/lanes_avx2.h"

#if KC_LANES_AVX2
KC_LANES_AVX2_BEGIN

#include "tests/toolkit/lanes_ops.h"

std::vector<std::vector<std::uint32_t>> kf_SharedLaneOpsAvx2(const kc_LaneOpInputs& in) {
  return sharedLaneOps<kc_Avx2Lanes>(in);
}

KC_LANES_AVX2_END
#endif
