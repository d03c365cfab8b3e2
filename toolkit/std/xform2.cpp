/*
 * Out-of-line parts of the polymorphic 2-D transforms: the base refuses linearXform for non-linear
 * transforms, and kc2XformLinear registers for archive loading, returns its inverse and
 * compositions as new handles, and streams its affine map.
 */
#include "toolkit/std/xform2.h"

#include "toolkit/std/archive.h"

kc2XformBase::~kc2XformBase() = default;

kcXform<2> kc2XformBase::linearXform() const { throw kcBadArgument("the transform is not linear"); }

const kc_Instantiator kc2XformLinear::sExemplar("kc2XformLinear", typeid(kc2XformLinear),
                                                &kc2XformLinear::make);

kcPtrHandle<kc2XformBase> kc2XformLinear::inverseBase() const {
  // kcXform<2>::inverse does not check for singularity, so the check comes first.
  if (x_.isSingular()) throw kcMathError("singular linear transform has no inverse");
  return kcPtrHandle<kc2XformBase>(new kc2XformLinear(x_.inverse()));
}

kcPtrHandle<kc2XformBase> kc2XformLinear::composeAfter(const kcXform<2>& post) const {
  // The order post * x_ applies x_ first, then post.
  return kcPtrHandle<kc2XformBase>(new kc2XformLinear(post * x_));
}

void kc2XformLinear::dispatchSerialize(kcArchive& ar) {
  streamVersioned(ar, sizeof(*this), 0, [&](unsigned char version) {
    // Only version 0 is known; any other version throws.
    if (version != 0) throw kcArchive::UnknownVersion("kc2XformLinear", 0);
    kcPersistent::dispatchSerialize(ar);
    ar || x_;
  });
}
