// kcalib render grid|checker: synthetic plates with exact ground truth.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "render/render.h"
#include "toolkit/diag/export/imageio.h"
#include "tools/kcalib/commands.h"

namespace {

// The renderer's plate unit: 10 per dot pitch or tile, so that plate positions in truth
// files read as tenths of a step.
constexpr double kPlateUnitsPerStep = 10.0;
// Rows and columns of a plate: enough for any view, few enough to render and list quickly.
constexpr int kMaxSteps = 2001;

// Options both plate kinds take.
struct Common {
  // Paths from -o and --truth; an empty truth path means no truth file is written.
  std::string out, truth;
  // Image width and height in pixels, cast to int when the renderer options are filled.
  std::vector<double> size{640, 480};
  double rotation = 0, tilt = 0, tiltY = 0, shear = 0, k1 = 0, k2 = 0;
  // seed is held as a double like the other parsed numbers and is cast to 32 bits in pose.
  double blur = 0, noise = 0, seed = 1, vignetting = 0;
  std::vector<double> gradient{0, 0};
  // Empty unless --levels is given; then it holds DARK followed by LIGHT, as checked by
  // checkCommon.
  std::vector<double> levels;
};

struct GridPlate {
  Common c;
  // rows and cols of 0 mean unset, and renderGrid then picks enough to fill the view.
  double pitchPx = 40, diameter = 0.5, rows = 0, cols = 0;
  bool lightDots = false, noMarker = false;
};

struct CheckerPlate {
  Common c;
  double tilePx = 40, rows = 10, cols = 12;
  // Unset leaves the plate filling the image; a value is in tiles and becomes plate units in
  // renderChecker.
  std::optional<double> margin;
  bool fiducial = false, fiducialMirrored = false;
  // COL then ROW; given on its own, it still turns the fiducial on.
  std::vector<double> fiducialTile;
  double fiducialTurns = 0, fiducialWidth = 0.4;
  // DataMatrix symbols: one "I,J" per symbol.
  std::vector<std::string> symbols;
  std::vector<double> symbolOrigin{0, 0};
  // Kept as the typed text: renderChecker only checks that it parses and then hands the text on.
  std::string symbolPitch, symbolUnit = "MM";
  double symbolTurns = 0, symbolModule = 0;
  bool symbolMirrored = false, symbolLightSquare = false;
};

// Binds the shared options into c, which must live until the command runs; the plate structs are
// held by shared pointers captured in the command callbacks for that reason.
void addCommon(CLI::App& cmd, Common& c) {
  cmd.add_option("-o", c.out, "image file to write: PGM when it ends in .pgm, PNG otherwise")
      ->type_name("IMAGE")
      ->required();
  cmd.add_option("--truth", c.truth, "also write the exact ground truth as JSON to FILE")->type_name("FILE");
  // Each side is bounded here, and the pixel total is checked later by checkCommon.
  kfAddNumbers(cmd, "--size", c.size, {"W,H", 2, false, 1, double(kcPelMaxSide), false, false, true},
               "image size in pixels (default 640,480)");
  kfAddNumber(cmd, "--rotation", c.rotation, {"DEG", 1, false, -360, 360},
              "turn of the plate in the image, in degrees, clockwise on screen (default 0)");
  kfAddNumber(cmd, "--tilt", c.tilt, {"DEG", 1, false, -85, 85},
              "tilt of the plate about the image x axis, in degrees, seen in perspective from 2 image widths "
              "away (default 0)");
  kfAddNumber(cmd, "--tilt-y", c.tiltY, {"DEG", 1, false, -85, 85},
              "tilt about the image y axis after --tilt, in degrees (default 0)");
  kfAddNumber(cmd, "--shear", c.shear, {"S", 1, false, -5, 5}, "plate shear: X + S Y (default 0)");
  kfAddNumber(cmd, "--k1", c.k1, {"K", 1, false, -1, 1},
              "radial distortion r^2 coefficient, r = 1 at the image corners; < 0 barrel, > 0 pincushion "
              "(default 0)");
  kfAddNumber(cmd, "--k2", c.k2, {"K", 1, false, -1, 1}, "radial distortion r^4 coefficient (default 0)");
  kfAddNumber(cmd, "--blur", c.blur, {"SIGMA", 1, false, 0, 100},
              "Gaussian blur, sigma in pixels (default 0)");
  kfAddNumber(cmd, "--noise", c.noise, {"SIGMA", 1, false, 0, 255},
              "Gaussian noise, sigma in grey levels (default 0)");
  kfAddNumber(cmd, "--seed", c.seed, {"N", 1, false, 0, 4294967295.0, false, false, true},
              "seed of the noise, 0 to 4294967295 (default 1)");
  kfAddNumber(cmd, "--vignetting", c.vignetting, {"V", 1, false, 0, 1},
              "darkening of the image corners, as a fraction (default 0)");
  kfAddNumbers(
      cmd, "--gradient", c.gradient, {"GX,GY", 2, false, -2, 2},
      "illumination gradient: the right (bottom) border GX (GY) brighter than the left (top) one, as a "
      "fraction (default 0,0)");
  kfAddNumbers(cmd, "--levels", c.levels, {"DARK,LIGHT", 2, false, 0, 255},
               "grey levels of the dark and the light parts of the plate, DARK < LIGHT (default 30,220)");
}

void pose(const Common& c, kcRenderPose& p, kcRenderDegrade& d, int width) {
  p.rotationDeg = c.rotation;
  p.tiltXDeg = c.tilt;
  p.tiltYDeg = c.tiltY;
  // Perspective is set only when a tilt is given: a focal length of two image widths, which is
  // 1280 for a 640 wide image. Without a tilt, the focal already in p stays.
  if (c.tilt != 0 || c.tiltY != 0) p.focal = 2.0 * width;
  p.shear = c.shear;
  p.k1 = c.k1;
  p.k2 = c.k2;
  d.blurSigma = c.blur;
  d.noiseSigma = c.noise;
  // The value fits in 32 bits because --seed is bounded to 4294967295.
  d.seed = static_cast<std::uint32_t>(c.seed);
  d.vignetting = c.vignetting;
  d.gradient = {c.gradient[0], c.gradient[1]};
}

void checkCommon(const Common& c) {
  // The product is taken in doubles, so large sizes cannot overflow int before the comparison.
  if (double(c.size[0]) * c.size[1] > double(kcImageFileMaxPels))
    throw kc_UsageError("--size: at most " + std::to_string(kcImageFileMaxPels) + " pixels");
  // Equal levels are refused as well as reversed ones.
  if (!c.levels.empty() && !(c.levels[0] < c.levels[1]))
    throw kc_UsageError("--levels: DARK must be less than LIGHT");
}

void writeImage(const std::string& path, const kcPelBuffer<unsigned char>& img) {
  // Only a lowercase ".pgm" suffix after at least one other character picks PGM: "plate.PGM" and
  // ".pgm" on its own are written as PNG.
  if (path.size() > 4 && path.substr(path.size() - 4) == ".pgm")
    kfWritePgm(path, img);
  else
    kfWritePng(path, img);
}

void writeText(const std::string& path, const std::string& text) {
  // Binary mode writes the text byte for byte; a file that cannot be opened or written throws
  // kc_FileError.
  std::ofstream f(path, std::ios::binary);
  if (!(f << text)) throw kc_FileError(path + ": cannot write file");
}

// Renders and writes; the renderer's refusals (a pose that folds over, a marker that does not
// fit) are usage errors in its own words.
template <class Render>
int renderAndWrite(const Common& c, Render&& render) {
  std::string truth;
  kcPelBuffer<unsigned char> img;
  try {
    // Renderer exceptions become usage errors, since the options described a plate it refuses to
    // draw.
    img = render(truth);
  } catch (const kcException& e) {
    throw kc_UsageError("render: " + e.message());
  }
  try {
    // Write errors become file errors. Because the image is written first, a failed image write
    // leaves no truth file, and the truth is written only when --truth named one.
    writeImage(c.out, img);
  } catch (const kcException& e) {
    throw kc_FileError(e.message());
  }
  if (!c.truth.empty()) writeText(c.truth, truth);
  return kcExitOk;
}

int renderGrid(const GridPlate& g) {
  checkCommon(g.c);
  kcDotGridOptions o;
  o.width = static_cast<int>(g.c.size[0]);
  o.height = static_cast<int>(g.c.size[1]);
  // One dot pitch is 10 plate units, so pose.scale is in pixels per plate unit: --pitch-px 40
  // gives 4, and --diameter 0.5 gives a dot 5 units wide.
  o.pitchX = o.pitchY = kPlateUnitsPerStep;
  o.diameter = kPlateUnitsPerStep * g.diameter;
  o.pose.scale = g.pitchPx / kPlateUnitsPerStep;
  // Enough dots to fill the view whatever the turn, odd so that one dot sits at the centre.
  const int fill = std::min(kMaxSteps, static_cast<int>(1.5 * std::max(o.width, o.height) / g.pitchPx) | 1);
  o.rows = g.rows > 0 ? static_cast<int>(g.rows) : fill;
  o.cols = g.cols > 0 ? static_cast<int>(g.cols) : fill;
  // --light-dots swaps the renderer's default levels. Explicit --levels then give the dots the
  // dark level, or the light one with --light-dots.
  if (g.lightDots) std::swap(o.dotLevel, o.plateLevel);
  if (!g.c.levels.empty()) {
    o.dotLevel = g.lightDots ? g.c.levels[1] : g.c.levels[0];
    o.plateLevel = g.lightDots ? g.c.levels[0] : g.c.levels[1];
  }
  o.marker = !g.noMarker;
  // pose leaves pose.scale alone, so the scale set above stands.
  pose(g.c, o.pose, o.degrade, o.width);
  // The callback fills truth with JSON and returns the image; renderAndWrite turns its exceptions
  // into usage errors.
  return renderAndWrite(g.c, [&](std::string& truth) {
    kcDotGridTruth t;
    kcPelBuffer<unsigned char> img = kfRenderDotGrid(o, &t);
    truth = kfRenderTruthJson(t);
    return img;
  });
}

int renderChecker(const CheckerPlate& k) {
  checkCommon(k.c);
  kcCheckerOptions o;
  o.width = static_cast<int>(k.c.size[0]);
  o.height = static_cast<int>(k.c.size[1]);
  o.tileX = o.tileY = kPlateUnitsPerStep;
  o.pose.scale = k.tilePx / kPlateUnitsPerStep;
  // The defaults of 10 and 12 hold unless the options are given, and the options require at least
  // 2.
  o.rows = static_cast<int>(k.rows);
  o.cols = static_cast<int>(k.cols);
  // The margin in tiles becomes plate units: 1.5 tiles gives 15.
  if (k.margin) o.margin = *k.margin * kPlateUnitsPerStep;
  // --fiducial-tile alone is enough to print the fiducial; without it, f keeps its own default
  // tile.
  if (k.fiducial || !k.fiducialTile.empty()) {
    kcCheckerFiducial f;
    if (!k.fiducialTile.empty()) {
      f.col = static_cast<int>(k.fiducialTile[0]);
      f.row = static_cast<int>(k.fiducialTile[1]);
    }
    // Turns and mirroring apply whether or not a tile was given; the bar width is passed on
    // unconverted.
    f.quarterTurns = static_cast<int>(k.fiducialTurns);
    f.mirrored = k.fiducialMirrored;
    f.width = k.fiducialWidth;
    o.fiducial = f;
  }
  if (!k.symbols.empty()) {
    // A plate takes a fiducial or symbols; asking for both is a usage error before any symbol is
    // parsed.
    if (o.fiducial)
      throw kc_UsageError("--datamatrix: a plate takes a fiducial or DataMatrix symbols, not both");
    kcCheckerDataMatrix d;
    // Each symbol's I,J is parsed with this spec, within 0 to kMaxSteps; a parse failure is
    // reported with the parser's reason.
    const kc_Numbers vertex{"I,J", 2, false, 0, kMaxSteps, false, false, true};
    for (const std::string& text : k.symbols) {
      std::string why;
      const std::optional<std::vector<double>> ij = kfParseNumbers(text, vertex, &why);
      if (!ij) throw kc_UsageError("--datamatrix " + why);
      d.symbols.push_back({static_cast<int>((*ij)[0]), static_cast<int>((*ij)[1]), {}});
    }
    d.originX = static_cast<long>(k.symbolOrigin[0]);
    d.originY = static_cast<long>(k.symbolOrigin[1]);
    // The pitch is only validated here; the symbols get the text as typed.
    if (!k.symbolPitch.empty()) {
      std::string why;
      if (!kfParseNumbers(k.symbolPitch, {"P[,Q]", 2, true, 0, 1e300, true}, &why))
        throw kc_UsageError("--datamatrix-pitch " + why);
    }
    d.pitch = k.symbolPitch;
    d.unit = k.symbolUnit;
    d.quarterTurns = static_cast<int>(k.symbolTurns);
    d.mirrored = k.symbolMirrored;
    // The renderer's flag is the inverse of --datamatrix-light-square, so the square is dark by
    // default.
    d.darkSquare = !k.symbolLightSquare;
    // The module size in tiles becomes plate units; 0 stays 0, which the help describes as a
    // square symbol one tile wide.
    d.module = k.symbolModule * kPlateUnitsPerStep;
    o.dataMatrix = d;
  }
  // Unlike the grid, the checker takes DARK and LIGHT straight as its dark and light levels.
  if (!k.c.levels.empty()) {
    o.darkLevel = k.c.levels[0];
    o.lightLevel = k.c.levels[1];
  }
  pose(k.c, o.pose, o.degrade, o.width);
  return renderAndWrite(k.c, [&](std::string& truth) {
    kcCheckerTruth t;
    kcPelBuffer<unsigned char> img = kfRenderChecker(o, &t);
    truth = kfRenderTruthJson(t);
    return img;
  });
}

}  // namespace

std::vector<kc_Command> kfAddRenderCommands(CLI::App& app) {
  CLI::App* render = app.add_subcommand(
      "render", "Synthetic plates with exact ground truth (plate units: 10 per dot pitch or tile).");
  // Exactly one of grid or checker must follow render.
  render->require_subcommand(1);

  // Shared so that the option values bound below outlive this function and reach the callback that
  // runs after parsing.
  auto g = std::make_shared<GridPlate>();
  CLI::App* grid = render->add_subcommand("grid",
                                          "A dot grid with a marker (two crossing bars) in a cell near the "
                                          "centre; dark dots on a light plate.");
  addCommon(*grid, g->c);
  kfAddNumber(*grid, "--pitch-px", g->pitchPx, {"P", 1, false, 4, 10000},
              "dot pitch in pixels, at the plate centre (default 40)");
  kfAddNumber(*grid, "--diameter", g->diameter, {"F", 1, false, 0, 1, true, true},
              "dot diameter as a fraction of the pitch (default 0.5)");
  kfAddNumber(*grid, "--rows", g->rows, {"R", 1, false, 1, kMaxSteps, false, false, true},
              "rows of dots (default: enough to fill the image)");
  kfAddNumber(*grid, "--cols", g->cols, {"C", 1, false, 1, kMaxSteps, false, false, true},
              "columns of dots (default: enough to fill the image)");
  grid->add_flag("--light-dots", g->lightDots, "light dots on a dark plate");
  grid->add_flag("--no-marker", g->noMarker, "no marker");

  auto k = std::make_shared<CheckerPlate>();
  CLI::App* checker = render->add_subcommand("checker",
                                             "A checkerboard; the plate around it fills the image unless "
                                             "--margin is given.");
  addCommon(*checker, k->c);
  kfAddNumber(*checker, "--tile-px", k->tilePx, {"T", 1, false, 4, 10000},
              "tile size in pixels, at the plate centre (default 40)");
  kfAddNumber(*checker, "--rows", k->rows, {"R", 1, false, 2, kMaxSteps, false, false, true},
              "rows of tiles (default 10)");
  kfAddNumber(*checker, "--cols", k->cols, {"C", 1, false, 2, kMaxSteps, false, false, true},
              "columns of tiles (default 12)");
  kfAddNumber(
      *checker, "--margin", k->margin, {"TILES", 1, false, 0, kMaxSteps},
      "width of the light plate margin around the board, in tiles (default: the plate fills the image)");
  checker->add_flag("--fiducial", k->fiducial,
                    "print the fiducial (two light bars on a dark patch) near the board's centre; the truth "
                    "then gives every vertex its fiducial label");
  kfAddNumbers(*checker, "--fiducial-tile", k->fiducialTile,
               {"COL,ROW", 2, false, 0, kMaxSteps, false, false, true},
               "the light tile at the fiducial's junction (implies --fiducial; default: nearest the centre)");
  kfAddNumber(*checker, "--fiducial-turns", k->fiducialTurns, {"N", 1, false, 0, 3, false, false, true},
              "quarter turns of the fiducial from the plate's x axis towards its y axis (default 0)");
  checker->add_flag("--fiducial-mirrored", k->fiducialMirrored,
                    "the fiducial's second bar on the other side");
  kfAddNumber(*checker, "--fiducial-width", k->fiducialWidth, {"TILES", 1, false, 0, 0.6, true, false},
              "width of the fiducial bars, in tiles (default 0.4)");
  checker
      ->add_option(
          "--datamatrix", k->symbols,
          "print a DataMatrix symbol centred on inner vertex I,J (0,0 the top-left one), in the 2 x 2 "
          "tiles around it cleared to the dark level; repeat for more symbols. Its text states the "
          "vertex's grid position, which the truth gives every vertex as its label")
      ->type_name("I,J");
  kfAddNumbers(*checker, "--datamatrix-origin", k->symbolOrigin,
               {"X,Y", 2, false, -1e9, 1e9, false, false, true},
               "grid position (label) of inner vertex 0,0 (default 0,0)");
  checker
      ->add_option("--datamatrix-pitch", k->symbolPitch,
                   "the symbols also state this grid pitch, one number or X,Y: \"X,Y V1 P<pitch> <unit>\" "
                   "(default: the position only)")
      ->type_name("P[,Q]");
  kfAddChoice(*checker, "--datamatrix-unit", k->symbolUnit, {"MM", "IN", "MIL"},
              "unit the symbols state with the pitch (default MM)");
  kfAddNumber(*checker, "--datamatrix-turns", k->symbolTurns, {"N", 1, false, 0, 3, false, false, true},
              "quarter turns of the symbols from the plate's x axis towards its y axis (default 0)");
  checker->add_flag("--datamatrix-mirrored", k->symbolMirrored, "the symbols printed mirrored");
  checker->add_flag(
      "--datamatrix-light-square", k->symbolLightSquare,
      "dark modules on a square cleared to the light level, instead of light ones on a dark square");
  kfAddNumber(*checker, "--datamatrix-module", k->symbolModule, {"TILES", 1, false, 0, 1, false, false},
              "module size in tiles (default 0: a square symbol one tile wide)");

  // Each command pairs its subcommand with a runner that reads the parsed options through the
  // captured pointer.
  return {{grid, [g] { return renderGrid(*g); }}, {checker, [k] { return renderChecker(*k); }}};
}
