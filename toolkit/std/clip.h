// Clipping a polygon or a path by a convex polygon.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "toolkit/std/polyline.h"
#include "toolkit/std/vector.h"

// The outcome of kfClipPolygon besides the fragments: a state code and, per fragment, the
// pair (first, second) of clip-edge indices on which the fragment enters and leaves the
// clip polygon. Clip edge i runs from clip vertex i to vertex i + 1 (modulo the count).
class kcClipInfo {
 public:
  enum State {
    eSubjectInside = 0,   // nothing of the subject was cut off: it lies wholly in the clip
    eNoIntersection = 1,  // no common area (disjoint, or touching at points or edges only)
    eClipInside = 2,      // the subject's outline stays outside the clip, which it encloses
    eCrossing = 3,        // the outlines cross: the fragments describe the common part
  };

  int state() const { return state_; }
  void state(int s) { state_ = s; }
  const std::vector<std::pair<int, int>>& pairs() const { return pairs_; }
  std::size_t numPairs() const { return pairs_.size(); }
  const std::pair<int, int>& pair(std::size_t k) const { return pairs_[k]; }
  void addPair(int first, int second) { pairs_.emplace_back(first, second); }
  void reset() {
    state_ = eNoIntersection;
    pairs_.clear();
  }
  bool operator==(const kcClipInfo& o) const { return state_ == o.state_ && pairs_ == o.pairs_; }

 private:
  int state_ = eNoIntersection;
  std::vector<std::pair<int, int>> pairs_;
};

// Clips a subject by a convex clip polygon.
//
// The clip polygon must be closed, have at least 3 vertices, be positively oriented
// (kcPolyline::isPositivelyOriented) and be convex (every turn to the same side, one turn
// around in all); collinear vertices are allowed. A violation is a kcAssertionFailure, as
// are non-finite coordinates.
//
// closedSubject = true: the subject vertices form a closed polygon (an implicit edge from
// the last vertex to the first), meant to be simple and oriented like the clip.
//   eSubjectInside / eClipInside / eNoIntersection: no fragments; the intersection is the
//   subject, the clip polygon, or nothing.
//   eCrossing: the fragments are the pieces of the subject's outline inside the clip, in
//   order along the subject, with their entry and exit edges. The intersection polygon is
//   rebuilt by taking, for every fragment k in order, its vertices followed by the clip
//   vertices e + 1, ..., s (walking forward modulo the clip's vertex count from
//   e = pairs[k].second until s = pairs[(k + 1) % count].first is reached; nothing when
//   e == s). That polygon's shoelace area is the intersection area exactly (to rounding),
//   also for non-convex subjects whose intersection has several components.
//   Where the subject leaves the clip and comes back on a way that this forward walk cannot
//   reproduce (it went round behind the clip, so the walk would add the whole clip once
//   more), the pieces on both sides are kept in one fragment, joined by the points along
//   the clip outline between them. Such a fragment therefore holds clip-outline points
//   besides subject points; ordinary crossings give pure subject pieces.
//   Points on the clip outline count as inside; a common part without area (touching at a
//   vertex, a shared edge from outside) is eNoIntersection.
// closedSubject = false: the subject is an open path (no closing edge). The fragments are
//   the pieces of the path inside the clip; a pair index is -1 where a piece starts at the
//   path's first vertex or ends at its last one instead of crossing the outline. The state
//   is eSubjectInside, eNoIntersection or eCrossing (never eClipInside).
//
// Sutherland-Hodgman against the clip's edges, tracking which output edges run along the
// clip outline: O(subject size x clip size).
void kfClipPolygon(const std::vector<kcVector<2>>& subject, bool closedSubject, const kcPolyline& clip,
                   std::vector<std::vector<kcVector<2>>>& fragments, kcClipInfo& info);
