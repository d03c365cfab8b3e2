// The own checkerboard finder against OpenCV's findChessboardCorners + cornerSubPix and
// findChessboardCornersSB on the same rendered boards: median time, fraction of the inner
// vertices found, RMS and maximum error against the renderer's truth; plus the time to
// fail on a 5 MP image without a board.
//
// OpenCV needs the board size and the whole board in view; kcalib gets neither. OpenCV's
// corners use the convention that pixel (i, j) is centred at (i, j); they are shifted by
// half a pixel to this library's convention before comparing.
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/rendered_boards.h"
#include "kcalib/calibftr.h"
#include "render/render.h"

#ifdef KCALIB_WITH_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Row {
  double ms = NAN;
  int found = 0;
  kc_Accuracy acc;
};

void printRow(const char* what, const Row& r, int total) {
  std::printf(" %s %.1f ms, %d/%d, RMS %.4f, max %.4f |", what, r.ms, r.found, total, r.acc.rms, r.acc.max);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
#ifdef KCALIB_WITH_OPENCV
  cv::setNumThreads(1);
#endif
  const std::vector<kc_BenchBoard> boards = kfBenchBoards(false);
  std::printf("| board | vertices | kcalib | SB exh+acc | SB plain | classic+subpix | ratio to SB plain |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const kc_BenchBoard& b : boards) {
    std::vector<kcVector<2>> truthPts;
    const kcPelBuffer<unsigned char> img = kfRenderBenchBoard(b, truthPts);
    const int total = static_cast<int>(truthPts.size());
    const double radius = 0.3 * b.tilePx;

    Row own;
    kcCalib2VertexFeatureParams params({1.0, 1.0}, kcCalib2VertexFeatureDefs::eNone);
    params.uniformLighting(b.vignetting == 0);
    // The boards have a light margin: the light edge tiles merge with it, so the outer ring of
    // vertices has one checker and needs corners from two sides of that checker.
    params.needBothCheckers(false);
    std::vector<kcPair<kcVector<2>>> pairs;
    own.ms = kfMedianMs(runs, [&] {
      try {
        kfCalib2VertexFeatureExtract(img, params, pairs, nullptr, 0);
      } catch (const kcException&) {
        pairs.clear();
      }
    });
    std::vector<kcVector<2>> ownPts;
    for (const auto& p : pairs) ownPts.push_back(p.first);
    own.acc = kfAccuracy(ownPts, truthPts, radius);
    own.found = own.acc.matched;
    std::printf("| %s | %d |", b.name.c_str(), total);
    printRow("", own, total);
#ifdef KCALIB_WITH_OPENCV
    cv::Mat m(img.height(), img.width(), CV_8UC1, const_cast<unsigned char*>(img.rowPointer(0)),
              static_cast<std::size_t>(img.rowUpdate()));
    const cv::Size pattern(b.cols - 1, b.rows - 1);
    auto measure = [&](const std::function<bool(std::vector<cv::Point2f>&)>& f) {
      Row r;
      std::vector<cv::Point2f> corners;
      bool ok = false;
      r.ms = kfMedianMs(runs, [&] {
        corners.clear();
        ok = f(corners);
      });
      std::vector<kcVector<2>> pts;
      if (ok)
        for (const auto& c : corners) pts.push_back({c.x + 0.5, c.y + 0.5});
      r.acc = kfAccuracy(pts, truthPts, radius);
      r.found = r.acc.matched;
      return r;
    };
    Row sbExh = measure([&](std::vector<cv::Point2f>& c) {
      return cv::findChessboardCornersSB(m, pattern, c, cv::CALIB_CB_EXHAUSTIVE | cv::CALIB_CB_ACCURACY);
    });
    Row sb =
        measure([&](std::vector<cv::Point2f>& c) { return cv::findChessboardCornersSB(m, pattern, c, 0); });
    Row classic = measure([&](std::vector<cv::Point2f>& c) {
      bool ok = cv::findChessboardCorners(m, pattern, c,
                                          cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE);
      if (ok)
        cv::cornerSubPix(m, c, cv::Size(5, 5), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.01));
      return ok;
    });
    printRow("", sbExh, total);
    printRow("", sb, total);
    printRow("", classic, total);
    std::printf(" %.3f |", own.ms / sb.ms);
#endif
    std::printf("\n");
  }

  // Time to fail on a 5 MP image without a board.
  kcPelBuffer<unsigned char> noise(2592, 1944);
  std::mt19937 rng(1);
  std::normal_distribution<double> g(128, 20);
  for (int y = 0; y < noise.height(); ++y)
    for (int x = 0; x < noise.width(); ++x)
      noise.pel(x, y, static_cast<unsigned char>(std::clamp(g(rng), 0.0, 255.0)));
  kcCalib2VertexFeatureParams params({1.0, 1.0}, kcCalib2VertexFeatureDefs::eNone);
  std::vector<kcPair<kcVector<2>>> pairs;
  const double failMs = kfMedianMs(3, [&] {
    try {
      kfCalib2VertexFeatureExtract(noise, params, pairs, nullptr, 0);
    } catch (const kcException&) {
    }
  });
  std::printf("\nno board, 2592x1944 noise: kcalib fails in %.1f ms", failMs);
#ifdef KCALIB_WITH_OPENCV
  cv::Mat m(noise.height(), noise.width(), CV_8UC1, const_cast<unsigned char*>(noise.rowPointer(0)),
            static_cast<std::size_t>(noise.rowUpdate()));
  std::vector<cv::Point2f> c;
  const double sbFail = kfMedianMs(1, [&] { cv::findChessboardCornersSB(m, cv::Size(11, 8), c, 0); });
  const double clFail = kfMedianMs(1, [&] { cv::findChessboardCorners(m, cv::Size(11, 8), c, 0); });
  std::printf(", SB %.1f ms, classic %.1f ms", sbFail, clFail);
#endif
  std::printf("\n");
  return 0;
}
