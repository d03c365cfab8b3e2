// The renderer's camera: pose homography and radial distortion, both directions.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

#include "render/render.h"
#include "toolkit/std/exception.h"

namespace {

std::string kf_Str(double v) {
  std::ostringstream os;
  os.precision(17);
  os << v;
  return os.str();
}

}  // namespace

// ---- kcRenderHomography ----

kcRenderHomography kcRenderHomography::fromAffine(const kcXform<2>& x) {
  const kcMatrix<2>& m = x.matrix();
  return kcRenderHomography({m.element(0, 0), m.element(0, 1), x.trans().x(), m.element(1, 0),
                             m.element(1, 1), x.trans().y(), 0.0, 0.0, 1.0});
}

kcVector<2> kcRenderHomography::mapPoint(const kcVector<2>& p) const {
  double w = this->w(p);
  return {(h_[0] * p.x() + h_[1] * p.y() + h_[2]) / w, (h_[3] * p.x() + h_[4] * p.y() + h_[5]) / w};
}

kcMatrix<2> kcRenderHomography::jacobian(const kcVector<2>& p) const {
  double w = this->w(p);
  kcVector<2> q = mapPoint(p);
  return kcMatrix<2>((h_[0] - q.x() * h_[6]) / w, (h_[1] - q.x() * h_[7]) / w, (h_[3] - q.y() * h_[6]) / w,
                     (h_[4] - q.y() * h_[7]) / w);
}

kcRenderHomography kcRenderHomography::inverse() const {
  const auto& a = h_;
  // Adjugate over determinant: the exact inverse, so that H * inverse() == I and the sign
  // of w carries over (a plate point in front maps back with a positive w).
  std::array<double, 9> adj{a[4] * a[8] - a[5] * a[7], a[2] * a[7] - a[1] * a[8], a[1] * a[5] - a[2] * a[4],
                            a[5] * a[6] - a[3] * a[8], a[0] * a[8] - a[2] * a[6], a[2] * a[3] - a[0] * a[5],
                            a[3] * a[7] - a[4] * a[6], a[1] * a[6] - a[0] * a[7], a[0] * a[4] - a[1] * a[3]};
  double det = a[0] * adj[0] + a[1] * adj[3] + a[2] * adj[6];
  double scale = 0.0;
  for (double v : a) scale = std::fmax(scale, std::fabs(v));
  if (!std::isfinite(det) || std::fabs(det) <= 1e-14 * scale * scale * scale)
    throw kcMathError("kcRenderHomography::inverse: singular homography");
  for (double& v : adj) v /= det;
  return kcRenderHomography(adj);
}

kcRenderHomography kcRenderHomography::operator*(const kcRenderHomography& o) const {
  std::array<double, 9> r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += h_[i * 3 + k] * o.h_[k * 3 + j];
  return kcRenderHomography(r);
}

// ---- the pose ----

kcRenderHomography kfRenderPoseHomography(const kcRenderPose& pose, const kcVector<2>& defaultAnchor,
                                          int width, int height) {
  if (pose.homography) return *pose.homography;
  auto bad = [](const char* what, double v) {
    throw kcBadArgument(std::string("render pose: ") + what + " (got " + kf_Str(v) + ")");
  };
  if (!(pose.scale > 0.0) || !std::isfinite(pose.scale)) bad("scale must be positive and finite", pose.scale);
  if (!(pose.aspect > 0.0) || !std::isfinite(pose.aspect))
    bad("aspect must be positive and finite", pose.aspect);
  if (!std::isfinite(pose.rotationDeg)) bad("rotationDeg must be finite", pose.rotationDeg);
  if (!std::isfinite(pose.shear)) bad("shear must be finite", pose.shear);
  if (!(std::fabs(pose.tiltXDeg) < 90.0)) bad("tiltXDeg must lie in (-90, 90)", pose.tiltXDeg);
  if (!(std::fabs(pose.tiltYDeg) < 90.0)) bad("tiltYDeg must lie in (-90, 90)", pose.tiltYDeg);
  if (!(pose.focal >= 0.0) || !std::isfinite(pose.focal)) bad("focal must be 0 or positive", pose.focal);

  kcVector<2> a = pose.anchor.value_or(defaultAnchor);
  kcVector<2> c = pose.centre.value_or(kcVector<2>(0.5 * width, 0.5 * height));
  if (!a.isFinite()) bad("anchor must be finite", a.x() + a.y());
  if (!c.isFinite()) bad("centre must be finite", c.x() + c.y());

  // In-plane part L = rotation * diag(scale, scale * aspect) * shear.
  double th = pose.rotationDeg * (std::numbers::pi / 180.0);
  double ct = std::cos(th), st = std::sin(th);
  double sx = pose.scale, sy = pose.scale * pose.aspect;
  // diag * shear = [[sx, sx * shear], [0, sy]]
  double l00 = ct * sx, l01 = ct * sx * pose.shear - st * sy;
  double l10 = st * sx, l11 = st * sx * pose.shear + ct * sy;

  // Tilt about the image x axis by alpha, then about the image y axis by beta, of the
  // plane point (m.x, m.y, 0): T = Ry(beta) Rx(alpha) restricted to the plane.
  double al = pose.tiltXDeg * (std::numbers::pi / 180.0), be = pose.tiltYDeg * (std::numbers::pi / 180.0);
  double ca = std::cos(al), sa = std::sin(al), cb = std::cos(be), sb = std::sin(be);
  double t[3][2] = {{cb, sa * sb}, {0.0, ca}, {-sb, sa * cb}};

  // M (4 x 3): [T L, -T L a; 0 0 1] maps plate (X, Y, 1) to camera-centred (x, y, z, 1).
  double m[4][3];
  for (int r = 0; r < 3; ++r) {
    double p = t[r][0] * l00 + t[r][1] * l10;
    double q = t[r][0] * l01 + t[r][1] * l11;
    m[r][0] = p;
    m[r][1] = q;
    m[r][2] = -(p * a.x() + q * a.y());
  }
  m[3][0] = 0.0;
  m[3][1] = 0.0;
  m[3][2] = 1.0;

  std::array<double, 9> h{};
  for (int k = 0; k < 3; ++k) {
    if (pose.focal > 0.0) {
      // x = c.x + f x / (f + z): homogeneous (x + c.x (1 + z / f), y + c.y (1 + z / f), 1 + z / f).
      double f = pose.focal;
      double wz = m[2][k] / f + m[3][k];
      h[k] = m[0][k] + c.x() * wz;
      h[3 + k] = m[1][k] + c.y() * wz;
      h[6 + k] = wz;
    } else {
      h[k] = m[0][k] + c.x() * m[3][k];
      h[3 + k] = m[1][k] + c.y() * m[3][k];
      h[6 + k] = m[3][k];
    }
  }
  return kcRenderHomography(h);
}

// ---- kcRenderCamera ----

namespace {

// Distorted normalised radius of an undistorted one, and its derivative.
inline double kf_DistortR(double r, double k1, double k2) {
  double r2 = r * r;
  return r * (1.0 + r2 * (k1 + k2 * r2));
}
inline double kf_DistortDR(double r, double k1, double k2) {
  double r2 = r * r;
  return 1.0 + r2 * (3.0 * k1 + 5.0 * k2 * r2);
}

// Image points that are mapped back lie within the image, at a distorted normalised radius
// of at most 1; a little headroom keeps points on the border safe.
constexpr double kc_RdMax = 1.02;
constexpr int kc_TableSize = 1025;

}  // namespace

kcRenderCamera::kcRenderCamera(const kcRenderHomography& h, double k1, double k2, int width, int height,
                               double fisheye)
    : kcRenderCamera(h, 0.0, 0.0, width, height) {
  if (fisheye == 0.0) {
    *this = kcRenderCamera(h, k1, k2, width, height);
    return;
  }
  if (k1 != 0.0 || k2 != 0.0)
    throw kcBadArgument("render camera: a fisheye lens takes no radial terms (got k1 = " + kf_Str(k1) +
                        ", k2 = " + kf_Str(k2) + ")");
  // Every image point must map back to a finite undistorted point: its angle off the axis,
  // |image - c| / F, stays below pi / 2 with the same headroom as the radial model.
  if (!(fisheye > 0.0) || !std::isfinite(fisheye) || !(R_ * kc_RdMax < 0.5 * std::numbers::pi * fisheye))
    throw kcBadArgument(
        "render camera: the fisheye focal length must exceed the half diagonal over pi / 2 (got " +
        kf_Str(fisheye) + ")");
  fisheye_ = fisheye;
}

kcRenderCamera::kcRenderCamera(const kcRenderHomography& h, double k1, double k2, int width, int height)
    : h_(h), k1_(k1), k2_(k2) {
  for (double v : h.elements())
    if (!std::isfinite(v)) throw kcBadArgument("render camera: the homography is not finite");
  try {
    hi_ = h.inverse();
  } catch (const kcMathError&) {
    throw kcBadArgument("render camera: the homography is singular");
  }
  if (!std::isfinite(k1) || !std::isfinite(k2))
    throw kcBadArgument("render camera: k1 and k2 must be finite (got " + kf_Str(k1) + ", " + kf_Str(k2) +
                        ")");
  c_ = kcVector<2>(0.5 * width, 0.5 * height);
  R_ = 0.5 * std::hypot(double(width), double(height));
  if (!(R_ > 0.0)) R_ = 1.0;
  if (!isDistorted()) return;

  // Walk outwards until the distorted radius covers every image point, or until the map
  // stops increasing: there it folds over, and past the fold two plate points would land on
  // one pixel. The lens then shows the plate up to the fold only; pixels beyond it (the
  // image's corners under strong barrel distortion) see nothing, as past the horizon. A
  // fold is refused only when it cuts into the image's sides, not just its corners.
  constexpr double step = 1.0 / 4096.0;
  double r = 0.0;
  while (kf_DistortR(r, k1, k2) < kc_RdMax && r <= 64.0 && kf_DistortDR(r + step, k1, k2) > 0.0) r += step;
  const double rdEnd = std::min(kc_RdMax, kf_DistortR(r, k1, k2));
  if (!(rdEnd * R_ >= 0.5 * std::max(width, height)))
    throw kcBadArgument("render camera: radial distortion k1 = " + kf_Str(k1) + ", k2 = " + kf_Str(k2) +
                        " folds over inside the image");
  ruMax_ = r;
  // Starting values for Newton's method: the undistorted radius and its slope at evenly
  // spaced distorted radii (bisection on the increasing part), for cubic interpolation.
  table_.resize(2 * kc_TableSize);
  tableStep_ = rdEnd / (kc_TableSize - 1);
  for (int i = 0; i < kc_TableSize; ++i) {
    double rd = i * tableStep_, lo = 0.0, hi = ruMax_;
    for (int it = 0; it < 60; ++it) {
      double mid = 0.5 * (lo + hi);
      (kf_DistortR(mid, k1, k2) < rd ? lo : hi) = mid;
    }
    double ru = 0.5 * (lo + hi);
    table_[2 * i] = ru;
    table_[2 * i + 1] = tableStep_ / kf_DistortDR(ru, k1, k2);
  }
}

kcVector<2> kcRenderCamera::distort(const kcVector<2>& u) const {
  if (!isDistorted()) return u;
  if (fisheye_ != 0.0) {
    const kcVector<2> v = u - c_;
    const double r = v.length();
    return r > 0.0 ? c_ + v * (fisheye_ * std::atan(r / fisheye_) / r) : u;
  }
  kcVector<2> v = u - c_;
  double r2 = v.lengthSq() / (R_ * R_);
  return c_ + v * (1.0 + r2 * (k1_ + k2_ * r2));
}

double kcRenderCamera::undistortRadius(double rd) const {
  double ru;
  if (rd < tableStep_ * (kc_TableSize - 1)) {
    double f = rd / tableStep_;
    int i = int(f);
    if (i >= kc_TableSize - 1) i = kc_TableSize - 2;
    double t = f - i;
    // Cubic Hermite between the two entries.
    double p0 = table_[2 * i], m0 = table_[2 * i + 1], p1 = table_[2 * i + 2], m1 = table_[2 * i + 3];
    double t2 = t * t, t3 = t2 * t;
    ru = (2 * t3 - 3 * t2 + 1) * p0 + (t3 - 2 * t2 + t) * m0 + (-2 * t3 + 3 * t2) * p1 + (t3 - t2) * m1;
  } else {
    ru = ruMax_ * rd / kc_RdMax;  // outside the image: best effort
  }
  // Newton's method; from the interpolated start one step usually reaches full precision.
  // Near a fold the slope vanishes: the steps stay on the increasing part.
  for (int it = 0; it < 12; ++it) {
    double d = (kf_DistortR(ru, k1_, k2_) - rd) / kf_DistortDR(ru, k1_, k2_);
    if (ru - d > ruMax_ && rd < kc_RdMax) d = 0.5 * (ru - ruMax_);
    ru -= d;
    if (std::fabs(d) <= 1e-12 * (1.0 + ru)) break;
  }
  return ru;
}

kcVector<2> kcRenderCamera::undistort(const kcVector<2>& d, kcMatrix<2>* jac) const {
  if (!isDistorted()) {
    if (jac) *jac = kcMatrix<2>();
    return d;
  }
  kcVector<2> v = d - c_;
  double len = std::sqrt(v.lengthSq());
  if (fisheye_ != 0.0) {
    // U = c + v g(|v|), g(t) = F tan(t / F) / t: dU/dv = g I + g'(t) / t v v^T.
    if (len < 1e-9 * fisheye_) {
      if (jac) *jac = kcMatrix<2>();
      return d;
    }
    const double a = len / fisheye_, t = std::tan(a);
    const double g = t / a;
    if (jac) {
      const double gp = (1.0 + t * t - g) / len;
      const double s = gp / len;
      *jac = kcMatrix<2>(g + s * v.x() * v.x(), s * v.x() * v.y(), s * v.x() * v.y(), g + s * v.y() * v.y());
    }
    return c_ + v * g;
  }
  double rd = len / R_;
  if (rd < 1e-9) {
    if (jac) *jac = kcMatrix<2>();
    return d;
  }
  double ru = undistortRadius(rd);
  double g = ru / rd;
  if (jac) {
    // U = c + v g(rd): dU/dv = g I + g'(rd) / (|v| R) v v^T, with g' = (ru' rd - ru) / rd^2
    // and ru' = 1 / f'(ru).
    double dru = 1.0 / kf_DistortDR(ru, k1_, k2_);
    double gp = (dru * rd - ru) / (rd * rd);
    double s = gp / (len * R_);
    *jac = kcMatrix<2>(g + s * v.x() * v.x(), s * v.x() * v.y(), s * v.x() * v.y(), g + s * v.y() * v.y());
  }
  return c_ + v * g;
}

bool kcRenderCamera::imageToPlate(const kcVector<2>& image, kcVector<2>& p, kcMatrix<2>* jac) const {
  // Past a fold of the radial distortion (inside the image) the lens shows nothing; the
  // fisheye never folds and keeps no table.
  const double rdEnd = tableStep_ * (kc_TableSize - 1);
  if (isDistorted() && fisheye_ == 0.0 && rdEnd < kc_RdMax && !((image - c_).length() < rdEnd * R_))
    return false;
  kcMatrix<2> ju;
  kcVector<2> u = undistort(image, jac ? &ju : nullptr);
  const auto& a = hi_.elements();
  double qx = a[0] * u.x() + a[1] * u.y() + a[2];
  double qy = a[3] * u.x() + a[4] * u.y() + a[5];
  double qw = a[6] * u.x() + a[7] * u.y() + a[8];
  // hi_ is the exact inverse, so the plate point's w under h_ is 1 / qw.
  if (!(qw > 0.0)) return false;
  double px = qx / qw, py = qy / qw;
  if (!std::isfinite(px) || !std::isfinite(py)) return false;
  p = kcVector<2>(px, py);
  if (jac) {
    kcMatrix<2> jh((a[0] - px * a[6]) / qw, (a[1] - px * a[7]) / qw, (a[3] - py * a[6]) / qw,
                   (a[4] - py * a[7]) / qw);
    *jac = isDistorted() ? jh * ju : jh;
  }
  return true;
}
