// The blurred X-junction pattern and its derivatives in double precision with the library's
// erfc, for the Cramer-Rao bound and the model's exact pixels; and the quadrature constants
// that the fit's vector kernel shares.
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
  int n = 0;                        // quadrature nodes (0: rho is 0, Q vanishes)
  double sinT[kMaxNodes] = {};      // sin t_k
  double halfSec2[kMaxNodes] = {};  // 1 / (2 cos^2 t_k)
  double weight[kMaxNodes] = {};    // Gauss-Legendre weight * asin(rho) / 2 / (2 pi)

  // nodes = 0 picks the count from |rho|.
  void set(double r, int nodes = 0);
};

inline void kf_AccuratePhi(double x, double& cdf, double& pdf) {
  pdf = kInvSqrt2Pi * std::exp(-0.5 * x * x);
  cdf = 0.5 * std::erfc(-x * std::numbers::sqrt2 * 0.5);
}

// The pattern's value p, its derivatives by a, b and rho.
struct kc_XJunctionPattern {
  double p, pa, pb, pr;
};

inline kc_XJunctionPattern kf_XJunctionPattern(double a, double b, const kc_XJunctionRho& q) {
  double ca, da, cb, db;
  kf_AccuratePhi(a, ca, da);
  kf_AccuratePhi(b, cb, db);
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
  kf_AccuratePhi((b - q.rho * a) * q.invKappa, cbp, dbp);
  kf_AccuratePhi((a - q.rho * b) * q.invKappa, cap, dap);
  r.pa = da * (2.0 * cbp - 1.0);
  r.pb = db * (2.0 * cap - 1.0);
  r.pr = 2.0 * da * dbp * q.invKappa;
  return r;
}

}  // namespace xjunction_detail
