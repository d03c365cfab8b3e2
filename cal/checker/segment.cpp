// Checker segmentation: the light tiles of the board as blobs, each acceptable blob one
// kc_Checker with a grown, convex outline.
//
// Two variants. Under uniform lighting one global threshold separates the tiles; the light
// side is eroded twice so that tiles touching at a vertex come apart. Under uneven lighting
// no threshold fits the whole board, so the tiles are cut out along their edges instead:
// edge pels, a watershed of the distance to them (one region per tile, whatever its
// brightness), and a polarity test that keeps the regions brighter than their surroundings.
#include "cal/checker/segment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cal/fiducial/overlap.h"
#include "toolkit/ip/edge.h"
#include "toolkit/ip/gmorph.h"
#include "toolkit/ip/histostats.h"
#include "toolkit/ip/pelmask.h"
#include "toolkit/ip/pelmath.h"
#include "toolkit/std/timeout.h"
#include "toolkit/thr/wgv.h"
#include "toolkit/wshd/watershed.h"

namespace {

// A fiducial rectangle as a polygon in image coordinates, with its bounding rectangle.
struct FiducialPolygon {
  kcPolyline polygon;
  kcRect box;
};

FiducialPolygon fiducialPolygon(const kcAffineRectangle& clientRect, const kcXform<2>& imageFromClient) {
  FiducialPolygon f;
  kf_RectanglePolygon(clientRect.mapped(imageFromClient), f.polygon);
  f.box = f.polygon.boundingBox();
  return f;
}

// The two fiducial bars as polygons in image coordinates (both degenerate: none).
std::vector<FiducialPolygon> fiducialPolygons(const kcAffineRectangle& fidRect1,
                                              const kcAffineRectangle& fidRect2,
                                              const kcPelBuffer_const<unsigned char>& image) {
  kstd_assert_(fidRect1.degen() == fidRect2.degen());
  if (fidRect1.degen()) return {};
  const kcXform<2> imageFromClient = image.imageFromClientXform();
  return {fiducialPolygon(fidRect1, imageFromClient), fiducialPolygon(fidRect2, imageFromClient)};
}

// Holes that cover a noticeable part of the blob: a ring or a frame, not a tile.
bool hasLargeHoles(const kcBlob& blob) {
  double holes = 0.0;
  for (const kcBlob* h : blob.children()) holes += h->area();
  return holes > 0.0 && holes >= kcCheckerMaxHoleFraction * blob.area();
}

// Whether the outline is mostly part of a fiducial bar.
bool onFiducial(const kcPolyline& outline, const std::vector<FiducialPolygon>& fiducial) {
  const kcRect box = outline.boundingBox();
  bool on = false;
  for (const FiducialPolygon& f : fiducial)
    if (!f.box.intersect(box).degen() &&
        kf_PolygonsOverlap(f.polygon, outline, kcCheckerMaxFiducialOverlap, false))
      on = true;
  return on;
}

// Uneven lighting: a watershed region is a light tile when edges enclose it and it is
// brighter than what lies around it. The polarity goes first: it is the cheaper test, and
// on texture nearly every region is enclosed while two in three are darker.
bool isEnclosedLightRegion(const kcBlob& blob, const kcPelBuffer_const<unsigned char>& image,
                           const kcPelBuffer_const<unsigned char>& tileImage) {
  return kf_BlobBrighterThanSurroundings(blob, image) &&
         kf_EnclosureRatio(blob, tileImage) > kcCheckerMinEnclosure;
}

// A checker with the blob's measures and its grown outline in client coordinates.
void appendChecker(std::vector<kc_Checker>& checkers, const kcBlob& blob, const kcPolyline& outline,
                   const kcXform<2>& clientFromImage) {
  kc_Checker& c = checkers.emplace_back();
  c.angle = blob.angle();
  c.center = blob.center(false, c.angle);
  c.boundingBox = blob.boundingBox(false, c.angle);
  c.centerOfMass = blob.centerOfMass();
  kcPolyline mapped = outline.mapped(clientFromImage);
  // The clipper wants positively oriented polygons; a mirroring transform turns them.
  if (clientFromImage.matrix().determinant() < 0.0)
    mapped = kcPolyline({mapped.vertices().rbegin(), mapped.vertices().rend()}, true);
  c.setPolygon(mapped);
}

}  // namespace

void kf_SegmentCheckers(const kcPelBuffer_const<unsigned char>& image, const kcAffineRectangle& fidRect1,
                        const kcAffineRectangle& fidRect2, const kcCalib2VertexFeatureParams& params,
                        bool uniform, std::vector<kc_Checker>& checkers,
                        kcPelBuffer<unsigned char>& tileImage, kcBlobResults& blobResults,
                        std::vector<kcBlob*>& blobs, kcDiagObject* diag) {
  if (uniform)
    kf_SegmentCheckersUniform(image, fidRect1, fidRect2, checkers, diag);
  else
    kf_SegmentCheckersAdaptive(image, fidRect1, fidRect2, params, checkers, tileImage, blobResults, blobs,
                               diag);
}

void kf_SegmentCheckersUniform(const kcPelBuffer_const<unsigned char>& image,
                               const kcAffineRectangle& fidRect1, const kcAffineRectangle& fidRect2,
                               std::vector<kc_Checker>& checkers, kcDiagObject* diag) {
  checkers.clear();
  kcBlobResults results;
  std::vector<kcBlob*> blobs;
  kf_SegmentBlobs(image, kcCheckerAutomaticThreshold, false, results, blobs, diag);
  kcAttention::check();
  // The polarity and enclosure tests do not run here, so the image serves as the tile image.
  kf_BuildCheckers(image, image, fidRect1, fidRect2, blobs, true, checkers, diag);
  kcAttention::check();
}

void kf_SegmentCheckersAdaptive(const kcPelBuffer_const<unsigned char>& image,
                                const kcAffineRectangle& fidRect1, const kcAffineRectangle& fidRect2,
                                const kcCalib2VertexFeatureParams& params, std::vector<kc_Checker>& checkers,
                                kcPelBuffer<unsigned char>& tileImage, kcBlobResults& blobResults,
                                std::vector<kcBlob*>& blobs, kcDiagObject* diag) {
  (void)params;
  const kcPelBuffer<unsigned char> edges = kf_MakeEdgeImage(image, kcCheckerEdgePel, kcCheckerOffEdgePel);
  kcAttention::check();
  kcPelBuffer<unsigned char> regions = kf_WatershedRegions(edges);
  kcAttention::check();
  kstd_assert_(image.window().contains(regions.window()));

  // Tile image: the edge pels grown by one pel, so that a region's rim that lies on an edge
  // is seen as enclosed (the enclosure test looks at the pels just outside each region).
  tileImage = kf_MakeTileImage(edges);
  kstd_assert_(tileImage.window() == edges.window());
  kcAttention::check();

  kf_RecoverSmallRegions(tileImage, regions, kcCheckerMinRecoveredPels);
  kcAttention::check();
  // The regions are the bright side of the region image: segment the dividing lines and
  // keep the enclosed blobs of the other side.
  kf_SegmentBlobs(regions, kcCheckerRegionThreshold, true, blobResults, blobs, nullptr);
  kcAttention::check();
  kf_BuildCheckers(image, tileImage, fidRect1, fidRect2, blobs, false, checkers, diag);
  kcAttention::check();
}

int kf_AutoBlobThreshold(const kcPelBuffer_const<unsigned char>& image) {
  std::uint32_t hist[256];
  kfPelHistogram(image, hist);
  kcAttention::check();
  kcThresholdWGVResult wgv;
  kfThresholdWGV(std::span<const std::uint32_t>(hist, 256), wgv, 0, 255);
  // A histogram without two classes (a constant image) has no split: take all pels.
  const int t0 = std::clamp(wgv.threshold(), 0, 255);
  std::uint32_t n = 0;
  for (int v = t0; v <= 255; ++v) n += hist[v];
  const double limit = kcCheckerBrightFraction * n;
  double s = 0.0;
  int v = 255;
  for (; v >= 0; --v) {
    if (s > limit) break;
    s += hist[v];
  }
  return std::max(v, 0);
}

void kf_SegmentBlobs(const kcPelBuffer_const<unsigned char>& image, int threshold, bool invert,
                     kcBlobResults& results, std::vector<kcBlob*>& blobs, kcDiagObject* diag) {
  kcBlobParams bp;
  bool automatic = false;
  if (threshold < 0) {
    threshold = kf_AutoBlobThreshold(image);
    automatic = true;
  }
  bp.connectivityCleanup(kcBlobParams::eCleanupBoth);
  bp.connectivityMinPels(kcCheckerMinBlobPels);
  bp.setSegmentationHardThresh(std::clamp(threshold, 0, 255), invert);
  // Two erosions part the light tiles that touch only at a vertex.
  if (automatic) bp.morph({kcBlobParams::eMorphErode, kcBlobParams::eMorphErode});
  kfBlobAnalysis(image, bp, results, nullptr, diag);
  kcAttention::check();

  kcBlobSceneDescription& scene = results.connectedBlobs();
  scene.clearFilters();
  scene.setFilter(kcBlob::eEnclosed, 1.0, 1.0, false);
  if (!invert) {
    scene.setFilter(kcBlob::eTouchesBorder, 0.0, 0.0, false);
    scene.setFilter(kcBlob::eColor, 1.0, 1.0, false);
  } else {
    scene.setFilter(kcBlob::eColor, 0.0, 0.0, false);
  }
  scene.disableSort();
  blobs = scene.allBlobs(true);
  kcAttention::check();
}

kcPelBuffer<unsigned char> kf_MakeEdgeImage(const kcPelBuffer_const<unsigned char>& image,
                                            unsigned char edgeValue, unsigned char background) {
  kcPelBuffer<unsigned char> out;
  kfEdgePeakPels(image,
                 kcEdgeletParams(kcCheckerEdgeSigma, kcCheckerEdgeMagnitude, kcEdgeletDefs::ePeakEdgelets),
                 out, edgeValue, background);
  return out;
}

kcPelBuffer<unsigned char> kf_WatershedRegions(const kcPelBuffer_const<unsigned char>& edgeImage) {
  // Only real edge pels bound the regions (not the window border), and floods spread to 4
  // neighbours so that a diagonal step in an edge curve still closes it.
  kcWatershedRunParams wp(kcCheckerWatershedEdgeThreshold, kcCheckerWatershedMinEdgePels,
                          kcCheckerWatershedMaxDistance, false, false);
  wp.minPels(kcCheckerWatershedMinRegionPels);
  wp.levelMergeThresh(kcCheckerWatershedLevelMerge);
  wp.distMergeThresh(kcCheckerWatershedDistMerge);
  kcPelBuffer<std::uint32_t> labels = kfWatershedTransform(edgeImage, wp);
  labels.offset(edgeImage.offsetX(), edgeImage.offsetY());
  // The outermost ring carries no edgelets (no gradient peak there): drop it.
  const int w = labels.width(), h = labels.height();
  labels.window(labels.offsetX() + std::min(1, w), labels.offsetY() + std::min(1, h), std::max(0, w - 2),
                std::max(0, h - 2));

  kcPelBuffer<unsigned char> out(labels.width(), labels.height());
  out.offset(labels.offsetX(), labels.offsetY());
  out.clientFromImageXformBase(edgeImage.clientFromImageXformBase());
  // 0 for the dividing lines and the edge region, 255 for every region: a step at label 2,
  // applied as a comparison in one pass (no table up to the largest label).
  kfPelMaskAtLeast(labels, kcWatershedDefs::eFirstRegion, out);
  return out;
}

void kf_RecoverSmallRegions(const kcPelBuffer_const<unsigned char>& tileImage,
                            const kcPelBuffer<unsigned char>& regionImage, int minSize) {
  // Line the two images up by image coordinates (the region image is one pel smaller on
  // every side than the tile image).
  const kcPelRect common = tileImage.window().intersect(regionImage.window());
  if (common.isNull()) return;
  kcPelBuffer_const<unsigned char> t = tileImage;
  t.window(common);
  kcPelBuffer_const<unsigned char> w = regionImage;
  w.window(common);
  const kcPelBuffer<unsigned char> d = kfPelSub(t, w, static_cast<int>(kePelSubMode::eClamp));

  kcBlobParams bp;
  bp.setSegmentationHardThresh(128, false);
  bp.connectivityCleanup(kcBlobParams::eCleanupBoth);
  bp.connectivityMinPels(minSize + 1);
  kcBlobResults results;
  kfBlobAnalysis(d, bp, results);
  kcBlobSceneDescription& scene = results.connectedBlobs();
  scene.clearFilters();
  scene.setFilter(kcBlob::eColor, 1.0, 1.0, false);
  // The kept blobs rendered as 1 on 0, mapped 1 -> 255 and laid over the region image
  // by the maximum: the region image turns 255 on the kept blobs' own pels and stays as it
  // is elsewhere, so their runs are painted straight in.
  for (const kcBlob* b : scene.allBlobs(true))
    for (const kcBlobRun& run : b->runs()) {
      unsigned char* p = regionImage.pointToPel(run.x0, run.y);
      std::fill(p, p + (run.x1 - run.x0), static_cast<unsigned char>(255));
    }
}

kcPelBuffer<unsigned char> kf_MakeTileImage(const kcPelBuffer_const<unsigned char>& edgeImage) {
  // The 3 x 3 erosion of the edge image, pels beyond the window left out (as if 255).
  kcPelBuffer<unsigned char> out(edgeImage.width(), edgeImage.height());
  out.offset(edgeImage.offsetX(), edgeImage.offsetY());
  out.clientFromImageXformBase(edgeImage.clientFromImageXformBase());
  const int w = edgeImage.width(), h = edgeImage.height();
  if (w == 0 || h == 0) return out;
  gmorphMin(edgeImage, out, kcGMorph3x3Element::eSquare);
  return out;
}

kcPolyline kf_BlobBoundaryPolygon(const kcBlob& blob) {
  const std::vector<std::uint8_t>& code = blob.chainCode();
  kstd_assert_(code.size() >= 4 && code.back() == kcBlob::eChainEnd);
  kcPolyline p;
  p.reserve(code.size() - 1);
  kcVector<2> at = blob.chainStart();
  for (std::size_t k = 0; k + 1 < code.size(); ++k) {
    p.addVertex(at);
    switch (code[k]) {
      case kcBlob::eStepRight:
        at += kcVector<2>(1, 0);
        break;
      case kcBlob::eStepLeft:
        at += kcVector<2>(-1, 0);
        break;
      case kcBlob::eStepDown:
        at += kcVector<2>(0, 1);
        break;
      case kcBlob::eStepUp:
        at += kcVector<2>(0, -1);
        break;
      default:
        kstd_assert_(!"chain code step out of range");
    }
  }
  p.closed(true);
  return p;
}

kcPolyline kf_GrowCheckerPolygon(const kcPolyline& polygon, double offset) {
  const kcVector<2> c = polygon.center();
  std::vector<kcVector<2>> grown;
  grown.reserve(polygon.size());
  for (const kcVector<2>& v : polygon.vertices()) {
    const kcVector<2> d = v - c;
    const double r = d.length();
    grown.push_back(r > 0.0 ? c + d * (kcCheckerGrowScale * (r + offset) / r) : c);
  }
  return kfConvexHull(kcPolyline(std::move(grown), true));
}

double kf_CheckerElongation(const kcPolyline& polygon) {
  const kcPrincipalMoments m = polygon.principalMoments();
  if (std::fabs(m.first) <= 1e-15) return 0.0;
  return std::fabs(m.second / m.first);
}

bool kf_CheckerTooElongated(const kcPolyline& polygon) {
  return kf_CheckerElongation(polygon) >= kcCheckerMaxElongation;
}

namespace {

// The runs of a blob by row: runs[first[y - y0] .. first[y - y0 + 1]) lie in row y.
struct BlobRows {
  std::span<const kcBlobRun> runs;
  int y0 = 0, y1 = -1;  // rows y0 .. y1
  std::vector<int> first;

  explicit BlobRows(const kcBlob& blob) : runs(blob.runs()) {
    if (runs.empty()) return;
    y0 = runs.front().y;
    y1 = runs.back().y;
    first.assign(static_cast<std::size_t>(y1 - y0) + 2, 0);
    std::size_t i = 0;
    for (int y = y0; y <= y1 + 1; ++y) {
      while (i < runs.size() && runs[i].y < y) ++i;
      first[static_cast<std::size_t>(y - y0)] = static_cast<int>(i);
    }
  }
  std::span<const kcBlobRun> row(int y) const {
    if (y < y0 || y > y1) return {};
    const std::size_t k = static_cast<std::size_t>(y - y0);
    return runs.subspan(static_cast<std::size_t>(first[k]),
                        static_cast<std::size_t>(first[k + 1] - first[k]));
  }
};

// Four partial histograms, so that runs of equal pels do not wait on each other's counts.
struct Histogram4 {
  std::uint32_t h[4][256] = {};
  void add(const unsigned char* p, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      ++h[0][p[i]];
      ++h[1][p[i + 1]];
      ++h[2][p[i + 2]];
      ++h[3][p[i + 3]];
    }
    for (; i < n; ++i) ++h[0][p[i]];
  }
  void sum(std::uint32_t out[256]) const {
    for (int v = 0; v < 256; ++v) out[v] = h[0][v] + h[1][v] + h[2][v] + h[3][v];
  }
};

}  // namespace

double kf_EnclosureRatio(const kcBlob& blob, const kcPelBuffer_const<unsigned char>& tileImage) {
  // The ring is the blob's 3 x 3 dilation less the blob (the rims of its holes included),
  // over the tile image's window. Row y of the dilation is the union of the runs of rows
  // y - 1 .. y + 1, each widened by a pel on either side; the ring is walked row by row,
  // so the work follows the blob's outline, not its area.
  const BlobRows rows(blob);
  const kcPelRect win = tileImage.window();
  std::vector<std::pair<int, int>> dil;
  double onEdge = 0.0, off = 0.0;
  for (int y = std::max(rows.y0 - 1, win.y()); y <= std::min(rows.y1 + 1, win.bottom() - 1); ++y) {
    dil.clear();
    for (int yy = y - 1; yy <= y + 1; ++yy)
      for (const kcBlobRun& run : rows.row(yy)) dil.emplace_back(run.x0 - 1, run.x1 + 1);
    std::sort(dil.begin(), dil.end());
    const std::span<const kcBlobRun> own = rows.row(y);
    const unsigned char* t = tileImage.pointToPel(win.x(), y);  // pel x at t[x - win.x()]
    std::size_t k = 0;                                          // own runs left of the current position
    auto count = [&](int a, int b) {
      a = std::max(a, win.x());
      b = std::min(b, win.right());
      for (int x = a; x < b; ++x) {
        onEdge += t[x - win.x()] == 0;
        off += t[x - win.x()] == 255;
      }
    };
    for (std::size_t i = 0; i < dil.size();) {
      int a = dil[i].first, b = dil[i].second;
      for (++i; i < dil.size() && dil[i].first <= b; ++i) b = std::max(b, dil[i].second);
      // [a, b) less the blob's own runs of this row.
      while (k < own.size() && own[k].x1 <= a) ++k;
      int x = a;
      for (std::size_t j = k; j < own.size() && own[j].x0 < b; ++j) {
        count(x, own[j].x0);
        x = std::max(x, own[j].x1);
      }
      count(x, b);
    }
  }
  kstd_assert_(onEdge + off > 0.0);
  return onEdge / (onEdge + off);
}

bool kf_BlobBrighterThanSurroundings(const kcBlob& blob, const kcPelBuffer_const<unsigned char>& image) {
  const kcPelRect b = blob.pelBoundingBox();
  const int gx = b.width() / kcCheckerSurroundDivisor, gy = b.height() / kcCheckerSurroundDivisor;
  const kcPelRect around =
      kcPelRect(b.x() - gx, b.y() - gy, b.width() + 2 * gx, b.height() + 2 * gy).intersect(image.window());
  if (around.isNull()) return false;  // no pel: both medians are 0
  // The blob's own pels inside the window: their histogram and lower median m.
  Histogram4 in;
  const BlobRows rows(blob);
  for (int y = std::max(rows.y0, around.y()); y <= std::min(rows.y1, around.bottom() - 1); ++y)
    for (const kcBlobRun& run : rows.row(y)) {
      const int x0 = std::max(run.x0, around.x()), x1 = std::min(run.x1, around.right());
      if (x0 < x1) in.add(image.pointToPel(x0, y), x1 - x0);
    }
  std::uint32_t inside[256];
  in.sum(inside);
  const int m = kcHistoStats(std::span<const std::uint32_t>(inside, 256)).median();
  if (m == 0) return false;
  // The surroundings (the window less the blob) have a lower median below m exactly when
  // at least (count + 1) / 2 of their pels lie below m; that count is the window's less
  // the blob's, so no histogram of the (larger) surroundings is needed.
  std::uint64_t insideCount = 0, insideBelow = 0;
  for (int v = 0; v < 256; ++v) {
    insideCount += inside[v];
    if (v < m) insideBelow += inside[v];
  }
  kcPelBuffer_const<unsigned char> aroundView = image;
  aroundView.window(around);
  const std::uint64_t below = kfPelCountBelow(aroundView, m);
  kstd_assert_(below >= insideBelow);
  const std::uint64_t count =
      static_cast<std::uint64_t>(around.width()) * static_cast<std::uint64_t>(around.height()) - insideCount;
  return below - insideBelow >= (count + 1) / 2;
}

void kf_BuildCheckers(const kcPelBuffer_const<unsigned char>& image,
                      const kcPelBuffer_const<unsigned char>& tileImage, const kcAffineRectangle& fidRect1,
                      const kcAffineRectangle& fidRect2, const std::vector<kcBlob*>& blobs, bool uniform,
                      std::vector<kc_Checker>& checkers, kcDiagObject* diag) {
  (void)diag;
  const double offset = uniform ? kcCheckerGrowOffsetUniform : kcCheckerGrowOffsetAdaptive;
  const std::vector<FiducialPolygon> fiducial = fiducialPolygons(fidRect1, fidRect2, image);
  // The blobs come from an analysis of this image or of an image with its transform.
  const kcXform<2> clientFromImage = image.clientFromImageXform();

  // Reserved once: the mesh takes pointers to the checkers.
  checkers.clear();
  checkers.reserve(blobs.size());
  std::size_t index = 0;
  for (const kcBlob* blob : blobs) {
    if (index++ % kcCheckerPollEvery == 0) kcAttention::check();
    if (hasLargeHoles(*blob)) continue;
    // Every test is a filter, so their order only changes the cost: on textured images most
    // regions are no light tiles, which is told without an outline.
    if (!uniform && !isEnclosedLightRegion(*blob, image, tileImage)) continue;
    kcPolyline outline = kf_BlobBoundaryPolygon(*blob);
    if (!fiducial.empty() && onFiducial(outline, fiducial)) continue;
    outline = kf_GrowCheckerPolygon(outline, offset);
    if (kf_CheckerTooElongated(outline)) continue;
    appendChecker(checkers, *blob, outline, clientFromImage);
  }
}
