// DataMatrix module matrices and the decoder library behind them: decoding a sampled
// module matrix (error correction and encodation), and encoding a payload into one (for
// test plates and the renderer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A symbol's modules, upright: row 0 at the top, column 0 at the left, the solid finder
// bars on column 0 and on the last row, the timing patterns on row 0 and the last column.
class kcDataMatrixModules {
 public:
  kcDataMatrixModules() = default;
  // All modules light.
  kcDataMatrixModules(int width, int height)
      : w_(width), h_(height), dark_(std::size_t(width) * std::size_t(height), 0) {}
  int width() const { return w_; }
  int height() const { return h_; }
  bool dark(int col, int row) const {
    return dark_[std::size_t(row) * std::size_t(w_) + std::size_t(col)] != 0;
  }
  void dark(int col, int row, bool v) {
    dark_[std::size_t(row) * std::size_t(w_) + std::size_t(col)] = v ? 1 : 0;
  }
  bool operator==(const kcDataMatrixModules& o) const { return w_ == o.w_ && h_ == o.h_ && dark_ == o.dark_; }

 private:
  int w_ = 0, h_ = 0;
  std::vector<std::uint8_t> dark_;
};

// The payload's bytes encoded by the library's writer, in the smallest symbol that holds
// them (square, or rectangular where that is smaller). kcBadArgument when the text does
// not fit any symbol.
kcDataMatrixModules kfDataMatrixEncode(const std::string& text);

// What decoding a module matrix gave.
struct kc_DmDecoded {
  bool ok = false;
  std::string payload;    // the payload's bytes, as encoded
  bool mirrored = false;  // the matrix read as the transpose of a symbol (seen in a mirror)
};

// Decodes a sampled module matrix (upright as above, or its transpose). Never throws for
// a matrix of any content; the sizes must be those of a valid symbol for a read.
kc_DmDecoded kf_DmDecodeModules(const kcDataMatrixModules& modules);
