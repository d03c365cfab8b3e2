// kcRLEBuffer: an 8-bit image stored as runs of equal pels in raster order (compact for
// segmentation and edge masks, and persistent).
#pragma once

#include <cstdint>
#include <vector>

#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/persistent.h"

class kcRLEBuffer : public kcPersistent {
 public:
  struct Run {
    std::uint8_t value;
    std::uint32_t length;  // > 0; a run may continue on the next row
    bool operator==(const Run& o) const { return value == o.value && length == o.length; }
  };
  // Largest image a buffer holds (width x height): the limit of every image type.
  static constexpr std::int64_t kMaxPels = kcPelMaxPels;

  // A degenerate (empty) buffer.
  kcRLEBuffer() = default;
  ~kcRLEBuffer() override;
  kcRLEBuffer(const kcRLEBuffer&) = default;
  kcRLEBuffer& operator=(const kcRLEBuffer&) = default;
  // Moves hand the runs over (a large segmentation holds millions); the source is left
  // degenerate.
  kcRLEBuffer(kcRLEBuffer&& o) noexcept;
  kcRLEBuffer& operator=(kcRLEBuffer&& o) noexcept;

  // Encodes the window of an image; the buffer takes the image's offset. With a table,
  // every pel value v is stored as table[v] (a map and an encode in one pass).
  void encode(const kcPelBuffer_const<std::uint8_t>& image, const std::uint8_t* table = nullptr);
  // Takes runs built elsewhere (neighbouring runs of one value merged, as encode() makes
  // them) for a width x height image at the given offset. kcBadArgument when a run is
  // empty, the runs do not cover the image exactly, or the size or placement is beyond the
  // limits of every image (kfPelSizeFits, kfPelPlacementFits).
  void assign(int width, int height, int offsetX, int offsetY, std::vector<Run> runs);
  // The decoded image (new pixels), with the buffer's offset. Unbound when degenerate.
  kcPelBuffer<std::uint8_t> image() const;
  // True when the buffer holds no pixel.
  bool isDegenerate() const { return width_ <= 0 || height_ <= 0; }

  int width() const { return width_; }
  int height() const { return height_; }
  int offsetX() const { return offX_; }
  int offsetY() const { return offY_; }
  // Gives the upper-left pel the image coordinates (x, y); kcBadArgument (the buffer
  // unchanged) when the image would leave the coordinate range (kcPelMaxCoord).
  void offset(int x, int y);
  const std::vector<Run>& runs() const { return runs_; }
  // Replaces every pel value v by table[v] (neighbouring runs that become equal merge).
  void mapValues(const std::uint8_t table[256]);

  bool operator==(const kcRLEBuffer& o) const {
    return width_ == o.width_ && height_ == o.height_ && offX_ == o.offX_ && offY_ == o.offY_ &&
           runs_ == o.runs_;
  }
  bool operator!=(const kcRLEBuffer& o) const { return !(*this == o); }

  // Version byte 0, the kcPersistent part, width, height, offset x, offset y (int32),
  // then the run list (list layout; each run a value byte and a uint32 length). Loading
  // checks the size and placement against the limits and that the runs cover width x
  // height exactly.
  void dispatchSerialize(kcArchive& ar) override;

 private:
  static kcPersistent* make() { return new kcRLEBuffer; }
  static const kc_Instantiator sExemplar;
  int width_ = 0, height_ = 0, offX_ = 0, offY_ = 0;
  std::vector<Run> runs_;
};

// Internal: kcRLEBuffer::encode computed with the portable lanes (toolkit/std/lanes.h) that
// targets without SSE2 use; the same runs, for the tests to compare.
kcRLEBuffer kf_RLEEncodePortable(const kcPelBuffer_const<std::uint8_t>& image,
                                 const std::uint8_t* table = nullptr);
