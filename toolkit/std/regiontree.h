// Rasterisation of a region bounded by a closed outline into an 8-bit image.
//
// The region is the closed polygon of the outline: its interior by the non-zero winding
// rule (as kcPolyline::within) together with the outline itself. Rasterisation follows
// the pixel convention: pixel (i, j) covers [i, i + 1) x [j, j + 1). It runs scanline by
// scanline, clipped to the destination window, in time linear in the window's rows times
// the outline's edges (plus the pixels written). Decisions are exact in the arithmetic
// of the crossings: a sample point exactly on an edge is on the boundary whenever the
// crossing abscissa comes out exact (always so for edges through vertices, for
// axis-aligned edges, and for coordinates on a dyadic grid such as multiples of 1/8).
#pragma once

#include <cstdint>
#include <vector>

#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/polyline.h"

// Where the centre-based fill modes sample a pixel: at (i + offsetX, j + offsetY). The
// standard, the default, is the pixel centre (0.5, 0.5) of the pixel convention; other
// offsets serve renderers that sample at a corner.
class kcRasterSamplingParams {
 public:
  kcRasterSamplingParams() = default;
  // kcBadArgument unless both offsets lie in [0, 1).
  kcRasterSamplingParams(double offsetX, double offsetY);
  // The toolkit's standard sampling: pixel centres.
  static kcRasterSamplingParams standard() { return {}; }

  double offsetX() const { return ox_; }
  double offsetY() const { return oy_; }

 private:
  double ox_ = 0.5, oy_ = 0.5;
};

class kcRegionTree {
 public:
  // Which pixels a rasterisation sets, by how they meet the region's boundary.
  enum keBoundaryFill : int {
    // Pixels whose sample point lies strictly inside: none on the outline. Shapes that
    // share an edge never both take a pixel centred on it.
    eSampleInside = 0,
    // Pixels whose sample point lies inside or on the outline.
    eSampleInsideOrOn = 1,
    // Every pixel that holds a point of the region: [i, i + 1) x [j, j + 1) meets the
    // closed polygon, however little. This is the pixel footprint of the region, so the
    // pixel floor(p) of every point p of the region is set, and nothing outside the
    // union of those pixels. A mask built this way from the convex hull of feature
    // positions covers the pixel of every feature, those on the hull included, and lies
    // within the pixel rectangle that bounds the features' pixels.
    eTouched = 2,
  };

  // The empty region.
  kcRegionTree() = default;
  // The region of a closed outline (convex or not, self-crossing allowed). A single
  // vertex is a point, two vertices a segment (only eSampleInsideOrOn and eTouched can
  // set pixels of those). kcBadArgument for an open polyline or a coordinate that is
  // not finite.
  explicit kcRegionTree(const kcPolyline& outline);

  bool isEmpty() const { return edges_.empty(); }

  // Sets to value every pixel of dst's window that fill selects; leaves the others.
  // Returns the number of pixels set. kcPel::UnboundWindow for an unbound dst.
  long rasterize(const kcPelBuffer<std::uint8_t>& dst, std::uint8_t value, keBoundaryFill fill,
                 const kcRasterSamplingParams& sampling = kcRasterSamplingParams::standard()) const;
  // The same with fill as its code (a keBoundaryFill value; kcBadArgument otherwise).
  long rasterize(const kcPelBuffer<std::uint8_t>& dst, std::uint8_t value, int fill,
                 const kcRasterSamplingParams& sampling = kcRasterSamplingParams::standard()) const;

 private:
  struct Edge {
    double x0, y0, x1, y1;  // from vertex i to vertex i + 1
    double ylo, yhi;
  };
  // Pixel column ranges [first, last] of one window row.
  using Spans = std::vector<std::pair<int, int>>;
  void sampleRow(double y, double ox, int xmin, int xmax, bool closed, Spans& in, Spans& out) const;
  void stripRow(int j, int xmin, int xmax, Spans& in) const;
  void interior(double y, std::vector<std::pair<double, int>>& crossings,
                std::vector<std::pair<double, double>>& intervals) const;

  std::vector<Edge> edges_;
};
