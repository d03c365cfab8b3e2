// Worst cases of both services on 5 MP images of every hostile input class: wall time per
// call, peak working memory per pixel (a counting allocator), and how soon a call stops
// after a time limit expires or an abort is requested.
//
//   reliability_bench [RUNS [FILTER [WIDTH HEIGHT]]]
//
// FILTER (a substring of "input / service", "" for all) picks the cells to run, e.g. for a
// profiler; the latencies are measured only without one, or alone with FILTER "latency".
// Limits the services are held to: 0.5 s per call, 40 bytes of working memory per pixel,
// 100 ms from an expired deadline or an abort request to the call's return. Rows over a
// limit are marked with "!". Single-threaded apart from the aborting thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_counter.h"
#include "kcalib/calib.h"
#include "kcalib/calibftr.h"
#include "render/render.h"
#include "toolkit/std/timeout.h"

namespace {

using Clock = std::chrono::steady_clock;
using Image = kcPelBuffer<unsigned char>;

constexpr double kLimitMs = 500.0;
constexpr double kLimitBytesPerPel = 40.0;
constexpr double kLimitLatencyMs = 100.0;

struct Input {
  std::string name;
  std::function<Image()> make;
};

Image filled(int w, int h, const std::function<unsigned char(std::mt19937&)>& f) {
  Image img(w, h);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    unsigned char* p = img.rowPointer(y);
    for (int x = 0; x < w; ++x) p[x] = f(rng);
  }
  return img;
}

Image board(int w, int h, double tilePx, double rotation, double noise, double vignetting) {
  kcCheckerOptions o;
  o.width = w;
  o.height = h;
  o.tileX = o.tileY = 10;
  o.pose.scale = tilePx / 10;
  o.pose.rotationDeg = rotation;
  // Larger than the view: tiles everywhere.
  o.cols = static_cast<int>(w / tilePx * 1.5) + 4;
  o.rows = static_cast<int>(h / tilePx * 1.5) + 4;
  o.degrade.blurSigma = tilePx > 4 ? 0.8 : 0.5;
  o.degrade.noiseSigma = noise;
  o.degrade.vignetting = vignetting;
  return kfRenderChecker(o);
}

Image dots(int w, int h, double pitchPx, double noise) {
  kcDotGridOptions o;
  o.width = w;
  o.height = h;
  o.pitchX = o.pitchY = 10;
  o.diameter = 5;
  o.pose.scale = pitchPx / 10;
  o.pose.rotationDeg = 3;
  o.cols = static_cast<int>(w / pitchPx) + 2;
  o.rows = static_cast<int>(h / pitchPx) + 2;
  o.degrade.blurSigma = 0.7;
  o.degrade.noiseSigma = noise;
  return kfRenderDotGrid(o);
}

std::vector<Input> inputs(int w, int h) {
  std::vector<Input> in;
  in.push_back({"uniform noise", [=] {
                  return filled(w, h, [](std::mt19937& r) { return static_cast<unsigned char>(r()); });
                }});
  in.push_back({"gaussian noise 128/20", [=] {
                  return filled(w, h, [](std::mt19937& r) {
                    std::normal_distribution<double> g(128, 20);
                    return static_cast<unsigned char>(std::clamp(g(r), 0.0, 255.0));
                  });
                }});
  in.push_back({"salt and pepper 50%", [=] {
                  return filled(
                      w, h, [](std::mt19937& r) { return static_cast<unsigned char>((r() & 1) ? 255 : 0); });
                }});
  in.push_back({"salt and pepper 5% on grey", [=] {
                  return filled(w, h, [](std::mt19937& r) {
                    const unsigned v = r() % 40;
                    return static_cast<unsigned char>(v == 0 ? 0 : v == 1 ? 255 : 128);
                  });
                }});
  in.push_back({"constant",
                [=] { return filled(w, h, [](std::mt19937&) { return static_cast<unsigned char>(90); }); }});
  in.push_back({"tiny tiles 2 px", [=] { return board(w, h, 2.0, 0, 0, 0); }});
  in.push_back({"tiny tiles 3 px rot 20", [=] { return board(w, h, 3.0, 20, 2, 0); }});
  in.push_back({"tiny tiles 5 px rot 7", [=] { return board(w, h, 5.0, 7, 2, 0); }});
  in.push_back({"huge board 12 px", [=] { return board(w, h, 12.0, 4, 2, 0); }});
  in.push_back({"huge board 20 px vignetting", [=] { return board(w, h, 20.0, -6, 2, 0.4); }});
  in.push_back({"tiny dots 4 px", [=] { return dots(w, h, 4.0, 2); }});
  in.push_back({"huge grid 12 px", [=] { return dots(w, h, 12.0, 2); }});
  return in;
}

struct Service {
  std::string name;
  std::function<void(const Image&)> call;  // lets the services' exceptions through
};

std::vector<Service> services() {
  std::vector<Service> s;
  s.push_back({"grid", [](const Image& img) {
                 const kcGridCalibParams p(10, 10, true, kcCalibDefs::eGridPolynomialOrder3,
                                           kcCalibDefs::ePolarityAuto, 0.5, 0.86);
                 kcGridCalibResults r;
                 kfCalibrationRun(img, p, r, nullptr, 0);
               }});
  for (bool uniform : {true, false}) {
    s.push_back({uniform ? "checker uniform" : "checker uneven", [uniform](const Image& img) {
                   kcCalib2VertexFeatureParams p({1.0, 1.0}, kcCalib2VertexFeatureDefs::eNone);
                   p.uniformLighting(uniform);
                   p.needBothCheckers(false);
                   std::vector<kcPair<kcVector<2>>> pairs;
                   kfCalib2VertexFeatureExtract(img, p, pairs, nullptr, 0);
                 }});
  }
  return s;
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time of the calling thread in milliseconds: on a shared machine it varies far less
// than the wall time.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

// The call, its outcome as a short text.
std::string runOnce(const Service& s, const Image& img) {
  try {
    s.call(img);
    return "ok";
  } catch (const kcException& e) {
    return e.typeName();
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  }
}

// Latency of a time limit: the call under a kcTimeout of limitMs; milliseconds from the
// deadline to the return (negative: it finished first).
double timeoutLatency(const Service& s, const Image& img, double limitMs) {
  const auto t0 = Clock::now();
  try {
    kcTimeout limit(limitMs / 1000.0);
    s.call(img);
  } catch (const kcException&) {
  }
  return msSince(t0) - limitMs;
}

// Latency of an abort: another thread requests it after afterMs; milliseconds from the
// request to the return (negative: it finished first).
double abortLatency(const Service& s, const Image& img, double afterMs) {
  kcAttention token;
  std::atomic<bool> done{false};
  Clock::time_point requested{};
  std::atomic<bool> sent{false};
  std::thread aborter([&] {
    const auto until = Clock::now() + std::chrono::duration<double, std::milli>(afterMs);
    while (!done.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (done.load()) return;
    requested = Clock::now();
    sent.store(true);
    token.requestAbort();
  });
  try {
    kcAttention::Scope scope(token);
    s.call(img);
  } catch (const kcException&) {
  }
  const auto end = Clock::now();
  done.store(true);
  aborter.join();
  if (!sent.load()) return -1.0;
  return std::chrono::duration<double, std::milli>(end - requested).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string filter = argc > 2 ? argv[2] : "";
  const int w = argc > 4 ? std::atoi(argv[3]) : 2592, h = argc > 4 ? std::atoi(argv[4]) : 1944;
  const double pels = double(w) * h;
  std::printf("%d x %d (%.1f MP), %d runs per cell; limits %.0f ms, %.0f B/px, latency %.0f ms\n\n", w, h,
              pels / 1e6, runs, kLimitMs, kLimitBytesPerPel, kLimitLatencyMs);
  const std::vector<Input> in = inputs(w, h);
  const std::vector<Service> svc = services();

  std::printf(
      "| input | service | outcome | median ms | max ms | max CPU ms | peak B/px "
      "|\n|---|---|---|---|---|---|---|\n");
  double worstMs = 0, worstCpu = 0, worstMem = 0;
  for (const Input& i : in) {
    if (filter == "latency") break;
    Image image;
    for (const Service& s : svc) {
      if ((i.name + " / " + s.name).find(filter) == std::string::npos) continue;
      if (!image.isBound()) image = i.make();
      std::vector<double> t;
      double mem = 0, cpu = 0;
      std::string outcome;
      for (int r = 0; r < runs; ++r) {
        kc_AllocPeak probe;
        const auto t0 = Clock::now();
        const double c0 = threadCpuMs();
        outcome = runOnce(s, image);
        cpu = std::max(cpu, threadCpuMs() - c0);
        t.push_back(msSince(t0));
        mem = std::max(mem, double(probe.peakBytes()) / pels);
      }
      std::sort(t.begin(), t.end());
      worstMs = std::max(worstMs, t.back());
      worstCpu = std::max(worstCpu, cpu);
      worstMem = std::max(worstMem, mem);
      std::printf("| %s | %s | %s | %.0f | %.0f%s | %.0f%s | %.1f%s |\n", i.name.c_str(), s.name.c_str(),
                  outcome.c_str(), t[t.size() / 2], t.back(), t.back() > kLimitMs ? " !" : "", cpu,
                  cpu > kLimitMs ? " !" : "", mem, mem > kLimitBytesPerPel ? " !" : "");
      std::fflush(stdout);
    }
  }

  if (!filter.empty() && filter != "latency") return 0;
  // Latencies on the two inputs that keep every stage busy longest.
  std::printf(
      "\n| input | service | worst timeout latency ms | worst abort latency ms |\n|---|---|---|---|\n");
  double worstLatency = 0;
  for (const Input& i : in) {
    if (i.name != "uniform noise" && i.name != "huge board 12 px") continue;
    const Image image = i.make();
    for (const Service& s : svc) {
      double tl = 0, al = 0;
      for (double at : {2.0, 5.0, 20.0, 50.0, 100.0, 150.0, 200.0, 300.0, 400.0}) {
        tl = std::max(tl, timeoutLatency(s, image, at));
        al = std::max(al, abortLatency(s, image, at));
      }
      worstLatency = std::max({worstLatency, tl, al});
      std::printf("| %s | %s | %.1f%s | %.1f%s |\n", i.name.c_str(), s.name.c_str(), tl,
                  tl > kLimitLatencyMs ? " !" : "", al, al > kLimitLatencyMs ? " !" : "");
      std::fflush(stdout);
    }
  }
  std::printf("\nworst: %.0f ms per call (%.0f ms CPU), %.1f B/px, %.1f ms latency\n", worstMs, worstCpu,
              worstMem, worstLatency);
  return 0;
}
