// The blurred X-junction pattern and its derivatives, shared by the fit (fast normal
// distribution from a table, accurate to about 5e-8) and the Cramer-Rao bound (library erfc).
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

// The standard normal distribution Phi(x) and density phi(x) from a table: cubic Hermite
// interpolation between nodes 1/16 apart (the derivatives phi and -x phi are known exactly),
// error below 5e-8; constant 0 or 1 (density 0) beyond +-kLimit.
struct kc_NormalTable {
  static constexpr double kLimit = 5.5;
  static constexpr double kInvStep = 16.0;
  static constexpr int kNodes = int(2 * kLimit * kInvStep) + 2;
  double cdf[kNodes], pdf[kNodes];
  kc_NormalTable();
  void lookup(double x, double& c, double& d) const {
    const double t = (x + kLimit) * kInvStep;
    if (!(t >= 0.0)) {  // also NaN
      c = d = 0.0;
      return;
    }
    const int i = int(t);
    if (i >= kNodes - 1) {
      c = 1.0;
      d = 0.0;
      return;
    }
    const double f = t - i, g = 1.0 - f, h = 1.0 / kInvStep;
    const double x0 = i * h - kLimit, x1 = x0 + h;
    const double c0 = cdf[i], c1 = cdf[i + 1], d0 = pdf[i], d1 = pdf[i + 1];
    // Hermite basis: h00 = g^2 (1 + 2f), h01 = f^2 (1 + 2g), h10 = f g^2, h11 = -f^2 g.
    const double h00 = g * g * (1.0 + 2.0 * f), h01 = f * f * (1.0 + 2.0 * g);
    const double h10 = f * g * g * h, h11 = -f * f * g * h;
    c = h00 * c0 + h01 * c1 + h10 * d0 + h11 * d1;
    d = h00 * d0 + h01 * d1 - h10 * x0 * d0 - h11 * x1 * d1;
  }
};
const kc_NormalTable& kf_NormalTable();

inline void kf_AccuratePhi(double x, double& cdf, double& pdf) {
  pdf = kInvSqrt2Pi * std::exp(-0.5 * x * x);
  cdf = 0.5 * std::erfc(-x * std::numbers::sqrt2 * 0.5);
}

// The pattern value and its partial derivatives at (a, b). Past |a| or |b| > far the
// pattern is a single edge (or constant) to within Phi(-far); the fit passes a finite `far`
// to skip the work there, the bound passes infinity.
// The value p, its derivatives by a, b and rho, and Phi, phi at a and at b.
struct kc_XJunctionPattern {
  double p, pa, pb, pr;
  double ca, da, cb, db;
};

// table: null for the accurate library functions.
inline kc_XJunctionPattern kf_XJunctionPattern(double a, double b, const kc_XJunctionRho& q, double far,
                                               const kc_NormalTable* table) {
  auto phi = [table](double x, double& c, double& d) {
    if (table)
      table->lookup(x, c, d);
    else
      kf_AccuratePhi(x, c, d);
  };
  kc_XJunctionPattern r;
  const bool farA = std::fabs(a) > far, farB = std::fabs(b) > far;
  if (farA || farB) {
    // One edge at most: P = Phi(+-other); the cross terms carry phi(far).
    if (farA) {
      r.ca = a > 0.0 ? 1.0 : 0.0;
      r.da = 0.0;
    } else {
      phi(a, r.ca, r.da);
    }
    if (farB) {
      r.cb = b > 0.0 ? 1.0 : 0.0;
      r.db = 0.0;
    } else {
      phi(b, r.cb, r.db);
    }
    r.p = r.ca * r.cb + (1.0 - r.ca) * (1.0 - r.cb);
    r.pa = r.da * (2.0 * r.cb - 1.0);
    r.pb = r.db * (2.0 * r.ca - 1.0);
    r.pr = 0.0;
    return r;
  }
  phi(a, r.ca, r.da);
  phi(b, r.cb, r.db);
  const double ca = r.ca, da = r.da, cb = r.cb, db = r.db;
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
