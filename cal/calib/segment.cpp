// Dot segmentation: a threshold from the image's strong edges, soft blob segmentation with
// a polarity fallback, the dot filters, and the marker (two elongated bars whose axes
// cross, roughly perpendicular).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "cal/calib/grid_access.h"
#include "cal/calib/stages.h"
#include "toolkit/blob/blob.h"
#include "toolkit/ip/edge.h"
#include "toolkit/ip/pelmask.h"

using A = kc_GridCalibAccess;

namespace {

using Hist = std::uint32_t[256];

// Round half away from zero.
long roundHalfAway(double v) { return std::lround(v); }

}  // namespace

int kf_SelectThreshold(const kcPelBuffer_const<unsigned char>& image, double topFraction, double cutFraction,
                       double& contrast, kcRLEBuffer& edgeImage, int imageOffsetX, int imageOffsetY) {
  kstd_assert_(topFraction > 0.0 && topFraction <= 1.0);
  kstd_assert_(cutFraction > 0.0 && topFraction + cutFraction <= 1.0);
  contrast = 8.0;

  kcPelBuffer<unsigned char> magnitude, angle, peak;
  kfEdgeDetect(image, kcEdgeletParams(0.89, 12.0, 1), magnitude, angle, nullptr);
  if (kfTruePeak(magnitude, angle, 12, peak) == 0) return -1;

  Hist hist;
  kfPelHistogram(peak, hist);
  const std::int64_t pels = std::int64_t(peak.width()) * peak.height();
  const std::int64_t p = pels - hist[0];
  // The strongest topFraction of the edge peaks: walk the bins from the top.
  const std::int64_t limit = static_cast<std::int64_t>(std::floor(topFraction * static_cast<double>(p)));
  std::int64_t sum = 0;
  int k = 256;
  for (int v = 255; v >= 0 && sum < limit; --v) {
    sum += hist[v];
    k = v;
  }
  const int g = k - 1;  // 255 when nothing was added
  const long cut = roundHalfAway((1.0 - cutFraction) * g);

  // Contrast estimate: mean peak magnitude from the cut level up. With no pel to average
  // the estimate stays at its initial 8.
  const int mean = kf_HistogramMeanFrom(hist, static_cast<int>(std::max(0L, cut)));
  if (mean >= 0) contrast = mean;

  // Edge mask: 255 on the strong peaks, encoded into the edge image in the same pass.
  std::uint8_t table[256];
  for (int v = 0; v < 256; ++v) table[v] = v < cut ? 0 : 255;
  edgeImage.encode(peak, table);
  edgeImage.offset(edgeImage.offsetX() + imageOffsetX, edgeImage.offsetY() + imageOffsetY);

  // Mean grey value on the mask: the histogram of min(mask, image) without its 0 bin is
  // the histogram of the image under the mask.
  kstd_assert_(peak.width() <= image.width() && peak.height() <= image.height());
  kfPelHistogramMasked(image, peak, static_cast<int>(std::clamp(cut, -1L, 256L)), hist);
  return kf_HistogramRoundedMean(hist);
}

// The sums run in 64 bits: over a few megapixels of strong edges 32 bits overflow (and
// the threshold would be wrong); where they do not, the results are the same.
int kf_HistogramMeanFrom(const std::uint32_t hist[256], int from) {
  std::int64_t weighted = 0, count = 0;
  for (int v = std::max(0, from); v <= 255; ++v) {
    weighted += std::int64_t(v) * hist[v];
    count += hist[v];
  }
  return count > 0 ? static_cast<int>(weighted / count) : -1;
}

int kf_HistogramRoundedMean(const std::uint32_t hist[256]) {
  std::int64_t s = 0, m = 0;
  for (int v = 1; v < 256; ++v) {
    s += std::int64_t(v) * hist[v];
    m += hist[v];
  }
  if (m == 0) return -1;
  return static_cast<int>((2 * s + m) / (2 * m));  // nearest integer, halves up (s, m > 0)
}

namespace {

struct BlobRun {
  kcBlobResults results;
  std::vector<kcBlob*> blobs;
};

// One blob run (soft or hard); returns success. Soft runs also replace the results'
// segmented image.
bool runBlobs(const kcPelBuffer_const<unsigned char>& image, const kcBlobParams& base, bool hard,
              kcGridCalibResults& results, BlobRun& run) {
  kcBlobParams params = base;
  if (hard) params.setSegmentationHardThresh((params.thresh() + params.hiThresh()) / 2, params.invert());
  kfBlobAnalysis(image, params, run.results, nullptr, nullptr, 0);
  if (!hard) {
    // Levels 0 .. softness + 1 spread over 0 .. 255.
    const int entries = base.softness() + 2;
    std::uint8_t table[256] = {};
    for (int i = 0; i < entries && i < 256; ++i) table[i] = static_cast<std::uint8_t>(i * 255 / (entries - 1));
    kcRLEBuffer& seg = A::segmentedImage(results);
    seg = run.results.rle();
    seg.mapValues(table);
  }
  const int x0 = image.offsetX(), y0 = image.offsetY(), w = image.width(), h = image.height();
  kcBlobSceneDescription& scene = run.results.connectedBlobs();
  scene.clearFilters();
  scene.setFilter(kcBlob::eColor, 1, 1, false);
  scene.setFilter(kcBlob::eArea, 25.2, 1e10, false);
  scene.setSort(kcBlob::eArea, kcBlobSceneDescription::eDescending);
  // A 2-pixel margin: blobs cut by the border never enter the list.
  scene.setFilter(kcBlob::eBoundLeft, x0 + 2, x0 + w - 2, false);
  scene.setFilter(kcBlob::eBoundRight, x0 + 2, x0 + w - 2, false);
  scene.setFilter(kcBlob::eBoundTop, y0 + 2, y0 + h - 2, false);
  scene.setFilter(kcBlob::eBoundBottom, y0 + 2, y0 + h - 2, false);
  run.blobs = scene.allBlobs(true);
  if (hard) {
    std::erase_if(run.blobs, [](const kcBlob* b) { return !(b->aspectPrincipal(false) < 0.4); });
  }
  if (run.blobs.size() < 2) return false;
  if (hard) return true;
  // Plausibility: the two largest blobs must not cover half of the image (the plate
  // background segmented as foreground).
  const double area = double(w) * h;
  scene.clearFilters();
  scene.setSort(kcBlob::eArea, kcBlobSceneDescription::eDescending);
  scene.setFilter(kcBlob::eColor, 1, 1, false);
  scene.setFilter(kcBlob::eArea, 0.05 * area, 1e10, false);
  std::vector<kcBlob*> big = scene.allBlobs(true);
  double largest = 0.0;
  for (std::size_t i = 0; i < big.size() && i < 2; ++i) largest += big[i]->area();
  return !(largest > 0.5 * area);
}

// Intersection of the lines through p1 and p2 with directions a1 and a2.
kcVector<2> axisCrossing(const kcVector<2>& p1, double a1, const kcVector<2>& p2, double a2) {
  // Line i: sin(ai) x - cos(ai) y + ci = 0.
  const double c1 = -(std::sin(a1) * p1.x() - std::cos(a1) * p1.y());
  const double c2 = -(std::sin(a2) * p2.x() - std::cos(a2) * p2.y());
  const double d = std::sin(a1) * (-std::cos(a2)) - std::sin(a2) * (-std::cos(a1));
  return {((-std::cos(a1)) * c2 - (-std::cos(a2)) * c1) / d, (std::sin(a2) * c1 - std::sin(a1) * c2) / d};
}

}  // namespace

void kf_SegmentDots(const kcPelBuffer_const<unsigned char>& image, kcCalibDefs::Polarity polarity,
                    double minRatio, double maxRatio, kcGridCalibResults& results) {
  // 1. Threshold from the strong edges, on a view whose offset is (0, 0).
  kcPelBuffer_const<unsigned char> origin = image;
  origin.offset(0, 0);
  double contrast = 8.0;
  int t = kf_SelectThreshold(origin, 0.25, 0.35, contrast, A::edgeImage(results), image.offsetX(), image.offsetY());

  // 2. The soft band around it.
  if (t == -1) t = 150;
  A::threshold(results) = static_cast<unsigned char>(t);
  double w = std::clamp(0.2 * contrast, 8.0, 100.0);
  const int lo = std::max(0, static_cast<int>(t - w / 2)), hi = std::min(255, static_cast<int>(t + w / 2));

  // 3. Blob parameters.
  bool invert = polarity == kcCalibDefs::ePolarityInverted;
  kcBlobParams params;
  params.setSegmentationSoftThresh(lo, hi, 6, invert);
  params.keepRLE(true);
  A::polarity(results) = invert ? kcCalibDefs::ePolarityInverted : kcCalibDefs::ePolarityNormal;

  // 5. Soft run with the polarity fallback.
  BlobRun soft;
  if (!runBlobs(image, params, false, results, soft)) {
    if (polarity == kcCalibDefs::ePolarityAuto) {
      invert = !invert;
      params.setSegmentationSoftThresh(lo, hi, 6, invert);
      runBlobs(image, params, false, results, soft);
    }
    if (soft.blobs.size() < 2) throw kcCalibDefs::TooFewDotsFound();
    // Report the segmentation that was kept.
    A::polarity(results) = invert ? kcCalibDefs::ePolarityInverted : kcCalibDefs::ePolarityNormal;
  }

  // 6. Area limits around the median area.
  const std::vector<kcBlob*> blobs = soft.blobs;
  const std::size_t n = blobs.size();
  const double median =
      n % 2 ? blobs[n / 2]->area() : 0.5 * (blobs[n / 2 - 1]->area() + blobs[n / 2]->area());
  const std::size_t k = static_cast<std::size_t>(roundHalfAway(0.9 * static_cast<double>(n)));
  const std::size_t s = (n - k) / 2;
  double dev = 0.0;
  for (std::size_t i = s; i < s + k; ++i) dev += std::fabs(blobs[i]->area() - median);
  dev = k ? dev / static_cast<double>(k) : 0.0;
  const double areaLo = median - 6 * dev, areaHi = median + 6 * dev;

  // 7. Dot filters.
  const int x0 = image.offsetX(), y0 = image.offsetY(), iw = image.width(), ih = image.height();
  auto& points = A::imagePoints(results);
  points.clear();
  double widthSum = 0.0;
  for (const kcBlob* b : blobs) {
    const double bw = b->measure(kcBlob::eBoundWidth), bh = b->measure(kcBlob::eBoundHeight);
    const double aspect = bh / bw, fill = b->area() / (bw * bh);
    if (!(aspect >= 0.67 && aspect <= 1.33)) continue;
    if (!(fill >= minRatio && fill <= maxRatio)) continue;
    if (!(b->area() >= areaLo && b->area() <= areaHi)) continue;
    if (!(b->measure(kcBlob::eBoundLeft) >= x0 + 5 && b->measure(kcBlob::eBoundRight) <= x0 + iw - 5 &&
          b->measure(kcBlob::eBoundTop) >= y0 + 5 && b->measure(kcBlob::eBoundBottom) <= y0 + ih - 5))
      continue;
    points.push_back({b->measure(kcBlob::eCenterMassX), b->measure(kcBlob::eCenterMassY)});
    widthSum += b->boundingBoxPrincipal(false).width();
  }

  // 8. Marker: two long bars (each at least 1.75 mean dot widths) crossing at 63 to 117
  // degrees; the crossing of their axes is the marker point.
  A::isMarkerFound(results) = false;
  // The soft run's blobs are done with: its results (and their working memory) serve again.
  BlobRun& hard = soft;
  if (!runBlobs(image, params, true, results, hard) || points.size() < 3) return;
  const double v = widthSum / static_cast<double>(points.size());
  const std::vector<kcBlob*>& bars = hard.blobs;
  for (std::size_t i = bars.size() - 1; i >= 1; --i) {
    if (!(bars[i]->boundingBoxPrincipal(false).width() >= 1.75 * v)) continue;
    for (std::size_t j = i; j-- > 0;) {
      if (!(bars[j]->boundingBoxPrincipal(false).width() >= 1.75 * v)) continue;
      const double a1 = bars[i]->angle().toDouble(), a2 = bars[j]->angle().toDouble();
      const double d = std::fabs(a1 - a2);
      if (d > 0.35 * std::numbers::pi && d < 0.65 * std::numbers::pi) {
        A::markerPoint(results) = axisCrossing(bars[i]->centerOfMass(), a1, bars[j]->centerOfMass(), a2);
        A::isMarkerFound(results) = true;
        return;
      }
    }
  }
}
