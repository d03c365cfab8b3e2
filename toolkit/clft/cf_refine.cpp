// Final vertex positions from the X-junction fit.
#include "toolkit/clft/cf_refine.h"

#include <algorithm>
#include <cmath>

#include "toolkit/clft/xjunction.h"
#include "toolkit/std/timeout.h"

namespace {

// A second try with a smaller window when the first fails (a neighbour's edge or the
// image border in the window): this fraction of the first radius.
constexpr double kc_RetryRadiusFraction = 0.6;
constexpr int kc_PollEvery = 32;

// The radius within which the node's two grid lines stay within kc_CfMaxEdgeSag of
// straight: a line of curvature k departs from its tangent by k r^2 / 2, and the second
// difference of three vertices on it, across the line, is about k s^2. Positions come from
// `pos` (indexed like the board's nodes).
double kf_StraightRadius(const kc_CfBoard& board, const std::vector<kc_CfVertexFit>& pos, const kc_CfNode& n,
                         const kcVector<2>& u, const kcVector<2>& v) {
  auto at = [&](int i, int j) -> const kcVector<2>* {
    auto it = board.index.find(kc_CfBoard::key(i, j));
    return it == board.index.end() ? nullptr : &pos[std::size_t(it->second)].position;
  };
  const kcVector<2>* c = at(n.i, n.j);
  double r = kc_CfFitMaxRadius;
  for (int axis = 0; axis < 2; ++axis) {
    const int di = axis == 0 ? 1 : 0, dj = 1 - di;
    // Two steps out where the board has them: the vertices' own noise then counts a
    // quarter as much.
    int k = 2;
    const kcVector<2>* a = at(n.i + 2 * di, n.j + 2 * dj);
    const kcVector<2>* b = at(n.i - 2 * di, n.j - 2 * dj);
    if (a == nullptr || b == nullptr) {
      k = 1;
      a = at(n.i + di, n.j + dj);
      b = at(n.i - di, n.j - dj);
    }
    if (a == nullptr || b == nullptr) continue;
    const kcVector<2> step = (axis == 0 ? u : v) * double(k);
    const kcVector<2> d2 = *a - *c * 2.0 + *b;
    const double across = std::fabs(d2.cross(step.unit()));
    if (across > 0.0) r = std::min(r, step.length() * std::sqrt(2.0 * kc_CfMaxEdgeSag / across));
  }
  return r;
}

bool kf_Fit(const kcPelBuffer_const<unsigned char>& image, kc_XJunctionSeed seed, kc_CfVertexFit& f) {
  kc_XJunctionFit fit;
  bool ok = kf_FitXJunction(image, seed, fit);
  if (!ok) {
    seed.radius *= kc_RetryRadiusFraction;
    ok = kf_FitXJunction(image, seed, fit);
  }
  if (!ok || !fit.position.isFinite()) return false;
  f.position = fit.position;
  f.covXX = fit.covXX;
  f.covXY = fit.covXY;
  f.covYY = fit.covYY;
  f.contrast = std::fabs(fit.levelLight - fit.levelDark);
  f.blur = fit.blur;
  f.rms = fit.rms;
  f.radius = seed.radius;
  f.fitted = true;
  return true;
}

}  // namespace

void kf_CfRefineBoard(const kcPelBuffer_const<unsigned char>& image, const kc_CfBoard& board,
                      std::vector<kc_CfVertexFit>& fits) {
  const std::size_t n = board.nodes.size();
  fits.assign(n, kc_CfVertexFit());
  std::vector<kc_XJunctionSeed> seeds(n);
  // First pass: each vertex over the widest window its neighbours allow.
  for (std::size_t k = 0; k < n; ++k) {
    if (k % kc_PollEvery == 0) kcAttention::check();
    const kc_CfNode& node = board.nodes[k];
    kc_CfVertexFit& f = fits[k];
    f.position = node.position;
    f.contrast = node.contrast;
    f.covXX = f.covYY = kc_CfUnfittedSigma * kc_CfUnfittedSigma;
    const kcVector<2> u = board.step(node.i, node.j, 0), v = board.step(node.i, node.j, 1);
    if (u.isNull() || v.isNull()) continue;
    // The nearest other tile edges: the grid lines through the neighbours, at the
    // parallelogram's heights from the vertex.
    const double area = std::fabs(u.cross(v));
    const double nearest = std::min(area / u.length(), area / v.length());
    kc_XJunctionSeed& seed = seeds[k];
    seed.position = node.position;
    seed.edgeA = u.unit();
    seed.edgeB = v.unit();
    seed.radius = std::min(kc_CfFitRadiusFraction * nearest, kc_CfFitMaxRadius);
    kf_Fit(image, seed, f);
  }
  // Second pass, where the fitted vertices show the edges bending within the window:
  // again over the window where they are straight enough.
  const std::vector<kc_CfVertexFit> first = fits;
  for (std::size_t k = 0; k < n; ++k) {
    if (k % kc_PollEvery == 0) kcAttention::check();
    if (!first[k].fitted) continue;
    const kc_CfNode& node = board.nodes[k];
    const double r = kf_StraightRadius(board, first, node, board.step(node.i, node.j, 0), board.step(node.i, node.j, 1));
    if (!(r < kc_CfRefitShrink * seeds[k].radius)) continue;
    kc_XJunctionSeed seed = seeds[k];
    seed.position = first[k].position;
    seed.radius = std::max(r, kc_CfFitMinRadius);
    kc_CfVertexFit f = first[k];
    if (kf_Fit(image, seed, f)) fits[k] = f;
  }
  // Third pass: vertices whose residual stands out from the board's.
  std::vector<double> rms;
  for (const kc_CfVertexFit& f : fits)
    if (f.fitted) rms.push_back(f.rms);
  if (rms.size() < 3) return;
  std::nth_element(rms.begin(), rms.begin() + std::ptrdiff_t(rms.size() / 2), rms.end());
  const double median = rms[rms.size() / 2];
  for (std::size_t k = 0; k < n; ++k) {
    if (k % kc_PollEvery == 0) kcAttention::check();
    if (!fits[k].fitted || !(fits[k].rms > kc_CfForeignRms * median)) continue;
    kc_XJunctionSeed seed = seeds[k];
    seed.position = fits[k].position;
    seed.radius = std::max(kc_CfForeignShrink * fits[k].radius, kcXJunctionMinRadius);
    kc_CfVertexFit f = fits[k];
    if (seed.radius < fits[k].radius && kf_Fit(image, seed, f) && f.rms < fits[k].rms) fits[k] = f;
  }
}
