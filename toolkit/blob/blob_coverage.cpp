// Coverage weights under soft segmentation (see blob.h): each enclosed blob reads its own
// level F deep inside and the level B of its parent around it, and moves the coverage of
// the pels near its outer edge between itself and its parent.
#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "toolkit/blob/blob_internal.h"
#include "toolkit/std/timeout.h"

namespace kc_blob {

namespace {

// Distances are chessboard distances in pels.
//
// The edge zone: pels this near the other side of the edge carry coverage weights. It must
// hold the blurred transition on both sides (a blur of about 1 pel spreads over 2 to 3
// pels); wider zones let more noise in, narrower ones cut off the tails of a blur.
constexpr int kZone = 3;
// The surroundings' level B is read from the parent's pels kRingB and kRingB + 1 (kRingW
// rings) away from the blob: far enough that its own blurred edge has faded, near enough
// that shading between the blob and the ring stays small. Move out for stronger blur, in
// for steeper shading.
constexpr int kRingB = 4;
constexpr int kRingW = 2;
// The blob's level F is the mean over its pels at most this deep inside (the deepest depth
// that holds kMinDepthPels): deeper pels are free of the blurred edge; small dots have no
// deeper ones.
constexpr int kMaxDepth = 3;
// Pels a depth must hold to give the level: fewer are too noisy (a level from 2 pels put
// 1 dot in 400 outside the area limits of the dot grid). Raise it against noise, lower it
// for smaller dots.
constexpr int kMinDepthPels = 5;
// Fewer pels than this around the blob (after the nearer rings were tried) give no
// reliable median: the blob keeps band weights.
constexpr int kMinRingPels = 8;
// |F - B| must exceed this many band widths: a band that spans nearly the whole contrast
// weighs the edge much like the coverage does, and a contrast within the band is noise.
constexpr double kMinContrast = 1.1;
// Beyond the pels next to the edge a pel counts only when it stands out from both levels
// by this many noise sigmas: noise alone then adds nothing there (3 sigmas pass 1 noise pel
// in 700), while the tails of a blurred edge, which balance, still count. Lower it for
// clean images with wide blur, raise it for noisy ones.
constexpr double kDead = 3.0;
// Pels the coverage must reach into a fringe row or column for the box to take it, plus
// this multiple of the noise (as a fraction of the contrast): reaches within the noise do
// not count.
constexpr double kReach = 0.1;
constexpr double kReachNoise = 1.5;
// Interior pels that average the noise well enough: of a larger interior only every
// step-th row is read (far fewer pels to sum, the mean no worse).
constexpr long long kLevelPels = 256;
// Standard errors a level's slope must exceed to count as a tilt (illumination gradient or
// vignetting): below it a plane fit adds only noise to the level.
constexpr double kTilt = 5.0;
// Grey values of the surroundings' pels more than this many noise sigmas (plus
// kOutlierSlack grey levels, for noise-free images) from B are outliers (a neighbour's
// edge, a speck) and stay out of its plane.
constexpr double kOutlierSigmas = 3.0;
constexpr double kOutlierSlack = 1.0;
// The median absolute deviation times this is the standard deviation of Gaussian noise.
constexpr double kMadToSigma = 1.4826;
// The interior needs this many pels before its own plane is fitted; a smaller one follows
// the surroundings' tilt.
constexpr long long kMinInteriorPlanePels = 16;
// Surroundings darker than this (grey level, after invert) give no reliable ratio for F to
// follow their tilt in proportion (illumination multiplies grey values, but near black
// the sensor's offset dominates): F then stays level.
constexpr double kMinShadeLevel = 16.0;
// Planes steep enough to lose more than this fraction of the contrast within the window
// are not trusted there: the level contrast at the blob's middle is used instead.
constexpr double kMinPlaneContrast = 0.5;
constexpr int kMaxRing = std::max(kZone, kRingB + kRingW - 1);

// Least-squares plane v = a + b x + c y through grey values v at integer positions
// (x, y); the sums are exact integers.
struct PlaneFit {
  // Fewer points than this do not judge the slopes.
  static constexpr std::int64_t kMinPoints = 6;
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
  // The pels of row y whose bits are set in words[0 .. nw - 1] (bit i of word j: column
  // 64 j + i), with grey values row[x] ^ flip: the sums of the row first, exact like the
  // pel by pel ones.
  void addRow(int y, const std::uint8_t* row, std::uint8_t flip, const std::uint64_t* words, int nw) {
    std::int64_t rn = 0, rx = 0, rxx = 0, rv = 0, rxv = 0, rvv = 0;
    for (int j = 0; j < nw; ++j)
      for (std::uint64_t b = words[j]; b; b &= b - 1) {
        const std::int64_t x = 64 * j + std::countr_zero(b), v = row[x] ^ flip;
        ++rn;
        rx += x;
        rxx += x * x;
        rv += v;
        rxv += x * v;
        rvv += v * v;
      }
    addSums(y, rn, rx, rxx, rv, rxv, rvv);
  }
  // Sums over pels of row y: count, x, x^2, v, x v, v^2.
  void addSums(std::int64_t y, std::int64_t rn, std::int64_t rx, std::int64_t rxx, std::int64_t rv,
               std::int64_t rxv, std::int64_t rvv) {
    n += rn;
    sx += rx;
    sy += y * rn;
    sxx += rxx;
    sxy += y * rx;
    syy += y * y * rn;
    sv += rv;
    sxv += rxv;
    syv += y * rv;
    svv += rvv;
  }
  double mean() const { return double(sv) / double(n); }
  // False when the points do not span a plane (or are too few to judge the slopes).
  // Otherwise the plane, the residual standard deviation and whether either slope stands
  // out from its standard error by more than `sig`.
  bool solve(double sig, double& a, double& b, double& c, double& sigma, bool& tilted) const {
    if (n < kMinPoints) return false;
    const double N = double(n), mx = sx / N, my = sy / N, mv = sv / N;
    const double cxx = sxx - N * mx * mx, cxy = sxy - N * mx * my, cyy = syy - N * my * my;
    const double cxv = sxv - N * mx * mv, cyv = syv - N * my * mv, cvv = svv - N * mv * mv;
    const double det = cxx * cyy - cxy * cxy;
    // (points on a line: the determinant vanishes up to rounding)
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

// Bits set in a word. std::popcount becomes a library call where the instruction set
// does not promise the instruction (plain x86-64); this stays inline.
inline int bitCount(std::uint64_t v) {
  v -= (v >> 1) & 0x5555555555555555ull;
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return int((v * 0x0101010101010101ull) >> 56);
}
inline long long count(const std::vector<std::uint64_t>& s) {
  long long n = 0;
  for (std::uint64_t v : s) n += bitCount(v);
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

// Median of n values given by their histogram, interpolated within its bin (the values of
// a bin taken as spread evenly over [v - 0.5, v + 0.5)).
double histogramMedian(const int* hist, int lo, int hi, int n) {
  const double half = 0.5 * n;
  int below = 0;
  for (int v = lo; v <= hi; ++v) {
    if (below + hist[v] >= half && hist[v] > 0) return v - 0.5 + (half - below) / hist[v];
    below += hist[v];
  }
  return hi;
}

}  // namespace

struct CoverWork {
  using Set = std::vector<std::uint64_t>;
  // Per row of the image (words a row): the pels whose 3 x 3 neighbourhood within the image
  // is all of their own side; empty when the class bits were not given.
  Set uniform;
  int words = 0;
  BitWindow win;
  Set dil[kMaxRing + 1], oth[kMaxRing], ero[2], grow[2], par, zone, near;
  std::vector<double> rowS, rowM, colS, colM;
  std::vector<int> colCount;
  std::vector<std::uint64_t> masks;
  int hist[256] = {};  // all zero between uses
};

void CoverWorkDeleter::operator()(CoverWork* w) const { delete w; }

CoverWorkPtr makeCoverWork() { return CoverWorkPtr(new CoverWork); }

namespace {

// Coverage weights of the enclosed blobs, one blob at a time. cover() runs the steps; each
// step that finds the blob unfit for coverage weights returns false, and the blob keeps
// its band weights.
class Coverer {
 public:
  Coverer(const Kernels& k, const RunTable& t, const std::vector<CompInfo>& info, const RankView& ranks,
          const BlobRuns& g, double bandWidth, bool invert, BlobMeasures& m, CoverWork& work,
          const std::uint64_t* classBits)
      : k_(k),
        t_(t),
        info_(info),
        ranks_(ranks),
        g_(g),
        bandWidth_(bandWidth),
        invert_(invert),
        m_(m),
        w_(work),
        classBits_(classBits) {}

  // Whether blob c (enclosed) takes coverage weights; then its sums and its parent's are
  // corrected for the pels of its edge zone.
  bool cover(int c) {
    Blob b;
    if (!extent(c, b)) return false;
    makeWindow(b);
    fillSets(b);
    markActive();
    Interior in;
    if (!interiorLevel(in)) return false;
    Surroundings sur;
    if (!surroundingsLevel(sur)) return false;
    const Levels lv = tiltedLevels(b, in, sur);
    if (lv.dir * (lv.F - lv.B) <= kMinContrast * bandWidth_) return false;
    moveCoverage(b, lv);
    growBox(b, sur.sigma / std::fabs(lv.F - lv.B));
    return true;
  }

 private:
  using Set = CoverWork::Set;
  static constexpr int K = kMaxRing;        // the farthest ring or zone
  static constexpr int M = K + kRingB - 1;  // the window's margin around the blob

  // One blob: its runs, its pel box and the window around it (x1 its right end).
  struct Blob {
    int c, p, first, last, top, bottom, ox0, ox1, x1;
    double xc, yc;  // the middle of the pel box, window coordinates
  };
  // The blob's level: the plane fit of its deepest interior (F its mean).
  struct Interior {
    PlaneFit fit;
    double F;
  };
  // The surroundings' level: median B, noise sigma, the plane fit and the range of the
  // ring's ranks; the ring's pels are left in w_.zone.
  struct Surroundings {
    PlaneFit fit;
    double B, sigma;
    int lo, hi;
  };
  // The levels of one blob (window coordinates) and what far pels must stand out by.
  struct Levels {
    double B, F, bx, by, fx, fy, xc, yc, dir, e, inv, deadLo, deadHi;
  };

  // Whether the parent can give the level around the blob: surroundingsLevel needs at least
  // kMinRingPels of its pels that lie 2 to 5 pels from the blob and 2 or more from any
  // other blob, so with a 3 x 3 neighbourhood (within the image) of the parent alone, in
  // the blob's box grown by 5. Those are counted on the image's plane of such pels. In
  // noise hardly any pel has one: the blob leaves before its window is built.
  bool surroundingsPossible(const Blob& b) const {
    if (w_.uniform.empty()) return true;
    const int x0 = std::max(0, b.ox0 - (kRingB + kRingW - 1)),
              x1 = std::min(t_.width, b.ox1 + kRingB + kRingW - 1);
    const int y0 = std::max(0, b.top - (kRingB + kRingW - 1)),
              y1 = std::min(t_.height, b.bottom + kRingB + kRingW - 1);
    const bool parentSide = info_[b.p].cls == 1;
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      const std::uint64_t* u = w_.uniform.data() + std::size_t(y) * w_.words;
      const std::uint64_t* c = classBits_ + std::size_t(y) * w_.words;
      for (int j = x0 >> 6; j <= (x1 - 1) >> 6; ++j) {
        std::uint64_t m = u[j] & (parentSide ? c[j] : ~c[j]);
        if (j == x0 >> 6) m &= ~std::uint64_t(0) << (x0 & 63);
        if (j == (x1 - 1) >> 6 && (x1 & 63)) m &= (std::uint64_t(1) << (x1 & 63)) - 1;
        n += bitCount(m);
      }
      if (n >= kMinRingPels) return true;
    }
    return false;
  }

  // The blob's runs and pel box. A blob without a pel whose 3x3 neighbourhood is all its
  // own has no interior and keeps its band weights: noise images hold millions of such
  // specks, so they leave before any window is built (an interior pel needs 9 pels and
  // three runs at least 3 long).
  bool extent(int c, Blob& b) const {
    if (info_[c].pels < 9) return false;
    // A blob of 9 pels or more is kept, and so is its parent (which encloses 9 pels).
    kstd_assert_(m_.slot[c] >= 0 && m_.slot[info_[c].parent] >= 0);
    b.c = c;
    b.p = info_[c].parent;
    b.first = g_.runStart[c];
    b.last = g_.runStart[c + 1] - 1;
    b.top = info_[c].firstRow;
    b.bottom = t_.rowOf(g_.blobRuns[b.last]) + 1;
    b.ox0 = t_.width;
    b.ox1 = 0;
    int wideRuns = 0;
    for (int k = b.first; k <= b.last; ++k) {
      const Seg& s = t_.segs[g_.blobRuns[k]];
      b.ox0 = std::min(b.ox0, s.x0);
      b.ox1 = std::max(b.ox1, int(s.x1));
      wideRuns += int(s.x1) - s.x0 >= 3;
    }
    return !(wideRuns < 3 || b.ox1 - b.ox0 < 3 || b.bottom - b.top < 3) && hasInterior(b) &&
           surroundingsPossible(b);
  }

  // Whether a pel of the blob has all its 8 neighbours in the blob (what interiorLevel's
  // first erosion finds), read off the runs: the pels whose row neighbours are own are the
  // runs less their end pels, and three rows in a row must share one of those. Most blobs
  // of a noisy image have no such pel; they leave here, before any window is built.
  bool hasInterior(const Blob& b) const {
    // The inner intervals [x0 + 1, x1 - 1) of the runs of three consecutive rows, as index
    // ranges into the blob's run list.
    struct Row {
      int y = -2, from = 0, to = 0;
    };
    Row rows[3];
    auto overlap3 = [&]() {
      int i0 = rows[0].from, i1 = rows[1].from, i2 = rows[2].from;
      auto lo = [&](int k) { return t_.segs[g_.blobRuns[k]].x0 + 1; };
      auto hi = [&](int k) { return int(t_.segs[g_.blobRuns[k]].x1) - 1; };
      while (i0 < rows[0].to && i1 < rows[1].to && i2 < rows[2].to) {
        const int a = std::max({lo(i0), lo(i1), lo(i2)}), e = std::min({hi(i0), hi(i1), hi(i2)});
        if (a < e) return true;
        // The interval that ends first cannot meet any later one of the others.
        const int h0 = hi(i0), h1 = hi(i1), h2 = hi(i2);
        if (h0 <= h1 && h0 <= h2)
          ++i0;
        else if (h1 <= h2)
          ++i1;
        else
          ++i2;
      }
      return false;
    };
    RowCursor cursor(t_.rowStart, b.top);
    for (int k = b.first; k <= b.last;) {
      const int y = cursor.rowOf(g_.blobRuns[k]);
      int e = k + 1;
      while (e <= b.last && cursor.rowOf(g_.blobRuns[e]) == y) ++e;
      rows[0] = rows[1];
      rows[1] = rows[2];
      rows[2] = {y, k, e};
      if (rows[0].y == y - 2 && rows[1].y == y - 1 && overlap3()) return true;
      k = e;
    }
    return false;
  }

  // The window: the blob grown by the farthest reach of the rings and of the other blobs
  // that are tested against them.
  void makeWindow(Blob& b) {
    BitWindow& win = w_.win;
    win.x0 = std::max(0, b.ox0 - M);
    win.y0 = std::max(0, b.top - M);
    b.x1 = std::min(t_.width, b.ox1 + M);
    const int y1 = std::min(t_.height, b.bottom + M);
    win.rows = y1 - win.y0;
    win.words = (b.x1 - win.x0 + 63) / 64;
    const int tail = (b.x1 - win.x0) - 64 * (win.words - 1);
    win.last = tail == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << tail) - 1;
    // Positions are taken from the middle of the blob's box.
    b.xc = 0.5 * (b.ox0 + b.ox1) - win.x0;
    b.yc = 0.5 * (b.top + b.bottom) - win.y0;
  }

  // The blob's own pels (dil[0]), its parent's and those of other blobs.
  void fillSets(const Blob& b) {
    const BitWindow& win = w_.win;
    Set& own = w_.dil[0];
    win.clear(own);
    win.clear(w_.par);
    win.clear(w_.oth[0]);
    for (int r = 0; r < win.rows; ++r) {
      const int y = win.y0 + r, re = t_.rowStart[y + 1];
      for (int k = t_.runNear(win.x0, y); k < re && t_.segs[k].x0 < b.x1; ++k) {
        const int comp = t_.comp[k];
        Set& set = comp == b.c ? own : comp == b.p ? w_.par : w_.oth[0];
        win.fill(set, r, std::max(win.x0, t_.segs[k].x0), std::min(b.x1, int(t_.segs[k].x1)));
      }
    }
  }

  // In a wide window (a large blob) the edge work is near the parent's pels only: the
  // rings and zones lie within M pels of them, and a dilation chain of up to K steps needs
  // its input there and K rows (or a word) beyond.
  void markActive() {
    BitWindow& win = w_.win;
    win.active.clear();
    if (win.words <= 1) return;
    const int W = win.words;
    std::vector<std::uint8_t>& act = win.active;
    act.assign(win.size(), 0);
    w_.colCount.assign(W, 0);
    auto nearParent = [&](int r, int j) {  // parent's pels in word j or a neighbour, row r
      const std::uint64_t* row = w_.par.data() + std::size_t(r) * W;
      return (row[j] | (j > 0 ? row[j - 1] : 0) | (j + 1 < W ? row[j + 1] : 0)) != 0;
    };
    const int reachRows = M + K;
    for (int r = 0; r < win.rows + reachRows; ++r) {  // running count over rows r - 2 reach .. r
      for (int j = 0; j < W; ++j) {
        if (r < win.rows && nearParent(r, j)) ++w_.colCount[j];
        if (r - 2 * reachRows - 1 >= 0 && nearParent(r - 2 * reachRows - 1, j)) --w_.colCount[j];
        if (r - reachRows >= 0 && r - reachRows < win.rows && w_.colCount[j] > 0)
          act[std::size_t(r - reachRows) * W + j] = 1;
      }
    }
  }

  // The blob's level: the mean over the deepest interior (of depth 1 at least). A few
  // hundred pels average the noise away: of a large interior, every step-th row that holds
  // any (at least the middle one).
  bool interiorLevel(Interior& in) {
    const BitWindow& win = w_.win;
    win.erode(w_.dil[0], w_.ero[0]);
    if (!any(w_.ero[0])) return false;
    int best = 0;
    for (int d = 2; d <= kMaxDepth; ++d) {
      win.erode(w_.ero[best], w_.ero[best ^ 1]);
      if (count(w_.ero[best ^ 1]) < kMinDepthPels) break;
      best ^= 1;
    }
    const Set& deep = w_.ero[best];
    long long n = 0;
    int rowsWith = 0;
    for (int r = 0; r < win.rows; ++r) {
      int k = 0;
      for (int j = 0; j < win.words; ++j) k += bitCount(deep[std::size_t(r) * win.words + j]);
      n += k;
      rowsWith += k > 0;
    }
    const int step = int(std::clamp<long long>(n / kLevelPels, 1, rowsWith));
    for (int r = 0, i = 0; r < win.rows; ++r) {
      const std::uint64_t* w = deep.data() + std::size_t(r) * win.words;
      if (std::none_of(w, w + win.words, [](std::uint64_t v) { return v != 0; })) continue;
      if (i++ % step != (rowsWith - 1) / 2 % step) continue;
      in.fit.addRow(r, ranks_.row(win.y0 + r) + win.x0, ranks_.flip, w, win.words);
    }
    in.F = in.fit.mean();
    return true;
  }

  // The surroundings' level: the median over the parent's pels at distance kRingB to
  // kRingB + 1 from the blob that lie more than kRingB - 1 from any other blob (the blurred
  // edge of a close neighbour would pull it); nearer bands when too few such pels remain.
  // Its noise: the median absolute deviation.
  bool surroundingsLevel(Surroundings& sur) {
    const BitWindow& win = w_.win;
    int* const hist = w_.hist;
    for (int k = 1; k <= K; ++k) win.dilate(w_.dil[k - 1], w_.dil[k]);
    const bool others = any(w_.oth[0]);
    if (others)
      for (int k = 1; k < kRingB; ++k) win.dilate(w_.oth[k - 1], w_.oth[k]);
    int m = 0, lo = 255, hi = 0;
    const int W = win.words;
    Set& ring = w_.zone;  // (the zone comes later)
    ring.resize(win.size());
    PlaneFit fitB;
    for (int kb = kRingB; kb >= 2; --kb) {
      if (lo <= hi) std::fill(hist + lo, hist + hi + 1, 0);
      m = 0;
      lo = 255;
      hi = 0;
      fitB = PlaneFit();
      const std::uint64_t* outer = w_.dil[kb + kRingW - 1].data();
      const std::uint64_t* inner = w_.dil[kb - 1].data();
      const std::uint64_t* near = w_.oth[others ? kb - 1 : 0].data();
      const std::uint64_t* parent = w_.par.data();
      for (int r = 0; r < win.rows; ++r) {
        std::uint64_t* rw = ring.data() + std::size_t(r) * W;
        std::uint64_t anyBit = 0;
        for (int j = 0; j < W; ++j) {
          const std::size_t i = std::size_t(r) * W + j;
          rw[j] = outer[i] & ~inner[i] & parent[i] & ~near[i];
          anyBit |= rw[j];
        }
        if (!anyBit) continue;
        const std::uint8_t* row = ranks_.row(win.y0 + r) + win.x0;
        std::int64_t rn = 0, rx = 0, rxx = 0, rv = 0, rxv = 0, rvv = 0;
        for (int j = 0; j < W; ++j)
          for (std::uint64_t b = rw[j]; b; b &= b - 1) {
            const int x = 64 * j + std::countr_zero(b), v = row[x] ^ ranks_.flip;
            ++hist[v];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            ++rn;
            rx += x;
            rxx += x * x;
            rv += v;
            rxv += x * v;
            rvv += v * v;
          }
        fitB.addSums(r, rn, rx, rxx, rv, rxv, rvv);
        m += int(rn);
      }
      if (m >= kMinRingPels) break;
    }
    if (m < kMinRingPels) {
      if (lo <= hi) std::fill(hist + lo, hist + hi + 1, 0);
      return false;
    }
    const double B = histogramMedian(hist, lo, hi, m);
    int dev[256];
    const int span = std::max(int(std::fabs(lo - B) + 0.5), int(std::fabs(hi - B) + 0.5));
    std::fill(dev, dev + span + 1, 0);
    for (int v = lo; v <= hi; ++v) dev[int(std::fabs(v - B) + 0.5)] += hist[v];
    sur.sigma = kMadToSigma * histogramMedian(dev, 0, span, m);
    std::fill(hist + lo, hist + hi + 1, 0);
    sur.B = B;
    sur.lo = lo;
    sur.hi = hi;
    sur.fit = fitB;
    return true;
  }

  // Illumination gradients and vignetting tilt the levels across the blob: where the
  // surroundings' pels (outliers left out) show a significant slope, B is that plane; F is
  // the interior's plane where it shows one, otherwise it follows B's slope in proportion
  // to the grey values (illumination multiplies them). The planes are fitted in pel
  // indices; the levels are taken at the blob's middle.
  Levels tiltedLevels(const Blob& bl, const Interior& in, Surroundings& sur) {
    const BitWindow& win = w_.win;
    double B = sur.B, F = in.F, bx = 0.0, by = 0.0, fx = 0.0, fy = 0.0, sigma = sur.sigma;
    const double keep = kOutlierSigmas * sigma + kOutlierSlack;
    if (sur.lo < B - keep || sur.hi > B + keep) {  // again without the outliers
      sur.fit = PlaneFit();
      win.forEach(w_.zone, [&](int x, int y) {
        const int v = ranks_.at(x, y);
        if (std::fabs(v - B) <= keep) sur.fit.add(x - win.x0, y - win.y0, v);
      });
    }
    double a, b, cc, s;
    bool tilted;
    if (sur.fit.solve(kTilt, a, b, cc, s, tilted) && tilted) {
      B = a + b * (bl.xc - 0.5) + cc * (bl.yc - 0.5);
      bx = b;
      by = cc;
      sigma = s;
    }
    const bool bTilted = bx != 0.0 || by != 0.0;
    if (in.fit.n >= kMinInteriorPlanePels && in.fit.solve(kTilt, a, b, cc, s, tilted) && tilted) {
      F = a + b * (bl.xc - 0.5) + cc * (bl.yc - 0.5);
      fx = b;
      fy = cc;
    } else if (bTilted) {
      const double gB = invert_ ? 255.0 - B : B, gF = invert_ ? 255.0 - F : F;
      if (gB >= kMinShadeLevel) {
        fx = bx * gF / gB;
        fy = by * gF / gB;
      }
    }
    sur.sigma = sigma;
    Levels lv;
    lv.B = B;
    lv.F = F;
    lv.bx = bx;
    lv.by = by;
    lv.fx = fx;
    lv.fy = fy;
    lv.xc = bl.xc;
    lv.yc = bl.yc;
    lv.dir = info_[bl.c].cls == 1 ? 1.0 : -1.0;  // ranks grow towards the segmented side
    // Beyond the pels next to the edge only coverage clearly above the noise counts (and
    // interior pels clearly below full): noise then adds nothing there, while a blurred
    // edge keeps its tails on both sides, which balance. A far pel counts when it stands
    // out from both levels by more than e.
    lv.e = kDead * sigma;  // (grey levels)
    lv.inv = 1.0 / (F - B);
    lv.deadLo = std::min(B, F) + lv.e;
    lv.deadHi = std::max(B, F) - lv.e;
    return lv;
  }

  // What moves from the parent to the blob, summed about the window's corner, added to the
  // blob's sums and taken from its parent's; and, for the box, the blob's coverage summed
  // along each row and column with its first moment (rowS .. colM). The parent's pels near
  // the blob give it their coverage; the blob's pels near the parent give it the part they
  // do not cover.
  void moveCoverage(const Blob& b, const Levels& lv) {
    const BitWindow& win = w_.win;
    const int cw = b.x1 - win.x0;
    w_.rowS.assign(win.rows, 0.0);
    w_.rowM.assign(win.rows, 0.0);
    w_.colS.assign(cw + 1, 0.0);
    w_.colM.assign(cw + 1, 0.0);
    RowCursor rows(t_.rowStart, b.top);
    for (int k = b.first; k <= b.last; ++k) {
      const int i = g_.blobRuns[k];
      const Seg& s = t_.segs[i];
      const int r = rows.rowOf(i) - win.y0, x0 = s.x0 - win.x0, x1 = int(s.x1) - win.x0;
      const double len = x1 - x0;
      w_.rowS[r] += len;
      w_.rowM[r] += len * 0.5 * (x0 + x1);
      w_.colS[x0] += 1.0;  // differences, summed below
      w_.colS[x1] -= 1.0;
      w_.colM[x0] += r + 0.5;
      w_.colM[x1] -= r + 0.5;
    }
    for (int i = 1; i <= cw; ++i) {
      w_.colS[i] += w_.colS[i - 1];
      w_.colM[i] += w_.colM[i - 1];
    }
    const Set &d1 = w_.dil[1], &dz = w_.dil[kZone];
    combine(dz, w_.par, false, w_.zone);
    win.dilate(w_.zone, w_.near);
    Set& gz = w_.grow[kZone % 2];
    if (kZone > 1) {
      win.dilate(w_.near, w_.grow[0]);
      for (int k = 3; k <= kZone; ++k) win.dilate(w_.grow[(k - 1) % 2], w_.grow[k % 2]);
    }
    Acc mv;
    const bool tilted = lv.bx != 0.0 || lv.by != 0.0 || lv.fx != 0.0 || lv.fy != 0.0;
    if (tilted)
      give<true>(lv, d1, dz, w_.dil[0], gz, mv);
    else
      give<false>(lv, d1, dz, w_.dil[0], gz, mv);
    Acc &ac = m_.acc[m_.slot[b.c]], &ap = m_.acc[m_.slot[b.p]];
    ac.addShifted(mv, win.x0 - ac.rx, win.y0 - ac.ry, 1.0);
    ap.addShifted(mv, win.x0 - ap.rx, win.y0 - ap.ry, -1.0);
  }

  // The box takes the fringe row or column on a side when the blob's coverage reaches into
  // it: a row of coverage S centred at m spans m - S / 2 .. m + S / 2 (a convex blob's
  // chord), and likewise a column. Rows and columns with less than one pel of coverage do
  // not count, nor reaches within the noise (noise: sigma over the contrast).
  void growBox(const Blob& b, double noise) {
    const BitWindow& win = w_.win;
    const int cw = b.x1 - win.x0;
    const double reach = kReach + kReachNoise * noise;
    const double bl = b.ox0 - win.x0 - reach, br = b.ox1 - win.x0 + reach;
    const double bt = b.top - win.y0 - reach, bb = b.bottom - win.y0 + reach;
    bool l = false, r = false, u = false, d = false;
    for (int i = 0; i < win.rows; ++i) {
      if (w_.rowS[i] < 1.0) continue;
      const double mid = w_.rowM[i] / w_.rowS[i], h = 0.5 * w_.rowS[i];
      l = l || mid - h < bl;
      r = r || mid + h > br;
    }
    for (int i = 0; i < cw; ++i) {
      if (w_.colS[i] < 1.0) continue;
      const double mid = w_.colM[i] / w_.colS[i], h = 0.5 * w_.colS[i];
      u = u || mid - h < bt;
      d = d || mid + h > bb;
    }
    Box& box = m_.fringe[m_.slot[b.c]];
    box.add(l ? b.ox0 - 1 : b.ox0, u ? b.top - 1 : b.top);
    box.add(r ? b.ox1 : b.ox1 - 1, d ? b.bottom : b.bottom - 1);
  }

  // The pels of one set in word j of a row (v its pel centres' y): what each moves from the
  // parent to the blob (its coverage outside the blob, minus the part it does not cover
  // inside), summed for the row and added per column.
  template <bool Tilted, bool Outside, bool Far>
  static void pass(const Levels& L, const std::uint8_t* row, std::uint8_t flip, double v, std::uint64_t bits,
                   int j, double& sq, double& squ, double& squu, double* cs, double* cm) {
    for (std::uint64_t b = bits; b; b &= b - 1) {
      const int x = 64 * j + std::countr_zero(b);
      const int rank = row[x] ^ flip;
      const double u = x + 0.5;
      double w;
      bool keep = true;
      if constexpr (Tilted) {
        const double bq = L.B + L.bx * (u - L.xc) + L.by * (v - L.yc);
        const double fq = L.F + L.fx * (u - L.xc) + L.fy * (v - L.yc);
        if (Far) keep = L.dir * (rank - bq) > L.e && L.dir * (fq - rank) > L.e;
        const double span = L.dir * (fq - bq) > kMinPlaneContrast * L.dir * (L.F - L.B) ? fq - bq : L.F - L.B;
        w = std::clamp((rank - bq) / span, 0.0, 1.0);
      } else {
        if (Far) keep = rank > L.deadLo && rank < L.deadHi;
        w = std::clamp((rank - L.B) * L.inv, 0.0, 1.0);
      }
      double q = Outside ? w : w - 1.0;
      if (Far) q = keep ? q : 0.0;
      const double qu = q * u;
      sq += q;
      squ += qu;
      squu += qu * u;
      cs[x] += q;
      cm[x] += q * v;
    }
  }

  // Moves the coverage of the edge zone: the parent's pels within one pel of the blob
  // (d1 & parent) and those farther within the zone (dz & ~d1 & parent) give the blob their
  // coverage, the blob's pels next to the parent's zone (near & own) and those farther
  // (gz & ~near & own) the part they do not cover; far pels only where they stand out from
  // both levels. Sums per row first (the pels of a row share v); mv gets the moved sums
  // about the window's corner, rowS .. colM the blob's coverage per row and column.
  template <bool Tilted>
  void give(const Levels& L, const Set& d1, const Set& dz, const Set& own, const Set& gz, Acc& mv) {
    const BitWindow& win = w_.win;
    const int W = win.words;
    const std::uint64_t *pd1 = d1.data(), *pdz = dz.data(), *pown = own.data(), *pgz = gz.data();
    const std::uint64_t *ppar = w_.par.data(), *pnear = w_.near.data();
    double *cs = w_.colS.data(), *cm = w_.colM.data();
    const std::uint8_t flip = ranks_.flip;
    // On level ground only pels of some ranks can move anything: a parent's pel beyond B
    // towards F, a blob's pel short of F, a far pel between the dead levels. Masks of
    // those ranks (a pel more on each side, against rounding) leave the others out.
    RankRange rg[3] = {{0, 255}, {0, 255}, {0, 255}};
    if (!Tilted) {
      auto below = [](double x) { return int(std::clamp(std::floor(x), -1.0, 256.0)); };
      auto above = [](double x) { return int(std::clamp(std::ceil(x), -1.0, 256.0)); };
      rg[0] = L.dir > 0 ? RankRange{below(L.B), 255} : RankRange{0, above(L.B)};  // outside
      rg[1] = L.dir > 0 ? RankRange{0, above(L.F)} : RankRange{below(L.F), 255};  // inside
      rg[2] = {below(L.deadLo), above(L.deadHi)};                                 // far
      for (RankRange& q : rg) {
        q.a = std::max(q.a, 0);
        q.b = std::min(q.b, 255);
      }
    }
    w_.masks.resize(3 * std::size_t(W));
    std::uint64_t* const mk[3] = {w_.masks.data(), w_.masks.data() + W, w_.masks.data() + 2 * W};
    for (int k = 0; k < 3; ++k) std::fill(mk[k], mk[k] + W, ~std::uint64_t(0));
    const int cw = std::min(64 * W, t_.width - win.x0), room = t_.width - win.x0;
    for (int r = 0; r < win.rows; ++r) {
      const std::uint8_t* row = ranks_.row(win.y0 + r) + win.x0;
      const double v = r + 0.5;
      double sq = 0.0, squ = 0.0, squu = 0.0;
      if (!Tilted) {
        std::uint64_t zone = 0;
        for (int j = 0; j < W; ++j) {
          const std::size_t i = std::size_t(r) * W + j;
          zone |= (pdz[i] & ppar[i]) | (pgz[i] & pown[i]);
        }
        if (!zone) continue;
        k_.rangeMasks(row, cw, room, flip, rg, mk, W);
      }
      const std::uint64_t *mOut = mk[0], *mIn = mk[1], *mFar = mk[2];
      for (int j = 0; j < W; ++j) {
        const std::size_t i = std::size_t(r) * W + j;
        // Outside near, outside far, inside near, inside far.
        pass<Tilted, true, false>(L, row, flip, v, pd1[i] & ppar[i] & mOut[j], j, sq, squ, squu, cs, cm);
        pass<Tilted, true, true>(L, row, flip, v, pdz[i] & ~pd1[i] & ppar[i] & mFar[j], j, sq, squ, squu, cs,
                                 cm);
        pass<Tilted, false, false>(L, row, flip, v, pnear[i] & pown[i] & mIn[j], j, sq, squ, squu, cs, cm);
        pass<Tilted, false, true>(L, row, flip, v, pgz[i] & ~pnear[i] & pown[i] & mFar[j], j, sq, squ, squu,
                                  cs, cm);
      }
      mv.a += sq;
      mv.su += squ;
      mv.sv += sq * v;
      mv.suu += squu + sq / 12.0;
      mv.suv += squ * v;
      mv.svv += sq * (v * v + 1.0 / 12.0);
      w_.rowS[r] += sq;
      w_.rowM[r] += squ;
    }
  }

  const Kernels& k_;
  const RunTable& t_;
  const std::vector<CompInfo>& info_;
  const RankView& ranks_;
  const BlobRuns& g_;
  double bandWidth_;
  bool invert_;
  BlobMeasures& m_;
  CoverWork& w_;
  const std::uint64_t* classBits_;
};

// The plane of the pels whose 3 x 3 neighbourhood within the image is all of one side,
// from the class bits (pels outside the image count as of either side).
void uniformPlane(const std::uint64_t* bits, int w, int h, CoverWork& work) {
  const int W = (w + 63) >> 6;
  work.words = W;
  work.uniform.assign(std::size_t(h) * W, 0);
  const std::uint64_t tail = (w & 63) ? ~std::uint64_t(0) << (w & 63) : 0, ones = ~std::uint64_t(0);
  // The side's bits of row r, word j, pels past the row's end (and rows outside) set.
  auto side = [&](int r, int j, bool one) {
    if (r < 0 || r >= h) return ones;
    const std::uint64_t v = bits[std::size_t(r) * W + j];
    return (one ? v : ~v) | (j == W - 1 ? tail : 0);
  };
  for (int r = 0; r < h; ++r) {
    if (r % kPollRows == 0) kcAttention::check();
    std::uint64_t* out = work.uniform.data() + std::size_t(r) * W;
    for (int one = 0; one < 2; ++one) {
      auto col = [&](int j) {
        if (j < 0 || j >= W) return ones;
        return side(r - 1, j, one) & side(r, j, one) & side(r + 1, j, one);
      };
      for (int j = 0; j < W; ++j) {
        const std::uint64_t c = col(j);
        out[j] |= c & ((c << 1) | (col(j - 1) >> 63)) & ((c >> 1) | (col(j + 1) << 63));
      }
    }
    out[W - 1] &= ~tail;
  }
}

}  // namespace

void coverBlobs(const Kernels& k, const RunTable& t, const std::vector<CompInfo>& info, const RankView& ranks,
                const BlobRuns& g, double bandWidth, bool invert, BlobMeasures& m, CoverWork& work,
                const std::uint64_t* classBits, std::vector<char>& covered) {
  if (classBits)
    uniformPlane(classBits, t.width, t.height, work);
  else
    work.uniform.clear();
  Coverer cov(k, t, info, ranks, g, bandWidth, invert, m, work, classBits);
  for (int c = 0; c < t.numComps; ++c) {
    // A large blob's window costs more than a row of pels: poll often.
    if (c % kPollBlobs == 0 || info[c].pels > kPollBlobs) kcAttention::check();
    if (info[c].parent >= 0) covered[c] = cov.cover(c);
  }
}

}  // namespace kc_blob
