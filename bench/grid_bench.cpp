// Grid calibration against OpenCV's findCirclesGrid on the same rendered dot plates:
// median time, dots found, grid positions right, dot-centre RMS and maximum error against
// the renderer's truth. Flat, tilted (perspective), distorted and noisy plates.
//
// OpenCV needs the grid size and the whole grid in view, so these plates show a complete
// grid (no marker) with a margin; kcalib is given only the pitch. OpenCV's centres use the
// convention that pixel (i, j) is centred at (i, j); they are shifted by half a pixel to
// this library's convention (centre at (i + 0.5, j + 0.5)) before comparing.
//
// Grid positions: kcalib's are its client points over the pitch, compared with the truth
// relative to the dot it placed at (0, 0); OpenCV's are the row-major order of its centres,
// compared with the truth under the best of the eight turns and flips of the grid.
#include <cmath>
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
  double tiltDeg = 0.0;  // about the image x axis, focal length 2 x width
  double k1 = 0.0;       // radial distortion
};

// Index of the truth dot nearest to p within radius, or -1.
int nearestTruth(const std::vector<kcDotTruth>& dots, const kcVector<2>& p, double radius) {
  int best = -1;
  double bestD = radius;
  for (std::size_t k = 0; k < dots.size(); ++k) {
    const double d = (dots[k].image - p).length();
    if (d < bestD) {
      bestD = d;
      best = static_cast<int>(k);
    }
  }
  return best;
}

// kcalib's grid positions that equal the truth (relative to its origin dot).
int kcalibLabelsRight(const kcGridCalibResults& r, const kcDotGridTruth& t, double radius) {
  const std::vector<kcVector<2>> pts = r.imagePoints(), res = r.residuals(true);
  std::vector<int> match(pts.size());
  std::vector<kcVector<2>> grid(pts.size());
  int origin = -1;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    match[k] = nearestTruth(t.dots, pts[k], radius);
    grid[k] = (res[k] + r.transform()->mapPoint(pts[k])) / 10.0;
    if (grid[k].length() < 0.5) origin = match[k];
  }
  if (origin < 0) return 0;
  int right = 0;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    if (match[k] < 0) continue;
    const kcDotTruth& d = t.dots[match[k]];
    right += std::lround(grid[k].x()) == d.i - t.dots[origin].i &&
             std::lround(grid[k].y()) == d.j - t.dots[origin].j;
  }
  return right;
}

#ifdef KCALIB_WITH_OPENCV
// OpenCV's grid positions that equal the truth under the best turn or flip of the grid.
int opencvLabelsRight(const std::vector<kcVector<2>>& pts, const kcDotGridTruth& t, int cols, int rows,
                      double radius) {
  int best = 0;
  for (int sym = 0; sym < 8; ++sym) {
    int right = 0;
    for (std::size_t k = 0; k < pts.size(); ++k) {
      const int m = nearestTruth(t.dots, pts[k], radius);
      if (m < 0) continue;
      int c = static_cast<int>(k) % cols, r = static_cast<int>(k) / cols;
      int w = cols, h = rows;
      if (sym & 4) {
        std::swap(c, r);
        std::swap(w, h);
      }
      if (sym & 1) c = w - 1 - c;
      if (sym & 2) r = h - 1 - r;
      right += c == t.dots[m].i && r == t.dots[m].j;
    }
    best = std::max(best, right);
  }
  return best;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 11;
#ifdef KCALIB_WITH_OPENCV
  cv::setNumThreads(1);
#endif
  const Plate plates[] = {
      {"640x480", 640, 480, 14, 10, 38, 4, 0.8, 2},
      {"640x480 noisy", 640, 480, 14, 10, 38, -6, 1.2, 5},
      {"1280x1024", 1280, 1024, 17, 14, 62, 4, 0.8, 2},
      {"1280x1024 noisy", 1280, 1024, 17, 14, 62, -6, 1.2, 5},
      {"1280x1024 noise 10", 1280, 1024, 17, 14, 62, 3, 0.0, 10},
      {"1280x1024 tilt 20", 1280, 1024, 17, 14, 55, 5, 0.8, 2, 20},
      {"1280x1024 tilt 40", 1280, 1024, 17, 14, 50, -5, 0.8, 2, 40},
      {"1280x1024 k1 -0.1", 1280, 1024, 17, 14, 55, 3, 0.8, 2, 0, -0.1},
      {"1280x1024 k1 +0.1", 1280, 1024, 17, 14, 50, 3, 0.8, 2, 0, 0.1},
      {"1280x1024 tilt 30 k1 -0.1", 1280, 1024, 17, 14, 50, 8, 0.8, 2, 30, -0.1},
      {"2592x1944", 2592, 1944, 18, 13, 120, 4, 0.8, 2},
      {"2592x1944 noisy", 2592, 1944, 18, 13, 120, -6, 1.2, 5},
      {"2592x1944 tilt 40 noise 10", 2592, 1944, 18, 13, 100, 4, 0.8, 10, 40},
  };
  std::printf("| plate | dots | kcalib ms | found | labels right | RMS px | max px |");
#ifdef KCALIB_WITH_OPENCV
  std::printf(" OpenCV ms | found | labels right | RMS px | max px | time ratio |");
#endif
  std::printf("\n|---|---|---|---|---|---|---|");
#ifdef KCALIB_WITH_OPENCV
  std::printf("---|---|---|---|---|---|");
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
    if (p.tiltDeg != 0) {
      o.pose.tiltXDeg = p.tiltDeg;
      o.pose.focal = 2.0 * p.width;
    }
    o.pose.k1 = p.k1;
    o.degrade.blurSigma = p.blur;
    o.degrade.noiseSigma = p.noise;
    o.degrade.seed = 11;
    kcDotGridTruth truth;
    kcPelBuffer<unsigned char> img = kfRenderDotGrid(o, &truth);
    std::vector<kcVector<2>> truthPts;
    for (const auto& d : truth.dots) truthPts.push_back(d.image);
    const double radius = 0.25 * p.pitchPx;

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
    kc_Accuracy a = kfAccuracy(ok ? results.imagePoints() : std::vector<kcVector<2>>{}, truthPts, radius);
    const int right = ok ? kcalibLabelsRight(results, truth, radius) : 0;
    std::printf("| %s | %zu | %.1f | %d | %d | %.4f | %.4f |", p.name, truthPts.size(), ms, a.matched, right,
                a.rms, a.max);
#ifdef KCALIB_WITH_OPENCV
    cv::Mat m(img.height(), img.width(), CV_8UC1, const_cast<unsigned char*>(img.rowPointer(0)),
              static_cast<std::size_t>(img.rowUpdate()));
    cv::SimpleBlobDetector::Params bp;
    // Dot areas vary with tilt and distortion: a wide range around the nominal one.
    bp.minArea = static_cast<float>(0.25 * 3.14159 * radius * radius);
    bp.maxArea = static_cast<float>(3.0 * 3.14159 * radius * radius);
    bp.filterByColor = true;
    bp.blobColor = 0;
    bp.minDistBetweenBlobs = static_cast<float>(0.3 * p.pitchPx);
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
    kc_Accuracy b = kfAccuracy(cvPts, truthPts, radius);
    const int cvRight = found ? opencvLabelsRight(cvPts, truth, p.cols, p.rows, radius) : 0;
    std::printf(" %.1f | %d | %d | %.4f | %.4f | %.2f |", cvMs, b.matched, cvRight, b.rms, b.max, ms / cvMs);
#endif
    std::printf("\n");
  }
  return 0;
}
