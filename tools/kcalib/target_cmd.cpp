// kcalib target grid|checker: printable targets at physical size, as PDF or SVG.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "render/target.h"
#include "toolkit/std/exception.h"
#include "tools/kcalib/commands.h"

namespace {

// Lengths as people write them: a number with an optional unit mm, cm or in; a bare number
// is in the unit of --unit.
struct Length {
  // The number as written; it is in `unit`, or in the unit of --unit when `unit` is empty.
  double value = 0.0;
  std::string unit;  // "mm", "cm", "in" or empty
};

// Splits the text into a number and a unit. Trailing letters form the unit, and the rest must
// parse as a single number. For example, "12.5cm" leaves k at 4, so the unit is "cm" and the
// number is "12.5". A unit in capitals such as "MM" is refused, because only the lower-case
// spellings are compared.
std::optional<Length> parseLength(const std::string& text) {
  std::size_t k = text.size();
  while (k > 0 && std::isalpha(static_cast<unsigned char>(text[k - 1]))) --k;
  Length l;
  l.unit = text.substr(k);
  if (!l.unit.empty() && l.unit != "mm" && l.unit != "cm" && l.unit != "in") return std::nullopt;
  std::string why;
  // The reason is dropped: the callers report with their own message, which names the expected
  // form.
  const auto v = kfParseNumbers(text.substr(0, k), {"L", 1, false, 0, 1e5, true}, &why);
  if (!v) return std::nullopt;
  l.value = (*v)[0];
  return l;
}

// An explicit unit wins over --unit, and a bare number takes the unit of --unit. For example,
// "2cm" gives 20 and "0.5in" gives 0.5 * kcMillimetresPerInch. With --unit in, a bare "1" also
// gives kcMillimetresPerInch.
double toMm(const Length& l, keTargetUnit unit) {
  if (l.unit == "mm") return l.value;
  if (l.unit == "cm") return 10.0 * l.value;
  if (l.unit == "in" || (l.unit.empty() && unit == eTargetInch)) return l.value * kcMillimetresPerInch;
  // A bare number under --unit mm is already in millimetres.
  return l.value;
}

// "L" or "L,L" (count 2 with single allowed), each a length.
std::optional<std::vector<Length>> parseLengths(const std::string& text, std::size_t count, char sep = ',') {
  // Each piece between separators goes through parseLength, and one bad piece fails the whole
  // text. For example, "10mm,8" gives two Lengths, the second with no unit.
  std::vector<Length> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    const auto l = parseLength(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (!l) return std::nullopt;
    out.push_back(*l);
    if (at == std::string::npos) break;
    start = at + 1;
  }
  // A single value stands for both when two are expected, so "20mm" becomes {20mm, 20mm}. Three
  // values, or two where one is expected, fail on the count check.
  if (out.size() == 1 && count == 2) out.push_back(out[0]);
  if (out.size() != count) return std::nullopt;
  return out;
}

// The option keeps the raw text; the validator only confirms that parseLengths accepts it for this
// count. applyCommon, runGrid and runChecker parse the text again and dereference the result
// without checking, relying on this validator.
CLI::Option* addLengths(CLI::App& cmd, const std::string& name, std::string& out, std::size_t count,
                        const std::string& form, const std::string& help) {
  CLI::Validator check(
      [count, form](std::string& value) {
        // Following the CLI11 validator convention, an empty string accepts the value and any
        // other string is the error shown.
        return parseLengths(value, count)
                   ? std::string()
                   : "needs " + form + ": lengths > 0 with an optional unit mm, cm or in, got '" + value +
                         "'";
      },
      "");
  return cmd.add_option(name, out, help)->check(check)->type_name(form);
}

// Options both kinds take.
struct Common {
  std::string out;
  std::string page = "A4";
  std::string orientation = "auto";
  std::string pageMargin = "5mm";
  // Left empty when --margin is not given; applyCommon then leaves the margin at the default of
  // kcTargetOptions.
  std::string margin;
  std::string unit = "mm";
};

// The counts are doubles because kfAddNumber fills doubles; runGrid truncates them to int.
struct GridTarget {
  Common c;
  double rows = 0, cols = 0;
  std::string pitch;
  // A fraction of the smaller pitch, not a length; runGrid converts it to millimetres.
  double diameter = 0.5;
  bool noMarker = false;
  std::vector<double> markerCell;
};

struct CheckerTarget {
  Common c;
  double rows = 0, cols = 0;
  std::string tile;
  bool fiducial = false;
  // 0 to 3 quarter turns, held as a double and truncated in runChecker.
  double fiducialTurns = 0;
  bool fiducialMirrored = false;
  std::vector<double> fiducialTile;
  bool datamatrix = false;
  bool symbolPitch = false;
  double symbolEvery = 4;
  std::vector<std::string> symbolAt;
  double symbolSize = 0.55;
  // Measured in tiles, not in a unit of length, and passed to the layout unchanged.
  double frame = 0.25;
};

void addCommon(CLI::App& cmd, Common& c) {
  cmd.add_option("-o", c.out, "file to write: PDF when it ends in .pdf, SVG when it ends in .svg")
      ->type_name("FILE")
      ->required();
  cmd.add_option("--page", c.page,
                 "page size: A4, A3, A5, letter, legal, or WxH with an optional unit (210x297mm, 8.5x11in) "
                 "(default A4)")
      ->type_name("SIZE");
  kfAddChoice(cmd, "--orientation", c.orientation, {"auto", "portrait", "landscape"},
              "page orientation; auto: portrait when the target fits so, else landscape (default auto)");
  // Kept as text and converted in applyCommon, once --unit is known.
  addLengths(cmd, "--page-margin", c.pageMargin, 1, "L",
             "blank border kept at the page's edges, where printers cannot print (default 5mm)");
  kfAddChoice(cmd, "--unit", c.unit, {"mm", "in"},
              "unit of lengths given without one, of the caption and of the pitch in DataMatrix symbols "
              "(default mm)");
}

void addMargin(CLI::App& cmd, Common& c, const char* what) {
  addLengths(cmd, "--margin", c.margin, 1, "L",
             std::string("blank margin around the ") + what +
                 ", kept free of the caption (default: a quarter of a tile or pitch, at least 5mm)");
}

keTargetUnit unitOf(const Common& c) { return c.unit == "in" ? eTargetInch : eTargetMillimetre; }

// Fills the page, orientation, margins and unit of kcTargetOptions. A page name known to
// kfTargetPageByName wins; otherwise the text must be WxH. The unit is set first because every
// bare length is converted with it.
void applyCommon(const Common& c, kcTargetOptions& o) {
  o.unit = unitOf(c);
  if (auto named = kfTargetPageByName(c.page)) {
    o.page = *named;
  } else {
    std::string lower;
    // Lower-casing lets "8.5X11IN" through, since parseLength compares only lower-case units.
    for (char ch : c.page) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // "210x297mm": the unit after the second number applies to both.
    std::size_t k = lower.size();
    while (k > 0 && std::isalpha(static_cast<unsigned char>(lower[k - 1]))) --k;
    // For example, in "210x297mm" k is 7, the unit is "mm" and x is 3. The width is then parsed as
    // "210mm" and the height as "297mm". "8.5x11" has no unit, so both values follow --unit.
    const std::string unit = lower.substr(k);
    const std::size_t x = lower.find('x');
    std::optional<Length> w, h;
    // The 'x' must lie before the trailing letters. Otherwise it belongs to the unit, and w and h
    // stay empty, which leads to the usage error.
    if (x != std::string::npos && x < k) {
      w = parseLength(lower.substr(0, x) + unit);
      h = parseLength(lower.substr(x + 1));
    }
    // The width always carries the trailing unit, so the two can differ only when the width also
    // had a unit of its own. For example, "210mmx297" is refused (a unit on the width only).
    // "210mmx297mm" already fails in parseLength, on the unit "mmmm".
    if (!w || !h || !w->unit.empty() != !h->unit.empty())
      throw kc_UsageError("--page: needs A4, A3, A5, letter, legal or WxH (210x297mm, 8.5x11in), got '" +
                          c.page + "'");
    o.page = {toMm(*w, o.unit), toMm(*h, o.unit)};
  }
  o.orientation = c.orientation == "portrait"    ? eTargetPortrait
                  : c.orientation == "landscape" ? eTargetLandscape
                                                 : eTargetAuto;
  // "5mm" by default; any other value has passed the addLengths validator.
  o.pageMargin = toMm((*parseLengths(c.pageMargin, 1))[0], o.unit);
  if (!c.margin.empty()) o.margin = toMm((*parseLengths(c.margin, 1))[0], o.unit);
}

// Lays the target out and writes it; the layout's refusals are usage errors in its words.
int writeTarget(const kcTargetOptions& o, const std::string& out) {
  // The layout and the writer are wrapped separately so that the same exception type maps to two
  // outcomes. A layout refusal is a usage error, and a write refusal is a file error.
  kcTarget t;
  try {
    t = kfTargetLayout(o);
  } catch (const kcBadArgument& e) {
    throw kc_UsageError(e.message());
  }
  try {
    kfWriteTarget(t, out);
  } catch (const kcBadArgument& e) {
    throw kc_FileError(e.message());
  }
  // The one line of output on success: the path, the target's title and the chosen page size in
  // millimetres.
  std::printf("%s: %s, page %.1f x %.1f mm\n", out.c_str(), t.title.c_str(), t.pageWidth, t.pageHeight);
  return kcExitOk;
}

int runGrid(const GridTarget& g) {
  kcTargetOptions o;
  o.kind = eTargetDotGrid;
  applyCommon(g.c, o);
  o.grid.rows = static_cast<int>(g.rows);
  o.grid.cols = static_cast<int>(g.cols);
  // The --pitch text passed the validator for count 2, so p always holds two lengths.
  const std::vector<Length> p = *parseLengths(g.pitch, 2);
  o.grid.pitchX = toMm(p[0], o.unit);
  o.grid.pitchY = toMm(p[1], o.unit);
  // For example, a pitch of "10mm,8mm" with diameter 0.5 gives 4 mm dots, so the dots fit the
  // tighter direction.
  o.grid.diameter = g.diameter * std::min(o.grid.pitchX, o.grid.pitchY);
  o.grid.marker = !g.noMarker;
  // Without --marker-cell, the cell fields stay as the layout's options default them.
  if (!g.markerCell.empty()) {
    o.grid.markerCellX = static_cast<int>(g.markerCell[0]);
    o.grid.markerCellY = static_cast<int>(g.markerCell[1]);
  }
  return writeTarget(o, g.c.out);
}

int runChecker(const CheckerTarget& k) {
  kcTargetOptions o;
  o.kind = eTargetCheckerboard;
  applyCommon(k.c, o);
  o.checker.rows = static_cast<int>(k.rows);
  o.checker.cols = static_cast<int>(k.cols);
  const std::vector<Length> t = *parseLengths(k.tile, 2);
  o.checker.tileX = toMm(t[0], o.unit);
  o.checker.tileY = toMm(t[1], o.unit);
  o.checker.frame = k.frame;
  // This check comes before the layout runs, so a target with both marks is never laid out.
  if (k.fiducial && k.datamatrix)
    throw kc_UsageError("--fiducial and --datamatrix: a target carries one of them");
  if (k.fiducial) {
    kcTargetFiducial f;
    f.quarterTurns = static_cast<int>(k.fiducialTurns);
    f.mirrored = k.fiducialMirrored;
    if (!k.fiducialTile.empty()) {
      // --fiducial-tile is given as C,R, so the first value is the column.
      f.col = static_cast<int>(k.fiducialTile[0]);
      f.row = static_cast<int>(k.fiducialTile[1]);
    }
    o.checker.fiducial = f;
  } else if (k.fiducialMirrored || k.fiducialTurns != 0 || !k.fiducialTile.empty()) {
    throw kc_UsageError("--fiducial-turns, --fiducial-mirrored and --fiducial-tile need --fiducial");
  }
  if (k.datamatrix) {
    kcTargetSymbols s;
    s.every = static_cast<int>(k.symbolEvery);
    s.withPitch = k.symbolPitch;
    s.size = k.symbolSize;
    for (const std::string& a : k.symbolAt) {
      std::string why;
      // Each --symbol-at value is checked only here, at run time. A bad pair therefore becomes a
      // usage error from the run, not from parsing.
      const auto v = kfParseNumbers(a, {"I,J", 2, false, 0, 1e4, false, false, true}, &why);
      if (!v) throw kc_UsageError("--symbol-at: " + why);
      s.at.push_back({static_cast<int>((*v)[0]), static_cast<int>((*v)[1])});
    }
    o.checker.symbols = s;
  } else if (k.symbolPitch || !k.symbolAt.empty()) {
    throw kc_UsageError("--symbol-pitch and --symbol-at need --datamatrix");
  }
  return writeTarget(o, k.c.out);
}

}  // namespace

std::vector<kc_Command> kfAddTargetCommands(CLI::App& app) {
  CLI::App* target = app.add_subcommand(
      "target",
      "Printable targets at physical size (PDF or SVG): dot grids and checkerboards, with the marker, the "
      "fiducial or DataMatrix symbols as the detectors expect them. Print at 100 % (no fit to page) and "
      "check the scale bar.");
  // The command "target" alone is refused; exactly one of grid or checker must follow.
  target->require_subcommand(1);

  // The options bind references into this struct. The shared_ptr, captured by the closure returned
  // below, keeps it alive after this function returns and until the command runs.
  auto g = std::make_shared<GridTarget>();
  CLI::App* grid = target->add_subcommand(
      "grid",
      "A dot grid: black dots on white, with a marker (two crossing bars) in a cell near the centre.");
  addCommon(*grid, g->c);
  addMargin(*grid, g->c, "dots");
  // Grid rows may be as few as 1, while a checkerboard needs at least 2 rows and columns of tiles.
  kfAddNumber(*grid, "--rows", g->rows, {"R", 1, false, 1, 10000, false, false, true}, "rows of dots")
      ->required();
  kfAddNumber(*grid, "--cols", g->cols, {"C", 1, false, 1, 10000, false, false, true}, "columns of dots")
      ->required();
  addLengths(*grid, "--pitch", g->pitch, 2, "X[,Y]",
             "distance between dot centres along x and y, say 10mm or 0.5in (one value for both)")
      ->required();
  kfAddNumber(*grid, "--diameter", g->diameter, {"F", 1, false, 0, 1, true, true},
              "dot diameter as a fraction of the pitch (default 0.5)");
  grid->add_flag("--no-marker", g->noMarker, "no marker");
  kfAddNumbers(*grid, "--marker-cell", g->markerCell, {"I,J", 2, false, 0, 10000, false, false, true},
               "the marker's cell: between dots (I, J) and (I+1, J+1), counted from the top-left dot "
               "(default: the cell at the grid's centre)");

  auto k = std::make_shared<CheckerTarget>();
  CLI::App* checker = target->add_subcommand(
      "checker",
      "A checkerboard (top-left tile black) with a white margin; optionally a fiducial or DataMatrix "
      "symbols that label its vertices.");
  addCommon(*checker, k->c);
  addMargin(*checker, k->c, "board");
  kfAddNumber(*checker, "--rows", k->rows, {"R", 1, false, 2, 10000, false, false, true}, "rows of tiles")
      ->required();
  kfAddNumber(*checker, "--cols", k->cols, {"C", 1, false, 2, 10000, false, false, true}, "columns of tiles")
      ->required();
  addLengths(*checker, "--tile", k->tile, 2, "W[,H]", "tile size, say 20mm or 0.75in (one value for both)")
      ->required();
  checker->add_flag("--fiducial", k->fiducial,
                    "print the fiducial (two light bars on a dark patch near the board's middle) for --label "
                    "fiducial; needs at least 9 x 9 tiles around it");
  kfAddNumber(*checker, "--fiducial-turns", k->fiducialTurns, {"Q", 1, false, 0, 3, false, false, true},
              "turn the fiducial by Q quarter turns (default 0: bar A along the rows)");
  checker->add_flag("--fiducial-mirrored", k->fiducialMirrored,
                    "mirror the fiducial (bar B on the other side)");
  kfAddNumbers(
      *checker, "--fiducial-tile", k->fiducialTile, {"C,R", 2, false, 0, 10000, false, false, true},
      "the fiducial's junction tile (column, row from the top left; a light tile) (default: near the "
      "middle)");
  checker->add_flag(
      "--datamatrix", k->datamatrix,
      "print DataMatrix symbols stating the position of the vertex at their centre, for --label "
      "datamatrix; (0, 0) is the bottom-left inner vertex, x to the right, y up");
  checker->add_flag("--symbol-pitch", k->symbolPitch,
                    "the symbols state the tile size too (\"12,7 V1 P20 MM\"), for --label datamatrix-pitch");
  // At least 3, so symbols sit at every third inner vertex or further apart.
  kfAddNumber(*checker, "--symbol-every", k->symbolEvery, {"N", 1, false, 3, 10000, false, false, true},
              "a symbol on every N-th inner vertex in both directions (default 4)");
  checker
      ->add_option("--symbol-at", k->symbolAt,
                   "a symbol on inner vertex I,J (from the top left, 0-based) instead; repeat the option for "
                   "more")
      ->type_name("I,J");
  kfAddNumber(
      *checker, "--symbol-size", k->symbolSize, {"F", 1, false, 0.4, 0.95, true, false},
      "symbol side as a fraction of its cleared 2 x 2 tiles (default 0.55; between the symbol and the "
      "frame of its square lies its quiet zone, at least a module wide)");
  // Unlike the counts, this bound does not require a whole number, so fractions of a tile are
  // accepted.
  kfAddNumber(
      *checker, "--frame", k->frame, {"F", 1, false, 0, 0.4},
      "width of the black frame around the board and around each symbol's square, in tiles (default "
      "0.25; 0: none). It keeps the light tiles at the edges apart from the white around them, so that "
      "the finder gives every inner vertex with its defaults; without it use --need-both-checkers no "
      "and expect to miss the vertices at the board's corners");
  checker->footer(
      "Vertices: inner vertex (I, J) is the corner shared by tiles (I, J) and (I+1, J+1), from the top "
      "left.\n");

  // Each entry pairs a subcommand with a closure that runs its target from the options parsed into
  // the shared struct.
  return {{grid, [g] { return runGrid(*g); }}, {checker, [k] { return runChecker(*k); }}};
}
