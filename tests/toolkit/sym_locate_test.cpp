// The reader's first stages against plain references on random images: binarisation
// against the block thresholds, and the connected regions (whose runs are found eight
// pels at a time) against a flood fill. Widths around multiples of eight catch a word
// read past a row's end or a run cut at a word boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "toolkit/sym/dmlocate.h"

namespace {

struct RefRegion {
  int pels = 0, left = 0, top = 0, right = 0, bottom = 0;
  std::vector<std::tuple<int, int, int>> rows;  // y, x0, x1
  bool operator<(const RefRegion& o) const {
    return std::tie(top, left, pels) < std::tie(o.top, o.left, o.pels);
  }
};

// 8-connected regions by flood fill, with the same size filter as the reader's.
std::vector<RefRegion> floodRegions(const kc_DmBits& b) {
  std::vector<int> label(b.bits.size(), -1);
  std::vector<RefRegion> out;
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) {
      if (!b.at(x, y) || label[std::size_t(y) * b.width + x] >= 0) continue;
      std::vector<std::pair<int, int>> stack{{x, y}}, pels;
      label[std::size_t(y) * b.width + x] = 1;
      while (!stack.empty()) {
        const auto [cx, cy] = stack.back();
        stack.pop_back();
        pels.push_back({cx, cy});
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = cx + dx, ny = cy + dy;
            if (!b.at(nx, ny) || label[std::size_t(ny) * b.width + nx] >= 0) continue;
            label[std::size_t(ny) * b.width + nx] = 1;
            stack.push_back({nx, ny});
          }
      }
      RefRegion r;
      r.pels = int(pels.size());
      r.left = r.top = 1 << 30;
      r.right = r.bottom = -1;
      std::sort(pels.begin(), pels.end(),
                [](auto a, auto c) { return std::tie(a.second, a.first) < std::tie(c.second, c.first); });
      for (const auto& [px, py] : pels) {
        r.left = std::min(r.left, px);
        r.right = std::max(r.right, px + 1);
        r.top = std::min(r.top, py);
        r.bottom = std::max(r.bottom, py + 1);
        if (r.rows.empty() || std::get<0>(r.rows.back()) != py)
          r.rows.emplace_back(py, px, px + 1);
        else
          std::get<2>(r.rows.back()) = px + 1;
      }
      if (r.pels >= kDmMinRegionPels && std::max(r.right - r.left, r.bottom - r.top) >= kDmMinArm)
        out.push_back(r);
    }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(DataMatrixLocate, RegionsAndBitsMatchPlainReferences) {
  std::mt19937 rng(5);
  for (int w : {1, 7, 8, 9, 23, 24, 25, 64, 71})
    for (double density : {0.08, 0.45, 0.97}) {
      const int h = 37;
      SCOPED_TRACE("width " + std::to_string(w) + ", density " + std::to_string(density));
      // Rows of runs of random length and level, so that runs start and end anywhere in a
      // word (and neighbouring pels mostly agree: no noise to smooth away).
      kcPelBuffer<std::uint8_t> img(w, h);
      std::uniform_real_distribution<double> u(0, 1);
      std::uniform_int_distribution<int> len(1, 12);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w;) {
          const std::uint8_t v = u(rng) < density ? 20 : 230;
          for (int e = std::min(w, x + len(rng)); x < e; ++x) img.pel(x, y, v);
        }
      kc_DmThresholds t;
      kf_DmThreshold(img, t);
      for (const bool inverse : {false, true}) {
        kc_DmBits bits;
        kf_DmBinarize(t, inverse, bits);
        ASSERT_EQ(bits.width, w);
        ASSERT_EQ(bits.height, h);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const int th = t.thr[std::size_t(y / kDmBlock) * t.blocksX + x / kDmBlock];
            const int v = t.src.rowPointer(y)[x];
            ASSERT_EQ(bits.at(x, y), t.anyContrast && (inverse ? v > th : v < th)) << x << ", " << y;
          }
        const std::vector<RefRegion> want = floodRegions(bits);
        std::vector<kc_DmRegion> got = kf_DmComponents(bits);
        ASSERT_EQ(got.size(), want.size());
        std::sort(got.begin(), got.end(), [](const kc_DmRegion& a, const kc_DmRegion& b) {
          return std::tie(a.top, a.left, a.pels) < std::tie(b.top, b.left, b.pels);
        });
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(std::tie(got[i].pels, got[i].left, got[i].top, got[i].right, got[i].bottom),
                    std::tie(want[i].pels, want[i].left, want[i].top, want[i].right, want[i].bottom));
          ASSERT_EQ(got[i].rows.size(), want[i].rows.size());
          for (std::size_t k = 0; k < got[i].rows.size(); ++k)
            EXPECT_EQ(std::make_tuple(got[i].rows[k].y, got[i].rows[k].x0, got[i].rows[k].x1),
                      want[i].rows[k]);
        }
      }
    }
}
