// The renderer's fisheye lens and several boards in one image.
#include <gtest/gtest.h>

#include <cmath>

#include "render/render.h"

namespace {

// Points a little into each tile around every vertex in view read that tile's level.
void expectQuadrants(const kcPelBuffer<unsigned char>& img, const kcCheckerOptions& o,
                     const kcCheckerTruth& t, int minimum) {
  // n counts the vertices in view, so a view that shows too few vertices fails the minimum rather
  // than passing with nothing checked.
  int n = 0;
  for (const kcVertexTruth& v : t.vertices) {
    if (!v.inside) continue;
    ++n;
    for (int q = 0; q < 4; ++q) {
      const int di = q & 1, dj = q >> 1;
      // Bit 0 of q steps to the tile at i + 1 and bit 1 to the tile at j + 1, each 0.3 of a tile
      // from the vertex.
      const kcVector<2> p = v.plate + kcVector<2>((di ? 0.3 : -0.3) * o.tileX, (dj ? 0.3 : -0.3) * o.tileY);
      const kcVector<2> u = t.camera.plateToImage(p);
      // A tile is dark when the parity of its index sum matches firstTileDark: for vertex (0,0),
      // quadrant 3 is tile (1,1), whose sum 2 is even, so it is dark when the first tile is dark.
      const bool dark = ((v.i + di + v.j + dj) % 2 == 0) == o.firstTileDark;
      EXPECT_EQ(img.pel(int(u.x()), int(u.y())), dark ? o.darkLevel : o.lightLevel)
          << "vertex " << v.i << "," << v.j << " quadrant " << q;
    }
  }
  EXPECT_GE(n, minimum);
}

}  // namespace

TEST(RenderFisheye, CameraRoundTripsWithJacobianAndShrinksThePeriphery) {
  kcRenderPose pose;
  pose.scale = 3.0;
  pose.rotationDeg = 17;
  pose.tiltXDeg = 20;
  pose.focal = 600;
  const kcRenderHomography h = kfRenderPoseHomography(pose, {50, 40}, 640, 480);
  // No radial terms, and a fisheye focal F of 300 px over a 640 by 480 image.
  const kcRenderCamera cam(h, 0.0, 0.0, 640, 480, 300.0);
  EXPECT_TRUE(cam.isDistorted());
  for (kcVector<2> u :
       {kcVector<2>(0.5, 0.5), kcVector<2>(320, 240), kcVector<2>(639.5, 17.25), kcVector<2>(100.1, 470)}) {
    kcVector<2> p;
    kcMatrix<2> J;
    // The map must invert to within 1e-9, and column k of J must match a central difference with
    // step 1e-4 along image axis k.
    ASSERT_TRUE(cam.imageToPlate(u, p, &J));
    EXPECT_LT((cam.plateToImage(p) - u).length(), 1e-9);
    const double e = 1e-4;
    for (int k = 0; k < 2; ++k) {
      const kcVector<2> d = k == 0 ? kcVector<2>(e, 0) : kcVector<2>(0, e);
      kcVector<2> pp, pm;
      cam.imageToPlate(u + d, pp);
      cam.imageToPlate(u - d, pm);
      EXPECT_LT(((pp - pm) / (2 * e) - J.column(k)).length(), 1e-6 * (1 + J.column(k).length()));
    }
  }
  // Equidistant: a point 300 px off the centre undistorted lands F atan(1) = 235.6 px off.
  const kcVector<2> c(320, 240);
  EXPECT_NEAR((cam.distort(c + kcVector<2>(300, 0)) - c).length(), 300.0 * std::atan(1.0), 1e-9);
  // The lens must see the whole image, and takes no radial terms.
  EXPECT_THROW(kcRenderCamera(h, 0.0, 0.0, 640, 480, 200.0), kcBadArgument);
  // A fisheye lens with a nonzero k1 is refused.
  EXPECT_THROW(kcRenderCamera(h, 0.1, 0.0, 640, 480, 300.0), kcBadArgument);
}

TEST(RenderFisheye, VerticesSitWhereTheTilesMeet) {
  kcCheckerOptions o;
  o.rows = 14;
  o.cols = 18;
  o.pose.scale = 4.0;
  o.pose.rotationDeg = 8;
  o.pose.fisheye = 280.0;
  kcCheckerTruth t;
  const kcPelBuffer<unsigned char> img = kfRenderChecker(o, &t);
  expectQuadrants(img, o, t, 100);
}

// One board in the multi-board render must match the single render within one grey level at every
// pixel.
TEST(RenderSeveralBoards, OneBoardEqualsTheSingleRenderOverItsBackground) {
  kcCheckerOptions b;
  b.rows = 5;
  b.cols = 6;
  b.margin = 4.0;
  b.pose.scale = 6.0;
  b.pose.rotationDeg = 21;
  kcMultiCheckerOptions m;
  m.backgroundLevel = 90.0;
  m.boards = {b};
  std::vector<kcCheckerTruth> truths;
  const kcPelBuffer<unsigned char> several = kfRenderCheckers(m, &truths);
  // Set only after the multi render, so the single render's outside level matches the multi
  // render's background of 90.
  b.outsideLevel = 90.0;
  kcCheckerTruth single;
  const kcPelBuffer<unsigned char> one = kfRenderChecker(b, &single);
  ASSERT_EQ(truths.size(), 1u);
  ASSERT_EQ(truths[0].vertices.size(), single.vertices.size());
  int differ = 0;
  for (int y = 0; y < one.height(); ++y)
    for (int x = 0; x < one.width(); ++x) differ += std::abs(int(one.pel(x, y)) - int(several.pel(x, y))) > 1;
  EXPECT_EQ(differ, 0);
}

TEST(RenderSeveralBoards, EachBoardKeepsItsTruthAndTheBackgroundStaysPlain) {
  kcCheckerOptions a;
  a.rows = 5;
  a.cols = 7;
  a.margin = 5.0;
  a.pose.scale = 2.5;
  a.pose.centre = kcVector<2>(170, 150);
  kcCheckerOptions b = a;
  b.pose.scale = 3.0;
  b.pose.rotationDeg = -30;
  b.pose.centre = kcVector<2>(460, 320);
  // The second board starts light, so the quadrant check uses each board's own options and truth.
  b.firstTileDark = false;
  kcMultiCheckerOptions m;
  m.backgroundLevel = 128.0;
  m.boards = {a, b};
  std::vector<kcCheckerTruth> truths;
  const kcPelBuffer<unsigned char> img = kfRenderCheckers(m, &truths);
  ASSERT_EQ(truths.size(), 2u);
  expectQuadrants(img, a, truths[0], 20);
  expectQuadrants(img, b, truths[1], 20);
  // These corners are expected to lie on neither board and show the plain background.
  EXPECT_EQ(img.pel(600, 20), 128);
  EXPECT_EQ(img.pel(20, 460), 128);
  kcCheckerOptions endless = a;
  m.boards = {endless};
  // A board with an infinite margin is refused.
  m.boards[0].margin = std::numeric_limits<double>::infinity();
  EXPECT_THROW(kfRenderCheckers(m), kcBadArgument);
}
