#include "toolkit/ip/gmorph.h"

#include <algorithm>
#include <cstring>

#include "toolkit/std/exception.h"
#include "toolkit/std/lanes.h"

kcGMorph3x3Element::kcGMorph3x3Element(int type) {
  switch (type) {
    case eHorizontal:
      mask_ = 0070;
      break;
    case eVertical:
      mask_ = 0222;
      break;
    case eSquare:
      mask_ = 0777;
      break;
    case eCross:
      mask_ = 0272;
      break;
    default:
      throw kcBadArgument("kcGMorph3x3Element: unknown element type");
  }
  shape_ = Shape(type);
}

namespace {

// Minimum (Min) or maximum of bytes, one or sixteen at a time.
template <class L, bool Min>
struct Pick {
  static std::uint8_t one(std::uint8_t a, std::uint8_t b) { return Min ? std::min(a, b) : std::max(a, b); }
  static typename L::B lanes(typename L::B a, typename L::B b) { return Min ? L::minB(a, b) : L::maxB(a, b); }
};

// out[x] = pick(a[x], b[x]), x in [0, w).
template <class L, bool Min>
void pickRows(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, int w) {
  using P = Pick<L, Min>;
  int x = 0;
  for (; x + 16 <= w; x += 16) L::storeB(out + x, P::lanes(L::loadB(a + x), L::loadB(b + x)));
  for (; x < w; ++x) out[x] = P::one(a[x], b[x]);
}

// out[x] = pick(a[x], b[x], c[x]), x in [0, w).
template <class L, bool Min>
void pickRows(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, int w) {
  using P = Pick<L, Min>;
  int x = 0;
  for (; x + 16 <= w; x += 16)
    L::storeB(out + x, P::lanes(P::lanes(L::loadB(a + x), L::loadB(b + x)), L::loadB(c + x)));
  for (; x < w; ++x) out[x] = P::one(P::one(a[x], b[x]), c[x]);
}

// The parts of a structuring element inside the 3x3 neighbourhood: the shapes are the
// pixel with its vertical neighbours, its horizontal ones, or both, and the square adds
// the corners.
struct Parts {
  bool vertical, horizontal, corners;
  explicit Parts(unsigned mask)
      : vertical((mask & 0202) != 0), horizontal((mask & 0050) != 0), corners((mask & 0505) != 0) {}
};

// One output row of a 3x3 extreme: out[x] over the rows up, mid and down around column x,
// for x in [0, w). col has room for w + 2 values from col - 1. With realMargins the
// columns -1 and w of the three rows are pixels of the image (a neighbourhood wholly
// inside it); otherwise they are left out, and mid must then have the neutral value (255
// for a minimum, 0 for a maximum) at mid[-1] and mid[w] whenever the shape has
// horizontal parts.
template <class L, bool Min>
void extremeRow(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down, int w, Parts parts,
                bool realMargins, std::uint8_t* col, std::uint8_t* out) {
  using P = Pick<L, Min>;
  if (!parts.vertical) {
    pickRows<L, Min>(out, mid - 1, mid, mid + 1, w);
    return;
  }
  if (!parts.horizontal) {
    pickRows<L, Min>(out, up, mid, down, w);
    return;
  }
  if (!parts.corners) {  // the cross: the column, then the left and right neighbours
    pickRows<L, Min>(col, up, mid, down, w);
    pickRows<L, Min>(out, col, mid - 1, w);
    pickRows<L, Min>(out, out, mid + 1, w);
    return;
  }
  // The square: the extreme of each column, then of three neighbouring columns.
  pickRows<L, Min>(col, up, mid, down, w);
  if (realMargins) {
    col[-1] = P::one(P::one(up[-1], mid[-1]), down[-1]);
    col[w] = P::one(P::one(up[w], mid[w]), down[w]);
  } else {
    col[-1] = col[w] = Min ? 255 : 0;
  }
  pickRows<L, Min>(out, col - 1, col, col + 1, w);
}

// One pass of an element over the neighbourhoods wholly inside src: dst (src's size less
// 2 on each axis) pixel (c, r) = extreme over the mask of src (c + 1 + dx, r + 1 + dy).
template <class L, bool Min>
void shrinkPass(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
                unsigned mask) {
  const int w = dst.width(), h = dst.height();
  std::vector<std::uint8_t> col(std::size_t(w) + 2);
  for (int r = 0; r < h; ++r)
    extremeRow<L, Min>(src.rowPointer(r) + 1, src.rowPointer(r + 1) + 1, src.rowPointer(r + 2) + 1, w,
                       Parts(mask), true, col.data() + 1, dst.rowPointer(r));
}

// The same-size filter: neighbours beyond the window are left out (rows beyond it repeat
// the edge row, which the extreme does not notice; columns beyond it are neutral). dst may
// be src itself: each row's original is then kept for the row below.
template <class L, bool Min>
void sameSizeRows(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
                  unsigned mask) {
  const int w = src.width(), h = src.height();
  const Parts parts(mask);
  const bool inPlace = src.rowPointer(0) == dst.rowPointer(0);
  // Padded copies of the middle row (neutral ends), when the shape reads its neighbours
  // along the row or the row is overwritten before the next one reads it.
  const bool copyMid = parts.horizontal || !parts.vertical || inPlace;
  const std::uint8_t neutral = Min ? 255 : 0;
  std::vector<std::uint8_t> rows(copyMid ? 2 * (std::size_t(w) + 2) : 0, neutral);
  std::uint8_t* cur = copyMid ? rows.data() + 1 : nullptr;
  std::uint8_t* prev = copyMid ? rows.data() + w + 3 : nullptr;
  std::vector<std::uint8_t> col(std::size_t(w) + 2);
  for (int r = 0; r < h; ++r) {
    const std::uint8_t* mid = src.rowPointer(r);
    if (copyMid) {
      std::memcpy(cur, mid, std::size_t(w));
      mid = cur;
    }
    const std::uint8_t* up = r == 0 ? mid : inPlace ? prev : src.rowPointer(r - 1);
    const std::uint8_t* down = r + 1 < h ? src.rowPointer(r + 1) : mid;
    extremeRow<L, Min>(up, mid, down, w, parts, false, col.data() + 1, dst.rowPointer(r));
    std::swap(cur, prev);
  }
}

void requireBound(const kcPelBuffer_const<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b) {
  if (!a.isBound() || !b.isBound()) throw kcPel::UnboundWindow();
}

template <class L>
void elementApply(const std::vector<kcGMorph3x3Element>& elements, const kcPelBuffer_const<std::uint8_t>& src,
                  const kcPelBuffer<std::uint8_t>& dst, bool isMin) {
  requireBound(src, dst);
  const int k = int(elements.size());
  if (dst.width() != src.width() - 2 * k || dst.height() != src.height() - 2 * k)
    throw kcBadArgument("kcGMorphElement: the destination must be the source shrunk by the radius");
  if (dst.width() == 0 || dst.height() == 0) return;
  // Intermediate results shrink by one pixel per element.
  kcPelBuffer_const<std::uint8_t> cur = src;
  for (int i = 0; i < k; ++i) {
    kcPelBuffer<std::uint8_t> next =
        i + 1 == k ? dst : kcPelBuffer<std::uint8_t>(cur.width() - 2, cur.height() - 2);
    if (isMin)
      shrinkPass<L, true>(cur, next, elements[std::size_t(i)].mask());
    else
      shrinkPass<L, false>(cur, next, elements[std::size_t(i)].mask());
    cur = next;
  }
}

template <class L>
void sameSize3x3(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst, int shape,
                 bool isMin) {
  requireBound(src, dst);
  const kcGMorph3x3Element e(shape);
  if (dst.width() != src.width() || dst.height() != src.height())
    throw kcBadArgument("gmorph: source and destination differ in size");
  if (src.width() == 0 || src.height() == 0) return;
  if (isMin)
    sameSizeRows<L, true>(src, dst, e.mask());
  else
    sameSizeRows<L, false>(src, dst, e.mask());
}

}  // namespace

void kcGMorphElement::apply(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
                            bool isMin) const {
  elementApply<kc_FastLanes>(elements_, src, dst, isMin);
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

void gmorphMax(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst, int shape) {
  sameSize3x3<kc_FastLanes>(src, dst, shape, false);
}

void gmorphMin(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst, int shape) {
  sameSize3x3<kc_FastLanes>(src, dst, shape, true);
}

void kf_GMorph3x3Portable(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
                          int shape, bool isMin) {
  sameSize3x3<kc_PortableLanes>(src, dst, shape, isMin);
}

void kf_GMorphElementPortable(const kcGMorphElement& element, const kcPelBuffer_const<std::uint8_t>& src,
                              const kcPelBuffer<std::uint8_t>& dst, bool isMin) {
  elementApply<kc_PortableLanes>(element.elements(), src, dst, isMin);
}
