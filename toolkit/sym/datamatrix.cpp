#include "toolkit/sym/datamatrix.h"

#include <algorithm>
#include <string>

#include "toolkit/std/timeout.h"
#include "toolkit/sym/dmgrid.h"

namespace {
// Windows narrower or lower than this cannot hold the smallest symbol at the smallest
// pitch sampled; they give "not found" at once.
constexpr int kMinWindowSide = 12;

// The result rectangle in client coordinates from window pels.
kcAffineRectangle clientRect(const kcPelBuffer_const<std::uint8_t>& image, const kcVector<2>& po,
                             const kcVector<2>& px, const kcVector<2>& py) {
  const kcPtrHandle<kc2XformBase> x = image.clientFromImageXformBase();
  const kcVector<2> off = image.offset();
  return kcAffineRectangle(x->mapPoint(po + off), x->mapPoint(px + off), x->mapPoint(py + off));
}
}  // namespace

kcIdoSymbolDataMatrixTool::kcIdoSymbolDataMatrixTool(int operatingMode) : mode_(operatingMode) {
  if (operatingMode != kcIdoSymbolDefs::eModeFast && operatingMode != kcIdoSymbolDefs::eModeThorough)
    throw kcBadArgument("DataMatrix operating mode " + std::to_string(operatingMode) + " is neither 1 nor 2");
}

void kcIdoSymbolDataMatrixTool::learnFlags(unsigned long flags) {
  if (flags & ~static_cast<unsigned long>(kcIdoSymbolDefs::eLearnAll))
    throw kcBadArgument("DataMatrix learn flags " + std::to_string(flags) + " outside 0x1F");
  if (!(flags & (kcIdoSymbolDefs::eLearnSquare | kcIdoSymbolDefs::eLearnRectangular)))
    throw kcBadArgument("DataMatrix learn flags " + std::to_string(flags) + " name no symbol shape");
  flags_ = flags;
}

void kcIdoSymbolDataMatrixTool::learn(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcIdoSymbolFinderParams& params, kcIdoSymbolResult& result) const {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  result.set(false, false, std::string(), kcAffineRectangle(kcXform<2>(kcMatrix<2>::zero(), {})));
  kcAttention::check();
  if (image.width() < kMinWindowSide || image.height() < kMinWindowSide) return;

  bool haveLocated = false;
  kcAffineRectangle located;
  kc_DmThresholds thresholds;
  kf_DmThreshold(image, thresholds);
  for (const bool inverse : {false, true}) {
    if (inverse && !(flags_ & kcIdoSymbolDefs::eLearnInverse)) break;
    const kc_DmGrey grey(image, inverse);
    for (const kc_DmSymbol& s : kf_DmLocate(image, thresholds, inverse, params, flags_)) {
      kcAttention::check();
      bool mirrored = false;
      bool aIsX = kf_DmBarAIsX(s, mirrored);
      bool decoded = false;
      std::string payload;
      if (flags_ & kcIdoSymbolDefs::eLearnDecode) {
        for (int v = 0; v < kf_DmSampleVariantCount(mode_) && !decoded; ++v) {
          const kcDataMatrixModules m = kf_DmSampleModules(grey, s, aIsX, v);
          if (m.width() == 0) break;
          const kc_DmDecoded d = kf_DmDecodeModules(m);
          if (!d.ok) continue;
          if (s.na == s.nb && d.mirrored) {
            aIsX = !aIsX;
            mirrored = true;
          }
          decoded = true;
          payload = d.payload;
        }
        if (decoded && mirrored && !(flags_ & kcIdoSymbolDefs::eLearnMirrored)) decoded = false;
      }
      const kcAffineRectangle rect = aIsX ? clientRect(image, s.po, s.pa, s.pb) : clientRect(image, s.po, s.pb, s.pa);
      if (decoded) {
        result.set(true, true, payload, rect);
        return;
      }
      if (!haveLocated) {
        haveLocated = true;
        located = rect;
      }
    }
  }
  if (haveLocated) result.set(true, false, std::string(), located);
}
