// Grid correspondence: origin dot, axis neighbours, basis, then labels by a walk outward
// from the origin (see correspond.h for the steps).
#include "cal/calib/correspond.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace {

// tan of the cone half-angle, computed once per process.
double coneTan() {
  static const double t = std::tan(kc_GridAxisConeDeg * 0.017453292519943295);
  return t;
}

// Dots bucketed on a square lattice, for nearest-dot queries in time independent of the
// number of dots.
class DotIndex {
 public:
  DotIndex(const std::vector<kcVector<2>>& dots, double cell) : dots_(dots) {
    double x0 = dots[0].x(), y0 = dots[0].y(), x1 = x0, y1 = y0;
    for (const auto& p : dots) {
      x0 = std::min(x0, p.x());
      x1 = std::max(x1, p.x());
      y0 = std::min(y0, p.y());
      y1 = std::max(y1, p.y());
    }
    // A few stray dots far from the grid must not blow up the lattice: at most about four
    // cells per dot.
    const double n = static_cast<double>(dots.size());
    cell = std::max(cell, std::sqrt((x1 - x0) * (y1 - y0) / (4.0 * n)));
    if (!(cell > 0.0)) cell = 1.0;
    cell_ = cell;
    ox_ = x0;
    oy_ = y0;
    nx_ = static_cast<int>((x1 - x0) / cell) + 1;
    ny_ = static_cast<int>((y1 - y0) / cell) + 1;
    start_.assign(std::size_t(nx_) * ny_ + 1, 0);
    for (const auto& p : dots) ++start_[cellOf(p) + 1];
    std::partial_sum(start_.begin(), start_.end(), start_.begin());
    items_.resize(dots.size());
    std::vector<int> fill(start_.begin(), start_.end() - 1);
    for (int k = 0; k < static_cast<int>(dots.size()); ++k) items_[fill[cellOf(dots[k])]++] = k;
  }

  // The k dots nearest to q (fewer when there are fewer), nearest first.
  void nearestK(const kcVector<2>& q, std::size_t k, std::vector<int>& out) const {
    out.clear();
    k = std::min(k, dots_.size());
    for (double r = cell_;; r *= 2.0) {
      out.clear();
      const int cx0 = clampX((q.x() - r - ox_) / cell_), cx1 = clampX((q.x() + r - ox_) / cell_);
      const int cy0 = clampY((q.y() - r - oy_) / cell_), cy1 = clampY((q.y() + r - oy_) / cell_);
      for (int cy = cy0; cy <= cy1; ++cy)
        for (int cx = cx0; cx <= cx1; ++cx) {
          const std::size_t c = std::size_t(cy) * nx_ + cx;
          for (int j = start_[c]; j < start_[c + 1]; ++j)
            if ((dots_[items_[j]] - q).lengthSq() <= r * r) out.push_back(items_[j]);
        }
      const bool all = cx0 == 0 && cy0 == 0 && cx1 == nx_ - 1 && cy1 == ny_ - 1;
      if (out.size() >= k || all) break;
    }
    auto nearer = [&](int a, int b) {
      const double da = (dots_[a] - q).lengthSq(), db = (dots_[b] - q).lengthSq();
      return da < db || (da == db && a < b);
    };
    if (out.size() > k) {
      std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), nearer);
      out.resize(k);
    }
    std::sort(out.begin(), out.end(), nearer);
  }

  // The dot nearest to q within radius r, or -1.
  int nearest(const kcVector<2>& q, double r) const {
    const int cx0 = clampX((q.x() - r - ox_) / cell_), cx1 = clampX((q.x() + r - ox_) / cell_);
    const int cy0 = clampY((q.y() - r - oy_) / cell_), cy1 = clampY((q.y() + r - oy_) / cell_);
    int best = -1;
    double bestD = r * r;
    for (int cy = cy0; cy <= cy1; ++cy)
      for (int cx = cx0; cx <= cx1; ++cx) {
        const std::size_t c = std::size_t(cy) * nx_ + cx;
        for (int k = start_[c]; k < start_[c + 1]; ++k) {
          const double d = (dots_[items_[k]] - q).lengthSq();
          if (d < bestD || (d == bestD && best >= 0 && items_[k] < best)) {
            bestD = d;
            best = items_[k];
          }
        }
      }
    return best;
  }

 private:
  std::size_t cellOf(const kcVector<2>& p) const {
    return std::size_t(clampY((p.y() - oy_) / cell_)) * nx_ + clampX((p.x() - ox_) / cell_);
  }
  int clampX(double v) const { return v < 0 ? 0 : v >= nx_ - 1 ? nx_ - 1 : static_cast<int>(v); }
  int clampY(double v) const { return v < 0 ? 0 : v >= ny_ - 1 ? ny_ - 1 : static_cast<int>(v); }

  const std::vector<kcVector<2>>& dots_;
  double cell_ = 1.0, ox_ = 0.0, oy_ = 0.0;
  int nx_ = 1, ny_ = 1;
  std::vector<int> start_, items_;
};

std::int64_t nodeKey(int i, int j) { return (std::int64_t(i) << 32) ^ std::int64_t(std::uint32_t(j)); }

// Grid coordinates of image point q under the plane projective map (image -> grid) fitted
// by least squares to the given dots and their labels; false when they do not determine
// it. Both sides are centred and scaled first, so the system is well conditioned.
bool projectiveGrid(const std::vector<kcVector<2>>& image, const std::vector<kcVector<2>>& grid,
                    const kcVector<2>& q, kcVector<2>& uv) {
  const int n = static_cast<int>(image.size());
  if (n < 4) return false;
  kcVector<2> ci, cg;
  for (int k = 0; k < n; ++k) {
    ci += image[k];
    cg += grid[k];
  }
  ci /= n;
  cg /= n;
  double si = 0.0, sg = 0.0;
  for (int k = 0; k < n; ++k) {
    si += (image[k] - ci).length();
    sg += (grid[k] - cg).length();
  }
  if (!(si > 0.0 && sg > 0.0)) return false;
  si = n / si;
  sg = n / sg;
  Eigen::MatrixXd a(2 * n, 8);
  Eigen::VectorXd b(2 * n);
  for (int k = 0; k < n; ++k) {
    const kcVector<2> x = (image[k] - ci) * si, g = (grid[k] - cg) * sg;
    a.row(2 * k) << x.x(), x.y(), 1, 0, 0, 0, -g.x() * x.x(), -g.x() * x.y();
    a.row(2 * k + 1) << 0, 0, 0, x.x(), x.y(), 1, -g.y() * x.x(), -g.y() * x.y();
    b(2 * k) = g.x();
    b(2 * k + 1) = g.y();
  }
  const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
  if (qr.rank() < 8) return false;
  const Eigen::VectorXd h = qr.solve(b);
  const kcVector<2> x = (q - ci) * si;
  const double w = h(6) * x.x() + h(7) * x.y() + 1.0;
  if (!(std::fabs(w) > 1e-9)) return false;
  uv = kcVector<2>((h(0) * x.x() + h(1) * x.y() + h(2)) / w, (h(3) * x.x() + h(4) * x.y() + h(5)) / w) / sg +
       cg;
  return uv.isFinite();
}

}  // namespace

void kf_GridLabel(const std::vector<kcVector<2>>& dots, int origin, const kcVector<2>& vx,
                  const kcVector<2>& vy, std::vector<int>& gi, std::vector<int>& gj,
                  std::vector<char>& labelled, kc_GridLabelStats* stats) {
  const int n = static_cast<int>(dots.size());
  gi.assign(n, 0);
  gj.assign(n, 0);
  labelled.assign(n, 0);
  kc_GridLabelStats st;
  std::unordered_map<std::int64_t, int> node;
  node.reserve(std::size_t(n) * 2);
  auto at = [&](int i, int j) {
    auto it = node.find(nodeKey(i, j));
    return it == node.end() ? -1 : it->second;
  };

  // Each labelled dot carries its local steps along +i and +j: measured towards the
  // neighbour it was reached from, inherited otherwise.
  std::vector<kcVector<2>> stepI(n), stepJ(n);
  DotIndex index(dots, 0.5 * std::min(vx.length(), vy.length()));

  std::deque<int> queue;
  labelled[origin] = 1;
  node[nodeKey(0, 0)] = origin;
  stepI[origin] = vx;
  stepJ[origin] = vy;
  queue.push_back(origin);
  static constexpr int kDir[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  while (!queue.empty()) {
    const int d = queue.front();
    queue.pop_front();
    const kcVector<2> p = dots[d];
    for (const auto& e : kDir) {
      const int ni = gi[d] + e[0], nj = gj[d] + e[1];
      if (at(ni, nj) >= 0) continue;
      // Predictions of the node: straight on from the node behind, and parallel to the
      // step of each neighbouring row (or column) beside it. Their mean, or the carried
      // step when neither is at hand.
      kcVector<2> sum;
      int count = 0;
      const int b = at(gi[d] - e[0], gj[d] - e[1]);
      if (b >= 0) {
        sum += p * 2.0 - dots[b];
        ++count;
      }
      for (int side : {-1, 1}) {
        const int si = e[1] * side, sj = e[0] * side;  // perpendicular to the walk
        const int s = at(gi[d] + si, gj[d] + sj), sn = at(ni + si, nj + sj);
        if (s >= 0 && sn >= 0) {
          sum += p + (dots[sn] - dots[s]);
          ++count;
        }
      }
      const kcVector<2> along = e[0] != 0 ? stepI[d] * e[0] : stepJ[d] * e[1];
      const kcVector<2> q = count > 0 ? sum / count : p + along;
      // The tolerance in the local grid frame: the step towards the prediction and the
      // carried step across it.
      const kcVector<2> s1 = q - p, s2 = e[0] != 0 ? stepJ[d] : stepI[d];
      const double det = s1.cross(s2);
      if (!(std::fabs(det) > 0.0)) continue;
      const int c = index.nearest(q, kc_GridWalkTolerance * (s1.length() + s2.length()));
      if (c < 0 || labelled[c]) continue;
      const kcVector<2> r = dots[c] - q;
      const double u = r.cross(s2) / det, v = s1.cross(r) / det;
      if (!(std::fabs(u) < kc_GridWalkTolerance && std::fabs(v) < kc_GridWalkTolerance)) continue;
      labelled[c] = 1;
      gi[c] = ni;
      gj[c] = nj;
      node[nodeKey(ni, nj)] = c;
      stepI[c] = stepI[d];
      stepJ[c] = stepJ[d];
      (e[0] != 0 ? stepI[c] : stepJ[c]) = (dots[c] - p) * (e[0] != 0 ? e[0] : e[1]);
      queue.push_back(c);
    }
  }
  for (char l : labelled) st.walked += l;

  // Dots the walk did not reach (islands beyond a band of dots the filters refused, stray
  // blobs): the nearest node of a plane projective map fitted to the walked dots nearest
  // to each, so that islands follow the perspective; the global basis where no such map
  // can be had. On an affine grid both give the global rounding. Nearest dots first, each
  // node to one dot only.
  const kcXform<2> inv = kcXform<2>(kcMatrix<2>::fromColumns(vx, vy), dots[origin]).inverse();
  struct Rest {
    int k, i, j;
    double off;
  };
  std::vector<Rest> rest;
  std::vector<kcVector<2>> walkedDots, walkedGrid, fitDots, fitGrid;
  for (int k = 0; k < n; ++k)
    if (labelled[k]) {
      walkedDots.push_back(dots[k]);
      walkedGrid.push_back(kcVector<2>(gi[k], gj[k]));
    }
  const DotIndex walkedIndex(walkedDots, 0.5 * std::min(vx.length(), vy.length()));
  std::vector<int> near;
  for (int k = 0; k < n; ++k) {
    if (labelled[k]) continue;
    kcVector<2> uv = inv.mapPoint(dots[k]);
    walkedIndex.nearestK(dots[k], kc_GridLocalFitDots, near);
    fitDots.clear();
    fitGrid.clear();
    for (int w : near) {
      fitDots.push_back(walkedDots[w]);
      fitGrid.push_back(walkedGrid[w]);
    }
    kcVector<2> local;
    if (projectiveGrid(fitDots, fitGrid, dots[k], local)) uv = local;
    const double i = std::round(uv.x()), j = std::round(uv.y());  // halves away from zero
    rest.push_back({k, static_cast<int>(i), static_cast<int>(j), (uv - kcVector<2>(i, j)).lengthSq()});
  }
  std::stable_sort(rest.begin(), rest.end(), [](const Rest& a, const Rest& b) { return a.off < b.off; });
  for (const Rest& r : rest) {
    if (at(r.i, r.j) >= 0) {
      ++st.leftOut;
      continue;
    }
    node[nodeKey(r.i, r.j)] = r.k;
    labelled[r.k] = 1;
    gi[r.k] = r.i;
    gj[r.k] = r.j;
    ++st.rounded;
  }
  if (stats) *stats = st;
}

void kf_GridCorrespondence(double gridPitchX, double gridPitchY, bool isLeftHanded,
                           const std::vector<kcVector<2>>& dots, std::vector<kcVector<2>>& imagePoints,
                           std::vector<kcVector<2>>& clientPoints, kc_GridLabelStats* stats) {
  if (!(gridPitchX > 0.0 && gridPitchY > 0.0)) throw kcCalibDefs::BadParam(kcGridPitchMessage);
  const int n = static_cast<int>(dots.size());
  if (n < 3) {
    imagePoints.clear();
    clientPoints.clear();
    throw kcCalibDefs::TooFewDotsFound();
  }

  kcVector<2> c;
  for (const auto& p : dots) c += p;
  c /= n;

  // Origin: smallest city-block distance to the centroid; on a tie the later dot stays.
  int o = n - 1;
  double best = std::numeric_limits<double>::infinity();
  for (int i = n - 1; i >= 0; --i) {
    double d = std::fabs(dots[i].x() - c.x()) + std::fabs(dots[i].y() - c.y());
    if (d < best) {
      best = d;
      o = i;
    }
  }
  const kcVector<2> org = dots[o];

  // Axis neighbours in the two cones.
  const double t = coneTan();
  const double inf = std::numeric_limits<double>::infinity();
  double bestX = inf, bestY = inf, gapX = 0.0, gapY = 0.0;
  int nx = -1, ny = -1;
  for (int i = n - 1; i >= 0; --i) {
    double dx = std::fabs(org.x() - dots[i].x()), dy = std::fabs(org.y() - dots[i].y());
    double d2 = dx * dx + dy * dy;
    if (d2 < bestX && dy < dx * t) {
      bestX = d2;
      gapX = dx;
      nx = i;
    } else if (d2 < bestY && dx < dy * t) {
      bestY = d2;
      gapY = dy;
      ny = i;
    }
  }

  // Rotation test: with the grid near 45 degrees the cone neighbours are not the nearest.
  const double r2 = std::max(bestX, bestY);
  int closer = 0;
  for (int i = 0; i < n; ++i) {
    if (i == o || i == nx || i == ny) continue;
    if ((dots[i] - org).lengthSq() < r2) ++closer;
  }
  if (closer >= kc_GridRotationCloserLimit) {
    clientPoints.clear();
    throw kcCalibDefs::GridAngleTooLarge();
  }

  if (nx < 0 || ny < 0 || !(gapX > 0.0) || !(gapY > 0.0)) {
    clientPoints.clear();
    throw kcCalibDefs::BadCorrespondence();
  }
  kcVector<2> vx = dots[nx] - org, vy = dots[ny] - org;
  if (vx.x() < 0) vx = -vx;
  if (vy.y() < 0) vy = -vy;
  const kcMatrix<2> basis(vx.x(), vy.x(), vx.y(), vy.y());
  if (!(std::fabs(basis.determinant() / (vx.length() * vy.length())) >= kc_GridMinAxisSine)) {
    clientPoints.clear();
    throw kcCalibDefs::BadCorrespondence();
  }

  std::vector<int> gi, gj;
  std::vector<char> labelled;
  kf_GridLabel(dots, o, vx, vy, gi, gj, labelled, stats);

  std::vector<kcVector<2>> image;
  image.reserve(dots.size());
  clientPoints.clear();
  clientPoints.reserve(dots.size());
  for (int k = 0; k < n; ++k) {
    if (!labelled[k]) continue;
    image.push_back(dots[k]);
    clientPoints.push_back({gi[k] * gridPitchX, (isLeftHanded ? gj[k] : -gj[k]) * gridPitchY});
  }
  imagePoints = std::move(image);
}
