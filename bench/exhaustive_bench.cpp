// The exhaustive checkerboard finder against OpenCV's findChessboardCornersSB (EXHAUSTIVE |
// ACCURACY, and without flags) and findChessboardCorners + cornerSubPix, in the same run,
// single-threaded:
//  1. rendered boards at 640 x 480, 1280 x 1024 and 2592 x 1944 with exact truth: vertices
//     found, RMS and maximum error, median time, time over plain SB's;
//  2. accuracy against the Cramer-Rao bound of the vertex position (noise, blur, tile size);
//  3. time to fail on 5 MP images without a board;
//  4. the sample photos (tests/data): vertices found, agreement with SB, time, and the
//     reprojection RMS of an OpenCV camera calibration from each detector's points.
// OpenCV needs the board size and the whole board in view; kcalib gets neither. OpenCV's
// corners use the convention that pixel (i, j) is centred at (i, j); they are shifted by
// half a pixel to this library's convention before comparing.
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/rendered_boards.h"
#include "kcalib/calibftr.h"
#include "render/render.h"
#include "toolkit/clft/xjunction.h"
#include "toolkit/diag/export/imageio.h"

#ifdef KCALIB_WITH_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

using Defs = kcCalib2VertexFeatureDefs;

namespace {

// One detector's result on one board: the median time (NAN until timed), the number of points
// matched to truth, and their accuracy.
struct Row {
  double ms = NAN;
  int found = 0;
  kc_Accuracy acc;
};

// Found is shown as a share of the truth vertices. max(1, total) keeps a board without truth
// vertices from dividing by zero: 45 of 63 prints 71.4 %.
void printRow(const Row& r, int total) {
  std::printf(" %.2f ms, %.1f %%, RMS %.4f, max %.4f |", r.ms, 100.0 * r.found / std::max(1, total),
              r.acc.rms, r.acc.max);
}

// Unit scale, no symbol decoding, exhaustive algorithm. The parameters are rebuilt on each call of
// ours(), so every timed run includes building them.
kcCalib2VertexFeatureParams exhaustive() {
  kcCalib2VertexFeatureParams p({1.0, 1.0}, Defs::eNone);
  p.algorithm(Defs::eExhaustive);
  return p;
}

// Our vertices, or none on failure.
std::vector<kcVector<2>> ours(const kcPelBuffer_const<unsigned char>& img,
                              std::vector<kcCrspPairWeighted>* pairs) {
  // When the caller passes no list, the pairs go to this local one. Either way, out is the list
  // that is filled and read.
  std::vector<kcCrspPairWeighted> local;
  std::vector<kcCrspPairWeighted>& out = pairs ? *pairs : local;
  try {
    kfCalib2VertexFeatureExtract(img, exhaustive(), out, nullptr, 0);
  } catch (const kcException&) {
    // Any kcException counts as finding nothing. Clearing drops whatever the extraction had
    // written, so the caller sees an empty list.
    out.clear();
  }
  std::vector<kcVector<2>> pts;
  for (const kcCrspPairWeighted& p : out) pts.push_back(p.image());
  return pts;
}

#ifdef KCALIB_WITH_OPENCV
// Wraps the buffer's pels without copying, with rowUpdate as the row stride in bytes. The Mat must
// not outlive img. The const_cast only satisfies cv::Mat's constructor; the detectors here only
// read it.
cv::Mat asMat(const kcPelBuffer_const<unsigned char>& img) {
  return cv::Mat(img.height(), img.width(), CV_8UC1, const_cast<unsigned char*>(img.rowPointer(0)),
                 static_cast<std::size_t>(img.rowUpdate()));
}

// EXHAUSTIVE | ACCURACY is OpenCV's slowest and most accurate SB mode. sbPlain below is SB without
// flags.
bool sbExhaustive(const cv::Mat& m, cv::Size pattern, std::vector<cv::Point2f>& c) {
  return cv::findChessboardCornersSB(m, pattern, c, cv::CALIB_CB_EXHAUSTIVE | cv::CALIB_CB_ACCURACY);
}
bool sbPlain(const cv::Mat& m, cv::Size pattern, std::vector<cv::Point2f>& c) {
  return cv::findChessboardCornersSB(m, pattern, c, 0);
}
// window is cornerSubPix's half-size, so the search square is 2 * window + 1 wide (11 gives 23 x
// 23). There is no dead zone, and refinement stops after 30 iterations or a move below 0.01 px.
bool classic(const cv::Mat& m, cv::Size pattern, std::vector<cv::Point2f>& c, int window) {
  const bool ok =
      cv::findChessboardCorners(m, pattern, c, cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE);
  if (ok)
    cv::cornerSubPix(m, c, cv::Size(window, window), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.01));
  return ok;
}
// An OpenCV corner at (3, 4) becomes (3.5, 4.5).
std::vector<kcVector<2>> shifted(const std::vector<cv::Point2f>& c) {
  std::vector<kcVector<2>> pts;
  for (const cv::Point2f& p : c) pts.push_back({p.x + 0.5, p.y + 0.5});
  return pts;
}
#endif

// ---- 1. rendered boards of three sizes ----

void renderedBoards(int runs, const std::string& filter, bool withOpenCV) {
  const std::vector<kc_BenchBoard> boards = kfBenchBoards(true);
  std::printf("\n## Rendered boards (found = share of the inner vertices in view; time median of %d)\n\n",
              runs);
  std::printf(
      "| board | vertices | kcalib exhaustive | SB exh+acc | SB plain | classic+subpix | time / SB plain "
      "|\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const kc_BenchBoard& b : boards) {
    if (b.name.find(filter) == std::string::npos) continue;
    std::vector<kcVector<2>> truthPts;
    const kcPelBuffer<unsigned char> img = kfRenderBenchBoard(b, truthPts);
    const int total = static_cast<int>(truthPts.size());
    // A point farther than 0.3 tile from every truth vertex is left unmatched: 12 px at 40 px
    // tiles.
    const double radius = 0.3 * b.tilePx;
    Row own;
    std::vector<kcVector<2>> pts;
    // Each run overwrites pts, so the accuracy comes from the last run.
    own.ms = kfMedianMs(runs, [&] { pts = ours(img, nullptr); });
    own.acc = kfAccuracy(pts, truthPts, radius);
    own.found = own.acc.matched;
    std::printf("| %s | %d |", b.name.c_str(), total);
    printRow(own, total);
#ifdef KCALIB_WITH_OPENCV
    // Section 'o' prints only the kcalib column, for profiling. The newline is printed here
    // because continue skips the one at the end of the loop.
    if (!withOpenCV) {
      std::printf("\n");
      continue;
    }
    const cv::Mat m = asMat(img);
    const cv::Size pattern(b.cols - 1, b.rows - 1);
    auto measure = [&](const std::function<bool(std::vector<cv::Point2f>&)>& f) {
      Row r;
      std::vector<cv::Point2f> corners;
      bool ok = false;
      // OpenCV's detectors get half the runs, at least one: 5 runs gives 2.
      r.ms = kfMedianMs(std::max(1, runs / 2), [&] {
        corners.clear();
        ok = f(corners);
      });
      // A failed detection counts as no points, even if corners was partly filled. found is then 0
      // and the RMS is NAN.
      r.acc = kfAccuracy(ok ? shifted(corners) : std::vector<kcVector<2>>(), truthPts, radius);
      r.found = r.acc.matched;
      return r;
    };
    const Row sbE = measure([&](std::vector<cv::Point2f>& c) { return sbExhaustive(m, pattern, c); });
    const Row sbP = measure([&](std::vector<cv::Point2f>& c) { return sbPlain(m, pattern, c); });
    // The subpixel half-window is a quarter tile, at least 3: a 40 px tile gives 10, an 8 px tile
    // gives 3.
    const Row cl = measure(
        [&](std::vector<cv::Point2f>& c) { return classic(m, pattern, c, std::max(3, int(b.tilePx / 4))); });
    printRow(sbE, total);
    printRow(sbP, total);
    printRow(cl, total);
    // The ratio from alternate runs of the two (the columns above are separate blocks).
    std::vector<cv::Point2f> corners;
    // At least 5 rounds of the thread's processor time, whereas the columns before are wall-time
    // medians. A value below 1 means kcalib took less time than plain SB.
    std::printf(" %.3f |", kfInterleavedRatio(
                               std::max(runs, 5), [&] { ours(img, nullptr); },
                               [&] {
                                 corners.clear();
                                 // Cleared each round so that SB starts from an empty vector, as
                                 // it does in measure.
                                 sbPlain(m, pattern, corners);
                               }));
#endif
    std::printf("\n");
    // Flushing shows each row while the slower sections are still running.
    std::fflush(stdout);
  }
}

// ---- 2. accuracy against the Cramer-Rao bound ----

void againstTheBound() {
  std::printf(
      "\n## Accuracy against the Cramer-Rao bound (10 x 8 tiles, contrast 190, bound over the disc of half a "
      "tile)\n\n");
  std::printf(
      "| noise | blur | tile px | bound RMS | kcalib RMS | ratio | SB exh+acc RMS | ratio "
      "|\n|---|---|---|---|---|---|---|---|\n");
  for (double noise : {2.0, 5.0, 10.0})
    for (double blur : {0.8, 1.2, 1.5})
      for (double tile : {15.0, 25.0, 40.0}) {
        kcCheckerOptions o;
        o.width = 640;
        o.height = 480;
        o.cols = 10;
        o.rows = 8;
        o.tileX = o.tileY = 10;
        o.pose.scale = tile / 10;
        o.pose.rotationDeg = 7;
        o.margin = 10;
        // Dark 30 and light 220 give the contrast of 190 named in the heading. The bound's model
        // below uses the same levels.
        o.darkLevel = 30;
        o.lightLevel = 220;
        o.degrade.blurSigma = blur;
        o.degrade.noiseSigma = noise;
        // A fixed seed renders the same noise on every run, so rows can be compared between runs.
        o.degrade.seed = 5;
        kcCheckerTruth truth;
        const kcPelBuffer<unsigned char> img = kfRenderChecker(o, &truth);
        std::vector<kcVector<2>> truthPts;
        for (const auto& v : truth.vertices) truthPts.push_back(v.image);
        const kc_Accuracy a = kfAccuracy(ours(img, nullptr), truthPts, 0.3 * tile);
        // A single X-junction with the board's 7° rotation. Its edges are perpendicular unit
        // vectors, and its position is off the pixel grid at (0.3, 0.2).
        kc_XJunctionModel model;
        // 7° in radians, about 0.1222.
        const double r = 7 * 3.14159265358979 / 180;
        model.position = {0.3, 0.2};
        model.edgeA = {std::cos(r), std::sin(r)};
        model.edgeB = {-std::sin(r), std::cos(r)};
        model.levelDark = 30;
        model.levelLight = 220;
        model.blur = blur;
        double bound = NAN;
        try {
          // The 8-bit rounding variance of 1/12 is added to the noise variance: noise 2 gives
          // sqrt(4.0833) ≈ 2.021. If the bound throws, it stays NAN and both ratios print as nan.
          bound = kf_XJunctionBound(model, std::sqrt(noise * noise + 1.0 / 12.0), 0.5 * tile).rms();
        } catch (const kcException&) {
        }
        std::printf("| %.0f | %.1f | %.0f | %.4f | %.4f | %.2f |", noise, blur, tile, bound, a.rms,
                    a.rms / bound);
#ifdef KCALIB_WITH_OPENCV
        std::vector<cv::Point2f> c;
        // SB is run once, untimed, on the same image with the 9 x 7 inner vertices of the 10 x 8
        // tiles.
        const bool ok = sbExhaustive(asMat(img), cv::Size(o.cols - 1, o.rows - 1), c);
        const kc_Accuracy s = kfAccuracy(ok ? shifted(c) : std::vector<kcVector<2>>(), truthPts, 0.3 * tile);
        std::printf(" %.4f | %.2f |", s.rms, s.rms / bound);
#endif
        std::printf("\n");
        std::fflush(stdout);
      }
}

// ---- 3. no board ----

void noBoard(int runs) {
  std::printf(
      "\n## No board, 2592 x 1944 (median of %d)\n\n| image | kcalib | SB plain | classic "
      "|\n|---|---|---|---|\n",
      runs);
  // Seed 1 generates the same three images on every run.
  std::mt19937 rng(1);
  std::vector<std::pair<std::string, kcPelBuffer<unsigned char>>> images;
  kcPelBuffer<unsigned char> g(2592, 1944), u(2592, 1944), rect(2592, 1944);
  std::normal_distribution<double> n(128, 20);
  for (int y = 0; y < 1944; ++y)
    for (int x = 0; x < 2592; ++x) {
      g.pel(x, y, static_cast<unsigned char>(std::clamp(n(rng), 0.0, 255.0)));
      // The low byte of each generator output serves as a uniform grey value.
      u.pel(x, y, static_cast<unsigned char>(rng() & 255));
    }
  kfPelSet<unsigned char>(rect, 128);
  for (int k = 0; k < 3000; ++k) {
    // Corners start as far as 100 px outside the image, with sides of 10 to 309 px. The loops
    // below clip each rectangle to the image, so edge rectangles are drawn in part.
    const int x0 = int(rng() % 2592) - 100, y0 = int(rng() % 1944) - 100, w = 10 + int(rng() % 300),
              h = 10 + int(rng() % 300);
    // Later rectangles paint over earlier ones, which leaves many edges and corners of random
    // contrast.
    const unsigned char v = static_cast<unsigned char>(rng() & 255);
    for (int y = std::max(0, y0); y < std::min(1944, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(2592, x0 + w); ++x) rect.pel(x, y, v);
  }
  images.emplace_back("gaussian noise sigma 20", g);
  images.emplace_back("uniform noise", u);
  images.emplace_back("3000 random rectangles", rect);
  for (auto& [name, img] : images) {
    const double ms = kfMedianMs(runs, [&] { ours(img, nullptr); });
    std::printf("| %s | %.1f ms |", name.c_str(), ms);
#ifdef KCALIB_WITH_OPENCV
    const cv::Mat m = asMat(img);
    std::vector<cv::Point2f> c;
    // SB is timed once. The 11 x 8 pattern is arbitrary, since no image holds a board.
    std::printf(" %.1f ms |", kfMedianMs(1, [&] { sbPlain(m, cv::Size(11, 8), c); }));
    // The classic detector searches for many minutes on these images: not timed.
    std::printf(" (minutes) |");
#endif
    std::printf("\n");
    std::fflush(stdout);
  }
}

// ---- 4. the sample photos ----

void photos(int runs) {
  const char* names[] = {"left01", "left02", "left03", "left04", "left05", "left06", "left07",
                         "left08", "left09", "left11", "left12", "left13", "left14"};
  std::printf("\n## Sample photos (9 x 6 inner vertices)\n\n");
  std::printf(
      "| photo | kcalib exhaustive found | ms | kcalib standard found | SB exh+acc found | ms | exhaustive "
      "to SB RMS / max px | SB plain found | ms | classic found | ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
#ifdef KCALIB_WITH_OPENCV
  // Per detector: the views it found whole, as object and image points.
  struct Views {
    std::vector<std::vector<cv::Point3f>> object;
    std::vector<std::vector<cv::Point2f>> image;
  };
  Views own, standardViews, sbE, sbP, cl;
  // A view needs at least 6 pairs. Plate coordinates become object points with z = 0, and the
  // image points are shifted back by half a pel.
  auto addPairs = [](Views& v, const std::vector<kcCrspPairWeighted>& pairs) {
    if (pairs.size() < 6) return;
    std::vector<cv::Point3f> o;
    std::vector<cv::Point2f> i;
    for (const kcCrspPairWeighted& p : pairs) {
      o.emplace_back(float(p.plate().x()), float(p.plate().y()), 0.0f);
      i.emplace_back(float(p.image().x() - 0.5), float(p.image().y() - 0.5));  // OpenCV's convention
    }
    v.object.push_back(o);
    v.image.push_back(i);
  };
  // SB returns the 54 = 9 x 6 corners row by row, so corner k is given object point (k % 9, k /
  // 9): k = 10 gives (1, 1).
  auto addGrid = [](Views& v, const std::vector<cv::Point2f>& c) {
    std::vector<cv::Point3f> o;
    for (int k = 0; k < 54; ++k) o.emplace_back(float(k % 9), float(k / 9), 0.0f);
    v.object.push_back(o);
    v.image.push_back(c);
  };
#endif
  for (const char* name : names) {
    const kcPelBuffer<unsigned char> img =
        kfReadImageGrey(std::string(KCALIB_DATA_DIR) + "/" + name + ".jpg");
    std::vector<kcCrspPairWeighted> pairs;
    std::vector<kcVector<2>> pts;
    // Every run refills pairs, so the last run's pairs feed the calibration below.
    const double ms = kfMedianMs(runs, [&] { pts = ours(img, &pairs); });
    std::printf("| %s | %zu | %.1f |", name, pairs.size(), ms);
    // The module's own finder with its defaults, for the choice of the tool's default.
    std::vector<kcCrspPairWeighted> standard;
    // The standard finder is run once and not timed; only its count is printed.
    try {
      kfCalib2VertexFeatureExtract(img, kcCalib2VertexFeatureParams({1.0, 1.0}, Defs::eNone), standard,
                                   nullptr, 0);
    } catch (const kcException&) {
      standard.clear();
    }
    std::printf(" %zu |", standard.size());
#ifdef KCALIB_WITH_OPENCV
    addPairs(own, pairs);
    addPairs(standardViews, standard);
    const cv::Mat m = asMat(img);
    const cv::Size pattern(9, 6);
    std::vector<cv::Point2f> c1, c2, c3;
    bool ok1 = false, ok2 = false, ok3 = false;
    // Each OpenCV detector is timed once, because SB with EXHAUSTIVE is slow on these photos.
    const double t1 = kfMedianMs(1, [&] { ok1 = sbExhaustive(m, pattern, c1); });
    const double t2 = kfMedianMs(1, [&] { ok2 = sbPlain(m, pattern, c2); });
    const double t3 = kfMedianMs(1, [&] { ok3 = classic(m, pattern, c3, 11); });
    if (ok1) addGrid(sbE, c1);
    if (ok2) addGrid(sbP, c2);
    if (ok3) addGrid(cl, c3);
    // On success OpenCV returns the whole pattern, so found is either 54 or 0.
    std::printf(" %d | %.1f |", ok1 ? 54 : 0, t1);
    if (ok1 && !pts.empty()) {
      // SB's shifted corners serve as the reference here, not as truth. Each kcalib point within 3
      // px of one is matched, which measures agreement between the two detectors.
      const kc_Accuracy a = kfAccuracy(pts, shifted(c1), 3.0);
      std::printf(" %.3f / %.3f |", a.rms, a.max);
    } else {
      std::printf(" - |");
    }
    std::printf(" %d | %.1f | %d | %.1f |", ok2 ? 54 : 0, t2, ok3 ? 54 : 0, t3);
#endif
    std::printf("\n");
    std::fflush(stdout);
  }
#ifdef KCALIB_WITH_OPENCV
  std::printf(
      "\nCamera calibration over the views each detector found (cv::calibrateCamera, 5 distortion "
      "terms):\n\n");
  std::printf("| detector | views | reprojection RMS px |\n|---|---|---|\n");
  for (auto [label, v] : {std::pair<const char*, Views*>{"kcalib exhaustive", &own},
                          {"kcalib standard", &standardViews},
                          {"SB exh+acc", &sbE},
                          {"SB plain", &sbP},
                          {"classic+subpix 11x11", &cl}}) {
    // Fewer than 3 views give no calibration; the row shows the count and a dash.
    if (v->image.size() < 3) {
      std::printf("| %s | %zu | - |\n", label, v->image.size());
      continue;
    }
    cv::Mat k, d;
    std::vector<cv::Mat> r, t;
    // Calibrates with the default model of five distortion terms at the photos' 640 x 480 size.
    // The returned value is the overall reprojection RMS in pixels.
    const double rms = cv::calibrateCamera(v->object, v->image, cv::Size(640, 480), k, d, r, t);
    std::printf("| %s | %zu | %.4f |\n", label, v->image.size(), rms);
  }
  std::fflush(stdout);
#endif
}

}  // namespace

// Usage: exhaustive_bench [runs] [sections] [board]   sections: any of p (photos), n (no board),
// r (rendered boards), b (bound), o (rendered boards, kcalib only: for profiling); default pnrb.
// board: run only the rendered boards whose name contains it.
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string sections = argc > 2 ? argv[2] : "pnrb";
#ifdef KCALIB_WITH_OPENCV
  cv::setNumThreads(1);
#endif
  if (sections.find('p') != std::string::npos) photos(runs);
  // The no-board section always takes the median of 3, whatever runs is given.
  if (sections.find('n') != std::string::npos) noBoard(3);
  // The third argument filters board names, and only the rendered-board sections r and o use it.
  const std::string filter = argc > 3 ? argv[3] : "";
  if (sections.find('r') != std::string::npos) renderedBoards(runs, filter, true);
  // Section o runs the rendered boards without OpenCV; it can be given together with r.
  if (sections.find('o') != std::string::npos) renderedBoards(runs, filter, false);
  if (sections.find('b') != std::string::npos) againstTheBound();
  return 0;
}
