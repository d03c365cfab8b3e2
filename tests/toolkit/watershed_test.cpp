#include "toolkit/wshd/watershed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

// The parameters the checker segmentation runs with.
kcWatershedRunParams fCheckerParams() {
  kcWatershedRunParams p(50, 5.0, 9.0, false, false);
  p.minPels(16);
  p.levelMergeThresh(3.0);
  p.distMergeThresh(0.0);
  return p;
}

kcPelBuffer<std::uint8_t> fBlank(int w, int h) {
  kcPelBuffer<std::uint8_t> img(w, h);
  kfPelSet(img, std::uint8_t(255));
  return img;
}

void fBox(kcPelBuffer<std::uint8_t>& img, int x0, int y0, int x1, int y1) {  // outline, inclusive
  for (int x = x0; x <= x1; ++x) img.pel(x, y0, 0), img.pel(x, y1, 0);
  for (int y = y0; y <= y1; ++y) img.pel(x0, y, 0), img.pel(x1, y, 0);
}

// Regions of different labels must never touch, not even at a corner.
int fTouchingPairs(const kcPelBuffer<std::uint32_t>& lab) {
  int bad = 0;
  for (int y = 0; y < lab.height(); ++y)
    for (int x = 0; x < lab.width(); ++x) {
      std::uint32_t a = lab.rowPointer(y)[x];
      if (a < 2) continue;
      for (int dy = 0; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (dy == 0 && dx <= 0) continue;
          int qx = x + dx, qy = y + dy;
          if (qx < 0 || qx >= lab.width() || qy >= lab.height()) continue;
          std::uint32_t b = lab.rowPointer(qy)[qx];
          bad += b >= 2 && b != a;
        }
    }
  return bad;
}

std::set<std::uint32_t> fRegionLabels(const kcPelBuffer<std::uint32_t>& lab) {
  std::set<std::uint32_t> s;
  for (int y = 0; y < lab.height(); ++y)
    for (int x = 0; x < lab.width(); ++x)
      if (lab.rowPointer(y)[x] >= 2) s.insert(lab.rowPointer(y)[x]);
  return s;
}

}  // namespace

// The two-pass distance transform against brute force, on windows of a larger image.
TEST(Watershed, EdgeDistanceMatchesBruteForce) {
  const unsigned seed = 99;
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 24; ++trial) {
    int w = 1 + int(rng() % 30), h = 1 + int(rng() % 30);
    double density = trial % 6 == 0 ? 0.0 : (trial % 6) * 0.03;
    bool border = trial % 2 == 1;
    kcPelBuffer<std::uint8_t> root(w + 4, h + 3);
    std::bernoulli_distribution edge(density);
    for (int y = 0; y < h + 3; ++y)
      for (int x = 0; x < w + 4; ++x)
        root.pel(x, y, edge(rng) ? std::uint8_t(rng() % 40) : std::uint8_t(200));
    kcPelBuffer<std::uint8_t> img = root;
    img.window(3, 1, w, h);
    kcPelBuffer<std::uint32_t> d =
        kf_EdgeDistanceSquared(img, kcWatershedRunParams(50, 0.0, 9.0, border, false));
    ASSERT_EQ(d.width(), w);
    EXPECT_EQ(d.offsetX(), 3);
    EXPECT_EQ(d.offsetY(), 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint64_t best = 0xFFFFFFFFu;
        if (border)
          best =
              std::uint64_t(std::min({x + 1, w - x, y + 1, h - y})) * std::min({x + 1, w - x, y + 1, h - y});
        for (int j = 0; j < h; ++j)
          for (int i = 0; i < w; ++i)
            if (img.pel(3 + i, 1 + j) <= 50)
              best = std::min<std::uint64_t>(best, std::uint64_t((i - x) * (i - x) + (j - y) * (j - y)));
        ASSERT_EQ(d.pel(3 + x, 1 + y), best)
            << "trial " << trial << " seed " << seed << " at " << x << "," << y;
      }
  }
}

// A 6 x 6 grid of cells, slightly rotated (so 1-pixel lines step diagonally), lines 1 or
// 2 pixels wide with gaps of 1 and 2 pixels: every cell becomes exactly one region. The
// second case adds what edge detectors leave on real plates: holes where the lines
// cross, and stray edge pels inside the cells.
TEST(Watershed, GridCellsWithGappyLinesBecomeOneRegionEach) {
  struct Case {
    double vertexHole;  // radius of the hole cut at every crossing (0 = none)
    double speckle;     // fraction of pels turned into stray edge pels
    double strayTol;    // fraction of a cell's inner pels that may go to another region (a
                        // stray edge pel touching a line beside a hole can cut off a corner
                        // pocket that the neighbour then floods)
  };
  const Case cases[] = {{0.0, 0.0, 0.0}, {3.0, 0.02, 0.03}};
  const int W = 170, H = 170;
  const double cell = 24.0, theta = 8.0 * 3.141592653589793 / 180.0;
  const double c = std::cos(theta), s = std::sin(theta);
  const kcVector<2> mid(W / 2.0, H / 2.0);
  auto toGrid = [&](kcVector<2> p) {  // image point -> grid coordinates (0 .. 6 cell)
    kcVector<2> d = p - mid;
    return kcVector<2>(c * d.x() + s * d.y() + 3 * cell, -s * d.x() + c * d.y() + 3 * cell);
  };
  auto toImage = [&](kcVector<2> g) {
    kcVector<2> d = g - kcVector<2>(3 * cell, 3 * cell);
    return mid + kcVector<2>(c * d.x() - s * d.y(), s * d.x() + c * d.y());
  };
  // Gaps: (vertical line?, line index, start along the line, length).
  struct Gap {
    bool vertical;
    int index;
    double from, length;
  };
  const Gap gaps[] = {{true, 2, 3 * cell + 9, 1.0},  {true, 4, 1 * cell + 11, 2.0},
                      {false, 3, 2 * cell + 6, 2.0}, {false, 1, 4 * cell + 14, 1.0},
                      {true, 3, 5 * cell + 3, 2.0},  {false, 5, 0 * cell + 12, 1.5}};
  const unsigned seed = 5;
  for (std::size_t ci = 0; ci < std::size(cases); ++ci) {
    const Case& cs = cases[ci];
    std::mt19937 rng(seed);
    std::bernoulli_distribution speck(cs.speckle);
    kcPelBuffer<std::uint8_t> img = fBlank(W, H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        kcVector<2> g = toGrid({x + 0.5, y + 0.5});
        for (int vert = 0; vert < 2; ++vert) {
          double across = vert ? g.x() : g.y(), along = vert ? g.y() : g.x();
          int k = int(std::lround(across / cell));
          if (k < 0 || k > 6) continue;
          double half = (k % 2 ? 1.0 : 2.0) * 0.5;  // alternate line widths 2 and 1
          if (std::fabs(across - k * cell) > half || along < -half || along > 6 * cell + half) continue;
          bool inGap = false;
          for (const Gap& gp : gaps)
            inGap |=
                gp.vertical == bool(vert) && gp.index == k && along >= gp.from && along < gp.from + gp.length;
          if (!inGap) img.pel(x, y, 0);
        }
        kcVector<2> off(g.x() - cell * std::round(g.x() / cell), g.y() - cell * std::round(g.y() / cell));
        if (off.length() < cs.vertexHole) img.pel(x, y, 255);
        if (speck(rng)) img.pel(x, y, 0);
      }
    kcPelBuffer<std::uint32_t> lab = kfWatershedTransform(img, fCheckerParams());
    ASSERT_EQ(lab.width(), W);
    ASSERT_EQ(lab.height(), H);

    std::set<std::uint32_t> cellLabels;
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 6; ++b) {
        // The cell's label: the most common one well inside it (3 pels from its sides).
        std::map<std::uint32_t, int> votes;
        int inner = 0;
        for (int y = 0; y < H; ++y)
          for (int x = 0; x < W; ++x) {
            kcVector<2> g = toGrid({x + 0.5, y + 0.5});
            if (img.pel(x, y) != 0 && g.x() > a * cell + 3 && g.x() < (a + 1) * cell - 3 &&
                g.y() > b * cell + 3 && g.y() < (b + 1) * cell - 3) {
              ++votes[lab.pel(x, y)];
              ++inner;
            }
          }
        auto best = std::max_element(votes.begin(), votes.end(),
                                     [](const auto& u, const auto& v) { return u.second < v.second; });
        EXPECT_GE(best->first, 2u) << "case " << ci << " cell " << a << "," << b;
        cellLabels.insert(best->first);
        EXPECT_LE(inner - best->second, cs.strayTol * inner) << "case " << ci << " cell " << a << "," << b;
        // The centre lies in the cell's region.
        kcVector<2> ctr = toImage({(a + 0.5) * cell, (b + 0.5) * cell});
        if (img.pel(int(ctr.x()), int(ctr.y())) != 0) {
          EXPECT_EQ(lab.pel(int(ctr.x()), int(ctr.y())), best->first)
              << "case " << ci << " cell " << a << "," << b;
        }
      }
    EXPECT_EQ(cellLabels.size(), 36u) << "case " << ci;
    if (ci == 0) {
      // Label 1 is exactly the edge pels here (no stranded small regions).
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) ASSERT_EQ(lab.pel(x, y) == 1, img.pel(x, y) == 0) << x << "," << y;
    }
    // Cells meeting through gaps, or diagonally across a step of a 1-pixel line, are kept
    // apart by dividing-line pels.
    EXPECT_EQ(fTouchingPairs(lab), 0) << "case " << ci;
  }
}

// A region under minPels merges: into the region across its pass when it has a gap,
// into label 1 when edges close it all round; with minPels 0 both stand alone.
TEST(Watershed, SmallRegionsMergeByMinPels) {
  kcPelBuffer<std::uint8_t> img = fBlank(44, 30);
  fBox(img, 0, 0, 43, 29);
  fBox(img, 6, 6, 10, 10);   // closed: 3 x 3 inside
  fBox(img, 26, 6, 30, 10);  // gap in its right side
  img.pel(30, 8, 255);
  struct Case {
    int minPels;
    std::size_t regions;
    std::uint32_t closedInside;  // expected label class of the closed box's inside
  };
  for (const Case& cs : {Case{0, 3, 2}, Case{16, 1, 1}}) {
    kcWatershedRunParams p(50, 5.0, 9.0, false, false);
    p.minPels(cs.minPels);
    kcPelBuffer<std::uint32_t> lab = kfWatershedTransform(img, p);
    EXPECT_EQ(fRegionLabels(lab).size(), cs.regions) << "minPels " << cs.minPels;
    std::uint32_t big = lab.pel(20, 20), closed = lab.pel(8, 8), open = lab.pel(28, 8);
    EXPECT_GE(big, 2u);
    if (cs.closedInside == 1) {
      EXPECT_EQ(closed, 1u);
      EXPECT_EQ(open, big);
    } else {
      EXPECT_GE(closed, 2u);
      EXPECT_NE(closed, big);
      EXPECT_NE(open, big);
      EXPECT_NE(open, closed);
    }
    EXPECT_EQ(fTouchingPairs(lab), 0);
  }
}

// Bumps of the distance map within one area merge by the level threshold: a wall that
// reaches halfway into a box leaves three maxima in one open area.
TEST(Watershed, ShallowBasinsMergeByLevel) {
  kcPelBuffer<std::uint8_t> img = fBlank(36, 36);
  fBox(img, 2, 2, 33, 33);
  for (int y = 2; y < 18; ++y) img.pel(18, y, 0);
  kcWatershedRunParams p(50, 5.0, 20.0, false, false);
  EXPECT_GT(fRegionLabels(kfWatershedTransform(img, p)).size(), 2u);  // outside + several inside
  p.levelMergeThresh(3.0);
  kcPelBuffer<std::uint32_t> lab = kfWatershedTransform(img, p);
  EXPECT_EQ(fRegionLabels(lab).size(), 2u);
  EXPECT_EQ(lab.pel(10, 10), lab.pel(26, 10));
  EXPECT_NE(lab.pel(10, 10), lab.pel(0, 35));  // the outside stays apart
  // Basins shallower than distMergeThresh merge too.
  kcWatershedRunParams q(50, 5.0, 20.0, false, false);
  q.distMergeThresh(50.0);
  EXPECT_EQ(fRegionLabels(kfWatershedTransform(img, q)).size(), 0u);  // none deep enough: all label 1
}

// Flooding through 4-neighbours respects 8-connected edge curves: a diamond drawn with
// diagonal steps encloses its own region. Flooding through 8 neighbours finds passes
// through those steps, and the shallow inside merges with the outside by level.
TEST(Watershed, ConnectivityOfTheFlood) {
  kcPelBuffer<std::uint8_t> img = fBlank(40, 40);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x)
      if (std::abs(x - 20) + std::abs(y - 20) == 5) img.pel(x, y, 0);
  for (bool eight : {false, true}) {
    kcWatershedRunParams p(50, 5.0, 9.0, false, eight);
    p.levelMergeThresh(3.0);
    kcPelBuffer<std::uint32_t> lab = kfWatershedTransform(img, p);
    EXPECT_EQ(fRegionLabels(lab).size(), eight ? 1u : 2u) << "eight " << eight;
    EXPECT_EQ(lab.pel(20, 20) == lab.pel(2, 2), eight) << "eight " << eight;
    EXPECT_EQ(fTouchingPairs(lab), 0);
  }
}

// Degenerate images: one pel, constant images, an empty window, an unbound buffer.
TEST(Watershed, TinyAndConstantImages) {
  struct Case {
    int w, h;
    std::uint8_t value;
    int minPels;
    std::uint32_t label;  // of every pel
  };
  const Case cases[] = {
      {1, 1, 255, 0, 2},    {1, 1, 255, 16, 1}, {1, 1, 0, 0, 2} /* a lone speck is no edge */,
      {40, 30, 255, 16, 2}, {40, 30, 0, 16, 1}, {40, 30, 50, 0, 1},
      {40, 30, 51, 0, 2}};
  for (std::size_t ci = 0; ci < std::size(cases); ++ci) {
    const Case& cs = cases[ci];
    kcPelBuffer<std::uint8_t> img(cs.w, cs.h);
    kfPelSet(img, cs.value);
    img.offset(5, 7);
    kcWatershedRunParams p = fCheckerParams();
    p.minPels(cs.minPels);
    kcPelBuffer<std::uint32_t> lab = kfWatershedTransform(img, p);
    EXPECT_EQ(lab.offsetX(), 5);
    EXPECT_EQ(lab.offsetY(), 7);
    for (int y = 0; y < cs.h; ++y)
      for (int x = 0; x < cs.w; ++x) ASSERT_EQ(lab.pel(5 + x, 7 + y), cs.label) << "case " << ci;
  }
  EXPECT_EQ(kfWatershedTransform(kcPelBuffer<std::uint8_t>(0, 0), fCheckerParams()).width(), 0);
  EXPECT_THROW(kfWatershedTransform(kcPelBuffer_const<std::uint8_t>(), fCheckerParams()),
               kcPel::UnboundWindow);
  EXPECT_THROW(kcWatershedRunParams(255, 5.0, 9.0, false, false), kcBadArgument);
  EXPECT_THROW(kcWatershedRunParams(50, -1.0, 9.0, false, false), kcBadArgument);
  EXPECT_THROW(kcWatershedRunParams(50, 5.0, 0.5, false, false), kcBadArgument);
  EXPECT_THROW(fCheckerParams().minPels(-1), kcBadArgument);
  EXPECT_THROW(fCheckerParams().levelMergeThresh(-1.0), kcBadArgument);
}
