// The DataMatrix reader: searches an image for one DataMatrix symbol, reads its modules
// and decodes its payload.
//
// The search is our own (see dmlocate.h and dmgrid.h): the image is binarised against a
// local threshold, the dark connected regions whose convex hull has two solid sides
// meeting at a corner are the candidate L-shaped finder patterns, the two opposite sides
// must then show the alternating timing pattern of a valid symbol size, and the module
// grid is fitted to the four sides with sub-pixel edges. The modules are sampled at their
// centres and the resulting module matrix is decoded (Reed-Solomon error correction and
// the payload's encodation) by the decoder library (dmcodec.h). So a symbol is found
// anywhere in the image, at any rotation, from 3 pixels per module up.
//
// Several symbols in one image: learn returns one symbol; the caller blanks it (sets its
// bounding pels to 0) and calls learn again for the next one. A blanked rectangle is a
// solid dark block, which has no timing pattern and is never taken for a symbol.
#pragma once

#include <cstdint>

#include "toolkit/std/pelbuffer.h"
#include "toolkit/sym/symresult.h"

class kcIdoSymbolDefs {
 public:
  // How hard learn works on each candidate.
  enum OperatingMode : int {
    // One sampling of each candidate's modules with the threshold between the finder's
    // dark level and the timing pattern's light level.
    eModeFast = 1,
    // As eModeFast, then, when the module matrix does not decode, samplings with shifted
    // thresholds and module positions: reads blurred, noisy or partly damaged symbols at
    // a few times the cost per failing candidate.
    eModeThorough = 2,
  };

  // What learn searches for and reports (bits, combined with |).
  enum LearnFlags : unsigned long {
    eLearnSquare = 0x1,       // square symbols, 10 x 10 to 144 x 144 modules
    eLearnRectangular = 0x2,  // rectangular symbols, 8 x 18 to 16 x 48 modules
    eLearnMirrored = 0x4,     // symbols seen in a mirror (printed mirrored, or seen through
                              // the back of a glass plate)
    eLearnInverse = 0x8,      // light modules on a dark ground, besides dark on light
    eLearnDecode = 0x10,      // decode the payload; without it learn only locates symbols
    eLearnAll = 0x1F,         // every symbol, decoded: the 31 that callers pass
  };
};

// Options of the search.
class kcIdoSymbolFinderParams {
 public:
  kcIdoSymbolFinderParams() = default;

  // Modules that do not match the symbol's nominal shape: a module pitch along the
  // symbol's x axis that differs much from the one along its y axis (anamorphic printing
  // or a strongly tilted view), and an L-shaped finder whose bars are thicker or thinner
  // than one module (ink spread or starved print). Off: the two pitches agree within a
  // factor 1.45 (a square seen at up to some 45 degrees of tilt) and the bars are 0.55 to
  // 1.8 modules thick; on: the pitches agree within a factor 2.5, bars of any thickness.
  // Default off.
  bool allowNonConformantModules() const { return allowNonConformant_; }
  void allowNonConformantModules(bool v) { allowNonConformant_ = v; }

  // Perspective: the module grid is a projective map of the symbol square fitted to its
  // four sides, so a symbol on a tilted plate is sampled correctly. Off: an affine grid
  // spanned by the L-shaped finder alone (the fourth corner follows from the other
  // three). Default off.
  bool isPerspectiveEnabled() const { return perspective_; }
  void isPerspectiveEnabled(bool v) { perspective_ = v; }

 private:
  bool allowNonConformant_ = false;
  bool perspective_ = false;
};

class kcIdoSymbolDataMatrixTool {
 public:
  // kcBadArgument for a mode other than those of kcIdoSymbolDefs::OperatingMode.
  explicit kcIdoSymbolDataMatrixTool(int operatingMode);

  int operatingMode() const { return mode_; }
  // The kcIdoSymbolDefs::LearnFlags in force (default eLearnAll). kcBadArgument for bits
  // outside eLearnAll, or for flags that name no symbol shape.
  unsigned long learnFlags() const { return flags_; }
  void learnFlags(unsigned long flags);

  // Searches the image's window for one symbol and fills the result:
  //  - a symbol whose payload decoded: isFound and isDecoded true, decodedString the
  //    payload's bytes, resultGrid its rectangle;
  //  - no decodable symbol but a located one (a finder and a timing pattern of a valid
  //    size whose modules did not decode): isFound true, isDecoded false, resultGrid set;
  //  - nothing: isFound false, resultGrid degenerate (all corners at 0).
  // When several symbols are present a decodable one is returned first.
  //
  // resultGrid is in the image's client coordinates (its attached transform applied to
  // image coordinates) and spans the symbol's outer module edges: cornerPo is the corner
  // where the two solid finder bars meet, cornerPx ends the bar along the symbol's x axis
  // and cornerPy the bar along its y axis. For a symbol printed upright (solid bars on the
  // left and at the bottom) in an image with the identity client transform, cornerPo is
  // the lower-left corner, cornerPx the lower-right and cornerPy the upper-left one; a
  // mirrored symbol has cornerPx and cornerPy exchanged; the x axis of a rectangular
  // symbol runs along its longer side.
  //
  // Polls kcAttention::check() (and so an active kcTimeout) at least every few
  // milliseconds and lets kcTimeout::Expired or kcAttention::Aborted out. Throws
  // kcPel::UnboundWindow for an unbound image; any other input (1 x 1, constant, noise)
  // gives a result, never a crash.
  void learn(const kcPelBuffer_const<std::uint8_t>& image, const kcIdoSymbolFinderParams& params,
             kcIdoSymbolResult& result) const;

 private:
  int mode_;
  unsigned long flags_ = kcIdoSymbolDefs::eLearnAll;
};
