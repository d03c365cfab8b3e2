// The X-junction fit's pixel kernel (see xjunction_pass.h): its instantiations for the
// portable and SSE2 lanes and the portable twin of the 256-bit ones, and the choice between
// them and AVX2.
#include "toolkit/clft/xjunction_pass.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "toolkit/clft/xjunction_model.h"
#include "toolkit/clft/xjunction_pass_kernel.h"
#include "toolkit/std/lanes.h"

namespace xjunction_detail {

namespace {

kc_XJunctionPixelView kf_View(const kc_XJunctionPixels& px) {
  return {px.x.data(), px.y.data(), px.v.data(), px.w.data(), px.padded};
}

using PassFn = void (*)(const kc_XJunctionPixelView&, const double*, double, int, kc_XJunctionPassResult&);
const kc_LanesKernel<PassFn> kPass = {
    &kf_PassOf<kc_PortableLanes>,
    &kf_PassOf<kc_FastLanes>,
#if KC_LANES_AVX2
    &kf_XJunctionKernelAvx2,
#else
    nullptr,
#endif
    &kf_PassOf<kc_PortableLanes256>,
};

// The lanes' pass, or their twin's where the processor lacks them.
void kf_PassOn(keLanes lanes, const kc_XJunctionPixels& px, const double* p, double radius, int params,
               kc_XJunctionPassResult& out) {
  const PassFn fn = kPass[lanes];
  (fn ? fn : kPass[kf_LanesTwin(lanes)])(kf_View(px), p, radius, params, out);
}

}  // namespace

void kf_XJunctionPass(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                      kc_XJunctionPassResult& out) {
  kPass.best()(kf_View(px), p, radius, params, out);
}

void kf_XJunctionPassPortable(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                              kc_XJunctionPassResult& out) {
  kf_PassOn(keLanes::ePortable, px, p, radius, params, out);
}

void kf_XJunctionPassPortable8(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                               kc_XJunctionPassResult& out) {
  kf_PassOn(keLanes::ePortable256, px, p, radius, params, out);
}

void kf_XJunctionPassSse2(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                          kc_XJunctionPassResult& out) {
  kf_PassOn(keLanes::eSse2, px, p, radius, params, out);
}

void kf_XJunctionPassAvx2(const kc_XJunctionPixels& px, const double* p, double radius, int params,
                          kc_XJunctionPassResult& out) {
  kf_PassOn(keLanes::eAvx2, px, p, radius, params, out);
}

bool kf_XJunctionHasAvx2() { return kf_LanesBest() == keLanes::eAvx2; }

}  // namespace xjunction_detail
