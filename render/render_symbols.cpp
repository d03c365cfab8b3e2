// DataMatrix symbols on a checkerboard: placement, module grids in plate units, labels.
#include "render/render_symbols.h"

#include <cmath>
#include <sstream>
#include <string>

#include "toolkit/std/exception.h"
#include "toolkit/sym/dmcodec.h"

namespace {

// The automatic module size keeps the symbol's bounding box inside its 2 x 2 tile square at
// every turn of the plate: at 45 degrees the box of a w x h symbol is (w + h) m / sqrt(2)
// wide, and the largest upright square inside the turned square is sqrt(2) tiles, so
// m = 2 tiles / (w + h) (a square symbol one tile wide). Blanking a read symbol, as the
// labelling does before it looks for the vertices, then never reaches a checker. At least
// one module of quiet zone must remain around an explicit module size.
constexpr double kMinQuietModules = 1.0;

[[noreturn]] void kf_BadSymbols(const std::string& what, double value) {
  std::ostringstream s;
  s.precision(17);
  s << "checkerboard DataMatrix: " << what << " (got " << value << ")";
  throw kcBadArgument(s.str());
}

}  // namespace

kc_CheckerSymbols::kc_CheckerSymbols(const kcCheckerOptions& o) {
  if (!o.dataMatrix) return;
  const kcCheckerDataMatrix& d = *o.dataMatrix;
  if (o.fiducial) kf_BadSymbols("a board takes a fiducial or DataMatrix symbols, not both", 0);
  if (!(d.module >= 0.0) || !std::isfinite(d.module)) kf_BadSymbols("module must be 0 or positive", d.module);
  dark_ = o.darkLevel;
  light_ = o.lightLevel;
  firstTileDark_ = o.firstTileDark;
  darkSquare_ = d.darkSquare;
  ox_ = d.originX;
  oy_ = d.originY;
  // Q = (quarter turns) * (mirror of the module x axis).
  static const int rot[4][4] = {{1, 0, 0, 1}, {0, -1, 1, 0}, {-1, 0, 0, -1}, {0, 1, -1, 0}};
  const int* r = rot[((d.quarterTurns % 4) + 4) % 4];
  const double f = d.mirrored ? -1.0 : 1.0;
  q_[0] = r[0] * f;
  q_[1] = r[1];
  q_[2] = r[2] * f;
  q_[3] = r[3];
  // The symbol's axes on the plate: x along its bottom bar, y up its left bar.
  ex_[0] = int(q_[0]);
  ex_[1] = int(q_[2]);
  ey_[0] = -int(q_[1]);
  ey_[1] = -int(q_[3]);
  const bool turned = ((d.quarterTurns % 2) + 2) % 2 == 1;

  for (std::size_t n = 0; n < d.symbols.size(); ++n) {
    const kcCheckerSymbol& cs = d.symbols[n];
    if (cs.i < 0 || cs.i > o.cols - 2) kf_BadSymbols("symbol vertex i must lie in [0, cols - 2]", cs.i);
    if (cs.j < 0 || cs.j > o.rows - 2) kf_BadSymbols("symbol vertex j must lie in [0, rows - 2]", cs.j);
    for (const Sym& other : syms_)
      if (std::abs(other.i - cs.i) < 2 && std::abs(other.j - cs.j) < 2)
        kf_BadSymbols("the cleared squares of two symbols overlap (symbol index)", double(n));
    Sym s;
    s.i = cs.i;
    s.j = cs.j;
    const kcPair<long> lab = label(cs.i, cs.j);
    std::string text = cs.text ? *cs.text : std::to_string(lab.first) + "," + std::to_string(lab.second);
    if (!cs.text && !d.pitch.empty()) text += " V1 P" + d.pitch + " " + d.unit;
    kcDataMatrixModules mod;
    try {
      mod = kfDataMatrixEncode(text);
    } catch (const kcBadArgument& e) {
      throw kcBadArgument("checkerboard DataMatrix: symbol " + std::to_string(n) + ": " + e.message());
    }
    const int w = mod.width(), h = mod.height();
    s.nx = turned ? h : w;
    s.ny = turned ? w : h;
    const double cx = (cs.i + 1) * o.tileX, cy = (cs.j + 1) * o.tileY;
    s.x0 = cs.i * o.tileX;
    s.x1 = (cs.i + 2) * o.tileX;
    s.y0 = cs.j * o.tileY;
    s.y1 = (cs.j + 2) * o.tileY;
    const double fit = std::min(2.0 * o.tileX / (s.nx + 2.0 * kMinQuietModules),
                                2.0 * o.tileY / (s.ny + 2.0 * kMinQuietModules));
    s.m = d.module > 0.0 ? d.module : 2.0 * std::min(o.tileX, o.tileY) / (s.nx + s.ny);
    if (s.m > fit * (1.0 + 1e-12)) kf_BadSymbols("module too large for a quiet zone of one module", d.module);
    s.gx0 = cx - 0.5 * s.nx * s.m;
    s.gy0 = cy - 0.5 * s.ny * s.m;
    // Plate cell (a, b) shows module Q^-1 (cell centre - symbol centre) / m + (w, h) / 2;
    // Q is orthogonal, so Q^-1 = Q^T.
    s.dark.assign(std::size_t(s.nx) * std::size_t(s.ny), 0);
    for (int b = 0; b < s.ny; ++b)
      for (int a = 0; a < s.nx; ++a) {
        const double px = a + 0.5 - 0.5 * s.nx, py = b + 0.5 - 0.5 * s.ny;
        const double u = q_[0] * px + q_[2] * py, v = q_[1] * px + q_[3] * py;
        const int col = int(std::floor(u + 0.5 * w)), row = int(std::floor(v + 0.5 * h));
        s.dark[std::size_t(b) * std::size_t(s.nx) + std::size_t(a)] = mod.dark(col, row) ? 1 : 0;
      }
    const kcVector<2> c(cx, cy);
    kcSymbolTruth& t = s.truth;
    t.i = cs.i;
    t.j = cs.j;
    t.label = lab;
    t.text = text;
    t.modulesX = w;
    t.modulesY = h;
    t.module = s.m;
    t.platePo = c + toPlate(-0.5 * w, 0.5 * h) * s.m;
    t.platePx = c + toPlate(0.5 * w, 0.5 * h) * s.m;
    t.platePy = c + toPlate(-0.5 * w, -0.5 * h) * s.m;
    t.platePopp = c + toPlate(0.5 * w, -0.5 * h) * s.m;
    syms_.push_back(std::move(s));
  }
}

bool kc_CheckerSymbols::level(const kcVector<2>& p, double& level) const {
  const double x = p.x(), y = p.y();
  for (const Sym& s : syms_) {
    if (!(x >= s.x0 && x < s.x1 && y >= s.y0 && y < s.y1)) continue;
    const double a = std::floor((x - s.gx0) / s.m), b = std::floor((y - s.gy0) / s.m);
    const bool dark = a >= 0.0 && b >= 0.0 && a < s.nx && b < s.ny &&
                      s.dark[std::size_t(b) * std::size_t(s.nx) + std::size_t(a)] != 0;
    level = dark != darkSquare_ ? dark_ : light_;
    return true;
  }
  return false;
}

kcPair<long> kc_CheckerSymbols::label(int i, int j) const {
  return {ox_ + long(i) * ex_[0] + long(j) * ex_[1], oy_ + long(i) * ey_[0] + long(j) * ey_[1]};
}

bool kc_CheckerSymbols::cleared(int c, int r) const {
  for (const Sym& s : syms_)
    if ((c == s.i || c == s.i + 1) && (r == s.j || r == s.j + 1)) return true;
  return false;
}

bool kc_CheckerSymbols::junction(int i, int j) const {
  // Vertex (i, j) is where tiles (i, j), (i + 1, j), (i, j + 1) and (i + 1, j + 1) meet.
  auto dark = [&](int c, int r) {
    return cleared(c, r) ? darkSquare_ : ((c + r) % 2 == 0) == firstTileDark_;
  };
  const bool a = dark(i, j), b = dark(i + 1, j), c = dark(i, j + 1), e = dark(i + 1, j + 1);
  return a == e && b == c && a != b;
}

std::vector<kcSymbolTruth> kc_CheckerSymbols::truth(std::vector<std::vector<kcVector<2>>>* quietPlate) const {
  std::vector<kcSymbolTruth> out;
  if (quietPlate) quietPlate->clear();
  for (const Sym& s : syms_) {
    out.push_back(s.truth);
    if (quietPlate) {
      const kcSymbolTruth& t = s.truth;
      const kcVector<2> c = (t.platePx + t.platePy) * 0.5;
      const double hw = 0.5 * t.modulesX + kMinQuietModules, hh = 0.5 * t.modulesY + kMinQuietModules;
      quietPlate->push_back({c + toPlate(-hw, hh) * s.m, c + toPlate(hw, hh) * s.m,
                             c + toPlate(hw, -hh) * s.m, c + toPlate(-hw, -hh) * s.m});
    }
  }
  return out;
}
