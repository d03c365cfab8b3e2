#include "render/target.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <dmtx.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>

#include "toolkit/std/exception.h"

namespace {

[[noreturn]] void bad(const std::string& what, double value) {
  char v[64];
  std::snprintf(v, sizeof v, "%.10g", value);
  throw kcBadArgument("target: " + what + " (got " + v + ")");
}

// The default blank margin around the pattern (beyond the board's frame): a quarter of a tile
// or pitch (detectors need the pattern's surroundings plain, not wide), but at least 5 mm.
// Wider is safer against clutter beside the target; narrower lets a larger pattern fit.
constexpr double kDefaultMarginSteps = 0.25;
constexpr double kDefaultMarginMin = 5.0;

// ---- sizes of the caption ----

// Text size of the caption, in mm: 3 mm is about 8.5 points, readable in print and small
// beside any pattern a person prints. Beside a narrow pattern the text shrinks so that a line
// holds at least kCaptionMinChars characters, down to 2 mm; longer texts wrap at blanks.
constexpr double kCaptionSize = 3.0;
constexpr double kCaptionMinSize = 2.0;
constexpr int kCaptionMinChars = 50;
// Line spacing as a multiple of the text size.
constexpr double kCaptionLine = 1.5;
// The caption's grey (0 black, 1 white): readable on paper, and lighter than the threshold a
// detector puts between the pattern's black and white (about mid grey), so that the glyphs
// (a '0' or a '%' passes for a dot) and the scale bar (two crossing strokes pass for a
// marker) do not enter a calibration. Darker is easier to read; lighter is safer.
constexpr double kCaptionGrey = 0.7;
// Average advance of a caption character, as a fraction of the text size (sans-serif digits
// and lower case are about 0.55): the layout wraps and sizes the caption by it.
constexpr double kCaptionAdvance = 0.6;
// The scale bar under the caption: its thickness and the height of its end ticks, in mm.
constexpr double kBarThickness = 0.4;
constexpr double kBarTick = 2.0;

// The smallest gap between two cleared symbol squares, in tiles: a row of intact tiles
// between them keeps the vertices there and lets the finder join the board around them.
constexpr int kSymbolSpacingTiles = 1;
// The widest frame, in tiles: wider ones only crowd the symbols' squares.
constexpr double kMaxFrame = 0.4;

// ---- shapes ----

kcTargetPolygon rectangle(double x0, double y0, double x1, double y1) {
  return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
}

// A rectangular ring along the box [x0, x1] x [y0, y1], wx and wy wide: inside the box when
// positive, outside when negative.
void frame(kcTargetLayer& layer, double x0, double y0, double x1, double y1, double wx, double wy) {
  const double ax0 = std::min(x0, x0 + wx), ax1 = std::max(x0, x0 + wx);  // the left side's span
  const double bx0 = std::min(x1, x1 - wx), bx1 = std::max(x1, x1 - wx);  // the right side's
  const double ay0 = std::min(y0, y0 + wy), ay1 = std::max(y0, y0 + wy);
  const double by0 = std::min(y1, y1 - wy), by1 = std::max(y1, y1 - wy);
  layer.polygons.push_back(rectangle(ax0, ay0, bx1, ay1));  // top
  layer.polygons.push_back(rectangle(ax0, by0, bx1, by1));  // bottom
  layer.polygons.push_back(rectangle(ax0, ay0, ax1, by1));  // left
  layer.polygons.push_back(rectangle(bx0, ay0, bx1, by1));  // right
}

// A bar (centre, length along angleDeg, width across) as a polygon.
kcTargetPolygon barPolygon(const kcRenderBar& b) {
  const double a = b.angleDeg * std::numbers::pi / 180.0;
  const kcVector<2> u = kcVector<2>::polar(0.5 * b.length, a),
                    v = kcVector<2>::polar(0.5 * b.width, a + std::numbers::pi / 2);
  return {{b.centre - u - v, b.centre + u - v, b.centre + u + v, b.centre - u + v}};
}

// Signed distance from p to the bar's rectangle (negative inside).
double barDistance(const kcRenderBar& b, const kcVector<2>& p) {
  const double a = b.angleDeg * std::numbers::pi / 180.0;
  const kcVector<2> d = p - b.centre, u(std::cos(a), std::sin(a)), v(-u.y(), u.x());
  const double qx = std::fabs(d.dot(u)) - 0.5 * b.length, qy = std::fabs(d.dot(v)) - 0.5 * b.width;
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside > 0.0 ? outside : std::max(qx, qy);
}

// The cairo fill rule is the non-zero winding rule, so that overlapping and touching shapes
// of one layer merge: every polygon is turned the same way.
void orient(kcTargetPolygon& p) {
  double area = 0.0;
  for (std::size_t k = 0; k < p.points.size(); ++k)
    area += p.points[k].cross(p.points[(k + 1) % p.points.size()]);
  if (area < 0.0) std::reverse(p.points.begin(), p.points.end());
}

void translate(kcTarget& t, const kcVector<2>& by) {
  for (kcTargetLayer& l : t.layers) {
    for (kcTargetPolygon& p : l.polygons)
      for (kcVector<2>& q : p.points) q += by;
    for (kcTargetCircle& c : l.circles) c.centre += by;
  }
  for (kcTargetText& x : t.texts) x.position += by;
  for (kcTargetDotTruth& d : t.dots) d.page += by;
  for (kcTargetVertexTruth& v : t.vertices) v.page += by;
  for (kcTargetSymbolTruth& s : t.symbols) s.centre += by;
  for (kcRenderBar& b : t.fiducialBars) b.centre += by;
  for (kcRenderBar& b : t.markerBars) b.centre += by;
  t.marker += by;
  t.fiducialJunction += by;
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

double inUnit(double mm, keTargetUnit unit) { return unit == eTargetInch ? mm / kcMillimetresPerInch : mm; }

std::string pair(double x, double y, keTargetUnit unit) {
  if (x == y) return kfTargetLength(x, unit);
  return number(inUnit(x, unit)) + " x " + kfTargetLength(y, unit);
}

// ---- DataMatrix ----

// The modules of the square symbol for text, row by row from the top (true = dark), through
// libdmtx's encoder: it can be asked for a square symbol whatever the text, which keeps the
// symbol centred in its square of cleared tiles.
std::vector<std::vector<bool>> dataMatrixModules(const std::string& text) {
  std::unique_ptr<DmtxEncode, void (*)(DmtxEncode*)> enc(dmtxEncodeCreate(), [](DmtxEncode* e) {
    if (e) dmtxEncodeDestroy(&e);
  });
  if (!enc) throw kcBadArgument("target: the DataMatrix encoder could not start");
  dmtxEncodeSetProp(enc.get(), DmtxPropSizeRequest, DmtxSymbolSquareAuto);
  dmtxEncodeSetProp(enc.get(), DmtxPropModuleSize, 1);
  dmtxEncodeSetProp(enc.get(), DmtxPropMarginSize, 0);
  std::string bytes = text;
  if (dmtxEncodeDataMatrix(enc.get(), static_cast<int>(bytes.size()),
                           reinterpret_cast<unsigned char*>(bytes.data())) != DmtxPass)
    throw kcBadArgument("target: the DataMatrix encoder refused '" + text + "'");
  const int sizeIdx = enc->region.sizeIdx;
  const int rows = dmtxGetSymbolAttribute(DmtxSymAttribSymbolRows, sizeIdx);
  const int cols = dmtxGetSymbolAttribute(DmtxSymAttribSymbolCols, sizeIdx);
  std::vector<std::vector<bool>> m(rows, std::vector<bool>(cols));
  // The encoder counts symbol rows from the bottom.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      m[rows - 1 - r][c] = (dmtxSymbolModuleStatus(enc->message, sizeIdx, r, c) & DmtxModuleOnRGB) != 0;
  return m;
}

// ---- dot grid ----

void layOutDotGrid(const kcTargetDotGrid& g, kcTarget& t, kcTargetLayer& dark) {
  if (g.rows < 1 || g.rows > 10000) bad("rows must lie in [1, 10000]", g.rows);
  if (g.cols < 1 || g.cols > 10000) bad("cols must lie in [1, 10000]", g.cols);
  if (!(g.pitchX > 0.0 && std::isfinite(g.pitchX))) bad("the pitch must be positive", g.pitchX);
  if (!(g.pitchY > 0.0 && std::isfinite(g.pitchY))) bad("the pitch must be positive", g.pitchY);
  if (!(g.diameter > 0.0 && g.diameter < std::min(g.pitchX, g.pitchY)))
    bad("the dot diameter must be positive and less than the pitch", g.diameter);

  std::vector<kcRenderBar> bars;
  if (g.marker) {
    if (g.rows < 2 || g.cols < 2)
      bad("a marker needs at least 2 rows and 2 columns", std::min(g.rows, g.cols));
    const int mi = g.markerCellX < 0 ? (g.cols - 2) / 2 : g.markerCellX;
    const int mj = g.markerCellY < 0 ? (g.rows - 2) / 2 : g.markerCellY;
    if (mi > g.cols - 2) bad("the marker cell's column must lie in [0, cols - 2]", mi);
    if (mj > g.rows - 2) bad("the marker cell's row must lie in [0, rows - 2]", mj);
    // The renderer's marker: length 6 diameters, width half a diameter, the crossing bar
    // broken around the first by one bar width on each side.
    const double len = 6.0 * g.diameter, wid = 0.5 * g.diameter, gap = wid;
    const double clear = 0.5 * wid + gap;  // the crossing bar's near end, from the centre
    const double half = 0.5 * len - clear;
    t.hasMarker = true;
    t.markerCellX = mi;
    t.markerCellY = mj;
    t.marker = {(mi + 0.5) * g.pitchX, (mj + 0.5) * g.pitchY};
    bars = {{t.marker, len, wid, 0.0, 0.0},
            {t.marker + kcVector<2>(0, clear + 0.5 * half), half, wid, 90.0, 0.0},
            {t.marker - kcVector<2>(0, clear + 0.5 * half), half, wid, 90.0, 0.0}};
    for (const kcRenderBar& b : bars) dark.polygons.push_back(barPolygon(b));
    t.markerBars = bars;
  }
  // Dots beside a bar would merge with it once the print is blurred by the camera.
  const double clearance = 0.5 * (std::min(g.pitchX, g.pitchY) - g.diameter);
  for (int j = 0; j < g.rows; ++j)
    for (int i = 0; i < g.cols; ++i) {
      const kcVector<2> c(i * g.pitchX, j * g.pitchY);
      bool omitted = false;
      for (const kcRenderBar& b : bars) omitted = omitted || barDistance(b, c) < 0.5 * g.diameter + clearance;
      if (omitted) continue;
      t.dots.push_back({i, j, c});
      dark.circles.push_back({c, 0.5 * g.diameter});
    }
}

// ---- checkerboard ----

// The fiducial's frame on the board: tile steps of u and v, tile sizes along them, the
// junction tile.
struct FiducialFrame {
  int ac = 1, ar = 0, bc = 0, br = 1;
  double ta = 0.0, tb = 0.0;
  int col = 0, row = 0;
  kcVector<2> junction;
  kcVector<2> a() const { return kcVector<2>(ac, ar); }
  kcVector<2> b() const { return kcVector<2>(bc, br); }
  kcVector<2> at(double u, double v) const { return junction + a() * (u * ta) + b() * (v * tb); }
};

// The frame's numbers, in tiles (see kcTargetFiducial).
constexpr double kFidLabelOffset = 3.5;
constexpr double kFidBarA0 = -1.5, kFidBarA1 = 3.5, kFidBarB0 = 0.75, kFidBarB1 = 3.5;
constexpr int kFidRow0 = -2, kFidRow1 = 4;                       // dark row: tiles u = -2..4 at v = 0
constexpr int kFidCol0 = 1, kFidCol1 = 4;                        // dark column: tiles v = 1..4 at u = 0
constexpr int kFidU0 = -3, kFidU1 = 5, kFidV0 = -1, kFidV1 = 5;  // the patch and a ring of tiles

bool lightTile(int c, int r) { return (c + r) % 2 != 0; }  // the top-left tile is dark

FiducialFrame fiducialFrame(const kcTargetChecker& c, const kcTargetFiducial& f) {
  if (!(f.width > 0.0 && f.width <= 0.6)) bad("the fiducial bar width must lie in (0, 0.6] tiles", f.width);
  static const int steps[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  const int q = ((f.quarterTurns % 4) + 4) % 4, qb = (q + (f.mirrored ? 3 : 1)) % 4;
  FiducialFrame F;
  F.ac = steps[q][0];
  F.ar = steps[q][1];
  F.bc = steps[qb][0];
  F.br = steps[qb][1];
  F.ta = F.ac != 0 ? c.tileX : c.tileY;
  F.tb = F.bc != 0 ? c.tileX : c.tileY;
  auto onBoard = [&](int col, int row) {
    for (int u : {kFidU0, kFidU1})
      for (int v : {kFidV0, kFidV1}) {
        const int x = col + u * F.ac + v * F.bc, y = row + u * F.ar + v * F.br;
        if (x < 0 || x >= c.cols || y < 0 || y >= c.rows) return false;
      }
    return true;
  };
  if (f.col < 0 && f.row < 0) {
    // The patch's middle, (1, 2) tiles from the junction, on the board's middle tile; when
    // that junction tile is dark, the neighbour along a or b that keeps the patch on the
    // board (on a board just large enough only one way does).
    F.col = c.cols / 2 - F.ac - 2 * F.bc;
    F.row = c.rows / 2 - F.ar - 2 * F.br;
    if (!lightTile(F.col, F.row)) {
      const int steps2[4][2] = {{-F.ac, -F.ar}, {F.ac, F.ar}, {-F.bc, -F.br}, {F.bc, F.br}};
      for (const auto& d : steps2)
        if (onBoard(F.col + d[0], F.row + d[1])) {
          F.col += d[0];
          F.row += d[1];
          break;
        }
    }
  } else {
    F.col = f.col;
    F.row = f.row;
  }
  for (int u : {kFidU0, kFidU1})
    for (int v : {kFidV0, kFidV1}) {
      const int col = F.col + u * F.ac + v * F.bc, row = F.row + u * F.ar + v * F.br;
      if (col < 0 || col >= c.cols)
        bad("the fiducial and a ring of tiles around it must lie on the board: the board needs more columns",
            c.cols);
      if (row < 0 || row >= c.rows)
        bad("the fiducial and a ring of tiles around it must lie on the board: the board needs more rows",
            c.rows);
    }
  if (!lightTile(F.col, F.row))
    bad("the fiducial's junction tile must be a light tile (column + row odd)", F.col + F.row);
  F.junction = {(F.col + 0.5) * c.tileX, (F.row + 0.5) * c.tileY};
  return F;
}

void layOutChecker(const kcTargetChecker& c, keTargetUnit unit, kcTarget& t, kcTargetLayer& dark,
                   kcTargetLayer& light) {
  if (c.rows < 2 || c.rows > 10000) bad("rows must lie in [2, 10000] tiles", c.rows);
  if (c.cols < 2 || c.cols > 10000) bad("cols must lie in [2, 10000] tiles", c.cols);
  if (!(c.tileX > 0.0 && std::isfinite(c.tileX))) bad("the tile size must be positive", c.tileX);
  if (!(c.tileY > 0.0 && std::isfinite(c.tileY))) bad("the tile size must be positive", c.tileY);
  if (c.fiducial && c.symbols) bad("a target carries a fiducial or DataMatrix symbols, not both", 0);
  const int vcols = c.cols - 1, vrows = c.rows - 1;
  // Per tile: drawn dark, and still in its own colour with nothing on it (its vertices are
  // then checkerboard vertices that a detector must find).
  std::vector<char> darkTile(std::size_t(c.rows) * c.cols), intact(darkTile.size(), 1);
  for (int r = 0; r < c.rows; ++r)
    for (int col = 0; col < c.cols; ++col) darkTile[std::size_t(r) * c.cols + col] = !lightTile(col, r);
  auto at2 = [&](std::vector<char>& v, int col, int row) -> char& {
    return v[std::size_t(row) * c.cols + col];
  };

  // Symbols: the vertices first, checked for overlap.
  std::vector<std::array<int, 2>> at;
  if (c.symbols) {
    const kcTargetSymbols& s = *c.symbols;
    if (!(s.size > 0.4 && s.size <= 0.95))
      bad("the symbol size must lie in (0.4, 0.95] of its square", s.size);
    at = s.at;
    if (at.empty()) {
      if (s.every < 2 + kSymbolSpacingTiles) bad("symbols need a spacing of at least 3 vertices", s.every);
      for (int j = s.every / 2; j <= vrows - 2; j += s.every)
        for (int i = s.every / 2; i <= vcols - 2; i += s.every)
          if (i >= 1 && j >= 1) at.push_back({i, j});
      if (at.empty()) bad("the board is too small for a symbol away from its outer tiles: rows", c.rows);
    }
    for (std::size_t k = 0; k < at.size(); ++k) {
      const auto [i, j] = at[k];
      if (i < 0 || i >= vcols) bad("a symbol's vertex column must lie in [0, cols - 2]", i);
      if (j < 0 || j >= vrows) bad("a symbol's vertex row must lie in [0, rows - 2]", j);
      for (std::size_t m = 0; m < k; ++m)
        if (std::abs(at[m][0] - i) < 2 + kSymbolSpacingTiles &&
            std::abs(at[m][1] - j) < 2 + kSymbolSpacingTiles)
          bad("symbols need their cleared squares a tile apart: vertex columns and rows differing by 3 or "
              "more",
              std::max(std::abs(at[m][0] - i), std::abs(at[m][1] - j)));
      for (int dr = 0; dr < 2; ++dr)
        for (int dc = 0; dc < 2; ++dc) {
          at2(darkTile, i + dc, j + dr) = 0;  // cleared
          at2(intact, i + dc, j + dr) = 0;
        }
    }
  }

  // The fiducial: its dark row and column, then the bars.
  std::optional<FiducialFrame> F;
  if (c.fiducial) {
    F = fiducialFrame(c, *c.fiducial);
    auto darken = [&](int u, int v) {
      const int col = F->col + u * F->ac + v * F->bc, row = F->row + u * F->ar + v * F->br;
      if (!at2(darkTile, col, row)) at2(intact, col, row) = 0;
      at2(darkTile, col, row) = 1;
    };
    for (int u = kFidRow0; u <= kFidRow1; ++u) darken(u, 0);
    for (int v = kFidCol0; v <= kFidCol1; ++v) darken(0, v);
    // The bars through kfFiducialBars: A along a, its middle one tile past the junction
    // (offset -1/5 of its length); B along b from a gap of 0.75 tiles.
    kcFiducialLayout layout;
    layout.junction = F->junction;
    layout.angleDeg = std::atan2(double(F->ar), double(F->ac)) * 180.0 / std::numbers::pi;
    layout.angleBetweenDeg = F->a().cross(F->b()) > 0 ? 90.0 : -90.0;
    layout.lengthA = (kFidBarA1 - kFidBarA0) * F->ta;
    layout.offset = -(0.5 * (kFidBarA0 + kFidBarA1)) / (kFidBarA1 - kFidBarA0);
    layout.lengthB = (kFidBarB1 - kFidBarB0) * F->tb;
    layout.gap = kFidBarB0 * F->tb;
    layout.width = c.fiducial->width * F->tb;
    layout.level = 255.0;
    t.fiducialBars = kfFiducialBars(layout);
    t.fiducialBars[1].width = c.fiducial->width * F->ta;  // B's width is across b
    t.hasFiducial = true;
    t.fiducialJunction = F->junction;
    // Tiles the bars cross are neither colour.
    for (int u = kFidU0; u <= kFidU1; ++u)
      if (u + 0.5 > kFidBarA0 && u - 0.5 < kFidBarA1) at2(intact, F->col + u * F->ac, F->row + u * F->ar) = 0;
    for (int v = 0; v <= kFidV1; ++v)
      if (v + 0.5 > kFidBarB0 && v - 0.5 < kFidBarB1) at2(intact, F->col + v * F->bc, F->row + v * F->br) = 0;
  }

  if (!(c.frame >= 0.0 && c.frame <= kMaxFrame)) bad("the frame width must lie in [0, 0.4] tiles", c.frame);
  const double fx = c.frame * c.tileX, fy = c.frame * c.tileY;
  if (c.frame > 0.0) frame(dark, 0.0, 0.0, c.cols * c.tileX, c.rows * c.tileY, -fx, -fy);
  // The dark tiles (own colour or made dark) in the dark layer.
  for (int r = 0; r < c.rows; ++r)
    for (int col = 0; col < c.cols; ++col)
      if (at2(darkTile, col, r))
        dark.polygons.push_back(
            rectangle(col * c.tileX, r * c.tileY, (col + 1) * c.tileX, (r + 1) * c.tileY));
  for (const kcRenderBar& b : t.fiducialBars) light.polygons.push_back(barPolygon(b));

  // Symbols.
  for (const auto& [i, j] : at) {
    const std::string text = kfTargetSymbolText(i, j, vrows, c, unit);
    const std::vector<std::vector<bool>> m = dataMatrixModules(text);
    const int n = static_cast<int>(m.size());
    kcTargetSymbolTruth s;
    s.i = i;
    s.j = j;
    s.centre = {(i + 1) * c.tileX, (j + 1) * c.tileY};
    s.side = 2.0 * std::min(c.tileX, c.tileY) * c.symbols->size;
    s.modules = n;
    s.text = text;
    if (c.frame > 0.0) frame(dark, i * c.tileX, j * c.tileY, (i + 2) * c.tileX, (j + 2) * c.tileY, fx, fy);
    const double module = s.side / n;
    const double quiet = std::min(c.tileX, c.tileY) * (1.0 - c.symbols->size - c.frame);
    if (quiet < module)
      bad("the symbol's quiet zone must be a module wide at least: a smaller symbol size or frame",
          c.symbols->size);
    const kcVector<2> origin = s.centre - kcVector<2>(0.5 * s.side, 0.5 * s.side);
    for (int r = 0; r < n; ++r)
      for (int k = 0; k < n; ++k)
        if (m[r][k])
          dark.polygons.push_back(rectangle(origin.x() + k * module, origin.y() + r * module,
                                            origin.x() + (k + 1) * module, origin.y() + (r + 1) * module));
    t.symbols.push_back(s);
  }

  // Vertices and their truth.
  for (int j = 0; j < vrows; ++j)
    for (int i = 0; i < vcols; ++i) {
      kcTargetVertexTruth v;
      v.i = i;
      v.j = j;
      v.page = {(i + 1) * c.tileX, (j + 1) * c.tileY};
      v.intact =
          at2(intact, i, j) && at2(intact, i + 1, j) && at2(intact, i, j + 1) && at2(intact, i + 1, j + 1);
      if (F) {
        const kcVector<2> d = v.page - F->junction;
        v.label = std::array<long, 2>{std::lround(d.dot(F->a()) / F->ta - kFidLabelOffset),
                                      std::lround(d.dot(F->b()) / F->tb - kFidLabelOffset)};
      } else if (c.symbols) {
        v.label = std::array<long, 2>{i, vrows - 1 - j};
      }
      t.vertices.push_back(v);
    }
}

// ---- caption ----

// The text in lines of at most `width` characters, broken at blanks (a longer word stands
// alone on its line).
std::vector<std::string> wrap(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> captionLines(const kcTarget& t) {
  const kcTargetOptions& o = t.options;
  const keTargetUnit u = o.unit;
  std::vector<std::string> lines;
  char buf[256];
  if (o.kind == eTargetDotGrid) {
    const kcTargetDotGrid& g = o.grid;
    std::snprintf(buf, sizeof buf,
                  "kcalib dot grid: %d x %d dots (rows x columns), pitch %s, dot diameter %s", g.rows, g.cols,
                  pair(g.pitchX, g.pitchY, u).c_str(), kfTargetLength(g.diameter, u).c_str());
    lines.push_back(buf);
    if (t.hasMarker) {
      std::snprintf(buf, sizeof buf,
                    "marker in the cell right of and below dot (%d, %d) (column, row from the top left)",
                    t.markerCellX, t.markerCellY);
      lines.push_back(buf);
    }
  } else {
    const kcTargetChecker& c = o.checker;
    std::snprintf(buf, sizeof buf,
                  "kcalib checkerboard: %d x %d tiles (rows x columns), tile %s, %d x %d inner vertices",
                  c.rows, c.cols, pair(c.tileX, c.tileY, u).c_str(), c.rows - 1, c.cols - 1);
    lines.push_back(buf);
    if (t.hasFiducial) lines.push_back("fiducial: plate labels from the two bars");
    if (!t.symbols.empty())
      lines.push_back(std::string("DataMatrix symbols: vertex positions") +
                      (c.symbols->withPitch ? " and pitch" : "") +
                      ", (0, 0) the bottom-left inner vertex, x to the right, y up");
  }
  return lines;
}

// The longest round length (1, 2 or 5 times a power of ten, in the unit) that fits in `room` mm.
double scaleBarLength(double room, keTargetUnit unit) {
  const double perUnit = unit == eTargetInch ? kcMillimetresPerInch : 1.0;
  double best = 0.0;
  for (double p = 0.01; p <= 1e4; p *= 10)
    for (double m : {1.0, 2.0, 5.0})
      if (m * p * perUnit <= room) best = m * p * perUnit;
  return best;
}

}  // namespace

std::optional<kcTargetPage> kfTargetPageByName(const std::string& name) {
  std::string n;
  for (char ch : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (n == "a3") return kcTargetPage{297.0, 420.0};
  if (n == "a4") return kcTargetPage{210.0, 297.0};
  if (n == "a5") return kcTargetPage{148.0, 210.0};
  if (n == "letter") return kcTargetPage{215.9, 279.4};
  if (n == "legal") return kcTargetPage{215.9, 355.6};
  return std::nullopt;
}

std::string kfTargetLength(double mm, keTargetUnit unit) {
  return number(inUnit(mm, unit)) + (unit == eTargetInch ? " in" : " mm");
}

std::string kfTargetSymbolText(int i, int j, int vertexRows, const kcTargetChecker& c, keTargetUnit unit) {
  std::string s = std::to_string(i) + "," + std::to_string(vertexRows - 1 - j);
  if (c.symbols && c.symbols->withPitch) {
    s += " V1 P" + number(inUnit(c.tileX, unit));
    if (c.tileY != c.tileX) s += "," + number(inUnit(c.tileY, unit));
    s += unit == eTargetInch ? " IN" : " MM";
  }
  return s;
}

kcTarget kfTargetLayout(const kcTargetOptions& o) {
  kcTarget t;
  t.options = o;
  if (!(o.page.width > 0.0 && o.page.width <= 10000.0))
    bad("the page width must lie in (0, 10000] mm", o.page.width);
  if (!(o.page.height > 0.0 && o.page.height <= 10000.0))
    bad("the page height must lie in (0, 10000] mm", o.page.height);
  if (!(o.pageMargin >= 0.0 && std::isfinite(o.pageMargin)))
    bad("the page margin must be 0 or more", o.pageMargin);
  if (!std::isfinite(o.margin)) bad("the margin must be finite", o.margin);

  kcTargetLayer dark, light;
  light.grey = 1.0;
  double x0, y0, x1, y1;  // the pattern's box
  double step;            // one tile or pitch, the default margin
  if (o.kind == eTargetDotGrid) {
    layOutDotGrid(o.grid, t, dark);
    const double r = 0.5 * o.grid.diameter;
    x0 = -r;
    y0 = -r;
    x1 = (o.grid.cols - 1) * o.grid.pitchX + r;
    y1 = (o.grid.rows - 1) * o.grid.pitchY + r;
    step = std::min(o.grid.pitchX, o.grid.pitchY);
    t.title = "kcalib dot grid " + std::to_string(o.grid.rows) + " x " + std::to_string(o.grid.cols) +
              ", pitch " + pair(o.grid.pitchX, o.grid.pitchY, o.unit);
  } else {
    layOutChecker(o.checker, o.unit, t, dark, light);
    x0 = -o.checker.frame * o.checker.tileX;
    y0 = -o.checker.frame * o.checker.tileY;
    x1 = o.checker.cols * o.checker.tileX - x0;
    y1 = o.checker.rows * o.checker.tileY - y0;
    step = std::min(o.checker.tileX, o.checker.tileY);
    t.title = "kcalib checkerboard " + std::to_string(o.checker.rows) + " x " +
              std::to_string(o.checker.cols) + " tiles, tile " +
              pair(o.checker.tileX, o.checker.tileY, o.unit);
  }
  for (kcTargetPolygon& p : dark.polygons) orient(p);
  for (kcTargetPolygon& p : light.polygons) orient(p);
  t.layers.push_back(std::move(dark));
  if (!light.polygons.empty()) t.layers.push_back(std::move(light));

  // Caption below the margin, as wide as the pattern with its margin: its lines wrapped,
  // then the scale bar.
  const double margin = o.margin < 0.0 ? std::max(kDefaultMarginMin, kDefaultMarginSteps * step) : o.margin;
  const double room = x1 - x0 + 2 * margin;
  const double size = std::clamp(room / (kCaptionAdvance * kCaptionMinChars), kCaptionMinSize, kCaptionSize);
  const std::size_t perLine =
      std::max<std::size_t>(10, static_cast<std::size_t>(room / (kCaptionAdvance * size)));
  const double bar = scaleBarLength(x1 - x0, o.unit);
  std::vector<std::string> lines = captionLines(t);
  if (bar > 0.0) lines.push_back("print at 100 %: the bar below is " + kfTargetLength(bar, o.unit) + " long");
  double y = y1 + margin;  // top of the next caption line
  double captionWidth = 0.0;
  for (const std::string& text : lines)
    for (const std::string& line : wrap(text, perLine)) {
      t.texts.push_back({{x0 - margin, y + size}, size, line, kCaptionGrey});
      captionWidth = std::max(captionWidth, kCaptionAdvance * size * double(line.size()));
      y += kCaptionLine * size;
    }
  if (bar > 0.0) {
    const double by = y + kBarTick;  // the bar's axis
    kcTargetLayer barLayer;
    barLayer.grey = kCaptionGrey;
    const double bx = x0 - margin;
    barLayer.polygons.push_back(rectangle(bx, by - 0.5 * kBarThickness, bx + bar, by + 0.5 * kBarThickness));
    barLayer.polygons.push_back(rectangle(bx, by - kBarTick, bx + kBarThickness, by + kBarTick));
    barLayer.polygons.push_back(rectangle(bx + bar - kBarThickness, by - kBarTick, bx + bar, by + kBarTick));
    for (kcTargetPolygon& p : barLayer.polygons) orient(p);
    t.layers.push_back(std::move(barLayer));
    y = by + kBarTick;
  }
  const double bottom = y;

  // The block (pattern, margin, caption) centred on the page.
  const double left = x0 - margin, top = y0 - margin;
  const double right = std::max(x1 + margin, left + captionWidth);
  const double width = right - left, height = std::max(bottom, y1 + margin) - top;
  const double shortSide = std::min(o.page.width, o.page.height),
               longSide = std::max(o.page.width, o.page.height);
  auto fits = [&](double w, double h) {
    return width <= w - 2 * o.pageMargin && height <= h - 2 * o.pageMargin;
  };
  bool landscape = o.orientation == eTargetLandscape;
  if (o.orientation == eTargetAuto) landscape = !fits(shortSide, longSide) && fits(longSide, shortSide);
  t.pageWidth = landscape ? longSide : shortSide;
  t.pageHeight = landscape ? shortSide : longSide;
  if (!fits(t.pageWidth, t.pageHeight)) {
    char buf[320];
    std::snprintf(
        buf, sizeof buf,
        "target: the target with its margin and caption needs %.1f x %.1f mm; the page (%s) offers %.1f x "
        "%.1f mm inside its margins: choose a larger page, fewer rows or columns, or a smaller pitch",
        width, height, landscape ? "landscape" : "portrait", t.pageWidth - 2 * o.pageMargin,
        t.pageHeight - 2 * o.pageMargin);
    throw kcBadArgument(buf);
  }
  translate(t, kcVector<2>(0.5 * (t.pageWidth - width) - left, 0.5 * (t.pageHeight - height) - top));
  return t;
}

void kfWriteTarget(const kcTarget& t, const std::string& path) {
  std::string ext = path.size() >= 4 ? path.substr(path.size() - 4) : "";
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const bool pdf = ext == ".pdf";
  if (!pdf && ext != ".svg") throw kcBadArgument(path + ": the target file must end in .pdf or .svg");

  // PDF pages are sized in points; the SVG document in millimetres, so that it prints at
  // its size and its user unit is the millimetre.
  constexpr double kPointsPerMm = 72.0 / kcMillimetresPerInch;
  cairo_surface_t* surface = nullptr;
  if (pdf) {
    surface = cairo_pdf_surface_create(path.c_str(), t.pageWidth * kPointsPerMm, t.pageHeight * kPointsPerMm);
  } else {
    surface = cairo_svg_surface_create(path.c_str(), t.pageWidth, t.pageHeight);
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS)
      cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_MM);
  }
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> s(surface, cairo_surface_destroy);
  auto check = [&](cairo_status_t st) {
    if (st != CAIRO_STATUS_SUCCESS)
      throw kcBadArgument(path + ": cannot write the target (" + cairo_status_to_string(st) + ")");
  };
  check(cairo_surface_status(surface));
  if (pdf) {
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, t.title.c_str());
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "kcalib target");
  }
  std::unique_ptr<cairo_t, void (*)(cairo_t*)> cr(cairo_create(surface), cairo_destroy);
  cairo_t* c = cr.get();
  if (pdf) cairo_scale(c, kPointsPerMm, kPointsPerMm);
  cairo_set_source_rgb(c, 1, 1, 1);
  cairo_paint(c);
  cairo_set_fill_rule(c, CAIRO_FILL_RULE_WINDING);
  for (const kcTargetLayer& layer : t.layers) {
    cairo_new_path(c);
    for (const kcTargetPolygon& p : layer.polygons) {
      if (p.points.empty()) continue;
      cairo_move_to(c, p.points[0].x(), p.points[0].y());
      for (std::size_t k = 1; k < p.points.size(); ++k) cairo_line_to(c, p.points[k].x(), p.points[k].y());
      cairo_close_path(c);
    }
    for (const kcTargetCircle& ci : layer.circles) {
      cairo_new_sub_path(c);
      cairo_arc(c, ci.centre.x(), ci.centre.y(), ci.radius, 0.0, 2 * std::numbers::pi);
      cairo_close_path(c);
    }
    cairo_set_source_rgb(c, layer.grey, layer.grey, layer.grey);
    cairo_fill(c);
  }
  cairo_select_font_face(c, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  for (const kcTargetText& x : t.texts) {
    cairo_set_source_rgb(c, x.grey, x.grey, x.grey);
    cairo_set_font_size(c, x.size);
    cairo_move_to(c, x.position.x(), x.position.y());
    cairo_show_text(c, x.text.c_str());
  }
  cairo_show_page(c);
  check(cairo_status(c));
  cr.reset();
  cairo_surface_finish(surface);
  check(cairo_surface_status(surface));
}
