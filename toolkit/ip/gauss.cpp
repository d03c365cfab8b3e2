#include "toolkit/ip/gauss.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "toolkit/std/exception.h"

kcGaussSampleParams::kcGaussSampleParams(int subsample, int halfWidth, double sigma, bool keepSize)
    : n_(subsample), hw_(halfWidth), sigma_(sigma), keep_(keepSize) {
  if (subsample < 1 || subsample > 64)
    throw kcBadArgument("kcGaussSampleParams: the subsample factor must lie in [1, 64]");
  if (halfWidth < 0 || halfWidth > 64)
    throw kcBadArgument("kcGaussSampleParams: the half width must lie in [0, 64]");
  if (!std::isfinite(sigma) || !(sigma > 0.0))
    throw kcBadArgument("kcGaussSampleParams: sigma must be positive and finite");
}

namespace {

// Taps along one axis. Output pixel k (counted from the first output pixel) reads the
// input pixels first + n k + j, j = 0 .. weights.size() - 1 (window-relative).
struct Axis {
  std::vector<float> weights;
  int tapStart = 0;  // first tap of output pixel 0 relative to its block start n k
  int firstK = 0;    // first output pixel (0 with keepSize)
  int count = 0;     // number of output pixels
};

Axis makeAxis(int size, const kcGaussSampleParams& p) {
  const int n = p.subsample(), hw = p.halfWidth();
  Axis a;
  // Block k covers [n k, n k + n); its centre n k + n / 2. Pixel i's centre is i + 0.5.
  // Taps: |i + 0.5 - centre| <= hw + 0.5.
  // (a pixel centre exactly at the reach is a tap: the slack keeps rounding from dropping it)
  constexpr double kTapSlack = 1e-9;
  const double c = 0.5 * n;
  const int lo = int(std::ceil(c - 0.5 - (hw + 0.5) - kTapSlack));
  const int hi = int(std::floor(c - 0.5 + (hw + 0.5) + kTapSlack));
  a.tapStart = lo;
  double sum = 0.0;
  std::vector<double> w;
  for (int i = lo; i <= hi; ++i) {
    double d = i + 0.5 - c;
    w.push_back(std::exp(-0.5 * d * d / (p.sigma() * p.sigma())));
    sum += w.back();
  }
  for (double v : w) a.weights.push_back(float(v / sum));
  const int taps = int(a.weights.size());
  if (p.keepSize()) {
    a.firstK = 0;
    a.count = (size + n - 1) / n;
  } else {
    // Valid output pixels: n k + lo >= 0 and n k + lo + taps - 1 <= size - 1.
    int k0 = lo >= 0 ? 0 : (-lo + n - 1) / n;
    int last = size - taps - lo;  // n k <= last
    int k1 = last < 0 ? -1 : last / n;
    a.firstK = k0;
    a.count = std::max(0, k1 - k0 + 1);
  }
  return a;
}

}  // namespace

kcPelBuffer<std::uint8_t> kfGaussSample(const kcPelBuffer_const<std::uint8_t>& image,
                                        const kcGaussSampleParams& params) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  const int n = params.subsample();
  const int W = image.width(), H = image.height();
  const Axis ax = makeAxis(W, params), ay = makeAxis(H, params);
  const int OW = ax.count, OH = ay.count;

  kcPelBuffer<std::uint8_t> out(OW, OH);
  if (n == 1) {
    out.offset(image.offsetX() + ax.firstK, image.offsetY() + ay.firstK);
    out.clientFromImageXformBase(image.clientFromImageXformBase());
  } else {
    kcPtrHandle<kc2XformBase> cfi = image.clientFromImageXformBase();
    if (!cfi->isLinear()) throw kcBadArgument("kfGaussSample: subsampling needs a linear client transform");
    // Output image coordinates p map to input image coordinates n p + origin.
    kcXform<2> inFromOut(kcMatrix<2>(n, 0, 0, n),
                         {double(image.offsetX() + n * ax.firstK), double(image.offsetY() + n * ay.firstK)});
    out.clientFromImageXform(cfi->linearXform() * inFromOut);
  }
  if (OW == 0 || OH == 0 || W == 0 || H == 0) return out;

  const int tx = int(ax.weights.size()), ty = int(ay.weights.size());
  const int pad = params.halfWidth() + n + 1;
  std::vector<float> row(std::size_t(W) + 2 * pad);
  // The vertical pass keeps a ring of the ty horizontally filtered rows it needs, so the
  // intermediate stays in cache; loops run tap-outer, pel-inner so that they vectorise.
  std::vector<float> ring(std::size_t(ty) * OW), acc(OW);
  auto horizontal = [&](int y, float* t) {
    const std::uint8_t* s = image.rowPointer(y);
    std::fill(row.begin(), row.begin() + pad, float(s[0]));
    for (int x = 0; x < W; ++x) row[pad + x] = s[x];
    std::fill(row.begin() + pad + W, row.end(), float(s[W - 1]));
    std::fill(t, t + OW, 0.0f);
    for (int j = 0; j < tx; ++j) {
      const float wj = ax.weights[j];
      const float* p = &row[pad + n * ax.firstK + ax.tapStart + j];
      if (n == 1) {
        for (int k = 0; k < OW; ++k) t[k] += wj * p[k];
      } else {
        for (int k = 0; k < OW; ++k) t[k] += wj * p[n * k];
      }
    }
  };
  std::vector<int> ringRow(ty, -1);  // which input row each ring slot holds
  for (int l = 0; l < OH; ++l) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const int i0 = n * (ay.firstK + l) + ay.tapStart;
    for (int j = 0; j < ty; ++j) {
      const int y = std::clamp(i0 + j, 0, H - 1);
      const int slot = ((y % ty) + ty) % ty;
      float* t = &ring[std::size_t(slot) * OW];
      if (ringRow[slot] != y) {
        horizontal(y, t);
        ringRow[slot] = y;
      }
      const float wj = ay.weights[j];
      for (int k = 0; k < OW; ++k) acc[k] += wj * t[k];
    }
    std::uint8_t* d = out.rowPointer(l);
    // Weights and pels are not negative: adding a half and truncating rounds half up.
    for (int k = 0; k < OW; ++k) d[k] = std::uint8_t(std::min(acc[k] + 0.5f, 255.0f));
  }
  return out;
}
