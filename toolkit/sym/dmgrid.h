// Fitting a DataMatrix module grid to a located finder corner, and sampling its modules:
// the reader's stages after dmlocate.h.
//
//   corner --kf_DmFitSymbol--> the symbol's four sides with sub-pixel edges, its size in
//                              modules (from the timing pattern) and its module grid
//          --kf_DmSampleModules--> the module matrix, upright, for the decoder
//
// The grid: u runs along bar A from the corner Po (0) to A's end (1), v along bar B;
// module (i, j), i = 0 .. na - 1 along A and j = 0 .. nb - 1 along B, is the cell
// [i/na, (i+1)/na] x [j/nb, (j+1)/nb]. Bars: row j = 0 and column i = 0, all dark. Timing:
// row j = nb - 1 and column i = na - 1, dark at even indices.
#pragma once

#include "toolkit/sym/dmcodec.h"
#include "toolkit/sym/dmlocate.h"

class kcIdoSymbolFinderParams;

// Smallest module pitch in pels that is sampled. Below it neighbouring modules blur
// into each other and the sampled matrix is noise.
inline constexpr double kDmMinPitch = 2.0;
// The fraction of the timing modules (each of the two timing sides) and of the bar modules
// that must show their colour in the binary image for a size to be taken. Lower it for
// damaged symbols, at the risk of taking texture for a symbol.
inline constexpr double kDmMinTimingScore = 0.8;
inline constexpr double kDmMinBarScore = 0.85;

// A located symbol in window pels.
struct kc_DmSymbol {
  kcVector<2> po, pa, pb, popp;  // outer corners: the bars' corner, A's end, B's end, the opposite one
  int na = 0, nb = 0;            // modules along A and along B
  double score = 0.0;            // the smaller timing score of the two sides
  double pitchEstimate = 0.0;    // the bars' thickness (0 when not measured)
  double h[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // (u, v, 1) -> pels, projective

  kcVector<2> map(double u, double v) const;
  // Centre of module (i, j), with an offset in modules.
  kcVector<2> moduleCentre(double i, double j) const { return map((i + 0.5) / na, (j + 0.5) / nb); }
  // Sets h from the four corners (a parallelogram gives an affine map).
  bool setCorners(const kcVector<2>& po, const kcVector<2>& pa, const kcVector<2>& popp,
                  const kcVector<2>& pb);
};

// Fits a symbol to a finder corner: sub-pixel outer edges of the two bars, the size in
// modules (every valid size that the learn flags allow is scored against the timing
// pattern; the best above kDmMinTimingScore wins), then the outer edges of the two timing
// sides and the module grid. False when no size fits.
bool kf_DmFitSymbol(const kc_DmGrey& grey, const kc_DmBits& bits, const kc_DmCorner& corner,
                    const kcIdoSymbolFinderParams& params, unsigned long learnFlags, kc_DmSymbol& out);

// The symbols of one polarity in the window (inverse: light modules on dark): binarised
// with the window's thresholds (kf_DmThreshold), regions, their L corners and the grids
// fitted to them, without repeats; best timing score first, then top to bottom and left
// to right. Polls kcAttention::check().
std::vector<kc_DmSymbol> kf_DmLocate(const kcPelBuffer_const<std::uint8_t>& image,
                                     const kc_DmThresholds& thresholds, bool inverse,
                                     const kcIdoSymbolFinderParams& params, unsigned long learnFlags);

// The finder corners of both polarities, to be fitted one at a time: a reader that stops
// at the first symbol that decodes fits the small candidates first (symbols, tiles, specks)
// and the large ones (the ground around a plate, a margin) only when nothing smaller
// read. Polls kcAttention::check().
struct kc_DmCandidate {
  kc_DmCorner corner;
  bool inverse = false;
  double area = 0.0;  // of the parallelogram of the two bars
};
struct kc_DmCandidates {
  kc_DmBits bits[2];                 // dark modules, and light ones (inverse)
  std::vector<kc_DmCandidate> list;  // smallest area first; in region order on equal areas
};
void kf_DmCandidates(const kc_DmThresholds& thresholds, bool withInverse, kc_DmCandidates& out);

// Whether two fitted symbols are one found twice (from two corners of its region).
bool kf_DmSameSymbol(const kc_DmSymbol& a, const kc_DmSymbol& b);
// The order of located symbols: best timing score first, then top to bottom and left to
// right.
bool kf_DmLocatedBefore(const kc_DmSymbol& a, const kc_DmSymbol& b);

// Which bar is the symbol's x axis: the longer one of a rectangle; of a square the one that
// turns to the other as an unmirrored symbol's x axis does to its y axis (clockwise on
// screen, y down). mirrored: a rectangle whose bars turn the other way (a square's mirror
// only the decoder can tell).
bool kf_DmBarAIsX(const kc_DmSymbol& symbol, bool& mirrored);

// Number of sampling variants of an operating mode (kcIdoSymbolDefs::OperatingMode).
int kf_DmSampleVariantCount(int operatingMode);

// Samples the modules (the mean of five points about each module centre against a
// threshold between the bars' dark level and the timing pattern's light level) into an
// upright matrix whose x axis is bar A (aIsX) or bar B. Variant 0 is the plain sampling;
// the others shift the threshold (also a local one for blurred isolated modules) or the
// sampling points by a fraction of a module. An empty matrix when the symbol has no
// contrast.
kcDataMatrixModules kf_DmSampleModules(const kc_DmGrey& grey, const kc_DmSymbol& symbol, bool aIsX,
                                       int variant);
