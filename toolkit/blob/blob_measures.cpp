// Measures: the sums of every blob over its runs (band weights at the edges the coverage
// weights leave alone), the run-length image of the levels, and the blobs themselves.
#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "toolkit/blob/blob_internal.h"
#include "toolkit/std/timeout.h"

namespace kc_blob {

namespace {

// The 8-neighbourhood, 4-neighbours first (left, right, up, down).
constexpr int kNbX[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
constexpr int kNbY[8] = {0, 0, -1, 1, -1, -1, 1, 1};

// The band weights of the partial pels of one row: a partial pel counts for its blob
// with its band weight for the blob's side, and hands its other part to a neighbour of the
// other side (8-neighbourhood, 4-neighbours first) unless the coverage weights measure
// the edge between the two.
class BandWeights {
 public:
  BandWeights(const RunTable& t, const std::vector<CompInfo>& info, const std::vector<char>& covered,
              const RankView& rk, const Tables& tab, BlobMeasures& m)
      : t_(t), info_(info), covered_(covered), rk_(rk), tab_(tab), m_(m) {}

  void startRow(int r) {
    r_ = r;
    up_ = r > 0 ? rk_.row(r - 1) : nullptr;
    down_ = r + 1 < t_.height ? rk_.row(r + 1) : nullptr;
    kUp_ = r > 0 ? t_.rowStart[r - 1] : 0;
    kDown_ = r + 1 < t_.height ? t_.rowStart[r + 1] : 0;
  }

  // The partial pel x of run i (rank px) of the current row; v is its centre's y
  // relative to its blob's sums.
  // Components that are not kept take no sums (nothing reads them).
  void pel(int i, int x, int px, double v) {
    const Seg& sg = t_.segs[i];
    const int c = t_.comp[i];
    Acc* a = m_.sums(c);
    const int target = otherSide(i, sg, x);
    const double own = sg.cls ? tab_.weight[px] : 1.0 - tab_.weight[px];
    if (target < 0) {  // no neighbour of the other side: the pel keeps its band weight
      if (a) a->addPel(own - 1.0, x + 0.5 - a->rx, v);
      return;
    }
    const int tc = t_.comp[target];
    if (coveredEdge(c, tc)) return;
    if (a) a->addPel(own - 1.0, x + 0.5 - a->rx, v);
    if (Acc* b = m_.sums(tc)) {
      b->addPel(1.0 - own, x + 0.5 - b->rx, r_ + 0.5 - b->ry);
      if (own < 1.0) m_.fringe[m_.slot[tc]].add(x, r_);
    }
  }

 private:
  // Whether the edge between neighbours a and b is left to the coverage weights.
  // (The flags first: on texture few blobs are covered, and the component records are
  // many and far apart.)
  bool coveredEdge(int a, int b) const {
    return (covered_[a] && info_[a].parent == b) || (covered_[b] && info_[b].parent == a);
  }

  // The run of the first neighbour of pel x (of run i) on the other side, or -1.
  int otherSide(int i, const Seg& sg, int x) {
    const int w = t_.width, h = t_.height;
    for (int k = 0; k < 8; ++k) {
      const int nx = x + kNbX[k], ny = r_ + kNbY[k];
      if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
      if (ny == r_) {  // the runs alternate, so only the run ends have such neighbours
        if (k == 0 && x == sg.x0) return i - 1;
        if (k == 1 && x == int(sg.x1) - 1) return i + 1;
        continue;
      }
      const std::uint8_t* q = ny < r_ ? up_ : down_;
      if (((q[nx] ^ rk_.flip) >= tab_.half ? 1 : 0) == sg.cls) continue;
      return ny < r_ ? runIn(kUp_, nx) : runIn(kDown_, nx);
    }
    return -1;
  }

  // The run of the row above or below holding column nx, from its cursor: partial pels
  // come in increasing x.
  int runIn(int& k, int nx) const {
    while (t_.segs[k].x1 <= nx) ++k;
    while (t_.segs[k].x0 > nx) --k;
    return k;
  }

  const RunTable& t_;
  const std::vector<CompInfo>& info_;
  const std::vector<char>& covered_;
  const RankView& rk_;
  const Tables& tab_;
  BlobMeasures& m_;
  int r_ = 0;
  const std::uint8_t *up_ = nullptr, *down_ = nullptr;
  int kUp_ = 0, kDown_ = 0;  // cursors into the runs of the rows above and below
};

}  // namespace

void sumRuns(const Kernels& k, const RunTable& t, const std::vector<CompInfo>& info,
             const std::vector<char>& covered, const SumSetup& s, BlobMeasures& ms) {
  const RankView& rk = *s.ranks;
  const Tables& tab = *s.tables;
  const int w = t.width, h = t.height, words = (w + 63) >> 6;
  ms.extent.assign(ms.acc.size(), {w, 0, 0});
  BandWeights band(t, info, covered, rk, tab, ms);
  const bool anyPartial = s.partN > 0;
  for (int r = 0; r < h; ++r) {
    if (r % kPollRows == 0) kcAttention::check();
    const std::uint8_t* p = rk.row(r);
    band.startRow(r);
    const std::uint64_t* part = nullptr;
    if (s.part) {
      part = s.part->data() + std::size_t(r) * words;
    } else if (anyPartial) {
      k.rankBits(p, w, rk.flip, s.partLo, s.partN, s.rowBits->data());
      part = s.rowBits->data();
    }
    // The partial pels of the row in order (their bits past the row's end are 0): px is
    // the next one, w when there is none.
    int j = 0;
    std::uint64_t bitsLeft = part ? part[0] : 0;
    auto nextPartial = [&]() {
      while (bitsLeft == 0) {
        if (++j >= words) return w;
        bitsLeft = part[j];
      }
      return 64 * j + std::countr_zero(bitsLeft);
    };
    int px = part ? nextPartial() : w;
    for (int i = t.rowStart[r]; i < t.rowStart[r + 1]; ++i) {
      const Seg& sg = t.segs[i];
      const int x1 = sg.x1;
      const int slot = ms.slot[t.comp[i]];
      double v = 0.0;
      if (slot >= 0) {
        Acc& a = ms.acc[slot];
        BlobMeasures::Extent& e = ms.extent[slot];
        e.left = std::min(e.left, sg.x0);
        e.right = std::max(e.right, x1);
        e.bottom = r + 1;
        v = r + 0.5 - a.ry;
        a.addRun(x1 - sg.x0, 0.5 * (sg.x0 + x1) - a.rx, v);
      }
      for (; px < x1; px = nextPartial()) {
        band.pel(i, px, p[px] ^ rk.flip, v);
        bitsLeft &= bitsLeft - 1;
      }
    }
  }
}

void levelRunsFromSegs(const RunTable& t, int maxLevel, std::vector<kcRLEBuffer::Run>& out) {
  out.clear();
  const std::uint8_t top = static_cast<std::uint8_t>(maxLevel);
  for (const Seg& sg : t.segs) {
    const std::uint8_t v = sg.cls ? top : 0;
    const std::uint32_t n = std::uint32_t(int(sg.x1) - sg.x0);
    if (!out.empty() && out.back().value == v)
      out.back().length += n;
    else
      out.push_back({v, n});
  }
}

}  // namespace kc_blob

void kc_BlobAccess::buildBlobs(kc_BlobData& data, const kc_blob::RunTable& t,
                               const std::vector<kc_blob::CompInfo>& info, const kc_blob::BlobRuns& g,
                               kc_blob::BlobMeasures& m, double minArea, int ox, int oy) {
  const int nc = t.numComps;
  // The listed components get consecutive labels (raster order kept); the depth runs over
  // the whole tree (a parent's label is smaller than its holes').
  std::vector<int>& label = m.label;
  std::vector<int>& depth = m.depth;
  label.assign(nc, -1);
  depth.assign(nc, 0);
  int nl = 0, nr = 0;
  for (int c = 0; c < nc; ++c) {
    if (c % kc_blob::kPollBlobs == 0) kcAttention::check();
    if (info[c].parent >= 0) depth[c] = depth[info[c].parent] + 1;
    if (m.slot[c] < 0 || m.acc[m.slot[c]].a < minArea) continue;
    label[c] = nl++;
    nr += g.numRuns(c);
  }
  auto listedParent = [&](int c) { return info[c].parent >= 0 ? label[info[c].parent] : -1; };
  // Blobs, their runs (grouped by blob) and children (grouped by parent).
  std::vector<int> childStart(nl + 1, 0);
  for (int c = 0; c < nc; ++c)
    if (label[c] >= 0 && listedParent(c) >= 0) ++childStart[listedParent(c) + 1];
  for (int l = 0; l < nl; ++l) childStart[l + 1] += childStart[l];

  data.runs.resize(std::size_t(nr));
  data.blobs.reserve(std::size_t(nl));
  for (int l = 0; l < nl; ++l) data.blobs.push_back(kcBlob());
  data.children.resize(std::size_t(childStart[nl]));
  {
    std::vector<int> fill(childStart.begin(), childStart.end() - 1);
    for (int c = 0; c < nc; ++c)
      if (label[c] >= 0 && listedParent(c) >= 0)
        data.children[fill[listedParent(c)]++] = &data.blobs[label[c]];
  }
  int run = 0;
  for (int c = 0; c < nc; ++c) {
    if (label[c] < 0) continue;
    kcBlob& b = data.blobs[label[c]];
    const int slot = m.slot[c];
    const kc_blob::Acc& a = m.acc[slot];
    b.data_ = &data;
    b.label_ = label[c];
    b.color_ = info[c].cls;
    b.pelCount_ = info[c].pels;
    b.border_ = info[c].border;
    b.enclosed_ = info[c].parent >= 0;
    b.parent_ = listedParent(c) >= 0 ? &data.blobs[listedParent(c)] : nullptr;
    b.depth_ = depth[c];
    b.firstRun_ = run;
    b.numRuns_ = g.numRuns(c);
    kc_blob::RowCursor rows(t.rowStart, info[c].firstRow);
    for (int k = g.runStart[c]; k < g.runStart[c + 1]; ++k) {
      const int i = g.blobRuns[k];
      const kc_blob::Seg& sg = t.segs[i];
      data.runs[std::size_t(run++)] = {sg.x0 + ox, int(sg.x1) + ox, rows.rowOf(i) + oy};
    }
    b.firstChild_ = childStart[label[c]];
    b.numChildren_ = childStart[label[c] + 1] - childStart[label[c]];
    const kc_blob::BlobMeasures::Extent& e = m.extent[slot];
    b.box_ = {e.left + ox, a.ry + oy, e.right - e.left, e.bottom - a.ry};
    kc_blob::Box mb = m.fringe[slot];
    mb.add(e.left, a.ry);
    mb.add(e.right - 1, e.bottom - 1);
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
}
