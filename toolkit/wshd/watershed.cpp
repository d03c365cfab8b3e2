/*
 * Checks the watershed parameters and runs the transform as a fixed sequence of stages over one
 * basin array: distance maps, flood parents, basin resolution, merging, reflooding of stray pels,
 * then labelling, with kcAttention polled between stages. fWatershed allocates the label image
 * with a one-pel padding so that the stages work in the result's own pels, or in a scratch array
 * when a padded root is too large. It picks byte levels or wider levels from maxDistance.
 * kf_EdgeDistanceSquared reuses only the classification and exact-distance stages.
 */
#include "toolkit/wshd/watershed.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/std/lanes.h"
#include "toolkit/std/timeout.h"
#include "toolkit/wshd/watershed_internal.h"

kcWatershedRunParams::kcWatershedRunParams(int edgeThreshold, double minEdgePels, double maxDistance,
                                           bool borderIsEdge, bool eightConnected)
    : edgeThreshold_(edgeThreshold),
      minEdgePels_(minEdgePels),
      maxDistance_(maxDistance),
      borderIsEdge_(borderIsEdge),
      eightConnected_(eightConnected) {
  if (edgeThreshold < 0 || edgeThreshold > 254)
    throw kcBadArgument("kcWatershedRunParams: edge threshold must lie in [0, 254], got " +
                        std::to_string(edgeThreshold));
  // The range test is negated so that NaN fails it too.
  if (!(minEdgePels >= 0.0 && minEdgePels <= 1e6))
    throw kcBadArgument("kcWatershedRunParams: minimum edge group size must lie in [0, 1e6]");
  if (!(maxDistance >= 1.0 && maxDistance <= 10000.0))
    throw kcBadArgument("kcWatershedRunParams: maximum distance must lie in [1, 10000]");
}

void kcWatershedRunParams::minPels(int n) {
  if (n < 0) throw kcBadArgument("kcWatershedRunParams: minPels must not be negative");
  minPels_ = n;
}

void kcWatershedRunParams::levelMergeThresh(double d) {
  // NaN fails d >= 0, and isfinite rejects infinity.
  if (!(d >= 0.0 && std::isfinite(d)))
    throw kcBadArgument("kcWatershedRunParams: level merge threshold must be finite and not negative");
  levelMergeThresh_ = d;
}

void kcWatershedRunParams::distMergeThresh(double d) {
  if (!(d >= 0.0 && std::isfinite(d)))
    throw kcBadArgument("kcWatershedRunParams: distance merge threshold must be finite and not negative");
  distMergeThresh_ = d;
}

namespace {

using namespace kc_wshd;

// Merging, highest passes first: a component (basins joined so far) merges with the one
// across a pass when its peak rises no more than the level threshold above the pass, when
// either is under minPels, or when its peak is under the distance threshold. Each
// component remembers the basin of its highest peak; a component that ends at least
// minPels large and distThresh deep anchors a region there (f.anchor).
template <class Lev, class D2>
void fMergeBasins(cFlood<Lev, D2>& f, const kcWatershedRunParams& params) {
  const cBasins& b = f.b;
  const std::size_t numBasins = b.peak.size();
  cUnionFind uf(numBasins);
  // Component size and peak start as the basin's own pel count and peak. peakBasin records which
  // basin holds the component's highest peak.
  std::vector<std::uint32_t> compSize(b.size);
  std::vector<std::uint32_t> compPeak(b.peak);
  std::vector<std::uint32_t> peakBasin(numBasins);
  for (std::size_t i = 0; i < numBasins; ++i) peakBasin[i] = std::uint32_t(i);
  // Both thresholds are given in pels and are scaled here into distance levels, the unit of b.peak
  // and ps.level.
  const double levelThresh = params.levelMergeThresh() * kLevelsPerPel;
  const double distThresh = params.distMergeThresh() * kLevelsPerPel;
  const std::uint32_t minPels = std::uint32_t(params.minPels());
  // The loop relies on f.passes being ordered from the highest pass down, so each component meets
  // its highest pass first.
  for (const cPass& ps : f.passes) {
    std::uint32_t ra = uf.find(ps.a), rb = uf.find(ps.b);
    if (ra == rb) continue;
    // The rise is measured from the lower of the two peaks. For example, with peaks 40 and 30, a
    // pass at 28 and a levelThresh of 4, 30 - 28 = 2 <= 4, so they merge.
    const double peakLow = std::min(compPeak[ra], compPeak[rb]);
    const bool merge = peakLow - double(ps.level) <= levelThresh + kRoundingSlack || compSize[ra] < minPels ||
                       compSize[rb] < minPels || peakLow < distThresh;
    if (!merge) continue;
    // Union by size: the smaller root hangs under the larger one. The surviving root then takes
    // the higher peak and that peak's basin.
    if (compSize[ra] < compSize[rb]) std::swap(ra, rb);
    uf.attach(rb, ra);
    compSize[ra] += compSize[rb];
    if (compPeak[rb] > compPeak[ra]) {
      compPeak[ra] = compPeak[rb];
      peakBasin[ra] = peakBasin[rb];
    }
  }
  // Swapping with an empty vector releases the pass storage, which is not used after merging.
  std::vector<cPass>().swap(f.passes);
  auto kept = [&](std::uint32_t r) { return compSize[r] >= minPels && compPeak[r] >= distThresh; };
  f.anchor.assign(numBasins, 0);
  // Basin 0 is anchored unconditionally and is left out of the test below.
  f.anchor[0] = 1;
  for (std::size_t i = 1; i < numBasins; ++i) {
    const std::uint32_t r = uf.find(std::uint32_t(i));
    // Only the basin holding a kept component's highest peak anchors. All other basins get 0 and
    // are left for the second flood to share out.
    f.anchor[i] = kept(r) && peakBasin[r] == i;
  }
}

// One run of the transform into the padded basin array, which receives the labels.
template <class Lev, class D2, class L>
void fTransform(const kcPelBuffer_const<std::uint8_t>& edgeImage, const kcWatershedRunParams& params,
                const cGeom& g, std::uint32_t* basin) {
  cMaps<Lev, D2> maps;
  fDistanceMaps<Lev, D2, L>(edgeImage, params, g, maps);
  kcAttention::check();
  // cFlood works in the given basin array, so every stage below writes into the result's pels.
  cFlood<Lev, D2> f(g, maps, basin);
  fFloodParents<Lev, D2, L>(f);
  fResolveBasins<Lev, D2, L>(f, params.levelMergeThresh() * kLevelsPerPel);
  kcAttention::check();
  fMergeBasins(f, params);
  kcAttention::check();
  fRefloodStrays(f);
  kcAttention::check();
  fLabelRegions<Lev, D2, L>(f);
}

template <class L>
kcPelBuffer<std::uint32_t> fWatershed(const kcPelBuffer_const<std::uint8_t>& edgeImage,
                                      const kcWatershedRunParams& params) {
  if (!edgeImage.isBound()) throw kcPel::UnboundWindow();
  kcAttention::check();
  const int w = edgeImage.width(), h = edgeImage.height();
  auto finish = [&](kcPelBuffer<std::uint32_t>& out) {
    out.offset(edgeImage.offsetX(), edgeImage.offsetY());
    out.clientFromImageXformBase(edgeImage.clientFromImageXformBase());
  };
  // An empty window skips the transform and returns an unpadded image of the same size.
  if (w == 0 || h == 0) {
    kcPelBuffer<std::uint32_t> out(w, h);
    finish(out);
    return out;
  }
  const cGeom g(w, h, params.eightConnected());
  // The basins are worked out in the result's own pels: a root with the padding around
  // the window (when such a root may be allocated; else in a scratch copy).
  const bool padded = w + 2 <= kcPelMaxSide && h + 2 <= kcPelMaxSide && std::int64_t(g.n) <= kcPelMaxPels;
  kcPelBuffer<std::uint32_t> out =
      padded ? kcPelBuffer<std::uint32_t>(w + 2, h + 2) : kcPelBuffer<std::uint32_t>(w, h);
  cArray<std::uint32_t> scratch;
  std::uint32_t* basin = out.rowPointer(0);
  if (!padded) {
    scratch = fUninit<std::uint32_t>(g.n);
    basin = scratch.get();
  }
  // Small clip distances use byte levels and byte squared distances. Larger ones use 16-bit levels
  // and 32-bit squared distances.
  if (params.maxDistance() <= kMaxByteDistance)
    fTransform<std::uint8_t, std::uint8_t, L>(edgeImage, params, g, basin);
  else
    fTransform<std::uint16_t, std::uint32_t, L>(edgeImage, params, g, basin);
  if (padded) {
    // The result becomes the interior window of the padded root, and the padding stays in its
    // root.
    out.window(1, 1, w, h);
  } else {
    // g.at(0, y) skips the padding of each scratch row.
    for (int y = 0; y < h; ++y) std::copy_n(basin + g.at(0, y), w, out.rowPointer(y));
  }
  finish(out);
  return out;
}

}  // namespace

kcPelBuffer<std::uint32_t> kf_EdgeDistanceSquared(const kcPelBuffer_const<std::uint8_t>& edgeImage,
                                                  const kcWatershedRunParams& params) {
  if (!edgeImage.isBound()) throw kcPel::UnboundWindow();
  const int w = edgeImage.width(), h = edgeImage.height();
  kcPelBuffer<std::uint32_t> out(w, h);
  out.offset(edgeImage.offsetX(), edgeImage.offsetY());
  out.clientFromImageXformBase(edgeImage.clientFromImageXformBase());
  if (w == 0 || h == 0) return out;
  const cGeom g(w, h, false);
  // One classification byte per pel of the geometry's array. fClassify applies the edge threshold
  // and the speck filter and returns the edge count that fExactDistance takes.
  cArray<std::uint8_t> code = fUninit<std::uint8_t>(g.n);
  const std::size_t numEdge =
      fClassify<kc_FastLanes>(edgeImage, params.edgeThreshold(), params.minEdgePels(), g, code.get());
  // The exact distances go straight into the unpadded output through its own row stride.
  fExactDistance(g, code.get(), params.borderIsEdge(), numEdge, out.rowPointer(0), out.rowUpdate());
  return out;
}

kcPelBuffer<std::uint32_t> kfWatershedTransform(const kcPelBuffer_const<std::uint8_t>& edgeImage,
                                                const kcWatershedRunParams& params) {
  // The fast and portable entry points share one template and differ only in the lane type.
  return fWatershed<kc_FastLanes>(edgeImage, params);
}

kcPelBuffer<std::uint32_t> kf_WatershedTransformPortable(const kcPelBuffer_const<std::uint8_t>& edgeImage,
                                                         const kcWatershedRunParams& params) {
  return fWatershed<kc_PortableLanes>(edgeImage, params);
}
