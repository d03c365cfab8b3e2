// Sub-pixel X-junction fit: gradient-based start, then Levenberg-Marquardt on the blurred
// junction model (see xjunction.h for the model and xjunction_model.h for its pattern).
#include "toolkit/clft/xjunction.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "toolkit/clft/xjunction_model.h"

namespace {

using namespace xjunction_detail;

// ---- tunables of the start and of the model evaluation ----

// Gradient pixels weaker than this fraction of the window's strongest one are left out of
// the start (they are mostly noise and would pull the vertex towards the window centre).
// Lower it for very blurred, low-contrast junctions; raise it under heavy noise.
constexpr double kStrongGradient = 0.3;
// Recentring passes of the start and the move (px) under which it has settled.
constexpr int kStartPasses = 5;
constexpr double kStartTolerance = 0.05;
// The gradient tensor's smaller eigenvalue over its larger one: below it the window holds a
// single edge (or nothing), no junction. Nearly parallel edges (15 degrees) give 0.017.
constexpr double kMinTensorRatio = 0.01;
// The weaker edge's share of gradient energy against the stronger one: below it the second
// edge is noise (a single edge through the window).
constexpr double kMinEdgeEnergy = 0.15;
// Distance (px) from both edges beyond which a pixel shows a level at the start.
constexpr double kLevelMargin = 2.0;
// Largest difference between opposite sectors' levels at the start, as a fraction of the
// contrast between the two pairs: an outer corner of the board or a T differs by the whole
// contrast there, uneven lighting by a few percent. Raise it for steep lighting within a
// window, lower it to reject more non-junctions.
constexpr double kMaxSectorMismatch = 0.35;
// Fewest pixels per sector at the start.
constexpr int kMinLevelPixels = 3;
// Beyond |a| or |b| > kFar (in units of the blur) the pattern is taken as a single edge or
// flat: Phi(-5) = 3e-7 of the contrast is far below any noise.
constexpr double kFar = 5.0;
// Blur sigma (px, the pixel's area included) at the start, and the range the fit keeps it
// in (the lower end is a little below the pixel's own 0.289).
constexpr double kStartSigma = 1.0;
constexpr double kMinSigma = 0.28;
// Score statistic (chi-square, 2 degrees of freedom under even lighting) above which the
// illumination gradient joins the fit. Its two parameters are nearly confounded with the
// edges' offsets (a contrast that grows across a blurred edge looks like a shifted edge),
// so fitting them always costs a third in precision on small windows; fitting them never
// leaves a bias where the lighting slopes. Lower it to chase weaker gradients, raise it if
// even boards turn it on (model errors like JPEG or lens curvature also raise the score).
constexpr double kGradientScore = 10.0;
// A start further than this (px) from the fitted vertex leaves the disc lopsided: the disc
// is recentred and the fit run again once.
constexpr double kRecentre = 1.0;

enum : int { kCx, kCy, kThA, kThB, kS, kM, kH, kGx, kGy, kParams };
// The parameters without the illumination gradient.
constexpr int kBaseParams = kGx;
using Mat = Eigen::Matrix<double, kParams, kParams>;
using Vec = Eigen::Matrix<double, kParams, 1>;

// The window's pixels relative to the disc centre o: centre coordinates and grey values.
struct Pixels {
  std::vector<double> x, y, v;
  void clear() {
    x.clear();
    y.clear();
    v.clear();
  }
};

// Per-thread scratch: kept between calls so a fit allocates nothing once warmed up.
struct Scratch {
  Pixels disc;
  std::vector<double> gx, gy, px, py;
};
thread_local Scratch tScratch;

// The pixel columns (rows) whose centres lie within radius of c along one axis.
inline void kf_Span(double c, double radius, int& lo, int& hi) {
  lo = int(std::ceil(c - radius - 0.5));
  hi = int(std::floor(c + radius - 0.5));
}

// True when the pixels whose centres lie within radius of c, grown by margin pixels, lie
// in the image's window.
bool kf_DiscInside(const kcPelBuffer_const<unsigned char>& img, const kcVector<2>& c, double radius,
                   int margin) {
  if (!c.isFinite()) return false;
  int i0, i1, j0, j1;
  kf_Span(c.x(), radius, i0, i1);
  kf_Span(c.y(), radius, j0, j1);
  return i0 - margin >= img.offsetX() && i1 + margin < img.offsetX() + img.width() &&
         j0 - margin >= img.offsetY() && j1 + margin < img.offsetY() + img.height();
}

inline kcVector<2> kf_Normal(const kcVector<2>& e) { return {-e.y(), e.x()}; }

// Principal direction of a 2x2 tensor [[a, b], [b, c]] (unit vector).
inline kcVector<2> kf_Principal(double a, double b, double c) {
  const double t = 0.5 * std::atan2(2.0 * b, a - c);
  return {std::cos(t), std::sin(t)};
}

struct Start {
  kcVector<2> c, nA, nB;
  double m = 0, h = 0;
};

// The gradient-based start (see the header): vertex, edge normals, levels.
bool kf_Start(const kcPelBuffer_const<unsigned char>& img, const kc_XJunctionSeed& seed, double radius,
              Start& st) {
  Scratch& s = tScratch;
  kcVector<2> c = seed.position;
  kcVector<2> nA = kf_Normal(seed.edgeA.unit()), nB = kf_Normal(seed.edgeB.unit());
  const double r2 = radius * radius;
  for (int pass = 0; pass < kStartPasses; ++pass) {
    if (!kf_DiscInside(img, c, radius, 1)) return false;
    s.gx.clear();
    s.gy.clear();
    s.px.clear();
    s.py.clear();
    int i0, i1, j0, j1;
    kf_Span(c.x(), radius, i0, i1);
    kf_Span(c.y(), radius, j0, j1);
    double gmax2 = 0.0;
    const std::ptrdiff_t stride = img.rowUpdate();
    for (int j = j0; j <= j1; ++j) {
      const double dy = j + 0.5 - c.y();
      for (int i = i0; i <= i1; ++i) {
        const double dx = i + 0.5 - c.x();
        if (dx * dx + dy * dy > r2) continue;
        const unsigned char* p = img.pointToPel(i, j);
        // Sobel, scaled to grey levels per pixel.
        const double gx = ((p[1 - stride] + 2.0 * p[1] + p[1 + stride]) -
                           (p[-1 - stride] + 2.0 * p[-1] + p[-1 + stride])) * 0.125;
        const double gy = ((p[stride - 1] + 2.0 * p[stride] + p[stride + 1]) -
                           (p[-stride - 1] + 2.0 * p[-stride] + p[-stride + 1])) * 0.125;
        s.gx.push_back(gx);
        s.gy.push_back(gy);
        s.px.push_back(dx);
        s.py.push_back(dy);
        gmax2 = std::max(gmax2, gx * gx + gy * gy);
      }
    }
    const double thr2 = kStrongGradient * kStrongGradient * gmax2;
    // Vertex: minimise sum (g.(p - c'))^2 over the strong pixels (coordinates relative to c).
    double axx = 0, axy = 0, ayy = 0, bx = 0, by = 0;
    for (std::size_t k = 0; k < s.gx.size(); ++k) {
      const double gx = s.gx[k], gy = s.gy[k];
      if (gx * gx + gy * gy < thr2) continue;
      const double xx = gx * gx, xy = gx * gy, yy = gy * gy;
      axx += xx;
      axy += xy;
      ayy += yy;
      bx += xx * s.px[k] + xy * s.py[k];
      by += xy * s.px[k] + yy * s.py[k];
    }
    const double tr = axx + ayy, det = axx * ayy - axy * axy;
    if (!(tr > 0.0)) return false;
    const double disc = std::sqrt(std::max(0.25 * tr * tr - det, 0.0));
    const double lmax = 0.5 * tr + disc, lmin = 0.5 * tr - disc;
    if (lmin < kMinTensorRatio * lmax) return false;
    const kcVector<2> step((ayy * bx - axy * by) / det, (axx * by - axy * bx) / det);
    c += step;
    if ((c - seed.position).length() > kcXJunctionMaxShift * radius) return false;
    if (step.length() < kStartTolerance) break;
  }
  // Edge normals: each strong pixel sides with the normal its gradient is closer to; each
  // side's principal gradient direction is its new normal (twice, as the sides settle).
  double gmax2 = 0.0;
  for (std::size_t k = 0; k < s.gx.size(); ++k) gmax2 = std::max(gmax2, s.gx[k] * s.gx[k] + s.gy[k] * s.gy[k]);
  const double thr2 = kStrongGradient * kStrongGradient * gmax2;
  for (int pass = 0; pass < 2; ++pass) {
    double ta[3] = {0, 0, 0}, tb[3] = {0, 0, 0};
    for (std::size_t k = 0; k < s.gx.size(); ++k) {
      const double gx = s.gx[k], gy = s.gy[k];
      if (gx * gx + gy * gy < thr2) continue;
      const double pa = gx * nA.x() + gy * nA.y(), pb = gx * nB.x() + gy * nB.y();
      double* t = pa * pa >= pb * pb ? ta : tb;
      t[0] += gx * gx;
      t[1] += gx * gy;
      t[2] += gy * gy;
    }
    const double ea = ta[0] + ta[2], eb = tb[0] + tb[2];
    if (!(std::min(ea, eb) >= kMinEdgeEnergy * std::max(ea, eb)) || !(ea > 0.0)) return false;
    nA = kf_Principal(ta[0], ta[1], ta[2]);
    nB = kf_Principal(tb[0], tb[1], tb[2]);
  }
  if (std::fabs(nA.cross(nB)) < std::sin(kcXJunctionMinEdgeAngleDeg * std::numbers::pi / 180.0)) return false;
  // Levels: the means of the four sectors, away from both edges. An X-junction has equal
  // levels in opposite sectors and a contrast between the two pairs; an outer corner of the
  // board (one tile in a plain surround), a T or a flat patch has not.
  if (!kf_DiscInside(img, c, radius, 0)) return false;
  int i0, i1, j0, j1;
  kf_Span(c.x(), radius, i0, i1);
  kf_Span(c.y(), radius, j0, j1);
  for (double margin : {kLevelMargin, 0.5 * kLevelMargin}) {
    double sum[4] = {0, 0, 0, 0};
    int n[4] = {0, 0, 0, 0};
    for (int j = j0; j <= j1; ++j) {
      const double dy = j + 0.5 - c.y();
      const unsigned char* row = img.pointToPel(i0, j);
      for (int i = i0; i <= i1; ++i) {
        const double dx = i + 0.5 - c.x();
        if (dx * dx + dy * dy > r2) continue;
        const double da = nA.x() * dx + nA.y() * dy, db = nB.x() * dx + nB.y() * dy;
        if (std::fabs(da) < margin || std::fabs(db) < margin) continue;
        const int sector = (da > 0.0 ? 2 : 0) + (db > 0.0 ? 1 : 0);
        sum[sector] += row[i - i0];
        ++n[sector];
      }
    }
    if (*std::min_element(n, n + 4) < kMinLevelPixels) continue;
    double mean[4];
    for (int k = 0; k < 4; ++k) mean[k] = sum[k] / n[k];
    const double same = 0.5 * (mean[0] + mean[3]), other = 0.5 * (mean[1] + mean[2]);
    const double contrast = std::fabs(same - other);
    const double mismatch = std::max(std::fabs(mean[0] - mean[3]), std::fabs(mean[1] - mean[2]));
    if (contrast < kcXJunctionMinContrast || mismatch > kMaxSectorMismatch * contrast) return false;
    st.c = c;
    st.nA = nA;
    st.nB = nB;
    st.m = 0.5 * (same + other);
    st.h = 0.5 * (same - other);
    return true;
  }
  return false;
}

// Collects the disc's pixels round o.
void kf_CollectDisc(const kcPelBuffer_const<unsigned char>& img, const kcVector<2>& o, double radius,
                    Pixels& d) {
  d.clear();
  int i0, i1, j0, j1;
  kf_Span(o.x(), radius, i0, i1);
  kf_Span(o.y(), radius, j0, j1);
  const double r2 = radius * radius;
  for (int j = j0; j <= j1; ++j) {
    const double dy = j + 0.5 - o.y();
    const unsigned char* row = img.pointToPel(i0, j);
    for (int i = i0; i <= i1; ++i) {
      const double dx = i + 0.5 - o.x();
      if (dx * dx + dy * dy > r2) continue;
      d.x.push_back(dx);
      d.y.push_back(dy);
      d.v.push_back(row[i - i0]);
    }
  }
}

// Sum of squared residuals at parameters p; with H and g also J^T J and J^T r (lower
// triangle of H filled). `active` receives the number of uncensored pixels.

double kf_Pass(const Pixels& d, const Vec& p, double radius, Mat* H, Vec* g, int* active) {
  const kc_NormalTable& table = kf_NormalTable();
  const double ca = std::cos(p[kThA]), sa = std::sin(p[kThA]);
  const double cb = std::cos(p[kThB]), sb = std::sin(p[kThB]);
  const double invS = 1.0 / p[kS];
  kc_XJunctionRho q;
  q.set(ca * cb + sa * sb);
  const double dRhoA = -sa * cb + ca * sb, dRhoB = -dRhoA;  // d cos(A - B) / dA, dB
  const double m = p[kM], h = p[kH], gxR = p[kGx] / radius, gyR = p[kGy] / radius;
  const double invR = 1.0 / radius;
  double cost = 0.0;
  int n = 0;
  double hs[kParams * (kParams + 1) / 2] = {};
  double gs[kParams] = {};
  const std::size_t np = d.x.size();
  for (std::size_t k = 0; k < np; ++k) {
    const double x = d.x[k], y = d.y[k], v = d.v[k];
    const double ux = x - p[kCx], uy = y - p[kCy];
    const double a = (ca * ux + sa * uy) * invS, b = (cb * ux + sb * uy) * invS;
    const kc_XJunctionPattern pat = kf_XJunctionPattern(a, b, q, kFar, &table);
    const double P = pat.p;
    const double G = 1.0 + gxR * x + gyR * y;
    const double L = m + h * (2.0 * P - 1.0);
    // The illumination acts before the blur: blurring (G L) gives G blur(L) plus
    // s^2 grad G . grad blur(L), an apparent shift of the edges by s^2 grad log G.
    const double M = G * L + 2.0 * h * p[kS] * (pat.pa * (ca * gxR + sa * gyR) + pat.pb * (cb * gxR + sb * gyR));
    // Censored: a clipped pixel whose model lies beyond the clip says nothing more.
    if ((v >= 255.0 && M >= 255.0) || (v <= 0.0 && M <= 0.0)) continue;
    const double r = v - M;
    cost += r * r;
    ++n;
    if (!H) continue;
    const double dP = 2.0 * h * G;
    double J[kParams];
    J[kCx] = -dP * (pat.pa * ca + pat.pb * cb) * invS;
    J[kCy] = -dP * (pat.pa * sa + pat.pb * sb) * invS;
    J[kThA] = dP * (pat.pa * (-sa * ux + ca * uy) * invS + pat.pr * dRhoA);
    J[kThB] = dP * (pat.pb * (-sb * ux + cb * uy) * invS + pat.pr * dRhoB);
    J[kS] = -dP * (pat.pa * a + pat.pb * b) * invS;
    J[kM] = G;
    J[kH] = G * (2.0 * P - 1.0);
    J[kGx] = L * x * invR;
    J[kGy] = L * y * invR;
    int t = 0;
    for (int i = 0; i < kParams; ++i) {
      gs[i] += J[i] * r;
      for (int j = 0; j <= i; ++j) hs[t++] += J[i] * J[j];
    }
  }
  if (H) {
    int t = 0;
    for (int i = 0; i < kParams; ++i) {
      (*g)[i] = gs[i];
      for (int j = 0; j <= i; ++j) (*H)(i, j) = (*H)(j, i) = hs[t++];
    }
  }
  if (active) *active = n;
  return cost;
}

struct Solution {
  Vec p;
  Mat H;
  Vec g;
  double cost = 0;
  int active = 0, iterations = 0, params = kBaseParams;
  bool converged = false;
};

// Levenberg-Marquardt with Marquardt's diagonal scaling from sol.p over the first
// sol.params parameters (the others stay fixed). Every pass fills the whole normal matrix,
// so the last one also serves the test for the illumination gradient.
void kf_Solve(const Pixels& d, double radius, Solution& sol) {
  Vec trialG;
  Mat trialH;
  int trialN = 0;
  const int np = sol.params;
  sol.cost = kf_Pass(d, sol.p, radius, &sol.H, &sol.g, &sol.active);
  double lambda = 1e-3;
  sol.converged = false;
  for (int it = 0; it < kcXJunctionMaxIterations; ++it) {
    ++sol.iterations;
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kParams, kParams> A = sol.H.topLeftCorner(np, np);
    for (int i = 0; i < np; ++i) A(i, i) += lambda * A(i, i) + 1e-12;
    Vec step = Vec::Zero();
    step.head(np) = A.ldlt().solve(sol.g.head(np));
    if (!step.allFinite()) return;
    Vec trial = sol.p + step;
    trial[kS] = std::max(trial[kS], kMinSigma);
    const double cost = kf_Pass(d, trial, radius, &trialH, &trialG, &trialN);
    const bool small = std::hypot(step[kCx], step[kCy]) < kcXJunctionStepTolerance &&
                       std::fabs(step[kThA]) + std::fabs(step[kThB]) < kcXJunctionStepTolerance / radius;
    if (cost <= sol.cost) {
      sol.p = trial;
      sol.cost = cost;
      sol.H = trialH;
      sol.g = trialG;
      sol.active = trialN;
      lambda = std::max(lambda * 0.1, 1e-9);
      if (small) {
        sol.converged = true;
        return;
      }
    } else {
      lambda *= 10.0;
      // The cost cannot drop any more along ever shorter steps: a minimum.
      if (small || lambda > 1e8) {
        sol.converged = true;
        return;
      }
    }
  }
}

// Score (Lagrange multiplier) statistic of the illumination gradient at a solution without
// it: the cost decrease that freeing the gradient would bring, in units of the residual
// variance; about chi-square with 2 degrees of freedom when the lighting is even.
double kf_GradientScore(const Solution& sol) {
  const double var = sol.cost / std::max(sol.active - kBaseParams, 1);
  Eigen::LDLT<Mat> ldlt(sol.H);
  if (ldlt.info() != Eigen::Success || !(var > 0.0)) return 0.0;
  return sol.g.dot(ldlt.solve(sol.g)) / var;
}

}  // namespace

bool kf_FitXJunction(const kcPelBuffer_const<unsigned char>& image, const kc_XJunctionSeed& seed,
                     kc_XJunctionFit& fit) {
  if (!image.isBound() || !seed.position.isFinite() || !seed.edgeA.isFinite() || !seed.edgeB.isFinite() ||
      seed.edgeA.isNull() || seed.edgeB.isNull() || !(seed.radius >= kcXJunctionMinRadius))
    return false;
  const double radius = std::min(seed.radius, kcXJunctionMaxRadius);
  Start st;
  if (!kf_Start(image, seed, radius, st)) return false;

  Scratch& s = tScratch;
  kcVector<2> o = st.c;
  Solution sol;
  sol.p << 0.0, 0.0, std::atan2(st.nA.y(), st.nA.x()), std::atan2(st.nB.y(), st.nB.x()), kStartSigma, st.m, st.h,
      0.0, 0.0;
  bool recentred = false;
  if (!kf_DiscInside(image, o, radius, 0)) return false;
  kf_CollectDisc(image, o, radius, s.disc);
  for (;;) {
    kf_Solve(s.disc, radius, sol);
    if (!sol.converged || !sol.p.allFinite()) return false;
    const kcVector<2> shift(sol.p[kCx], sol.p[kCy]);
    if (shift.length() > kRecentre) {
      if (recentred) return false;
      recentred = true;
      // Recentre on the fitted vertex; the gradient's reference point moves with it.
      o += shift;
      sol.p[kCx] = sol.p[kCy] = 0.0;
      const double G = 1.0 + (sol.p[kGx] * shift.x() + sol.p[kGy] * shift.y()) / radius;
      if (!(G > 0.1)) return false;
      sol.p[kGx] /= G;
      sol.p[kGy] /= G;
      sol.p[kM] *= G;
      sol.p[kH] *= G;
      if (!kf_DiscInside(image, o, radius, 0)) return false;
      kf_CollectDisc(image, o, radius, s.disc);
      continue;
    }
    static const double thr = std::getenv("XJTHR") ? std::atof(std::getenv("XJTHR")) : kGradientScore;
    if (sol.params == kParams || kf_GradientScore(sol) <= thr) break;
    sol.params = kParams;
  }

  const kcVector<2> c = o + kcVector<2>(sol.p[kCx], sol.p[kCy]);
  const kcVector<2> nA(std::cos(sol.p[kThA]), std::sin(sol.p[kThA]));
  const kcVector<2> nB(std::cos(sol.p[kThB]), std::sin(sol.p[kThB]));
  const double contrast = 2.0 * std::fabs(sol.p[kH]);
  const int np = sol.params, dof = sol.active - np;
  if (dof <= 0) return false;
  const double rms = std::sqrt(sol.cost / sol.active);
  if (contrast < kcXJunctionMinContrast || rms > kcXJunctionMaxRmsToContrast * contrast) return false;
  if (std::fabs(nA.cross(nB)) < std::sin(kcXJunctionMinEdgeAngleDeg * std::numbers::pi / 180.0)) return false;
  if ((c - seed.position).length() > kcXJunctionMaxShift * radius) return false;
  if (!(sol.p[kS] > kMinSigma && sol.p[kS] < 0.5 * radius)) return false;

  // Covariance of the position: the position block of s_r^2 H^-1 over the fitted parameters.
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kParams, kParams> H = sol.H.topLeftCorner(np, np);
  Eigen::LDLT<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kParams, kParams>> ldlt(H);
  if (ldlt.info() != Eigen::Success) return false;
  Eigen::Matrix<double, Eigen::Dynamic, 2, 0, kParams, 2> e = Eigen::Matrix<double, Eigen::Dynamic, 2, 0, kParams, 2>::Zero(np, 2);
  e(0, 0) = e(1, 1) = 1.0;
  const Eigen::Matrix<double, Eigen::Dynamic, 2, 0, kParams, 2> col = ldlt.solve(e);
  const double var = sol.cost / dof;
  const double cxx = var * col(0, 0), cyy = var * col(1, 1), cxy = var * 0.5 * (col(0, 1) + col(1, 0));
  if (!(cxx > 0.0 && cyy > 0.0 && cxx * cyy - cxy * cxy > 0.0) || !std::isfinite(cxx + cyy + cxy)) return false;

  fit.position = c;
  fit.covXX = cxx;
  fit.covXY = cxy;
  fit.covYY = cyy;
  kcVector<2> ea(nA.y(), -nA.x()), eb(nB.y(), -nB.x());
  if (ea.dot(seed.edgeA) < 0.0) ea = -ea;
  if (eb.dot(seed.edgeB) < 0.0) eb = -eb;
  fit.edgeA = ea;
  fit.edgeB = eb;
  fit.levelDark = sol.p[kM] - 0.5 * contrast;
  fit.levelLight = sol.p[kM] + 0.5 * contrast;
  fit.blur = std::sqrt(std::max(sol.p[kS] * sol.p[kS] - 1.0 / 12.0, 0.0));
  fit.rms = rms;
  fit.iterations = sol.iterations;
  return true;
}
