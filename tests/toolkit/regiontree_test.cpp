#include "toolkit/std/regiontree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "toolkit/std/exception.h"
#include "toolkit/std/polyline.h"

namespace {

using Image = kcPelBuffer<std::uint8_t>;

// Exact brute force on outlines whose vertices are multiples of 1/8 pixel, in integer
// eighths, so that every on-the-boundary decision is exact.
struct Pt {
  std::int64_t x, y;
};

std::int64_t cross(Pt a, Pt b, Pt c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); }

bool onEdge(Pt a, Pt b, Pt p) {
  return cross(a, b, p) == 0 && std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) &&
         std::min(a.y, b.y) <= p.y && p.y <= std::max(a.y, b.y);
}

bool onBoundary(const std::vector<Pt>& poly, Pt p) {
  for (std::size_t i = 0; i < poly.size(); ++i)
    if (onEdge(poly[i], poly[(i + 1) % poly.size()], p)) return true;
  return false;
}

// Non-zero winding number of p (not on the boundary).
bool insideWinding(const std::vector<Pt>& poly, Pt p) {
  int wn = 0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const Pt a = poly[i], b = poly[(i + 1) % poly.size()];
    if (a.y <= p.y) {
      if (b.y > p.y && cross(a, b, p) > 0) ++wn;
    } else if (b.y <= p.y && cross(a, b, p) < 0) {
      --wn;
    }
  }
  return wn != 0;
}

// Whether segment a-b meets the half-open box [x0, x1) x [y0, y1): the parameter
// intervals of the three constraints intersected, with rational ends n / d (d > 0)
// compared exactly.
bool segmentMeetsBox(Pt a, Pt b, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1) {
  struct End {
    std::int64_t n, d;
    bool open;
  };
  auto less = [](const End& u, const End& v) { return u.n * v.d < v.n * u.d; };
  auto equal = [](const End& u, const End& v) { return u.n * v.d == v.n * u.d; };
  End lo{0, 1, false}, hi{1, 1, false};
  auto raise = [&](End c) {
    if (less(lo, c))
      lo = c;
    else if (equal(lo, c))
      lo.open = lo.open || c.open;
  };
  auto lower = [&](End c) {
    if (less(c, hi))
      hi = c;
    else if (equal(c, hi))
      hi.open = hi.open || c.open;
  };
  auto axis = [&](std::int64_t p, std::int64_t q, std::int64_t l, std::int64_t h) {  // l <= p + t (q - p) < h
    const std::int64_t d = q - p;
    if (d == 0) return l <= p && p < h;
    if (d > 0) {
      raise({l - p, d, false});
      lower({h - p, d, true});
    } else {
      lower({p - l, -d, false});
      raise({p - h, -d, true});
    }
    return true;
  };
  if (!axis(a.x, b.x, x0, x1) || !axis(a.y, b.y, y0, y1)) return false;
  return less(lo, hi) || (equal(lo, hi) && !lo.open && !hi.open);
}

// What each fill mode sets at pixel (i, j), sampling at (i, j) + (sx, sy) / 8.
bool expected(const std::vector<Pt>& poly, int mode, int i, int j, int sx, int sy) {
  if (mode == kcRegionTree::eTouched) {
    const Pt corner{8 * i, 8 * j};
    if (onBoundary(poly, corner) || insideWinding(poly, corner)) return true;
    for (std::size_t k = 0; k < poly.size(); ++k)
      if (segmentMeetsBox(poly[k], poly[(k + 1) % poly.size()], 8 * i, 8 * i + 8, 8 * j, 8 * j + 8))
        return true;
    return false;
  }
  const Pt s{8 * i + sx, 8 * j + sy};
  if (onBoundary(poly, s)) return mode == kcRegionTree::eSampleInsideOrOn;
  return insideWinding(poly, s);
}

kcPolyline toPolyline(const std::vector<Pt>& poly) {
  std::vector<kcVector<2>> v;
  for (const Pt& p : poly) v.push_back({p.x / 8.0, p.y / 8.0});
  return kcPolyline(v, true);
}

}  // namespace

// Scanline rasterisation against brute force over every pixel of a window into a larger
// root: random outlines (self-crossing ones, convex hulls, shapes on the half-pixel grid
// whose edges run through pixel centres and along pixel borders, and degenerate ones),
// reaching outside the window on every side, in all three fill modes and two samplings.
// Pixels outside the window stay as they were; the count returned is the pixels set.
TEST(RegionTree, MatchesBruteForceOnRandomOutlines) {
  const unsigned seed = 7;
  std::mt19937 rng(seed);
  Image root(40, 34);
  root.offset(-6, -5);
  Image dst = root;
  dst.window(1, 2, 23, 19);  // columns 1 .. 23, rows 2 .. 20
  for (int trial = 0; trial < 400; ++trial) {
    const int kind = trial % 5;
    // Vertices in eighths over [-3, 27] x [-2, 24] pixels; the coarser grids make ties.
    const int step = kind == 2 ? 4 : kind == 3 ? 8 : 1;
    std::uniform_int_distribution<int> gx(-24 / step, 216 / step), gy(-16 / step, 192 / step);
    std::vector<Pt> poly;
    const int n = kind == 4 ? 1 + trial / 5 % 3 : 3 + int(rng() % 7);  // kind 4: a point, a segment, a sliver
    for (int k = 0; k < n; ++k) poly.push_back({std::int64_t(gx(rng)) * step, std::int64_t(gy(rng)) * step});
    if (kind == 1) {
      std::vector<kcVector<2>> pts;
      for (const Pt& p : poly) pts.push_back({double(p.x), double(p.y)});
      poly.clear();
      for (const auto& p : kfConvexHull(pts)) poly.push_back({std::int64_t(p.x()), std::int64_t(p.y())});
    }
    const kcRegionTree region(toPolyline(poly));
    for (int mode = 0; mode <= 2; ++mode)
      for (const auto& [sx, sy] : {std::pair{4, 4}, std::pair{0, 6}}) {
        if (mode == 2 && sx != 4) continue;  // the touched mode does not sample
        kfPelSet(root, std::uint8_t(7));
        const long count = region.rasterize(dst, 200, mode, kcRasterSamplingParams(sx / 8.0, sy / 8.0));
        long want = 0;
        for (int j = root.offsetY(); j < root.offsetY() + root.height(); ++j)
          for (int i = root.offsetX(); i < root.offsetX() + root.width(); ++i) {
            const bool inWindow = dst.window().contains(i, j);
            const bool set = inWindow && expected(poly, mode, i, j, sx, sy);
            want += set;
            ASSERT_EQ(root.pel(i, j), set ? 200 : 7)
                << "seed " << seed << " trial " << trial << " mode " << mode << " sample " << sx << "," << sy
                << " pixel " << i << "," << j;
          }
        ASSERT_EQ(count, want) << "trial " << trial << " mode " << mode;
      }
  }
}

// The corner mask's need: for the convex hull of arbitrary (not grid) points, the
// touched pixels include floor(p) of every point and of the hull's outline, and none
// lies outside the pixel rectangle that bounds those pixels.
TEST(RegionTree, TouchedCoversThePixelOfEveryHullPoint) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(3.0, 57.0);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<kcVector<2>> pts;
    for (int k = 0; k < 3 + trial % 20; ++k) pts.push_back({u(rng), u(rng)});
    const kcPolyline hull(kfConvexHull(pts), true);
    Image mask(64, 64);
    kfPelSet(mask, std::uint8_t(0));
    kcRegionTree(hull).rasterize(mask, 255, kcRegionTree::eTouched);
    kcPelRect bound;
    for (const auto& p : pts)
      bound = bound.unite(kcPelRect(int(std::floor(p.x())), int(std::floor(p.y())), 1, 1));
    for (const auto& p : pts)
      ASSERT_EQ(mask.pel(int(std::floor(p.x())), int(std::floor(p.y()))), 255) << trial;
    for (std::size_t k = 0; k < hull.size(); ++k)
      for (double t = 0.0; t <= 1.0; t += 1.0 / 64) {
        const kcVector<2> p = hull.vertex(k) + t * (hull.vertex((k + 1) % hull.size()) - hull.vertex(k));
        ASSERT_EQ(mask.pel(int(std::floor(p.x())), int(std::floor(p.y()))), 255) << trial;
      }
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x)
        ASSERT_TRUE(!mask.pel(x, y) || bound.contains(x, y)) << trial << " pixel " << x << "," << y;
  }
}

TEST(RegionTree, ModesOnASquareAndBadInput) {
  // The square [2, 5] x [1, 3]: its centres strictly inside are columns 2..4 of rows 1..2;
  // touched, the pixel columns 2..5 of rows 1..3 (x = 5 and y = 3 lie in pixels 5 and 3).
  const kcRegionTree square(kcPolyline({{2, 1}, {5, 1}, {5, 3}, {2, 3}}, true));
  Image img(8, 6);
  const struct {
    int mode;
    int x0, x1, y0, y1;  // the set pixels
  } cases[] = {{kcRegionTree::eSampleInside, 2, 4, 1, 2},
               {kcRegionTree::eSampleInsideOrOn, 2, 4, 1, 2},
               {kcRegionTree::eTouched, 2, 5, 1, 3}};
  for (const auto& c : cases) {
    kfPelSet(img, std::uint8_t(0));
    EXPECT_EQ(square.rasterize(img, 9, c.mode), long(c.x1 - c.x0 + 1) * (c.y1 - c.y0 + 1)) << c.mode;
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x)
        EXPECT_EQ(img.pel(x, y), (x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1) ? 9 : 0) << c.mode;
  }
  // A point on a pixel centre: only the closed sampling and the touched mode take it.
  const kcRegionTree point(kcPolyline({{3.5, 2.5}}, true));
  EXPECT_EQ(point.rasterize(img, 1, kcRegionTree::eSampleInside), 0);
  EXPECT_EQ(point.rasterize(img, 1, kcRegionTree::eSampleInsideOrOn), 1);
  EXPECT_EQ(point.rasterize(img, 1, kcRegionTree::eTouched), 1);
  EXPECT_TRUE(kcRegionTree().isEmpty());
  EXPECT_EQ(kcRegionTree(kcPolyline({}, true)).rasterize(img, 1, kcRegionTree::eTouched), 0);
  // Far-away outlines are clipped, not converted out of range.
  EXPECT_EQ(kcRegionTree(kcPolyline({{-1e90, -1e90}, {1e90, -1e90}, {0, 1e90}}, true))
                .rasterize(img, 3, kcRegionTree::eTouched),
            48);

  EXPECT_THROW(kcRegionTree(kcPolyline({{0, 0}, {1, 0}, {1, 1}}, false)), kcBadArgument);
  EXPECT_THROW(kcRegionTree(kcPolyline({{0, 0}, {NAN, 0}, {1, 1}}, true)), kcBadArgument);
  EXPECT_THROW(kcRegionTree(kcPolyline({{0, 0}, {std::numeric_limits<double>::infinity(), 0}, {1, 1}}, true)),
               kcBadArgument);
  EXPECT_THROW(square.rasterize(img, 1, 3), kcBadArgument);
  EXPECT_THROW(square.rasterize(Image(), 1, kcRegionTree::eTouched), kcPel::UnboundWindow);
  EXPECT_THROW(kcRasterSamplingParams(1.0, 0.5), kcBadArgument);
  EXPECT_THROW(kcRasterSamplingParams(0.5, -0.1), kcBadArgument);
}
