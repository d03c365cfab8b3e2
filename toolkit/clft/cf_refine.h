// Checker finder: the final sub-pixel position of every vertex of a board, with its
// covariance, from the X-junction fit on the full-resolution image.
#pragma once

#include <vector>

#include "toolkit/clft/cf_grid.h"
#include "toolkit/std/pelbuffer.h"

struct kc_CfVertexFit {
  kcVector<2> position;              // level 0 (window) coordinates
  double covXX = 0.0, covXY = 0.0, covYY = 0.0;
  double contrast = 0.0;
  double blur = 0.0;
  bool fitted = false;               // false: the fit failed and the growth position stands
};

// Fitting window radius as a fraction of the distance to the nearest neighbouring vertex:
// just under half keeps the neighbours' edges out while using most of the vertex's own.
inline constexpr double kc_CfFitRadiusFraction = 0.45;
// Cap on the window radius (px): the information on the position grows with the radius,
// the cost with its square; beyond this the gain is small.
inline constexpr double kc_CfFitMaxRadius = 24.0;
// Standard deviation (px) assumed for a vertex the fit could not take: its growth
// position comes from a coarse level.
inline constexpr double kc_CfUnfittedSigma = 0.5;

// Fits every node of the board on `image` (level 0, window coordinates: the image's
// window offset must be (0, 0)). fits[k] belongs to board.nodes[k]. Polls kcAttention.
void kf_CfRefineBoard(const kcPelBuffer_const<unsigned char>& image, const kc_CfBoard& board,
                      std::vector<kc_CfVertexFit>& fits);
