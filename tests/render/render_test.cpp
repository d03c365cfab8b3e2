// The plate renderer: area coverage, truth positions, camera maps, degradations, JSON.
#include "render/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "render/json.h"

namespace {

// Sum of weights (plate - v) / (plate - dot) and the weighted centroid over the pixels of
// a square window around c; pixel (i, j) counts at its centre (i + 0.5, j + 0.5).
struct Moments {
  double mass = 0.0;
  kcVector<2> centroid;
};

template <class T>
Moments kf_Moments(const kcPelBuffer<T>& img, const kcVector<2>& c, double half, double plate, double dot) {
  Moments m;
  double sx = 0.0, sy = 0.0;
  int x0 = std::max(0, int(std::floor(c.x() - half))),
      x1 = std::min(img.width() - 1, int(std::floor(c.x() + half)));
  int y0 = std::max(0, int(std::floor(c.y() - half))),
      y1 = std::min(img.height() - 1, int(std::floor(c.y() + half)));
  for (int j = y0; j <= y1; ++j)
    for (int i = x0; i <= x1; ++i) {
      double w = (plate - double(img.pel(i, j))) / (plate - dot);
      m.mass += w;
      sx += w * (i + 0.5);
      sy += w * (j + 0.5);
    }
  m.centroid = kcVector<2>(sx / m.mass, sy / m.mass);
  return m;
}

// Largest stretch of the pose's linear part (pixels per plate unit): its top singular value.
double kf_MaxStretch(const kcRenderCamera& cam) {
  kcMatrix<2> J = cam.homography().jacobian(kcVector<2>(0, 0));
  double f = J.column(0).lengthSq() + J.column(1).lengthSq(), d = J.determinant();
  return std::sqrt(0.5 * (f + std::sqrt(f * f - 4.0 * d * d)));
}

struct AffineCase {
  const char* name;
  double scale, aspect, rotationDeg, shear;
  kcVector<2> centre;
  double dotLevel, plateLevel;
};

const AffineCase kAffineCases[] = {
    {"axis aligned", 4.0, 1.0, 0.0, 0.0, {320.0, 240.0}, 30.0, 220.0},
    {"sub-pixel shift", 4.0, 1.0, 0.0, 0.0, {320.37, 239.81}, 30.0, 220.0},
    {"rotated sheared", 3.3, 1.1, 17.0, 0.12, {318.23, 241.6}, 30.0, 220.0},
    {"steep rotation, light dots", 2.7, 0.9, -52.0, -0.2, {321.5, 238.05}, 240.0, 15.0},
    {"small dots", 1.6, 1.0, 33.0, 0.0, {320.1, 240.9}, 10.0, 200.0},
};

kcDotGridOptions kf_GridFor(const AffineCase& c) {
  kcDotGridOptions o;
  o.pose.scale = c.scale;
  o.pose.aspect = c.aspect;
  o.pose.rotationDeg = c.rotationDeg;
  o.pose.shear = c.shear;
  o.pose.centre = c.centre;
  o.dotLevel = c.dotLevel;
  o.plateLevel = c.plateLevel;
  return o;
}

}  // namespace

// The area under each dot equals the dot's image area, and pixels far from any edge
// carry the levels exactly: the integration is by area, not by sampling.
TEST(Render, CoverageEqualsAreaAndLevels) {
  for (const AffineCase& c : kAffineCases) {
    SCOPED_TRACE(c.name);
    kcDotGridOptions o = kf_GridFor(c);
    kcDotGridTruth t;
    kcPelBuffer<double> grey;
    kcPelBuffer<unsigned char> img = kfRenderDotGrid(o, &t, &grey);
    kcMatrix<2> J = t.camera.homography().jacobian(kcVector<2>(0, 0));
    double r = 0.5 * o.diameter;
    double area = std::numbers::pi * r * r * std::fabs(J.determinant());
    double half = r * kf_MaxStretch(t.camera) + 1.5;
    int checked = 0;
    for (const kcDotTruth& d : t.dots) {
      if (!d.inside || (d.plate - t.markerPlate).length() < 2.0 * o.pitchX) continue;
      Moments m = kf_Moments(grey, d.image, half, o.plateLevel, o.dotLevel);
      EXPECT_NEAR(m.mass, area, 3e-5 * area) << "dot " << d.i << "," << d.j;
      // The dot's centre pixel and the pixel midway between two dots are uniform.
      EXPECT_EQ(img.pel(int(d.image.x()), int(d.image.y())), o.dotLevel);
      ++checked;
    }
    EXPECT_GT(checked, 50);
    kcVector<2> gap = t.camera.plateToImage(kcVector<2>(0.5 * o.pitchX, 0.5 * o.pitchY));
    EXPECT_EQ(grey.pel(int(gap.x()), int(gap.y())), o.plateLevel);
  }
}

// The intensity centroid of every isolated dot (8-bit image, affine pose) is its truth.
TEST(Render, DotCentroidsMatchTruth) {
  for (const AffineCase& c : kAffineCases) {
    SCOPED_TRACE(c.name);
    kcDotGridOptions o = kf_GridFor(c);
    kcDotGridTruth t;
    kcPelBuffer<unsigned char> img = kfRenderDotGrid(o, &t);
    double half = 0.5 * o.diameter * kf_MaxStretch(t.camera) + 1.5;
    double worst = 0.0;
    for (const kcDotTruth& d : t.dots) {
      if (!d.inside || (d.plate - t.markerPlate).length() < 2.0 * o.pitchX) continue;
      Moments m = kf_Moments(img, d.image, half, o.plateLevel, o.dotLevel);
      worst = std::max(worst, (m.centroid - d.image).length());
    }
    EXPECT_LT(worst, 0.01);
  }
}

// A straight edge at a known sub-pixel position gives the exact covered fraction, and a
// vertex pixel the exact mix of its four quadrants: the pixel convention is [i, i + 1).
TEST(Render, CheckerVertexPixelIsExactMix) {
  kcCheckerOptions o;
  o.tileX = o.tileY = 1.0;
  o.pose.scale = 20.0;
  o.pose.anchor = kcVector<2>(0.0, 0.0);
  o.pose.centre = kcVector<2>(100.3, 80.6);  // board corner; every vertex at fractions (0.3, 0.6)
  kcCheckerTruth t;
  kcPelBuffer<double> grey;
  kfRenderChecker(o, &t, &grey);
  double a = 0.3, b = 0.6, dk = o.darkLevel, lt = o.lightLevel;
  int n = 0;
  for (const kcVertexTruth& v : t.vertices) {
    if (!v.inside) continue;
    EXPECT_NEAR(v.image.x() - std::floor(v.image.x()), a, 1e-9);
    EXPECT_NEAR(v.image.y() - std::floor(v.image.y()), b, 1e-9);
    // Tile up-left of vertex (i, j) is tile (i, j): dark when i + j is even.
    bool ulDark = (v.i + v.j) % 2 == 0;
    double same = a * b + (1 - a) * (1 - b), other = 1.0 - same;
    double want = ulDark ? dk * same + lt * other : lt * same + dk * other;
    EXPECT_NEAR(grey.pel(int(v.image.x()), int(v.image.y())), want, 1e-9) << v.i << "," << v.j;
    // The pixel left of the vertex pixel straddles only the horizontal edge.
    double left = ulDark ? dk * b + lt * (1 - b) : lt * b + dk * (1 - b);
    EXPECT_NEAR(grey.pel(int(v.image.x()) - 1, int(v.image.y())), left, 1e-9);
    ++n;
  }
  EXPECT_EQ(n, int(t.vertices.size()));
}

// Under perspective and distortion every vertex still sits where the four tiles meet:
// points a little into each tile read that tile's level.
TEST(Render, CheckerVertexQuadrantsUnderPerspective) {
  struct Case {
    double rot, tiltX, tiltY, focal, k1;
    bool firstDark;
  } cases[] = {{0, 0, 0, 0, 0, true}, {23, 25, -15, 700, 0.08, true}, {-70, -20, 30, 900, -0.05, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rot);
    kcCheckerOptions o;
    o.pose.scale = 5.0;
    o.pose.rotationDeg = c.rot;
    o.pose.tiltXDeg = c.tiltX;
    o.pose.tiltYDeg = c.tiltY;
    o.pose.focal = c.focal;
    o.pose.k1 = c.k1;
    o.firstTileDark = c.firstDark;
    kcCheckerTruth t;
    kcPelBuffer<unsigned char> img = kfRenderChecker(o, &t);
    int n = 0;
    for (const kcVertexTruth& v : t.vertices) {
      if (!v.inside) continue;
      ++n;
      for (int q = 0; q < 4; ++q) {
        int di = q & 1, dj = q >> 1;  // tile (v.i + di, v.j + dj)
        kcVector<2> p = v.plate + kcVector<2>((di ? 0.3 : -0.3) * o.tileX, (dj ? 0.3 : -0.3) * o.tileY);
        kcVector<2> u = t.camera.plateToImage(p);
        bool dark = ((v.i + di + v.j + dj) % 2 == 0) == o.firstTileDark;
        EXPECT_EQ(img.pel(int(u.x()), int(u.y())), dark ? o.darkLevel : o.lightLevel)
            << "vertex " << v.i << "," << v.j << " quadrant " << q;
      }
    }
    EXPECT_GT(n, 20);
  }
}

// The fast path (analytic rows, uniform blocks) against the plain reference (dense point
// sampling with the exact camera map), on hard poses with marker, overlays and margins.
TEST(Render, FastPathMatchesReference) {
  kcDotGridOptions g;
  g.width = 80;
  g.height = 60;
  g.rows = 5;
  g.cols = 6;
  g.pose.scale = 1.4;
  g.pose.rotationDeg = 12;
  g.pose.tiltXDeg = 30;
  g.pose.tiltYDeg = -20;
  g.pose.focal = 100;
  g.pose.k1 = 0.1;
  g.pose.k2 = -0.02;
  g.markerAngleDeg = 45;  // an X between four dots
  kcCheckerOptions c;
  c.width = 80;
  c.height = 60;
  c.rows = 5;
  c.cols = 6;
  c.margin = 3.0;
  c.outsideLevel = 90;
  c.pose = g.pose;
  c.pose.scale = 1.0;
  c.overlays.push_back({{25.0, 22.0}, 20.0, 2.5, 30.0, 128.0});
  constexpr int N = 32;
  auto compare = [](const kcPelBuffer<double>& fast, const kcPelBuffer<double>& ref, double contrast) {
    double worst = 0.0, sum = 0.0;
    for (int j = 0; j < fast.height(); ++j)
      for (int i = 0; i < fast.width(); ++i) {
        double d = std::fabs(fast.pel(i, j) - ref.pel(i, j));
        worst = std::max(worst, d);
        sum += d;
      }
    std::printf("worst %g mean %g (contrast/N %g)\n", worst, sum / (fast.width() * fast.height()),
                contrast / N);
    // Point sampling on N x N misjudges an edge pixel by a fraction of 1 / N of its area.
    EXPECT_LT(worst, 0.5 * contrast / N);
    EXPECT_LT(sum / (fast.width() * fast.height()), 0.01 * contrast / N);
  };
  kcPelBuffer<double> fast, ref;
  kfRenderDotGrid(g, nullptr, &fast);
  g.quality.reference = N;
  kfRenderDotGrid(g, nullptr, &ref);
  compare(fast, ref, g.plateLevel - g.dotLevel);
  kfRenderChecker(c, nullptr, &fast);
  c.quality.reference = N;
  kfRenderChecker(c, nullptr, &ref);
  compare(fast, ref, c.lightLevel - c.outsideLevel);
}

TEST(Render, CameraMapsRoundTripWithJacobian) {
  kcRenderPose pose;
  pose.scale = 3.0;
  pose.rotationDeg = 31;
  pose.shear = 0.1;
  pose.tiltXDeg = 35;
  pose.tiltYDeg = 12;
  pose.focal = 500;
  pose.k1 = 0.12;
  pose.k2 = 0.03;
  kcRenderCamera cam(kfRenderPoseHomography(pose, {50, 40}, 640, 480), pose.k1, pose.k2, 640, 480);
  for (kcVector<2> u :
       {kcVector<2>(0.5, 0.5), kcVector<2>(320, 240), kcVector<2>(639.5, 17.25), kcVector<2>(100.1, 470)}) {
    kcVector<2> p;
    kcMatrix<2> J;
    ASSERT_TRUE(cam.imageToPlate(u, p, &J));
    EXPECT_LT((cam.plateToImage(p) - u).length(), 1e-9);
    const double h = 1e-4;
    for (int k = 0; k < 2; ++k) {
      kcVector<2> e = k == 0 ? kcVector<2>(h, 0) : kcVector<2>(0, h), pp, pm;
      cam.imageToPlate(u + e, pp);
      cam.imageToPlate(u - e, pm);
      kcVector<2> fd = (pp - pm) / (2 * h);
      EXPECT_LT((fd - J.column(k)).length(), 1e-6 * (1 + J.column(k).length()));
    }
  }
}

// Conventions of the pose parameters: anchor to centre, scale along the rotated x axis,
// clockwise rotation on screen, positive tiltX pushes the plate's lower part away.
TEST(Render, PoseParameterConventions) {
  kcRenderPose pose;
  pose.scale = 5.0;
  pose.rotationDeg = 90.0;
  pose.centre = kcVector<2>(100.0, 50.0);
  kcRenderHomography h = kfRenderPoseHomography(pose, {7.0, 3.0}, 640, 480);
  kcVector<2> a = h.mapPoint({7.0, 3.0}), b = h.mapPoint({8.0, 3.0});
  EXPECT_LT((a - kcVector<2>(100.0, 50.0)).length(), 1e-12);
  EXPECT_LT((b - a - kcVector<2>(0.0, 5.0)).length(), 1e-12);  // plate x turns to image +y
  EXPECT_LT((h.mapPoint({0, 0}) - kfRenderPoseHomography(pose, {0, 0}, 640, 480).mapPoint({-7, -3})).length(),
            1e-9);

  kcRenderPose tilt;
  tilt.tiltXDeg = 30.0;
  tilt.focal = 400.0;
  kcRenderHomography ht = kfRenderPoseHomography(tilt, {0, 0}, 640, 480);
  double up = (ht.mapPoint({1, -20}) - ht.mapPoint({0, -20})).x();
  double down = (ht.mapPoint({1, 20}) - ht.mapPoint({0, 20})).x();
  EXPECT_GT(up, down);
  EXPECT_GT(ht.w({0, 20}), ht.w({0, -20}));
  // Orthographic tilt only foreshortens: cos(30 deg) along y.
  tilt.focal = 0.0;
  ht = kfRenderPoseHomography(tilt, {0, 0}, 640, 480);
  EXPECT_TRUE(ht.isAffine());
  EXPECT_NEAR((ht.mapPoint({0, 1}) - ht.mapPoint({0, 0})).y(), tilt.scale * std::cos(std::numbers::pi / 6),
              1e-12);

  kcRenderHomography given({2, 0, 10, 0, 2, 20, 0, 0, 1});
  pose.homography = given;
  EXPECT_EQ(kfRenderPoseHomography(pose, {}, 640, 480).elements(), given.elements());
  kcRenderHomography prod = given * given.inverse();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(prod.element(r, c), r == c ? 1.0 : 0.0, 1e-12);
}

// Partial views: inside flags agree with the image of each dot's extent, and cut dots are
// reported (flagged) rather than dropped.
TEST(Render, InsideFlagsForPartialViews) {
  kcDotGridOptions o;
  o.pose.scale = 4.0;
  o.pose.centre = kcVector<2>(600.3, 440.7);  // grid centre near the lower right corner
  kcDotGridTruth t;
  kfRenderDotGrid(o, &t);
  double r = 0.5 * o.diameter * o.pose.scale;
  int in = 0, out = 0;
  for (const kcDotTruth& d : t.dots) {
    bool want = d.image.x() - r >= 0 && d.image.x() + r <= o.width && d.image.y() - r >= 0 &&
                d.image.y() + r <= o.height;
    EXPECT_EQ(d.inside, want) << d.i << "," << d.j;
    (d.inside ? in : out)++;
  }
  EXPECT_GT(in, 10);
  EXPECT_GT(out, 10);

  kcCheckerOptions c;
  c.rows = 20;
  c.cols = 30;
  c.pose.scale = 6.0;                         // board 1800 x 1200 pixels in a 640 x 480 image
  c.pose.centre = kcVector<2>(320.5, 240.5);  // no block edge on the image border
  kcCheckerTruth ct;
  kcPelBuffer<unsigned char> img = kfRenderChecker(c, &ct);
  EXPECT_EQ(ct.vertices.size(), std::size_t(19 * 29));
  int inside = 0;
  for (const kcVertexTruth& v : ct.vertices) {
    double x0 = v.image.x() - c.tileX * c.pose.scale, x1 = v.image.x() + c.tileX * c.pose.scale;
    double y0 = v.image.y() - c.tileY * c.pose.scale, y1 = v.image.y() + c.tileY * c.pose.scale;
    EXPECT_EQ(v.inside, x0 >= 0 && x1 <= c.width && y0 >= 0 && y1 <= c.height) << v.i << "," << v.j;
    inside += v.inside;
  }
  EXPECT_GT(inside, 20);
}

// The marker: its truth is the centre of the chosen cell; a "+" between four dots keeps
// them, an X over them drops those it would touch; the bars are long and thin.
TEST(Render, MarkerGeometryAndDroppedDots) {
  kcDotGridOptions o;
  o.pose.scale = 4.0;
  o.markerCellX = 3;
  o.markerCellY = 2;
  kcDotGridTruth t;
  kcPelBuffer<unsigned char> img = kfRenderDotGrid(o, &t);
  ASSERT_TRUE(t.hasMarker);
  EXPECT_EQ(t.markerCellX, 3);
  EXPECT_EQ(t.markerCellY, 2);
  EXPECT_LT((t.markerPlate - kcVector<2>(35.0, 25.0)).length(), 1e-12);
  EXPECT_LT((t.markerImage - t.camera.plateToImage(t.markerPlate)).length(), 1e-12);
  EXPECT_TRUE(t.markerInside);
  // The dots beside the bars (closer than half the gap between dots) are left out, and only
  // those: a dot two cells away from the marker's lines stays.
  EXPECT_LT(t.dots.size(), std::size_t(o.rows * o.cols));
  for (const kcDotTruth& d : t.dots) {
    const double dx = std::fabs(d.plate.x() - t.markerPlate.x()),
                 dy = std::fabs(d.plate.y() - t.markerPlate.y());
    // Beside a bar: half a pitch off one of the marker's lines, within the bars' reach.
    const bool besideBar = std::min(dx, dy) < 0.6 * o.pitchX && std::max(dx, dy) < 1.4 * o.pitchX;
    EXPECT_FALSE(besideBar) << d.i << "," << d.j;
  }
  // One bar through the centre and the crossing bar broken around it, so that the three
  // are separate blobs whose axes meet at the cell centre.
  ASSERT_EQ(t.markerBars.size(), 3u);
  for (const kcRenderBar& b : t.markerBars) {
    EXPECT_GE(b.length, 1.75 * o.diameter);
    EXPECT_LT(b.width / b.length, 0.4);
  }
  EXPECT_NEAR(t.markerBars[1].angleDeg - t.markerBars[0].angleDeg, 90.0, 1e-12);
  EXPECT_NEAR(t.markerBars[1].centre.x(), t.markerPlate.x(), 1e-12);
  EXPECT_NEAR(t.markerBars[2].centre.x(), t.markerPlate.x(), 1e-12);
  EXPECT_EQ(img.pel(int(t.markerImage.x()), int(t.markerImage.y())), o.dotLevel);
  // On the crossing bar's axis, in the gap beside the first bar: light.
  double w = t.markerBars[0].width;
  kcVector<2> gap = t.camera.plateToImage(t.markerPlate + kcVector<2>(0, w));
  EXPECT_EQ(img.pel(int(gap.x()), int(gap.y())), o.plateLevel);
  // Near a bar's end, on its axis, it is dark; just beyond it, light.
  kcVector<2> end = t.camera.plateToImage(t.markerPlate + kcVector<2>(0.5 * t.markerBars[0].length - 0.4, 0));
  kcVector<2> past =
      t.camera.plateToImage(t.markerPlate + kcVector<2>(0.5 * t.markerBars[0].length + 0.4, 0));
  EXPECT_EQ(img.pel(int(end.x()), int(end.y())), o.dotLevel);
  EXPECT_EQ(img.pel(int(past.x()), int(past.y())), o.plateLevel);

  o.markerAngleDeg = 45.0;
  kfRenderDotGrid(o, &t);
  EXPECT_LE(t.dots.size(), std::size_t(o.rows * o.cols - 4));
  for (const kcDotTruth& d : t.dots)
    EXPECT_FALSE((d.i == 3 || d.i == 4) && (d.j == 2 || d.j == 3)) << d.i << "," << d.j;

  o.marker = false;
  kfRenderDotGrid(o, &t);
  EXPECT_FALSE(t.hasMarker);
  EXPECT_EQ(t.dots.size(), std::size_t(o.rows * o.cols));
}

// Noise: reproducible with its seed, the documented Box-Muller over raw mt19937 draws,
// and of the requested strength.
TEST(Render, NoiseIsSeededAndDocumented) {
  kcCheckerOptions o;
  o.degrade.noiseSigma = 4.0;
  o.degrade.seed = 1234;
  kcPelBuffer<double> clean, n1, n2, n3;
  kcRenderDegrade none;
  kcCheckerOptions oc = o;
  oc.degrade = none;
  kfRenderChecker(oc, nullptr, &clean);
  kcPelBuffer<unsigned char> a = kfRenderChecker(o, nullptr, &n1);
  kcPelBuffer<unsigned char> b = kfRenderChecker(o, nullptr, &n2);
  o.degrade.seed = 1235;
  kcPelBuffer<unsigned char> c = kfRenderChecker(o, nullptr, &n3);
  int differ = 0;
  double sum = 0.0, sum2 = 0.0;
  for (int j = 0; j < a.height(); ++j)
    for (int i = 0; i < a.width(); ++i) {
      ASSERT_EQ(a.pel(i, j), b.pel(i, j));
      differ += a.pel(i, j) != c.pel(i, j);
      double z = n1.pel(i, j) - clean.pel(i, j);
      sum += z;
      sum2 += z * z;
    }
  double n = double(a.width()) * a.height();
  EXPECT_GT(differ, n / 2);
  EXPECT_NEAR(sum / n, 0.0, 0.05);
  EXPECT_NEAR(std::sqrt(sum2 / n), 4.0, 0.04);

  std::mt19937 gen(1234);
  double u1 = (double(gen()) + 1.0) / 4294967296.0, u2 = double(gen()) / 4294967296.0;
  double rad = std::sqrt(-2.0 * std::log(u1)), ang = 2.0 * std::numbers::pi * u2;
  EXPECT_NEAR(n1.pel(0, 0) - clean.pel(0, 0), 4.0 * rad * std::cos(ang), 1e-9);
  EXPECT_NEAR(n1.pel(1, 0) - clean.pel(1, 0), 4.0 * rad * std::sin(ang), 1e-9);
}

// Illumination multiplies the clean image by the documented factor; blur spreads an edge
// by its sigma and keeps the edge where it was.
TEST(Render, IlluminationAndBlur) {
  kcCheckerOptions o;
  o.rows = o.cols = 2;
  o.tileX = o.tileY = 100.0;
  o.pose.scale = 1.0;
  o.pose.anchor = kcVector<2>(0.0, 0.0);
  o.pose.centre = kcVector<2>(100.25, 50.0);  // a vertical edge at x = 200.25 over rows 50..150
  kcPelBuffer<double> clean, lit, blurred;
  kfRenderChecker(o, nullptr, &clean);
  o.degrade.gradient = kcVector<2>(0.2, -0.1);
  o.degrade.vignetting = 0.3;
  kfRenderChecker(o, nullptr, &lit);
  double W = o.width, H = o.height, R2 = 0.25 * (W * W + H * H);
  for (auto [i, j] : {std::pair{0, 0}, {639, 479}, {320, 10}, {201, 100}}) {
    double x = i + 0.5 - W / 2, y = j + 0.5 - H / 2;
    double f = (1 + 0.2 * x / W - 0.1 * y / H) * (1 - 0.3 * (x * x + y * y) / R2);
    EXPECT_NEAR(lit.pel(i, j), clean.pel(i, j) * f, 1e-9);
  }
  o.degrade = kcRenderDegrade();
  o.degrade.blurSigma = 2.0;
  kfRenderChecker(o, nullptr, &blurred);
  // Spread of the edge: second moment of the row's derivative around the edge.
  double m0 = 0.0, m1 = 0.0, m2 = 0.0;
  for (int i = 180; i < 220; ++i) {
    double d = blurred.pel(i + 1, 100) - blurred.pel(i, 100);
    double x = i + 1.0;  // between the centres of pixels i and i + 1
    m0 += d;
    m1 += d * x;
    m2 += d * x * x;
  }
  double mean = m1 / m0, var = m2 / m0 - mean * mean;
  EXPECT_NEAR(mean, 200.25, 0.01);
  // The unblurred edge at fraction 0.25 of pixel 200 steps by 0.75 and 0.25 of the
  // contrast: spread 0.75 * 0.25; the blur adds sigma^2.
  EXPECT_NEAR(var, 4.0 + 0.1875, 0.01);
}

// The fiducial helper: B's axis runs through the junction, A's middle sits `offset` of
// its length before it, and the two bars render as separate shapes.
TEST(Render, FiducialBarsMeetAsSpecified) {
  kcFiducialLayout f;
  f.junction = kcVector<2>(45.0, 35.0);
  f.angleDeg = 20.0;
  f.angleBetweenDeg = 80.0;
  f.level = 128.0;
  std::vector<kcRenderBar> bars = kfFiducialBars(f);
  ASSERT_EQ(bars.size(), 2u);
  kcVector<2> ua = kcVector<2>::polar(1.0, 20.0 * std::numbers::pi / 180.0);
  kcVector<2> ub = kcVector<2>::polar(1.0, 100.0 * std::numbers::pi / 180.0);
  EXPECT_LT((bars[0].centre + ua * (0.25 * f.lengthA) - f.junction).length(), 1e-12);
  EXPECT_NEAR((bars[1].centre - f.junction).cross(ub), 0.0, 1e-12);
  EXPECT_NEAR((bars[1].centre - f.junction).dot(ub), f.gap + 0.5 * f.lengthB, 1e-12);

  kcCheckerOptions o;
  o.overlays = bars;
  kcCheckerTruth t;
  kcPelBuffer<unsigned char> img = kfRenderChecker(o, &t);
  kcVector<2> j = t.camera.plateToImage(f.junction);
  kcVector<2> onA = t.camera.plateToImage(f.junction - ua * 0.5);
  kcVector<2> gap = t.camera.plateToImage(f.junction + ub * (0.5 * f.gap + 0.25 * f.width));
  kcVector<2> onB = t.camera.plateToImage(f.junction + ub * (f.gap + 1.0));
  EXPECT_EQ(img.pel(int(j.x()), int(j.y())), 128);
  EXPECT_EQ(img.pel(int(onA.x()), int(onA.y())), 128);
  EXPECT_EQ(img.pel(int(onB.x()), int(onB.y())), 128);
  EXPECT_NE(img.pel(int(gap.x()), int(gap.y())), 128);
}

TEST(Render, BadOptionsAreRejected) {
  std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"dot as wide as the pitch",
       [] {
         kcDotGridOptions o;
         o.diameter = 10.0;
         kfRenderDotGrid(o);
       }},
      {"zero width",
       [] {
         kcDotGridOptions o;
         o.width = 0;
         kfRenderDotGrid(o);
       }},
      {"marker cell off the grid",
       [] {
         kcDotGridOptions o;
         o.markerCellX = 11;
         kfRenderDotGrid(o);
       }},
      {"marker on one row",
       [] {
         kcDotGridOptions o;
         o.rows = 1;
         kfRenderDotGrid(o);
       }},
      {"level above 255",
       [] {
         kcDotGridOptions o;
         o.dotLevel = 300;
         kfRenderDotGrid(o);
       }},
      {"negative blur",
       [] {
         kcCheckerOptions o;
         o.degrade.blurSigma = -1;
         kfRenderChecker(o);
       }},
      {"tilt of 90 degrees",
       [] {
         kcCheckerOptions o;
         o.pose.tiltXDeg = 90;
         kfRenderChecker(o);
       }},
      {"folding distortion",
       [] {
         kcCheckerOptions o;
         o.pose.k1 = -0.5;
         kfRenderChecker(o);
       }},
      {"singular homography",
       [] {
         kcCheckerOptions o;
         o.pose.homography = kcRenderHomography({1, 2, 0, 2, 4, 0, 0, 0, 1});
         kfRenderChecker(o);
       }},
      {"zero tile",
       [] {
         kcCheckerOptions o;
         o.tileY = 0;
         kfRenderChecker(o);
       }},
      {"flat overlay",
       [] {
         kcCheckerOptions o;
         o.overlays.push_back({{0, 0}, 5, 0, 0, 0});
         kfRenderChecker(o);
       }},
  };
  for (auto& [name, run] : cases) EXPECT_THROW(run(), kcBadArgument) << name;
}

TEST(Render, TruthJsonIsWellFormed) {
  using nlohmann::json;
  kcDotGridOptions o;
  o.pose.rotationDeg = 5;
  o.pose.k1 = 0.05;
  kcDotGridTruth t;
  kfRenderDotGrid(o, &t);
  const json j = json::parse(kfRenderTruthJson(t));
  EXPECT_EQ(j["version"], kcJsonFormatVersion);
  EXPECT_EQ(j["kind"], "dotgrid");
  EXPECT_EQ(j["width"], 640);
  EXPECT_EQ(j["camera"]["homography"].size(), 3u);
  EXPECT_DOUBLE_EQ(j["camera"]["homography"][1][2].get<double>(), t.camera.homography().element(1, 2));
  EXPECT_DOUBLE_EQ(j["camera"]["k1"].get<double>(), 0.05);
  EXPECT_EQ(j["grid"]["pitch"][0], 10.0);
  EXPECT_TRUE(j["marker"]["present"].get<bool>());
  EXPECT_EQ(j["marker"]["cell"][0], t.markerCellX);
  EXPECT_EQ(j["marker"]["bars"].size(), 3u);
  ASSERT_EQ(j["dots"].size(), t.dots.size());
  const json& d = j["dots"][17];
  EXPECT_EQ(d["index"][0], t.dots[17].i);
  EXPECT_EQ(d["index"][1], t.dots[17].j);
  EXPECT_EQ(d["image"][0].get<double>(), t.dots[17].image.x());  // round-trip digits: exact
  EXPECT_EQ(d["image"][1].get<double>(), t.dots[17].image.y());
  EXPECT_EQ(d["inside"].get<bool>(), t.dots[17].inside);

  kcCheckerOptions c;
  kcCheckerTruth ct;
  kfRenderChecker(c, &ct);
  const json k = json::parse(kfRenderTruthJson(ct));
  EXPECT_EQ(k["kind"], "checkerboard");
  EXPECT_EQ(k["board"]["rows"], c.rows);
  ASSERT_EQ(k["vertices"].size(), ct.vertices.size());
  EXPECT_EQ(k["vertices"][5]["plate"][0].get<double>(), ct.vertices[5].plate.x());
}

TEST(Render, JsonTextIsValidForNonFiniteNumbersAndStrayBytes) {
  const kcJson j = {{"nan", std::nan("")}, {"inf", -HUGE_VAL}, {"text", "a\"b\\\n\x01\xff"}};
  const auto back = nlohmann::json::parse(kfJsonText(j));
  EXPECT_TRUE(back["nan"].is_null());
  EXPECT_TRUE(back["inf"].is_null());
  EXPECT_EQ(back["text"], "a\"b\\\n\x01\xEF\xBF\xBD");
}
