// The blob analysis proper: weights, morphology, runs, union-find labelling,
// clean-up of small blobs, hierarchy, the per-blob sums and the coverage weights of soft
// segmentation.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "toolkit/blob/blob_data.h"

namespace {

// A run of pels of one side in one row (window coordinates, x1 one past the last pel).
struct Seg {
  int x0, x1;
  int cls;  // 1 segmented side, 0 other side
};

// The runs of every row: row r holds runs rowStart[r] .. rowStart[r + 1] - 1, which cover
// the row from left to right with alternating classes.
struct RunTable {
  int width = 0, height = 0;
  std::vector<Seg> segs;
  std::vector<int> rowStart;
  std::vector<int> comp;  // component of each run, numbered in raster order
  int numComps = 0;

  // Index of the run of row r that holds column x.
  int runAt(int x, int r) const {
    auto b = segs.begin() + rowStart[r], e = segs.begin() + rowStart[r + 1];
    auto it = std::upper_bound(b, e, x, [](int v, const Seg& s) { return v < s.x0; });
    return int(it - segs.begin()) - 1;
  }
  // The same, starting from a guess in proportion to x (the runs of a row tend to spread
  // evenly) and searching only when a few steps from there do not find it.
  int runNear(int x, int r) const {
    const int b = rowStart[r], n = rowStart[r + 1] - b;
    int k = b + int(std::int64_t(x) * n / width);
    for (int step = 0; step < 8; ++step) {
      if (segs[k].x0 > x)
        --k;
      else if (segs[k].x1 <= x)
        ++k;
      else
        return k;
    }
    return runAt(x, r);
  }
};

struct CompInfo {
  int cls = 0;
  int pels = 0;
  bool border = false;
  int first = -1;     // first run (raster order)
  int firstRow = 0;
  int parent = -1;    // enclosing component, -1 for a top-level one
};

// Weighted sums of one blob, relative to the upper-left corner (rx, ry) of its first pel
// so that the central moments do not lose precision far from the origin.
struct Acc {
  double a = 0, su = 0, sv = 0, suu = 0, suv = 0, svv = 0;
  int rx = 0, ry = 0;

  // A run of n full pels in the row whose pel centres have v, centred at u = m: the exact
  // integrals over the pel squares.
  void addRun(double n, double m, double v) {
    a += n;
    su += n * m;
    sv += n * v;
    suu += n * (m * m + n * n / 12.0);
    suv += n * m * v;
    svv += n * (v * v + 1.0 / 12.0);
  }
  // One pel square of weight w centred at (u, v).
  void addPel(double w, double u, double v) {
    a += w;
    su += w * u;
    sv += w * v;
    suu += w * (u * u + 1.0 / 12.0);
    suv += w * u * v;
    svv += w * (v * v + 1.0 / 12.0);
  }
  // Adds sign times sums s taken about an origin that lies (dx, dy) from this one's.
  void addShifted(const Acc& s, double dx, double dy, double sign) {
    a += sign * s.a;
    su += sign * (s.su + dx * s.a);
    sv += sign * (s.sv + dy * s.a);
    suu += sign * (s.suu + 2.0 * dx * s.su + dx * dx * s.a);
    suv += sign * (s.suv + dx * s.sv + dy * s.su + dx * dy * s.a);
    svv += sign * (s.svv + 2.0 * dy * s.sv + dy * dy * s.a);
  }
};

// The analysis works on a rank image: the grey value, turned round under invert, so that
// the weight of the segmented side never decreases with the rank. Morphology on ranks is
// then morphology on weights, and one table gives each rank its exact weight (for the
// sums), its quantised level (for the run-length image) and its side.
struct Tables {
  std::uint8_t rank[256];   // by grey value
  double weight[256];       // by rank: weight of the segmented side
  std::uint8_t level[256];  // by rank: weight quantised to 0 .. softness + 1
  int half = 256;           // smallest rank of the segmented side (weight >= 0.5)
  int zero = -1;            // largest rank of weight 0 (ranks above it on the other side are partial)
  int one = 256;            // smallest rank of weight 1 (ranks below it on the segmented side are partial)
};

void makeTables(const kcBlobParams& p, Tables& t) {
  const int lo = p.thresh(), hi = p.hiThresh(), top = p.maxLevel();
  for (int v = 0; v < 256; ++v) {
    double w;
    int level;
    if (v <= lo) {
      w = 0.0;
      level = 0;
    } else if (v >= hi) {
      w = 1.0;
      level = top;
    } else {
      w = double(v - lo) / double(hi - lo);
      level = ((v - lo) * 2 * top + (hi - lo)) / (2 * (hi - lo));  // nearest, halves up
    }
    const int r = p.invert() ? 255 - v : v;
    t.rank[v] = static_cast<std::uint8_t>(r);
    t.weight[r] = p.invert() ? 1.0 - w : w;
    t.level[r] = static_cast<std::uint8_t>(p.invert() ? top - level : level);
  }
  t.half = 256;
  for (int r = 255; r >= 0 && t.weight[r] >= 0.5; --r) t.half = r;
  t.one = 256;
  for (int r = 255; r >= 0 && t.weight[r] == 1.0; --r) t.one = r;
  t.zero = -1;
  for (int r = 0; r < 256 && t.weight[r] == 0.0; ++r) t.zero = r;
}

// 3x3 grey erosion (minimum) or dilation (maximum) in place, separable. Pels outside the
// window are left out of the neighbourhood.
template <bool Erode>
inline std::uint8_t pick(std::uint8_t a, std::uint8_t b) {
  return Erode ? std::min(a, b) : std::max(a, b);
}

// Byte-wise minimum or maximum of two rows into a third, 16 bytes at a time where SSE2 is
// there (every x86-64); the scalar loop does the rest and is the whole kernel elsewhere.
template <bool Erode>
void pickRows(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, int w) {
  int x = 0;
#if defined(__SSE2__)
  for (; x + 16 <= w; x += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), Erode ? _mm_min_epu8(va, vb) : _mm_max_epu8(va, vb));
  }
#endif
  for (; x < w; ++x) out[x] = pick<Erode>(a[x], b[x]);
}

// Row pass: out[x] = pick(c[x - 1], c[x], c[x + 1]) within the row (w >= 2); out may not
// be c. The column pass picks over three row copies with pickRows (out may be an input).
template <bool Erode>
void rowPass(std::uint8_t* out, const std::uint8_t* c, int w) {
  pickRows<Erode>(out, c, c + 1, w - 1);               // out[x] = pick(c[x], c[x + 1])
  out[w - 1] = c[w - 1];
  pickRows<Erode>(out + 1, out + 1, c, w - 1);          // out[x] = pick(out[x], c[x - 1])
}

template <bool Erode>
void morph3x3(const kcPelBuffer<std::uint8_t>& img, std::vector<std::uint8_t>& prev,
              std::vector<std::uint8_t>& cur, std::vector<std::uint8_t>& nxt) {
  const int w = img.width(), h = img.height();
  if (w > 1) {
    for (int r = 0; r < h; ++r) {
      std::uint8_t* p = img.rowPointer(r);
      std::copy(p, p + w, cur.begin());
      rowPass<Erode>(p, cur.data(), w);
    }
  }
  // Columns: prev and cur hold the originals of rows r - 1 and r, nxt of row r + 1.
  std::copy(img.rowPointer(0), img.rowPointer(0) + w, cur.begin());
  for (int r = 0; r < h; ++r) {
    std::uint8_t* p = img.rowPointer(r);
    const bool hasNext = r + 1 < h;
    if (hasNext) std::copy(img.rowPointer(r + 1), img.rowPointer(r + 1) + w, nxt.begin());
    if (r > 0 && hasNext) {
      pickRows<Erode>(p, prev.data(), cur.data(), w);
      pickRows<Erode>(p, p, nxt.data(), w);
    } else if (hasNext) {
      pickRows<Erode>(p, cur.data(), nxt.data(), w);
    } else if (r > 0) {
      pickRows<Erode>(p, prev.data(), cur.data(), w);
    }
    std::swap(prev, cur);
    std::swap(cur, nxt);
  }
}

void morph3x3(const kcPelBuffer<std::uint8_t>& img, bool erode, std::vector<std::uint8_t>& prev,
              std::vector<std::uint8_t>& cur, std::vector<std::uint8_t>& nxt) {
  if (erode)
    morph3x3<true>(img, prev, cur, nxt);
  else
    morph3x3<false>(img, prev, cur, nxt);
}

// The one pass over the pels: the runs of the two classes in every row. A run's end is
// looked for 16 pels at a time where SSE2 is there (class 1: rank >= half).
void extractRuns(const kcPelBuffer<std::uint8_t>& img, int half, RunTable& t) {
  const int w = img.width(), h = img.height();
  t.width = w;
  t.height = h;
  t.segs.clear();
  t.rowStart.assign(std::size_t(h) + 1, 0);
#if defined(__SSE2__)
  const bool simd = half >= 1 && half <= 255;  // else every pel is of one class
  const __m128i hv = _mm_set1_epi8(static_cast<char>(simd ? half : 0));
#endif
  for (int r = 0; r < h; ++r) {
    t.rowStart[r] = int(t.segs.size());
    const std::uint8_t* p = img.rowPointer(r);
    int x = 0;
    while (x < w) {
      const bool c = p[x] >= half;
      int x1 = x + 1;
      bool ended = false;
#if defined(__SSE2__)
      if (simd) {
        const int want = c ? 0xFFFF : 0;
        while (x1 + 16 <= w) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x1));
          const int other = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, hv), v)) ^ want;  // class differs
          if (other) {
            x1 += __builtin_ctz(unsigned(other));
            ended = true;
            break;
          }
          x1 += 16;
        }
      }
#endif
      if (!ended) {
        if (c) {
          while (x1 < w && p[x1] >= half) ++x1;
        } else {
          while (x1 < w && p[x1] < half) ++x1;
        }
      }
      t.segs.push_back({x, x1, c ? 1 : 0});
      x = x1;
    }
  }
  t.rowStart[h] = int(t.segs.size());
}

int findRoot(std::vector<int>& par, int i) {
  while (par[i] != i) {
    par[i] = par[par[i]];
    i = par[i];
  }
  return i;
}

// Union-find over the runs of adjacent rows: segmented runs join when they touch
// 8-connected (columns overlap or meet diagonally), other runs when their columns overlap.
// The root of a component is its first run, so components get numbered in raster order.
void labelRuns(RunTable& t) {
  const int n = int(t.segs.size());
  std::vector<int> par(n);
  std::iota(par.begin(), par.end(), 0);
  auto unite = [&](int a, int b) {
    a = findRoot(par, a);
    b = findRoot(par, b);
    if (a == b) return;
    if (a < b)
      par[b] = a;
    else
      par[a] = b;
  };
  for (int r = 1; r < t.height; ++r) {
    int j = t.rowStart[r - 1];
    const int pe = t.rowStart[r];
    for (int i = t.rowStart[r]; i < t.rowStart[r + 1]; ++i) {
      const Seg& a = t.segs[i];
      while (j < pe && t.segs[j].x1 < a.x0) ++j;
      for (int k = j; k < pe && t.segs[k].x0 <= a.x1; ++k) {
        const Seg& b = t.segs[k];
        if (b.cls != a.cls) continue;
        if (a.cls == 1 || (b.x0 < a.x1 && b.x1 > a.x0)) unite(i, k);
      }
    }
  }
  t.comp.assign(n, 0);
  t.numComps = 0;
  for (int i = 0; i < n; ++i) {
    const int root = findRoot(par, i);
    t.comp[i] = root == i ? t.numComps++ : t.comp[root];
  }
}

// Colour, size, border contact and parent of every component. The parent of a component
// that does not reach the border is the one left of its first pel: with 8-connectivity
// on one side and 4 on the other, the only neighbours of a blob are its parent and its
// holes, and that pel can be in no hole (nothing of the blob lies above it).
void componentInfo(const RunTable& t, std::vector<CompInfo>& info) {
  info.assign(t.numComps, CompInfo());
  for (int r = 0; r < t.height; ++r) {
    for (int i = t.rowStart[r]; i < t.rowStart[r + 1]; ++i) {
      const Seg& s = t.segs[i];
      CompInfo& c = info[t.comp[i]];
      if (c.first < 0) {
        c.first = i;
        c.firstRow = r;
        c.cls = s.cls;
      }
      c.pels += s.x1 - s.x0;
      if (r == 0 || r == t.height - 1 || s.x0 == 0 || s.x1 == t.width) c.border = true;
    }
  }
  for (CompInfo& c : info) c.parent = c.border ? -1 : t.comp[c.first - 1];
}

// Merges small blobs into their surroundings: such a blob takes the other colour, which
// joins it to its neighbours. Blobs are taken in label order (parents before holes); a
// blob next to one that already changed colour has been absorbed by it and stays as it
// is, and a blob without any neighbour (the whole window) is kept. Returns whether
// anything changed; then the runs are merged again and the changed pels get the rank of
// full weight for their new side (255 or 0; when a blob of that side exists, that rank
// has weight 1 or 0).
bool cleanupSmall(RunTable& t, const std::vector<CompInfo>& info, int mode, int minPels,
                  const kcPelBuffer<std::uint8_t>& ranks) {
  auto small = [&](int c) {
    return info[c].pels < minPels && (mode == kcBlobParams::eCleanupBoth || info[c].cls == 1);
  };
  // Neighbours of the small top-level blobs (a blob inside has only its parent and holes).
  std::vector<std::pair<int, int>> nb;
  for (int r = 0; r < t.height; ++r) {
    const int rb = t.rowStart[r], re = t.rowStart[r + 1];
    for (int i = rb; i < re; ++i) {
      const int c = t.comp[i];
      if (!info[c].border || !small(c)) continue;
      const Seg& s = t.segs[i];
      if (i > rb) nb.emplace_back(c, t.comp[i - 1]);
      if (i + 1 < re) nb.emplace_back(c, t.comp[i + 1]);
      for (int rr = r - 1; rr <= r + 1; rr += 2) {
        if (rr < 0 || rr >= t.height) continue;
        for (int k = t.runAt(s.x0, rr); k < t.rowStart[rr + 1] && t.segs[k].x0 < s.x1; ++k)
          if (t.segs[k].cls != s.cls) nb.emplace_back(c, t.comp[k]);
      }
    }
  }
  std::sort(nb.begin(), nb.end());
  std::vector<char> flip(t.numComps, 0);
  bool any = false;
  std::size_t q = 0;
  for (int c = 0; c < t.numComps; ++c) {
    while (q < nb.size() && nb[q].first < c) ++q;
    if (!small(c)) continue;
    if (info[c].parent >= 0) {
      if (!flip[info[c].parent]) flip[c] = any = true;
      continue;
    }
    bool has = false, absorbed = false;
    for (std::size_t k = q; k < nb.size() && nb[k].first == c; ++k) {
      has = true;
      if (flip[nb[k].second]) absorbed = true;
    }
    if (has && !absorbed) flip[c] = any = true;
  }
  if (!any) return false;

  std::vector<Seg> merged;
  merged.reserve(t.segs.size());
  for (int r = 0; r < t.height; ++r) {
    const int rb = t.rowStart[r];
    t.rowStart[r] = int(merged.size());
    std::uint8_t* p = ranks.rowPointer(r);
    for (int i = rb; i < t.rowStart[r + 1]; ++i) {
      Seg s = t.segs[i];
      if (flip[t.comp[i]]) {
        s.cls ^= 1;
        std::fill(p + s.x0, p + s.x1, static_cast<std::uint8_t>(s.cls ? 255 : 0));
      }
      if (int(merged.size()) > t.rowStart[r] && merged.back().cls == s.cls)
        merged.back().x1 = s.x1;
      else
        merged.push_back(s);
    }
  }
  t.rowStart[t.height] = int(merged.size());
  t.segs = std::move(merged);
  return true;
}

// ---- coverage weights under soft segmentation ----

// Coverage weights (see blob.h). Distances are chessboard distances in pels.
constexpr int kZone = 3;          // edge zone: pels this near the other side of the edge
constexpr int kRingB = 4;         // the surroundings' level: the parent's pels this far out ...
constexpr int kRingW = 2;         // ... in a band this wide (4 and 5)
constexpr int kMaxDepth = 3;      // the blob's level: its pels at most this deep inside ...
constexpr int kMinDepthPels = 5;  // ... where that depth holds this many (fewer are too noisy: a
                                   // level from 2 pels put 1 dot in 400 outside the area limits)
constexpr int kMinRingPels = 8;   // fewer pels around the blob: band weights
constexpr double kMinContrast = 1.1;   // |F - B| must exceed this many band widths
constexpr double kDead = 3.0;     // noise multiple that far zone pels must stand out by
constexpr double kReach = 0.1;    // pels the coverage must reach into a fringe row or column
constexpr double kReachNoise = 1.5;    // ... plus this multiple of the noise
constexpr long long kLevelPels = 256;  // interior pels that average the noise well enough
constexpr double kTilt = 5.0;     // standard errors a level's slope must exceed to count
constexpr int kMaxRing = std::max(kZone, kRingB + kRingW - 1);

// The axis-aligned box of the pel squares a blob's measures cover.
struct Box {
  int l = std::numeric_limits<int>::max(), t = std::numeric_limits<int>::max();
  int r = std::numeric_limits<int>::min(), b = std::numeric_limits<int>::min();
  void add(int x, int y) {
    l = std::min(l, x);
    r = std::max(r, x + 1);
    t = std::min(t, y);
    b = std::max(b, y + 1);
  }
};

// Least-squares plane v = a + b x + c y through grey values v at integer positions
// (x, y); the sums are exact integers.
struct PlaneFit {
  std::int64_t n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0, sv = 0, sxv = 0, syv = 0, svv = 0;
  void add(int x, int y, int v) {
    ++n;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
    sv += v;
    sxv += x * v;
    syv += y * v;
    svv += v * v;
  }
  double mean() const { return double(sv) / double(n); }
  // False when the points do not span a plane (or are too few to judge the slopes).
  // Otherwise the plane, the residual standard deviation and whether either slope stands
  // out from its standard error by more than `sig`.
  bool solve(double sig, double& a, double& b, double& c, double& sigma, bool& tilted) const {
    if (n < 6) return false;
    const double N = double(n), mx = sx / N, my = sy / N, mv = sv / N;
    const double cxx = sxx - N * mx * mx, cxy = sxy - N * mx * my, cyy = syy - N * my * my;
    const double cxv = sxv - N * mx * mv, cyv = syv - N * my * mv, cvv = svv - N * mv * mv;
    const double det = cxx * cyy - cxy * cxy;
    if (!(det > 1e-9 * (cxx * cyy + 1.0))) return false;
    b = (cyy * cxv - cxy * cyv) / det;
    c = (cxx * cyv - cxy * cxv) / det;
    a = mv - b * mx - c * my;
    const double var = std::max(0.0, cvv - b * cxv - c * cyv) / (N - 3);
    sigma = std::sqrt(var);
    // Exact data (rounding alone) would make any slope stand out: allow for the rounding
    // of the grey values to whole levels.
    const double v = std::max(var, 1.0 / 12.0);
    tilted = b * b > sig * sig * v * cyy / det || c * c > sig * sig * v * cxx / det;
    return true;
  }
};

// Sets of pels of a window as bits: row r, word j, bit i is the pel (x0 + 64 j + i, y0 + r).
// Pels outside the window (and outside the image) are never in a set.
struct BitWindow {
  int x0 = 0, y0 = 0, rows = 0, words = 0;
  std::uint64_t last = ~std::uint64_t(0);  // the image's pels in the last word of a row
  // Where dilations are needed (empty: everywhere): words of a wide window farther than
  // reach from the pels that matter are left 0.
  std::vector<std::uint8_t> active;

  std::size_t size() const { return std::size_t(rows) * std::size_t(words); }
  void clear(std::vector<std::uint64_t>& s) const { s.assign(size(), 0); }
  // Sets the bits of pels x0 .. x1 - 1 (image columns) in row r.
  void fill(std::vector<std::uint64_t>& s, int r, int xa, int xb) const {
    int a = xa - x0, b = xb - x0;
    std::uint64_t* row = s.data() + std::size_t(r) * words;
    while (a < b) {
      const int j = a >> 6, i = a & 63, n = std::min(b - a, 64 - i);
      row[j] |= (n == 64 ? ~std::uint64_t(0) : ((std::uint64_t(1) << n) - 1)) << i;
      a += n;
    }
  }
  // 3 x 3 dilation (chessboard distance one).
  void dilate(const std::vector<std::uint64_t>& in, std::vector<std::uint64_t>& out) const {
    out.resize(size());
    const int W = words;
    if (W == 1) {  // most blobs: one word a row
      for (int r = 0; r < rows; ++r) {
        const std::uint64_t v = in[r] | (r > 0 ? in[r - 1] : 0) | (r + 1 < rows ? in[r + 1] : 0);
        out[r] = (v | (v << 1) | (v >> 1)) & last;
      }
      return;
    }
    for (int r = 0; r < rows; ++r) {
      const std::uint64_t* m = in.data() + std::size_t(r) * W;
      const std::uint64_t* a = r > 0 ? m - W : m;
      const std::uint64_t* c = r + 1 < rows ? m + W : m;
      std::uint64_t* o = out.data() + std::size_t(r) * W;
      const std::uint8_t* on = active.empty() ? nullptr : active.data() + std::size_t(r) * W;
      auto col = [&](int j) { return j < 0 || j >= W ? std::uint64_t(0) : a[j] | m[j] | c[j]; };
      for (int j = 0; j < W; ++j) {
        if (on && !on[j]) {
          o[j] = 0;
          continue;
        }
        const std::uint64_t cur = col(j);
        o[j] = cur | (cur << 1) | (col(j - 1) >> 63) | (cur >> 1) | (col(j + 1) << 63);
      }
      o[W - 1] &= last;
    }
  }
  // 3 x 3 erosion: a pel stays when its 8 neighbours are in the set.
  void erode(const std::vector<std::uint64_t>& in, std::vector<std::uint64_t>& out) const {
    out.resize(size());
    const int W = words;
    std::fill(out.begin(), out.begin() + W, 0);
    std::fill(out.end() - W, out.end(), 0);
    if (W == 1) {
      for (int r = 1; r + 1 < rows; ++r) {
        const std::uint64_t v = in[r - 1] & in[r] & in[r + 1];
        out[r] = v & (v << 1) & (v >> 1);
      }
      return;
    }
    for (int r = 1; r + 1 < rows; ++r) {
      const std::uint64_t *m = in.data() + std::size_t(r) * W, *a = m - W, *c = m + W;
      std::uint64_t* o = out.data() + std::size_t(r) * W;
      std::uint64_t prev = 0, cur = a[0] & m[0] & c[0];
      for (int j = 0; j < W; ++j) {
        const std::uint64_t next = j + 1 < W ? a[j + 1] & m[j + 1] & c[j + 1] : 0;
        o[j] = cur & ((cur << 1) | (prev >> 63)) & ((cur >> 1) | (next << 63));
        prev = cur;
        cur = next;
      }
    }
  }
  // Calls fn(x, y) for every pel of the set, in raster order; the set may be given as a
  // function of the word index (combining other sets).
  template <class Word, class Fn>
  void forEach(Word word, Fn fn) const {
    if (words == 1) {
      for (int r = 0; r < rows; ++r)
        for (std::uint64_t b = word(std::size_t(r)); b; b &= b - 1) fn(x0 + std::countr_zero(b), y0 + r);
      return;
    }
    for (int r = 0; r < rows; ++r)
      for (int j = 0; j < words; ++j)
        for (std::uint64_t b = word(std::size_t(r) * words + j); b; b &= b - 1)
          fn(x0 + 64 * j + std::countr_zero(b), y0 + r);
  }
  template <class Fn>
  void forEach(const std::vector<std::uint64_t>& s, Fn fn) const {
    forEach([&](std::size_t i) { return s[i]; }, fn);
  }
};

inline long long count(const std::vector<std::uint64_t>& s) {
  long long n = 0;
  for (std::uint64_t v : s) n += std::popcount(v);
  return n;
}
inline bool any(const std::vector<std::uint64_t>& s) {
  std::uint64_t o = 0;
  for (std::uint64_t v : s) o |= v;
  return o != 0;
}
// out = a & b, or a & ~b with invert.
inline void combine(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b, bool invert,
                    std::vector<std::uint64_t>& out) {
  out.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] & (invert ? ~b[i] : b[i]);
}

// Coverage weights of the enclosed blobs: each one reads its own level F deep inside and
// the level B of its parent around it, and moves the coverage of the pels near its outer
// edge between itself and its parent.
class Coverer {
 public:
  Coverer(const RunTable& t, const std::vector<CompInfo>& info, const kcPelBuffer<std::uint8_t>& ranks,
          const std::vector<int>& blobRuns, const std::vector<int>& runStart, const std::vector<int>& runRow,
          double bandWidth, bool invert, std::vector<Acc>& acc, std::vector<Box>& box)
      : t_(t), info_(info), ranks_(ranks), blobRuns_(blobRuns), runStart_(runStart), runRow_(runRow),
        bandWidth_(bandWidth), invert_(invert), acc_(acc), box_(box) {}

  // Whether blob c (enclosed) takes coverage weights; then its sums and its parent's are
  // corrected for the pels of its edge zone.
  bool cover(int c) {
    const int p = info_[c].parent;
    const int first = runStart_[c], last = runStart_[c + 1] - 1;
    const int top = runRow_[blobRuns_[first]], bottom = runRow_[blobRuns_[last]] + 1;
    int ox0 = t_.width, ox1 = 0;
    for (int k = first; k <= last; ++k) {
      ox0 = std::min(ox0, t_.segs[blobRuns_[k]].x0);
      ox1 = std::max(ox1, t_.segs[blobRuns_[k]].x1);
    }
    // The window: the blob grown by the farthest reach of the rings and of the other
    // blobs that are tested against them.
    constexpr int K = kMaxRing, M = K + kRingB - 1;
    BitWindow& win = win_;
    win.x0 = std::max(0, ox0 - M);
    win.y0 = std::max(0, top - M);
    const int x1 = std::min(t_.width, ox1 + M), y1 = std::min(t_.height, bottom + M);
    win.rows = y1 - win.y0;
    win.words = (x1 - win.x0 + 63) / 64;
    const int tail = (x1 - win.x0) - 64 * (win.words - 1);
    win.last = tail == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << tail) - 1;

    // The blob's own pels, its parent's and those of other blobs.
    auto& own = dil_[0];
    win.clear(own);
    win.clear(par_);
    win.clear(oth_[0]);
    for (int r = 0; r < win.rows; ++r) {
      const int y = win.y0 + r, re = t_.rowStart[y + 1];
      for (int k = t_.runNear(win.x0, y); k < re && t_.segs[k].x0 < x1; ++k) {
        const int comp = t_.comp[k];
        auto& set = comp == c ? own : comp == p ? par_ : oth_[0];
        win.fill(set, r, std::max(win.x0, t_.segs[k].x0), std::min(x1, t_.segs[k].x1));
      }
    }

    // In a wide window (a large blob) the edge work is near the parent's pels only: the
    // rings and zones lie within M pels of them, and a dilation chain of up to K steps
    // needs its input there and K rows (or a word) beyond.
    win.active.clear();
    if (win.words > 1) {
      const int W = win.words;
      std::vector<std::uint8_t>& act = win.active;
      act.assign(win.size(), 0);
      colCount_.assign(W, 0);
      auto near = [&](int r, int j) {  // parent's pels in word j or a neighbour, row r
        const std::uint64_t* row = par_.data() + std::size_t(r) * W;
        return (row[j] | (j > 0 ? row[j - 1] : 0) | (j + 1 < W ? row[j + 1] : 0)) != 0;
      };
      const int reachRows = M + K;
      for (int r = 0; r < win.rows + reachRows; ++r) {  // running count over rows r - 2 reach .. r
        for (int j = 0; j < W; ++j) {
          if (r < win.rows && near(r, j)) ++colCount_[j];
          if (r - 2 * reachRows - 1 >= 0 && near(r - 2 * reachRows - 1, j)) --colCount_[j];
          if (r - reachRows >= 0 && r - reachRows < win.rows && colCount_[j] > 0)
            act[std::size_t(r - reachRows) * W + j] = 1;
        }
      }
    }

    // Its level: the mean over the deepest interior (of depth 1 at least).
    win.erode(own, ero_[0]);
    if (!any(ero_[0])) return false;
    int best = 0;
    for (int d = 2; d <= kMaxDepth; ++d) {
      win.erode(ero_[best], ero_[best ^ 1]);
      if (count(ero_[best ^ 1]) < kMinDepthPels) break;
      best ^= 1;
    }
    // A few hundred pels average the noise away: of a large interior, every step-th row
    // that holds any (at least the middle one).
    const auto& deep = ero_[best];
    long long n = 0;
    int rowsWith = 0;
    for (int r = 0; r < win.rows; ++r) {
      int k = 0;
      for (int j = 0; j < win.words; ++j) k += std::popcount(deep[std::size_t(r) * win.words + j]);
      n += k;
      rowsWith += k > 0;
    }
    const int step = int(std::clamp<long long>(n / kLevelPels, 1, rowsWith));
    // Positions are taken from the middle of the blob's box.
    const double xc = 0.5 * (ox0 + ox1) - win.x0, yc = 0.5 * (top + bottom) - win.y0;
    PlaneFit fitF;
    for (int r = 0, i = 0; r < win.rows; ++r) {
      const std::uint64_t* w = deep.data() + std::size_t(r) * win.words;
      if (std::none_of(w, w + win.words, [](std::uint64_t v) { return v != 0; })) continue;
      if (i++ % step != (rowsWith - 1) / 2 % step) continue;
      const std::uint8_t* row = ranks_.rowPointer(win.y0 + r) + win.x0;
      for (int j = 0; j < win.words; ++j)
        for (std::uint64_t b = w[j]; b; b &= b - 1) {
          const int col = 64 * j + std::countr_zero(b);
          fitF.add(col, r, row[col]);
        }
    }
    double F = fitF.mean(), fx = 0.0, fy = 0.0;

    // The surroundings' level: the median over the parent's pels at distance kRingB to
    // kRingB + 1 from the blob that lie more than kRingB - 1 from any other blob (the
    // blurred edge of a close neighbour would pull it); nearer bands when too few such
    // pels remain.
    for (int k = 1; k <= K; ++k) win.dilate(dil_[k - 1], dil_[k]);
    const bool others = any(oth_[0]);
    if (others)
      for (int k = 1; k < kRingB; ++k) win.dilate(oth_[k - 1], oth_[k]);
    int m = 0, lo = 255, hi = 0, kb = kRingB;
    const std::uint64_t *outer = nullptr, *inner = nullptr, *near = nullptr;
    auto ring = [&](std::size_t i) { return outer[i] & ~inner[i] & par_[i] & ~near[i]; };
    PlaneFit fitB;
    for (; kb >= 2; --kb) {
      if (lo <= hi) std::fill(hist_ + lo, hist_ + hi + 1, 0);
      m = 0;
      lo = 255;
      hi = 0;
      fitB = PlaneFit();
      outer = dil_[kb + kRingW - 1].data();
      inner = dil_[kb - 1].data();
      near = oth_[others ? kb - 1 : 0].data();
      win.forEach(ring, [&](int x, int y) {
        const int v = ranks_.rowPointer(y)[x];
        ++hist_[v];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        ++m;
        fitB.add(x - win.x0, y - win.y0, v);
      });
      if (m >= kMinRingPels) break;
    }
    if (m < kMinRingPels) {
      if (lo <= hi) std::fill(hist_ + lo, hist_ + hi + 1, 0);
      return false;
    }
    double B = median(hist_, lo, hi, m), bx = 0.0, by = 0.0;
    // Noise of the surroundings: the median absolute deviation.
    int dev[256];
    const int span = std::max(int(std::fabs(lo - B) + 0.5), int(std::fabs(hi - B) + 0.5));
    std::fill(dev, dev + span + 1, 0);
    for (int v = lo; v <= hi; ++v) dev[int(std::fabs(v - B) + 0.5)] += hist_[v];
    double sigma = 1.4826 * median(dev, 0, span, m);
    std::fill(hist_ + lo, hist_ + hi + 1, 0);

    // Illumination gradients and vignetting tilt the levels across the blob: where the
    // surroundings' pels (outliers left out) show a significant slope, B is that plane;
    // F is the interior's plane where it shows one, otherwise it follows B's slope in
    // proportion to the grey values (illumination multiplies them).
    {
      const double keep = 3.0 * sigma + 1.0;
      if (lo < B - keep || hi > B + keep) {  // again without the outliers
        fitB = PlaneFit();
        win.forEach(ring, [&](int x, int y) {
          const int v = ranks_.rowPointer(y)[x];
          if (std::fabs(v - B) <= keep) fitB.add(x - win.x0, y - win.y0, v);
        });
      }
      double a, b, cc, s;
      bool tilted;
      // (the planes in pel indices; the levels are taken at the blob's middle)
      if (fitB.solve(kTilt, a, b, cc, s, tilted) && tilted) {
        B = a + b * (xc - 0.5) + cc * (yc - 0.5);
        bx = b;
        by = cc;
        sigma = s;
      }
      const bool bTilted = bx != 0.0 || by != 0.0;
      if (fitF.n >= 16 && fitF.solve(kTilt, a, b, cc, s, tilted) && tilted) {
        F = a + b * (xc - 0.5) + cc * (yc - 0.5);
        fx = b;
        fy = cc;
      } else if (bTilted) {
        const double gB = invert_ ? 255.0 - B : B, gF = invert_ ? 255.0 - F : F;
        if (gB >= 16.0) {
          fx = bx * gF / gB;
          fy = by * gF / gB;
        }
      }
    }
    const double dir = info_[c].cls == 1 ? 1.0 : -1.0;  // ranks grow towards the segmented side
    if (dir * (F - B) <= kMinContrast * bandWidth_) return false;
    const double noise = sigma / std::fabs(F - B);  // as a fraction of F - B

    // Beyond the pels next to the edge only coverage clearly above the noise counts (and
    // interior pels clearly below full): noise then adds nothing there, while a blurred
    // edge keeps its tails on both sides, which balance.
    const double e = kDead * sigma;  // (grey levels)
    // What moves from the parent to the blob, summed about the window's corner; and, for
    // the box, the blob's coverage summed along each row and column with its first moment.
    Acc mv;
    const int cw = x1 - win.x0;
    rowS_.assign(win.rows, 0.0);
    rowM_.assign(win.rows, 0.0);
    colS_.assign(cw + 1, 0.0);
    colM_.assign(cw + 1, 0.0);
    for (int k = first; k <= last; ++k) {
      const Seg& s = t_.segs[blobRuns_[k]];
      const int r = runRow_[blobRuns_[k]] - win.y0, a = s.x0 - win.x0, b = s.x1 - win.x0;
      const double len = b - a;
      rowS_[r] += len;
      rowM_[r] += len * 0.5 * (a + b);
      colS_[a] += 1.0;  // differences, summed below
      colS_[b] -= 1.0;
      colM_[a] += r + 0.5;
      colM_[b] -= r + 0.5;
    }
    for (int i = 1; i <= cw; ++i) {
      colS_[i] += colS_[i - 1];
      colM_[i] += colM_[i - 1];
    }
    const bool tilted = bx != 0.0 || by != 0.0 || fx != 0.0 || fy != 0.0;
    const double inv = 1.0 / (F - B);
    // (a far pel counts when it stands out from both levels by more than the noise)
    const double deadLo = std::min(B, F) + e, deadHi = std::max(B, F) - e;
    auto give = [&](auto word, bool outside, bool far) {
      win.forEach(word, [&](int x, int y) {
        const int rank = ranks_.rowPointer(y)[x];
        if (far && !tilted && !(rank > deadLo && rank < deadHi)) return;
        const int r = y - win.y0, i = x - win.x0;
        const double u = i + 0.5, v = r + 0.5;
        double w;
        if (tilted) {
          const double bq = B + bx * (u - xc) + by * (v - yc), fq = F + fx * (u - xc) + fy * (v - yc);
          if (far && !(dir * (rank - bq) > e && dir * (fq - rank) > e)) return;
          // (planes steep enough to lose half the contrast within the window are not trusted there)
          const double span = dir * (fq - bq) > 0.5 * dir * (F - B) ? fq - bq : F - B;
          w = std::clamp((rank - bq) / span, 0.0, 1.0);
        } else {
          w = std::clamp((rank - B) * inv, 0.0, 1.0);
        }
        const double q = outside ? w : w - 1.0;
        if (q == 0.0) return;
        mv.addPel(q, u, v);
        rowS_[r] += q;
        rowM_[r] += q * u;
        colS_[i] += q;
        colM_[i] += q * v;
      });
    };
    // The parent's pels near the blob give it their coverage.
    const auto &d1 = dil_[1], &dz = dil_[kZone];
    give([&](std::size_t i) { return d1[i] & par_[i]; }, true, false);
    give([&](std::size_t i) { return dz[i] & ~d1[i] & par_[i]; }, true, true);
    // The blob's pels near the parent give it the part they do not cover.
    combine(dz, par_, false, zone_);
    win.dilate(zone_, near_);
    give([&](std::size_t i) { return near_[i] & own[i]; }, false, false);
    if (kZone > 1) {
      win.dilate(near_, grow_[0]);
      for (int k = 3; k <= kZone; ++k) win.dilate(grow_[(k - 1) % 2], grow_[k % 2]);
      const auto& gz = grow_[kZone % 2];
      give([&](std::size_t i) { return gz[i] & ~near_[i] & own[i]; }, false, true);
    }
    Acc &ac = acc_[c], &ap = acc_[p];
    ac.addShifted(mv, win.x0 - ac.rx, win.y0 - ac.ry, 1.0);
    ap.addShifted(mv, win.x0 - ap.rx, win.y0 - ap.ry, -1.0);

    // The box takes the fringe row or column on a side when the blob's coverage reaches
    // into it: a row of coverage S centred at m spans m - S / 2 .. m + S / 2 (a convex
    // blob's chord), and likewise a column. Rows and columns with less than one pel of
    // coverage do not count, nor reaches within the noise.
    const double reach = kReach + kReachNoise * noise;
    const double bl = ox0 - win.x0 - reach, br = ox1 - win.x0 + reach;
    const double bt = top - win.y0 - reach, bb = bottom - win.y0 + reach;
    bool l = false, r = false, u = false, d = false;
    for (int i = 0; i < win.rows; ++i) {
      if (rowS_[i] < 1.0) continue;
      const double mid = rowM_[i] / rowS_[i], h = 0.5 * rowS_[i];
      l = l || mid - h < bl;
      r = r || mid + h > br;
    }
    for (int i = 0; i < cw; ++i) {
      if (colS_[i] < 1.0) continue;
      const double mid = colM_[i] / colS_[i], h = 0.5 * colS_[i];
      u = u || mid - h < bt;
      d = d || mid + h > bb;
    }
    box_[c].add(l ? ox0 - 1 : ox0, u ? top - 1 : top);
    box_[c].add(r ? ox1 : ox1 - 1, d ? bottom : bottom - 1);
    return true;
  }

 private:
  // Median of n values given by their histogram, interpolated within its bin (the
  // values of a bin taken as spread evenly over [v - 0.5, v + 0.5)).
  static double median(const int* hist, int lo, int hi, int n) {
    const double half = 0.5 * n;
    int below = 0;
    for (int v = lo; v <= hi; ++v) {
      if (below + hist[v] >= half && hist[v] > 0) return v - 0.5 + (half - below) / hist[v];
      below += hist[v];
    }
    return hi;
  }

  const RunTable& t_;
  const std::vector<CompInfo>& info_;
  const kcPelBuffer<std::uint8_t>& ranks_;
  const std::vector<int>& blobRuns_;
  const std::vector<int>& runStart_;
  const std::vector<int>& runRow_;
  double bandWidth_;
  bool invert_;
  std::vector<Acc>& acc_;
  std::vector<Box>& box_;
  BitWindow win_;
  using Set = std::vector<std::uint64_t>;
  Set dil_[kMaxRing + 1], oth_[kMaxRing], ero_[2], grow_[2], par_, zone_, near_;
  std::vector<double> rowS_, rowM_, colS_, colM_;
  std::vector<int> colCount_;
  int hist_[256] = {};  // all zero between uses
};

}  // namespace

void kc_BlobAccess::analyse(const kcPelBuffer_const<std::uint8_t>& image, const kcBlobParams& params,
                            kcBlobResults& results) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  auto data = std::make_unique<kc_BlobData>();
  data->window = image.window();
  data->client = image.clientFromImageXformBase();
  kcRLEBuffer rle;

  const int w = image.width(), h = image.height();
  const int ox = image.offsetX(), oy = image.offsetY();
  const bool soft = params.isSoft() && params.hiThresh() - params.thresh() > 1;

  if (w > 0 && h > 0) {
    Tables tab;
    makeTables(params, tab);
    const int half = tab.half;
    kcPelBuffer<std::uint8_t> ranks(w, h);
    kfPelMap(image, ranks, tab.rank);
    const bool cleanup =
        params.connectivityCleanup() != kcBlobParams::eCleanupNone && params.connectivityMinPels() > 0;
    if (!params.morph().empty() && cleanup) {
      // Clean up before the morphology as well: an erosion would grow a noise pinhole of one
      // pel into a hole of 25 (two erosions), too large for the clean-up afterwards.
      RunTable t0;
      extractRuns(ranks, half, t0);
      labelRuns(t0);
      std::vector<CompInfo> info0;
      componentInfo(t0, info0);
      cleanupSmall(t0, info0, params.connectivityCleanup(), params.connectivityMinPels(), ranks);
    }
    if (!params.morph().empty()) {
      std::vector<std::uint8_t> prev(w), cur(w), nxt(w);
      for (int op : params.morph()) {
        const bool erodeFirst = op == kcBlobParams::eMorphErode || op == kcBlobParams::eMorphOpen;
        morph3x3(ranks, erodeFirst, prev, cur, nxt);
        if (op == kcBlobParams::eMorphOpen || op == kcBlobParams::eMorphClose)
          morph3x3(ranks, !erodeFirst, prev, cur, nxt);
      }
    }

    // Components.
    RunTable t;
    extractRuns(ranks, half, t);
    labelRuns(t);
    std::vector<CompInfo> info;
    componentInfo(t, info);
    if (cleanup && cleanupSmall(t, info, params.connectivityCleanup(), params.connectivityMinPels(), ranks)) {
      labelRuns(t);
      componentInfo(t, info);
    }
    const int nc = t.numComps;

    // Runs of each blob in raster order, with their rows.
    const int nr = int(t.segs.size());
    std::vector<int> runRow(nr), numRuns(nc, 0), runStart(nc + 1, 0), blobRuns(nr);
    for (int r = 0; r < h; ++r)
      for (int i = t.rowStart[r]; i < t.rowStart[r + 1]; ++i) runRow[i] = r;
    for (int i = 0; i < nr; ++i) ++numRuns[t.comp[i]];
    for (int c = 0; c < nc; ++c) runStart[c + 1] = runStart[c] + numRuns[c];
    {
      std::vector<int> fill(runStart.begin(), runStart.end() - 1);
      for (int i = 0; i < nr; ++i) blobRuns[fill[t.comp[i]]++] = i;
    }

    // Sums over the runs at full weight; under soft segmentation the enclosed blobs that
    // can take coverage weights correct them near their outer edge, and the partial pels
    // of the other edges correct them by band weights, handing their other part to a
    // neighbouring blob of the other side.
    std::vector<Acc> acc(nc);
    std::vector<Box> fringe(nc);  // pels of other blobs that a blob's measures cover
    for (int c = 0; c < nc; ++c) {
      acc[c].rx = t.segs[info[c].first].x0;
      acc[c].ry = info[c].firstRow;
    }
    std::vector<char> covered(nc, 0);
    if (soft) {
      Coverer cov(t, info, ranks, blobRuns, runStart, runRow, double(params.hiThresh() - params.thresh()),
                  params.invert(), acc, fringe);
      for (int c = 0; c < nc; ++c)
        if (info[c].parent >= 0) covered[c] = cov.cover(c);
    }
    // Whether the edge between neighbours a and b is left to the coverage weights.
    auto coveredEdge = [&](int a, int b) {
      return (info[a].parent == b && covered[a]) || (info[b].parent == a && covered[b]);
    };
    static constexpr int kNbX[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
    static constexpr int kNbY[8] = {0, 0, -1, 1, -1, -1, 1, 1};
    std::vector<int> right(nc, 0), bottom(nc, 0), left(nc, w);
    for (int r = 0; r < h; ++r) {
      const std::uint8_t* p = ranks.rowPointer(r);
      const std::uint8_t* pUp = r > 0 ? ranks.rowPointer(r - 1) : nullptr;
      const std::uint8_t* pDown = r + 1 < h ? ranks.rowPointer(r + 1) : nullptr;
      // Cursors into the rows above and below: partial pels come in increasing x.
      int kUp = r > 0 ? t.rowStart[r - 1] : 0, kDown = r + 1 < h ? t.rowStart[r + 1] : 0;
      auto runIn = [&](int& k, int nx) {
        while (t.segs[k].x1 <= nx) ++k;
        while (t.segs[k].x0 > nx) --k;
        return k;
      };
      for (int i = t.rowStart[r]; i < t.rowStart[r + 1]; ++i) {
        const Seg& s = t.segs[i];
        const int c = t.comp[i];
        Acc& a = acc[c];
        left[c] = std::min(left[c], s.x0);
        right[c] = std::max(right[c], s.x1);
        bottom[c] = r + 1;
        const double v = r + 0.5 - a.ry;
        a.addRun(s.x1 - s.x0, 0.5 * (s.x0 + s.x1) - a.rx, v);
        if (!soft) continue;
        for (int x = s.x0; x < s.x1; ++x) {
          if (s.cls ? p[x] >= tab.one : p[x] <= tab.zero) continue;  // full weight
          int target = -1;
          for (int k = 0; k < 8 && target < 0; ++k) {
            const int nx = x + kNbX[k], ny = r + kNbY[k];
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            if (ny == r) {  // the runs alternate, so only the run ends have such neighbours
              if (k == 0 && x == s.x0) target = i - 1;
              if (k == 1 && x == s.x1 - 1) target = i + 1;
              continue;
            }
            const std::uint8_t* q = ny < r ? pUp : pDown;
            if ((q[nx] >= half ? 1 : 0) == s.cls) continue;
            target = ny < r ? runIn(kUp, nx) : runIn(kDown, nx);
          }
          if (target < 0) {  // no neighbour of the other side: the pel keeps its band weight
            const double own = s.cls ? tab.weight[p[x]] : 1.0 - tab.weight[p[x]];
            a.addPel(own - 1.0, x + 0.5 - a.rx, v);
            continue;
          }
          const int tc = t.comp[target];
          if (coveredEdge(c, tc)) continue;
          const double own = s.cls ? tab.weight[p[x]] : 1.0 - tab.weight[p[x]];
          a.addPel(own - 1.0, x + 0.5 - a.rx, v);
          Acc& b = acc[tc];
          b.addPel(1.0 - own, x + 0.5 - b.rx, r + 0.5 - b.ry);
          if (own < 1.0) fringe[tc].add(x, r);
        }
      }
    }

    // Blobs, their runs (grouped by blob) and children (grouped by parent).
    std::vector<int> childStart(nc + 1, 0);
    std::vector<int> numChildren(nc, 0);
    for (int c = 0; c < nc; ++c)
      if (info[c].parent >= 0) ++numChildren[info[c].parent];
    for (int c = 0; c < nc; ++c) childStart[c + 1] = childStart[c] + numChildren[c];

    data->runs.resize(t.segs.size());
    {
      std::vector<int> fill(runStart.begin(), runStart.end() - 1);
      for (int r = 0; r < h; ++r)
        for (int i = t.rowStart[r]; i < t.rowStart[r + 1]; ++i)
          data->runs[fill[t.comp[i]]++] = {t.segs[i].x0 + ox, t.segs[i].x1 + ox, r + oy};
    }
    data->blobs.reserve(nc);
    for (int c = 0; c < nc; ++c) data->blobs.push_back(kcBlob());
    data->children.resize(childStart[nc]);
    {
      std::vector<int> fill(childStart.begin(), childStart.end() - 1);
      for (int c = 0; c < nc; ++c)
        if (info[c].parent >= 0) data->children[fill[info[c].parent]++] = &data->blobs[c];
    }
    for (int c = 0; c < nc; ++c) {
      kcBlob& b = data->blobs[c];
      const Acc& a = acc[c];
      b.data_ = data.get();
      b.label_ = c;
      b.color_ = info[c].cls;
      b.pelCount_ = info[c].pels;
      b.border_ = info[c].border;
      b.parent_ = info[c].parent >= 0 ? &data->blobs[info[c].parent] : nullptr;
      b.depth_ = b.parent_ ? b.parent_->depth_ + 1 : 0;
      b.firstRun_ = runStart[c];
      b.numRuns_ = numRuns[c];
      b.firstChild_ = childStart[c];
      b.numChildren_ = numChildren[c];
      b.box_ = {left[c] + ox, a.ry + oy, right[c] - left[c], bottom[c] - a.ry};
      Box mb = fringe[c];
      mb.add(left[c], a.ry);
      mb.add(right[c] - 1, bottom[c] - 1);
      b.measureBox_ = {mb.l + ox, mb.t + oy, mb.r - mb.l, mb.b - mb.t};
      b.area_ = a.a;
      const double cu = a.su / a.a, cv = a.sv / a.a;
      b.com_ = {a.rx + cu + ox, a.ry + cv + oy};
      b.mxx_ = a.suu / a.a - cu * cu;
      b.myy_ = a.svv / a.a - cv * cv;
      b.mxy_ = a.suv / a.a - cu * cv;
      const double mean = 0.5 * (b.mxx_ + b.myy_), d = 0.5 * (b.mxx_ - b.myy_);
      const double rad = std::hypot(d, b.mxy_);
      b.major_ = mean + rad;
      b.minor_ = mean - rad;
      b.angle_ = (b.mxy_ == 0.0 && d == 0.0) ? 0.0 : 0.5 * std::atan2(2.0 * b.mxy_, b.mxx_ - b.myy_);
      if (b.angle_ <= -0.5 * std::numbers::pi) b.angle_ += std::numbers::pi;
      if (b.parent_) b.parent_->holeArea_ += b.area_;
    }

    if (params.keepRLE()) {
      ranks.offset(ox, oy);
      rle.encode(ranks, tab.level);
    }
  }

  // Commit: nothing of the old results survives, nothing new is half made.
  results.data_ = std::move(data);
  results.scene_ = kcBlobSceneDescription();
  results.scene_.data_ = results.data_.get();
  results.rle_ = std::move(rle);
}

void kfBlobAnalysis(const kcPelBuffer_const<std::uint8_t>& image, const kcBlobParams& params,
                    kcBlobResults& results, kcDiagRecord* /*record*/, kcDiagObject* /*diag*/,
                    std::uint32_t /*flags*/) {
  kc_BlobAccess::analyse(image, params, results);
}
