// The watershed's flood: parents and plateaus, the basins of the areas between edges and
// their passes, the second flood of the basins that merged away, and the labels.
#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "toolkit/std/lanes.h"
#include "toolkit/wshd/watershed_internal.h"

namespace kc_wshd {

namespace {

// Parent of every window pel: the neighbour of the highest level above its own (the
// first in neighbour order among equals), kFlat when no neighbour is higher, kBarrier at
// edge pels (level 0). Padding gets kBarrier. The pels of the top level get kResolved:
// each connected plateau of the top level is a basin of its own. Byte levels go 16 pels
// at a time.
template <class Lev, class L>
void fParents(const cGeom& g, const Lev* lev, Lev top, std::uint8_t* dir) {
  using B = typename L::B;
  const int w = g.w, h = g.h;
  std::memset(dir, kBarrier, std::size_t(g.s));
  std::memset(dir + std::ptrdiff_t(h + 1) * g.s, kBarrier, std::size_t(g.s));
  for (int y = 0; y < h; ++y) {
    fPollRow(y);
    const std::ptrdiff_t p0 = g.at(0, y);
    dir[p0 - 1] = dir[p0 + w] = kBarrier;
    int x = 0;
    if constexpr (sizeof(Lev) == 1) {
      const B zero = L::set1B(0), topv = L::set1B(std::uint8_t(top));
      auto blocks = [&](auto numNb) {
        constexpr int nn = decltype(numNb)::value;
        for (; x + 16 <= w; x += 16) {
          const std::ptrdiff_t p = p0 + x;
          const B c = L::loadB(lev + p);
          B nb[nn];
          for (int k = 0; k < nn; ++k) nb[k] = L::loadB(lev + p + g.off[k]);
          B m = nb[0];
          for (int k = 1; k < nn; ++k) m = L::maxB(m, nb[k]);
          // The first neighbour (in order) at the maximum.
          B code = L::set1B(std::uint8_t(nn - 1));
          for (int k = nn - 2; k >= 0; --k)
            code = L::selectB(L::eqB(nb[k], m), L::set1B(std::uint8_t(k)), code);
          const B notHigher = L::eqB(L::maxB(m, c), c);
          code = L::selectB(notHigher, L::set1B(kFlat), code);
          code = L::selectB(L::eqB(c, topv), L::set1B(kResolved), code);
          code = L::selectB(L::eqB(c, zero), L::set1B(kBarrier), code);
          L::storeB(dir + p, code);
        }
      };
      if (g.numNb == 8)
        blocks(std::integral_constant<int, 8>());
      else
        blocks(std::integral_constant<int, 4>());
    }
    for (; x < w; ++x) {
      const std::ptrdiff_t p = p0 + x;
      const Lev c = lev[p];
      if (c == 0 || c == top) {
        dir[p] = c == 0 ? kBarrier : kResolved;
        continue;
      }
      Lev best = c;
      int bk = -1;
      for (int k = 0; k < g.numNb; ++k) {
        const Lev v = lev[p + g.off[k]];
        if (v > best) {
          best = v;
          bk = k;
        }
      }
      dir[p] = bk < 0 ? kFlat : std::uint8_t(bk);
    }
  }
}

// The runs of pels whose level equals value (equal true) or differs from it (false).
// Byte levels skip 16 pels at a time where no run starts or ends.
template <class Lev, class L>
void fRowRuns(const cGeom& g, const Lev* lev, Lev value, bool equal, cRowRuns& out) {
  out.runs.clear();
  out.rowStart.assign(std::size_t(g.h) + 1, 0);
  std::vector<std::uint32_t> parent;
  auto find = [&](std::uint32_t a) {
    while (parent[a] != a) {
      parent[a] = parent[parent[a]];
      a = parent[a];
    }
    return a;
  };
  const int touch = g.numNb == 8 ? 1 : 0;  // 8-connected runs also join across a corner
  std::size_t prevBegin = 0;
  for (int y = 0; y < g.h; ++y) {
    fPollRow(y);
    const Lev* l = lev + g.at(0, y);
    const std::size_t curBegin = out.runs.size();
    out.rowStart[std::size_t(y)] = std::uint32_t(curBegin);
    int x = 0, start = -1;
    auto scan = [&](int x1) {
      for (; x < x1; ++x) {
        const bool in = (l[x] == value) == equal;
        if (in && start < 0) start = x;
        if (!in && start >= 0) {
          out.runs.push_back({start, x, 0});
          start = -1;
        }
      }
    };
    if constexpr (sizeof(Lev) == 1) {
      const typename L::B vv = L::set1B(std::uint8_t(value));
      const unsigned flip = equal ? 0 : 0xFFFF;
      // The pels where membership changes are the set bits of the mask against itself
      // shifted by one pel (the state before the block coming in at bit 0): short runs
      // (texture) cost one step per run end, not per pel.
      for (; x + 16 <= g.w; x += 16) {
        const unsigned mask = L::maskB(L::eqB(L::loadB(l + x), vv)) ^ flip;
        for (unsigned t = (mask ^ ((mask << 1) | unsigned(start >= 0))) & 0xFFFFu; t; t &= t - 1) {
          const int i = std::countr_zero(t);
          if (mask >> i & 1u) {
            start = x + i;
          } else {
            out.runs.push_back({start, x + i, 0});
            start = -1;
          }
        }
      }
    }
    scan(g.w);
    if (start >= 0) out.runs.push_back({start, g.w, 0});
    for (std::size_t r = curBegin; r < out.runs.size(); ++r) parent.push_back(std::uint32_t(r));
    std::size_t i = prevBegin, j = curBegin;
    while (i < curBegin && j < out.runs.size()) {
      const cRun &a = out.runs[i], &c = out.runs[j];
      if (a.x0 < c.x1 + touch && c.x0 < a.x1 + touch) {
        const std::uint32_t ra = find(std::uint32_t(i)), rc = find(std::uint32_t(j));
        if (ra != rc) parent[std::max(ra, rc)] = std::min(ra, rc);
      }
      if (a.x1 < c.x1)
        ++i;
      else
        ++j;
    }
    prevBegin = curBegin;
  }
  out.rowStart[std::size_t(g.h)] = std::uint32_t(out.runs.size());
  out.numComps = 0;
  for (std::size_t r = 0; r < out.runs.size(); ++r) {
    const std::uint32_t root = find(std::uint32_t(r));  // the smaller index wins, so roots come first
    out.runs[r].comp = root == r ? out.numComps++ : out.runs[root].comp;
  }
}

// The plateaus below the top: each connected set of flat pels of one level. Flooded from
// the pels of that level around it that have a higher neighbour (in raster order, then
// breadth-first), each plateau pel taking the pel it was reached from as its parent; a
// plateau that no such pel touches is a maximum and starts a basin of its own.
template <class Lev>
void fPlateaus(const cGeom& g, const Lev* lev, std::uint8_t* dir, std::uint32_t* basin, cBasins& b) {
  std::vector<std::uint32_t> plateau, queue;
  cPollPels poll;
  std::uint8_t* const end = dir + g.n;
  for (std::uint8_t* at = dir;
       (at = static_cast<std::uint8_t*>(std::memchr(at, kFlat, std::size_t(end - at)))); ++at) {
    const std::uint32_t p0 = std::uint32_t(at - dir);
    const Lev l = lev[p0];
    // A plateau of one pel (half of them on texture) needs no lists: its parent is the
    // neighbour of its level that the flood below would reach it from first, the one
    // with the lowest index.
    bool alone = true;
    int from = -1;
    for (int k = 0; k < g.numNb; ++k) {
      const std::ptrdiff_t q = std::ptrdiff_t(p0) + g.off[k];
      if (lev[q] != l) continue;
      if (dir[q] == kFlat) alone = false;
      if (dir[q] < 8 && (from < 0 || g.off[k] < g.off[from])) from = k;
    }
    if (alone) {
      if (from >= 0) {
        dir[p0] = std::uint8_t(from);
      } else {
        const std::uint32_t id = b.add(std::uint32_t(l), p0);
        b.size[id] = 1;
        basin[p0] = id;
        dir[p0] = kResolved;
      }
      continue;
    }
    // The plateau, and the pels of its level around it that have a parent (the flood's
    // sources; no pel but the plateau's changes while it is walked).
    plateau.clear();
    queue.clear();
    plateau.push_back(p0);
    dir[p0] = kInPlateau;
    for (std::size_t i = 0; i < plateau.size(); ++i, poll())
      for (int k = 0; k < g.numNb; ++k) {
        const std::ptrdiff_t q = std::ptrdiff_t(plateau[i]) + g.off[k];
        if (lev[q] != l) continue;
        if (dir[q] == kFlat) {
          dir[q] = kInPlateau;
          plateau.push_back(std::uint32_t(q));
        } else if (dir[q] < 8) {
          queue.push_back(std::uint32_t(q));
        }
      }
    if (queue.empty()) {
      const std::uint32_t id = b.add(std::uint32_t(l), p0);
      b.size[id] = std::uint32_t(plateau.size());
      for (std::uint32_t p : plateau) {
        basin[p] = id;
        dir[p] = kResolved;
      }
      continue;
    }
    std::sort(queue.begin(), queue.end());
    queue.erase(std::unique(queue.begin(), queue.end()), queue.end());
    for (std::size_t head = 0; head < queue.size(); ++head, poll()) {
      const std::ptrdiff_t p = queue[head];
      for (int k = 0; k < g.numNb; ++k) {
        const std::ptrdiff_t q = p + g.off[k];
        if (dir[q] == kInPlateau) {
          dir[q] = kOpposite[k];
          queue.push_back(std::uint32_t(q));
        }
      }
    }
  }
}

// The area of the pel p (a padded index), which lies off the edges.
inline std::uint32_t areaOfPel(const cGeom& g, const cRowRuns& areas, std::uint32_t p) {
  return areas.compAt(int(std::ptrdiff_t(p) % g.s) - 1, int(std::ptrdiff_t(p) / g.s) - 1);
}

// In the areas of several basins: the basin of every pel, followed up its chain of
// parents (the pels before it in raster order are resolved), with the basin sizes; and
// the passes, each unordered pair of neighbours (right, down, and for 8-connected floods
// the two down diagonals) in different basins at the lower of the two levels, in raster
// order. A row is resolved before the passes of the row above it are read.
template <class Lev, class D2>
std::vector<cPass> fChainsAndPasses(cFlood<Lev, D2>& f) {
  const cGeom& g = f.g;
  std::uint8_t* const dir = f.dir;
  const Lev* const lev = f.lev;
  std::uint32_t* const basin = f.basin;
  std::vector<cPass> found;
  std::vector<std::uint32_t> chain;
  std::uint32_t cur = 0, cnt = 0;  // pels of basin cur not yet added to its size
  auto resolvePel = [&](std::ptrdiff_t p) {
    const std::uint8_t c = dir[p];
    if (c >= 8) return;  // resolved already
    std::ptrdiff_t q = p + g.off[c];
    std::uint32_t v;
    if (q < p || dir[q] == kResolved) {  // the area's pels before p are resolved
      v = basin[q];
    } else {
      chain.clear();
      do {
        chain.push_back(std::uint32_t(q));
        q += g.off[dir[q]];
      } while (q > p && dir[q] < 8);
      v = basin[q];
      for (std::uint32_t t : chain) {
        basin[t] = v;
        dir[t] = kResolved;
      }
      f.b.size[v] += std::uint32_t(chain.size());
    }
    basin[p] = v;
    if (v == cur) {
      ++cnt;
    } else {
      f.b.size[cur] += cnt;
      cur = v;
      cnt = 1;
    }
  };
  const std::ptrdiff_t fwd[4] = {1, g.s, g.s + 1, g.s - 1};
  const int nf = g.numNb == 8 ? 4 : 2;
  auto passesOf = [&](std::ptrdiff_t p) {
    const std::uint32_t a = basin[p];
    for (int k = 0; k < nf; ++k) {
      const std::ptrdiff_t q = p + fwd[k];
      if (lev[q] == 0) continue;
      const std::uint32_t bq = basin[q];
      if (bq != a) found.push_back({a, bq, std::uint32_t(std::min(lev[p], lev[q]))});
    }
  };
  for (int y = 0; y <= g.h; ++y) {
    fPollRow(y);
    if (y < g.h)
      for (const cRun& r : f.areas.row(y))
        if (f.several[r.comp])
          for (std::ptrdiff_t p = g.at(r.x0, y); p < g.at(r.x1, y); ++p) resolvePel(p);
    if (y >= 1)
      for (const cRun& r : f.areas.row(y - 1))
        if (f.several[r.comp])
          for (std::ptrdiff_t p = g.at(r.x0, y - 1); p < g.at(r.x1, y - 1); ++p) passesOf(p);
  }
  f.b.size[cur] += cnt;
  f.b.size[0] = 0;
  return found;
}

// The passes bucket-sorted by level (highest first, raster order within a level). A pair
// may appear many times; only its first (highest) appearance can decide, since later ones
// are lower while sizes and peaks only grow.
std::vector<cPass> fSortPasses(const std::vector<cPass>& found, int top) {
  std::vector<std::size_t> passStart(std::size_t(top) + 2, 0);
  for (const cPass& p : found) ++passStart[p.level];
  std::size_t s = 0;
  for (int l = top; l >= 0; --l) {
    const std::size_t c = passStart[std::size_t(l)];
    passStart[std::size_t(l)] = s;
    s += c;
  }
  std::vector<cPass> passes(found.size());
  for (const cPass& p : found) passes[passStart[p.level]++] = p;
  return passes;
}

}  // namespace

template <class Lev, class D2, class L>
void fFloodParents(cFlood<Lev, D2>& f) {
  const cGeom& g = f.g;
  f.b.add(0, 0);  // basin 0: edge pels and padding
  fParents<Lev, L>(g, f.lev, Lev(f.top), f.dir);
  fRowRuns<Lev, L>(g, f.lev, Lev(f.top), true, f.tops);
  f.topBasin.assign(f.tops.numComps, 0);
  std::uint32_t next = 0;
  for (int y = 0; y < g.h; ++y)
    for (const cRun& r : f.tops.row(y)) {
      if (r.comp == next) f.topBasin[next++] = f.b.add(std::uint32_t(f.top), std::uint32_t(g.at(r.x0, y)));
      f.b.size[f.topBasin[r.comp]] += std::uint32_t(r.x1 - r.x0);
    }
  fPlateaus(g, f.lev, f.dir, f.basin, f.b);
}

template <class Lev, class D2, class L>
void fResolveBasins(cFlood<Lev, D2>& f, double levelThresh) {
  const cGeom& g = f.g;
  cBasins& b = f.b;
  fRowRuns<Lev, L>(g, f.lev, Lev(0), false, f.areas);
  const std::size_t numAreas = f.areas.numComps;
  std::vector<std::uint32_t> areaBasins(numAreas, 0), areaPels(numAreas, 0);
  f.areaBasin.assign(numAreas, 0);
  for (const cRun& r : f.areas.runs) areaPels[r.comp] += std::uint32_t(r.x1 - r.x0);
  f.basinArea.assign(b.peak.size(), 0);
  for (std::size_t i = 1; i < b.peak.size(); ++i) {
    const std::uint32_t a = areaOfPel(g, f.areas, b.seed[i]);
    f.basinArea[i] = a;
    ++areaBasins[a];
    f.areaBasin[a] = std::uint32_t(i);
  }
  std::vector<std::uint32_t> areaPeak(numAreas, 0);
  for (std::size_t i = 1; i < b.peak.size(); ++i)
    areaPeak[f.basinArea[i]] = std::max(areaPeak[f.basinArea[i]], b.peak[i]);
  f.several.assign(numAreas, 0);
  f.anySeveral = false;
  for (std::size_t a = 0; a < numAreas; ++a) {
    const bool mergesWhole = double(areaPeak[a]) - double(f.bottom) <= levelThresh + kRoundingSlack;
    f.several[a] = areaBasins[a] > 1 && !mergesWhole;
    f.anySeveral |= f.several[a] != 0;
    // An area taken whole is its last basin, with the area's size and highest peak; no
    // pass reaches its other basins and no label reads them.
    if (!f.several[a]) {
      b.size[f.areaBasin[a]] = areaPels[a];
      b.peak[f.areaBasin[a]] = areaPeak[a];
    }
  }
  // The basin array is written (and read) only in areas of several basins; elsewhere a
  // pel's basin is its area's. Neighbours outside the area are edge pels: told by their
  // level 0, whatever the basin array holds there.
  f.passes.clear();
  if (!f.anySeveral) return;
  for (int y = 0; y < g.h; ++y)
    for (const cRun& r : f.tops.row(y))
      if (f.several[areaOfPel(g, f.areas, std::uint32_t(g.at(r.x0, y)))])
        std::fill_n(f.basin + g.at(r.x0, y), r.x1 - r.x0, f.topBasin[r.comp]);
  f.passes = fSortPasses(fChainsAndPasses(f), f.top);
}

// Every surviving component keeps the basin of its highest peak (its anchor) as it is; the
// pels of the basins that merged away (strays) are flooded again from the anchors around
// them, with a flood level that never rises: a pel reached at level l waits in bucket
// min(its level, l). So a bump that merged away (the little basin in the hole where lines
// cross, say) is shared out breadth-first among the regions around it instead of going
// whole to the one it merged with. Components that stayed too small or shallow have no
// anchor; pels that no flood reaches join label 1. A pel flooded again takes its anchor's
// basin number, so "reached" is "in an anchor basin"; basin 0 (edges, padding) counts as
// reached and is never entered. A stray alone in its area has no neighbour to be flooded
// from: it stays label 1.
//
// Areas are bounded by edge pels, which the flood never enters, so each area is flooded
// on its own: the order of its pels in the buckets is the one a flood of the whole image
// would give them, and the result is the same. Area by area the flood's pels stay in
// cache; over the whole image at once each level's front sweeps the image (on texture,
// millions of pels in thousands of areas).
//
// An area whose basins merged into at most one anchor needs no second flood: it is
// connected, so the flood from its anchor would reach every pel of it, and without an
// anchor none. It becomes an area of one basin (its anchor, or basin 0 for label 1), which
// the labels then take as a whole.
template <class Lev, class D2>
void fRefloodStrays(cFlood<Lev, D2>& f) {
  const cGeom& g = f.g;
  std::uint8_t* const dir = f.dir;
  const Lev* const lev = f.lev;
  std::uint32_t* const basin = f.basin;
  if (!f.anySeveral) return;
  const std::size_t numAreas = f.areas.numComps;
  {
    std::vector<std::uint8_t> anchors(numAreas, 0);  // up to 2
    std::vector<std::uint32_t> anchorOf(numAreas, 0);
    for (std::size_t i = 1; i < f.anchor.size(); ++i) {
      const std::uint32_t a = f.basinArea[i];
      if (!f.anchor[i] || !f.several[a]) continue;
      anchors[a] = std::uint8_t(std::min(anchors[a] + 1, 2));
      anchorOf[a] = std::uint32_t(i);
    }
    f.anySeveral = false;
    for (std::size_t a = 0; a < numAreas; ++a) {
      if (!f.several[a]) continue;
      if (anchors[a] <= 1) {
        f.several[a] = 0;
        f.areaBasin[a] = anchorOf[a];
      }
      f.anySeveral |= f.several[a] != 0;
    }
  }
  bool anyStray = false;
  for (std::size_t i = 1; i < f.anchor.size() && !anyStray; ++i)
    anyStray = !f.anchor[i] && f.several[f.basinArea[i]];
  if (!anyStray) return;
  // The runs of each area of several basins, in raster order, by area.
  std::vector<std::uint32_t> first(numAreas + 1, 0);
  for (const cRun& r : f.areas.runs)
    if (f.several[r.comp]) ++first[r.comp + 1];
  for (std::size_t a = 0; a < numAreas; ++a) first[a + 1] += first[a];
  struct cAreaRun {
    std::uint32_t p0, p1;  // padded indices [p0, p1)
  };
  std::vector<cAreaRun> runs(first[numAreas]);
  {
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (int y = 0; y < g.h; ++y)
      for (const cRun& r : f.areas.row(y))
        if (f.several[r.comp])
          runs[fill[r.comp]++] = {std::uint32_t(g.at(r.x0, y)), std::uint32_t(g.at(r.x1, y))};
  }
  // Every basin of an area of several that anchors nothing is a stray: its pels are marked
  // (dir = kStray), and only they are flooded again, so the flood reads one byte per
  // neighbour. The anchor pels next to stray pels start the flood, in raster order per
  // level.
  const std::uint8_t* const anchor = f.anchor.data();
  std::vector<std::vector<std::uint32_t>> bucket(std::size_t(f.top) + 1);
  cPollPels poll;
  for (std::size_t a = 0; a < numAreas; ++a) {
    const std::span<const cAreaRun> area(runs.data() + first[a], runs.data() + first[a + 1]);
    if (area.empty()) continue;
    bool strays = false;
    for (const cAreaRun& r : area)
      for (std::ptrdiff_t p = r.p0; p < r.p1; ++p, poll())
        if (!anchor[basin[p]]) {
          dir[p] = kStray;
          strays = true;
        }
    if (!strays) continue;
    int high = -1;  // the highest bucket in use
    for (const cAreaRun& r : area)
      for (std::ptrdiff_t p = r.p0; p < r.p1; ++p, poll()) {
        if (dir[p] == kStray) continue;
        bool nextToStray = false;
        for (int k = 0; k < g.numNb; ++k) nextToStray |= dir[p + g.off[k]] == kStray;
        if (!nextToStray) continue;
        bucket[lev[p]].push_back(std::uint32_t(p));
        high = std::max(high, int(lev[p]));
      }
    for (int l = high; l >= 0; --l) {
      std::vector<std::uint32_t>& bk = bucket[std::size_t(l)];
      for (std::size_t i = 0; i < bk.size(); ++i, poll()) {  // grows while it is walked
        const std::ptrdiff_t p = bk[i];
        for (int k = 0; k < g.numNb; ++k) {
          const std::ptrdiff_t q = p + g.off[k];
          if (dir[q] != kStray) continue;
          dir[q] = kResolved;
          basin[q] = basin[p];
          bucket[std::min<std::size_t>(std::size_t(lev[q]), std::size_t(l))].push_back(std::uint32_t(q));
        }
      }
      bk.clear();
    }
  }
}

namespace {

// Labels in raster order of first pel, and dividing lines: where two regions touch
// (8-neighbourhood), the pel nearer the edges (the lower clipped distance; on a tie the one
// with the larger label) becomes line. Every decision reads the labels before any pel is
// turned into line (the losers are listed, then cleared), so exactly one pel of every
// touching pair goes; a row is labelled before the row above decides.
template <class Lev, class D2, class L>
class cLabeller {
 public:
  explicit cLabeller(cFlood<Lev, D2>& f) : f_(f), labelOf_(f.anchor.size(), kcWatershedDefs::eEdgeRegion) {
    for (std::size_t i = 1; i < labelOf_.size(); ++i)
      if (f.anchor[i]) labelOf_[i] = 0;
  }

  void run() {
    const cGeom& g = f_.g;
    std::fill_n(f_.basin, g.s, 0u);
    std::fill_n(f_.basin + std::ptrdiff_t(g.h + 1) * g.s, g.s, 0u);
    labelRow(0);
    for (int y = 0; y < g.h; ++y) {
      fPollRow(y);
      if (y + 1 < g.h) labelRow(y + 1);
      linesOfRow(y);
    }
    for (std::uint32_t p : losers_) f_.basin[p] = kcWatershedDefs::eDividingLine;
  }

 private:
  using U = typename L::U;

  // Row y's basins turned into labels (a label for each anchor, numbered on first sight;
  // label 1 off the areas and for basins without an anchor).
  void labelRow(int y) {
    const cGeom& g = f_.g;
    std::uint32_t* o = f_.basin + g.at(0, y);
    o[-1] = o[g.w] = 0;
    int x = 0;
    for (const cRun& r : f_.areas.row(y)) {
      std::fill(o + x, o + r.x0, std::uint32_t(kcWatershedDefs::eEdgeRegion));
      x = r.x0;
      if (!f_.several[r.comp]) {
        std::fill(o + x, o + r.x1, labelFor(f_.areaBasin[r.comp]));
        x = r.x1;
        continue;
      }
      while (x < r.x1) {
        const std::uint32_t bv = o[x];
        const std::uint32_t lab = labelFor(bv);
        o[x++] = lab;
        // The rest of a run of one basin in blocks of four.
        const U bq = L::set1U(bv), lq = L::set1U(lab);
        while (x + 4 <= r.x1 && L::allU(L::eqU(L::loadU(o + x), bq))) {
          L::storeU(o + x, lq);
          x += 4;
        }
        while (x < r.x1 && o[x] == bv) o[x++] = lab;
      }
    }
    std::fill(o + x, o + g.w, std::uint32_t(kcWatershedDefs::eEdgeRegion));
  }

  std::uint32_t labelFor(std::uint32_t basin) {
    std::uint32_t& lb = labelOf_[basin];
    if (lb == 0) lb = next_++;
    return lb;
  }

  // The pels of row y that lose to a touching pel of another region (row y + 1 labelled).
  void linesOfRow(int y) {
    const cGeom& g = f_.g;
    const std::ptrdiff_t s = g.s;
    const std::uint32_t* basin = f_.basin;
    for (const cRun& r : f_.areas.row(y)) {
      const std::ptrdiff_t p0 = g.at(r.x0, y), p1 = g.at(r.x1, y);
      if (!f_.several[r.comp]) {
        // One label along the run and on the pels below it that are off the edges (they
        // are in its area); another region can only touch a corner of the run diagonally
        // (across a diagonal step of an edge, under a 4-connected flood).
        linesOf(p0);
        if (p1 - 1 != p0) linesOf(p1 - 1);
        continue;
      }
      // Blocks of four whose pels share their label with all forward neighbours hold no line.
      std::ptrdiff_t p = p0;
      for (; p + 4 <= p1; p += 4) {
        const U a = L::loadU(basin + p);
        const U eq =
            L::andU(L::andU(L::eqU(a, L::loadU(basin + p + 1)), L::eqU(a, L::loadU(basin + p + s - 1))),
                    L::andU(L::eqU(a, L::loadU(basin + p + s)), L::eqU(a, L::loadU(basin + p + s + 1))));
        if (L::allU(eq)) continue;
        for (int i = 0; i < 4; ++i) linesOf(p + i);
      }
      for (; p < p1; ++p) linesOf(p);
    }
  }

  // Pel p against its forward neighbours (right, down-left, down, down-right).
  void linesOf(std::ptrdiff_t p) {
    const std::uint32_t* basin = f_.basin;
    const D2* d2 = f_.d2;
    const std::ptrdiff_t s = f_.g.s;
    const std::uint32_t a = basin[p];
    if (a < kcWatershedDefs::eFirstRegion) return;
    const std::ptrdiff_t fwd[4] = {1, s - 1, s, s + 1};
    for (int k = 0; k < 4; ++k) {
      const std::ptrdiff_t q = p + fwd[k];
      const std::uint32_t bq = basin[q];
      if (bq < kcWatershedDefs::eFirstRegion || bq == a) continue;
      const bool pLoses = d2[p] != d2[q] ? d2[p] < d2[q] : a > bq;
      losers_.push_back(std::uint32_t(pLoses ? p : q));
    }
  }

  cFlood<Lev, D2>& f_;
  std::vector<std::uint32_t> labelOf_;  // 0: an anchor not yet labelled
  std::uint32_t next_ = kcWatershedDefs::eFirstRegion;
  std::vector<std::uint32_t> losers_;
};

}  // namespace

template <class Lev, class D2, class L>
void fLabelRegions(cFlood<Lev, D2>& f) {
  cLabeller<Lev, D2, L>(f).run();
}

// The stages for the two map types and the two lanes types.
#define KC_WSHD_STAGES(Lev, D2, L)                                    \
  template void fFloodParents<Lev, D2, L>(cFlood<Lev, D2>&);          \
  template void fResolveBasins<Lev, D2, L>(cFlood<Lev, D2>&, double); \
  template void fLabelRegions<Lev, D2, L>(cFlood<Lev, D2>&);
KC_WSHD_STAGES(std::uint8_t, std::uint8_t, kc_FastLanes)
KC_WSHD_STAGES(std::uint8_t, std::uint8_t, kc_PortableLanes)
KC_WSHD_STAGES(std::uint16_t, std::uint32_t, kc_FastLanes)
KC_WSHD_STAGES(std::uint16_t, std::uint32_t, kc_PortableLanes)
#undef KC_WSHD_STAGES
template void fRefloodStrays<std::uint8_t, std::uint8_t>(cFlood<std::uint8_t, std::uint8_t>&);
template void fRefloodStrays<std::uint16_t, std::uint32_t>(cFlood<std::uint16_t, std::uint32_t>&);

}  // namespace kc_wshd
