// The DataMatrix symbols of a checkerboard in plate units: their cleared squares and module
// grids for the checkerboard scene, and the labels and truth they give. Private to the
// renderer (render.cpp and render_symbols.cpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "render/render.h"

class kc_CheckerSymbols {
 public:
  // No symbols.
  kc_CheckerSymbols() = default;
  // The symbols of o.dataMatrix (none when unset). kcBadArgument, naming the field, for a
  // vertex off the board's inner vertices, cleared squares that overlap, a payload the
  // encoder cannot hold, or a module size that leaves less than one module of quiet zone.
  explicit kc_CheckerSymbols(const kcCheckerOptions& o);

  bool empty() const { return syms_.empty(); }

  // The plate's level at p when p lies in a cleared square (its symbol's modules or the
  // light ground around them); false elsewhere.
  bool level(const kcVector<2>& p, double& level) const;

  // Calls line(w, k) for each boundary line w . P = k (w a unit axis) of the cleared squares
  // and the module grids that lies within reach of p, where the squares span. Returns false
  // (having called it fewer than `max` times) when more than max lines are needed.
  template <class Line>
  bool lines(const kcVector<2>& p, double reach, int max, Line&& line) const;

  // The label of inner vertex (i, j) under the symbols' axes, and whether its four tiles
  // still alternate (false where a cleared square took a dark tile or the vertex itself).
  kcPair<long> label(int i, int j) const;
  bool junction(int i, int j) const;

  // The symbols' truth in plate terms (vertex, label, text, sizes, plate corners); the
  // caller adds the image corners and the inside flag. quietPlate receives, per symbol, the
  // corners of the symbol grown by one module (po, px, popp, py order around it).
  std::vector<kcSymbolTruth> truth(std::vector<std::vector<kcVector<2>>>* quietPlate) const;

 private:
  struct Sym {
    int i = 0, j = 0;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the cleared square
    double gx0 = 0, gy0 = 0, m = 0;         // the module grid's upper-left corner, module size
    int nx = 0, ny = 0;                     // grid cells along the plate's x and y
    std::vector<std::uint8_t> dark;         // per plate cell, row by row
    kcSymbolTruth truth;
  };

  // The symbol axes' map from module offsets (x right, y down, upright) to plate offsets.
  kcVector<2> toPlate(double u, double v) const { return {q_[0] * u + q_[1] * v, q_[2] * u + q_[3] * v}; }
  bool cleared(int c, int r) const;

  std::vector<Sym> syms_;
  double q_[4] = {1, 0, 0, 1};  // row-major 2 x 2
  long ox_ = 0, oy_ = 0;
  int ex_[2] = {1, 0}, ey_[2] = {0, -1};
  double dark_ = 0.0, light_ = 0.0;
  bool firstTileDark_ = true;
  bool darkSquare_ = true;
};

template <class Line>
bool kc_CheckerSymbols::lines(const kcVector<2>& p, double reach, int max, Line&& line) const {
  const double x = p.x(), y = p.y();
  int n = 0;
  auto add = [&](const kcVector<2>& w, double k) {
    if (n == max) return false;
    ++n;
    line(w, k);
    return true;
  };
  for (const Sym& s : syms_) {
    if (x < s.x0 - reach || x > s.x1 + reach || y < s.y0 - reach || y > s.y1 + reach) continue;
    const kcVector<2> ux(1, 0), uy(0, 1);
    for (double k : {s.x0, s.x1})
      if (std::abs(x - k) <= reach && !add(ux, k)) return false;
    for (double k : {s.y0, s.y1})
      if (std::abs(y - k) <= reach && !add(uy, k)) return false;
    const double gx1 = s.gx0 + s.nx * s.m, gy1 = s.gy0 + s.ny * s.m;
    if (x < s.gx0 - reach || x > gx1 + reach || y < s.gy0 - reach || y > gy1 + reach) continue;
    const double a0 = std::max(std::ceil((x - reach - s.gx0) / s.m), 0.0);
    const double a1 = std::min(std::floor((x + reach - s.gx0) / s.m), double(s.nx));
    const double b0 = std::max(std::ceil((y - reach - s.gy0) / s.m), 0.0);
    const double b1 = std::min(std::floor((y + reach - s.gy0) / s.m), double(s.ny));
    if ((a1 - a0 + 1.0) + (b1 - b0 + 1.0) > double(max - n)) return false;
    for (double a = a0; a <= a1; a += 1.0) add(ux, s.gx0 + a * s.m);
    for (double b = b0; b <= b1; b += 1.0) add(uy, s.gy0 + b * s.m);
  }
  return true;
}
