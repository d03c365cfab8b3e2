/*
 * Implements the out-of-line parts of the diagnostic graphics: hex formatting of colours, visitor
 * dispatch for three concrete shapes, null-checked appending to graphic lists, and the tablet's
 * layer-ordered sketch.
 */
#include "toolkit/diag/graphics.h"

#include <algorithm>

std::string kcColor::hex() const {
  static const char digits[] = "0123456789abcdef";
  std::string s = "#";
  for (std::uint8_t c : {r_, g_, b_}) {
    // High nibble then low nibble: 200 (0xc8) gives "c8", so greenColor formats as "#00c800".
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

kcGraphic::~kcGraphic() = default;
kcGraphicVisitor::~kcGraphicVisitor() = default;

void kcGraphicCross::accept(kcGraphicVisitor& v) const { v.visit(*this); }
void kcGraphicPointIcon::accept(kcGraphicVisitor& v) const { v.visit(*this); }
void kcGraphicText::accept(kcGraphicVisitor& v) const { v.visit(*this); }

void kcGraphicList::append(const kcGraphicHandle& g, bool visible, int layer) {
  if (!g) throw kcBadArgument("kcGraphicList::append: null graphic handle");
  items_.push_back({g, visible, layer});
}

kcGraphicList kcUITablet::sketch() const {
  std::vector<kcGraphicItem> items = items_.items();
  // A stable sort keeps the drawing order within each layer; a plain sort could reorder items that
  // share a layer.
  std::stable_sort(items.begin(), items.end(),
                   [](const kcGraphicItem& a, const kcGraphicItem& b) { return a.layer < b.layer; });
  kcGraphicList out;
  for (const kcGraphicItem& it : items) out.append(it.graphic, it.visible, it.layer);
  return out;
}
