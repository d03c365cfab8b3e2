// Sub-pixel fit of a checkerboard vertex: a model of the blurred X-junction fitted to the
// pixels around an approximate position.
//
// The model. Two straight edges cross at the vertex c; their unit normals nA and nB need not
// be orthogonal (perspective shears the board). With u = x - c, the sharp pattern is 1 where
// nA.u and nB.u have the same sign and 0 elsewhere. An isotropic Gaussian of sigma s blurs
// it; with a = nA.u / s, b = nB.u / s and rho = nA.nB the blurred pattern is
//   P = Phi2(a, b; rho) + Phi2(-a, -b; rho)
//     = Phi(a) Phi(b) + Phi(-a) Phi(-b) + 2 integral_0^rho phi2(a, b; r) dr,
// Phi2 the bivariate normal distribution with correlation rho. For orthogonal edges the
// integral vanishes and the pattern is separable; otherwise the integral is taken by
// Gauss-Legendre quadrature over r = sin t, a few nodes chosen from |rho| (1e-6 of the
// contrast or better). The pixel's area is folded into the blur: a box of one pixel adds
// 1/12 px^2 of variance, so s^2 = blur^2 + 1/12 (the box is not Gaussian, but it is point
// symmetric, so the approximation only changes the edge profile's shape, never where the
// profile is centred; measured on rendered boards it costs nothing visible down to blur
// 0.8). The grey value is
//   I(x) = (1 + gx (x - o).x / R + gy (x - o).y / R) (m + h (2 P - 1)),
// a linear illumination gradient over the window (o the window centre, R its radius) times
// the two levels m - |h| and m + |h|.
//
// The fit. A gradient-based start first: the vertex is the point that every edge pixel's
// gradient is orthogonal to the ray from it (least squares over the window, recentred until
// it settles), the two edge normals are the principal gradient directions of the pixels
// that side with each seed edge, and the levels are the means of the two pairs of opposite
// sectors. This is unbiased by a seed a quarter of a tile off (no other edge reaches a
// window of half a tile's radius round a point within a quarter tile of the vertex). Then
// Levenberg-Marquardt (Eigen) over the nine parameters c, the two normal angles, s, m, h,
// gx, gy on the pixels whose centres lie within R of the start, every pixel weighted
// alike (the Cramer-Rao bound below assumes the same disc). Pixels clipped at 0 or 255 are
// censored: where the model lies beyond the clip they carry no residual.
//
// The covariance of the position is the position block of s_r^2 (J^T J)^-1 at the
// solution, s_r^2 = sum r^2 / (n - 9) the residual variance: honest as long as the noise
// is white (on rendered boards the normalised errors' RMS is near 1).
#pragma once

#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/vector.h"

// Where to look: an approximate vertex and its two tile-edge directions.
struct kc_XJunctionSeed {
  kcVector<2> position;   // approximate vertex, within about a quarter of the local tile size
  kcVector<2> edgeA;      // approximate direction of one tile edge through the vertex (unit, either sign)
  kcVector<2> edgeB;      // the other edge (unit, either sign); need not be orthogonal to edgeA
  double radius = 0.0;    // half-size of the fitting window in pixels, set by the caller from the
                          // local tile size (about half the shortest distance to a neighbouring vertex)
};

// The fitted blurred X-junction.
struct kc_XJunctionFit {
  kcVector<2> position;            // refined vertex
  double covXX = 0, covXY = 0, covYY = 0;  // covariance of position (px^2), from the residual
                                   // variance and the normal matrix of the final iteration
  kcVector<2> edgeA, edgeB;        // refined edge directions (unit)
  double levelDark = 0, levelLight = 0;  // the two grey levels
  double blur = 0;                 // Gaussian blur sigma (px)
  double rms = 0;                  // residual RMS (grey levels)
  int iterations = 0;
};

// Fits the model around the seed. Returns false (fit unspecified) when the window leaves the
// image, the fit does not converge, or the result is no X-junction (too little contrast, edges
// nearly parallel, the position left the window). Never throws for ordinary image content; no
// allocation per call beyond a small reusable buffer; thread-safe (no shared state).
bool kf_FitXJunction(const kcPelBuffer_const<unsigned char>& image, const kc_XJunctionSeed& seed,
                     kc_XJunctionFit& fit);

// ---- tunables of the fit ----

// Smallest window radius (px). Below it the disc holds too few pixels to separate the
// levels from the blur; raise it if tiny windows give wild fits.
inline constexpr double kcXJunctionMinRadius = 2.5;
// Largest window radius (px): the cost grows with the window's area while the information
// about the vertex grows only with its radius; larger requests are cut to it. Lower it for
// speed on very large tiles, raise it for the last bit of precision there.
inline constexpr double kcXJunctionMaxRadius = 60.0;
// Smallest contrast |levelLight - levelDark| in grey levels; lower ones are no junction.
// Lower it for very dim boards, raise it if flat patches pass as vertices.
inline constexpr double kcXJunctionMinContrast = 8.0;
// The residual RMS may not exceed this fraction of the contrast: an outer corner of the
// board (one tile against a plain surround), a T or a texture leaves a large misfit there.
// Raise it to accept very noisy images, lower it to reject more non-junctions.
inline constexpr double kcXJunctionMaxRmsToContrast = 0.2;
// Smallest angle between the two edges (degrees): nearly parallel edges do not fix the
// vertex along them. Lower it for extreme perspective.
inline constexpr double kcXJunctionMinEdgeAngleDeg = 15.0;
// Largest move of the vertex from the seed, as a fraction of the radius (a seed is meant to
// lie within a quarter tile, half the radius); farther means the fit ran off to another
// structure.
inline constexpr double kcXJunctionMaxShift = 0.8;
// Levenberg-Marquardt iterations at most, and the step (in standard deviations of the
// parameters, jointly) under which it has converged. A lower tolerance costs iterations for
// precision far below the noise.
inline constexpr int kcXJunctionMaxIterations = 30;
inline constexpr double kcXJunctionStepTolerance = 0.05;

// ---- the Cramer-Rao bound ----

// A noise-free X-junction, as the renderer would draw it: u = x - position; the dark region
// is where edgeA x u and edgeB x u (2-D cross products) have the same sign. blur is the
// Gaussian sigma applied after the pixel's area integration.
struct kc_XJunctionModel {
  kcVector<2> position;
  kcVector<2> edgeA{1.0, 0.0}, edgeB{0.0, 1.0};
  double levelDark = 30.0, levelLight = 220.0;
  double blur = 1.0;
};

// The model's grey value of pixel (i, j) (its square integrated by the bound's quadrature).
// Tests hold it against the renderer; kcBadArgument as for kf_XJunctionBound.
double kf_XJunctionPixel(const kc_XJunctionModel& model, int i, int j);

// Lower bound (px^2) on the covariance of any unbiased estimate of the vertex position, from
// the Fisher information of the exactly area-integrated, blurred model (each pixel the
// integral of the blurred pattern over its square, by Gauss-Legendre quadrature fine enough
// for 1e-7 of the contrast) under white Gaussian noise of noiseSigma grey levels (add
// 1/12 to its square for 8-bit rounding). The unknowns are those of the fit except the
// illumination gradient: position, both edge directions, both levels and the blur. The
// window is the one the fit uses: every pixel whose centre lies within radius of the true
// vertex; pixels farther out belong to the neighbouring vertices. kcBadArgument for a blur
// below 0.3 px (the quadrature needs a smooth pattern), a radius outside
// [kcXJunctionMinRadius, kcXJunctionMaxRadius], parallel edges or a noise sigma not
// positive.
struct kc_XJunctionBound {
  double covXX = 0, covXY = 0, covYY = 0;
  // Bound on the RMS of the 2-D position error: sqrt(covXX + covYY).
  double rms() const;
};
kc_XJunctionBound kf_XJunctionBound(const kc_XJunctionModel& model, double noiseSigma, double radius);
