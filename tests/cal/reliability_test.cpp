// Both services under hostile placements and limits: results that move exactly with the
// image's offset, and calls that end with the documented errors when stopped.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "cal/checker/segment.h"
#include "kcalib/calib.h"
#include "kcalib/calibftr.h"
#include "render/render.h"
#include "toolkit/ip/edge.h"
#include "toolkit/std/timeout.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

// Offsets up to 2^30, where a double keeps only 2^-22 px below the pixel: an uncentred
// solve loses its sub-pixel digits there.
const std::vector<kcVector<2>>& offsets() {
  static const std::vector<kcVector<2>> v = {
      {37, -11}, {1 << 24, 3}, {-100000007, 1e8}, {1 << 30, (1 << 30) - 12345}, {-(1 << 30), 1 << 30}};
  return v;
}

kcPelBuffer<unsigned char> renderedBoard(bool uneven, int height = 480) {
  kcCheckerOptions o;
  o.width = 640;
  o.height = height;
  o.rows = 9;
  o.cols = 12;
  o.tileX = o.tileY = 10.0;
  o.pose.scale = 3.3;
  o.pose.rotationDeg = 7.0;
  o.margin = 15.0;
  o.degrade.blurSigma = 0.7;
  o.degrade.noiseSigma = 2.0;
  o.degrade.seed = 11;
  if (uneven) {
    o.degrade.vignetting = 0.4;
    o.degrade.gradient = {0.3, -0.2};
  }
  return kfRenderChecker(o);
}

std::vector<kcPair<kcVector<2>>> vertices(const kcPelBuffer<unsigned char>& img, bool uniform,
                                          Defs::Algorithm algorithm = Defs::eStandard) {
  kcCalib2VertexFeatureParams params({1.0, 1.0}, Defs::eNone);
  params.uniformLighting(uniform);
  params.algorithm(algorithm);
  std::vector<kcPair<kcVector<2>>> out;
  kfCalib2VertexFeatureExtract(img, params, out, nullptr, 0);
  return out;
}

}  // namespace

// The same pixels anywhere in image coordinates give the same vertices and labels, moved by
// the offset: under both lighting settings.
TEST(Reliability, CheckerVerticesMoveExactlyWithTheImage) {
  for (bool uniform : {true, false}) {
    SCOPED_TRACE(uniform ? "uniform" : "uneven");
    kcPelBuffer<unsigned char> img = renderedBoard(!uniform);
    const std::vector<kcPair<kcVector<2>>> base = vertices(img, uniform);
    ASSERT_GT(base.size(), 50u);
    for (const kcVector<2>& off : offsets()) {
      SCOPED_TRACE(testing::Message() << "offset " << off.x() << "," << off.y());
      img.offset(int(off.x()), int(off.y()));
      const std::vector<kcPair<kcVector<2>>> moved = vertices(img, uniform);
      ASSERT_EQ(moved.size(), base.size());
      double worst = 0.0;
      for (std::size_t k = 0; k < base.size(); ++k) {
        ASSERT_EQ(moved[k].second, base[k].second) << "vertex " << k;
        worst = std::max(worst, (moved[k].first - off - base[k].first).length());
      }
      EXPECT_LE(worst, 1e-6);
    }
  }
}

TEST(Reliability, DotCentresMoveExactlyWithTheImage) {
  kcDotGridOptions o;
  o.width = 640;
  o.height = 480;
  o.rows = o.cols = 31;
  o.pose.scale = 2.5;
  o.pose.rotationDeg = 4.0;
  o.degrade.blurSigma = 0.6;
  o.degrade.noiseSigma = 2.0;
  o.degrade.seed = 5;
  kcPelBuffer<unsigned char> img = kfRenderDotGrid(o);
  const kcGridCalibParams p(10.0, 10.0, true, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5,
                            0.86);
  kcGridCalibResults base;
  kfCalibrationRun(img, p, base, nullptr, 0);
  ASSERT_GT(base.imagePoints().size(), 100u);
  for (const kcVector<2>& off : offsets()) {
    SCOPED_TRACE(testing::Message() << "offset " << off.x() << "," << off.y());
    img.offset(int(off.x()), int(off.y()));
    kcGridCalibResults r;
    kfCalibrationRun(img, p, r, nullptr, 0);
    ASSERT_EQ(r.imagePoints().size(), base.imagePoints().size());
    double worst = 0.0;
    for (std::size_t k = 0; k < base.imagePoints().size(); ++k)
      worst = std::max(worst, (r.imagePoints()[k] - off - base.imagePoints()[k]).length());
    EXPECT_LE(worst, 1e-6);
  }
}

// A time limit of a few milliseconds, or an abort requested before the call, stops both
// services (and the exhaustive finder) on 5 MP of noise (which keeps every stage busy) with the toolkit's
// exceptions.
TEST(Reliability, TimeLimitsAndAbortsStopBothServices) {
  kcPelBuffer<unsigned char> noise(2592, 1944);
  std::mt19937 rng(9);
  for (int y = 0; y < noise.height(); ++y) {
    unsigned char* p = noise.rowPointer(y);
    for (int x = 0; x < noise.width(); ++x) p[x] = static_cast<unsigned char>(rng());
  }
  const kcGridCalibParams gp(10.0, 10.0, true, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5,
                             0.86);
  const auto grid = [&] {
    kcGridCalibResults r;
    kfCalibrationRun(noise, gp, r, nullptr, 0);
  };
  const auto checker = [&](bool uniform) { return [&noise, uniform] { vertices(noise, uniform); }; };
  // The exhaustive finder too: its error paths unwind through the cleanup of its C records.
  const auto exhaustive = [&] { vertices(noise, true, Defs::eExhaustive); };
  const std::vector<std::function<void()>> calls = {grid, checker(true), checker(false), exhaustive};
  for (std::size_t k = 0; k < calls.size(); ++k) {
    SCOPED_TRACE(k);
    {
      kcTimeout limit(0.003);
      EXPECT_THROW(calls[k](), kcTimeout::Expired);
    }
    kcAttention token;
    kcAttention::Scope scope(token);
    token.requestAbort();
    EXPECT_THROW(calls[k](), kcAttention::Aborted);
  }
}

// The edge image is marked without listing edgelets (which would take 40 bytes per pel on
// fine texture): it must hold exactly the edgelets' pels (a window at an odd place in a
// larger image, with texture up to its borders).
TEST(Reliability, EdgeImageHoldsExactlyTheEdgeletsPels) {
  kcPelBuffer<unsigned char> img = renderedBoard(true, 700);
  std::mt19937 rng(3);
  for (int y = 0; y < 40; ++y)  // fine noise across the top stripes' seams
    for (int x = 0; x < img.width(); ++x) img.pel(x, y, static_cast<unsigned char>(rng()));
  img.offset(-70001, 1 << 20);
  kcPelBuffer_const<unsigned char> win = img;
  win.window(img.offsetX() + 3, img.offsetY() + 1, img.width() - 5, img.height() - 2);
  const kcPelBuffer<unsigned char> marked = kf_MakeEdgeImage(win, 0, 255);
  std::vector<kcEdgelet> edgelets;
  kfEdgeDetect(win, kcEdgeletParams(kcCheckerEdgeSigma, kcCheckerEdgeMagnitude, kcEdgeletDefs::ePeakEdgelets),
               edgelets);
  ASSERT_GT(edgelets.size(), 1000u);
  kcPelBuffer<unsigned char> whole(win.width(), win.height());
  whole.offset(win.offsetX(), win.offsetY());
  kfPelSet(whole, static_cast<unsigned char>(255));
  for (const kcEdgelet& e : edgelets) whole.pel(e.pelX(), e.pelY(), 0);
  ASSERT_EQ(marked.window(), whole.window());
  long differ = 0;
  for (int y = 0; y < whole.height(); ++y)
    for (int x = 0; x < whole.width(); ++x) differ += marked.rowPointer(y)[x] != whole.rowPointer(y)[x];
  EXPECT_EQ(differ, 0);
}
