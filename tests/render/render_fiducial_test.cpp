// Checkerboards with a fiducial: the patch and bars where the labelling looks, the plate
// label of every vertex, the truth JSON, and placements that cannot be rendered.
#include <gtest/gtest.h>

#include "render/render.h"
#include "toolkit/std/exception.h"

namespace {

kcCheckerOptions plate(const kcCheckerFiducial& f) {
  kcCheckerOptions o;
  o.rows = 12;
  o.cols = 14;
  o.tileX = 10.0;
  o.tileY = 8.0;
  o.pose.scale = 3.0;
  o.pose.rotationDeg = 23.0;
  o.fiducial = f;
  return o;
}

const kcVertexTruth* withLabel(const kcCheckerTruth& t, long i, long j) {
  for (const kcVertexTruth& v : t.vertices)
    if (v.label && *v.label == kcPair<long>(i, j)) return &v;
  return nullptr;
}

}  // namespace

TEST(RenderFiducial, LabelsFollowTheBarsInEveryOrientation) {
  for (int turns = 0; turns < 4; ++turns)
    for (bool mirrored : {false, true}) {
      SCOPED_TRACE(testing::Message() << turns << " quarter turns" << (mirrored ? ", mirrored" : ""));
      kcCheckerFiducial f;
      f.quarterTurns = turns;
      f.mirrored = mirrored;
      kcCheckerTruth t;
      kfRenderChecker(plate(f), &t);
      ASSERT_TRUE(t.hasFiducial);
      ASSERT_EQ(t.fiducialBars.size(), 2u);
      // Plate steps from the junction towards the bars' centres, one tile long.
      const kcVector<2> ua = (t.fiducialBars[0].centre - t.fiducialPlate).unit();
      const kcVector<2> ub = (t.fiducialBars[1].centre - t.fiducialPlate).unit();
      const kcVector<2> stepA(ua.x() * t.tileX, ua.y() * t.tileY), stepB(ub.x() * t.tileX, ub.y() * t.tileY);
      EXPECT_NEAR(ua.dot(ub), 0.0, 1e-12);
      // The start vertex 1.5 tiles along both, the anchor across bar A 1.5 tiles back.
      const kcVertexTruth* start = withLabel(t, -2, -2);
      const kcVertexTruth* anchor = withLabel(t, -2, -5);
      ASSERT_NE(start, nullptr);
      ASSERT_NE(anchor, nullptr);
      EXPECT_LT((start->plate - (t.fiducialPlate + stepA * 1.5 + stepB * 1.5)).length(), 1e-9);
      EXPECT_LT((anchor->plate - (t.fiducialPlate + stepA * 1.5 - stepB * 1.5)).length(), 1e-9);
      // Every label: one step along A per i, along B per j.
      for (const kcVertexTruth& v : t.vertices) {
        ASSERT_TRUE(v.label.has_value());
        const kcVector<2> expected =
            start->plate + stepA * double(v.label->first + 2) + stepB * double(v.label->second + 2);
        ASSERT_LT((v.plate - expected).length(), 1e-9) << v.i << "," << v.j;
      }
      EXPECT_TRUE(t.fiducialInside);
      // The image shows the bar level at bar A's centre and the patch level beside it.
      kcCheckerOptions o = plate(f);
      const kcPelBuffer<unsigned char> img = kfRenderChecker(o);
      const kcVector<2> a = t.camera.plateToImage(t.fiducialBars[0].centre);
      const kcVector<2> beside = t.camera.plateToImage(t.fiducialBars[0].centre + stepB * 0.4);
      EXPECT_EQ(img.pel(int(a.x()), int(a.y())), 220);
      EXPECT_EQ(img.pel(int(beside.x()), int(beside.y())), 30);
    }
}

TEST(RenderFiducial, TruthJsonCarriesTheLabelsOnlyWithAFiducial) {
  kcCheckerTruth with, without;
  kfRenderChecker(plate(kcCheckerFiducial{}), &with);
  kcCheckerOptions o = plate(kcCheckerFiducial{});
  o.fiducial.reset();
  kfRenderChecker(o, &without);
  EXPECT_NE(kfRenderTruthJson(with).find("\"label\":[-2,-2]"), std::string::npos);
  EXPECT_EQ(kfRenderTruthJson(without).find("\"label\""), std::string::npos);
  EXPECT_FALSE(without.hasFiducial);
}

TEST(RenderFiducial, PlacementsThatCannotBeRendered) {
  auto at = [](int col, int row, double width = 0.4) {
    kcCheckerFiducial f;
    f.col = col;
    f.row = row;
    f.width = width;
    return f;
  };
  EXPECT_NO_THROW(kfRenderChecker(plate(at(5, 4))));
  EXPECT_THROW(kfRenderChecker(plate(at(5, 5))), kcBadArgument);       // a dark junction tile
  EXPECT_THROW(kfRenderChecker(plate(at(2, 5))), kcBadArgument);       // the patch off the board's left
  EXPECT_THROW(kfRenderChecker(plate(at(5, 8))), kcBadArgument);       // ... and its bottom
  EXPECT_THROW(kfRenderChecker(plate(at(5, 4, 0.0))), kcBadArgument);  // no bar width
  EXPECT_THROW(kfRenderChecker(plate(at(5, 4, 0.7))), kcBadArgument);  // bars wider than the gaps
}
