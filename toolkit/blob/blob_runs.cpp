// Runs and labelling: the runs of the two sides in every row, their connected components
// by union-find, and what each component is (colour, size, border contact, parent).
#include <algorithm>
#include <bit>

#include "toolkit/blob/blob_internal.h"
#include "toolkit/std/timeout.h"

namespace kc_blob {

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

void appendRuns(const std::uint64_t* b, int w, std::vector<Seg>& segs) {
  const int words = (w + 63) >> 6;
  int x = 0, cls = int(b[0] & 1);
  while (x < w) {
    int j = x >> 6;
    std::uint64_t m = (cls ? ~b[j] : b[j]) & (~std::uint64_t(0) << (x & 63));
    while (m == 0 && ++j < words) m = cls ? ~b[j] : b[j];
    const int x1 = j < words ? std::min(w, 64 * j + std::countr_zero(m)) : w;
    segs.push_back({x, static_cast<unsigned>(x1), static_cast<unsigned>(cls)});
    x = x1;
    cls ^= 1;
  }
}

std::int64_t countRuns(const std::uint64_t* b, int w) {
  if (w <= 0) return 0;
  const int words = (w + 63) >> 6;
  std::int64_t n = 1;
  for (int j = 0; j < words; ++j) {
    // Bit i: pel 64 j + i differs from the pel after it (pairs within the row only).
    const std::uint64_t next = j + 1 < words ? b[j + 1] : 0;
    std::uint64_t d = b[j] ^ ((b[j] >> 1) | (next << 63));
    const int pairs = std::min(64, w - 1 - 64 * j);
    if (pairs <= 0) break;
    if (pairs < 64) d &= (std::uint64_t(1) << pairs) - 1;
    n += std::popcount(d);
  }
  return n;
}

namespace {

// Room for n runs exactly: a run table of a noisy image is the largest working set of the
// analysis, and a growing vector would leave up to half of it unused.
void reserveExactly(std::vector<Seg>& segs, std::int64_t n) {
  if (segs.capacity() < std::size_t(n) || segs.capacity() > std::size_t(n) + std::size_t(n) / 4) {
    std::vector<Seg>().swap(segs);
    segs.reserve(std::size_t(n));
  }
}

}  // namespace

void extractRuns(const Kernels& k, const RankView& rk, int w, int h, int half, RunTable& t,
                 std::vector<std::uint64_t>& bits, int partLo, int partN, std::vector<std::uint64_t>* part) {
  t.width = w;
  t.height = h;
  t.segs.clear();
  t.rowStart.resize(std::size_t(h) + 1);
  const int words = (w + 63) >> 6;
  // The class bits of every row first (an eighth of a byte per pel), counting the runs, so
  // that the run table is allocated once at its size.
  bits.resize(std::size_t(h) * words);
  if (part) part->resize(std::size_t(h) * words);
  const int lo[2] = {std::clamp(half, 0, 255), partLo}, n[2] = {sideCount(half), partN};
  std::int64_t runs = 0;
  for (int r = 0; r < h; ++r) {
    if (r % kPollRows == 0) kcAttention::check();
    std::uint64_t* row = bits.data() + std::size_t(r) * words;
    if (part) {
      std::uint64_t* const out[2] = {row, part->data() + std::size_t(r) * words};
      k.rankBits2(rk.row(r), w, rk.flip, lo, n, out);
    } else {
      k.rankBits(rk.row(r), w, rk.flip, lo[0], n[0], row);
    }
    runs += countRuns(row, w);
  }
  reserveExactly(t.segs, runs);
  for (int r = 0; r < h; ++r) {
    t.rowStart[r] = int(t.segs.size());
    appendRuns(bits.data() + std::size_t(r) * words, w, t.segs);
  }
  t.rowStart[h] = int(t.segs.size());
}

void BitPlane::fill(const Kernels& k, const RankView& rk, int width, int height, int half) {
  w = width;
  h = height;
  words = (w + 63) >> 6;
  bits.resize(std::size_t(h) * words);
  for (int r = 0; r < h; ++r)
    k.rankBits(rk.row(r), w, rk.flip, std::clamp(half, 0, 255), sideCount(half), row(r));
}

void BitPlane::morph(bool erode) {
  kcAttention::check();
  tmp.resize(bits.size());
  const std::uint64_t out = erode ? ~std::uint64_t(0) : 0, last = ~tail();
  for (int r = 0; r < h; ++r) {  // rows: pick of the pel and its left and right neighbours
    std::uint64_t* b = row(r);
    std::uint64_t* o = tmp.data() + std::size_t(r) * words;
    b[words - 1] = (b[words - 1] & last) | (tail() & out);
    for (int j = 0; j < words; ++j) {
      const std::uint64_t prev = j > 0 ? b[j - 1] : out, next = j + 1 < words ? b[j + 1] : out;
      const std::uint64_t left = (b[j] << 1) | (prev >> 63), right = (b[j] >> 1) | (next << 63);
      o[j] = erode ? b[j] & left & right : b[j] | left | right;
    }
  }
  for (int r = 0; r < h; ++r) {  // columns
    const std::uint64_t* c = tmp.data() + std::size_t(r) * words;
    const std::uint64_t* a = r > 0 ? c - words : c;
    const std::uint64_t* d = r + 1 < h ? c + words : c;
    std::uint64_t* b = row(r);
    for (int j = 0; j < words; ++j) b[j] = erode ? a[j] & c[j] & d[j] : a[j] | c[j] | d[j];
    b[words - 1] &= last;
  }
}

void BitPlane::runs(RunTable& t) {
  t.width = w;
  t.height = h;
  t.segs.clear();
  t.rowStart.resize(std::size_t(h) + 1);
  std::int64_t n = 0;
  for (int r = 0; r < h; ++r) n += countRuns(row(r), w);
  reserveExactly(t.segs, n);
  for (int r = 0; r < h; ++r) {
    t.rowStart[r] = int(t.segs.size());
    appendRuns(row(r), w, t.segs);
  }
  t.rowStart[h] = int(t.segs.size());
}

namespace {

int findRoot(std::vector<int>& par, int i) {
  while (par[i] != i) {
    par[i] = par[par[i]];
    i = par[i];
  }
  return i;
}

}  // namespace

// Union-find over the runs of adjacent rows: segmented runs join when they touch
// 8-connected (columns overlap or meet diagonally), other runs when their columns overlap.
// Every link points to a smaller run, so the root of a component is its first run and
// components get numbered in raster order in one pass (a run's link is numbered before it),
// in place: the links become the component numbers.
void labelRuns(RunTable& t) {
  const int n = int(t.segs.size());
  std::vector<int>& par = t.comp;
  par.resize(n);
  for (int i = 0; i < (t.height > 0 ? t.rowStart[1] : 0); ++i) par[i] = i;
  const Seg* segs = t.segs.data();
  const int last = t.width - 1;
  for (int r = 1; r < t.height; ++r) {
    if (r % kPollRows == 0) kcAttention::check();
    int j = t.rowStart[r - 1];
    for (int i = t.rowStart[r]; i < t.rowStart[r + 1]; ++i) {
      const Seg a = segs[i];
      // The runs above that a touches cover columns xs .. xe (one more on each side for
      // the segmented side) and alternate in class: every other one is a's.
      const int xs = a.cls ? std::max(a.x0 - 1, 0) : a.x0;
      const int xe = a.cls ? std::min(int(a.x1), last) : int(a.x1) - 1;
      while (segs[j].x1 <= xs) ++j;
      int ke = j;
      while (segs[ke].x1 <= xe) ++ke;
      int root = -1;
      for (int k = segs[j].cls == a.cls ? j : j + 1; k <= ke; k += 2) {
        const int rb = findRoot(par, k);
        if (root < 0) {
          root = rb;
        } else if (rb < root) {
          par[root] = rb;
          root = rb;
        } else if (rb > root) {
          par[rb] = root;
        }
      }
      par[i] = root < 0 ? i : root;
    }
  }
  // Links point back, so every run's link is numbered before the run itself.
  t.numComps = 0;
  for (int i = 0; i < n; ++i) {
    const int p = par[i];
    par[i] = p == i ? t.numComps++ : par[p];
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

void groupRuns(const RunTable& t, const std::vector<int>& slot, BlobRuns& g) {
  const int nr = int(t.segs.size()), nc = t.numComps;
  // Counted into runStart[c + 1], summed, then filled with runStart[c] as the cursor (which
  // ends where runStart[c + 1] began, so a shift restores it).
  g.runStart.assign(std::size_t(nc) + 1, 0);
  for (int i = 0; i < nr; ++i)
    if (slot[t.comp[i]] >= 0) ++g.runStart[t.comp[i] + 1];
  for (int c = 0; c < nc; ++c) g.runStart[c + 1] += g.runStart[c];
  g.blobRuns.resize(std::size_t(g.runStart[nc]));
  for (int i = 0; i < nr; ++i)
    if (slot[t.comp[i]] >= 0) g.blobRuns[g.runStart[t.comp[i]]++] = i;
  for (int c = nc; c > 0; --c) g.runStart[c] = g.runStart[c - 1];
  g.runStart[0] = 0;
}

}  // namespace kc_blob
