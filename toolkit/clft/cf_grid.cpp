// Seeds and growth of boards.
#include "toolkit/clft/cf_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <numbers>
#include <optional>

#include "toolkit/std/timeout.h"

namespace {

constexpr double kc_Pi = std::numbers::pi;

// Saddle refinement of a response peak before the ring test (level pixels): the peak is
// within about a pixel of the vertex, and the window must stay inside 7-pixel tiles.
constexpr double kc_PeakSaddleRadius = 3.5;
// Rings of the peak test (level pixels): the outer one is the response's own ring, the
// inner one checks that the edges run straight through the centre.
constexpr double kc_PeakOuterRing = 5.0;
constexpr double kc_PeakInnerRing = 3.0;
// Peaks that refine to the same vertex (level pixels apart) count once.
constexpr double kc_SameVertex = 1.5;
// Bucket size of the link search (level pixels).
constexpr double kc_LinkCell = 8.0;
// A link is looked up from another vertex along the direction nearest a wanted one; the
// two must agree within twice the link angle.
constexpr double kc_TowardAngle = 2.0 * kc_CfLinkAngle;
// Ring radii for growth, as fractions of the local spacing on the chosen level, and their
// limits (level pixels): inside the tiles, clear of the neighbouring vertices.
constexpr double kc_GrowOuterFraction = 0.45;
constexpr double kc_GrowOuterMin = 3.0;
constexpr double kc_GrowOuterMax = 7.5;
constexpr double kc_GrowInnerFraction = 0.65;
constexpr double kc_GrowRetryFraction = 0.65;
// The saddle window: only the vertex's own two edges cross a disc of up to the spacing
// minus the blur, and blur needs a wide window (a third of the spacing leaves 0.3 px of
// error at blur 1.5 on 12-pixel tiles, half of it 0.1 px).
constexpr double kc_GrowSaddleFraction = 0.5;
constexpr double kc_GrowSaddleMin = 2.0;
constexpr double kc_GrowSaddleMax = 8.0;
// Vertices of a board are at least this fraction of the spacing apart; a new one closer
// to a taken position is the same vertex again.
constexpr double kc_DuplicateFraction = 0.3;
// Search radius when stepping over missing vertices: the prediction reaches farther, so
// it is held tighter.
constexpr double kc_BridgeSearchFraction = 0.25;
// Prediction weights: a parallelogram of three neighbours follows distortion best,
// a quadratic along a line next, a straight continuation least.
constexpr double kc_WeightParallelogram = 2.0;
constexpr double kc_WeightQuadratic = 1.0;
constexpr double kc_WeightLinear = 0.5;
// How far back along a row or column a straight continuation may look for its second
// vertex: past the widest gap a step over missing vertices leaves.
constexpr int kc_MaxLineGap = 9;
// Vertices behind a gap that the extrapolation across it fits: a line through up to this
// many; a parabola once there are kc_BridgeQuadraticPoints (the bend of distortion over a
// few steps is less than the noise of a parabola through fewer).
constexpr int kc_BridgeFitPoints = 6;
constexpr int kc_BridgeQuadraticPoints = 5;
// No board grows beyond this many vertices (a bound on time and memory for any input).
constexpr std::size_t kc_MaxBoardNodes = 250000;
// Growth polls for an abort after this many attempts.
constexpr int kc_PollEvery = 64;

// Whether the lines along a and b meet at an angle of at most the one whose cosine is
// cosLimit (a cosine test: no arc cosine in the hot loops).
bool kf_LinesWithin(const kcVector<2>& a, const kcVector<2>& b, double cosLimit) {
  return std::fabs(a.dot(b)) >= cosLimit * std::sqrt(a.lengthSq() * b.lengthSq());
}

kcVector<2> kf_Ray(const kc_CfJunction& j, int k) {
  switch (k) {
    case 0:
      return j.edge1;
    case 1:
      return -j.edge1;
    case 2:
      return j.edge2;
    default:
      return -j.edge2;
  }
}

// A static bucket grid over points of one level.
class kc_Buckets {
 public:
  kc_Buckets(const std::vector<kc_CfLevelVertex>& v, int width, int height) {
    cols_ = std::max(1, int(std::ceil(width / kc_LinkCell)));
    rows_ = std::max(1, int(std::ceil(height / kc_LinkCell)));
    start_.assign(std::size_t(cols_) * std::size_t(rows_) + 1, 0);
    for (const kc_CfLevelVertex& x : v) ++start_[cell(x.junction.position) + 1];
    for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
    items_.resize(v.size());
    std::vector<int> fill(start_.begin(), start_.end() - 1);
    for (int k = 0; k < int(v.size()); ++k)
      items_[std::size_t(fill[cell(v[std::size_t(k)].junction.position)]++)] = k;
  }
  template <class F>
  void forEachNear(const kcVector<2>& p, double radius, F f) const {
    const int x0 = std::max(0, int((p.x() - radius) / kc_LinkCell)),
              x1 = std::min(cols_ - 1, int((p.x() + radius) / kc_LinkCell));
    const int y0 = std::max(0, int((p.y() - radius) / kc_LinkCell)),
              y1 = std::min(rows_ - 1, int((p.y() + radius) / kc_LinkCell));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const std::size_t c = std::size_t(y) * std::size_t(cols_) + std::size_t(x);
        for (int k = start_[c]; k < start_[c + 1]; ++k) f(items_[std::size_t(k)]);
      }
  }
  // Calls f for the points of the cells round p's own, ring of cells by ring of cells out to
  // radius; once ring r is done every point within r cells' width of p has been visited,
  // and enough(that distance) true stops the search there.
  template <class F, class Enough>
  void forEachOutward(const kcVector<2>& p, double radius, F f, Enough enough) const {
    const int cx = std::clamp(int(p.x() / kc_LinkCell), 0, cols_ - 1),
              cy = std::clamp(int(p.y() / kc_LinkCell), 0, rows_ - 1);
    const int rings = int(std::ceil(radius / kc_LinkCell));
    auto visit = [&](int x, int y) {
      if (x < 0 || y < 0 || x >= cols_ || y >= rows_) return;
      const std::size_t c = std::size_t(y) * std::size_t(cols_) + std::size_t(x);
      for (int k = start_[c]; k < start_[c + 1]; ++k) f(items_[std::size_t(k)]);
    };
    visit(cx, cy);
    for (int r = 1; r <= rings; ++r) {
      if (enough(double(r - 1) * kc_LinkCell)) return;
      if (cx - r < 0 && cy - r < 0 && cx + r >= cols_ && cy + r >= rows_) return;  // the grid is done
      for (int x = cx - r; x <= cx + r; ++x) {
        visit(x, cy - r);
        visit(x, cy + r);
      }
      for (int y = cy - r + 1; y <= cy + r - 1; ++y) {
        visit(cx - r, y);
        visit(cx + r, y);
      }
    }
  }

 private:
  std::size_t cell(const kcVector<2>& p) const {
    const int x = std::clamp(int(p.x() / kc_LinkCell), 0, cols_ - 1),
              y = std::clamp(int(p.y() / kc_LinkCell), 0, rows_ - 1);
    return std::size_t(y) * std::size_t(cols_) + std::size_t(x);
  }
  int cols_ = 1, rows_ = 1;
  std::vector<int> start_, items_;
};

// Opposite samples of the response ring differ little at a vertex: a quick test that drops
// most peaks of texture and noise before the ring test. The ring is sampled round the
// peak's sub-pixel position, not its pixel: on sharp edges along the pixel axes a vertex at
// a pixel corner puts the axial samples of a pixel-centred ring half a pixel to either side
// of both edges, so opposite samples fall in tiles of different colours and every vertex of
// a board at that phase would fail.
bool kf_OppositesMatch(const kc_CfPlane& plane, const kc_CfPeak& pk) {
  double I[16];
  constexpr double reach = kc_CfRingRadius + 1.0;
  if (pk.x >= reach && pk.y >= reach && pk.x <= plane.width - reach && pk.y <= plane.height - reach) {
    // Whole-pixel offsets: every sample has the same bilinear weights (the point is inside,
    // so truncation is the floor).
    const double fx = pk.x - 0.5, fy = pk.y - 0.5;
    const int ix = int(fx), iy = int(fy);
    const float tx = float(fx - ix), ty = float(fy - iy);
    const std::uint8_t* const base = plane.row(iy) + ix;
    for (int k = 0; k < 16; ++k)
      I[k] = kf_CfBilinear(base + kc_CfRing[k][1] * plane.stride + kc_CfRing[k][0], plane.stride, tx, ty);
  } else {
    const int x = int(pk.x), y = int(pk.y);
    for (int k = 0; k < 16; ++k) I[k] = plane.at(x + kc_CfRing[k][0], y + kc_CfRing[k][1]);
  }
  double sr = 0.0, dr = 0.0;
  for (int n = 0; n < 4; ++n) sr += std::fabs((I[n] + I[n + 8]) - (I[n + 4] + I[n + 12]));
  for (int n = 0; n < 8; ++n) dr += std::fabs(I[n] - I[n + 8]);
  return dr <= kc_CfMaxOppositeRatio * sr;
}

// Offset of the peak of the parabola through the response at (x - dx, y - dy), (x, y),
// (x + dx, y + dy), within half a pixel; 0 where a neighbour has no response.
double kf_ParabolaPeak(const kc_CfResponse& r, int x, int y, int dx, int dy) {
  if (x - dx < 0 || y - dy < 0 || x + dx >= r.width || y + dy >= r.height) return 0.0;
  const double a = r.at(x - dx, y - dy), b = r.at(x, y), c = r.at(x + dx, y + dy);
  if (a == kc_CfNoResponse || c == kc_CfNoResponse) return 0.0;
  const double curve = a - 2.0 * b + c;
  return curve < 0.0 ? std::clamp(0.5 * (a - c) / curve, -0.5, 0.5) : 0.0;
}

// The link of v along its ray nearest `dir`, or -1.
int kf_LinkToward(const std::vector<kc_CfLevelVertex>& all, int v, const kcVector<2>& dir) {
  const kc_CfLevelVertex& x = all[std::size_t(v)];
  int best = -1;
  double bestDot = std::cos(kc_TowardAngle);
  for (int k = 0; k < 4; ++k) {
    const double d = kf_Ray(x.junction, k).dot(dir);
    if (d > bestDot) {
      bestDot = d;
      best = k;
    }
  }
  return best < 0 ? -1 : x.links[best];
}

}  // namespace

// ---- seeds ----

void kf_CfLevelVertices(const kc_CfPlane& plane, const std::vector<kc_CfPeak>& peaks, double minContrast,
                        double maxLink, std::vector<kc_CfLevelVertex>& out) {
  out.clear();
  std::vector<kc_CfLevelVertex> found;
  found.reserve(peaks.size() / 4);
  for (const kc_CfPeak& pk : peaks) {
    if (!kf_OppositesMatch(plane, pk)) continue;
    // The rings at the peak; where they nearly pass, again from the saddle point.
    const kcVector<2> start(pk.x, pk.y);
    kc_CfLevelVertex v;
    const kc_CfRingVerdict first =
        kf_CfRingTest(plane, start, kc_PeakOuterRing, kc_PeakInnerRing, minContrast, v.junction);
    if (first == kc_CfRingVerdict::eYes) {
      found.push_back(v);
      continue;
    }
    if (first == kc_CfRingVerdict::eNo) continue;
    kcVector<2> p;
    if (!kf_CfSaddlePosition(plane, start, kc_PeakSaddleRadius, p) || (p - start).length() > kc_SameVertex)
      continue;
    if (kf_CfVerifyJunction(plane, p, kc_PeakOuterRing, kc_PeakInnerRing, minContrast, v.junction))
      found.push_back(v);
  }
  // Strongest first, so that of two peaks on one vertex the better one stays.
  std::sort(found.begin(), found.end(), [](const kc_CfLevelVertex& a, const kc_CfLevelVertex& b) {
    return a.junction.score > b.junction.score;
  });
  // Two peaks that refined onto one vertex: keep the first (stronger) one.
  const int cols = std::max(1, int(std::ceil(plane.width / kc_SameVertex)));
  const int rows = std::max(1, int(std::ceil(plane.height / kc_SameVertex)));
  kc_CfKeyMap<int> cell;
  auto cellOf = [&](const kcVector<2>& p, int dx, int dy) {
    const int x = std::clamp(int(p.x() / kc_SameVertex), 0, cols - 1) + dx;
    const int y = std::clamp(int(p.y() / kc_SameVertex), 0, rows - 1) + dy;
    return std::int64_t(y) * (cols + 2) + x;
  };
  for (const kc_CfLevelVertex& v : found) {
    bool dup = false;
    for (int dy = -1; dy <= 1 && !dup; ++dy)
      for (int dx = -1; dx <= 1 && !dup; ++dx) {
        const int* at = cell.find(cellOf(v.junction.position, dx, dy));
        if (at == nullptr) continue;
        const kcVector<2> apart = out[std::size_t(*at)].junction.position - v.junction.position;
        dup = apart.lengthSq() < kc_SameVertex * kc_SameVertex;
      }
    if (dup) continue;
    cell.emplace(cellOf(v.junction.position, 0, 0), int(out.size()));
    out.push_back(v);
  }

  const kc_Buckets buckets(out, plane.width, plane.height);
  // Squared distances and unnormalised directions throughout: the tests are the same, and
  // the search makes no square root or division per candidate.
  const double cosLink = std::cos(kc_CfLinkAngle), cos2 = cosLink * cosLink;
  const double min2 = kc_CfMinLinkSpacing * kc_CfMinLinkSpacing, max2 = maxLink * maxLink;
  for (int a = 0; a < int(out.size()); ++a) {
    kc_CfLevelVertex& va = out[std::size_t(a)];
    const kc_CfJunction& ja = va.junction;
    const kcVector<2> rays[4] = {kf_Ray(ja, 0), kf_Ray(ja, 1), kf_Ray(ja, 2), kf_Ray(ja, 3)};
    double best2[4] = {max2, max2, max2, max2};
    // Outward from the vertex: once every ray holds a link nearer than the cells not yet
    // visited, no farther vertex can replace one.
    auto enough = [&](double reach) {
      return std::max({best2[0], best2[1], best2[2], best2[3]}) <= reach * reach;
    };
    buckets.forEachOutward(
        ja.position, maxLink,
        [&](int b) {
          if (b == a) return;
          const kc_CfJunction& jb = out[std::size_t(b)].junction;
          const kcVector<2> v = jb.position - ja.position;
          const double d2 = v.lengthSq();
          if (d2 < min2 || d2 > max2) return;
          for (int k = 0; k < 4; ++k) {
            if (d2 >= best2[k]) continue;
            const kcVector<2>& r = rays[k];
            const double t = r.dot(v);  // the link within the link angle of the ray
            if (!(t > 0.0) || t * t < cos2 * d2) continue;
            const kcVector<2> o = k < 2 ? ja.edge2 : ja.edge1;
            // b's edges: one along the link, the other along a's other edge.
            const bool firstAlong = std::fabs(jb.edge1.dot(v)) >= std::fabs(jb.edge2.dot(v));
            const kcVector<2>& along = firstAlong ? jb.edge1 : jb.edge2;
            const kcVector<2>& across = firstAlong ? jb.edge2 : jb.edge1;
            if (!kf_LinesWithin(along, v, cosLink) || !kf_LinesWithin(across, o, cosLink)) continue;
            if (kf_CfConePolarity(jb, r, o) != -kf_CfConePolarity(ja, r, o)) continue;
            best2[k] = d2;
            va.links[k] = b;
          }
        },
        enough);
  }
}

void kf_CfFindSeeds(const std::vector<kc_CfLevelVertex>& all, int level, std::vector<kc_CfSeed>& seeds) {
  seeds.clear();
  for (int a = 0; a < int(all.size()); ++a) {
    const kc_CfLevelVertex& v = all[std::size_t(a)];
    if (std::any_of(std::begin(v.links), std::end(v.links), [](int l) { return l < 0; })) continue;
    const kcVector<2> e1 = v.junction.edge1, e2 = v.junction.edge2;
    const int r = v.links[0], l = v.links[1], d = v.links[2], u = v.links[3];
    if (kf_LinkToward(all, r, -e1) != a || kf_LinkToward(all, l, e1) != a ||
        kf_LinkToward(all, d, -e2) != a || kf_LinkToward(all, u, e2) != a)
      continue;
    auto pos = [&](int k) { return all[std::size_t(k)].junction.position; };
    const kcVector<2> p = pos(a);
    const double sr = (pos(r) - p).length(), sl = (pos(l) - p).length();
    const double sd = (pos(d) - p).length(), su = (pos(u) - p).length();
    if (sr > kc_CfSeedSpacingRatio * sl || sl > kc_CfSeedSpacingRatio * sr ||
        sd > kc_CfSeedSpacingRatio * su || su > kc_CfSeedSpacingRatio * sd)
      continue;
    const int rd = kf_LinkToward(all, r, e2), dr = kf_LinkToward(all, d, e1);
    const int ru = kf_LinkToward(all, r, -e2), ur = kf_LinkToward(all, u, e1);
    const int ld = kf_LinkToward(all, l, e2), dl = kf_LinkToward(all, d, -e1);
    const int lu = kf_LinkToward(all, l, -e2), ul = kf_LinkToward(all, u, -e1);
    if (rd < 0 || rd != dr || ru < 0 || ru != ur || ld < 0 || ld != dl || lu < 0 || lu != ul) continue;
    kc_CfSeed s;
    s.level = level;
    // nodes[(j + 1) * 3 + (i + 1)], i along +edge1, j along +edge2.
    const int nodes[9] = {lu, u, ru, l, a, r, ld, d, rd};
    bool distinct = true;
    for (int x = 0; x < 9 && distinct; ++x)
      for (int y = x + 1; y < 9; ++y)
        if (nodes[x] == nodes[y]) distinct = false;
    if (!distinct) continue;
    for (int x = 0; x < 9; ++x) {
      s.nodes[x] = nodes[x];
      s.score += all[std::size_t(nodes[x])].junction.score;
    }
    seeds.push_back(s);
  }
  std::sort(seeds.begin(), seeds.end(),
            [](const kc_CfSeed& x, const kc_CfSeed& y) { return x.score > y.score; });

  // Cells: a vertex, its mutual links along one ray of each edge, and the vertex both of
  // those link to across the tile. Each tile is met from up to four corners; it is kept
  // from the corner with the lowest index.
  const std::size_t blocks = seeds.size();
  for (int a = 0; a < int(all.size()); ++a) {
    const kc_CfLevelVertex& v = all[std::size_t(a)];
    for (int q = 0; q < 4; ++q) {
      const int s1 = q & 1 ? -1 : 1, s2 = q & 2 ? -1 : 1;
      const kcVector<2> e1 = v.junction.edge1 * double(s1), e2 = v.junction.edge2 * double(s2);
      const int r = v.links[s1 > 0 ? 0 : 1], d = v.links[s2 > 0 ? 2 : 3];
      if (r < 0 || d < 0 || r == d) continue;
      if (kf_LinkToward(all, r, -e1) != a || kf_LinkToward(all, d, -e2) != a) continue;
      const int c = kf_LinkToward(all, r, e2);
      if (c < 0 || c == a || c != kf_LinkToward(all, d, e1)) continue;
      if (kf_LinkToward(all, c, -e2) != r || kf_LinkToward(all, c, -e1) != d) continue;
      if (std::min({r, d, c}) < a) continue;
      kc_CfSeed s;
      s.level = level;
      s.block = false;
      s.nodes[4] = a;
      s.nodes[4 + s1] = r;
      s.nodes[4 + 3 * s2] = d;
      s.nodes[4 + 3 * s2 + s1] = c;
      for (int x : {a, r, d, c}) s.score += all[std::size_t(x)].junction.score;
      seeds.push_back(s);
    }
  }
  std::sort(seeds.begin() + std::ptrdiff_t(blocks), seeds.end(),
            [](const kc_CfSeed& x, const kc_CfSeed& y) { return x.score > y.score; });
}

bool kf_CfBoardSpans(const kc_CfBoard& board, int n) {
  if (board.nodes.size() < std::size_t(n) * std::size_t(n)) return false;
  std::vector<int> is, js;
  for (const kc_CfNode& x : board.nodes) {
    is.push_back(x.i);
    js.push_back(x.j);
  }
  for (std::vector<int>* v : {&is, &js}) {
    std::sort(v->begin(), v->end());
    if (std::unique(v->begin(), v->end()) - v->begin() < n) return false;
  }
  return true;
}

// ---- growth ----

kcVector<2> kc_CfBoard::step(int i, int j, int axis) const {
  const int di = axis == 0 ? 1 : 0, dj = axis == 0 ? 0 : 1;
  const kc_CfNode* a = find(i + di, j + dj);
  const kc_CfNode* b = find(i - di, j - dj);
  const kc_CfNode* c = find(i, j);
  if (a != nullptr && b != nullptr) return (a->position - b->position) * 0.5;
  if (a != nullptr && c != nullptr) return a->position - c->position;
  if (b != nullptr && c != nullptr) return c->position - b->position;
  // No neighbour on that axis: the step of the nearest row or column beside it (around a
  // hole on a small board that may be the far side of the hole).
  for (int k = 1; k <= kc_CfStepReach; ++k)
    for (int s = -1; s <= 1; s += 2) {
      const int oi = axis == 0 ? 0 : s * k, oj = axis == 0 ? s * k : 0;
      const kc_CfNode* a2 = find(i + di + oi, j + dj + oj);
      const kc_CfNode* c2 = find(i + oi, j + oj);
      const kc_CfNode* b2 = find(i - di + oi, j - dj + oj);
      if (a2 != nullptr && c2 != nullptr) return a2->position - c2->position;
      if (b2 != nullptr && c2 != nullptr) return c2->position - b2->position;
    }
  return {};
}

kc_CfTaken::kc_CfTaken(int width, int height) {
  cols_ = std::max(1, int(std::ceil(width / kCell)));
  rows_ = std::max(1, int(std::ceil(height / kCell)));
  cells_.resize(std::size_t(cols_) * std::size_t(rows_));
}

void kc_CfTaken::add(const kcVector<2>& p) {
  const int x = std::clamp(int(p.x() / kCell), 0, cols_ - 1),
            y = std::clamp(int(p.y() / kCell), 0, rows_ - 1);
  cells_[std::size_t(y) * std::size_t(cols_) + std::size_t(x)].push_back(p);
}

bool kc_CfTaken::near(const kcVector<2>& p, double radius) const {
  const int x0 = std::max(0, int((p.x() - radius) / kCell)),
            x1 = std::min(cols_ - 1, int((p.x() + radius) / kCell));
  const int y0 = std::max(0, int((p.y() - radius) / kCell)),
            y1 = std::min(rows_ - 1, int((p.y() + radius) / kCell));
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      for (const kcVector<2>& q : cells_[std::size_t(y) * std::size_t(cols_) + std::size_t(x)])
        if ((q - p).lengthSq() < radius * radius) return true;
  return false;
}

namespace {

struct kc_Prediction {
  kcVector<2> position;
  kcVector<2> u, v;  // local grid steps along i and j
  double support = 0.0;
};

// Where the row or column of `base` (direction (di, dj)) continues `gap` steps ahead: a
// least-squares line through the vertices behind it, a parabola where there are at least
// kc_BridgeQuadraticPoints of them (up to kc_BridgeFitPoints, base included). False with
// fewer than two.
bool kf_Extrapolate(const kc_CfBoard& board, const kc_CfNode& base, int di, int dj, int gap,
                    kcVector<2>& out) {
  double t[kc_BridgeFitPoints];
  kcVector<2> p[kc_BridgeFitPoints];
  int n = 0;
  for (int k = 0; k < kc_BridgeFitPoints; ++k)
    if (const kc_CfNode* q = board.find(base.i - k * di, base.j - k * dj)) {
      t[n] = -k;
      p[n] = q->position;
      ++n;
    }
  if (n < 2) return false;
  const int degree = n >= kc_BridgeQuadraticPoints ? 2 : 1;
  // Normal equations in t (small and well conditioned over a few steps).
  double m[3][3] = {}, bx[3] = {}, by[3] = {};
  for (int k = 0; k < n; ++k) {
    const double pw[3] = {1.0, t[k], t[k] * t[k]};
    for (int a = 0; a <= degree; ++a) {
      for (int b = 0; b <= degree; ++b) m[a][b] += pw[a] * pw[b];
      bx[a] += pw[a] * p[k].x();
      by[a] += pw[a] * p[k].y();
    }
  }
  // Gaussian elimination on the (degree + 1) system.
  const int d = degree + 1;
  for (int c = 0; c < d; ++c) {
    if (std::fabs(m[c][c]) < 1e-12) return false;
    for (int r = c + 1; r < d; ++r) {
      const double f = m[r][c] / m[c][c];
      for (int k = c; k < d; ++k) m[r][k] -= f * m[c][k];
      bx[r] -= f * bx[c];
      by[r] -= f * by[c];
    }
  }
  double cx[3] = {}, cy[3] = {};
  for (int r = d - 1; r >= 0; --r) {
    double sx = bx[r], sy = by[r];
    for (int k = r + 1; k < d; ++k) {
      sx -= m[r][k] * cx[k];
      sy -= m[r][k] * cy[k];
    }
    cx[r] = sx / m[r][r];
    cy[r] = sy / m[r][r];
  }
  const double g = gap;
  out = kcVector<2>(cx[0] + cx[1] * g + cx[2] * g * g, cy[0] + cy[1] * g + cy[2] * g * g);
  return out.isFinite();
}

class kc_Grower {
 public:
  kc_Grower(const kc_CfLevels& levels, const kc_CfGrowthSettings& settings, kc_CfTaken& taken,
            kc_CfBoard& board)
      : levels_(levels), settings_(settings), taken_(taken), board_(board) {}

  void run(const std::vector<kc_CfLevelVertex>& vertices, const kc_CfSeed& seed) {
    const double scale = std::ldexp(1.0, seed.level);
    vertices_ = &vertices;
    seedLevel_ = seed.level;
    const kc_CfPlane& plane = levels_.pyramid->level(seed.level);
    buckets_.emplace(vertices, plane.width, plane.height);
    const kc_CfJunction& centre = vertices[std::size_t(seed.nodes[4])].junction;
    board_.polarity0 = kf_CfConePolarity(centre, centre.edge1, centre.edge2);
    for (int k = 0; k < 9; ++k) {
      if (seed.nodes[k] < 0) continue;
      const kc_CfJunction& j = vertices[std::size_t(seed.nodes[k])].junction;
      kc_CfNode n;
      n.i = k % 3 - 1;
      n.j = k / 3 - 1;
      n.position = j.position * scale;
      n.contrast = j.contrast;
      accept(n);
    }
    for (;;) {
      flood();
      if (!bridge()) break;
    }
  }

 private:
  // Breadth-first: every free neighbour of the board is predicted and looked for.
  void flood() {
    while (!queue_.empty() && board_.nodes.size() < kc_MaxBoardNodes) {
      const std::int64_t t = queue_.front();
      queue_.pop_front();
      const int i = int(t >> 32), j = int(std::int32_t(std::uint32_t(t & 0xFFFFFFFF)));
      if (board_.find(i, j) != nullptr) continue;
      kc_Prediction pr;
      if (!predict(i, j, pr)) continue;
      Attempt& at = attempts_[t];
      if (at.tries >= kc_CfMaxAttempts || pr.support <= at.support) continue;
      ++at.tries;
      at.support = pr.support;
      poll();
      kc_CfNode n;
      if (find(i, j, pr, kc_CfGrowSearchFraction, n)) accept(n);
    }
  }

  // Steps over up to maxBridge missing vertices where a row or column stops. True when a
  // vertex was added (the flood goes on from it).
  bool bridge() {
    bool added = false;
    const std::size_t n = board_.nodes.size();
    for (std::size_t k = 0; k < n && board_.nodes.size() < kc_MaxBoardNodes; ++k) {
      const kc_CfNode base = board_.nodes[k];
      for (int dir = 0; dir < 4; ++dir) {
        const int di = dir == 0 ? 1 : dir == 1 ? -1 : 0, dj = dir == 2 ? 1 : dir == 3 ? -1 : 0;
        if (board_.find(base.i + di, base.j + dj) != nullptr) continue;
        const kc_CfNode* back1 = board_.find(base.i - di, base.j - dj);
        if (back1 == nullptr) continue;
        for (int gap = 2; gap <= settings_.maxBridge + 1; ++gap) {
          const int ti = base.i + gap * di, tj = base.j + gap * dj;
          if (board_.find(ti, tj) != nullptr) break;
          const std::int64_t key = kc_CfBoard::key(ti, tj);
          if (!bridged_.emplace(key, 0).second) continue;
          poll();
          // A least-squares polynomial through the row behind, evaluated at +gap: an exact
          // one through three vertices would carry their noise several times over so far.
          kc_Prediction pr;
          if (!kf_Extrapolate(board_, base, di, dj, gap, pr.position)) break;
          const kcVector<2> along = base.position - back1->position;
          const kcVector<2> across = board_.step(base.i, base.j, di != 0 ? 1 : 0);
          if (across.isNull()) break;
          pr.u = di != 0 ? along * double(di) : across;
          pr.v = di != 0 ? across : along * double(dj);
          kc_CfNode found;
          if (find(ti, tj, pr, kc_BridgeSearchFraction, found)) {
            accept(found);
            added = true;
            break;
          }
        }
      }
    }
    return added;
  }

  bool predict(int i, int j, kc_Prediction& pr) const {
    kcVector<2> sum;
    double weight = 0.0;
    auto P = [&](int a, int b) { return board_.find(a, b); };
    static const int dirs[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (const auto& d : dirs) {
      const kc_CfNode* n1 = P(i - d[0], j - d[1]);
      if (n1 == nullptr) continue;
      const kc_CfNode* n2 = P(i - 2 * d[0], j - 2 * d[1]);
      const kc_CfNode* n3 = P(i - 3 * d[0], j - 3 * d[1]);
      if (n2 != nullptr && n3 != nullptr) {
        sum += (n1->position * 3.0 - n2->position * 3.0 + n3->position) * kc_WeightQuadratic;
        weight += kc_WeightQuadratic;
      } else {
        // A straight continuation from the nearest vertex behind on the same line, also
        // across the gap that a step over missing vertices left.
        for (int k = 2; k <= kc_MaxLineGap + 1; ++k)
          if (const kc_CfNode* nk = P(i - k * d[0], j - k * d[1])) {
            sum += (n1->position + (n1->position - nk->position) / double(k - 1)) * kc_WeightLinear;
            weight += kc_WeightLinear;
            break;
          }
      }
      // Parallelograms with the row or column beside.
      for (int s = -1; s <= 1; s += 2) {
        const int ei = d[1] != 0 ? s : 0, ej = d[0] != 0 ? s : 0;
        const kc_CfNode* side = P(i + ei, j + ej);
        const kc_CfNode* diag = P(i - d[0] + ei, j - d[1] + ej);
        if (side == nullptr || diag == nullptr) continue;
        sum += (n1->position + side->position - diag->position) * kc_WeightParallelogram;
        weight += kc_WeightParallelogram;
      }
    }
    // Nothing to extrapolate from (a line one vertex wide round a hole turns a corner
    // here): a step from a neighbour by the grid step the board has beside it.
    if (weight <= 0.0)
      for (const auto& d : dirs)
        if (const kc_CfNode* n1 = P(i - d[0], j - d[1])) {
          const kcVector<2> st = board_.step(n1->i, n1->j, d[0] != 0 ? 0 : 1);
          if (st.isNull()) continue;
          sum += (n1->position + st * double(d[0] + d[1])) * kc_WeightLinear;
          weight += kc_WeightLinear;
        }
    if (weight <= 0.0) return false;
    pr.position = sum / weight;
    pr.support = weight;
    // Local steps: to the neighbour on each axis, else the neighbour's own step.
    auto localStep = [&](int di, int dj) {
      if (const kc_CfNode* a = P(i - di, j - dj)) return pr.position - a->position;
      if (const kc_CfNode* b = P(i + di, j + dj)) return b->position - pr.position;
      for (const auto& d : dirs)
        if (P(i + d[0], j + d[1]) != nullptr) {
          const kcVector<2> s = board_.step(i + d[0], j + d[1], di != 0 ? 0 : 1);
          if (!s.isNull()) return s;
        }
      return kcVector<2>();
    };
    pr.u = localStep(1, 0);
    pr.v = localStep(0, 1);
    return !pr.u.isNull() && !pr.v.isNull();
  }

  int levelFor(double spacing) const {
    int l = 0;
    while (l + 1 < levels_.pyramid->levels() && spacing / std::ldexp(1.0, l + 1) >= kc_CfGrowLevelSpacing)
      ++l;
    return l;
  }

  bool find(int i, int j, const kc_Prediction& pr, double searchFraction, kc_CfNode& out) const {
    const double s = std::min(pr.u.length(), pr.v.length());
    if (!(s >= kc_CfMinLinkSpacing) || !pr.position.isFinite()) return false;
    const int l = levelFor(s);
    const double sc = std::ldexp(1.0, l), sl = s / sc;
    const kc_CfPlane& plane = levels_.pyramid->level(l);
    const kc_CfResponse& resp = (*levels_.responses)[std::size_t(l)];
    const double rho = searchFraction * s, rhoL = std::max(1.0, rho / sc);
    const kcVector<2> c = pr.position / sc;
    // A vertex the seed's level verified already is taken as it is.
    if (l == seedLevel_)
      if (const kc_CfLevelVertex* v = verifiedNear(c, rhoL))
        return accepted(i, j, pr, s, rho, v->junction, sc, out);
    // The strongest response within the search disc.
    const int x0 = std::max(0, int(std::floor(c.x() - rhoL))),
              x1 = std::min(resp.width - 1, int(std::floor(c.x() + rhoL)));
    const int y0 = std::max(0, int(std::floor(c.y() - rhoL))),
              y1 = std::min(resp.height - 1, int(std::floor(c.y() + rhoL)));
    int best = kc_CfNoResponse, bx = -1, by = -1;
    for (int y = y0; y <= y1; ++y) {
      const std::int16_t* row = resp.row(y);
      const double dy = y + 0.5 - c.y();
      for (int x = x0; x <= x1; ++x) {
        const double dx = x + 0.5 - c.x();
        if (dx * dx + dy * dy > rhoL * rhoL) continue;
        if (row[x] > best) {
          best = row[x];
          bx = x;
          by = y;
        }
      }
    }
    // The start: the response peak, placed by a parabola through its neighbours; without
    // any positive response (blur and noise on small tiles) the prediction itself.
    kcVector<2> start = c;
    if (bx >= 0 && best > 0) {
      start = kcVector<2>(bx + 0.5 + kf_ParabolaPeak(resp, bx, by, 1, 0),
                          by + 0.5 + kf_ParabolaPeak(resp, bx, by, 0, 1));
    }
    const double rs = std::clamp(kc_GrowSaddleFraction * sl, kc_GrowSaddleMin, kc_GrowSaddleMax);
    const double ro = std::clamp(kc_GrowOuterFraction * sl, kc_GrowOuterMin, kc_GrowOuterMax);
    // The rings at the start as it is (a clean peak is close enough); then from a saddle
    // over a wide window; then over narrower ones with narrower rings, where the wide ones
    // reach beyond the vertex's own tiles (the outer row of a printed board is often cut
    // short, glare or a symbol may come close).
    kc_CfJunction jn;
    kcVector<2> q = start;
    bool verified = bx >= 0 && best > 0 &&
                    kf_CfVerifyJunction(plane, q, ro, kc_GrowInnerFraction * ro, settings_.minContrast, jn);
    for (int attempt = 0; attempt < 2 && !verified; ++attempt) {
      const double shrink = attempt == 0 ? 1.0 : kc_GrowRetryFraction;
      if (!kf_CfSaddlePosition(plane, start, std::max(kc_GrowSaddleMin, rs * shrink), q)) q = start;
      const double r = std::max(kc_GrowOuterMin, ro * shrink);
      verified = kf_CfVerifyJunction(plane, q, r, kc_GrowInnerFraction * r, settings_.minContrast, jn);
    }
    if (!verified) return false;
    jn.position = q;
    return accepted(i, j, pr, s, rho, jn, sc, out);
  }

  // Whether a verified junction (level coordinates, scale sc) fits the board at (i, j):
  // within rho of the prediction, edges along the grid there, the checkerboard's colour parity, no
  // other vertex already there. out receives the node.
  bool accepted(int i, int j, const kc_Prediction& pr, double s, double rho, const kc_CfJunction& jn,
                double sc, kc_CfNode& out) const {
    const kcVector<2> p0 = jn.position * sc;
    if ((p0 - pr.position).length() > rho) return false;
    const double c = std::cos(kc_CfGrowEdgeAngle);
    const bool straight = kf_LinesWithin(jn.edge1, pr.u, c) && kf_LinesWithin(jn.edge2, pr.v, c);
    const bool crossed = kf_LinesWithin(jn.edge1, pr.v, c) && kf_LinesWithin(jn.edge2, pr.u, c);
    if (!straight && !crossed) return false;
    const int parity = ((i + j) % 2 == 0) ? 1 : -1;
    if (kf_CfConePolarity(jn, pr.u, pr.v) != board_.polarity0 * parity) return false;
    if (taken_.near(p0, kc_DuplicateFraction * s)) return false;
    out.i = i;
    out.j = j;
    out.position = p0;
    out.contrast = jn.contrast;
    return true;
  }

  void accept(const kc_CfNode& n) {
    board_.add(n);
    taken_.add(n.position);
    queue_.push_back(kc_CfBoard::key(n.i + 1, n.j));
    queue_.push_back(kc_CfBoard::key(n.i - 1, n.j));
    queue_.push_back(kc_CfBoard::key(n.i, n.j + 1));
    queue_.push_back(kc_CfBoard::key(n.i, n.j - 1));
  }

  void poll() {
    if (++polls_ % kc_PollEvery == 0) kcAttention::check();
  }

  struct Attempt {
    int tries = 0;
    double support = 0.0;
  };

  // The vertex of the seed's level that the rings already verified nearest c (level
  // coordinates) within radius, or null.
  const kc_CfLevelVertex* verifiedNear(const kcVector<2>& c, double radius) const {
    const kc_CfLevelVertex* best = nullptr;
    double bestD = radius * radius;
    buckets_->forEachNear(c, radius, [&](int k) {
      const kc_CfLevelVertex& v = (*vertices_)[std::size_t(k)];
      const double d = (v.junction.position - c).lengthSq();
      if (d <= bestD) {
        bestD = d;
        best = &v;
      }
    });
    return best;
  }

  const kc_CfLevels& levels_;
  const kc_CfGrowthSettings& settings_;
  kc_CfTaken& taken_;
  kc_CfBoard& board_;
  const std::vector<kc_CfLevelVertex>* vertices_ = nullptr;
  int seedLevel_ = 0;
  std::optional<kc_Buckets> buckets_;
  std::deque<std::int64_t> queue_;
  kc_CfKeyMap<Attempt> attempts_;
  kc_CfKeyMap<int> bridged_;
  int polls_ = 0;
};

}  // namespace

void kf_CfGrowBoard(const kc_CfLevels& levels, const std::vector<kc_CfLevelVertex>& levelVertices,
                    const kc_CfSeed& seed, const kc_CfGrowthSettings& settings, kc_CfTaken& taken,
                    kc_CfBoard& board) {
  board = kc_CfBoard();
  board.fromCell = !seed.block;
  kc_Grower g(levels, settings, taken, board);
  g.run(levelVertices, seed);
}
