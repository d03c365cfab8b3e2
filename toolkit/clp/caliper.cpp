#include "toolkit/clp/caliper.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "toolkit/std/timeout.h"

// ---- parameters ----

kcCaliperRunParams::kcCaliperRunParams(double smoothingSigma, keEdgePolarity polarity) {
  this->smoothingSigma(smoothingSigma);
  this->polarity(polarity);
}

kcCaliperRunParams::kcCaliperRunParams(double smoothingSigma, int polarity)
    : kcCaliperRunParams(smoothingSigma, keEdgePolarity(polarity)) {}

void kcCaliperRunParams::smoothingSigma(double s) {
  if (!(s >= 0.0 && s <= 100.0))
    throw kcBadArgument("kcCaliperRunParams: smoothing sigma must lie in [0, 100]");
  sigma_ = s;
}

void kcCaliperRunParams::polarity(keEdgePolarity p) {
  if (p != keEdgePolarity::eDarkToLight && p != keEdgePolarity::eLightToDark && p != keEdgePolarity::eEither)
    throw kcBadArgument("kcCaliperRunParams: unknown edge polarity " + std::to_string(int(p)));
  polarity_ = p;
}

void kcCaliperRunParams::maxNumResults(int n) {
  if (n < 1) throw kcBadArgument("kcCaliperRunParams: maxNumResults must be at least 1");
  maxResults_ = n;
}

void kcCaliperRunParams::contrastThreshold(double t) {
  if (!(t >= 0.0 && std::isfinite(t)))
    throw kcBadArgument("kcCaliperRunParams: contrast threshold must be finite and not negative");
  contrastThresh_ = t;
}

kcAffineSamplingParams::kcAffineSamplingParams(const kcAffineRectangle& window, int nx, int ny,
                                               keSamplingInterpolation interpolation)
    : window_(window), nx_(nx), ny_(ny), interp_(interpolation) {
  if (nx < 4 || ny < 1 || nx > kcPelMaxSide || ny > kcPelMaxSide)
    throw kcBadArgument("kcAffineSamplingParams: need 4 to 65536 samples across and 1 to 65536 along");
  if (interpolation != keSamplingInterpolation::eNearest &&
      interpolation != keSamplingInterpolation::eBilinear &&
      interpolation != keSamplingInterpolation::eCellMean)
    throw kcBadArgument("kcAffineSamplingParams: unknown interpolation " +
                        std::to_string(int(interpolation)));
}

kcAffineSamplingParams::kcAffineSamplingParams(const kcAffineRectangle& window, int nx, int ny,
                                               int interpolation)
    : kcAffineSamplingParams(window, nx, ny, keSamplingInterpolation(interpolation)) {}

kcVector<2> kcCaliperResultSet::point(double position) const {
  double len = window_.xLength();
  double u = len > 0.0 ? position / len + 0.5 : 0.5;
  return window_.xform().mapPoint({u, 0.5});
}

// ---- sampling ----

namespace {

// Reads the window of an 8-bit image at real positions given relative to the window's
// upper-left pixel centre (so (0, 0) is the centre of the first pixel). Pixels beyond
// the window repeat the border pixel: the caller keeps sample points inside the window,
// and only the interpolation footprint may reach half a pixel or more past it.
class cPelReader {
 public:
  explicit cPelReader(const kcPelBuffer_const<std::uint8_t>& img)
      : base_(img.rowPointer(0)), stride_(img.rowUpdate()), w_(img.width()), h_(img.height()) {}

  double nearest(double u, double v) const {
    int i = std::clamp(int(std::floor(u + 0.5)), 0, w_ - 1);
    int j = std::clamp(int(std::floor(v + 0.5)), 0, h_ - 1);
    return base_[j * stride_ + i];
  }

  double bilinear(double u, double v) const {
    double fu = std::floor(u), fv = std::floor(v);
    double a = u - fu, b = v - fv;
    int i0 = int(fu), j0 = int(fv);
    int i1 = std::clamp(i0 + 1, 0, w_ - 1), j1 = std::clamp(j0 + 1, 0, h_ - 1);
    i0 = std::clamp(i0, 0, w_ - 1);
    j0 = std::clamp(j0, 0, h_ - 1);
    const std::uint8_t* r0 = base_ + j0 * stride_;
    const std::uint8_t* r1 = base_ + j1 * stride_;
    double top = r0[i0] + a * (r0[i1] - r0[i0]);
    double bot = r1[i0] + a * (r1[i1] - r1[i0]);
    return top + b * (bot - top);
  }

 private:
  const std::uint8_t* base_;
  std::ptrdiff_t stride_;
  int w_, h_;
};

// Cell means of the bilinear surface. The sub-sample points of all cells form a lattice:
// sub-column m (sx per cell, nx cells) starts at first + ddx m, and sub-row t of it lies
// ddy t further (sy per cell row, ny rows). The points are stepped in 32.32 fixed point
// (rounding drifts by under 1e-9 px per step) and interpolated with 16-bit weights in
// integers, exactly and alike on every platform. Clamp = false is the fast path for lattices
// whose every point has its four pixels inside the image; Clamp = true repeats the border
// pixels. Both take the same points and weights, so they agree to the last bit wherever both
// apply.
struct cLattice {
  std::int64_t u0, v0;        // the first point, relative to the first pixel centre, x 2^32
  std::int64_t stepU, stepV;  // from one sub-column to the next
  std::int64_t rowU, rowV;    // from one sub-row to the next
  int nx, sx, nt;             // cells, sub-columns per cell, sub-rows in all
  double norm;                // from a cell's sum to its mean
};

template <bool Clamp>
void fCellMeans(const std::uint8_t* base, std::ptrdiff_t stride, int w, int h, const cLattice& l,
                double* profile) {
  // The bilinear surface at (u, v), times 2^32.
  const auto point = [base, stride, w, h](std::int64_t u, std::int64_t v) {
    // Integer part (floor: the shift is arithmetic) and the top 16 bits of the fraction.
    int i0 = int(u >> 32), j0 = int(v >> 32);
    const int fu = int((u >> 16) & 0xFFFF), fv = int((v >> 16) & 0xFFFF);
    int p00, p01, p10, p11;
    if constexpr (Clamp) {
      const int i1 = std::clamp(i0 + 1, 0, w - 1), j1 = std::clamp(j0 + 1, 0, h - 1);
      i0 = std::clamp(i0, 0, w - 1);
      j0 = std::clamp(j0, 0, h - 1);
      const std::uint8_t* r0 = base + j0 * stride;
      const std::uint8_t* r1 = base + j1 * stride;
      p00 = r0[i0], p01 = r0[i1], p10 = r1[i0], p11 = r1[i1];
    } else {
      (void)w, (void)h;
      const std::uint8_t* r0 = base + j0 * stride + i0;
      p00 = r0[0], p01 = r0[1], p10 = r0[stride], p11 = r0[stride + 1];
    }
    // 8 + 16 bits and a sign: exact in 32-bit integers; the last step needs 64.
    const int top = (p00 << 16) + fu * (p01 - p00);
    const int bot = (p10 << 16) + fu * (p11 - p10);
    return (std::int64_t(top) << 16) + std::int64_t(fv) * (bot - top);
  };
  std::int64_t colU = l.u0, colV = l.v0;  // sub-column m, sub-row 0
  if (l.sx == 2 && l.nt == 2) {
    // A one-row window over cells of about a pixel, the common case: four points a cell.
    for (int k = 0; k < l.nx; ++k, colU += 2 * l.stepU, colV += 2 * l.stepV) {
      const std::int64_t s =
          (point(colU, colV) + point(colU + l.rowU, colV + l.rowV)) +
          (point(colU + l.stepU, colV + l.stepV) + point(colU + l.stepU + l.rowU, colV + l.stepV + l.rowV));
      profile[k] = double(s) * l.norm;
    }
    return;
  }
  // A sub-column sums at most 2^20 points of under 2^40 each in integers; the sub-columns
  // of a cell (up to 16) are summed in double, which no window can overflow.
  for (int k = 0; k < l.nx; ++k) {
    double sum = 0.0;
    for (int a = 0; a < l.sx; ++a, colU += l.stepU, colV += l.stepV) {
      std::int64_t u = colU, v = colV, column = 0;
      for (int t = 0; t < l.nt; ++t, u += l.rowU, v += l.rowV) column += point(u, v);
      sum += double(column);
    }
    profile[k] = sum * l.norm;
  }
}

// Sub-samples per pixel of cell extent, each way, of the cell-mean sampling: 2 removes the
// bias of point sampling on tilted sharp edges (the caliper tests hold it to 0.02 px); more
// cost time for nothing. At least kMinCellSubsamples and at most kMaxCellSubsamples each
// way: a sub-column then sums at most 2^20 points in integers (see fCellMeans).
constexpr double kCellSubsamplesPerPel = 2.0;
constexpr int kMinCellSubsamples = 2;
constexpr int kMaxCellSubsamples = 16;

// Fills profile[k] with the mean of the ny samples of column k.
void fSampleProjection(const kcPelBuffer_const<std::uint8_t>& img, const kcXform<2>& pelFromUnit, int nx,
                       int ny, keSamplingInterpolation interp, std::vector<double>& profile) {
  cPelReader rd(img);
  // Positions relative to the window's first pixel centre.
  const kcVector<2> origin = pelFromUnit.trans() - kcVector<2>(img.offsetX() + 0.5, img.offsetY() + 0.5);
  const kcVector<2> dx = pelFromUnit.mapVector({1.0 / nx, 0.0});  // one cell across
  const kcVector<2> dy = pelFromUnit.mapVector({0.0, 1.0 / ny});  // one cell along
  profile.assign(std::size_t(nx), 0.0);
  if (interp == keSamplingInterpolation::eCellMean) {
    // About 2 sub-samples per pixel of cell extent (rounded: a cell a few percent over one
    // pixel, as a window of 28.8 px in 28 cells has, keeps 2), 2 to 16 each way: enough to
    // remove the bias of point sampling on tilted sharp edges (the caliper tests hold it to
    // 0.02 px).
    const int sx = std::clamp(int(std::lround(kCellSubsamplesPerPel * dx.length())), kMinCellSubsamples,
                              kMaxCellSubsamples);
    const int sy = std::clamp(int(std::lround(kCellSubsamplesPerPel * dy.length())), kMinCellSubsamples,
                              kMaxCellSubsamples);
    const kcVector<2> ddx = dx / sx, ddy = dy / sy;
    const kcVector<2> first = origin + ddx * 0.5 + ddy * 0.5;
    constexpr double kOne = 4294967296.0;  // 2^32
    const auto fixed = [](double v) { return std::int64_t(std::llround(v * kOne)); };
    cLattice l;
    l.u0 = fixed(first.x());
    l.v0 = fixed(first.y());
    l.stepU = fixed(ddx.x());
    l.stepV = fixed(ddx.y());
    l.rowU = fixed(ddy.x());
    l.rowV = fixed(ddy.y());
    l.nx = nx;
    l.sx = sx;
    l.nt = ny * sy;
    l.norm = 1.0 / (double(sx) * sy * ny * 65536.0 * 65536.0);
    // The lattice is affine in exact integers, so its extreme points are the corners of its
    // parallelogram; when every corner has its pixel and the next one right and down inside
    // the image, no read needs clamping.
    const std::int64_t lastU = std::int64_t(nx * sx - 1), lastT = std::int64_t(l.nt - 1);
    bool inside = true;
    for (int c = 0; c < 4; ++c) {
      const std::int64_t u = l.u0 + (c & 1 ? lastU * l.stepU : 0) + (c & 2 ? lastT * l.rowU : 0);
      const std::int64_t v = l.v0 + (c & 1 ? lastU * l.stepV : 0) + (c & 2 ? lastT * l.rowV : 0);
      inside = inside && u >= 0 && v >= 0 && (u >> 32) < img.width() - 1 && (v >> 32) < img.height() - 1;
    }
    if (inside)
      fCellMeans<false>(img.rowPointer(0), img.rowUpdate(), img.width(), img.height(), l, profile.data());
    else
      fCellMeans<true>(img.rowPointer(0), img.rowUpdate(), img.width(), img.height(), l, profile.data());
    return;
  }
  const kcVector<2> first = origin + dx * 0.5 + dy * 0.5;  // centre of cell (0, 0)
  const bool nearest = interp == keSamplingInterpolation::eNearest;
  for (int r = 0; r < ny; ++r) {
    const kcVector<2> rowStart = first + dy * double(r);
    for (int k = 0; k < nx; ++k) {
      const kcVector<2> q = rowStart + dx * double(k);
      profile[std::size_t(k)] += nearest ? rd.nearest(q.x(), q.y()) : rd.bilinear(q.x(), q.y());
    }
  }
  if (ny > 1)
    for (double& v : profile) v /= ny;
}

// The smoothing kernel reaches this many sigma: beyond, the Gaussian's weights (under 1 %
// of the centre's) change nothing that matters.
constexpr double kSmoothReachSigmas = 3.0;

// Gaussian smoothing of a profile in place; the ends repeat the end samples.
void fSmooth(std::vector<double>& p, double sigma, std::vector<double>& scratch) {
  int n = int(p.size());
  int rad = int(std::ceil(kSmoothReachSigmas * sigma));
  if (rad < 1 || n < 2) return;
  std::vector<double> kern(std::size_t(rad) + 1);
  double sum = 0.0;
  for (int i = 0; i <= rad; ++i) {
    kern[std::size_t(i)] = std::exp(-0.5 * (i * i) / (sigma * sigma));
    sum += i == 0 ? kern[0] : 2.0 * kern[std::size_t(i)];
  }
  for (double& k : kern) k /= sum;
  scratch.assign(p.begin(), p.end());
  for (int k = 0; k < n; ++k) {
    double s = kern[0] * scratch[std::size_t(k)];
    for (int i = 1; i <= rad; ++i)
      s += kern[std::size_t(i)] * (scratch[std::size_t(std::clamp(k - i, 0, n - 1))] +
                                   scratch[std::size_t(std::clamp(k + i, 0, n - 1))]);
    p[std::size_t(k)] = s;
  }
}

// ---- sub-pixel edge position ----
//
// Profile positions are in samples: sample k covers [k, k + 1) and sits at k + 0.5, and the
// derivative d[k] = p[k + 1] - p[k] sits at the boundary k + 1.

// The least half-width of the window an edge is measured over, in samples. A sharp
// anti-aliased edge spreads over about +-1.75 samples (pixel footprint, bilinear reading and
// cell mean), and a window that cuts into that spread reads the pixel grid's phase as a
// shift of up to 0.04 px; raising it costs precision under noise (every sample in the
// window adds its noise in full).
constexpr double kMinHalfWindow = 2.0;
// The half-width per unit of the edge's Gaussian width sigma: 1.25 sigma leaves a tenth of a
// blurred step's transition outside the window on each side, which the symmetric level
// estimates absorb (noise-free errors stay at the pixel grid's 0.02 px); wider windows only
// add noise.
constexpr double kHalfWindowPerSigma = 1.25;
// No window grows beyond this half-width (an edge blurred by some 25 pixels).
constexpr double kMaxHalfWindow = 32.0;
// The level on each side is the mean over up to this many samples (at least 8), so level
// noise weighs far less than the window's own; a longer stretch gains little and meets more
// shading and clutter.
constexpr double kPlateauPerHalfWindow = 4.0;
constexpr double kMinPlateauCap = 8.0;
// The level stretches start this many sigma off the edge when the edge's stretch of profile
// leaves room for kMinLevelRun samples beyond; at 3 sigma a blurred step lacks just 0.13 % of
// its height. (The distance does not change how level noise weighs.)
constexpr double kLevelGapPerSigma = 3.0;
constexpr double kMinLevelRun = 2.0;
// Lobes at least this fraction of an edge's step, more than kSameEdge samples away, are
// other edges: the edge's levels are read only up to halfway to them. Closer lobes are what
// noise cuts off its flanks (a weaker one of the same direction is dropped as such).
constexpr double kNeighbourFraction = 0.25;
constexpr double kSameEdge = 3.0;

// Integral over [a, b] (0 <= a <= b <= n) of the profile as a step function. S holds the
// prefix sums, S[k] = p[0] + ... + p[k - 1].
double fProfileArea(const double* p, const double* S, int n, double a, double b) {
  const int ka = std::min(int(a), n - 1), kb = std::min(int(b), n - 1);
  if (ka == kb) return (b - a) * p[ka];
  return (ka + 1 - a) * p[ka] + (S[kb] - S[ka + 1]) + (b - kb) * p[kb];
}

// The profile interpolated linearly between sample centres, constant beyond the end ones.
double fProfileAt(const double* p, int n, double x) {
  const double u = x - 0.5;
  if (!(u > 0.0)) return p[0];
  if (u >= n - 1) return p[n - 1];
  const int k = int(u);
  return p[k] + (u - k) * (p[k + 1] - p[k]);
}

// The Gaussian width sigma (samples) of an edge at x with the signed step c, from the share
// f of the step that falls within +-h = 1.5 samples of it: f = erf(h / (sigma sqrt 2)).
// Sharp edges (f near 1) come out near 0.5, which only the least window uses. Only a window
// is sized from it, so a table of f sigma(f) (smooth, unlike sigma, which has a pole at
// f = 0) interpolated linearly is ample: it is built once, by Newton steps on erf.
//
// h: 1.5 samples reach past the footprint of a sharp edge (about 1.75 samples wide in all),
// so the share falls below 1 as soon as the edge is blurred; a wider h needs more room
// around the edge. kSteps: the table's resolution in f, far finer than the window sizes
// need. f is clamped to [kMinShare, kMaxShare]: outside, noise decides the share and sigma
// would run off to the window limits.
double fEdgeSigma(const double* p, int n, double x, double c) {
  constexpr double h = 1.5;
  constexpr int kSteps = 128;
  constexpr double kMinShare = 0.02, kMaxShare = 0.998;
  static const std::array<double, kSteps + 1> table = [] {
    std::array<double, kSteps + 1> t{};
    t[0] = h * std::numbers::sqrt2 / std::sqrt(std::numbers::pi);  // the limit at f = 0
    double z = 0.0;                                                // erfinv(f), f rising
    for (int i = 1; i < kSteps; ++i) {
      const double f = double(i) / kSteps;
      for (int it = 0; it < 50; ++it) {
        const double e = std::erf(z) - f;
        z -= e / (2.0 / std::sqrt(std::numbers::pi) * std::exp(-z * z));
        if (std::fabs(e) < 1e-14) break;
      }
      t[std::size_t(i)] = h * f / (std::numbers::sqrt2 * z);
    }
    t[kSteps] = 0.0;  // sigma -> 0 as f -> 1
    return t;
  }();
  const double f = std::clamp((fProfileAt(p, n, x + h) - fProfileAt(p, n, x - h)) / c, kMinShare, kMaxShare);
  const double u = f * kSteps;
  const int i = std::min(int(u), kSteps - 1);
  const double g = table[std::size_t(i)] + (u - i) * (table[std::size_t(i) + 1] - table[std::size_t(i)]);
  return std::min(g / f, kMaxHalfWindow);
}

// The refinement's iteration: kRefinePasses at most; the first kSigmaPasses take the edge's
// width anew from the step just read (the first pass starts from the least window), the
// others stop once the position moves less than kRefineConverged samples (far below the
// noise of any real edge). More passes change positions by less than that.
constexpr int kRefinePasses = 4;
constexpr int kSigmaPasses = 2;
constexpr double kRefineConverged = 1e-4;

// Refines the position x (samples) and the signed step c of an edge whose own stretch of
// profile is [lo, hi], by the balance of areas: with the levels L and H read as the means
// of the profile over stretches either side, symmetric about x, the edge sits where the
// step's area over the window [x - R, x + R] is split evenly,
//   x' = x - R + (2 R H - integral of the profile over the window) / (H - L),
// iterated from the lobe's estimate. For a profile antisymmetric about the edge (any blur
// symmetric about it) this holds exactly, and the integral of cell-averaged samples is that
// of the continuous profile, so the pixel grid's phase leaves no trace once the window holds
// the sharp part of the transition. Unlike the moment of the derivative lobe it gives no
// weight to samples beyond the window, whose noise is all they add, and it reads the levels
// from many samples (their noise enters with the weight R / (H - L) wherever they lie), so
// noise moves it about half as much. The level stretches start beyond 3 sigma when there
// is room, so H - L is the whole step. Returns false when the window and its level
// stretches do not fit in [lo, hi] or the levels contradict the step; then the lobe's own
// estimate stands. extent receives the half-width of the edge's transition, max(R, 3 sigma).

bool fRefineEdge(const double* p, const double* S, int n, double lo, double hi, double& x, double& c,
                 double& extent) {
  double pos = x, step = c, R = kMinHalfWindow;
  // The first pass takes the least window and reads the levels right beside it: noise lobes
  // fail there at little cost; an edge then gets its width from that pass's step.
  double sigma = 0.0;
  for (int it = 0; it < kRefinePasses; ++it) {
    R = std::clamp(kHalfWindowPerSigma * sigma, kMinHalfWindow, kMaxHalfWindow);
    const double room = std::min(pos - lo, hi - pos);
    // The levels' stretches: from `gap` off the edge, `len` samples long.
    const double cap = std::max(kMinPlateauCap, kPlateauPerHalfWindow * R);
    const double gap = std::max(R, std::min(kLevelGapPerSigma * sigma, room - kMinLevelRun));
    const double len = std::min(cap, room - gap);
    if (!(len >= 1.0)) return false;
    const double low = fProfileArea(p, S, n, pos - gap - len, pos - gap) / len;
    const double high = fProfileArea(p, S, n, pos + gap, pos + gap + len) / len;
    const double cc = high - low;
    if (!(cc * c > 0.0)) return false;
    const double a = pos - R;
    const double next = a + (2.0 * R * high - fProfileArea(p, S, n, a, pos + R)) / cc;
    if (!(std::fabs(next - pos) < R)) return false;
    const double moved = std::fabs(next - pos);
    pos = next;
    step = cc;
    if (it < kSigmaPasses) {
      sigma = fEdgeSigma(p, n, pos, step);  // from the levels' step, not the lobe's
    } else if (moved < kRefineConverged) {
      break;
    }
  }
  x = pos;
  c = step;
  extent = std::max(R, kLevelGapPerSigma * sigma);
  return true;
}

// ---- the run ----

using cLobe = kc_CaliperLobe;

// The map from the unit window to the image's pixels, and whether every sample point has
// real pixels under it: the whole window must lie inside the image window (a hair of
// rounding allowed). Throws for a singular client transform.
keCaliperOutcome fMapWindow(const kcPelBuffer_const<std::uint8_t>& image, const kcAffineRectangle& window,
                            kcXform<2>& pelFromUnit) {
  if (window.degen()) return keCaliperOutcome::eDegenerateWindow;
  kcXform<2> clientFromImage = image.clientFromImageXform();
  if (clientFromImage.isSingular()) throw kcBadArgument("kfCaliperRun: singular client transform");
  pelFromUnit = clientFromImage.inverse() * window.xform();
  const double l = image.offsetX(), t = image.offsetY();
  const double r = l + image.width(), b = t + image.height();
  // (a hair of rounding: corners computed through the transforms may land 1e-9 relative off
  // the border they were meant to touch)
  const double tol = 1e-9 * (1.0 + std::max(std::fabs(r), std::fabs(b)));
  const kcVector<2> corners[4] = {pelFromUnit.mapPoint({0, 0}), pelFromUnit.mapPoint({1, 0}),
                                  pelFromUnit.mapPoint({0, 1}), pelFromUnit.mapPoint({1, 1})};
  for (const kcVector<2>& c : corners)
    if (!c.isFinite() || c.x() < l - tol || c.x() > r + tol || c.y() < t - tol || c.y() > b + tol)
      return keCaliperOutcome::eOutsideImage;
  return keCaliperOutcome::eMeasured;
}

// d[k] = p[k + 1] - p[k] is the derivative at the boundary between samples k and k + 1,
// sample position k + 1. S holds the prefix sums of the profile, S[k] = p[0] + ... + p[k - 1].
void fDerivativeAndSums(const std::vector<double>& p, std::vector<double>& d, std::vector<double>& S) {
  const int nx = int(p.size()), nd = nx - 1;
  d.resize(std::size_t(nd));
  for (int k = 0; k < nd; ++k) d[std::size_t(k)] = p[std::size_t(k) + 1] - p[std::size_t(k)];
  S.resize(std::size_t(nx) + 1);
  S[0] = 0.0;
  for (int k = 0; k < nx; ++k) S[std::size_t(k) + 1] = S[std::size_t(k)] + p[std::size_t(k)];
}

// Edge candidates: interior extrema of the derivative. Each owns the lobe around it in
// which the derivative keeps its sign and never rises again going outward; the lobe's sum
// is a first estimate of the step and its first moment of the position. Noise cuts a lobe
// short where its flank rises again, so both are then refined over a window sized from
// the edge's own width (fRefineEdge). Lobes of either sign are kept: the strong ones
// bound their neighbours' level stretches. Returns their number, in position order.
int fFindLobes(const std::vector<double>& p, const std::vector<double>& d, const std::vector<double>& S,
               std::vector<cLobe>& lobes) {
  const int nd = int(d.size());
  lobes.resize(std::size_t(nd));  // at most one per derivative sample
  int nLobes = 0;
  for (int k = 1; k + 1 < nd; ++k) {
    const double dk = d[std::size_t(k)];
    if (dk == 0.0) continue;
    const double sg = dk > 0.0 ? 1.0 : -1.0;
    const double a = sg * dk;
    // A plateau counts once, at its last sample.
    if (!(a >= sg * d[std::size_t(k) - 1] && a > sg * d[std::size_t(k) + 1])) continue;
    int lo = k, hi = k;
    while (lo > 0) {
      const double v = sg * d[std::size_t(lo) - 1];
      if (!(v > 0.0 && v <= sg * d[std::size_t(lo)])) break;
      --lo;
    }
    while (hi + 1 < nd) {
      const double v = sg * d[std::size_t(hi) + 1];
      if (!(v > 0.0 && v <= sg * d[std::size_t(hi)])) break;
      ++hi;
    }
    // The sum of d over [lo, hi] telescopes to p[hi + 1] - p[lo], and its first moment
    // (weights i + 1) to (hi + 1) p[hi + 1] - (lo + 1) p[lo] - (p[lo + 1] + ... + p[hi]).
    const double sum = p[std::size_t(hi) + 1] - p[std::size_t(lo)];
    if (sum == 0.0) continue;
    const double moment = (hi + 1) * p[std::size_t(hi) + 1] - (lo + 1) * p[std::size_t(lo)] -
                          (S[std::size_t(hi) + 1] - S[std::size_t(lo) + 1]);
    lobes[std::size_t(nLobes++)] = {moment / sum, sum, 0.0};
  }
  return nLobes;
}

// Candidates: lobes of the requested direction whose step reaches the threshold, strongest
// first. Returns their number.
int fOrderCandidates(const std::vector<cLobe>& lobes, int nLobes, const kcCaliperRunParams& runParams,
                     std::vector<int>& order) {
  const keEdgePolarity pol = runParams.polarity();
  const double thresh = runParams.contrastThreshold();
  order.resize(std::size_t(nLobes));
  int nCands = 0;
  for (int i = 0; i < nLobes; ++i) {
    const double s = lobes[std::size_t(i)].contrast;
    if (pol == keEdgePolarity::eDarkToLight && s < 0.0) continue;
    if (pol == keEdgePolarity::eLightToDark && s > 0.0) continue;
    if (std::fabs(s) < thresh) continue;
    order[std::size_t(nCands++)] = i;
  }
  std::sort(order.begin(), order.begin() + nCands, [&](int x, int y) {
    const double ax = std::fabs(lobes[std::size_t(x)].contrast),
                 ay = std::fabs(lobes[std::size_t(y)].contrast);
    return ax != ay ? ax > ay : x < y;
  });
  return nCands;
}

// The neighbours of candidate ci: a stronger lobe of the same direction within kSameEdge
// makes it a piece of that edge's flank (noise cut it off), which is no edge of its own
// (returns true); farther strong lobes bound its stretch of the projection [lo, hi]
// halfway. Lobes lie in position order; no window and its level stretches reach further
// than `reach`.
bool fFlankOrBounds(const std::vector<cLobe>& lobes, int nLobes, int ci, double reach, double& lo,
                    double& hi) {
  const cLobe& cand = lobes[std::size_t(ci)];
  const double strong = kNeighbourFraction * std::fabs(cand.contrast);
  auto strongerSameWay = [&](const cLobe& o) {
    return (o.contrast > 0.0) == (cand.contrast > 0.0) && std::fabs(o.contrast) > std::fabs(cand.contrast);
  };
  bool flank = false;
  for (int j = ci - 1; j >= 0; --j) {
    const cLobe& o = lobes[std::size_t(j)];
    const double gap = cand.position - o.position;
    if (gap > reach) break;
    if (gap <= kSameEdge) {
      flank = flank || strongerSameWay(o);
    } else if (std::fabs(o.contrast) >= strong) {
      lo = 0.5 * (o.position + cand.position);
      break;
    }
  }
  for (int j = ci + 1; j < nLobes; ++j) {
    const cLobe& o = lobes[std::size_t(j)];
    const double gap = o.position - cand.position;
    if (gap > reach) break;
    if (gap <= kSameEdge) {
      flank = flank || strongerSameWay(o);
    } else if (std::fabs(o.contrast) >= strong) {
      hi = 0.5 * (o.position + cand.position);
      break;
    }
  }
  return flank;
}

// Refines the candidates in turn until maxNumResults edges are accepted. A candidate whose
// refined step falls below the threshold is dropped, and so is one that lands within the
// transition of an accepted edge of the same direction (a piece of that edge's lobe that
// noise split off). The accepted edges come out by decreasing |contrast|; returns their
// number.
int fAcceptEdges(const std::vector<double>& p, const std::vector<double>& S, const std::vector<cLobe>& lobes,
                 int nLobes, const std::vector<int>& order, int nCands, const kcCaliperRunParams& runParams,
                 std::vector<cLobe>& edges) {
  const int nx = int(p.size());
  const double thresh = runParams.contrastThreshold();
  const int maxResults = runParams.maxNumResults();
  const double reach = kMaxHalfWindow * (1.0 + kPlateauPerHalfWindow);
  edges.resize(std::size_t(nCands));
  int nEdges = 0;
  for (int oi = 0; oi < nCands && nEdges < maxResults; ++oi) {
    const int ci = order[std::size_t(oi)];
    const cLobe& cand = lobes[std::size_t(ci)];
    double lo = 0.0, hi = nx;
    if (fFlankOrBounds(lobes, nLobes, ci, reach, lo, hi)) continue;
    double x = cand.position, c = cand.contrast, extent = kMinHalfWindow;
    if (!fRefineEdge(p.data(), S.data(), nx, lo, hi, x, c, extent)) {
      x = cand.position;
      c = cand.contrast;
      extent = kMinHalfWindow;
    }
    if (std::fabs(c) < thresh) continue;
    bool duplicate = false;
    for (int e = 0; e < nEdges; ++e) {
      const cLobe& o = edges[std::size_t(e)];
      duplicate = duplicate || ((o.contrast > 0.0) == (c > 0.0) && std::fabs(o.position - x) < o.extent);
    }
    if (duplicate) continue;
    edges[std::size_t(nEdges++)] = {x, c, extent};
  }
  std::sort(edges.begin(), edges.begin() + nEdges, [](const cLobe& x, const cLobe& y) {
    const double ax = std::fabs(x.contrast), ay = std::fabs(y.contrast);
    return ax != ay ? ax > ay : x.position < y.position;
  });
  return nEdges;
}

}  // namespace

keCaliperOutcome kc_CaliperAccess::run(const kcPelBuffer_const<std::uint8_t>& image,
                                       const kcAffineSamplingParams& sampling,
                                       const kcCaliperRunParams& runParams, kcCaliperResultSet& resultSet) {
  resultSet.clear();
  resultSet.window_ = sampling.window();
  kcTimeout::check();
  if (!image.isBound()) throw kcPel::UnboundWindow();
  const kcAffineRectangle& window = sampling.window();
  kcXform<2> pelFromUnit;
  const keCaliperOutcome outcome = fMapWindow(image, window, pelFromUnit);
  if (outcome != keCaliperOutcome::eMeasured) return outcome;

  const int nx = sampling.nx();
  std::vector<double>& p = resultSet.profile_;
  fSampleProjection(image, pelFromUnit, nx, sampling.ny(), sampling.interpolation(), p);
  if (runParams.smoothingSigma() > 0.0) fSmooth(p, runParams.smoothingSigma(), resultSet.deriv_);
  fDerivativeAndSums(p, resultSet.deriv_, resultSet.prefix_);
  const int nLobes = fFindLobes(p, resultSet.deriv_, resultSet.prefix_, resultSet.lobes_);
  const int nCands = fOrderCandidates(resultSet.lobes_, nLobes, runParams, resultSet.order_);
  const int nEdges = fAcceptEdges(p, resultSet.prefix_, resultSet.lobes_, nLobes, resultSet.order_, nCands,
                                  runParams, resultSet.edges_);

  // The results, in client units from the window's centre. Result objects (and their edge
  // vectors) are parked in spare_ between runs, so a reused set does not allocate.
  std::vector<kcCaliperResult>& results = resultSet.results_;
  std::vector<kcCaliperResult>& spare = resultSet.spare_;
  while (int(results.size()) < nEdges) {
    if (spare.empty()) {
      results.emplace_back();
    } else {
      results.push_back(std::move(spare.back()));
      spare.pop_back();
    }
  }
  const double len = window.xLength();
  for (int e = 0; e < nEdges; ++e) {
    const cLobe& x = resultSet.edges_[std::size_t(e)];
    const double u = x.position / nx;  // unit window coordinate
    std::vector<kcCaliperEdge>& out = results[std::size_t(e)].edges_;
    out.resize(1);
    out[0] = kcCaliperEdge((u - 0.5) * len, x.contrast);
  }
  return keCaliperOutcome::eMeasured;
}

void kfCaliperRun(const kcPelBuffer_const<std::uint8_t>& image, const kcAffineSamplingParams& sampling,
                  const kcCaliperRunParams& runParams, kcCaliperResultSet& resultSet, kcDiagObject* /*diag*/,
                  std::uint32_t /*diagFlags*/) {
  switch (kc_CaliperAccess::run(image, sampling, runParams, resultSet)) {
    case keCaliperOutcome::eMeasured:
      return;
    case keCaliperOutcome::eDegenerateWindow:
      throw kcBadArgument("kfCaliperRun: degenerate caliper window");
    case keCaliperOutcome::eOutsideImage:
      throw kcPel::BadWindow("kfCaliperRun: the caliper window is not inside the image");
  }
}

keCaliperOutcome kf_CaliperMeasure(const kcPelBuffer_const<std::uint8_t>& image,
                                   const kcAffineSamplingParams& sampling,
                                   const kcCaliperRunParams& runParams, kcCaliperResultSet& resultSet) {
  return kc_CaliperAccess::run(image, sampling, runParams, resultSet);
}
