// The board mask, the median kernel size and the background flattening of the finder's
// own fiducial search.
#include "cal/checker/mask.h"

#include <algorithm>
#include <cmath>

#include "toolkit/ip/median.h"
#include "toolkit/ip/pelmath.h"
#include "toolkit/std/exception.h"
#include "toolkit/std/polyline.h"
#include "toolkit/std/regiontree.h"

namespace {

// Hook for a picture of the mask; records nothing.
void kf_DiagHook(kcDiagObject*, const kcPelBuffer_const<unsigned char>&, const char*) {}

// Far beyond any image side; keeps the pel arithmetic of stray positions inside int.
constexpr double kCoordinateLimit = 1 << 30;

int pelOf(double v) {
  const double sign = v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0);
  const double f = std::floor(v * (1.0 + kcMaskFloorNudge * sign));
  return static_cast<int>(std::clamp(f, -kCoordinateLimit, kCoordinateLimit));
}

bool interior(const kc_Corner& c) {
  return c.computed && (c.neighbours.size() == 3 || c.neighbours.size() == 4) && c.position.isFinite();
}

}  // namespace

void kf_CreateCornerMask(const std::vector<kc_Corner>& corners, kcPelBuffer<unsigned char>& mask, long& count,
                         kcDiagObject* diag, const kcPelBuffer_const<unsigned char>& image) {
  std::vector<kcVector<2>> points;
  kcPelRect box;
  for (const kc_Corner& c : corners) {
    if (!interior(c)) continue;
    points.push_back(c.position);
    box = box.unite(kcPelRect(pelOf(c.position.x()), pelOf(c.position.y()), 1, 1));
  }
  count = static_cast<long>(points.size());
  mask = kcPelBuffer<unsigned char>();
  if (!box.isNull()) {
    mask = kcPelBuffer<unsigned char>(box.width(), box.height());
    mask.offset(box.x(), box.y());
    mask.clientFromImageXformBase(image.clientFromImageXformBase());
    kfPelSet(mask, static_cast<unsigned char>(0));
    // Every pel the hull touches: the mask then holds the pel of every interior corner,
    // those on the hull included, and never reaches beyond the box of those pels.
    kcRegionTree(kcPolyline(kfConvexHull(points), true))
        .rasterize(mask, kcMaskInside, kcRegionTree::eTouched);
  }
  kf_DiagHook(diag, mask, "createMask");
}

kcPair<long> kf_MedianKernelSize(const kcPelRect& maskWindow, long count, kcDiagObject* /*diag*/) {
  kstd_assert_(count >= 1);
  const double area = static_cast<double>(maskWindow.width()) * static_cast<double>(maskWindow.height());
  const double spacing = std::sqrt(area / static_cast<double>(count));
  // Odd first, then capped: the cap is odd itself.
  const double k = std::ceil(kcMaskKernelSpacings * spacing * (1.0 - kcMaskFloorNudge));
  const long side =
      std::min(static_cast<long>(std::min(k, kCoordinateLimit)) | 1L, static_cast<long>(kcMaskMaxKernel));
  return {side, side};
}

kcPair<long> kf_MedianKernelLimit(kcPair<long> kernel) {
  long kx = kernel.first | 1L, ky = kernel.second | 1L;
  kstd_assert_(kx >= 1 && ky >= 1);
  while (kx * ky >= kcMaskMaxKernelCells) {
    if (ky < kx)
      kx -= 2;
    else
      ky -= 2;
  }
  return {kx, ky};
}

kcPelBuffer<unsigned char> kf_MedianBackground(const kcPelBuffer_const<unsigned char>& image,
                                               const kcPelBuffer_const<unsigned char>& mask,
                                               kcPair<long> kernel, kcPair<int> range) {
  if (kernel.first < 2 && kernel.second < 2) return kfPelCopy(image);
  const kcPair<long> k = kf_MedianKernelLimit(kernel);
  const kcPair<int> grey(std::max(128 + range.first, 0), std::min(128 + range.second, 255));
  const kcPelMedianParams params(k, grey, true);
  if (mask.isBound()) return kfPelMedian(image, params, mask);
  return kfPelMedian(image, params);
}

kcPelBuffer<unsigned char> kf_FlattenBackground(const kcPelBuffer_const<unsigned char>& image,
                                                const kcPelBuffer_const<unsigned char>& mask,
                                                const kcPair<long>& kernel, kcDiagObject* /*diag*/) {
  kcPelRect window = image.window();
  if (mask.isBound()) window = window.intersect(mask.window());
  if (window.isNull()) window = kcPelRect(image.offsetX(), image.offsetY(), 0, 0);  // nothing to flatten
  kcPelBuffer<unsigned char> background =
      kf_MedianBackground(image, mask, kernel, kcPair<int>(-kcMaskGreyRange, kcMaskGreyRange));
  kcPelBuffer<unsigned char> result = kfPelCopy(image);
  result.window(window);
  background.window(window);
  kf_PelSubClamp(result, background, kcMaskFlattenOffset);
  kfPelSet(background, kcMaskCorrectionZero);
  kf_PelAddClamp(result, background);
  return result;
}
