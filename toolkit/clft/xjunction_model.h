// The blurred X-junction pattern and its derivatives, shared by the fit (fast normal
// distribution, accurate to about 1e-7) and the Cramer-Rao bound (library erfc).
//
// With a = nA.u / s, b = nB.u / s and rho = nA.nB (see xjunction.h):
//   P      = Phi(a) Phi(b) + Phi(-a) Phi(-b) + 2 Q,  Q = integral_0^rho phi2(a, b; r) dr
//   dP/da  = phi(a) (2 Phi(b') - 1),   b' = (b - rho a) / kappa,  kappa = sqrt(1 - rho^2)
//   dP/db  = phi(b) (2 Phi(a') - 1),   a' = (a - rho b) / kappa
//   dP/drho = 2 phi2(a, b; rho) = 2 phi(a) phi(b') / kappa
// Q is taken over r = sin t, t in [0, asin rho], where the integrand
// exp(-(a^2 - 2 a b sin t + b^2) / (2 cos^2 t)) / (2 pi) is smooth; Gauss-Legendre with the
// node count of kc_XJunctionRho keeps the error of P below about 1e-7 for |rho| <= 0.97.
#pragma once

#include <cmath>
#include <numbers>

namespace xjunction_detail {

inline constexpr int kMaxNodes = 10;
inline constexpr double kInvSqrt2Pi = 0.39894228040143267794;

// Per-rho constants of the quadrature and the derivative formulas.
struct kc_XJunctionRho {
  double rho = 0.0, kappa = 1.0, invKappa = 1.0;
  int n = 0;                   // quadrature nodes (0: rho is 0, Q vanishes)
  double sinT[kMaxNodes] = {};  // sin t_k
  double halfSec2[kMaxNodes] = {};  // 1 / (2 cos^2 t_k)
  double weight[kMaxNodes] = {};    // Gauss-Legendre weight * asin(rho) / 2 / (2 pi)

  // nodes = 0 picks the count from |rho|.
  void set(double r, int nodes = 0);
};

// The standard normal distribution Phi(x) and density phi(x) with one exponential
// (Abramowitz-Stegun 7.1.26 for erfc, absolute error below 1e-7).
inline void kf_FastPhi(double x, double& cdf, double& pdf) {
  const double ax = std::fabs(x);
  const double e = std::exp(-0.5 * x * x);
  pdf = kInvSqrt2Pi * e;
  const double t = 1.0 / (1.0 + 0.2316419394957 * ax);  // p / sqrt(2) of 7.1.26
  const double poly =
      t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  const double tail = 0.5 * poly * e;  // Phi(-|x|)
  cdf = x >= 0.0 ? 1.0 - tail : tail;
}

inline void kf_AccuratePhi(double x, double& cdf, double& pdf) {
  pdf = kInvSqrt2Pi * std::exp(-0.5 * x * x);
  cdf = 0.5 * std::erfc(-x * std::numbers::sqrt2 * 0.5);
}

// The pattern value and its partial derivatives at (a, b). Past |a| or |b| > far the
// pattern is a single edge (or constant) to within Phi(-far); the fit passes a finite `far`
// to skip the work there, the bound passes infinity.
struct kc_XJunctionPattern {
  double p, pa, pb, pr;
};

template <bool Accurate>
inline kc_XJunctionPattern kf_XJunctionPattern(double a, double b, const kc_XJunctionRho& q, double far) {
  auto phi = [](double x, double& c, double& d) {
    if constexpr (Accurate)
      kf_AccuratePhi(x, c, d);
    else
      kf_FastPhi(x, c, d);
  };
  const bool farA = std::fabs(a) > far, farB = std::fabs(b) > far;
  if (farA && farB) return {(a > 0.0) == (b > 0.0) ? 1.0 : 0.0, 0.0, 0.0, 0.0};
  if (farA || farB) {
    // One edge only: P = Phi(+-other); the cross terms carry phi(far).
    const double o = farA ? b : a, s = (farA ? a : b) > 0.0 ? 1.0 : -1.0;
    double c, d;
    phi(o, c, d);
    const double p = s > 0.0 ? c : 1.0 - c;
    return farA ? kc_XJunctionPattern{p, 0.0, s * d, 0.0} : kc_XJunctionPattern{p, s * d, 0.0, 0.0};
  }
  double ca, da, cb, db;
  phi(a, ca, da);
  phi(b, cb, db);
  kc_XJunctionPattern r;
  r.p = ca * cb + (1.0 - ca) * (1.0 - cb);
  if (q.n == 0) {
    r.pa = da * (2.0 * cb - 1.0);
    r.pb = db * (2.0 * ca - 1.0);
    r.pr = 2.0 * da * db;
    return r;
  }
  const double s2 = a * a + b * b, ab2 = 2.0 * a * b;
  double sum = 0.0;
  for (int k = 0; k < q.n; ++k) sum += q.weight[k] * std::exp(-(s2 - ab2 * q.sinT[k]) * q.halfSec2[k]);
  r.p += 2.0 * sum;
  double cbp, dbp, cap, dap;
  phi((b - q.rho * a) * q.invKappa, cbp, dbp);
  phi((a - q.rho * b) * q.invKappa, cap, dap);
  r.pa = da * (2.0 * cbp - 1.0);
  r.pb = db * (2.0 * cap - 1.0);
  r.pr = 2.0 * da * dbp * q.invKappa;
  return r;
}

}  // namespace xjunction_detail
