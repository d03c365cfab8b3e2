// Transform fitting, marker placement, residuals and grid-angle removal.
#include "cal/calib/fit.h"

#include <cmath>
#include <numbers>

#include "cal/calib/grid_access.h"
#include "toolkit/std/fit.h"
#include "toolkit/std/xformpoly.h"

using A = kc_GridCalibAccess;

void kf_FitPolynomial(kcCalibDefs::CalibType type, const std::vector<kcVector<2>>& clientPoints,
                      const std::vector<kcVector<2>>& imagePoints, kcGridCalibResults& results) {
  const int order = type == kcCalibDefs::eGridPolynomialOrder3 ? 3 : 5;
  try {
    A::transform(results) = kcPtrHandle<kc2XformBase>(new kc2XformPoly(clientPoints, imagePoints, order));
  } catch (const kcMathError&) {
    // The points do not determine the polynomial (too few dots for the order, a
    // rank-deficient or non-finite system): an invalid map. Anything else (memory, a
    // broken invariant) is not a property of the plate and passes through.
    throw kcCalibDefs::InvalidMap();
  }
}

void kf_FitLinear(const std::vector<kcVector<2>>& clientPoints, const std::vector<kcVector<2>>& imagePoints,
                  kcGridCalibResults& results) {
  kstd_assert_(clientPoints.size() == imagePoints.size());
  kstd_assert_(clientPoints.size() >= 3);
  kcLSPointToPointFitter fitter(clientPoints, imagePoints);
  const kcXform<2> x = fitter.fit(kcLSPointToPointFitter::eAffine);
  A::clientFromImage(results) = x;
  if (x.isSingular()) throw kcCalibDefs::InvalidMap();
  const double xs = x.xScale(), ys = x.yScale();
  // Written so that a NaN scale is outside the range.
  if (!(xs >= kc_FitMinScale && xs <= kc_FitMaxScale && ys >= kc_FitMinScale && ys <= kc_FitMaxScale))
    throw kcCalibDefs::InvalidMap();
  const kcMatrix<2>& m = x.matrix();
  const double det = m.element(0, 0) * m.element(1, 1) - m.element(0, 1) * m.element(1, 0);
  // The mapped axes must be at least 45 degrees apart.
  if (!(std::fabs(det / (xs * ys)) >= kc_FitMinAxisSine)) throw kcCalibDefs::InvalidMap();
}

void kf_PlaceMarker(double gridPitchX, double gridPitchY, kcGridCalibResults& results) {
  const kcVector<2> p = results.clientFromImage().mapPoint(results.markerPoint());
  const double fx = p.x() / gridPitchX, fy = p.y() / gridPitchY;
  // The nearest cell centre (half-integer grid position).
  const double cx = std::round(fx + 0.5) - 0.5, cy = std::round(fy + 0.5) - 0.5;
  if (std::fabs(cx - fx) > kc_MarkerSnapTolerance || std::fabs(cy - fy) > kc_MarkerSnapTolerance) {
    A::isMarkerFound(results) = false;
    return;
  }
  A::markerPoint(results) = results.transform()->inverseBase()->mapPoint({cx * gridPitchX, cy * gridPitchY});
}

void kf_ComputeResiduals(const std::vector<kcVector<2>>& clientPoints,
                         const std::vector<kcVector<2>>& imagePoints, kcGridCalibResults& results) {
  const kc2XformBase& t = *results.transform();
  auto& res = A::residuals(results);
  res.assign(clientPoints.size(), {});
  double maxLen = 0.0, sum = 0.0;
  for (std::size_t i = 0; i < clientPoints.size(); ++i) {
    res[i] = clientPoints[i] - t.mapPoint(imagePoints[i]);
    const double len = res[i].length();
    if (len > maxLen) maxLen = len;
    sum += len;
  }
  A::maximumResidual(results) = maxLen;
  A::averageResidual(results) = clientPoints.empty() ? 0.0 : sum / static_cast<double>(clientPoints.size());
}

void kf_RemoveGridAngle(kcGridCalibResults& results) {
  const double theta = results.clientFromImage().rotation().toDouble();
  // Correspondence's 35-degree cones keep the grid axes near the image axes.
  kstd_assert_(std::fabs(theta) < std::numbers::pi / 4);
  const kc2XformLinear r(kcVector<2>(), 1.0, 1.0, kcRadian(0.0), kcRadian(-theta));
  auto& res = A::residuals(results);
  for (std::size_t i = res.size(); i-- > 0;) res[i] = r.mapPoint(res[i]);
  kstd_assert_(results.transform());
  A::transform(results) = r * *results.transform();
  A::clientFromImage(results) = (r * kc2XformLinear(results.clientFromImage())).xform();
}
