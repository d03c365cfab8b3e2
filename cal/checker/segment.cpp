// Checker segmentation: the light tiles of the board as blobs, each acceptable blob one
// kc_Checker with a grown, convex outline.
//
// Two variants. Under uniform lighting one global threshold separates the tiles; the light
// side is eroded twice so that tiles touching at a vertex come apart. Under uneven lighting
// no threshold fits the whole board, so the tiles are cut out along their edges instead:
// edge pels, a watershed of the distance to them (one region per tile, whatever its
// brightness), and a polarity test that keeps the regions brighter than their surroundings.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cal/checker/stages_internal.h"
#include "cal/fiducial/overlap.h"
#include "toolkit/ip/edge.h"
#include "toolkit/ip/gmorph.h"
#include "toolkit/ip/histostats.h"
#include "toolkit/ip/pelmath.h"
#include "toolkit/std/timeout.h"
#include "toolkit/thr/wgv.h"
#include "toolkit/wshd/watershed.h"

namespace {

// Edge detection for the tile image: light smoothing, and a magnitude floor that keeps
// sensor noise out but the weakest tile edges of a vignetted corner in.
constexpr double kEdgeSigma = 0.89;
constexpr double kEdgeMagnitude = 20.0;
// Fraction of the bright class's pels kept above the automatic threshold.
constexpr double kBrightFraction = 0.8;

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

}  // namespace

void kf_SegmentCheckers(const kcPelBuffer_const<unsigned char>& image, const kcAffineRectangle& fidRect1,
                        const kcAffineRectangle& fidRect2, const kcCalib2VertexFeatureParams& params, bool uniform,
                        std::vector<kc_Checker>& checkers, kcPelBuffer<unsigned char>& tileImage,
                        kcBlobResults& blobResults, std::vector<kcBlob*>& blobs, kcDiagObject* diag) {
  if (uniform)
    kf_SegmentCheckersUniform(image, fidRect1, fidRect2, checkers, diag);
  else
    kf_SegmentCheckersAdaptive(image, fidRect1, fidRect2, params, checkers, tileImage, blobResults, blobs, diag);
}

void kf_SegmentCheckersUniform(const kcPelBuffer_const<unsigned char>& image, const kcAffineRectangle& fidRect1,
                               const kcAffineRectangle& fidRect2, std::vector<kc_Checker>& checkers,
                               kcDiagObject* diag) {
  checkers.clear();
  kcBlobResults results;
  std::vector<kcBlob*> blobs;
  kf_SegmentBlobs(image, -1, false, results, blobs, diag);
  kcAttention::check();
  // The polarity and enclosure tests do not run here, so the image serves as the tile image.
  kf_BuildCheckers(image, image, fidRect1, fidRect2, blobs, true, checkers, diag);
  kcAttention::check();
}

void kf_SegmentCheckersAdaptive(const kcPelBuffer_const<unsigned char>& image, const kcAffineRectangle& fidRect1,
                                const kcAffineRectangle& fidRect2, const kcCalib2VertexFeatureParams& params,
                                std::vector<kc_Checker>& checkers, kcPelBuffer<unsigned char>& tileImage,
                                kcBlobResults& blobResults, std::vector<kcBlob*>& blobs, kcDiagObject* diag) {
  (void)params;
  const kcPelBuffer<unsigned char> edges = kf_MakeEdgeImage(image, 0, 255);
  kcAttention::check();
  kcPelBuffer<unsigned char> regions = kf_WatershedRegions(edges);
  kcAttention::check();
  kstd_assert_(image.window().contains(regions.window()));

  // Tile image: the edge pels grown by one pel, so that a region's rim that lies on an edge
  // is seen as enclosed (the enclosure test looks at the pels just outside each region).
  kcPelBuffer<unsigned char> padded(edges.width() + 2, edges.height() + 2);
  padded.offset(edges.offsetX() - 1, edges.offsetY() - 1);
  kfPelSet(padded, static_cast<unsigned char>(255));
  {
    kcPelBuffer<unsigned char> inner = padded;
    inner.window(edges.window());
    kfPelCopy<unsigned char>(edges, inner);
  }
  tileImage = kcPelBuffer<unsigned char>(edges.width(), edges.height());
  tileImage.offset(edges.offsetX(), edges.offsetY());
  tileImage.clientFromImageXformBase(edges.clientFromImageXformBase());
  kcGMorphElement(kcGMorph3x3Element(kcGMorph3x3Element::eSquare)).erode(padded, tileImage);
  kstd_assert_(tileImage.window() == edges.window());
  kcAttention::check();

  kf_RecoverSmallRegions(tileImage, regions, 10);
  kcAttention::check();
  // The regions are the bright side of the region image: segment the dividing lines and
  // keep the enclosed blobs of the other side.
  kf_SegmentBlobs(regions, 128, true, blobResults, blobs, nullptr);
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
  const double limit = kBrightFraction * n;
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
  bp.connectivityMinPels(16);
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

kcPelBuffer<unsigned char> kf_MakeEdgeImage(const kcPelBuffer_const<unsigned char>& image, unsigned char edgeValue,
                                            unsigned char background) {
  std::vector<kcEdgelet> edgelets;
  kfEdgeDetect(image, kcEdgeletParams(kEdgeSigma, kEdgeMagnitude, kcEdgeletDefs::ePeakEdgelets), edgelets);
  kcPelBuffer<unsigned char> out(image.width(), image.height());
  out.offset(image.offsetX(), image.offsetY());
  out.clientFromImageXformBase(image.clientFromImageXformBase());
  kfPelSet(out, background);
  const kcPelRect win = out.window();
  for (const kcEdgelet& e : edgelets) {
    kstd_assert_(win.contains(e.pelX(), e.pelY()));
    out.pel(e.pelX(), e.pelY(), edgeValue);
  }
  return out;
}

kcPelBuffer<unsigned char> kf_WatershedRegions(const kcPelBuffer_const<unsigned char>& edgeImage) {
  kcWatershedRunParams wp(50, 5.0, 9.0, false, false);
  wp.minPels(16);
  wp.levelMergeThresh(3.0);
  wp.distMergeThresh(0.0);
  kcPelBuffer<std::uint32_t> labels = kfWatershedTransform(edgeImage, wp);
  labels.offset(edgeImage.offsetX(), edgeImage.offsetY());
  // The outermost ring carries no edgelets (no gradient peak there): drop it.
  const int w = labels.width(), h = labels.height();
  labels.window(labels.offsetX() + std::min(1, w), labels.offsetY() + std::min(1, h), std::max(0, w - 2),
                std::max(0, h - 2));

  kcPelBuffer<unsigned char> out(labels.width(), labels.height());
  out.offset(labels.offsetX(), labels.offsetY());
  out.clientFromImageXformBase(edgeImage.clientFromImageXformBase());
  const std::uint32_t maxLabel = kfPelMax<std::uint32_t>(labels);
  std::vector<unsigned char> lut(std::size_t(maxLabel) + 2, 255);
  lut[kcWatershedDefs::eDividingLine] = 0;
  lut[kcWatershedDefs::eEdgeRegion] = 0;
  for (int r = 0; r < labels.height(); ++r) {
    const std::uint32_t* s = labels.rowPointer(r);
    unsigned char* d = out.rowPointer(r);
    for (int c = 0; c < labels.width(); ++c) d[c] = lut[s[c]];
  }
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
  const kcPelBuffer<unsigned char> kept = scene.makeImage(true, 0);
  if (!kept.isBound()) return;
  unsigned char table[256] = {};
  table[1] = 255;
  kfPelMap(kept, kept, table);
  kfPelMax(regionImage, kept, regionImage);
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
      case kcBlob::eStepRight: at += kcVector<2>(1, 0); break;
      case kcBlob::eStepLeft: at += kcVector<2>(-1, 0); break;
      case kcBlob::eStepDown: at += kcVector<2>(0, 1); break;
      case kcBlob::eStepUp: at += kcVector<2>(0, -1); break;
      default: kstd_assert_(!"chain code step out of range");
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

double kf_EnclosureRatio(const kcBlob& blob, const kcPelBuffer_const<unsigned char>& tileImage) {
  const kcPelBuffer<unsigned char> region = blob.renderMask(1, 255);
  kcPelBuffer<unsigned char> ring(region.width(), region.height());
  ring.offset(region.offsetX(), region.offsetY());
  gmorphMax(region, ring, kcGMorph3x3Element::eSquare);
  for (int r = 0; r < ring.height(); ++r) {
    const unsigned char* in = region.rowPointer(r);
    unsigned char* d = ring.rowPointer(r);
    for (int c = 0; c < ring.width(); ++c) d[c] = (d[c] != 0 && in[c] == 0) ? 255 : 0;
  }
  std::vector<unsigned long> hist;
  kf_MaskedPelHistogram(tileImage, ring, hist);
  const double onEdge = static_cast<double>(hist[0]), off = static_cast<double>(hist[255]);
  kstd_assert_(onEdge + off > 0.0);
  return onEdge / (onEdge + off);
}

bool kf_BlobBrighterThanSurroundings(const kcBlob& blob, const kcPelBuffer_const<unsigned char>& image) {
  const kcPelRect b = blob.pelBoundingBox();
  const int gx = b.width() / 4, gy = b.height() / 4;
  const kcPelRect around =
      kcPelRect(b.x() - gx, b.y() - gy, b.width() + 2 * gx, b.height() + 2 * gy).intersect(image.window());
  std::uint32_t all[256] = {};
  if (!around.isNull()) {
    kcPelBuffer_const<unsigned char> view = image;
    view.window(around);
    kfPelHistogram(view, all);
  }
  // The blob's own pels, run by run (only those inside the box window were counted above).
  std::uint32_t inside[256] = {};
  for (const kcBlobRun& run : blob.runs()) {
    if (run.y < around.y() || run.y >= around.bottom()) continue;
    const int x0 = std::max(run.x0, around.x()), x1 = std::min(run.x1, around.right());
    if (x0 >= x1) continue;
    const unsigned char* p = image.pointToPel(x0, run.y);
    for (int x = 0; x < x1 - x0; ++x) ++inside[p[x]];
  }
  std::uint32_t surround[256];
  for (int v = 0; v < 256; ++v) {
    kstd_assert_(all[v] >= inside[v]);
    surround[v] = all[v] - inside[v];
  }
  return kcHistoStats(std::span<const std::uint32_t>(inside, 256)).median() >
         kcHistoStats(std::span<const std::uint32_t>(surround, 256)).median();
}

void kf_BuildCheckers(const kcPelBuffer_const<unsigned char>& image, const kcPelBuffer_const<unsigned char>& tileImage,
                      const kcAffineRectangle& fidRect1, const kcAffineRectangle& fidRect2,
                      const std::vector<kcBlob*>& blobs, bool uniform, std::vector<kc_Checker>& checkers,
                      kcDiagObject* diag) {
  (void)diag;
  const double offset = uniform ? kcCheckerGrowOffsetUniform : kcCheckerGrowOffsetAdaptive;

  kstd_assert_(fidRect1.degen() == fidRect2.degen());
  const bool haveFiducial = !fidRect1.degen();
  FiducialPolygon fid[2];
  if (haveFiducial) {
    const kcXform<2> imageFromClient = image.imageFromClientXform();
    fid[0] = fiducialPolygon(fidRect1, imageFromClient);
    fid[1] = fiducialPolygon(fidRect2, imageFromClient);
  }
  // The blobs come from an analysis of this image or of an image with its transform.
  const kcXform<2> clientFromImage = image.clientFromImageXform();
  const bool mirrored = clientFromImage.matrix().determinant() < 0.0;

  // Reserved once: the mesh takes pointers to the checkers.
  checkers.clear();
  checkers.reserve(blobs.size());
  std::size_t index = 0;
  for (const kcBlob* blob : blobs) {
    if ((index++ & 63) == 0) kcAttention::check();

    double holes = 0.0;
    for (const kcBlob* h : blob->children()) holes += h->area();
    if (holes > 0.0 && holes >= kcCheckerMaxHoleFraction * blob->area()) continue;

    kcPolyline p = kf_BlobBoundaryPolygon(*blob);

    if (haveFiducial) {
      const kcRect box = p.boundingBox();
      bool onFiducial = false;
      for (const FiducialPolygon& f : fid)
        if (!f.box.intersect(box).degen() && kf_PolygonsOverlap(f.polygon, p, 0.5, false)) onFiducial = true;
      if (onFiducial) continue;
    }

    p = kf_GrowCheckerPolygon(p, offset);
    if (kf_CheckerTooElongated(p)) continue;

    if (!uniform) {
      if (!(kf_EnclosureRatio(*blob, tileImage) > kcCheckerMinEnclosure)) continue;
      if (!kf_BlobBrighterThanSurroundings(*blob, image)) continue;
    }

    kc_Checker& c = checkers.emplace_back();
    c.angle = blob->angle();
    c.center = blob->center(false, c.angle);
    c.boundingBox = blob->boundingBox(false, c.angle);
    c.centerOfMass = blob->centerOfMass();
    kcPolyline mapped = p.mapped(clientFromImage);
    // The clipper wants positively oriented polygons; a mirroring transform turns them.
    if (mirrored) mapped = kcPolyline({mapped.vertices().rbegin(), mapped.vertices().rend()}, true);
    c.setPolygon(mapped);
  }
}
