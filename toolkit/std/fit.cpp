#include "toolkit/std/fit.h"

#include <cmath>
#include <limits>
#include <string>

#include "toolkit/std/exception.h"
#include "toolkit/std/nmmatrix.h"

namespace {
// Shift to the centroid and scale by the inverse mean distance from it. A set whose points
// all coincide (or that holds a non-finite value) keeps scale 1, so that the degenerate
// and the non-finite cases flow on to a singular result instead of a division by zero.
struct Normaliser {
  kcVector<2> centre;
  double scale = 1.0;  // normalised = (p - centre) * scale
  double unscale = 1.0;
};

Normaliser normaliser(const std::vector<kcVector<2>>& pts) {
  Normaliser n;
  for (const auto& p : pts) n.centre += p;
  n.centre /= static_cast<double>(pts.size());
  double dist = 0.0;
  for (const auto& p : pts) dist += (p - n.centre).length();
  dist /= static_cast<double>(pts.size());
  if (dist > 0.0 && std::isfinite(dist)) {
    n.scale = 1.0 / dist;
    n.unscale = dist;
  }
  return n;
}

// The transform q = cq + uq * A * (p - cp) * sp from a matrix A fitted in normalised
// coordinates.
kcXform<2> denormalise(const kcMatrix<2>& a, const Normaliser& np, const Normaliser& nq) {
  kcMatrix<2> m = a * (nq.unscale * np.scale);
  return {m, nq.centre - m * np.centre};
}
}  // namespace

kcLSPointToPointFitter::kcLSPointToPointFitter(std::vector<kcVector<2>> clientPoints,
                                               std::vector<kcVector<2>> imagePoints)
    : client_(std::move(clientPoints)), image_(std::move(imagePoints)) {}

int kcLSPointToPointFitter::minPoints(int dof) {
  switch (dof) {
    case eTranslation:
      return 1;
    case eRigid:
      return 2;
    case eSimilarity:
      return 2;
    case eAffine:
      return 3;
    default:
      throw kcBadArgument("point-to-point fit with " + std::to_string(dof) + " degrees of freedom");
  }
}

kcXform<2> kcLSPointToPointFitter::fit(int dof) const {
  const int need = minPoints(dof);
  if (client_.size() != image_.size())
    throw kcBadArgument("point-to-point fit of " + std::to_string(client_.size()) + " client and " +
                        std::to_string(image_.size()) + " image points");
  if (image_.size() < static_cast<std::size_t>(need))
    throw kcBadArgument("point-to-point fit with " + std::to_string(dof) + " degrees of freedom needs " +
                        std::to_string(need) + " points");

  const Normaliser np = normaliser(image_);
  const Normaliser nq = normaliser(client_);
  const std::size_t n = image_.size();

  if (dof == eTranslation) return {kcMatrix<2>(), nq.centre - np.centre};

  if (dof == eRigid || dof == eSimilarity) {
    // In centred coordinates the best rotation-and-scale [a -b; b a] has closed form:
    // a = sum(p.q) / sum|p|^2, b = sum(p x q) / sum|p|^2; the rigid fit keeps the angle.
    double dot = 0.0, cross = 0.0, pp = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      kcVector<2> p = (image_[i] - np.centre) * np.scale;
      kcVector<2> q = (client_[i] - nq.centre) * nq.scale;
      dot += p.dot(q);
      cross += p.cross(q);
      pp += p.lengthSq();
    }
    if (dof == eRigid) {
      double th = std::atan2(cross, dot);
      kcMatrix<2> r(std::cos(th), -std::sin(th), std::sin(th), std::cos(th));
      return {r, nq.centre - r * np.centre};
    }
    double a = pp > 0.0 ? dot / pp : 0.0;  // all image points at one place: minimum norm, 0
    double b = pp > 0.0 ? cross / pp : 0.0;
    if (!std::isfinite(pp)) a = b = std::numeric_limits<double>::quiet_NaN();
    return denormalise(kcMatrix<2>(a, -b, b, a), np, nq);
  }

  // General affine. Centred, the translation drops out and each output coordinate is a
  // linear least-squares problem in the 2 matrix elements of its row. The SVD gives the
  // minimum-norm solution when the image points are collinear (or coincide): a rank-1
  // (or zero) matrix that the caller recognises as singular.
  if (!np.centre.isFinite() || !nq.centre.isFinite()) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {kcMatrix<2>(nan, nan, nan, nan), kcVector<2>(nan, nan)};
  }
  kcNMMatrix design(static_cast<int>(n), 2);
  std::vector<double> bx(n), by(n);
  for (std::size_t i = 0; i < n; ++i) {
    kcVector<2> p = (image_[i] - np.centre) * np.scale;
    kcVector<2> q = (client_[i] - nq.centre) * nq.scale;
    design(static_cast<int>(i), 0) = p.x();
    design(static_cast<int>(i), 1) = p.y();
    bx[i] = q.x();
    by[i] = q.y();
  }
  const kcNMMatrix::Decomposition svd = design.decompose();
  const std::vector<double> rx = svd.solve(bx);
  const std::vector<double> ry = svd.solve(by);
  return denormalise(kcMatrix<2>(rx[0], rx[1], ry[0], ry[1]), np, nq);
}
