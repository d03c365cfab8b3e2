// Multi-region labelling: every plate region labelled from its own DataMatrix symbol.
#include "cal/calibftr/multiregion.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cal/calibftr/adapter.h"
#include "cal/calibftr/datamatrix.h"
#include "toolkit/sym/symresult.h"

using Defs = kcCalib2VertexFeatureDefs;
using Weighted = std::vector<kcCrspPairWeighted>;

namespace {

int kf_ClampToInt(double v) {
  constexpr double lo = double(std::numeric_limits<int>::min()), hi = double(std::numeric_limits<int>::max());
  if (!(v > lo)) return std::numeric_limits<int>::min();
  if (!(v < hi)) return std::numeric_limits<int>::max();
  return int(v);
}

// The region with the most pairs (the first on equal counts); null when all are empty.
const Weighted* kf_MainRegion(const std::vector<Weighted>& regions) {
  const Weighted* main = nullptr;
  for (const Weighted& r : regions)
    if (!r.empty() && (main == nullptr || r.size() > main->size())) main = &r;
  return main;
}

}  // namespace

kcPelRect kf_RegionPelBounds(const Weighted& region, const kc2XformLinear& imageFromClient) {
  if (region.empty()) return kcPelRect();
  kcVector<2> lo = region.front().image(), hi = lo;
  for (const kcCrspPairWeighted& p : region) {
    lo = kcVector<2>(std::min(lo.x(), p.image().x()), std::min(lo.y(), p.image().y()));
    hi = kcVector<2>(std::max(hi.x(), p.image().x()), std::max(hi.y(), p.image().y()));
  }
  const kcXform<2>& x = imageFromClient.xform();
  const kcVector<2> c[4] = {x.mapPoint(lo), x.mapPoint(hi), x.mapPoint(kcVector<2>(lo.x(), hi.y())),
                            x.mapPoint(kcVector<2>(hi.x(), lo.y()))};
  double x0 = c[0].x(), x1 = x0, y0 = c[0].y(), y1 = y0;
  for (const kcVector<2>& v : c) {
    x0 = std::min(x0, v.x());
    x1 = std::max(x1, v.x());
    y0 = std::min(y0, v.y());
    y1 = std::max(y1, v.y());
  }
  const int l = kf_ClampToInt(std::floor(x0)), t = kf_ClampToInt(std::floor(y0));
  const int r = kf_ClampToInt(std::ceil(x1)), b = kf_ClampToInt(std::ceil(y1));
  // Widths in 64 bits: the clamped corners may lie the whole int range apart.
  const auto span = [](int a, int z) {
    return int(std::min<long long>((long long)z - a, std::numeric_limits<int>::max()));
  };
  return kcPelRect(l, t, span(l, r), span(t, b));
}

void kf_LabelRegionsFromDataMatrix(const kcPelBuffer_const<unsigned char>& image,
                                   kcCalib2VertexFeatureParams params, std::vector<Weighted>& regions,
                                   std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols, kcDiagObject* diag,
                                   unsigned long flags, const kc_RegionFinder& findRegions) {
  kstd_assert_(params.algorithm() == Defs::eExhaustiveMultiRegion);
  kcPelBuffer<unsigned char> work = kfPelCopy(image);
  bool accepted = false, inside = false, haveRegion = false, haveTransform = false;
  std::vector<Weighted> found;
  Weighted mainRegion;
  kcPolyline hull;
  kcPtrHandle<kc2XformBase> imageToGrid;
  std::vector<kcIdoSymbolResult> tried;

  // The search: the regions around the first usable symbol, and a symbol that belongs to
  // the largest of them.
  while (!(accepted && inside)) {
    kcCalib2VertexFeatureSymbolInfo symbol;
    try {
      kf_ReadDataMatrixSymbol(params.labelMode(), params.dataMatrixTimeoutSeconds(), work, symbol,
                              kf_ParseDataMatrixPayload);
      // A symbol that comes back was not removed by its blanking: nothing new to read.
      if (std::find(tried.begin(), tried.end(), symbol.dataMatrixResult()) != tried.end())
        throw Defs::DataMatrixNotFound("");
      tried.push_back(symbol.dataMatrixResult());
    } catch (const Defs::Errors&) {
      if (accepted) break;
      throw;
    }
    const kcAffineRectangle& rect = symbol.dataMatrixResult().resultGrid();
    if (!haveRegion) {
      kf_BlankShapeBounds(work, rect, 0);
      kcCalib2VertexFeatureParams provisional = params;
      provisional.labelMode(Defs::eUseOrigin);
      provisional.origin(rect.center());
      provisional.physicalGridPitch(kcVector<2>(1.0, 1.0));
      found.clear();
      if (findRegions) {
        findRegions(work, provisional, found);
      } else {
        Weighted single;
        kf_CheckerFinderAdapter(work, provisional, single, found);
      }
      const Weighted* main = kf_MainRegion(found);
      if (main != nullptr && main->size() >= kcDataMatrixMinGridPairs) {
        haveRegion = true;
        mainRegion = *main;
        try {
          hull = kf_RegionHull(mainRegion);
          imageToGrid = kf_FitGridXform(mainRegion, kcDataMatrixMaxGridResidual);
          haveTransform = true;
        } catch (const kcException&) {
          haveTransform = false;
        }
      }
    }
    if (haveRegion && haveTransform &&
        kf_SymbolNearGrid(rect, mainRegion, imageToGrid, kcDataMatrixNearMargin)) {
      const bool in = kf_SymbolInsideRegion(rect, hull);
      if (in) inside = true;
      if (!accepted || in) accepted = true;
    }
    if (!inside) kf_BlankShapeBounds(work, rect, 0);
  }

  // Larger regions first; equal sizes keep the finder's order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Weighted& a, const Weighted& b) { return a.size() > b.size(); });
  regions.clear();
  symbols.clear();
  regions.reserve(found.size());
  symbols.reserve(found.size());
  kcPelBuffer_const<unsigned char> view = image;
  const kc2XformLinear imageFromClient(image.imageFromClientXform());
  for (Weighted& region : found) {
    if (region.size() < kcDataMatrixMinGridPairs) continue;
    try {
      // The window may not leave the image: the region's box is clipped to the image's
      // window, and a region outside it has nothing to read.
      const kcPelRect bounds = kf_RegionPelBounds(region, imageFromClient).intersect(image.window());
      if (bounds.isNull()) continue;
      view.window(bounds);
      std::vector<kcCalib2VertexFeatureSymbolInfo> own;
      kf_LabelFromDataMatrix(view, params, true, region, own, diag, flags);
      if (own.size() == 1 && own[0].isComputed()) {
        regions.push_back(std::move(region));
        symbols.push_back(own[0]);
      }
    } catch (const Defs::Errors&) {
      // This region has no symbol of its own that labels it; the others still may.
    }
  }
  kstd_assert_(regions.size() == symbols.size());

  if (regions.empty()) {
    regions.assign(1, Weighted());
    kcCalib2VertexFeatureParams whole = params;
    whole.algorithm(Defs::eExhaustive);
    kf_LabelFromDataMatrix(image, whole, false, regions[0], symbols, diag, flags);
  }
}
