// Sub-pixel X-junction fit: gradient-based start, sector levels, then Levenberg-Marquardt on
// the blurred junction model (see xjunction.h for the model, xjunction_pass.cpp for the
// pixel kernel).
#include "toolkit/clft/xjunction.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "toolkit/clft/xjunction_pass.h"
#include "toolkit/std/lanes.h"
#include "toolkit/std/rounding.h"

namespace {

using namespace xjunction_detail;

// ---- tunables of the start ----

// Gradient pixels weaker than this fraction of the window's strongest one are left out of
// the start (they are mostly noise and would pull the vertex towards the window centre).
// Lower it for very blurred, low-contrast junctions; raise it under heavy noise.
constexpr double kStrongGradient = 0.3;
// Recentring passes of the start at most, and the move (as a fraction of the radius) under
// which the start stops: the fit itself only needs a start within a few tenths of a pixel,
// but a start far off the seed is done again round the new point, so that edges seen from
// the seed's window (neighbouring lines when the seed is off by a quarter tile) drop out.
constexpr int kStartPasses = 4;
constexpr double kStartTolerance = 0.1;
// Window radius (px) from which the start reads every other row and column only.
constexpr double kSubsampleRadius = 8.0;
// The gradient tensor's smaller eigenvalue over its larger one: below it the window holds a
// single edge (or nothing), no junction. Nearly parallel edges (15 degrees) give 0.017.
constexpr double kMinTensorRatio = 0.01;
// The weaker edge's share of gradient energy against the stronger one: below it the second
// edge is noise (a single edge through the window).
constexpr double kMinEdgeEnergy = 0.15;
// Distance (px) from both edges beyond which a pixel counts towards its sector's level; half
// of it when a sector has too few such pixels (small windows).
constexpr double kLevelMargin = 2.0;
// Largest difference between opposite sectors' levels at the start, as a fraction of the
// contrast between the two pairs: an outer corner of the board or a T differs by the whole
// contrast there, uneven lighting by a few percent. Raise it for steep lighting within a
// window, lower it to reject more non-junctions.
constexpr double kMaxSectorMismatch = 0.35;
// Fewest pixels per sector.
constexpr int kMinLevelPixels = 3;
// Variance (px^2) that Scharr's operator adds across an edge (its central difference is a
// box of two pixels, 1/3, plus a little of its cross smoothing on slanted edges); used to
// start the blur from the gradient energy.
constexpr double kGradientSmoothing = 0.36;
// The least blur sigma (px, the pixel's area included) the fit keeps: a little below the
// pixel's own 0.289.
constexpr double kMinSigma = 0.28;
// Score statistic (chi-square, 2 degrees of freedom under even lighting) above which the
// illumination gradient joins the fit. Its two parameters are nearly confounded with the
// edges' offsets: fitting them always costs up to a third in precision on small windows,
// never fitting them leaves a bias where the lighting slopes (0.04 px for a 60 % change
// across the image). Lower it to chase weaker gradients, raise it if even boards turn it
// on (model errors like JPEG or lens curvature raise the score too).
constexpr double kGradientScore = 10.0;
// Windows of a smaller radius (px) are fitted without the lighting gradient and skip its
// test: across them even steep lighting (60 % over a 640-pixel image) moves an edge by under
// a thousandth of a pixel, and the gradient's two parameters are nearly confounded with
// the edges' offsets there (freeing them would cost precision, and model errors alone set
// the test off on about one small window in eight).
constexpr double kMinGradientRadius = 8.0;
// Steps shorter than this (in standard deviations of the parameters) are taken as the last,
// without a pass of their own: the quadratic model's error grows with the square of the
// step and is a small fraction of a standard deviation there (measured on rendered boards,
// noise 2 to 10: the same errors to 1e-4 px as with 0.5 or 1, and a tenth to a quarter fewer
// passes than with 1 on clean, tilted and vignetted boards). Lower it for more passes and no
// measurable gain.
constexpr double kBlindStep = 3.0;
// Steps up to this long (standard deviations of all the parameters) are taken blind as well
// when their move of the vertex is under kBlindPosition deviations of the vertex's own
// position: on sharp, clean edges the second step is mostly blur and contrast, and the
// vertex moves by under 3e-4 px after it (measured on rendered boards).
constexpr double kBlindStepFar = 12.0;
constexpr double kBlindPosition = 3.0;
// Least residual variance the convergence test assumes (grey levels squared): 8-bit
// rounding alone gives 1/12.
constexpr double kMinVariance = 1.0 / 12.0;
// A start further than this (px) from the fitted vertex leaves the disc lopsided: the disc
// is recentred and the fit run again once.
constexpr double kRecentre = 1.0;
// A small window's fit takes the start's last disc as it is when the start's last step
// moved the vertex by at most this (px) from the disc's centre: the start's last steps are
// a tenth to a fifth of a pixel, and a disc that much off the vertex holds as much about it
// (gathering the disc again cost as much as the start's own pass).
constexpr double kStartDiscShift = 0.25;

// Pixels farther than kFlatSigmas blurs from both edges see a flat level (the pattern is 0
// or 1 there to 2e-4, a twentieth of a grey level at full contrast, its derivatives by
// position, angles and blur 2e-3 of their peak): they are summed once into moments per level
// instead of going through the pixel kernel at every pass. The band kept for the kernel is
// kFlatSlack px wider than that, so the edges may move and the blur grow during the fit;
// each pass checks that every moment-summed pixel is still flat and takes the whole disc
// back otherwise. Raise kFlatSigmas for exactness beyond the 8-bit noise (at 3.5 the fits on
// rendered boards stay within a hundredth of their standard deviation of the whole disc's
// fits, at 3 within a twentieth), lower kFlatSlack for speed at the price of more fallbacks.
constexpr double kFlatSigmas = 3.5;
constexpr double kFlatSlack = 0.5;
// A band no pixel lies beyond: the whole disc for the kernel.
constexpr double kNoBand = 1e30;
// Windows whose band would be wider than this fraction of their radius are not split: few
// of their pixels are flat, and telling them apart costs more than it saves (small tiles).
constexpr double kMaxBandFraction = 0.5;

using Mat = Eigen::Matrix<double, kParams, kParams>;
using Vec = Eigen::Matrix<double, kParams, 1>;

// Cholesky factor of the leading N x N block of a symmetric matrix, unrolled for the fit's
// fixed sizes: Eigen's LLT runs its generic blocked code for them, and the solves of the
// small windows' fits spent as much time there as in both kernel passes.
template <int N>
struct Cholesky {
  double L[N][N];
  double inv[N];  // 1 / L[j][j]
  // False when the block is not positive definite.
  bool compute(const Mat& A) {
#pragma GCC unroll 9
    for (int j = 0; j < N; ++j) {
      double d = A(j, j);
#pragma GCC unroll 9
      for (int k = 0; k < j; ++k) d -= L[j][k] * L[j][k];
      if (!(d > 0.0)) return false;
      L[j][j] = std::sqrt(d);
      inv[j] = 1.0 / L[j][j];
#pragma GCC unroll 9
      for (int i = j + 1; i < N; ++i) {
        double t = A(i, j);
#pragma GCC unroll 9
        for (int k = 0; k < j; ++k) t -= L[i][k] * L[j][k];
        L[i][j] = t * inv[j];
      }
    }
    return true;
  }
  // x = A^-1 b over the first N entries, the rest 0.
  void solve(const Vec& b, Vec& x) const {
    double y[N];
#pragma GCC unroll 9
    for (int i = 0; i < N; ++i) {
      double t = b[i];
#pragma GCC unroll 9
      for (int k = 0; k < i; ++k) t -= L[i][k] * y[k];
      y[i] = t * inv[i];
    }
#pragma GCC unroll 9
    for (int i = N - 1; i >= 0; --i) {
      double t = y[i];
#pragma GCC unroll 9
      for (int k = i + 1; k < N; ++k) t -= L[k][i] * y[k];
      y[i] = t * inv[i];
    }
    x.setZero();
#pragma GCC unroll 9
    for (int i = 0; i < N; ++i) x[i] = y[i];
  }
  // The position block (rows and columns kCx, kCy) of A^-1: with A^-1 = L^-T L^-1 it is the
  // products of L^-1's first two columns.
  Eigen::Matrix<double, 2, 2> positionBlock() const {
    static_assert(kCx == 0 && kCy == 1);
    double u[N], v[N];
#pragma GCC unroll 9
    for (int i = 0; i < N; ++i) {
      double tu = i == 0 ? 1.0 : 0.0, tv = i == 1 ? 1.0 : 0.0;
#pragma GCC unroll 9
      for (int k = 0; k < i; ++k) {
        tu -= L[i][k] * u[k];
        tv -= L[i][k] * v[k];
      }
      u[i] = tu * inv[i];
      v[i] = tv * inv[i];
    }
    double a = 0.0, b = 0.0, c = 0.0;
#pragma GCC unroll 9
    for (int k = 0; k < N; ++k) {
      a += u[k] * u[k];
      b += u[k] * v[k];
      c += v[k] * v[k];
    }
    Eigen::Matrix<double, 2, 2> out;
    out << a, b, b, c;
    return out;
  }
};

// x = A^-1 b over the first np (kBaseParams or kParams) rows and columns, the rest 0, and
// the position block (rows and columns kCx, kCy) of A^-1 from the same factorisation.
// False when A is not positive definite.
template <int N>
bool kf_SolveBlock(const Mat& A, const Vec& b, Vec& x, Eigen::Matrix<double, 2, 2>& position) {
  Cholesky<N> chol;
  if (!chol.compute(A)) return false;
  chol.solve(b, x);
  position = chol.positionBlock();
  return x.allFinite() && position.allFinite();
}
bool kf_SolveBlock(int np, const Mat& A, const Vec& b, Vec& x, Eigen::Matrix<double, 2, 2>& position) {
  return np == kParams ? kf_SolveBlock<kParams>(A, b, x, position)
                       : kf_SolveBlock<kBaseParams>(A, b, x, position);
}

// The position block (rows and columns kCx, kCy) of A^-1 over the first np parameters, from
// one factorisation. False when A is not positive definite.
template <int N>
bool kf_PositionBlock(const Mat& A, Eigen::Matrix<double, 2, 2>& out) {
  Cholesky<N> chol;
  if (!chol.compute(A)) return false;
  out = chol.positionBlock();
  return out.allFinite();
}
bool kf_PositionBlock(int np, const Mat& A, Eigen::Matrix<double, 2, 2>& out) {
  return np == kParams ? kf_PositionBlock<kParams>(A, out) : kf_PositionBlock<kBaseParams>(A, out);
}

// Moments of flat pixels (of one sector or one level; coordinates relative to the disc
// centre).
struct FlatSums {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0, sv = 0, svx = 0, svy = 0, svv = 0;
};

// The disc as the passes read it: the pixels near either edge (in `disc`) and the moments of
// the others, with what the split assumed.
struct Window {
  const kcPelBuffer_const<unsigned char>* image = nullptr;
  kcVector<2> o;  // disc centre
  double radius = 0;
  bool split = false;       // false: `disc` holds every pixel
  double thA = 0, thB = 0;  // edge normals' angles at the split (c at the disc centre)
  double band = 0;          // every moment-summed pixel was at least this far (px) from both edges
  FlatSums flat[2];         // [0]: pattern 0 (dark-or-light by h's sign), [1]: pattern 1
};

// Per-thread scratch: kept between calls so that a fit allocates nothing once warmed up.
struct Scratch {
  kc_XJunctionPixels disc;
  // Windows the start reads whole (no subsampling) leave their last disc in `disc`, round
  // discCentre (discFromStart says so): the fit takes it when it needs the whole disc and
  // the start's last step was short.
  kcVector<2> discCentre;
  bool discFromStart = false;
  // The start's gradients (32 times grey levels per pixel, whole numbers): x, y position,
  // v = gx, w = gy; after each pass the strong ones only, in their order.
  kc_XJunctionPixels grad;
};
thread_local Scratch tScratch;

// The pixel columns (rows) whose centres lie within radius of c along one axis.
inline void kf_Span(double c, double radius, int& lo, int& hi) {
  lo = kfCeilInt(c - radius - 0.5);
  hi = kfFloorInt(c + radius - 0.5);
}

// True when the pixels whose centres lie within radius of c, grown by margin pixels, lie
// in the image's window.
bool kf_DiscInside(const kcPelBuffer_const<unsigned char>& img, const kcVector<2>& c, double radius,
                   int margin) {
  if (!c.isFinite() || std::fabs(c.x()) > 1e9 || std::fabs(c.y()) > 1e9) return false;
  int i0, i1, j0, j1;
  kf_Span(c.x(), radius, i0, i1);
  kf_Span(c.y(), radius, j0, j1);
  return i0 - margin >= img.offsetX() && i1 + margin < img.offsetX() + img.width() &&
         j0 - margin >= img.offsetY() && j1 + margin < img.offsetY() + img.height();
}

inline kcVector<2> kf_Normal(const kcVector<2>& e) { return {-e.y(), e.x()}; }

// Principal direction of a 2x2 tensor [[a, b], [b, c]] (unit vector): the half angle of
// (a - c, 2b), from its cosine without trigonometric functions (x >= 0, y of b's sign; (1, 0)
// for an isotropic tensor, (0, 1) where a < c and b = 0).
inline kcVector<2> kf_Principal(double a, double b, double c) {
  // The tensor's entries are sums of squared gradients (below 1e15): no overflow, and a
  // square root is several times faster than hypot.
  const double d = a - c, r = std::sqrt(d * d + 4.0 * b * b);
  if (!(r > 0.0)) return {1.0, 0.0};
  const double cos2 = d / r;
  if (cos2 >= 0.0) {
    const double x = std::sqrt(0.5 * (1.0 + cos2));
    return {x, b / (r * x)};
  }
  const double y = std::copysign(std::sqrt(0.5 * (1.0 - cos2)), b);
  return {b / (r * y), y};
}

// Scharr's gradient (weights 3, 10, 3, nearly isotropic: the edge normals come out within a
// fraction of a degree) of n pixels of a row, every Step-th from p, as whole numbers 32 times
// the gradient in grey levels per pixel, into the arrays from index `count` on (x offsets
// x0 + Step k, y offset y); rowMax and rowSum receive the largest and the sum of their
// squared lengths. Returns the new count. Plain loops the compiler turns into vector code.
template <int Step>
int kf_ScharrRun(const unsigned char* __restrict p, std::ptrdiff_t stride, int n, double x0, float y,
                 int count, float* qx, float* qy, float* qgx, float* qgy, int& rowMax, std::int64_t& rowSum,
                 kc_XJunctionPixels* disc) {
  // The arrays never overlap the image or each other: said so, the byte loads and float
  // stores vectorise.
  float* __restrict const ox = qx + count;
  float* __restrict const oy = qy + count;
  float* __restrict const gxs = qgx + count;
  float* __restrict const gys = qgy + count;
  for (int k = 0; k < n; ++k) {
    const unsigned char* q = p + Step * k;
    const int gx =
        3 * (q[1 - stride] + q[1 + stride] - q[-1 - stride] - q[-1 + stride]) + 10 * (q[1] - q[-1]);
    const int gy =
        3 * (q[stride - 1] + q[stride + 1] - q[-stride - 1] - q[-stride + 1]) + 10 * (q[stride] - q[-stride]);
    gxs[k] = float(gx);
    gys[k] = float(gy);
  }
  for (int k = 0; k < n; ++k) {
    ox[k] = float(x0 + double(Step * k));
    oy[k] = y;
  }
  // The squared lengths from the stored components (whole numbers, exact in float), summed
  // in integers: two components of up to 4080 square to more than float holds exactly.
  int m = 0;
  std::int64_t sum = 0;
  for (int k = 0; k < n; ++k) {
    const int gx = int(gxs[k]), gy = int(gys[k]);
    const int e = gx * gx + gy * gy;
    m = std::max(m, e);
    sum += e;
  }
  rowMax = m;
  rowSum = sum;
  if (disc != nullptr) {
    // The same pixels for the fit: positions, grey values, unit weights.
    float* __restrict const dx = disc->x.data() + count;
    float* __restrict const dy = disc->y.data() + count;
    float* __restrict const dv = disc->v.data() + count;
    float* __restrict const dw = disc->w.data() + count;
    for (int k = 0; k < n; ++k) {
      dx[k] = ox[k];
      dy[k] = y;
      dv[k] = float(p[Step * k]);
      dw[k] = 1.0f;
    }
  }
  return count + n;
}

// The gradient-based start (see the header): the vertex c and the edge normals.
// energy receives the sum of squared gradients over the last disc (grey levels per pixel),
// peak2 the largest squared gradient there.
bool kf_StartGeometry(const kcPelBuffer_const<unsigned char>& img, const kc_XJunctionSeed& seed,
                      double radius, Scratch& s, kcVector<2>& c, kcVector<2>& nA, kcVector<2>& nB,
                      double& energy, double& peak2) {
  c = seed.position;
  nA = kf_Normal(seed.edgeA.unit());
  nB = kf_Normal(seed.edgeB.unit());
  const double r2 = radius * radius;
  const std::ptrdiff_t stride = img.rowUpdate();
  // Every other row and column of larger windows: the start needs a few tenths of a pixel,
  // and a blurred edge is two pixels wide or more.
  const int step = radius >= kSubsampleRadius ? 2 : 1;
  float thr2 = 0.0f;
  for (int pass = 0; pass < kStartPasses; ++pass) {
    if (!kf_DiscInside(img, c, radius, 1)) return false;
    int i0, i1, j0, j1;
    kf_Span(c.x(), radius, i0, i1);
    kf_Span(c.y(), radius, j0, j1);
    kc_XJunctionPixels& gr = s.grad;
    gr.reserve((i1 - i0 + 1) * (j1 - j0 + 1));
    kc_XJunctionPixels* const keep = step == 1 ? &s.disc : nullptr;
    if (keep != nullptr) keep->reserve((i1 - i0 + 1) * (j1 - j0 + 1));
    s.discFromStart = false;
    float* const qx = gr.x.data();
    float* const qy = gr.y.data();
    float* const qgx = gr.v.data();
    float* const qgy = gr.w.data();
    int count = 0;
    int gmax2 = 0;
    std::int64_t sum2 = 0;
    for (int j = j0; j <= j1; j += step) {
      const double dy = j + 0.5 - c.y();
      const double rest = r2 - dy * dy;
      if (rest < 0.0) continue;
      // The row's run of pixel centres within the disc.
      const double half = std::sqrt(rest);
      const int a = std::max(i0, kfCeilInt(c.x() - half - 0.5)),
                b = std::min(i1, kfFloorInt(c.x() + half - 0.5));
      if (b < a) continue;
      const unsigned char* p = img.pointToPel(a, j);
      const int n = (b - a) / step + 1;
      const double x0 = a + 0.5 - c.x();
      int rowMax = 0;
      std::int64_t rowSum = 0;
      if (step == 1)
        count = kf_ScharrRun<1>(p, stride, n, x0, float(dy), count, qx, qy, qgx, qgy, rowMax, rowSum, keep);
      else
        count =
            kf_ScharrRun<2>(p, stride, n, x0, float(dy), count, qx, qy, qgx, qgy, rowMax, rowSum, nullptr);
      gmax2 = std::max(gmax2, rowMax);
      sum2 += rowSum;
    }
    if (keep != nullptr) {
      keep->count = count;
      s.discCentre = c;
      s.discFromStart = true;
    }
    energy = double(sum2) * (step * step) / (32.0 * 32.0);
    peak2 = double(gmax2) / (32.0 * 32.0);
    thr2 = float(kStrongGradient * kStrongGradient * gmax2);
    // The strong pixels moved to the front, in place and without branches (each is written
    // at the next free place, which only advances when it is strong).
    int m = 0;
    for (int k = 0; k < count; ++k) {
      const float gx = qgx[k], gy = qgy[k], x = qx[k], y = qy[k];
      qgx[m] = gx;
      qgy[m] = gy;
      qx[m] = x;
      qy[m] = y;
      m += gx * gx + gy * gy >= thr2 ? 1 : 0;
    }
    gr.count = m;
    // Vertex: minimise sum (g.(p - c'))^2 over the strong pixels (coordinates relative to c;
    // double sums: the moments cancel to a small remainder).
    double axx = 0, axy = 0, ayy = 0, bx = 0, by = 0;
    for (int k = 0; k < m; ++k) {
      const float gx = qgx[k], gy = qgy[k];
      const double xx = double(gx) * gx, xy = double(gx) * gy, yy = double(gy) * gy;
      axx += xx;
      axy += xy;
      ayy += yy;
      bx += xx * qx[k] + xy * qy[k];
      by += xy * qx[k] + yy * qy[k];
    }
    const double tr = axx + ayy, det = axx * ayy - axy * axy;
    if (!(tr > 0.0)) return false;
    const double disc = std::sqrt(std::max(0.25 * tr * tr - det, 0.0));
    const double lmax = 0.5 * tr + disc, lmin = 0.5 * tr - disc;
    if (lmin < kMinTensorRatio * lmax) return false;
    const kcVector<2> step((ayy * bx - axy * by) / det, (axx * by - axy * bx) / det);
    c += step;
    if (!((c - seed.position).length() <= kcXJunctionMaxShift * radius)) return false;
    if (step.length() < kStartTolerance * radius) break;
  }
  // Edge normals: each strong pixel sides with the normal its gradient is closer to; each
  // side's principal gradient direction is its new normal (twice, as the sides settle). The
  // products are whole numbers below 2^24, so integer sums are exact: side B's are the
  // total's less side A's.
  const int nStrong = s.grad.count;
  const float* const qgx = s.grad.v.data();
  const float* const qgy = s.grad.w.data();
  std::int64_t total[3] = {0, 0, 0};
  for (int k = 0; k < nStrong; ++k) {
    const std::int32_t ix = std::int32_t(qgx[k]), iy = std::int32_t(qgy[k]);
    total[0] += ix * ix;
    total[1] += ix * iy;
    total[2] += iy * iy;
  }
  for (int pass = 0; pass < 2; ++pass) {
    std::int64_t ta[3] = {0, 0, 0};
    const float ax = float(nA.x()), ay = float(nA.y()), bx = float(nB.x()), by = float(nB.y());
    for (int k = 0; k < nStrong; ++k) {
      const float gx = qgx[k], gy = qgy[k];
      const float pa = gx * ax + gy * ay, pb = gx * bx + gy * by;
      const std::int32_t toA = -std::int32_t(pa * pa >= pb * pb);  // all ones or 0
      const std::int32_t ix = std::int32_t(gx), iy = std::int32_t(gy);
      ta[0] += (ix * ix) & toA;
      ta[1] += (ix * iy) & toA;
      ta[2] += (iy * iy) & toA;
    }
    const double a0 = double(ta[0]), a1 = double(ta[1]), a2 = double(ta[2]);
    const double b0 = double(total[0] - ta[0]), b1 = double(total[1] - ta[1]), b2 = double(total[2] - ta[2]);
    const double ea = a0 + a2, eb = b0 + b2;
    if (!(std::min(ea, eb) >= kMinEdgeEnergy * std::max(ea, eb)) || !(ea > 0.0)) return false;
    nA = kf_Principal(a0, a1, a2);
    nB = kf_Principal(b0, b1, b2);
  }
  // Each normal on the side of its seed's, so that the seed's curvatures keep their sense.
  if (nA.dot(kf_Normal(seed.edgeA)) < 0.0) nA = -nA;
  if (nB.dot(kf_Normal(seed.edgeB)) < 0.0) nB = -nB;
  return std::fabs(nA.cross(nB)) >= std::sin(kcXJunctionMinEdgeAngleDeg * std::numbers::pi / 180.0);
}

// Grey sums of the four sectors between the edges (sector = 2 [nA.u > 0] + [nB.u > 0]),
// over the pixels at least `margin` from both edges.
struct Sectors {
  double margin = 0;
  double sum[4] = {};
  int n[4] = {};
};

// The two model edges through the disc centre as the split and the sectors see them: the
// normals at angles thA, thB, each edge bent by its fixed curvature. da, db: a pixel's
// offsets from them (px, the model's nA.u + k/2 (tA.u)^2).
struct BentEdges {
  float ca, sa, cb, sb, hkA, hkB;
  double invCa, invCb;  // 1 / ca, 1 / cb (where a row crosses a straight edge's band)
  BentEdges(double thA, double thB, const double bend[2])
      : ca(float(std::cos(thA))),
        sa(float(std::sin(thA))),
        cb(float(std::cos(thB))),
        sb(float(std::sin(thB))),
        hkA(float(0.5 * bend[0])),
        hkB(float(0.5 * bend[1])),
        invCa(1.0 / double(ca)),
        invCb(1.0 / double(cb)) {}
  void offsets(float x, float y, float& da, float& db) const {
    const float tA = sa * x - ca * y, tB = sb * x - cb * y;
    da = ca * x + sa * y + hkA * tA * tA;
    db = cb * x + sb * y + hkB * tB * tB;
  }
};

// Adds a flat run of n pixels to f from its grey sums (sv, the sum of v k with k counted from
// the run's first pixel, and the sum of squares): xs is the first pixel's x offset from the
// disc centre, dy the row's; the x moments follow in closed form.
inline void kf_AddRunMoments(FlatSums& f, double n, double xs, double dy, int sv, int svk, int svv) {
  const double sx = n * xs + 0.5 * n * (n - 1.0);
  const double sxx = n * xs * xs + xs * n * (n - 1.0) + (n - 1.0) * n * (2.0 * n - 1.0) / 6.0;
  f.n += n;
  f.sx += sx;
  f.sy += n * dy;
  f.sxx += sxx;
  f.sxy += dy * sx;
  f.syy += n * dy * dy;
  f.sv += sv;
  f.svx += xs * sv + svk;
  f.svy += dy * sv;
  f.svv += svv;
}

// Adds the flat run of pixels k0 .. k1 - 1 of a row to f: whole-number sums of the grey
// values, their squares and their products with the index.
inline void kf_AddFlatRun(const unsigned char* row, int k0, int k1, double xs, double dy, FlatSums& f) {
  int sv = 0, svk = 0, svv = 0;
  for (int k = k0; k < k1; ++k) {
    const int v = row[k];
    sv += v;
    svk += v * (k - k0);
    svv += v * v;
  }
  kf_AddRunMoments(f, k1 - k0, xs, dy, sv, svk, svv);
}

// The grey sums and counts of the gathered pixels at least `margin` from both edges, per
// sector (2 [nA.u > 0] + [nB.u > 0]); the flat pixels' are in their moments.
struct LevelSums {
  float margin = 0;
  bool valid = false;  // the gather summed them (straight edges, a split disc)
  double sum[4] = {};
  int n[4] = {};
};

// Pixels k0 .. k1 - 1 of a row into the arrays from index count on (x offsets x0 + k, y
// offset y, unit weights); returns the new count. The arrays never overlap the image or
// each other: said so, the loop vectorises.
inline int kf_EmitRun(const unsigned char* __restrict row, int k0, int k1, float x0, float y, int count,
                      float* qx, float* qy, float* qv, float* qw) {
  float* __restrict const ox = qx + count;
  float* __restrict const oy = qy + count;
  float* __restrict const ov = qv + count;
  float* __restrict const ow = qw + count;
  for (int k = k0; k < k1; ++k) {
    ox[k - k0] = x0 + float(k);
    oy[k - k0] = y;
    ov[k - k0] = row[k];
    ow[k - k0] = 1.0f;
  }
  return count + (k1 > k0 ? k1 - k0 : 0);
}

// One row of kf_GatherDisc under straight edges: its pixels 0 .. len - 1 (x offsets x0 + k,
// y offset fy) within fb of either edge, or clipped, go to the arrays from index count on;
// the others to their sector's moments. Returns the new count.
int kf_GatherRow(const unsigned char* row, int len, float x0, float fy, double dx0, double dy,
                 const BentEdges& edges, float fb, int count, float* qx, float* qy, float* qv, float* qw,
                 FlatSums sector[4], LevelSums* levels) {
  // The pixels within the band of one edge: |c x + s fy| < fb for x = x0 + k, a run [k0, k1)
  // (computed in double with a pixel's margin, then each end pixel tested as the per-pixel
  // rule would: |offset| >= fb is flat).
  auto nearRun = [&](float c, float sn, double invC, float width, int& k0, int& k1) {
    const double off = double(sn) * fy;
    if (std::fabs(double(c)) < 1e-6) {
      const bool in = std::fabs(float(c) * (x0 + 0.0f) + sn * fy) < width;
      k0 = in ? 0 : len;
      k1 = len;
      return;
    }
    double lo = (-double(width) - off) * invC, hi = (double(width) - off) * invC;
    if (lo > hi) std::swap(lo, hi);
    // The float test agrees with these bounds to far better than a pixel.
    k0 = std::clamp(kfFloorInt(std::clamp(lo - x0, -1.0, len + 1.0)), 0, len);
    k1 = std::clamp(kfFloorInt(std::clamp(hi - x0, -3.0, len + 1.0)) + 2, 0, len);
    auto near = [&](int k) {
      const float x = x0 + float(k);
      return std::fabs(c * x + sn * fy) < width;
    };
    while (k0 < k1 && !near(k0)) ++k0;
    while (k1 > k0 && !near(k1 - 1)) --k1;
  };
  int a0, a1, b0, b1;
  nearRun(edges.ca, edges.sa, edges.invCa, fb, a0, a1);
  nearRun(edges.cb, edges.sb, edges.invCb, fb, b0, b1);
  // The level margins' runs (within the band's): the near pixels outside them count
  // towards their sector's level, as do clipped ones in flat runs.
  int ma0 = 0, ma1 = 0, mb0 = 0, mb1 = 0;
  if (levels != nullptr) {
    nearRun(edges.ca, edges.sa, edges.invCa, levels->margin, ma0, ma1);
    nearRun(edges.cb, edges.sb, edges.invCb, levels->margin, mb0, mb1);
    if (ma0 >= ma1 || (mb0 < mb1 && mb0 < ma0)) {
      std::swap(ma0, mb0);
      std::swap(ma1, mb1);
    }
  }
  auto addLevel = [&](int k0, int k1) {  // pixels k0 .. k1 - 1, all of one sector
    if (k0 >= k1) return;
    float da, db;
    edges.offsets(x0 + float((k0 + k1 - 1) / 2), fy, da, db);
    const int q = (da > 0.0f ? 2 : 0) + (db > 0.0f ? 1 : 0);
    int sum = 0;
    for (int k = k0; k < k1; ++k) sum += row[k];
    levels->sum[q] += sum;
    levels->n[q] += k1 - k0;
  };
  // The near pixels k0 .. k1 - 1 less the margins' runs (ma before mb where both exist).
  auto addNearLevels = [&](int k0, int k1) {
    int k = k0;
    for (const auto& [r0, r1] : {std::pair{ma0, ma1}, std::pair{mb0, mb1}}) {
      if (r0 >= r1) continue;
      addLevel(k, std::min(k1, r0));
      k = std::max(k, r1);
    }
    addLevel(k, k1);
  };
  // The row as up to five segments: flat, near, flat, near, flat.
  int cut[6], m = 0;
  auto addNear = [&](int k0, int k1) {
    if (k0 >= k1) return;
    cut[m++] = k0;
    cut[m++] = k1;
  };
  if (a0 < a1 && b0 < b1 && a1 >= b0 && b1 >= a0) {
    addNear(std::min(a0, b0), std::max(a1, b1));  // the runs overlap or touch
  } else if (a0 < a1 && (b0 >= b1 || a0 < b0)) {
    addNear(a0, a1);
    addNear(b0, b1);
  } else {
    addNear(b0, b1);
    addNear(a0, a1);
  }
  auto emit = [&](int k) {
    qx[count] = x0 + float(k);
    qy[count] = fy;
    qv[count] = row[k];
    qw[count] = 1.0f;
    ++count;
  };
  auto flat = [&](int k0, int k1) {
    if (k0 >= k1) return;
    const float xm = x0 + float((k0 + k1 - 1) / 2);
    float da, db;
    edges.offsets(xm, fy, da, db);
    const int q = (da > 0.0f ? 2 : 0) + (db > 0.0f ? 1 : 0);
    FlatSums& f = sector[q];
    // Clipped pixels need the kernel's censoring: they split the run. Most runs hold none,
    // which one branch-free scan (vector code) tells.
    int clipped = 0;
    for (int k = k0; k < k1; ++k) clipped |= int(row[k] == 0) | int(row[k] == 255);
    if (clipped == 0) {
      kf_AddFlatRun(row, k0, k1, dx0 + k0, dy, f);
      return;
    }
    int start = k0;
    for (int k = k0; k < k1; ++k) {
      if (row[k] != 0 && row[k] != 255) continue;
      if (k > start) kf_AddFlatRun(row, start, k, dx0 + start, dy, f);
      emit(k);
      if (levels != nullptr) {
        levels->sum[q] += row[k];
        ++levels->n[q];
      }
      start = k + 1;
    }
    if (k1 > start) kf_AddFlatRun(row, start, k1, dx0 + start, dy, f);
  };
  int k = 0;
  for (int i = 0; i < m; i += 2) {
    flat(k, cut[i]);
    count = kf_EmitRun(row, cut[i], cut[i + 1], x0, fy, count, qx, qy, qv, qw);
    if (levels != nullptr) addNearLevels(cut[i], cut[i + 1]);
    k = cut[i + 1];
  }
  flat(k, len);
  return count;
}

// Gathers the disc's pixels round o (coordinates relative to o): those within band px of
// either edge (`edges`, through o, bent by the model's fixed curvatures `bend`) or clipped
// at 0 or 255 (they need the kernel's censoring) into d; the others, flat, into moments per
// sector (2 [nA.u > 0] + [nB.u > 0]). A flat row run is summed in integers and its x
// moments follow in closed form. band = kNoBand: every pixel into d. levels (when given,
// with its margin set) receives the sector level sums of the gathered pixels where the
// edges are straight and the disc is split (valid says so).
void kf_GatherDisc(const kcPelBuffer_const<unsigned char>& img, const kcVector<2>& o, double radius,
                   const BentEdges& edges, const double bend[2], double band, kc_XJunctionPixels& d,
                   FlatSums sector[4], LevelSums* levels = nullptr) {
  int i0, i1, j0, j1;
  kf_Span(o.x(), radius, i0, i1);
  kf_Span(o.y(), radius, j0, j1);
  d.reserve((i1 - i0 + 1) * (j1 - j0 + 1));
  for (int q = 0; q < 4; ++q) sector[q] = FlatSums();
  float* const qx = d.x.data();
  float* const qy = d.y.data();
  float* const qv = d.v.data();
  float* const qw = d.w.data();
  const bool all = !(band < kNoBand);
  const bool straight = bend[0] == 0.0 && bend[1] == 0.0;
  const float fb = float(std::min(band, kNoBand));
  if (levels != nullptr) {
    const float margin = levels->margin;
    *levels = LevelSums();
    levels->margin = margin;
    levels->valid = straight && !all;
    if (!levels->valid) levels = nullptr;
  }
  int count = 0;
  const double r2 = radius * radius;
  for (int j = j0; j <= j1; ++j) {
    const double dy = j + 0.5 - o.y();
    const double rest = r2 - dy * dy;
    if (rest < 0.0) continue;
    const double half = std::sqrt(rest);
    const int a = std::max(i0, kfCeilInt(o.x() - half - 0.5)),
              b = std::min(i1, kfFloorInt(o.x() + half - 0.5));
    const unsigned char* row = img.pointToPel(a, j);
    const float fy = float(dy), x0 = float(a + 0.5 - o.x());
    if (all) {
      count = kf_EmitRun(row, 0, b - a + 1, x0, fy, count, qx, qy, qv, qw);
      continue;
    }
    const double dx0 = a + 0.5 - o.x();
    if (straight) {
      // Straight edges: the pixels within the band of each edge form one run of the row, and
      // between and beside those runs the sector does not change.
      count = kf_GatherRow(row, b - a + 1, x0, fy, dx0, dy, edges, fb, count, qx, qy, qv, qw, sector, levels);
      continue;
    }
    // The open flat run: its sector (-1: none), first pixel and integer sums.
    int runSector = -1, runStart = 0, sv = 0, svk = 0, svv = 0;
    auto flush = [&](int end) {
      if (runSector >= 0)
        kf_AddRunMoments(sector[runSector], end - runStart, dx0 + runStart, dy, sv, svk, svv);
    };
    for (int k = 0; k <= b - a; ++k) {
      const float x = x0 + float(k);
      const int v = row[k];
      float da, db;
      edges.offsets(x, fy, da, db);
      const bool flat = std::fabs(da) >= fb && std::fabs(db) >= fb && v > 0 && v < 255;
      const int q = flat ? (da > 0.0f ? 2 : 0) + (db > 0.0f ? 1 : 0) : -1;
      if (q != runSector) {
        flush(k);
        runSector = q;
        runStart = k;
        sv = svk = svv = 0;
      }
      if (q < 0) {
        qx[count] = x;
        qy[count] = fy;
        qv[count] = float(v);
        qw[count] = 1.0f;
        ++count;
      } else {
        sv += v;
        svk += v * (k - runStart);
        svv += v * v;
      }
    }
    flush(b - a + 1);
  }
  d.count = count;
  d.pad();
}

// The sectors' level sums: the flat moments plus the gathered pixels at least a margin from
// both edges (kLevelMargin, or half of it when a sector has too few pixels: small windows).
// The band is at least kLevelMargin, so every flat pixel counts. All counts 0 when neither
// margin leaves enough.
Sectors kf_SectorsOf(const kc_XJunctionPixels& d, const FlatSums flat[4], const BentEdges& edges,
                     const kcVector<2>& centre) {
  using L = kc_FastLanes;
  using F = L::F;
  const float* const qx = d.x.data();
  const float* const qy = d.y.data();
  const float* const qv = d.v.data();
  // Both margins in one pass, branch-free: the counts and grey sums of the pixels kept (all,
  // those past edge A, past edge B, past both), from which each sector's follow. Grey values
  // and counts are whole numbers, so the float sums are exact in any order. The padding
  // pixels sit on both edges and count nowhere.
  const F ca = L::set1(edges.ca), sa = L::set1(edges.sa), cb = L::set1(edges.cb), sb = L::set1(edges.sb);
  const F hkA = L::set1(edges.hkA), hkB = L::set1(edges.hkB), zero = L::set1(0.0f), one = L::set1(1.0f);
  const F margins[2] = {L::set1(float(kLevelMargin)), L::set1(float(0.5 * kLevelMargin))};
  F nl[2][4], vl[2][4];
  for (auto& m : nl)
    for (F& x : m) x = zero;
  for (auto& m : vl)
    for (F& x : m) x = zero;
  const F cx = L::set1(float(centre.x())), cy = L::set1(float(centre.y()));
  for (int k = 0; k < d.padded; k += L::kFloats) {
    const F x = L::sub(L::load(qx + k), cx), y = L::sub(L::load(qy + k), cy), g = L::load(qv + k);
    // As BentEdges::offsets, operation for operation.
    const F tA = L::sub(L::mul(sa, x), L::mul(ca, y)), tB = L::sub(L::mul(sb, x), L::mul(cb, y));
    const F da = L::add(L::add(L::mul(ca, x), L::mul(sa, y)), L::mul(L::mul(hkA, tA), tA));
    const F db = L::add(L::add(L::mul(cb, x), L::mul(sb, y)), L::mul(L::mul(hkB, tB), tB));
    const L::M pastA = L::lt(zero, da), pastB = L::lt(zero, db);
    const F ada = L::abs(da), adb = L::abs(db);
    for (int i = 0; i < 2; ++i) {
      const F w = L::zeroWhere(L::orM(L::lt(ada, margins[i]), L::lt(adb, margins[i])), one);
      const F wa = L::select(pastA, w, zero), wb = L::select(pastB, w, zero),
              wab = L::select(pastB, wa, zero);
      nl[i][0] = L::add(nl[i][0], w);
      nl[i][1] = L::add(nl[i][1], wa);
      nl[i][2] = L::add(nl[i][2], wb);
      nl[i][3] = L::add(nl[i][3], wab);
      vl[i][0] = L::add(vl[i][0], L::mul(w, g));
      vl[i][1] = L::add(vl[i][1], L::mul(wa, g));
      vl[i][2] = L::add(vl[i][2], L::mul(wb, g));
      vl[i][3] = L::add(vl[i][3], L::mul(wab, g));
    }
  }
  for (int i = 0; i < 2; ++i) {
    Sectors sec;
    sec.margin = i == 0 ? kLevelMargin : 0.5 * kLevelMargin;
    float n[4], v[4];
    for (int a = 0; a < 4; ++a) {
      n[a] = float(L::sumDouble(nl[i][a]));
      v[a] = float(L::sumDouble(vl[i][a]));
    }
    // Sector 2 [da > 0] + [db > 0].
    const float nq[4] = {n[0] - n[1] - n[2] + n[3], n[2] - n[3], n[1] - n[3], n[3]};
    const float vq[4] = {v[0] - v[1] - v[2] + v[3], v[2] - v[3], v[1] - v[3], v[3]};
    for (int q = 0; q < 4; ++q) {
      sec.sum[q] = flat[q].sv + vq[q];
      sec.n[q] = int(flat[q].n) + int(nq[q]);
    }
    if (*std::min_element(sec.n, sec.n + 4) >= kMinLevelPixels) return sec;
  }
  return Sectors();
}

// The sectors' level sums from what the gather summed where it did (and they are enough),
// else from the gathered pixels (kf_SectorsOf).
Sectors kf_SectorsFrom(const LevelSums& gathered, const kc_XJunctionPixels& d, const FlatSums flat[4],
                       const BentEdges& edges, const kcVector<2>& centre) {
  if (gathered.valid) {
    Sectors sec;
    sec.margin = gathered.margin;
    for (int q = 0; q < 4; ++q) {
      sec.sum[q] = flat[q].sv + gathered.sum[q];
      sec.n[q] = int(flat[q].n) + gathered.n[q];
    }
    if (*std::min_element(sec.n, sec.n + 4) >= kMinLevelPixels) return sec;
  }
  return kf_SectorsOf(d, flat, edges, centre);
}

// Makes w's split from gathered sector moments: the pattern is 1 in sectors 0 and 3.
void kf_SetSplit(Window& w, double thA, double thB, double band, const FlatSums sector[4]) {
  w.split = true;
  w.thA = thA;
  w.thB = thB;
  w.band = band;
  auto add = [](const FlatSums& a, const FlatSums& b) {
    FlatSums f;
    f.n = a.n + b.n;
    f.sx = a.sx + b.sx;
    f.sy = a.sy + b.sy;
    f.sxx = a.sxx + b.sxx;
    f.sxy = a.sxy + b.sxy;
    f.syy = a.syy + b.syy;
    f.sv = a.sv + b.sv;
    f.svx = a.svx + b.svx;
    f.svy = a.svy + b.svy;
    f.svv = a.svv + b.svv;
    return f;
  };
  w.flat[0] = add(sector[1], sector[2]);
  w.flat[1] = add(sector[0], sector[3]);
}

// The band for a blur sigma s (px): room for a tenth more blur, and the slack; never
// narrower than the sectors' level margin.
inline double kf_Band(double s) { return std::max(kFlatSigmas * 1.1 * s + kFlatSlack, kLevelMargin); }

// The band a window of this radius is split at for a blur s, or kNoBand where splitting does
// not pay.
inline double kf_BandFor(double s, double radius) {
  const double band = kf_Band(s);
  return band <= kMaxBandFraction * radius ? band : kNoBand;
}

// A blur sigma (px) from the start's gradients alone, for the band before the levels are
// known: along a blurred edge of contrast C the gradient peaks at C / (sqrt(2 pi) s_g) and
// holds C^2 / (2 sqrt(pi) s_g) of energy per unit length, so s_g = energy / (l peak^2
// sqrt(pi)) over the lines' length l in the disc (about 3.6 radii). A peak missed by the
// start's subsampling widens the band (safe); one raised by noise narrows it, and the first
// pass then finds the split broken and takes the whole disc.
double kf_GradientBlur(double energy, double peak2, double radius) {
  if (!(peak2 > 0.0)) return 0.25 * radius;
  const double sg = energy / (3.6 * radius * peak2 * std::sqrt(std::numbers::pi));
  return std::clamp(std::sqrt(std::max(sg * sg - kGradientSmoothing, 0.0)), kMinSigma, 0.25 * radius);
}

// True while every moment-summed pixel is still flat at p: the edges have moved by at most
// the shift plus the turn over the disc (times the bend's own change), and the band left
// holds kFlatSigmas blurs.
bool kf_SplitHolds(const Window& w, const double* p, const double bend[2]) {
  const double shift = std::hypot(p[kCx], p[kCy]);
  const double reach = w.radius + shift;
  const double turnA = std::fabs(std::remainder(p[kThA] - w.thA, 2.0 * std::numbers::pi));
  const double turnB = std::fabs(std::remainder(p[kThB] - w.thB, 2.0 * std::numbers::pi));
  const double moveA = (shift + reach * turnA) * (1.0 + std::fabs(bend[0]) * reach);
  const double moveB = (shift + reach * turnB) * (1.0 + std::fabs(bend[1]) * reach);
  return w.band - std::max(moveA, moveB) >= kFlatSigmas * p[kS];
}

// Adds the flat pixels' share to a pass at p: there the pattern is 0 or 1, so the model is
// G (m -+ h), its derivatives by position, angles and blur vanish, and every sum follows from
// the moments (in double).
void kf_AddFlat(const Window& w, const double* p, int params, kc_XJunctionPassResult& r) {
  const double gx = p[kGx] / w.radius, gy = p[kGy] / w.radius;
  for (int level = 0; level < 2; ++level) {
    const FlatSums& f = w.flat[level];
    if (f.n == 0.0) continue;
    const double sigma = level == 1 ? 1.0 : -1.0;
    const double L = p[kM] + sigma * p[kH];
    const double sGG =
        f.n + 2.0 * (gx * f.sx + gy * f.sy) + gx * gx * f.sxx + 2.0 * gx * gy * f.sxy + gy * gy * f.syy;
    const double sVG = f.sv + gx * f.svx + gy * f.svy;
    r.cost += f.svv - 2.0 * L * sVG + L * L * sGG;
    r.active += int(f.n);
    if (params < kBaseParams) continue;
    const double gm = sVG - L * sGG;
    r.h[kM][kM] += sGG;
    r.h[kH][kM] += sigma * sGG;
    r.h[kH][kH] += sGG;
    r.g[kM] += gm;
    r.g[kH] += sigma * gm;
    if (params < kParams) continue;
    const double lam = L / w.radius;
    const double sXG = f.sx + gx * f.sxx + gy * f.sxy, sYG = f.sy + gx * f.sxy + gy * f.syy;
    r.h[kGx][kM] += lam * sXG;
    r.h[kGx][kH] += sigma * lam * sXG;
    r.h[kGx][kGx] += lam * lam * f.sxx;
    r.h[kGy][kM] += lam * sYG;
    r.h[kGy][kH] += sigma * lam * sYG;
    r.h[kGy][kGx] += lam * lam * f.sxy;
    r.h[kGy][kGy] += lam * lam * f.syy;
    r.g[kGx] += lam * (f.svx - L * sXG);
    r.g[kGy] += lam * (f.svy - L * sYG);
  }
}

// Start levels from the sectors: m and h of the model (P = 1 in sectors 0 and 3). False
// when the sectors show no X-junction: too little contrast between the two pairs of
// opposite sectors, or opposite sectors that differ (a corner, a T).
bool kf_Levels(const Sectors& sec, double& m, double& h) {
  if (*std::min_element(sec.n, sec.n + 4) < kMinLevelPixels) return false;
  double mean[4];
  for (int k = 0; k < 4; ++k) mean[k] = sec.sum[k] / sec.n[k];
  const double same = 0.5 * (mean[0] + mean[3]), other = 0.5 * (mean[1] + mean[2]);
  const double contrast = std::fabs(same - other);
  const double mismatch = std::max(std::fabs(mean[0] - mean[3]), std::fabs(mean[1] - mean[2]));
  if (contrast < kcXJunctionMinContrast || mismatch > kMaxSectorMismatch * contrast) return false;
  m = 0.5 * (same + other);
  h = 0.5 * (same - other);
  return true;
}

using PassFn = void (*)(const kc_XJunctionPixels&, const double*, double, int, kc_XJunctionPassResult&);

struct Solution {
  Vec p = Vec::Zero();
  Mat H = Mat::Zero();
  Vec g = Vec::Zero();
  double cost = 0;
  int active = 0, iterations = 0, params = kBaseParams;
  bool converged = false;
  bool full = false;   // H and g cover all the parameters (else the first `params`)
  bool tried = false;  // H and g come from a pass at a step's end (or cover everything)
  bool scored = true;  // the lighting test runs: trial passes sum every parameter
  // After a step taken blind (H unchanged since): the position block of the inverse of the
  // damped normal matrix that step solved, H + lambda diag(H) with lambda at most 1e-3,
  // which stands for H^-1's to a thousandth.
  Eigen::Matrix<double, 2, 2> position;
  bool positionKnown = false;
  double bend[2] = {0, 0};  // the model's curvature of each edge (fixed)
};

// One pass into Eigen's types at p with the edges' fixed curvatures; returns the cost. A
// split that no longer holds at p is undone first (the whole disc collected again).
double kf_Pass(PassFn pass, Window& w, kc_XJunctionPixels& d, const Vec& p, const double bend[2], int params,
               Mat& H, Vec& g, int& active) {
  double in[kPassInputs];
  for (int i = 0; i < kParams; ++i) in[i] = p[i];
  in[kKa] = bend[0];
  in[kKb] = bend[1];
  if (w.split && !kf_SplitHolds(w, in, bend)) {
    FlatSums none[4];
    kf_GatherDisc(*w.image, w.o, w.radius, BentEdges(w.thA, w.thB, bend), bend, kNoBand, d, none);
    w.split = false;
  }
  kc_XJunctionPassResult r;
  pass(d, in, w.radius, params, r);
  if (w.split) kf_AddFlat(w, in, params, r);
  for (int i = 0; i < kParams; ++i) {
    g[i] = r.g[i];
    for (int j = 0; j <= i; ++j) H(i, j) = H(j, i) = r.h[i][j];
  }
  active = r.active;
  return r.cost;
}

// Levenberg-Marquardt with Marquardt's diagonal scaling from sol.p over the first
// sol.params parameters (the others stay fixed). The first pass sums the normal equations
// of those parameters; every later one those of all, so that the test for uneven lighting
// finds them at the solution. reuse: sol already holds the cost and the whole normal
// equations at sol.p (a previous solve's), and the first pass is skipped.
void kf_Solve(PassFn pass, Window& w, kc_XJunctionPixels& d, Solution& sol, bool reuse = false) {
  Vec trialG;
  Mat trialH;
  int trialN = 0;
  const int np = sol.params;
  if (!reuse) {
    sol.cost = kf_Pass(pass, w, d, sol.p, sol.bend, np, sol.H, sol.g, sol.active);
    // Where these normal equations are all the fit needs (every parameter, or a window
    // without the lighting test), a short first step is taken blind too: the start is
    // good enough on small windows (the same errors to 1e-4 px on rendered boards, one
    // kernel pass in place of two).
    sol.full = np == kParams;
    sol.tried = sol.full || !sol.scored;
    sol.positionKnown = false;
  }
  const int trialParams = sol.scored ? kParams : np;
  double lambda = 1e-3;
  sol.converged = false;
  for (int it = 0; it < kcXJunctionMaxIterations; ++it) {
    ++sol.iterations;
    Mat A = sol.H;
    for (int i = 0; i < np; ++i) A(i, i) += lambda * A(i, i) + 1e-12;
    Vec step;
    Eigen::Matrix<double, 2, 2> pos;
    if (!kf_SolveBlock(np, A, sol.g, step, pos)) return;
    bool posValid = true;
    // The blur at its floor and the step pushing it lower (edges sharper than the pixel's
    // own area, whose box profile the Gaussian stand-in fits best with a smaller sigma):
    // the blur stays there and the other parameters take the best step without it. Clamping
    // the blur after a free step instead leaves every step long, and the fit never converged
    // on sharp edges along the pixel axes.
    if (sol.p[kS] <= kMinSigma && step[kS] < 0.0) {
      Vec g = sol.g;
      A.row(kS).setZero();
      A.col(kS).setZero();
      A(kS, kS) = 1.0;
      g[kS] = 0.0;
      if (!kf_SolveBlock(np, A, g, step, pos)) return;
      posValid = false;  // pos is the fixed blur's
    }
    // The step's length in standard deviations of the parameters (step^T H step over the
    // residual variance).
    const double var = std::max(sol.cost / std::max(sol.active - np, 1), kMinVariance);
    const double quad = step.dot(sol.H * step);  // step is 0 beyond np
    const double mahal2 = quad / var;
    if (mahal2 < kcXJunctionStepTolerance * kcXJunctionStepTolerance) {
      sol.converged = true;  // far below the uncertainty: left untaken
      return;
    }
    // A longer step that moves the vertex itself by a fraction of its own deviation is what
    // a sharp, clean edge leaves after the first step (mostly blur and contrast still
    // settling, which barely touch the position): taken blind too.
    bool blind = mahal2 < kBlindStep * kBlindStep;
    const bool settled = sol.tried && (sol.full || !sol.scored);
    if (!blind && settled && mahal2 < kBlindStepFar * kBlindStepFar) {
      if (posValid || kf_PositionBlock(np, sol.H, pos)) {
        const Eigen::Vector2d d = step.head<2>();
        const double det = pos(0, 0) * pos(1, 1) - pos(0, 1) * pos(1, 0);
        if (det > 0.0) {
          const double along = (d.x() * (pos(1, 1) * d.x() - pos(0, 1) * d.y()) +
                                d.y() * (pos(0, 0) * d.y() - pos(1, 0) * d.x())) /
                               det / var;
          blind = along < kBlindPosition * kBlindPosition;
        }
      }
    }
    if (settled && blind && sol.p[kS] + step[kS] >= kMinSigma) {
      // Short enough for the quadratic model to be exact to well below the noise: taken
      // without a pass of its own; the cost and the gradient follow from the model.
      sol.p += step;
      sol.cost = std::max(sol.cost - 2.0 * step.head(np).dot(sol.g.head(np)) + quad, 0.0);
      sol.g -= sol.H * step;
      sol.position = pos;
      sol.positionKnown = posValid;
      sol.converged = true;
      return;
    }
    Vec trial = sol.p + step;
    trial[kS] = std::max(trial[kS], kMinSigma);
    const double cost = kf_Pass(pass, w, d, trial, sol.bend, trialParams, trialH, trialG, trialN);
    if (cost <= sol.cost) {
      sol.p = trial;
      sol.cost = cost;
      sol.H = trialH;
      sol.positionKnown = false;
      sol.g = trialG;
      sol.active = trialN;
      sol.full = trialParams == kParams;
      sol.tried = true;
      lambda = std::max(lambda * 0.1, 1e-9);
    } else {
      // The cost cannot drop any more along ever shorter steps: a minimum.
      lambda *= 10.0;
      if (lambda > 1e8) {
        sol.converged = true;
        return;
      }
    }
  }
}

// Score (Lagrange multiplier) statistic of the illumination gradient at a solution without
// it: the cost decrease that freeing the gradient would bring, in units of the residual
// variance; about chi-square with 2 degrees of freedom under even lighting. Needs the
// whole normal matrix at the solution.
// position receives the position block of the inverse of the first kBaseParams rows and
// columns of H, from the same factorisation (its leading block is theirs); false in valid
// when H is not positive definite.
double kf_GradientScore(const Solution& sol, Eigen::Matrix<double, 2, 2>& position, bool& valid) {
  valid = false;
  const double var = std::max(sol.cost / std::max(sol.active - kBaseParams, 1), kMinVariance);
  Cholesky<kParams> chol;
  if (!chol.compute(sol.H)) return 0.0;
  Vec x;
  chol.solve(sol.g, x);
  if (!x.allFinite()) return 0.0;
  // The leading block's factor is the whole one's leading block.
  Cholesky<kBaseParams> base;
  for (int i = 0; i < kBaseParams; ++i) {
    base.inv[i] = chol.inv[i];
    for (int j = 0; j <= i; ++j) base.L[i][j] = chol.L[i][j];
  }
  position = base.positionBlock();
  valid = position.allFinite();
  return sol.g.dot(x) / var;
}

// wholeDisc: every pixel through the kernel (no flat moments; for the tests).
bool kf_Fit(PassFn pass, const kcPelBuffer_const<unsigned char>& image, const kc_XJunctionSeed& seed,
            kc_XJunctionFit& fit, bool wholeDisc = false) {
  if (!image.isBound() || !seed.position.isFinite() || !seed.edgeA.isFinite() || !seed.edgeB.isFinite() ||
      seed.edgeA.isNull() || seed.edgeB.isNull() || !(seed.radius >= kcXJunctionMinRadius) ||
      !(std::fabs(seed.curvatureA) * seed.radius <= kcXJunctionMaxBend) ||
      !(std::fabs(seed.curvatureB) * seed.radius <= kcXJunctionMaxBend))
    return false;
  const double radius = std::min(seed.radius, kcXJunctionMaxRadius);
  Scratch& s = tScratch;
  kcVector<2> o, nA, nB;
  double energy = 0.0, peak2 = 0.0;
  if (!kf_StartGeometry(image, seed, radius, s, o, nA, nB, energy, peak2)) return false;
  if (!kf_DiscInside(image, o, radius, 0)) return false;
  Solution sol;
  // The seed's edge c + t e + k/2 t^2 n is the model's nA.u - k/2 (tA.u)^2 = 0.
  sol.bend[0] = -seed.curvatureA;
  sol.bend[1] = -seed.curvatureB;
  const double thA = std::atan2(nA.y(), nA.x()), thB = std::atan2(nB.y(), nB.x());
  const double splitBand = kf_BandFor(kf_GradientBlur(energy, peak2, radius), radius);
  const double band = wholeDisc ? kNoBand : splitBand;
  FlatSums sector[4];
  LevelSums gathered;
  gathered.margin = float(kLevelMargin);
  // The edges' sines and cosines once for the gather and the sectors.
  const BentEdges edges(thA, thB, sol.bend);
  // The whole disc of a small window: the start's last one when its last step was short
  // (the disc's centre need only be near the vertex), else gathered round the start.
  const kcVector<2> vertex = o, startShift = o - s.discCentre;
  bool startDisc = s.discFromStart && !(splitBand < kNoBand) && startShift.length() <= kStartDiscShift;
  double m, h;
  if (startDisc) {
    o = s.discCentre;
    s.disc.pad();
    for (FlatSums& f : sector) f = FlatSums();
    // The sectors round the start's vertex; in the smallest windows the disc's offset may
    // leave a sector too few pixels, and the disc is gathered round the vertex after all.
    if (!kf_Levels(kf_SectorsFrom(gathered, s.disc, sector, edges, startShift), m, h)) {
      startDisc = false;
      o = vertex;
    }
  }
  if (!startDisc) {
    kf_GatherDisc(image, o, radius, edges, sol.bend, band, s.disc, sector, &gathered);
    if (!kf_Levels(kf_SectorsFrom(gathered, s.disc, sector, edges, kcVector<2>()), m, h)) return false;
  }
  const kcVector<2> c0 = startDisc ? startShift : kcVector<2>();  // the start's vertex from o

  // Start blur from the gradient energy: a blurred edge of contrast C and length l holds
  // C^2 l / (2 sqrt(pi) s_g) of it, s_g^2 = s^2 + the gradient operator's own smoothing. The
  // two lines cross the disc over about 4 radii, less about 3.5 s_g round the vertex, where
  // the contrast along each edge turns over (measured on rendered junctions).
  const double k = 4.0 * h * h / (2.0 * std::sqrt(std::numbers::pi) * std::max(energy, 1e-9));
  const double sg = 4.0 * radius * k / (1.0 + 3.5 * k);
  const double s0 =
      std::clamp(std::sqrt(std::max(sg * sg - kGradientSmoothing, 0.0)), kMinSigma, 0.25 * radius);
  sol.p << c0.x(), c0.y(), thA, thB, s0, m, h, 0.0, 0.0;
  Window w;
  w.image = &image;
  w.o = o;
  w.radius = radius;
  kf_SetSplit(w, thA, thB, band, sector);
  // Small windows leave the lighting alone (see kMinGradientRadius).
  sol.scored = radius >= kMinGradientRadius;
  bool recentred = false;
  bool reuse = false;
  // The position block of H^-1 when the score test left it (np = kBaseParams, H unchanged).
  Eigen::Matrix<double, 2, 2> scorePosition;
  bool scorePositionValid = false, positionKnown = false;
  for (;;) {
    kf_Solve(pass, w, s.disc, sol, reuse);
    reuse = false;
    if (!sol.converged || !sol.p.allFinite()) return false;
    const kcVector<2> shift(sol.p[kCx], sol.p[kCy]);
    if (shift.length() > kRecentre) {
      if (recentred) return false;
      recentred = true;
      // Recentre on the fitted vertex; the gradient's reference point moves with it.
      o += shift;
      sol.p[kCx] = sol.p[kCy] = 0.0;
      const double G = 1.0 + (sol.p[kGx] * shift.x() + sol.p[kGy] * shift.y()) / radius;
      if (!(G > 0.1) || !kf_DiscInside(image, o, radius, 0)) return false;
      sol.p[kGx] /= G;
      sol.p[kGy] /= G;
      sol.p[kM] *= G;
      sol.p[kH] *= G;
      const double bandHere = wholeDisc ? kNoBand : kf_BandFor(sol.p[kS], radius);
      kf_GatherDisc(image, o, radius, BentEdges(sol.p[kThA], sol.p[kThB], sol.bend), sol.bend, bandHere,
                    s.disc, sector);
      w.o = o;
      kf_SetSplit(w, sol.p[kThA], sol.p[kThB], bandHere, sector);
      continue;
    }
    if (sol.params == kParams || !sol.scored) break;
    if (!sol.full) {
      sol.cost = kf_Pass(pass, w, s.disc, sol.p, sol.bend, kParams, sol.H, sol.g, sol.active);
      sol.positionKnown = false;
      sol.full = true;
    }
    if (kf_GradientScore(sol, scorePosition, scorePositionValid) <= kGradientScore) {
      positionKnown = scorePositionValid;  // H stays as the test saw it
      break;
    }
    // Uneven lighting: free the gradient. The normal equations of every parameter at the
    // solution (the score test's) give the first step, with the gradient from 0.
    sol.params = kParams;
    sol.positionKnown = false;
    reuse = true;
  }

  const kcVector<2> c = o + kcVector<2>(sol.p[kCx], sol.p[kCy]);
  const kcVector<2> na(std::cos(sol.p[kThA]), std::sin(sol.p[kThA]));
  const kcVector<2> nb(std::cos(sol.p[kThB]), std::sin(sol.p[kThB]));
  const double contrast = 2.0 * std::fabs(sol.p[kH]);
  const int np = sol.params, dof = sol.active - np;
  if (dof <= 0) return false;
  const double rms = std::sqrt(sol.cost / sol.active);
  if (contrast < kcXJunctionMinContrast || rms > kcXJunctionMaxRmsToContrast * contrast) return false;
  if (std::fabs(na.cross(nb)) < std::sin(kcXJunctionMinEdgeAngleDeg * std::numbers::pi / 180.0)) return false;
  if (!((c - seed.position).length() <= kcXJunctionMaxShift * radius)) return false;
  if (!(sol.p[kS] >= kMinSigma && sol.p[kS] < 0.5 * radius)) return false;

  // Covariance of the position: the position block of s_r^2 H^-1 over the fitted parameters.
  Eigen::Matrix<double, 2, 2> col = scorePosition;
  if (!positionKnown) {
    if (sol.positionKnown)
      col = sol.position;  // the last, blind step's
    else if (!kf_PositionBlock(np, sol.H, col))
      return false;
  }
  const double var = sol.cost / dof;
  const double cxx = var * col(0, 0), cyy = var * col(1, 1), cxy = var * 0.5 * (col(0, 1) + col(1, 0));
  if (!(cxx > 0.0 && cyy > 0.0 && cxx * cyy - cxy * cxy > 0.0) || !std::isfinite(cxx + cyy + cxy))
    return false;

  fit.position = c;
  fit.covXX = cxx;
  fit.covXY = cxy;
  fit.covYY = cyy;
  kcVector<2> ea(na.y(), -na.x()), eb(nb.y(), -nb.x());
  if (ea.dot(seed.edgeA) < 0.0) ea = -ea;
  if (eb.dot(seed.edgeB) < 0.0) eb = -eb;
  fit.edgeA = ea;
  fit.edgeB = eb;
  fit.levelDark = sol.p[kM] - 0.5 * contrast;
  fit.levelLight = sol.p[kM] + 0.5 * contrast;
  fit.blur = std::sqrt(std::max(sol.p[kS] * sol.p[kS] - 1.0 / 12.0, 0.0));
  fit.rms = rms;
  fit.iterations = sol.iterations;
  return true;
}

}  // namespace

bool kf_FitXJunction(const kcPelBuffer_const<unsigned char>& image, const kc_XJunctionSeed& seed,
                     kc_XJunctionFit& fit) {
  return kf_Fit(kf_XJunctionPass, image, seed, fit);
}

namespace xjunction_detail {
bool kf_FitXJunctionPortable(const kcPelBuffer_const<unsigned char>& image, const kc_XJunctionSeed& seed,
                             kc_XJunctionFit& fit, int width) {
  return kf_Fit(width == 8 ? kf_XJunctionPassPortable8 : kf_XJunctionPassPortable, image, seed, fit);
}
bool kf_FitXJunctionWholeDisc(const kcPelBuffer_const<unsigned char>& image, const kc_XJunctionSeed& seed,
                              kc_XJunctionFit& fit) {
  return kf_Fit(kf_XJunctionPass, image, seed, fit, true);
}
}  // namespace xjunction_detail
