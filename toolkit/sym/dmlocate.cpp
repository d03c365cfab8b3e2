#include "toolkit/sym/dmlocate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "toolkit/std/timeout.h"

namespace {
// Rows of pels between two polls of kcAttention::check(): some 0.2 ms of work at 5 MP.
constexpr int kPollRows = 64;
// Runs of set bits between two polls (some 0.2 ms of work).
constexpr std::size_t kPollRuns = 1 << 16;
// Hull vertices this close (pels) to the line of a hull edge belong to the side of that
// edge: a digitised straight bar stays within about one pel of its supporting line. Raise
// it for rougher edges; rounded corners then merge into their bars.
constexpr double kSideContact = 2.0;
// A hull edge lies on a side's line when both its ends are this close to it (pels).
constexpr double kEdgeAgree = 0.8;
// Two proposed sides within 10 degrees of one direction and on one line are one side.
constexpr double kSameSideSin = 0.17;
// A finder bar: the fraction of its length that must be solid (see kf_DmSolidity). A
// timing side reaches about 0.5; lower it to accept bars with more damage.
constexpr double kMinSolidity = 0.85;
// Bars meet at 50 to 130 degrees (a square seen at up to some 45 degrees of tilt).
constexpr double kMinSinCorner = 0.766;
// The corner where the bars' lines meet lies this close to an end of each bar: a few
// pels (a rounded corner), or this fraction of the bar.
constexpr double kCornerGapPels = 6.0, kCornerGapFraction = 0.15;

// Sliding minimum or maximum over 2 * radius + 1 values with clamped ends.
template <class Cmp>
void slide(const std::uint8_t* in, std::ptrdiff_t step, int n, int radius, std::uint8_t* out, Cmp better) {
  for (int i = 0; i < n; ++i) {
    std::uint8_t v = in[std::ptrdiff_t(std::max(0, i - radius)) * step];
    for (int k = std::max(0, i - radius) + 1; k <= std::min(n - 1, i + radius); ++k) {
      const std::uint8_t c = in[std::ptrdiff_t(k) * step];
      if (better(c, v)) v = c;
    }
    out[std::ptrdiff_t(i) * step] = v;
  }
}

double cross(const kcVector<2>& a, const kcVector<2>& b) { return a.x() * b.y() - a.y() * b.x(); }

// Intersection of the lines p + s d and q + t e (false when parallel).
bool intersect(const kcVector<2>& p, const kcVector<2>& d, const kcVector<2>& q, const kcVector<2>& e,
               kcVector<2>& out) {
  const double den = cross(d, e);
  if (std::fabs(den) < 1e-12) return false;
  out = p + d * (cross(q - p, e) / den);
  return true;
}
}  // namespace

bool kc_DmBits::at(const kcVector<2>& p) const {
  if (!(p.x() >= 0.0 && p.y() >= 0.0 && p.x() < width && p.y() < height)) return false;
  return bits[std::size_t(int(p.y())) * std::size_t(width) + std::size_t(int(p.x()))] != 0;
}

double kc_DmGrey::atClamped(const kcVector<2>& p) const {
  double x = p.x() - 0.5, y = p.y() - 0.5;
  if (!std::isfinite(x) || !std::isfinite(y)) return 255.0;
  x = std::clamp(x, 0.0, double(w_ - 1));
  y = std::clamp(y, 0.0, double(h_ - 1));
  const int x0 = std::min(int(x), w_ - 1), y0 = std::min(int(y), h_ - 1);
  const int x1 = std::min(x0 + 1, w_ - 1), y1 = std::min(y0 + 1, h_ - 1);
  const double fx = x - x0, fy = y - y0;
  const double top = pel(x0, y0) + fx * (pel(x1, y0) - pel(x0, y0));
  const double bot = pel(x0, y1) + fx * (pel(x1, y1) - pel(x0, y1));
  return top + fy * (bot - top);
}

int kf_DmNoiseLevel(const kcPelBuffer_const<std::uint8_t>& img) {
  // The median difference of horizontally neighbouring pels (every other row): modules,
  // tiles and backgrounds are smooth over several pels, so the median difference is the
  // noise's (about 0.95 sigma for Gaussian noise) whatever the image shows.
  const int w = img.width(), h = img.height();
  if (w < 2 || h < 1) return 0;
  std::uint32_t hist[256] = {};
  std::size_t count = 0;
  for (int r = 0; r < h; r += 2) {
    if (r % kPollRows == 0) kcAttention::check();
    const std::uint8_t* row = img.rowPointer(r);
    for (int c = 1; c < w; ++c) ++hist[std::abs(int(row[c]) - int(row[c - 1]))];
    count += std::size_t(w - 1);
  }
  std::size_t seen = 0;
  int median = 0;
  while (median < 255 && (seen += hist[median]) * 2 < count) ++median;
  return median;
}

namespace {
// The 3 x 3 mean of the window (clamped at the border), by running sums over rows and
// then over columns.
kcPelBuffer<std::uint8_t> boxSmooth3(const kcPelBuffer_const<std::uint8_t>& img) {
  const int w = img.width(), h = img.height();
  kcPelBuffer<std::uint8_t> out(w, h);
  std::vector<std::uint16_t> rowSum(std::size_t(w) * 3);
  auto horizontal = [&](int r, std::uint16_t* dst) {
    const std::uint8_t* row = img.rowPointer(std::clamp(r, 0, h - 1));
    for (int c = 0; c < w; ++c)
      dst[c] = std::uint16_t(row[std::max(c - 1, 0)] + row[c] + row[std::min(c + 1, w - 1)]);
  };
  // Ring of three horizontal sums: row r - 1, r, r + 1 in slots (r + 2) % 3, r % 3, (r + 1) % 3.
  horizontal(-1, rowSum.data() + std::size_t(2) * w);
  horizontal(0, rowSum.data());
  for (int r = 0; r < h; ++r) {
    if (r % kPollRows == 0) kcAttention::check();
    horizontal(r + 1, rowSum.data() + std::size_t((r + 1) % 3) * w);
    const std::uint16_t* a = rowSum.data() + std::size_t((r + 2) % 3) * w;
    const std::uint16_t* b = rowSum.data() + std::size_t(r % 3) * w;
    const std::uint16_t* c = rowSum.data() + std::size_t((r + 1) % 3) * w;
    std::uint8_t* o = out.rowPointer(r);
    for (int x = 0; x < w; ++x) o[x] = std::uint8_t((a[x] + b[x] + c[x] + 4) / 9);
  }
  return out;
}
}  // namespace

void kf_DmThreshold(const kcPelBuffer_const<std::uint8_t>& img, kc_DmThresholds& out) {
  const int w = img.width(), h = img.height();
  out = kc_DmThresholds();
  out.src = img;
  if (w <= 0 || h <= 0) return;

  // Noisy images are binarised after a 3 x 3 mean (a third of the noise); a neighbourhood
  // whose range the remaining noise alone explains is flat, or noise on a plain background
  // would make it a carpet of specks.
  int noise = kf_DmNoiseLevel(img);
  if (noise >= kDmSmoothNoise) {
    out.src = boxSmooth3(img);
    noise = (noise + 2) / 3;
  }
  const kcPelBuffer_const<std::uint8_t>& src = out.src;
  const int contrastNeeded = std::max(kDmMinContrast, int(kDmNoiseContrast * noise));

  const int bw = (w + kDmBlock - 1) / kDmBlock, bh = (h + kDmBlock - 1) / kDmBlock;
  const std::size_t nb = std::size_t(bw) * std::size_t(bh);
  std::vector<std::uint8_t> mn(nb, 255), mx(nb, 0);
  // Per block row: the extremes down each column (a plain loop over the row, which the
  // compiler vectorises), then across each block's columns.
  std::vector<std::uint8_t> colMin(static_cast<std::size_t>(w)), colMax(static_cast<std::size_t>(w));
  for (int r0 = 0; r0 < h; r0 += kDmBlock) {
    if (r0 % kPollRows == 0) kcAttention::check();
    std::fill(colMin.begin(), colMin.end(), std::uint8_t(255));
    std::fill(colMax.begin(), colMax.end(), std::uint8_t(0));
    std::uint8_t* cmn = colMin.data();
    std::uint8_t* cmx = colMax.data();
    for (int r = r0; r < std::min(h, r0 + kDmBlock); ++r) {
      const std::uint8_t* row = src.rowPointer(r);
      for (int c = 0; c < w; ++c) {
        cmn[c] = std::min(cmn[c], row[c]);
        cmx[c] = std::max(cmx[c], row[c]);
      }
    }
    std::uint8_t* bmn = mn.data() + std::size_t(r0 / kDmBlock) * std::size_t(bw);
    std::uint8_t* bmx = mx.data() + std::size_t(r0 / kDmBlock) * std::size_t(bw);
    for (int bx = 0; bx < bw; ++bx) {
      const int c0 = bx * kDmBlock, c1 = std::min(w, c0 + kDmBlock);
      std::uint8_t lo = 255, hi = 0;
      for (int c = c0; c < c1; ++c) {
        lo = std::min(lo, cmn[c]);
        hi = std::max(hi, cmx[c]);
      }
      bmn[bx] = lo;
      bmx[bx] = hi;
    }
  }

  // Neighbourhood extremes, separably over the block grid.
  const int rad = kDmBlockSpan / 2;
  std::vector<std::uint8_t> tmp(nb);
  auto lessThan = [](std::uint8_t a, std::uint8_t b) { return a < b; };
  auto greater = [](std::uint8_t a, std::uint8_t b) { return a > b; };
  for (int by = 0; by < bh; ++by)
    slide(mn.data() + std::size_t(by) * bw, 1, bw, rad, tmp.data() + std::size_t(by) * bw, lessThan);
  for (int bx = 0; bx < bw; ++bx) slide(tmp.data() + bx, bw, bh, rad, mn.data() + bx, lessThan);
  for (int by = 0; by < bh; ++by)
    slide(mx.data() + std::size_t(by) * bw, 1, bw, rad, tmp.data() + std::size_t(by) * bw, greater);
  for (int bx = 0; bx < bw; ++bx) slide(tmp.data() + bx, bw, bh, rad, mx.data() + bx, greater);

  // Thresholds; flat blocks take the one of the nearest block with contrast (two chamfer
  // passes); without any block with contrast no bit is set.
  constexpr int kFar = 1 << 30;
  out.blocksX = bw;
  out.blocksY = bh;
  std::vector<int>& thr = out.thr;
  std::vector<int> dist(nb);
  thr.assign(nb, 0);
  for (std::size_t i = 0; i < nb; ++i) {
    const bool contrast = mx[i] - mn[i] >= contrastNeeded;
    thr[i] = (mn[i] + mx[i] + 1) / 2;
    dist[i] = contrast ? 0 : kFar;
    out.anyContrast = out.anyContrast || contrast;
  }
  auto relax = [&](int bx, int by, int nx, int ny) {
    if (nx < 0 || ny < 0 || nx >= bw || ny >= bh) return;
    const std::size_t i = std::size_t(by) * bw + bx, j = std::size_t(ny) * bw + nx;
    if (dist[j] < kFar && dist[j] + 1 < dist[i]) {
      dist[i] = dist[j] + 1;
      thr[i] = thr[j];
    }
  };
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      relax(bx, by, bx - 1, by);
      relax(bx, by, bx, by - 1);
      relax(bx, by, bx - 1, by - 1);
      relax(bx, by, bx + 1, by - 1);
    }
  for (int by = bh - 1; by >= 0; --by)
    for (int bx = bw - 1; bx >= 0; --bx) {
      relax(bx, by, bx + 1, by);
      relax(bx, by, bx, by + 1);
      relax(bx, by, bx + 1, by + 1);
      relax(bx, by, bx - 1, by + 1);
    }
}

void kf_DmBinarize(const kc_DmThresholds& t, bool inverse, kc_DmBits& out) {
  const int w = t.src.width(), h = t.src.height(), bw = t.blocksX;
  out.width = w;
  out.height = h;
  out.bits.assign(std::size_t(w) * std::size_t(h), 0);
  if (w <= 0 || h <= 0 || !t.anyContrast) return;
  // The block thresholds spread over a row of pels (a threshold is the midpoint of two
  // grey values, so it fits a byte): one plain comparison per pel, vectorised.
  std::vector<std::uint8_t> rowThr(static_cast<std::size_t>(w));
  for (int r = 0; r < h; ++r) {
    if (r % kPollRows == 0) kcAttention::check();
    if (r % kDmBlock == 0) {
      const int* bt = t.thr.data() + std::size_t(r / kDmBlock) * std::size_t(bw);
      for (int bx = 0; bx < bw; ++bx) {
        const int c0 = bx * kDmBlock, c1 = std::min(w, c0 + kDmBlock);
        std::fill(rowThr.begin() + c0, rowThr.begin() + c1, static_cast<std::uint8_t>(bt[bx]));
      }
    }
    const std::uint8_t* row = t.src.rowPointer(r);
    const std::uint8_t* th = rowThr.data();
    std::uint8_t* o = out.bits.data() + std::size_t(r) * std::size_t(w);
    if (inverse)
      for (int c = 0; c < w; ++c) o[c] = row[c] > th[c];
    else
      for (int c = 0; c < w; ++c) o[c] = row[c] < th[c];
  }
}

namespace {
// The first pel at or after x in a row of 0/1 bytes that is set (findSet) or clear, or the
// row's end: eight pels at a time where the bytes can be read as one little-endian word.
int nextPel(const std::uint8_t* row, int x, int w, bool findSet) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    const std::uint64_t flip = findSet ? 0 : kOnes;
    for (; x + 8 <= w; x += 8) {
      std::uint64_t v;
      std::memcpy(&v, row + x, 8);
      v ^= flip;
      if (v != 0) return x + std::countr_zero(v) / 8;
    }
  }
  while (x < w && (row[x] != 0) != findSet) ++x;
  return x;
}
}  // namespace

std::vector<kc_DmRegion> kf_DmComponents(const kc_DmBits& bits) {
  struct Run {
    int y, x0, x1;  // x1 exclusive
  };
  std::vector<Run> runs;
  std::vector<int> parent;
  auto find = [&](int i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  std::size_t prevBegin = 0, prevEnd = 0;
  for (int y = 0; y < bits.height; ++y) {
    if (y % kPollRows == 0) kcAttention::check();
    const std::uint8_t* row = bits.bits.data() + std::size_t(y) * std::size_t(bits.width);
    const std::size_t begin = runs.size();
    std::size_t p = prevBegin;
    for (int x = nextPel(row, 0, bits.width, true); x < bits.width; x = nextPel(row, x, bits.width, true)) {
      const int e = nextPel(row, x, bits.width, false);
      const int idx = int(runs.size());
      runs.push_back({y, x, e});
      parent.push_back(idx);
      // 8-connected: a run of the row above touching [x - 1, e] joins.
      while (p < prevEnd && runs[p].x1 < x) ++p;
      for (std::size_t q = p; q < prevEnd && runs[q].x0 <= e; ++q) {
        const int a = find(int(q)), b = find(idx);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
      x = e;
    }
    prevBegin = begin;
    prevEnd = runs.size();
  }

  // Unions always point the later run at the earlier one, so one forward pass leaves every
  // run pointing at its root.
  for (std::size_t i = 0; i < parent.size(); ++i) {
    if (i % kPollRuns == 0) kcAttention::check();
    parent[i] = parent[std::size_t(parent[i])];
  }

  // Region sizes and boxes by root; the roots of big enough regions become regions.
  struct Stat {
    int pels = 0, left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  };
  std::vector<Stat> stat(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i % kPollRuns == 0) kcAttention::check();
    Stat& s = stat[std::size_t(parent[i])];
    s.pels += runs[i].x1 - runs[i].x0;
    s.left = std::min(s.left, runs[i].x0);
    s.right = std::max(s.right, runs[i].x1);
    s.top = std::min(s.top, runs[i].y);
    s.bottom = std::max(s.bottom, runs[i].y + 1);
  }
  kcAttention::check();
  std::vector<int> index(runs.size(), -1);
  std::vector<kc_DmRegion> regions;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (parent[i] != int(i)) continue;
    const Stat& s = stat[i];
    if (s.pels < kDmMinRegionPels || std::max(s.right - s.left, s.bottom - s.top) < kDmMinArm) continue;
    index[i] = int(regions.size());
    kc_DmRegion r;
    r.pels = s.pels;
    r.left = s.left;
    r.top = s.top;
    r.right = s.right;
    r.bottom = s.bottom;
    regions.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i % kPollRuns == 0) kcAttention::check();
    const int k = index[std::size_t(parent[i])];
    if (k < 0) continue;
    auto& rows = regions[std::size_t(k)].rows;
    if (!rows.empty() && rows.back().y == runs[i].y) {
      rows.back().x0 = std::min(rows.back().x0, runs[i].x0);
      rows.back().x1 = std::max(rows.back().x1, runs[i].x1);
    } else {
      rows.push_back({runs[i].y, runs[i].x0, runs[i].x1});
    }
  }
  return regions;
}

std::vector<kcVector<2>> kf_DmRegionHull(const kc_DmRegion& region) {
  // The pel corners at both ends of every row, sorted by x, then y, as integer keys (pel
  // coordinates are not negative): a sort of plain integers.
  std::vector<std::uint64_t> keys;
  keys.reserve(region.rows.size() * 4);
  auto key = [](int x, int y) { return (std::uint64_t(std::uint32_t(x)) << 32) | std::uint32_t(y); };
  for (const auto& r : region.rows) {
    keys.push_back(key(r.x0, r.y));
    keys.push_back(key(r.x0, r.y + 1));
    keys.push_back(key(r.x1, r.y));
    keys.push_back(key(r.x1, r.y + 1));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<kcVector<2>> pts;
  pts.reserve(keys.size());
  for (const std::uint64_t k : keys) pts.emplace_back(double(k >> 32), double(k & 0xFFFFFFFFu));
  if (pts.size() < 3) return pts;
  std::vector<kcVector<2>> hull(2 * pts.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    while (k >= 2 && cross(hull[k - 1] - hull[k - 2], pts[i] - hull[k - 2]) <= 0) --k;
    hull[k++] = pts[i];
  }
  for (std::size_t i = pts.size() - 1, t = k + 1; i > 0; --i) {
    while (k >= t && cross(hull[k - 1] - hull[k - 2], pts[i - 1] - hull[k - 2]) <= 0) --k;
    hull[k++] = pts[i - 1];
  }
  hull.resize(k - 1);
  return hull;
}

double kf_DmSolidity(const kc_DmBits& bits, const kcVector<2>& a, const kcVector<2>& b,
                     const kcVector<2>& inward) {
  const kcVector<2> d = b - a;
  const double len = d.length();
  if (len < 6.0) return 0.0;
  const kcVector<2> u = d / len;
  int total = 0, solid = 0;
  for (double t = 2.0; t <= len - 2.0; t += 1.0, ++total) {
    const kcVector<2> p = a + u * t;
    if (bits.at(p + inward * 1.2) || bits.at(p + inward * 1.9)) ++solid;
  }
  return total > 0 ? double(solid) / total : 0.0;
}

std::vector<kc_DmCorner> kf_DmFindCorners(const kc_DmBits& bits, const kc_DmRegion& region) {
  std::vector<kc_DmCorner> out;
  const std::vector<kcVector<2>> hull = kf_DmRegionHull(region);
  const std::size_t n = hull.size();
  if (n < 3) return out;
  kcVector<2> centroid;
  for (const auto& p : hull) centroid += p;
  centroid /= double(n);

  // Sides: the hull vertices within kSideContact of the line of a hull edge, taken from
  // that edge both ways round the hull. A digitised bar touches its supporting line at
  // every step and at the bevels of its rounded ends, so its side runs the bar's length
  // whatever the pel staircase. Every edge proposes a side; the longest proposal of each
  // line stays.
  struct Side {
    kcVector<2> a, b, dir, inward;
    double len;
    double edgeLen;
  };
  std::vector<Side> proposals;
  for (std::size_t i = 0; i < n; ++i) {
    const kcVector<2> e = hull[(i + 1) % n] - hull[i];
    const double el = e.length();
    if (el < 2.0) continue;
    const kcVector<2> d = e / el;
    auto onLine = [&](std::size_t k) { return std::fabs(cross(d, hull[k] - hull[i])) <= kSideContact; };
    std::size_t back = 0, fwd = 1;
    while (back + fwd + 1 < n && onLine((i + n - back - 1) % n)) ++back;
    while (back + fwd + 1 < n && onLine((i + fwd + 1) % n)) ++fwd;
    // The side's line: along the hull edge among its vertices that the most boundary
    // agrees with (the summed length of the side's hull edges lying on it within
    // kEdgeAgree), moved out to the outermost vertex. A single edge of the staircase, or
    // the chord to a bevel at an end, may be tilted by a few degrees.
    const std::size_t first = (i + n - back) % n, count = back + fwd + 1;
    kcVector<2> dir = d;
    double bestAgree = -1.0, longest = el;
    for (std::size_t k = 0; k + 1 < count; ++k) {
      const kcVector<2> p0 = hull[(first + k) % n], e2 = hull[(first + k + 1) % n] - p0;
      const double l2 = e2.length();
      if (l2 < 2.0) continue;
      const kcVector<2> u = e2 / l2;
      double agree = 0.0;
      for (std::size_t q = 0; q + 1 < count; ++q) {
        const kcVector<2> a = hull[(first + q) % n], b = hull[(first + q + 1) % n];
        if (std::fabs(cross(u, a - p0)) <= kEdgeAgree && std::fabs(cross(u, b - p0)) <= kEdgeAgree)
          agree += (b - a).length();
      }
      if (agree > bestAgree) {
        bestAgree = agree;
        dir = u;
        longest = l2;
      }
    }
    Side sd;
    sd.dir = dir;
    sd.inward = kcVector<2>(-dir.y(), dir.x());
    if (sd.inward.dot(centroid - hull[i]) < 0) sd.inward = -sd.inward;
    double out = -1e300, t0 = 1e300, t1 = -1e300;
    for (std::size_t k = 0; k < count; ++k) {
      const kcVector<2> v = hull[(first + k) % n] - hull[first];
      out = std::max(out, -sd.inward.dot(v));
      t0 = std::min(t0, v.dot(dir));
      t1 = std::max(t1, v.dot(dir));
    }
    sd.a = hull[first] - sd.inward * out + dir * t0;
    sd.b = sd.a + dir * (t1 - t0);
    sd.len = t1 - t0;
    sd.edgeLen = longest;
    if (sd.len >= kDmMinArm) proposals.push_back(sd);
  }
  std::sort(proposals.begin(), proposals.end(), [](const Side& x, const Side& y) {
    return x.len > y.len + 1e-9 || (x.len > y.len - 1e-9 && x.edgeLen > y.edgeLen);
  });
  std::vector<Side> sides;
  for (const Side& sd : proposals) {
    // The same side proposed again from another of its edges: nearly the same line over
    // mostly the same stretch.
    const bool again = std::any_of(sides.begin(), sides.end(), [&](const Side& o) {
      if (std::fabs(cross(o.dir, sd.dir)) > kSameSideSin || o.dir.dot(sd.dir) < 0) return false;
      if (std::fabs(cross(o.dir, sd.a - o.a)) > 2.0 * kSideContact) return false;
      const double t0 = (sd.a - o.a).dot(o.dir), t1 = (sd.b - o.a).dot(o.dir);
      const double overlap = std::min(t1, o.len) - std::max(t0, 0.0);
      return overlap > 0.5 * std::min(sd.len, o.len);
    });
    if (again) continue;
    sides.push_back(sd);
  }
  sides.erase(std::remove_if(
                  sides.begin(), sides.end(),
                  [&](const Side& sd) { return kf_DmSolidity(bits, sd.a, sd.b, sd.inward) < kMinSolidity; }),
              sides.end());

  for (std::size_t i = 0; i < sides.size(); ++i)
    for (std::size_t j = i + 1; j < sides.size(); ++j) {
      const Side &s = sides[i], &t = sides[j];
      if (std::fabs(cross(s.dir, t.dir)) < kMinSinCorner) continue;
      kcVector<2> p;
      if (!intersect(s.a, s.dir, t.a, t.dir, p)) continue;
      auto farEnd = [&](const Side& side, kcVector<2>& end) {
        const double da = (p - side.a).length(), db = (p - side.b).length();
        const double tol = std::max(kCornerGapPels, kCornerGapFraction * side.len);
        if (std::min(da, db) > tol) return false;
        end = da < db ? side.b : side.a;
        return true;
      };
      kc_DmCorner c;
      c.po = p;
      if (!farEnd(s, c.endA) || !farEnd(t, c.endB)) continue;
      out.push_back(c);
    }
  return out;
}
