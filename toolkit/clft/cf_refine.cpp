// Final vertex positions from the X-junction fit.
#include "toolkit/clft/cf_refine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "toolkit/clft/xjunction.h"
#include "toolkit/std/timeout.h"

namespace {

// A second try with a smaller window when the first fails (a neighbour's edge or the
// image border in the window): this fraction of the first radius.
constexpr double kc_RetryRadiusFraction = 0.6;
constexpr int kc_PollEvery = 32;
// Pixels kept between the fitting window and the image border (the fit reads a pixel's
// neighbours for its start).
constexpr double kc_CfBorderClearance = 2.0;

// The curvature (1/px) of the node's grid line along `axis` at the node, in the seed's sign
// convention (the edge runs through c + t e + k/2 t^2 n, n = (-e.y, e.x), e = edge): the
// second difference of the vertices on the line, across it, over the squared step. Two
// steps out where the board has them (the vertices' own noise then counts a quarter as
// much). 0 when the line has no fitted vertex on one side, or when the bend is within
// kc_CfBendSignificance standard deviations of the vertices' noise (a bend read from
// noise would bias the fit more than the straight model does).
double kf_LineCurvature(const kc_CfBoard& board, const std::vector<kc_CfVertexFit>& pos, const kc_CfNode& n,
                        int axis, const kcVector<2>& edge) {
  auto at = [&](int i, int j) -> const kc_CfVertexFit* {
    const int* at = board.index.find(kc_CfBoard::key(i, j));
    return at == nullptr || !pos[std::size_t(*at)].fitted ? nullptr : &pos[std::size_t(*at)];
  };
  const kc_CfVertexFit* c = at(n.i, n.j);
  if (c == nullptr) return 0.0;
  const int di = axis == 0 ? 1 : 0, dj = 1 - di;
  const kc_CfVertexFit* a = at(n.i + 2 * di, n.j + 2 * dj);
  const kc_CfVertexFit* b = at(n.i - 2 * di, n.j - 2 * dj);
  if (a == nullptr || b == nullptr) {
    a = at(n.i + di, n.j + dj);
    b = at(n.i - di, n.j - dj);
  }
  if (a == nullptr || b == nullptr) return 0.0;
  const kcVector<2> e = edge.unit(), normal(-e.y(), e.x());
  const double step = 0.5 * (a->position - b->position).dot(e);
  if (!(std::fabs(step) > 0.0)) return 0.0;
  const double k = (a->position - c->position * 2.0 + b->position).dot(normal) / (step * step);
  auto var = [](const kc_CfVertexFit* f) { return 0.5 * (f->covXX + f->covYY); };
  const double sigma = std::sqrt(var(a) + 4.0 * var(c) + var(b)) / (step * step);
  return std::isfinite(k) && std::fabs(k) > kc_CfBendSignificance * sigma ? k : 0.0;
}

// Whether the board's grid lines bend enough anywhere to matter to the fits: every row and
// column with at least kc_CfBendLinePoints vertices gets a least-squares parabola in its
// grid index; a line bends when the parabola's sag across it over one step, 2 a2 against
// the normal, stands above kc_CfBendSignificance standard deviations of its estimate (the
// growth positions' own scatter, pooled over the lines) and above kc_CfMinBendPerStep.
bool kf_BoardBends(const kc_CfBoard& board) {
  struct Line {
    double a1x, a1y, a2x, a2y, var2;  // slope, quadratic terms and the quadratic's variance per unit noise
  };
  std::vector<Line> lines;
  double residual = 0.0;
  int dof = 0;
  std::unordered_map<std::int64_t, std::vector<const kc_CfNode*>> byLine;
  for (const kc_CfNode& n : board.nodes) {
    byLine[(std::int64_t(0) << 40) | std::uint32_t(n.j)].push_back(&n);
    byLine[(std::int64_t(1) << 40) | std::uint32_t(n.i)].push_back(&n);
  }
  for (auto& [key, nodes] : byLine) {
    if (int(nodes.size()) < kc_CfBendLinePoints) continue;
    const bool row = (key >> 40) == 0;
    // Normal equations of x(t), y(t) = a0 + a1 t + a2 t^2 in the grid index t (centred).
    double mean = 0.0;
    for (const kc_CfNode* n : nodes) mean += row ? n->i : n->j;
    mean /= double(nodes.size());
    double m[3][3] = {}, bx[3] = {}, by[3] = {};
    for (const kc_CfNode* n : nodes) {
      const double t = (row ? n->i : n->j) - mean, pw[3] = {1.0, t, t * t};
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) m[a][b] += pw[a] * pw[b];
        bx[a] += pw[a] * n->position.x();
        by[a] += pw[a] * n->position.y();
      }
    }
    // Invert the 3 x 3 normal matrix (its (2, 2) entry of the inverse is the quadratic's
    // variance per unit noise).
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!(std::fabs(det) > 1e-9)) continue;
    double inv[3][3];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
        inv[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
      }
    double ax[3], ay[3];
    for (int r = 0; r < 3; ++r) {
      ax[r] = inv[r][0] * bx[0] + inv[r][1] * bx[1] + inv[r][2] * bx[2];
      ay[r] = inv[r][0] * by[0] + inv[r][1] * by[1] + inv[r][2] * by[2];
    }
    for (const kc_CfNode* n : nodes) {
      const double t = (row ? n->i : n->j) - mean;
      const double ex = ax[0] + ax[1] * t + ax[2] * t * t - n->position.x();
      const double ey = ay[0] + ay[1] * t + ay[2] * t * t - n->position.y();
      residual += ex * ex + ey * ey;
    }
    dof += 2 * (int(nodes.size()) - 3);
    lines.push_back({ax[1], ay[1], ax[2], ay[2], inv[2][2]});
  }
  if (lines.empty() || dof <= 0) return true;  // too little to tell: fit as if it bends
  const double sigma2 = residual / dof;        // per coordinate
  for (const Line& l : lines) {
    const double len = std::hypot(l.a1x, l.a1y);
    if (!(len > 0.0)) continue;
    const double across = std::fabs(l.a2x * -l.a1y / len + l.a2y * l.a1x / len);
    if (across > kc_CfMinBendPerStep && across > kc_CfBendSignificance * std::sqrt(sigma2 * l.var2))
      return true;
  }
  return false;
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
  std::vector<char> final(n, 0);
  // A board whose lines do not bend is fitted once, straight, over the full window.
  const bool bends = kf_BoardBends(board);
  // First pass: seeds, and a probe of each vertex over a small window with straight edges
  // (wide windows come in the second pass; small ones are final here).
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
    // Near the image border the window shrinks to what the image holds.
    const double border = std::min({node.position.x(), node.position.y(), image.width() - node.position.x(),
                                    image.height() - node.position.y()}) -
                          kc_CfBorderClearance;
    seed.radius = std::min({kc_CfFitRadiusFraction * nearest, kc_CfFitMaxRadius, border});
    if (seed.radius < kcXJunctionMinRadius) continue;
    kc_XJunctionSeed probe = seed;
    final[k] = !bends || seed.radius <= kc_CfProbeMinRadius;
    if (!final[k]) probe.radius = std::max(kc_CfProbeFraction * seed.radius, kc_CfProbeMinRadius);
    kf_Fit(image, probe, f);
  }
  // Second pass over the full window, with the model's edges bent where the probed vertices
  // show the grid lines bending within it (lens distortion).
  const std::vector<kc_CfVertexFit> first = fits;
  for (std::size_t k = 0; k < n; ++k) {
    if (k % kc_PollEvery == 0) kcAttention::check();
    if (final[k] || !(seeds[k].radius >= kcXJunctionMinRadius)) continue;
    const kc_CfNode& node = board.nodes[k];
    kc_XJunctionSeed& seed = seeds[k];
    if (first[k].fitted) seed.position = first[k].position;
    const double ka = kf_LineCurvature(board, first, node, 0, seed.edgeA);
    const double kb = kf_LineCurvature(board, first, node, 1, seed.edgeB);
    const double bend = std::max(std::fabs(ka), std::fabs(kb));
    if (0.5 * bend * seed.radius * seed.radius > kc_CfMaxEdgeSag) {
      seed.curvatureA = ka;
      seed.curvatureB = kb;
      // A bend too strong for the model narrows the window until it is not.
      if (bend * seed.radius > kc_CfMaxBend)
        seed.radius = std::max(kc_CfMaxBend / bend, kcXJunctionMinRadius);
    }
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
