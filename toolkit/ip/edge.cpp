#include "toolkit/ip/edge.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "toolkit/std/exception.h"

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

// Smoothing kernel g and derivative kernel d, both applied as correlations over
// [-r, r]: out[x] = sum_k w[k] in[x + k]. g sums to 1; d is the sampled derivative of
// the same Gaussian, scaled so that a ramp of slope 1 gives exactly 1 (sum k d[k] = 1).
struct Kernels {
  int r = 1;
  std::vector<float> g, d;
};

Kernels makeKernels(double sigma) {
  Kernels k;
  if (sigma <= 0.0) {
    k.r = 1;
    k.g = {0.0f, 1.0f, 0.0f};
    k.d = {-0.5f, 0.0f, 0.5f};
    return k;
  }
  k.r = std::max(1, int(std::ceil(3.0 * sigma)));
  int n = 2 * k.r + 1;
  std::vector<double> g(n);
  double sum = 0.0, m2 = 0.0;
  for (int i = -k.r; i <= k.r; ++i) {
    g[i + k.r] = std::exp(-0.5 * i * i / (sigma * sigma));
    sum += g[i + k.r];
    m2 += double(i) * i * g[i + k.r];
  }
  k.g.resize(n);
  k.d.resize(n);
  for (int i = -k.r; i <= k.r; ++i) {
    k.g[i + k.r] = float(g[i + k.r] / sum);
    k.d[i + k.r] = float(i * g[i + k.r] / m2);
  }
  return k;
}

// Neighbour step along the gradient, quantised to four directions: sector 0 = (1, 0),
// 1 = (1, 1), 2 = (0, 1), 3 = (-1, 1) (image coordinates, y down).
constexpr int kStepX[4] = {1, 1, 0, -1};
constexpr int kStepY[4] = {0, 1, 1, 1};

inline int sectorOf(float gx, float gy) {
  // Fold the direction into [0, pi) and split at 22.5, 67.5, 112.5 and 157.5 degrees.
  constexpr float t1 = 0.41421356f;  // tan(22.5 deg)
  constexpr float t2 = 2.41421356f;  // tan(67.5 deg)
  if (gy < 0.0f || (gy == 0.0f && gx < 0.0f)) {
    gx = -gx;
    gy = -gy;
  }
  float ax = std::fabs(gx);
  if (gy <= t1 * ax) return 0;
  if (gy >= t2 * ax) return 2;
  return gx > 0.0f ? 1 : 3;
}

// Whether m[0] is a peak along the unit gradient direction (cx, cy): it must be greater
// than the magnitude one pixel back along the gradient and not less than the one a
// pixel ahead, both interpolated linearly between the axis neighbour and the diagonal
// neighbour that bracket the direction. The asymmetric test keeps exactly one pixel of
// a plateau. stride is the row update of m.
template <class T>
inline bool isPeak(const T* m, std::ptrdiff_t stride, float cx, float cy) {
  const float ax = std::fabs(cx), ay = std::fabs(cy);
  const std::ptrdiff_t sx = cx < 0.0f ? -1 : 1, sy = cy < 0.0f ? -stride : stride;
  std::ptrdiff_t axis, diag = sx + sy;
  float t;
  if (ax >= ay) {
    axis = sx;
    t = ax > 0.0f ? ay / ax : 0.0f;
  } else {
    axis = sy;
    t = ax / ay;
  }
  const float v = float(m[0]);
  const float ahead = (1.0f - t) * float(m[axis]) + t * float(m[diag]);
  const float back = (1.0f - t) * float(m[-axis]) + t * float(m[-diag]);
  return v > back && v >= ahead;
}

// atan2 within 1e-5 radian (a polynomial for atan on [0, 1], then the octant), so the
// 256 angle codes come out as from the exact function except within 4e-4 of a code
// boundary; it costs a fraction of the library call, which matters once per pixel.
inline float fastAtan2(float y, float x) {
  // Selects rather than branches: the directions of noise are unpredictable.
  const float ax = std::fabs(x), ay = std::fabs(y);
  const float hi = std::max(ax, ay), lo = std::min(ax, ay);
  const float z = hi > 0.0f ? lo / hi : 0.0f, z2 = z * z;
  float a = z * (0.9998660f + z2 * (-0.3302995f + z2 * (0.1801410f + z2 * (-0.0851330f + z2 * 0.0208351f))));
  a = ay > ax ? 1.57079633f - a : a;
  a = x < 0.0f ? 3.14159265f - a : a;
  return std::copysign(a, y);
}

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

// Sub-pixel offset of a magnitude peak at m[0] along a line of samples m[i * step].
// The first differences of an area-sampled step have their centroid exactly at the
// edge, and smoothing keeps the centroid, so the centroid of the magnitude profile is
// unbiased where a three-point fit is not (a three-point fit errs by up to 0.05 pixel on
// a sharp step, the centroid by about 0.01). The window is symmetric about the peak
// pixel and reaches at most kReach samples to either side, and only as far as the
// profile keeps falling on both sides, so that a neighbouring edge never enters it;
// the smaller end sample is removed as a baseline so that a shading gradient under the
// edge does not pull the centroid towards the pixel centre. With fewer than two
// falling samples on a side it falls back to the three-point Gaussian fit. A longer
// reach follows blurred edges better when the image is clean but adds more noise than
// it removes bias at ordinary noise levels; 3 balances the two.
inline double centredPeakOffset(const float* m, std::ptrdiff_t step, int reachMinus, int reachPlus) {
  constexpr int kReach = 3;
  int side[2];
  const int reach[2] = {std::min(reachMinus, kReach), std::min(reachPlus, kReach)};
  for (int s = 0; s < 2; ++s) {
    const std::ptrdiff_t st = s ? step : -step;
    int i = 0;
    while (i < reach[s] && m[(i + 1) * st] <= m[i * st]) ++i;
    side[s] = i;
  }
  const int R = std::min(side[0], side[1]);
  // A peak moved onto the window's outermost ring has no sample beyond it: no fit.
  if (R < 2) return (reach[0] < 1 || reach[1] < 1) ? 0.0 : logParabolaPeak(m[-step], m[0], m[step]);
  const double base = std::min(m[-R * step], m[R * step]);
  double s0 = 0.0, s1 = 0.0;
  for (int i = -R; i <= R; ++i) {
    const double v = double(m[i * step]) - base;
    s0 += v;
    s1 += i * v;
  }
  return s0 > 0.0 ? std::clamp(s1 / s0, -0.5, 0.5) : 0.0;
}

// The same for a peak pixel chosen across the exact gradient direction, which need not
// be the largest sample along the quantised step: the fit is centred on the largest of
// the pixel and its two neighbours along the step, so the result lies within one step.
inline double peakOffset(const float* m, std::ptrdiff_t step, int reachMinus, int reachPlus) {
  int c = 0;
  if (m[-step] > m[0] && m[-step] >= m[step]) c = -1;
  else if (m[step] > m[0]) c = 1;
  return c + centredPeakOffset(m + c * step, step, reachMinus + c, reachPlus - c);
}

template <class T>
kcPelBuffer<T> sameWindowAs(const kcPelBuffer_const<std::uint8_t>& image) {
  kcPelBuffer<T> out(image.width(), image.height());
  out.offset(image.offsetX(), image.offsetY());
  out.clientFromImageXformBase(image.clientFromImageXformBase());
  return out;
}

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

  const int w = image.width(), h = image.height();
  if (w == 0 || h == 0) return;
  const Kernels k = makeKernels(params.sigma());
  const int r = k.r, n = 2 * r + 1;

  // Horizontal pass into a ring of n rows: s = smoothed, dx = derivative along x.
  std::vector<float> ringS(std::size_t(n) * w), ringD(std::size_t(n) * w);
  std::vector<int> ringRow(n, -1);
  std::vector<float> padded(std::size_t(w) + 2 * r);
  auto horizontal = [&](int y) {
    int slot = y % n;
    if (ringRow[slot] == y) return;
    ringRow[slot] = y;
    const std::uint8_t* src = image.rowPointer(y);
    for (int i = 0; i < r; ++i) padded[i] = src[0];
    for (int x = 0; x < w; ++x) padded[r + x] = src[x];
    for (int i = 0; i < r; ++i) padded[r + w + i] = src[w - 1];
    float* s = &ringS[std::size_t(slot) * w];
    float* d = &ringD[std::size_t(slot) * w];
    for (int x = 0; x < w; ++x) {
      const float* p = &padded[x];
      float as = 0.0f, ad = 0.0f;
      for (int i = 0; i < n; ++i) {
        as += k.g[i] * p[i];
        ad += k.d[i] * p[i];
      }
      s[x] = as;
      d[x] = ad;
    }
  };

  // Vertical pass: gx = dx smoothed along y, gy = s differentiated along y.
  const std::size_t N = std::size_t(w) * h;
  std::vector<float> gx(N), gy(N), mag(N);
  std::vector<const float*> rowsS(n), rowsD(n);
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < n; ++i) {
      int yy = std::clamp(y + i - r, 0, h - 1);
      horizontal(yy);
      int slot = yy % n;
      rowsS[i] = &ringS[std::size_t(slot) * w];
      rowsD[i] = &ringD[std::size_t(slot) * w];
    }
    float* ox = &gx[std::size_t(y) * w];
    float* oy = &gy[std::size_t(y) * w];
    float* om = &mag[std::size_t(y) * w];
    std::fill(ox, ox + w, 0.0f);
    std::fill(oy, oy + w, 0.0f);
    for (int i = 0; i < n; ++i) {
      const float wg = k.g[i], wd = k.d[i];
      const float* s = rowsS[i];
      const float* d = rowsD[i];
      for (int x = 0; x < w; ++x) {
        ox[x] += wg * d[x];
        oy[x] += wd * s[x];
      }
    }
    for (int x = 0; x < w; ++x) om[x] = std::sqrt(ox[x] * ox[x] + oy[x] * oy[x]);
  }

  constexpr double kCodesPerRadian = 128.0 / std::numbers::pi;
  for (int y = 0; y < h; ++y) {
    const float* ox = &gx[std::size_t(y) * w];
    const float* oy = &gy[std::size_t(y) * w];
    const float* om = &mag[std::size_t(y) * w];
    if (magOut) {
      std::uint8_t* m8 = magOut->rowPointer(y);
      for (int x = 0; x < w; ++x) m8[x] = std::uint8_t(std::min(255.0f, std::nearbyint(om[x])));
    }
    if (angleOut && wantAngle) {
      std::uint8_t* a8 = angleOut->rowPointer(y);
      for (int x = 0; x < w; ++x) {
        const float v = fastAtan2(oy[x], ox[x]) * float(kCodesPerRadian);
        const int code = int(v + (v >= 0.0f ? 0.5f : -0.5f));  // halves away from zero
        a8[x] = std::uint8_t(code & 255);
      }
    }
  }
  if (!wantEdgelets) return;

  // Peaks along the quantised gradient direction, never on the outermost ring.
  const float thr = float(params.magnitudeThreshold());
  const int x0 = image.offsetX(), y0 = image.offsetY();
  for (int y = 1; y + 1 < h; ++y) {
    const float* om = &mag[std::size_t(y) * w];
    const float* ox = &gx[std::size_t(y) * w];
    const float* oy = &gy[std::size_t(y) * w];
    for (int x = 1; x + 1 < w; ++x) {
      float m = om[x];
      if (!(m >= thr) || m <= 0.0f) continue;
      if (!isPeak(om + x, w, ox[x] / m, oy[x] / m)) continue;
      const int sec = sectorOf(ox[x], oy[x]);
      const std::ptrdiff_t step = std::ptrdiff_t(kStepY[sec]) * w + kStepX[sec];
      // Samples available along the step on either side before leaving the window.
      auto reach = [&](int sx, int sy) {
        int rx = sx > 0 ? w - 1 - x : sx < 0 ? x : w;
        int ry = sy > 0 ? h - 1 - y : sy < 0 ? y : h;
        return std::min(rx, ry);
      };
      double t = peakOffset(om + x, step, reach(-kStepX[sec], -kStepY[sec]),
                            reach(kStepX[sec], kStepY[sec]));
      kcVector<2> pos(x0 + x + 0.5 + t * kStepX[sec], y0 + y + 0.5 + t * kStepY[sec]);
      double a = std::atan2(double(oy[x]), double(ox[x]));
      if (a < 0.0) a += 2.0 * std::numbers::pi;
      if (a >= 2.0 * std::numbers::pi) a = 0.0;
      edgelets->emplace_back(pos, double(m), kcRadian(a), x0 + x, y0 + y);
    }
  }
}

}  // namespace

void kfEdgeDetect(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                  kcPelBuffer<std::uint8_t>& magnitude, kcPelBuffer<std::uint8_t>& angle,
                  std::vector<kcEdgelet>& edgelets, kcDiagObject*) {
  edgeDetect(image, params, &magnitude, &angle, &edgelets);
}

void kfEdgeDetect(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                  kcPelBuffer<std::uint8_t>& magnitude, kcPelBuffer<std::uint8_t>& angle,
                  kcDiagObject*) {
  edgeDetect(image, params, &magnitude, &angle, nullptr);
}

void kfEdgeDetect(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                  std::vector<kcEdgelet>& edgelets, kcDiagObject*) {
  edgeDetect(image, params, nullptr, nullptr, &edgelets);
}

long kfTruePeak(const kcPelBuffer_const<std::uint8_t>& magnitude,
                const kcPelBuffer_const<std::uint8_t>& angle, int level,
                kcPelBuffer<std::uint8_t>& peak) {
  if (!magnitude.isBound() || !angle.isBound()) throw kcPel::UnboundWindow();
  const int w = magnitude.width(), h = magnitude.height();
  if (angle.width() != w || angle.height() != h)
    throw kcBadArgument("kfTruePeak: magnitude and angle images differ in size");
  peak = sameWindowAs<std::uint8_t>(magnitude);
  kfPelSet(peak, std::uint8_t(0));
  const int lv = std::max(level, 1);
  if (lv > 255) return 0;
  static const CodeDirections dirs;
  const std::ptrdiff_t mu = magnitude.rowUpdate();
  long count = 0;
  for (int y = 1; y + 1 < h; ++y) {
    const std::uint8_t* m = magnitude.rowPointer(y);
    const std::uint8_t* a = angle.rowPointer(y);
    std::uint8_t* out = peak.rowPointer(y);
    for (int x = 1; x + 1 < w; ++x) {
      if (m[x] < lv) continue;
      if (isPeak(m + x, mu, dirs.c[a[x]], dirs.s[a[x]])) {
        out[x] = m[x];
        ++count;
      }
    }
  }
  return count;
}
