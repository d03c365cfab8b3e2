// Grid calibration against OpenCV's findCirclesGrid on the same rendered dot plates:
// median time, dots found, dot-centre RMS and maximum error against the renderer's truth.
//
// OpenCV needs the grid size and the whole grid in view, so these plates show a complete
// grid (no marker) with a margin; kcalib is given only the pitch. OpenCV's centres use the
// convention that pixel (i, j) is centred at (i, j); they are shifted by half a pixel to
// this library's convention (centre at (i + 0.5, j + 0.5)) before comparing.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kcalib/calib.h"
#include "render/render.h"

#ifdef KCALIB_WITH_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace {

struct Plate {
  const char* name;
  int width, height, cols, rows;
  double pitchPx, rotation, blur, noise;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 11;
#ifdef KCALIB_WITH_OPENCV
  cv::setNumThreads(1);
#endif
  const Plate plates[] = {
      {"640x480", 640, 480, 14, 10, 38, 4, 0.8, 2},      {"640x480 noisy", 640, 480, 14, 10, 38, -6, 1.2, 5},
      {"1280x1024", 1280, 1024, 17, 14, 62, 4, 0.8, 2},  {"1280x1024 noisy", 1280, 1024, 17, 14, 62, -6, 1.2, 5},
      {"2592x1944", 2592, 1944, 18, 13, 120, 4, 0.8, 2}, {"2592x1944 noisy", 2592, 1944, 18, 13, 120, -6, 1.2, 5},
  };
  std::printf("| plate | dots | kcalib ms | found | RMS px | max px |");
#ifdef KCALIB_WITH_OPENCV
  std::printf(" OpenCV ms | found | RMS px | max px | time ratio |");
#endif
  std::printf("\n|---|---|---|---|---|---|");
#ifdef KCALIB_WITH_OPENCV
  std::printf("---|---|---|---|---|");
#endif
  std::printf("\n");
  for (const Plate& p : plates) {
    kcDotGridOptions o;
    o.width = p.width;
    o.height = p.height;
    o.cols = p.cols;
    o.rows = p.rows;
    o.pitchX = o.pitchY = 10;
    o.diameter = 5;
    o.marker = false;
    o.pose.scale = p.pitchPx / 10;
    o.pose.rotationDeg = p.rotation;
    o.degrade.blurSigma = p.blur;
    o.degrade.noiseSigma = p.noise;
    o.degrade.seed = 11;
    kcDotGridTruth truth;
    kcPelBuffer<unsigned char> img = kfRenderDotGrid(o, &truth);
    std::vector<kcVector<2>> truthPts;
    for (const auto& d : truth.dots) truthPts.push_back(d.image);

    kcGridCalibParams params(10, 10, true, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5, 0.86);
    kcGridCalibResults results;
    bool ok = true;
    double ms = kfMedianMs(runs, [&] {
      try {
        kfCalibrationRun(img, params, results, nullptr, 0);
      } catch (const kcException&) {
        ok = false;
      }
    });
    kc_Accuracy a = kfAccuracy(ok ? results.imagePoints() : std::vector<kcVector<2>>{}, truthPts, 0.25 * p.pitchPx);
    std::printf("| %s | %zu | %.1f | %d | %.4f | %.4f |", p.name, truthPts.size(), ms, a.matched, a.rms, a.max);
#ifdef KCALIB_WITH_OPENCV
    cv::Mat m(img.height(), img.width(), CV_8UC1, const_cast<unsigned char*>(img.rowPointer(0)),
              static_cast<std::size_t>(img.rowUpdate()));
    cv::SimpleBlobDetector::Params bp;
    const double r = 0.25 * p.pitchPx;
    bp.minArea = static_cast<float>(0.5 * 3.14159 * r * r);
    bp.maxArea = static_cast<float>(2.0 * 3.14159 * r * r);
    bp.filterByColor = true;
    bp.blobColor = 0;
    bp.minDistBetweenBlobs = static_cast<float>(0.5 * p.pitchPx);
    cv::Ptr<cv::FeatureDetector> det = cv::SimpleBlobDetector::create(bp);
    std::vector<cv::Point2f> centers;
    bool found = false;
    double cvMs = kfMedianMs(runs, [&] {
      centers.clear();
      found = cv::findCirclesGrid(m, cv::Size(p.cols, p.rows), centers,
                                  cv::CALIB_CB_SYMMETRIC_GRID | cv::CALIB_CB_CLUSTERING, det);
    });
    std::vector<kcVector<2>> cvPts;
    if (found)
      for (const auto& c : centers) cvPts.push_back({c.x + 0.5, c.y + 0.5});
    kc_Accuracy b = kfAccuracy(cvPts, truthPts, 0.25 * p.pitchPx);
    std::printf(" %.1f | %d | %.4f | %.4f | %.2f |", cvMs, b.matched, b.rms, b.max, ms / cvMs);
#endif
    std::printf("\n");
  }
  return 0;
}
