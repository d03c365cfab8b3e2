// Dot segmentation: a threshold from the image's strong edges, soft blob segmentation with
// a polarity fallback, the dot filters, and the marker (two elongated bars whose axes
// cross, roughly perpendicular).
#include "cal/calib/segment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "cal/calib/grid_access.h"
#include "toolkit/blob/blob.h"
#include "toolkit/ip/edge.h"
#include "toolkit/ip/pelmask.h"
#include "toolkit/std/timeout.h"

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
  contrast = kc_SegDefaultContrast;

  kcPelBuffer<unsigned char> magnitude, angle, peak;
  kfEdgeDetect(image, kcEdgeletParams(kc_SegEdgeSigma, kc_SegEdgeMagnitude, kcEdgeletDefs::ePeakEdgelets),
               magnitude, angle, nullptr);
  kcAttention::check();
  const long peaks = kfTruePeak(magnitude, angle, kc_SegPeakLevel, peak);
  kcAttention::check();
  if (peaks == 0) return -1;
  angle = kcPelBuffer<unsigned char>();  // not needed any more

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
  kcAttention::check();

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

// Upper end of the blob tool's area filters: no limit.
constexpr double kc_AreaUnbounded = 1e10;

struct BlobRun {
  kcBlobResults results;
  std::vector<kcBlob*> blobs;
};

// One blob run (soft or hard); returns success.
bool runBlobs(const kcPelBuffer_const<unsigned char>& image, const kcBlobParams& base, bool hard,
              BlobRun& run) {
  const int x0 = image.offsetX(), y0 = image.offsetY(), w = image.width(), h = image.height();
  const double area = double(w) * h;
  kcBlobParams params = base;
  if (hard) params.setSegmentationHardThresh((params.thresh() + params.hiThresh()) / 2, params.invert());
  // The segmented image is made once the blobs are done with (segmentedImage below), not
  // by the analysis: the two would take memory at once.
  params.keepRLE(false);
  // Only blobs that pass one of the area filters below are looked at: the others (millions
  // on an image of noise) are not listed, so that their objects take no memory.
  params.listMinArea(std::min(kc_SegMinBlobArea, kc_SegLargeBlobFraction * area));
  kfBlobAnalysis(image, params, run.results, nullptr, nullptr, 0);
  kcBlobSceneDescription& scene = run.results.connectedBlobs();
  scene.clearFilters();
  scene.setFilter(kcBlob::eColor, 1, 1, false);
  scene.setFilter(kcBlob::eArea, kc_SegMinBlobArea, kc_AreaUnbounded, false);
  scene.setSort(kcBlob::eArea, kcBlobSceneDescription::eDescending);
  // Blobs cut by the border never enter the list.
  const int m = kc_SegListMargin;
  scene.setFilter(kcBlob::eBoundLeft, x0 + m, x0 + w - m, false);
  scene.setFilter(kcBlob::eBoundRight, x0 + m, x0 + w - m, false);
  scene.setFilter(kcBlob::eBoundTop, y0 + m, y0 + h - m, false);
  scene.setFilter(kcBlob::eBoundBottom, y0 + m, y0 + h - m, false);
  run.blobs = scene.allBlobs(true);
  if (hard) {
    std::erase_if(run.blobs, [](const kcBlob* b) { return !(b->aspectPrincipal(false) < kc_SegBarAspect); });
  }
  if (run.blobs.size() < 2) return false;
  if (hard) return true;
  // Plausibility: the two largest blobs must not cover half of the image (the plate
  // background segmented as foreground).
  scene.clearFilters();
  scene.setSort(kcBlob::eArea, kcBlobSceneDescription::eDescending);
  scene.setFilter(kcBlob::eColor, 1, 1, false);
  scene.setFilter(kcBlob::eArea, kc_SegLargeBlobFraction * area, kc_AreaUnbounded, false);
  std::vector<kcBlob*> big = scene.allBlobs(true);
  double largest = 0.0;
  for (std::size_t i = 0; i < big.size() && i < 2; ++i) largest += big[i]->area();
  return !(largest > kc_SegBackgroundFraction * area);
}

// Intersection of the lines through p1 and p2 with directions a1 and a2.
kcVector<2> axisCrossing(const kcVector<2>& p1, double a1, const kcVector<2>& p2, double a2) {
  // Line i: sin(ai) x - cos(ai) y + ci = 0.
  const double c1 = -(std::sin(a1) * p1.x() - std::cos(a1) * p1.y());
  const double c2 = -(std::sin(a2) * p2.x() - std::cos(a2) * p2.y());
  const double d = std::sin(a1) * (-std::cos(a2)) - std::sin(a2) * (-std::cos(a1));
  return {((-std::cos(a1)) * c2 - (-std::cos(a2)) * c1) / d, (std::sin(a2) * c1 - std::sin(a1) * c2) / d};
}

struct Band {
  int lo = 0, hi = 0;
};

// The soft band around the threshold t (kc_SegDefaultThreshold when there is none), its
// width a fraction of the contrast estimate.
Band softBand(int& t, double contrast) {
  if (t == -1) t = kc_SegDefaultThreshold;
  const double w = std::clamp(kc_SegBandFraction * contrast, kc_SegMinBand, kc_SegMaxBand);
  return {std::max(0, static_cast<int>(t - w / 2)), std::min(255, static_cast<int>(t + w / 2))};
}

// The soft run, and with automatic polarity the other polarity when it fails; params keep
// the last soft run's segmentation. Returns false when the run kept has fewer than 2 blobs;
// sets the results' polarity to the segmentation kept.
bool softRunWithFallback(const kcPelBuffer_const<unsigned char>& image, kcCalibDefs::Polarity polarity,
                         kcBlobParams& params, const Band& band, kcGridCalibResults& results, BlobRun& run) {
  bool invert = polarity == kcCalibDefs::ePolarityInverted;
  params.setSegmentationSoftThresh(band.lo, band.hi, kc_SegSoftness, invert);
  A::polarity(results) = invert ? kcCalibDefs::ePolarityInverted : kcCalibDefs::ePolarityNormal;
  if (runBlobs(image, params, false, run)) return true;
  if (polarity == kcCalibDefs::ePolarityAuto) {
    invert = !invert;
    params.setSegmentationSoftThresh(band.lo, band.hi, kc_SegSoftness, invert);
    runBlobs(image, params, false, run);
  }
  if (run.blobs.size() < 2) return false;
  // Report the segmentation that was kept.
  A::polarity(results) = invert ? kcCalibDefs::ePolarityInverted : kcCalibDefs::ePolarityNormal;
  return true;
}

// The results' segmented image: the last soft run's levels 0 .. softness + 1 spread over
// 0 .. 255, encoded straight from the image (the blob analysis makes the same runs).
void segmentedImage(const kcPelBuffer_const<unsigned char>& image, const kcBlobParams& soft,
                    kcGridCalibResults& results) {
  std::uint8_t level[256], table[256];
  kfBlobLevelTable(soft, level);
  const int entries = soft.softness() + 2;
  for (int v = 0; v < 256; ++v) table[v] = static_cast<std::uint8_t>(level[v] * 255 / (entries - 1));
  kcAttention::check();
  A::segmentedImage(results).encode(image, table);
}

struct AreaLimits {
  double lo = 0.0, hi = 0.0;
};

// Limits around the median area of the (area-sorted, non-empty) list: the mean deviation
// from the median over the list's core, kc_SegAreaDeviations times on either side.
AreaLimits areaLimits(const std::vector<kcBlob*>& blobs) {
  const std::size_t n = blobs.size();
  const double median =
      n % 2 ? blobs[n / 2]->area() : 0.5 * (blobs[n / 2 - 1]->area() + blobs[n / 2]->area());
  const std::size_t k =
      static_cast<std::size_t>(roundHalfAway(kc_SegAreaCoreFraction * static_cast<double>(n)));
  const std::size_t s = (n - k) / 2;
  double dev = 0.0;
  for (std::size_t i = s; i < s + k; ++i) dev += std::fabs(blobs[i]->area() - median);
  dev = k ? dev / static_cast<double>(k) : 0.0;
  return {median - kc_SegAreaDeviations * dev, median + kc_SegAreaDeviations * dev};
}

// The blobs that pass the dot filters, in list order, into the results' imagePoints;
// returns the sum of their widths (along the principal axis).
double filterDots(const kcPelBuffer_const<unsigned char>& image, const std::vector<kcBlob*>& blobs,
                  const AreaLimits& limits, double minRatio, double maxRatio, kcGridCalibResults& results) {
  const int x0 = image.offsetX(), y0 = image.offsetY(), iw = image.width(), ih = image.height();
  const int m = kc_SegDotMargin;
  auto& points = A::imagePoints(results);
  points.clear();
  double widthSum = 0.0;
  for (const kcBlob* b : blobs) {
    const double bw = b->measure(kcBlob::eBoundWidth), bh = b->measure(kcBlob::eBoundHeight);
    const double aspect = bh / bw, fill = b->area() / (bw * bh);
    if (!(aspect >= 1.0 - kc_SegBoxAspectSlack && aspect <= 1.0 + kc_SegBoxAspectSlack)) continue;
    if (!(fill >= minRatio && fill <= maxRatio)) continue;
    if (!(b->area() >= limits.lo && b->area() <= limits.hi)) continue;
    if (!(b->measure(kcBlob::eBoundLeft) >= x0 + m && b->measure(kcBlob::eBoundRight) <= x0 + iw - m &&
          b->measure(kcBlob::eBoundTop) >= y0 + m && b->measure(kcBlob::eBoundBottom) <= y0 + ih - m))
      continue;
    points.push_back({b->measure(kcBlob::eCenterMassX), b->measure(kcBlob::eCenterMassY)});
    widthSum += b->boundingBoxPrincipal(false).width();
  }
  return widthSum;
}

// The marker among the hard run's bars: scanning pairs from the end of the list, the first
// two long enough bars crossing at a near-right angle; the crossing of their axes.
void findMarker(const std::vector<kcBlob*>& bars, double meanDotWidth, kcGridCalibResults& results) {
  const double minLength = kc_SegBarMinLength * meanDotWidth;
  for (std::size_t i = bars.size() - 1; i >= 1; --i) {
    if (!(bars[i]->boundingBoxPrincipal(false).width() >= minLength)) continue;
    for (std::size_t j = i; j-- > 0;) {
      if (!(bars[j]->boundingBoxPrincipal(false).width() >= minLength)) continue;
      const double a1 = bars[i]->angle().toDouble(), a2 = bars[j]->angle().toDouble();
      const double d = std::fabs(a1 - a2);
      if (d > kc_SegMarkerMinAngle && d < kc_SegMarkerMaxAngle) {
        A::markerPoint(results) = axisCrossing(bars[i]->centerOfMass(), a1, bars[j]->centerOfMass(), a2);
        A::isMarkerFound(results) = true;
        return;
      }
    }
  }
}

}  // namespace

void kf_SegmentDots(const kcPelBuffer_const<unsigned char>& image, kcCalibDefs::Polarity polarity,
                    double minRatio, double maxRatio, kcGridCalibResults& results) {
  // The threshold is selected on a view whose offset is (0, 0).
  kcPelBuffer_const<unsigned char> origin = image;
  origin.offset(0, 0);
  double contrast = kc_SegDefaultContrast;
  int t = kf_SelectThreshold(origin, kc_SegTopFraction, kc_SegCutFraction, contrast, A::edgeImage(results),
                             image.offsetX(), image.offsetY());
  const Band band = softBand(t, contrast);
  A::threshold(results) = static_cast<unsigned char>(t);

  kcBlobParams params;
  {
    BlobRun soft;
    if (!softRunWithFallback(image, polarity, params, band, results, soft)) {
      soft.results.reset();
      segmentedImage(image, params, results);
      throw kcCalibDefs::TooFewDotsFound();
    }
    const double widthSum =
        filterDots(image, soft.blobs, areaLimits(soft.blobs), minRatio, maxRatio, results);

    A::isMarkerFound(results) = false;
    const std::size_t dots = A::imagePoints(results).size();
    // The soft run's blobs are done with: its results (and their working memory) serve again.
    BlobRun& hard = soft;
    if (runBlobs(image, params, true, hard) && dots >= 3)
      findMarker(hard.blobs, widthSum / static_cast<double>(dots), results);
  }
  segmentedImage(image, params, results);
}
