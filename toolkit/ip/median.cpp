#include "toolkit/ip/median.h"

#include <algorithm>
#include <array>
#include <vector>

#include "toolkit/std/exception.h"

kcPelMedianParams::kcPelMedianParams(int kernelX, int kernelY, int greyLow, int greyHigh, bool keepSize)
    : kx_(kernelX), ky_(kernelY), lo_(greyLow), hi_(greyHigh), keep_(keepSize) {
  auto oddInRange = [](int k) { return k >= 1 && k <= 4095 && (k & 1); };
  if (!oddInRange(kernelX) || !oddInRange(kernelY))
    throw kcBadArgument("kcPelMedianParams: kernel sizes must be odd and in [1, 4095]");
  if (greyLow < 0 || greyHigh > 255 || greyLow > greyHigh)
    throw kcBadArgument("kcPelMedianParams: the grey range must satisfy 0 <= low <= high <= 255");
}

namespace {

constexpr std::uint16_t kExcluded = 256;

// The running histogram. Bin kExcluded collects the pels that do not count.
class RunningMedian {
 public:
  explicit RunningMedian(int lo) : med_(lo) { hist_.fill(0); }

  void add(std::uint16_t v) {
    ++hist_[v];
    n_ += v != kExcluded;
    less_ += v < med_;
  }
  void remove(std::uint16_t v) {
    --hist_[v];
    n_ -= v != kExcluded;
    less_ -= v < med_;
  }
  // One pel in and one out (a kernel column sliding along a row), in one step.
  void swap(std::uint16_t in, std::uint16_t out) {
    ++hist_[in];
    --hist_[out];
    n_ += std::uint32_t(in != kExcluded) - std::uint32_t(out != kExcluded);
    less_ += std::uint32_t(in < med_) - std::uint32_t(out < med_);
  }
  bool empty() const { return n_ == 0; }
  // The lower median: the smallest v with (pels <= v) >= (n + 1) / 2.
  int median() {
    const std::uint32_t need = (n_ + 1) / 2;
    while (less_ + hist_[med_] < need) less_ += hist_[med_++];
    while (less_ >= need) less_ -= hist_[--med_];
    return med_;
  }

 private:
  std::array<std::uint32_t, 257> hist_;
  std::uint32_t n_ = 0, less_ = 0;
  int med_;
};

kcPelBuffer<std::uint8_t> medianFilter(const kcPelBuffer_const<std::uint8_t>& image,
                                       const kcPelMedianParams& p,
                                       const kcPelBuffer_const<std::uint8_t>* mask) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  const int W = image.width(), H = image.height();
  const int rx = p.kernelX() / 2, ry = p.kernelY() / 2;
  // Output range in window coordinates.
  int x0 = 0, x1 = W - 1, y0 = 0, y1 = H - 1;
  if (!p.keepSize()) {
    x0 = rx;
    x1 = W - 1 - rx;
    y0 = ry;
    y1 = H - 1 - ry;
  }
  const int OW = std::max(0, x1 - x0 + 1), OH = std::max(0, y1 - y0 + 1);
  kcPelBuffer<std::uint8_t> out(OW, OH);
  out.offset(image.offsetX() + x0, image.offsetY() + y0);
  out.clientFromImageXformBase(image.clientFromImageXformBase());
  if (OW == 0 || OH == 0) return out;

  // Bin of every pel: its value, or kExcluded outside the grey range or the mask.
  std::vector<std::uint16_t> bin(std::size_t(W) * H);
  std::uint16_t lut[256];
  for (int v = 0; v < 256; ++v)
    lut[v] = (v >= p.greyLow() && v <= p.greyHigh()) ? std::uint16_t(v) : kExcluded;
  const bool masked = mask && mask->isBound();
  const kcPelRect mwin = masked ? image.window().intersect(mask->window()) : kcPelRect();
  for (int y = 0; y < H; ++y) {
    const std::uint8_t* s = image.rowPointer(y);
    std::uint16_t* b = &bin[std::size_t(y) * W];
    if (!masked) {
      for (int x = 0; x < W; ++x) b[x] = lut[s[x]];
      continue;
    }
    std::fill(b, b + W, kExcluded);
    const int iy = image.offsetY() + y;
    if (iy < mwin.y() || iy >= mwin.bottom()) continue;
    const std::uint8_t* m = mask->pointToPel(mwin.x(), iy);
    const int c0 = mwin.x() - image.offsetX();
    for (int c = 0; c < mwin.width(); ++c)
      if (m[c]) b[c0 + c] = lut[s[c0 + c]];
  }

  RunningMedian rm(p.greyLow());
  // Column x (rows ya..yb of the window) in or out.
  auto column = [&](int x, int ya, int yb, bool in) {
    if (x < 0 || x >= W) return;
    const std::uint16_t* b = &bin[std::size_t(ya) * W + x];
    for (int y = ya; y <= yb; ++y, b += W) in ? rm.add(*b) : rm.remove(*b);
  };
  auto row = [&](int y, int xa, int xb, bool in) {
    if (y < 0 || y >= H) return;
    const std::uint16_t* b = &bin[std::size_t(y) * W];
    for (int x = xa; x <= xb; ++x) in ? rm.add(b[x]) : rm.remove(b[x]);
  };
  auto rowsOf = [&](int y, int& ya, int& yb) {
    ya = std::max(0, y - ry);
    yb = std::min(H - 1, y + ry);
  };

  // Initial neighbourhood of (x0, y0).
  int x = x0, y = y0, ya, yb;
  rowsOf(y, ya, yb);
  for (int c = std::max(0, x - rx); c <= std::min(W - 1, x + rx); ++c) column(c, ya, yb, true);

  for (int r = 0;; ++r) {
    const int dir = (r & 1) ? -1 : 1;
    const std::uint8_t* src = image.rowPointer(y);
    std::uint8_t* d = out.rowPointer(y - y0);
    for (;;) {
      d[x - x0] = rm.empty() ? src[x] : std::uint8_t(rm.median());
      const int nx = x + dir;
      if (nx < x0 || nx > x1) break;
      // Slide one column: the one leaving at the back, the one entering at the front.
      const int xo = x - dir * rx, xi = nx + dir * rx;
      if (xo >= 0 && xo < W && xi >= 0 && xi < W) {
        const std::uint16_t* bo = &bin[std::size_t(ya) * W + xo];
        const std::uint16_t* bi = &bin[std::size_t(ya) * W + xi];
        for (int yy = ya; yy <= yb; ++yy, bo += W, bi += W) rm.swap(*bi, *bo);
      } else {
        column(xo, ya, yb, false);
        column(xi, ya, yb, true);
      }
      x = nx;
    }
    if (y == y1) break;
    // Step down one row at the current column.
    const int xa = std::max(0, x - rx), xb = std::min(W - 1, x + rx);
    row(y - ry, xa, xb, false);
    row(y + ry + 1, xa, xb, true);
    ++y;
    rowsOf(y, ya, yb);
  }
  return out;
}

}  // namespace

kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params) {
  return medianFilter(image, params, nullptr);
}

kcPelBuffer<std::uint8_t> kfPelMedian(const kcPelBuffer_const<std::uint8_t>& image,
                                      const kcPelMedianParams& params,
                                      const kcPelBuffer_const<std::uint8_t>& mask) {
  return medianFilter(image, params, &mask);
}
