// The background median of the fiducial search at its kernel sizes on a 5 MP image: ours
// with and without a mask against OpenCV's medianBlur (no mask, replicated border) at
// the same kernel size, plus the flattening's arithmetic and the masked histogram.
// Single-threaded; compare the ratios, not the absolute times. On a shared machine,
// interleave repetitions so that a change of load hits every variant alike:
//   median_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <vector>

#include "render/render.h"
#include "toolkit/ip/median.h"
#include "toolkit/ip/pelmath.h"
#include "toolkit/std/regiontree.h"

#ifdef KCALIB_WITH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int kWidth = 2592, kHeight = 1944;

// A tilted checkerboard under vignetting, blurred and noisy: the image the background
// median flattens.
const kcPelBuffer<unsigned char>& plate() {
  static const kcPelBuffer<unsigned char> img = [] {
    kcCheckerOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.cols = 14;
    o.rows = 10;
    o.tileX = o.tileY = 10.0;
    o.margin = 6.0;
    o.pose.scale = kWidth / 190.0;
    o.pose.rotationDeg = 7;
    o.pose.tiltXDeg = 20;
    o.degrade.vignetting = 0.4;
    o.degrade.blurSigma = 1.0;
    o.degrade.noiseSigma = 4;
    return kfRenderChecker(o);
  }();
  return img;
}

// The board area as the corner mask gives it: a convex outline (here a tilted
// quadrilateral over most of the image) rasterised with the touched fill.
const kcPelBuffer<unsigned char>& boardMask() {
  static const kcPelBuffer<unsigned char> mask = [] {
    kcPelBuffer<unsigned char> m(kWidth, kHeight);
    kfPelSet(m, (unsigned char)0);
    const kcPolyline board({{330.4, 260.2}, {2310.7, 150.9}, {2420.3, 1700.6}, {210.8, 1790.1}}, true);
    kcRegionTree(board).rasterize(m, 255, kcRegionTree::eTouched);
    return m;
  }();
  return mask;
}

// Args: kernel side, masked (0 or 1).
void BM_PelMedian(benchmark::State& state) {
  const int k = int(state.range(0));
  const kcPelMedianParams p(k, k, 1, 255, kcPelMedianParams::eKeepSize);
  const auto& img = plate();
  const auto& mask = boardMask();
  for (auto _ : state) {
    auto out = state.range(1) ? kfPelMedian(img, p, mask) : kfPelMedian(img, p);
    benchmark::DoNotOptimize(out.rowPointer(0));
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_PelMedian)
    ->ArgsProduct({{31, 181}, {0, 1}})
    ->ArgNames({"k", "masked"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The rest of the background flattening on the same image: subtract the background
// (here the image itself, shifted by a column) clamped about 127, add a flat 128 back.
void BM_FlattenArithmetic(benchmark::State& state) {
  const auto& img = plate();
  kcPelBuffer<unsigned char> bg = kfPelCopy<unsigned char>(img);
  bg.offset(1, 0);
  kcPelBuffer<unsigned char> flat(kWidth, kHeight);
  kfPelSet(flat, (unsigned char)128);
  for (auto _ : state) {
    kcPelBuffer<unsigned char> r = kfPelCopy<unsigned char>(img);
    kf_PelSubClamp(r, bg, 127);
    kf_PelAddClamp(r, flat);
    benchmark::DoNotOptimize(r.rowPointer(0));
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_FlattenArithmetic)->Unit(benchmark::kMillisecond);

void BM_MaskedHistogram(benchmark::State& state) {
  const auto& img = plate();
  const auto& mask = boardMask();
  std::vector<unsigned long> hist;
  for (auto _ : state) {
    kf_MaskedPelHistogram(img, mask, hist);
    benchmark::DoNotOptimize(hist.data());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_MaskedHistogram)->Unit(benchmark::kMillisecond);

#ifdef KCALIB_WITH_OPENCV
void BM_OpenCvMedianBlur(benchmark::State& state) {
  cv::setNumThreads(1);
  const int k = int(state.range(0));
  const auto& img = plate();
  const cv::Mat src(img.height(), img.width(), CV_8UC1, const_cast<unsigned char*>(img.rowPointer(0)),
                    std::size_t(img.rowUpdate()));
  cv::Mat dst;
  for (auto _ : state) {
    cv::medianBlur(src, dst, k);
    benchmark::DoNotOptimize(dst.data);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_OpenCvMedianBlur)->Arg(31)->Arg(181)->ArgName("k")->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

}  // namespace

BENCHMARK_MAIN();
