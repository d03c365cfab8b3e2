/*
 * Records what an extraction found for the diagnostics recorder, and provides the vector and angle
 * formatters and the palette that other diagnostics share. kf_RecordExtractionDiagnostics makes
 * one pass over the correspondences: it builds the coordinates text and the bounding box of the
 * image points and, only when graphics are wanted, fills a VertexGraphics through
 * addVertexGraphics. It then records images, parameters, neighbour groups and results, each gated
 * by its flag bit. SignedLists groups link graphics by signed plate column or row so that they can
 * be recorded in index order. The pairs are only read, never changed.
 */
#include "cal/calibftr/diagnostics.h"

#include <cmath>
#include <iterator>
#include <limits>

#include "toolkit/diag/diag.h"
#include "toolkit/std/realeq.h"
#include "toolkit/std/str.h"

using Defs = kcCalib2VertexFeatureDefs;

std::string kf_VectorText(const kcVector<2>& v) { return "( " + kfStr(v.x()) + " , " + kfStr(v.y()) + " )"; }

std::string kf_VectorText(const kcVector<2>& v, int digits) {
  return "(" + kfDbl(v.x(), digits, false) + ", " + kfDbl(v.y(), digits, false) + ")";
}

std::string kf_AngleText(const kcDegree& a, int digits) {
  return kfDbl(a.toDouble(), digits, false) + " degrees ";
}

const kcColor& kf_PaletteColor(long n) {
  static const kcColor* const palette[7] = {
      &kcColor::whiteColor, &kcColor::redColor,  &kcColor::orangeColor, &kcColor::yellowColor,
      &kcColor::greenColor, &kcColor::cyanColor, &kcColor::magentaColor};
  constexpr long size = static_cast<long>(std::size(palette));
  // For negative n, n % size lies in (-7, 0], so negating it gives 0..6 like the positive case: n
  // = -9 gives -(-2) = 2 and n = 9 gives 2, both orange.
  const long m = n < 0 ? -(n % size) : n % size;
  return *palette[m];
}

namespace {

const char* labelModeName(Defs::CorrespondMethod m) {
  switch (m) {
    case Defs::eNone:
      return "kcCalib2VertexFeatureDefs::eNone";
    case Defs::eUseOrigin:
      return "kcCalib2VertexFeatureDefs::eUseOrigin";
    case Defs::eUseFiducial:
      return "kcCalib2VertexFeatureDefs::eUseFiducial";
    case Defs::eUseDataMatrix:
      return "kcCalib2VertexFeatureDefs::eUseDataMatrix";
    case Defs::eUseDataMatrixWithGridPitch:
      return "kcCalib2VertexFeatureDefs::eUseDataMatrixWithGridPitch";
  }
  // Reached only for a value outside the five listed enumerators: debug builds assert, and the
  // name is then empty.
  kstd_assert_(!"label mode out of range");
  return "";
}

// Every algorithm value other than the two tested, including any unlisted one, is named eStandard.
const char* algorithmName(Defs::Algorithm a) {
  if (a == Defs::eExhaustive) return "kcCalib2VertexFeatureDefs::eExhaustive";
  if (a == Defs::eExhaustiveMultiRegion) return "kcCalib2VertexFeatureDefs::eExhaustiveMultiRegion";
  return "kcCalib2VertexFeatureDefs::eStandard";
}

std::string parameterText(const kcCalib2VertexFeatureParams& p) {
  std::string t = "Params\n";
  t += "PhysicalGridPitch = " + kf_VectorText(p.physicalGridPitch()) + "\n";
  t += "Origin = " + kf_VectorText(p.origin()) + "\n";
  t += std::string("LabelMode = ") + labelModeName(p.labelMode()) + "\n";
  t += std::string("Algorithm = ") + algorithmName(p.algorithm()) + "\n";
  t += "PrecisionThreshold = " + kfStr(p.precisionThreshold()) + "\n";
  t += std::string("NeedBothCheckers = ") + (p.needBothCheckers() ? "true" : "false") + "\n";
  t += std::string("UniformLighting = ") + (p.uniformLighting() ? "true" : "false") + "\n";
  return t;
}

// Link lists by plate column (or row): one list for indices >= 0 and one for < 0, each
// indexed by |index|.
struct SignedLists {
  std::vector<kcGraphicList> pos, neg;
  // Grows the chosen vector so that slot |c| exists: c = -3 fills neg[3] and c = 0 fills pos[0],
  // so neg[0] is never used.
  void add(long c, const kcGraphicHandle& g) {
    std::vector<kcGraphicList>& v = c >= 0 ? pos : neg;
    std::size_t k = static_cast<std::size_t>(c >= 0 ? c : -c);
    if (v.size() < k + 1) v.resize(k + 1);
    v[k].append(g, true);
  }
  // Records the non-empty lists from the most negative index to the most positive.
  void record(kcDiagObject* diag, const std::string& prefix, double step) const {
    // Counts k down from neg.size() - 1 to 1, skipping the unused neg[0]; each label is the index
    // times step, so k = 3 with step 2.5 gives "Neighbors at x = -7.5".
    for (std::size_t k = neg.size(); k-- > 1;)
      if (!neg[k].empty())
        kf_AddGraphics(diag, neg[k], prefix + kfStr(-static_cast<double>(k) * step), eDiagClientCoords);
    for (std::size_t k = 0; k < pos.size(); ++k)
      if (!pos[k].empty())
        kf_AddGraphics(diag, pos[k], prefix + kfStr(static_cast<double>(k) * step), eDiagClientCoords);
  }
};

// Rounds a plate coordinate divided by the pitch to the nearest whole index, after narrowing the
// value to float.
long roundedIndex(double v) { return std::lround(static_cast<float>(v)); }

kcGraphicHandle line(const kcVector<2>& a, const kcVector<2>& b, const kcGraphicProps& props) {
  return kfGraphicHandle(kcGraphicSimple<kcLineSeg>(kcLineSeg(a, b), props));
}

// The graphics of the vertices, built while the correspondences are scanned.
struct VertexGraphics {
  kcGraphicList features, plateCoords, neighbours, origin;
  SignedLists columns, rows;
};

// The graphics of correspondence i: its point and plate label, its links to the plate
// neighbours below and to the right (by column and by row, and all together), and the
// origin's axes when it is the origin.
void addVertexGraphics(const std::vector<kcCrspPairWeighted>& pairs, std::size_t i, const kcVector<2>& g,
                       VertexGraphics& v) {
  const kcVector<2>& p = pairs[i].image();
  const kcVector<2>& q = pairs[i].plate();
  v.features.append(kfGraphicHandle(kcGraphicPointIcon(p, kcColor::redColor)), true);
  v.plateCoords.append(
      kfGraphicHandle(kcGraphicText(kf_VectorText(q, kcDiagDigits), p, kcColor::redColor, kcColor::passColor,
                                    kcUIFormat(0), kcVector<2>(kcDiagLabelOffset, kcDiagLabelOffset))),
      true);
  // The plate neighbours one pitch along plate y (below) and one pitch along plate x (right);
  // links to the other two neighbours are drawn when those vertices are scanned.
  const kcVector<2> below = q + kcVector<2>(0, g.y()), right = q + kcVector<2>(g.x(), 0);
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    // The tolerance scales with the pitch (pitch 2.0 gives 0.02). Each vertex scans every pair, so
    // the whole pass is quadratic in the number of pairs. The column index is q.x / g.x rounded:
    // 7.5 / 2.5 = 3, which picks yellow.
    if (kfRealEq(pairs[j].plate(), below, kcDiagPlateTolerance * g.y())) {
      const long c = roundedIndex(q.x() / g.x());
      v.columns.add(c, line(p, pairs[j].image(), kcGraphicProps(kf_PaletteColor(c))));
      v.neighbours.append(line(p, pairs[j].image(), kcGraphicProps(kcColor::yellowColor)), true);
    }
  }
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    if (kfRealEq(pairs[j].plate(), right, kcDiagPlateTolerance * g.x())) {
      const long r = roundedIndex(q.y() / g.y());
      v.rows.add(r, line(p, pairs[j].image(), kcGraphicProps(kf_PaletteColor(r))));
      v.neighbours.append(line(p, pairs[j].image(), kcGraphicProps(kcColor::yellowColor)), true);
    }
  }
  // Only the vertex at plate (0, 0) goes on: it links to the vertices kcDiagAxisSteps pitches
  // along x (yellow) and along y (green). Where no vertex lies there, no axis is drawn.
  if (!kfRealEq(q, kcVector<2>(0, 0), kcDiagPlateTolerance * g.x())) return;
  const kcVector<2> xEnd(kcDiagAxisSteps * g.x(), 0), yEnd(0, kcDiagAxisSteps * g.y());
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    const kcVector<2>& qj = pairs[j].plate();
    if (kfRealEq(qj, xEnd, kcDiagPlateTolerance * g.x()))
      v.origin.append(
          line(p, pairs[j].image(), kcGraphicProps(kcColor::yellowColor, kcDiagAxisWidth, 0, false)), true);
    if (kfRealEq(qj, yEnd, kcDiagPlateTolerance * g.y()))
      v.origin.append(
          line(p, pairs[j].image(), kcGraphicProps(kcColor::greenColor, kcDiagAxisWidth, 0, false)), true);
  }
}

// "Neighbors x" with the links by plate column, then "Neighbors y" with those by row, each
// one level deeper.
void recordNeighbourGroups(kcDiagObject* diag, const kcPelBuffer_const<unsigned char>& srcImg,
                           const VertexGraphics& v, const kcVector<2>& g) {
  {
    // Each level object lasts only for its own braces, so "Neighbors x" and "Neighbors y" each sit
    // one level below the caller rather than nesting inside each other.
    kcDiagIncrementLevel level(diag);
    kf_AddImage(diag, srcImg, "Neighbors x", false);
    v.columns.record(diag, "Neighbors at x = ", g.x());
  }
  {
    kcDiagIncrementLevel level(diag);
    kf_AddImage(diag, srcImg, "Neighbors y", false);
    v.rows.record(diag, "Neighbors at y = ", g.y());
  }
}

// "Results" one level deeper: the vertex graphics, the bounding box and the coordinates.
void recordResults(kcDiagObject* diag, const kcPelBuffer_const<unsigned char>& srcImg,
                   const VertexGraphics& v, const kcRect& box, const std::string& text) {
  kcDiagIncrementLevel level(diag);
  kf_AddImage(diag, srcImg, "Results", false);
  kf_AddGraphics(diag, v.features, "Features", eDiagClientCoords);
  kf_AddGraphics(diag, v.plateCoords, "Plate coordinates", eDiagClientCoords);
  kf_AddGraphics(diag, v.neighbours, "Neighbors", eDiagClientCoords);
  kf_AddGraphics(diag, v.origin, "Origin", eDiagClientCoords);
  kcGraphicList boxList;
  boxList.append(kfGraphicHandle(kcGraphicWithFill<kcRect, kcGenRect>(
                     box, kcGraphicProps(kcColor::yellowColor, 1, 0, false))),
                 true);
  kf_AddGraphics(diag, boxList, "Bounding box", eDiagClientCoords);
  kf_AddText(diag, text, "Coordinates (image : plate -> mapped image )");
}

}  // namespace

void kf_RecordExtractionDiagnostics(kcDiagObject* diag, unsigned long flags,
                                    const kcCalib2VertexFeatureParams& params,
                                    const kcPelBuffer_const<unsigned char>& srcImg,
                                    const std::vector<kcCrspPairWeighted>& pairs) {
  if (diag == nullptr) return;
  const bool wantDetails = kcDiagObject::shouldRecord(flags, kcDiagDetails);
  const bool wantResults = kcDiagObject::shouldRecord(flags, kcDiagResults);
  const bool wantInputs = kcDiagObject::shouldRecord(flags, kcDiagInputs);
  // Vertex graphics are needed by both the details and the results groups; with only kcDiagInputs
  // set, the quadratic neighbour search is skipped.
  const bool graphics = wantDetails || wantResults;
  const kcVector<2> g = params.physicalGridPitch();
  const std::size_t n = pairs.size();

  std::string results =
      "nFeatures = " + kfStr(static_cast<long>(n)) + "\n" + "Image position : physical position\n";
  const std::string paramText = parameterText(params);
  VertexGraphics vertices;
  // The extremes start at plus and minus infinity, so the first image point sets all four of them.
  const double inf = std::numeric_limits<double>::infinity();
  double minX = inf, minY = inf, maxX = -inf, maxY = -inf;
  for (std::size_t i = 0; i < n; ++i) {
    const kcVector<2>& p = pairs[i].image();
    results += kf_VectorText(p, kcDiagDigits) + " : " + kf_VectorText(pairs[i].plate(), kcDiagDigits) + "  " +
               kfDbl(pairs[i].weight(), kcDiagDigits, false) + "\n";
    minX = std::min(minX, p.x());
    minY = std::min(minY, p.y());
    maxX = std::max(maxX, p.x());
    maxY = std::max(maxY, p.y());
    if (graphics) addVertexGraphics(pairs, i, g, vertices);
  }

  // "Image" is recorded once, at the caller's level, whenever any of the three groups is wanted.
  if (wantInputs || graphics) kf_AddImage(diag, srcImg, "Image", false);
  if (wantInputs) kf_AddText(diag, paramText, "params");
  if (wantDetails) recordNeighbourGroups(diag, srcImg, vertices, g);
  // The box runs from the smallest to the largest image coordinates: points (2, 5) and (10, 9)
  // give origin (2, 5), width 8 and height 4.
  if (wantResults)
    recordResults(diag, srcImg, vertices, kcRect(minX, minY, maxX - minX, maxY - minY), results);
}
