// Checker finder: the final sub-pixel position of every vertex of a board, with its
// covariance, from the X-junction fit on the full-resolution image.
#pragma once

#include <vector>

#include "toolkit/clft/cf_grid.h"
#include "toolkit/std/pelbuffer.h"

struct kc_CfVertexFit {
  kcVector<2> position;  // level 0 (window) coordinates
  double covXX = 0.0, covXY = 0.0, covYY = 0.0;
  double contrast = 0.0;
  double blur = 0.0;
  double rms = 0.0;     // residual RMS of the fit (grey levels)
  double radius = 0.0;  // of the window that was fitted
  bool fitted = false;  // false: the fit failed and the growth position stands
};

// Fitting window radius as a fraction of the distance from the vertex to the nearest
// other grid line (the height of the grid's parallelogram): inside it only the vertex's
// own two edges cross the window, and a blur of up to a fifth of the spacing stays clear
// of the next lines. A wide window is what keeps the fit near its bound under blur (half
// of this costs 60 % more error at blur 1.5 on 12-pixel tiles); lower it for strongly
// curved edges.
inline constexpr double kc_CfFitRadiusFraction = 0.6;
// Cap on the window radius (px): the information on the position grows with the radius,
// the cost with its square; beyond this the gain is small.
inline constexpr double kc_CfFitMaxRadius = 24.0;
// Lens distortion bends the edges. Each vertex is first probed over a window of this
// fraction of its full radius (a quarter of the pixels, straight edges: precise enough to
// show the bend), then fitted over the full window with the model's edges bent by the
// curvature the probed neighbours give where a line departs from its tangent at the
// window's rim by more than kc_CfMaxEdgeSag (px). Windows up to kc_CfProbeMinRadius are
// fitted once, straight (a bend that small does not show).
inline constexpr double kc_CfProbeFraction = 0.5;
inline constexpr double kc_CfProbeMinRadius = 6.0;
inline constexpr double kc_CfMaxEdgeSag = 0.01;
// A bend is used only when it stands this many standard deviations above the noise of the
// probed positions it comes from.
inline constexpr double kc_CfBendSignificance = 3.0;
// Probes are spent only on boards whose rows or columns bend: a line of at least this many
// vertices whose least-squares parabola sags across it by more than kc_CfMinBendPerStep px
// per squared grid step (and significantly above the growth positions' scatter). At a
// window of 0.6 of the spacing that sag moves the window's rim by a third of it.
inline constexpr int kc_CfBendLinePoints = 5;
inline constexpr double kc_CfMinBendPerStep = 0.03;
// Largest curvature times radius handed to the fit (it takes bends up to
// kcXJunctionMaxBend); a stronger bend narrows the window instead.
inline constexpr double kc_CfMaxBend = 0.15;
// Something foreign in the window (a symbol's quiet zone, a bar, glare) leaves a residual
// well above the board's usual one: such a vertex is fitted again over a window this much
// smaller, and the smaller fit kept when its residual is lower. The trigger is this
// multiple of the board's median residual RMS.
inline constexpr double kc_CfForeignRms = 1.5;
inline constexpr double kc_CfForeignShrink = 0.5;
// Standard deviation (px) assumed for a vertex the fit could not take: its growth
// position comes from a coarse level.
inline constexpr double kc_CfUnfittedSigma = 0.5;

// Fits every node of the board on `image` (level 0, window coordinates: the image's
// window offset must be (0, 0)). fits[k] belongs to board.nodes[k]. Polls kcAttention.
void kf_CfRefineBoard(const kcPelBuffer_const<unsigned char>& image, const kc_CfBoard& board,
                      std::vector<kc_CfVertexFit>& fits);
