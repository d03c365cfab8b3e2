// Drawing DataMatrix symbols into grey images with exact corner truth, for the reader's
// tests and benchmark: anti-aliased (4 x 4 samples per pel), any pitch, rotation, mirror
// and perspective, then optional blur and noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "toolkit/std/pelbuffer.h"
#include "toolkit/sym/dmcodec.h"

namespace kcsymdraw {

// Where and how a symbol is drawn. Module coordinates: x to the right, y down, in modules,
// the upright symbol spanning [0, width] x [0, height].
struct Placement {
  kcVector<2> centre{100, 100};  // pels
  double pitch = 5.0;            // pels per module
  double rotationDeg = 0.0;      // turns the symbol clockwise on screen
  bool mirrored = false;         // drawn as seen in a mirror (module x flipped)
  double tilt = 0.0;             // perspective: pitch grows by this fraction per symbol width along x
};

// The map from module coordinates to pels.
struct SymbolMap {
  Placement pl;
  int w, h;
  kcVector<2> operator()(const kcVector<2>& m) const {
    double x = m.x() - w / 2.0, y = m.y() - h / 2.0;
    if (pl.mirrored) x = -x;
    // Perspective: a scale that changes linearly with x (projective in x).
    const double s = 1.0 / (1.0 - pl.tilt * x / w);
    x *= s * pl.pitch;
    y *= s * pl.pitch;
    const double a = pl.rotationDeg * M_PI / 180.0;
    return pl.centre + kcVector<2>(x * std::cos(a) - y * std::sin(a), x * std::sin(a) + y * std::cos(a));
  }
  kcVector<2> inverse(const kcVector<2>& p) const {
    const double a = pl.rotationDeg * M_PI / 180.0;
    const kcVector<2> d = p - pl.centre;
    double x = d.x() * std::cos(a) + d.y() * std::sin(a), y = -d.x() * std::sin(a) + d.y() * std::cos(a);
    x /= pl.pitch;
    y /= pl.pitch;
    // x = X s, s = 1 / (1 - t X / w)  =>  X = x / (1 + t x / w)
    const double den = 1.0 + pl.tilt * x / w;
    x /= den;
    y /= den;
    if (pl.mirrored) x = -x;
    return {x + w / 2.0, y + h / 2.0};
  }
  // The truth of the reader's rectangle: where the bars meet, the x bar's end, the y bar's end.
  kcVector<2> po() const { return (*this)({0.0, double(h)}); }
  kcVector<2> px() const { return (*this)({double(w), double(h)}); }
  kcVector<2> py() const { return (*this)({0.0, 0.0}); }
};

inline kcPelBuffer<std::uint8_t> blankImage(int w, int h, std::uint8_t level = 225) {
  kcPelBuffer<std::uint8_t> img(w, h);
  kfPelSet(img, level);
  return img;
}

// Draws the modules; returns the map for the truth.
inline SymbolMap drawSymbol(const kcPelBuffer<std::uint8_t>& img, const kcDataMatrixModules& m,
                            const Placement& pl, std::uint8_t dark = 30, std::uint8_t light = 225) {
  SymbolMap map{pl, m.width(), m.height()};
  double l = 1e300, r = -1e300, t = 1e300, b = -1e300;
  for (const kcVector<2> c : {map({0, 0}), map({double(m.width()), 0}), map({0, double(m.height())}),
                              map({double(m.width()), double(m.height())})}) {
    l = std::min(l, c.x()), r = std::max(r, c.x()), t = std::min(t, c.y()), b = std::max(b, c.y());
  }
  const int x0 = std::max(0, int(l) - 1), x1 = std::min(img.width(), int(r) + 2);
  const int y0 = std::max(0, int(t) - 1), y1 = std::min(img.height(), int(b) + 2);
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* row = img.rowPointer(y);
    for (int x = x0; x < x1; ++x) {
      int hits = 0, inside = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          const kcVector<2> q = map.inverse({x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0});
          if (q.x() < 0 || q.y() < 0 || q.x() >= m.width() || q.y() >= m.height()) continue;
          ++inside;
          if (m.dark(int(q.x()), int(q.y()))) ++hits;
        }
      if (inside == 0) continue;
      // Pels partly outside the symbol keep their share of the background.
      const double bg = row[x];
      const double v = (hits * double(dark) + (inside - hits) * double(light) + (16 - inside) * bg) / 16.0;
      row[x] = static_cast<std::uint8_t>(std::lround(v));
    }
  }
  return map;
}

// Gaussian blur of the whole image (separable, clamped borders).
inline void blur(const kcPelBuffer<std::uint8_t>& img, double sigma) {
  if (sigma <= 0) return;
  const int rad = int(std::ceil(3 * sigma));
  std::vector<double> k(2 * rad + 1);
  double sum = 0;
  for (int i = -rad; i <= rad; ++i) sum += k[i + rad] = std::exp(-0.5 * i * i / (sigma * sigma));
  for (double& v : k) v /= sum;
  const int w = img.width(), h = img.height();
  std::vector<double> tmp(std::size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int i = -rad; i <= rad; ++i) s += k[i + rad] * img.pel(std::clamp(x + i, 0, w - 1), y);
      tmp[std::size_t(y) * w + x] = s;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int i = -rad; i <= rad; ++i)
        s += k[i + rad] * tmp[std::size_t(std::clamp(y + i, 0, h - 1)) * w + x];
      img.pel(x, y, static_cast<std::uint8_t>(std::clamp(std::lround(s), 0L, 255L)));
    }
}

inline void addNoise(const kcPelBuffer<std::uint8_t>& img, double sigma, std::mt19937& rng) {
  if (sigma <= 0) return;
  std::normal_distribution<double> n(0.0, sigma);
  for (int y = 0; y < img.height(); ++y) {
    std::uint8_t* row = img.rowPointer(y);
    for (int x = 0; x < img.width(); ++x)
      row[x] = static_cast<std::uint8_t>(std::clamp(std::lround(row[x] + n(rng)), 0L, 255L));
  }
}

// Uniform noise over the whole grey range.
inline kcPelBuffer<std::uint8_t> noiseImage(int w, int h, unsigned seed) {
  kcPelBuffer<std::uint8_t> img(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = img.rowPointer(y);
    for (int x = 0; x < w; ++x) row[x] = static_cast<std::uint8_t>(rng() & 0xFF);
  }
  return img;
}

}  // namespace kcsymdraw
