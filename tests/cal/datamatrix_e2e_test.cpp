// DataMatrix labelling end to end on rendered plates with exact truth: every labelled
// vertex must carry exactly the plate position its symbols give it, over rotations, symbol
// turns and mirrors, tilt, module sizes, blur and noise, with both finders and both label
// modes; and bad input ends in a result or a typed error.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kcalib/calibftr.h"
#include "render/render.h"
#include "tests/cal/datamatrix_plates.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

struct E2ECase {
  const char* name;
  Defs::Algorithm algorithm = Defs::eStandard;
  Defs::CorrespondMethod mode = Defs::eUseDataMatrix;
  double rotation = 0.0, tilt = 0.0;
  double tilePx = 30.0;  // the symbols span one tile: 2.5 px per module at 30 px (12 x 12)
  int width = 800, height = 600;
  double modulePx = 0.0;  // 0: the renderer's automatic module size
  int quarterTurns = 0;
  bool mirrored = false;
  double blur = 0.0, noise = 0.0;
  bool darkSquare = true;
  // Where the symbol's vertex lies in the image (unset: the board's centre at the image's).
  std::optional<kcVector<2>> symbolAt = std::nullopt;
  // Vertices the finder may find on the bare plate but not beside the symbol's square: the
  // own finder segments light tiles, and a light square merges with the four beside it.
  int allowedLoss = 0;
};

void PrintTo(const E2ECase& c, std::ostream* os) { *os << c.name; }

kcCheckerOptions plate(const E2ECase& c) {
  kcCheckerOptions o;
  o.width = c.width;
  o.height = c.height;
  o.tileX = o.tileY = 10.0;
  o.pose.scale = c.tilePx / 10.0;
  // Enough tiles to reach beyond the view, odd so that the board's centre is a tile's.
  o.cols = std::min(31, int(1.2 * o.width / c.tilePx) | 1);
  o.rows = std::min(25, int(1.2 * o.height / c.tilePx) | 1);
  o.pose.rotationDeg = c.rotation;
  if (c.tilt != 0.0) {
    o.pose.tiltXDeg = c.tilt;
    o.pose.focal = 2.0 * o.width;
  }
  o.degrade.blurSigma = c.blur;
  o.degrade.noiseSigma = c.noise;
  o.degrade.seed = 7;
  kcCheckerDataMatrix d;
  d.symbols = {{o.cols / 2 - 1, o.rows / 2 - 1, {}}};
  d.originX = -20;
  d.originY = 35;
  d.quarterTurns = c.quarterTurns;
  d.mirrored = c.mirrored;
  d.darkSquare = c.darkSquare;
  if (c.mode == Defs::eUseDataMatrixWithGridPitch) d.pitch = "2.5,0.5";
  if (c.modulePx > 0.0) d.module = c.modulePx / o.pose.scale;
  o.dataMatrix = d;
  if (c.symbolAt) {
    o.pose.anchor = kcVector<2>((d.symbols[0].i + 1) * o.tileX, (d.symbols[0].j + 1) * o.tileY);
    o.pose.centre = c.symbolAt;
  }
  return o;
}

// The visible junctions of the symbol plate that the case's finder finds on the same plate
// rendered without symbols (label mode eNone).
int foundOnBarePlate(const E2ECase& c, const kcCheckerTruth& truth) {
  kcCheckerOptions bare = plate(c);
  bare.dataMatrix.reset();
  kcCalib2VertexFeatureParams params({1.0, 1.0}, Defs::eNone);
  params.algorithm(c.algorithm);
  std::vector<kcPair<kcVector<2>>> found;
  kfCalib2VertexFeatureExtract(kfRenderChecker(bare), params, found, nullptr, 0);
  int n = 0;
  for (const kcVertexTruth& v : truth.vertices) {
    if (!v.inside || !v.junction) continue;
    for (const kcPair<kcVector<2>>& f : found)
      if ((f.first - v.image).length() < 0.5) {
        ++n;
        break;
      }
  }
  return n;
}

class DataMatrixEndToEnd : public testing::TestWithParam<E2ECase> {};

}  // namespace

TEST_P(DataMatrixEndToEnd, LabelsEveryVertexItFindsWithTheTruthsPlatePosition) {
  const E2ECase& c = GetParam();
  kcCheckerTruth truth;
  const kcPelBuffer<unsigned char> img = kfRenderChecker(plate(c), &truth);
  ASSERT_EQ(truth.symbols.size(), 1u);
  ASSERT_TRUE(truth.symbols[0].inside);
  kcCalib2VertexFeatureParams params({3.0, 2.0}, c.mode);
  params.algorithm(c.algorithm);
  params.dataMatrixTimeoutSeconds(30.0);
  kcCalib2VertexFeatureResult result;
  kfCalib2VertexFeatureExtract(img, params, result, nullptr, 0);
  const kcVector<2> pitch =
      c.mode == Defs::eUseDataMatrixWithGridPitch ? kcVector<2>(2.5, 0.5) : kcVector<2>(3, 2);
  const dmtest::Check check = dmtest::checkLabels(truth, result.client2DPlate2DPairs(), pitch);
  EXPECT_EQ(check.wrong, 0) << check.firstWrong;
  // Every vertex that the finder finds on the same plate without symbols is labelled
  // (where the symbol's square leaves a junction).
  const int bare = foundOnBarePlate(c, truth);
  EXPECT_GE(check.labelled, bare - c.allowedLoss) << "labelled " << check.labelled << " of " << check.visible;
  EXPECT_GT(bare, 0.75 * check.visible);  // the comparison means something
  ASSERT_EQ(result.symbolInfo().size(), 1u);
  EXPECT_EQ(result.symbolInfo()[0].dataMatrixResult().decodedString(), truth.symbols[0].text);
  ASSERT_EQ(result.client2DPlate2DPairsMultiRegion().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Plates, DataMatrixEndToEnd,
    testing::Values(
        // The own finder over the full circle.
        E2ECase{.name = "own_0"}, E2ECase{.name = "own_35", .rotation = 35},
        E2ECase{.name = "own_90", .rotation = 90}, E2ECase{.name = "own_130", .rotation = 130},
        E2ECase{.name = "own_185", .rotation = 185}, E2ECase{.name = "own_240", .rotation = 240},
        E2ECase{.name = "own_300", .rotation = 300},
        E2ECase{.name = "own_pitch_mode",
                .mode = Defs::eUseDataMatrixWithGridPitch,
                .rotation = 20,
                .tilePx = 54},
        // Symbols turned and mirrored against the grid.
        E2ECase{.name = "own_turned_1", .rotation = 15, .quarterTurns = 1},
        E2ECase{.name = "own_turned_3_mirrored", .rotation = 200, .quarterTurns = 3, .mirrored = true},
        E2ECase{.name = "own_mirrored",
                .mode = Defs::eUseDataMatrixWithGridPitch,
                .rotation = 60,
                .tilePx = 54,
                .mirrored = true},
        // Tilt, module sizes, blur and noise.
        E2ECase{.name = "own_tilt_40", .rotation = 10, .tilt = 40, .tilePx = 48},
        E2ECase{.name = "own_3px_modules", .rotation = 25, .tilePx = 36, .modulePx = 3},
        E2ECase{.name = "own_8px_modules",
                .rotation = 70,
                .tilePx = 96,
                .width = 1600,
                .height = 1200,
                .modulePx = 8},
        E2ECase{.name = "own_blur_noise", .rotation = 110, .blur = 1.0, .noise = 5},
        // Symbols anywhere: near the image's corners.
        E2ECase{
            .name = "own_symbol_in_a_corner", .rotation = 20, .tilePx = 36, .symbolAt = kcVector<2>(45, 40)},
        E2ECase{.name = "own_light_square", .rotation = 140, .darkSquare = false, .allowedLoss = 20},
        // The exhaustive finder, both label modes.
        E2ECase{.name = "exh_35", .algorithm = Defs::eExhaustive, .rotation = 35},
        E2ECase{
            .name = "exh_light_square", .algorithm = Defs::eExhaustive, .rotation = 290, .darkSquare = false},
        E2ECase{.name = "exh_160_pitch_mode",
                .algorithm = Defs::eExhaustive,
                .mode = Defs::eUseDataMatrixWithGridPitch,
                .rotation = 160,
                .tilePx = 54},
        E2ECase{.name = "exh_symbol_in_a_corner",
                .algorithm = Defs::eExhaustive,
                .rotation = 200,
                .tilePx = 36,
                .symbolAt = kcVector<2>(760, 565)},
        E2ECase{.name = "exh_turned_2_mirrored",
                .algorithm = Defs::eExhaustive,
                .rotation = 250,
                .quarterTurns = 2,
                .mirrored = true},
        E2ECase{
            .name = "exh_tilt_40", .algorithm = Defs::eExhaustive, .rotation = -20, .tilt = 40, .tilePx = 48},
        E2ECase{.name = "exh_3px_modules_blur_noise",
                .algorithm = Defs::eExhaustive,
                .rotation = 320,
                .tilePx = 36,
                .modulePx = 3,
                .blur = 0.8,
                .noise = 4}),
    [](const testing::TestParamInfo<E2ECase>& info) { return std::string(info.param.name); });
