// Locating DataMatrix finder patterns: the first stages of the reader.
//
//   grey window --kf_DmThreshold, kf_DmBinarize--> dark/light bits
//               --kf_DmComponents--> connected regions big enough to hold a symbol
//               --kf_DmFindCorners--> L-shaped corners: two solid straight sides of a
//                                     region's convex hull that meet at a corner
//
//        B end  *
//               #  .  .          the L: two solid bars (#) meeting at the corner Po;
//               #     .          the other two sides of the symbol carry the
//               #        .       alternating timing pattern (checked in dmgrid.h)
//               #  #  #  #  *  A end
//              Po
//
// All coordinates are window pixel coordinates: pixel (c, r) of the window covers
// [c, c + 1) x [r, r + 1).
#pragma once

#include <cstdint>
#include <vector>

#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/vector.h"

// Local threshold: the window is cut into blocks of kDmBlock x kDmBlock pels; a block's
// threshold is the midpoint of the darkest and lightest pel of the kDmBlockSpan x
// kDmBlockSpan blocks around it. The span must exceed a few modules so that a block inside
// a symbol sees both module colours: larger spans read larger modules but follow uneven
// lighting less closely.
inline constexpr int kDmBlock = 8;
inline constexpr int kDmBlockSpan = 5;
// Below this grey range a neighbourhood is flat: it takes the threshold of the nearest
// block with contrast (a large dark area stays dark, a large light one light). Raise it
// to ignore faint texture, lower it for symbols of low contrast.
inline constexpr int kDmMinContrast = 28;
// Nor is a neighbourhood contrasted whose range is within this factor of the noise (the
// median grey difference of neighbouring pels, about its sigma): the range of pure
// Gaussian noise over a neighbourhood of kDmBlockSpan x kDmBlockSpan blocks is 7 to 8
// sigma. Raise it for noisier images, lower it for faint symbols on clean images.
inline constexpr double kDmNoiseContrast = 10.0;

// Smallest symbol extent in pels: a 10 x 10 symbol at 2.5 pels per module, an 8-module
// side of a rectangular one at that size. Lower it only with the module size the reader
// must read.
inline constexpr double kDmMinArm = 20.0;
// Smallest pel count of a region that can hold an L of two such arms.
inline constexpr int kDmMinRegionPels = 40;

// A binary image of the window: 1 marks a pel of the searched polarity (dark, or light
// for inverse symbols).
struct kc_DmBits {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bits;
  bool at(int c, int r) const {
    return c >= 0 && r >= 0 && c < width && r < height &&
           bits[std::size_t(r) * std::size_t(width) + std::size_t(c)];
  }
  // The pel that contains the point.
  bool at(const kcVector<2>& p) const;
};

// A read-only view of the window's grey values with bilinear sampling between pel
// centres (clamped at the border); inverted grey values for inverse symbols, so that the
// symbol's modules are always the dark ones.
class kc_DmGrey {
 public:
  kc_DmGrey(const kcPelBuffer_const<std::uint8_t>& img, bool invert)
      : base_(img.rowPointer(0)),
        stride_(img.rowUpdate()),
        w_(img.width()),
        h_(img.height()),
        invert_(invert) {}
  int width() const { return w_; }
  int height() const { return h_; }
  // Bilinear between pel centres; outside the window the border pels continue.
  double at(const kcVector<2>& p) const {
    const double x = p.x() - 0.5, y = p.y() - 0.5;
    // The common case, a point between four pels of the window, with row pointers; the
    // same arithmetic as atClamped, which takes the rest. Non-finite points fail the test.
    if (x >= 0.0 && y >= 0.0 && x < double(w_ - 1) && y < double(h_ - 1)) {
      const int x0 = int(x), y0 = int(y);
      const double fx = x - x0, fy = y - y0;
      const std::uint8_t* r0 = base_ + std::ptrdiff_t(y0) * stride_ + x0;
      const std::uint8_t* r1 = r0 + stride_;
      int a = r0[0], b = r0[1], c = r1[0], d = r1[1];
      if (invert_) {
        a = 255 - a;
        b = 255 - b;
        c = 255 - c;
        d = 255 - d;
      }
      const double top = a + fx * (b - a);
      const double bot = c + fx * (d - c);
      return top + fy * (bot - top);
    }
    return atClamped(p);
  }
  int pel(int c, int r) const {
    const int v = base_[std::ptrdiff_t(r) * stride_ + c];
    return invert_ ? 255 - v : v;
  }

 private:
  double atClamped(const kcVector<2>& p) const;
  const std::uint8_t* base_;
  std::ptrdiff_t stride_;
  int w_, h_;
  bool invert_;
};

// Images whose noise level (kf_DmNoiseLevel) reaches this are binarised after a 3 x 3
// mean. Lower it to smooth more often; smoothing merges modules of 3 pels and less.
inline constexpr int kDmSmoothNoise = 10;

// The noise level of the window: the median grey difference of horizontally neighbouring
// pels (about sigma for Gaussian noise). Polls kcAttention::check().
int kf_DmNoiseLevel(const kcPelBuffer_const<std::uint8_t>& img);

// The local thresholds of a window, shared by both polarities: the image they apply to
// (the window itself, or its 3 x 3 mean when noisy) and one threshold per block.
struct kc_DmThresholds {
  kcPelBuffer_const<std::uint8_t> src;
  int blocksX = 0, blocksY = 0;
  std::vector<int> thr;
  bool anyContrast = false;  // false: the window is flat throughout, no bit is set
};

// Computes the thresholds of the window. Polls kcAttention::check().
void kf_DmThreshold(const kcPelBuffer_const<std::uint8_t>& img, kc_DmThresholds& out);

// Binarises the window: bits 1 where the pel is darker than its local threshold (lighter,
// when inverse). Polls kcAttention::check().
void kf_DmBinarize(const kc_DmThresholds& thresholds, bool inverse, kc_DmBits& out);

// A connected region (8-connected) of set bits, as its extent in each row it spans.
struct kc_DmRegion {
  struct Row {
    int y, x0, x1;  // pels x0 .. x1 - 1 of row y hold the region's first and last set bit
  };
  std::vector<Row> rows;
  int pels = 0;
  int left = 0, top = 0, right = 0, bottom = 0;  // bounding box, exclusive right/bottom
};

// The regions that can hold a symbol's finder: at least kDmMinRegionPels set bits and a
// bounding box whose longer side is at least kDmMinArm. Polls kcAttention::check().
std::vector<kc_DmRegion> kf_DmComponents(const kc_DmBits& bits);

// A candidate finder corner.
struct kc_DmCorner {
  kcVector<2> po;          // where the two bars' outer edges meet
  kcVector<2> endA, endB;  // the far ends of the two bars' outer edges
};

// Fraction of the segment a -> b (a side's outer edge) along which a pel 1 to 2 pels
// inside (towards the unit normal 'inward') is set, leaving out 2 pels at either end. A
// solid finder bar gives about 1, a timing side about 0.5.
double kf_DmSolidity(const kc_DmBits& bits, const kcVector<2>& a, const kcVector<2>& b,
                     const kcVector<2>& inward);

// The L-shaped corners of a region: pairs of solid sides of its convex hull (merged from
// hull edges of nearly one direction) that meet at a corner at 50 to 130 degrees.
std::vector<kc_DmCorner> kf_DmFindCorners(const kc_DmBits& bits, const kc_DmRegion& region);

// The convex hull of a region's pels (corners of the pel squares), counter-clockwise in a
// y-up view (clockwise on screen), without collinear vertices.
std::vector<kcVector<2>> kf_DmRegionHull(const kc_DmRegion& region);
