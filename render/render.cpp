// The plate renderer: scenes, area integration, degradations and truth.
#include "render/render.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <sstream>

#include "render/render_symbols.h"
#include "toolkit/std/exception.h"

namespace {

constexpr double kc_Deg = std::numbers::pi / 180.0;

std::string kf_Str(double v) {
  std::ostringstream os;
  os.precision(17);
  os << v;
  return os.str();
}

[[noreturn]] void kf_Bad(const char* plate, const std::string& rule, double v) {
  throw kcBadArgument(std::string(plate) + ": " + rule + " (got " + kf_Str(v) + ")");
}

void kf_CheckImage(const char* plate, int width, int height) {
  if (width < 1 || width > kcPelMaxSide) kf_Bad(plate, "width must lie in [1, 65536]", width);
  if (height < 1 || height > kcPelMaxSide) kf_Bad(plate, "height must lie in [1, 65536]", height);
  if (std::int64_t(width) * height > kcPelMaxPels)
    kf_Bad(plate, "width x height is too large", double(width) * height);
}

void kf_CheckLevel(const char* plate, const char* name, double v) {
  if (!(v >= 0.0 && v <= 255.0)) kf_Bad(plate, std::string(name) + " must lie in [0, 255]", v);
}

void kf_CheckCommon(const char* plate, const kcRenderDegrade& d, const kcRenderQuality& q) {
  if (!(d.blurSigma >= 0.0 && d.blurSigma <= 1000.0))
    kf_Bad(plate, "blurSigma must lie in [0, 1000]", d.blurSigma);
  if (!(d.noiseSigma >= 0.0 && std::isfinite(d.noiseSigma)))
    kf_Bad(plate, "noiseSigma must be 0 or positive", d.noiseSigma);
  if (!d.gradient.isFinite()) kf_Bad(plate, "gradient must be finite", d.gradient.x() + d.gradient.y());
  if (!(d.vignetting >= 0.0 && d.vignetting <= 1.0))
    kf_Bad(plate, "vignetting must lie in [0, 1]", d.vignetting);
  if (q.rows < 1 || q.rows > 256) kf_Bad(plate, "quality.rows must lie in [1, 256]", q.rows);
  if (q.reference < 0 || q.reference > 256)
    kf_Bad(plate, "quality.reference must lie in [0, 256]", q.reference);
}

// ---- shapes ----

// A bar as a rectangle: centre, unit direction u along its length, unit normal n, half
// length a and half width b.
struct kc_Rect {
  kcVector<2> c, u, n;
  double a = 0.0, b = 0.0;
  double level = 0.0;

  static kc_Rect of(const kcRenderBar& bar) {
    kc_Rect r;
    r.c = bar.centre;
    r.u = kcVector<2>(std::cos(bar.angleDeg * kc_Deg), std::sin(bar.angleDeg * kc_Deg));
    r.n = kcVector<2>(-r.u.y(), r.u.x());
    r.a = 0.5 * bar.length;
    r.b = 0.5 * bar.width;
    r.level = bar.level;
    return r;
  }
  bool contains(const kcVector<2>& p) const {
    kcVector<2> d = p - c;
    return std::fabs(d.dot(u)) <= a && std::fabs(d.dot(n)) <= b;
  }
  // Signed Euclidean distance to the outline (negative inside).
  double signedDistance(const kcVector<2>& p) const {
    kcVector<2> d = p - c;
    double qx = std::fabs(d.dot(u)) - a, qy = std::fabs(d.dot(n)) - b;
    double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0);
  }
  kcVector<2> corner(int k) const {
    double su = (k == 0 || k == 3) ? -a : a, sn = (k < 2) ? -b : b;
    return c + u * su + n * sn;
  }
  // Parameter interval of A + t D inside the rectangle, intersected with [lo, hi].
  bool clip(const kcVector<2>& A, const kcVector<2>& D, double& lo, double& hi) const {
    kcVector<2> e = A - c;
    return slab(e.dot(u), D.dot(u), a, lo, hi) && slab(e.dot(n), D.dot(n), b, lo, hi);
  }
  static bool slab(double s0, double ds, double h, double& lo, double& hi) {
    if (std::fabs(ds) < 1e-300) return std::fabs(s0) <= h;
    double t0 = (-h - s0) / ds, t1 = (h - s0) / ds;
    if (t0 > t1) std::swap(t0, t1);
    lo = std::max(lo, t0);
    hi = std::min(hi, t1);
    return lo < hi;
  }
};

// Boundaries near one pixel, in plate coordinates: lines w . P = k and circles.
constexpr int kc_MaxLines = 24;
constexpr int kc_MaxCircles = 16;
constexpr int kc_MaxRects = 8;
constexpr int kc_MaxBreaks = 160;

struct kc_Line {
  kcVector<2> w;
  double k;
};
struct kc_Circle {
  kcVector<2> c;
  double r;
};

struct kc_Near {
  kc_Line lines[kc_MaxLines];
  kc_Circle circles[kc_MaxCircles];
  int rects[kc_MaxRects];
  int nLines = 0, nCircles = 0, nRects = 0;
  bool overflow = false;

  void clear() {
    nLines = nCircles = nRects = 0;
    overflow = false;
  }
  void line(const kcVector<2>& w, double k) {
    if (nLines == kc_MaxLines)
      overflow = true;
    else
      lines[nLines++] = {w, k};
  }
  void circle(const kcVector<2>& c, double r) {
    if (nCircles == kc_MaxCircles)
      overflow = true;
    else
      circles[nCircles++] = {c, r};
  }
  // A rectangle: its index for the scene and its four edges as lines.
  void rect(int index, const kc_Rect& r) {
    if (nRects == kc_MaxRects)
      overflow = true;
    else
      rects[nRects++] = index;
    line(r.u, r.u.dot(r.c) + r.a);
    line(r.u, r.u.dot(r.c) - r.a);
    line(r.n, r.n.dot(r.c) + r.b);
    line(r.n, r.n.dot(r.c) - r.b);
  }
  bool empty() const { return nLines == 0 && nCircles == 0 && !overflow; }
};

void kf_SortSmall(double* v, int n) {
  for (int i = 1; i < n; ++i) {
    double x = v[i];
    int j = i - 1;
    for (; j >= 0 && v[j] > x; --j) v[j + 1] = v[j];
    v[j + 1] = x;
  }
}

// ---- dot grid scene ----

class kc_DotScene {
 public:
  explicit kc_DotScene(const kcDotGridOptions& o, const std::vector<kc_Rect>& bars,
                       const std::vector<char>& omitted)
      : o_(o),
        r_(0.5 * o.diameter),
        ipx_(1.0 / o.pitchX),
        ipy_(1.0 / o.pitchY),
        bars_(bars),
        omitted_(omitted) {
    if (!bars_.empty()) {
      double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
      for (const kc_Rect& b : bars_)
        for (int k = 0; k < 4; ++k) {
          kcVector<2> c = b.corner(k);
          x0 = std::min(x0, c.x());
          x1 = std::max(x1, c.x());
          y0 = std::min(y0, c.y());
          y1 = std::max(y1, c.y());
        }
      bx0_ = x0;
      bx1_ = x1;
      by0_ = y0;
      by1_ = y1;
    }
  }

  // Beyond the plate's horizon: the plate has no edge, so more plate.
  double outsideLevel() const { return o_.plateLevel; }

  // Uniform pixel: true with its level. Otherwise near holds the boundaries.
  bool classify(const kcVector<2>& p, double reach, double& level, kc_Near& near) const {
    near.clear();
    double fg = o_.dotLevel;
    int i0, i1, j0, j1;
    dotRange(p, r_ + reach, i0, i1, j0, j1);
    if (i1 >= i0 && j1 >= j0 && (i1 - i0 + 1) * (j1 - j0 + 1) > kc_MaxCircles) {
      near.overflow = true;
      return false;
    }
    for (int j = j0; j <= j1; ++j)
      for (int i = i0; i <= i1; ++i) {
        if (omitted_[std::size_t(j) * o_.cols + i]) continue;
        kcVector<2> c(i * o_.pitchX, j * o_.pitchY);
        double d = std::sqrt((p - c).lengthSq()) - r_;
        if (d < -reach) {
          level = fg;
          return true;
        }
        if (d <= reach) near.circle(c, r_);
      }
    if (!bars_.empty() && p.x() >= bx0_ - reach && p.x() <= bx1_ + reach && p.y() >= by0_ - reach &&
        p.y() <= by1_ + reach) {
      for (int k = 0; k < int(bars_.size()); ++k) {
        double d = bars_[k].signedDistance(p);
        if (d < -reach) {
          level = fg;
          return true;
        }
        if (d <= reach) near.rect(k, bars_[k]);
      }
    }
    if (near.empty()) {
      level = o_.plateLevel;
      return true;
    }
    return false;
  }

  // Mean level along A + t D, t in [0, 1], from the boundaries in near: the covered length
  // is the union of the dots' and bars' intervals.
  double rowMean(const kcVector<2>& A, const kcVector<2>& D, const kc_Near& near) const {
    double lo[kc_MaxCircles + kc_MaxRects], hi[kc_MaxCircles + kc_MaxRects];
    int n = 0;
    double dd = D.dot(D);
    for (int k = 0; k < near.nCircles; ++k) {
      kcVector<2> e = A - near.circles[k].c;
      double b = D.dot(e), c = e.dot(e) - near.circles[k].r * near.circles[k].r;
      double disc = b * b - dd * c;
      if (disc <= 0.0) continue;
      double s = std::sqrt(disc);
      double t0 = std::max((-b - s) / dd, 0.0), t1 = std::min((-b + s) / dd, 1.0);
      if (t1 > t0) {
        lo[n] = t0;
        hi[n] = t1;
        ++n;
      }
    }
    for (int k = 0; k < near.nRects; ++k) {
      double t0 = 0.0, t1 = 1.0;
      if (bars_[near.rects[k]].clip(A, D, t0, t1)) {
        lo[n] = t0;
        hi[n] = t1;
        ++n;
      }
    }
    // Union of the intervals: sort by start (insertion sort; n is tiny), then sweep.
    for (int i = 1; i < n; ++i) {
      double l = lo[i], h = hi[i];
      int j = i - 1;
      for (; j >= 0 && lo[j] > l; --j) {
        lo[j + 1] = lo[j];
        hi[j + 1] = hi[j];
      }
      lo[j + 1] = l;
      hi[j + 1] = h;
    }
    double covered = 0.0, end = 0.0;
    for (int i = 0; i < n; ++i) {
      double l = std::max(lo[i], end);
      if (hi[i] > l) {
        covered += hi[i] - l;
        end = hi[i];
      }
    }
    return o_.plateLevel + (o_.dotLevel - o_.plateLevel) * covered;
  }

  // The exact level at a plate point.
  double level(const kcVector<2>& p) const {
    int i0, i1, j0, j1;
    dotRange(p, r_, i0, i1, j0, j1);
    for (int j = j0; j <= j1; ++j)
      for (int i = i0; i <= i1; ++i) {
        if (omitted_[std::size_t(j) * o_.cols + i]) continue;
        kcVector<2> c(i * o_.pitchX, j * o_.pitchY);
        if ((p - c).lengthSq() <= r_ * r_) return o_.dotLevel;
      }
    for (const kc_Rect& b : bars_)
      if (b.contains(p)) return o_.dotLevel;
    return o_.plateLevel;
  }

 private:
  // Indices of the dots whose centre may lie within `dist` of p (an empty range when
  // i1 < i0 or j1 < j0).
  void dotRange(const kcVector<2>& p, double dist, int& i0, int& i1, int& j0, int& j1) const {
    i0 = kf_Index(std::ceil((p.x() - dist) * ipx_), o_.cols);
    i1 = kf_Index(std::floor((p.x() + dist) * ipx_), o_.cols);
    j0 = kf_Index(std::ceil((p.y() - dist) * ipy_), o_.rows);
    j1 = kf_Index(std::floor((p.y() + dist) * ipy_), o_.rows);
    if (p.x() + dist < 0.0 || p.x() - dist > (o_.cols - 1) * o_.pitchX) i1 = i0 - 1;
    if (p.y() + dist < 0.0 || p.y() - dist > (o_.rows - 1) * o_.pitchY) j1 = j0 - 1;
  }
  static int kf_Index(double v, int n) {
    if (!(v > 0.0)) return 0;  // also NaN
    if (v > n - 1) return n - 1;
    return int(v);
  }

  const kcDotGridOptions& o_;
  double r_, ipx_, ipy_;
  const std::vector<kc_Rect>& bars_;
  const std::vector<char>& omitted_;
  double bx0_ = 0, bx1_ = -1, by0_ = 0, by1_ = -1;
};

// ---- checkerboard scene ----

class kc_CheckerScene {
 public:
  explicit kc_CheckerScene(const kcCheckerOptions& o, const std::vector<kc_Rect>& overlays,
                           const kc_CheckerSymbols& symbols)
      : o_(o),
        overlays_(overlays),
        symbols_(symbols),
        W_(o.cols * o.tileX),
        H_(o.rows * o.tileY),
        m_(o.margin) {}

  // Beyond the plate's horizon.
  double outsideLevel() const { return o_.outsideLevel; }

  bool classify(const kcVector<2>& p, double reach, double& level, kc_Near& near) const {
    near.clear();
    double x = p.x(), y = p.y();
    // Tile edges, board border included; a family only matters where the board spans.
    if (y >= -reach && y <= H_ + reach) lines(x, reach, o_.tileX, o_.cols, kcVector<2>(1, 0), near);
    if (x >= -reach && x <= W_ + reach) lines(y, reach, o_.tileY, o_.rows, kcVector<2>(0, 1), near);
    if (std::isfinite(m_)) {
      bool ySpan = y >= -m_ - reach && y <= H_ + m_ + reach, xSpan = x >= -m_ - reach && x <= W_ + m_ + reach;
      if (ySpan && std::fabs(x + m_) <= reach) near.line(kcVector<2>(1, 0), -m_);
      if (ySpan && std::fabs(x - W_ - m_) <= reach) near.line(kcVector<2>(1, 0), W_ + m_);
      if (xSpan && std::fabs(y + m_) <= reach) near.line(kcVector<2>(0, 1), -m_);
      if (xSpan && std::fabs(y - H_ - m_) <= reach) near.line(kcVector<2>(0, 1), H_ + m_);
    }
    if (!symbols_.empty() && !symbols_.lines(p, reach, kc_MaxLines - near.nLines,
                                             [&](const kcVector<2>& w, double k) { near.line(w, k); }))
      near.overflow = true;
    for (int k = 0; k < int(overlays_.size()); ++k)
      if (std::fabs(overlays_[k].signedDistance(p)) <= reach) near.rect(k, overlays_[k]);
    if (near.empty()) {
      level = this->level(p);
      return true;
    }
    return false;
  }

  // Mean level along A + t D: split where the segment crosses a nearby boundary line and
  // take the level in the middle of each piece.
  double rowMean(const kcVector<2>& A, const kcVector<2>& D, const kc_Near& near) const {
    double t[kc_MaxLines + 2];
    int n = 0;
    t[n++] = 0.0;
    for (int k = 0; k < near.nLines; ++k) {
      double wd = near.lines[k].w.dot(D);
      if (wd == 0.0) continue;
      double s = (near.lines[k].k - near.lines[k].w.dot(A)) / wd;
      if (s > 0.0 && s < 1.0) t[n++] = s;
    }
    t[n++] = 1.0;
    kf_SortSmall(t + 1, n - 2);
    double sum = 0.0;
    for (int k = 0; k + 1 < n; ++k) {
      double len = t[k + 1] - t[k];
      if (len > 0.0) sum += len * level(A + D * (0.5 * (t[k] + t[k + 1])));
    }
    return sum;
  }

  double level(const kcVector<2>& p) const {
    for (int k = int(overlays_.size()) - 1; k >= 0; --k)
      if (overlays_[k].contains(p)) return overlays_[k].level;
    double symbolLevel;
    if (symbols_.level(p, symbolLevel)) return symbolLevel;
    double x = p.x(), y = p.y();
    if (x < 0.0 || y < 0.0 || x >= W_ || y >= H_) {
      if (std::isfinite(m_) && (x < -m_ || y < -m_ || x >= W_ + m_ || y >= H_ + m_)) return o_.outsideLevel;
      return marginLevel();
    }
    int c = std::min(int(x / o_.tileX), o_.cols - 1), r = std::min(int(y / o_.tileY), o_.rows - 1);
    bool dark = ((c + r) % 2 == 0) == o_.firstTileDark;
    return dark ? o_.darkLevel : o_.lightLevel;
  }

 private:
  double marginLevel() const { return o_.marginDark ? o_.darkLevel : o_.lightLevel; }
  // Lines w . P = k step for k = 0..count within reach of v (= w . p).
  static void lines(double v, double reach, double step, int count, const kcVector<2>& w, kc_Near& near) {
    double k0 = std::max(std::ceil((v - reach) / step), 0.0),
           k1 = std::min(std::floor((v + reach) / step), double(count));
    if (k1 - k0 >= kc_MaxLines) {
      near.overflow = true;
      return;
    }
    for (double k = k0; k <= k1; k += 1.0) near.line(w, k * step);
  }

  const kcCheckerOptions& o_;
  const std::vector<kc_Rect>& overlays_;
  const kc_CheckerSymbols& symbols_;
  double W_, H_, m_;
};

// ---- area integration ----

// Row positions (pixel-local y in (-0.5, 0.5)) where the covered length of a row can have a
// kink or a jump: where a boundary line or circle enters or leaves through the pixel's
// left or right side, where two lines cross, and at a circle's top and bottom. Between two
// of them the covered length is linear for lines and smooth for circles.
// The pixel's footprint is P0 + J q, q in [-0.5, 0.5]^2; Ji = J^-1.
int kf_RowBreaks(const kc_Near& near, const kcVector<2>& P0, const kcMatrix<2>& J, const kcMatrix<2>& Ji,
                 double* y) {
  int n = 0;
  auto add = [&](double v) {
    if (v > -0.5 && v < 0.5 && n < kc_MaxBreaks) y[n++] = v;
  };
  double al[kc_MaxLines], be[kc_MaxLines], ka[kc_MaxLines];
  kcVector<2> c0 = J.column(0), c1 = J.column(1);
  for (int k = 0; k < near.nLines; ++k) {
    const kc_Line& l = near.lines[k];
    al[k] = l.w.dot(c0);
    be[k] = l.w.dot(c1);
    ka[k] = l.k - l.w.dot(P0);
    if (be[k] != 0.0) {
      add((ka[k] + 0.5 * al[k]) / be[k]);
      add((ka[k] - 0.5 * al[k]) / be[k]);
    }
  }
  for (int a = 0; a < near.nLines; ++a)
    for (int b = a + 1; b < near.nLines; ++b) {
      double det = al[a] * be[b] - al[b] * be[a];
      if (std::fabs(det) > 1e-12 * (std::fabs(al[a] * be[b]) + std::fabs(al[b] * be[a])))
        add((al[a] * ka[b] - al[b] * ka[a]) / det);
    }
  double rowLen = std::hypot(Ji.element(1, 0), Ji.element(1, 1));
  double c1c1 = c1.dot(c1);
  for (int k = 0; k < near.nCircles; ++k) {
    const kc_Circle& c = near.circles[k];
    kcVector<2> qc = Ji * (c.c - P0);
    add(qc.y() - c.r * rowLen);
    add(qc.y() + c.r * rowLen);
    for (double x : {-0.5, 0.5}) {
      kcVector<2> e = P0 + c0 * x - c.c;
      double b = e.dot(c1), cc = e.dot(e) - c.r * c.r;
      double disc = b * b - c1c1 * cc;
      if (disc < 0.0) continue;
      double s = std::sqrt(disc);
      add((-b - s) / c1c1);
      add((-b + s) / c1c1);
    }
  }
  return n;
}

// The plain reference: the pixel point-sampled on an n x n grid with the exact camera map.
template <class Scene>
double kf_PointSample(const Scene& s, const kcRenderCamera& cam, int i, int j, int n) {
  double sum = 0.0;
  kcVector<2> p;
  for (int b = 0; b < n; ++b)
    for (int a = 0; a < n; ++a) {
      kcVector<2> u(i + (a + 0.5) / n, j + (b + 0.5) / n);
      sum += cam.imageToPlate(u, p) ? s.level(p) : s.outsideLevel();
    }
  return sum / (double(n) * n);
}

// One pixel by the fast path: uniform when no boundary comes near its footprint, otherwise
// integrated piecewise between the row breaks.
template <class Scene>
double kf_Pixel(const Scene& s, const kcRenderCamera& cam, const kcRenderQuality& q, int i, int j,
                kc_Near& near) {
  kcVector<2> P0;
  kcMatrix<2> J;
  if (!cam.imageToPlate(kcVector<2>(i + 0.5, j + 0.5), P0, &J)) {
    // Past the plate's horizon: sky, unless a corner still sees the plate.
    kcVector<2> p;
    bool any = false;
    for (int k = 0; k < 4 && !any; ++k) any = cam.imageToPlate(kcVector<2>(i + (k & 1), j + (k >> 1)), p);
    return any ? kf_PointSample(s, cam, i, j, 16) : s.outsideLevel();
  }
  // Farthest corner of the (linearised) footprint; a hair more covers the map's curvature
  // across one pixel.
  kcVector<2> c0 = J.column(0), c1 = J.column(1);
  double reach = 0.5 * std::sqrt(std::max((c0 + c1).lengthSq(), (c0 - c1).lengthSq())) * 1.01;
  double level;
  if (s.classify(P0, reach, level, near)) return level;
  if (near.overflow || J.isSingular()) return kf_PointSample(s, cam, i, j, 16);
  double ybr[kc_MaxBreaks + 2];
  int n = kf_RowBreaks(near, P0, J, J.inverse(), ybr + 1);
  ybr[0] = -0.5;
  ybr[n + 1] = 0.5;
  kf_SortSmall(ybr + 1, n);
  // Straight boundaries only: the covered length is linear between breaks and one row in
  // the middle of each piece is exact. Curved ones: composite two-point Gauss-Legendre over
  // rows / 2 sub-pieces (exact for cubics; the midpoint rule when rows is odd).
  int m = near.nCircles > 0 ? q.rows : 1;
  int sub = m % 2 == 0 ? m / 2 : m;
  static constexpr double g = 0.28867513459481287;  // 0.5 / sqrt(3)
  double sum = 0.0;
  for (int k = 0; k <= n; ++k) {
    double y0 = ybr[k], h = ybr[k + 1] - y0;
    if (!(h > 0.0)) continue;
    double hs = h / sub;
    kcVector<2> A0 = P0 - c0 * 0.5 + c1 * y0;
    for (int r = 0; r < sub; ++r) {
      double mid = (r + 0.5) * hs;
      if (m % 2 == 0)
        sum +=
            0.5 * hs *
            (s.rowMean(A0 + c1 * (mid - g * hs), c0, near) + s.rowMean(A0 + c1 * (mid + g * hs), c0, near));
      else
        sum += hs * s.rowMean(A0 + c1 * mid, c0, near);
    }
  }
  return sum;
}

// Blocks of kc_Block x kc_Block pixels far from every boundary are filled at once; the
// rest goes pixel by pixel.
constexpr int kc_Block = 8;

template <class Scene>
void kf_Rasterise(const Scene& s, const kcRenderCamera& cam, const kcRenderQuality& q,
                  const kcPelBuffer<double>& img) {
  kc_Near near;
  int W = img.width(), H = img.height();
  if (q.reference > 0) {
    for (int j = 0; j < H; ++j) {
      double* row = img.rowPointer(j);
      for (int i = 0; i < W; ++i) row[i] = kf_PointSample(s, cam, i, j, q.reference);
    }
    return;
  }
  for (int y0 = 0; y0 < H; y0 += kc_Block) {
    int bh = std::min(kc_Block, H - y0);
    for (int x0 = 0; x0 < W; x0 += kc_Block) {
      int bw = std::min(kc_Block, W - x0);
      // The block's footprint: linearised at its centre, widened by how far the exact map
      // of its corners strays from the linear one (plus 5 % for the curvature between).
      kcVector<2> Pc, p;
      kcMatrix<2> J;
      bool uniform = false;
      double level = 0.0;
      if (cam.imageToPlate(kcVector<2>(x0 + 0.5 * bw, y0 + 0.5 * bh), Pc, &J)) {
        kcVector<2> c0 = J.column(0) * (0.5 * bw), c1 = J.column(1) * (0.5 * bh);
        double stray = 0.0;
        bool seen = true;
        for (int k = 0; k < 4 && seen; ++k) {
          double sx = (k & 1) ? 1.0 : -1.0, sy = (k & 2) ? 1.0 : -1.0;
          seen = cam.imageToPlate(kcVector<2>(x0 + ((k & 1) ? bw : 0), y0 + ((k & 2) ? bh : 0)), p);
          if (seen) stray = std::max(stray, (p - (Pc + c0 * sx + c1 * sy)).lengthSq());
        }
        if (seen) {
          double reach =
              std::sqrt(std::max((c0 + c1).lengthSq(), (c0 - c1).lengthSq())) * 1.05 + 2.0 * std::sqrt(stray);
          uniform = s.classify(Pc, reach, level, near);
        }
      }
      for (int j = y0; j < y0 + bh; ++j) {
        double* row = img.rowPointer(j);
        for (int i = x0; i < x0 + bw; ++i) row[i] = uniform ? level : kf_Pixel(s, cam, q, i, j, near);
      }
    }
  }
}

// ---- degradations ----

void kf_Illuminate(const kcPelBuffer<double>& img, const kcRenderDegrade& d) {
  if (d.gradient.isNull() && d.vignetting == 0.0) return;
  int W = img.width(), H = img.height();
  double cx = 0.5 * W, cy = 0.5 * H, R2 = 0.25 * (double(W) * W + double(H) * H);
  // Per column: the gradient's x term and the vignetting's x^2 term.
  std::vector<double> gx(W), vx(W);
  for (int i = 0; i < W; ++i) {
    double x = i + 0.5 - cx;
    gx[i] = d.gradient.x() * x / W;
    vx[i] = d.vignetting * x * x / R2;
  }
  for (int j = 0; j < H; ++j) {
    double* row = img.rowPointer(j);
    double y = j + 0.5 - cy;
    double gy = 1.0 + d.gradient.y() * y / H, vy = 1.0 - d.vignetting * y * y / R2;
    for (int i = 0; i < W; ++i) row[i] *= (gy + gx[i]) * (vy - vx[i]);
  }
}

void kf_Blur(const kcPelBuffer<double>& img, double sigma) {
  if (!(sigma > 0.0)) return;
  int W = img.width(), H = img.height();
  int rad = std::max(1, int(std::ceil(4.0 * sigma)));
  std::vector<double> k(2 * rad + 1);
  double sum = 0.0;
  for (int t = -rad; t <= rad; ++t) sum += k[t + rad] = std::exp(-0.5 * t * t / (sigma * sigma));
  for (double& v : k) v /= sum;
  // Horizontal pass through a padded copy of each row (border replicated).
  std::vector<double> pad(W + 2 * rad);
  for (int j = 0; j < H; ++j) {
    double* row = img.rowPointer(j);
    for (int i = 0; i < W + 2 * rad; ++i) pad[i] = row[std::clamp(i - rad, 0, W - 1)];
    for (int i = 0; i < W; ++i) row[i] = 0.0;
    for (int t = 0; t <= 2 * rad; ++t) {
      const double* p = pad.data() + t;
      double w = k[t];
      for (int i = 0; i < W; ++i) row[i] += w * p[i];
    }
  }
  // Vertical pass: each output row is a weighted sum of whole input rows, so the inner
  // loop runs along a row; rows are read from a copy.
  kcPelBuffer<double> src = kfPelCopy<double>(img);
  std::vector<const double*> rows(2 * rad + 1);
  for (int j = 0; j < H; ++j) {
    double* out = img.rowPointer(j);
    for (int t = -rad; t <= rad; ++t) rows[t + rad] = src.rowPointer(std::clamp(j + t, 0, H - 1));
    for (int i = 0; i < W; ++i) out[i] = 0.0;
    for (int t = 0; t <= 2 * rad; ++t) {
      const double* s = rows[t];
      double w = k[t];
      for (int i = 0; i < W; ++i) out[i] += w * s[i];
    }
  }
}

void kf_Noise(const kcPelBuffer<double>& img, double sigma, std::uint32_t seed) {
  if (!(sigma > 0.0)) return;
  std::mt19937 gen(seed);
  bool haveSpare = false;
  double spare = 0.0;
  for (int j = 0; j < img.height(); ++j) {
    double* row = img.rowPointer(j);
    for (int i = 0; i < img.width(); ++i) {
      double z;
      if (haveSpare) {
        z = spare;
        haveSpare = false;
      } else {
        double u1 = (double(gen()) + 1.0) / 4294967296.0, u2 = double(gen()) / 4294967296.0;
        double rad = std::sqrt(-2.0 * std::log(u1)), ang = 2.0 * std::numbers::pi * u2;
        z = rad * std::cos(ang);
        spare = rad * std::sin(ang);
        haveSpare = true;
      }
      row[i] += sigma * z;
    }
  }
}

kcPelBuffer<unsigned char> kf_Quantise(const kcPelBuffer<double>& img) {
  kcPelBuffer<unsigned char> out(img.width(), img.height());
  for (int j = 0; j < img.height(); ++j) {
    const double* s = img.rowPointer(j);
    unsigned char* d = out.rowPointer(j);
    for (int i = 0; i < img.width(); ++i) {
      // Clamped first, so truncation is rounding half up; NaN fails both tests and gives 0.
      double v = s[i] + 0.5;
      v = v >= 0.0 ? v : 0.0;
      v = v <= 255.0 ? v : 255.0;
      d[i] = static_cast<unsigned char>(v);
    }
  }
  return out;
}

kcPelBuffer<unsigned char> kf_Finish(const kcPelBuffer<double>& img, const kcRenderDegrade& d,
                                     kcPelBuffer<double>* grey) {
  kf_Illuminate(img, d);
  kf_Blur(img, d.blurSigma);
  kf_Noise(img, d.noiseSigma, d.seed);
  if (grey) *grey = img;
  return kf_Quantise(img);
}

// ---- truth helpers ----

// True when every point of the closed outline lies in front of the camera and inside
// [0, width] x [0, height].
template <class Outline>
bool kf_OutlineInside(const kcRenderCamera& cam, int width, int height, int samples, Outline outline) {
  for (int k = 0; k < samples; ++k) {
    kcVector<2> p = outline(k);
    if (!cam.isVisible(p)) return false;
    kcVector<2> q = cam.plateToImage(p);
    if (!(q.x() >= 0.0 && q.x() <= width && q.y() >= 0.0 && q.y() <= height)) return false;
    // Past a fold of the lens distortion the point lands back inside the image, yet the
    // image there shows the near side of the fold.
    if (cam.isDistorted() && (cam.undistort(q) - cam.homography().mapPoint(p)).lengthSq() > 1e-6)
      return false;
  }
  return true;
}

// Samples of a rectangle's outline, `per` per side.
kcVector<2> kf_RectOutline(const kcVector<2>& a, const kcVector<2>& b, const kcVector<2>& c,
                           const kcVector<2>& d, int per, int k) {
  const kcVector<2>* v[5] = {&a, &b, &c, &d, &a};
  int side = k / per;
  double t = double(k % per) / per;
  return *v[side] + (*v[side + 1] - *v[side]) * t;
}

kcRenderHomography kf_FrontFacing(kcRenderHomography h, const kcVector<2>& plateCentre) {
  if (h.w(plateCentre) < 0.0) {
    std::array<double, 9> e = h.elements();
    for (double& v : e) v = -v;
    h = kcRenderHomography(e);
  }
  return h;
}

}  // namespace

kcPelBuffer<unsigned char> kfRenderDegradeImage(const kcPelBuffer<double>& clean, const kcRenderDegrade& d,
                                                kcPelBuffer<double>* grey) {
  kf_CheckCommon("image", d, kcRenderQuality());
  return kf_Finish(clean, d, grey);
}

// ---- fiducial ----

std::vector<kcRenderBar> kfFiducialBars(const kcFiducialLayout& f) {
  kcVector<2> ua = kcVector<2>::polar(1.0, f.angleDeg * kc_Deg);
  kcVector<2> ub = kcVector<2>::polar(1.0, (f.angleDeg + f.angleBetweenDeg) * kc_Deg);
  kcRenderBar a{f.junction - ua * (f.offset * f.lengthA), f.lengthA, f.width, f.angleDeg, f.level};
  kcRenderBar b{f.junction + ub * (f.gap + 0.5 * f.lengthB), f.lengthB, f.width,
                f.angleDeg + f.angleBetweenDeg, f.level};
  return {a, b};
}

namespace {

// The fiducial of a checkerboard in plate units: the frame (u along bar A, v along bar B,
// in tiles, from the junction tile's centre), the dark patch and the two bars. The numbers
// are those of kcCheckerFiducial's picture.
struct kc_FiducialLayout {
  static constexpr double kLabelOffset = 3.5;  // the start vertex (1.5, 1.5) is label (-2, -2)
  static constexpr double kBarA0 = -1.5, kBarA1 = 3.5;
  static constexpr double kBarB0 = 0.75, kBarB1 = 3.5;
  static constexpr double kRow0 = -2.5, kRow1 = 4.5;  // the blanked row, v = 0
  static constexpr double kCol0 = 0.5, kCol1 = 4.5;   // the blanked column, u = 0
  // Tiles (in u, v) that must lie on the board: the patch and a ring around it.
  static constexpr int kU0 = -3, kU1 = 5, kV0 = -1, kV1 = 5;

  kcVector<2> junction;
  int ac = 0, ar = 0, bc = 0, br = 0;  // tile steps of u and v
  double ta = 0.0, tb = 0.0;           // tile sizes along them
  int col = 0, row = 0;

  kcVector<2> a() const { return kcVector<2>(ac, ar); }
  kcVector<2> b() const { return kcVector<2>(bc, br); }
  kcVector<2> at(double u, double v) const { return junction + a() * (u * ta) + b() * (v * tb); }
  double angleDeg(int c, int r) const { return std::atan2(double(r), double(c)) / kc_Deg; }
  kcRenderBar bar(double u0, double u1, double v0, double v1, double level) const {
    // Along u when its u span is the longer one in tiles; the stripes here are one tile or
    // a bar's width across.
    if (u1 - u0 >= v1 - v0)
      return {at(0.5 * (u0 + u1), 0.5 * (v0 + v1)), (u1 - u0) * ta, (v1 - v0) * tb, angleDeg(ac, ar), level};
    return {at(0.5 * (u0 + u1), 0.5 * (v0 + v1)), (v1 - v0) * tb, (u1 - u0) * ta, angleDeg(bc, br), level};
  }
  kcPair<long> label(const kcVector<2>& plate) const {
    kcVector<2> d = plate - junction;
    return {std::lround(d.dot(a()) / ta - kLabelOffset), std::lround(d.dot(b()) / tb - kLabelOffset)};
  }
};

kc_FiducialLayout kf_FiducialLayout(const kcCheckerOptions& o, const kcCheckerFiducial& f) {
  const char* P = "checkerboard fiducial";
  if (!(f.width > 0.0 && f.width <= 0.6)) kf_Bad(P, "width must lie in (0, 0.6] tiles", f.width);
  kc_FiducialLayout l;
  static const int steps[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  const int q = ((f.quarterTurns % 4) + 4) % 4, qb = (q + (f.mirrored ? 3 : 1)) % 4;
  l.ac = steps[q][0];
  l.ar = steps[q][1];
  l.bc = steps[qb][0];
  l.br = steps[qb][1];
  l.ta = l.ac != 0 ? o.tileX : o.tileY;
  l.tb = l.bc != 0 ? o.tileX : o.tileY;
  auto light = [&](int c, int r) { return ((c + r) % 2 == 0) != o.firstTileDark; };
  if (f.col < 0 && f.row < 0) {
    // The patch's middle, (1, 2) in tiles from the junction, on the board's middle tile.
    l.col = o.cols / 2 - l.ac - 2 * l.bc;
    l.row = o.rows / 2 - l.ar - 2 * l.br;
    if (!light(std::abs(l.col), std::abs(l.row))) {
      l.col -= l.ac;
      l.row -= l.ar;
    }
  } else {
    l.col = f.col;
    l.row = f.row;
  }
  for (int u : {kc_FiducialLayout::kU0, kc_FiducialLayout::kU1})
    for (int v : {kc_FiducialLayout::kV0, kc_FiducialLayout::kV1}) {
      const int c = l.col + u * l.ac + v * l.bc, r = l.row + u * l.ar + v * l.br;
      if (c < 0 || c >= o.cols) kf_Bad(P, "the patch and a tile around it must lie on the board (column)", c);
      if (r < 0 || r >= o.rows) kf_Bad(P, "the patch and a tile around it must lie on the board (row)", r);
    }
  if (!light(l.col, l.row)) kf_Bad(P, "the junction tile must be a light tile", l.col + l.row);
  l.junction = kcVector<2>((l.col + 0.5) * o.tileX, (l.row + 0.5) * o.tileY);
  return l;
}

}  // namespace

// ---- dot grid ----

kcPelBuffer<unsigned char> kfRenderDotGrid(const kcDotGridOptions& o, kcDotGridTruth* truth,
                                           kcPelBuffer<double>* grey) {
  const char* P = "dot grid";
  kf_CheckImage(P, o.width, o.height);
  if (o.rows < 1 || o.rows > 100000) kf_Bad(P, "rows must lie in [1, 100000]", o.rows);
  if (o.cols < 1 || o.cols > 100000) kf_Bad(P, "cols must lie in [1, 100000]", o.cols);
  if (!(o.pitchX > 0.0) || !std::isfinite(o.pitchX)) kf_Bad(P, "pitchX must be positive", o.pitchX);
  if (!(o.pitchY > 0.0) || !std::isfinite(o.pitchY)) kf_Bad(P, "pitchY must be positive", o.pitchY);
  if (!(o.diameter > 0.0) || !(o.diameter < std::min(o.pitchX, o.pitchY)))
    kf_Bad(P, "diameter must be positive and less than both pitches", o.diameter);
  kf_CheckLevel(P, "dotLevel", o.dotLevel);
  kf_CheckLevel(P, "plateLevel", o.plateLevel);
  kf_CheckCommon(P, o.degrade, o.quality);

  // The marker and the dots it displaces.
  std::vector<char> omitted(std::size_t(o.rows) * o.cols, 0);
  std::vector<kc_Rect> bars;
  std::vector<kcRenderBar> barSpecs;
  int mi = 0, mj = 0;
  kcVector<2> markerPlate;
  if (o.marker) {
    if (o.rows < 2 || o.cols < 2)
      kf_Bad(P, "a marker needs at least 2 rows and 2 cols", std::min(o.rows, o.cols));
    mi = o.markerCellX < 0 ? (o.cols - 2) / 2 : o.markerCellX;
    mj = o.markerCellY < 0 ? (o.rows - 2) / 2 : o.markerCellY;
    if (mi > o.cols - 2) kf_Bad(P, "markerCellX must lie in [0, cols - 2]", o.markerCellX);
    if (mj > o.rows - 2) kf_Bad(P, "markerCellY must lie in [0, rows - 2]", o.markerCellY);
    double len = o.markerLength > 0.0 ? o.markerLength : 6.0 * o.diameter;
    double wid = o.markerWidth > 0.0 ? o.markerWidth : 0.5 * o.diameter;
    if (!std::isfinite(len)) kf_Bad(P, "markerLength must be finite", len);
    if (!std::isfinite(wid) || wid > len)
      kf_Bad(P, "markerWidth must be finite and at most markerLength", wid);
    if (!std::isfinite(o.markerAngleDeg) || !std::isfinite(o.markerCrossDeg))
      kf_Bad(P, "marker angles must be finite", o.markerAngleDeg + o.markerCrossDeg);
    double clearance =
        o.markerClearance >= 0.0 ? o.markerClearance : 0.5 * (std::min(o.pitchX, o.pitchY) - o.diameter);
    markerPlate = kcVector<2>((mi + 0.5) * o.pitchX, (mj + 0.5) * o.pitchY);
    // The first bar runs through the cell centre; the second crosses it but is broken
    // around it, so that segmentation sees separate elongated bars whose axes meet at the
    // centre (a solid cross would be one blob that is not elongated).
    double gap = o.markerGap >= 0.0 ? o.markerGap : wid;
    double cross = o.markerCrossDeg * kc_Deg;
    double sinc = std::fabs(std::sin(cross)), cosc = std::fabs(std::cos(cross));
    if (!(sinc > 0.1)) kf_Bad(P, "the marker bars must cross at more than about 6 degrees", o.markerCrossDeg);
    double clear = 0.5 * wid / sinc + 0.5 * wid * cosc / sinc + gap;  // along bar 2, from the centre
    double half = 0.5 * len - clear;
    if (!(half > wid)) kf_Bad(P, "markerLength too short for the gap between the bars", len);
    double a2 = (o.markerAngleDeg + o.markerCrossDeg) * kc_Deg;
    kcVector<2> u(std::cos(a2), std::sin(a2));
    kcRenderBar specs[3] = {
        {markerPlate, len, wid, o.markerAngleDeg, o.dotLevel},
        {markerPlate + u * (clear + 0.5 * half), half, wid, o.markerAngleDeg + o.markerCrossDeg, o.dotLevel},
        {markerPlate - u * (clear + 0.5 * half), half, wid, o.markerAngleDeg + o.markerCrossDeg, o.dotLevel}};
    for (const kcRenderBar& b : specs) {
      barSpecs.push_back(b);
      bars.push_back(kc_Rect::of(b));
    }
    // A dot is left out when its disc comes closer to a bar than the clearance.
    double reach = 0.5 * len + 0.5 * o.diameter + clearance;
    int i0 = std::max(0, int(std::floor((markerPlate.x() - reach) / o.pitchX)));
    int i1 = std::min(o.cols - 1, int(std::ceil((markerPlate.x() + reach) / o.pitchX)));
    int j0 = std::max(0, int(std::floor((markerPlate.y() - reach) / o.pitchY)));
    int j1 = std::min(o.rows - 1, int(std::ceil((markerPlate.y() + reach) / o.pitchY)));
    for (int j = j0; j <= j1; ++j)
      for (int i = i0; i <= i1; ++i)
        for (const kc_Rect& b : bars)
          if (b.signedDistance(kcVector<2>(i * o.pitchX, j * o.pitchY)) < 0.5 * o.diameter + clearance)
            omitted[std::size_t(j) * o.cols + i] = 1;
  }

  kcVector<2> centre(0.5 * (o.cols - 1) * o.pitchX, 0.5 * (o.rows - 1) * o.pitchY);
  kcRenderHomography h = kf_FrontFacing(kfRenderPoseHomography(o.pose, centre, o.width, o.height), centre);
  kcRenderCamera cam(h, o.pose.k1, o.pose.k2, o.width, o.height, o.pose.fisheye);

  kcPelBuffer<double> img(o.width, o.height);
  kc_DotScene scene(o, bars, omitted);
  kf_Rasterise(scene, cam, o.quality, img);

  if (truth) {
    kcDotGridTruth t;
    t.width = o.width;
    t.height = o.height;
    t.camera = cam;
    t.rows = o.rows;
    t.cols = o.cols;
    t.pitchX = o.pitchX;
    t.pitchY = o.pitchY;
    t.diameter = o.diameter;
    double r = 0.5 * o.diameter;
    for (int j = 0; j < o.rows; ++j)
      for (int i = 0; i < o.cols; ++i) {
        if (omitted[std::size_t(j) * o.cols + i]) continue;
        kcDotTruth d;
        d.i = i;
        d.j = j;
        d.plate = kcVector<2>(i * o.pitchX, j * o.pitchY);
        d.image = cam.plateToImage(d.plate);
        d.inside = kf_OutlineInside(cam, o.width, o.height, 128, [&](int k) {
          double a = 2.0 * std::numbers::pi * k / 128;
          return d.plate + kcVector<2>(r * std::cos(a), r * std::sin(a));
        });
        t.dots.push_back(d);
      }
    t.hasMarker = o.marker;
    if (o.marker) {
      t.markerCellX = mi;
      t.markerCellY = mj;
      t.markerPlate = markerPlate;
      t.markerImage = cam.plateToImage(markerPlate);
      t.markerBars = barSpecs;
      t.markerInside = true;
      for (const kc_Rect& b : bars) {
        kcVector<2> c0 = b.corner(0), c1 = b.corner(1), c2 = b.corner(2), c3 = b.corner(3);
        t.markerInside = t.markerInside && kf_OutlineInside(cam, o.width, o.height, 4 * 32, [&](int k) {
                           return kf_RectOutline(c0, c1, c2, c3, 32, k);
                         });
      }
    }
    *truth = std::move(t);
  }
  return kf_Finish(img, o.degrade, grey);
}

// ---- checkerboard ----

kcPelBuffer<unsigned char> kfRenderChecker(const kcCheckerOptions& o, kcCheckerTruth* truth,
                                           kcPelBuffer<double>* grey) {
  const char* P = "checkerboard";
  kf_CheckImage(P, o.width, o.height);
  if (o.rows < 1 || o.rows > 100000) kf_Bad(P, "rows must lie in [1, 100000]", o.rows);
  if (o.cols < 1 || o.cols > 100000) kf_Bad(P, "cols must lie in [1, 100000]", o.cols);
  if (!(o.tileX > 0.0) || !std::isfinite(o.tileX)) kf_Bad(P, "tileX must be positive", o.tileX);
  if (!(o.tileY > 0.0) || !std::isfinite(o.tileY)) kf_Bad(P, "tileY must be positive", o.tileY);
  if (!(o.margin >= 0.0)) kf_Bad(P, "margin must be 0 or positive (infinite: no plate edge)", o.margin);
  kf_CheckLevel(P, "darkLevel", o.darkLevel);
  kf_CheckLevel(P, "lightLevel", o.lightLevel);
  kf_CheckLevel(P, "outsideLevel", o.outsideLevel);
  kf_CheckCommon(P, o.degrade, o.quality);
  std::vector<kc_Rect> overlays;
  std::optional<kc_FiducialLayout> fid;
  std::vector<kcRenderBar> fidBars;
  if (o.fiducial) {
    fid = kf_FiducialLayout(o, *o.fiducial);
    const double w = 0.5 * o.fiducial->width;
    using L = kc_FiducialLayout;
    overlays.push_back(kc_Rect::of(fid->bar(L::kRow0, L::kRow1, -0.5, 0.5, o.darkLevel)));
    overlays.push_back(kc_Rect::of(fid->bar(-0.5, 0.5, L::kCol0, L::kCol1, o.darkLevel)));
    fidBars = {fid->bar(L::kBarA0, L::kBarA1, -w, w, o.lightLevel),
               fid->bar(-w, w, L::kBarB0, L::kBarB1, o.lightLevel)};
    for (const kcRenderBar& b : fidBars) overlays.push_back(kc_Rect::of(b));
  }
  for (const kcRenderBar& b : o.overlays) {
    if (!(b.length > 0.0 && b.width > 0.0 && std::isfinite(b.length) && std::isfinite(b.width)))
      kf_Bad(P, "overlay bars need a positive length and width", b.length > 0.0 ? b.width : b.length);
    if (!b.centre.isFinite() || !std::isfinite(b.angleDeg))
      kf_Bad(P, "overlay bars need a finite centre and angle", b.angleDeg);
    kf_CheckLevel(P, "overlay level", b.level);
    overlays.push_back(kc_Rect::of(b));
  }

  kcVector<2> centre(0.5 * o.cols * o.tileX, 0.5 * o.rows * o.tileY);
  kcRenderHomography h = kf_FrontFacing(kfRenderPoseHomography(o.pose, centre, o.width, o.height), centre);
  kcRenderCamera cam(h, o.pose.k1, o.pose.k2, o.width, o.height, o.pose.fisheye);

  kcPelBuffer<double> img(o.width, o.height);
  const kc_CheckerSymbols symbols(o);
  kc_CheckerScene scene(o, overlays, symbols);
  kf_Rasterise(scene, cam, o.quality, img);

  if (truth) {
    kcCheckerTruth t;
    t.width = o.width;
    t.height = o.height;
    t.camera = cam;
    t.rows = o.rows;
    t.cols = o.cols;
    t.tileX = o.tileX;
    t.tileY = o.tileY;
    for (int j = 0; j + 1 < o.rows; ++j)
      for (int i = 0; i + 1 < o.cols; ++i) {
        kcVertexTruth v;
        v.i = i;
        v.j = j;
        v.plate = kcVector<2>((i + 1) * o.tileX, (j + 1) * o.tileY);
        v.image = cam.plateToImage(v.plate);
        kcVector<2> a(i * o.tileX, j * o.tileY), b((i + 2) * o.tileX, j * o.tileY),
            c((i + 2) * o.tileX, (j + 2) * o.tileY), d(i * o.tileX, (j + 2) * o.tileY);
        v.inside = kf_OutlineInside(cam, o.width, o.height, 4 * 32,
                                    [&](int k) { return kf_RectOutline(a, b, c, d, 32, k); });
        if (fid) v.label = fid->label(v.plate);
        if (o.dataMatrix) {
          v.label = symbols.label(i, j);
          v.junction = symbols.junction(i, j);
        }
        t.vertices.push_back(v);
      }
    if (fid) {
      t.hasFiducial = true;
      t.fiducialPlate = fid->junction;
      t.fiducialImage = cam.plateToImage(fid->junction);
      t.fiducialBars = fidBars;
      t.fiducialInside = true;
      for (const kcRenderBar& bar : fidBars) {
        const kc_Rect r = kc_Rect::of(bar);
        const kcVector<2> c0 = r.corner(0), c1 = r.corner(1), c2 = r.corner(2), c3 = r.corner(3);
        t.fiducialInside = t.fiducialInside && kf_OutlineInside(cam, o.width, o.height, 4 * 32, [&](int k) {
                             return kf_RectOutline(c0, c1, c2, c3, 32, k);
                           });
      }
    }
    std::vector<std::vector<kcVector<2>>> quiet;
    t.symbols = symbols.truth(&quiet);
    for (std::size_t k = 0; k < t.symbols.size(); ++k) {
      kcSymbolTruth& st = t.symbols[k];
      st.po = cam.plateToImage(st.platePo);
      st.px = cam.plateToImage(st.platePx);
      st.py = cam.plateToImage(st.platePy);
      st.popp = cam.plateToImage(st.platePopp);
      const std::vector<kcVector<2>>& q = quiet[k];
      st.inside = kf_OutlineInside(cam, o.width, o.height, 4 * 32,
                                   [&](int n) { return kf_RectOutline(q[0], q[1], q[2], q[3], 32, n); });
    }
    *truth = std::move(t);
  }
  return kf_Finish(img, o.degrade, grey);
}
