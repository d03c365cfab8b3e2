/*
 * Fits a straight line to the stored points by least perpendicular distance: fitAndError centres
 * the points on their mean and returns the principal axis of their second moments, with its RMS
 * residual. fit throws where fitAndError returns false; rmsError scores any line against the
 * points.
 */
#include "toolkit/std/linefit.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "toolkit/std/exception.h"

bool kcLSLineFitter::fitAndError(kcFLine& line, double& rms) const {
  std::size_t n = pts_.size();
  if (n < 2) return false;
  double sx = 0.0, sy = 0.0, mag = 0.0;
  for (const kcVector<2>& p : pts_) {
    if (!p.isFinite()) return false;
    sx += p.x();
    sy += p.y();
    mag = std::max({mag, std::fabs(p.x()), std::fabs(p.y())});
  }
  kcVector<2> c(sx / double(n), sy / double(n));
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (const kcVector<2>& p : pts_) {
    kcVector<2> d = p - c;
    sxx += d.x() * d.x();
    syy += d.y() * d.y();
    sxy += d.x() * d.y();
  }
  // Coincident points: the spread is rounding noise of the centroid, no direction.
  double spread = std::sqrt((sxx + syy) / double(n));
  // Written negated so that a NaN spread also fails.
  if (!(spread > 1e-12 * mag)) return false;
  // The major-axis angle. For example, with (0,0) and (2,2): sxx = syy = sxy = 2, atan2(4, 0) =
  // pi/2, so a = pi/4.
  double a = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
  // Keeps a in (-pi/2, pi/2], so each direction maps to one angle.
  if (a <= -std::numbers::pi / 2) a += std::numbers::pi;
  kcFLine l(kcRadian(a), c);
  line = l;
  rms = rmsError(l);
  return true;
}

kcFLine kcLSLineFitter::fit() const {
  kcFLine line;
  double rms = 0.0;
  if (!fitAndError(line, rms)) throw kcMathError("line fit needs at least 2 distinct finite points");
  return line;
}

double kcLSLineFitter::rmsError(const kcFLine& line) const {
  if (pts_.empty()) return 0.0;
  double s = 0.0;
  for (const kcVector<2>& p : pts_) {
    double d = line.signedDistance(p);
    s += d * d;
  }
  return std::sqrt(s / double(pts_.size()));
}
