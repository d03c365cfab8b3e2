#include "toolkit/std/xformcalib2.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "toolkit/std/archive.h"

namespace {
// A view's points must spread in two directions: the smaller eigenvalue of their
// second-moment matrix over the larger one. Below this the points lie on a line to about
// 0.1 % of their extent and the homography across the line is noise. Raise it to refuse
// thinner point sets.
constexpr double kMinSpreadRatio = 1e-6;
// The direct linear solution is unique when the second-smallest eigenvalue of A^T A stands
// clear of the largest; below this ratio the points do not pin down a homography (e.g. 3 of
// 4 points collinear).
constexpr double kMinDltGap = 1e-12;
// A fitted homography whose determinant (in normalised coordinates, where a good one is of
// order 1) falls below this is singular.
constexpr double kMinHomographyDet = 1e-9;
// Levenberg-Marquardt: iteration cap, the relative cost decrease that ends the iteration,
// and the damping limits (a damping above the largest means no step reduces the cost).
constexpr int kMaxIterations = 200;
constexpr double kStopDecrease = 1e-14;
constexpr double kStartDamping = 1e-3, kMaxDamping = 1e12;
// The distortion must stay monotone this far beyond the largest radius of the data, so
// that mapping points just outside the fitted points does not meet the fold.
constexpr double kMonotoneMargin = 1.25;
// Newton on the radius when undistorting: iteration cap and relative step tolerance.
constexpr int kMaxNewton = 60;
constexpr double kNewtonTol = 1e-15;

using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;

struct ViewData {
  std::vector<kcVector<2>> w;  // normalised plate points
  std::vector<kcVector<2>> u;  // normalised image points
  kcVector<2> mean;            // plate normalisation: w = (q - mean) / scale
  double scale = 1.0;
};

bool finite(const kcVector<2>& p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }

// Smaller over larger eigenvalue of the points' second-moment matrix about their centroid.
double spreadRatio(const std::vector<kcVector<2>>& pts) {
  kcVector<2> m;
  for (const auto& p : pts) m += p;
  m /= double(pts.size());
  double sxx = 0, sxy = 0, syy = 0;
  for (const auto& p : pts) {
    const kcVector<2> d = p - m;
    sxx += d.x() * d.x();
    sxy += d.x() * d.y();
    syy += d.y() * d.y();
  }
  const double tr = sxx + syy, det = sxx * syy - sxy * sxy;
  const double disc = std::sqrt(std::max(0.0, tr * tr / 4 - det));
  const double hi = tr / 2 + disc, lo = tr / 2 - disc;
  return hi > 0 ? std::max(lo, 0.0) / hi : 0.0;
}

// The homography w -> u in normalised coordinates by the direct linear method, scaled so
// that h[8] == 1. False when the points do not determine one.
bool directLinear(const ViewData& v, double h[9]) {
  Eigen::Matrix<double, 9, 9> ata = Eigen::Matrix<double, 9, 9>::Zero();
  for (std::size_t i = 0; i < v.w.size(); ++i) {
    const double x = v.w[i].x(), y = v.w[i].y(), u = v.u[i].x(), vv = v.u[i].y();
    Eigen::Matrix<double, 9, 1> r1, r2;
    r1 << x, y, 1, 0, 0, 0, -u * x, -u * y, -u;
    r2 << 0, 0, 0, x, y, 1, -vv * x, -vv * y, -vv;
    ata.noalias() += r1 * r1.transpose();
    ata.noalias() += r2 * r2.transpose();
  }
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>> es(ata);
  if (es.info() != Eigen::Success) return false;
  const auto& ev = es.eigenvalues();  // ascending
  if (!(ev(8) > 0) || ev(1) <= kMinDltGap * ev(8)) return false;
  const auto sol = es.eigenvectors().col(0);
  if (!(std::fabs(sol(8)) > 1e-12 * sol.norm())) return false;
  for (int k = 0; k < 9; ++k) h[k] = sol(k) / sol(8);
  return true;
}

double det3(const double h[9]) {
  return h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) +
         h[2] * (h[3] * h[7] - h[4] * h[6]);
}

// The parameters: 8 per view (h[0..7], h[8] = 1), then k1, k2 for the radial model.
class Problem {
 public:
  Problem(const std::vector<ViewData>& views, bool radial) : views_(views), radial_(radial) {
    n_ = 8 * int(views.size()) + (radial ? 2 : 0);
  }
  int size() const { return n_; }

  // Sum of squared residuals; false when a point falls on or beyond the horizon.
  bool cost(const Vec& x, double& c) const {
    c = 0.0;
    for (std::size_t v = 0; v < views_.size(); ++v) {
      const double* h = x.data() + 8 * v;
      for (std::size_t i = 0; i < views_[v].w.size(); ++i) {
        kcVector<2> r;
        if (!residual(h, x, views_[v].w[i], views_[v].u[i], r, nullptr)) return false;
        c += r.lengthSq();
      }
    }
    return std::isfinite(c);
  }

  // Normal equations J^T J and J^T r, accumulated point by point (each point touches its
  // view's 8 parameters and the 2 shared ones).
  bool normal(const Vec& x, Mat& jtj, Vec& jtr) const {
    jtj.setZero(n_, n_);
    jtr.setZero(n_);
    const int nk = radial_ ? 2 : 0;
    int idx[10];
    double jac[2][10];
    for (std::size_t v = 0; v < views_.size(); ++v) {
      const double* h = x.data() + 8 * v;
      for (int k = 0; k < 8; ++k) idx[k] = int(8 * v) + k;
      for (int k = 0; k < nk; ++k) idx[8 + k] = n_ - 2 + k;
      const int m = 8 + nk;
      for (std::size_t i = 0; i < views_[v].w.size(); ++i) {
        kcVector<2> r;
        if (!residual(h, x, views_[v].w[i], views_[v].u[i], r, jac)) return false;
        for (int row = 0; row < 2; ++row) {
          const double ri = row == 0 ? r.x() : r.y();
          for (int a = 0; a < m; ++a) {
            jtr(idx[a]) += jac[row][a] * ri;
            for (int b = 0; b < m; ++b) jtj(idx[a], idx[b]) += jac[row][a] * jac[row][b];
          }
        }
      }
    }
    return jtj.allFinite() && jtr.allFinite();
  }

 private:
  // Residual model(w) - u, and its derivatives by h[0..7] (and k1, k2).
  bool residual(const double* h, const Vec& x, const kcVector<2>& w, const kcVector<2>& u, kcVector<2>& r,
                double (*jac)[10]) const {
    const double a = h[0] * w.x() + h[1] * w.y() + h[2];
    const double b = h[3] * w.x() + h[4] * w.y() + h[5];
    const double c = h[6] * w.x() + h[7] * w.y() + 1.0;
    if (!(c > 0.0)) return false;
    const double px = a / c, py = b / c;
    double k1 = 0.0, k2 = 0.0;
    if (radial_) {
      k1 = x(n_ - 2);
      k2 = x(n_ - 1);
    }
    const double rho = px * px + py * py;
    const double f = 1.0 + k1 * rho + k2 * rho * rho;
    r = kcVector<2>(px * f - u.x(), py * f - u.y());
    if (!jac) return true;
    // dD/dp = f I + 2 (k1 + 2 k2 rho) p p^T; dp/dh as for a plain homography.
    const double g = 2.0 * (k1 + 2.0 * k2 * rho);
    const double d00 = f + g * px * px, d01 = g * px * py, d11 = f + g * py * py;
    const double dp[8][2] = {{w.x() / c, 0},
                             {w.y() / c, 0},
                             {1 / c, 0},
                             {0, w.x() / c},
                             {0, w.y() / c},
                             {0, 1 / c},
                             {-px * w.x() / c, -py * w.x() / c},
                             {-px * w.y() / c, -py * w.y() / c}};
    for (int k = 0; k < 8; ++k) {
      jac[0][k] = d00 * dp[k][0] + d01 * dp[k][1];
      jac[1][k] = d01 * dp[k][0] + d11 * dp[k][1];
    }
    if (radial_) {
      jac[0][8] = px * rho;
      jac[1][8] = py * rho;
      jac[0][9] = px * rho * rho;
      jac[1][9] = py * rho * rho;
    }
    return true;
  }

  const std::vector<ViewData>& views_;
  bool radial_;
  int n_ = 0;
};

// Levenberg-Marquardt with Marquardt's diagonal scaling. False when no finite start.
bool levenbergMarquardt(const Problem& p, Vec& x) {
  double cost;
  if (!p.cost(x, cost)) return false;
  double lambda = kStartDamping;
  Mat jtj;
  Vec jtr;
  for (int it = 0; it < kMaxIterations; ++it) {
    if (!p.normal(x, jtj, jtr)) return false;
    bool improved = false;
    while (lambda <= kMaxDamping) {
      Mat a = jtj;
      for (int k = 0; k < p.size(); ++k) a(k, k) += lambda * std::max(jtj(k, k), 1e-12);
      const Vec step = a.ldlt().solve(-jtr);
      double c2;
      const Vec x2 = x + step;
      if (step.allFinite() && p.cost(x2, c2) && c2 < cost) {
        const double decrease = (cost - c2) / std::max(cost, 1e-300);
        x = x2;
        cost = c2;
        lambda = std::max(lambda * 0.1, 1e-12);
        improved = true;
        if (decrease < kStopDecrease) return true;
        break;
      }
      lambda *= 10.0;
    }
    if (!improved) return true;  // at a minimum to machine precision
  }
  return true;
}

kcXform<2> scaleShift(double s, const kcVector<2>& t) { return kcXform<2>(kcMatrix<2>(s, 0, 0, s), t); }

}  // namespace

// ---------------------------------------------------------------------------------------
// kc2XformCalib2

const kc_Instantiator kc2XformCalib2::sExemplar("kc2XformCalib2", typeid(kc2XformCalib2),
                                                &kc2XformCalib2::make);

kc2XformCalib2::~kc2XformCalib2() = default;

void kc2XformCalib2::init(const std::vector<std::vector<kcPair<kcVector<2>>>>& views,
                          std::vector<double>& residualsA, std::vector<double>& residualsB,
                          int distortionModel) {
  if (distortionModel != eHomography && distortionModel != eHomographyRadial)
    throw kcBadArgument("distortion model " + std::to_string(distortionModel) + " is neither 1 nor 5");
  mutating();
  model_ = distortionModel;
  valid_ = false;
  in_ = out_ = kcXform<2>();
  std::fill(h_, h_ + 9, 0.0);
  h_[0] = h_[4] = h_[8] = 1.0;
  k1_ = k2_ = 0.0;
  centre_ = kcVector<2>();
  radius_ = 1.0;
  const double inf = std::numeric_limits<double>::infinity();
  residualsA.assign(views.size(), inf);
  residualsB.assign(views.size(), inf);
  const bool radial = distortionModel == eHomographyRadial;

  // Normalisation and the checks that need no fit.
  if (views.empty()) return;
  std::size_t total = 0;
  double l = inf, r = -inf, t = inf, b = -inf;
  for (const auto& view : views) {
    if (view.size() < 4) return;
    total += view.size();
    for (const auto& pr : view) {
      if (!finite(pr.first) || !finite(pr.second)) return;
      l = std::min(l, pr.first.x());
      r = std::max(r, pr.first.x());
      t = std::min(t, pr.first.y());
      b = std::max(b, pr.first.y());
    }
  }
  if (radial && total < 6) return;
  const kcVector<2> centre(0.5 * (l + r), 0.5 * (t + b));
  const double radius = 0.5 * std::hypot(r - l, b - t);
  if (!(radius > 0) || !std::isfinite(radius)) return;

  std::vector<ViewData> data(views.size());
  for (std::size_t v = 0; v < views.size(); ++v) {
    ViewData& d = data[v];
    std::vector<kcVector<2>> plate, image;
    for (const auto& pr : views[v]) {
      image.push_back(pr.first);
      plate.push_back(pr.second);
      d.mean += pr.second;
    }
    if (spreadRatio(plate) < kMinSpreadRatio || spreadRatio(image) < kMinSpreadRatio) return;
    d.mean /= double(plate.size());
    double sq = 0.0;
    for (const auto& q : plate) sq += (q - d.mean).lengthSq();
    d.scale = std::sqrt(sq / double(plate.size()));
    if (!(d.scale > 0)) return;
    for (std::size_t i = 0; i < plate.size(); ++i) {
      d.w.push_back((plate[i] - d.mean) / d.scale);
      d.u.push_back((image[i] - centre) / radius);
    }
  }

  // Start: each view's direct linear homography, no distortion.
  const Problem problem(data, radial);
  Vec x = Vec::Zero(problem.size());
  for (std::size_t v = 0; v < data.size(); ++v) {
    double h[9];
    if (!directLinear(data[v], h)) return;
    for (int k = 0; k < 8; ++k) x(8 * v + k) = h[k];
  }
  if (!levenbergMarquardt(problem, x) || !x.allFinite()) return;

  for (std::size_t v = 0; v < data.size(); ++v) {
    double h[9];
    for (int k = 0; k < 8; ++k) h[k] = x(8 * v + k);
    h[8] = 1.0;
    if (std::fabs(det3(h)) < kMinHomographyDet) return;
  }
  if (radial) {
    k1_ = x(problem.size() - 2);
    k2_ = x(problem.size() - 1);
    // The largest undistorted radius of the data, and the monotonicity of the distortion
    // up to a margin beyond it.
    double rmax = 0.0;
    for (const auto& d : data)
      for (const auto& u : d.u) rmax = std::max(rmax, u.length());
    const double rlim = kMonotoneMargin * rmax;
    for (int s = 0; s <= 64; ++s) {
      const double rr = rlim * s / 64.0, r2 = rr * rr;
      if (!(1.0 + 3.0 * k1_ * r2 + 5.0 * k2_ * r2 * r2 > 0.0)) {
        k1_ = k2_ = 0.0;
        return;
      }
    }
  }
  for (int k = 0; k < 8; ++k) h_[k] = x(k);
  h_[8] = 1.0;
  in_ = scaleShift(1.0 / data[0].scale, data[0].mean * (-1.0 / data[0].scale));
  out_ = scaleShift(radius, centre);
  centre_ = centre;
  radius_ = radius;
  valid_ = true;

  // Residuals in plate units through each view's own inverse.
  for (std::size_t v = 0; v < views.size(); ++v) {
    kc2XformCalib2 view = *this;
    for (int k = 0; k < 8; ++k) view.h_[k] = x(8 * v + k);
    view.in_ = scaleShift(1.0 / data[v].scale, data[v].mean * (-1.0 / data[v].scale));
    double sum = 0.0, worst = 0.0;
    for (const auto& pr : views[v]) {
      double d;
      try {
        d = (view.invertPoint(pr.first) - pr.second).length();
      } catch (const kcMathError&) {
        d = inf;
      }
      sum += d * d;
      worst = std::max(worst, d);
    }
    residualsA[v] = std::sqrt(sum / double(views[v].size()));
    residualsB[v] = worst;
  }
}

kcVector<2> kc2XformCalib2::mapPoint(const kcVector<2>& q) const {
  if (!valid_) throw kcMathError("the plate transform was not fitted");
  const kcVector<2> w = in_.mapPoint(q);
  const double a = h_[0] * w.x() + h_[1] * w.y() + h_[2];
  const double b = h_[3] * w.x() + h_[4] * w.y() + h_[5];
  const double c = h_[6] * w.x() + h_[7] * w.y() + h_[8];
  if (c == 0.0) throw kcMathError("the point lies on the horizon of the plate");
  const kcVector<2> p(a / c, b / c);
  const double rho = p.lengthSq();
  const kcVector<2> out = out_.mapPoint(p * (1.0 + k1_ * rho + k2_ * rho * rho));
  if (!finite(out)) throw kcMathError("the point maps beyond the range of the transform");
  return out;
}

kcVector<2> kc2XformCalib2::invertPoint(const kcVector<2>& p) const {
  if (!valid_) throw kcMathError("the plate transform was not fitted");
  if (out_.isSingular()) throw kcMathError("singular output map");
  kcVector<2> d = out_.inverse().mapPoint(p);
  if (!finite(d)) throw kcMathError("the point is not finite");
  const double rd = d.length();
  if (rd > 0.0 && (k1_ != 0.0 || k2_ != 0.0)) {
    // Solve r (1 + k1 r^2 + k2 r^4) = rd for the undistorted radius r.
    double r = rd;
    bool converged = false;
    for (int it = 0; it < kMaxNewton && !converged; ++it) {
      const double r2 = r * r;
      const double g = r * (1.0 + k1_ * r2 + k2_ * r2 * r2) - rd;
      const double dg = 1.0 + 3.0 * k1_ * r2 + 5.0 * k2_ * r2 * r2;
      if (!(dg > 0.0)) break;
      const double step = g / dg;
      r -= step;
      converged = std::fabs(step) <= kNewtonTol * (1.0 + r);
    }
    if (!converged || !(r >= 0.0)) throw kcMathError("the point lies beyond the range of the distortion");
    d = d * (r / rd);
  }
  // Inverse homography by the adjugate.
  const double* h = h_;
  const double i0 = h[4] * h[8] - h[5] * h[7], i1 = h[2] * h[7] - h[1] * h[8], i2 = h[1] * h[5] - h[2] * h[4];
  const double i3 = h[5] * h[6] - h[3] * h[8], i4 = h[0] * h[8] - h[2] * h[6], i5 = h[2] * h[3] - h[0] * h[5];
  const double i6 = h[3] * h[7] - h[4] * h[6], i7 = h[1] * h[6] - h[0] * h[7], i8 = h[0] * h[4] - h[1] * h[3];
  const double a = i0 * d.x() + i1 * d.y() + i2;
  const double b = i3 * d.x() + i4 * d.y() + i5;
  const double c = i6 * d.x() + i7 * d.y() + i8;
  if (c == 0.0) throw kcMathError("the point maps onto the horizon of the plate");
  if (in_.isSingular()) throw kcMathError("singular input map");
  const kcVector<2> q = in_.inverse().mapPoint({a / c, b / c});
  if (!finite(q)) throw kcMathError("the point maps beyond the range of the transform");
  return q;
}

kcPtrHandle<kc2XformBase> kc2XformCalib2::inverseBase() const {
  if (!valid_) return {};
  return kcPtrHandle<kc2XformBase>(new kc2XformCalib2Inverse(*this));
}

kcPtrHandle<kc2XformBase> kc2XformCalib2::composeAfter(const kcXform<2>& post) const {
  kc2XformCalib2* c = new kc2XformCalib2(*this);
  c->out_ = post * out_;
  return kcPtrHandle<kc2XformBase>(c);
}

kc2XformCalib2 kc2XformCalib2::composeBefore(const kcXform<2>& pre) const {
  kc2XformCalib2 c(*this);
  c.in_ = in_ * pre;
  return c;
}

void kc2XformCalib2::dispatchSerialize(kcArchive& ar) {
  streamVersioned(ar, sizeof(*this), 0, [&](unsigned char version) {
    if (version != 0) throw kcArchive::UnknownVersion("kc2XformCalib2", 0);
    kcPersistent::dispatchSerialize(ar);
    std::uint32_t model = static_cast<std::uint32_t>(model_);
    bool valid = valid_;
    kcXform<2> in = in_, out = out_;
    double h[9];
    std::copy(h_, h_ + 9, h);
    double k1 = k1_, k2 = k2_, radius = radius_;
    kcVector<2> centre = centre_;
    ar || model || valid || in;
    for (double& v : h) ar || v;
    ar || k1 || k2 || out || centre || radius;
    if (ar.isLoading()) {
      if (model != eHomography && model != eHomographyRadial)
        throw kcArchive::Corrupt("distortion model " + std::to_string(model));
      mutating();
      model_ = static_cast<int>(model);
      valid_ = valid;
      in_ = in;
      std::copy(h, h + 9, h_);
      k1_ = k1;
      k2_ = k2;
      out_ = out;
      centre_ = centre;
      radius_ = radius;
    }
  });
}

// ---------------------------------------------------------------------------------------
// kc2XformCalib2Inverse

const kc_Instantiator kc2XformCalib2Inverse::sExemplar("kc2XformCalib2Inverse", typeid(kc2XformCalib2Inverse),
                                                       &kc2XformCalib2Inverse::make);

kc2XformCalib2Inverse::kc2XformCalib2Inverse(const kc2XformCalib2& forward, const kcXform<2>& post)
    : f_(forward), post_(post) {}

kc2XformCalib2Inverse::~kc2XformCalib2Inverse() = default;

kcPtrHandle<kc2XformBase> kc2XformCalib2Inverse::inverseBase() const {
  if (post_.isSingular()) throw kcMathError("singular affine map after the inverse");
  return kcPtrHandle<kc2XformBase>(new kc2XformCalib2(f_.composeBefore(post_.inverse())));
}

kcPtrHandle<kc2XformBase> kc2XformCalib2Inverse::composeAfter(const kcXform<2>& post) const {
  return kcPtrHandle<kc2XformBase>(new kc2XformCalib2Inverse(f_, post * post_));
}

void kc2XformCalib2Inverse::dispatchSerialize(kcArchive& ar) {
  streamVersioned(ar, sizeof(*this), 0, [&](unsigned char version) {
    if (version != 0) throw kcArchive::UnknownVersion("kc2XformCalib2Inverse", 0);
    kcPersistent::dispatchSerialize(ar);
    ar || static_cast<kcPersistent&>(f_);
    ar || post_;
  });
}
