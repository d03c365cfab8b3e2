// Single-region DataMatrix labelling from given vertices (no finder): the grid fit, the
// symbol's nearness to the grid and place in the region, its orientation against the grid,
// the choice among several symbols and the relabelling in plate units.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "cal/calibftr/datamatrix.h"
#include "render/symbol_draw.h"
#include "toolkit/diag/diag.h"
#include "toolkit/std/xform2.h"
#include "toolkit/sym/dmcodec.h"

using Defs = kcCalib2VertexFeatureDefs;
using Weighted = std::vector<kcCrspPairWeighted>;

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

// A 7 x 7 grid of vertices, step `step` px, turned by theta degrees (clockwise on screen)
// about (300, 225); provisional plate points are grid steps with (0, 0) at the centre.
struct Grid {
  double theta = 0.0, step = 30.0;
  kcVector<2> centre{300, 225};
  kcVector<2> gx() const { return {std::cos(theta * kDeg), std::sin(theta * kDeg)}; }
  kcVector<2> gy() const { return {-std::sin(theta * kDeg), std::cos(theta * kDeg)}; }
  kcVector<2> at(double i, double j) const { return centre + (gx() * i + gy() * j) * step; }
  Weighted pairs() const {
    Weighted w;
    for (int j = -3; j <= 3; ++j)
      for (int i = -3; i <= 3; ++i) w.emplace_back(at(i, j), kcVector<2>(i, j), 1.0);
    return w;
  }
};

// A symbol drawn centred on grid point (i, j), turned by `turn` degrees against the grid.
struct Symbol {
  std::string text;
  double i = 0, j = 0, turn = 0;
  bool mirrored = false;
  double pitch = 3.0;  // px per module
};

kcPelBuffer<unsigned char> drawn(const Grid& g, const std::vector<Symbol>& symbols) {
  kcPelBuffer<unsigned char> img = kcsymdraw::blankImage(600, 450);
  for (const Symbol& s : symbols) {
    kcsymdraw::Placement p;
    p.centre = g.at(s.i, s.j);
    p.pitch = s.pitch;
    p.rotationDeg = g.theta + s.turn;
    p.mirrored = s.mirrored;
    kcsymdraw::drawSymbol(img, kfDataMatrixEncode(s.text), p);
  }
  return img;
}

// The plate point the labelling must give grid point (i, j): the symbol's own axes in the
// image (x along its bottom bar, y up its left bar) measured in grid steps from its vertex.
kcVector<2> expectedPlate(const Grid& g, const Symbol& s, kcVector<2> position, kcVector<2> pitch, int i,
                          int j) {
  const double a = (g.theta + s.turn) * kDeg;
  kcVector<2> ex(std::cos(a), std::sin(a)), ey(std::sin(a), -std::cos(a));
  if (s.mirrored) ex = ex * -1.0;
  const kcVector<2> d = g.at(i, j) - g.at(s.i, s.j);
  const double u = std::round(d.dot(ex) / g.step), v = std::round(d.dot(ey) / g.step);
  return {(position.x() + u) * pitch.x(), (position.y() + v) * pitch.y()};
}

kcCalib2VertexFeatureParams params(Defs::CorrespondMethod mode, kcVector<2> pitch = {1.0, 1.0}) {
  return kcCalib2VertexFeatureParams(pitch, mode);
}

}  // namespace

TEST(DataMatrixLabel, RelabelsAlongTheSymbolsAxesInEveryQuarterTurn) {
  for (double theta : {0.0, 17.0, -100.0, 200.0})
    for (double turn : {0.0, 90.0, 180.0, 270.0})
      for (bool mirrored : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "grid " << theta << " symbol turn " << turn << (mirrored ? " mirrored" : ""));
        Grid g;
        g.theta = theta;
        const Symbol s{"12,-7", 0, 0, turn, mirrored};
        Weighted pairs = g.pairs();
        std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
        kf_LabelFromDataMatrix(drawn(g, {s}), params(Defs::eUseDataMatrix, {2.0, 0.5}), true, pairs, symbols,
                               nullptr, 0);
        ASSERT_EQ(symbols.size(), 1u);
        EXPECT_EQ(symbols[0].dataMatrixResult().decodedString(), "12,-7");
        ASSERT_EQ(pairs.size(), 49u);
        for (int k = 0; k < 49; ++k) {
          const int i = k % 7 - 3, j = k / 7 - 3;
          ASSERT_EQ(pairs[k].plate(), expectedPlate(g, s, {12, -7}, {2.0, 0.5}, i, j)) << i << "," << j;
          EXPECT_EQ(pairs[k].image(), g.at(i, j));
        }
      }
}

TEST(DataMatrixLabel, ThePitchModeTakesThePitchFromTheSymbol) {
  Grid g;
  g.theta = 8;
  const Symbol s{"3,4 V1 P2.5,3 IN", 1, -1};
  Weighted pairs = g.pairs();
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
  kf_LabelFromDataMatrix(drawn(g, {s}), params(Defs::eUseDataMatrixWithGridPitch, {7, 7}), true, pairs,
                         symbols, nullptr, 0);
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].parseResult().unitString(), "IN");
  // The symbol's vertex gets (3 x 2.5, 4 x 3).
  EXPECT_EQ(pairs[2 * 7 + 4].plate(), kcVector<2>(7.5, 12.0));
  for (int k = 0; k < 49; ++k)
    ASSERT_EQ(pairs[k].plate(), expectedPlate(g, s, {3, 4}, {2.5, 3}, k % 7 - 3, k / 7 - 3)) << k;
}

TEST(DataMatrixLabel, PrefersASymbolInsideTheRegionAndKeepsANearOneOtherwise) {
  Grid g;
  g.theta = 12;
  // On the region's edge: near its vertices, but sticking out of their hull.
  const Symbol edge{"40,40", 3, 0};
  const Symbol inside{"-5,6", -1, 1};
  const Symbol far{"90,90", 0, 0, 0, false, 3.0};
  Symbol farAway = far;
  farAway.i = 5.8;  // beyond the margin of 2.5 steps from every vertex
  farAway.j = -4.8;
  struct Case {
    const char* why;
    std::vector<Symbol> symbols;
    const Symbol* used;
  };
  const Case cases[] = {
      {"inside beats near", {edge, inside}, &inside},
      {"near and outside, then one far away, then none: the near one", {edge, farAway}, &edge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Weighted pairs = g.pairs();
    std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
    kf_LabelFromDataMatrix(drawn(g, c.symbols), params(Defs::eUseDataMatrix), true, pairs, symbols, nullptr,
                           0);
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0].dataMatrixResult().decodedString(), c.used->text);
    kcVector<2> position = symbols[0].parseResult().positionGrid2D();
    for (int k = 0; k < 49; ++k)
      ASSERT_EQ(pairs[k].plate(), expectedPlate(g, *c.used, position, {1, 1}, k % 7 - 3, k / 7 - 3)) << k;
  }
  // The far symbol alone is never accepted.
  Weighted pairs = g.pairs();
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
  EXPECT_THROW(kf_LabelFromDataMatrix(drawn(g, {farAway}), params(Defs::eUseDataMatrix), true, pairs, symbols,
                                      nullptr, 0),
               Defs::DataMatrixNotFound);
}

TEST(DataMatrixLabel, ASymbolAskewToTheGridIsRefusedNotMisread) {
  // Near 45 degrees the rounded axes of the symbol do not turn the grid by quarter turns
  // (singular or skewed): such a symbol must not label anything.
  for (double turn : {35.0, 45.0, 135.0, -45.0}) {
    SCOPED_TRACE(turn);
    Grid g;
    g.theta = 5;
    Weighted pairs = g.pairs();
    std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
    EXPECT_THROW(kf_LabelFromDataMatrix(drawn(g, {{"1,1", 0, 0, turn}}), params(Defs::eUseDataMatrix), true,
                                        pairs, symbols, nullptr, 0),
                 Defs::DataMatrixNotFound);
    EXPECT_TRUE(symbols.empty());
  }
  // Next to a square one, the askew symbol is skipped.
  Grid g;
  Weighted pairs = g.pairs();
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
  kf_LabelFromDataMatrix(drawn(g, {{"1,1", -1, 0, 45}, {"2,2", 1, 1, 90}}), params(Defs::eUseDataMatrix),
                         true, pairs, symbols, nullptr, 0);
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].dataMatrixResult().decodedString(), "2,2");
}

TEST(DataMatrixLabel, OrientationRoundsToQuarterTurnsOnly) {
  const kcPtrHandle<kc2XformBase> identity(new kc2XformLinear());
  struct Case {
    double angle;
    bool mirrored;
    bool ok;
    kcMatrix<2> R;
  };
  // Upright in the image (y down): x along +x, y along -y.
  const Case cases[] = {{0, false, true, {1, 0, 0, -1}},
                        {90, false, true, {0, 1, 1, 0}},
                        {180, false, true, {-1, 0, 0, 1}},
                        {-90, false, true, {0, -1, -1, 0}},
                        {0, true, true, {-1, 0, 0, -1}},
                        {20, false, true, {1, 0, 0, -1}},
                        {40, false, false, {}},
                        {45, false, false, {}},
                        {-50, true, false, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.angle << (c.mirrored ? " mirrored" : ""));
    const double a = c.angle * kDeg;
    const kcVector<2> ex = kcVector<2>(std::cos(a), std::sin(a)) * (c.mirrored ? -10.0 : 10.0);
    const kcVector<2> ey = kcVector<2>(std::sin(a), -std::cos(a)) * 10.0;
    const kcAffineRectangle rect(kcXform<2>(kcMatrix<2>::fromColumns(ex, ey), kcVector<2>(50, 50)));
    kcMatrix<2> R(7, 7, 7, 7);
    ASSERT_EQ(kf_SymbolGridOrientation(rect, identity, R), c.ok);
    EXPECT_EQ(R, c.ok ? c.R : kcMatrix<2>(7, 7, 7, 7));
  }
  // A skewed outline: both axes round to the same direction.
  const kcAffineRectangle skew(kcXform<2>(kcMatrix<2>(10, 9, 0, 1), kcVector<2>()));
  kcMatrix<2> R;
  EXPECT_FALSE(kf_SymbolGridOrientation(skew, identity, R));
}

TEST(DataMatrixLabel, NearnessFollowsTheListedOutline) {
  // The outline runs po, px, py, popp: along the two x edges and the two diagonals, so a
  // vertex beside a y edge is measured to the corners, not to that edge.
  const kcPtrHandle<kc2XformBase> identity(new kc2XformLinear());
  const kcAffineRectangle square(kcXform<2>(kcMatrix<2>(1.4, 0, 0, 1.4), kcVector<2>()));
  auto near = [&](kcVector<2> p) {
    return kf_SymbolNearGrid(square, {kcCrspPairWeighted(p, p, 1.0)}, identity, 2.5);
  };
  EXPECT_TRUE(near({0.7, -2.45}));   // below the x edge po-px
  EXPECT_FALSE(near({0.7, -2.5}));   // the margin is exclusive
  EXPECT_TRUE(near({-2.3, 0.7}));    // beside a y edge, 2.4 from po
  EXPECT_FALSE(near({-2.45, 0.7}));  // 2.45 from the y edge, 2.55 from its corners
  EXPECT_FALSE(near({10, 10}));
  EXPECT_FALSE(kf_SymbolNearGrid(square, {}, identity, 2.5));
}

TEST(DataMatrixLabel, GridFitFailureAndMissingSymbolsAreTypedErrors) {
  Grid g;
  // Collinear vertices pin down no grid.
  Weighted line;
  for (int k = 0; k < 12; ++k) line.emplace_back(kcVector<2>(10.0 + 20 * k, 100), kcVector<2>(k, 0), 1.0);
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
  try {
    kf_LabelFromDataMatrix(drawn(g, {{"1,1"}}), params(Defs::eUseDataMatrix), true, line, symbols, nullptr,
                           0);
    ADD_FAILURE() << "labelled from collinear vertices";
  } catch (const Defs::FailedCorrespondence& e) {
    EXPECT_EQ(e.message(), "Failed to determine the Data Matrix code's grid position.");
  }
  // Without a symbol: the reader's error; with only an unusable one: its error.
  Weighted pairs = g.pairs();
  EXPECT_THROW(
      kf_LabelFromDataMatrix(drawn(g, {}), params(Defs::eUseDataMatrix), true, pairs, symbols, nullptr, 0),
      Defs::DataMatrixNotFound);
  EXPECT_THROW(kf_LabelFromDataMatrix(drawn(g, {{"3,4"}}), params(Defs::eUseDataMatrixWithGridPitch), true,
                                      pairs, symbols, nullptr, 0),
               Defs::DataMatrixParseError);
}

TEST(DataMatrixLabel, RecordsTheSymbolAndTheDecodingAttempts) {
  Grid g;
  Weighted pairs = g.pairs();
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
  kcDiagObject diag;
  kf_LabelFromDataMatrix(drawn(g, {{"hello", -2, -2}, {"3,-4", 1, 1}}), params(Defs::eUseDataMatrix), true,
                         pairs, symbols, &diag, 0x40000);
  std::vector<std::string> names;
  for (std::size_t k = 0; k < diag.numRecords(); ++k) names.push_back(diag.diagRecord(k).recordAnnotation());
  EXPECT_EQ(names, (std::vector<std::string>{"DataMatrix", "DataMatrixCodeGraphics", "DataMatrixCodeInfo",
                                             "ImageDataMatrixDecodingAttempts"}));
  const std::string info = diag.diagRecord(2).text();
  EXPECT_EQ(info.substr(0, info.find('\n') + 1), "Data = \"( 3 , -4 )\"\n");
  EXPECT_NE(info.find("\nLabel = ( 3 , -4 )\nCenter = ( "), std::string::npos);
  EXPECT_NE(info.find(" degrees \nyRot = "), std::string::npos);
  ASSERT_EQ(diag.diagRecord(1).sketches().size(), 1u);
  EXPECT_EQ(diag.diagRecord(1).sketches()[0].graphics.size(), 6u);
  EXPECT_TRUE(diag.diagRecord(3).hasImage());
  // Other flags record nothing.
  kcDiagObject none;
  pairs = g.pairs();
  kf_LabelFromDataMatrix(drawn(g, {{"3,-4", 1, 1}}), params(Defs::eUseDataMatrix), true, pairs, symbols,
                         &none, 0x30000);
  EXPECT_EQ(none.numRecords(), 0u);
}
