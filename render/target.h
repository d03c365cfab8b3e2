// Printable calibration targets at physical size: dot grids (with or without the marker of
// two crossing bars), checkerboards, checkerboards with the fiducial of two bars, and
// checkerboards with DataMatrix symbols that state the grid position (and pitch) of the
// vertex at their centre. A target is laid out first (kfTargetLayout: every shape and the
// exact truth of every dot and vertex, in millimetres on the page) and then written as PDF
// or SVG through cairo (kfWriteTarget), so that tests can compare what a detector finds on
// the rasterised page with the layout's truth.
//
// Page coordinates: millimetres from the page's top-left corner, x to the right, y down.
// A rasteriser at R dots per inch puts page point p at image point p * R / 25.4 in the
// pixel convention (pixel (i, j) covers [i, i + 1) x [j, j + 1)).
//
// Layout on the page: the pattern (dots, or tiles) is surrounded by a blank margin that
// nothing else enters (detectors need quiet surroundings), and the caption (kind, counts,
// the physical pitch, the label rule, and a scale bar to check the print scale) sits below
// that margin, in light grey: lighter than any threshold between the pattern's black and
// white, so that detectors do not take its glyphs for dots or its bar for a marker. Pattern, margin and
// caption are centred together on the page and must fit inside the page margins (kcBadArgument otherwise,
// stating the sizes).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "render/render.h"
#include "toolkit/std/vector.h"

inline constexpr double kcMillimetresPerInch = 25.4;

// The unit in which the caption states lengths and DataMatrix payloads state the pitch.
enum keTargetUnit : int {
  eTargetMillimetre = 0,  // payload unit "MM"
  eTargetInch = 1,        // payload unit "IN"
};

enum keTargetKind : int {
  eTargetDotGrid = 0,
  eTargetCheckerboard = 1,
};

enum keTargetOrientation : int {
  eTargetAuto = 0,       // portrait when the target fits so, else landscape
  eTargetPortrait = 1,   // the page's shorter side horizontal
  eTargetLandscape = 2,  // the page's longer side horizontal
};

// Page sizes in millimetres, portrait.
struct kcTargetPage {
  double width = 210.0;
  double height = 297.0;
};
// "A4", "A3", "A5", "letter", "legal" (case-insensitive); nothing for another name.
std::optional<kcTargetPage> kfTargetPageByName(const std::string& name);

// A dot grid: rows x cols dots, dot (i, j) (column i, row j, (0, 0) top left) at
// (i pitchX, j pitchY) from the first dot. The marker is drawn as the renderer draws it: in
// the cell between dots (mi, mj) and (mi + 1, mj + 1), one bar of 6 diameters by half a
// diameter along x, and a crossing bar of the same width broken around it by one bar width,
// so that segmentation sees elongated bars whose axes meet at the cell centre; dots that
// come closer to a bar than half the gap between dots are left out.
struct kcTargetDotGrid {
  int rows = 9;
  int cols = 12;
  double pitchX = 10.0;  // mm
  double pitchY = 10.0;
  double diameter = 5.0;  // mm, less than both pitches
  bool marker = true;
  int markerCellX = -1;  // -1: the cell at (or just left of / above) the grid centre
  int markerCellY = -1;
};

// The fiducial of a checkerboard, placed where the fiducial labelling looks for it: two
// light bars on a dark patch. In tile units (u along bar A, v along bar B) from the centre
// of the junction tile, which must be a light tile:
//
//     v = 0:  the row of tiles u in [-2.5, 4.5] made dark, bar A along its axis, u in
//             [-1.5, 3.5] (so the junction lies 1 tile, a fifth of A, off A's middle);
//     u = 0:  the column of tiles v in [0.5, 4.5] made dark, bar B along its axis, v in
//             [0.75, 3.5] (its near end a gap of 0.75 tiles from the junction).
//
//          u: -2  -1   0   1   2   3   4
//      v=0   [##|==|==|==|==|==|##]        == bar A (light) on the dark row
//      v=1           |B |
//      v=2           |B |                  B  bar B (light) on the dark column
//      v=3           |B |
//      v=4           |##|
//
// Every vertex's fiducial label is (u - 3.5, v - 3.5) (the vertex at (1.5, 1.5) is
// (-2, -2)). Bar A runs along the board's x axis turned by quarterTurns quarter turns
// towards its y axis; bar B along A turned by a further quarter turn the same way (the
// other way when mirrored). The patch and the ring of tiles around it must lie on the
// board.
struct kcTargetFiducial {
  int col = -1;  // junction tile; -1 (both): the light tile that puts the patch nearest the board's middle
  int row = -1;
  int quarterTurns = 0;
  bool mirrored = false;
  double width = 0.4;  // bar width in tiles, in (0, 0.6]
};

// DataMatrix symbols on a checkerboard. Each sits centred on an inner vertex, in the 2 x 2
// tiles around it, which are cleared to white (inside the board's frame, when it has one);
// the symbol covers `size` of that square's side. Its text is the vertex's position "X,Y" (with pitch:
// "X,Y V1 P<x>[,<y>] MM" or "... IN"), where X counts inner vertices from the left and Y
// from the bottom: upright symbols read their x axis to the right and their y axis up the
// page, and the labelling turns the grid to the symbol's axes, so plate (0, 0) is the
// bottom-left inner vertex, x to the right, y up.
struct kcTargetSymbols {
  // Inner vertices (i, j) (i from the left, j from the top, 0-based) that carry a symbol;
  // empty: every `every`-th vertex in both directions, starting `every / 2` in from the
  // top-left, as long as the cleared squares stay one tile apart.
  std::vector<std::array<int, 2>> at;
  int every = 4;
  bool withPitch = false;
  // The symbol's side as a fraction of its square's, in (0.4, 0.95]; what is left between the
  // symbol and the square's frame, its quiet zone, must be at least one module wide.
  double size = 0.55;
};

struct kcTargetChecker {
  int rows = 7;  // tiles
  int cols = 9;
  double tileX = 20.0;  // mm
  double tileY = 20.0;
  // Width, in tiles, of a black frame around the tiles and around each symbol's cleared
  // square, in [0, 0.4]; 0: none. It closes the light tiles at the board's edge off from the
  // white margin (and those beside a symbol off from its square), so that every light tile
  // stays a tile of its own: the checkerboard finder then finds every inner vertex, those at
  // the board's corners and beside the symbols too, with its default of a tile on both sides
  // of a vertex. Narrower frames come within the finder's reach between neighbouring tiles
  // (it grows each tile by about an eighth of a tile to link it to its neighbours) and show
  // false vertices on the frame; without a frame, the outer vertices need the finder's
  // "two sides of one tile" mode and the corner ones are missed.
  double frame = 0.25;
  std::optional<kcTargetFiducial> fiducial;
  std::optional<kcTargetSymbols> symbols;  // not together with a fiducial
};

struct kcTargetOptions {
  keTargetKind kind = eTargetCheckerboard;
  kcTargetDotGrid grid;
  kcTargetChecker checker;
  // Blank margin around the pattern, in mm (from the frame's outer edge, from the dots'
  // edges); < 0: a quarter of a tile or pitch (the smaller side), at least 5 mm.
  double margin = -1.0;
  kcTargetPage page;
  keTargetOrientation orientation = eTargetAuto;
  double pageMargin = 5.0;  // mm kept blank at the page's edges (printers cannot print there)
  keTargetUnit unit = eTargetMillimetre;
};

// ---- the layout ----

// A closed polygon, page mm.
struct kcTargetPolygon {
  std::vector<kcVector<2>> points;
};
struct kcTargetCircle {
  kcVector<2> centre;
  double radius = 0.0;
};
// Shapes filled together in one colour, as one path: shapes that touch or overlap merge
// without seams.
struct kcTargetLayer {
  double grey = 0.0;  // 0 black, 1 white
  std::vector<kcTargetPolygon> polygons;
  std::vector<kcTargetCircle> circles;
};
// A line of text: its baseline's left end, the font size (em) in mm, its grey (0 black).
struct kcTargetText {
  kcVector<2> position;
  double size = 3.0;
  std::string text;
  double grey = 0.0;
};

struct kcTargetDotTruth {
  int i = 0;
  int j = 0;
  kcVector<2> page;  // centre
};
// An inner vertex (i, j), (0, 0) the top-left one, at the corner of tiles (i, j) and
// (i + 1, j + 1). intact: the four tiles around it keep the checkerboard's colours (no
// symbol, no fiducial patch or bar on them), so a detector must find it; label: the plate
// label in grid steps that the labelling of this target gives it (fiducial or DataMatrix
// targets).
struct kcTargetVertexTruth {
  int i = 0;
  int j = 0;
  kcVector<2> page;
  bool intact = true;
  std::optional<std::array<long, 2>> label;
};
struct kcTargetSymbolTruth {
  int i = 0;  // the vertex at its centre
  int j = 0;
  kcVector<2> centre;  // page mm
  double side = 0.0;   // mm, the symbol without quiet zone
  int modules = 0;     // modules per side
  std::string text;
};

struct kcTarget {
  kcTargetOptions options;
  double pageWidth = 0.0;  // mm, as oriented
  double pageHeight = 0.0;
  std::vector<kcTargetLayer> layers;  // painted in order over a white page
  std::vector<kcTargetText> texts;    // after the layers
  std::string title;                  // the document's title
  // Truth.
  std::vector<kcTargetDotTruth> dots;  // dot grids, row by row; dots left out for the marker absent
  bool hasMarker = false;
  int markerCellX = 0;
  int markerCellY = 0;
  kcVector<2> marker;                         // the marker's centre
  std::vector<kcRenderBar> markerBars;        // the full bar, then the two halves of the crossing one
  std::vector<kcTargetVertexTruth> vertices;  // checkerboards, row by row
  std::vector<kcTargetSymbolTruth> symbols;
  bool hasFiducial = false;
  kcVector<2> fiducialJunction;
  std::vector<kcRenderBar> fiducialBars;  // A, then B (page mm, light)
};

// Lays the target out. Options that cannot be printed (counts, sizes, a marker or fiducial
// that does not fit on the board, symbols off the board or overlapping, a target larger
// than the page) throw kcBadArgument with a message that names the option and the value.
kcTarget kfTargetLayout(const kcTargetOptions& options);

// Writes the target as PDF or SVG, chosen by the file name's ending (.pdf, .svg; any case);
// kcBadArgument for another ending or a file that cannot be written.
void kfWriteTarget(const kcTarget& target, const std::string& path);

// A length for people: "20 mm", "0.75 in" (at most 4 decimals, no trailing zeros).
std::string kfTargetLength(double mm, keTargetUnit unit);
// The payload of the symbol at inner vertex (i, j) of a board with `vertexRows` rows of inner
// vertices (see kcTargetSymbols).
std::string kfTargetSymbolText(int i, int j, int vertexRows, const kcTargetChecker& c, keTargetUnit unit);
