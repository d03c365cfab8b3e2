#include "toolkit/std/clip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>

#include "toolkit/std/exception.h"
#include "toolkit/std/polyline.h"

namespace {

using V = kcVector<2>;
using Poly = std::vector<V>;

double shoelace(const Poly& p) {
  if (p.size() < 3) return 0.0;
  double s = 0.0;
  V prev = p.back();
  for (const V& c : p) {
    s += prev.x() * c.y() - prev.y() * c.x();
    prev = c;
  }
  return 0.5 * s;
}

// The intersection area as a caller rebuilds it from the clip outcome: subject, clip,
// nothing, or the fragments joined by forward walks along the clip outline.
double rebuiltArea(const Poly& subject, const kcPolyline& clip, const std::vector<Poly>& fragments,
                   const kcClipInfo& info) {
  switch (info.state()) {
    case kcClipInfo::eSubjectInside:
      return shoelace(subject);
    case kcClipInfo::eNoIntersection:
      return 0.0;
    case kcClipInfo::eClipInside:
      return shoelace(clip.vertices());
    case kcClipInfo::eCrossing: {
      EXPECT_EQ(fragments.size(), info.numPairs());
      Poly p;
      int n = static_cast<int>(clip.size());
      std::size_t nf = fragments.size();
      for (std::size_t k = 0; k < nf; ++k) {
        p.insert(p.end(), fragments[k].begin(), fragments[k].end());
        int e = info.pair(k).second, s = info.pair((k + 1) % nf).first;
        EXPECT_TRUE(e >= 0 && e < n && s >= 0 && s < n);
        if (!(e >= 0 && e < n && s >= 0 && s < n)) return NAN;
        for (int i = e; i != s;) {
          i = (i + 1) % n;
          p.push_back(clip.vertex(i));
        }
      }
      return shoelace(p);
    }
  }
  ADD_FAILURE() << "state " << info.state();
  return NAN;
}

// An independent reference by Green's theorem: the intersection's outline is the part of
// the subject's outline inside the clip plus the part of the clip's outline inside the
// subject; add up x dy - y dx over both (generic positions only: no shared edges).
bool insideConvex(const Poly& c, const V& p) {
  for (std::size_t i = 0; i < c.size(); ++i)
    if ((c[(i + 1) % c.size()] - c[i]).cross(p - c[i]) < 0) return false;
  return true;
}

bool insideSimple(const Poly& s, const V& p) {  // even-odd ray cast
  bool in = false;
  for (std::size_t i = 0, j = s.size() - 1; i < s.size(); j = i++) {
    const V& a = s[i];
    const V& b = s[j];
    if ((a.y() > p.y()) != (b.y() > p.y()) &&
        p.x() < (b.x() - a.x()) * (p.y() - a.y()) / (b.y() - a.y()) + a.x())
      in = !in;
  }
  return in;
}

double greenArea(const Poly& subject, const Poly& clip) {
  double s = 0.0;
  std::size_t ns = subject.size(), nc = clip.size();
  // Subject edges, each cut to the clip (parametric, against every clip half-plane).
  for (std::size_t i = 0; i < ns; ++i) {
    V a = subject[i], b = subject[(i + 1) % ns];
    double t0 = 0, t1 = 1;
    for (std::size_t k = 0; k < nc; ++k) {
      V c = clip[k], d = clip[(k + 1) % nc] - c;
      double fa = d.cross(a - c), fb = d.cross(b - c);
      if (fa < 0 && fb < 0)
        t0 = 2;
      else if (fa < 0)
        t0 = std::max(t0, fa / (fa - fb));
      else if (fb < 0)
        t1 = std::min(t1, fa / (fa - fb));
    }
    if (t0 < t1) {
      V p = a + (b - a) * t0, q = a + (b - a) * t1;
      s += p.cross(q);
    }
  }
  // Clip edges, split where subject edges cross them; keep the pieces inside the subject.
  for (std::size_t k = 0; k < nc; ++k) {
    V c = clip[k], d = clip[(k + 1) % nc] - c;
    std::vector<double> ts{0.0, 1.0};
    for (std::size_t i = 0; i < ns; ++i) {
      V a = subject[i], e = subject[(i + 1) % ns] - a;
      double den = d.cross(e);
      if (den == 0) continue;
      double t = (a - c).cross(e) / den, u = (a - c).cross(d) / den;
      if (t > 0 && t < 1 && u >= 0 && u <= 1) ts.push_back(t);
    }
    std::sort(ts.begin(), ts.end());
    for (std::size_t j = 0; j + 1 < ts.size(); ++j) {
      V p = c + d * ts[j], q = c + d * ts[j + 1];
      if (insideSimple(subject, (p + q) * 0.5)) s += p.cross(q);
    }
  }
  return 0.5 * s;
}

std::string describe(const Poly& p) {
  std::string s;
  char buf[64];
  for (const V& v : p) {
    std::snprintf(buf, sizeof buf, " (%.17g, %.17g)", v.x(), v.y());
    s += buf;
  }
  return s;
}

// Plain Sutherland-Hodgman area for a convex subject (no joins to worry about).
double convexPairArea(Poly p, const Poly& clip) {
  for (std::size_t k = 0; k < clip.size() && !p.empty(); ++k) {
    V c = clip[k], d = clip[(k + 1) % clip.size()] - c;
    Poly out;
    for (std::size_t i = 0; i < p.size(); ++i) {
      V a = p[i], b = p[(i + 1) % p.size()];
      double fa = d.cross(a - c), fb = d.cross(b - c);
      if (fa >= 0) out.push_back(a);
      if ((fa >= 0) != (fb >= 0)) out.push_back(a + (b - a) * (fa / (fa - fb)));
    }
    p.swap(out);
  }
  return shoelace(p);
}

struct ClipRun {
  std::vector<Poly> fragments;
  kcClipInfo info;
  double area = 0.0;
};

ClipRun runClip(const Poly& subject, const kcPolyline& clip) {
  ClipRun r;
  kfClipPolygon(subject, true, clip, r.fragments, r.info);
  r.area = rebuiltArea(subject, clip, r.fragments, r.info);
  return r;
}

kcPolyline square(double x0, double y0, double x1, double y1) {
  return kcPolyline({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, true);
}

Poly randomConvex(std::mt19937& rng, V c, double r, int n) {
  std::uniform_real_distribution<double> u(-r, r);
  Poly pts;
  for (int i = 0; i < n; ++i) pts.push_back(c + V(u(rng), u(rng)));
  return kfConvexHull(pts);
}

// Star-shaped about c with wildly varying radii: simple, positively oriented (the angular
// gaps stay below pi), and often cut by a clip into several components.
Poly randomStar(std::mt19937& rng, V c, double r, int n) {
  std::uniform_real_distribution<double> jitter(0, 0.9), rad(0.15 * r, 1.6 * r);
  Poly p;
  for (int i = 0; i < n; ++i)
    p.push_back(c + V::polar(rad(rng), (i + jitter(rng)) * 2 * std::numbers::pi / n));
  return p;
}

}  // namespace

TEST(ClipPolygon, ReferenceMatchesRasterisation) {
  // Guards the Green's-theorem reference used below against a plain pixel count.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 3; ++trial) {
    Poly clip = randomConvex(rng, {0, 0}, 1.0, 8);
    Poly subj = randomStar(rng, {0.3, -0.2}, 1.0, 12);
    const int N = 600;
    double lo = -2.0, step = 4.0 / N;
    int count = 0;
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) {
        V p(lo + (i + 0.5) * step, lo + (j + 0.5) * step);
        if (insideConvex(clip, p) && insideSimple(subj, p)) ++count;
      }
    EXPECT_NEAR(greenArea(subj, clip), count * step * step, 0.01) << "trial " << trial;
  }
}

TEST(ClipPolygon, RebuiltAreaIsExactForRandomSubjects) {
  // Convex and star-shaped subjects against random convex clips; the seed is printed with
  // every failure.
  const unsigned seed = 20240611;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> off(-1.5, 1.5);
  int crossings = 0, multi = 0, merged = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    kcPolyline clip(randomConvex(rng, {0, 0}, 1.0, 3 + trial % 10), true);
    Poly subj = trial % 3 == 0 ? randomConvex(rng, {off(rng), off(rng)}, 1.2, 3 + trial % 7)
                               : randomStar(rng, {off(rng), off(rng)}, 1.0, 5 + trial % 20);
    ClipRun r = runClip(subj, clip);
    double ref = greenArea(subj, clip.vertices());
    ASSERT_NEAR(r.area, ref, 1e-9) << "seed " << seed << " trial " << trial << " state " << r.info.state()
                                   << "\nclip " << describe(clip.vertices()) << "\nsubject "
                                   << describe(subj);
    if (r.info.state() == kcClipInfo::eCrossing) {
      ++crossings;
      // Fragments lie in the clip and start and end on the edges their pair names.
      for (std::size_t k = 0; k < r.fragments.size(); ++k) {
        const Poly& f = r.fragments[k];
        ASSERT_GE(f.size(), 2u);
        kcPolyline clipOutline(clip.vertices(), true);
        for (const V& p : f) ASSERT_TRUE(clip.within(p) || clipOutline.distanceToPoint(p) < 1e-12);
        auto onEdge = [&](const V& p, int e) {
          V a = clip.vertex(e), b = clip.vertex((e + 1) % clip.size());
          return (kfNearestPointOnSegment(a, b, p) - p).length() < 1e-9;
        };
        EXPECT_TRUE(onEdge(f.front(), r.info.pair(k).first)) << "trial " << trial;
        EXPECT_TRUE(onEdge(f.back(), r.info.pair(k).second)) << "trial " << trial;
        bool pure = true;
        for (std::size_t i = 1; i + 1 < f.size(); ++i)
          pure = pure && std::find(subj.begin(), subj.end(), f[i]) != subj.end();
        if (!pure) ++merged;
      }
      if (r.fragments.size() > 1) ++multi;
    }
  }
  // The random cases must exercise what they are meant to.
  EXPECT_GT(crossings, 1000);
  EXPECT_GT(multi, 300);
  EXPECT_GT(merged, 10);
}

TEST(ClipPolygon, PixelOutlinesAgainstRectanglesOnTheGrid) {
  // Outlines of pixel blobs (column-convex, so simple; collinear and repeated vertices as a
  // chain code gives them) clipped by rectangles and diamonds on the integer and
  // half-integer grid: shared edges and vertices on clip lines everywhere. The reference
  // is a column sum for rectangles and a sum over the blob's pixels for diamonds.
  const unsigned seed = 31;
  std::mt19937 rng(seed);
  auto overlap = [](double a0, double a1, double b0, double b1) {
    return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
  };
  for (int trial = 0; trial < 2000; ++trial) {
    int w = 1 + trial % 12;
    std::uniform_int_distribution<int> h(0, 10);
    std::vector<int> lo(w), hi(w);
    for (int x = 0; x < w; ++x) {
      do {
        lo[x] = h(rng);
        hi[x] = h(rng) + 1;
      } while (hi[x] <= lo[x] || (x > 0 && std::max(lo[x], lo[x - 1]) >= std::min(hi[x], hi[x - 1])));
    }
    Poly blob;
    for (int x = 0; x < w; ++x) {
      blob.push_back(V(x, lo[x]));
      blob.push_back(V(x + 1, lo[x]));
    }
    for (int x = w - 1; x >= 0; --x) {
      blob.push_back(V(x + 1, hi[x]));
      blob.push_back(V(x, hi[x]));
    }
    std::uniform_int_distribution<int> c(-2, 26);
    double x0 = c(rng) * 0.5, x1 = c(rng) * 0.5, y0 = c(rng) * 0.5, y1 = c(rng) * 0.5;
    if (x1 < x0) std::swap(x0, x1);
    if (y1 < y0) std::swap(y0, y1);
    if (x1 == x0 || y1 == y0) continue;
    kcPolyline clip = square(x0, y0, x1, y1);
    double ref = 0.0;
    if (trial % 2 == 0) {
      for (int x = 0; x < w; ++x) ref += overlap(x, x + 1, x0, x1) * overlap(lo[x], hi[x], y0, y1);
    } else {
      // A diamond: its edges run through grid points and along pixel diagonals.
      double cx = 0.5 * (x0 + x1), cy = 0.5 * (y0 + y1), rr = x1 - x0;
      clip = kcPolyline({{cx, cy - rr}, {cx + rr, cy}, {cx, cy + rr}, {cx - rr, cy}}, true);
      for (int x = 0; x < w; ++x)
        for (int y = lo[x]; y < hi[x]; ++y)
          ref += convexPairArea({V(x, y), V(x + 1, y), V(x + 1, y + 1), V(x, y + 1)}, clip.vertices());
    }
    ClipRun r = runClip(blob, clip);
    ASSERT_NEAR(r.area, ref, 1e-9) << "seed " << seed << " trial " << trial << " state " << r.info.state()
                                   << "\nclip " << describe(clip.vertices()) << "\nsubject "
                                   << describe(blob);
    EXPECT_EQ(r.info.state() == kcClipInfo::eNoIntersection, ref == 0.0) << "trial " << trial;
  }
}

TEST(ClipPolygon, ConvexCrossingGivesPureSubjectPieces) {
  // A square crossing the clip square's right edge: one fragment, the subject's part inside,
  // entering and leaving on clip edge 1 (from (2,0) to (2,2)).
  kcPolyline clip = square(0, 0, 2, 2);
  Poly subj{{1, 0.5}, {3, 0.5}, {3, 1.5}, {1, 1.5}};
  ClipRun r = runClip(subj, clip);
  ASSERT_EQ(r.info.state(), kcClipInfo::eCrossing);
  ASSERT_EQ(r.fragments.size(), 1u);
  EXPECT_EQ(r.fragments[0], (Poly{{2, 1.5}, {1, 1.5}, {1, 0.5}, {2, 0.5}}));
  EXPECT_EQ(r.info.pair(0), std::make_pair(1, 1));
  EXPECT_DOUBLE_EQ(r.area, 1.0);
}

TEST(ClipPolygon, ArmsThatReturnBehindTheClipStayExact) {
  // A U whose two arms reach into the clip square from the left and the right and join
  // below it. Taken as two subject pieces, walking forward from the right arm's exit to
  // the left arm's entry would add the whole clip once more: the pieces are joined.
  kcPolyline clip = square(0, 0, 1, 1);
  Poly u{{-1, -2},  {2, -2},    {2, 0.6},    {0.7, 0.6}, {0.7, 0.4}, {1.5, 0.4},
         {1.5, -1}, {-0.5, -1}, {-0.5, 0.4}, {0.3, 0.4}, {0.3, 0.6}, {-1, 0.6}};
  ASSERT_GT(shoelace(u), 0);
  ClipRun r = runClip(u, clip);
  EXPECT_EQ(r.info.state(), kcClipInfo::eCrossing);
  EXPECT_NEAR(r.area, 0.3 * 0.2 + 0.3 * 0.2, 1e-12);
  // The same U arriving from below: both arms cross the bottom edge; two pure pieces.
  Poly comb{{-1, -2},  {2, -2},   {2, -1},    {0.8, -1},  {0.8, 0.5}, {0.6, 0.5},
            {0.6, -1}, {0.4, -1}, {0.4, 0.5}, {0.2, 0.5}, {0.2, -1},  {-1, -1}};
  ASSERT_GT(shoelace(comb), 0);
  r = runClip(comb, clip);
  EXPECT_EQ(r.info.state(), kcClipInfo::eCrossing);
  EXPECT_EQ(r.fragments.size(), 2u);
  EXPECT_NEAR(r.area, 2 * 0.2 * 0.5, 1e-12);
}

TEST(ClipPolygon, EdgeCases) {
  kcPolyline clip = square(0, 0, 2, 2);
  struct Case {
    const char* name;
    Poly subject;
    int state;
    double area;
  };
  const Case cases[] = {
      {"disjoint", {{3, 3}, {4, 3}, {4, 4}, {3, 4}}, kcClipInfo::eNoIntersection, 0.0},
      {"subject inside", {{0.5, 0.5}, {1.5, 0.5}, {1.5, 1.5}}, kcClipInfo::eSubjectInside, 0.5},
      {"subject equals clip", clip.vertices(), kcClipInfo::eSubjectInside, 4.0},
      {"inside sharing an edge", {{0, 0}, {2, 0}, {2, 1}, {0, 1}}, kcClipInfo::eSubjectInside, 2.0},
      {"inscribed diamond", {{1, 0}, {2, 1}, {1, 2}, {0, 1}}, kcClipInfo::eSubjectInside, 2.0},
      {"clip inside", {{-1, -1}, {3, -1}, {3, 3}, {-1, 3}}, kcClipInfo::eClipInside, 4.0},
      {"outside sharing an edge", {{2, 0}, {3, 0}, {3, 2}, {2, 2}}, kcClipInfo::eNoIntersection, 0.0},
      {"outside sharing part of an edge",
       {{2, 0.5}, {3, 0.5}, {3, 1}, {2, 1}},
       kcClipInfo::eNoIntersection,
       0.0},
      {"touching at a vertex", {{2, 2}, {3, 2}, {3, 3}}, kcClipInfo::eNoIntersection, 0.0},
      {"vertex touching an edge", {{3, 0}, {3, 2}, {2, 1}}, kcClipInfo::eNoIntersection, 0.0},
      {"diagonal through two corners", {{0, 0}, {3, 3}, {-1, 3}}, kcClipInfo::eCrossing, 2.0},
      {"overlapping half, shared lines", {{1, 0}, {3, 0}, {3, 2}, {1, 2}}, kcClipInfo::eCrossing, 2.0},
      {"corner poking in", {{1, 1}, {3, 1}, {3, 3}, {1, 3}}, kcClipInfo::eCrossing, 1.0},
      {"cross through the middle", {{-1, 0.5}, {3, 0.5}, {3, 1.5}, {-1, 1.5}}, kcClipInfo::eCrossing, 2.0},
      {"around with a notch touching",
       {{-1, -1}, {3, -1}, {3, 3}, {1, 3}, {1, 2}, {1, 3}, {-1, 3}},
       kcClipInfo::eClipInside,
       4.0},
      {"empty subject", {}, kcClipInfo::eNoIntersection, 0.0},
  };
  for (const Case& c : cases) {
    ClipRun r = runClip(c.subject, clip);
    EXPECT_EQ(r.info.state(), c.state) << c.name;
    EXPECT_NEAR(r.area, c.area, 1e-12) << c.name;
    if (c.state != kcClipInfo::eCrossing) {
      EXPECT_TRUE(r.fragments.empty()) << c.name;
      EXPECT_EQ(r.info.numPairs(), 0u) << c.name;
    }
  }
}

TEST(ClipPolygon, OpenPathsGivePiecesWithEnds) {
  kcPolyline clip = square(0, 0, 2, 2);
  std::vector<Poly> f;
  kcClipInfo info;
  // Starts inside, leaves through the right edge (1), comes back through the top edge (2)
  // and ends outside through the left edge (3).
  kfClipPolygon({{1, 1}, {3, 1}, {3, 3}, {1.5, 1.5}, {-1, 1.5}}, false, clip, f, info);
  ASSERT_EQ(info.state(), kcClipInfo::eCrossing);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], (Poly{{1, 1}, {2, 1}}));
  EXPECT_EQ(info.pair(0), std::make_pair(-1, 1));
  ASSERT_EQ(f[1].size(), 3u);
  EXPECT_NEAR(f[1][0].x(), 2, 1e-12);
  EXPECT_NEAR(f[1][0].y(), 2, 1e-12);
  EXPECT_EQ(f[1][1], V(1.5, 1.5));
  EXPECT_NEAR(f[1][2].x(), 0, 1e-12);
  EXPECT_NEAR(f[1][2].y(), 1.5, 1e-12);
  // The corner (2, 2) lies on edges 1 and 2; the crossing is found on one of them.
  EXPECT_TRUE(info.pair(1).first == 1 || info.pair(1).first == 2);
  EXPECT_EQ(info.pair(1).second, 3);

  kfClipPolygon({{0.5, 0.5}, {1.5, 0.5}, {1.5, 2}}, false, clip, f, info);
  EXPECT_EQ(info.state(), kcClipInfo::eSubjectInside);
  EXPECT_TRUE(f.empty());
  kfClipPolygon({{3, 0}, {3, 3}, {2, 3}, {2, 2}, {3, 1}}, false, clip, f, info);  // touches (2, 2)
  EXPECT_EQ(info.state(), kcClipInfo::eNoIntersection);
  EXPECT_TRUE(f.empty());
  // The closed reading of the same vertices adds the edge back to the start.
  kfClipPolygon({{0.5, 0.5}, {3, 0.5}, {3, 1.5}}, false, clip, f, info);
  EXPECT_EQ(info.state(), kcClipInfo::eCrossing);
  EXPECT_EQ(f.size(), 1u);
  kfClipPolygon({{0.5, 0.5}, {3, 0.5}, {3, 1.5}}, true, clip, f, info);
  EXPECT_EQ(info.state(), kcClipInfo::eCrossing);
}

TEST(ClipPolygon, ClipPreconditionsAreAsserted) {
  std::vector<Poly> f;
  kcClipInfo info;
  Poly subj{{0, 0}, {1, 0}, {1, 1}};
  kcPolyline open = square(0, 0, 1, 1);
  open.closed(false);
  kcPolyline reversed({{0, 0}, {0, 1}, {1, 1}, {1, 0}}, true);
  kcPolyline notConvex({{0, 0}, {2, 0}, {1, 0.5}, {2, 2}, {0, 2}}, true);
  kcPolyline twice;  // a pentagram: only left turns, but two rounds
  for (int i = 0; i < 5; ++i) twice.addVertex(V::polar(1, i * 4 * std::numbers::pi / 5));
  kcPolyline tooFew({{0, 0}, {1, 0}}, true);
  for (const kcPolyline* bad : {&open, &reversed, &notConvex, &twice, &tooFew})
    EXPECT_THROW(kfClipPolygon(subj, true, *bad, f, info), kcAssertionFailure);
  EXPECT_THROW(kfClipPolygon({{0, 0}, {NAN, 0}, {1, 1}}, true, square(0, 0, 1, 1), f, info),
               kcAssertionFailure);
  // Collinear clip vertices are fine.
  kcPolyline collinear({{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}, true);
  ClipRun r = runClip({{1, -1}, {3, -1}, {3, 1}, {1, 1}}, collinear);
  EXPECT_NEAR(r.area, 1.0, 1e-12);
}
