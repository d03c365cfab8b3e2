// The pixel kernels of the blob analysis, written once on the lanes and instantiated for
// the fast and the portable lanes.
#include <algorithm>

#include "toolkit/blob/blob_internal.h"
#include "toolkit/ip/gmorph.h"
#include "toolkit/std/lanes.h"

namespace kc_blob {

namespace {

// Pels of a row as bits for K rank ranges at once: out[k] gets the pels whose rank lies in
// lo[k] .. lo[k] + n[k] - 1. Sixteen pels a step: rank - lo <= n - 1 as unsigned bytes.
template <class L, int K>
void rankBitsK(const std::uint8_t* p, int w, std::uint8_t flip, const int (&lo)[K], const int (&n)[K],
               std::uint64_t* const (&out)[K]) {
  using B = typename L::B;
  // Per-range setup: with lo 200 and n 56, sub is 200 and top is 55. A pel of 210 gives 10, so it
  // is in. A pel of 100 wraps to 156 as an unsigned byte, so it is out.
  std::uint8_t sub[K], top[K];
  std::uint64_t fixed[K];  // all or none of the pels when n is 256 or 0
  bool test[K];
  for (int k = 0; k < K; ++k) {
    // Only a count of 1 to 255 is tested pel by pel. A count of 0 or less gives no pels, and 256
    // or more gives every pel, both through fixed.
    test[k] = n[k] > 0 && n[k] < 256;
    fixed[k] = n[k] >= 256 ? ~std::uint64_t(0) : 0;
    sub[k] = static_cast<std::uint8_t>(lo[k]);
    top[k] = static_cast<std::uint8_t>(n[k] - 1);
  }
  int x = 0;
  const B vf = L::set1B(flip);
  B vs[K], vt[K];
  for (int k = 0; k < K; ++k) {
    vs[k] = L::set1B(sub[k]);
    vt[k] = L::set1B(top[k]);
  }
  // Whole 64-pel blocks are done as four 16-byte loads. Each load's 16 mask bits fill one quarter
  // of the word.
  for (; x + 64 <= w; x += 64) {
    std::uint64_t m[K] = {};
    for (int c = 0; c < 4; ++c) {
      const B v = L::xorB(L::loadB(p + x + 16 * c), vf);
      for (int k = 0; k < K; ++k) {
        const B d = L::subB(v, vs[k]);
        // The pel is in when min(d, top) equals d, which is the unsigned test d <= top done on
        // bytes.
        const B in = L::eqB(L::minB(d, vt[k]), d);
        m[k] |= std::uint64_t(L::maskB(in) & 0xFFFFu) << (16 * c);
      }
    }
    // Untested ranges store their fixed word in place of the computed mask.
    for (int k = 0; k < K; ++k) out[k][x >> 6] = test[k] ? m[k] : fixed[k];
  }
  // This runs at most once, for the last partial block, and sets only its first e bits.
  for (; x < w; x += 64) {
    std::uint64_t m[K] = {};
    const int e = std::min(64, w - x);
    for (int i = 0; i < e; ++i) {
      const std::uint8_t v = p[x + i] ^ flip;
      for (int k = 0; k < K; ++k)
        m[k] |= std::uint64_t(test[k] ? static_cast<std::uint8_t>(v - sub[k]) <= top[k] : fixed[k] != 0) << i;
    }
    for (int k = 0; k < K; ++k) out[k][x >> 6] = m[k];
  }
  // The last word of each output is cut to the row. With w 100, w & 63 is 36, so word 1 keeps bits
  // 0 to 35.
  if (w & 63)
    for (int k = 0; k < K; ++k) out[k][(w - 1) >> 6] &= (std::uint64_t(1) << (w & 63)) - 1;
}

template <class L>
void rankBits1(const std::uint8_t* p, int w, std::uint8_t flip, int lo, int n, std::uint64_t* out) {
  const int los[1] = {lo}, ns[1] = {n};
  std::uint64_t* const outs[1] = {out};
  rankBitsK<L, 1>(p, w, flip, los, ns, outs);
}

template <class L>
void rankBits2(const std::uint8_t* p, int w, std::uint8_t flip, const int (&lo)[2], const int (&n)[2],
               std::uint64_t* const (&out)[2]) {
  rankBitsK<L, 2>(p, w, flip, lo, n, out);
}

template <class L>
void rangeMasks(const std::uint8_t* p, int n, int room, std::uint8_t flip, const RankRange (&rg)[3],
                std::uint64_t* const (&out)[3], int words) {
  using B = typename L::B;
  // The outputs are only OR-ed into below, so they must start at zero.
  for (int k = 0; k < 3; ++k) std::fill(out[k], out[k] + words, std::uint64_t(0));
  int c = 0;
  B sub[3], top[3];
  bool none[3];
  for (int k = 0; k < 3; ++k) {
    // A range with a greater than b selects nothing. Its vector test is skipped and the scalar
    // test below can never pass.
    none[k] = rg[k].a > rg[k].b;
    sub[k] = L::set1B(static_cast<std::uint8_t>(rg[k].a));
    top[k] = L::set1B(static_cast<std::uint8_t>(rg[k].b - rg[k].a));
  }
  const B vf = L::set1B(flip);
  // Vector steps need 16 readable bytes from c, so room, not n, bounds the loads. The scalar loop
  // finishes the rest.
  for (; c < n && c + 16 <= room; c += 16) {
    const B v = L::xorB(L::loadB(p + c), vf);
    for (int k = 0; k < 3; ++k) {
      if (none[k]) continue;
      const B d = L::subB(v, sub[k]);
      const unsigned m = L::maskB(L::eqB(L::minB(d, top[k]), d));
      // c steps by 16 from 0, so a step's 16 bits never cross a 64-bit word.
      out[k][c >> 6] |= std::uint64_t(m & 0xFFFFu) << (c & 63);
    }
  }
  for (; c < n; ++c) {
    const int v = p[c] ^ flip;
    for (int k = 0; k < 3; ++k)
      if (v >= rg[k].a && v <= rg[k].b) out[k][c >> 6] |= std::uint64_t(1) << (c & 63);
  }
}

template <class L>
void copyRanks(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
               std::uint8_t flip) {
  const int w = src.width();
  const typename L::B vf = L::set1B(flip);
  for (int r = 0; r < src.height(); ++r) {
    const std::uint8_t* s = src.rowPointer(r);
    std::uint8_t* d = dst.rowPointer(r);
    int x = 0;
    for (; x + 16 <= w; x += 16) L::storeB(d + x, L::xorB(L::loadB(s + x), vf));
    // Each row is XOR-ed with flip into dst. Columns past the last full 16 are done one byte at a
    // time.
    for (; x < w; ++x) d[x] = s[x] ^ flip;
  }
}

// The 3x3 square is applied in place. Erosion takes the minimum and dilation the maximum.
void morphFast(const kcPelBuffer<std::uint8_t>& img, bool erode) {
  (erode ? gmorphMin : gmorphMax)(img, img, kcGMorph3x3Element::eSquare);
}

void morphPortable(const kcPelBuffer<std::uint8_t>& img, bool erode) {
  kf_GMorph3x3Portable(img, img, kcGMorph3x3Element::eSquare, erode);
}

}  // namespace

// Both tables list the same kernels in the same field order. One is built on the fast lanes, the
// other on the portable lanes with the portable morphology.
const Kernels kFastKernels = {&rankBits1<kc_FastLanes>, &rankBits2<kc_FastLanes>, &rangeMasks<kc_FastLanes>,
                              &copyRanks<kc_FastLanes>, &morphFast};
const Kernels kPortableKernels = {&rankBits1<kc_PortableLanes>, &rankBits2<kc_PortableLanes>,
                                  &rangeMasks<kc_PortableLanes>, &copyRanks<kc_PortableLanes>,
                                  &morphPortable};

}  // namespace kc_blob
