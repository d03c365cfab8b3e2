// DataMatrix labelling: the plate's symbols state the grid position of the vertex at their
// centre (and possibly the pitch); one read symbol labels every vertex of the region
// around it.
//
// Payload (kf_ParseDataMatrixPayload), one line of text:
//     X,Y                       e.g. "12,7"
//     X,Y V1 P<pitch> <unit>    e.g. "12,7 V1 P2.5 MM", "12,7 V1 P2.5,3 MIL"
//   X and Y are decimal integers (a sign allowed, blanks before each but not before the
//   comma) that fit a 32-bit int; the pitch is one number for x and y or two separated by a
//   comma (digits and at most one point, not starting with the point); the unit is "MM",
//   "IN" or "MIL" and ends the text. The grammar is the scan "%d,%d%100[^\n]" followed, when
//   anything remains, by " V1 P%100s %3s%c%*s" on the remainder, with the pitch token
//   scanned as "%20[^,],%20s" - with every quirk that implies: any blanks (none included)
//   around "V1" and before the pitch, a newline ends the payload, a single trailing blank
//   or anything after the unit rejects it, a pitch part longer than 20 characters before
//   its comma is cut to 20 and stands for x and y, text after a NUL byte is not read.
//   Integers out of the int range reject the payload (they have no defined scan).
//
//     cornerPy +           A symbol's rectangle (kcIdoSymbolResult::resultGrid): cornerPo
//              |:.:.:.:    where its two solid bars meet, cornerPx the end of the bar
//              |.:::..:    along its x axis, cornerPy the end of the bar along its y axis
//              |::.:.::    (upright, as drawn, its y axis points up the image). The
//              |.:..:.:    relabelled plate axes follow these symbol axes, in quarter
//     cornerPo +-------+ cornerPx   turns against the grid, mirrored with the symbol.
//
// kf_ReadDataMatrixSymbol: reads symbols from the working image until one decodes and
// parses for the label mode; each one that does not is blanked (its bounding pels set to 0)
// and the next read. Errors: DataMatrixNotFound when nothing was ever found,
// DataMatrixDecodeError when something was found but nothing decoded,
// DataMatrixParseError when something decoded but nothing parsed (empty messages; the
// flags accumulate over the attempts). An attempt that returns a symbol already seen in
// this read (same rectangle and text: blanking it changed nothing) ends the search as if
// nothing had been found; an attempt whose time limit expires does too.
//
// kf_LabelFromDataMatrix: reads symbols; around the first one (have-grid false) runs the
// own-algorithm path (extract.h) with a provisional labelling in grid steps from the
// symbol's centre; accepts a symbol near the grid (kf_SymbolNearGrid) whose axes turn the
// grid by quarter turns (possibly mirrored), prefers one inside the vertex region, and
// relabels every pair in plate units from it. FailedCorrespondence when the grid fit
// fails; the reader's errors unless a symbol was already accepted.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kcalib/calibftr.h"
#include "toolkit/std/polyline.h"
#include "toolkit/std/xform2.h"

// The payload parser type the reader takes.
using kc_DataMatrixPayloadParser = std::function<bool(const std::string&, kcCalib2VertexFeatureParseResult&)>;
// One attempt of the symbol reader: searches the image for one symbol and fills the result
// (kcIdoSymbolDataMatrixTool::learn). Replaceable so that tests can choose what comes back.
using kc_DataMatrixLearn = std::function<void(const kcPelBuffer_const<unsigned char>&, kcIdoSymbolResult&)>;

// Limits of the payload grammar (the scan widths).
inline constexpr std::size_t kcDataMatrixRemainderMax = 100;  // characters after the position
inline constexpr std::size_t kcDataMatrixPitchTokenMax = 100;
inline constexpr std::size_t kcDataMatrixUnitMax = 3;
inline constexpr std::size_t kcDataMatrixPitchFieldMax = 20;

// The reader's settings: operating mode 2 (thorough: resamples a candidate that does not
// decode at once) and learn flags 31 (square, rectangular, mirrored and inverse symbols,
// decoded).
inline constexpr int kcDataMatrixOperatingMode = 2;
inline constexpr unsigned long kcDataMatrixLearnFlags = 31;

// The least number of vertices around a symbol for a grid fit that can be trusted: fewer
// leave the transform's distortion terms undetermined. Raising it refuses small regions.
inline constexpr std::size_t kcDataMatrixMinGridPairs = 9;
// The largest RMS residual (grid steps) of the distorted grid fit before the plain
// homography is fitted instead. A larger value keeps distortion models that do not fit.
inline constexpr double kcDataMatrixMaxGridResidual = 2.0;
// How near (grid steps) a vertex must lie to the symbol's outline in grid coordinates for
// the symbol to belong to the grid. The symbol sits in a 2 x 2 tile square whose ring of
// vertices lies about 1 to 1.5 steps from its outline; larger accepts symbols of other
// boards nearby.
inline constexpr double kcDataMatrixNearMargin = 2.5;
// Image records of the DataMatrix diagnostics: flag 0x40000.
inline constexpr unsigned long kcDataMatrixDiagFlag = 0x40000;

// Parses a payload into result (reset first, then set with whatever was found). Returns
// whether the payload is accepted: a position alone, or a position with a valid pitch and
// unit.
bool kf_ParseDataMatrixPayload(const std::string& text, kcCalib2VertexFeatureParseResult& result);

// Whether a parse result serves the label mode: computed, with a position, and for
// eUseDataMatrixWithGridPitch a pitch whose components are both > 0.
bool kf_PayloadServesLabelMode(const kcCalib2VertexFeatureParseResult& result,
                               kcCalib2VertexFeatureDefs::CorrespondMethod mode);

// Reads one usable symbol from work (see above). mode: eUseDataMatrix or
// eUseDataMatrixWithGridPitch; timeoutSeconds > 0 limits each attempt of the reader
// (BadParam "timeoutSec must be greater than 0" otherwise, as the parameter setter says).
// Symbols that fail are blanked in work. Lets kcAttention::Aborted through. learn: the
// reader's attempt; empty, the toolkit's tool in operating mode 2 with learn flags 31.
void kf_ReadDataMatrixSymbol(kcCalib2VertexFeatureDefs::CorrespondMethod mode, double timeoutSeconds,
                             kcPelBuffer<unsigned char>& work, kcCalib2VertexFeatureSymbolInfo& symbol,
                             const kc_DataMatrixPayloadParser& parser, const kc_DataMatrixLearn& learn = {});

// Sets the pels of the smallest pel rectangle that encloses the shape (client coordinates
// of the image, mapped to image coordinates) to value, clipped to the image's window; a
// shape that lies outside the window or has no area, or non-finite corners, changes
// nothing. The window is restored.
void kf_BlankShapeBounds(kcPelBuffer<unsigned char>& image, const kcAffineRectangle& shape,
                         unsigned char value);

// The transform from image (client) points to grid coordinates, fitted to the pairs
// (at least kcDataMatrixMinGridPairs): homography with radial distortion, or the plain
// homography when the first one's RMS residual exceeds maxResidual. FailedCorrespondence
// "Failed to determine the Data Matrix code's grid position." when the fit fails.
kcPtrHandle<kc2XformBase> kf_FitGridXform(const std::vector<kcCrspPairWeighted>& pairs, double maxResidual);

// Whether a pair's plate point lies within the margin of the symbol's outline mapped to the
// grid (the closed polyline po, px, py, popp in that order) and within that outline's
// bounding box grown by the margin. A symbol whose corners cannot be mapped is not near.
bool kf_SymbolNearGrid(const kcAffineRectangle& symbol, const std::vector<kcCrspPairWeighted>& pairs,
                       const kcPtrHandle<kc2XformBase>& imageToGrid, double margin);

// Whether all four corners of the symbol lie within the closed hull (client coordinates).
bool kf_SymbolInsideRegion(const kcAffineRectangle& symbol, const kcPolyline& hull);

// The symbol's axes in the grid, rounded: the matrix whose columns are the rounded unit
// vectors from T(cornerPo) to T(cornerPx) and to T(cornerPy). Returns false, leaving R
// unset, unless R turns the grid by quarter turns, possibly mirrored (R^T R = I): a symbol
// near 45 degrees to the grid rounds to a singular or skewed R, which would give wrong
// labels.
bool kf_SymbolGridOrientation(const kcAffineRectangle& symbol, const kcPtrHandle<kc2XformBase>& imageToGrid,
                              kcMatrix<2>& R);

// The closed convex hull of the pairs' image points.
kcPolyline kf_RegionHull(const std::vector<kcCrspPairWeighted>& pairs);

// Single-region labelling (see above). params is the routine's own copy; in
// eUseDataMatrixWithGridPitch its pitch becomes that of the last symbol read. haveGrid:
// pairs hold a region's provisional pairs (grid steps, at least kcDataMatrixMinGridPairs);
// otherwise pairs are an output. On return symbols holds the one symbol used and every
// pair's plate point is in plate units.
void kf_LabelFromDataMatrix(const kcPelBuffer_const<unsigned char>& image, kcCalib2VertexFeatureParams params,
                            bool haveGrid, std::vector<kcCrspPairWeighted>& pairs,
                            std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols, kcDiagObject* diag,
                            unsigned long flags);

// Rewrites every pair's plate point q (grid steps) as offset + diag(pitch) R^-1 (q - c):
// c the symbol centre's grid position rounded, R the symbol's orientation
// (kf_SymbolGridOrientation, which must have succeeded), offset = grid position * pitch.
void kf_RelabelFromSymbol(const kcAffineRectangle& symbol, const kcPtrHandle<kc2XformBase>& imageToGrid,
                          const kcMatrix<2>& R, const kcVector<2>& gridPosition, const kcVector<2>& pitch,
                          std::vector<kcCrspPairWeighted>& pairs);

// With flag 0x40000 and a recorder: image "DataMatrix", graphics "DataMatrixCodeGraphics"
// (the rectangle, a cross at its centre, its three corners and the label text) and text
// "DataMatrixCodeInfo". G is the symbol's grid position (whole steps).
void kf_RecordDataMatrixDiagnostics(kcDiagObject* diag, unsigned long flags,
                                    const kcPelBuffer_const<unsigned char>& image,
                                    const kcAffineRectangle& symbol, const kcPair<long>& G);
