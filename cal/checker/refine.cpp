// Corner refinement: every side of every checker is measured with a row of calipers and
// fitted with a line; the line goes to the two corners at the side's ends, which become
// neighbours. Each corner's position is then the least-squares intersection of its lines.
#include "cal/checker/refine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "cal/checker/mesh.h"
#include "toolkit/std/linefit.h"
#include "toolkit/std/nmmatrix.h"
#include "toolkit/std/timeout.h"

namespace {

double normAngle(const kcVector<2>& v) { return kcRadian(v.angle()).norm().toDouble(); }

const kc_Checker& nbr(const kc_Checker& x, int i) { return *x.nbrs[static_cast<std::size_t>(i)]; }

// A quad borrowed from elsewhere, moved onto x: x's neighbours must all find a point, and
// take its place; the result must still go round x.
std::vector<kcVector<2>> fitQuad(const kc_Checker& x, std::vector<kcVector<2>> quad) {
  const std::vector<int> slot = kf_MatchNeighboursToQuad(x, quad);
  int matched = 0;
  for (std::size_t j = 0; j < quad.size(); ++j) {
    if (slot[j] < 0) continue;
    quad[j] = nbr(x, slot[j]).centerOfMass;
    ++matched;
  }
  if (matched < x.nNbrs || !kf_QuadSurrounds(quad, x.centerOfMass)) return {};
  return quad;
}

std::vector<kcVector<2>> translated(std::vector<kcVector<2>> quad, const kcVector<2>& by) {
  for (kcVector<2>& p : quad) p += by;
  return quad;
}

}  // namespace

double kf_OffsetSimilarity(const kcVector<2>& a, const kcVector<2>& b) {
  const double la2 = a.lengthSq(), lb2 = b.lengthSq();
  if (la2 <= kcRefineZeroOffset) return lb2 <= kcRefineZeroOffset ? 1.0 : 0.0;
  if (lb2 <= kcRefineZeroOffset) return 0.0;
  const double la = std::sqrt(la2), lb = std::sqrt(lb2);
  return a.dot(b) / (la * lb) * (std::min(la, lb) / std::max(la, lb));
}

std::vector<std::pair<int, int>> kf_MatchOffsets(const std::vector<kcVector<2>>& a,
                                                 const std::vector<kcVector<2>>& b) {
  const std::size_t rows = a.size(), cols = b.size();
  std::vector<double> s(rows * cols);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) s[i * cols + j] = kf_OffsetSimilarity(a[i], b[j]);
  std::vector<std::pair<int, int>> out;
  for (;;) {
    std::size_t best = s.size();
    for (std::size_t k = 0; k < s.size(); ++k)
      if (best == s.size() || s[k] > s[best]) best = k;
    if (best == s.size() || !(s[best] >= kcRefineMinSimilarity)) break;
    const std::size_t bi = best / cols, bj = best % cols;
    out.emplace_back(static_cast<int>(bi), static_cast<int>(bj));
    for (std::size_t j = 0; j < cols; ++j) s[bi * cols + j] = -1.0;
    for (std::size_t i = 0; i < rows; ++i) s[i * cols + bj] = -1.0;
  }
  return out;
}

std::vector<int> kf_MatchNeighboursToQuad(const kc_Checker& x, const std::vector<kcVector<2>>& quad) {
  std::vector<kcVector<2>> a, b;
  a.reserve(static_cast<std::size_t>(x.nNbrs));
  for (int i = 0; i < x.nNbrs; ++i) a.push_back(nbr(x, i).centerOfMass - x.centerOfMass);
  b.reserve(quad.size());
  for (const kcVector<2>& q : quad) b.push_back(q - x.centerOfMass);
  std::vector<int> slot(quad.size(), -1);
  for (const auto& [i, j] : kf_MatchOffsets(a, b)) slot[static_cast<std::size_t>(j)] = i;
  return slot;
}

bool kf_QuadSurrounds(const std::vector<kcVector<2>>& quad, const kcVector<2>& centre) {
  if (quad.size() < 2) return true;
  for (const kcVector<2>& p : quad)
    if (p == centre) return false;
  const double a0 = (quad[0] - centre).angle();
  double previous = -1.0;
  for (const kcVector<2>& p : quad) {
    const double rel = kcRadian((p - centre).angle() - a0).norm().toDouble();
    if (!(rel > previous)) return false;
    previous = rel;
  }
  return true;
}

std::vector<kcVector<2>> kf_ReflectedQuad(const kc_Checker& x) {
  const kcVector<2>& com = x.centerOfMass;
  std::vector<kcVector<2>> pts;
  pts.reserve(8);
  for (int i = 0; i < x.nNbrs; ++i) pts.push_back(nbr(x, i).centerOfMass);
  const std::size_t n = pts.size();
  for (std::size_t i = 0; i < n; ++i) {
    bool opposite = false;
    for (std::size_t r = 0; r < n && !opposite; ++r) opposite = kf_CollinearSteps(pts[i], com, pts[r]);
    if (!opposite) pts.push_back(com + (com - pts[i]));
  }
  if (pts.size() == 4)
    std::stable_sort(pts.begin(), pts.end(), [&](const kcVector<2>& p, const kcVector<2>& q) {
      return normAngle(p - com) < normAngle(q - com);
    });
  return pts;
}

std::vector<kcVector<2>> kf_EstimateQuad(const kc_Checker& x) {
  const int n = x.nNbrs;
  const kcVector<2>& com = x.centerOfMass;
  std::vector<kcVector<2>> quad;
  // Every quad returned surrounds com: points in angular order do, unless two of them lie in
  // one direction from it or one on it (blobs of a degenerate image); such a checker gets no
  // quad and is skipped, as one whose quad cannot be estimated.
  if (n == 4) {
    for (int i = 0; i < 4; ++i) quad.push_back(nbr(x, i).centerOfMass);
    if (!kf_QuadSurrounds(quad, com)) quad.clear();
    return quad;
  }
  if (n < 1 || n > 4) return quad;

  // Borrowed: a neighbour with all four neighbours knows the local grid; its quad, moved
  // onto this checker, predicts where this one's neighbours are (or would be).
  for (int i = 0; i < n; ++i) {
    const kc_Checker& y = nbr(x, i);
    if (y.nNbrs != 4) continue;
    std::vector<kcVector<2>> yq;
    for (int k = 0; k < 4; ++k) yq.push_back(nbr(y, k).centerOfMass);
    if (!kf_QuadSurrounds(yq, y.centerOfMass)) continue;
    quad = fitQuad(x, translated(std::move(yq), com - y.centerOfMass));
    if (quad.size() == 4) return quad;
  }

  // Reflected: a neighbour without a partner opposite predicts one there.
  if (n >= 2) {
    quad = kf_ReflectedQuad(x);
    if (quad.size() == 4 && kf_QuadSurrounds(quad, com)) return quad;
  }

  // A neighbour's reflected quad, from the best-connected neighbour that has one.
  std::vector<const kc_Checker*> order;
  for (int i = 0; i < n; ++i) order.push_back(&nbr(x, i));
  std::stable_sort(order.begin(), order.end(),
                   [](const kc_Checker* p, const kc_Checker* q) { return p->nNbrs > q->nNbrs; });
  for (const kc_Checker* y : order) {
    std::vector<kcVector<2>> yq = kf_ReflectedQuad(*y);
    if (yq.size() != 4 || !kf_QuadSurrounds(yq, y->centerOfMass)) continue;
    return fitQuad(x, translated(std::move(yq), com - y->centerOfMass));
  }
  return {};
}

bool kf_SideCaliperSamples(const kcAffineRectangle& window, const kcXform<2>& imageFromClient, bool singleRow,
                           int& nx, int& ny) {
  const kcVector<2> po = imageFromClient.mapPoint(window.cornerPo());
  // Truncated, but a length that is whole up to rounding (a turned window) keeps its value.
  const double xLen = (imageFromClient.mapPoint(window.cornerPx()) - po).length() * (1.0 + 1e-11);
  // Not finite, too short for an edge, or longer than any image: no caliper.
  if (!(xLen >= kcRefineMinCaliperLength) || xLen > double(kcPelMaxSide)) return false;
  nx = std::max(static_cast<int>(xLen), kcRefineMinCaliperSamples);
  if (singleRow) {
    ny = 1;
  } else {
    const double yLen = (imageFromClient.mapPoint(window.cornerPy()) - po).length();
    if (!(yLen <= double(kcPelMaxSide))) return false;
    ny = std::max(1, static_cast<int>(std::ceil(yLen * (1.0 - 1e-11))));
  }
  return true;
}

void kf_MeasureSide(const kcPelBuffer_const<unsigned char>& image, const kcVector<2>& centre,
                    const kcVector<2>& halfSide, double searchLength, bool singleRow,
                    const kcCaliperRunParams& runParams, kcCaliperResultSet& resultSet,
                    std::vector<kcVector<2>>& points) {
  points.clear();
  if (!(searchLength > 0.0) || halfSide.length() == 0.0) return;
  const kcVector<2> step = halfSide * (kcRefineCaliperSpread / kcRefineCalipersPerSide);
  const kcRadian across(halfSide.angle() + std::numbers::pi / 2);
  // One step before the first caliper: the loop steps before each run, so the calipers sit
  // symmetrically about the centre.
  kcVector<2> at = centre - step * ((kcRefineCalipersPerSide + 1) * 0.5);
  const double width = singleRow ? 1.0 : step.length();
  kcAffineRectangle window(at, searchLength, width, across, kcRadian(0.0));
  int nx = 0, ny = 0;
  if (!kf_SideCaliperSamples(window, image.imageFromClientXform(), singleRow, nx, ny)) return;
  kcAffineSamplingParams sampling(window, nx, ny, keSamplingInterpolation::eCellMean);
  for (int k = 0; k < kcRefineCalipersPerSide; ++k) {
    at += step;
    window.center(at);
    sampling.window(window);
    // A caliper off the image measures nothing at this position.
    if (kf_CaliperMeasure(image, sampling, runParams, resultSet) != keCaliperOutcome::eMeasured) continue;
    // The strongest edge across the side is the side; weaker ones are noise or the
    // neighbouring tiles' far sides.
    double bestContrast = -1.0, bestPosition = 0.0;
    bool found = false;
    for (const kcCaliperResult& r : resultSet.results()) {
      if (r.edges().empty()) continue;
      const kcCaliperEdge& e = r.edges().front();
      if (std::fabs(e.contrast()) > bestContrast) {
        bestContrast = std::fabs(e.contrast());
        bestPosition = e.position();
        found = true;
      }
    }
    if (found) points.push_back(resultSet.point(bestPosition));
  }
}

namespace {

// Fits the line of one tile side from its caliper points; the caliper parameters, result
// set and buffers are built once per stage.
class SideFitter {
 public:
  explicit SideFitter(const kcPelBuffer_const<unsigned char>& image)
      : image_(image), runParams_(kcRefineCaliperSmoothing, keEdgePolarity::eEither) {
    runParams_.maxNumResults(kcRefineCaliperMaxResults);
    runParams_.contrastThreshold(kcRefineCaliperContrast);
    points_.reserve(kcRefineCalipersPerSide);
    fitter_.reserve(kcRefineCalipersPerSide);
  }

  // The side of the checker centred at com between the diagonal neighbours' centres qa and
  // qb: false when it is not measured or its points do not lie on a line.
  bool fit(const kcVector<2>& qa, const kcVector<2>& qb, const kcVector<2>& com, kcFLine& line) {
    const kcVector<2> beside = (qa + qb) * 0.5;  // centre of the other colour's tile
    const kcVector<2> halfSide = (qa - qb) * 0.5;
    const kcVector<2> onSide = (beside + com) * 0.5;
    const double searchLength = kcRefineSearchFraction * (beside - com).length();
    if (searchLength == 0.0) return false;
    kf_MeasureSide(image_, onSide, halfSide, searchLength, true, runParams_, resultSet_, points_);
    if (points_.size() < kcRefineMinSidePoints) return false;
    fitter_.clear();
    for (const kcVector<2>& p : points_) fitter_.addPoint(p);
    double rms = 0.0;
    return fitter_.fitAndError(line, rms) && rms <= kcRefineMaxSideRms;
  }

 private:
  const kcPelBuffer_const<unsigned char>& image_;
  kcCaliperRunParams runParams_;
  kcCaliperResultSet resultSet_;
  std::vector<kcVector<2>> points_;
  kcLSLineFitter fitter_;
};

// The corners at the ends of a checker's sides: end k is the corner the checker shares
// with the neighbour at quad point k. Without needBothCheckers a missing end is a corner
// at the board's edge, created on first use and shared by the two sides that end there.
class SideEnds {
 public:
  SideEnds(kc_Checker& x, const std::vector<kcVector<2>>& quad, bool needBoth,
           std::vector<kc_Corner>& corners)
      : x_(x), needBoth_(needBoth), corners_(corners) {
    if (x.nNbrs == 4) {
      for (int k = 0; k < 4; ++k) slot_[k] = x.nbrs[static_cast<std::size_t>(k)];
    } else {
      const std::vector<int> match = kf_MatchNeighboursToQuad(x, quad);
      for (int k = 0; k < 4; ++k)
        if (match[static_cast<std::size_t>(k)] >= 0)
          slot_[k] = x.nbrs[static_cast<std::size_t>(match[static_cast<std::size_t>(k)])];
    }
  }

  kc_Corner* corner(int k) {
    kc_Corner* c = slot_[k] != nullptr ? x_.sharedCorner(slot_[k]) : nullptr;
    if (c != nullptr || needBoth_) return c;
    if (border_[k] == nullptr) {
      kstd_assert_(corners_.size() < corners_.capacity());  // pointers into the vector must stay valid
      corners_.emplace_back(&x_, nullptr);
      border_[k] = &corners_.back();
      x_.addCorner(border_[k]);
    }
    return border_[k];
  }

 private:
  kc_Checker& x_;
  bool needBoth_;
  std::vector<kc_Corner>& corners_;
  kc_Checker* slot_[4] = {nullptr, nullptr, nullptr, nullptr};  // the neighbour at quad point k
  kc_Corner* border_[4] = {nullptr, nullptr, nullptr, nullptr};
};

// The side's line goes to both end corners (side start first), which become neighbours.
void attachSide(const kc_Checker& x, const kcFLine& line, kc_Corner* ca, kc_Corner* cb) {
  if (ca != nullptr) ca->addLine(line, ca->checkers[0] == &x, true);
  if (cb != nullptr) cb->addLine(line, cb->checkers[0] == &x, false);
  if (ca != nullptr && cb != nullptr) {
    ca->neighbours.push_back(cb);
    cb->neighbours.push_back(ca);
  }
}

}  // namespace

void kf_RefineCorners(const kcPelBuffer_const<unsigned char>& image,
                      const kcCalib2VertexFeatureParams& params, std::vector<kc_Checker>& checkers,
                      std::vector<kc_Corner>& corners, kcDiagObject* /*diag*/) {
  SideFitter sides(image);
  const kcRect imageRect(kcVector<2>(image.offsetX(), image.offsetY()),
                         kcVector<2>(image.width(), image.height()));
  const kcXform<2> imageFromClient = image.imageFromClientXform();
  const bool needBoth = params.needBothCheckers();

  for (std::size_t ci = 0; ci < checkers.size(); ++ci) {
    if (ci % kcRefinePollEvery == 0) kcAttention::check();
    kc_Checker& x = checkers[ci];
    if (x.rejected) continue;
    const int n = x.nNbrs;
    kstd_assert_(n >= 0 && n <= 5);
    if (n == 0 || n == 5) continue;

    const std::vector<kcVector<2>> quad = kf_EstimateQuad(x);
    if (quad.empty()) continue;
    kstd_assert_(quad.size() == 4 && kf_QuadSurrounds(quad, x.centerOfMass));
    SideEnds ends(x, quad, needBoth, corners);
    bool inImage[4];
    for (int k = 0; k < 4; ++k)
      inImage[k] = imageRect.contains(imageFromClient.mapPoint(quad[static_cast<std::size_t>(k)]));

    for (int k = 0; k < 4; ++k) {
      const int k1 = (k + 1) % 4;
      // A side whose far tile centre is off the image runs into the image border.
      if (!inImage[k] || !inImage[k1]) continue;
      kcFLine line;
      if (!sides.fit(quad[static_cast<std::size_t>(k)], quad[static_cast<std::size_t>(k1)], x.centerOfMass,
                     line))
        continue;
      kc_Corner* ca = ends.corner(k);
      kc_Corner* cb = ends.corner(k1);
      kstd_assert_(needBoth || (ca != nullptr && cb != nullptr));
      attachSide(x, line, ca, cb);
    }
  }
}

namespace {

// Whether the corner's lines fix a point: 3 or 4 lines do; two lines only as two sides of
// one checker (a board-edge vertex) that really cross.
bool linesFixCorner(const kc_Corner& c, bool needBoth) {
  const std::size_t n = c.lines.size();
  if (n < 2 || n > 4) return false;
  if (n > 2) return true;
  if (needBoth || c.fromFirstChecker[0] != c.fromFirstChecker[1]) return false;
  const double cross = c.lines[0].direction().cross(c.lines[1].direction());
  return std::fabs(cross) >= kcRefineMinTwoLineCross;
}

}  // namespace

void kf_ComputeCornerPositions(const kcCalib2VertexFeatureParams& params, std::vector<kc_Corner>& corners,
                               kcGraphicList& /*graphics*/) {
  const bool needBoth = params.needBothCheckers();
  for (kc_Corner& c : corners) {
    if (!linesFixCorner(c, needBoth)) continue;
    const std::size_t n = c.lines.size();
    try {
      // Homogeneous least squares: row k is line k in the form cos(a) y - sin(a) x - d = 0
      // applied to (y, -x, 1); the null direction (a, b, c) of the rows is the corner
      // (-b / c, a / c).
      const int rows = static_cast<int>(n);
      kcNMMatrix m(rows, 3);
      for (int k = 0; k < rows; ++k) {
        const kcFLine& l = c.lines[static_cast<std::size_t>(k)];
        m(k, 0) = l.cosAngle();
        m(k, 1) = l.sinAngle();
        m(k, 2) = -l.distance();
      }
      const std::vector<double> v = m.decompose().smallestRightSingularVector();
      // c == 0 is a point at infinity: parallel lines meet nowhere. The decomposition leaves
      // rounding noise in place of the zero (v is a unit vector, so a c of 1e-17 puts the
      // corner 1e17 px away), so a c that small counts as zero too: no real corner lies
      // more than 1e12 px from the origin.
      if (!(std::fabs(v[2]) > kcRefineInfiniteCornerScale)) continue;
      const kcVector<2> pos(-v[1] / v[2], v[0] / v[2]);
      if (!pos.isFinite()) continue;
      const std::vector<double> r = m * std::vector<double>{pos.y(), -pos.x(), 1.0};
      double ss = 0.0;
      for (double e : r) ss += e * e;
      c.position = pos;
      c.computed = true;
      c.precision = std::sqrt(std::max(ss, 0.0) / double(rows));
    } catch (const kcTimeout::Expired&) {
      throw;
    } catch (const kcAttention::Aborted&) {
      throw;
    } catch (const kcException&) {
      // This corner's lines could not be solved; it stays without a position.
    }
  }
}
