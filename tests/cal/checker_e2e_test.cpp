// Checkerboard vertex extraction end to end on rendered boards, asserted against the
// renderer's exact truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "kcalib/calibftr.h"
#include "render/render.h"
#include "toolkit/diag/diag.h"
#include "toolkit/std/xformpoly.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

struct CheckerCase {
  const char* name;
  double tilePx;
  double rotationDeg;
  double tiltDeg = 0.0;
  double blur = 0.0;
  double noise = 0.0;
  bool uneven = false;       // vignetting 0.4 and a gradient; the finder runs with uneven lighting
  bool cut = false;          // the board larger than the view
  bool lightMargin = false;  // a light plate margin merges with the light edge tiles
  int width = 800, height = 600;
};

void PrintTo(const CheckerCase& c, std::ostream* os) { *os << c.name; }

kcCheckerOptions options(const CheckerCase& c) {
  kcCheckerOptions o;
  o.width = c.width;
  o.height = c.height;
  o.tileX = o.tileY = 10.0;
  o.pose.scale = c.tilePx / 10.0;
  o.pose.rotationDeg = c.rotationDeg;
  if (c.tiltDeg != 0.0) {
    o.pose.tiltXDeg = c.tiltDeg;
    o.pose.focal = 1.5 * c.width;
  }
  // A board that fits the view with a light margin, or one that overfills it.
  const double span = (c.cut ? 1.6 : 0.7) * std::min(c.width, c.height) / c.tilePx;
  o.rows = std::max(3, static_cast<int>(span));
  o.cols = std::max(3, static_cast<int>(span * 1.2));
  o.margin = c.cut ? std::numeric_limits<double>::infinity() : 15.0;
  o.marginDark = !c.lightMargin;
  o.degrade.blurSigma = c.blur;
  o.degrade.noiseSigma = c.noise;
  o.degrade.seed = 3;
  if (c.uneven) {
    o.degrade.vignetting = 0.4;
    o.degrade.gradient = {0.3, -0.2};
  }
  return o;
}

// Expected label of every truth vertex under the labelling rules: start vertex (i0, j0) at
// plate (0, 0); axisA is the grid direction with the larger |x| (pointing to x >= 0), axisB
// the other (pointing to y >= 0).
kcPair<long> expectedLabel(const kcCheckerTruth& t, const kcVertexTruth& start, const kcVertexTruth& v) {
  const kcVector<2> p0 = t.camera.plateToImage(start.plate);
  const kcVector<2> ei = (t.camera.plateToImage(start.plate + kcVector<2>(t.tileX, 0)) - p0).unit();
  const kcVector<2> ej = (t.camera.plateToImage(start.plate + kcVector<2>(0, t.tileY)) - p0).unit();
  const long di = v.i - start.i, dj = v.j - start.j;
  if (std::fabs(ei.x()) > std::fabs(ej.x()))
    return {(ei.x() >= 0 ? 1 : -1) * di, (ej.y() >= 0 ? 1 : -1) * dj};
  return {(ej.x() >= 0 ? 1 : -1) * dj, (ei.y() >= 0 ? 1 : -1) * di};
}

}  // namespace

class CheckerEndToEnd : public testing::TestWithParam<CheckerCase> {};

TEST_P(CheckerEndToEnd, FindsLabelsAndPlacesTheVertices) {
  const CheckerCase& c = GetParam();
  kcCheckerTruth truth;
  kcPelBuffer<unsigned char> img = kfRenderChecker(options(c), &truth);
  kcCalib2VertexFeatureParams params({1.0, 1.0}, Defs::eNone);
  params.uniformLighting(!c.uneven);
  // With a light margin the light edge tiles are no checkers: the outer ring of vertices
  // then has one checker only, which needs corners from two sides of one checker.
  params.needBothCheckers(!c.lightMargin);
  std::vector<kcPair<kcVector<2>>> pairs;
  kfCalib2VertexFeatureExtract(img, params, pairs, nullptr, 0);

  // Match every reported vertex to its truth vertex.
  std::vector<const kcVertexTruth*> match(pairs.size(), nullptr);
  double sum = 0;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    double best = 1e300;
    for (const kcVertexTruth& v : truth.vertices) {
      const double d = (v.image - pairs[k].first).length();
      if (d < best) {
        best = d;
        match[k] = &v;
      }
    }
    ASSERT_LT(best, 1.0) << "vertex " << k << " at " << pairs[k].first.x() << "," << pairs[k].first.y()
                         << " has no truth vertex";
    sum += best * best;
  }
  // At least 95 % of the vertices whose four tiles are wholly in view are found.
  int inside = 0, found = 0;
  for (const kcVertexTruth& v : truth.vertices) {
    if (!v.inside) continue;
    ++inside;
    for (const auto* m : match)
      if (m == &v) {
        ++found;
        break;
      }
  }
  ASSERT_GT(inside, 4);
  EXPECT_GE(found, 0.95 * inside) << found << " of " << inside;
  const double rms = std::sqrt(sum / static_cast<double>(pairs.size()));
  RecordProperty("rms_px", std::to_string(rms));
  if (c.tiltDeg == 0.0 && c.noise <= 2 && c.blur <= 0.8) {
    EXPECT_LE(rms, 0.05);
  }

  // Labels: the vertex at plate (0, 0) is the found vertex nearest the window centre, and
  // every other label follows from the axis rules.
  const kcVertexTruth* start = nullptr;
  for (std::size_t k = 0; k < pairs.size(); ++k)
    if (pairs[k].second == kcVector<2>(0, 0)) start = match[k];
  ASSERT_NE(start, nullptr);
  const kcVector<2> centre(0.5 * c.width, 0.5 * c.height);
  for (const auto* m : match)
    EXPECT_LE((start->image - centre).length(), (m->image - centre).length() + 1e-9);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const kcPair<long> l = expectedLabel(truth, *start, *match[k]);
    EXPECT_EQ(pairs[k].second, kcVector<2>(l.first, l.second))
        << "truth vertex " << match[k]->i << "," << match[k]->j;
  }
  // Sorted by plate row, then column.
  for (std::size_t k = 1; k < pairs.size(); ++k) {
    const auto& a = pairs[k - 1].second;
    const auto& b = pairs[k].second;
    EXPECT_TRUE(a.y() < b.y() || (a.y() == b.y() && a.x() < b.x()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, CheckerEndToEnd,
    testing::Values(CheckerCase{"tile40_clean", 40, 0}, CheckerCase{"tile30_rot30_blur", 30, 30, 0, 0.8, 2},
                    CheckerCase{"tile15_rot10", 15, 10, 0, 0.5, 1},
                    CheckerCase{"tile60_rot120", 60, 120, 0, 0.6, 2},
                    CheckerCase{"tile25_rot200_noisy", 25, 200, 0, 1.5, 5},
                    CheckerCase{"tile35_rot290_uneven", 35, 290, 0, 0.7, 2, true},
                    CheckerCase{"tile30_uneven_noisy", 30, 75, 0, 1.0, 4, true},
                    CheckerCase{"tile30_tilt40", 30, 5, 40, 0.6, 1},
                    CheckerCase{"tile25_tilt25_uneven", 25, 160, 25, 0.8, 2, true},
                    CheckerCase{"tile40_cut_by_border", 40, 12, 0, 0.7, 1, false, true},
                    CheckerCase{"tile35_light_margin", 35, 8, 0, 0.7, 1, false, false, true}),
    [](const testing::TestParamInfo<CheckerCase>& i) { return std::string(i.param.name); });

TEST(CheckerExtraction, ClientTransformScalesTheResult) {
  CheckerCase c{"scaled", 35, 8, 0, 0.6, 1};
  kcPelBuffer<unsigned char> img = kfRenderChecker(options(c));
  kcCalib2VertexFeatureParams params({1.0, 1.0}, Defs::eNone);
  std::vector<kcPair<kcVector<2>>> pixel, client;
  kfCalib2VertexFeatureExtract(img, params, pixel, nullptr, 0);
  img.clientFromImageXform(kcXform<2>(kcMatrix<2>(2, 0, 0, 2), {}));
  kfCalib2VertexFeatureExtract(img, params, client, nullptr, 0);
  ASSERT_EQ(pixel.size(), client.size());
  ASSERT_FALSE(pixel.empty());
  for (std::size_t k = 0; k < pixel.size(); ++k) {
    EXPECT_NEAR((client[k].first - pixel[k].first * 2.0).length(), 0, 1e-9);
    EXPECT_EQ(client[k].second, pixel[k].second);
  }
}

TEST(CheckerExtraction, OriginModeStartsAtTheGivenPointAndPitchScalesPlates) {
  CheckerCase c{"origin", 40, 3, 0, 0.6, 1};
  kcCheckerTruth truth;
  kcPelBuffer<unsigned char> img = kfRenderChecker(options(c), &truth);
  const kcVertexTruth& target = truth.vertices[truth.vertices.size() / 3];
  kcCalib2VertexFeatureParams params({2.5, 1.5}, Defs::eUseOrigin);
  params.origin(target.image + kcVector<2>(3, -2));  // near, not on, the vertex
  kcCalib2VertexFeatureResult result;
  kfCalib2VertexFeatureExtract(img, params, result, nullptr, 0);
  ASSERT_EQ(result.client2DPlate2DPairsMultiRegion().size(), 1u);
  EXPECT_EQ(result.client2DPlate2DPairsMultiRegion()[0], result.client2DPlate2DPairs());
  EXPECT_TRUE(result.symbolInfo().empty());
  bool seen = false;
  for (const auto& p : result.client2DPlate2DPairs()) {
    if (p.second == kcVector<2>(0, 0)) {
      EXPECT_LT((p.first - target.image).length(), 0.1);
      seen = true;
    }
    EXPECT_EQ(std::fmod(p.second.x(), 2.5), 0.0);
    EXPECT_EQ(std::fmod(p.second.y(), 1.5), 0.0);
  }
  EXPECT_TRUE(seen);
}

TEST(CheckerExtraction, PrecisionThresholdKeepsOnlyFourLineCorners) {
  CheckerCase c{"precision", 30, 17, 0, 0.8, 2};
  kcPelBuffer<unsigned char> img = kfRenderChecker(options(c));
  kcCalib2VertexFeatureParams params({1.0, 1.0}, Defs::eNone);
  params.needBothCheckers(false);  // border corners with 2 or 3 lines get positions too
  std::vector<kcPair<kcVector<2>>> all, filtered, none;
  kfCalib2VertexFeatureExtract(img, params, all, nullptr, 0);
  params.precisionThreshold(1e6);
  kfCalib2VertexFeatureExtract(img, params, filtered, nullptr, 0);
  params.precisionThreshold(0.0);
  kfCalib2VertexFeatureExtract(img, params, none, nullptr, 0);
  EXPECT_LT(filtered.size(), all.size());  // the board's outer corners have fewer than 4 lines
  for (const auto& p : filtered) EXPECT_NE(std::find(all.begin(), all.end(), p), all.end());
  EXPECT_TRUE(none.empty());  // no corner lies exactly on its four lines
}

TEST(CheckerExtraction, ErrorPaths) {
  kcCalib2VertexFeatureParams params({1.0, 1.0}, Defs::eNone);
  // No board.
  kcPelBuffer<unsigned char> blank(320, 240);
  kfPelSet(blank, static_cast<unsigned char>(128));
  std::vector<kcCrspPairWeighted> kept{kcCrspPairWeighted({1, 1}, {2, 2}, 0.5)};
  try {
    kfCalib2VertexFeatureExtract(blank, params, kept, nullptr, 0);
    FAIL();
  } catch (const Defs::FailedCorrespondence& e) {
    EXPECT_EQ(e.message(), "Failed to establish correspondence.");
  }
  EXPECT_EQ(kept.size(), 1u);  // the weighted form keeps its content on failure
  std::vector<kcPair<kcVector<2>>> cleared{{{1, 1}, {2, 2}}};
  EXPECT_THROW(kfCalib2VertexFeatureExtract(blank, params, cleared, nullptr, 0), Defs::FailedCorrespondence);
  EXPECT_TRUE(cleared.empty());  // the plain form is cleared first
  kcCalib2VertexFeatureResult untouched;
  EXPECT_THROW(kfCalib2VertexFeatureExtract(blank, params, untouched, nullptr, 0),
               Defs::FailedCorrespondence);
  EXPECT_FALSE(untouched.isComputed());
  // Unbound image, before any parameter check.
  kcCalib2VertexFeatureParams bad({1.0, 1.0}, Defs::eUseFiducial);
  bad.algorithm(Defs::eExhaustiveMultiRegion);
  EXPECT_THROW(kfCalib2VertexFeatureExtract(kcPelBuffer<unsigned char>(), bad, cleared, nullptr, 0),
               kcPel::UnboundWindow);
  // Non-linear client transform.
  kcPelBuffer<unsigned char> warped = blank;
  std::vector<kcVector<2>> a{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {0, 2},
                             {2, 2}, {2, 1}, {1, 2}, {3, 3}, {3, 0}};
  std::vector<kcVector<2>> b = a;
  for (auto& p : b) p = p * 10.0 + kcVector<2>(p.x() * p.x(), 0);
  warped.clientFromImageXformBase(kcPtrHandle<kc2XformBase>(new kc2XformPoly(a, b, 3)));
  struct Case {
    kcCalib2VertexFeatureParams p;
    const kcPelBuffer<unsigned char>* image;
    std::string message;
  };
  kcCalib2VertexFeatureParams exhaustive({1.0, 1.0}, Defs::eNone);
  exhaustive.algorithm(Defs::eExhaustive);
  kcCalib2VertexFeatureParams multi({1.0, 1.0}, Defs::eUseFiducial);
  multi.algorithm(Defs::eExhaustiveMultiRegion);
  Case cases[] = {
      {exhaustive, &warped, "Client transform of srcImg must be linear."},
      {multi, &blank,
       "eExhaustiveMultiRegion can only be used when labelMode is eUseDataMatrix or "
       "eUseDataMatrixWithGridPitch"},
  };
  for (Case& k : cases) {
    try {
      kfCalib2VertexFeatureExtract(*k.image, k.p, cleared, nullptr, 0);
      ADD_FAILURE() << "accepted: " << k.message;
    } catch (const Defs::BadParam& e) {
      EXPECT_EQ(e.message(), k.message);
    }
  }
}

TEST(CheckerExtraction, DiagnosticsAfterASuccessfulExtraction) {
  CheckerCase c{"diag", 40, 6, 0, 0.6, 1};
  kcPelBuffer<unsigned char> img = kfRenderChecker(options(c));
  kcCalib2VertexFeatureParams params({1.0, 1.0}, Defs::eNone);
  std::vector<kcPair<kcVector<2>>> pairs;
  kcDiagObject diag;
  kfCalib2VertexFeatureExtract(img, params, pairs, &diag, 0x10000);
  ASSERT_EQ(diag.numRecords(), 2u);
  EXPECT_EQ(diag.diagRecord(0).recordAnnotation(), "Image");
  EXPECT_EQ(diag.diagRecord(1).recordAnnotation(), "params");
}

TEST(CheckerExtraction, BadImagesEndInAResultOrATypedError) {
  std::mt19937 rng(9);
  std::vector<kcPelBuffer<unsigned char>> images;
  for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {640, 480}, {2592, 1944}}) {
    kcPelBuffer<unsigned char> img(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img.pel(x, y, static_cast<unsigned char>(rng()));
    images.push_back(img);
  }
  // Tiles smaller than 10 px, and a board filling the whole view.
  images.push_back(kfRenderChecker(options(CheckerCase{"tiny", 6, 7, 0, 0.5, 1})));
  images.push_back(kfRenderChecker(options(CheckerCase{"full", 50, 3, 0, 0.5, 1, false, true})));
  kcCalib2VertexFeatureParams params({1.0, 1.0}, Defs::eNone);
  for (bool uniform : {true, false}) {
    params.uniformLighting(uniform);
    for (auto& img : images) {
      std::vector<kcPair<kcVector<2>>> pairs;
      try {
        kfCalib2VertexFeatureExtract(img, params, pairs, nullptr, 0);
      } catch (const kcException&) {
      }
    }
  }
}
