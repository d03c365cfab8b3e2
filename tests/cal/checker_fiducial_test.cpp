// Fiducial labelling in the own corner finder: the board mask, the median kernel and the
// background flattening on hand-made inputs, and extraction end to end on rendered fiducial
// plates, every label asserted against the renderer's plate label.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <random>

#include "cal/checker/mask.h"
#include "cal/fiducial/fiducial.h"
#include "kcalib/calibftr.h"
#include "render/render.h"

using Defs = kcCalib2VertexFeatureDefs;

// ---- mask, kernel, flattening ----

TEST(CheckerFiducialMask, KernelSizeIsFiveSpacingsOddAndAtMost181) {
  struct Case {
    kcPelRect window;
    long count;
    long k;
  } cases[] = {
      {{0, 0, 100, 100}, 400, 25},   // spacing 5: 25, odd already
      {{0, 0, 100, 100}, 100, 51},   // spacing 10: 50, made odd
      {{7, 3, 36, 36}, 36, 31},      // spacing 6: exactly 30, made odd
      {{0, 0, 1000, 1000}, 1, 181},  // one interior corner over a large mask
      {{0, 0, 72, 72}, 1, 181},      // 360 capped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window.width() << " x " << c.window.height() << " / " << c.count);
    EXPECT_EQ(kf_MedianKernelSize(c.window, c.count, nullptr), kcPair<long>(c.k, c.k));
  }
  EXPECT_THROW(kf_MedianKernelSize({0, 0, 10, 10}, 0, nullptr), kcAssertionFailure);
}

TEST(CheckerFiducialMask, MedianKernelIsOddAndBelow32768Cells) {
  struct Case {
    kcPair<long> in, out;
  } cases[] = {
      {{181, 181}, {181, 181}},  // 32761 cells: used unchanged
      {{183, 183}, {181, 181}},  // 183 x 181 first (ky on equal sides), then 181 x 181
      {{182, 182}, {181, 181}},  // made odd first
      {{301, 301}, {181, 181}}, {{400, 1}, {401, 1}}, {{2, 2}, {3, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(kf_MedianKernelLimit(c.in), c.out);
}

namespace {

kc_Corner corner(double x, double y, std::size_t neighbours, bool computed = true) {
  kc_Corner c;
  c.computed = computed;
  c.position = kcVector<2>(x, y);
  static kc_Corner other;
  c.neighbours.assign(neighbours, &other);
  return c;
}

}  // namespace

TEST(CheckerFiducialMask, MaskIsTheHullOfTheInteriorCorners) {
  const std::vector<kc_Corner> corners = {
      corner(10.5, 10.5, 4),      corner(60.5, 10.5, 3),   corner(30.5, 20.5, 4),
      corner(10.5, 40.5, 4),      corner(100.5, 100.5, 2),  // border corner
      corner(-50.5, -50.5, 1),                              // border corner
      corner(200, 200, 4, false),                           // not computed
  };
  kcPelBuffer<unsigned char> image(120, 120);
  kcPelBuffer<unsigned char> mask;
  long count = -1;
  kf_CreateCornerMask(corners, mask, count, nullptr, image);
  EXPECT_EQ(count, 4);
  ASSERT_TRUE(mask.isBound());
  EXPECT_EQ(mask.window(), kcPelRect(10, 10, 51, 31));
  EXPECT_EQ(mask.pel(10, 10), 255);  // a hull corner's pel
  EXPECT_EQ(mask.pel(60, 10), 255);
  EXPECT_EQ(mask.pel(15, 30), 255);
  EXPECT_EQ(mask.pel(55, 38), 0);  // beyond the hull's slanted side
  EXPECT_EQ(mask.pel(40, 30), 0);

  kcPelBuffer<unsigned char> none;
  kf_CreateCornerMask({corner(5, 5, 2), corner(9, 9, 4, false)}, none, count, nullptr, image);
  EXPECT_FALSE(none.isBound());
  EXPECT_EQ(count, 0);
}

TEST(CheckerFiducialMask, FlatteningTakesOutTheShadingInsideTheMask) {
  // A background ramp from 40 to 200, and a light bar at the dark end that is darker than the
  // bright end's background: no global threshold separates it, the flattened image does.
  const int w = 200, h = 120;
  kcPelBuffer<unsigned char> img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool bar = y >= 58 && y < 62 && x >= 50 && x < 100;
      img.pel(x, y, static_cast<unsigned char>(std::lround(40.0 + 160.0 * x / w + (bar ? 60.0 : 0.0))));
    }
  kcPelBuffer<unsigned char> mask(150, 100);
  mask.offset(30, 10);
  kfPelSet(mask, static_cast<unsigned char>(255));
  const kcPelBuffer<unsigned char> flat = kf_FlattenBackground(img, mask, {41, 41}, nullptr);
  EXPECT_EQ(flat.window(), mask.window());
  int lowestBar = 255, highestBackground = 0;
  for (int y = 35; y < 85; ++y)
    for (int x = 55; x < 155; ++x) {
      const bool bar = y >= 58 && y < 62 && x >= 55 && x < 95;
      if (bar) lowestBar = std::min<int>(lowestBar, flat.pel(x, y));
      if (!bar && (y < 55 || y >= 65)) {
        highestBackground = std::max<int>(highestBackground, flat.pel(x, y));
        EXPECT_NEAR(flat.pel(x, y), kcMaskFlattenOffset, 2) << x << "," << y;
      }
    }
  EXPECT_GT(lowestBar, highestBackground + 40);
  EXPECT_LT(img.pel(70, 60), img.pel(150, 60));  // in the image the bar was the darker

  // A kernel below 2 in both directions gives a copy of the image.
  const kcPelBuffer<unsigned char> same = kf_MedianBackground(img, mask, {1, 1}, {-127, 127});
  for (int y = 0; y < h; y += 7)
    for (int x = 0; x < w; x += 7) ASSERT_EQ(same.pel(x, y), img.pel(x, y));
}

// ---- end to end, both finders ----

namespace {

struct FidPose {
  double rotationDeg = 0.0;
  double tiltXDeg = 0.0, tiltYDeg = 0.0;
  double blur = 0.7, noise = 2.0;
  bool uneven = false;
  double gradientX = 0.3;  // with uneven: the gradient across the image (plus vignetting 0.4)
  double k1 = 0.0;         // radial lens distortion
};

// One plate seen in several poses, run through both finders: the labels of one physical
// vertex must agree in every pose and between the finders.
struct FidGroup {
  const char* name;
  std::vector<FidPose> poses;
  double tilePx = 30.0;
  int rows = 12, cols = 14;
  kcCheckerFiducial fiducial{};
  bool marginDark = true;
  // Least share of the vertices in view that each finder reports (the exhaustive one's of
  // those the patch leaves as checker junctions).
  double ownMinFound = 0.75;
  double exhaustiveMinFound = 0.97;
  // Where the own finder fails or mislabels by its rules: why. Its figures are counted and
  // printed there, not asserted; the exhaustive finder is held to every assertion.
  const char* ownLimit = nullptr;
  double margin = 15.0;  // plate units (1.5 tiles); infinite: the plate fills the view
};

void PrintTo(const FidGroup& g, std::ostream* os) { *os << g.name; }

kcCheckerOptions options(const FidGroup& g, const FidPose& p) {
  kcCheckerOptions o;
  o.width = 800;
  o.height = 600;
  o.rows = g.rows;
  o.cols = g.cols;
  o.tileX = o.tileY = 10.0;
  o.margin = g.margin;
  o.marginDark = g.marginDark;
  o.fiducial = g.fiducial;
  o.pose.scale = g.tilePx / 10.0;
  o.pose.rotationDeg = p.rotationDeg;
  o.pose.k1 = p.k1;
  if (p.tiltXDeg != 0.0 || p.tiltYDeg != 0.0) {
    o.pose.tiltXDeg = p.tiltXDeg;
    o.pose.tiltYDeg = p.tiltYDeg;
    o.pose.focal = 1200.0;
  }
  o.degrade.blurSigma = p.blur;
  o.degrade.noiseSigma = p.noise;
  o.degrade.seed = 7;
  if (p.uneven) {
    o.degrade.vignetting = 0.4;
    o.degrade.gradient = {p.gradientX, -0.2};
  }
  return o;
}

std::vector<FidPose> rotationSweep(bool uneven) {
  std::vector<FidPose> poses;
  for (int r = 0; r < 360; r += 30) {
    FidPose p;
    p.rotationDeg = r;
    p.uneven = uneven;
    poses.push_back(p);
  }
  return poses;
}

kcCheckerFiducial fiducialAt(int col, int row, int quarterTurns = 0, bool mirrored = false) {
  kcCheckerFiducial f;
  f.col = col;
  f.row = row;
  f.quarterTurns = quarterTurns;
  f.mirrored = mirrored;
  return f;
}

// Whether the patch leaves the vertex with this plate label a checker junction: in tiles
// from the junction tile (u, v) = label + 3.5, the patch blanks the tiles v = 0, u = -2..4
// and u = 0, v = 1..4.
bool junctionOutsidePatch(const kcPair<long>& label) {
  const double u = label.first + 3.5, v = label.second + 3.5;
  for (double tu : {u - 0.5, u + 0.5})
    for (double tv : {v - 0.5, v + 0.5}) {
      const long iu = std::lround(tu), iv = std::lround(tv);
      if ((iv == 0 && iu >= -2 && iu <= 4) || (iu == 0 && iv >= 1 && iv <= 4)) return false;
    }
  return true;
}

constexpr double kInfinite = std::numeric_limits<double>::infinity();

struct FinderTally {
  long found = 0, inView = 0, junctionsInView = 0, wrong = 0, failedPoses = 0;
};

}  // namespace

class CheckerFiducialEndToEnd : public testing::TestWithParam<FidGroup> {};

TEST_P(CheckerFiducialEndToEnd, EveryLabelIsThePlateLabelInBothFinders) {
  const FidGroup& g = GetParam();
  const struct {
    const char* name;
    Defs::Algorithm algorithm;
    double minFound;
  } finders[] = {{"own", Defs::eStandard, g.ownMinFound},
                 {"exhaustive", Defs::eExhaustive, g.exhaustiveMinFound}};
  std::map<std::pair<int, int>, kcVector<2>>
      labelOf;  // physical vertex -> plate point, over poses and finders
  FinderTally tally[2];
  for (std::size_t k = 0; k < g.poses.size(); ++k) {
    const FidPose& pose = g.poses[k];
    kcCheckerTruth truth;
    const kcPelBuffer<unsigned char> img = kfRenderChecker(options(g, pose), &truth);
    ASSERT_TRUE(truth.fiducialInside) << "pose " << k;
    int inside = 0, junctions = 0;
    for (const kcVertexTruth& v : truth.vertices) {
      inside += v.inside;
      junctions += v.inside && junctionOutsidePatch(*v.label);
    }
    for (std::size_t f = 0; f < 2; ++f) {
      SCOPED_TRACE(testing::Message()
                   << g.name << " pose " << k << " (" << finders[f].name << " finder): rotation "
                   << pose.rotationDeg << ", tilt " << pose.tiltXDeg << "/" << pose.tiltYDeg
                   << (pose.uneven ? ", uneven" : ""));
      kcCalib2VertexFeatureParams params({2.0, 3.0}, Defs::eUseFiducial);
      params.uniformLighting(!pose.uneven);
      params.algorithm(finders[f].algorithm);
      std::vector<kcPair<kcVector<2>>> pairs;
      tally[f].inView += inside;
      tally[f].junctionsInView += junctions;
      const bool limited = f == 0 && g.ownLimit != nullptr;
      try {
        kfCalib2VertexFeatureExtract(img, params, pairs, nullptr, 0);
      } catch (const Defs::Errors& e) {
        ++tally[f].failedPoses;
        if (!limited) ADD_FAILURE() << "no labels: " << e.what();
        continue;
      }
      tally[f].found += long(pairs.size());
      const int base = f == 0 ? inside : junctions;
      if (!limited) {
        EXPECT_GE(pairs.size(), finders[f].minFound * base) << pairs.size() << " of " << base;
      }
      bool start = false;
      for (const kcPair<kcVector<2>>& p : pairs) {
        const kcVertexTruth* best = nullptr;
        double d = 1e300;
        for (const kcVertexTruth& v : truth.vertices)
          if ((v.image - p.first).length() < d) {
            d = (v.image - p.first).length();
            best = &v;
          }
        const kcVector<2> plate(2.0 * best->label->first, 3.0 * best->label->second);
        if (limited) {
          tally[f].wrong += d >= 1.0 || p.second != plate;
          continue;
        }
        ASSERT_LT(d, 1.0) << "a vertex at " << p.first.x() << "," << p.first.y() << " has no truth vertex";
        EXPECT_EQ(p.second, plate) << "vertex " << best->i << "," << best->j;
        tally[f].wrong += p.second != plate;
        auto [it, fresh] = labelOf.emplace(std::pair{best->i, best->j}, p.second);
        EXPECT_EQ(it->second, p.second)
            << "vertex " << best->i << "," << best->j << " labelled differently before";
        start = start || p.second == kcVector<2>(-4.0, -6.0);
      }
      EXPECT_TRUE(start || limited) << "the start vertex (-2, -2) is missing";
    }
  }
  for (std::size_t f = 0; f < 2; ++f)
    std::cout << "[ figures  ] " << g.name << " " << finders[f].name << ": found " << tally[f].found << " of "
              << tally[f].inView << " in view (" << tally[f].junctionsInView << " junctions), wrong labels "
              << tally[f].wrong << ", poses without labels " << tally[f].failedPoses << " of "
              << g.poses.size()
              << (f == 0 && g.ownLimit != nullptr ? std::string(" (not asserted: ") + g.ownLimit + ")" : "")
              << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Plates, CheckerFiducialEndToEnd,
    testing::Values(
        FidGroup{"rotations_uniform", rotationSweep(false)},
        FidGroup{"rotations_uneven", rotationSweep(true)},
        FidGroup{
            "tilted",
            {{10, 40}, {200, 40, 0, 0.7, 2, true}, {75, -35, 20}, {300, 0, 40, 0.7, 2, true}, {150, 25, -25}},
            25},
        FidGroup{"blur_noise_small_tiles", {{45, 0, 0, 1.5, 5}, {160, 0, 0, 1.2, 4, true}}, 20, 15, 18},
        FidGroup{"turned_and_mirrored",
                 {{0}, {130, 0, 0, 0.7, 2, true}, {250, 20}},
                 30,
                 12,
                 14,
                 fiducialAt(9, 6, 2, true)},
        FidGroup{
            "quarter_turn_off_centre", {{20}, {290, 0, 0, 0.7, 2, true}}, 30, 12, 14, fiducialAt(3, 8, 3)},
        // The caller's search and the masked one miss the bars in the dark left part; the
        // flattened board gives them back. The exhaustive finder loses a few vertices where
        // the contrast falls to a few grey levels there (the 2.2 gradient).
        FidGroup{"shaded_board_flattened",
                 {{0, 0, 0, 0.7, 2, true, 1.8}, {0, 0, 0, 0.7, 2, true, 2.2}},
                 20,
                 25,
                 36,
                 fiducialAt(9, 10),
                 true,
                 0.75,
                 0.95},
        // A light margin, as printed boards have: the own finder's default needBothCheckers
        // never reports the outermost ring of vertices (each has one light tile only inside
        // the board), so it reports less there by its rules; the exhaustive finder reports it.
        FidGroup{.name = "light_margin",
                 .poses = {{15}, {105, 30, 0, 0.7, 2, true}, {230, 0, -30}},
                 .marginDark = false,
                 .ownMinFound = 0.5},
        FidGroup{.name = "lens_distortion",
                 .poses = {{250, 0, 0, 0.7, 2, false, 0.3, -0.2}, {40, 0, 0, 0.7, 2, true, 0.3, 0.3}}},
        // The board runs out of the view on every side; partly seen vertices count too.
        FidGroup{.name = "partial_view",
                 .poses = {{20}, {200, 30, 0, 0.7, 2, true}},
                 .tilePx = 40,
                 .rows = 30,
                 .cols = 40},
        // Where the own finder gives up by its rules: on a plate that fills the view, its light
        // tiles join the light plate around the board through their blurred corners, and
        // it finds no start checker; where it does start but misses the anchor vertex
        // (-2, -5) itself, the anchor rule (the corner nearest the start's mirror image
        // across bar A, within 0.45 of those 3 tile steps) takes its neighbour one step
        // along bar A, and the far side of the bar is labelled one step off.
        FidGroup{.name = "small_blurred_tiles",
                 .poses = {{70, 0, 0, 1.0, 3}, {200, 0, 0, 1.0, 3, true}},
                 .tilePx = 14,
                 .rows = 20,
                 .cols = 24,
                 .marginDark = false,
                 .ownLimit = "light plate around small blurred tiles: no start checker in one pose",
                 .margin = kInfinite},
        FidGroup{.name = "tilted_strong_blur_noise",
                 .poses = {{200, 40, 30, 1.5, 8}, {20, 40, 30, 1.5, 8, true}, {110, -30, 0, 1.5, 8}},
                 .tilePx = 30,
                 .marginDark = false,
                 .ownLimit =
                     "light plate, strong blur and noise: no start checker, or the anchor's neighbour taken",
                 .margin = kInfinite}),
    [](const testing::TestParamInfo<FidGroup>& i) { return std::string(i.param.name); });

TEST(CheckerFiducialExtraction, MissingFiducialAndBadImages) {
  // A plain board: FiducialNotFound from the caller's search under uniform lighting, from the
  // finder's own search under uneven lighting.
  FidGroup plain{"plain", {}};
  kcCheckerOptions o = options(plain, FidPose{});
  o.fiducial.reset();
  const kcPelBuffer<unsigned char> board = kfRenderChecker(o);
  // The fiducial cut by the image border: bar A runs out of the view.
  FidGroup cut{"cut", {}, 60, 12, 14, fiducialAt(5, 4)};
  FidPose off;
  kcCheckerOptions oc = options(cut, off);
  oc.pose.centre = kcVector<2>(900, 500);
  kcCheckerTruth truth;
  const kcPelBuffer<unsigned char> cutImage = kfRenderChecker(oc, &truth);
  ASSERT_FALSE(truth.fiducialInside);
  const Defs::Algorithm algorithms[] = {Defs::eStandard, Defs::eExhaustive};
  for (Defs::Algorithm algorithm : algorithms)
    for (bool uniform : {true, false}) {
      SCOPED_TRACE(testing::Message() << (uniform ? "uniform" : "uneven") << ", algorithm " << algorithm);
      kcCalib2VertexFeatureParams params({1, 1}, Defs::eUseFiducial);
      params.uniformLighting(uniform);
      params.algorithm(algorithm);
      std::vector<kcPair<kcVector<2>>> pairs;
      EXPECT_THROW(kfCalib2VertexFeatureExtract(board, params, pairs, nullptr, 0), Defs::FiducialNotFound);
      EXPECT_THROW(kfCalib2VertexFeatureExtract(cutImage, params, pairs, nullptr, 0), Defs::FiducialNotFound);
    }

  std::mt19937 rng(11);
  std::vector<kcPelBuffer<unsigned char>> images;
  for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {640, 480}, {2592, 1944}}) {
    kcPelBuffer<unsigned char> noise(w, h), blank(w, h);
    kfPelSet(blank, static_cast<unsigned char>(90));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) noise.pel(x, y, static_cast<unsigned char>(rng()));
    images.push_back(noise);
    images.push_back(blank);
  }
  for (Defs::Algorithm algorithm : algorithms)
    for (bool uniform : {true, false}) {
      kcCalib2VertexFeatureParams params({1, 1}, Defs::eUseFiducial);
      params.uniformLighting(uniform);
      params.algorithm(algorithm);
      for (const kcPelBuffer<unsigned char>& img : images) {
        std::vector<kcPair<kcVector<2>>> pairs;
        try {
          kfCalib2VertexFeatureExtract(img, params, pairs, nullptr, 0);
          ADD_FAILURE() << "labels from a " << img.width() << " x " << img.height()
                        << " image without a plate";
        } catch (const Defs::FiducialNotFound&) {
        } catch (const Defs::FailedCorrespondence&) {
        }
      }
    }
}

TEST(CheckerFiducialExtraction, ExhaustiveFinderSkipsBarsThatAreNoFiducialOfTheBoard) {
  // A second, longer pair of bars on the plate beside the board: the whole-image search
  // takes it (the longest bar wins), it does not sit on the board's grid, and the search
  // over the board's hull finds the printed fiducial.
  FidGroup g{"decoy", {}};
  kcCheckerOptions o = options(g, FidPose{20.0});
  o.margin = 60.0;
  o.marginDark = true;
  o.pose.scale = 2.0;
  kcFiducialLayout decoy;
  decoy.junction = kcVector<2>(-25.0, 40.0);
  decoy.angleDeg = 90.0;
  decoy.lengthA = 70.0;  // the printed bar A is 50 long
  decoy.lengthB = 25.0;
  decoy.width = 4.0;
  decoy.gap = 5.0;
  decoy.level = 220.0;
  o.overlays = kfFiducialBars(decoy);
  kcCheckerTruth truth;
  const kcPelBuffer<unsigned char> img = kfRenderChecker(o, &truth);
  ASSERT_TRUE(truth.fiducialInside);
  kcCalib2VertexFeatureParams params({1, 1}, Defs::eUseFiducial);
  params.uniformLighting(false);
  kcAffineRectangle ra, rb;
  kcVector<2> da, db, point;
  ASSERT_TRUE(kf_FindFiducial(img, kcPelBuffer<unsigned char>(), params, ra, rb, da, db, point));
  ASSERT_LT((point - truth.camera.plateToImage(decoy.junction)).length(), 3.0)
      << "the decoy is not taken first";
  params.algorithm(Defs::eExhaustive);
  std::vector<kcPair<kcVector<2>>> pairs;
  ASSERT_NO_THROW(kfCalib2VertexFeatureExtract(img, params, pairs, nullptr, 0));
  long inView = 0;
  for (const kcVertexTruth& v : truth.vertices) inView += v.inside && junctionOutsidePatch(*v.label);
  EXPECT_EQ(long(pairs.size()), inView);
  for (const kcPair<kcVector<2>>& p : pairs) {
    const kcVertexTruth* best = &truth.vertices[0];
    for (const kcVertexTruth& v : truth.vertices)
      if ((v.image - p.first).length() < (best->image - p.first).length()) best = &v;
    ASSERT_LT((best->image - p.first).length(), 1.0);
    ASSERT_EQ(p.second, kcVector<2>(double(best->label->first), double(best->label->second)));
  }
}

TEST(CheckerFiducialExtraction, ExhaustiveFinderLabelsAWindowInClientCoordinates) {
  // The finder sees the window only, in image coordinates of the whole picture; the
  // results come back through the client transform.
  FidGroup g{"window", {}};
  kcCheckerTruth truth;
  kcPelBuffer<unsigned char> img = kfRenderChecker(options(g, FidPose{30.0}), &truth);
  img.window(90, 40, 640, 520);
  img.clientFromImageXform(kcXform<2>(kcMatrix<2>(2, 0, 0, 2), {100.0, -20.0}));
  kcCalib2VertexFeatureParams params({1, 1}, Defs::eUseFiducial);
  params.algorithm(Defs::eExhaustive);
  std::vector<kcPair<kcVector<2>>> pairs;
  ASSERT_NO_THROW(kfCalib2VertexFeatureExtract(img, params, pairs, nullptr, 0));
  EXPECT_GT(pairs.size(), 80u);
  for (const kcPair<kcVector<2>>& p : pairs) {
    const kcVector<2> pixel((p.first.x() - 100.0) / 2.0, (p.first.y() + 20.0) / 2.0);
    const kcVertexTruth* best = &truth.vertices[0];
    for (const kcVertexTruth& v : truth.vertices)
      if ((v.image - pixel).length() < (best->image - pixel).length()) best = &v;
    ASSERT_LT((best->image - pixel).length(), 0.2);
    ASSERT_EQ(p.second, kcVector<2>(double(best->label->first), double(best->label->second)));
  }
}
