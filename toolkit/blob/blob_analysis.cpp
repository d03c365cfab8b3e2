// The blob analysis proper: weights, morphology, runs, union-find labelling,
// clean-up of small blobs, hierarchy and the per-blob sums.
#include <algorithm>
#include <cmath>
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

// The one pass over the pels: the runs of the two classes in every row.
void extractRuns(const kcPelBuffer<std::uint8_t>& img, int half, RunTable& t) {
  const int w = img.width(), h = img.height();
  t.width = w;
  t.height = h;
  t.segs.clear();
  t.rowStart.assign(std::size_t(h) + 1, 0);
  for (int r = 0; r < h; ++r) {
    t.rowStart[r] = int(t.segs.size());
    const std::uint8_t* p = img.rowPointer(r);
    int x = 0;
    while (x < w) {
      const bool c = p[x] >= half;
      int x1 = x + 1;
      if (c) {
        while (x1 < w && p[x1] >= half) ++x1;
      } else {
        while (x1 < w && p[x1] < half) ++x1;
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
    if (params.connectivityCleanup() != kcBlobParams::eCleanupNone && params.connectivityMinPels() > 0 &&
        cleanupSmall(t, info, params.connectivityCleanup(), params.connectivityMinPels(), ranks)) {
      labelRuns(t);
      componentInfo(t, info);
    }
    const int nc = t.numComps;

    // Sums over the runs; under soft segmentation the partial pels correct them and hand
    // their other part to a neighbouring blob of the other side.
    std::vector<Acc> acc(nc);
    std::vector<int> numRuns(nc, 0);
    for (int c = 0; c < nc; ++c) {
      acc[c].rx = t.segs[info[c].first].x0;
      acc[c].ry = info[c].firstRow;
    }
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
        ++numRuns[c];
        left[c] = std::min(left[c], s.x0);
        right[c] = std::max(right[c], s.x1);
        bottom[c] = r + 1;
        const double v = r + 0.5 - a.ry;
        a.addRun(s.x1 - s.x0, 0.5 * (s.x0 + s.x1) - a.rx, v);
        if (!soft) continue;
        for (int x = s.x0; x < s.x1; ++x) {
          if (s.cls ? p[x] >= tab.one : p[x] <= tab.zero) continue;  // full weight
          const double own = s.cls ? tab.weight[p[x]] : 1.0 - tab.weight[p[x]];
          a.addPel(own - 1.0, x + 0.5 - a.rx, v);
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
          if (target < 0) continue;
          Acc& b = acc[t.comp[target]];
          b.addPel(1.0 - own, x + 0.5 - b.rx, r + 0.5 - b.ry);
        }
      }
    }

    // Blobs, their runs (grouped by blob) and children (grouped by parent).
    std::vector<int> runStart(nc + 1, 0), childStart(nc + 1, 0);
    for (int c = 0; c < nc; ++c) runStart[c + 1] = runStart[c] + numRuns[c];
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
      kfPelMap(ranks, ranks, tab.level);
      ranks.offset(ox, oy);
      rle.encode(ranks);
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
