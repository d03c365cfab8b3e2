// Multi-region DataMatrix labelling on rendered plates with several separate boards: each
// region labelled from its own symbol, larger regions first; small regions and regions
// without a usable symbol left out; the single-region fallback when no region labels.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "cal/calibftr/multiregion.h"
#include "kcalib/calibftr.h"
#include "render/render.h"
#include "tests/cal/datamatrix_plates.h"

using Defs = kcCalib2VertexFeatureDefs;
using Weighted = std::vector<kcCrspPairWeighted>;

namespace {

// A board of rows x cols tiles of tilePx px with a light margin of one tile, centred at
// `centre`, with one upright symbol at inner vertex (si, sj) (none when si < 0) whose label
// is `label`; pitch: the payload's pitch part (empty: position only).
kcCheckerOptions board(int rows, int cols, double rotation, kcVector<2> centre, int si = -1, int sj = 0,
                       kcPair<long> label = {}, const std::string& pitch = "", double tilePx = 36.0) {
  kcCheckerOptions o;
  o.rows = rows;
  o.cols = cols;
  o.tileX = o.tileY = 10.0;
  o.margin = 10.0;
  o.pose.scale = tilePx / 10.0;
  o.pose.rotationDeg = rotation;
  o.pose.centre = centre;
  if (si >= 0) {
    kcCheckerDataMatrix d;
    d.symbols = {{si, sj, {}}};
    // Upright symbols: label(i, j) = origin + (i, -j).
    d.originX = label.first - si;
    d.originY = label.second + sj;
    d.pitch = pitch;
    o.dataMatrix = d;
  }
  return o;
}

std::vector<kcPair<kcVector<2>>> plain(const Weighted& w) {
  std::vector<kcPair<kcVector<2>>> out;
  for (const kcCrspPairWeighted& p : w) out.push_back(p.pair());
  return out;
}

struct Labelled {
  std::vector<Weighted> regions;
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
};

Labelled labelRegions(const kcPelBuffer<unsigned char>& img, Defs::CorrespondMethod mode,
                      const kc_RegionFinder& finder = {}) {
  kcCalib2VertexFeatureParams p({2.0, 2.0}, mode);
  p.algorithm(Defs::eExhaustiveMultiRegion);
  Labelled l;
  kf_LabelRegionsFromDataMatrix(img, p, l.regions, l.symbols, nullptr, 0, finder);
  EXPECT_EQ(l.regions.size(), l.symbols.size());
  return l;
}

// Region r must be board `truth`, whole, every pair with its label times the pitch.
void expectBoard(const Labelled& l, std::size_t r, const kcCheckerTruth& truth, kcVector<2> pitch) {
  SCOPED_TRACE(testing::Message() << "region " << r);
  ASSERT_LT(r, l.regions.size());
  const dmtest::Check c = dmtest::checkLabels(truth, plain(l.regions[r]), pitch);
  EXPECT_EQ(c.wrong, 0) << c.firstWrong;
  EXPECT_EQ(c.labelled, c.visible);
  ASSERT_EQ(truth.symbols.size(), 1u);
  EXPECT_EQ(l.symbols[r].dataMatrixResult().decodedString(), truth.symbols[0].text);
}

// Provisional pairs of a board's junctions (grid steps from vertex (0, 0)), those for which
// keep(i, j) holds.
Weighted provisional(const kcCheckerTruth& t, const std::function<bool(int, int)>& keep) {
  Weighted w;
  for (const kcVertexTruth& v : t.vertices)
    if (v.junction && keep(v.i, v.j)) w.emplace_back(v.image, kcVector<2>(v.i, v.j), 1.0);
  return w;
}

}  // namespace

TEST(DataMatrixRegions, EachRegionIsLabelledFromItsOwnSymbolLargerFirst) {
  // Boards of 48 and 36 inner vertices (41 and 29 junctions beside their symbol's square),
  // one of 8 vertices, and one of 20 without a symbol. (The search tests symbols against the
  // largest region only: a larger board without a symbol would make it fail.)
  for (Defs::CorrespondMethod mode : {Defs::eUseDataMatrix, Defs::eUseDataMatrixWithGridPitch}) {
    SCOPED_TRACE(mode);
    const bool pitch = mode == Defs::eUseDataMatrixWithGridPitch;
    // Symbols with the pitch hold more modules: larger tiles keep 3 px per module.
    kcMultiCheckerOptions m;
    m.width = 1400;
    m.height = 1000;
    m.boards = {board(7, 7, -12, {880, 260}, 2, 2, {-4, 9}, pitch ? "0.5,4" : "", 48),
                board(7, 9, 8, {300, 270}, 3, 2, {12, 7}, pitch ? "2.5" : "", 48),
                board(3, 5, 25, {400, 780}, -1, 0, {}, "", 48),
                board(5, 6, -5, {1050, 740}, -1, 0, {}, "", 48)};
    m.degrade.blurSigma = 0.6;
    m.degrade.noiseSigma = 2.0;
    std::vector<kcCheckerTruth> truths;
    const kcPelBuffer<unsigned char> img = kfRenderCheckers(m, &truths);
    ASSERT_EQ(truths[2].vertices.size(), 8u);
    const Labelled l = labelRegions(img, mode);
    ASSERT_EQ(l.regions.size(), 2u);
    expectBoard(l, 0, truths[1], pitch ? kcVector<2>(2.5, 2.5) : kcVector<2>(2, 2));
    expectBoard(l, 1, truths[0], pitch ? kcVector<2>(0.5, 4) : kcVector<2>(2, 2));
  }
}

TEST(DataMatrixRegions, TheDriverReturnsOneListPerRegionAndTheirSymbols) {
  kcMultiCheckerOptions m;
  m.width = 900;
  m.height = 500;
  m.boards = {board(7, 9, 20, {250, 250}, 5, 3, {1, 2}), board(7, 8, -30, {650, 250}, 2, 3, {100, -100})};
  std::vector<kcCheckerTruth> truths;
  const kcPelBuffer<unsigned char> img = kfRenderCheckers(m, &truths);
  kcCalib2VertexFeatureParams p({1.0, 1.0}, Defs::eUseDataMatrix);
  p.algorithm(Defs::eExhaustiveMultiRegion);
  kcCalib2VertexFeatureResult result;
  kfCalib2VertexFeatureExtract(img, p, result, nullptr, 0);
  const auto& multi = result.client2DPlate2DPairsMultiRegion();
  ASSERT_EQ(multi.size(), 2u);
  ASSERT_EQ(result.symbolInfo().size(), 2u);
  std::vector<kcPair<kcVector<2>>> flat = multi[0];
  flat.insert(flat.end(), multi[1].begin(), multi[1].end());
  EXPECT_EQ(result.client2DPlate2DPairs(), flat);
  for (std::size_t r = 0; r < 2; ++r) {
    const dmtest::Check c = dmtest::checkLabels(truths[r], multi[r], {1, 1});
    EXPECT_EQ(c.wrong, 0) << c.firstWrong;
    EXPECT_EQ(c.labelled, c.visible);
    EXPECT_EQ(result.symbolInfo()[r].dataMatrixResult().decodedString(), truths[r].symbols[0].text);
  }
}

TEST(DataMatrixRegions, SmallRegionsAndRegionsWithoutTheirOwnSymbolAreLeftOut) {
  kcMultiCheckerOptions m;
  m.width = 900;
  m.height = 500;
  m.boards = {board(7, 9, 10, {250, 250}, 3, 2, {5, 5}), board(7, 7, -10, {660, 250}, 2, 2, {-7, 70})};
  std::vector<kcCheckerTruth> truths;
  const kcPelBuffer<unsigned char> img = kfRenderCheckers(m, &truths);
  const kcCheckerTruth& a = truths[0];
  const kcCheckerTruth& b = truths[1];
  // Found regions: board a (41), a part of board b away from its symbol (12: no symbol in
  // its window), and 8 vertices around b's symbol (too few, though the symbol lies within).
  const Weighted regionA = provisional(a, [](int, int) { return true; });
  const Weighted farB = provisional(b, [](int, int j) { return j >= 4; });
  const Weighted eightB = provisional(b, [](int i, int j) { return (j == 0 || j == 4) && i >= 1 && i <= 4; });
  ASSERT_EQ(farB.size(), 12u);
  ASSERT_EQ(eightB.size(), 8u);
  const kc_RegionFinder finder = [&](const kcPelBuffer_const<unsigned char>&,
                                     const kcCalib2VertexFeatureParams& p, std::vector<Weighted>& out) {
    EXPECT_EQ(p.labelMode(), Defs::eUseOrigin);
    EXPECT_EQ(p.physicalGridPitch(), kcVector<2>(1, 1));
    out = {eightB, farB, regionA};
  };
  const Labelled l = labelRegions(img, Defs::eUseDataMatrix, finder);
  ASSERT_EQ(l.regions.size(), 1u);
  expectBoard(l, 0, a, {2, 2});
}

TEST(DataMatrixRegions, WhenNoRegionLabelsTheWholeImageIsLabelledAsOneRegion) {
  kcMultiCheckerOptions m;
  m.width = 700;
  m.height = 500;
  m.boards = {board(7, 9, 15, {350, 250}, 3, 2, {20, 30})};
  std::vector<kcCheckerTruth> truths;
  const kcPelBuffer<unsigned char> img = kfRenderCheckers(m, &truths);
  // The only region found lies beside the symbol (near it, but its window misses it).
  const Weighted right = provisional(truths[0], [](int i, int) { return i >= 5; });
  int calls = 0;
  const kc_RegionFinder finder = [&](const kcPelBuffer_const<unsigned char>&,
                                     const kcCalib2VertexFeatureParams&, std::vector<Weighted>& out) {
    ++calls;
    out = {right};
  };
  const Labelled l = labelRegions(img, Defs::eUseDataMatrix, finder);
  EXPECT_EQ(calls, 1);
  // The fallback's single region: the exhaustive finder on the whole image, the whole board.
  ASSERT_EQ(l.regions.size(), 1u);
  expectBoard(l, 0, truths[0], {2, 2});
  // Without any usable symbol the search's error leaves.
  m.boards = {board(7, 9, 15, {350, 250})};
  EXPECT_THROW(labelRegions(kfRenderCheckers(m), Defs::eUseDataMatrix, finder), Defs::DataMatrixNotFound);
}

TEST(DataMatrixRegions, PelBoundsHoldEveryPointOfTheRegion) {
  const auto region = [](std::initializer_list<kcVector<2>> points) {
    Weighted w;
    for (const kcVector<2>& p : points) w.emplace_back(p, kcVector<2>(), 1.0);
    return w;
  };
  const kc2XformLinear identity;
  // Client coordinates with y up and a scale of 2: image = (x / 2, 100 - y / 2).
  const kc2XformLinear flip(kcMatrix<2>(0.5, 0, 0, -0.5), kcVector<2>(0, 100));
  struct Case {
    const char* why;
    Weighted region;
    const kc2XformLinear* imageFromClient;
    kcPelRect expected;
  };
  const Case cases[] = {
      {"empty", {}, &identity, kcPelRect()},
      {"floor and ceiling", region({{10.2, 5.5}, {30.7, 40.0}, {12, 39.5}}), &identity, {10, 5, 21, 35}},
      {"one point", region({{3.5, 4.5}}), &identity, {3, 4, 1, 1}},
      {"a transform that flips y", region({{20, 10}, {60, 50.4}}), &flip, {10, 74, 20, 21}},
      {"beyond int",
       region({{-1e300, 0}, {1e300, 1}}),
       &identity,
       {std::numeric_limits<int>::min(), 0, std::numeric_limits<int>::max(), 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kf_RegionPelBounds(c.region, *c.imageFromClient), c.expected);
  }
}
