// Link bookkeeping of checkers and corners.
#include "cal/checker/checker_types.h"

#include <algorithm>

#include "toolkit/std/exception.h"

void kc_Corner::addLine(const kcFLine& line, bool fromFirst, bool start) {
  // At most four lines per corner, and the three parallel vectors stay the same length, so entry k
  // of each one describes the same line.
  kstd_assert_(lines.size() < 4);
  kstd_assert_(lines.size() == fromFirstChecker.size() && lines.size() == sideStart.size());
  lines.push_back(line);
  fromFirstChecker.push_back(fromFirst);
  sideStart.push_back(start);
}

void kc_Checker::setPolygon(const kcPolyline& p) {
  polygon = p;
  polygonBox = p.boundingBox();
  area = p.area();
  const std::vector<kcVector<2>>& v = p.vertices();
  const std::size_t n = v.size();
  // A polygon is convex only when it is closed, has at least three vertices, and every consecutive
  // turn has a non-negative cross product. For the square (0,0),(1,0),(1,1),(0,1), the first turn
  // gives (1,0)×(0,1) = 1, and collinear points give 0 and still pass.
  convex = p.isClosed() && n >= 3;
  for (std::size_t i = 0; i < n && convex; ++i)
    convex = (v[(i + 1) % n] - v[i]).cross(v[(i + 2) % n] - v[(i + 1) % n]) >= 0.0;
}

void kc_Checker::addNeighbour(kc_Checker* b) {
  // Slots fill in order. A fifth link is appended, raising nNbrs to 5, and the checker is
  // rejected; any later link is dropped because nNbrs is no longer kSlots.
  if (nNbrs < kSlots) {
    nbrs[static_cast<std::size_t>(nNbrs++)] = b;
  } else if (nNbrs == kSlots) {
    // A fifth touching tile cannot occur on a checkerboard: keep it, but reject this one.
    nbrs.push_back(b);
    nNbrs = kSlots + 1;
    rejected = true;
  }
}

void kc_Checker::addCorner(kc_Corner* c) {
  if (nCorners < kSlots) {
    corners[static_cast<std::size_t>(nCorners++)] = c;
  } else if (nCorners == kSlots) {
    // The same growth as for neighbours, capped at five corners, but without rejecting the
    // checker.
    corners.push_back(c);
    nCorners = kSlots + 1;
  }
}

void kc_Checker::removeNeighbour(const kc_Checker* b) {
  for (int k = 0; k < nNbrs; ++k) {
    if (nbrs[static_cast<std::size_t>(k)] != b) continue;
    // Shifting the later slots left keeps the filled slots contiguous, then the freed last slot is
    // cleared.
    for (int m = k; m + 1 < nNbrs; ++m)
      nbrs[static_cast<std::size_t>(m)] = nbrs[static_cast<std::size_t>(m + 1)];
    nbrs[static_cast<std::size_t>(--nNbrs)] = nullptr;
    break;
  }
  // Only the first corner whose pair holds b is removed, since a checker shares one corner with
  // each neighbour.
  for (int k = 0; k < nCorners; ++k) {
    if (!corners[static_cast<std::size_t>(k)]->hasChecker(b)) continue;
    for (int m = k; m + 1 < nCorners; ++m)
      corners[static_cast<std::size_t>(m)] = corners[static_cast<std::size_t>(m + 1)];
    corners[static_cast<std::size_t>(--nCorners)] = nullptr;
    break;
  }
}

kc_Corner* kc_Checker::sharedCorner(const kc_Checker* b) const {
  for (int k = 0; k < nCorners; ++k)
    if (corners[static_cast<std::size_t>(k)]->hasChecker(b)) return corners[static_cast<std::size_t>(k)];
  return nullptr;
}

bool kc_Checker::isNeighbour(const kc_Checker* b) const {
  const int m = std::min<int>(nNbrs, static_cast<int>(nbrs.size()));
  for (int k = 0; k < m; ++k)
    if (nbrs[static_cast<std::size_t>(k)] == b) return true;
  return false;
}
