// libFuzzer target over both services' image entry points: grid calibration and checkerboard
// vertex extraction (every algorithm and label mode), on images of random size, row
// alignment, window, offset (up to the coordinate limits), client transform and content.
//
// The input is read as a header of choices (kHeaderBytes), then pixel bytes. The content is
// either the bytes themselves (tiled over the image) or a procedural plate (checkerboard or
// dot grid of random pitch, angle and contrast) with the bytes added as noise, so that the
// search also reaches the stages after segmentation. Parameters are random but valid.
//
// A call must return or end with one of the services' documented exceptions (the
// services' error families, kcPel errors, kcOutOfMemory, kcTimeout::Expired from the time
// limit each call runs under). A broken invariant (kcAssertionFailure) aborts: input
// reached a check that only a programming error should trip. Anything that is not a
// kcException escapes and is reported by libFuzzer as well.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kcalib/calib.h"
#include "kcalib/calibftr.h"
#include "toolkit/std/timeout.h"

namespace {

// Pulls bytes off the front of the input; zeros once it runs out.
class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  std::uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
  std::uint32_t u16() { return std::uint32_t(byte()) | std::uint32_t(byte()) << 8; }
  std::uint32_t u32() { return u16() | u16() << 16; }
  // A value in [lo, hi] from one byte.
  double unit(double lo, double hi) { return lo + (hi - lo) * byte() / 255.0; }

 private:
  const std::uint8_t* d_;
  std::size_t n_, i_ = 0;
};

// Largest side of the fuzzed images: large enough for a board of a few tiles, small
// enough for thousands of calls a second.
constexpr int kMaxSide = 64;
// Each call's time limit: a slow input ends with kcTimeout::Expired (a pass) instead of
// stalling the search; libFuzzer's own -timeout catches a call that does not poll.
constexpr double kCallSeconds = 2.0;

// An image coordinate for the window's upper-left pel: small, around a power of two, or
// near either end of the range (so that every placement the buffer accepts is tried).
int offsetFrom(Reader& r, int extent) {
  const std::uint8_t kind = r.byte() % 5;
  const int small = int(r.u16() % 2048) - 1024;
  switch (kind) {
    case 0:
      return 0;
    case 1:
      return small;
    case 2:
      return (1 << (r.byte() % 31)) + small;
    case 3:
      return kcPelMaxCoord - extent - int(r.u16() % 512);
    default:
      return -kcPelMaxCoord + int(r.u16() % 512);
  }
}

void fill(Reader& r, const std::uint8_t* bytes, std::size_t nBytes, const kcPelBuffer<unsigned char>& img) {
  const std::uint8_t mode = r.byte() % 3;
  const double pitch = r.unit(1.0, 40.0), angle = r.unit(0.0, 3.2), lo = r.byte(), hi = r.byte();
  const double noise = r.unit(0.0, 1.0);
  const double c = std::cos(angle), s = std::sin(angle);
  std::size_t k = 0;
  for (int y = 0; y < img.height(); ++y) {
    unsigned char* p = img.rowPointer(y);
    for (int x = 0; x < img.width(); ++x) {
      const int b = nBytes ? bytes[k++ % nBytes] : 0;
      if (mode == 0) {
        p[x] = static_cast<unsigned char>(b);
        continue;
      }
      const double u = (c * x + s * y) / pitch, v = (-s * x + c * y) / pitch;
      bool dark;
      if (mode == 1) {
        dark = ((long(std::floor(u)) + long(std::floor(v))) & 1) != 0;
      } else {
        const double du = u - std::floor(u) - 0.5, dv = v - std::floor(v) - 0.5;
        dark = du * du + dv * dv < 0.09;
      }
      const double value = (dark ? lo : hi) + noise * (b - 128);
      p[x] = static_cast<unsigned char>(std::clamp(value, 0.0, 255.0));
    }
  }
}

void callGrid(Reader& r, const kcPelBuffer_const<unsigned char>& img) {
  // 0 < lo < hi < 1, as the constructor requires.
  const double lo = r.unit(0.01, 0.97), hi = r.unit(lo + 0.01, 0.99);
  constexpr kcCalibDefs::CalibType kTypes[3] = {kcCalibDefs::eGridLinear, kcCalibDefs::eGridPolynomialOrder3,
                                                kcCalibDefs::eGridPolynomialOrder5};
  const kcGridCalibParams p(r.unit(0.1, 20.0), r.unit(0.1, 20.0), r.byte() & 1, kTypes[r.byte() % 3],
                            static_cast<kcCalibDefs::Polarity>(r.byte() % 3), lo, hi);
  kcGridCalibResults results;
  kfCalibrationRun(img, p, results, nullptr, 0);
}

void callChecker(Reader& r, const kcPelBuffer_const<unsigned char>& img) {
  using Defs = kcCalib2VertexFeatureDefs;
  kcCalib2VertexFeatureParams p({r.unit(0.1, 10.0), r.unit(0.1, 10.0)},
                                static_cast<Defs::CorrespondMethod>(r.byte() % 5));
  p.uniformLighting(r.byte() & 1);
  p.needBothCheckers(r.byte() & 1);
  p.origin({r.unit(-50.0, 200.0), r.unit(-50.0, 200.0)});
  if (r.byte() & 1) p.precisionThreshold(r.unit(0.0, 2.0));
  p.algorithm(static_cast<Defs::Algorithm>(r.byte() % 3));
  if (r.byte() & 1) p.nominalTileSize({r.unit(10.0, 60.0), r.unit(10.0, 60.0)});
  p.dataMatrixTimeoutSeconds(0.2);
  std::vector<std::vector<kcCrspPairWeighted>> regions;
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
  kfCalib2VertexFeatureExtract(img, p, regions, symbols, nullptr, 0);
}

}  // namespace

// Bytes of choices before the pixel bytes.
constexpr std::size_t kHeaderBytes = 64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t header = std::min(size, kHeaderBytes);
  Reader r(data, header);
  const std::uint8_t service = r.byte();
  const int w = int(r.byte() % kMaxSide) + 1, h = int(r.byte() % kMaxSide) + 1;
  const int marginX = r.byte() % 8, marginY = r.byte() % 8;
  const int align = 1 << (r.byte() % 7);
  try {
    kcPelBuffer<unsigned char> img(w + marginX, h + marginY, align);
    fill(r, data + header, size - header, img);
    img.window(marginX / 2, marginY / 2, w, h);
    img.offset(offsetFrom(r, w + marginX), offsetFrom(r, h + marginY));
    if (r.byte() & 1) {
      // A linear client transform: a scale, a rotation and a shift.
      const double scale = r.unit(0.05, 20.0), a = r.unit(-3.2, 3.2);
      img.clientFromImageXform(kcXform<2>(
          kcMatrix<2>(scale * std::cos(a), -scale * std::sin(a), scale * std::sin(a), scale * std::cos(a)),
          kcVector<2>(r.unit(-1e3, 1e3), r.unit(-1e3, 1e3))));
    }
    kcTimeout limit(kCallSeconds);
    if (service % 2 == 0)
      callGrid(r, img);
    else
      callChecker(r, img);
  } catch (const kcAssertionFailure& e) {
    std::fprintf(stderr, "broken invariant: %s\n", e.what());
    std::abort();
  } catch (const kcException&) {
  }
  return 0;
}
