// Checkerboards with DataMatrix symbols: the symbols read back with their texts and
// corners, labels that follow the symbols' axes in every placement, the junctions the
// cleared squares take, exact rendering of the module edges, the truth JSON, and
// placements that cannot be rendered.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "render/render.h"
#include "toolkit/std/exception.h"
#include "toolkit/sym/datamatrix.h"

namespace {

// Builds the shared plate: a 12 by 10 tile board in a 480 by 400 image, tiles 10 by 8, scale 5 and
// a 23 degree turn, with two symbols at inner vertices (3,4) and (8,4). The label origin (100,-5)
// and the orientation and polarity arguments decide each symbol's label and text; with no turn,
// vertex (3,4) is labelled (103,-9), as the JSON test expects.
kcCheckerOptions plate(int quarterTurns, bool mirrored, bool darkSquare) {
  kcCheckerOptions o;
  o.width = 480;
  o.height = 400;
  o.rows = 10;
  o.cols = 12;
  o.tileX = 10.0;
  o.tileY = 8.0;
  o.pose.scale = 5.0;
  o.pose.rotationDeg = 23.0;
  kcCheckerDataMatrix d;
  d.symbols = {{3, 4, {}}, {8, 4, {}}};
  d.originX = 100;
  d.originY = -5;
  d.quarterTurns = quarterTurns;
  d.mirrored = mirrored;
  d.darkSquare = darkSquare;
  o.dataMatrix = d;
  return o;
}

const kcVertexTruth& vertex(const kcCheckerTruth& t, int i, int j) {
  // Vertices are stored row by row with cols - 1 inner vertices per row, so with 12 columns vertex
  // (3,4) sits at index 4 * 11 + 3 = 47.
  return t.vertices[std::size_t(j) * (t.cols - 1) + i];
}

// The grey level of the image at a plate point.
int levelAt(const kcPelBuffer<unsigned char>& img, const kcCheckerTruth& t, const kcVector<2>& plate) {
  // The image point is truncated to the pixel that contains it, under the [i, i + 1) pixel
  // convention.
  const kcVector<2> u = t.camera.plateToImage(plate);
  return img.pel(int(u.x()), int(u.y()));
}

}  // namespace

TEST(RenderDataMatrix, SymbolsReadBackAndLabelsFollowTheirAxes) {
  // All eight orientations: four quarter turns, each plain and mirrored.
  for (int turns = 0; turns < 4; ++turns)
    for (bool mirrored : {false, true}) {
      SCOPED_TRACE(testing::Message() << turns << " quarter turns" << (mirrored ? ", mirrored" : ""));
      kcCheckerTruth t;
      kcPelBuffer<unsigned char> img = kfRenderChecker(plate(turns, mirrored, true), &t);
      ASSERT_EQ(t.symbols.size(), 2u);
      // Each symbol reads as its text, at its truth corners.
      kcIdoSymbolDataMatrixTool tool(2);
      kcIdoSymbolFinderParams finder;
      // Each learn reads one symbol, and the order is not fixed, so the decoded text picks which
      // truth symbol to compare against. If the text matches neither, symbols[1] is chosen and the
      // next assertion fails.
      for (int k = 0; k < 2; ++k) {
        kcIdoSymbolResult r;
        tool.learn(img, finder, r);
        ASSERT_TRUE(r.isDecoded());
        const kcSymbolTruth* s = r.decodedString() == t.symbols[0].text ? &t.symbols[0] : &t.symbols[1];
        ASSERT_EQ(r.decodedString(), s->text);
        // Each of the three grid corners must fall within one pixel of its truth corner.
        EXPECT_LT((r.resultGrid().cornerPo() - s->po).length(), 1.0);
        EXPECT_LT((r.resultGrid().cornerPx() - s->px).length(), 1.0);
        EXPECT_LT((r.resultGrid().cornerPy() - s->py).length(), 1.0);
        EXPECT_TRUE(s->inside);
        // Blank it for the next read.
        kcPelBuffer<unsigned char> view = img;
        const kcRect box = r.resultGrid().boundingBox();
        // The origin is truncated and the size is rounded up plus one, so the window reaches past
        // the box's fractional far edge. For example, x 10.6 and width 20.2 give a window from 10
        // to 32, beyond the box's end at 30.8.
        view.window(int(box.x()), int(box.y()), int(std::ceil(box.width())) + 1,
                    int(std::ceil(box.height())) + 1);
        kfPelSet<unsigned char>(view, 0);
      }
      for (const kcSymbolTruth& s : t.symbols) {
        // The text is the label of the symbol's vertex.
        EXPECT_EQ(s.text, std::to_string(s.label.first) + "," + std::to_string(s.label.second));
        EXPECT_EQ(vertex(t, s.i, s.j).label, s.label);
        // One plate step along the symbol's x (y) axis adds one to the label's x (y).
        const kcVector<2> ex = (s.platePx - s.platePo).unit(), ey = (s.platePy - s.platePo).unit();
        for (const kcVertexTruth& v : t.vertices) {
          ASSERT_TRUE(v.label.has_value());
          // The offset from the symbol's vertex in whole tiles. Its dot product with the symbol's
          // unit axes gives the signed step count along each axis. For example, two tiles along
          // plate +x with the symbol's x axis on plate -x gives -2.
          const kcVector<2> steps((v.plate.x() - vertex(t, s.i, s.j).plate.x()) / t.tileX,
                                  (v.plate.y() - vertex(t, s.i, s.j).plate.y()) / t.tileY);
          ASSERT_EQ(v.label->first - s.label.first, std::lround(steps.dot(ex))) << v.i << "," << v.j;
          ASSERT_EQ(v.label->second - s.label.second, std::lround(steps.dot(ey))) << v.i << "," << v.j;
        }
      }
    }
}

TEST(RenderDataMatrix, JunctionsAreWhereTheFourTilesStillAlternate) {
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark square" : "light square");
    // One quarter turn, tried for both square polarities.
    const kcCheckerOptions o = plate(1, false, dark);
    kcCheckerTruth t;
    const kcPelBuffer<unsigned char> img = kfRenderChecker(o, &t);
    int lost = 0;
    for (const kcVertexTruth& v : t.vertices) {
      // Counted before the inside filter, so vertices out of view are included.
      lost += !v.junction;
      if (!v.inside) continue;
      bool isSymbolVertex = false;
      for (const kcSymbolTruth& s : t.symbols) isSymbolVertex |= s.i == v.i && s.j == v.j;
      if (isSymbolVertex) {
        EXPECT_FALSE(v.junction);
        continue;  // its quadrants lie on the symbol
      }
      int q[4];
      // Bit 0 of k chooses +x and bit 1 chooses +y, so q[0] and q[3] are diagonal opposites, as
      // are q[1] and q[2]. A junction needs equal diagonals and differing neighbours.
      for (int k = 0; k < 4; ++k)
        q[k] = levelAt(img, t,
                       v.plate + kcVector<2>((k & 1 ? 0.3 : -0.3) * t.tileX, (k & 2 ? 0.3 : -0.3) * t.tileY));
      const bool alternate = q[0] == q[3] && q[1] == q[2] && q[0] != q[1];
      ASSERT_EQ(v.junction, alternate) << v.i << "," << v.j;
    }
    EXPECT_EQ(lost, 14);  // 7 per symbol
  }
}

TEST(RenderDataMatrix, ModuleEdgesAreRenderedExactly) {
  kcCheckerOptions o = plate(3, true, true);
  o.width = 120;
  o.height = 90;
  o.pose.scale = 3.1;
  o.pose.tiltXDeg = 25;
  o.pose.focal = 300;
  o.pose.anchor = kcVector<2>(40, 40);  // the first symbol's vertex at the image centre
  // Sampling N by N points per pixel misjudges an edge pixel by up to 1/N of its area, which gives
  // the bound below.
  constexpr int N = 32;
  kcPelBuffer<double> fast, ref;
  kfRenderChecker(o, nullptr, &fast);
  // A nonzero reference switches to the dense point-sampled render at N per side.
  o.quality.reference = N;
  kfRenderChecker(o, nullptr, &ref);
  double worst = 0.0;
  for (int j = 0; j < o.height; ++j)
    for (int i = 0; i < o.width; ++i) worst = std::max(worst, std::fabs(fast.pel(i, j) - ref.pel(i, j)));
  std::printf("worst %g (contrast/N %g)\n", worst, (o.lightLevel - o.darkLevel) / N);
  EXPECT_LT(worst, 0.5 * (o.lightLevel - o.darkLevel) / N);
}

TEST(RenderDataMatrix, TruthJsonListsSymbolsAndJunctions) {
  kcCheckerTruth t;
  kfRenderChecker(plate(0, false, true), &t);
  const std::string json = kfRenderTruthJson(t);
  // Vertex (3,4) with no turn: 100 + 3 gives 103 and -5 - 4 gives -9, and the text spells the same
  // pair.
  EXPECT_NE(json.find("\"symbols\":[{\"vertex\":[3,4],\"label\":[103,-9],\"text\":\"103,-9\""),
            std::string::npos)
      << json.substr(0, 200);
  EXPECT_NE(json.find("\"junction\":false"), std::string::npos);
  EXPECT_NE(json.find("\"corners\":[["), std::string::npos);
  // Without symbols, neither.
  kcCheckerOptions bare = plate(0, false, true);
  bare.dataMatrix.reset();
  // The truth is reused; the new render must leave no junction entry in it.
  kfRenderChecker(bare, &t);
  EXPECT_EQ(kfRenderTruthJson(t).find("junction"), std::string::npos);
}

TEST(RenderDataMatrix, PlacementsThatCannotBeRenderedAreRefused) {
  struct Case {
    const char* why;
    // A captureless lambda converts to this plain function pointer.
    void (*change)(kcCheckerOptions&);
  };
  const Case cases[] = {
      {"vertex beyond the inner vertices",
       [](kcCheckerOptions& o) {
         // With 12 columns the inner vertex indices run from 0 to 10.
         o.dataMatrix->symbols = {{11, 0, {}}};
       }},
      {"negative vertex",
       [](kcCheckerOptions& o) {
         o.dataMatrix->symbols = {{0, -1, {}}};
       }},
      {"squares overlap",
       [](kcCheckerOptions& o) {
         // Vertices one apart in both i and j overlap, while two apart along a row only share a
         // side, as checked at the end.
         o.dataMatrix->symbols = {{3, 3, {}}, {4, 4, {}}};
       }},
      {"module too large", [](kcCheckerOptions& o) { o.dataMatrix->module = 1.5; }},
      {"negative module", [](kcCheckerOptions& o) { o.dataMatrix->module = -1; }},
      {"text no symbol holds",
       [](kcCheckerOptions& o) { o.dataMatrix->symbols[0].text = std::string(4000, 'x'); }},
      {"with a fiducial", [](kcCheckerOptions& o) { o.fiducial = kcCheckerFiducial(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts from a fresh plate, so only its own change is tested.
    kcCheckerOptions o = plate(0, false, true);
    c.change(o);
    EXPECT_THROW(kfRenderChecker(o), kcBadArgument);
  }
  // Squares that only share a side are fine.
  kcCheckerOptions o = plate(0, false, true);
  o.dataMatrix->symbols = {{3, 3, {}}, {5, 3, {}}};
  EXPECT_NO_THROW(kfRenderChecker(o));
}
