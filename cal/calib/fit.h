// Transform fitting and residuals, the last stages of a grid calibration run, in the order
// the driver calls them:
//   1. the polynomial transform (order 3 or 5), for the polynomial calibration types;
//   2. the linear least-squares fit into clientFromImage, rejected when it is not a usable
//      map (InvalidMap);
//   3. the linear handle, for eGridLinear (done by the driver);
//   4. marker placement: the marker snaps to the centre of its grid cell, or is dropped;
//   5. the residuals of every pair under the transform handle;
//   6. on request, the grid's rotation taken out of the results.
#pragma once

#include <vector>

#include "kcalib/calib.h"

// Scales of the linear fit (client units per pixel) outside [kc_FitMinScale,
// kc_FitMaxScale] mean a degenerate fit (points nearly coincident or a pitch of absurd
// size); such a map cannot be inverted usefully.
inline constexpr double kc_FitMinScale = 1e-9;
inline constexpr double kc_FitMaxScale = 1e9;

// |sin| of the smallest angle allowed between the fitted map's axes (45 degrees): a more
// skewed map comes from mislabelled dots, not from a real plate.
inline constexpr double kc_FitMinAxisSine = 0.7071067811865476;

// The marker sits at a cell centre; a fitted position more than this many pitches from the
// nearest cell centre (in x or y) is not taken for the marker. A quarter pitch is half way
// between a cell centre and a dot.
inline constexpr double kc_MarkerSnapTolerance = 0.25;

// Builds the polynomial transform of the type's order into the results' handle. A fit the
// points cannot determine (too few dots for the order, a rank-deficient or non-finite
// system) raises InvalidMap; other failures pass through.
void kf_FitPolynomial(kcCalibDefs::CalibType type, const std::vector<kcVector<2>>& clientPoints,
                      const std::vector<kcVector<2>>& imagePoints, kcGridCalibResults& results);

// The affine least-squares fit into clientFromImage; InvalidMap for a singular, degenerate
// or too skewed fit (clientFromImage then holds the rejected fit).
void kf_FitLinear(const std::vector<kcVector<2>>& clientPoints, const std::vector<kcVector<2>>& imagePoints,
                  kcGridCalibResults& results);

// Snaps a found marker to the image position of its cell centre under the handle, or
// clears isMarkerFound when it lies too far from every cell centre.
void kf_PlaceMarker(double gridPitchX, double gridPitchY, kcGridCalibResults& results);

// Residual vectors (client minus mapped image point, client units), their maximum and mean
// lengths.
void kf_ComputeResiduals(const std::vector<kcVector<2>>& clientPoints,
                         const std::vector<kcVector<2>>& imagePoints, kcGridCalibResults& results);

// Takes the grid's rotation out of the handle, clientFromImage and the residual vectors
// (the residual figures are kept as they were).
void kf_RemoveGridAngle(kcGridCalibResults& results);
