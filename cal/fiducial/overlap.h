// Polygon overlap measures for the checkerboard finder: the area two closed polygons share,
// whether they overlap by more than a fraction of the smaller one, and oriented rectangles
// as polygons. The segmentation compares tile outlines with the fiducial bars, the mesh
// compares tile outlines with each other.
//
// kf_PolygonIntersectionArea
//   in:  the clip polygon a (closed, positively oriented, convex: the clipper's demand),
//        the subject polygon b (closed), the quick-reject flag;
//   steps:
//     - with quick-reject, disjoint bounding boxes give 0 at once (no clipping);
//     - kfClipPolygon of b's vertices (a closed subject) by a;
//     - the common polygon by the clip state: all of b, nothing, all of a, or the
//       fragments of b inside a joined by a's vertices from each fragment's exit edge up
//       to the next fragment's entry edge;
//     - its signed shoelace area (fewer than 3 vertices: 0);
//   out: the area, signed by the vertex order of the common polygon (positive for the
//        positively oriented polygons the finder passes); no absolute value is taken.
//   Broken preconditions (an open or wrongly oriented clip polygon, an unknown clip state,
//   fragment indices out of range) are kcAssertionFailure.
//
// kf_PolygonsOverlap: the shared area strictly above fraction times the smaller of the two
// polygons' areas (an overlap of exactly that fraction is not an overlap).
//
// kf_RectanglePolygon: the rectangle's four corners (origin, x corner, opposite corner, y
// corner), walked the other way round when that order is not positively oriented, as the
// clipper wants its clip polygon.
#pragma once

#include "toolkit/std/polyline.h"
#include "toolkit/std/rect.h"

// The rectangle's corners as a closed polygon in the orientation the clipper requires.
// Always true.
bool kf_RectanglePolygon(const kcAffineRectangle& rect, kcPolyline& polygon);
// The area shared by the clip polygon a (closed, positively oriented, convex) and the
// subject polygon b (closed). With quickReject, disjoint bounding boxes give 0 at once.
double kf_PolygonIntersectionArea(const kcPolyline& a, const kcPolyline& b, bool quickReject);
// True when the shared area exceeds fraction times the smaller of the two areas.
bool kf_PolygonsOverlap(const kcPolyline& a, const kcPolyline& b, double fraction, bool quickReject);
