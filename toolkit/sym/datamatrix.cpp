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
                                      const kcIdoSymbolFinderParams& params,
                                      kcIdoSymbolResult& result) const {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  result.set(false, false, std::string(), kcAffineRectangle(kcXform<2>(kcMatrix<2>::zero(), {})));
  kcAttention::check();
  if (image.width() < kMinWindowSide || image.height() < kMinWindowSide) return;

  // Candidates of both polarities, smallest first: the first one that decodes ends the
  // search, so the large dark or light blobs around a plate are fitted only when no
  // symbol read. Without a decodable symbol the located one is the best of the dark
  // symbols, or else of the light ones.
  kc_DmThresholds thresholds;
  kf_DmThreshold(image, thresholds);
  kc_DmCandidates candidates;
  kf_DmCandidates(thresholds, (flags_ & kcIdoSymbolDefs::eLearnInverse) != 0, candidates);
  const kc_DmGrey greys[2] = {kc_DmGrey(image, false), kc_DmGrey(image, true)};
  // Per polarity: the symbols fitted so far and their rectangles.
  std::vector<kc_DmSymbol> fitted[2];
  std::vector<kcAffineRectangle> rects[2];
  for (const kc_DmCandidate& c : candidates.list) {
    kcAttention::check();
    const int polarity = c.inverse ? 1 : 0;
    const kc_DmGrey& grey = greys[polarity];
    kc_DmSymbol s;
    if (!kf_DmFitSymbol(grey, candidates.bits[polarity], c.corner, params, flags_, s)) continue;
    std::vector<kc_DmSymbol>& seen = fitted[polarity];
    if (std::any_of(seen.begin(), seen.end(), [&](const kc_DmSymbol& o) { return kf_DmSameSymbol(o, s); }))
      continue;
    seen.push_back(s);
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
    const kcAffineRectangle rect =
        aIsX ? clientRect(image, s.po, s.pa, s.pb) : clientRect(image, s.po, s.pb, s.pa);
    if (decoded) {
      result.set(true, true, payload, rect);
      return;
    }
    rects[polarity].push_back(rect);
  }
  for (int polarity = 0; polarity < 2; ++polarity) {
    const std::vector<kc_DmSymbol>& seen = fitted[polarity];
    if (seen.empty()) continue;
    const auto best = std::min_element(seen.begin(), seen.end(), kf_DmLocatedBefore) - seen.begin();
    result.set(true, false, std::string(), rects[polarity][std::size_t(best)]);
    return;
  }
}
