#include "toolkit/ip/edge.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>

#include "toolkit/std/exception.h"
#include "toolkit/std/lanes.h"
#include "toolkit/std/timeout.h"

kcEdgeletParams::kcEdgeletParams(double sigma, double magnitudeThreshold,
                                 kcEdgeletDefs::EdgeTypeRequest request)
    : sigma_(sigma), threshold_(magnitudeThreshold), request_(request) {
  if (!std::isfinite(sigma) || sigma < 0.0 || sigma > 100.0)
    throw kcBadArgument("kcEdgeletParams: sigma must lie in [0, 100]");
  if (!std::isfinite(magnitudeThreshold) || magnitudeThreshold < 0.0)
    throw kcBadArgument("kcEdgeletParams: the magnitude threshold must be finite and not negative");
  if (request < kcEdgeletDefs::eMagnitude || request > kcEdgeletDefs::eMagnitudeAngle)
    throw kcBadArgument("kcEdgeletParams: unknown edge type request");
}

namespace {

// The row loops poll for an abort (kcAttention::check) every this many rows: at 5 MP about
// ten milliseconds of work apart. Lower it if an abort must land sooner.
constexpr int kEdgePollRows = 64;

// The pixel loops work on four floats at a time through the toolkit's lanes
// (toolkit/std/lanes.h): kc_FastLanes in the library, kc_PortableLanes in the twins that
// the tests compare against.

// ---- Kernels ----

// Smoothing kernel g and derivative kernel d over [-r, r], applied as correlations:
// out[x] = sum_k w[k] in[x + k]. g sums to 1; d is the sampled derivative of the same
// Gaussian, scaled so that a ramp of slope 1 gives exactly 1 (sum k d[k] = 1). g is even
// and d odd, so only the taps k = 0..r are kept and each pair of samples at x - k and
// x + k is added (g) or subtracted (d) before the multiplication.
struct Taps {
  int r = 1;
  std::vector<float> g, d;  // g[k], d[k] for k = 0..r; d[0] = 0
};

// The kernels reach this many sigma (the radius ceil(3 sigma)): the Gaussian's tails beyond
// carry 0.3 % of its weight, below the 8-bit rounding of the magnitude; a longer reach costs
// a tap per sigma for nothing.
constexpr double kKernelReachSigmas = 3.0;

// sigma 0, and a sigma so small that the taps beyond the centre underflow (their limit),
// give the central difference without smoothing.
Taps makeTaps(double sigma) {
  Taps t;
  std::vector<double> g;
  double sum = 0.0, m2 = 0.0;
  if (sigma > 0.0) {
    t.r = std::max(1, int(std::ceil(kKernelReachSigmas * sigma)));
    g.resize(t.r + 1);
    for (int i = -t.r; i <= t.r; ++i) {
      const double v = std::exp(-0.5 * i * i / (sigma * sigma));
      if (i >= 0) g[i] = v;
      sum += v;
      m2 += double(i) * i * v;
    }
  }
  if (!(m2 > 0.0)) {
    t.r = 1;
    t.g = {1.0f, 0.0f};
    t.d = {0.0f, 0.5f};
    return t;
  }
  t.g.resize(t.r + 1);
  t.d.resize(t.r + 1);
  for (int i = 0; i <= t.r; ++i) {
    t.g[i] = float(g[i] / sum);
    t.d[i] = float(i * g[i] / m2);
  }
  return t;
}

// The taps as lanes. With the radius known at compile time (R > 0) they sit in registers
// across the row; otherwise they are loaded from a broadcast copy.
template <class L, int R>
struct LaneTaps {
  typename L::F g[R + 1], d[R + 1];
  explicit LaneTaps(const Taps& t) {
    for (int k = 0; k <= R; ++k) {
      g[k] = L::set1(t.g[k]);
      d[k] = L::set1(t.d[k]);
    }
  }
  typename L::F G(int k) const { return g[k]; }
  typename L::F D(int k) const { return d[k]; }
};
template <class L>
struct LaneTaps<L, 0> {
  std::vector<float> g, d;  // each tap four times
  int r;
  explicit LaneTaps(const Taps& t) : g(4 * (t.r + 1)), d(4 * (t.r + 1)), r(t.r) {
    for (int k = 0; k <= r; ++k)
      for (int i = 0; i < 4; ++i) {
        g[4 * k + i] = t.g[k];
        d[4 * k + i] = t.d[k];
      }
  }
  typename L::F G(int k) const { return L::load(&g[4 * k]); }
  typename L::F D(int k) const { return L::load(&d[4 * k]); }
};

// ---- Row passes ----

// One image row into a float row with r replicated samples on either side: out[-r, wp + r).
template <class L>
void padRow(const std::uint8_t* src, int w, int r, int wp, float* out) {
  int x = 0;
  for (; x + 16 <= w; x += 16) L::bytesToFloat(src + x, out + x);
  for (; x < w; ++x) out[x] = float(src[x]);
  std::fill(out - r, out, float(src[0]));
  std::fill(out + w, out + wp + r, float(src[w - 1]));
}

// Horizontal pass of one padded row: s = smoothed, dx = derivative along x, for x in
// [0, wp) (wp a multiple of 4; the columns from w on are filler).
template <class L, int R>
void horizontalRow(const float* p, float* s, float* dx, int wp, const LaneTaps<L, R>& t, int r) {
  using F = typename L::F;
  for (int x = 0; x < wp; x += 4) {
    F as = L::mul(L::load(p + x), t.G(0));
    F ad = L::set1(0.0f);
#pragma GCC unroll 8
    for (int k = 1; k <= (R > 0 ? R : r); ++k) {
      const F a = L::load(p + x + k), b = L::load(p + x - k);
      as = L::add(as, L::mul(L::add(a, b), t.G(k)));
      ad = L::add(ad, L::mul(L::sub(a, b), t.D(k)));
    }
    L::store(s + x, as);
    L::store(dx + x, ad);
  }
}

// Angle code of the gradient (gx, gy), 256 per turn, halves away from zero: atan on
// the octant (|gy| and |gx| ordered) by a polynomial within 1e-5 radian, then unfolded.
// Away from a code boundary (within about 4e-4 code) the code is the one of the exact
// angle. No gradient gives code 0. The constants are built once per row, outside the
// pixel loop: built inside it, they are reloaded and broadcast at every use.
template <class L>
struct AngleCoder {
  using F = typename L::F;
  static constexpr float k = float(128.0 / std::numbers::pi);  // codes per radian
  const F tiny = L::set1(FLT_MIN), zero = L::set1(0.0f), half = L::set1(0.5f);
  const F c0 = L::set1(0.9998660f * k), c1 = L::set1(-0.3302995f * k), c2 = L::set1(0.1801410f * k),
          c3 = L::set1(-0.0851330f * k), c4 = L::set1(0.0208351f * k);
  const F quarter = L::set1(64.0f), halfTurn = L::set1(128.0f);

  typename L::I operator()(F gx, F gy) const {
    const F ax = L::abs(gx), ay = L::abs(gy);
    const F hi = L::max(ax, ay), lo = L::min(ax, ay);
    const F z = L::div(lo, L::max(hi, tiny));
    const F z2 = L::mul(z, z);
    F a = L::add(c3, L::mul(z2, c4));
    a = L::add(c2, L::mul(z2, a));
    a = L::add(c1, L::mul(z2, a));
    a = L::add(c0, L::mul(z2, a));
    a = L::mul(z, a);                                        // [0, 32] codes
    a = L::select(L::lt(ax, ay), L::sub(quarter, a), a);     // [0, 64]
    a = L::select(L::lt(gx, zero), L::sub(halfTurn, a), a);  // [0, 128]
    return L::truncNegByte(L::add(a, half), gy);             // sign of gy, mod 256
  }
};

// Vertical pass of one row: gx = dx smoothed along y, gy = s differentiated along y, for
// x in [0, wp). s[k] and dx[k] are the rows at y + k - r.
template <class L, int R>
void verticalRow(const float* const* s, const float* const* dx, int wp, const LaneTaps<L, R>& t, int r,
                 float* gxOut, float* gyOut) {
  using F = typename L::F;
  // With the radius fixed the row pointers are copied into locals, which the stores
  // below cannot alias, so they stay in registers.
  constexpr int kRows = R > 0 ? 2 * R + 1 : 1;
  const float* sl[kRows];
  const float* dl[kRows];
  if constexpr (R > 0) {
    std::copy(s, s + kRows, sl);
    std::copy(dx, dx + kRows, dl);
  }
  const float* const* sc = (R > 0 ? sl : s) + r;  // centre rows
  const float* const* dc = (R > 0 ? dl : dx) + r;
  for (int x = 0; x < wp; x += 4) {
    F gx = L::mul(L::load(dc[0] + x), t.G(0));
    F gy = L::set1(0.0f);
#pragma GCC unroll 8
    for (int k = 1; k <= (R > 0 ? R : r); ++k) {
      gx = L::add(gx, L::mul(L::add(L::load(dc[k] + x), L::load(dc[-k] + x)), t.G(k)));
      gy = L::add(gy, L::mul(L::sub(L::load(sc[k] + x), L::load(sc[-k] + x)), t.D(k)));
    }
    L::store(gxOut + x, gx);
    L::store(gyOut + x, gy);
  }
}

// The magnitude and the angle code of one row of gradients: the 8-bit images (w values)
// and the float magnitude (wp values), each only where its flag is set.
template <class L, bool Mag8, bool Angle8, bool MagF>
void magnitudeAngleRow(const float* gxRow, const float* gyRow, int w, int wp, std::uint8_t* mag8,
                       std::uint8_t* angle8, float* mag) {
  using F = typename L::F;
  using I = typename L::I;
  const AngleCoder<L> code;
  const F top = L::set1(255.0f);
  std::uint8_t tailM[16], tailA[16];
  for (int x = 0; x < wp; x += 16) {
    I m8[4], a8[4];
    for (int j = 0; j < 4; ++j) {
      const int xx = x + 4 * j;
      const F gx = L::load(gxRow + xx), gy = L::load(gyRow + xx);
      const F m = L::sqrt(L::add(L::mul(gx, gx), L::mul(gy, gy)));
      if constexpr (MagF) L::store(mag + xx, m);
      if constexpr (Mag8) m8[j] = L::roundInt(L::min(m, top));
      if constexpr (Angle8) a8[j] = code(gx, gy);
    }
    // Full blocks go straight into the images, the last partial one through a buffer.
    const bool full = x + 16 <= w;
    if constexpr (Mag8) L::storeBytes(full ? mag8 + x : tailM, m8[0], m8[1], m8[2], m8[3]);
    if constexpr (Angle8) L::storeBytes(full ? angle8 + x : tailA, a8[0], a8[1], a8[2], a8[3]);
    if (!full && x < w) {
      if constexpr (Mag8) std::memcpy(mag8 + x, tailM, std::size_t(w - x));
      if constexpr (Angle8) std::memcpy(angle8 + x, tailA, std::size_t(w - x));
    }
  }
}

// The same with the outputs chosen at run time: null pointers are not written.
template <class L>
void magnitudeAngleRow(const float* gxRow, const float* gyRow, int w, int wp, std::uint8_t* mag8,
                       std::uint8_t* angle8, float* mag) {
  const int which = (mag8 ? 4 : 0) | (angle8 ? 2 : 0) | (mag ? 1 : 0);
  switch (which) {
    case 1:
      magnitudeAngleRow<L, false, false, true>(gxRow, gyRow, w, wp, mag8, angle8, mag);
      break;
    case 4:
      magnitudeAngleRow<L, true, false, false>(gxRow, gyRow, w, wp, mag8, angle8, mag);
      break;
    case 5:
      magnitudeAngleRow<L, true, false, true>(gxRow, gyRow, w, wp, mag8, angle8, mag);
      break;
    case 6:
      magnitudeAngleRow<L, true, true, false>(gxRow, gyRow, w, wp, mag8, angle8, mag);
      break;
    case 7:
      magnitudeAngleRow<L, true, true, true>(gxRow, gyRow, w, wp, mag8, angle8, mag);
      break;
    default:
      break;  // no angle image without a magnitude image; nothing wanted
  }
}

// ---- Peaks ----

// Neighbour step along the gradient, quantised to four directions: sector 0 = (1, 0),
// 1 = (1, 1), 2 = (0, 1), 3 = (-1, 1) (image coordinates, y down).
constexpr int kStepX[4] = {1, 1, 0, -1};
constexpr int kStepY[4] = {0, 1, 1, 1};

inline int sectorOf(float gx, float gy) {
  // Fold the direction into [0, pi) and split at 22.5, 67.5, 112.5 and 157.5 degrees.
  // Selects and arithmetic rather than branches: along a curved edge the sector changes
  // from one edgelet to the next.
  constexpr float t1 = 0.41421356f;  // tan(22.5 deg)
  constexpr float t2 = 2.41421356f;  // tan(67.5 deg)
  const bool flip = (gy < 0.0f) | ((gy == 0.0f) & (gx < 0.0f));
  gx = flip ? -gx : gx;
  gy = flip ? -gy : gy;
  const float ax = std::fabs(gx);
  const int offAxis = !(gy <= t1 * ax), vertical = gy >= t2 * ax, diagonal = gx > 0.0f ? 1 : 3;
  return offAxis * (vertical ? 2 : diagonal);
}

// The neighbours that bracket a unit gradient direction (cx, cy): the axis neighbour
// (ax, ay) (one column or one row along the gradient, whichever axis is nearer) and the
// diagonal one (sx, sy), with the weight t of the diagonal one in the linear
// interpolation between them.
struct Bracket {
  int axisX, axisY, diagX, diagY;
  float t;
};

// Written with selects rather than branches: along a curved edge the outcome is
// unpredictable. t is |cy| / |cx| when the axis neighbour is the horizontal one (or 0
// without direction), |cx| / |cy| when it is the vertical one.
inline Bracket bracketOf(float cx, float cy) {
  const float ax = std::fabs(cx), ay = std::fabs(cy);
  const int sx = cx < 0.0f ? -1 : 1, sy = cy < 0.0f ? -1 : 1;
  const bool horizontal = ax >= ay;
  const float lo = horizontal ? ay : ax, hi = horizontal ? ax : ay;
  return {horizontal ? sx : 0, horizontal ? 0 : sy, sx, sy, hi > 0.0f ? lo / hi : 0.0f};
}

// Whether v is a peak: greater than the magnitude one pixel back along the gradient and
// not less than the one a pixel ahead, both interpolated between the bracketing
// neighbours. The asymmetric test keeps exactly one pixel of a plateau.
// omt is 1 - t.
inline bool isPeak(float v, float aheadAxis, float aheadDiag, float backAxis, float backDiag, float t,
                   float omt) {
  const float ahead = omt * aheadAxis + t * aheadDiag;
  const float back = omt * backAxis + t * backDiag;
  // v > back and v >= ahead read off the signs of the differences (exact in IEEE
  // arithmetic: a difference is 0 only between equal values), as integer tests that
  // compile without branches: along a ridge the outcome flips from pixel to pixel.
  const std::int32_t up = std::bit_cast<std::int32_t>(v - back),
                     level = std::bit_cast<std::int32_t>(v - ahead);
  return (up > 0) & (level >= 0);
}

// Offset of the peak, in units of the sample step, of samples a, b, c at -1, 0, 1
// with b the largest: the vertex of a parabola through their logarithms (exact for a
// Gaussian profile), or through the values themselves when a side sample is 0.
inline double logParabolaPeak(double a, double b, double c) {
  double t = 0.0;
  if (a > 0.0 && c > 0.0) {
    double la = std::log(a), lb = std::log(b), lc = std::log(c);
    double den = la - 2.0 * lb + lc;
    if (den < 0.0) t = 0.5 * (la - lc) / den;
  } else {
    double den = a - 2.0 * b + c;
    if (den < 0.0) t = 0.5 * (a - c) / den;
  }
  return std::clamp(t, -0.5, 0.5);
}

// Sub-pixel offset of a magnitude peak at m[0] along a line of samples m[i]. The first
// differences of an area-sampled step have their centroid exactly at the edge, and
// smoothing keeps the centroid, so the centroid of the magnitude profile is unbiased
// where a three-point fit is not (a three-point fit errs by up to 0.05 pixel on a sharp
// step, the centroid by about 0.01). The window is symmetric about the peak pixel and
// reaches at most kReach samples to either side, and only as far as the profile keeps
// falling on both sides, so that a neighbouring edge never enters it; the smaller end
// sample is removed as a baseline so that a shading gradient under the edge does not
// pull the centroid towards the pixel centre. With fewer than two falling samples on a
// side it falls back to the three-point Gaussian fit. A longer reach follows blurred
// edges better when the image is clean but adds more noise than it removes bias at
// ordinary noise levels; 3 balances the two.
constexpr int kReach = 3;

// m[-kReach] to m[kReach] must be readable; samples beyond the reach are ignored. The
// walk and the sums run over the whole window with masks rather than with branches on
// the samples, which are unpredictable.
inline double centredPeakOffset(const float* m, int reachMinus, int reachPlus) {
  int side[2];
  const int reach[2] = {std::min(reachMinus, kReach), std::min(reachPlus, kReach)};
  for (int s = 0; s < 2; ++s) {
    const int st = s ? 1 : -1;
    // The run of falling samples from the centre outwards.
    bool falling = true;
    int run = 0;
    for (int i = 0; i < kReach; ++i) {
      falling = falling & (i < reach[s]) & (m[(i + 1) * st] <= m[i * st]);
      run += falling;
    }
    side[s] = run;
  }
  const int R = std::min(side[0], side[1]);
  if (R < 2) return logParabolaPeak(m[-1], m[0], m[1]);
  const double base = std::min(m[-R], m[R]);
  double s0 = 0.0, s1 = 0.0;
  for (int i = -kReach; i <= kReach; ++i) {
    const double v = std::abs(i) <= R ? double(m[i]) - base : 0.0;  // adding 0 changes no sum
    s0 += v;
    s1 += i * v;
  }
  return s0 > 0.0 ? std::clamp(s1 / s0, -0.5, 0.5) : 0.0;
}

// The same for a peak pixel chosen across the exact gradient direction, which need not
// be the largest sample along the quantised step: the fit is centred on the largest of
// the pixel and its two neighbours along the step, so the result lies within one step.
// A neighbour with no sample beyond it inside the window (the pixel next to the border)
// is not taken as the centre. reachMinus and reachPlus (at least 1) are the samples
// available on either side.
inline double peakOffset(const float* m, int reachMinus, int reachPlus) {
  int c = 0;
  if (m[-1] > m[0] && m[-1] >= m[1])
    c = reachMinus >= 2 ? -1 : 0;
  else if (m[1] > m[0])
    c = reachPlus >= 2 ? 1 : 0;
  return c + centredPeakOffset(m + c, reachMinus + c, reachPlus - c);
}

// atan2 for the edgelet angles, within 1e-13 radian (far below the rounding of the float
// gradient it is given) at a fraction of the library call's cost: the octant, then one
// of three sub-intervals centred on tan(k pi / 8), which keeps the series argument
// within tan(pi / 16), and the series to the 15th power.
inline double edgeletAtan2(double y, double x) {
  constexpr double kTan1_16 = 0.19891236737965800691;  // tan(pi / 16)
  constexpr double kTan3_16 = 0.66817863791929891999;  // tan(3 pi / 16)
  constexpr double kTan1_8 = 0.41421356237309504880;   // tan(pi / 8)
  const double ax = std::fabs(x), ay = std::fabs(y);
  const double hi = std::max(ax, ay), lo = std::min(ax, ay);
  if (!(hi > 0.0)) return 0.0;
  double base, u;
  if (lo <= kTan1_16 * hi) {
    base = 0.0;
    u = lo / hi;
  } else if (lo <= kTan3_16 * hi) {
    base = std::numbers::pi / 8;
    u = (lo - kTan1_8 * hi) / (hi + kTan1_8 * lo);  // tan(atan(lo / hi) - pi / 8)
  } else {
    base = std::numbers::pi / 4;
    u = (lo - hi) / (hi + lo);
  }
  // The series in powers of u^2 by Estrin's scheme: a shorter dependency chain than
  // Horner's, which matters as the caller's branches keep the loop from overlapping calls.
  const double u2 = u * u, u4 = u2 * u2, u8 = u4 * u4;
  const double p01 = 1.0 - u2 * (1.0 / 3), p23 = 1.0 / 5 - u2 * (1.0 / 7);
  const double p45 = 1.0 / 9 - u2 * (1.0 / 11), p67 = 1.0 / 13 - u2 * (1.0 / 15);
  double a = base + u * ((p01 + u4 * p23) + u8 * (p45 + u4 * p67));
  if (ay > ax) a = std::numbers::pi / 2 - a;
  if (x < 0.0) a = std::numbers::pi - a;
  return std::copysign(a, y);
}

// Samples needed on either side of an edgelet's pixel along the step: the centre moves
// by one and the centroid reaches kReach beyond it.
constexpr int kProfileHalf = kReach + 1;

template <class T>
kcPelBuffer<T> sameWindowAs(const kcPelBuffer_const<std::uint8_t>& image) {
  kcPelBuffer<T> out(image.width(), image.height());
  out.offset(image.offsetX(), image.offsetY());
  out.clientFromImageXformBase(image.clientFromImageXformBase());
  return out;
}

// ---- Edge detection ----

// Rows of the float gradient kept for edgelet extraction: a row's edgelets need the
// magnitude kProfileHalf rows above and below it, so they are extracted that many rows
// behind the vertical pass. Powers of two, so that a row's slot is y & (depth - 1).
constexpr int kMagRing = 16;
constexpr int kDirRing = 8;
static_assert(kMagRing >= 2 * kProfileHalf + 1 && kDirRing >= kProfileHalf + 1);

// The float gradient of recent rows.
struct GradientRing {
  int wp = 0;
  std::vector<float> mag, gx, gy;
  void init(int width) {
    wp = width;
    mag.assign(std::size_t(kMagRing) * wp, 0.0f);
    gx.assign(std::size_t(kDirRing) * wp, 0.0f);
    gy.assign(std::size_t(kDirRing) * wp, 0.0f);
  }
  float* magRow(int y) { return &mag[std::size_t(y & (kMagRing - 1)) * wp]; }
  float* gxRow(int y) { return &gx[std::size_t(y & (kDirRing - 1)) * wp]; }
  float* gyRow(int y) { return &gy[std::size_t(y & (kDirRing - 1)) * wp]; }
};

// Where the peaks of the edge detector go: edgelets, or (mark set) the value markValue
// written at their pels of row y in mark (the row pointer of window row y).
struct PeakSink {
  std::vector<kcEdgelet>* edgelets = nullptr;
  kcPelBuffer<std::uint8_t>* mark = nullptr;
  std::uint8_t markValue = 0;
};

// Edgelets of row y (1 <= y <= h - 2) from the ring, which holds rows y - kProfileHalf
// to y + kProfileHalf (those inside the window). Only pixels at or above the threshold
// are looked at.
template <class L>
void rowEdgelets(GradientRing& ring, int y, int w, int h, float thr, int x0, int y0, std::vector<int>& peaks,
                 const PeakSink& sink) {
  const float* mRow = ring.magRow(y);
  const float* gxRow = ring.gxRow(y);
  const float* gyRow = ring.gyRow(y);
  const float* rows[3] = {ring.magRow(y - 1), mRow, ring.magRow(y + 1)};
  const float* const* around = rows + 1;  // around[dy][x + dx]: the 3 x 3 neighbourhood

  // The peaks among the candidates, gathered without a branch on the outcome.
  const typename L::F thrV = L::set1(thr);
  int* peak = peaks.data();
  int n = 0;
  for (int xb = 0; xb < w - 1; xb += 4) {
    unsigned bits = L::candidates(L::load(mRow + xb), thrV);
    if (xb == 0) bits &= ~1u;                               // column 0
    if (xb + 4 > w - 1) bits &= (1u << (w - 1 - xb)) - 1u;  // column w - 1 and the filler
    for (; bits; bits &= bits - 1) {
      const int x = xb + std::countr_zero(bits);
      const Bracket b = bracketOf(gxRow[x], gyRow[x]);  // the direction need not be a unit vector
      peak[n] = x;
      n += isPeak(mRow[x], around[b.axisY][x + b.axisX], around[b.diagY][x + b.diagX],
                  around[-b.axisY][x - b.axisX], around[-b.diagY][x - b.diagX], b.t, 1.0f - b.t);
    }
  }

  if (sink.mark) {
    std::uint8_t* out = sink.mark->rowPointer(y);
    for (int i = 0; i < n; ++i) out[peak[i]] = sink.markValue;
    return;
  }
  std::vector<kcEdgelet>& edgelets = *sink.edgelets;
  for (int i = 0; i < n; ++i) {
    const int x = peak[i];
    const float m = mRow[x], gx = gxRow[x], gy = gyRow[x];
    const int sec = sectorOf(gx, gy);
    const int sx = kStepX[sec], sy = kStepY[sec];
    // Samples available along the step on either side before leaving the window.
    auto reach = [&](int dx, int dy) {
      const int rx = dx > 0 ? w - 1 - x : dx < 0 ? x : w;
      const int ry = dy > 0 ? h - 1 - y : dy < 0 ? y : h;
      return std::min(rx, ry);
    };
    const int rm = reach(-sx, -sy), rp = reach(sx, sy);
    float profile[2 * kProfileHalf + 1] = {};
    float* c = profile + kProfileHalf;
    for (int k = -std::min(rm, kProfileHalf); k <= std::min(rp, kProfileHalf); ++k)
      c[k] = ring.magRow(y + k * sy)[x + k * sx];
    const double t = peakOffset(c, rm, rp);
    const kcVector<2> pos(x0 + x + 0.5 + t * sx, y0 + y + 0.5 + t * sy);
    double a = edgeletAtan2(double(gy), double(gx));
    if (a < 0.0) a += 2.0 * std::numbers::pi;
    if (a >= 2.0 * std::numbers::pi) a = 0.0;
    edgelets.emplace_back(pos, double(m), kcRadian(a), x0 + x, y0 + y);
  }
}

template <class L, int R>
void edgeDetectRows(const kcPelBuffer_const<std::uint8_t>& image, const Taps& taps, float thr,
                    kcPelBuffer<std::uint8_t>* magOut, kcPelBuffer<std::uint8_t>* angleOut,
                    const PeakSink& sink) {
  const bool edgelets = sink.edgelets || sink.mark;
  const int w = image.width(), h = image.height();
  const int r = taps.r, n = 2 * r + 1;
  const int wp = (w + 15) / 16 * 16;
  const LaneTaps<L, R> lt(taps);

  // Horizontal pass into a ring of n rows: s = smoothed, dx = derivative along x.
  std::vector<float> padded(std::size_t(wp) + 2 * r);
  std::vector<float> ringS(std::size_t(n) * wp), ringD(std::size_t(n) * wp);
  std::vector<int> ringRow(n, -1);
  auto horizontal = [&](int y) {
    const int slot = y % n;
    if (ringRow[slot] != y) {
      ringRow[slot] = y;
      padRow<L>(image.rowPointer(y), w, r, wp, padded.data() + r);
      horizontalRow<L, R>(padded.data() + r, &ringS[std::size_t(slot) * wp], &ringD[std::size_t(slot) * wp],
                          wp, lt, r);
    }
    return slot;
  };

  // The gradient of the current row, or the ring of recent rows for the edgelets.
  GradientRing ring;
  std::vector<float> gxRow, gyRow;
  std::vector<int> peaks;  // columns of one row's peaks
  if (edgelets) {
    ring.init(wp);
    peaks.resize(wp);
  } else {
    gxRow.resize(wp);
    gyRow.resize(wp);
  }
  const int x0 = image.offsetX(), y0 = image.offsetY();
  std::vector<const float*> rowsS(n), rowsD(n);
  for (int y = 0; y < h; ++y) {
    if (y % kEdgePollRows == 0) kcAttention::check();
    for (int i = 0; i < n; ++i) {
      const int slot = horizontal(std::clamp(y + i - r, 0, h - 1));
      rowsS[i] = &ringS[std::size_t(slot) * wp];
      rowsD[i] = &ringD[std::size_t(slot) * wp];
    }
    float* gx = edgelets ? ring.gxRow(y) : gxRow.data();
    float* gy = edgelets ? ring.gyRow(y) : gyRow.data();
    verticalRow<L, R>(rowsS.data(), rowsD.data(), wp, lt, r, gx, gy);
    magnitudeAngleRow<L>(gx, gy, w, wp, magOut ? magOut->rowPointer(y) : nullptr,
                         angleOut ? angleOut->rowPointer(y) : nullptr, edgelets ? ring.magRow(y) : nullptr);
    // Edgelets trail the vertical pass by kProfileHalf rows; the last rows follow at the end.
    if (edgelets) {
      const int ye = y - kProfileHalf;
      if (ye >= 1 && ye + 1 < h) rowEdgelets<L>(ring, ye, w, h, thr, x0, y0, peaks, sink);
    }
  }
  if (edgelets)
    for (int ye = std::max(1, h - kProfileHalf); ye + 1 < h; ++ye)
      rowEdgelets<L>(ring, ye, w, h, thr, x0, y0, peaks, sink);
}

template <class L>
void edgeDetectRadius(const kcPelBuffer_const<std::uint8_t>& image, const Taps& taps, float thr,
                      kcPelBuffer<std::uint8_t>* magOut, kcPelBuffer<std::uint8_t>* ang,
                      const PeakSink& list) {
  // The common radii unrolled; sigma 0.89 and 1 both give 3.
  switch (taps.r) {
    case 1:
      edgeDetectRows<L, 1>(image, taps, thr, magOut, ang, list);
      break;
    case 2:
      edgeDetectRows<L, 2>(image, taps, thr, magOut, ang, list);
      break;
    case 3:
      edgeDetectRows<L, 3>(image, taps, thr, magOut, ang, list);
      break;
    default:
      edgeDetectRows<L, 0>(image, taps, thr, magOut, ang, list);
      break;
  }
}

template <class L>
void edgeDetect(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                kcPelBuffer<std::uint8_t>* magOut, kcPelBuffer<std::uint8_t>* angleOut,
                std::vector<kcEdgelet>* edgelets) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  const kcEdgeletDefs::EdgeTypeRequest req = params.request();
  const bool wantAngle = req != kcEdgeletDefs::eMagnitude;
  const bool wantEdgelets = req == kcEdgeletDefs::ePeakEdgelets && edgelets;
  if (edgelets) edgelets->clear();
  if (magOut) *magOut = sameWindowAs<std::uint8_t>(image);
  if (angleOut) *angleOut = wantAngle ? sameWindowAs<std::uint8_t>(image) : kcPelBuffer<std::uint8_t>();
  if (image.width() == 0 || image.height() == 0) return;

  const Taps taps = makeTaps(params.sigma());
  const float thr = float(params.magnitudeThreshold());
  kcPelBuffer<std::uint8_t>* ang = wantAngle ? angleOut : nullptr;
  PeakSink list;
  list.edgelets = wantEdgelets ? edgelets : nullptr;
  edgeDetectRadius<L>(image, taps, thr, magOut, ang, list);
}

// The edge pels alone: markValue at every pel that kfEdgeDetect would report as an
// edgelet, background elsewhere.
template <class L>
void edgePeakPels(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                  kcPelBuffer<std::uint8_t>& out, std::uint8_t markValue, std::uint8_t background) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  out = sameWindowAs<std::uint8_t>(image);
  kfPelSet(out, background);
  if (image.width() == 0 || image.height() == 0) return;
  PeakSink sink;
  sink.mark = &out;
  sink.markValue = markValue;
  edgeDetectRadius<L>(image, makeTaps(params.sigma()), float(params.magnitudeThreshold()), nullptr, nullptr,
                      sink);
}

// ---- True peaks ----

// Unit direction of each angle code.
struct CodeDirections {
  float c[256], s[256];
  CodeDirections() {
    for (int i = 0; i < 256; ++i) {
      c[i] = float(std::cos(i * std::numbers::pi / 128.0));
      s[i] = float(std::sin(i * std::numbers::pi / 128.0));
    }
  }
};

template <class L>
long truePeak(const kcPelBuffer_const<std::uint8_t>& magnitude, const kcPelBuffer_const<std::uint8_t>& angle,
              int level, kcPelBuffer<std::uint8_t>& peak) {
  if (!magnitude.isBound() || !angle.isBound()) throw kcPel::UnboundWindow();
  const int w = magnitude.width(), h = magnitude.height();
  if (angle.width() != w || angle.height() != h)
    throw kcBadArgument("kfTruePeak: magnitude and angle images differ in size");
  peak = sameWindowAs<std::uint8_t>(magnitude);
  kfPelSet(peak, std::uint8_t(0));
  const int lv = std::max(level, 1);
  if (lv > 255 || w < 3 || h < 3) return 0;

  // The bracketing neighbours of every code as offsets in the magnitude image, and the
  // grey values as floats (a load is cheaper than a conversion).
  static const CodeDirections dirs;
  static const struct Floats {
    float v[256];
    Floats() {
      for (int i = 0; i < 256; ++i) v[i] = float(i);
    }
  } toFloat;
  const std::ptrdiff_t mu = magnitude.rowUpdate();
  struct Neighbours {
    std::ptrdiff_t axis, diag;
    float t, omt;
  } nb[256];
  for (int i = 0; i < 256; ++i) {
    const Bracket b = bracketOf(dirs.c[i], dirs.s[i]);
    nb[i] = {b.axisY * mu + b.axisX, b.diagY * mu + b.diagX, b.t, 1.0f - b.t};
  }

  long count = 0;
  auto visit = [&](const std::uint8_t* m, const std::uint8_t* a, std::uint8_t* out, int x) {
    const Neighbours& e = nb[a[x]];
    const std::uint8_t* p = m + x;
    const float* f = toFloat.v;
    const bool keep = isPeak(f[p[0]], f[p[e.axis]], f[p[e.diag]], f[p[-e.axis]], f[p[-e.diag]], e.t, e.omt);
    out[x] = std::uint8_t(p[0] & -int(keep));
    count += keep;
  };
  for (int y = 1; y + 1 < h; ++y) {
    if (y % kEdgePollRows == 0) kcAttention::check();
    const std::uint8_t* m = magnitude.rowPointer(y);
    const std::uint8_t* a = angle.rowPointer(y);
    std::uint8_t* out = peak.rowPointer(y);
    int x = 1;
    for (; x + 16 <= w - 1; x += 16) {
      for (unsigned bits = L::bytesAtLeast(m + x, std::uint8_t(lv)); bits; bits &= bits - 1)
        visit(m, a, out, x + std::countr_zero(bits));
    }
    for (; x + 1 < w; ++x)
      if (m[x] >= lv) visit(m, a, out, x);
  }
  return count;
}

}  // namespace

void kfEdgeDetect(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                  kcPelBuffer<std::uint8_t>& magnitude, kcPelBuffer<std::uint8_t>& angle,
                  std::vector<kcEdgelet>& edgelets, kcDiagObject*) {
  edgeDetect<kc_FastLanes>(image, params, &magnitude, &angle, &edgelets);
}

void kfEdgeDetect(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                  kcPelBuffer<std::uint8_t>& magnitude, kcPelBuffer<std::uint8_t>& angle, kcDiagObject*) {
  edgeDetect<kc_FastLanes>(image, params, &magnitude, &angle, nullptr);
}

void kfEdgeDetect(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                  std::vector<kcEdgelet>& edgelets, kcDiagObject*) {
  edgeDetect<kc_FastLanes>(image, params, nullptr, nullptr, &edgelets);
}

long kfTruePeak(const kcPelBuffer_const<std::uint8_t>& magnitude,
                const kcPelBuffer_const<std::uint8_t>& angle, int level, kcPelBuffer<std::uint8_t>& peak) {
  return truePeak<kc_FastLanes>(magnitude, angle, level, peak);
}

void kfEdgePeakPels(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                    kcPelBuffer<std::uint8_t>& out, std::uint8_t peakValue, std::uint8_t background) {
  edgePeakPels<kc_FastLanes>(image, params, out, peakValue, background);
}

void kf_EdgeDetectPortable(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                           kcPelBuffer<std::uint8_t>* magnitude, kcPelBuffer<std::uint8_t>* angle,
                           std::vector<kcEdgelet>* edgelets) {
  edgeDetect<kc_PortableLanes>(image, params, magnitude, angle, edgelets);
}

long kf_TruePeakPortable(const kcPelBuffer_const<std::uint8_t>& magnitude,
                         const kcPelBuffer_const<std::uint8_t>& angle, int level,
                         kcPelBuffer<std::uint8_t>& peak) {
  return truePeak<kc_PortableLanes>(magnitude, angle, level, peak);
}
