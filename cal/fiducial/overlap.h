// Polygon overlap measures for the checkerboard finder: the area two closed polygons share,
// whether they overlap by more than a fraction of the smaller one, and oriented rectangles
// as polygons.
#pragma once

#include "toolkit/std/polyline.h"
#include "toolkit/std/rect.h"

// The rectangle's corners as a closed polygon in the orientation the clipper requires.
bool kf_RectanglePolygon(const kcAffineRectangle& rect, kcPolyline& polygon);
// The area shared by the clip polygon a (closed, positively oriented, convex) and the
// subject polygon b (closed). With quickReject, disjoint bounding boxes give 0 at once.
double kf_PolygonIntersectionArea(const kcPolyline& a, const kcPolyline& b, bool quickReject);
// True when the shared area exceeds fraction times the smaller of the two areas.
bool kf_PolygonsOverlap(const kcPolyline& a, const kcPolyline& b, double fraction, bool quickReject);
