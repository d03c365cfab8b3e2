// Calls on distinct records run concurrently: 8 threads, each calling both services (grid
// calibration, and vertex extraction with either lighting, the exhaustive finder and
// DataMatrix labelling) in its own order, give bit for bit the results of one call at a
// time. The ThreadSanitizer build (./run.sh tsan) checks this test for races.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kcalib/calib.h"
#include "kcalib/calibftr.h"
#include "render/render.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

// The bytes of every double a call produced, in order: equal bytes are equal results.
using Bytes = std::string;

// Copies the double's bytes as stored, so two results compare equal only when every bit matches;
// for example 0.0 and -0.0 count as different.
void append(Bytes& out, double v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void append(Bytes& out, const kcVector<2>& v) {
  append(out, v.x());
  append(out, v.y());
}

kcPelBuffer<unsigned char> dotPlate(double scale, double rotation, double noise) {
  kcDotGridOptions o;
  o.width = 480;
  o.height = 360;
  // A 15 x 15 dot grid on a 480 x 360 image, with scale, rotation and noise set by the caller.
  o.cols = o.rows = 15;
  o.pose.scale = scale;
  o.pose.rotationDeg = rotation;
  o.degrade.noiseSigma = noise;
  return kfRenderDotGrid(o);
}

// A 17 x 13 checkerboard with blur and noise; `uneven` adds vignetting and a brightness gradient,
// and `symbol` adds a DataMatrix and enlarges the pose.
kcPelBuffer<unsigned char> board(bool uneven, bool symbol) {
  kcCheckerOptions o;
  o.width = 480;
  o.height = 360;
  o.cols = 17;
  o.rows = 13;
  o.tileX = o.tileY = 10.0;
  o.pose.scale = 3.0;
  o.pose.rotationDeg = 6.0;
  o.degrade.blurSigma = 0.7;
  o.degrade.noiseSigma = 2.0;
  if (uneven) {
    o.degrade.vignetting = 0.4;
    o.degrade.gradient = {0.3, -0.2};
  }
  if (symbol) {
    kcCheckerDataMatrix d;
    // Integer division puts the symbol at column 17/2-1 = 7, row 13/2-1 = 5, with an empty text.
    d.symbols = {{o.cols / 2 - 1, o.rows / 2 - 1, {}}};
    d.originX = -20;
    d.originY = 35;
    o.dataMatrix = d;
    o.pose.scale = 4.0;
  }
  return kfRenderChecker(o);
}

// Serialises the grid calibration's image points, then the transform's translation and its 2 x 2
// matrix, then the average residual, so every part of the result takes part in the comparison.
Bytes grid(const kcPelBuffer<unsigned char>& img) {
  const kcGridCalibParams params(10, 10, true, kcCalibDefs::eGridPolynomialOrder3, kcCalibDefs::ePolarityAuto,
                                 0.5, 0.86);
  kcGridCalibResults r;
  // The return value is not checked; only the filled results are compared.
  kfCalibrationRun(img, params, r, nullptr, 0);
  Bytes out;
  for (const kcVector<2>& p : r.imagePoints()) append(out, p);
  const kcXform<2>& x = r.clientFromImage();
  append(out, x.trans());
  append(out, x.matrix().element(0, 0));
  append(out, x.matrix().element(0, 1));
  append(out, x.matrix().element(1, 0));
  append(out, x.matrix().element(1, 1));
  append(out, r.averageResidual());
  return out;
}

Bytes checker(const kcPelBuffer<unsigned char>& img, bool uniform, Defs::Algorithm algorithm,
              Defs::CorrespondMethod mode) {
  kcCalib2VertexFeatureParams p({1.0, 1.0}, mode);
  p.uniformLighting(uniform);
  p.algorithm(algorithm);
  std::vector<std::vector<kcCrspPairWeighted>> regions;
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
  kfCalib2VertexFeatureExtract(img, p, regions, symbols, nullptr, 0);
  Bytes out;
  // The '|' before each region makes region boundaries part of the bytes, so moving a pair between
  // regions changes the result.
  for (const auto& region : regions) {
    out += '|';
    for (const kcCrspPairWeighted& w : region) {
      append(out, w.image());
      append(out, w.plate());
      append(out, w.weight());
    }
  }
  // Only the number of symbols is recorded, as decimal text, not their contents.
  out += std::to_string(symbols.size());
  return out;
}

}  // namespace

TEST(Concurrency, BothServicesOnEightThreadsMatchOneAtATime) {
  const kcPelBuffer<unsigned char> dotsA = dotPlate(3.2, 4, 0), dotsB = dotPlate(2.7, -9, 2);
  const kcPelBuffer<unsigned char> even = board(false, false), uneven = board(true, false);
  const kcPelBuffer<unsigned char> symbol = board(false, true);
  const std::vector<std::function<Bytes()>> jobs = {
      [&] { return grid(dotsA); },
      [&] { return grid(dotsB); },
      [&] { return checker(even, true, Defs::eStandard, Defs::eNone); },
      [&] { return checker(uneven, false, Defs::eStandard, Defs::eNone); },
      [&] { return checker(even, true, Defs::eExhaustive, Defs::eNone); },
      [&] { return checker(symbol, true, Defs::eStandard, Defs::eUseDataMatrix); },
  };
  // The references come from one call at a time on this thread, before any worker starts.
  std::vector<Bytes> reference;
  for (const auto& job : jobs) {
    reference.push_back(job());
    // More than 100 bytes, about 12 doubles, means the job found something, so a match cannot come
    // from two empty results.
    ASSERT_GT(reference.back().size(), 100u) << "job " << reference.size() - 1 << " found too little";
  }

  constexpr int kThreads = 8;
  // Each thread appends only to its own vector, and the main thread reads them after join.
  std::vector<std::vector<int>> mismatches(kThreads);
  // Workers spin on this flag until all eight exist, so their calls start together.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Each thread starts at another job, so that different stages overlap.
      for (std::size_t k = 0; k < jobs.size(); ++k) {
        // With 6 jobs, thread t starts at job t % 6, so threads 6 and 7 follow the same order as
        // threads 0 and 1.
        const std::size_t j = (k + t) % jobs.size();
        if (jobs[j]() != reference[j]) mismatches[t].push_back(int(j));
      }
    });
  }
  go.store(true);
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int j : mismatches[t]) ADD_FAILURE() << "thread " << t << ": job " << j << " differs";
}
