#include "toolkit/ip/gmorph.h"

#include <algorithm>

#include "toolkit/std/exception.h"

kcGMorph3x3Element::kcGMorph3x3Element(int type) {
  switch (type) {
    case eHorizontal: mask_ = 0070; break;
    case eVertical: mask_ = 0222; break;
    case eSquare: mask_ = 0777; break;
    case eCross: mask_ = 0272; break;
    default: throw kcBadArgument("kcGMorph3x3Element: unknown element type");
  }
  shape_ = Shape(type);
}

namespace {

// One 3x3 pass over the neighbourhoods wholly inside src: dst (src's size less 2 on each
// axis) pixel (c, r) = extreme over the mask of src (c + 1 + dx, r + 1 + dy). Per row,
// one flat loop per offset of the mask.
void pass3x3(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
             unsigned mask, bool isMin) {
  const int w = dst.width(), h = dst.height();
  for (int r = 0; r < h; ++r) {
    std::uint8_t* d = dst.rowPointer(r);
    bool first = true;
    for (int dy = -1; dy <= 1; ++dy) {
      const std::uint8_t* s = src.rowPointer(r + 1 + dy) + 1;
      for (int dx = -1; dx <= 1; ++dx) {
        if (!(mask >> ((dy + 1) * 3 + (dx + 1)) & 1u)) continue;
        const std::uint8_t* p = s + dx;
        if (first) {
          std::copy(p, p + w, d);
          first = false;
        } else if (isMin) {
          for (int c = 0; c < w; ++c) d[c] = std::min(d[c], p[c]);
        } else {
          for (int c = 0; c < w; ++c) d[c] = std::max(d[c], p[c]);
        }
      }
    }
  }
}

void requireBound(const kcPelBuffer_const<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b) {
  if (!a.isBound() || !b.isBound()) throw kcPel::UnboundWindow();
}

}  // namespace

void kcGMorphElement::apply(const kcPelBuffer_const<std::uint8_t>& src,
                            const kcPelBuffer<std::uint8_t>& dst, bool isMin) const {
  requireBound(src, dst);
  const int k = radius();
  if (dst.width() != src.width() - 2 * k || dst.height() != src.height() - 2 * k)
    throw kcBadArgument("kcGMorphElement: the destination must be the source shrunk by the radius");
  if (dst.width() == 0 || dst.height() == 0) return;
  // Intermediate results shrink by one pixel per element.
  kcPelBuffer_const<std::uint8_t> cur = src;
  for (int i = 0; i < k; ++i) {
    kcPelBuffer<std::uint8_t> next =
        i + 1 == k ? dst : kcPelBuffer<std::uint8_t>(cur.width() - 2, cur.height() - 2);
    pass3x3(cur, next, elements_[i].mask(), isMin);
    cur = next;
  }
}

void kcGMorphElement::erode(const kcPelBuffer_const<std::uint8_t>& src,
                            const kcPelBuffer<std::uint8_t>& dst) const {
  apply(src, dst, true);
}

void kcGMorphElement::dilate(const kcPelBuffer_const<std::uint8_t>& src,
                             const kcPelBuffer<std::uint8_t>& dst) const {
  apply(src, dst, false);
}

static kcPelBuffer<std::uint8_t> shrunkBuffer(const kcPelBuffer_const<std::uint8_t>& src, int k) {
  if (!src.isBound()) throw kcPel::UnboundWindow();
  kcPelBuffer<std::uint8_t> out(std::max(0, src.width() - 2 * k), std::max(0, src.height() - 2 * k));
  out.offset(src.offsetX() + k, src.offsetY() + k);
  out.clientFromImageXformBase(src.clientFromImageXformBase());
  return out;
}

kcPelBuffer<std::uint8_t> kcGMorphElement::erode(const kcPelBuffer_const<std::uint8_t>& src) const {
  kcPelBuffer<std::uint8_t> out = shrunkBuffer(src, radius());
  if (out.width() > 0 && out.height() > 0) apply(src, out, true);
  return out;
}

kcPelBuffer<std::uint8_t> kcGMorphElement::dilate(const kcPelBuffer_const<std::uint8_t>& src) const {
  kcPelBuffer<std::uint8_t> out = shrunkBuffer(src, radius());
  if (out.width() > 0 && out.height() > 0) apply(src, out, false);
  return out;
}

namespace {

// Same-size filter: pad by one pixel with the value that never wins (255 for a minimum,
// 0 for a maximum), then one pass over the padded buffer.
void sameSize3x3(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
                 int shape, bool isMin) {
  requireBound(src, dst);
  const kcGMorph3x3Element e(shape);
  if (dst.width() != src.width() || dst.height() != src.height())
    throw kcBadArgument("gmorph: source and destination differ in size");
  if (src.width() == 0 || src.height() == 0) return;
  kcPelBuffer<std::uint8_t> padded(src.width() + 2, src.height() + 2);
  kfPelSet(padded, std::uint8_t(isMin ? 255 : 0));
  kcPelBuffer<std::uint8_t> inner = padded;
  inner.window(1, 1, src.width(), src.height());
  kfPelCopy(src, inner);
  pass3x3(padded, dst, e.mask(), isMin);
}

}  // namespace

void gmorphMax(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst, int shape) {
  sameSize3x3(src, dst, shape, false);
}

void gmorphMin(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst, int shape) {
  sameSize3x3(src, dst, shape, true);
}
