#include "toolkit/sym/datamatrix.h"

#include <algorithm>
#include <string>

#include "toolkit/std/timeout.h"
#include "toolkit/sym/dmgrid.h"

namespace {
// Windows narrower or lower than this cannot hold the smallest symbol at the smallest
// pitch sampled; they give "not found" at once.
constexpr int kMinWindowSide = 12;
// Two fitted symbols whose corners all lie this close (pels) are one symbol found twice.
constexpr double kSameSymbolPels = 2.0;

double cross(const kcVector<2>& a, const kcVector<2>& b) { return a.x() * b.y() - a.y() * b.x(); }

bool sameSymbol(const kc_DmSymbol& a, const kc_DmSymbol& b) {
  const kcVector<2> ca[4] = {a.po, a.pa, a.pb, a.popp}, cb[4] = {b.po, b.pa, b.pb, b.popp};
  for (const auto& p : ca) {
    double nearest = 1e300;
    for (const auto& q : cb) nearest = std::min(nearest, (p - q).length());
    if (nearest > kSameSymbolPels) return false;
  }
  return true;
}

// The symbols of one polarity: regions, their L corners, and the grids fitted to them,
// best timing score first (then top to bottom, left to right, for a fixed order).
std::vector<kc_DmSymbol> locate(const kcPelBuffer_const<std::uint8_t>& image, bool inverse,
                                const kcIdoSymbolFinderParams& params, unsigned long flags) {
  kc_DmBits bits;
  kf_DmBinarize(image, inverse, bits);
  const kc_DmGrey grey(image, inverse);
  std::vector<kc_DmSymbol> symbols;
  for (const kc_DmRegion& region : kf_DmComponents(bits)) {
    kcAttention::check();
    for (const kc_DmCorner& corner : kf_DmFindCorners(bits, region)) {
      kc_DmSymbol s;
      if (!kf_DmFitSymbol(grey, bits, corner, params, flags, s)) continue;
      if (std::none_of(symbols.begin(), symbols.end(), [&](const kc_DmSymbol& o) { return sameSymbol(o, s); }))
        symbols.push_back(s);
    }
  }
  std::stable_sort(symbols.begin(), symbols.end(), [](const kc_DmSymbol& a, const kc_DmSymbol& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.po.y() != b.po.y()) return a.po.y() < b.po.y();
    return a.po.x() < b.po.x();
  });
  return symbols;
}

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
  for (const bool inverse : {false, true}) {
    if (inverse && !(flags_ & kcIdoSymbolDefs::eLearnInverse)) break;
    const kc_DmGrey grey(image, inverse);
    for (const kc_DmSymbol& s : locate(image, inverse, params, flags_)) {
      kcAttention::check();
      // Which bar is the symbol's x axis: the longer one of a rectangle; of a square the
      // one that makes the unmirrored turn to the other (x to y counter-clockwise on the
      // page); the decoder tells a mirrored square.
      const kcVector<2> a = s.pa - s.po, b = s.pb - s.po;
      bool aIsX = s.na != s.nb ? s.na > s.nb : cross(a, b) < 0;
      bool mirrored = s.na != s.nb && (aIsX ? cross(a, b) : cross(b, a)) > 0;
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
