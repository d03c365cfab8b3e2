// The fiducial target finder: threshold, light bars, the pair of bars that forms the
// fiducial, and its geometry.
#include "cal/fiducial/fiducial.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "toolkit/ip/pelmath.h"
#include "toolkit/std/exception.h"
#include "toolkit/std/realeq.h"
#include "toolkit/thr/wgv.h"

namespace {

// Every failed search returns through this, so the caller always sees the degenerate unfound
// rectangles and zero vectors rather than values from an earlier call.
void resetOutputs(kcAffineRectangle& rectA, kcAffineRectangle& rectB, kcVector<2>& dirA, kcVector<2>& dirB,
                  kcVector<2>& point) {
  rectA = rectB = kf_UnfoundFiducialRect();
  dirA = dirB = point = kcVector<2>();
}

// The angle between two bar directions folded into [0, 90] degrees.
double barAngleBetween(const kcDegree& a, const kcDegree& b) {
  // Bars have no direction, so the difference is folded: bars at 170 and 10 degrees give d = 160,
  // which folds to 20.
  double d = std::fabs((a - b).signedNorm().toDouble());
  return d > 90.0 ? 180.0 - d : d;
}

// Whether the junction x of bars a (crossed) and b (pointing) lies where a fiducial has it.
bool junctionFits(const kc_BarAxis& a, const kc_BarAxis& b, const kcVector<2>& x) {
  // The junction must lie within a band of distances from A's midpoint and from B's midpoint, each
  // scaled by that bar's length, and within a fraction of B's length from one of B's ends.
  const double offA = (x - a.segment.midpoint()).length();
  if (offA < kcFiducialMinOffA * a.length || offA > kcFiducialMaxOffA * a.length) return false;
  const double offB = (x - b.segment.midpoint()).length();
  if (offB < kcFiducialMinOffB * b.length || offB > kcFiducialMaxOffB * b.length) return false;
  const double endB = std::min((x - b.segment.p1()).length(), (x - b.segment.p2()).length());
  return endB <= kcFiducialMaxEndB * b.length;
}

// The light blobs that may be bars, most elongated first.
std::vector<kcBlob*> barCandidates(const kcPelBuffer_const<unsigned char>& image, int threshold,
                                   kcBlobResults& results) {
  // The soft band from kf_FiducialBand sits above the histogram threshold. The filters keep blobs
  // off the border, of colour 1, and at least the minimum area and elongation.
  kcBlobParams bp;
  const kcPair<int> band = kf_FiducialBand(threshold);
  bp.setSegmentationSoftThresh(band.first, band.second, kcFiducialSoftness, false);
  kfBlobAnalysis(image, bp, results, nullptr, nullptr, 0);
  kcBlobSceneDescription& scene = results.connectedBlobs();
  scene.setFilter(kcBlob::eTouchesBorder, 0.0, 0.0, false);
  scene.setFilter(kcBlob::eColor, 1.0, 1.0, false);
  scene.setFilter(kcBlob::eArea, kcFiducialMinArea, DBL_MAX, false);
  scene.setFilter(kcBlob::eElongation, kcFiducialMinElongation, DBL_MAX, false);
  scene.setSort(kcBlob::eElongation, kcBlobSceneDescription::eDescending);
  return scene.allBlobs(true);
}

// Area over the area of the blob's box in its own frame.
double fillRatio(const kcBlob& blob) {
  // The box is taken in the blob's own angle frame. A box of zero area gives 0, so such a blob
  // always fails kcFiducialMinFill.
  const kcRect box = blob.boundingBox(true, blob.angle());
  const double boxArea = box.width() * box.height();
  return boxArea > 0.0 ? blob.area() / boxArea : 0.0;
}

}  // namespace

// A zero linear part makes the rectangle degenerate, which is what degen() reports in
// kf_FindFiducial.
kcAffineRectangle kf_UnfoundFiducialRect() { return kcAffineRectangle(kcXform<2>(kcMatrix<2>::zero(), {})); }

kcPair<int> kf_FiducialBand(int t) {
  // Both ends are clamped to 255. For example, t = 250 with a positive kcFiducialBandLow keeps the
  // low end no higher than 255.
  return {std::min(t + kcFiducialBandLow, 255), std::min(t + kcFiducialBandHigh, 255)};
}

kc_BarAxis kf_BarAxisSegment(const kcBlob& blob) {
  // The segment runs through the blob's centre along its principal angle, with the box width
  // measured in that frame as its length.
  const kcRadian theta = blob.angle();
  const kcRect box = blob.boundingBox(true, theta);
  const kcVector<2> c = blob.center(true, theta);
  const kcVector<2> h = kcVector<2>::polar(0.5 * box.width(), theta.toDouble());
  kc_BarAxis bar;
  bar.segment = kcLineSeg(c - h, c + h);
  bar.length = bar.segment.length();
  bar.angle = kcDegree(theta);
  return bar;
}

// da and db are the signed distances of s's ends from u's line. Ends on opposite sides give a
// positive result, up to 1 when symmetric: da = 3, db = -1 gives 3 / 9 = 0.33. Both ends on the
// line give -1.
double kf_StraddleMeasure(const kcLineSeg& s, const kcLineSeg& u) {
  const kcVector<2> dir = (u.p2() - u.p1()).unit();
  const kcVector<2> n(-dir.y(), dir.x());
  const kcVector<2> m = u.midpoint();
  const double da = (s.p1() - m).dot(n), db = (s.p2() - m).dot(n);
  const double big = std::max(std::fabs(da), std::fabs(db));
  if (kfRealEq(big, 0.0, kcFiducialStraddleTolerance)) return -1.0;
  return -(da * db) / (big * big);
}

bool kf_ChooseFiducialPair(const std::vector<kc_BarAxis>& bars, std::size_t& a, std::size_t& b) {
  // Every pair is tried. Within tolerances a pair must cross at an angle, one bar must straddle
  // the other's line, and the lines must meet at a fitting junction. The longest bar decides the
  // score. a and b are written only when a pair is found.
  double bestScore = 0.0;
  bool found = false;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    for (std::size_t j = i + 1; j < bars.size(); ++j) {
      if (barAngleBetween(bars[i].angle, bars[j].angle) < kcFiducialMinAngleDeg) continue;
      const double si = kf_StraddleMeasure(bars[i].segment, bars[j].segment);
      const double sj = kf_StraddleMeasure(bars[j].segment, bars[i].segment);
      // The negated test also rejects a NaN measure.
      if (!(std::max(si, sj) > 0.0)) continue;
      kcVector<2> x;
      if (!bars[i].segment.line().intersect(bars[j].segment.line(), x)) continue;
      // A is the bar whose end points straddle the other's line (ties keep i).
      std::size_t ia = i, ib = j;
      if (si < sj) std::swap(ia, ib);
      if (!junctionFits(bars[ia], bars[ib], x)) continue;
      const double score = std::max(bars[ia].length, bars[ib].length);
      if (!(score > bestScore)) continue;  // the first pair wins ties
      bestScore = score;
      a = ia;
      b = ib;
      found = true;
    }
  }
  return found;
}

kcAffineRectangle kf_BlobRectangle(const kcBlob& blob) {
  const kcRadian theta = blob.angle();
  const kcRect box = blob.boundingBox(false, theta);
  // Callers reach this only with blobs that have extent in both directions; a flat box stops at
  // the assertion.
  kstd_assert_(box.width() > 0.0 && box.height() > 0.0);
  return kcAffineRectangle(blob.center(false, theta), box.width(), box.height(), theta, kcRadian(0.0));
}

bool kf_FiducialGeometry(const kcBlob& barA, const kcBlob& barB, kcAffineRectangle& rectA,
                         kcAffineRectangle& rectB, kcVector<2>& dirA, kcVector<2>& dirB, kcVector<2>& point) {
  // Each bar's line passes through its centre along its blob angle. Parallel or coincident lines
  // do not give exactly one point, and they fail.
  const kcVector<2> centreA = barA.center(false, barA.angle()), centreB = barB.center(false, barB.angle());
  const kcFLine lineA(kcDegree(barA.angle()), centreA), lineB(kcDegree(barB.angle()), centreB);
  const std::vector<kcVector<2>> meet = lineA.intersection(lineB);
  if (meet.size() != 1) return false;
  point = meet[0];
  // A centre lying on the junction gives a null direction, which kf_FindFiducial then rejects.
  dirA = (centreA - point).unit();
  dirB = (centreB - point).unit();
  rectA = kf_BlobRectangle(barA);
  rectB = kf_BlobRectangle(barB);
  return true;
}

bool kf_FindFiducial(const kcPelBuffer_const<unsigned char>& image,
                     const kcPelBuffer_const<unsigned char>& mask, const kcCalib2VertexFeatureParams& params,
                     kcAffineRectangle& rectA, kcAffineRectangle& rectB, kcVector<2>& dirA, kcVector<2>& dirB,
                     kcVector<2>& point) {
  // The reset comes first so that every early false return leaves defined outputs.
  resetOutputs(rectA, rectB, dirA, dirB, point);
  std::vector<unsigned long> hist;
  kf_MaskedPelHistogram(image, mask, hist);
  kcThresholdWGVResult thr;
  // The threshold comes from the histogram of the masked pels only. A weak split, judged more
  // strictly under one lighting variant than the other, ends the search.
  kfThresholdWGV(hist, thr, 0, -1);
  const double minScore = params.uniformLighting() ? kcFiducialMinScoreUniform : kcFiducialMinScoreUneven;
  if (!thr.isComputed() || thr.score() < minScore) return false;

  kcBlobResults results;
  const std::vector<kcBlob*> blobs = barCandidates(image, thr.threshold(), results);
  if (blobs.size() < 2) return false;
  std::vector<const kcBlob*> bars;
  std::vector<kc_BarAxis> axes;
  for (const kcBlob* blob : blobs) {
    // bars and axes are pushed together, so the indices that kf_ChooseFiducialPair returns into
    // axes also index bars.
    if (fillRatio(*blob) < kcFiducialMinFill) continue;
    bars.push_back(blob);
    axes.push_back(kf_BarAxisSegment(*blob));
  }
  if (bars.size() < 2) return false;

  std::size_t a = 0, b = 0;
  if (!kf_ChooseFiducialPair(axes, a, b)) return false;
  if (!kf_FiducialGeometry(*bars[a], *bars[b], rectA, rectB, dirA, dirB, point)) return false;
  // Found means both rectangles have area and both directions length: nothing in between.
  if (rectA.degen() || rectB.degen() || dirA.isNull() || dirB.isNull()) {
    resetOutputs(rectA, rectB, dirA, dirB, point);
    return false;
  }
  return true;
}
