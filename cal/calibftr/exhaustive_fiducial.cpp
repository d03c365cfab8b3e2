// Fiducial labelling of the exhaustive finder's boards: find the fiducial, tie each nearby
// region's grid indices to it through a local homography, label, join the regions the
// patch split apart.
#include "cal/calibftr/exhaustive_fiducial.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "cal/checker/mask.h"
#include "cal/fiducial/fiducial.h"
#include "toolkit/std/timeout.h"

namespace {

// The labeller is registered when the library loads, like the status converter.
const bool kc_LabellerRegistered = (kclft_registerFiducialLabeller(&kf_LabelExhaustiveAtFiducial), true);

constexpr double kc_Pi = 3.14159265358979323846;

using Matrix3 = Eigen::Matrix3d;

// Similarity that takes points to their centroid and unit RMS radius (Hartley's
// normalisation, which keeps the DLT well conditioned).
Matrix3 kf_Normalising(const std::vector<kcVector<2>>& pts) {
  kcVector<2> c(0.0, 0.0);
  for (const kcVector<2>& p : pts) c = c + p;
  c = c * (1.0 / double(pts.size()));
  double r2 = 0.0;
  for (const kcVector<2>& p : pts) r2 += (p - c).lengthSq();
  const double s = r2 > 0.0 ? 1.0 / std::sqrt(r2 / double(pts.size())) : 1.0;
  Matrix3 t;
  t << s, 0.0, -s * c.x(), 0.0, s, -s * c.y(), 0.0, 0.0, 1.0;
  return t;
}

// Least-squares homography g = H(x) by the normalised DLT; false when the points do not
// pin it down.
bool kf_FitHomography(const std::vector<kcVector<2>>& x, const std::vector<kcVector<2>>& g, Matrix3& h) {
  const Matrix3 tx = kf_Normalising(x), tg = kf_Normalising(g);
  Eigen::MatrixXd a(2 * x.size(), 9);
  for (std::size_t k = 0; k < x.size(); ++k) {
    const Eigen::Vector3d u = tx * Eigen::Vector3d(x[k].x(), x[k].y(), 1.0);
    const Eigen::Vector3d v = tg * Eigen::Vector3d(g[k].x(), g[k].y(), 1.0);
    const Eigen::Index r = Eigen::Index(2 * k);
    a.row(r) << u(0), u(1), 1.0, 0.0, 0.0, 0.0, -v(0) * u(0), -v(0) * u(1), -v(0);
    a.row(r + 1) << 0.0, 0.0, 0.0, u(0), u(1), 1.0, -v(1) * u(0), -v(1) * u(1), -v(1);
  }
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeFullV);
  const Eigen::VectorXd n = svd.matrixV().col(8);
  Matrix3 hn;
  hn << n(0), n(1), n(2), n(3), n(4), n(5), n(6), n(7), n(8);
  h = tg.inverse() * hn * tx;
  return std::isfinite(h.sum()) && std::fabs(h.determinant()) > 0.0;
}

bool kf_Map(const Matrix3& h, const kcVector<2>& p, kcVector<2>& out) {
  const Eigen::Vector3d q = h * Eigen::Vector3d(p.x(), p.y(), 1.0);
  if (!(std::fabs(q(2)) > 1e-300)) return false;
  out = kcVector<2>(q(0) / q(2), q(1) / q(2));
  return out.isFinite();
}

Matrix3 kf_Matrix(const kc_ExFiducialAnchor& a) {
  Matrix3 h;
  h << a.gridFromImage[0], a.gridFromImage[1], a.gridFromImage[2], a.gridFromImage[3], a.gridFromImage[4],
      a.gridFromImage[5], a.gridFromImage[6], a.gridFromImage[7], a.gridFromImage[8];
  return h;
}

// The grid axis step (one of (+-1, 0), (0, +-1)) that a grid direction runs along, or
// (0, 0) when it is farther than kcExFidMaxAxisAngleDeg from every axis.
kcPair<long> kf_AxisStep(const kcVector<2>& d) {
  const double len = d.length();
  if (!(len > 0.0)) return {0, 0};
  const double minCos = std::cos(kcExFidMaxAxisAngleDeg * kc_Pi / 180.0);
  if (std::fabs(d.x()) >= minCos * len) return {d.x() > 0.0 ? 1 : -1, 0};
  if (std::fabs(d.y()) >= minCos * len) return {0, d.y() > 0.0 ? 1 : -1};
  return {0, 0};
}

bool kf_NearHalf(double v) { return std::fabs(v - std::floor(v) - 0.5) <= kcExFidCentreTolerance; }

kcVector<2> kf_Position(const kclft_crspPair& p) { return kcVector<2>(p.imageX, p.imageY); }

// The fractional label of a continuous grid position under the anchor.
kcVector<2> kf_ContinuousLabel(const kc_ExFiducialAnchor& a, const kcVector<2>& g) {
  const double di = g.x() - double(a.start.first), dj = g.y() - double(a.start.second);
  return kcVector<2>(double(kcExFidStartLabel) + di * double(a.stepA.first) + dj * double(a.stepA.second),
                     double(kcExFidStartLabel) + di * double(a.stepB.first) + dj * double(a.stepB.second));
}

void kf_Relabel(std::vector<kclft_crspPair>& region, const kc_ExFiducialAnchor& a) {
  for (kclft_crspPair& p : region) {
    const kcPair<long> l = kf_ExFiducialLabel(a, p.gridI, p.gridJ);
    p.plateX = double(l.first);
    p.plateY = double(l.second);
  }
}

// Whether the split-off region `other` (labelled by its own anchor) agrees with the board
// labelled by `board`: its vertices nearest P, carried through the board's homography,
// fall on their own labels.
bool kf_Joins(const kc_ExFiducialAnchor& board, const std::vector<kclft_crspPair>& other,
              const kcVector<2>& point) {
  std::vector<const kclft_crspPair*> near;
  for (const kclft_crspPair& p : other) near.push_back(&p);
  const std::size_t n = std::min(near.size(), kcExFidFitVertices);
  std::partial_sort(near.begin(), near.begin() + std::ptrdiff_t(n), near.end(), [&](auto* a, auto* b) {
    return (kf_Position(*a) - point).lengthSq() < (kf_Position(*b) - point).lengthSq();
  });
  std::size_t compared = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const kclft_crspPair& p = *near[k];
    const kcVector<2> l = kf_ContinuousLabel(board, kf_ExFiducialGridOf(board, kf_Position(p)));
    if (!l.isFinite() || std::fabs(l.x() - p.plateX) > kcExFidJoinTolerance ||
        std::fabs(l.y() - p.plateY) > kcExFidJoinTolerance)
      return false;
    ++compared;
  }
  return compared >= kcExFidMinJoinVertices;
}

// Weights of a joined board: inverse variance over the board's median, as the finder
// gives them per region.
void kf_Reweight(std::vector<kclft_crspPair>& region) {
  if (region.empty()) return;
  std::vector<double> variances;
  variances.reserve(region.size());
  for (const kclft_crspPair& p : region) variances.push_back(0.5 * (p.covXX + p.covYY));
  std::vector<double> sorted = variances;
  std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
  const double median = sorted[sorted.size() / 2];
  for (std::size_t k = 0; k < region.size(); ++k)
    region[k].weight = variances[k] > 0.0 && median > 0.0 ? median / variances[k] : 1.0;
}

// ---- the C side ----

std::vector<std::vector<kclft_crspPair>> kf_ToRegions(const kstd_vector_vector_kclft_crspPair& c) {
  std::vector<std::vector<kclft_crspPair>> regions(std::size_t(c.size));
  for (std::uint64_t r = 0; r < c.size; ++r)
    regions[r].assign(c.data[r].data, c.data[r].data + c.data[r].size);
  return regions;
}

// A pel buffer copy of the C image, in the same image coordinates.
kcPelBuffer<unsigned char> kf_ToPelBuffer(const kimg_image8Const& image) {
  kcPelBuffer<unsigned char> copy(image.width, image.height);
  for (int y = 0; y < image.height; ++y)
    std::memcpy(copy.rowPointer(y), image.data + std::ptrdiff_t(y) * image.rowStride,
                std::size_t(image.width));
  copy.offset(image.offsetX, image.offsetY);
  return copy;
}

// The board mask of the own finder's search: its corners are the region's vertices, linked
// to their grid neighbours (so that the border ring stays out of the hull).
void kf_RegionMask(const std::vector<kclft_crspPair>& region, const kcPelBuffer_const<unsigned char>& image,
                   kcPelBuffer<unsigned char>& mask, long& count) {
  std::vector<kc_Corner> corners(region.size());
  std::map<std::pair<long, long>, std::size_t> at;
  for (std::size_t k = 0; k < region.size(); ++k) {
    corners[k].computed = true;
    corners[k].position = kf_Position(region[k]);
    at[{region[k].gridI, region[k].gridJ}] = k;
  }
  for (std::size_t k = 0; k < region.size(); ++k)
    for (auto [di, dj] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
      auto it = at.find({long(region[k].gridI) + di, long(region[k].gridJ) + dj});
      if (it != at.end()) corners[k].neighbours.push_back(&corners[it->second]);
    }
  kf_CreateCornerMask(corners, mask, count, nullptr, image);
}

struct kc_FoundFiducial {
  bool found = false;
  kc_ExFiducial f;
};

kc_FoundFiducial kf_Find(const kcPelBuffer_const<unsigned char>& image,
                         const kcPelBuffer_const<unsigned char>& mask) {
  kcCalib2VertexFeatureParams params;
  params.uniformLighting(false);
  kcAffineRectangle rectA, rectB;
  kc_FoundFiducial r;
  r.found = kf_FindFiducial(image, mask, params, rectA, rectB, r.f.dirA, r.f.dirB, r.f.point);
  kcAttention::check();
  return r;
}

}  // namespace

kcPair<long> kf_ExFiducialLabel(const kc_ExFiducialAnchor& a, long i, long j) {
  const long di = i - a.start.first, dj = j - a.start.second;
  return {kcExFidStartLabel + di * a.stepA.first + dj * a.stepA.second,
          kcExFidStartLabel + di * a.stepB.first + dj * a.stepB.second};
}

kcVector<2> kf_ExFiducialGridOf(const kc_ExFiducialAnchor& anchor, const kcVector<2>& image) {
  kcVector<2> g(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN());
  kf_Map(kf_Matrix(anchor), image, g);
  return g;
}

bool kf_AnchorAtFiducial(const std::vector<kclft_crspPair>& vertices, const kc_ExFiducial& fiducial,
                         kc_ExFiducialAnchor& anchor) {
  if (vertices.size() < kcExFidMinFitVertices) return false;
  // The vertices nearest P.
  std::vector<const kclft_crspPair*> near;
  near.reserve(vertices.size());
  for (const kclft_crspPair& p : vertices) near.push_back(&p);
  const std::size_t n = std::min(near.size(), kcExFidFitVertices);
  std::partial_sort(near.begin(), near.begin() + std::ptrdiff_t(n), near.end(), [&](auto* a, auto* b) {
    return (kf_Position(*a) - fiducial.point).lengthSq() < (kf_Position(*b) - fiducial.point).lengthSq();
  });
  near.resize(n);
  std::vector<kcVector<2>> x, g;
  long minI = near[0]->gridI, maxI = minI, minJ = near[0]->gridJ, maxJ = minJ;
  for (const kclft_crspPair* p : near) {
    x.push_back(kf_Position(*p));
    g.emplace_back(double(p->gridI), double(p->gridJ));
    minI = std::min<long>(minI, p->gridI);
    maxI = std::max<long>(maxI, p->gridI);
    minJ = std::min<long>(minJ, p->gridJ);
    maxJ = std::max<long>(maxJ, p->gridJ);
  }
  if (maxI - minI < 2 || maxJ - minJ < 2) return false;

  Matrix3 h;
  if (!kf_FitHomography(x, g, h)) return false;
  double sse = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    kcVector<2> m;
    if (!kf_Map(h, x[k], m)) return false;
    sse += (m - g[k]).lengthSq();
  }
  if (std::sqrt(sse / double(n)) > kcExFidMaxFitResidual) return false;

  // P at a tile centre, not too far from the region.
  kcVector<2> gp, ga, gb;
  if (!kf_Map(h, fiducial.point, gp)) return false;
  double reach = std::numeric_limits<double>::infinity();
  for (const kcVector<2>& q : g) reach = std::min(reach, (q - gp).length());
  if (reach > kcExFidMaxReach || !kf_NearHalf(gp.x()) || !kf_NearHalf(gp.y())) return false;

  // The bar directions in the grid: one pixel along each from P.
  if (!kf_Map(h, fiducial.point + fiducial.dirA, ga) || !kf_Map(h, fiducial.point + fiducial.dirB, gb))
    return false;
  const kcPair<long> sa = kf_AxisStep(ga - gp), sb = kf_AxisStep(gb - gp);
  if ((sa.first == 0 && sa.second == 0) || (sb.first == 0 && sb.second == 0)) return false;
  if ((sa.first != 0) == (sb.first != 0)) return false;  // both along the same grid axis

  // The start vertex, 1.5 tiles from P along both bars.
  const kcVector<2> s =
      gp + kcVector<2>(1.5 * double(sa.first + sb.first), 1.5 * double(sa.second + sb.second));
  anchor.start = {std::lround(s.x()), std::lround(s.y())};
  anchor.stepA = sa;
  anchor.stepB = sb;
  anchor.gridOfPoint = gp;
  anchor.reach = reach;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) anchor.gridFromImage[std::size_t(3 * r + c)] = h(r, c);
  return true;
}

std::int32_t kf_LabelRegionsAtFiducial(std::vector<std::vector<kclft_crspPair>>& regions,
                                       const kc_ExFiducial& fiducial) {
  std::vector<kc_ExFiducialAnchor> anchors(regions.size());
  std::vector<bool> anchored(regions.size(), false);
  std::int32_t board = -1;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    anchored[r] = kf_AnchorAtFiducial(regions[r], fiducial, anchors[r]);
    if (anchored[r] && (board < 0 || regions[r].size() > regions[std::size_t(board)].size()))
      board = std::int32_t(r);
  }
  if (board < 0) return -1;
  std::vector<kclft_crspPair>& target = regions[std::size_t(board)];
  kf_Relabel(target, anchors[std::size_t(board)]);
  // Regions the patch split off the board.
  bool joined = false;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    if (!anchored[r] || std::int32_t(r) == board) continue;
    std::vector<kclft_crspPair> labelled = regions[r];
    kf_Relabel(labelled, anchors[r]);
    if (!kf_Joins(anchors[std::size_t(board)], labelled, fiducial.point)) continue;
    target.insert(target.end(), labelled.begin(), labelled.end());
    regions[r].clear();
    joined = true;
  }
  if (joined) kf_Reweight(target);
  for (kclft_crspPair& p : target) p.region = board;
  std::sort(target.begin(), target.end(), [](const kclft_crspPair& a, const kclft_crspPair& b) {
    if (a.plateY != b.plateY) return a.plateY < b.plateY;
    return a.plateX < b.plateX;
  });
  return board;
}

std::int32_t kf_LabelExhaustiveAtFiducial(const kimg_image8Const* image,
                                          const kclft_calibrationCheckerFinderParams* /*params*/,
                                          kstd_vector_vector_kclft_crspPair* cRegions) {
  (void)kc_LabellerRegistered;
  if (image == nullptr || image->data == nullptr || cRegions == nullptr || cRegions->size == 0) return -1;
  std::vector<std::vector<kclft_crspPair>> regions = kf_ToRegions(*cRegions);
  const kcPelBuffer<unsigned char> pels = kf_ToPelBuffer(*image);

  std::int32_t board = -1;
  auto tryFiducial = [&](const kc_FoundFiducial& found) {
    if (found.found) board = kf_LabelRegionsAtFiducial(regions, found.f);
    return board >= 0;
  };
  // The whole image, then the hull of each large board, then that hull flattened.
  if (!tryFiducial(kf_Find(pels, kcPelBuffer<unsigned char>()))) {
    std::vector<std::size_t> order(regions.size());
    for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return regions[a].size() > regions[b].size(); });
    for (std::size_t k = 0; k < order.size() && k < kcExFidMaskedRegions && board < 0; ++k) {
      kcPelBuffer<unsigned char> mask;
      long count = 0;
      kf_RegionMask(regions[order[k]], pels, mask, count);
      if (count < 1) continue;
      if (tryFiducial(kf_Find(pels, mask))) break;
      const kcPelBuffer<unsigned char> flat =
          kf_FlattenBackground(pels, mask, kf_MedianKernelSize(mask.window(), count, nullptr), nullptr);
      kcAttention::check();
      tryFiducial(kf_Find(flat, mask));
    }
  }
  if (board < 0) return -1;

  // Back into the C vectors: the labels, and the joined regions emptied.
  for (std::size_t r = 0; r < regions.size(); ++r) {
    kstd_vector_kclft_crspPair& v = cRegions->data[r];
    kstd_vector_kclft_crspPair_clear(&v);
    for (const kclft_crspPair& p : regions[r])
      if (kstd_vector_kclft_crspPair_pushBack(&v, &p) != kstd_ok) return -1;
  }
  return board;
}
