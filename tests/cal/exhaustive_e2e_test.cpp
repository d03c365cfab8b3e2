// The exhaustive algorithm end to end on rendered boards, asserted against the renderer's
// exact truth: vertices found, none false, positions, labels and weights; several boards
// as regions; images without a board fail typed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "cal/calibftr/adapter.h"
#include "kcalib/calibftr.h"
#include "render/render.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kUnit = 10.0;  // plate units per tile

struct ExhaustiveCase {
  const char* name;
  int width = 640, height = 480;
  int cols = 10, rows = 7;  // tiles
  double tilePx = 30.0;
  double rotation = 5.0, tilt = 0.0;
  double k1 = 0.0, fisheye = 0.0;
  double blur = 0.8, noise = 2.0;
  double margin = 1.0;  // in tiles; infinite: the board overfills the view
  bool uneven = false;  // an illumination gradient and 50 % vignetting
  double dark = 30.0, light = 220.0;
  bool firstDark = true;
  std::vector<kcRenderBar> holes = {};  // plate units
  kcVector<2> centre{320, 240};         // image point of the board's centre
  double minFound = 1.0;                // of the vertices in view (and clear of the holes)
  double maxRms = 0.02;                 // px, against the truth
};

void PrintTo(const ExhaustiveCase& c, std::ostream* os) { *os << c.name; }

kcCheckerOptions options(const ExhaustiveCase& c) {
  kcCheckerOptions o;
  o.width = c.width;
  o.height = c.height;
  o.cols = c.cols;
  o.rows = c.rows;
  o.tileX = o.tileY = kUnit;
  o.margin = c.margin * kUnit;
  o.outsideLevel = 100;
  o.darkLevel = c.dark;
  o.lightLevel = c.light;
  o.firstTileDark = c.firstDark;
  o.pose.scale = c.tilePx / kUnit;
  o.pose.rotationDeg = c.rotation;
  if (c.tilt != 0.0) {
    o.pose.tiltXDeg = c.tilt;
    o.pose.focal = 1.2 * c.width;
  }
  o.pose.k1 = c.k1;
  o.pose.fisheye = c.fisheye;
  o.pose.centre = c.centre;
  o.overlays = c.holes;
  o.degrade.blurSigma = c.blur;
  o.degrade.noiseSigma = c.noise;
  o.degrade.seed = 11;
  if (c.uneven) {
    o.degrade.gradient = {0.6, -0.4};
    o.degrade.vignetting = 0.5;
  }
  return o;
}

// Whether a vertex keeps its four tiles clear of every hole (plate units).
bool clearOfHoles(const kcVertexTruth& v, const std::vector<kcRenderBar>& holes) {
  for (const kcRenderBar& h : holes) {
    const double a = h.angleDeg * 3.14159265358979 / 180.0;
    const kcVector<2> u(std::cos(a), std::sin(a)), n(-u.y(), u.x());
    const kcVector<2> d = v.plate - h.centre;
    if (std::fabs(d.dot(u)) < 0.5 * h.length + 1.5 * kUnit &&
        std::fabs(d.dot(n)) < 0.5 * h.width + 1.5 * kUnit)
      return false;
  }
  return true;
}

// The truth vertex nearest p and its distance.
const kcVertexTruth* nearestTruth(const kcCheckerTruth& t, const kcVector<2>& p, double& distance) {
  const kcVertexTruth* best = nullptr;
  distance = kInf;
  for (const kcVertexTruth& v : t.vertices) {
    const double d = (v.image - p).length();
    if (d < distance) {
      distance = d;
      best = &v;
    }
  }
  return best;
}

// The label the rules give a truth vertex: (0, 0) at the start; axis A the grid
// direction there with the larger |x|, turned to +x; axis B the other, turned to +y.
kcVector<2> expectedLabel(const kcCheckerTruth& t, const kcVertexTruth& start, const kcVertexTruth& v) {
  auto at = [&](double di, double dj) {
    return t.camera.plateToImage(start.plate + kcVector<2>(di * kUnit, dj * kUnit));
  };
  const kcVector<2> gi = (at(1, 0) - at(-1, 0)).unit(), gj = (at(0, 1) - at(0, -1)).unit();
  const double di = v.i - start.i, dj = v.j - start.j;
  if (std::fabs(gi.x()) > std::fabs(gj.x()))
    return {(gi.x() >= 0 ? 1 : -1) * di, (gj.y() >= 0 ? 1 : -1) * dj};
  return {(gj.x() >= 0 ? 1 : -1) * dj, (gi.y() >= 0 ? 1 : -1) * di};
}

// Checks one region against one board's truth: every vertex true (within 0.5 px), labelled
// by the rules from the region's vertex nearest `origin`, and how many of the vertices in
// view it holds and how accurately. Returns the count found.
int checkRegion(const std::vector<kcCrspPairWeighted>& region, const kcCheckerTruth& truth,
                const kcVector<2>& origin, const std::vector<kcRenderBar>& holes, double& rms,
                int& expected) {
  const kcCrspPairWeighted* start = nullptr;
  for (const kcCrspPairWeighted& p : region)
    if (start == nullptr || (p.image() - origin).length() < (start->image() - origin).length()) start = &p;
  EXPECT_NE(start, nullptr);
  if (start == nullptr) return 0;
  double d0 = 0.0;
  const kcVertexTruth* t0 = nearestTruth(truth, start->image(), d0);
  EXPECT_EQ(start->plate(), kcVector<2>(0, 0));
  double sum = 0.0;
  int found = 0, medianOnes = 0;
  for (const kcCrspPairWeighted& p : region) {
    double d = 0.0;
    const kcVertexTruth* v = nearestTruth(truth, p.image(), d);
    EXPECT_LT(d, 0.5) << "no vertex near " << p.image().x() << "," << p.image().y();
    if (d >= 0.5) continue;
    EXPECT_EQ(p.plate(), expectedLabel(truth, *t0, *v)) << "vertex " << v->i << "," << v->j;
    EXPECT_TRUE(p.weight() > 0.0 && std::isfinite(p.weight()));
    medianOnes += std::fabs(p.weight() - 1.0) < 1e-9;
    sum += d * d;
    found += v->inside && clearOfHoles(*v, holes);
  }
  EXPECT_GE(medianOnes, 1);  // the median vertex has weight 1
  expected = 0;
  for (const kcVertexTruth& v : truth.vertices) expected += v.inside && clearOfHoles(v, holes);
  rms = region.empty() ? 0.0 : std::sqrt(sum / double(region.size()));
  return found;
}

kcCalib2VertexFeatureParams exhaustiveParams() {
  kcCalib2VertexFeatureParams p({1.0, 1.0}, Defs::eNone);
  p.algorithm(Defs::eExhaustive);
  return p;
}

}  // namespace

class ExhaustiveEndToEnd : public testing::TestWithParam<ExhaustiveCase> {};

TEST_P(ExhaustiveEndToEnd, FindsEveryVertexInViewPlacesAndLabelsIt) {
  const ExhaustiveCase& c = GetParam();
  kcCheckerTruth truth;
  const kcPelBuffer<unsigned char> img = kfRenderChecker(options(c), &truth);
  std::vector<kcCrspPairWeighted> pairs;
  kfCalib2VertexFeatureExtract(img, exhaustiveParams(), pairs, nullptr, 0);
  double rms = 0.0;
  int expected = 0;
  const int found = checkRegion(pairs, truth, {0.5 * c.width, 0.5 * c.height}, c.holes, rms, expected);
  std::printf("%s: %d of %d in view, %zu reported, RMS %.4f px\n", c.name, found, expected, pairs.size(),
              rms);
  ASSERT_GT(expected, 8);
  EXPECT_GE(found, int(std::ceil(c.minFound * expected)));
  EXPECT_LE(rms, c.maxRms);
}

// White squares of 2 x 2 tiles (a symbol's quiet zone), a dark bar across a row of
// vertices (a fiducial bar or an occluder) and a glare spot.
const std::vector<kcRenderBar> kHoles = {
    {{35, 25}, 20, 20, 0, 220}, {{95, 55}, 60, 4, 0, 30}, {{75, 15}, 8, 8, 45, 255}};

INSTANTIATE_TEST_SUITE_P(
    Boards, ExhaustiveEndToEnd,
    testing::Values(
        ExhaustiveCase{"white_margin_outer_ring_included"},
        ExhaustiveCase{.name = "dark_surround_no_margin", .margin = 0.0},
        ExhaustiveCase{
            .name = "tiles_8", .cols = 40, .rows = 30, .tilePx = 8, .rotation = 12, .maxRms = 0.05},
        ExhaustiveCase{.name = "tiles_120",
                       .width = 1024,
                       .height = 768,
                       .cols = 7,
                       .rows = 5,
                       .tilePx = 120,
                       .rotation = -8,
                       .centre = {512, 384},
                       .maxRms = 0.03},
        ExhaustiveCase{.name = "tiles_300",
                       .width = 1400,
                       .height = 1400,
                       .cols = 4,
                       .rows = 4,
                       .tilePx = 300,
                       .rotation = 4,
                       .blur = 2.0,
                       .centre = {700, 700},
                       .maxRms = 0.03},
        ExhaustiveCase{.name = "rotation_35_tilt_60",
                       .cols = 10,
                       .rows = 8,
                       .tilePx = 32,
                       .rotation = 35,
                       .tilt = 60,
                       .maxRms = 0.03},
        ExhaustiveCase{.name = "tilt_60",
                       .cols = 12,
                       .rows = 10,
                       .tilePx = 30,
                       .rotation = 0,
                       .tilt = 60,
                       .maxRms = 0.03},
        ExhaustiveCase{
            .name = "radial_k1_plus_0.3", .cols = 14, .rows = 11, .tilePx = 32, .k1 = 0.3, .maxRms = 0.03},
        ExhaustiveCase{.name = "radial_k1_minus_0.12",
                       .cols = 16,
                       .rows = 12,
                       .tilePx = 32,
                       .k1 = -0.12,
                       .maxRms = 0.03},
        ExhaustiveCase{
            .name = "fisheye", .cols = 30, .rows = 22, .tilePx = 20, .fisheye = 300, .maxRms = 0.04},
        ExhaustiveCase{.name = "blur_2_noise_10", .blur = 2.0, .noise = 10.0, .maxRms = 0.1},
        ExhaustiveCase{.name = "small_tiles_blur_1.5_noise_5",
                       .cols = 30,
                       .rows = 20,
                       .tilePx = 12,
                       .rotation = 20,
                       .blur = 1.5,
                       .noise = 5.0,
                       .maxRms = 0.08},
        ExhaustiveCase{.name = "uneven_lighting",
                       .cols = 14,
                       .rows = 10,
                       .tilePx = 30,
                       .rotation = -15,
                       .uneven = true,
                       .maxRms = 0.03},
        ExhaustiveCase{.name = "low_contrast_light_first",
                       .rotation = -20,
                       .noise = 3.0,
                       .dark = 110,
                       .light = 150,
                       .firstDark = false,
                       .maxRms = 0.06},
        ExhaustiveCase{.name = "partial_view",
                       .cols = 30,
                       .rows = 24,
                       .tilePx = 40,
                       .rotation = 7,
                       .margin = kInf,
                       .centre = {250, 300},
                       .minFound = 0.95,
                       .maxRms = 0.03},
        ExhaustiveCase{.name = "off_centre_partial",
                       .cols = 8,
                       .rows = 6,
                       .tilePx = 40,
                       .rotation = 20,
                       .centre = {560, 420},
                       .minFound = 0.95,
                       .maxRms = 0.03},
        ExhaustiveCase{.name = "holes_and_bars",
                       .cols = 14,
                       .rows = 9,
                       .tilePx = 36,
                       .rotation = 3,
                       .holes = kHoles,
                       .minFound = 0.95,
                       .maxRms = 0.03}));

// The full circle in steps of 15 degrees, and in steps of a quarter degree within 1.5
// degrees of each image axis, where the edges run along the pixel rows and columns and
// every vertex of the board sits at nearly the same place within its pixel. Two kinds of
// image alternate: sharp ones (no blur; 10-pixel tiles are found on full resolution only)
// and photo-like ones (a little blur and tilt, more noise, uneven light). On sharp edges
// along the pixel axes the fit's Gaussian edge meets the pixel's box profile, which biases
// the vertex by up to 0.1 px depending on its phase; a blur of 0.5 px takes that below 0.02.
TEST(ExhaustiveRotation, FullCircleAndQuarterDegreeStepsAroundTheAxes) {
  std::vector<double> angles;
  for (int k = 0; k < 24; ++k) angles.push_back(15.0 * k);
  for (int axis = 0; axis < 4; ++axis)
    for (int q = -6; q <= 6; ++q)
      if (q != 0) angles.push_back(90.0 * axis + 0.25 * q);
  int worst = 0;
  for (std::size_t k = 0; k < angles.size(); ++k) {
    const bool sharp = k % 2 == 0;
    ExhaustiveCase c{.name = "rotation",
                     .tilePx = sharp ? 10.0 : 24.0,
                     .rotation = angles[k],
                     .tilt = sharp ? 0.0 : 20.0,
                     .blur = sharp ? 0.0 : 0.6,
                     .noise = sharp ? 2.0 : 4.0,
                     .uneven = !sharp};
    kcCheckerTruth truth;
    const kcPelBuffer<unsigned char> img = kfRenderChecker(options(c), &truth);
    std::vector<kcCrspPairWeighted> pairs;
    try {
      kfCalib2VertexFeatureExtract(img, exhaustiveParams(), pairs, nullptr, 0);
    } catch (const Defs::FailedCorrespondence&) {
      ADD_FAILURE() << "no board at " << angles[k] << " degrees";
      continue;
    }
    double rms = 0.0;
    int expected = 0;
    const int found = checkRegion(pairs, truth, {320, 240}, {}, rms, expected);
    worst = std::max(worst, expected - found);
    EXPECT_EQ(found, expected) << angles[k] << " degrees";
    EXPECT_LE(rms, sharp ? 0.1 : 0.03) << angles[k] << " degrees";
  }
  std::printf("%zu rotations, at most %d vertices missed\n", angles.size(), worst);
}

// Small boards with a DataMatrix symbol in their middle or near a corner: the symbol's
// cleared square takes 7 of the 9 vertices round its own, so no whole 3 x 3 block of
// vertices may be left. Both one-region and every-region modes find every vertex that is
// still a junction (one beside the square's corner may be lost to the modules), placed and
// labelled by the rules; a 4 x 4-vertex board keeps too few connected ones to be a board.
TEST(ExhaustiveSymbols, SmallBoardsWithASymbolHoleInEitherMode) {
  struct Case {
    int cols, rows, si, sj;
    double rotation;
  };
  for (const Case& b :
       {Case{6, 5, 2, 2, 7}, Case{6, 5, 1, 1, -20}, Case{6, 6, 2, 2, 33}, Case{7, 5, 3, 2, 90},
        Case{8, 6, 1, 1, 0}, Case{8, 6, 3, 2, -40}, Case{5, 5, 1, 1, 5}}) {
    kcCheckerOptions o;
    o.cols = b.cols;
    o.rows = b.rows;
    o.tileX = o.tileY = kUnit;
    o.margin = kUnit;
    o.outsideLevel = 100;
    o.pose.scale = 3.0;
    o.pose.rotationDeg = b.rotation;
    o.degrade.blurSigma = 0.7;
    o.degrade.noiseSigma = 2.0;
    kcCheckerDataMatrix dm;
    dm.symbols.push_back({b.si, b.sj, std::nullopt});
    o.dataMatrix = dm;
    kcCheckerTruth truth;
    const kcPelBuffer<unsigned char> img = kfRenderChecker(o, &truth);
    int junctions = 0;
    for (const kcVertexTruth& v : truth.vertices) junctions += v.inside && v.junction;
    const std::string name = std::to_string(b.cols) + " x " + std::to_string(b.rows) + " tiles, symbol at " +
                             std::to_string(b.si) + "," + std::to_string(b.sj);
    for (Defs::Algorithm mode : {Defs::eExhaustive, Defs::eExhaustiveMultiRegion}) {
      kcCalib2VertexFeatureParams p({1.0, 1.0}, Defs::eNone);
      p.algorithm(mode);
      std::vector<kcCrspPairWeighted> single;
      std::vector<std::vector<kcCrspPairWeighted>> regions;
      if (b.cols * b.rows <= 25) {
        EXPECT_THROW(kf_CheckerFinderAdapter(img, p, single, regions), Defs::FailedCorrespondence) << name;
        continue;
      }
      kf_CheckerFinderAdapter(img, p, single, regions);
      const std::vector<kcCrspPairWeighted>& region = mode == Defs::eExhaustive ? single : regions.at(0);
      if (mode == Defs::eExhaustiveMultiRegion) {
        EXPECT_EQ(regions.size(), 1u) << name;
      }
      double rms = 0.0;
      int expected = 0;
      checkRegion(region, truth, {320, 240}, {}, rms, expected);
      EXPECT_GE(int(region.size()), junctions - 1) << name;
      EXPECT_LE(int(region.size()), junctions) << name;
      EXPECT_LT(rms, 0.03) << name;
    }
  }
}

TEST(ExhaustiveRegions, EveryBoardIsItsOwnRegionLabelledFromItsOwnStart) {
  kcCheckerOptions a;
  a.rows = 6;
  a.cols = 8;
  a.margin = 10;
  a.tileX = a.tileY = kUnit;
  a.pose.scale = 2.6;
  a.pose.rotationDeg = 10;
  a.pose.centre = kcVector<2>(150, 140);
  kcCheckerOptions b = a;
  b.rows = 5;
  b.cols = 6;
  b.pose.scale = 3.2;
  b.pose.rotationDeg = -35;
  b.pose.centre = kcVector<2>(480, 170);
  kcCheckerOptions c = a;
  c.rows = 4;
  c.cols = 5;
  c.pose.scale = 2.2;
  c.pose.rotationDeg = 60;
  c.pose.tiltXDeg = 30;
  c.pose.focal = 800;
  c.pose.centre = kcVector<2>(300, 380);
  kcMultiCheckerOptions m;
  m.boards = {a, b, c};
  m.degrade.blurSigma = 0.8;
  m.degrade.noiseSigma = 2.0;
  std::vector<kcCheckerTruth> truths;
  const kcPelBuffer<unsigned char> img = kfRenderCheckers(m, &truths);
  kcCalib2VertexFeatureParams p({1.0, 1.0}, Defs::eUseOrigin);
  p.algorithm(Defs::eExhaustiveMultiRegion);
  p.origin({320, 240});
  std::vector<kcCrspPairWeighted> single;
  std::vector<std::vector<kcCrspPairWeighted>> regions;
  kf_CheckerFinderAdapter(img, p, single, regions);
  ASSERT_EQ(regions.size(), 3u);
  // Largest first: 35, 20 and 12 inner vertices.
  const std::size_t order[3] = {0, 1, 2};
  for (std::size_t r = 0; r < 3; ++r) {
    const kcCheckerTruth& t = truths[order[r]];
    double rms = 0.0;
    int expected = 0;
    const int found = checkRegion(regions[r], t, {320, 240}, {}, rms, expected);
    EXPECT_EQ(found, expected) << "board " << r;
    EXPECT_EQ(regions[r].size(), t.vertices.size()) << "board " << r;
    EXPECT_LT(rms, 0.03) << "board " << r;
  }
}

TEST(ExhaustiveNoBoard, TexturesTextNoiseAndTinyPatternsFailTyped) {
  std::mt19937 rng(5);
  std::printf("seed 5\n");
  auto blank = [](int w, int h, unsigned char v) {
    kcPelBuffer<unsigned char> img(w, h);
    kfPelSet<unsigned char>(img, v);
    return img;
  };
  auto fill = [](kcPelBuffer<unsigned char>& img, int x0, int y0, int w, int h, unsigned char v) {
    for (int y = std::max(0, y0); y < std::min(img.height(), y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(img.width(), x0 + w); ++x) img.pel(x, y, v);
  };
  std::vector<std::pair<std::string, kcPelBuffer<unsigned char>>> images;
  {
    kcPelBuffer<unsigned char> img = blank(640, 480, 0);
    std::normal_distribution<double> g(128, 30);
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) img.pel(x, y, static_cast<unsigned char>(std::clamp(g(rng), 0.0, 255.0)));
    images.emplace_back("gaussian noise", img);
  }
  {
    kcPelBuffer<unsigned char> img = blank(640, 480, 0);
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) img.pel(x, y, static_cast<unsigned char>(rng() & 255));
    images.emplace_back("uniform noise", img);
  }
  {
    // Random overlapping rectangles: corners, T-junctions and crossings everywhere.
    kcPelBuffer<unsigned char> img = blank(640, 480, 128);
    for (int k = 0; k < 400; ++k)
      fill(img, int(rng() % 640) - 40, int(rng() % 480) - 40, 8 + int(rng() % 80), 8 + int(rng() % 80),
           static_cast<unsigned char>(rng() & 255));
    images.emplace_back("random rectangles", img);
  }
  {
    // Lines of text-like glyphs: strokes of 2-3 pixels in 9 x 13 cells.
    kcPelBuffer<unsigned char> img = blank(640, 480, 235);
    for (int line = 0; line < 28; ++line)
      for (int ch = 0; ch < 60; ++ch) {
        const int x0 = 10 + ch * 10, y0 = 12 + line * 16;
        for (int s = 0; s < 3; ++s) {
          const bool vertical = rng() & 1;
          const int len = 4 + int(rng() % 9), t = 2 + int(rng() % 2);
          fill(img, x0 + int(rng() % 7), y0 + int(rng() % 9), vertical ? t : len, vertical ? len : t, 20);
        }
      }
    images.emplace_back("text", img);
  }
  {
    kcPelBuffer<unsigned char> img = blank(320, 240, 0);
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) img.pel(x, y, static_cast<unsigned char>(((x + y) & 1) * 255));
    images.emplace_back("1-pixel checker", img);
  }
  images.emplace_back("constant", blank(640, 480, 77));
  images.emplace_back("1 x 1", blank(1, 1, 0));
  images.emplace_back("3 x 2", blank(3, 2, 255));
  // Boards with fewer than 3 x 3 inner vertices: 3 x 3 and 3 x 8 tiles.
  for (auto [rows, cols] : {std::pair{3, 3}, {3, 8}}) {
    kcCheckerOptions o;
    o.rows = rows;
    o.cols = cols;
    o.pose.scale = 4.0;
    o.margin = 10;
    o.degrade.blurSigma = 0.8;
    images.emplace_back(std::to_string(rows) + " x " + std::to_string(cols) + " tiles", kfRenderChecker(o));
  }
  for (auto& [name, img] : images) {
    std::vector<kcCrspPairWeighted> pairs;
    try {
      kfCalib2VertexFeatureExtract(img, exhaustiveParams(), pairs, nullptr, 0);
      ADD_FAILURE() << name << ": " << pairs.size() << " vertices";
    } catch (const Defs::FailedCorrespondence& e) {
      EXPECT_EQ(e.message(), "") << name;
    }
  }
}

TEST(ExhaustiveParams, OriginPrecisionAngleRangeAndCoverage) {
  kcCheckerOptions o;
  o.rows = 8;
  o.cols = 11;
  o.tileX = o.tileY = kUnit;
  o.margin = 10;
  o.pose.scale = 4.0;
  o.pose.rotationDeg = 10;
  o.degrade.blurSigma = 0.8;
  o.degrade.noiseSigma = 2;
  kcCheckerTruth truth;
  const kcPelBuffer<unsigned char> img = kfRenderChecker(o, &truth);
  kcCalib2VertexFeatureParams p = exhaustiveParams();
  // eUseOrigin: the start is the vertex nearest the origin.
  p.labelMode(Defs::eUseOrigin);
  p.origin(truth.vertices.front().image + kcVector<2>(3, 2));
  std::vector<kcCrspPairWeighted> pairs;
  kfCalib2VertexFeatureExtract(img, p, pairs, nullptr, 0);
  ASSERT_EQ(pairs.size(), truth.vertices.size());
  const auto start = std::find_if(pairs.begin(), pairs.end(),
                                  [](const kcCrspPairWeighted& q) { return q.plate().isNull(); });
  ASSERT_NE(start, pairs.end());
  EXPECT_LT((start->image() - truth.vertices.front().image).length(), 0.1);
  // Reported row by row.
  for (std::size_t k = 1; k < pairs.size(); ++k)
    EXPECT_TRUE(pairs[k - 1].plate().y() < pairs[k].plate().y() ||
                (pairs[k - 1].plate().y() == pairs[k].plate().y() &&
                 pairs[k - 1].plate().x() < pairs[k].plate().x()));
  // A precision threshold of 0 keeps nothing; an angle range away from the board's
  // directions (10, 100, 190, 280 degrees) finds no board.
  p.precisionThreshold(0.0);
  EXPECT_THROW(kfCalib2VertexFeatureExtract(img, p, pairs, nullptr, 0), Defs::FailedCorrespondence);
  p.precisionThreshold(kInf);
  p.checkerAngleRange(kcAngleRange(kcDegree(30), kcDegree(80)));
  EXPECT_THROW(kfCalib2VertexFeatureExtract(img, p, pairs, nullptr, 0), Defs::FailedCorrespondence);
  p.checkerAngleRange(kcAngleRange(kcDegree(180), kcDegree(200)));
  kfCalib2VertexFeatureExtract(img, p, pairs, nullptr, 0);
  EXPECT_EQ(pairs.size(), truth.vertices.size());
  // A client transform doubles the positions; the origin goes to the finder unchanged, in
  // pixels, so the labels stay.
  kcPelBuffer<unsigned char> scaled = img;
  scaled.clientFromImageXform(kcXform<2>(kcMatrix<2>(2, 0, 0, 2), {}));
  std::vector<kcCrspPairWeighted> twice;
  kfCalib2VertexFeatureExtract(scaled, p, twice, nullptr, 0);
  ASSERT_EQ(twice.size(), pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    EXPECT_LT((twice[k].image() - pairs[k].image() * 2.0).length(), 1e-9);
    EXPECT_EQ(twice[k].plate(), pairs[k].plate());
  }
}

TEST(ExhaustiveParams, ABoardFillingTheViewCrossedByABarIsOneBoardWhenItCoversTheView) {
  kcCheckerOptions o;
  o.rows = 30;
  o.cols = 36;
  o.tileX = o.tileY = kUnit;
  o.pose.scale = 3.0;
  o.pose.rotationDeg = 4;
  o.degrade.blurSigma = 0.8;
  o.degrade.noiseSigma = 2;
  // Two dark bars across the whole view, each hiding two rows of vertices.
  o.overlays = {{{180, 150}, 400, 18, 0, 30}, {{180, 150}, 400, 18, 90, 30}};
  kcCheckerTruth truth;
  const kcPelBuffer<unsigned char> img = kfRenderChecker(o, &truth);
  kcCalib2VertexFeatureParams p = exhaustiveParams();
  std::vector<kcCrspPairWeighted> pairs;
  kfCalib2VertexFeatureExtract(img, p, pairs, nullptr, 0);
  const std::size_t part = pairs.size();
  p.checkersCoverFOV(true);
  kfCalib2VertexFeatureExtract(img, p, pairs, nullptr, 0);
  double rms = 0.0;
  int expected = 0;
  const int found = checkRegion(pairs, truth, {320, 240}, o.overlays, rms, expected);
  std::printf("one quarter %zu, all %zu (%d of %d clear of the bars)\n", part, pairs.size(), found, expected);
  EXPECT_LT(part, pairs.size() / 2);
  EXPECT_GE(found, int(0.95 * expected));
}
