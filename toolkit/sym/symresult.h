// The DataMatrix reader's result for one symbol.
#pragma once

#include <string>

#include "toolkit/std/persistent.h"
#include "toolkit/std/rect.h"

class kcIdoSymbolResult : public kcPersistent {
 public:
  kcIdoSymbolResult() = default;
  kcIdoSymbolResult(const kcIdoSymbolResult&) = default;
  kcIdoSymbolResult& operator=(const kcIdoSymbolResult&) = default;
  ~kcIdoSymbolResult() override;

  // A symbol was located.
  bool isFound() const { return isFound_; }
  // Its payload was decoded.
  bool isDecoded() const { return isDecoded_; }
  // The payload text (empty unless decoded).
  const std::string& decodedString() const { return text_; }
  // The symbol's oriented rectangle in client coordinates of the image: cornerPo is the
  // corner where the symbol's two solid finder edges meet, cornerPx ends the edge along
  // the symbol's x axis and cornerPy the one along its y axis.
  const kcAffineRectangle& resultGrid() const { return grid_; }

  void set(bool found, bool decoded, const std::string& text, const kcAffineRectangle& grid) {
    mutating();
    isFound_ = found;
    isDecoded_ = decoded;
    text_ = text;
    grid_ = grid;
  }

  bool operator==(const kcIdoSymbolResult& o) const {
    return isFound_ == o.isFound_ && isDecoded_ == o.isDecoded_ && text_ == o.text_ && grid_ == o.grid_;
  }
  bool operator!=(const kcIdoSymbolResult& o) const { return !(*this == o); }

  // Version byte 0, the kcPersistent part, isFound, isDecoded, the text, the rectangle's
  // unit-square transform.
  void dispatchSerialize(kcArchive& ar) override;

 private:
  static kcPersistent* make() { return new kcIdoSymbolResult; }
  static const kc_Instantiator sExemplar;
  bool isFound_ = false;
  bool isDecoded_ = false;
  std::string text_;
  kcAffineRectangle grid_{kcXform<2>(kcMatrix<2>::zero(), {})};
};
