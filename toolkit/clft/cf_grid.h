// Checker finder: seeds (verified 3 x 3 blocks of vertices) and growth of boards from them
// by local prediction.
//
//   grid index (i, j):        (-1,-1) (0,-1) (1,-1)      U = grid step of i, V of j; the
//                             (-1, 0) (0, 0) (1, 0)      cone between +U and +V at (i, j)
//                             (-1, 1) (0, 1) (1, 1)      has colour polarity0 (-1)^(i + j)
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "toolkit/clft/cf_detect.h"

// A hash map from 64-bit keys (grid positions, cells) to values: open addressing with linear
// probing over a table of a power of two, kept at most half full. Growth looks up a dozen
// grid positions for every vertex it predicts, and a general hash map's modulo by a prime
// (a 64-bit division) cost more than the rest of each lookup. References to values stay
// valid until the next insertion.
template <class V>
class kc_CfKeyMap {
 public:
  const V* find(std::int64_t key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t s = slot(key);; s = (s + 1) & mask_) {
      const Slot& x = slots_[s];
      if (!x.used) return nullptr;
      if (x.key == key) return &x.value;
    }
  }
  V* find(std::int64_t key) { return const_cast<V*>(std::as_const(*this).find(key)); }
  // The value at key, inserted as v when new; second: whether it was new.
  std::pair<V*, bool> emplace(std::int64_t key, const V& v = V()) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    for (std::size_t s = slot(key);; s = (s + 1) & mask_) {
      Slot& x = slots_[s];
      if (!x.used) {
        x = Slot{key, v, true};
        ++count_;
        return {&x.value, true};
      }
      if (x.key == key) return {&x.value, false};
    }
  }
  V& operator[](std::int64_t key) { return *emplace(key).first; }
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::int64_t key = 0;
    V value{};
    bool used = false;
  };
  // Fibonacci hashing: the top bits of the key times 2^64 / golden ratio.
  std::size_t slot(std::int64_t key) const {
    return std::size_t((std::uint64_t(key) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    const std::size_t size = old.empty() ? 64 : 2 * old.size();
    slots_.assign(size, Slot());
    mask_ = size - 1;
    shift_ = 64;
    for (std::size_t n = size; n > 1; n >>= 1) --shift_;
    count_ = 0;
    for (const Slot& x : old)
      if (x.used) emplace(x.key, x.value);
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0, count_ = 0;
  int shift_ = 64;
};

// ---- seeds ----

// A vertex found on one level and its links to the nearest compatible vertex along each
// of its four edge rays (+edge1, -edge1, +edge2, -edge2; -1: none).
struct kc_CfLevelVertex {
  kc_CfJunction junction;  // level coordinates
  int links[4] = {-1, -1, -1, -1};
};

// Verified vertices of one level around a centre vertex (0, 0): nodes[(j + 1) * 3 + (i + 1)]
// indexes the level's vertex list for grid index (i, j), -1 where the seed has none. A block
// seed holds all nine; a cell seed only the four corners of one tile, (0, 0), (si, 0),
// (0, sj) and (si, sj), for boards where no whole 3 x 3 block is left (a small board with a
// symbol, a bar or glare in its middle). A board grown from a cell counts only once it spans
// 3 x 3 vertices (kf_CfBoardSpans).
struct kc_CfSeed {
  int level = 0;
  int nodes[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  bool block = true;  // false: a cell seed
  double score = 0.0;
};

// Links are searched up to this far (level pixels): beyond it the next level, where the
// same tiles are half as large, takes over. The coarsest level searches its whole plane.
inline constexpr double kc_CfMaxLinkSpacing = 40.0;
// Vertices closer than this (level pixels) are no neighbours: tiles this small are not
// found on any level.
inline constexpr double kc_CfMinLinkSpacing = 4.0;
// Largest angle between a link and the edge ray it follows, and between the edges of the
// two vertices it joins (radians). Lens distortion and perspective turn edges by a few
// degrees from one vertex to the next; raise for extreme fisheye views, lower to reject
// more texture.
inline constexpr double kc_CfLinkAngle = 0.35;
// The two spacings of a seed along one axis may differ by this factor at most
// (perspective between neighbours never comes near it; chance alignments of texture do).
inline constexpr double kc_CfSeedSpacingRatio = 1.7;

// A peak is tested only when, on the response's ring at its pixel, the sum of the
// differences of opposite samples is at most this fraction of the sum of the differences
// a quarter turn apart (0 at a vertex whatever its blur; near 1 in noise and texture).
// Noise lifts it at full resolution, where the next level then finds the vertex.
inline constexpr double kc_CfMaxOppositeRatio = 0.35;

// Verifies the peaks of one level and links the vertices.
void kf_CfLevelVertices(const kc_CfPlane& plane, const std::vector<kc_CfPeak>& peaks, double minContrast,
                        double maxLink, std::vector<kc_CfLevelVertex>& out);
// The seeds among a level's linked vertices: block seeds, every vertex whose four links are
// mutual, whose spacings are consistent and whose four diagonal squares close; then cell
// seeds, every tile whose four corners link mutually round it, once each. Blocks first,
// each kind sorted by score.
void kf_CfFindSeeds(const std::vector<kc_CfLevelVertex>& vertices, int level, std::vector<kc_CfSeed>& seeds);

// ---- growth ----

struct kc_CfNode {
  int i = 0;
  int j = 0;
  kcVector<2> position;  // level 0 (window) coordinates
  double contrast = 0.0;
};

// How many rows or columns away a grid step may be borrowed from where a vertex has no
// neighbour on that axis: across a symbol-sized hole on a small board. Farther steps are
// worse under perspective, but the search around a prediction absorbs that.
inline constexpr int kc_CfStepReach = 6;

struct kc_CfBoard {
  std::vector<kc_CfNode> nodes;
  kc_CfKeyMap<int> index;  // grid index -> node
  int polarity0 = 0;       // colour of the cone (+U, +V) at (0, 0)
  bool fromCell = false;   // grown from a cell seed

  static std::int64_t key(int i, int j) { return (std::int64_t(i) << 32) ^ std::int64_t(std::uint32_t(j)); }
  const kc_CfNode* find(int i, int j) const {
    const int* at = index.find(key(i, j));
    return at == nullptr ? nullptr : &nodes[std::size_t(*at)];
  }
  void add(const kc_CfNode& n) {
    index.emplace(key(n.i, n.j), int(nodes.size()));
    nodes.push_back(n);
  }
  // The grid step (level 0 pixels) between a node and its neighbour along axis 0 (i) or 1 (j),
  // from the nearest pair of neighbours on that axis, else from the nearest row or column
  // within kc_CfStepReach beside it; the null vector when there is none.
  kcVector<2> step(int i, int j, int axis) const;
};

// What growth may do beyond the defaults.
struct kc_CfGrowthSettings {
  double minContrast = 8.0;
  int maxBridge = 1;  // missing vertices that may be stepped over in a row or column
};

// Search radius around a predicted vertex, as a fraction of the local spacing: a
// quadratic prediction is off by a few percent even under strong distortion, half a tile
// would reach the neighbours.
inline constexpr double kc_CfGrowSearchFraction = 0.3;
// Growth verifies on the coarsest level where the local spacing is still at least this
// many pixels: the rings then see whole tiles with the least noise and blur.
inline constexpr double kc_CfGrowLevelSpacing = 7.0;
// Largest angle between a new vertex's edges and the grid's local directions (radians).
inline constexpr double kc_CfGrowEdgeAngle = 0.35;
// How often growth may try the same grid position as more of its neighbours arrive.
inline constexpr int kc_CfMaxAttempts = 4;

// All planes of the pyramid with their responses.
struct kc_CfLevels {
  const kc_CfPyramid* pyramid = nullptr;
  const std::vector<kc_CfResponse>* responses = nullptr;
};

// Locates every vertex of all global positions already taken by other boards; used to
// stop a second board from growing over the first one.
class kc_CfTaken {
 public:
  kc_CfTaken(int width, int height);
  void add(const kcVector<2>& p);
  bool near(const kcVector<2>& p, double radius) const;

 private:
  static constexpr double kCell = 16.0;
  int cols_ = 1, rows_ = 1;
  std::vector<std::vector<kcVector<2>>> cells_;
};

// Whether a board holds vertices on at least n distinct grid columns and n rows and at
// least n x n vertices: the least a board must show (a board grown from a block always does).
bool kf_CfBoardSpans(const kc_CfBoard& board, int n);

// Grows one board from a seed of level `seed.level`. Polls kcAttention.
void kf_CfGrowBoard(const kc_CfLevels& levels, const std::vector<kc_CfLevelVertex>& levelVertices,
                    const kc_CfSeed& seed, const kc_CfGrowthSettings& settings, kc_CfTaken& taken,
                    kc_CfBoard& board);
