// The background median of the fiducial search at its kernel sizes on a 5 MP image: ours
// with and without a mask against OpenCV's medianBlur (no mask, replicated border) at
// the same kernel size. Single-threaded; compare the ratios, not the absolute times.
#include <benchmark/benchmark.h>

#include <cmath>

#include "render/render.h"
#include "toolkit/ip/median.h"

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

// The board area: a rotated rectangle over most of the image, as the corner mask gives.
const kcPelBuffer<unsigned char>& boardMask() {
  static const kcPelBuffer<unsigned char> mask = [] {
    kcPelBuffer<unsigned char> m(kWidth, kHeight);
    const double c = std::cos(0.12), s = std::sin(0.12);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const double dx = x + 0.5 - kWidth / 2.0, dy = y + 0.5 - kHeight / 2.0;
        const double u = c * dx + s * dy, v = -s * dx + c * dy;
        m.rowPointer(y)[x] = std::abs(u) < 0.4 * kWidth && std::abs(v) < 0.4 * kHeight ? 255 : 0;
      }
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
