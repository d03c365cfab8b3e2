#include "toolkit/ip/pelmath.h"

namespace {

// The intersection of the windows in image coordinates.
kcPelRect common(const kcPelBuffer_const<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b) {
  if (!a.isBound() || !b.isBound()) throw kcPel::UnboundWindow();
  return a.window().intersect(b.window());
}

}  // namespace

void kfPelMax(const kcPelBuffer_const<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b,
              const kcPelBuffer<std::uint8_t>& dst) {
  const kcPelRect r = common(a, b).intersect(common(a, dst));
  if (r.isNull()) return;
  for (int y = r.y(); y < r.bottom(); ++y) {
    const std::uint8_t* pa = a.pointToPel(r.x(), y);
    const std::uint8_t* pb = b.pointToPel(r.x(), y);
    std::uint8_t* d = dst.pointToPel(r.x(), y);
    for (int c = 0; c < r.width(); ++c) d[c] = std::max(pa[c], pb[c]);
  }
}

void kf_PelSubClamp(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b,
                    int offset) {
  const kcPelRect r = common(a, b);
  if (r.isNull()) return;
  for (int y = r.y(); y < r.bottom(); ++y) {
    std::uint8_t* pa = a.pointToPel(r.x(), y);
    const std::uint8_t* pb = b.pointToPel(r.x(), y);
    for (int c = 0; c < r.width(); ++c) pa[c] = std::uint8_t(std::clamp(pa[c] - pb[c] + offset, 0, 255));
  }
}

void kf_PelAddClamp(const kcPelBuffer<std::uint8_t>& a, const kcPelBuffer_const<std::uint8_t>& b) {
  const kcPelRect r = common(a, b);
  if (r.isNull()) return;
  for (int y = r.y(); y < r.bottom(); ++y) {
    std::uint8_t* pa = a.pointToPel(r.x(), y);
    const std::uint8_t* pb = b.pointToPel(r.x(), y);
    for (int c = 0; c < r.width(); ++c) pa[c] = std::uint8_t(std::clamp(pa[c] + pb[c] - 128, 0, 255));
  }
}

void kf_MaskedPelHistogram(const kcPelBuffer_const<std::uint8_t>& image,
                           const kcPelBuffer_const<std::uint8_t>& mask, std::vector<unsigned long>& hist) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  hist.assign(256, 0ul);
  if (!mask.isBound()) {
    for (int y = 0; y < image.height(); ++y) {
      const std::uint8_t* p = image.rowPointer(y);
      for (int c = 0; c < image.width(); ++c) ++hist[p[c]];
    }
    return;
  }
  const kcPelRect r = image.window().intersect(mask.window());
  if (r.isNull()) return;
  for (int y = r.y(); y < r.bottom(); ++y) {
    const std::uint8_t* p = image.pointToPel(r.x(), y);
    const std::uint8_t* m = mask.pointToPel(r.x(), y);
    for (int c = 0; c < r.width(); ++c)
      if (m[c]) ++hist[p[c]];
  }
}
