#include "toolkit/sym/dmgrid.h"

#include <algorithm>
#include <cmath>

#include "toolkit/std/timeout.h"
#include "toolkit/sym/datamatrix.h"

namespace {
// Grey probes across an edge: the smallest grey range that counts as an edge. Lower it
// for faint prints; noise then makes false edges.
constexpr double kMinEdgeContrast = 20.0;
// Probe step in pels.
constexpr double kProbeStep = 0.25;
// A line fit drops edge points further than this (pels, or this many median deviations)
// from the first fit: damaged modules and noise.
constexpr double kLineOutlierPels = 0.7, kLineOutlierMad = 3.0;
// The pitches along the two bars agree within these factors (conformant: a square seen
// at up to some 45 degrees of tilt; non-conformant: anamorphic modules as well).
constexpr double kMaxPitchRatio = 1.45, kMaxPitchRatioNonConformant = 2.5;
// The size's pitch must lie within these factors of the bars' measured thickness (for
// conformant modules only: ink spread makes bars thicker than a module).
constexpr double kMinPitchOverBar = 0.55, kMaxPitchOverBar = 1.8;
// A corner refined from the timing sides may move this many modules from the one given by
// the bars; further is a failed refinement and the bars' corner stays.
constexpr double kMaxCornerShiftModules = 1.5;
// Perspective may move the corner opposite the bars' one this fraction of the longer bar
// from the parallelogram of the bars (a side ratio of about 1.4).
constexpr double kMaxPerspectiveShift = 0.35;
// A timing side's outer edge gathers the edge points this close to its line: a fifth of a
// module, at least this many pels (blur and noise scatter the dark modules' edges).
constexpr double kEdgeTolPels = 0.75;
// Lines tried for a timing side's outer edge (pairs of edge points). With half the points
// on the edge a trial hits it with odds 1 in 4; more trials only cost time.
constexpr int kEdgeTrials = 120;
// Scans across a timing side before the size is known: this many per module (the
// consensus line wants a few points on each dark timing module), at most kMaxTimingScans
// over the side and at least one per pel. More scans only cost time: the work of a
// candidate grows with the side's length times the scans' reach, which on a large dark
// blob that is no symbol (the ground around a plate) is most of the reader's time.
constexpr double kTimingScansPerModule = 4.0;
constexpr double kMaxTimingScans = 128.0;
// Grey samples along each such scan: this many per module at least (at least one every
// kProbeStep pels). Fewer blur the edges' sub-pel positions, which the final fit of the
// timing sides measures again.
constexpr double kTimingSamplesPerModule = 16.0;
// A candidate whose middle (kSolidGrid x kSolidGrid samples of the binary image) is set
// but for at most kSolidSpecks samples is a solid blob and is not fitted. Raising the
// specks rejects more blobs with noise on them, at the risk of a symbol whose data are
// nearly all dark; 0 rejects only flawless blobs.
constexpr int kSolidGrid = 8;
constexpr int kSolidSpecks = 1;
// Two fitted symbols whose corners all lie this close (pels) are one symbol found twice.
constexpr double kSameSymbolPels = 2.0;

struct Size {
  int rows, cols;
};
constexpr Size kSquareSizes[] = {{10, 10}, {12, 12}, {14, 14},   {16, 16},   {18, 18},   {20, 20},
                                 {22, 22}, {24, 24}, {26, 26},   {32, 32},   {36, 36},   {40, 40},
                                 {44, 44}, {48, 48}, {52, 52},   {64, 64},   {72, 72},   {80, 80},
                                 {88, 88}, {96, 96}, {104, 104}, {120, 120}, {132, 132}, {144, 144}};
constexpr Size kRectSizes[] = {{8, 18}, {8, 32}, {12, 26}, {12, 36}, {16, 36}, {16, 48}};

double cross(const kcVector<2>& a, const kcVector<2>& b) { return a.x() * b.y() - a.y() * b.x(); }

struct Line {
  kcVector<2> p, d;  // a point and the unit direction
};

bool intersect(const Line& a, const Line& b, kcVector<2>& out) {
  const double den = cross(a.d, b.d);
  if (std::fabs(den) < 1e-9) return false;
  out = a.p + a.d * (cross(b.p - a.p, b.d) / den);
  return out.isFinite();
}

// Orthogonal least-squares line through points, with one round of outlier removal.
bool fitLine(std::vector<kcVector<2>> pts, Line& out) {
  for (int pass = 0; pass < 2; ++pass) {
    if (pts.size() < 4) return false;
    kcVector<2> m;
    for (const auto& p : pts) m += p;
    m /= double(pts.size());
    double sxx = 0, sxy = 0, syy = 0;
    for (const auto& p : pts) {
      const kcVector<2> d = p - m;
      sxx += d.x() * d.x();
      sxy += d.x() * d.y();
      syy += d.y() * d.y();
    }
    const double angle = 0.5 * std::atan2(2 * sxy, sxx - syy);
    out = {m, {std::cos(angle), std::sin(angle)}};
    if (pass == 1) break;
    std::vector<double> dev;
    for (const auto& p : pts) dev.push_back(std::fabs(cross(out.d, p - m)));
    std::vector<double> sorted = dev;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double limit = std::max(kLineOutlierPels, kLineOutlierMad * sorted[sorted.size() / 2]);
    std::vector<kcVector<2>> kept;
    for (std::size_t i = 0; i < pts.size(); ++i)
      if (dev[i] <= limit) kept.push_back(pts[i]);
    pts.swap(kept);
  }
  return true;
}

// The first crossing of the grey mid level along base + s dir, s from s0 to s1: from
// light to dark (darkening) or from dark to light.
bool crossing(const kc_DmGrey& g, const kcVector<2>& base, const kcVector<2>& dir, double s0, double s1,
              bool darkening, double& sEdge) {
  double v[256];
  const int n = std::min(256, int((s1 - s0) / kProbeStep) + 1);
  if (n < 3) return false;
  double lo = 1e9, hi = -1e9;
  for (int k = 0; k < n; ++k) {
    v[k] = g.at(base + dir * (s0 + k * kProbeStep));
    lo = std::min(lo, v[k]);
    hi = std::max(hi, v[k]);
  }
  if (hi - lo < kMinEdgeContrast) return false;
  const double mid = 0.5 * (lo + hi);
  for (int k = 1; k < n; ++k) {
    const bool hit = darkening ? (v[k - 1] > mid && v[k] <= mid) : (v[k - 1] < mid && v[k] >= mid);
    if (hit) {
      sEdge = s0 + kProbeStep * (k - 1 + (v[k - 1] - mid) / (v[k - 1] - v[k]));
      return true;
    }
  }
  return false;
}

// The outer edge of a bar from po along dir over len pels (inward: towards the symbol).
Line refineBar(const kc_DmGrey& g, const kcVector<2>& po, const kcVector<2>& dir, double len,
               const kcVector<2>& inward) {
  std::vector<kcVector<2>> pts;
  const double step = std::max(1.0, len / 60.0);
  for (double t = 2.0; t <= len - 2.0; t += step) {
    const kcVector<2> base = po + dir * t;
    double s;
    if (crossing(g, base, inward, -3.0, 2.0, true, s)) pts.push_back(base + inward * s);
  }
  Line l{po, dir};
  if (fitLine(pts, l)) {
    if (l.d.dot(dir) < 0) l.d = -l.d;
  } else {
    l = {po, dir};
  }
  return l;
}

// Where the bar along line l (dark at depth inside) ends near t = len.
double refineEnd(const kc_DmGrey& g, const Line& l, const kcVector<2>& inward, double len, double depth) {
  double s;
  const kcVector<2> base = l.p + inward * depth;
  // The hull may stop short of the end by the bevel of a rounded corner.
  if (crossing(g, base, l.d, len - 3.0, len + std::max(4.0, 0.2 * len), false, s)) return s;
  return len;
}

// Thicknesses of a bar measured across it at several places.
void barThickness(const kc_DmGrey& g, const Line& l, const kcVector<2>& inward, double len, double maxDepth,
                  std::vector<double>& out) {
  for (int k = 1; k <= 15; ++k) {
    const kcVector<2> base = l.p + l.d * (len * k / 16.0);
    double in, outEdge;
    if (!crossing(g, base, inward, -2.0, maxDepth, true, in)) continue;
    if (!crossing(g, base, inward, in + 0.5, maxDepth, false, outEdge)) continue;
    out.push_back(outEdge - in);
  }
}

// The timing score: the fraction of timing modules that are darker (even index) or
// lighter (odd) than both their neighbours along the timing side, the smaller of the two
// sides. Comparing neighbours holds under blur that leaves a module only a fraction of the
// full contrast, and a grid off by a module anywhere along the side breaks it. The bars'
// score: the fraction of bar modules set in the binary image (the bars are solid, so
// they stay dark under blur).
// quick: stop as soon as one side fails kDmMinTimingScore (timing is then that side's
// score and bars 0), for the sizes that are only tried.
void timingScore(const kc_DmGrey& grey, const kc_DmBits& bits, const kc_DmSymbol& s, double& timing,
                 double& bars, bool quick = false) {
  double v[160];
  auto side = [&](bool top) {
    const int n = top ? s.na : s.nb;
    for (int k = 0; k < n; ++k)
      v[k] = grey.at(top ? s.moduleCentre(k, s.nb - 1) : s.moduleCentre(s.na - 1, k));
    int ok = 0;
    for (int k = 1; k < n; ++k) {
      const double nb =
          k + 1 < n ? (k % 2 == 0 ? std::min(v[k - 1], v[k + 1]) : std::max(v[k - 1], v[k + 1])) : v[k - 1];
      if (k % 2 == 0 ? v[k] < nb : v[k] > nb) ++ok;
    }
    return double(ok) / (n - 1);
  };
  timing = side(true);
  bars = 0.0;
  if (quick && timing < kDmMinTimingScore) return;
  timing = std::min(timing, side(false));
  if (quick && timing < kDmMinTimingScore) return;
  int bar = 0;
  for (int i = 1; i < s.na; ++i)
    if (bits.at(s.moduleCentre(i, 0))) ++bar;
  for (int j = 0; j < s.nb; ++j)
    if (bits.at(s.moduleCentre(0, j))) ++bar;
  bars = double(bar) / (s.na + s.nb - 1);
}

// The outer edge of a timing side: along bar direction 'along' at the far side of the
// other bar. Probed at its dark modules (even indices) from inside the module outward.
bool refineTiming(const kc_DmGrey& g, const kc_DmSymbol& s, bool topSide, Line& out) {
  std::vector<kcVector<2>> pts;
  const int n = topSide ? s.na : s.nb;
  for (int k = 2; k <= n - 2; k += 2) {
    const kcVector<2> c = topSide ? s.moduleCentre(k, s.nb - 1) : s.moduleCentre(s.na - 1, k);
    const kcVector<2> beyond = topSide ? s.moduleCentre(k, s.nb) : s.moduleCentre(s.na, k);
    const kcVector<2> step = beyond - c;  // one module outward
    const double pitch = step.length();
    if (!(pitch > 0)) continue;
    double e;
    if (crossing(g, c, step / pitch, -0.3 * pitch, 1.2 * pitch, false, e))
      pts.push_back(c + step / pitch * e);
  }
  if (pts.size() < 3) return false;
  if (pts.size() == 3) {
    // Too few for outlier removal: the plain fit.
    kcVector<2> m = (pts[0] + pts[1] + pts[2]) / 3.0;
    out = {m, (pts[2] - pts[0]).unit()};
    return true;
  }
  return fitLine(pts, out);
}
// Scanning from start along dir over len pels: the first rise from dark to light (across
// 'level', or the scan's own mid level when level is 0) that a quiet stretch of at least
// 'quiet' pels follows (or the end of the scan): the outer edge of whatever the scan
// started in, past light gaps shorter than 'quiet'.
bool lastEdgeBeforeQuiet(const kc_DmGrey& g, const kcVector<2>& start, const kcVector<2>& dir, double len,
                         double quiet, double level, double minStep, double& sEdge) {
  double v[512];
  const double step = std::max({kProbeStep, minStep, len / 511.0});
  const int n = std::min(512, int(len / step) + 1);
  if (n < 3) return false;
  const int quietSteps = std::max(1, int(quiet / step));
  if (level > 0) {
    // The level is known: the scan is sampled only as far as the edge and its quiet
    // stretch (the same samples and decisions as the full scan below, which with no
    // sample under the level finds no rise either).
    int lastRise = -1;
    double before = 0.0, after = 0.0;  // the samples across the last rise
    double prev = g.at(start);
    for (int k = 1; k < n; ++k) {
      const double cur = g.at(start + dir * (k * step));
      if (prev < level && cur >= level) {
        lastRise = k;
        before = prev;
        after = cur;
      }
      if (lastRise > 0 && cur < level) lastRise = -1;
      if (lastRise > 0 && (k - lastRise >= quietSteps || k == n - 1)) {
        sEdge = step * (lastRise - 1 + (level - before) / (after - before));
        return true;
      }
      prev = cur;
    }
    return false;
  }
  double lo = 1e9, hi = -1e9;
  for (int k = 0; k < n; ++k) {
    v[k] = g.at(start + dir * (k * step));
    lo = std::min(lo, v[k]);
    hi = std::max(hi, v[k]);
  }
  // Without the symbol's own mid level (with it, a scan that meets no module, all quiet
  // zone, has nothing below it), the scan's own, and edges need some contrast.
  const double mid = 0.5 * (lo + hi);
  if (hi - lo < kMinEdgeContrast) return false;
  int lastRise = -1;
  for (int k = 1; k < n; ++k) {
    if (v[k - 1] < mid && v[k] >= mid) lastRise = k;
    if (lastRise > 0 && v[k] < mid) lastRise = -1;  // dark again: not the edge yet
    if (lastRise > 0 && (k - lastRise >= quietSteps || k == n - 1)) {
      sEdge = step * (lastRise - 1 + (mid - v[lastRise - 1]) / (v[lastRise] - v[lastRise - 1]));
      return true;
    }
  }
  return false;
}

// The outer edge of a timing side before the size is known (and under perspective, when
// the side may lie a few modules off the bars' parallelogram): from a module inside the
// side predicted at 'from' along 'along', scans outward to the edge that the quiet zone
// follows, at every pel of the side. Over a dark timing module that is its outer edge;
// over a light one a module or more further in.
// The line through two of the points that most points lie on (within tol either side)
// with few points beyond it (along 'outward'), the outer one of equals; then the least-
// squares line through its points. Pairs are drawn by a fixed generator, so the result is
// repeatable.
bool consensusLine(const std::vector<kcVector<2>>& pts, const kcVector<2>& from, const kcVector<2>& along,
                   const kcVector<2>& outward, double tol, double minSpan, Line& out) {
  if (pts.size() < 4) return false;
  std::vector<kcVector<2>> loc;  // (position along, outwardness)
  for (const auto& p : pts) loc.emplace_back(along.dot(p - from), outward.dot(p - from));
  std::size_t bestCount = 0;
  double bestOut = -1e300;
  std::vector<kcVector<2>> bestPts;
  std::uint32_t rnd = 12345u;
  auto next = [&]() {
    rnd = rnd * 1664525u + 1013904223u;
    return std::size_t(rnd >> 8) % loc.size();
  };
  for (int trial = 0; trial < kEdgeTrials; ++trial) {
    const kcVector<2> a = loc[next()], b = loc[next()];
    if (std::fabs(b.x() - a.x()) < minSpan) continue;
    const double slope = (b.y() - a.y()) / (b.x() - a.x());
    std::size_t count = 0, beyond = 0;
    double outSum = 0.0;
    for (const auto& q : loc) {
      const double d = q.y() - (a.y() + slope * (q.x() - a.x()));
      if (std::fabs(d) <= tol) {
        ++count;
        outSum += q.y();
      } else if (d > 2.0 * tol) {
        ++beyond;
      }
    }
    // An outer edge has (nearly) nothing beyond it: a line slanting from the edge at one
    // end to the row inside at the other leaves half a side out.
    if (beyond > std::max<std::size_t>(1, count / 4)) continue;
    const double meanOut = count ? outSum / double(count) : -1e300;
    if (count > bestCount || (count == bestCount && meanOut > bestOut)) {
      bestCount = count;
      bestOut = meanOut;
      bestPts.clear();
      for (std::size_t q = 0; q < loc.size(); ++q)
        if (std::fabs(loc[q].y() - (a.y() + slope * (loc[q].x() - a.x()))) <= tol) bestPts.push_back(pts[q]);
    }
  }
  if (!fitLine(bestPts, out)) return false;
  if (out.d.dot(along) < 0) out.d = -out.d;
  return true;
}

// The outer edge of a timing side before the size is known (and under perspective, when
// the side may lie a few modules off the bars' parallelogram): from a module inside the
// side predicted at 'from' along 'along', scans outward to the edge that the quiet zone
// follows, at every pel of the side. Over a dark timing module that is its outer edge;
// over a light one a module or more further in. The consensus line of those points (the
// dark timing modules make up half the side, the next row in at most a quarter) is the
// edge. Where the side turns inward the scans that start beyond it find nothing, so a
// second round starts them a module inside the first round's line.
bool timingEdge(const kc_DmGrey& g, const kcVector<2>& from, const kcVector<2>& along, double len,
                const kcVector<2>& outward, double module, double level, Line& out) {
  const double reach = module + std::max(2.0 * module, kMaxPerspectiveShift * len);
  const double tStep = std::max({1.0, module / kTimingScansPerModule, len / kMaxTimingScans});
  Line guess{from, along};
  for (int round = 0; round < 2; ++round) {
    kcVector<2> n(-guess.d.y(), guess.d.x());
    if (n.dot(outward) < 0) n = -n;
    std::vector<kcVector<2>> pts;
    for (double t = module; t <= len - module; t += tStep) {
      const kcVector<2> start = guess.p + guess.d * ((from - guess.p).dot(guess.d) + t) - n * module;
      double e;
      if (lastEdgeBeforeQuiet(g, start, n, reach, 1.5 * module, level, module / kTimingSamplesPerModule, e))
        pts.push_back(start + n * e);
    }
    if (!consensusLine(pts, from, along, outward, std::max(kEdgeTolPels, module / 5.0), 2.0 * module, out))
      return round > 0;
    guess = out;
  }
  return true;
}

// The grey level between the bars' dark and the quiet zone's light beside them (medians
// of samples half a module inside the bars and a module outside), or 0 when the two are
// not apart by twice kMinEdgeContrast (no quiet zone, e.g. at the image border).
double symbolMidLevel(const kc_DmGrey& g, const Line& la, const kcVector<2>& nA, double lenA, const Line& lb,
                      const kcVector<2>& nB, double lenB, double module) {
  std::vector<double> dark, light;
  for (int k = 1; k < 16; ++k) {
    const kcVector<2> a = la.p + la.d * (lenA * k / 16.0), b = lb.p + lb.d * (lenB * k / 16.0);
    dark.push_back(g.at(a + nA * (0.5 * module)));
    dark.push_back(g.at(b + nB * (0.5 * module)));
    light.push_back(g.at(a - nA * module));
    light.push_back(g.at(b - nB * module));
  }
  auto median = [](std::vector<double>& x) {
    std::nth_element(x.begin(), x.begin() + long(x.size() / 2), x.end());
    return x[x.size() / 2];
  };
  const double lo = median(dark), hi = median(light);
  return hi - lo >= 2.0 * kMinEdgeContrast ? 0.5 * (lo + hi) : 0.0;
}

// Whether the middle of the parallelogram spanned by the bars (a square grid of samples
// over its central half) is set throughout in the binary image: the corner of a solid
// blob (a checker tile, a blanked symbol), not of a symbol, whose data modules are about
// half light even where blur shrinks the light ones. The test costs a few dozen lookups
// where the fit would cost thousands of grey samples.
bool solidInside(const kc_DmBits& bits, const kcVector<2>& po, const kcVector<2>& a, const kcVector<2>& b) {
  int set = 0;
  for (int j = 0; j < kSolidGrid; ++j)
    for (int i = 0; i < kSolidGrid; ++i) {
      const double u = 0.25 + 0.5 * (i + 0.5) / kSolidGrid, v = 0.25 + 0.5 * (j + 0.5) / kSolidGrid;
      set += bits.at(po + a * u + b * v) ? 1 : 0;
    }
  return set >= kSolidGrid * kSolidGrid - kSolidSpecks;
}

}  // namespace

kcVector<2> kc_DmSymbol::map(double u, double v) const {
  const double w = h[6] * u + h[7] * v + h[8];
  return {(h[0] * u + h[1] * v + h[2]) / w, (h[3] * u + h[4] * v + h[5]) / w};
}

bool kc_DmSymbol::setCorners(const kcVector<2>& p0, const kcVector<2>& p1, const kcVector<2>& p2,
                             const kcVector<2>& p3) {
  // The projective map of the unit square onto the quadrilateral (0,0) -> p0, (1,0) -> p1,
  // (1,1) -> p2, (0,1) -> p3.
  const double sx = p0.x() - p1.x() + p2.x() - p3.x(), sy = p0.y() - p1.y() + p2.y() - p3.y();
  const double dx1 = p1.x() - p2.x(), dx2 = p3.x() - p2.x(), dy1 = p1.y() - p2.y(), dy2 = p3.y() - p2.y();
  const double den = dx1 * dy2 - dx2 * dy1;
  if (std::fabs(den) < 1e-9) return false;
  const double g = (sx * dy2 - dx2 * sy) / den, hh = (dx1 * sy - sx * dy1) / den;
  const double m[9] = {p1.x() - p0.x() + g * p1.x(),
                       p3.x() - p0.x() + hh * p3.x(),
                       p0.x(),
                       p1.y() - p0.y() + g * p1.y(),
                       p3.y() - p0.y() + hh * p3.y(),
                       p0.y(),
                       g,
                       hh,
                       1.0};
  for (double v : m)
    if (!std::isfinite(v)) return false;
  std::copy(m, m + 9, h);
  po = p0;
  pa = p1;
  popp = p2;
  pb = p3;
  return true;
}

bool kf_DmFitSymbol(const kc_DmGrey& grey, const kc_DmBits& bits, const kc_DmCorner& corner,
                    const kcIdoSymbolFinderParams& params, unsigned long learnFlags, kc_DmSymbol& out) {
  // 1. The bars' outer edges, sub-pixel, and the corner where they meet.
  kcVector<2> dA = corner.endA - corner.po, dB = corner.endB - corner.po;
  double lenA = dA.length(), lenB = dB.length();
  if (lenA < kDmMinArm || lenB < kDmMinArm) return false;
  dA = dA / lenA;
  dB = dB / lenB;
  auto inwardOf = [](const kcVector<2>& d, const kcVector<2>& other) {
    kcVector<2> n(-d.y(), d.x());
    return n.dot(other) < 0 ? -n : n;
  };
  Line la = refineBar(grey, corner.po, dA, lenA, inwardOf(dA, dB));
  Line lb = refineBar(grey, corner.po, dB, lenB, inwardOf(dB, dA));
  kcVector<2> po;
  if (!intersect(la, lb, po)) return false;
  la.p = lb.p = po;
  const kcVector<2> nA = inwardOf(la.d, lb.d), nB = inwardOf(lb.d, la.d);
  lenA = (corner.endA - po).dot(la.d);
  lenB = (corner.endB - po).dot(lb.d);
  if (lenA < kDmMinArm || lenB < kDmMinArm) return false;
  lenA = refineEnd(grey, la, nA, lenA, 1.2);
  lenB = refineEnd(grey, lb, nB, lenB, 1.2);
  if (solidInside(bits, po, la.d * lenA, lb.d * lenB)) return false;

  // 2. The bars' thickness: about one module where the next module inside is light.
  std::vector<double> thick;
  barThickness(grey, la, nA, lenA, std::min(40.0, 0.3 * lenB), thick);
  barThickness(grey, lb, nB, lenB, std::min(40.0, 0.3 * lenA), thick);
  double barPitch = 0.0;
  if (thick.size() >= 6) {
    std::sort(thick.begin(), thick.end());
    barPitch = thick[thick.size() / 4];
  }

  // 3. The timing sides' outer edges before the size is known give the two far corners
  //    and, with perspective, the opposite one; a side that cannot be found, or corners
  //    that move too far, leave the parallelogram of the bars.
  const kcVector<2> pa0 = po + la.d * lenA, pb0 = po + lb.d * lenB;
  kcVector<2> pa1 = pa0, pb1 = pb0, popp1 = pa0 + pb0 - po;
  {
    const double module = barPitch > 0 ? barPitch : std::min(lenA, lenB) / 14.0;
    const double limit = std::max(2.0 * module, 0.12 * std::max(lenA, lenB));
    Line top, right;
    kcVector<2> q;
    const double level = symbolMidLevel(grey, la, nA, lenA, lb, nB, lenB, module);
    const bool haveTop = timingEdge(grey, pb0, la.d, lenA, lb.d, module, level, top);
    const bool haveRight = timingEdge(grey, pa0, lb.d, lenB, la.d, module, level, right);
    if (haveTop && intersect(lb, top, q) && (q - pb0).length() < limit) pb1 = q;
    if (haveRight && intersect(la, right, q) && (q - pa0).length() < limit) pa1 = q;
    popp1 = pa1 + pb1 - po;
    if (params.isPerspectiveEnabled() && haveTop && haveRight && intersect(top, right, q) &&
        (q - popp1).length() < kMaxPerspectiveShift * std::max(lenA, lenB))
      popp1 = q;
  }

  // 4. The size: every allowed size scored against the timing pattern on that grid.
  const bool nonConformant = params.allowNonConformantModules();
  const double maxRatio = nonConformant ? kMaxPitchRatioNonConformant : kMaxPitchRatio;
  struct Option {
    int na, nb;
  };
  std::vector<Option> options;
  if (learnFlags & kcIdoSymbolDefs::eLearnSquare)
    for (const Size& s : kSquareSizes) options.push_back({s.cols, s.rows});
  if (learnFlags & kcIdoSymbolDefs::eLearnRectangular)
    for (const Size& s : kRectSizes) {
      options.push_back({s.cols, s.rows});
      options.push_back({s.rows, s.cols});
    }
  kc_DmSymbol best;
  double bestScore = -1.0, bestDev = 1e9;
  for (const Option& o : options) {
    const double pitchA = lenA / o.na, pitchB = lenB / o.nb;
    if (std::min(pitchA, pitchB) < kDmMinPitch) continue;
    const double ratio = pitchA / pitchB;
    if (ratio > maxRatio || ratio < 1.0 / maxRatio) continue;
    const double pitch = std::sqrt(pitchA * pitchB);
    if (!nonConformant && barPitch > 0 &&
        (pitch < kMinPitchOverBar * barPitch || pitch > kMaxPitchOverBar * barPitch))
      continue;
    // On the grid of the timing edges and on the bars' parallelogram: under heavy blur the
    // timing modules merge and their edges wander, and the parallelogram scores better.
    for (int grid = 0; grid < 2; ++grid) {
      kc_DmSymbol s;
      s.na = o.na;
      s.nb = o.nb;
      if (grid == 0 ? !s.setCorners(po, pa1, popp1, pb1) : !s.setCorners(po, pa0, pa0 + pb0 - po, pb0))
        continue;
      double timing, bars;
      timingScore(grey, bits, s, timing, bars, true);
      if (timing < kDmMinTimingScore || bars < kDmMinBarScore) continue;
      const double dev = barPitch > 0 ? std::fabs(std::log(pitch / barPitch)) : 0.0;
      if (timing > bestScore + 1e-9 || (timing > bestScore - 1e-9 && dev < bestDev)) {
        best = s;
        bestScore = timing;
        bestDev = dev;
      }
    }
  }
  if (bestScore < 0) return false;

  // 5. With the size known, the timing sides' outer edges again, probed at the dark
  //    modules only.
  kc_DmSymbol s = best;
  Line top, right;
  const double shiftLimit = kMaxCornerShiftModules * std::sqrt((lenA / s.na) * (lenB / s.nb));
  kcVector<2> pa = pa1, pb = pb1, popp = popp1;
  const bool haveTop = refineTiming(grey, s, true, top), haveRight = refineTiming(grey, s, false, right);
  kcVector<2> q;
  if (haveTop && intersect(lb, top, q) && (q - pb).length() < shiftLimit) pb = q;
  if (haveRight && intersect(la, right, q) && (q - pa).length() < shiftLimit) pa = q;
  popp = pa + pb - po;
  if (params.isPerspectiveEnabled() && haveTop && haveRight && intersect(top, right, q) &&
      (q - popp).length() < shiftLimit)
    popp = q;
  if (!s.setCorners(po, pa, popp, pb)) return false;
  double timing, bars;
  timingScore(grey, bits, s, timing, bars);
  if (timing < kDmMinTimingScore || bars < kDmMinBarScore) {
    // The refinement made it worse: the bars' grid stands.
    s = best;
    timingScore(grey, bits, s, timing, bars);
  }
  s.score = timing;
  s.pitchEstimate = barPitch;
  out = s;
  return true;
}

int kf_DmSampleVariantCount(int operatingMode) {
  return operatingMode == kcIdoSymbolDefs::eModeThorough ? 9 : 1;
}

kcDataMatrixModules kf_DmSampleModules(const kc_DmGrey& grey, const kc_DmSymbol& s, bool aIsX, int variant) {
  // Variants: threshold fraction between dark and light, local threshold, sharpening of
  // the module values against their neighbours, offset in modules.
  struct Variant {
    double frac;
    bool local;
    double sharpen;
    double di, dj;
  };
  static constexpr Variant kVariants[] = {
      {0.5, false, 0.0, 0, 0},     {0.5, false, 1.0, 0, 0},    {0.5, true, 0.0, 0, 0},
      {0.4, false, 0.5, 0, 0},     {0.6, false, 0.5, 0, 0},    {0.5, false, 0.5, 0.15, 0},
      {0.5, false, 0.5, -0.15, 0}, {0.5, false, 0.5, 0, 0.15}, {0.5, false, 0.5, 0, -0.15}};
  constexpr int kCount = int(sizeof(kVariants) / sizeof(kVariants[0]));
  const Variant& v = kVariants[std::clamp(variant, 0, kCount - 1)];
  const int na = s.na, nb = s.nb;
  std::vector<double> val(std::size_t(na) * std::size_t(nb));
  for (int j = 0; j < nb; ++j)
    for (int i = 0; i < na; ++i) {
      const double ci = i + 0.5 + v.di, cj = j + 0.5 + v.dj;
      double sum = 0.0;
      const double offs[5][2] = {{0, 0}, {0.2, 0}, {-0.2, 0}, {0, 0.2}, {0, -0.2}};
      for (const auto& o : offs) sum += grey.at(s.map((ci + o[0]) / na, (cj + o[1]) / nb));
      val[std::size_t(j) * na + i] = sum / 5.0;
    }
  if (v.sharpen > 0) {
    // Blur pulls a module towards its neighbours; pushing it away from their mean undoes
    // part of that (the quiet zone outside counts as light... the border modules use the
    // neighbours inside only).
    std::vector<double> sharp(val.size());
    for (int j = 0; j < nb; ++j)
      for (int i = 0; i < na; ++i) {
        double sum = 0, wsum = 0;
        for (int dj = -1; dj <= 1; ++dj)
          for (int di = -1; di <= 1; ++di) {
            if ((di == 0 && dj == 0) || i + di < 0 || j + dj < 0 || i + di >= na || j + dj >= nb) continue;
            const double w = (di == 0 || dj == 0) ? 1.0 : 0.5;
            sum += w * val[std::size_t(j + dj) * na + i + di];
            wsum += w;
          }
        const double self = val[std::size_t(j) * na + i];
        sharp[std::size_t(j) * na + i] = self + v.sharpen * (self - sum / wsum);
      }
    val.swap(sharp);
  }
  auto at = [&](int i, int j) { return val[std::size_t(j) * na + i]; };
  std::vector<double> dark, light;
  for (int i = 0; i < na; ++i) dark.push_back(at(i, 0));
  for (int j = 1; j < nb; ++j) dark.push_back(at(0, j));
  for (int i = 1; i < na; i += 2) light.push_back(at(i, nb - 1));
  for (int j = 1; j < nb; j += 2) light.push_back(at(na - 1, j));
  auto median = [](std::vector<double>& x) {
    std::nth_element(x.begin(), x.begin() + long(x.size() / 2), x.end());
    return x[x.size() / 2];
  };
  const double lo = median(dark), hi = median(light);
  if (hi - lo < kMinEdgeContrast * 0.5) return {};
  const double global = lo + v.frac * (hi - lo);

  const int w = aIsX ? na : nb, h = aIsX ? nb : na;
  kcDataMatrixModules m(w, h);
  for (int j = 0; j < nb; ++j)
    for (int i = 0; i < na; ++i) {
      double t = global;
      if (v.local) {
        // Midpoint of the extremes around the module: an isolated module blurred towards
        // its surroundings still stands out locally.
        double mn = 1e9, mx = -1e9;
        for (int dj = -2; dj <= 2; ++dj)
          for (int di = -2; di <= 2; ++di) {
            const int ii = std::clamp(i + di, 0, na - 1), jj = std::clamp(j + dj, 0, nb - 1);
            mn = std::min(mn, at(ii, jj));
            mx = std::max(mx, at(ii, jj));
          }
        if (mx - mn >= 0.4 * (hi - lo)) t = 0.5 * (mn + mx);
      }
      const bool d = at(i, j) < t;
      // Upright: x along the chosen bar from the corner, rows counted from the top.
      if (aIsX)
        m.dark(i, nb - 1 - j, d);
      else
        m.dark(j, na - 1 - i, d);
    }
  return m;
}

bool kf_DmSameSymbol(const kc_DmSymbol& a, const kc_DmSymbol& b) {
  const kcVector<2> ca[4] = {a.po, a.pa, a.pb, a.popp}, cb[4] = {b.po, b.pa, b.pb, b.popp};
  for (const auto& p : ca) {
    double nearest = 1e300;
    for (const auto& q : cb) nearest = std::min(nearest, (p - q).length());
    if (nearest > kSameSymbolPels) return false;
  }
  return true;
}

bool kf_DmLocatedBefore(const kc_DmSymbol& a, const kc_DmSymbol& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.po.y() != b.po.y()) return a.po.y() < b.po.y();
  return a.po.x() < b.po.x();
}

void kf_DmCandidates(const kc_DmThresholds& thresholds, bool withInverse, kc_DmCandidates& out) {
  out.list.clear();
  for (const bool inverse : {false, true}) {
    kc_DmBits& bits = out.bits[inverse ? 1 : 0];
    if (inverse && !withInverse) {
      bits = kc_DmBits();
      break;
    }
    kf_DmBinarize(thresholds, inverse, bits);
    for (const kc_DmRegion& region : kf_DmComponents(bits)) {
      kcAttention::check();
      for (const kc_DmCorner& corner : kf_DmFindCorners(bits, region))
        out.list.push_back(
            {corner, inverse, (corner.endA - corner.po).length() * (corner.endB - corner.po).length()});
    }
  }
  std::stable_sort(out.list.begin(), out.list.end(),
                   [](const kc_DmCandidate& a, const kc_DmCandidate& b) { return a.area < b.area; });
}

std::vector<kc_DmSymbol> kf_DmLocate(const kcPelBuffer_const<std::uint8_t>& image,
                                     const kc_DmThresholds& thresholds, bool inverse,
                                     const kcIdoSymbolFinderParams& params, unsigned long flags) {
  kc_DmBits bits;
  kf_DmBinarize(thresholds, inverse, bits);
  const kc_DmGrey grey(image, inverse);
  std::vector<kc_DmSymbol> symbols;
  for (const kc_DmRegion& region : kf_DmComponents(bits)) {
    kcAttention::check();
    for (const kc_DmCorner& corner : kf_DmFindCorners(bits, region)) {
      kc_DmSymbol s;
      if (!kf_DmFitSymbol(grey, bits, corner, params, flags, s)) continue;
      if (std::none_of(symbols.begin(), symbols.end(),
                       [&](const kc_DmSymbol& o) { return kf_DmSameSymbol(o, s); }))
        symbols.push_back(s);
    }
  }
  std::stable_sort(symbols.begin(), symbols.end(), kf_DmLocatedBefore);
  return symbols;
}

bool kf_DmBarAIsX(const kc_DmSymbol& s, bool& mirrored) {
  const kcVector<2> a = s.pa - s.po, b = s.pb - s.po;
  const bool aIsX = s.na != s.nb ? s.na > s.nb : cross(a, b) < 0;
  mirrored = s.na != s.nb && (aIsX ? cross(a, b) : cross(b, a)) > 0;
  return aIsX;
}
