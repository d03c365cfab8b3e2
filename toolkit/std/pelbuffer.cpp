/*
 * Implements the byte-image kernels behind pelbuffer.h: table mapping and histograms, plus the
 * out-of-line BadWindow throwers and pixel-wise subtraction. Map and histogram are each written
 * once as a template over a lane type. The public kfPelMap and kfPelHistogram instantiate them
 * with the fast lanes, and the internal portable variants with the portable lanes. Every kernel
 * walks the window row by row through rowPointer, so padded strides and sub-windows of a larger
 * root image are handled alike.
 */
#include "toolkit/std/pelbuffer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "toolkit/std/lanes.h"
#include "toolkit/std/pelbuffer_portable.h"

namespace {

template <class L>
void pelMap(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
            const std::uint8_t table[256]) {
  // Both buffers must be bound and have equal window sizes; src and dst may view the same pixels.
  if (!src.isBound() || !dst.isBound()) throw kcPel::UnboundWindow();
  if (src.width() != dst.width() || src.height() != dst.height())
    throw kcPel::BadWindow("kfPelMap: window sizes differ");
  const int w = src.width();
  // The identity and the complement (the rank tables of a hard-threshold blob analysis)
  // need no lookup: a copy, and a flip of the bits 16 pels at a time.
  bool identity = true, complement = true;
  // All 256 entries are checked, so a table that differs from the identity or complement in one
  // entry takes the general lookup path.
  for (int v = 0; v < 256; ++v) {
    identity &= table[v] == v;
    complement &= table[v] == 255 - v;
  }
  if (identity || complement) {
    for (int r = 0; r < src.height(); ++r) {
      const std::uint8_t* s = src.rowPointer(r);
      std::uint8_t* d = dst.rowPointer(r);
      if (identity) {
        // In place (s equals d) the identity has nothing to do; memmove rather than memcpy because
        // the two windows may overlap.
        if (s != d) std::memmove(d, s, std::size_t(w));
        continue;
      }
      int c = 0;
      const typename L::B ones = L::set1B(0xFF);
      // XOR with 0xFF gives 255 - v for every byte, e.g. 0x3C becomes 0xC3 (60 to 195); the scalar
      // loop then finishes the last w mod 16 pels.
      for (; c + 16 <= w; c += 16) L::storeB(d + c, L::xorB(L::loadB(s + c), ones));
      for (; c < w; ++c) d[c] = std::uint8_t(255 - s[c]);
    }
    return;
  }
  // A local copy of the table: stores through dst can then not alias it, and eight pels
  // at a time go through one 64-bit load and store (in place works too).
  std::uint8_t t[256];
  std::memcpy(t, table, 256);
  for (int r = 0; r < src.height(); ++r) {
    const std::uint8_t* s = src.rowPointer(r);
    std::uint8_t* d = dst.rowPointer(r);
    int c = 0;
    for (; c + 8 <= w; c += 8) {
      std::uint64_t x, y = 0;
      std::memcpy(&x, s + c, 8);
      // Load and store use the same byte order, so byte k of x is the pel at c + k and its mapped
      // value lands in byte k of y on either endianness.
      for (int k = 0; k < 8; ++k) y |= std::uint64_t(t[(x >> (8 * k)) & 0xFF]) << (8 * k);
      std::memcpy(d + c, &y, 8);
    }
    // The last w mod 8 pels of the row are mapped one at a time.
    for (; c < w; ++c) d[c] = t[s[c]];
  }
}

template <class L>
void pelHistogram(const kcPelBuffer_const<std::uint8_t>& src, std::uint32_t hist[256]) {
  if (!src.isBound()) throw kcPel::UnboundWindow();
  // Four partial histograms break the store-to-load dependency on runs of equal pels.
  // Sparse images (edge peaks, masks) are mostly 0: sixteen zero pels count at once.
  std::uint32_t h[4][256] = {};
  for (int r = 0; r < src.height(); ++r) {
    const std::uint8_t* s = src.rowPointer(r);
    int w = src.width(), c = 0;
    const typename L::B zero = L::set1B(0);
    for (; c + 16 <= w; c += 16) {
      if (L::maskB(L::eqB(L::loadB(s + c), zero)) == 0xFFFF) {
        h[0][0] += 16;
        continue;
      }
      for (int k = 0; k < 16; k += 4) {
        ++h[0][s[c + k]];
        ++h[1][s[c + k + 1]];
        ++h[2][s[c + k + 2]];
        ++h[3][s[c + k + 3]];
      }
    }
    // Groups of four left after the 16-wide loop still spread over the four partial histograms;
    // single leftover pels go into the first.
    for (; c + 4 <= w; c += 4) {
      ++h[0][s[c]];
      ++h[1][s[c + 1]];
      ++h[2][s[c + 2]];
      ++h[3][s[c + 3]];
    }
    for (; c < w; ++c) ++h[0][s[c]];
  }
  // Each partial count is at most the window's pixel count, which kcPelMaxPels keeps at 2^28, so
  // neither the partials nor their sum overflow 32 bits.
  for (int i = 0; i < 256; ++i) hist[i] = h[0][i] + h[1][i] + h[2][i] + h[3][i];
}

}  // namespace

// Quotes the rejected offset and the limit, so the message shows which coordinate left the range.
void kf_PelThrowBadOffset(int x, int y) {
  throw kcPel::BadWindow("offset (" + std::to_string(x) + ", " + std::to_string(y) +
                         ") puts the image beyond the coordinate range +-" + std::to_string(kcPelMaxCoord));
}

void kf_PelThrowBadSize(int width, int height) {
  throw kcPel::BadWindow("image size " + std::to_string(width) + " x " + std::to_string(height) +
                         " out of range (sides up to " + std::to_string(kcPelMaxSide) + ", at most " +
                         std::to_string(kcPelMaxPels) + " pels)");
}

void kfPelMap(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
              const std::uint8_t table[256]) {
  // Fast lanes here; kf_PelMapPortable runs the same template with the portable lanes.
  pelMap<kc_FastLanes>(src, dst, table);
}

void kfPelHistogram(const kcPelBuffer_const<std::uint8_t>& src, std::uint32_t hist[256]) {
  pelHistogram<kc_FastLanes>(src, hist);
}

void kf_PelMapPortable(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
                       const std::uint8_t table[256]) {
  pelMap<kc_PortableLanes>(src, dst, table);
}

void kf_PelHistogramPortable(const kcPelBuffer_const<std::uint8_t>& src, std::uint32_t hist[256]) {
  pelHistogram<kc_PortableLanes>(src, hist);
}

kcPelBuffer<std::uint8_t> kfPelSub(const kcPelBuffer_const<std::uint8_t>& a,
                                   const kcPelBuffer_const<std::uint8_t>& b, int mode) {
  if (!a.isBound() || !b.isBound()) throw kcPel::UnboundWindow();
  if (mode < 0 || mode > 3) throw kcBadArgument("kfPelSub: unknown mode");
  // The output covers the overlap of the two window sizes from their upper-left corners, e.g. 100
  // x 50 and 80 x 60 give 80 x 50; it takes a's offset and client transform.
  int w = std::min(a.width(), b.width()), h = std::min(a.height(), b.height());
  kcPelBuffer<std::uint8_t> out(w, h);
  out.offset(a.offsetX(), a.offsetY());
  out.clientFromImageXformBase(a.clientFromImageXformBase());
  for (int r = 0; r < h; ++r) {
    const std::uint8_t* pa = a.rowPointer(r);
    const std::uint8_t* pb = b.rowPointer(r);
    std::uint8_t* d = out.rowPointer(r);
    // The range check above makes the cast valid: 0 wrap, 1 absolute, 2 reverse clamp, 3 clamp.
    switch (static_cast<kePelSubMode>(mode)) {
      case kePelSubMode::eWrap:
        // Integer promotion makes pa - pb an int; the cast keeps the low byte, so 10 - 20 = -10
        // becomes 246.
        for (int c = 0; c < w; ++c) d[c] = static_cast<std::uint8_t>(pa[c] - pb[c]);
        break;
      case kePelSubMode::eClamp:
        // E.g. a = 200, b = 150 gives 50, while a = 150, b = 200 gives 0.
        for (int c = 0; c < w; ++c) d[c] = pa[c] > pb[c] ? pa[c] - pb[c] : 0;
        break;
      case kePelSubMode::eAbsolute:
        for (int c = 0; c < w; ++c) d[c] = pa[c] > pb[c] ? pa[c] - pb[c] : pb[c] - pa[c];
        break;
      case kePelSubMode::eClampReverse:
        for (int c = 0; c < w; ++c) d[c] = pb[c] > pa[c] ? pb[c] - pa[c] : 0;
        break;
    }
  }
  return out;
}
