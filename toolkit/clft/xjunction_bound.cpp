// The X-junction pattern's quadrature constants and the Cramer-Rao bound of the vertex.
#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <string>

#include "toolkit/clft/xjunction.h"
#include "toolkit/clft/xjunction_model.h"
#include "toolkit/std/exception.h"

namespace xjunction_detail {

namespace {

// Gauss-Legendre nodes and weights on [-1, 1] for 1 to kMaxNodes points (Newton on the
// Legendre recurrence; built once, read-only afterwards).
struct GaussLegendre {
  // Row n holds the n-point rule in its first n entries; row 0 stays zero.
  std::array<std::array<double, kMaxNodes>, kMaxNodes + 1> x{}, w{};
  GaussLegendre() {
    for (int n = 1; n <= kMaxNodes; ++n)
      for (int i = 0; i < n; ++i) {
        // Starting guess for the i-th root of P_n; pp keeps P_n' at the last iterate so the weight
        // below can use it.
        double z = std::cos(std::numbers::pi * (i + 0.75) / (n + 0.5)), pp = 1.0;
        for (int it = 0; it < 100; ++it) {
          double p1 = 1.0, p2 = 0.0;
          // Three-term Legendre recurrence: after the loop p1 = P_n(z) and p2 = P_{n-1}(z).
          for (int j = 1; j <= n; ++j) {
            const double p3 = p2;
            p2 = p1;
            p1 = ((2.0 * j - 1.0) * z * p2 - (j - 1.0) * p3) / j;
          }
          pp = n * (z * p1 - p2) / (z * z - 1.0);
          const double dz = p1 / pp;
          z -= dz;
          if (std::fabs(dz) < 1e-15) break;
        }
        x[n][i] = z;
        // Weight 2 / ((1 - z^2) P_n'(z)^2), using pp from the final Newton step.
        w[n][i] = 2.0 / ((1.0 - z * z) * pp * pp);
      }
  }
};

const GaussLegendre& kf_GaussLegendre() {
  // Function-local static, so the table is built once on first use; C++ initializes it
  // thread-safely.
  static const GaussLegendre table;
  return table;
}

}  // namespace

void kc_XJunctionRho::set(double r, int nodes) {
  rho = r;
  // The 1e-12 floor keeps kappa at least 1e-6 as |r| reaches 1, so invKappa stays finite.
  kappa = std::sqrt(std::max(1.0 - r * r, 1e-12));
  invKappa = 1.0 / kappa;
  const double ar = std::fabs(r);
  if (nodes <= 0) {
    // Node counts measured against a converged quadrature: the error of P stays below
    // about 1e-7 over the whole (a, b) plane.
    nodes = ar < 1e-9   ? 0
            : ar <= 0.1 ? 2
            : ar <= 0.3 ? 3
            : ar <= 0.5 ? 4
            : ar <= 0.7 ? 6
            : ar <= 0.8 ? 7
                        : kMaxNodes;
  }
  n = std::min(nodes, kMaxNodes);
  // With n = 0 the node arrays are left as they were; kf_XJunctionPattern then takes its q.n == 0
  // branch.
  if (n == 0) return;
  const GaussLegendre& gl = kf_GaussLegendre();
  // Maps node x in [-1, 1] to t = half (x + 1) in [0, asin r]. For r = 0.5, asin r = pi/6 and half
  // = pi/12, so node x = 0 lands at t = pi/12.
  const double half = 0.5 * std::asin(std::clamp(r, -1.0, 1.0));
  for (int k = 0; k < n; ++k) {
    const double t = half * (gl.x[n][k] + 1.0), c = std::cos(t);
    sinT[k] = std::sin(t);
    halfSec2[k] = 0.5 / (c * c);
    // Folds in the interval's Jacobian (half) and the 1/(2 pi) of the bivariate density; for
    // negative r, half and every weight are negative, so Q takes rho's sign.
    weight[k] = gl.w[n][k] * half / (2.0 * std::numbers::pi);
  }
}

}  // namespace xjunction_detail

// Square root of the trace of the 2x2 position covariance.
double kc_XJunctionBound::rms() const { return std::sqrt(covXX + covYY); }

namespace {

using namespace xjunction_detail;

void kf_CheckModel(const kc_XJunctionModel& model, const char* who) {
  // Written as a negated range test so that a NaN blur is rejected as well.
  if (!(model.blur >= 0.3 && model.blur <= 20.0))
    throw kcBadArgument(std::string(who) + ": the blur must lie in [0.3, 20] px");
  // The cross product of the unit directions is the sine of the angle between the edges.
  if (std::fabs(model.edgeA.unit().cross(model.edgeB.unit())) < 1e-3 || !model.position.isFinite())
    throw kcBadArgument(std::string(who) + ": the edges are parallel or the model is not finite");
}

// The model's geometry in the form the pattern wants.
struct Geometry {
  kcVector<2> na, nb, ta, tb;  // normals and their derivatives by angle
  kc_XJunctionRho q;
  int nq = 0;  // quadrature nodes per pixel axis
  explicit Geometry(const kc_XJunctionModel& model) {
    const kcVector<2> ea = model.edgeA.unit(), eb = model.edgeB.unit();
    // Normals are the edge directions turned by +90 degrees; ta and tb turn the normals by another
    // +90 degrees.
    na = kcVector<2>(-ea.y(), ea.x());
    nb = kcVector<2>(-eb.y(), eb.x());
    ta = kcVector<2>(-na.y(), na.x());
    tb = kcVector<2>(-nb.y(), nb.x());
    // The full node count is used here instead of the count chosen from |rho|.
    q.set(na.dot(nb), kMaxNodes);
    // The blurred pattern's finest scale is the blur sigma.
    nq = std::clamp(int(std::ceil(5.0 / model.blur)) + 2, 6, kMaxNodes);
  }
};

}  // namespace

double kf_XJunctionPixel(const kc_XJunctionModel& model, int i, int j) {
  kf_CheckModel(model, "kf_XJunctionPixel");
  const Geometry geo(model);
  const GaussLegendre& gl = kf_GaussLegendre();
  const int nq = geo.nq;
  double p = 0.0;
  for (int ky = 0; ky < nq; ++ky)
    for (int kx = 0; kx < nq; ++kx) {
      const kcVector<2> u =
          kcVector<2>(i + 0.5 + 0.5 * gl.x[nq][kx], j + 0.5 + 0.5 * gl.x[nq][ky]) - model.position;
      // 0.25 is the Jacobian from [-1, 1]^2 onto the unit pixel [i, i+1] x [j, j+1].
      p += 0.25 * gl.w[nq][kx] * gl.w[nq][ky] *
           kf_XJunctionPattern(geo.na.dot(u) / model.blur, geo.nb.dot(u) / model.blur, geo.q).p;
    }
  // P = 1 gives levelDark and P = 0 gives levelLight.
  return model.levelLight - (model.levelLight - model.levelDark) * p;
}

kc_XJunctionBound kf_XJunctionBound(const kc_XJunctionModel& model, double noiseSigma, double radius) {
  kf_CheckModel(model, "kf_XJunctionBound");
  if (!(radius >= kcXJunctionMinRadius && radius <= kcXJunctionMaxRadius))
    throw kcBadArgument("kf_XJunctionBound: the radius lies outside the fit's range");
  if (!(noiseSigma > 0.0 && std::isfinite(noiseSigma)))
    throw kcBadArgument("kf_XJunctionBound: the noise sigma must be positive");
  const Geometry geo(model);
  const kcVector<2> na = geo.na, nb = geo.nb, ta = geo.ta, tb = geo.tb;
  // rho = nA.nB, so dRho/dAngleA = tA.nB and dRho/dAngleB = nA.tB.
  const double dRhoDA = ta.dot(nb), dRhoDB = na.dot(tb);
  const GaussLegendre& gl = kf_GaussLegendre();
  const int nq = geo.nq;
  const double s = model.blur, dl = model.levelLight - model.levelDark;

  // Parameters: c (2), the two normal angles, blur, dark level, light level.
  Eigen::Matrix<double, 7, 7> fisher = Eigen::Matrix<double, 7, 7>::Zero();
  const kcVector<2> c = model.position;
  // The box reaches one pixel past the radius; the test below keeps only pixels whose centres lie
  // inside the disc.
  const int i0 = int(std::floor(c.x() - radius - 1.0)), i1 = int(std::ceil(c.x() + radius + 1.0));
  const int j0 = int(std::floor(c.y() - radius - 1.0)), j1 = int(std::ceil(c.y() + radius + 1.0));
  for (int j = j0; j <= j1; ++j)
    for (int i = i0; i <= i1; ++i) {
      const kcVector<2> centre(i + 0.5, j + 0.5);
      if ((centre - c).lengthSq() > radius * radius) continue;
      Eigen::Matrix<double, 7, 1> g = Eigen::Matrix<double, 7, 1>::Zero();
      for (int ky = 0; ky < nq; ++ky)
        for (int kx = 0; kx < nq; ++kx) {
          const double w = 0.25 * gl.w[nq][kx] * gl.w[nq][ky];
          const kcVector<2> u = centre + kcVector<2>(0.5 * gl.x[nq][kx], 0.5 * gl.x[nq][ky]) - c;
          const double a = na.dot(u) / s, b = nb.dot(u) / s;
          const kc_XJunctionPattern p = kf_XJunctionPattern(a, b, geo.q);
          // P = 1 where nA.u and nB.u share their sign, the model's dark region: the grey
          // value is light - dl * P.
          const double dv = -dl;
          // u = x - c, so da/dc = -nA / s, and likewise for b.
          g[0] += w * dv * (p.pa * -na.x() + p.pb * -nb.x()) / s;
          g[1] += w * dv * (p.pa * -na.y() + p.pb * -nb.y()) / s;
          g[2] += w * dv * (p.pa * ta.dot(u) / s + p.pr * dRhoDA);
          g[3] += w * dv * (p.pb * tb.dot(u) / s + p.pr * dRhoDB);
          // a = nA.u / s, so da/ds = -a / s.
          g[4] += w * dv * -(p.pa * a + p.pb * b) / s;
          g[5] += w * p.p;          // d/d dark
          g[6] += w * (1.0 - p.p);  // d/d light
        }
      fisher.selfadjointView<Eigen::Lower>().rankUpdate(g);
    }
  fisher = fisher.selfadjointView<Eigen::Lower>();
  // Under Gaussian noise, the Fisher information is the sum of g g^T divided by sigma^2.
  fisher /= noiseSigma * noiseSigma;
  Eigen::LDLT<Eigen::Matrix<double, 7, 7>> ldlt(fisher);
  Eigen::Matrix<double, 7, 2> e = Eigen::Matrix<double, 7, 2>::Zero();
  e(0, 0) = e(1, 1) = 1.0;
  // The first two columns of the inverse Fisher matrix give the position block of the bound, with
  // the five other parameters treated as unknown.
  const Eigen::Matrix<double, 7, 2> col = ldlt.solve(e);
  kc_XJunctionBound r;
  r.covXX = col(0, 0);
  // Averages the two off-diagonal entries so the result is exactly symmetric.
  r.covXY = 0.5 * (col(0, 1) + col(1, 0));
  r.covYY = col(1, 1);
  // LDLT does not report singularity itself; non-positive variances or a non-finite covariance are
  // the sign of it.
  if (!(r.covXX > 0.0 && r.covYY > 0.0 && std::isfinite(r.covXY)))
    throw kcMathError("kf_XJunctionBound: the Fisher information is singular");
  return r;
}
