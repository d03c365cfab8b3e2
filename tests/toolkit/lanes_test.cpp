// The lanes: every operation of the vector lanes against the portable lanes, and every
// lane kernel of the pel buffers, run-length images, grey morphology and masks against its
// portable twin, bit for bit, on widths around the 16-pel blocks, windows with offsets and
// one-pixel images.
#include "toolkit/std/lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "render/render.h"
#include "tests/toolkit/lanes_ops.h"
#include "toolkit/blob/blob.h"
#include "toolkit/ip/gmorph.h"
#include "toolkit/ip/pelmask.h"
#include "toolkit/std/pelbuffer_portable.h"
#include "toolkit/std/rle.h"

namespace {

using Image = kcPelBuffer<std::uint8_t>;
using Fast = kc_FastLanes;
using Port = kc_PortableLanes;

// ---- lane operations ----

template <class L>
std::vector<std::uint8_t> bytesOf(typename L::B b) {
  // Sized to one 16-byte block before storeB writes into it, so the results of both lanes types
  // come back as plain vectors that ASSERT_EQ can compare and print.
  std::vector<std::uint8_t> out(16);
  L::storeB(out.data(), b);
  return out;
}

// Four 32-bit words fill the same 16 bytes as a byte block. Reading them as words makes a mismatch
// show per lane.
template <class L>
std::vector<std::uint32_t> wordsOf(typename L::U u) {
  std::vector<std::uint32_t> out(4);
  L::storeU(out.data(), u);
  return out;
}

template <class L>
std::vector<std::uint8_t> intsAsBytes(typename L::I a, typename L::I b, typename L::I c, typename L::I d) {
  std::vector<std::uint8_t> out(16);
  L::storeBytes(out.data(), a, b, c, d);
  return out;
}

// Four floats per vector. Comparing the float vectors with == means both lanes types must agree
// exactly, not within a tolerance.
template <class L>
std::vector<float> floatsOf(typename L::F f) {
  std::vector<float> out(4);
  L::store(out.data(), f);
  return out;
}

// Every byte operation on two blocks, as one list of results per lanes type.
template <class L>
std::vector<std::vector<std::uint8_t>> byteOps(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t s) {
  const typename L::B x = L::loadB(a), y = L::loadB(b);
  // lo comes from the first 8 bytes of a and hi from the last 8 bytes of b, so fromU64 is checked
  // with halves taken from two different blocks.
  std::uint64_t lo, hi;
  std::memcpy(&lo, a, 8);
  std::memcpy(&hi, b + 8, 8);
  // Splits the 64-bit total into its 8 bytes in memory order, so it fits the list of byte vectors
  // beside the other results.
  const auto sums = [](std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    std::memcpy(out.data(), &v, 8);
    return out;
  };
  // The 16-bit masks from maskB and bytesAtLeast are split into their low and high bytes for the
  // same reason.
  const auto bits = [](unsigned v) {
    return std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8)};
  };
  // selectB(x, x, y) uses x itself as the mask, so the two lanes types must also agree on mask
  // bytes that are neither all zeros nor all ones. The offset 2 * s - 256 pushes the widened sums
  // past both ends of a byte before packSatB. For x = 255, y = 0, s = 255 the sum is 255 + 254 - 0
  // = 509. For x = 0, y = 255, s = 0 it is 0 - 256 - 255 = -511. In the last pack, -3 minus a byte
  // always lies in [-258, -3].
  return {
      bytesOf<L>(L::andB(x, y)),
      bytesOf<L>(L::orB(x, y)),
      bytesOf<L>(L::xorB(x, y)),
      bytesOf<L>(L::selectB(L::eqB(x, y), x, y)),
      bytesOf<L>(L::selectB(x, x, y)),
      bytesOf<L>(L::minB(x, y)),
      bytesOf<L>(L::maxB(x, y)),
      bytesOf<L>(L::subB(x, y)),
      bytesOf<L>(L::addsB(x, y)),
      bytesOf<L>(L::squareSatB(x)),
      bytesOf<L>(L::roundScaledSqrtB(x, 4.0f)),
      bytesOf<L>(L::roundScaledSqrtB(x, 1000.0f)),
      bytesOf<L>(L::eqB(x, y)),
      bits(L::maskB(x)),
      bits(L::maskB(L::eqB(x, L::set1B(s)))),
      bits(L::bytesAtLeast(a, s)),
      bytesOf<L>(L::fromU64(lo, hi)),
      bytesOf<L>(
          L::packSatB(L::subS(L::addS(L::widenLoB(x), L::set1S(std::int16_t(2 * s - 256))), L::widenLoB(y)),
                      L::subS(L::addS(L::widenHiB(x), L::set1S(std::int16_t(2 * s - 256))), L::widenHiB(y)))),
      bytesOf<L>(L::packSatB(L::addS(L::widenHiB(x), L::widenLoB(y)), L::subS(L::set1S(-3), L::widenHiB(y)))),
      bytesOf<L>(L::shiftInB(x, s)),
      sums(L::totalC(L::addBytesC(L::addBytesC(L::zeroC(), x), y)))};
}

template <class L>
std::vector<std::vector<std::uint32_t>> wordOps(const std::uint32_t* a, const std::uint32_t* b) {
  const typename L::U x = L::loadU(a), y = L::loadU(b);
  // gt and eq are computed once here and reused, both as results of their own and as inputs to
  // packMasksU and allU.
  const typename L::U gt = L::gtU(x, y), eq = L::eqU(x, y);
  std::vector<std::uint32_t> packed(4);
  // The fourth mask is all zeros, so one quarter of the packed bytes has a known source. The 16
  // bytes are stored straight into the four words.
  L::storeB(reinterpret_cast<std::uint8_t*>(packed.data()), L::packMasksU(gt, eq, L::gtU(y, x), L::set1U(0)));
  return {wordsOf<L>(gt),
          wordsOf<L>(eq),
          wordsOf<L>(L::andU(x, y)),
          packed,
          {std::uint32_t(L::allU(eq)), std::uint32_t(L::allU(L::eqU(x, x)))}};
}

template <class L>
std::vector<std::vector<float>> floatOps(const float* a, const float* b) {
  const typename L::F x = L::load(a), y = L::load(b);
  // storeBytes is given the same vector four times. Only the first four bytes are kept, and they
  // are returned as floats.
  const auto ints = [](typename L::I i) {
    std::vector<std::uint8_t> out(16);
    L::storeBytes(out.data(), i, i, i, i);
    return std::vector<float>(out.begin(), out.begin() + 4);
  };
  std::vector<float> conv(16);
  std::uint8_t raw[16];
  // Through int: a float outside [0, 256) has no defined conversion to a byte.
  for (int i = 0; i < 16; ++i) raw[i] = std::uint8_t(std::int32_t(a[i % 4] * 7));
  L::bytesToFloat(raw, conv.data());
  return {floatsOf<L>(L::add(x, y)),           floatsOf<L>(L::sub(x, y)),
          floatsOf<L>(L::mul(x, y)),           floatsOf<L>(L::div(x, y)),
          floatsOf<L>(L::min(x, y)),           floatsOf<L>(L::max(x, y)),
          floatsOf<L>(L::sqrt(L::abs(x))),     floatsOf<L>(L::select(L::lt(x, y), x, y)),
          ints(L::truncNegByte(L::abs(x), y)), ints(L::roundInt(L::min(L::abs(x), L::set1(255.0f)))),
          {float(L::candidates(x, y))},        conv};
}

}  // namespace

TEST(Lanes, VectorOperationsMatchThePortableOnes) {
  // A fixed seed makes every run draw the same blocks, so a trial number in a failure message
  // identifies its inputs.
  std::mt19937 rng(31);
  // Edge values first (0, 1, the sign boundary, 255), then random blocks.
  const std::uint8_t edges[] = {0, 1, 2, 15, 16, 127, 128, 129, 254, 255};
  for (int trial = 0; trial < 400; ++trial) {
    std::uint8_t a[16], b[16];
    for (int i = 0; i < 16; ++i) {
      // In the first 100 trials, a walks the edge list one step per byte, while b steps by 3 and
      // moves with trial / 10. In trial 0, a starts 0, 1, 2, 15 and b starts 0, 15, 128, 255.
      // Later, b repeats a's byte where rng() % 3 is 0, about one byte in three, so eqB sees both
      // outcomes.
      a[i] = trial < 100 ? edges[(trial + i) % 10] : std::uint8_t(rng());
      b[i] = trial < 100 ? edges[(trial / 10 + 3 * i) % 10] : std::uint8_t(rng() % 3 ? rng() : a[i]);
    }
    const std::uint8_t s = trial < 100 ? edges[trial % 10] : std::uint8_t(rng());
    ASSERT_EQ(byteOps<Fast>(a, b, s), byteOps<Port>(a, b, s)) << "bytes, trial " << trial;

    std::uint32_t u[4], v[4];
    // The list holds values on both sides of the sign bit, so both lanes types must order words
    // such as 0x7FFFFFFF and 0x80000000 the same way.
    const std::uint32_t words[] = {0u, 1u, 2u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFFu};
    for (int i = 0; i < 4; ++i) {
      u[i] = trial < 100 ? words[(trial + i) % 7] : std::uint32_t(rng());
      // In trial 0 both indices match, so u equals v in every lane. In random trials, v copies u
      // in about half the lanes.
      v[i] = trial < 100 ? words[(trial / 7 + i) % 7] : (rng() % 2 ? u[i] : std::uint32_t(rng()));
    }
    ASSERT_EQ(wordOps<Fast>(u, v), wordOps<Port>(u, v)) << "words, trial " << trial;

    float f[4], g[4];
    std::uniform_real_distribution<float> R(-300.0f, 300.0f);
    for (int i = 0; i < 4; ++i) {
      // Every fifth trial uses -1.5, -0.5, 0.5 and 1.5. Their absolute values are exact halves,
      // which puts roundInt on its ties.
      f[i] = trial % 5 == 0 ? float(i) - 1.5f : R(rng);
      // Every seventh trial sets g equal to f, so lt is false everywhere and div divides equal
      // values. Every eleventh trial that is not a seventh divides by negative zero.
      g[i] = trial % 7 == 0 ? f[i] : (trial % 11 == 0 ? -0.0f : R(rng));
    }
    ASSERT_EQ(floatOps<Fast>(f, g), floatOps<Port>(f, g)) << "floats, trial " << trial;
  }
}

// The operations of both widths: SSE2 against the portable lanes, AVX2 (where the processor
// has it) against their 256-bit twin, on edge values (zeros of both signs, infinities, NaN,
// exact halves for the rounding; bytes and counts at their ends) and random ones.
TEST(Lanes, SharedOperationsMatchTheTwinOfTheirWidth) {
  std::mt19937 rng(47);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float edgeFloats[] = {0.0f,  -0.0f,  1.0f,    -1.0f,  0.5f, 1.5f, 2.5f,
                              -2.5f, 126.5f, -125.5f, 1e-40f, inf,  -inf, nan};
  const std::uint8_t edgeBytes[] = {0, 1, 127, 128, 254, 255};
  std::uniform_real_distribution<float> R(-300.0f, 300.0f);
  // Queried once. The 256-bit comparison runs only where this is true, and the skip at the end
  // reports when it did not.
  const bool avx2 = kf_LanesAvailable(keLanes::eAvx2);
  for (int trial = 0; trial < 300; ++trial) {
    kc_LaneOpInputs in;
    for (int i = 0; i < 8; ++i) {
      // The first 50 trials take floats from the edge list, with g indexed by (trial / 14 + 3 *
      // i). That index pairs each edge float with a different one, including the infinities and
      // NaN.
      in.f[i] = trial < 50 ? edgeFloats[(trial + i) % 14] : R(rng);
      in.g[i] = trial < 50 ? edgeFloats[(trial / 14 + 3 * i) % 14] : trial % 7 == 0 ? in.f[i] : R(rng);
    }
    for (int i = 0; i < 32; ++i) {
      in.a[i] = trial < 50 ? edgeBytes[(trial + i) % 6] : std::uint8_t(rng());
      in.b[i] = trial < 50 ? edgeBytes[(trial / 6 + i) % 6] : rng() % 3 ? std::uint8_t(rng()) : in.a[i];
    }
    in.s = trial < 50 ? edgeBytes[trial % 6] : std::uint8_t(rng());
    // Counts up to 4095 keep the running sums within 16 bits; zeros and the largest counts
    // first, and a few empty blocks.
    for (int i = 0; i < 16; ++i) {
      // Every tenth trial gives all-zero counts. Sixteen counts of 4095 total 65520, which still
      // fits in 16 bits.
      in.h[i] = trial % 10 == 0 ? 0
                : trial < 50    ? std::uint16_t((trial + i) % 3 ? 4095 : 0)
                                : std::uint16_t(rng() % 4096);
      in.k[i] = std::uint16_t(rng());
    }
    in.need = rng() % 65536;
    ASSERT_EQ(sharedLaneOps<Fast>(in), sharedLaneOps<Port>(in)) << "128 bits, trial " << trial;
#if KC_LANES_AVX2
    if (avx2) {
      ASSERT_EQ(kf_SharedLaneOpsAvx2(in), sharedLaneOps<kc_PortableLanes256>(in))
          << "256 bits, trial " << trial;
    }
#endif
  }
  // The skip comes after the loop, so the 128-bit comparisons have all run before the test is
  // marked skipped.
  if (!avx2) GTEST_SKIP() << "no AVX2 on this processor: only the 128-bit lanes were compared";
}

// ---- kernels against their portable twins ----

namespace {

struct ImageCase {
  std::string name;
  Image img;
};

// Images of the kinds the kernels meet (noise, sparse peaks, two levels, constant), in
// widths around the 16-pel blocks, as whole images and as windows with offsets into a
// larger root.
std::vector<ImageCase> twinImages() {
  std::mt19937 rng(77);
  std::vector<ImageCase> out;
  // The widths sit below, at and just past one 16-pel block, and around two and four blocks. The
  // width 100 is six blocks plus a 4-pel tail. Widths and heights of 1 are included too.
  const int sizes[][2] = {{1, 1},  {1, 9},  {9, 1},  {15, 4}, {16, 3},
                          {17, 5}, {31, 7}, {33, 2}, {64, 3}, {100, 13}};
  const char* kinds[] = {"noise", "sparse", "binary", "constant"};
  for (const auto& sz : sizes)
    for (int kind = 0; kind < 4; ++kind)
      for (int windowed = 0; windowed < 2; ++windowed) {
        const int w = sz[0], h = sz[1];
        // A windowed case gets 5 spare columns and 3 spare rows. With the root offset to (-7, 11),
        // the window at (-5, 12) starts 2 columns and 1 row in, which leaves 3 columns and 2 rows
        // beyond it.
        Image root(w + 2 * windowed + 3 * windowed, h + 3 * windowed);
        root.offset(-7, 11);
        for (int y = 0; y < root.height(); ++y)
          for (int x = 0; x < root.width(); ++x) {
            const unsigned r = rng();
            std::uint8_t v = std::uint8_t(r);
            // Sparse: about one pel in 23 is nonzero, with a value from 1 to 255.
            if (kind == 1) v = r % 23 == 0 ? std::uint8_t(1 + r % 255) : 0;
            // Binary: 255 where (r >> 3) % 3 is nonzero, about two pels in three, and 0 elsewhere.
            if (kind == 2) v = (r >> 3) % 3 ? 255 : 0;
            if (kind == 3) v = 200;
            root.rowPointer(y)[x] = v;
          }
        Image img = root;
        if (windowed) img.window(-5, 12, w, h);
        out.push_back({std::string(kinds[kind]) + " " + std::to_string(w) + "x" + std::to_string(h) +
                           (windowed ? " window" : ""),
                       img});
      }
  return out;
}

// Only the first width bytes of each row are compared, so bytes beyond a window's width are
// ignored. A failing ASSERT here returns from this helper only, not from the calling test.
void expectSameImage(const kcPelBuffer_const<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b,
                     const std::string& what) {
  ASSERT_EQ(a.width(), b.width()) << what;
  ASSERT_EQ(a.height(), b.height()) << what;
  for (int y = 0; y < a.height(); ++y)
    ASSERT_EQ(0, std::memcmp(a.rowPointer(y), b.rowPointer(y), std::size_t(a.width())))
        << what << ", row " << y;
}

// Makes a separate buffer with the same size and offset, so a kernel run in place on it cannot
// alter the case image.
Image copyOf(const kcPelBuffer_const<std::uint8_t>& img) {
  Image out(img.width(), img.height());
  out.offset(img.offsetX(), img.offsetY());
  kfPelCopy(img, out);
  return out;
}

}  // namespace

TEST(LaneKernels, PelMapHistogramAndRunsMatchTheirTwins) {
  // levels maps v below 60 to 0, v above 200 to 7, and values in between to v / 30, which is 2 to
  // 6. For example, 90 gives 3.
  std::uint8_t identity[256], complement[256], threshold[256], levels[256];
  for (int v = 0; v < 256; ++v) {
    identity[v] = std::uint8_t(v);
    complement[v] = std::uint8_t(255 - v);
    threshold[v] = v < 100 ? 0 : 255;
    levels[v] = v < 60 ? 0 : v > 200 ? 7 : std::uint8_t(v / 30);
  }
  for (const ImageCase& c : twinImages()) {
    for (const std::uint8_t* t : {identity, complement, threshold, levels}) {
      Image fast(c.img.width(), c.img.height()), port(c.img.width(), c.img.height());
      kfPelMap(c.img, fast, t);
      kf_PelMapPortable(c.img, port, t);
      expectSameImage(fast, port, "map " + c.name);
    }
    std::uint32_t hf[256], hp[256];
    kfPelHistogram(c.img, hf);
    kf_PelHistogramPortable(c.img, hp);
    ASSERT_TRUE(std::equal(hf, hf + 256, hp)) << "histogram " << c.name;
    // A null table is one of the cases, so encode must agree with kf_RLEEncodePortable both with
    // and without a table.
    for (const std::uint8_t* t : {(const std::uint8_t*)nullptr, (const std::uint8_t*)threshold,
                                  (const std::uint8_t*)levels, (const std::uint8_t*)complement}) {
      kcRLEBuffer fast;
      fast.encode(c.img, t);
      ASSERT_EQ(fast, kf_RLEEncodePortable(c.img, t)) << "runs " << c.name;
    }
  }
}

TEST(LaneKernels, GreyMorphologyMatchesItsTwinAndRunsInPlace) {
  for (const ImageCase& c : twinImages())
    for (int shape = 0; shape <= 3; ++shape)
      for (bool isMin : {true, false}) {
        const std::string what = c.name + " shape " + std::to_string(shape) + (isMin ? " min" : " max");
        Image fast(c.img.width(), c.img.height()), port(c.img.width(), c.img.height());
        (isMin ? gmorphMin : gmorphMax)(c.img, fast, shape);
        kf_GMorph3x3Portable(c.img, port, shape, isMin);
        expectSameImage(fast, port, what);
        // The in-place result must equal the out-of-place fast result. A kernel that overwrote
        // rows it still had to read would differ here.
        Image inPlace = copyOf(c.img);
        (isMin ? gmorphMin : gmorphMax)(inPlace, inPlace, shape);
        expectSameImage(inPlace, fast, what + " in place");

        const kcGMorphElement element{kcGMorph3x3Element(shape)};
        // The element results are 2 pels smaller each way, matching portShrunk. Images narrower or
        // lower than 3 stop here, after the checks above have already run on them.
        if (c.img.width() < 3 || c.img.height() < 3) continue;
        const Image shrunk = isMin ? element.erode(c.img) : element.dilate(c.img);
        Image portShrunk(c.img.width() - 2, c.img.height() - 2);
        kf_GMorphElementPortable(element, c.img, portShrunk, isMin);
        expectSameImage(shrunk, portShrunk, what + " element");
      }
}

TEST(LaneKernels, MasksAndCountsMatchAPlainLoopAndTheirTwins) {
  std::mt19937 rng(5);
  for (const ImageCase& c : twinImages()) {
    const int w = c.img.width(), h = c.img.height();
    // Labels from the image, some beyond 2^31 so that an unsigned order is needed.
    kcPelBuffer<std::uint32_t> labels(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        labels.rowPointer(y)[x] =
            c.img.rowPointer(y)[x] < 250 ? c.img.rowPointer(y)[x] : 0x80000000u + rng() % 9;
    for (std::uint32_t level : {0u, 1u, 2u, 128u, 0x80000003u, 0xFFFFFFFFu}) {
      Image fast(w, h), port(w, h), plain(w, h);
      kfPelMaskAtLeast(labels, level, fast);
      kf_PelMaskAtLeastPortable(labels, level, port);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) plain.rowPointer(y)[x] = labels.rowPointer(y)[x] >= level ? 255 : 0;
      expectSameImage(fast, plain, "mask " + c.name + " level " + std::to_string(level));
      expectSameImage(port, plain, "portable mask " + c.name);
    }
    // The image counted under a mask made of its own shifted values (sparse when it is).
    Image mask(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) mask.rowPointer(y)[x] = c.img.rowPointer(y)[(x + 3) % w];
    // At levels -5 and 0, every pel passes the mask and none counts as below. At 256 and 400, no
    // pel passes and every pel counts as below.
    for (int level : {-5, 0, 1, 2, 100, 200, 255, 256, 400}) {
      std::uint32_t fast[256], port[256], plain[256] = {};
      kfPelHistogramMasked(c.img, mask, level, fast);
      kf_PelHistogramMaskedPortable(c.img, mask, level, port);
      std::uint64_t below = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          if (mask.rowPointer(y)[x] >= level) ++plain[c.img.rowPointer(y)[x]];
          below += c.img.rowPointer(y)[x] < level;
        }
      const std::string what = c.name + " level " + std::to_string(level);
      ASSERT_TRUE(std::equal(fast, fast + 256, plain)) << "masked histogram " << what;
      ASSERT_TRUE(std::equal(port, port + 256, plain)) << "portable masked histogram " << what;
      ASSERT_EQ(kfPelCountBelow(c.img, level), below) << "count " << what;
      ASSERT_EQ(kf_PelCountBelowPortable(c.img, level), below) << "portable count " << what;
    }
  }
  // The output is a null histogram, so the size mismatch has to be reported as kcBadArgument
  // without any write to it.
  EXPECT_THROW(kfPelHistogramMasked(Image(3, 3), Image(4, 3), 1, nullptr), kcBadArgument);
  EXPECT_THROW(kfPelMaskAtLeast(kcPelBuffer<std::uint32_t>(3, 3), 1, Image(3, 4)), kcBadArgument);
  // A default-constructed Image has no bound window, and counting on it must throw
  // kcPel::UnboundWindow.
  EXPECT_THROW(kfPelCountBelow(Image(), 1), kcPel::UnboundWindow);
}

namespace {

// Everything an analysis reports, as numbers.
std::vector<double> blobRecord(const kcBlobResults& r) {
  // The blob count comes first. Then, for each blob, its measures 0 to 23, its parent's label or
  // -1, and its runs as x0, x1, y. The kept RLE runs come last. One exact ASSERT_EQ on the two
  // lists compares whole analyses.
  std::vector<double> out{double(r.numBlobs())};
  for (int i = 0; i < r.numBlobs(); ++i) {
    const kcBlob* b = r.blob(i);
    for (int m = 0; m <= 23; ++m) out.push_back(b->measure(m));
    out.push_back(b->parent() ? b->parent()->label() : -1);
    for (const kcBlobRun& run : b->runs())
      out.insert(out.end(), {double(run.x0), double(run.x1), double(run.y)});
  }
  for (const kcRLEBuffer::Run& run : r.rle().runs())
    out.insert(out.end(), {double(run.value), double(run.length)});
  return out;
}

}  // namespace

// Every path of the analysis (hard and soft, inverted, clean-up, grey and bit morphology,
// coverage weights) on the twin images and on rendered dot grids, whose dots take the
// coverage weights.
TEST(LaneKernels, BlobAnalysisMatchesItsTwin) {
  std::vector<ImageCase> images = twinImages();
  for (int i = 0; i < 2; ++i) {
    kcDotGridOptions o;
    // The widths 97 and 161 are each one pel past a multiple of 16 (6 * 16 + 1 and 10 * 16 + 1),
    // so every row ends in a one-pel tail.
    o.width = 97 + 64 * i;
    o.height = 75;
    o.rows = 5;
    o.cols = 7;
    o.pose.scale = 1.6 + i;
    o.pose.rotationDeg = 7;
    o.degrade.blurSigma = 0.9;
    o.degrade.noiseSigma = 2.0;
    o.degrade.gradient = kcVector<2>(0.3, -0.2);  // tilted levels
    Image plate = kfRenderDotGrid(o);
    images.push_back({"plate " + std::to_string(i), plate});
    Image window = plate;
    // The window drops 3 columns on the left and 2 rows at the top, and keeps width - 5 by height
    // - 3.
    window.window(3, 2, plate.width() - 5, plate.height() - 3);
    images.push_back({"plate window " + std::to_string(i), window});
  }
  // These are zero, one and two morphology operations. The failure message reports only their
  // number.
  const std::vector<std::vector<int>> morphs = {
      {}, {kcBlobParams::eMorphErode}, {kcBlobParams::eMorphOpen, kcBlobParams::eMorphDilate}};
  for (const ImageCase& c : images)
    for (bool soft : {false, true})
      for (bool invert : {false, true})
        for (int cleanup : {kcBlobParams::eCleanupNone, kcBlobParams::eCleanupBoth})
          for (const std::vector<int>& morph : morphs) {
            kcBlobParams p;
            if (soft)
              p.setSegmentationSoftThresh(90, 160, 6, invert);
            else
              p.setSegmentationHardThresh(128, invert);
            // keepRLE is needed so that r.rle() has the runs that blobRecord appends.
            p.keepRLE(true);
            p.connectivityCleanup(cleanup);
            // The minimum is 6 pels for a nonzero cleanup value and 0 otherwise.
            p.connectivityMinPels(cleanup ? 6 : 0);
            p.morph(morph);
            kcBlobResults fast, port;
            kfBlobAnalysis(c.img, p, fast);
            kf_BlobAnalysisPortable(c.img, p, port);
            ASSERT_EQ(blobRecord(fast), blobRecord(port))
                << c.name << (soft ? " soft" : " hard") << (invert ? " inverted" : "") << " cleanup "
                << cleanup << " morphology ops " << morph.size();
          }
}
