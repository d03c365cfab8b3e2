#include "toolkit/std/lanes.h"

namespace {

bool processorHasAvx2() {
#if KC_LANES_AVX2
  // The compiler's CPU check also asks the operating system whether it saves the 256-bit
  // registers. __builtin_cpu_init is idempotent and needed where this runs before the
  // static constructors that would otherwise call it.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

}  // namespace

bool kf_LanesAvailable(keLanes lanes) {
  switch (lanes) {
    case keLanes::ePortable:
    case keLanes::ePortable256:
      return true;
    case keLanes::eSse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case keLanes::eAvx2: {
      static const bool has = processorHasAvx2();
      return has;
    }
  }
  return false;
}

keLanes kf_LanesBest() {
  static const keLanes best = kf_LanesAvailable(keLanes::eAvx2)   ? keLanes::eAvx2
                              : kf_LanesAvailable(keLanes::eSse2) ? keLanes::eSse2
                                                                  : keLanes::ePortable;
  return best;
}
