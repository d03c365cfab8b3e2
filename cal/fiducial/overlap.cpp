/*
 * Computes how much area a convex clip polygon and a closed subject polygon share, by clipping one
 * against the other and summing the result. The clipper needs its clip polygon positively
 * oriented, so rectangles are turned into polygons that are already walked that way. The clipper's
 * outcome then decides which vertices make up the common polygon, and the shoelace formula gives
 * its signed area.
 */
#include "cal/fiducial/overlap.h"

#include <algorithm>

#include "toolkit/std/clip.h"
#include "toolkit/std/exception.h"

bool kf_RectanglePolygon(const kcAffineRectangle& rect, kcPolyline& polygon) {
  // The polygon is reset first, so a polygon passed in with vertices ends up holding only the four
  // corners.
  polygon = kcPolyline();
  polygon.closed(true);
  polygon.reserve(4);
  polygon.addVertex(rect.cornerPo());
  polygon.addVertex(rect.cornerPx());
  polygon.addVertex(rect.cornerPopp());
  polygon.addVertex(rect.cornerPy());
  if (!polygon.isPositivelyOriented()) {
    // A mirrored rectangle: walk the corners the other way round.
    polygon.vertex(1, rect.cornerPy());
    polygon.vertex(3, rect.cornerPx());
  }
  kstd_assert_(polygon.isPositivelyOriented());
  return true;
}

namespace {

// The polygon a and b have in common, from the clipper's outcome.
std::vector<kcVector<2>> commonPolygon(const kcPolyline& a, const kcPolyline& b,
                                       const std::vector<std::vector<kcVector<2>>>& fragments,
                                       const kcClipInfo& info) {
  std::vector<kcVector<2>> p;
  switch (info.state()) {
    case kcClipInfo::eSubjectInside:
      // The subject b lies wholly inside the clip a, so all of b is the common polygon.
      p = b.vertices();
      break;
    case kcClipInfo::eNoIntersection:
      break;
    case kcClipInfo::eClipInside:
      p = a.vertices();
      break;
    case kcClipInfo::eCrossing: {
      // Each fragment is a piece of b inside a. Its pair gives the edge of a where it enters and
      // the edge where it leaves. The index k+1 wraps around so that the last fragment joins back
      // to the first.
      kstd_assert_(fragments.size() == info.numPairs());
      const int n = static_cast<int>(a.size());
      const std::size_t count = fragments.size();
      for (std::size_t k = 0; k < count; ++k) {
        p.insert(p.end(), fragments[k].begin(), fragments[k].end());
        int i = info.pair(k).second;
        const int s = info.pair((k + 1) % count).first;
        kstd_assert_(i >= 0 && i < n && s >= 0 && s < n);
        // The clip's vertices after the exit edge up to the next fragment's entry edge.
        while (i != s) {
          i = (i + 1) % n;
          p.push_back(a.vertex(static_cast<std::size_t>(i)));
        }
      }
      break;
    }
    default:
      kstd_assert_(!"unknown clip state");
  }
  return p;
}

// Signed shoelace area: the sign follows the vertex order; fewer than 3 vertices give 0.
double shoelaceArea(const std::vector<kcVector<2>>& p) {
  if (p.size() < 3) return 0.0;
  double sum = 0.0;
  // Starting from the last vertex also adds the closing edge from the back of the list to its
  // front.
  kcVector<2> prev = p.back();
  for (const kcVector<2>& cur : p) {
    sum += prev.x() * cur.y() - prev.y() * cur.x();
    prev = cur;
  }
  return 0.5 * sum;
}

}  // namespace

double kf_PolygonIntersectionArea(const kcPolyline& a, const kcPolyline& b, bool quickReject) {
  // The quick reject returns before the asserts below, so a call rejected here never checks those
  // preconditions.
  if (quickReject && b.boundingBox().intersect(a.boundingBox()).degen()) return 0.0;
  kstd_assert_(a.isClosed() && a.isPositivelyOriented());
  kstd_assert_(b.isClosed());
  std::vector<std::vector<kcVector<2>>> fragments;
  kcClipInfo info;
  const bool closedSubject = true;
  // b is the subject and a is the clip, so only a needs to be convex and positively oriented.
  kfClipPolygon(b.vertices(), closedSubject, a, fragments, info);
  return shoelaceArea(commonPolygon(a, b, fragments, info));
}

bool kf_PolygonsOverlap(const kcPolyline& a, const kcPolyline& b, double fraction, bool quickReject) {
  // For example, with areas of 100 and 40 and a fraction of 0.5, the shared area must be above 20.
  return kf_PolygonIntersectionArea(a, b, quickReject) > fraction * std::min(a.area(), b.area());
}
