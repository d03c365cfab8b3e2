// DataMatrix labelling on rendered plates at 640x480, 1280x1024 and 2592x1944: median time
// per plate with the own finder and with the exhaustive finder (one region, and the
// per-region labelling on a plate of two boards), the reader alone, the symbols the reader
// finds per plate, the vertices labelled and the wrong labels against the renderer's truth
// (also over the full circle of plate rotations at 3.3 pels per module); the reader's stages
// (thresholds; bits, regions and finder corners; fitting every corner, which is what a plate
// without a readable symbol costs; one read);
// against OpenCV's findChessboardCornersSB on the same plate rendered without symbols (SB
// needs every corner of the pattern, which the symbols' squares take); and the time to fail
// on a plate without symbols and on a 5 MP noise image within the caller's time limit.
//
// Times are the processor time of the benchmark's thread (OpenCV held to one thread), so
// that other processes on a shared machine do not blur the ratio; the failures within the
// time limit are wall time, as the limit is.
//
//   datamatrix_bench [runs]      (single-threaded; runs per median, default 5)
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "cal/calibftr/datamatrix.h"
#include "kcalib/calibftr.h"
#include "render/render.h"
#include "toolkit/sym/datamatrix.h"
#include "toolkit/sym/dmgrid.h"

#ifdef KCALIB_WITH_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#endif

using Defs = kcCalib2VertexFeatureDefs;

namespace {

// Time limit of each read on the plates with symbols (s): generous, so that a slow read on
// a busy machine is timed rather than cut off.
constexpr double kReadLimit = 10.0;

struct Plate {
  std::string name;
  int width, height;
  double tilePx, rotation, tilt, blur, noise;
};

// Labelled visible vertices and wrong pairs (off every vertex by more than 0.5 px, or with
// another label than the truth's).
struct Score {
  int labelled = 0, visible = 0, wrong = 0;
};

Score score(const std::vector<kcCheckerTruth>& truths, const std::vector<kcPair<kcVector<2>>>& pairs) {
  Score s;
  for (const kcCheckerTruth& t : truths)
    for (const kcVertexTruth& v : t.vertices) s.visible += v.inside && v.junction;
  for (const kcPair<kcVector<2>>& p : pairs) {
    const kcVertexTruth* best = nullptr;
    double d = 0.5;
    for (const kcCheckerTruth& t : truths)
      for (const kcVertexTruth& v : t.vertices)
        if ((v.image - p.first).length() < d) {
          d = (v.image - p.first).length();
          best = &v;
        }
    if (best == nullptr || !best->label ||
        p.second != kcVector<2>(double(best->label->first), double(best->label->second)))
      ++s.wrong;
    else
      s.labelled += best->inside && best->junction;
  }
  return s;
}

kcCheckerOptions board(const Plate& p, int cols, int rows, bool symbols) {
  kcCheckerOptions o;
  o.width = p.width;
  o.height = p.height;
  o.cols = cols;
  o.rows = rows;
  o.tileX = o.tileY = 10;
  o.margin = 10;
  o.pose.scale = p.tilePx / 10;
  o.pose.rotationDeg = p.rotation;
  o.degrade.blurSigma = p.blur;
  o.degrade.noiseSigma = p.noise;
  if (p.tilt != 0) {
    o.pose.tiltXDeg = p.tilt;
    o.pose.focal = 1.5 * p.width;
  }
  if (symbols) {
    kcCheckerDataMatrix d;
    d.symbols = {{cols / 2 - 2, rows / 2 - 1, {}}, {cols / 2 + 1, rows / 2 - 1, {}}};
    d.originX = 10;
    d.originY = 20;
    o.dataMatrix = d;
  }
  return o;
}

// Median processor time of the calling thread in milliseconds over n runs (after one
// warm-up run): the labelling and SB both run on this thread, and on a shared machine the
// wall time also counts the time other processes held the core.
double cpuMedianMs(int n, const std::function<void()>& f) {
  auto now = [] {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return 1e3 * double(t.tv_sec) + 1e-6 * double(t.tv_nsec);
  };
  f();
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    const double t0 = now();
    f();
    t.push_back(now() - t0);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Median time of a labelling, and its result (an empty list when it failed).
double label(int runs, const kcPelBuffer<unsigned char>& img, Defs::Algorithm a,
             std::vector<kcPair<kcVector<2>>>& pairs, std::size_t& symbols) {
  kcCalib2VertexFeatureParams p({1.0, 1.0}, Defs::eUseDataMatrix);
  p.algorithm(a);
  p.dataMatrixTimeoutSeconds(kReadLimit);
  // The boards have a light margin: the light edge tiles merge with it, so the own finder
  // needs corners from one checker for the outer ring of vertices.
  p.needBothCheckers(false);
  kcCalib2VertexFeatureResult r;
  return cpuMedianMs(runs, [&] {
    pairs.clear();
    symbols = 0;
    try {
      kfCalib2VertexFeatureExtract(img, p, r, nullptr, 0);
      pairs = r.client2DPlate2DPairs();
      symbols = r.symbolInfo().size();
    } catch (const kcException&) {
    }
  });
}

// The symbols the reader finds one after the other, each blanked before the next read.
int symbolsRead(const kcPelBuffer<unsigned char>& img) {
  kcPelBuffer<unsigned char> work = kfPelCopy(img);
  int n = 0;
  for (;;) {
    kcCalib2VertexFeatureSymbolInfo s;
    try {
      kf_ReadDataMatrixSymbol(Defs::eUseDataMatrix, kReadLimit, work, s, kf_ParseDataMatrixPayload);
    } catch (const Defs::Errors&) {
      return n;
    }
    ++n;
    kf_BlankShapeBounds(work, s.dataMatrixResult().resultGrid(), 0);
  }
}

#ifdef KCALIB_WITH_OPENCV
double sbMs(int runs, const kcPelBuffer<unsigned char>& img, int cols, int rows, bool& found) {
  cv::Mat m(img.height(), img.width(), CV_8UC1, const_cast<unsigned char*>(img.rowPointer(0)),
            static_cast<std::size_t>(img.rowUpdate()));
  std::vector<cv::Point2f> c;
  return cpuMedianMs(runs,
                     [&] { found = cv::findChessboardCornersSB(m, cv::Size(cols - 1, rows - 1), c, 0); });
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
#ifdef KCALIB_WITH_OPENCV
  cv::setNumThreads(1);
#endif
  std::vector<Plate> plates;
  // Tiles large enough for 3 px per module (12 x 12 symbols one tile wide).
  for (auto [w, h, tile] : {std::tuple{640, 480, 40.0}, {1280, 1024, 80.0}, {2592, 1944, 150.0}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    plates.push_back({size + " clean", w, h, tile, 4, 0, 0.6, 1});
    plates.push_back({size + " rot30 tilt30 blur noise", w, h, tile * 0.9, 30, 30, 1.0, 4});
  }
  std::printf(
      "| plate | symbols read | one read ms | own: labelled, wrong, ms | exhaustive: labelled, wrong, ms |"
      " SB (no symbols) ms | own / SB |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Plate& p : plates) {
    const int cols = 12, rows = 9;
    kcCheckerTruth truth;
    const kcPelBuffer<unsigned char> img = kfRenderChecker(board(p, cols, rows, true), &truth);
    const int read = symbolsRead(img);
    // One read: what every labelling starts with.
    const double readerMs = cpuMedianMs(runs, [&] {
      kcPelBuffer<unsigned char> work = kfPelCopy(img);
      kcCalib2VertexFeatureSymbolInfo s;
      try {
        kf_ReadDataMatrixSymbol(Defs::eUseDataMatrix, kReadLimit, work, s, kf_ParseDataMatrixPayload);
      } catch (const Defs::Errors&) {
      }
    });
    std::printf("| %s | %d | %.1f |", p.name.c_str(), read, readerMs);
    double ownMs = 0;
    for (Defs::Algorithm a : {Defs::eStandard, Defs::eExhaustive}) {
      std::vector<kcPair<kcVector<2>>> pairs;
      std::size_t symbols = 0;
      const double ms = label(runs, img, a, pairs, symbols);
      if (a == Defs::eStandard) ownMs = ms;
      const Score s = score({truth}, pairs);
      std::printf(" %d/%d, %d, %.1f |", s.labelled, s.visible, s.wrong, ms);
    }
#ifdef KCALIB_WITH_OPENCV
    bool found = false;
    const double sb = sbMs(runs, kfRenderChecker(board(p, cols, rows, false)), cols, rows, found);
    std::printf(" %.1f%s | %.3f |", sb, found ? "" : " (not found)", ownMs / sb);
#else
    std::printf(" - | - |");
#endif
    std::printf("\n");
  }

  // Where a read spends its time: the reader's stages on the same plates.
  std::printf(
      "\n| reader stages, ms | thresholds | bits, regions, corners (both polarities) | corners |"
      " fit every corner | learn (stops at the first symbol read) |\n|---|---|---|---|---|---|\n");
  for (const Plate& p : plates) {
    const kcPelBuffer<unsigned char> img = kfRenderChecker(board(p, 12, 9, true));
    kcIdoSymbolFinderParams params;
    params.allowNonConformantModules(true);
    params.isPerspectiveEnabled(true);
    kc_DmThresholds thresholds;
    kc_DmCandidates candidates;
    const double thrMs = cpuMedianMs(runs, [&] { kf_DmThreshold(img, thresholds); });
    const double candMs = cpuMedianMs(runs, [&] { kf_DmCandidates(thresholds, true, candidates); });
    const kc_DmGrey greys[2] = {kc_DmGrey(img, false), kc_DmGrey(img, true)};
    const double fitMs = cpuMedianMs(runs, [&] {
      for (const kc_DmCandidate& c : candidates.list) {
        kc_DmSymbol sym;
        kf_DmFitSymbol(greys[c.inverse ? 1 : 0], candidates.bits[c.inverse ? 1 : 0], c.corner, params,
                       kcIdoSymbolDefs::eLearnAll, sym);
      }
    });
    const kcIdoSymbolDataMatrixTool tool(kcIdoSymbolDefs::eModeThorough);
    kcIdoSymbolResult result;
    const double learnMs = cpuMedianMs(runs, [&] { tool.learn(img, params, result); });
    std::printf("| %s | %.1f | %.1f | %zu | %.1f | %.1f |\n", p.name.c_str(), thrMs, candMs,
                candidates.list.size(), fitMs, learnMs);
  }

  // Symbols at 3.3 px per module over the full circle: every plate labelled, none wrong.
  {
    std::printf(
        "\n| 640x480, 3.3 px per module, rotations 0..350 step 10 | plates labelled | vertices labelled,"
        " wrong | symbols read | ms per plate (median, own) |\n|---|---|---|---|---|\n");
    int platesLabelled = 0, labelled = 0, visible = 0, wrong = 0, read = 0;
    std::vector<double> times;
    for (int rot = 0; rot < 360; rot += 10) {
      const Plate p{"", 640, 480, 40.0, double(rot), 0, 0.6, 1};
      kcCheckerTruth truth;
      const kcPelBuffer<unsigned char> img = kfRenderChecker(board(p, 12, 9, true), &truth);
      std::vector<kcPair<kcVector<2>>> pairs;
      std::size_t symbols = 0;
      times.push_back(label(1, img, Defs::eStandard, pairs, symbols));
      const Score sc = score({truth}, pairs);
      platesLabelled += !pairs.empty();
      labelled += sc.labelled;
      visible += sc.visible;
      wrong += sc.wrong;
      read += symbolsRead(img);
    }
    std::sort(times.begin(), times.end());
    std::printf("| %zu plates | %d | %d/%d, %d | %d | %.1f |\n", times.size(), platesLabelled, labelled,
                visible, wrong, read, times[times.size() / 2]);
  }

  // Two boards per image, each with its own symbol: the per-region labelling.
  std::printf("\n| two boards | regions | labelled, wrong | ms |\n|---|---|---|---|\n");
  // 7 x 7 tiles each; labels of one digit make 10 x 10 symbols, 3.3 px per module at 33 px.
  for (auto [w, h, tile] : {std::tuple{640, 480, 33.0}, {1280, 1024, 66.0}, {2592, 1944, 130.0}}) {
    const Plate p{"", w, h, tile, 8, 0, 0.6, 1};
    kcMultiCheckerOptions m;
    m.width = w;
    m.height = h;
    kcCheckerOptions a = board(p, 7, 7, true), b = board(p, 7, 7, true);
    a.dataMatrix->symbols = {{2, 2, {}}};
    b.dataMatrix->symbols = {{3, 3, {}}};
    a.dataMatrix->originX = 1;
    a.dataMatrix->originY = 6;
    b.dataMatrix->originX = 4;
    b.dataMatrix->originY = 8;
    a.pose.centre = kcVector<2>(0.27 * w, 0.5 * h);
    b.pose.centre = kcVector<2>(0.75 * w, 0.45 * h);
    b.pose.rotationDeg = -15;
    m.boards = {a, b};
    m.degrade.blurSigma = 0.6;
    m.degrade.noiseSigma = 1;
    std::vector<kcCheckerTruth> truths;
    const kcPelBuffer<unsigned char> img = kfRenderCheckers(m, &truths);
    std::vector<kcPair<kcVector<2>>> pairs;
    std::size_t regions = 0;
    const double ms = label(runs, img, Defs::eExhaustiveMultiRegion, pairs, regions);
    const Score s = score(truths, pairs);
    std::printf("| %dx%d | %zu | %d/%d, %d | %.1f |\n", w, h, regions, s.labelled, s.visible, s.wrong, ms);
  }

  // Failing within the caller's time limit: a plate without symbols, and noise.
  std::printf("\n| without symbols (limit 0.5 s per read) | own ms | exhaustive ms |\n|---|---|---|\n");
  kcPelBuffer<unsigned char> noise(2592, 1944);
  std::mt19937 rng(1);
  std::normal_distribution<double> g(128, 40);
  for (int y = 0; y < noise.height(); ++y)
    for (int x = 0; x < noise.width(); ++x)
      noise.pel(x, y, static_cast<unsigned char>(std::clamp(g(rng), 0.0, 255.0)));
  const Plate big{"", 2592, 1944, 150, 4, 0, 0.6, 1};
  const std::pair<const char*, kcPelBuffer<unsigned char>> cases[] = {
      {"2592x1944 board", kfRenderChecker(board(big, 12, 9, false))}, {"2592x1944 noise", noise}};
  for (const auto& [name, img] : cases) {
    std::printf("| %s |", name);
    for (Defs::Algorithm a : {Defs::eStandard, Defs::eExhaustive}) {
      kcCalib2VertexFeatureParams prm({1.0, 1.0}, Defs::eUseDataMatrix);
      prm.algorithm(a);
      prm.dataMatrixTimeoutSeconds(0.5);
      std::string error;
      const double ms = kfMedianMs(1, [&] {
        try {
          std::vector<kcPair<kcVector<2>>> pairs;
          kfCalib2VertexFeatureExtract(img, prm, pairs, nullptr, 0);
          error = "labelled";
        } catch (const Defs::DataMatrixNotFound&) {
          error = "DataMatrixNotFound";
        } catch (const kcException& e) {
          error = "another error: " + e.message();
        }
      });
      std::printf(" %.1f (%s) |", ms, error.c_str());
    }
    std::printf("\n");
  }
  return 0;
}
