// Least-squares line fitting.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "toolkit/std/line.h"
#include "toolkit/std/vector.h"

// Fits a line to points by total least squares (orthogonal regression): the line through
// the centroid along the principal direction of the 2x2 scatter matrix, which minimises
// the sum of squared orthogonal distances. The scatter is taken about the centroid, so
// points far from the origin lose no precision; the direction comes in closed form,
// angle = atan2(2 Sxy, Sxx - Syy) / 2.
//
// The fitted kcFLine has its direction angle in (-pi/2, pi/2] (a line has no preferred
// sense) and passes through the centroid.
class kcLSLineFitter {
 public:
  kcLSLineFitter() = default;
  explicit kcLSLineFitter(std::vector<kcVector<2>> points) : pts_(std::move(points)) {}

  void addPoint(const kcVector<2>& p) { pts_.push_back(p); }
  void reserve(std::size_t n) { pts_.reserve(n); }
  void clear() { pts_.clear(); }
  std::size_t numPoints() const { return pts_.size(); }
  const std::vector<kcVector<2>>& points() const { return pts_; }

  // The fitted line and the RMS of the points' orthogonal distances from it. False (and
  // the outputs untouched) with fewer than 2 points, when all points coincide (to a
  // relative 1e-12 of their coordinates) or when a coordinate is not finite.
  bool fitAndError(kcFLine& line, double& rms) const;
  // The fitted line; throws kcMathError where fitAndError returns false.
  kcFLine fit() const;
  // The RMS orthogonal distance of the points from a line (0 for no points).
  double rmsError(const kcFLine& line) const;

 private:
  std::vector<kcVector<2>> pts_;
};
