#include "toolkit/std/regiontree.h"

#include <algorithm>
#include <cmath>

#include "toolkit/std/exception.h"

kcRasterSamplingParams::kcRasterSamplingParams(double offsetX, double offsetY) : ox_(offsetX), oy_(offsetY) {
  if (!(offsetX >= 0.0 && offsetX < 1.0) || !(offsetY >= 0.0 && offsetY < 1.0))
    throw kcBadArgument("kcRasterSamplingParams: the sample offsets must lie in [0, 1)");
}

namespace {

// Coordinates beyond this would let the crossing arithmetic overflow; no image is near.
constexpr double kMaxCoordinate = 1e100;

// floor / ceil of v as an int, clamped to [lo, hi] first so that far-away values convert.
int floorIn(double v, int lo, int hi) { return int(std::clamp(std::floor(v), double(lo), double(hi))); }
int ceilIn(double v, int lo, int hi) { return int(std::clamp(std::ceil(v), double(lo), double(hi))); }

// Sorts the spans and merges overlapping or adjacent ones.
void merge(std::vector<std::pair<int, int>>& s) {
  if (s.empty()) return;
  std::sort(s.begin(), s.end());
  std::size_t k = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i].first <= s[k].second + 1)
      s[k].second = std::max(s[k].second, s[i].second);
    else
      s[++k] = s[i];
  }
  s.resize(k + 1);
}

}  // namespace

kcRegionTree::kcRegionTree(const kcPolyline& outline) {
  if (!outline.isClosed()) throw kcBadArgument("kcRegionTree: the outline must be a closed polyline");
  const auto& v = outline.vertices();
  for (const kcVector<2>& p : v)
    if (!(std::fabs(p.x()) <= kMaxCoordinate && std::fabs(p.y()) <= kMaxCoordinate))
      throw kcBadArgument("kcRegionTree: outline coordinates must be finite and within 1e100");
  edges_.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const kcVector<2>& a = v[i];
    const kcVector<2>& b = v[(i + 1) % v.size()];
    edges_.push_back({a.x(), a.y(), b.x(), b.y(), std::min(a.y(), b.y()), std::max(a.y(), b.y())});
  }
}

namespace {

// The abscissa of a non-horizontal edge at height y (ylo <= y <= yhi): exact at its end
// points; elsewhere one product, one division and one sum, so that a crossing that is
// representable comes out exactly.
template <class E>
double xAt(const E& e, double y) {
  if (y == e.y0) return e.x0;
  if (y == e.y1) return e.x1;
  return e.x0 + (y - e.y0) * (e.x1 - e.x0) / (e.y1 - e.y0);
}

}  // namespace

// The interior of the region on the line at height y as intervals [a, b]: crossings of
// the edges that span y half-open ([ylo, yhi), so that a vertex on the line counts once
// for a pass-through and twice or never for a turn), swept with the non-zero winding
// rule. The closures of these intervals plus the outline's points on the line make the
// region's points on the line.
void kcRegionTree::interior(double y, std::vector<std::pair<double, int>>& crossings,
                            std::vector<std::pair<double, double>>& intervals) const {
  crossings.clear();
  intervals.clear();
  for (const Edge& e : edges_)
    if (e.ylo <= y && y < e.yhi) crossings.push_back({xAt(e, y), e.y1 > e.y0 ? 1 : -1});
  std::sort(crossings.begin(), crossings.end());
  int wn = 0;
  for (std::size_t i = 0; i + 1 < crossings.size(); ++i) {
    wn += crossings[i].second;
    if (wn != 0) intervals.push_back({crossings[i].first, crossings[i + 1].first});
  }
}

// A row sampled on the line at height y, at abscissae i + ox for pixels i in [xmin, xmax]:
// closed = the region with its outline (into in); otherwise its interior without the
// outline (the interior into in, the outline's pixels into out, to be taken away).
void kcRegionTree::sampleRow(double y, double ox, int xmin, int xmax, bool closed, Spans& in,
                             Spans& out) const {
  std::vector<std::pair<double, int>> crossings;
  std::vector<std::pair<double, double>> intervals;
  interior(y, crossings, intervals);
  const int lo = xmin - 1, hi = xmax + 1;
  for (const auto& [a, b] : intervals) {
    if (closed)  // a <= i + ox <= b
      in.push_back({ceilIn(a - ox, lo, hi), floorIn(b - ox, lo, hi)});
    else  // a < i + ox < b
      in.push_back({floorIn(a - ox, lo, hi) + 1, ceilIn(b - ox, lo, hi) - 1});
  }
  // The outline on the line: crossing points of sloped edges, horizontal edges whole.
  Spans& boundary = closed ? in : out;
  for (const Edge& e : edges_) {
    if (y < e.ylo || y > e.yhi) continue;
    double a, b;
    if (e.ylo == e.yhi) {
      a = std::min(e.x0, e.x1);
      b = std::max(e.x0, e.x1);
    } else {
      a = b = xAt(e, y);
    }
    boundary.push_back({ceilIn(a - ox, lo, hi), floorIn(b - ox, lo, hi)});
  }
}

// The pixels of row j that hold a point of the region. A point with j <= y < j + 1
// either lies on the outline within that strip, or inside, in which case going up from it
// inside the region one meets the outline within the strip or the line y = j within the
// region. So the row's pixels are those of the outline's pieces in the strip plus those
// of the region on the line y = j (its interior there; its outline there is part of the
// pieces).
void kcRegionTree::stripRow(int j, int xmin, int xmax, Spans& in) const {
  const int lo = xmin - 1, hi = xmax + 1;
  std::vector<std::pair<double, int>> crossings;
  std::vector<std::pair<double, double>> intervals;
  interior(double(j), crossings, intervals);
  for (const auto& [a, b] : intervals) in.push_back({floorIn(a, lo, hi), floorIn(b, lo, hi)});
  const double top = double(j), bottom = double(j) + 1.0;
  for (const Edge& e : edges_) {
    if (e.ylo == e.yhi) {
      if (top <= e.y0 && e.y0 < bottom)
        in.push_back({floorIn(std::min(e.x0, e.x1), lo, hi), floorIn(std::max(e.x0, e.x1), lo, hi)});
      continue;
    }
    // The piece with top <= y < bottom: from ya to yb, yb itself excluded when the edge
    // reaches the next strip.
    const double ya = std::max(e.ylo, top), yb = std::min(e.yhi, bottom);
    const bool openEnd = e.yhi >= bottom;
    if (ya > yb || (ya == yb && openEnd)) continue;
    const double xa = xAt(e, ya), xb = xAt(e, yb);
    const int first = floorIn(std::min(xa, xb), lo, hi);
    // An open end on the right stops short of a pixel border it reaches exactly; on the
    // left (or on a vertical edge, whose abscissa is reached anyway) it changes nothing.
    const int last = (openEnd && xb > xa) ? ceilIn(xb, lo, hi) - 1 : floorIn(std::max(xa, xb), lo, hi);
    in.push_back({first, last});
  }
}

long kcRegionTree::rasterize(const kcPelBuffer<std::uint8_t>& dst, std::uint8_t value, keBoundaryFill fill,
                             const kcRasterSamplingParams& sampling) const {
  if (!dst.isBound()) throw kcPel::UnboundWindow();
  if (fill < eSampleInside || fill > eTouched)
    throw kcBadArgument("kcRegionTree: unknown boundary fill mode");
  long count = 0;
  if (edges_.empty() || dst.width() == 0) return 0;
  double ylo = edges_[0].ylo, yhi = edges_[0].yhi;
  for (const Edge& e : edges_) {
    ylo = std::min(ylo, e.ylo);
    yhi = std::max(yhi, e.yhi);
  }
  const int xmin = dst.offsetX(), xmax = dst.offsetX() + dst.width() - 1;
  const int top = dst.offsetY(), bottom = dst.offsetY() + dst.height() - 1;
  // Rows that can hold a pixel of the region: their strip [j, j + 1), or their sample
  // line, meets [ylo, yhi].
  int jFirst, jLast;
  if (fill == eTouched) {
    jFirst = floorIn(ylo, top, bottom + 1);
    jLast = floorIn(yhi, top - 1, bottom);
  } else {
    jFirst = ceilIn(ylo - sampling.offsetY(), top, bottom + 1);
    jLast = floorIn(yhi - sampling.offsetY(), top - 1, bottom);
  }
  Spans in, out;
  for (int j = jFirst; j <= jLast; ++j) {
    in.clear();
    out.clear();
    if (fill == eTouched)
      stripRow(j, xmin, xmax, in);
    else
      sampleRow(j + sampling.offsetY(), sampling.offsetX(), xmin, xmax, fill == eSampleInsideOrOn, in, out);
    merge(in);
    merge(out);
    std::uint8_t* row = dst.pointToPel(xmin, j);
    std::size_t k = 0;
    for (auto [a, b] : in) {
      a = std::max(a, xmin);
      b = std::min(b, xmax);
      // Set a .. b less the excluded spans, which are sorted and disjoint.
      while (a <= b) {
        while (k < out.size() && out[k].second < a) ++k;
        const int stop = (k < out.size() && out[k].first <= b) ? out[k].first - 1 : b;
        if (stop >= a) {
          std::fill(row + (a - xmin), row + (stop - xmin + 1), value);
          count += stop - a + 1;
        }
        if (stop == b) break;
        a = out[k].second + 1;
      }
    }
  }
  return count;
}

long kcRegionTree::rasterize(const kcPelBuffer<std::uint8_t>& dst, std::uint8_t value, int fill,
                             const kcRasterSamplingParams& sampling) const {
  if (fill < eSampleInside || fill > eTouched)
    throw kcBadArgument("kcRegionTree: unknown boundary fill mode");
  return rasterize(dst, value, keBoundaryFill(fill), sampling);
}
