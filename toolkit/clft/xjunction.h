// Sub-pixel fit of a checkerboard vertex: a model of the blurred X-junction fitted to the
// pixels around an approximate position, with an honest covariance; and the Cramer-Rao
// bound that says how good any such fit can be.
//
// The model. Two straight edges cross at the vertex c; their unit normals nA and nB need not
// be orthogonal (perspective shears the board). With u = x - c, the sharp pattern is 1 where
// nA.u and nB.u have the same sign and 0 elsewhere. An isotropic Gaussian of sigma s blurs
// it; with a = nA.u / s, b = nB.u / s and rho = nA.nB the blurred pattern is
//   P = Phi2(a, b; rho) + Phi2(-a, -b; rho)
//     = Phi(a) Phi(b) + Phi(-a) Phi(-b) + 2 integral_0^rho phi2(a, b; r) dr,
// Phi2 the bivariate normal distribution with correlation rho. For orthogonal edges the
// integral vanishes and the pattern is separable; for nearly orthogonal ones (|rho| <= 0.1)
// it is the first four terms of Mehler's series, otherwise Gauss-Legendre quadrature over
// r = sin t with a few nodes chosen from |rho| (both 1e-7 of the contrast or better).
// The pixel's area is folded into the blur: a box of one pixel adds 1/12 px^2 of variance,
// so s^2 = blur^2 + 1/12. The box is not Gaussian, but it is point symmetric, so this only
// changes the edge profile's shape, never where it is centred; an Edgeworth correction for
// the box's fourth cumulant was tried and changed no position error, even at blur 0. The
// grey value is
//   I(x) = G(x) (m + h (2 P - 1)) + s^2 grad G . grad (h (2 P - 1)),
//   G(x) = 1 + gx (x - o).x / R + gy (x - o).y / R,
// the two levels m -+ h under a linear illumination gradient over the window (o the
// window's centre, R its radius). Illumination falls on the board before the optics blur
// it, which shifts each edge by s^2 grad log G: the second term.
//
// The fit.
// 1. Start: the vertex is the point to which every strong edge pixel's gradient is
//    orthogonal (Scharr's gradient, least squares over the disc of radius R round the seed,
//    once more round the result if it moved far); each seed edge's normal becomes the
//    principal gradient direction of the pixels whose gradients side with it. A seed a
//    quarter of a tile off keeps the true vertex and no other line in its disc, so the
//    start is unbiased by it.
// 2. Sectors: the means of the four sectors between the edges, away from both, give the
//    levels; opposite sectors must agree and the two pairs must differ, or it is no
//    X-junction (an outer corner of the board, a T, a flat patch: false). The blur starts
//    from the gradient energy over the disc.
// 3. Levenberg-Marquardt (Eigen) over c, the two normal angles, s, m and h on the pixels
//    whose centres lie within R of the start, each pixel weighted alike (the bound below
//    assumes the same disc). The pixel kernel runs in float lanes (xjunction_pass.h) over
//    the pixels near either edge only: farther than 3.5 blurs from both, the pattern is
//    flat (0 or 1), the model is the lit level alone, and those pixels enter every pass
//    through their moments per level, summed once (exact to 2e-4 of the contrast; each
//    pass checks that the edges have not moved or blurred into them, and takes the whole
//    disc back if they have).
//    From the start one step usually lands within a few standard deviations of the
//    solution, and a step that short is taken without a pass of its own (the quadratic
//    model is good to a small fraction of a deviation there), as is a somewhat longer one
//    that moves the vertex by little (sharp, clean edges, where blur and contrast settle
//    last): two passes per fit. Windows without the lighting test (below) take even the
//    start's own step so when it is that short: one pass.
// 4. Uneven lighting: a score test at the solution asks whether freeing the gradient gx, gy
//    would lower the cost by more than chance; only then are they fitted, from 0, the first
//    step taken from the normal equations the test used (their two parameters are nearly
//    confounded with the edges' offsets, so fitting them always would cost up to a third
//    in precision on small windows). Windows under 8 px skip the test: lighting cannot move
//    an edge measurably across them.
// Pixels clipped at 0 or 255 are censored: where the model lies beyond the clip they carry
// no residual. Lens distortion bends the edges, which straight model edges meet with a bias
// (about 0.03 px at tile 25 near the border of an image with k1 = 0.3); a caller that knows
// the bend (from the neighbouring vertices) passes it in the seed and the model's edges
// become parabolas of that curvature.
//
// The covariance of the position is the position block of s_r^2 (J^T J)^-1 at the
// solution over the fitted parameters, s_r^2 = sum r^2 / (n - p) the residual variance:
// honest while the noise is white (on rendered boards the normalised errors' RMS is within
// a few percent of 1; JPEG and clipping make it about 1.2).
#pragma once

#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/vector.h"

// Where to look: an approximate vertex and its two tile-edge directions.
struct kc_XJunctionSeed {
  kcVector<2> position;  // approximate vertex, within about a quarter of the local tile size
  kcVector<2> edgeA;     // approximate direction of one tile edge through the vertex (unit, either sign)
  kcVector<2> edgeB;     // the other edge (unit, either sign); need not be orthogonal to edgeA
  double radius = 0.0;   // half-size of the fitting window in pixels, set by the caller from the
                         // local tile size (about half the shortest distance to a neighbouring vertex)
  // Optional: the curvature (1/px) of each edge at the vertex where the caller knows it, e.g.
  // from the neighbouring vertices along the line. The edge runs through
  // position + t e + k/2 t^2 n, with e the edge direction as given here and
  // n = (-e.y, e.x); so k changes sign with e. The fit bends its edges by it (it does not fit
  // it: a free bend is nearly confounded with the edge's offset and would cost half the
  // precision). Lens distortion bends the lines; straight edges then bias the vertex by about
  // k R^2 / 6 along n. 0: straight. |k| radius above kcXJunctionMaxBend: false.
  double curvatureA = 0.0, curvatureB = 0.0;
};

// The fitted blurred X-junction.
struct kc_XJunctionFit {
  kcVector<2> position;                    // refined vertex
  double covXX = 0, covXY = 0, covYY = 0;  // covariance of position (px^2), from the residual
                                           // variance and the normal matrix of the final iteration
  kcVector<2> edgeA, edgeB;                // refined edge directions (unit)
  double levelDark = 0, levelLight = 0;    // the two grey levels
  double blur = 0;                         // Gaussian blur sigma (px)
  double rms = 0;                          // residual RMS (grey levels)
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
// about the vertex grows only with its radius; larger requests are cut to it (the bound
// then assumes the cut disc too). Lower it for speed on very large tiles, raise it for the
// last bit of precision there.
inline constexpr double kcXJunctionMaxRadius = 60.0;
// Largest bend |curvature| radius accepted in a seed (the edge's deviation from its tangent
// at the window's rim, over the radius, is half of it); the parabola stands for a lens's
// curve only while it is small.
inline constexpr double kcXJunctionMaxBend = 0.2;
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

// A noise-free X-junction as a camera images it: u = x - position; the dark region is where
// edgeA x u and edgeB x u (2-D cross products) have the same sign; blur is the sigma of the
// optics' Gaussian, and each pixel integrates the blurred pattern over its square. (The
// project's renderer integrates first and blurs the pixels with a sampled kernel; at blur
// below 1 px its edges within a few degrees of the pixel axes come out up to 3 % of the
// contrast sharper than this, elsewhere the two agree to a fraction of a grey level.)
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
