// Polylines and polygons in the plane, and the convex hull of a point set.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "toolkit/std/angle.h"
#include "toolkit/std/rect.h"
#include "toolkit/std/vector.h"
#include "toolkit/std/xform.h"

// Principal second moments of an area about its centroid. The first principal axis is
// the long axis of the shape; `first` is the moment about it (the integral of the squared
// distance from that axis, i.e. the spread across the shape) and so the smaller of the
// two; `second` is the moment about the perpendicular axis, the larger. Hence
// |second / first| >= 1 measures elongation: (length / width)^2 for a rectangle, 1 for a
// square or a disc. Moments are plain area integrals (units length^4), not normalised.
struct kcPrincipalMoments {
  double first = 0.0;
  double second = 0.0;
  kcRadian angle;  // direction of the first (long) axis, in (-pi/2, pi/2]
};

// An open or closed list of vertices. A closed polyline (a polygon) has an implicit edge
// from the last vertex back to the first.
//
// Orientation: signedArea() = 0.5 * sum(prev.x * cur.y - prev.y * cur.x), prev starting at
// the last vertex. It is positive for vertices that run counter-clockwise in a y-up frame,
// which is clockwise on the screen in image coordinates (y downwards).
// isPositivelyOriented() (signedArea() > 0) is the orientation kfClipPolygon requires of
// its clip polygon, and the one kfConvexHull returns.
class kcPolyline {
 public:
  kcPolyline() = default;
  explicit kcPolyline(std::vector<kcVector<2>> vertices, bool closed = true)
      : v_(std::move(vertices)), closed_(closed) {}

  bool isClosed() const { return closed_; }
  void closed(bool c) { closed_ = c; }

  const std::vector<kcVector<2>>& vertices() const { return v_; }
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  // Vertex i (asserts that i is a valid index).
  const kcVector<2>& vertex(std::size_t i) const;
  void vertex(std::size_t i, const kcVector<2>& p);
  void addVertex(const kcVector<2>& p) { v_.push_back(p); }
  void reserve(std::size_t n) { v_.reserve(n); }
  void clear() { v_.clear(); }

  // Axis-aligned bounding box of the vertices; degenerate (all zero) when empty.
  kcRect boundingBox() const;
  // Shoelace area as above; 0 for an open polyline or fewer than 3 vertices.
  double signedArea() const;
  // Absolute enclosed area of a closed polyline; 0 for an open one.
  double area() const;
  bool isPositivelyOriented() const { return signedArea() > 0.0; }

  // The centroid of the enclosed area for a closed polyline with non-zero area; otherwise
  // (open, or no area) the centre of the vertices' bounding box. Growing a polygon about
  // its area centroid keeps thin spurs of the outline from pulling the centre.
  kcVector<2> center() const;

  // Whether p lies in the closed polygon, its boundary included (within a relative
  // tolerance of 1e-12 of the coordinates' size). Self-overlapping outlines use the
  // non-zero winding rule. An open polyline encloses nothing: only points on it count.
  bool within(const kcVector<2>& p) const;

  // Distance from p to the polyline itself (its edges, the closing edge included when
  // closed); a point inside a polygon is at its distance from the boundary, not 0.
  // Asserts that the polyline has a vertex.
  double distanceToPoint(const kcVector<2>& p) const;

  // The nearest pair of points of the two outlines (edges, closing edges included when
  // closed): first on this polyline, second on the other. Crossing outlines give the same
  // crossing point twice. Asserts that both have a vertex. O(n m) in the vertex counts.
  std::pair<kcVector<2>, kcVector<2>> nearestPoints(const kcPolyline& other) const;

  // Principal second moments of the enclosed area about its centroid (see
  // kcPrincipalMoments); all zero for an open polyline or one without area. The result is
  // that of the enclosed region whatever the orientation of the vertices.
  kcPrincipalMoments principalMoments() const;

  // Every vertex mapped through an affine transform.
  kcPolyline mapped(const kcXform<2>& x) const;

  bool operator==(const kcPolyline& o) const { return closed_ == o.closed_ && v_ == o.v_; }
  bool operator!=(const kcPolyline& o) const { return !(*this == o); }

 private:
  std::vector<kcVector<2>> v_;
  bool closed_ = true;
};

// The point of segment [a, b] nearest to p (a when the segment has no length).
kcVector<2> kfNearestPointOnSegment(const kcVector<2>& a, const kcVector<2>& b, const kcVector<2>& p);

// The convex hull of a point set, by Andrew's monotone chain (O(n log n)): its corners in
// positive orientation (signedArea() > 0), starting at the lowest x (then lowest y).
// Points on a hull edge and repeated points are dropped. Degenerate sets give what is
// left: one point for a set of equal points, the two end points for collinear points,
// nothing for an empty set. Non-finite coordinates are a kcAssertionFailure.
std::vector<kcVector<2>> kfConvexHull(const std::vector<kcVector<2>>& points);
// The same for the vertices of a polyline; the result is closed.
kcPolyline kfConvexHull(const kcPolyline& polyline);
