// Grid correspondence: one dot near the middle of the cloud and its nearest neighbours
// along the image axes give the local grid basis; every dot is rounded to its node.
//
//            Y neighbour (within 35 deg of the image y axis)
//                 |
//   X nbr  ---  origin  ---  X nbr   (the nearest dot within 35 deg of the x axis wins)
//                 |
#include <cmath>
#include <limits>

#include "cal/calib/stages.h"

namespace {
// tan(35 deg), computed once per process.
double tan35() {
  static const double t = std::tan(35 * 0.017453292519943295);
  return t;
}
}  // namespace

void kf_GridCorrespondence(double gridPitchX, double gridPitchY, bool isLeftHanded,
                           const std::vector<kcVector<2>>& dots, std::vector<kcVector<2>>& imagePoints,
                           std::vector<kcVector<2>>& clientPoints) {
  if (!(gridPitchX > 0.0 && gridPitchY > 0.0)) throw kcCalibDefs::BadParam(kcGridPitchMessage);
  const int n = static_cast<int>(dots.size());
  if (n < 3) {
    imagePoints.clear();
    clientPoints.clear();
    throw kcCalibDefs::TooFewDotsFound();
  }

  kcVector<2> c;
  for (const auto& p : dots) c += p;
  c /= n;

  // Origin: smallest city-block distance to the centroid; on a tie the later dot stays.
  int o = n - 1;
  double best = std::numeric_limits<double>::infinity();
  for (int i = n - 1; i >= 0; --i) {
    double d = std::fabs(dots[i].x() - c.x()) + std::fabs(dots[i].y() - c.y());
    if (d < best) {
      best = d;
      o = i;
    }
  }
  const kcVector<2> org = dots[o];

  // Axis neighbours in the two 35-degree cones.
  const double t = tan35();
  const double inf = std::numeric_limits<double>::infinity();
  double bestX = inf, bestY = inf, gapX = 0.0, gapY = 0.0;
  int nx = -1, ny = -1;
  for (int i = n - 1; i >= 0; --i) {
    double dx = std::fabs(org.x() - dots[i].x()), dy = std::fabs(org.y() - dots[i].y());
    double d2 = dx * dx + dy * dy;
    if (d2 < bestX && dy < dx * t) {
      bestX = d2;
      gapX = dx;
      nx = i;
    } else if (d2 < bestY && dx < dy * t) {
      bestY = d2;
      gapY = dy;
      ny = i;
    }
  }

  // Rotation test: with the grid near 45 degrees the cone neighbours are not the nearest.
  const double r2 = std::max(bestX, bestY);
  int closer = 0;
  for (int i = 0; i < n; ++i) {
    if (i == o || i == nx || i == ny) continue;
    if ((dots[i] - org).lengthSq() < r2) ++closer;
  }
  if (closer >= 3) {
    clientPoints.clear();
    throw kcCalibDefs::GridAngleTooLarge();
  }

  if (nx < 0 || ny < 0 || !(gapX > 0.0) || !(gapY > 0.0)) {
    clientPoints.clear();
    throw kcCalibDefs::BadCorrespondence();
  }
  kcVector<2> vx = dots[nx] - org, vy = dots[ny] - org;
  if (vx.x() < 0) vx = -vx;
  if (vy.y() < 0) vy = -vy;
  const kcXform<2> grid(kcMatrix<2>(vx.x(), vy.x(), vx.y(), vy.y()), org);
  // The axes must be at least 45 degrees apart.
  if (!(std::fabs(grid.matrix().determinant() / (vx.length() * vy.length())) >= 0.7071067811865476)) {
    clientPoints.clear();
    throw kcCalibDefs::BadCorrespondence();
  }

  const kcXform<2> inv = grid.inverse();
  clientPoints.clear();
  clientPoints.reserve(dots.size());
  for (const auto& p : dots) {
    kcVector<2> uv = inv.mapPoint(p);
    double i = std::round(uv.x()), j = std::round(uv.y());  // halves away from zero
    clientPoints.push_back({i * gridPitchX, (isLeftHanded ? j : -j) * gridPitchY});
  }
  imagePoints = dots;
}
