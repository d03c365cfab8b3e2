// Fiducial labelling of the exhaustive finder's boards from point lists: the grid indices
// the finder chose (any origin, any of the 8 orientations) are tied to the fiducial's plate
// labels under perspective, with the start vertex missing, across a split board; fiducials
// that do not sit on the board are refused. The end-to-end table on rendered plates is in
// checker_fiducial_test.cpp.
#include "cal/calibftr/exhaustive_fiducial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// The plate in fiducial tiles (u along bar A, v along bar B, from the junction tile's
// centre) seen in perspective.
kcVector<2> imageOf(double u, double v) {
  const double x = 300.0 + 31.0 * u - 9.0 * v, y = 240.0 + 7.0 * u + 28.0 * v, w = 1.0 + 0.012 * u - 0.02 * v;
  return kcVector<2>(x / w, y / w);
}

kc_ExFiducial fiducialAt(double u0 = 0.0, double v0 = 0.0, double turnADeg = 0.0) {
  kc_ExFiducial f;
  f.point = imageOf(u0, v0);
  const kcVector<2> a = (imageOf(u0 + 1.0, v0) - f.point).unit();
  const double t = turnADeg * 3.14159265358979323846 / 180.0;
  f.dirA = kcVector<2>(a.x() * std::cos(t) - a.y() * std::sin(t), a.x() * std::sin(t) + a.y() * std::cos(t));
  f.dirB = (imageOf(u0, v0 + 2.125) - f.point).unit();
  return f;
}

// Whether the patch leaves vertex (u, v) a checker junction (tiles v = 0, u = -2..4 and
// u = 0, v = 1..4 are blanked).
bool outsidePatch(double u, double v) {
  for (double tu : {u - 0.5, u + 0.5})
    for (double tv : {v - 0.5, v + 0.5}) {
      const long iu = std::lround(tu), iv = std::lround(tv);
      if ((iv == 0 && iu >= -2 && iu <= 4) || (iu == 0 && iv >= 1 && iv <= 4)) return false;
    }
  return true;
}

using IndexMap = std::function<kcPair<long>(long, long)>;  // (u - 0.5, v - 0.5) -> the finder's (i, j)

// The board's vertices outside the patch, with the finder's grid indices; `keep` selects.
std::vector<kclft_crspPair> board(const IndexMap& index,
                                  const std::function<bool(double, double)>& keep = nullptr) {
  std::vector<kclft_crspPair> out;
  for (long a = -6; a <= 8; ++a)
    for (long b = -5; b <= 8; ++b) {
      const double u = a + 0.5, v = b + 0.5;
      if (!outsidePatch(u, v) || (keep && !keep(u, v))) continue;
      kclft_crspPair p{};
      const kcVector<2> x = imageOf(u, v);
      p.imageX = x.x();
      p.imageY = x.y();
      const kcPair<long> g = index(a, b);
      p.gridI = std::int32_t(g.first);
      p.gridJ = std::int32_t(g.second);
      p.covXX = p.covYY = 0.001;
      out.push_back(p);
    }
  return out;
}

// The plate label of a vertex, from its image position (the test's own inverse).
kcPair<long> truthLabel(const kclft_crspPair& p) {
  for (long a = -6; a <= 8; ++a)
    for (long b = -5; b <= 8; ++b)
      if ((imageOf(a + 0.5, b + 0.5) - kcVector<2>(p.imageX, p.imageY)).length() < 1e-9)
        return {a - 3, b - 3};
  ADD_FAILURE() << "no vertex at " << p.imageX << "," << p.imageY;
  return {0, 0};
}

}  // namespace

TEST(ExhaustiveFiducialAnchor, LabelsAreThePlateLabelsWhateverTheFinderIndices) {
  const struct {
    const char* name;
    IndexMap index;
  } cases[] = {
      {"same axes", [](long a, long b) { return kcPair<long>(a, b); }},
      {"shifted", [](long a, long b) { return kcPair<long>(a + 17, b - 40); }},
      {"quarter turn", [](long a, long b) { return kcPair<long>(-b + 3, a); }},
      {"half turn", [](long a, long b) { return kcPair<long>(-a, -b + 5); }},
      {"three quarters", [](long a, long b) { return kcPair<long>(b, -a - 2); }},
      {"mirrored", [](long a, long b) { return kcPair<long>(-a + 1, b); }},
      {"transposed", [](long a, long b) { return kcPair<long>(b, a); }},
      {"anti-transposed", [](long a, long b) { return kcPair<long>(-b, -a + 9); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start vertex and its four neighbours are missing: the labels come from the grid.
    std::vector<kclft_crspPair> v =
        board(c.index, [](double u, double v) { return std::fabs(u - 1.5) + std::fabs(v - 1.5) > 1.0; });
    kc_ExFiducialAnchor anchor;
    ASSERT_TRUE(kf_AnchorAtFiducial(v, fiducialAt(), anchor));
    EXPECT_EQ(anchor.start, c.index(1, 1));
    std::vector<std::vector<kclft_crspPair>> regions{v};
    ASSERT_EQ(kf_LabelRegionsAtFiducial(regions, fiducialAt()), 0);
    ASSERT_EQ(regions[0].size(), v.size());
    for (const kclft_crspPair& p : regions[0]) {
      const kcPair<long> t = truthLabel(p);
      ASSERT_EQ(p.plateX, double(t.first)) << p.gridI << "," << p.gridJ;
      ASSERT_EQ(p.plateY, double(t.second)) << p.gridI << "," << p.gridJ;
    }
    // Reported row by row.
    for (std::size_t k = 1; k < regions[0].size(); ++k)
      ASSERT_TRUE(regions[0][k - 1].plateY < regions[0][k].plateY ||
                  (regions[0][k - 1].plateY == regions[0][k].plateY &&
                   regions[0][k - 1].plateX < regions[0][k].plateX));
  }
}

TEST(ExhaustiveFiducialAnchor, BarsThatAreNoFiducialOfTheBoardAreRefused) {
  const std::vector<kclft_crspPair> v = board([](long a, long b) { return kcPair<long>(a, b); });
  kc_ExFiducialAnchor anchor;
  const struct {
    const char* name;
    kc_ExFiducial f;
  } cases[] = {
      {"junction on a vertex", fiducialAt(0.5, 0.5)},
      {"junction on a tile side", fiducialAt(0.5, 0.0)},
      {"bar A across the grid", fiducialAt(0.0, 0.0, 40.0)},
      {"both bars along one axis",
       [] {
         kc_ExFiducial f = fiducialAt();
         f.dirB = f.dirA * -1.0;
         return f;
       }()},
      {"beyond the board", fiducialAt(20.0, 0.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(kf_AnchorAtFiducial(v, c.f, anchor));
    std::vector<std::vector<kclft_crspPair>> regions{v};
    EXPECT_EQ(kf_LabelRegionsAtFiducial(regions, c.f), -1);
    EXPECT_EQ(regions[0][0].plateX, 0.0);  // untouched
  }
  // Too few vertices, or all on one line, pin no map down.
  EXPECT_FALSE(kf_AnchorAtFiducial({v.begin(), v.begin() + 5}, fiducialAt(), anchor));
  std::vector<kclft_crspPair> row;
  for (const kclft_crspPair& p : v)
    if (p.gridJ == 1) row.push_back(p);
  EXPECT_FALSE(kf_AnchorAtFiducial(row, fiducialAt(), anchor));
}

TEST(ExhaustiveFiducialAnchor, ASplitBoardJoinsAndAForeignBoardDoesNot) {
  // The patch cut the board along bar A: the far side is a region of its own, with indices
  // of its own, labelled from the second anchor (-2, -5).
  const IndexMap nearIdx = [](long a, long b) { return kcPair<long>(a, b); };
  const IndexMap farIdx = [](long a, long b) { return kcPair<long>(-b + 30, a - 7); };
  std::vector<kclft_crspPair> nearSide = board(nearIdx, [](double, double v) { return v > 0.0; });
  std::vector<kclft_crspPair> farSide = board(farIdx, [](double, double v) { return v < 0.0; });
  nearSide[3].covXX = nearSide[3].covYY = 0.004;  // a vertex four times the median variance
  // A foreign board beside the fiducial: its own grid has a tile centre at P too, and its
  // rows run along the bars, but its tiles are 0.8 of the plate's.
  std::vector<kclft_crspPair> foreign;
  for (long a = -4; a <= 4; ++a)
    for (long b = -6; b <= -2; ++b) {
      kclft_crspPair p{};
      const kcVector<2> x = imageOf(0.8 * (a + 0.5), 0.8 * (b + 0.5));
      p.imageX = x.x();
      p.imageY = x.y();
      p.gridI = std::int32_t(a);
      p.gridJ = std::int32_t(b);
      foreign.push_back(p);
    }
  kc_ExFiducialAnchor anchor;
  ASSERT_TRUE(kf_AnchorAtFiducial(foreign, fiducialAt(), anchor));  // on its own it would anchor

  std::vector<std::vector<kclft_crspPair>> regions{foreign, farSide, nearSide};
  ASSERT_EQ(kf_LabelRegionsAtFiducial(regions, fiducialAt()), 2);
  EXPECT_TRUE(regions[1].empty());
  EXPECT_EQ(regions[0].size(), foreign.size());
  EXPECT_EQ(regions[0][0].plateX, 0.0);  // the foreign board keeps its own labels
  ASSERT_EQ(regions[2].size(), nearSide.size() + farSide.size());
  bool second = false;
  double maxWeight = 0.0;
  for (const kclft_crspPair& p : regions[2]) {
    const kcPair<long> t = truthLabel(p);
    ASSERT_EQ(p.plateX, double(t.first));
    ASSERT_EQ(p.plateY, double(t.second));
    EXPECT_EQ(p.region, 2);
    second = second || (p.plateX == -2.0 && p.plateY == -5.0);
    maxWeight = std::max(maxWeight, p.weight);
    if (p.covXX == 0.004) {
      EXPECT_DOUBLE_EQ(p.weight, 0.25);
    }
  }
  EXPECT_TRUE(second);
  EXPECT_DOUBLE_EQ(maxWeight, 1.0);
}
