// The stages of the watershed transform (internal to the watershed tool): the work
// arrays, the distance maps, the flood and the labels. watershed.cpp runs them in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "toolkit/std/largearray.h"
#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/timeout.h"
#include "toolkit/wshd/watershed.h"

namespace kc_wshd {

// ---- layout ----
//
// Every work array covers the window plus one pel of padding on every side, rows of
// s = w + 2 elements, so that no neighbour access needs a bounds check: the padding
// is a barrier (level 0, basin 0, never a pass, never flooded). Neighbour k of pel p is
// p + off[k], in the order left, right, up, down, then (8-connected floods only) up-left,
// up-right, down-left, down-right; the first four are the 4-neighbours.
struct cGeom {
  int w = 0, h = 0;
  std::ptrdiff_t s = 0;  // row stride
  std::size_t n = 0;     // padded pels
  int numNb = 4;
  std::ptrdiff_t off[8] = {};
  std::ptrdiff_t off8[8] = {};  // all 8 neighbours, whatever the flood's connectivity

  cGeom(int width, int height, bool eight) : w(width), h(height), s(std::ptrdiff_t(width) + 2) {
    n = std::size_t(s) * std::size_t(height + 2);
    numNb = eight ? 8 : 4;
    const int dx[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
    const int dy[8] = {0, 0, -1, 1, -1, -1, 1, 1};
    for (int k = 0; k < 8; ++k) off8[k] = off[k] = dx[k] + dy[k] * s;
  }
  // Index of window pel (x, y).
  std::ptrdiff_t at(int x, int y) const { return std::ptrdiff_t(y + 1) * s + x + 1; }
};

// The neighbour k' of q such that q + off[k'] = p when p + off[k] = q.
constexpr std::uint8_t kOpposite[8] = {1, 0, 3, 2, 7, 6, 5, 4};

// Per-pel work codes while flooding (one byte per pel). Values 0..7 name the neighbour
// whose basin the pel takes (its parent); the others:
constexpr std::uint8_t kStray = 0xFA;      // in a basin that is flooded again
constexpr std::uint8_t kResolved = 0xFB;   // the basin is known (in the basin array)
constexpr std::uint8_t kInPlateau = 0xFC;  // in the plateau being flooded, not reached yet
constexpr std::uint8_t kFlat = 0xFD;       // no higher neighbour: in a plateau or a maximum
constexpr std::uint8_t kBarrier = 0xFE;    // edge pel or padding

// Flood levels per pel of distance: the distance map is flooded in quarter-pel steps.
// Finer steps tell apart the passes of gaps that differ by less than a pel, which the
// merge threshold is measured against; at 4 the levels of the byte path (distances up to
// kMaxByteDistance) still fit a byte, and coarser steps would merge gaps of different
// widths into one level.
constexpr double kLevelsPerPel = 4.0;
// Up to this maximum distance the clipped squared distance (at most 15^2 = 225) fits a
// byte, and the distance map is built 16 pels per instruction; beyond it in 32 bits.
constexpr double kMaxByteDistance = 15.0;
// Slack for decisions that compare a computed double with a threshold the caller gave
// (a maximum distance squared, a merge threshold times the levels per pel): their
// rounding must not flip an exact tie.
constexpr double kRoundingSlack = 1e-9;

// The transform's passes poll for an abort (kcAttention::check) every kPollRows rows, and
// its queue and chain walks every kPollPels pels: at 5 MP either is well under a
// millisecond of work. Lower them if an abort must land sooner; polls cost a branch.
constexpr int kPollRows = 64;
constexpr std::size_t kPollPels = std::size_t(1) << 16;
inline void fPollRow(int y) {
  if (y % kPollRows == 0) kcAttention::check();
}
// A running count of pels for loops whose inner walks restart (per plateau, per basin).
class cPollPels {
 public:
  void operator()() {
    if (++n_ % kPollPels == 0) kcAttention::check();
  }

 private:
  std::size_t n_ = 0;
};

template <class T>
using cArray = kc_LargeArray<T>;
template <class T>
cArray<T> fUninit(std::size_t n) {
  return kf_LargeArray<T>(n);
}

// ---- distances (watershed_distance.cpp) ----

// code[p] != 0 at the edge pels of the window (grey level at or below the threshold),
// without the 8-connected groups of fewer than minGroup pels; 0 elsewhere, padding
// included. Returns the number of edge pels kept.
template <class L>
std::size_t fClassify(const kcPelBuffer_const<std::uint8_t>& img, int threshold, double minGroup,
                      const cGeom& g, std::uint8_t* code);

// Exact squared Euclidean distance from every window pel to the nearest edge pel (pel
// centres), written to out[y * outStride + x]. With border the rows and columns just
// beyond the window are edges. Without any edge pel every distance is 0xFFFFFFFF;
// otherwise every one is real (clipped to 0xFFFFFFFF, which only windows wider or higher
// than 2^16 / sqrt 2 can reach).
template <class Out>
void fExactDistance(const cGeom& g, const std::uint8_t* code, bool border, std::size_t numEdge, Out* out,
                    std::ptrdiff_t outStride);

// The edge pels, the clipped squared distance and the flood level of every pel of one run
// of the transform (padded arrays; the padding holds 0). Lev and D2 are bytes up to
// kMaxByteDistance, 16 and 32 bits beyond.
template <class Lev, class D2>
struct cMaps {
  cArray<std::uint8_t> code;  // edge flags, then parent codes
  cArray<Lev> lev;
  cArray<D2> d2;   // clipped squared distance (dividing lines decide by it)
  int top = 0;     // the flood level of the clipped distance
  int bottom = 0;  // the lowest level off the edges (a pel next to one)
};

template <class Lev, class D2, class L>
void fDistanceMaps(const kcPelBuffer_const<std::uint8_t>& edgeImage, const kcWatershedRunParams& params,
                   const cGeom& g, cMaps<Lev, D2>& m);

// ---- flooding (watershed_flood.cpp) ----

struct cBasins {
  std::vector<std::uint32_t> size;  // pels, counted where pels get their basin
  std::vector<std::uint32_t> peak;  // level of the plateau it grew from
  std::vector<std::uint32_t> seed;  // one pel of it
  std::uint32_t add(std::uint32_t level, std::uint32_t pel) {
    size.push_back(0);
    peak.push_back(level);
    seed.push_back(pel);
    return std::uint32_t(peak.size() - 1);
  }
};

// Runs of the pels of one kind in every row, joined into connected components (under the
// flood's connectivity) by union-find; components are numbered in raster order of their
// first pel.
struct cRun {
  int x0, x1;  // [x0, x1)
  std::uint32_t comp;
};
struct cRowRuns {
  std::vector<cRun> runs;
  std::vector<std::uint32_t> rowStart;  // runs of row y: [rowStart[y], rowStart[y + 1])
  std::uint32_t numComps = 0;
  std::span<const cRun> row(int y) const {
    return {runs.data() + rowStart[std::size_t(y)], runs.data() + rowStart[std::size_t(y) + 1]};
  }
  // The component of pel (x, y), which lies in one of the runs.
  std::uint32_t compAt(int x, int y) const {
    const std::span<const cRun> r = row(y);
    return std::upper_bound(r.begin(), r.end(), x, [](int v, const cRun& u) { return v < u.x0; })[-1].comp;
  }
};

// A pass between two basins: where they meet, at the lower of the two pels' levels.
struct cPass {
  std::uint32_t a, b;  // basins
  std::uint32_t level;
};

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

// The state the flood stages hand on: the maps, the basins, the areas between edges and
// the passes, and the result of the merge.
template <class Lev, class D2>
struct cFlood {
  cFlood(const cGeom& geom, cMaps<Lev, D2>& maps, std::uint32_t* basinArray)
      : g(geom),
        dir(maps.code.get()),
        lev(maps.lev.get()),
        d2(maps.d2.get()),
        basin(basinArray),
        top(maps.top),
        bottom(maps.bottom) {}
  const cGeom& g;
  std::uint8_t* dir;     // parent codes while flooding
  const Lev* lev;        // flood levels (0 at edge pels and padding)
  const D2* d2;          // clipped squared distances
  std::uint32_t* basin;  // basin of each pel, then its label
  int top;               // the highest level
  int bottom;            // the lowest level off the edges

  cBasins b;                            // basin 0: edge pels and padding
  cRowRuns tops;                        // the plateaus of the top level
  std::vector<std::uint32_t> topBasin;  // the basin of each top plateau
  cRowRuns areas;                       // connected sets of pels off the edges
  // An area's basin (if one), a basin's area. Before the second flood, an area whose basins
  // merged into at most one anchor becomes an area of that one basin (basin 0: none).
  std::vector<std::uint32_t> areaBasin, basinArea;
  std::vector<std::uint8_t> several;  // whether an area holds several basins
  bool anySeveral = false;
  std::vector<cPass> passes;  // highest first, raster order within a level

  // After the merge: for each basin whether it anchors a region (the basin of the highest
  // peak of a component that stands alone).
  std::vector<std::uint8_t> anchor;
};

// Flooding from the top down, in the form of parents: a pel next to higher pels joins the
// basin of its highest neighbour; a plateau is flooded breadth-first from the pels around
// it that have joined a basin (geodesic influence zones); a plateau that none touches is a
// new maximum. Each connected plateau of the top level is a basin.
template <class Lev, class D2, class L>
void fFloodParents(cFlood<Lev, D2>& f);

// The areas between edges. An area with a single maximum is one basin as a whole, without
// a pass to any other; so is an area whose highest peak rises no more than levelThresh
// (in levels) above the lowest level off the edges, since every pass in it merges (its
// basins end as one component, and which of them anchors it does not change the labels).
// Only in the other areas of several maxima is every pel followed up its chain of parents
// into the basin array and are the passes listed.
template <class Lev, class D2, class L>
void fResolveBasins(cFlood<Lev, D2>& f, double levelThresh);

// Gives the pels of the basins that did not anchor a region to the anchors around them.
template <class Lev, class D2>
void fRefloodStrays(cFlood<Lev, D2>& f);

// The labels of the result in the basin array, and the dividing lines between regions.
template <class Lev, class D2, class L>
void fLabelRegions(cFlood<Lev, D2>& f);

}  // namespace kc_wshd
