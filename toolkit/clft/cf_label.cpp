// Labels, weights and filters of a board.
#include "toolkit/clft/cf_label.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

double kf_Angle(const kcVector<2>& v) { return std::atan2(v.y(), v.x()); }

}  // namespace

bool kf_CfLabelAxes(const kc_CfBoard& board, int node, kcVector<2>& axisA, kcVector<2>& axisB,
                    bool& aAlongI) {
  const kc_CfNode& n = board.nodes[std::size_t(node)];
  const kcVector<2> u = board.step(n.i, n.j, 0), v = board.step(n.i, n.j, 1);
  if (u.isNull() || v.isNull()) return false;
  const kcVector<2> u1 = u.unit(), u2 = v.unit();
  aAlongI = std::fabs(u1.x()) > std::fabs(u2.x());
  axisA = aAlongI ? u1 : u2;
  axisB = aAlongI ? u2 : u1;
  if (axisA.x() < 0.0) axisA = -axisA;
  if (axisB.y() < 0.0) axisB = -axisB;
  return true;
}

bool kf_CfLabelBoard(const kc_CfBoard& board, const std::vector<kc_CfVertexFit>& fits,
                     const kcVector<2>& origin, const kmath_angleRange& angleRange, double precisionThreshold,
                     const kcVector<2>& offset, int regionIndex, kc_CfRegion& region) {
  region = kc_CfRegion();
  if (board.nodes.empty()) return false;
  // The start: the vertex nearest the origin (the first on a tie).
  int start = 0;
  double best = std::numeric_limits<double>::infinity();
  for (int k = 0; k < int(board.nodes.size()); ++k) {
    const double d = (fits[std::size_t(k)].position - origin).lengthSq();
    if (d < best) {
      best = d;
      start = k;
    }
  }
  // Axes at the start, or at the nearest vertex that has neighbours on both axes.
  kcVector<2> axisA, axisB;
  bool aAlongI = true;
  if (!kf_CfLabelAxes(board, start, axisA, axisB, aAlongI)) {
    int alt = -1;
    double altBest = std::numeric_limits<double>::infinity();
    for (int k = 0; k < int(board.nodes.size()); ++k) {
      kcVector<2> a, b;
      bool along = true;
      const double d = (fits[std::size_t(k)].position - fits[std::size_t(start)].position).lengthSq();
      if (d < altBest && kf_CfLabelAxes(board, k, a, b, along)) {
        altBest = d;
        alt = k;
      }
    }
    if (alt < 0) return false;
    kf_CfLabelAxes(board, alt, axisA, axisB, aAlongI);
  }
  bool admitted = false;
  for (const kcVector<2>& d : {axisA, -axisA, axisB, -axisB}) {
    std::int32_t inside = 0;
    if (kmath_angleRange_contains(&angleRange, kf_Angle(d), &inside) == kstd_ok && inside != 0)
      admitted = true;
  }
  if (!admitted) return false;

  // Signs: +1 when the axis points along increasing i (or j).
  const kc_CfNode& s = board.nodes[std::size_t(start)];
  const kcVector<2> stepI = board.step(s.i, s.j, 0), stepJ = board.step(s.i, s.j, 1);
  const kcVector<2> refA = aAlongI ? stepI : stepJ, refB = aAlongI ? stepJ : stepI;
  // Without a step at the start itself the axes came from a neighbour: compare with them.
  const int signA = (refA.isNull() ? 1.0 : refA.dot(axisA)) < 0.0 ? -1 : 1;
  const int signB = (refB.isNull() ? 1.0 : refB.dot(axisB)) < 0.0 ? -1 : 1;

  std::vector<double> variances;
  for (std::size_t k = 0; k < board.nodes.size(); ++k) {
    const kc_CfNode& n = board.nodes[k];
    const kc_CfVertexFit& f = fits[k];
    // A vertex the X-junction fit refused is no vertex to report (it still carried the
    // labels across the board).
    if (!f.fitted) continue;
    const double a = f.covXX, b = f.covXY, c = f.covYY;
    const double lmax = 0.5 * (a + c) + std::sqrt(0.25 * (a - c) * (a - c) + b * b);
    const double precision = std::sqrt(std::max(0.0, lmax));
    if (precision > precisionThreshold) continue;
    const int di = n.i - s.i, dj = n.j - s.j;
    kclft_crspPair p{};
    p.imageX = f.position.x() + offset.x();
    p.imageY = f.position.y() + offset.y();
    p.plateX = double(signA * (aAlongI ? di : dj));
    p.plateY = double(signB * (aAlongI ? dj : di));
    p.precision = precision;
    p.covXX = a;
    p.covXY = b;
    p.covYY = c;
    p.gridI = n.i;
    p.gridJ = n.j;
    p.contrast = f.contrast;
    p.blur = f.blur;
    p.region = regionIndex;
    region.pairs.push_back(p);
    variances.push_back(0.5 * (a + c));
  }
  if (region.pairs.empty()) return false;
  // Weights: inverse variance, the region's median vertex at 1.
  std::vector<double> sorted = variances;
  std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
  const double median = sorted[sorted.size() / 2];
  for (std::size_t k = 0; k < region.pairs.size(); ++k)
    region.pairs[k].weight = variances[k] > 0.0 && median > 0.0 ? median / variances[k] : 1.0;
  std::sort(region.pairs.begin(), region.pairs.end(), [](const kclft_crspPair& x, const kclft_crspPair& y) {
    if (x.plateY != y.plateY) return x.plateY < y.plateY;
    return x.plateX < y.plateX;
  });
  region.originDistance = std::sqrt(best);
  return true;
}
