// Grey-level morphology on 8-bit images: erosion (minimum) and dilation (maximum) over
// small structuring elements.
#pragma once

#include <cstdint>
#include <vector>

#include "toolkit/std/pelbuffer.h"

// A structuring element inside a 3x3 neighbourhood, centred on its middle pixel.
class kcGMorph3x3Element {
 public:
  // Element types (also the structuring shapes of gmorphMax / gmorphMin).
  enum Shape : int {
    eHorizontal = 0,  // 1 x 3: the pixel and its left and right neighbours
    eVertical = 1,    // 3 x 1: the pixel and its neighbours above and below
    eSquare = 2,      // the full 3 x 3 square (8-neighbourhood and the pixel)
    eCross = 3,       // the plus sign: the pixel and its 4 edge neighbours
  };

  // kcBadArgument for an unknown type.
  explicit kcGMorph3x3Element(int type = eSquare);

  Shape shape() const { return shape_; }
  // Bit (dy + 1) * 3 + (dx + 1) is set when the offset (dx, dy) belongs to the element.
  unsigned mask() const { return mask_; }

 private:
  Shape shape_;
  unsigned mask_;
};

// A structuring element made of 3x3 elements applied one after the other (two squares
// make a 5x5 square). Each 3x3 element reaches one pixel in every direction, so the
// composite reaches radius() = the number of elements.
class kcGMorphElement {
 public:
  explicit kcGMorphElement(const kcGMorph3x3Element& e) : elements_{e} {}
  void append(const kcGMorph3x3Element& e) { elements_.push_back(e); }
  int radius() const { return int(elements_.size()); }
  const std::vector<kcGMorph3x3Element>& elements() const { return elements_; }

  // Minimum (erode) or maximum (dilate) over the element, of the neighbourhoods that lie
  // wholly inside src's window. dst's window must be src's shrunk by radius() on every
  // side (kcBadArgument otherwise): dst's window pixel (c, r) receives the result for
  // src's window pixel (c + radius(), r + radius()). Windows line up by position, not by
  // image coordinates; dst's offset and transform are left alone. The usual way to keep
  // the size is to pad: copy the image into a buffer grown by radius() on every side
  // (offset moved out by radius(), the margin filled with 255 to erode or 0 to dilate),
  // and write into a buffer with the image's own window, so every result pixel has the
  // image coordinates of its neighbourhood's centre. dst may not share pixels with src.
  void erode(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst) const;
  void dilate(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst) const;
  // The same into a new image whose offset is src's moved inwards by radius(), so that
  // results line up with src in image coordinates (client transform copied). A window
  // narrower or lower than 2 radius() + 1 gives an empty image.
  kcPelBuffer<std::uint8_t> erode(const kcPelBuffer_const<std::uint8_t>& src) const;
  kcPelBuffer<std::uint8_t> dilate(const kcPelBuffer_const<std::uint8_t>& src) const;

 private:
  void apply(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
             bool isMin) const;
  std::vector<kcGMorph3x3Element> elements_;
};

// One 3x3 maximum (dilation) or minimum (erosion) filter with the given structuring
// shape (a kcGMorph3x3Element::Shape), keeping the size: dst and src have the same window
// size (kcBadArgument otherwise) and pixel (c, r) of dst is the extreme over the shape's
// neighbours of src's pixel (c, r) that lie inside src's window (those outside are
// ignored, so the border is neither grown from nor eroded by the outside). dst may be src
// itself (the same pixels: the filter runs in place) but may not overlap it otherwise.
void gmorphMax(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst, int shape);
void gmorphMin(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst, int shape);

// Internal: gmorphMin / gmorphMax (isMin chooses) and kcGMorphElement's erode / dilate
// computed with the portable lanes (toolkit/std/lanes.h) that targets without SSE2 use;
// the same bits, for the tests to compare.
void kf_GMorph3x3Portable(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
                          int shape, bool isMin);
void kf_GMorphElementPortable(const kcGMorphElement& element, const kcPelBuffer_const<std::uint8_t>& src,
                              const kcPelBuffer<std::uint8_t>& dst, bool isMin);
