// X-junction verification on rings of samples, and the gradient saddle position.
#include "toolkit/clft/cf_detect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "toolkit/std/lanes.h"
#include "toolkit/std/rounding.h"

namespace {

constexpr double kc_Pi = std::numbers::pi;
constexpr int kc_Half = kc_CfRingSamples / 2;

// Samples this close to an edge of the square wave (in samples) are left out of the
// roughness: blur makes them intermediate on every real vertex.
constexpr double kc_EdgeGuard = 1.0;
// The inner ring sees the same edges with less contrast under blur: it needs this
// fraction of the minimum contrast.
constexpr double kc_InnerContrastFraction = 0.5;
// The quick ring test allows this factor on the limits: an off-centre ring sees the
// edges off the diameter, which raises both measures a little.
constexpr double kc_QuickLooseness = 1.5;
// The saddle iteration stops when a step is shorter than this (plane pixels).
constexpr double kc_SaddleConverged = 0.04;
constexpr int kc_SaddleIterations = 6;
// Largest half side of the saddle window (pixels); callers stay well below it.
constexpr int kc_SaddleMaxSide = 32;

struct kc_RingTable {
  alignas(16) float c[kc_CfRingSamples], s[kc_CfRingSamples];
  kc_RingTable() {
    for (int k = 0; k < kc_CfRingSamples; ++k) {
      c[k] = float(std::cos(2.0 * kc_Pi * k / kc_CfRingSamples));
      s[k] = float(std::sin(2.0 * kc_Pi * k / kc_CfRingSamples));
    }
  }
};
const kc_RingTable gRing;

double kf_NormPi(double a) {
  // Within two half turns, one subtraction is exact (and so equals fmod's result).
  if (a >= 0.0 && a < 2.0 * kc_Pi) return a >= kc_Pi ? a - kc_Pi : a;
  double v = std::fmod(a, kc_Pi);
  if (v < 0.0) v += kc_Pi;
  if (v >= kc_Pi) v = 0.0;
  return v;
}

// Distance of two line directions (mod pi).
double kf_LineDistance(double a, double b) {
  const double d = kf_NormPi(a - b);
  return std::min(d, kc_Pi - d);
}

bool kf_RingFits(const kc_CfPlane& plane, const kcVector<2>& c, double r) {
  return c.x() - r >= 1.0 && c.y() - r >= 1.0 && c.x() + r <= plane.width - 1.0 &&
         c.y() + r <= plane.height - 1.0;
}

// Bilinear samples (as kf_CfBilinear) on the ring of radius r round c, in float lanes: the
// positions relative to the pixel under the centre stay small, so float places them to a
// millionth of a pixel; the four pixels of each sample are gathered as bytes and widened
// sixteen at a time. The caller keeps the ring a pixel inside the plane.
void kf_SampleRing(const kc_CfPlane& plane, const kcVector<2>& c, double r, float* v) {
  using L = kc_FastLanes;
  using F = L::F;
  constexpr int n = kc_CfRingSamples;
  static_assert(n % 16 == 0);
  const double fx = c.x() - 0.5, fy = c.y() - 0.5;
  const int bx = kfFloorInt(fx), by = kfFloorInt(fy);
  const F ox = L::set1(float(fx - bx)), oy = L::set1(float(fy - by)), rr = L::set1(float(r));
  const F half = L::set1(0.5f);
  alignas(16) float px[n], py[n], tx[n], ty[n];
  for (int k = 0; k < n; k += L::kFloats) {
    const F x = L::add(ox, L::mul(rr, L::load(gRing.c + k)));
    const F y = L::add(oy, L::mul(rr, L::load(gRing.s + k)));
    // The pixel below and left of the point: the nearest whole number to x - 1/2, which at
    // a tie may be one less than the floor (the weight is then 1 on the same pixel).
    const F ix = L::toFloat(L::roundInt(L::sub(x, half))), iy = L::toFloat(L::roundInt(L::sub(y, half)));
    L::store(px + k, ix);
    L::store(py + k, iy);
    L::store(tx + k, L::sub(x, ix));
    L::store(ty + k, L::sub(y, iy));
  }
  alignas(16) std::uint8_t b[4][n];
  for (int k = 0; k < n; ++k) {
    const std::uint8_t* p = plane.row(by + int(py[k])) + (bx + int(px[k]));
    b[0][k] = p[0];
    b[1][k] = p[1];
    b[2][k] = p[plane.stride];
    b[3][k] = p[plane.stride + 1];
  }
  alignas(16) float f[4][n];
  for (int q = 0; q < 4; ++q)
    for (int k = 0; k < n; k += 16) L::bytesToFloat(b[q] + k, f[q] + k);
  const F one = L::set1(1.0f);
  for (int k = 0; k < n; k += L::kFloats) {
    const F a = L::load(f[0] + k), bb = L::load(f[1] + k), cc = L::load(f[2] + k), d = L::load(f[3] + k);
    const F u = L::load(tx + k), w = L::load(ty + k);
    const F top = L::add(a, L::mul(L::sub(bb, a), u)), bottom = L::add(cc, L::mul(L::sub(d, cc), u));
    L::store(v + k, L::add(L::mul(top, L::sub(one, w)), L::mul(bottom, w)));
  }
}

}  // namespace

kc_CfRingShape kf_CfAnalyseRing(const float* v) {
  kc_CfRingShape out;
  double s[kc_Half], d[kc_Half], prefix[2 * kc_Half + 1];
  double total = 0.0;
  for (int k = 0; k < kc_Half; ++k) {
    s[k] = double(v[k]) + double(v[k + kc_Half]);
    d[k] = double(v[k]) - double(v[k + kc_Half]);
    total += s[k];
  }
  prefix[0] = 0.0;
  for (int k = 0; k < 2 * kc_Half; ++k) prefix[k + 1] = prefix[k] + s[k % kc_Half];

  // The light segment [a, a + n) of the folded ring that best splits it into two levels
  // (largest between-class variance n (H - n) (mIn - mOut)^2 = (H in - n total)^2 / (n (H - n))).
  static const std::array<double, kc_Half> inverseWeight = [] {
    std::array<double, kc_Half> w{};
    for (int n = 1; n < kc_Half; ++n) w[std::size_t(n)] = 1.0 / (double(n) * (kc_Half - n));
    return w;
  }();
  // For each length the best start is the one with the largest sum (the score grows with
  // it), the first of equal ones; of equal scores the lowest start wins, then the shortest
  // segment. The starts are compared in float lanes, all lengths at once (sums equal to
  // within float rounding may pick either start, whose scores then agree to that rounding),
  // the chosen segments' scores in double.
  int bestA = -1, bestN = 0;
  double best = 0.0;
  using L = kc_FastLanes;
  constexpr int kW = L::kFloats;
  float pf[2 * kc_Half + kW];
  for (int k = 0; k <= 2 * kc_Half; ++k) pf[k] = float(prefix[k]);
  for (int k = 2 * kc_Half + 1; k < 2 * kc_Half + kW; ++k) pf[k] = pf[2 * kc_Half];
  L::F inV[kc_Half / kW], atV[kc_Half / kW];
  for (int v = 0; v < kc_Half / kW; ++v) {
    inV[v] = L::sub(L::load(pf + v * kW), L::set1(pf[0]));
    atV[v] = L::set1(0.0f);
  }
  for (int a = 1; a < kc_Half; ++a) {
    const L::F base = L::set1(pf[a]), at = L::set1(float(a));
    for (int v = 0; v < kc_Half / kW; ++v) {
      const L::F t = L::sub(L::load(pf + a + v * kW), base);
      atV[v] = L::select(L::lt(inV[v], t), at, atV[v]);
      inV[v] = L::max(inV[v], t);
    }
  }
  float atF[kc_Half];
  for (int v = 0; v < kc_Half / kW; ++v) L::store(atF + v * kW, atV[v]);
  for (int n = 1; n < kc_Half; ++n) {
    const int at = int(atF[n]);
    const double d = kc_Half * (prefix[at + n] - prefix[at]) - n * total;
    if (d <= 0.0) continue;
    const double score = d * d * inverseWeight[std::size_t(n)];
    if (score > best || (score == best && at < bestA)) {
      best = score;
      bestA = at;
      bestN = n;
    }
  }
  if (bestA < 0) return out;
  const double in = prefix[bestA + bestN] - prefix[bestA];
  const double light = in / bestN, dark = (total - in) / (kc_Half - bestN);

  // Sub-sample edges: where the folded ring crosses the middle level near each end of the
  // segment (rising into it, falling out of it).
  const double mid = 0.5 * (light + dark);
  auto at = [&](int k) { return s[((k % kc_Half) + kc_Half) % kc_Half]; };
  double rise = bestA - 0.5, fall = bestA + bestN - 0.5;
  for (int k = bestA - 2; k <= bestA; ++k)
    if (at(k) < mid && at(k + 1) >= mid) {
      rise = k + (mid - at(k)) / (at(k + 1) - at(k));
      break;
    }
  for (int k = bestA + bestN - 2; k <= bestA + bestN; ++k)
    if (at(k) >= mid && at(k + 1) < mid) {
      fall = k + (at(k) - mid) / (at(k) - at(k + 1));
      break;
    }
  if (!(fall > rise)) return out;
  const double step = kc_Pi / kc_Half;
  const double a1 = kf_NormPi(rise * step), a2 = kf_NormPi(fall * step);
  out.contrast = 0.5 * (light - dark);
  // The light sector runs from the rising edge to the falling one; sorted, it is the
  // sector between the two angles unless it wraps through 0.
  if (a1 < a2) {
    out.angle1 = a1;
    out.angle2 = a2;
    out.polarity = 1;
  } else {
    out.angle1 = a2;
    out.angle2 = a1;
    out.polarity = -1;
  }

  double rough = 0.0, asym = 0.0;
  int nRough = 0;
  const double width = fall - rise;
  for (int k = 0; k < kc_Half; ++k) {
    asym += d[k] * d[k];
    // The rising edge lies within [-2, H + 1), so one wrap either way brings t into [0, H).
    double t = k - rise;
    if (t < 0.0) t += kc_Half;
    if (t >= kc_Half) t -= kc_Half;
    const double guard = std::min({t, std::fabs(t - width), kc_Half - t});
    if (guard <= kc_EdgeGuard) continue;
    const double r = s[k] - (t < width ? light : dark);
    rough += r * r;
    ++nRough;
  }
  out.asymmetry = std::sqrt(asym / kc_Half) / out.contrast;
  out.roughness = nRough > 0 ? std::sqrt(rough / nRough) / (2.0 * out.contrast) : 0.0;
  out.valid = out.contrast > 0.0;
  return out;
}

kc_CfRingVerdict kf_CfRingTest(const kc_CfPlane& plane, const kcVector<2>& centre, double rOuter,
                               double rInner, double minContrast, kc_CfJunction& out) {
  if (!centre.isFinite() || !kf_RingFits(plane, centre, rOuter) || !kf_RingFits(plane, centre, rInner))
    return kc_CfRingVerdict::eNo;
  float vo[kc_CfRingSamples], vi[kc_CfRingSamples];
  kf_SampleRing(plane, centre, rOuter, vo);
  const kc_CfRingShape o = kf_CfAnalyseRing(vo);
  if (!o.valid || o.contrast < minContrast) return kc_CfRingVerdict::eNo;
  if (o.asymmetry > kc_CfMaxAsymmetry || o.roughness > kc_CfMaxRoughness) {
    const bool near = o.asymmetry <= kc_QuickLooseness * kc_CfMaxAsymmetry &&
                      o.roughness <= kc_QuickLooseness * kc_CfMaxRoughness;
    return near ? kc_CfRingVerdict::eNearly : kc_CfRingVerdict::eNo;
  }
  const double sector = o.angle2 - o.angle1;
  if (sector < kc_CfMinSectorAngle || kc_Pi - sector < kc_CfMinSectorAngle) return kc_CfRingVerdict::eNo;
  kf_SampleRing(plane, centre, rInner, vi);
  const kc_CfRingShape i = kf_CfAnalyseRing(vi);
  if (!i.valid || i.contrast < kc_InnerContrastFraction * minContrast || i.asymmetry > kc_CfMaxAsymmetry ||
      i.roughness > kc_CfMaxRoughness)
    return kc_CfRingVerdict::eNearly;
  // Match the inner ring's edges to the outer ring's; a crossed match (near the 0 / pi
  // wrap) swaps which sector lies between the sorted angles, and so the polarity.
  const double straight = std::max(kf_LineDistance(o.angle1, i.angle1), kf_LineDistance(o.angle2, i.angle2));
  const double crossed = std::max(kf_LineDistance(o.angle1, i.angle2), kf_LineDistance(o.angle2, i.angle1));
  if (std::min(straight, crossed) > kc_CfMaxRingDisagreement) return kc_CfRingVerdict::eNearly;
  const int innerPolarity = straight <= crossed ? i.polarity : -i.polarity;
  if (innerPolarity != o.polarity) return kc_CfRingVerdict::eNo;

  out.position = centre;
  out.angle1 = o.angle1;
  out.angle2 = o.angle2;
  out.edge1 = kcVector<2>(std::cos(o.angle1), std::sin(o.angle1));
  out.edge2 = kcVector<2>(std::cos(o.angle2), std::sin(o.angle2));
  out.polarity = o.polarity;
  out.contrast = o.contrast;
  out.score = o.contrast * std::max(0.0, 1.0 - o.asymmetry - o.roughness) *
              std::max(0.0, 1.0 - i.asymmetry - i.roughness);
  return kc_CfRingVerdict::eYes;
}

bool kf_CfVerifyJunction(const kc_CfPlane& plane, const kcVector<2>& centre, double rOuter, double rInner,
                         double minContrast, kc_CfJunction& out) {
  return kf_CfRingTest(plane, centre, rOuter, rInner, minContrast, out) == kc_CfRingVerdict::eYes;
}

bool kf_CfQuickRing(const kc_CfPlane& plane, const kcVector<2>& centre, double radius, double minContrast) {
  if (!centre.isFinite() || !kf_RingFits(plane, centre, radius)) return false;
  float v[kc_CfRingSamples];
  kf_SampleRing(plane, centre, radius, v);
  const kc_CfRingShape o = kf_CfAnalyseRing(v);
  return o.valid && o.contrast >= minContrast && o.asymmetry <= kc_QuickLooseness * kc_CfMaxAsymmetry &&
         o.roughness <= kc_QuickLooseness * kc_CfMaxRoughness;
}

int kf_CfConePolarity(const kc_CfJunction& j, const kcVector<2>& u, const kcVector<2>& v) {
  // The bisector's line direction, turned into [0, pi): it lies between the edge lines'
  // angles where it is counter-clockwise of edge1 and clockwise of edge2 (both unit vectors
  // at angle1, angle2 in [0, pi)), which spares the arc tangent.
  kcVector<2> b = u.unit() + v.unit();
  if (b.y() < 0.0 || (b.y() == 0.0 && b.x() < 0.0)) b = -b;
  const bool between = j.edge1.cross(b) > 0.0 && b.cross(j.edge2) > 0.0;
  return between ? j.polarity : -j.polarity;
}

bool kf_CfSaddlePosition(const kc_CfPlane& plane, const kcVector<2>& start, double radius, kcVector<2>& out) {
  if (!start.isFinite() || !(radius > 0.0)) return false;
  using L = kc_FastLanes;
  using F = L::F;
  constexpr int kSide = 2 * kc_SaddleMaxSide + 1;   // widest window
  constexpr int kPadded = (kSide + 3) / 4 * 4 + 4;  // its width in whole lanes, and room
  kcVector<2> q = start;
  const double sigma = 0.5 * radius, inv2s2 = 1.0 / (2.0 * sigma * sigma), r2 = radius * radius;
  const double decay = std::exp(-2.0 * inv2s2);
  // Grey values in float round the window (rows y0 - 1 .. y1 + 1 and columns x0 - 1 ..
  // x1 + 1 at least, a pixel more where the plane has it), kept while later windows, which
  // move by a fraction of a pixel, stay inside.
  alignas(16) float grey[kSide + 4][kPadded + 4];
  int gx0 = 0, gy0 = 0, gx1 = -1, gy1 = -1;  // the columns and rows held
  int gLast = -1;                            // the last column read (zeros beyond it)
  alignas(16) float wx[kPadded], dx[kPadded], index[kPadded];
  for (int k = 0; k < kPadded; ++k) index[k] = float(k);
  double wy[kSide];
  for (int it = 0; it < kc_SaddleIterations; ++it) {
    if (!(std::fabs(q.x()) < 1e9 && std::fabs(q.y()) < 1e9)) return false;
    const int x0 = kfFloorInt(q.x() - radius), x1 = kfCeilInt(q.x() + radius);
    const int y0 = kfFloorInt(q.y() - radius), y1 = kfCeilInt(q.y() + radius);
    if (x0 < 1 || y0 < 1 || x1 >= plane.width - 1 || y1 >= plane.height - 1) return false;
    if (x1 - x0 > 2 * kc_SaddleMaxSide || y1 - y0 > 2 * kc_SaddleMaxSide) return false;
    const int width = x1 - x0 + 1, lanes = (width + L::kFloats - 1) / L::kFloats * L::kFloats;
    // The Gaussian weight is separable, and along a row or column of unit steps its values
    // follow a recurrence: w(t + 1) = w(t) f(t), f(t + 1) = f(t) exp(-1 / sigma^2).
    auto weights = [&](int lo, int hi, double centre, auto* w) {
      const double t = lo + 0.5 - centre;
      double f = std::exp(-(2.0 * t + 1.0) * inv2s2), v = std::exp(-t * t * inv2s2);
      for (int k = 0; k <= hi - lo; ++k) {
        w[k] = v;
        v *= f;
        f *= decay;
      }
    };
    weights(x0, x1, q.x(), wx);
    for (int k = width; k < lanes; ++k) wx[k] = 0.0f;
    weights(y0, y1, q.y(), wy);
    for (int k = 0; k < lanes; ++k) dx[k] = float(x0 + k + 0.5 - q.x());
    if (x0 - 1 < gx0 || x1 + 1 > gLast || x0 + lanes > gx1 || y0 - 1 < gy0 || y1 + 1 > gy1) {
      gx0 = std::max(x0 - 2, 0);
      gy0 = std::max(y0 - 2, 0);
      gy1 = std::min(y1 + 2, plane.height - 1);
      gLast = std::min(x1 + 2, plane.width - 1);
      gx1 = x0 + lanes + 2;  // the lanes read past the window, where they weigh 0
      for (int y = gy0; y <= gy1; ++y) {
        const std::uint8_t* row = plane.row(y) + gx0;
        float* g = grey[y - gy0];
        for (int k = 0; k <= gLast - gx0; ++k) g[k] = row[k];
        for (int k = gLast - gx0 + 1; k <= gx1 - gx0; ++k) g[k] = 0.0f;
      }
    }
    // Weighted sums of the gradient products (central differences, twice the gradient) and
    // of their moments about q, four pixels at a time; pixels outside the disc weigh 0.
    F a = L::set1(0.0f), b = a, c = a, bx = a, by = a;
    for (int y = y0; y <= y1; ++y) {
      const double dyq = y + 0.5 - q.y(), dy2 = dyq * dyq;
      if (dy2 > r2) continue;
      const double half = std::sqrt(r2 - dy2);
      const int lo = std::max(x0, kfCeilInt(q.x() - half - 0.5)) - x0,
                hi = std::min(x1, kfFloorInt(q.x() + half - 0.5)) - x0;
      const F wyRow = L::set1(float(wy[y - y0])), fLo = L::set1(float(lo)), fHi = L::set1(float(hi));
      const float* up = grey[y - 1 - gy0] + (x0 - 1 - gx0);
      const float* mid = grey[y - gy0] + (x0 - 1 - gx0);
      const float* dn = grey[y + 1 - gy0] + (x0 - 1 - gx0);
      const F dy = L::set1(float(dyq));
      for (int k = 0; k < lanes; k += L::kFloats) {
        const F gx = L::sub(L::load(mid + k + 2), L::load(mid + k)),
                gy = L::sub(L::load(dn + k + 1), L::load(up + k + 1));
        const F at = L::load(index + k), d = L::load(dx + k);
        const F w = L::zeroWhere(L::orM(L::lt(at, fLo), L::lt(fHi, at)), L::mul(wyRow, L::load(wx + k)));
        const F gxx = L::mul(w, L::mul(gx, gx)), gxy = L::mul(w, L::mul(gx, gy)),
                gyy = L::mul(w, L::mul(gy, gy));
        a = L::add(a, gxx);
        b = L::add(b, gxy);
        c = L::add(c, gyy);
        bx = L::add(bx, L::add(L::mul(gxx, d), L::mul(gxy, dy)));
        by = L::add(by, L::add(L::mul(gxy, d), L::mul(gyy, dy)));
      }
    }
    const double sa = L::sumDouble(a), sb = L::sumDouble(b), sc = L::sumDouble(c);
    const double sbx = L::sumDouble(bx), sby = L::sumDouble(by);
    const double det = sa * sc - sb * sb;
    if (!(det > 1e-9 * (sa + sc) * (sa + sc)) || !(sa + sc > 0.0)) return false;
    // The point the weighted gradients are most nearly orthogonal to, relative to q.
    const kcVector<2> next = q + kcVector<2>((sc * sbx - sb * sby) / det, (sa * sby - sb * sbx) / det);
    if (!next.isFinite() || (next - start).length() > radius) return false;
    const double moved = (next - q).length();
    q = next;
    if (moved < kc_SaddleConverged) break;
  }
  out = q;
  return true;
}
