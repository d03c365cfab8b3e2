// The watershed transform held against a plain version of the same definitions: a
// global flood level by level through sorted buckets with breadth-first queues (as the
// transform was first written), on rendered boards and on random line drawings, for
// both flood connectivities, with and without the border as edge, for the distance
// clips of the byte path (up to 15 pels) and of the general one; the SSE2 kernels and
// the portable ones must agree with it pel for pel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "render/render.h"
#include "toolkit/ip/edge.h"
#include "toolkit/std/timeout.h"
#include "toolkit/wshd/watershed.h"

namespace ref {

constexpr std::int32_t kEdge = -1;  // basin id of an edge pel

// Squared Euclidean distance from every pel to the nearest edge pel (pel centres), in
// two passes: down each column, then the lower envelope of parabolas along each row
// (the linear-time method of Felzenszwalb and Huttenlocher). Without any edge pel every
// pel gets 0xFFFFFFFF; with one, every distance is real and below 2^32 for the largest
// windows a pel buffer can have.
void fDistanceTransform(const std::vector<std::uint8_t>& isEdge, std::size_t numEdge, int w, int h,
                        bool borderIsEdge, std::vector<std::uint32_t>& dist) {
  if (numEdge == 0 && !borderIsEdge) {
    dist.assign(std::size_t(w) * h, 0xFFFFFFFFu);
    return;
  }
  // "No edge pel": farther than any real one, yet small enough to stay exact in doubles.
  const double far = double(w) + double(h) + 2.0;
  std::vector<double> g(std::size_t(w) * h);
  // Columns: distance to the nearest edge pel above or below.
  for (int x = 0; x < w; ++x) {
    double run = far;
    for (int y = 0; y < h; ++y) {
      std::size_t i = std::size_t(y) * w + x;
      run = isEdge[i] ? 0.0 : std::min(run + 1.0, far);
      g[i] = run;
    }
    run = far;
    for (int y = h - 1; y >= 0; --y) {
      std::size_t i = std::size_t(y) * w + x;
      run = isEdge[i] ? 0.0 : std::min(run + 1.0, far);
      g[i] = std::min(g[i], run);
    }
  }
  // Rows: D(x) = min over i of (x - i)^2 + g(i)^2, from the lower envelope of the
  // parabolas rooted at each i (v: their roots, z: where each starts to be lowest).
  const std::size_t nw = std::size_t(w);
  std::vector<double> f(nw), z(nw + 1);
  std::vector<int> v(nw);
  dist.resize(std::size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    const double* gr = &g[std::size_t(y) * w];
    for (int x = 0; x < w; ++x) f[std::size_t(x)] = gr[x] * gr[x];
    std::size_t k = 0;
    v[0] = 0;
    z[0] = -std::numeric_limits<double>::infinity();
    z[1] = std::numeric_limits<double>::infinity();
    for (int q = 1; q < w; ++q) {
      auto cut = [&](int p) {
        return ((f[std::size_t(q)] + double(q) * q) - (f[std::size_t(p)] + double(p) * p)) / (2.0 * (q - p));
      };
      double s = cut(v[k]);
      while (s <= z[k]) {  // z[0] is -infinity, so k stays >= 0
        --k;
        s = cut(v[k]);
      }
      ++k;
      v[k] = q;
      z[k] = s;
      z[k + 1] = std::numeric_limits<double>::infinity();
    }
    k = 0;
    std::uint32_t* dr = &dist[std::size_t(y) * w];
    for (int x = 0; x < w; ++x) {
      while (z[k + 1] < x) ++k;
      int p = v[k];
      double d = double(x - p) * (x - p) + f[std::size_t(p)];
      if (borderIsEdge) {
        // The nearest pel beyond the window lies straight out from the nearest side.
        double b = std::min({double(x + 1), double(w - x), double(y + 1), double(h - y)});
        d = std::min(d, b * b);
      }
      dr[x] = d >= 4294967295.0 ? 0xFFFFFFFFu : std::uint32_t(d);  // w, h <= 65536
    }
  }
}

// Flood levels per pel of distance: a quarter-pel resolution is far finer than any
// merge threshold worth setting, and keeps the bucket queue short.
constexpr double kLevelsPerPel = 4.0;

// 1 at edge pels, without the 8-connected groups of fewer than minGroup pels; returns
// the number of edge pels kept.
std::size_t fClassify(const kcPelBuffer_const<std::uint8_t>& img, int threshold, double minGroup,
                      std::vector<std::uint8_t>& isEdge) {
  const int w = img.width(), h = img.height();
  isEdge.resize(std::size_t(w) * h);
  std::size_t numEdge = 0;
  const std::uint8_t thr = std::uint8_t(threshold);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = img.rowPointer(y);
    std::uint8_t* e = &isEdge[std::size_t(y) * w];
    for (int x = 0; x < w; ++x) {
      e[x] = row[x] <= thr;
      numEdge += e[x];
    }
  }
  if (minGroup <= 1.0 || numEdge == 0) return numEdge;
  // Walk each group once (2 marks it as seen); a group found too small is cleared.
  std::vector<std::uint32_t> group;
  for (std::size_t s = 0; s < isEdge.size(); ++s) {
    if (isEdge[s] != 1) continue;
    group.clear();
    group.push_back(std::uint32_t(s));
    isEdge[s] = 2;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const int x = int(group[i] % std::uint32_t(w)), y = int(group[i] / std::uint32_t(w));
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int qx = x + dx, qy = y + dy;
          if (qx < 0 || qy < 0 || qx >= w || qy >= h) continue;
          const std::size_t q = std::size_t(qy) * w + qx;
          if (isEdge[q] == 1) {
            isEdge[q] = 2;
            group.push_back(std::uint32_t(q));
          }
        }
    }
    if (double(group.size()) < minGroup) {
      for (std::uint32_t q : group) isEdge[q] = 0;
      numEdge -= group.size();
    }
  }
  for (std::uint8_t& e : isEdge) e = e != 0;
  return numEdge;
}

class cUnionFind {
 public:
  explicit cUnionFind(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = std::uint32_t(i);
  }
  std::uint32_t find(std::uint32_t a) {
    while (parent_[a] != a) {
      parent_[a] = parent_[parent_[a]];
      a = parent_[a];
    }
    return a;
  }
  void attach(std::uint32_t child, std::uint32_t root) { parent_[child] = root; }

 private:
  std::vector<std::uint32_t> parent_;
};

struct cPass {
  std::uint32_t a, b;  // basins
};

kcPelBuffer<std::uint32_t> watershed(const kcPelBuffer_const<std::uint8_t>& edgeImage,
                                     const kcWatershedRunParams& params) {
  if (!edgeImage.isBound()) throw kcPel::UnboundWindow();
  kcAttention::check();
  const int w = edgeImage.width(), h = edgeImage.height();
  kcPelBuffer<std::uint32_t> out(w, h);
  out.offset(edgeImage.offsetX(), edgeImage.offsetY());
  out.clientFromImageXformBase(edgeImage.clientFromImageXformBase());
  if (w == 0 || h == 0) return out;
  const std::size_t n = std::size_t(w) * h;

  std::vector<std::uint8_t> isEdge;
  const std::size_t numEdge = fClassify(edgeImage, params.edgeThreshold(), params.minEdgePels(), isEdge);

  // Distances and their flood levels (0 .. top).
  std::vector<std::uint32_t> dist;
  fDistanceTransform(isEdge, numEdge, w, h, params.borderIsEdge(), dist);
  kcAttention::check();
  const double lpp = kLevelsPerPel;
  const int top = int(std::lround(params.maxDistance() * lpp));
  std::vector<std::uint16_t> level(n);
  std::vector<std::size_t> count(std::size_t(top) + 2, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (isEdge[i]) continue;
    double d = std::min(std::sqrt(double(dist[i])), params.maxDistance());
    int l = std::min(int(std::lround(d * lpp)), top);
    level[i] = std::uint16_t(l);
    ++count[std::size_t(l)];
  }
  // Bucket queue: non-edge pels ordered by level, highest first; bucket l holds
  // order[start[l] .. start[l] + count[l]).
  std::vector<std::size_t> start(std::size_t(top) + 2, 0);
  {
    std::size_t s = 0;
    for (int l = top; l >= 0; --l) {
      start[std::size_t(l)] = s;
      s += count[std::size_t(l)];
    }
  }
  std::vector<std::uint32_t> order(n - numEdge);
  {
    std::vector<std::size_t> fill(start);
    for (std::size_t i = 0; i < n; ++i)
      if (!isEdge[i]) order[fill[level[i]]++] = std::uint32_t(i);
  }

  // Neighbour offsets: 4 or 8, the first four being the 4-neighbours.
  const bool eight = params.eightConnected();
  const int numNb = eight ? 8 : 4;
  const int ndx[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
  const int ndy[8] = {0, 0, -1, 1, -1, -1, 1, 1};
  auto forNeighbours = [&](std::uint32_t p, auto&& fn) {
    int x = int(p % std::uint32_t(w)), y = int(p / std::uint32_t(w));
    for (int k = 0; k < numNb; ++k) {
      int qx = x + ndx[k], qy = y + ndy[k];
      if (qx < 0 || qy < 0 || qx >= w || qy >= h) continue;
      fn(std::uint32_t(qy) * std::uint32_t(w) + std::uint32_t(qx));
    }
  };

  // Flooding, level by level from the top: pels of a level next to higher pels join the
  // basin of their highest neighbour, the basins grow breadth-first through the level
  // (geodesic influence zones), and what stays unreached is a new maximum.
  std::vector<std::int32_t> basin(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (isEdge[i]) basin[i] = kEdge;
  std::vector<std::uint32_t> basinSize(1, 0);
  std::vector<std::uint16_t> basinPeak(1, 0);
  std::vector<std::uint32_t> queue;
  queue.reserve(order.size());
  for (int l = top; l >= 0; --l) {
    const std::size_t b0 = start[std::size_t(l)], b1 = b0 + count[std::size_t(l)];
    if (b0 == b1) continue;
    queue.clear();
    for (std::size_t o = b0; o < b1; ++o) {
      std::uint32_t p = order[o];
      int best = -1;
      std::int32_t bestBasin = 0;
      forNeighbours(p, [&](std::uint32_t q) {
        if (basin[q] > 0 && level[q] > l && int(level[q]) > best) {
          best = level[q];
          bestBasin = basin[q];
        }
      });
      if (bestBasin > 0) {
        basin[p] = bestBasin;
        queue.push_back(p);
      }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      std::uint32_t p = queue[head];
      forNeighbours(p, [&](std::uint32_t q) {
        if (basin[q] == 0 && level[q] == l) {
          basin[q] = basin[p];
          queue.push_back(q);
        }
      });
    }
    for (std::size_t o = b0; o < b1; ++o) {
      std::uint32_t p = order[o];
      if (basin[p] != 0) continue;
      std::int32_t id = std::int32_t(basinSize.size());
      basinSize.push_back(0);
      basinPeak.push_back(std::uint16_t(l));
      basin[p] = id;
      queue.clear();
      queue.push_back(p);
      for (std::size_t head = 0; head < queue.size(); ++head) {
        forNeighbours(queue[head], [&](std::uint32_t q) {
          if (basin[q] == 0 && level[q] == l) {
            basin[q] = id;
            queue.push_back(q);
          }
        });
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    if (basin[i] > 0) ++basinSize[std::size_t(basin[i])];
  kcAttention::check();

  // Passes between basins, bucket-sorted by level (highest first). A pair may appear
  // many times; only its first (highest) appearance can decide, since later ones are
  // lower while sizes and peaks only grow.
  std::vector<std::size_t> passCount(std::size_t(top) + 1, 0);
  auto forForwardPairs = [&](auto&& fn) {
    // Each unordered neighbour pair once: right, down, and for 8 the two down diagonals.
    const int fdx[4] = {1, 0, 1, -1}, fdy[4] = {0, 1, 1, 1};
    const int nf = eight ? 4 : 2;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::size_t p = std::size_t(y) * w + x;
        if (basin[p] <= 0) continue;
        for (int k = 0; k < nf; ++k) {
          int qx = x + fdx[k], qy = y + fdy[k];
          if (qx < 0 || qx >= w || qy >= h) continue;
          std::size_t q = std::size_t(qy) * w + qx;
          if (basin[q] > 0 && basin[q] != basin[p]) fn(p, q);
        }
      }
  };
  forForwardPairs([&](std::size_t p, std::size_t q) { ++passCount[std::min(level[p], level[q])]; });
  std::vector<std::size_t> passStart(std::size_t(top) + 1, 0);
  std::size_t numPasses = 0;
  for (int l = top; l >= 0; --l) {
    passStart[std::size_t(l)] = numPasses;
    numPasses += passCount[std::size_t(l)];
  }
  std::vector<cPass> passes(numPasses);
  forForwardPairs([&](std::size_t p, std::size_t q) {
    passes[passStart[std::min(level[p], level[q])]++] = {std::uint32_t(basin[p]), std::uint32_t(basin[q])};
  });
  // passStart[l] now points one past bucket l; rebuild the level of each pass from it.
  std::vector<std::uint16_t> passLevel(numPasses);
  for (int l = top; l >= 0; --l) {
    std::size_t e = passStart[std::size_t(l)], b = e - passCount[std::size_t(l)];
    for (std::size_t i = b; i < e; ++i) passLevel[i] = std::uint16_t(l);
  }

  // Merging, highest passes first; each component remembers the basin of its highest peak.
  const std::size_t numBasins = basinSize.size();
  cUnionFind uf(numBasins);
  std::vector<std::uint32_t> compSize(basinSize);
  std::vector<std::uint16_t> compPeak(basinPeak);
  std::vector<std::uint32_t> peakBasin(numBasins);
  for (std::size_t i = 0; i < numBasins; ++i) peakBasin[i] = std::uint32_t(i);
  const double levelThresh = params.levelMergeThresh() * lpp;
  const double distThresh = params.distMergeThresh() * lpp;
  const std::uint32_t minPels = std::uint32_t(params.minPels());
  for (std::size_t i = 0; i < numPasses; ++i) {
    std::uint32_t ra = uf.find(passes[i].a), rb = uf.find(passes[i].b);
    if (ra == rb) continue;
    const double peakLow = std::min(compPeak[ra], compPeak[rb]);
    const bool merge = peakLow - passLevel[i] <= levelThresh + 1e-9 || compSize[ra] < minPels ||
                       compSize[rb] < minPels || peakLow < distThresh;
    if (!merge) continue;
    if (compSize[ra] < compSize[rb]) std::swap(ra, rb);
    uf.attach(rb, ra);
    compSize[ra] += compSize[rb];
    if (compPeak[rb] > compPeak[ra]) {
      compPeak[ra] = compPeak[rb];
      peakBasin[ra] = peakBasin[rb];
    }
  }
  kcAttention::check();

  // Every surviving component keeps the basin of its highest peak (its anchor) as it
  // is; the pels of the basins that merged away are flooded again from the anchors
  // around them, with a flood level that never rises: a pel reached at level l waits in
  // bucket min(its level, l). So a bump that merged away (the little basin in the hole
  // where lines cross, say) is shared out breadth-first among the regions around it
  // instead of going whole to the one it merged with. Components that stayed too small
  // or shallow have no anchor; pels that no flood reaches join label 1.
  auto kept = [&](std::uint32_t r) { return compSize[r] >= minPels && compPeak[r] >= distThresh; };
  std::vector<std::uint32_t> region(n, 0);  // component root + 1; 0 = not reached yet
  {
    std::vector<std::uint8_t> anchor(numBasins, 0);
    for (std::size_t b = 1; b < numBasins; ++b) {
      std::uint32_t r = uf.find(std::uint32_t(b));
      anchor[b] = kept(r) && peakBasin[r] == b;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (basin[i] > 0 && anchor[std::size_t(basin[i])]) region[i] = uf.find(std::uint32_t(basin[i])) + 1;
  }
  std::vector<std::vector<std::uint32_t>> bucket(std::size_t(top) + 1);
  for (std::uint32_t p = 0; p < n; ++p) {
    if (region[p] == 0) continue;
    bool seed = false;
    forNeighbours(p, [&](std::uint32_t q) { seed |= region[q] == 0 && basin[q] != kEdge; });
    if (seed) bucket[level[p]].push_back(p);
  }
  for (int l = top; l >= 0; --l) {
    std::vector<std::uint32_t>& bk = bucket[std::size_t(l)];
    for (std::size_t i = 0; i < bk.size(); ++i) {  // grows while it is walked
      const std::uint32_t p = bk[i];
      forNeighbours(p, [&](std::uint32_t q) {
        if (region[q] != 0 || basin[q] == kEdge) return;
        region[q] = region[p];
        bucket[std::min<std::size_t>(level[q], std::size_t(l))].push_back(q);
      });
    }
    std::vector<std::uint32_t>().swap(bk);
  }
  kcAttention::check();

  // Region labels in raster order of first pel.
  std::vector<std::uint32_t> label(numBasins, 0);
  std::uint32_t next = kcWatershedDefs::eFirstRegion;
  for (int y = 0; y < h; ++y) {
    std::uint32_t* o = out.rowPointer(y);
    const std::uint32_t* rg = &region[std::size_t(y) * w];
    for (int x = 0; x < w; ++x) {
      if (rg[x] == 0) {
        o[x] = kcWatershedDefs::eEdgeRegion;
        continue;
      }
      std::uint32_t& lb = label[rg[x] - 1];
      if (lb == 0) lb = next++;
      o[x] = lb;
    }
  }

  // Dividing lines: where two regions touch (8-neighbourhood), the pel nearer the edges
  // (the lower one; on a tie the one with the larger label) becomes line. Decided on
  // the labels before marking, so exactly one pel of every touching pair goes.
  const std::uint32_t clip = std::uint32_t(std::ceil(params.maxDistance() * params.maxDistance() - 1e-9));
  std::vector<std::uint8_t> lose(n, 0);
  for (int y = 0; y < h; ++y) {
    const std::uint32_t* o = out.rowPointer(y);
    for (int x = 0; x < w; ++x) {
      std::uint32_t a = o[x];
      if (a < kcWatershedDefs::eFirstRegion) continue;
      std::size_t p = std::size_t(y) * w + x;
      const int fdx[4] = {1, -1, 0, 1}, fdy[4] = {0, 1, 1, 1};
      for (int k = 0; k < 4; ++k) {
        int qx = x + fdx[k], qy = y + fdy[k];
        if (qx < 0 || qx >= w || qy >= h) continue;
        std::uint32_t b = out.rowPointer(qy)[qx];
        if (b < kcWatershedDefs::eFirstRegion || b == a) continue;
        std::size_t q = std::size_t(qy) * w + qx;
        const std::uint32_t dp = std::min(dist[p], clip), dq = std::min(dist[q], clip);
        bool pLoses = dp != dq ? dp < dq : a > b;
        lose[pLoses ? p : q] = 1;
      }
    }
  }
  for (int y = 0; y < h; ++y) {
    std::uint32_t* o = out.rowPointer(y);
    const std::uint8_t* l = &lose[std::size_t(y) * w];
    for (int x = 0; x < w; ++x)
      if (l[x]) o[x] = kcWatershedDefs::eDividingLine;
  }
  return out;
}

}  // namespace ref

namespace {

// The edge image the checker segmentation makes: 0 at the peak pel of every edgelet.
kcPelBuffer<std::uint8_t> fEdgeImage(const kcPelBuffer<std::uint8_t>& img) {
  std::vector<kcEdgelet> edgelets;
  kfEdgeDetect(img, kcEdgeletParams(0.89, 20.0, 1), edgelets);
  kcPelBuffer<std::uint8_t> e(img.width(), img.height());
  kfPelSet(e, std::uint8_t(255));
  for (const kcEdgelet& el : edgelets) e.pel(el.pelX(), el.pelY(), 0);
  return e;
}

// Random straight strokes (some with gaps), boxes and specks.
kcPelBuffer<std::uint8_t> fDrawing(std::mt19937& rng, int w, int h) {
  kcPelBuffer<std::uint8_t> img(w, h);
  kfPelSet(img, std::uint8_t(255));
  std::uniform_real_distribution<double> ux(0, w), uy(0, h), u01(0, 1);
  const int strokes = 3 + int(rng() % 12);
  for (int s = 0; s < strokes; ++s) {
    const double x0 = ux(rng), y0 = uy(rng), x1 = ux(rng), y1 = uy(rng);
    const int steps = int(std::hypot(x1 - x0, y1 - y0) * 2) + 1;
    const double gapAt = u01(rng), gapLen = u01(rng) < 0.5 ? 0.0 : 0.02 + 0.05 * u01(rng);
    for (int i = 0; i <= steps; ++i) {
      const double t = double(i) / steps;
      if (t >= gapAt && t < gapAt + gapLen) continue;
      const int x = int(x0 + t * (x1 - x0)), y = int(y0 + t * (y1 - y0));
      if (x >= 0 && y >= 0 && x < w && y < h) img.pel(x, y, std::uint8_t(rng() % 40));
    }
  }
  const int specks = int(rng() % 30);
  for (int s = 0; s < specks; ++s) img.pel(int(rng() % unsigned(w)), int(rng() % unsigned(h)), 10);
  return img;
}

void fExpectSame(const kcPelBuffer<std::uint32_t>& a, const kcPelBuffer<std::uint32_t>& b,
                 const std::string& what) {
  ASSERT_EQ(a.width(), b.width()) << what;
  ASSERT_EQ(a.height(), b.height()) << what;
  ASSERT_EQ(a.offsetX(), b.offsetX()) << what;
  ASSERT_EQ(a.offsetY(), b.offsetY()) << what;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      ASSERT_EQ(a.rowPointer(y)[x], b.rowPointer(y)[x]) << what << " at " << x << "," << y;
}

void fCompare(const kcPelBuffer<std::uint8_t>& img, const kcWatershedRunParams& p, const std::string& what) {
  const kcPelBuffer<std::uint32_t> want = ref::watershed(img, p);
  fExpectSame(kfWatershedTransform(img, p), want, what + " (fast)");
  fExpectSame(kf_WatershedTransformPortable(img, p), want, what + " (portable)");
}

kcWatershedRunParams fParams(int edgeThr, double minEdge, double maxD, bool border, bool eight, int minPels,
                             double levelMerge, double distMerge) {
  kcWatershedRunParams p(edgeThr, minEdge, maxD, border, eight);
  p.minPels(minPels);
  p.levelMergeThresh(levelMerge);
  p.distMergeThresh(distMerge);
  return p;
}

}  // namespace

// Boards as the uneven-lighting checker segmentation sees them (vignetting, tilt, noise,
// the board cut by the image border), with the segmentation's parameters and variants.
TEST(WatershedReference, RenderedBoardsMatch) {
  struct Case {
    int w, h;
    double tile, rotation, tilt, vignetting, noise;
  };
  const Case cases[] = {
      {320, 240, 26, 10, 0, 0.4, 2}, {300, 260, 34, -25, 30, 0.5, 4}, {256, 200, 60, 3, 0, 0.3, 1}};
  for (std::size_t ci = 0; ci < std::size(cases); ++ci) {
    const Case& c = cases[ci];
    kcCheckerOptions o;
    o.width = c.w;
    o.height = c.h;
    o.cols = 12;
    o.rows = 9;
    o.tileX = o.tileY = 10;
    o.pose.scale = c.tile / 10;
    o.pose.rotationDeg = c.rotation;
    if (c.tilt != 0) {
      o.pose.tiltXDeg = c.tilt;
      o.pose.focal = 1.5 * c.w;
    }
    o.margin = 10;
    o.degrade.blurSigma = 0.8;
    o.degrade.noiseSigma = c.noise;
    o.degrade.vignetting = c.vignetting;
    o.degrade.seed = unsigned(ci + 1);
    const kcPelBuffer<std::uint8_t> edges = fEdgeImage(kfRenderChecker(o));
    for (bool eight : {false, true})
      for (bool border : {false, true})
        fCompare(edges, fParams(50, 5.0, 9.0, border, eight, 16, 3.0, 0.0),
                 "board " + std::to_string(ci) + " eight " + std::to_string(eight) + " border " +
                     std::to_string(border));
    fCompare(edges, fParams(50, 0.0, 4.5, false, false, 0, 0.0, 0.0),
             "board " + std::to_string(ci) + " unmerged");
    fCompare(edges, fParams(50, 5.0, 22.0, false, false, 16, 3.0, 2.0),
             "board " + std::to_string(ci) + " far clip");
  }
}

// Random drawings in windows of a larger image, over the parameter ranges.
TEST(WatershedReference, RandomDrawingsMatch) {
  const unsigned seed = 2024;
  std::mt19937 rng(seed);
  const double clips[] = {1.0, 2.5, 9.0, 15.0, 15.5, 40.0};
  for (int trial = 0; trial < 60; ++trial) {
    const int w = 1 + int(rng() % 90), h = 1 + int(rng() % 70);
    kcPelBuffer<std::uint8_t> root = fDrawing(rng, w + 7, h + 5);
    kcPelBuffer<std::uint8_t> img = root;
    img.window(4, 2, w, h);
    img.offset(-3, 11);
    const kcWatershedRunParams p = fParams(int(rng() % 60), trial % 3 == 0 ? 0.0 : 1.0 + rng() % 8,
                                           clips[trial % std::size(clips)], trial % 2 == 1, trial % 4 >= 2,
                                           int(rng() % 30), (rng() % 4) * 1.25, trial % 5 == 0 ? 1.5 : 0.0);
    fCompare(img, p, "trial " + std::to_string(trial) + " seed " + std::to_string(seed));
  }
}

// Texture (noise, salt and pepper): a maze of short edges whose areas hold many small
// basins, most of them merging away, some areas whole.
TEST(WatershedReference, TextureMatches) {
  std::mt19937 rng(77);
  for (int kind = 0; kind < 2; ++kind) {
    kcPelBuffer<std::uint8_t> img(150, 110);
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        img.pel(x, y, kind == 0 ? std::uint8_t(rng()) : std::uint8_t((rng() & 1) ? 255 : 0));
    const kcPelBuffer<std::uint8_t> edges = fEdgeImage(img);
    const std::string what = kind == 0 ? "uniform noise" : "salt and pepper";
    fCompare(edges, fParams(50, 5.0, 9.0, false, false, 16, 3.0, 0.0), what + " segmentation");
    for (bool eight : {false, true})
      fCompare(edges, fParams(50, 5.0, 9.0, false, eight, 16, 2.0, 2.0),
               what + " distance merge eight " + std::to_string(eight));
    fCompare(edges, fParams(50, 2.0, 4.0, true, false, 0, 1.25, 2.5), what + " no minimum size");
    fCompare(edges, fParams(50, 5.0, 9.0, false, false, 16, 0.0, 0.0), what + " no level merge");
  }
}

// A window too wide for the padded root (65535 + 2 pels) takes the scratch path.
TEST(WatershedReference, WindowTooWideForPaddingMatches) {
  const int w = 65535, h = 3;
  kcPelBuffer<std::uint8_t> img(w, h);
  kfPelSet(img, std::uint8_t(255));
  for (int x = 0; x < w; x += 97) img.pel(x, 1, 0);  // short vertical strokes, some too short to keep
  for (int x = 50; x < w; x += 131) {
    img.pel(x, 0, 0);
    img.pel(x, 1, 0);
    img.pel(x, 2, 0);
  }
  fCompare(img, fParams(50, 2.0, 9.0, false, false, 16, 3.0, 0.0), "wide");
}
