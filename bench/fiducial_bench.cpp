// Google Benchmark timings of the fiducial finder on rendered fiducial plates: the search
// of the extraction path (whole image, no mask), the corner finder's second try on the
// flattened board, and the whole extraction in label mode eUseFiducial.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "cal/checker/finder.h"
#include "cal/checker/mask.h"
#include "cal/checker/segment.h"
#include "cal/fiducial/fiducial.h"
#include "kcalib/calibftr.h"
#include "render/render.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

// A board of about 40 tiles across the image's shorter side less a margin, the fiducial at
// its middle, turned a little, lightly blurred and noisy.
kcPelBuffer<unsigned char> plate(int w, int h, bool uneven = false) {
  kcCheckerOptions o;
  o.width = w;
  o.height = h;
  o.tileX = o.tileY = 10.0;
  const double tilePx = std::max(15.0, std::min(w, h) / 16.0);
  o.pose.scale = tilePx / 10.0;
  o.pose.rotationDeg = 8.0;
  o.rows = static_cast<int>(0.8 * h / tilePx);
  o.cols = static_cast<int>(0.8 * w / tilePx);
  o.margin = 15.0;
  o.marginDark = true;
  o.fiducial = kcCheckerFiducial{};
  o.degrade.blurSigma = 0.7;
  o.degrade.noiseSigma = 2.0;
  if (uneven) {
    o.degrade.vignetting = 0.4;
    o.degrade.gradient = {0.3, -0.2};
  }
  return kfRenderChecker(o);
}

void BM_FindFiducial(benchmark::State& state) {
  const kcPelBuffer<unsigned char> img =
      plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  kcCalib2VertexFeatureParams params({1, 1}, Defs::eUseFiducial);
  kcAffineRectangle a, b;
  kcVector<2> da, db, p;
  for (auto _ : state) {
    if (!kf_FindFiducial(img, kcPelBuffer<unsigned char>(), params, a, b, da, db, p))
      state.SkipWithError("no fiducial");
  }
}
BENCHMARK(BM_FindFiducial)
    ->Args({640, 480})
    ->Args({1280, 1024})
    ->Args({2592, 1944})
    ->Unit(benchmark::kMillisecond);

// The corner finder's own search under uneven lighting, given its first mesh: mask, masked
// search, kernel, flattening and the search on the flattened board.
void BM_SearchInBoard(benchmark::State& state) {
  const kcPelBuffer<unsigned char> img =
      plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true);
  kcCalib2VertexFeatureParams params({1, 1}, Defs::eUseFiducial);
  params.uniformLighting(false);
  kc_FiducialTarget none{kf_UnfoundFiducialRect(), kf_UnfoundFiducialRect(), {}, {}, {}};
  kc_FinderRun run(img, params, none, nullptr);
  kf_SegmentCheckers(run.work, none.rect1, none.rect2, params, false, run.checkers, run.tiles,
                     run.blobResults, run.blobs, nullptr);
  kf_MeshAndRefine(run, false);
  kcPelBuffer<unsigned char> mask;
  long count = 0;
  kf_CreateCornerMask(run.corners, mask, count, nullptr, run.work);
  const kcPair<long> kernel = kf_MedianKernelSize(mask.window(), count, nullptr);
  state.counters["kernel"] = static_cast<double>(kernel.first);
  kcAffineRectangle a, b;
  kcVector<2> da, db, p;
  for (auto _ : state) {
    kf_CreateCornerMask(run.corners, mask, count, nullptr, run.work);
    kf_FindFiducial(run.work, mask, params, a, b, da, db, p);
    const kcPelBuffer<unsigned char> flat = kf_FlattenBackground(run.work, mask, kernel, nullptr);
    if (!kf_FindFiducial(flat, mask, params, a, b, da, db, p)) state.SkipWithError("no fiducial");
  }
}
BENCHMARK(BM_SearchInBoard)
    ->Args({640, 480})
    ->Args({1280, 1024})
    ->Args({2592, 1944})
    ->Unit(benchmark::kMillisecond);

void BM_ExtractWithFiducial(benchmark::State& state) {
  const kcPelBuffer<unsigned char> img =
      plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  kcCalib2VertexFeatureParams params({1, 1}, state.range(2) ? Defs::eUseFiducial : Defs::eNone);
  std::vector<kcPair<kcVector<2>>> pairs;
  for (auto _ : state) kfCalib2VertexFeatureExtract(img, params, pairs, nullptr, 0);
  state.counters["pairs"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_ExtractWithFiducial)
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({2592, 1944, 0})
    ->Args({2592, 1944, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
