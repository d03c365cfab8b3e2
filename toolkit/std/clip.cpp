#include "toolkit/std/clip.h"

#include <cmath>
#include <numbers>

#include "toolkit/std/exception.h"

namespace {

// One clip edge as a half-plane: side(p) >= 0 inside (the interior of a positively
// oriented polygon lies to the left of its edges in a y-up frame).
struct kc_ClipEdge {
  kcVector<2> a;     // start vertex
  kcVector<2> dir;   // end - start
  kcVector<2> unit;  // dir / |dir|; null for a zero-length edge
  double length = 0.0;
  double side(const kcVector<2>& p) const { return dir.cross(p - a); }
};

std::vector<kc_ClipEdge> kf_ClipEdges(const kcPolyline& clip) {
  kstd_assert_(clip.isClosed());
  const std::vector<kcVector<2>>& v = clip.vertices();
  std::size_t n = v.size();
  kstd_assert_(n >= 3);
  for (const kcVector<2>& p : v) kstd_assert_(p.isFinite());
  kstd_assert_(clip.isPositivelyOriented());
  std::vector<kc_ClipEdge> e(n);
  for (std::size_t i = 0; i < n; ++i) {
    e[i].a = v[i];
    e[i].dir = v[(i + 1) % n] - v[i];
    e[i].length = e[i].dir.length();
    e[i].unit = e[i].dir.unit();
  }
  // Convexity: no turn to the right beyond rounding, and one turn around in total (an
  // outline with only left turns could still wind twice, like a pentagram). Zero-length
  // edges have no direction and are passed over.
  std::vector<kcVector<2>> dirs;
  for (const kc_ClipEdge& c : e)
    if (c.length > 0.0) dirs.push_back(c.unit);
  kstd_assert_(dirs.size() >= 3);
  double turning = 0.0;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const kcVector<2>& u = dirs[i];
    const kcVector<2>& w = dirs[(i + 1) % dirs.size()];
    double cr = u.cross(w);
    kstd_assert_(cr >= -1e-9);
    turning += std::atan2(cr, u.dot(w));
  }
  kstd_assert_(std::fabs(turning - 2.0 * std::numbers::pi) < 1e-6);
  return e;
}

// A vertex of the clipped outline and the kind of the edge that leaves it: -1 for a piece
// of a subject edge, i >= 0 for a piece of clip edge i.
struct kc_ClipPoint {
  kcVector<2> p;
  int edge = -1;
};

// Sutherland-Hodgman for a closed subject. Every stage keeps the points inside one
// half-plane and joins the pieces by edges along its line. The result, read as a closed
// outline, has the winding number of the subject inside the clip and 0 outside, so its
// shoelace area is the intersection area even where the joins overlap or double back.
std::vector<kc_ClipPoint> kf_SutherlandHodgman(const std::vector<kcVector<2>>& subject,
                                               const std::vector<kc_ClipEdge>& edges) {
  std::vector<kc_ClipPoint> cur, out;
  cur.reserve(subject.size());
  for (const kcVector<2>& p : subject) cur.push_back({p, -1});
  for (std::size_t i = 0; i < edges.size() && !cur.empty(); ++i) {
    const kc_ClipEdge& e = edges[i];
    if (e.length == 0.0) continue;
    int label = static_cast<int>(i);
    out.clear();
    std::size_t n = cur.size();
    for (std::size_t j = 0; j < n; ++j) {
      const kc_ClipPoint& P = cur[j];
      const kc_ClipPoint& Q = cur[(j + 1) % n];
      double dp = e.side(P.p), dq = e.side(Q.p);
      if (dp >= 0.0) {
        if (dq >= 0.0) {
          out.push_back(P);
        } else if (dp == 0.0) {
          out.push_back({P.p, label});  // leaves along the clip line at once
        } else {
          out.push_back(P);
          out.push_back({P.p + (Q.p - P.p) * (dp / (dp - dq)), label});
        }
      } else if (dq > 0.0) {
        // Comes back in: the piece of the subject edge from the crossing on.
        out.push_back({P.p + (Q.p - P.p) * (dp / (dp - dq)), P.edge});
      }
      // dq == 0 on the way in: Q itself lies on the line and is kept by the next step;
      // the join to it runs along the line.
    }
    cur.swap(out);
  }
  return cur;
}

double kf_ShoelaceArea(const std::vector<kc_ClipPoint>& pts) {
  if (pts.size() < 3) return 0.0;
  kcVector<2> r = pts[0].p;
  double s = 0.0;
  kcVector<2> prev = pts.back().p - r;
  for (const kc_ClipPoint& c : pts) {
    kcVector<2> cur = c.p - r;
    s += prev.cross(cur);
    prev = cur;
  }
  return 0.5 * s;
}

void kf_ClipClosed(const std::vector<kcVector<2>>& subject, const kcPolyline& clip,
                   const std::vector<kc_ClipEdge>& edges, std::vector<std::vector<kcVector<2>>>& fragments,
                   kcClipInfo& info) {
  std::vector<kc_ClipPoint> pts = kf_SutherlandHodgman(subject, edges);
  if (pts.empty()) {
    info.state(kcClipInfo::eNoIntersection);
    return;
  }
  bool alongClip = false, alongSubject = false;
  for (const kc_ClipPoint& q : pts) (q.edge >= 0 ? alongClip : alongSubject) = true;
  if (!alongClip) {
    // Nothing was cut: every subject vertex is inside.
    info.state(kcClipInfo::eSubjectInside);
    return;
  }
  // A common part whose area is lost in rounding is no intersection (touching).
  double area = kf_ShoelaceArea(pts);
  if (!(std::fabs(area) > 1e-12 * clip.area())) {
    info.state(kcClipInfo::eNoIntersection);
    return;
  }
  if (!alongSubject) {
    // The outline is the clip's own: the subject surrounds it.
    info.state(kcClipInfo::eClipInside);
    return;
  }

  // Cut the outline into fragments at the runs of clip edges ("bridges"). The caller joins
  // the exit point x of one fragment (on clip edge e) to the entry point y of the next (on
  // edge s) by walking forward along the clip outline: x, vertex e+1, ..., vertex s, y, or
  // straight from x to y when e == s. Measured along the outline that walk covers
  //   D = t_s(y) - t_e(x)                                          when e == s,
  //   D = (len_e - t_e(x)) + len_(e+1) + ... + len_(s-1) + t_s(y)   otherwise
  // (t = distance from the edge's start). A bridge of the clipped outline covers its own
  // signed distance, the sum of its edges' projections on their clip edges. Both paths
  // have the same ends on the outline, so they differ by whole rounds; where they agree the
  // shoelace sum is unchanged by the cut. Elsewhere (the bridge goes backwards round the
  // clip) the bridge stays inside a fragment.
  const std::size_t n = pts.size();
  const std::size_t m = edges.size();
  double perimeter = 0.0;
  for (const kc_ClipEdge& e : edges) perimeter += e.length;

  struct Bridge {
    std::size_t start;  // index of x, the first point of the bridge
    std::size_t end;    // index of y, the point after its last edge
    int e, s;
    bool cut;
  };
  std::vector<Bridge> bridges;
  // Start scanning just after a subject edge so that no bridge wraps past the scan start.
  std::size_t j0 = 0;
  while (pts[j0].edge >= 0) ++j0;
  j0 = (j0 + 1) % n;
  for (std::size_t k = 0; k < n;) {
    std::size_t j = (j0 + k) % n;
    if (pts[j].edge < 0) {
      ++k;
      continue;
    }
    Bridge b;
    b.start = j;
    b.e = pts[j].edge;
    double walked = 0.0;
    std::size_t last = j;
    while (k < n && pts[(j0 + k) % n].edge >= 0) {
      last = (j0 + k) % n;
      const kc_ClipEdge& ce = edges[pts[last].edge];
      walked += (pts[(last + 1) % n].p - pts[last].p).dot(ce.unit);
      ++k;
    }
    b.end = (last + 1) % n;
    b.s = pts[last].edge;
    const kcVector<2>& x = pts[b.start].p;
    const kcVector<2>& y = pts[b.end].p;
    const kc_ClipEdge& ee = edges[b.e];
    const kc_ClipEdge& es = edges[b.s];
    double tx = (x - ee.a).dot(ee.unit), ty = (y - es.a).dot(es.unit);
    double walk;
    if (b.e == b.s) {
      walk = ty - tx;
    } else {
      walk = ee.length - tx + ty;
      for (std::size_t i = (b.e + 1) % m; i != static_cast<std::size_t>(b.s); i = (i + 1) % m)
        walk += edges[i].length;
    }
    b.cut = std::fabs(walk - walked) < 0.5 * perimeter;
    bridges.push_back(b);
  }

  std::size_t firstCut = bridges.size();
  for (std::size_t i = 0; i < bridges.size(); ++i)
    if (bridges[i].cut) {
      firstCut = i;
      break;
    }
  if (firstCut == bridges.size()) {
    // No bridge can be replaced by the forward walk: one fragment holds the whole outline,
    // from the entry point y of a bridge round to the start of that bridge's last edge.
    // Entering and leaving on the same edge, the caller closes it along that edge.
    const Bridge& b = bridges[0];
    std::vector<kcVector<2>> f;
    f.reserve(n);
    for (std::size_t k = 0; k < n; ++k) f.push_back(pts[(b.end + k) % n].p);
    fragments.push_back(std::move(f));
    info.addPair(b.s, b.s);
    info.state(kcClipInfo::eCrossing);
    return;
  }
  // Fragments run from the entry point of one cut bridge to the exit point of the next.
  std::size_t nb = bridges.size();
  for (std::size_t i = 0; i < nb;) {
    const Bridge& from = bridges[(firstCut + i) % nb];
    std::size_t next = i + 1;
    while (!bridges[(firstCut + next) % nb].cut) ++next;
    const Bridge& to = bridges[(firstCut + next) % nb];
    std::vector<kcVector<2>> f;
    for (std::size_t j = from.end;; j = (j + 1) % n) {
      f.push_back(pts[j].p);
      if (j == to.start) break;
    }
    fragments.push_back(std::move(f));
    info.addPair(from.s, to.e);
    i = next;
  }
  info.state(kcClipInfo::eCrossing);
}

// An open path clipped segment by segment (Cyrus-Beck), joining the pieces that meet.
void kf_ClipOpen(const std::vector<kcVector<2>>& path, const std::vector<kc_ClipEdge>& edges,
                 std::vector<std::vector<kcVector<2>>>& fragments, kcClipInfo& info) {
  std::size_t n = path.size();
  if (n == 0) {
    info.state(kcClipInfo::eNoIntersection);
    return;
  }
  if (n == 1) {
    bool in = true;
    for (const kc_ClipEdge& e : edges) in = in && e.side(path[0]) >= 0.0;
    info.state(in ? kcClipInfo::eSubjectInside : kcClipInfo::eNoIntersection);
    return;
  }
  bool whole = true;  // every segment kept entire so far
  bool open = false;  // a fragment is being extended
  int entry = -1;
  std::vector<kcVector<2>> run;
  auto closeRun = [&](int exitEdge) {
    if (run.size() >= 2) {
      fragments.push_back(run);
      info.addPair(entry, exitEdge);
    }
    run.clear();
    open = false;
  };
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const kcVector<2>& P = path[k];
    const kcVector<2>& Q = path[k + 1];
    double t0 = 0.0, t1 = 1.0;
    int enter = -1, leave = -1;
    bool empty = false;
    for (std::size_t i = 0; i < edges.size() && !empty; ++i) {
      const kc_ClipEdge& e = edges[i];
      if (e.length == 0.0) continue;
      double dp = e.side(P), dq = e.side(Q);
      if (dp < 0.0 && dq < 0.0) {
        empty = true;
      } else if (dp < 0.0) {
        double t = dp / (dp - dq);
        if (t > t0) {
          t0 = t;
          enter = static_cast<int>(i);
        }
      } else if (dq < 0.0) {
        double t = dp / (dp - dq);
        if (t < t1) {
          t1 = t;
          leave = static_cast<int>(i);
        }
      }
    }
    if (empty || t0 > t1) {
      whole = false;
      if (open) closeRun(-1);  // cannot happen for a run ending inside; kept for safety
      continue;
    }
    if (t0 > 0.0 || t1 < 1.0) whole = false;
    kcVector<2> a = t0 == 0.0 ? P : P + (Q - P) * t0;
    kcVector<2> b = t1 == 1.0 ? Q : P + (Q - P) * t1;
    if (!(open && t0 == 0.0)) {
      if (open) closeRun(-1);
      entry = enter;  // -1 only at the path's first vertex
      run.push_back(a);
      open = true;
    }
    if (run.back() != b) run.push_back(b);
    if (t1 < 1.0 || leave >= 0) closeRun(leave);
  }
  if (open) closeRun(-1);
  if (whole) {
    fragments.clear();
    info.reset();
    info.state(kcClipInfo::eSubjectInside);
  } else {
    info.state(fragments.empty() ? kcClipInfo::eNoIntersection : kcClipInfo::eCrossing);
  }
}

}  // namespace

void kfClipPolygon(const std::vector<kcVector<2>>& subject, bool closedSubject, const kcPolyline& clip,
                   std::vector<std::vector<kcVector<2>>>& fragments, kcClipInfo& info) {
  fragments.clear();
  info.reset();
  std::vector<kc_ClipEdge> edges = kf_ClipEdges(clip);
  for (const kcVector<2>& p : subject) kstd_assert_(p.isFinite());
  if (closedSubject)
    kf_ClipClosed(subject, clip, edges, fragments, info);
  else
    kf_ClipOpen(subject, edges, fragments, info);
}
