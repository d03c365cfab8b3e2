// Google Benchmark timings of the main kernels and services on rendered plates.
#include <benchmark/benchmark.h>

#include <random>

#include "cal/checker/segment.h"
#include "kcalib/calib.h"
#include "render/render.h"
#include "toolkit/blob/blob.h"
#include "toolkit/ip/edge.h"
#include "toolkit/ip/gmorph.h"

namespace {

kcPelBuffer<unsigned char> plate(int w, int h) {
  kcDotGridOptions o;
  o.width = w;
  o.height = h;
  // Forces an odd count by setting the low bit: 640 wide gives 1.5*640/40 = 24, then 25; 1280
  // gives 48, then 49; 2592 gives 97.2, truncated to 97, which is already odd. The scale stays at
  // 4.0 for every size, so larger images get more dots rather than bigger ones.
  o.cols = o.rows = static_cast<int>(1.5 * std::max(w, h) / 40) | 1;
  o.pose.scale = 4.0;
  o.pose.rotationDeg = 5;
  o.degrade.blurSigma = 0.8;
  o.degrade.noiseSigma = 2;
  return kfRenderDotGrid(o);
}

void BM_GridCalibration(benchmark::State& state) {
  kcPelBuffer<unsigned char> img = plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  kcGridCalibParams p(10, 10, true, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5, 0.86);
  kcGridCalibResults r;
  // Only the calibration is timed; the plate is rendered once before the loop, and the same
  // results object is refilled on every iteration.
  for (auto _ : state) kfCalibrationRun(img, p, r, nullptr, 0);
}
BENCHMARK(BM_GridCalibration)
    ->Args({640, 480})
    ->Args({1280, 1024})
    ->Args({2592, 1944})
    ->Unit(benchmark::kMillisecond);

void BM_SoftBlobs(benchmark::State& state) {
  kcPelBuffer<unsigned char> img = plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  kcBlobParams p;
  // The soft band 115 to 135 straddles the hard threshold of 125 used by BM_HardBlobs on the same
  // plate, so the two timings compare the segmentation modes on equal input.
  p.setSegmentationSoftThresh(115, 135, 6, true);
  kcBlobResults r;
  for (auto _ : state) kfBlobAnalysis(img, p, r);
}
BENCHMARK(BM_SoftBlobs)->Args({1280, 1024})->Args({2592, 1944})->Unit(benchmark::kMillisecond);

// The hard analysis of the grid calibration (dark dots segmented).
void BM_HardBlobs(benchmark::State& state) {
  kcPelBuffer<unsigned char> img = plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  kcBlobParams p;
  p.setSegmentationHardThresh(125, true);
  kcBlobResults r;
  for (auto _ : state) kfBlobAnalysis(img, p, r);
}
BENCHMARK(BM_HardBlobs)->Args({1280, 1024})->Args({2592, 1944})->Unit(benchmark::kMillisecond);

// The checker finder's segmentation: hard threshold, clean-up, two erosions, clean-up.
void BM_CheckerBlobs(benchmark::State& state) {
  kcCheckerOptions o;
  o.width = static_cast<int>(state.range(0));
  o.height = static_cast<int>(state.range(1));
  o.cols = 12;
  o.rows = 9;
  // The scale grows with the image width, so the 12 x 9 board covers about the same fraction of
  // each image size being measured.
  o.pose.scale = o.width / 140.0;
  o.pose.rotationDeg = 4;
  o.margin = 10;
  o.degrade.blurSigma = 0.8;
  o.degrade.noiseSigma = 5;
  kcPelBuffer<unsigned char> img = kfRenderChecker(o);
  kcBlobParams p;
  p.setSegmentationHardThresh(125, false);
  p.connectivityCleanup(kcBlobParams::eCleanupBoth);
  p.connectivityMinPels(16);
  // These are the two erosions that the checker finder's segmentation applies after its first
  // clean-up.
  p.morph({kcBlobParams::eMorphErode, kcBlobParams::eMorphErode});
  kcBlobResults r;
  for (auto _ : state) kfBlobAnalysis(img, p, r);
}
BENCHMARK(BM_CheckerBlobs)->Args({1280, 1024})->Args({2592, 1944})->Unit(benchmark::kMillisecond);

// Uniform noise: hundreds of thousands of tiny components, most of them cleaned up.
void BM_NoiseBlobs(benchmark::State& state) {
  kcPelBuffer<unsigned char> img(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // Fixed seed: every run and every build times the same noise image.
  std::mt19937 rng(5);
  // Each byte is uniform over 0 to 255, so the threshold of 128 splits the pixels roughly in half,
  // into many tiny components of both kinds. Most fall below 16 pixels and are cleaned up.
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) img.rowPointer(y)[x] = static_cast<unsigned char>(rng() & 0xFF);
  kcBlobParams p;
  p.setSegmentationHardThresh(128, false);
  p.connectivityCleanup(kcBlobParams::eCleanupBoth);
  p.connectivityMinPels(16);
  kcBlobResults r;
  for (auto _ : state) kfBlobAnalysis(img, p, r);
}
BENCHMARK(BM_NoiseBlobs)->Args({1280, 1024})->Unit(benchmark::kMillisecond);

// Soft segmentation with two erosions of the ranks: grey morphology in place on the
// working copy, then the coverage weights.
void BM_SoftBlobsEroded(benchmark::State& state) {
  kcPelBuffer<unsigned char> img = plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  kcBlobParams p;
  p.setSegmentationSoftThresh(115, 135, 6, true);
  p.morph({kcBlobParams::eMorphErode, kcBlobParams::eMorphErode});
  kcBlobResults r;
  for (auto _ : state) kfBlobAnalysis(img, p, r);
}
BENCHMARK(BM_SoftBlobsEroded)->Args({1280, 1024})->Unit(benchmark::kMillisecond);

// The 3 x 3 grey minimum of a whole image, as the tile image takes it.
void BM_GreyErode3x3(benchmark::State& state) {
  kcPelBuffer<unsigned char> img = plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // The output is allocated once to the image size outside the loop, so only the 3 x 3 minimum
  // itself is timed.
  kcPelBuffer<unsigned char> out(img.width(), img.height());
  for (auto _ : state) gmorphMin(img, out, kcGMorph3x3Element::eSquare);
}
BENCHMARK(BM_GreyErode3x3)->Args({1280, 1024})->Args({2592, 1944})->Unit(benchmark::kMillisecond);

void BM_EdgeDetect(benchmark::State& state) {
  kcPelBuffer<unsigned char> img = plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  kcPelBuffer<unsigned char> mag, ang;
  // The parameter object is built inside the timed loop. BM_EdgeDetectEdgelets differs in its
  // second argument (20.0 against 12.0) and in also filling an edgelet list.
  for (auto _ : state) kfEdgeDetect(img, kcEdgeletParams(0.89, 12.0, 1), mag, ang);
}
BENCHMARK(BM_EdgeDetect)
    ->Args({640, 480})
    ->Args({1280, 1024})
    ->Args({2592, 1944})
    ->Unit(benchmark::kMillisecond);

void BM_EdgeDetectEdgelets(benchmark::State& state) {
  kcPelBuffer<unsigned char> img = plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  kcPelBuffer<unsigned char> mag, ang;
  std::vector<kcEdgelet> e;
  for (auto _ : state) kfEdgeDetect(img, kcEdgeletParams(0.89, 20.0, 1), mag, ang, e);
}
BENCHMARK(BM_EdgeDetectEdgelets)
    ->Args({640, 480})
    ->Args({1280, 1024})
    ->Args({2592, 1944})
    ->Unit(benchmark::kMillisecond);

void BM_TruePeak(benchmark::State& state) {
  kcPelBuffer<unsigned char> img = plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  kcPelBuffer<unsigned char> mag, ang, peak;
  // The gradient magnitude and angle are computed once before the loop, so only kfTruePeak is
  // timed, each time on the same input.
  kfEdgeDetect(img, kcEdgeletParams(0.89, 12.0, 1), mag, ang);
  for (auto _ : state) kfTruePeak(mag, ang, 12, peak);
}
BENCHMARK(BM_TruePeak)
    ->Args({640, 480})
    ->Args({1280, 1024})
    ->Args({2592, 1944})
    ->Unit(benchmark::kMillisecond);

// A board of 12 x 9 tiles filling most of the image, with vignetting (the case that takes
// the uneven-lighting segmentation), as the checker comparison renders it.
kcPelBuffer<unsigned char> vignettedBoard(int w, int h) {
  kcCheckerOptions o;
  o.width = w;
  o.height = h;
  o.cols = 12;
  o.rows = 9;
  o.tileX = o.tileY = 10;
  // Tile side in pixels is scale times tileX. At 1280 wide the scale is 60/10 = 6, giving 60 px
  // tiles and a 720 x 540 board. At 2592 it is 12.15, giving about 121.5 px tiles, so the board
  // keeps its share of the image.
  o.pose.scale = (w * 60.0 / 1280) / 10;
  o.pose.rotationDeg = 10;
  o.margin = 10;
  o.degrade.blurSigma = 0.8;
  o.degrade.noiseSigma = 2;
  // Vignetting darkens the image unevenly; the adaptive segmentation benchmarked below is run with
  // uniformLighting(false).
  o.degrade.vignetting = 0.4;
  return kfRenderChecker(o);
}

// Edge image, watershed, tile image, region recovery, blob analysis and checker building.
void BM_CheckerSegmentAdaptive(benchmark::State& state) {
  kcPelBuffer<unsigned char> img =
      vignettedBoard(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  kcCalib2VertexFeatureParams params({1.0, 1.0}, kcCalib2VertexFeatureDefs::eNone);
  params.uniformLighting(false);
  const kcAffineRectangle none;
  std::vector<kc_Checker> checkers;
  kcPelBuffer<unsigned char> tiles;
  kcBlobResults results;
  std::vector<kcBlob*> blobs;
  for (auto _ : state)
    kf_SegmentCheckersAdaptive(img, none, none, params, checkers, tiles, results, blobs, nullptr);
  // These counters record the outputs of the last iteration, so a report that shows zero checkers
  // or blobs reveals a segmentation that found nothing.
  state.counters["checkers"] = static_cast<double>(checkers.size());
  state.counters["blobs"] = static_cast<double>(blobs.size());
}
BENCHMARK(BM_CheckerSegmentAdaptive)->Args({1280, 1024})->Args({2592, 1944})->Unit(benchmark::kMillisecond);

void BM_Watershed(benchmark::State& state) {
  kcPelBuffer<unsigned char> img =
      vignettedBoard(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // The edge image is built once outside the loop, so BM_Watershed times only the region growing
  // on it.
  const kcPelBuffer<unsigned char> edges = kf_MakeEdgeImage(img, 0, 255);
  // DoNotOptimize takes the returned regions, so the call cannot be dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(kf_WatershedRegions(edges));
}
BENCHMARK(BM_Watershed)->Args({1280, 1024})->Args({2592, 1944})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
