// DataMatrix labelling of one vertex region: payload parser, symbol reader, grid fit,
// nearness and containment, blanking, relabelling and the DataMatrix diagnostics.
#include "cal/calibftr/datamatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "cal/calibftr/extract.h"
#include "toolkit/diag/diag.h"
#include "toolkit/diag/graphics.h"
#include "toolkit/std/str.h"
#include "toolkit/std/timeout.h"
#include "toolkit/std/xformcalib2.h"
#include "toolkit/sym/datamatrix.h"

using Defs = kcCalib2VertexFeatureDefs;
using Weighted = std::vector<kcCrspPairWeighted>;

namespace {

// ---- the payload grammar, scanned as the C library's scan would ----

// White space as the scan's conversions and blank directives skip it (C locale).
bool kf_IsScanSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A cursor over the text with one method per scan directive. Each returns false on a
// matching or input failure, which ends the scan with the fields matched so far.
class kc_Scanner {
 public:
  explicit kc_Scanner(std::string_view s) : s_(s) {}

  // A blank directive: any run of white space, none included.
  void blanks() {
    while (i_ < s_.size() && kf_IsScanSpace(s_[i_])) ++i_;
  }
  // An ordinary character: must come next, with no white space skipped.
  bool literal(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // %d: white space, an optional sign, at least one digit. A value outside int has no
  // defined scan: it fails here (outOfRange set), which rejects the payload.
  bool integer(int& out, bool& outOfRange) {
    blanks();
    std::size_t j = i_;
    bool negative = false;
    if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) negative = s_[j++] == '-';
    const std::size_t digits = j;
    // Magnitude up to 2^31 (the most negative int); beyond it the value is out of range.
    constexpr std::int64_t limit = std::int64_t(std::numeric_limits<int>::max()) + 1;
    std::int64_t v = 0;
    while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') {
      v = v * 10 + (s_[j] - '0');
      if (v > limit) {
        outOfRange = true;
        return false;
      }
      ++j;
    }
    if (j == digits) return false;
    if (!negative && v == limit) {
      outOfRange = true;
      return false;
    }
    out = int(negative ? -v : v);
    i_ = j;
    return true;
  }
  // %N[^stop]: one to N characters up to the stop character, no white space skipped.
  bool scanset(std::size_t n, char stop, std::string& out) {
    std::size_t j = i_;
    while (j < s_.size() && j - i_ < n && s_[j] != stop) ++j;
    if (j == i_) return false;
    out.assign(s_.substr(i_, j - i_));
    i_ = j;
    return true;
  }
  // %Ns: white space, then one to N characters that are not white space.
  bool word(std::size_t n, std::string& out) {
    blanks();
    std::size_t j = i_;
    while (j < s_.size() && j - i_ < n && !kf_IsScanSpace(s_[j])) ++j;
    if (j == i_) return false;
    out.assign(s_.substr(i_, j - i_));
    i_ = j;
    return true;
  }
  // %c: exactly one character, whatever it is.
  bool character() {
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Number rule of a pitch component: digits and at most one point, not beginning with it.
bool kf_PitchNumber(const std::string& t, double& value) {
  if (t.empty() || t[0] == '.') return false;
  int points = 0;
  for (char c : t) {
    if (c == '.') {
      if (++points > 1) return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  value = std::atof(t.c_str());
  return true;
}

// Pitch rule: "%20[^,],%20s"; one field stands for x and y.
bool kf_ParsePitch(const std::string& token, kcVector<2>& pitch) {
  kc_Scanner s(token);
  std::string a, b;
  int fields = 0;
  if (s.scanset(kcDataMatrixPitchFieldMax, ',', a)) {
    ++fields;
    if (s.literal(',') && s.word(kcDataMatrixPitchFieldMax, b)) ++fields;
  }
  double x = 0.0, y = 0.0;
  if (fields == 0 || !kf_PitchNumber(a, x)) return false;
  if (fields == 2 && !kf_PitchNumber(b, y)) return false;
  pitch = kcVector<2>(x, fields == 2 ? y : x);
  return true;
}

// The reader's settings for every attempt.
kcIdoSymbolFinderParams kf_ReaderParams() {
  kcIdoSymbolFinderParams p;
  p.allowNonConformantModules(true);
  p.isPerspectiveEnabled(true);
  return p;
}

// Whether the reader returned this symbol before; remembers it otherwise.
bool kf_SeenBefore(std::vector<kcIdoSymbolResult>& seen, const kcIdoSymbolResult& r) {
  if (std::find(seen.begin(), seen.end(), r) != seen.end()) return true;
  seen.push_back(r);
  return false;
}

kcVector<2> kf_RoundHalfAway(const kcVector<2>& v) { return {std::round(v.x()), std::round(v.y())}; }

}  // namespace

// ---- payload ----

bool kf_ParseDataMatrixPayload(const std::string& text, kcCalib2VertexFeatureParseResult& result) {
  result = kcCalib2VertexFeatureParseResult();
  // The scan reads a C string: a NUL byte ends the text.
  const std::string_view payload(text.c_str());
  kc_Scanner scan(payload);
  int x = 0, y = 0, n = 0;
  bool outOfRange = false;
  std::string remainder;
  if (scan.integer(x, outOfRange)) {
    ++n;
    if (scan.literal(',') && scan.integer(y, outOfRange)) {
      ++n;
      if (scan.scanset(kcDataMatrixRemainderMax, '\n', remainder)) ++n;
    }
  }
  const bool hasPosition = n >= 2 && !outOfRange;
  bool hasPitch = false, hasUnit = false, remainderOk = false;
  kcVector<2> pitch;
  std::string unit;
  if (n == 3 && !outOfRange) {
    // " V1 P%100s %3s%c%*s" on the remainder; m counts the fields assigned.
    kc_Scanner r(remainder);
    std::string token;
    int m = 0;
    r.blanks();
    if (r.literal('V') && r.literal('1')) {
      r.blanks();
      if (r.literal('P') && r.word(kcDataMatrixPitchTokenMax, token)) {
        ++m;
        r.blanks();
        if (r.word(kcDataMatrixUnitMax, unit)) {
          ++m;
          if (r.character()) ++m;
        }
      }
    }
    if (m >= 1 && kf_ParsePitch(token, pitch)) hasPitch = true;
    if (m == 2 && (unit == "MM" || unit == "IN" || unit == "MIL")) hasUnit = true;
    remainderOk = hasPitch && hasUnit;
  }
  if (!hasUnit) unit.clear();
  result.set(hasPosition, hasPosition ? kcVector<2>(x, y) : kcVector<2>(), hasPitch,
             hasPitch ? pitch : kcVector<2>(), hasUnit, unit);
  return hasPosition && (n == 2 || remainderOk);
}

bool kf_PayloadServesLabelMode(const kcCalib2VertexFeatureParseResult& result, Defs::CorrespondMethod mode) {
  if (!result.isComputed() || !result.hasPositionGrid2D()) return false;
  if (mode != Defs::eUseDataMatrixWithGridPitch) return true;
  return result.hasGridPitch() && result.gridPitch().x() > 0.0 && result.gridPitch().y() > 0.0;
}

// ---- reader ----

void kf_ReadDataMatrixSymbol(Defs::CorrespondMethod mode, double timeoutSeconds,
                             kcPelBuffer<unsigned char>& work, kcCalib2VertexFeatureSymbolInfo& symbol,
                             const kc_DataMatrixPayloadParser& parser, const kc_DataMatrixLearn& learn) {
  kstd_assert_(mode == Defs::eUseDataMatrix || mode == Defs::eUseDataMatrixWithGridPitch);
  // The setter refuses other limits, but a record loaded from an archive was not set
  // through it.
  if (!(timeoutSeconds > 0.0)) throw Defs::BadParam("timeoutSec must be greater than 0");
  kcIdoSymbolDataMatrixTool tool(kcDataMatrixOperatingMode);
  tool.learnFlags(kcDataMatrixLearnFlags);
  const kcIdoSymbolFinderParams finder = kf_ReaderParams();
  kcIdoSymbolResult result;
  kcCalib2VertexFeatureParseResult parsed;
  bool found = false, decoded = false, parsedOk = false;
  // Symbols returned so far: blanking one that lies outside the window, or has no area,
  // changes nothing, and the reader would return it for ever.
  std::vector<kcIdoSymbolResult> seen;
  while (!(found && decoded && parsedOk)) {
    try {
      kcTimeout limit(timeoutSeconds);
      if (learn)
        learn(work, result);
      else
        tool.learn(work, finder, result);
    } catch (const kcTimeout::Expired&) {
      break;
    }
    if (!result.isFound() || kf_SeenBefore(seen, result)) break;
    found = true;
    if (!result.isDecoded()) {
      kf_BlankShapeBounds(work, result.resultGrid(), 0);
      continue;
    }
    decoded = true;
    if (parser(result.decodedString(), parsed) && kf_PayloadServesLabelMode(parsed, mode))
      parsedOk = true;
    else
      kf_BlankShapeBounds(work, result.resultGrid(), 0);
  }
  if (!found) throw Defs::DataMatrixNotFound("");
  if (!decoded) throw Defs::DataMatrixDecodeError("");
  if (!parsedOk) throw Defs::DataMatrixParseError("");
  symbol.set(parsed, result);
}

void kf_BlankShapeBounds(kcPelBuffer<unsigned char>& image, const kcAffineRectangle& shape,
                         unsigned char value) {
  const kcXform<2> toImage = image.imageFromClientXform();
  const kcVector<2> corners[4] = {toImage.mapPoint(shape.cornerPo()), toImage.mapPoint(shape.cornerPx()),
                                  toImage.mapPoint(shape.cornerPy()), toImage.mapPoint(shape.cornerPopp())};
  double x0 = corners[0].x(), x1 = x0, y0 = corners[0].y(), y1 = y0;
  for (const kcVector<2>& c : corners) {
    if (!c.isFinite()) return;
    x0 = std::min(x0, c.x());
    x1 = std::max(x1, c.x());
    y0 = std::min(y0, c.y());
    y1 = std::max(y1, c.y());
  }
  // The enclosing pels, clipped to the window in floating point first (no overflow).
  const kcPelRect win = image.window();
  const double l = std::max(std::floor(x0), double(win.x())), t = std::max(std::floor(y0), double(win.y()));
  const double r = std::min(std::ceil(x1), double(win.right())),
               b = std::min(std::ceil(y1), double(win.bottom()));
  if (!(r > l && b > t)) return;
  const kcPelRect pels(int(l), int(t), int(r - l), int(b - t));
  kcPelBuffer<unsigned char> view = image;
  view.window(pels);
  kfPelSet(view, value);
}

// ---- grid geometry ----

kcPtrHandle<kc2XformBase> kf_FitGridXform(const Weighted& pairs, double maxResidual) {
  kstd_assert_(pairs.size() >= kcDataMatrixMinGridPairs);
  std::vector<std::vector<kcPair<kcVector<2>>>> views(1);
  views[0].reserve(pairs.size());
  for (const kcCrspPairWeighted& p : pairs) views[0].push_back({p.image(), p.plate()});
  kc2XformCalib2 fit;
  std::vector<double> residualsA, residualsB;
  fit.init(views, residualsA, residualsB, kc2XformCalib2::eHomographyRadial);
  if (residualsA.empty() || !(residualsA[0] <= maxResidual))
    fit.init(views, residualsA, residualsB, kc2XformCalib2::eHomography);
  kcPtrHandle<kc2XformBase> inverse = fit.inverseBase();
  if (!inverse) throw Defs::FailedCorrespondence("Failed to determine the Data Matrix code's grid position.");
  return inverse;
}

bool kf_SymbolNearGrid(const kcAffineRectangle& symbol, const Weighted& pairs,
                       const kcPtrHandle<kc2XformBase>& imageToGrid, double margin) {
  kcPolyline outline;
  try {
    // The listed corner order, not the order around the rectangle: the outline runs along
    // the two x edges and the two diagonals.
    for (const kcVector<2>& c :
         {symbol.cornerPo(), symbol.cornerPx(), symbol.cornerPy(), symbol.cornerPopp()}) {
      const kcVector<2> g = imageToGrid->mapPoint(c);
      if (!g.isFinite()) return false;
      outline.addVertex(g);
    }
  } catch (const kcMathError&) {
    return false;  // beyond the fitted map's range: not on this grid
  }
  const kcRect box = outline.boundingBox();
  const kcRect grown(box.ul() - kcVector<2>(margin, margin),
                     box.size() + kcVector<2>(2.0 * margin, 2.0 * margin));
  for (const kcCrspPairWeighted& p : pairs)
    if (grown.contains(p.plate()) && outline.distanceToPoint(p.plate()) < margin) return true;
  return false;
}

bool kf_SymbolInsideRegion(const kcAffineRectangle& symbol, const kcPolyline& hull) {
  return hull.within(symbol.cornerPo()) && hull.within(symbol.cornerPx()) && hull.within(symbol.cornerPy()) &&
         hull.within(symbol.cornerPopp());
}

bool kf_SymbolGridOrientation(const kcAffineRectangle& symbol, const kcPtrHandle<kc2XformBase>& imageToGrid,
                              kcMatrix<2>& R) {
  kcVector<2> o, x, y;
  try {
    o = imageToGrid->mapPoint(symbol.cornerPo());
    x = imageToGrid->mapPoint(symbol.cornerPx());
    y = imageToGrid->mapPoint(symbol.cornerPy());
  } catch (const kcMathError&) {
    return false;
  }
  const kcVector<2> ux = kf_RoundHalfAway((x - o).unit()), uy = kf_RoundHalfAway((y - o).unit());
  if (!ux.isFinite() || !uy.isFinite()) return false;
  // Rounded unit vectors have components in {-1, 0, 1}; R^T R = I leaves exactly the
  // quarter turns and mirrors.
  if (ux.lengthSq() != 1.0 || uy.lengthSq() != 1.0 || ux.dot(uy) != 0.0) return false;
  R = kcMatrix<2>(ux.x(), uy.x(), ux.y(), uy.y());
  return true;
}

kcPolyline kf_RegionHull(const Weighted& pairs) {
  std::vector<kcVector<2>> points;
  points.reserve(pairs.size());
  for (const kcCrspPairWeighted& p : pairs) points.push_back(p.image());
  return kcPolyline(kfConvexHull(points), true);
}

void kf_RelabelFromSymbol(const kcAffineRectangle& symbol, const kcPtrHandle<kc2XformBase>& imageToGrid,
                          const kcMatrix<2>& R, const kcVector<2>& gridPosition, const kcVector<2>& pitch,
                          Weighted& pairs) {
  const kcVector<2> C = (symbol.cornerPx() + symbol.cornerPy()) * 0.5;
  const kcVector<2> c = kf_RoundHalfAway(imageToGrid->mapPoint(C));
  const kcVector<2> offset(gridPosition.x() * pitch.x(), gridPosition.y() * pitch.y());
  // translation(offset) o scale(pitch) o R^-1 o translation(-c)
  const kcXform<2> toPlate = kcXform<2>(kcMatrix<2>(1, 0, 0, 1), offset) *
                             kcXform<2>(kcMatrix<2>(pitch.x(), 0, 0, pitch.y()), kcVector<2>()) *
                             kcXform<2>(R.inverse(), kcVector<2>()) * kcXform<2>(kcMatrix<2>(1, 0, 0, 1), -c);
  for (kcCrspPairWeighted& p : pairs) p.plate(toPlate.mapPoint(p.plate()));
}

// ---- labelling ----

void kf_LabelFromDataMatrix(const kcPelBuffer_const<unsigned char>& image, kcCalib2VertexFeatureParams params,
                            bool haveGrid, Weighted& pairs,
                            std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols, kcDiagObject* diag,
                            unsigned long flags) {
  symbols.clear();
  bool accepted = false, inside = false;
  kcCalib2VertexFeatureSymbolInfo best;
  kcMatrix<2> bestR;
  kcPolyline hull;
  kcPtrHandle<kc2XformBase> imageToGrid;
  kcPelBuffer<unsigned char> work = kfPelCopy(image);
  // Symbols already tried: one that comes back was not removed by its blanking, and
  // would come back for ever.
  std::vector<kcIdoSymbolResult> tried;
  if (haveGrid) {
    kstd_assert_(pairs.size() >= kcDataMatrixMinGridPairs);
    hull = kf_RegionHull(pairs);
    imageToGrid = kf_FitGridXform(pairs, kcDataMatrixMaxGridResidual);
  }
  while (!(accepted && inside)) {
    kcCalib2VertexFeatureSymbolInfo symbol;
    try {
      kf_ReadDataMatrixSymbol(params.labelMode(), params.dataMatrixTimeoutSeconds(), work, symbol,
                              kf_ParseDataMatrixPayload);
      // The read guarantees a pitch with both components > 0 in this mode.
      if (params.labelMode() == Defs::eUseDataMatrixWithGridPitch)
        params.physicalGridPitch(symbol.parseResult().gridPitch());
      if (kf_SeenBefore(tried, symbol.dataMatrixResult())) throw Defs::DataMatrixNotFound("");
    } catch (const Defs::Errors&) {
      if (accepted) break;
      throw;
    }
    const kcAffineRectangle& rect = symbol.dataMatrixResult().resultGrid();
    if (!haveGrid) {
      // The vertices around the symbol, labelled in grid steps from its centre; the symbol
      // itself is blanked first so that its modules do not pass for checkers.
      kf_BlankShapeBounds(work, rect, 0);
      kcCalib2VertexFeatureParams provisional = params;
      provisional.labelMode(Defs::eUseOrigin);
      provisional.origin(rect.center());
      provisional.physicalGridPitch(kcVector<2>(1.0, 1.0));
      kf_OwnAlgorithm(work, provisional, pairs, diag, flags);
      if (pairs.size() >= kcDataMatrixMinGridPairs) {
        haveGrid = true;
        hull = kf_RegionHull(pairs);
        imageToGrid = kf_FitGridXform(pairs, kcDataMatrixMaxGridResidual);
      }
    }
    kcMatrix<2> R;
    if (haveGrid && kf_SymbolNearGrid(rect, pairs, imageToGrid, kcDataMatrixNearMargin) &&
        kf_SymbolGridOrientation(rect, imageToGrid, R)) {
      const bool in = kf_SymbolInsideRegion(rect, hull);
      if (in) inside = true;
      if (!accepted || in) {
        best = symbol;
        bestR = R;
        accepted = true;
      }
    }
    if (!inside) kf_BlankShapeBounds(work, rect, 0);
  }

  symbols.assign(1, best);
  const kcVector<2> position = best.parseResult().positionGrid2D();
  const kcPair<long> G(long(std::floor(position.x())), long(std::floor(position.y())));
  const kcAffineRectangle& rect = best.dataMatrixResult().resultGrid();
  kf_RecordDataMatrixDiagnostics(diag, flags, image, rect, G);
  if (diag != nullptr && kcDiagObject::shouldRecord(flags, kcDataMatrixDiagFlag))
    kf_AddImage(diag, work, "ImageDataMatrixDecodingAttempts", false);
  kf_RelabelFromSymbol(rect, imageToGrid, bestR, kcVector<2>(double(G.first), double(G.second)),
                       params.physicalGridPitch(), pairs);
}

// ---- diagnostics ----

void kf_RecordDataMatrixDiagnostics(kcDiagObject* diag, unsigned long flags,
                                    const kcPelBuffer_const<unsigned char>& image,
                                    const kcAffineRectangle& symbol, const kcPair<long>& G) {
  if (diag == nullptr || !kcDiagObject::shouldRecord(flags, kcDataMatrixDiagFlag)) return;
  kf_AddImage(diag, image, "DataMatrix", false);
  const std::string label = "( " + kfStr(G.first) + " , " + kfStr(G.second) + " )";
  const kcVector<2> centre = symbol.center();
  kcGraphicList g;
  g.append(kcGraphicSimple<kcAffineRectangle>(symbol, kcColor::greenColor));
  g.append(kcGraphicCross(centre, 7.0, symbol.xRotation(), kcColor::greenColor));
  g.append(kcGraphicPointIcon(symbol.cornerPo(), kcColor::redColor));
  g.append(kcGraphicPointIcon(symbol.cornerPx(), kcColor::greenColor));
  g.append(kcGraphicPointIcon(symbol.cornerPy(), kcColor::blueColor));
  g.append(kcGraphicText(label, centre, kcColor::purpleColor, kcColor::greyColor, kcUIFormat(0),
                         kcVector<2>(0, 0)));
  kf_AddGraphics(diag, g, "DataMatrixCodeGraphics", eDiagImageCoords);
  const std::string info =
      "Data = \"" + label + "\"\n" + "Label = " + label + "\n" + "Center = ( " + kfStr(centre.x()) + " , " +
      kfStr(centre.y()) + " )\n" + "xRot = " + kfDbl(kcDegree(symbol.xRotation()).toDouble(), 3, false) +
      " degrees \n" + "yRot = " + kfDbl(kcDegree(symbol.yRotation()).toDouble(), 3, false) + " degrees \n";
  kf_AddText(diag, info, "DataMatrixCodeInfo");
}
