// Printable targets: each kind is written as PDF, rasterised at 300 dpi by poppler's pdftoppm
// (as a printer or a scan would see it, without the camera) and handed to its detector; what
// the detector finds must lie on the layout's truth, with labels consistent with it.
#include "render/target.h"

#include <ZXing/ReadBarcode.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kcalib/calib.h"
#include "kcalib/calibftr.h"
#include "tests/tool/tool_helpers.h"
#include "toolkit/diag/export/imageio.h"

using namespace tooltest;

namespace {

constexpr double kDpi = 300.0;
constexpr double kPxPerMm = kDpi / kcMillimetresPerInch;

kcVector<2> toPixels(const kcVector<2>& mm) { return mm * kPxPerMm; }

// The two rasterisers of poppler-utils, and how far an edge may lie from where the layout
// puts it on their pages, in pixels at 300 dpi. pdftoppm anti-aliases on a 4 x 4 grid, so
// that edges land on quarter pixels (up to 1/8 pixel off, and the detectors' corners combine
// such edges); pdftocairo computes exact coverage, where the detectors' own error on clean
// edges remains (a hundredth of a pixel).
struct Rasteriser {
  const char* program;
  double tolerance;
};
constexpr Rasteriser kRasterisers[] = {{"pdftoppm", 0.3}, {"pdftocairo", 0.03}};

// The target written as PDF and rasterised at 300 dpi in grey.
kcPelBuffer<unsigned char> printAndScan(const TempDir& dir, const kcTarget& t, const Rasteriser& r) {
  const std::string program = findProgram(r.program);
  if (program.empty()) {
    ADD_FAILURE() << r.program << " not found: install poppler-utils (./run.sh test does)";
    return {};
  }
  const std::string pdf = dir.file("target.pdf"), page = dir.file(r.program);
  kfWriteTarget(t, pdf);
  const bool cairo = std::string(r.program) == "pdftocairo";
  const ToolRun run = cairo ? runProgram(dir, {program, "-png", "-r", "300", "-gray", pdf, page})
                            : runProgram(dir, {program, "-r", "300", "-gray", pdf, page});
  EXPECT_EQ(run.status, 0) << run.err;
  return kfReadImageGrey(page + (cairo ? "-1.png" : "-1.pgm"));
}

// The truth point nearest p (pixels) and its distance.
template <class Truth>
const Truth* nearest(const std::vector<Truth>& truth, const kcVector<2>& p, double& dist) {
  const Truth* best = nullptr;
  dist = HUGE_VAL;
  for (const Truth& t : truth) {
    const double d = (toPixels(t.page) - p).length();
    if (d < dist) {
      dist = d;
      best = &t;
    }
  }
  return best;
}

kcTargetOptions gridTarget(bool marker) {
  kcTargetOptions o;
  o.kind = eTargetDotGrid;
  o.grid.rows = 9;
  o.grid.cols = 12;
  o.grid.pitchX = o.grid.pitchY = 6.0;
  o.grid.diameter = 3.0;
  o.grid.marker = marker;
  o.page = {100.0, 100.0};
  return o;
}

kcTargetOptions checkerTarget(int rows, int cols, double tile) {
  kcTargetOptions o;
  o.kind = eTargetCheckerboard;
  o.checker.rows = rows;
  o.checker.cols = cols;
  o.checker.tileX = o.checker.tileY = tile;
  o.page = {cols * tile + 40.0, rows * tile + 60.0};
  return o;
}

}  // namespace

TEST(TargetPrinted, DotGridsAreCalibratedWithEveryDotOnItsNodeAndTheMarkerInItsCell) {
  for (const Rasteriser& raster : kRasterisers)
    for (const bool marker : {true, false}) {
      SCOPED_TRACE(std::string(raster.program) + (marker ? ", with marker" : ", without marker"));
      TempDir dir;
      const kcTarget t = kfTargetLayout(gridTarget(marker));
      const kcPelBuffer<unsigned char> image = printAndScan(dir, t, raster);
      ASSERT_TRUE(image.isBound());
      const double pitch = t.options.grid.pitchX;
      kcGridCalibParams params(pitch, pitch, true, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5,
                               0.86);
      kcGridCalibResults r;
      kfCalibrationRun(image, params, r, nullptr, 0);

      // Every dot found, each on its truth, and the plate points (T(image) + residual) on the
      // truth's nodes up to one offset for all.
      const std::vector<kcVector<2>> found = r.imagePoints(), residual = r.residuals(true);
      for (const kcVector<2>& f : found) {
        double d = 0.0;
        nearest(t.dots, f, d);
        EXPECT_LT(d, 1.0) << "a dot at (" << f.x() << ", " << f.y() << ") is on no dot of the layout";
      }
      ASSERT_EQ(found.size(), t.dots.size());
      double worst = 0.0;
      std::optional<std::array<long, 2>> offset;
      for (std::size_t k = 0; k < found.size(); ++k) {
        double d = 0.0;
        const kcTargetDotTruth* dot = nearest(t.dots, found[k], d);
        worst = std::max(worst, d);
        const kcVector<2> plate = r.transform()->mapPoint(found[k]) + residual[k];
        const std::array<long, 2> o{std::lround(plate.x() / pitch) - dot->i,
                                    std::lround(plate.y() / pitch) - dot->j};
        if (!offset) offset = o;
        EXPECT_EQ(o, *offset) << "dot (" << dot->i << ", " << dot->j << ")";
      }
      EXPECT_LT(worst, raster.tolerance);
      EXPECT_EQ(r.isMarkerFound(), marker);
      if (marker) {
        EXPECT_LT((r.markerPoint() - toPixels(t.marker)).length(), 0.5);
      }
    }
}

TEST(TargetPrinted, CheckerboardsGiveEveryVertexWithLabelsConsistentWithTheLayout) {
  struct Case {
    const char* name;
    kcTargetOptions options;
  };
  kcTargetOptions plain = checkerTarget(7, 9, 8.0);
  kcTargetOptions symbols = checkerTarget(10, 12, 8.0);
  symbols.checker.symbols = kcTargetSymbols{};
  kcTargetOptions fiducial = checkerTarget(10, 12, 8.0);
  fiducial.checker.fiducial = kcTargetFiducial{};
  kcTargetOptions turned = fiducial;
  turned.checker.fiducial->quarterTurns = 1;
  turned.checker.fiducial->mirrored = true;
  const Case cases[] = {
      {"plain", plain}, {"DataMatrix", symbols}, {"fiducial", fiducial}, {"fiducial turned", turned}};
  for (const Rasteriser& raster : kRasterisers)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(raster.program) + ", " + c.name);
      TempDir dir;
      const kcTarget t = kfTargetLayout(c.options);
      const kcPelBuffer<unsigned char> image = printAndScan(dir, t, raster);
      ASSERT_TRUE(image.isBound());
      const double tilePx = c.options.checker.tileX * kPxPerMm;
      kcCalib2VertexFeatureParams p;
      p.nominalTileSize({tilePx, tilePx});
      std::vector<kcCrspPairWeighted> pairs;
      kfCalib2VertexFeatureExtract(image, p, pairs, nullptr, 0);

      // Every vertex found lies on a truth vertex, with one label offset for all, and every
      // intact vertex (four tiles in their own colours) is found: with the frame, those at
      // the board's corners and beside the symbols too.
      std::map<std::pair<int, int>, int> seen;
      std::optional<std::array<long, 2>> offset;
      double worst = 0.0;
      for (const kcCrspPairWeighted& q : pairs) {
        double d = 0.0;
        const kcTargetVertexTruth* v = nearest(t.vertices, q.image(), d);
        ASSERT_LT(d, 1.0) << "a vertex at (" << q.image().x() << ", " << q.image().y() << ") is on no vertex";
        worst = std::max(worst, d);
        ++seen[{v->i, v->j}];
        const std::array<long, 2> o{std::lround(q.plate().x()) - v->i, std::lround(q.plate().y()) - v->j};
        if (!offset) offset = o;
        EXPECT_EQ(o, *offset) << "vertex (" << v->i << ", " << v->j << ")";
      }
      EXPECT_LT(worst, raster.tolerance);
      std::size_t intact = 0;
      for (const kcTargetVertexTruth& v : t.vertices)
        if (v.intact) {
          ++intact;
          EXPECT_EQ((seen[{v.i, v.j}]), 1) << "intact vertex (" << v.i << ", " << v.j << ")";
        }
      for (const auto& [ij, n] : seen)
        EXPECT_EQ(n, 1) << "vertex (" << ij.first << ", " << ij.second << ") twice";
      EXPECT_GT(intact, t.vertices.size() / 2);
    }
}

TEST(TargetPrinted, FiducialAndSymbolLabelsAreThoseOfTheLayout) {
  // The labelling modes that read the fiducial and the symbols: every vertex found carries the
  // layout's label (times the pitch). Until a mode is built, the extraction refuses it as
  // "not available yet" and its case is skipped; any other failure fails.
  using Defs = kcCalib2VertexFeatureDefs;
  struct Case {
    const char* name;
    kcTargetOptions options;
    Defs::CorrespondMethod mode;
  };
  kcTargetOptions fiducial = checkerTarget(10, 12, 8.0);
  fiducial.checker.fiducial = kcTargetFiducial{};
  kcTargetOptions turned = fiducial;
  turned.checker.fiducial->quarterTurns = 3;
  kcTargetOptions symbols = checkerTarget(10, 12, 8.0);
  symbols.checker.symbols = kcTargetSymbols{};
  kcTargetOptions withPitch = symbols;
  withPitch.checker.symbols->withPitch = true;
  const Case cases[] = {{"fiducial", fiducial, Defs::eUseFiducial},
                        {"fiducial turned", turned, Defs::eUseFiducial},
                        {"DataMatrix", symbols, Defs::eUseDataMatrix},
                        {"DataMatrix with pitch", withPitch, Defs::eUseDataMatrixWithGridPitch}};
  std::string unavailable;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const kcTarget t = kfTargetLayout(c.options);
    const kcPelBuffer<unsigned char> image = printAndScan(dir, t, kRasterisers[1]);
    ASSERT_TRUE(image.isBound());
    const double tile = c.options.checker.tileX, tilePx = tile * kPxPerMm;
    // Without a pitch in the symbols, plate units are the caller's: the tile in mm.
    const double pitch = c.mode == Defs::eUseFiducial ? 1.0 : tile;
    kcCalib2VertexFeatureParams p;
    p.nominalTileSize({tilePx, tilePx});
    p.physicalGridPitch({pitch, pitch});
    p.labelMode(c.mode);
    std::vector<kcCrspPairWeighted> pairs;
    try {
      kfCalib2VertexFeatureExtract(image, p, pairs, nullptr, 0);
    } catch (const Defs::BadParam& e) {
      if (e.message().find("is not available yet") == std::string::npos) throw;
      unavailable += std::string(unavailable.empty() ? "" : ", ") + c.name;
      continue;
    }
    ASSERT_FALSE(pairs.empty());
    for (const kcCrspPairWeighted& q : pairs) {
      double d = 0.0;
      const kcTargetVertexTruth* v = nearest(t.vertices, q.image(), d);
      ASSERT_LT(d, 1.0);
      ASSERT_TRUE(v->label);
      EXPECT_NEAR(q.plate().x(), (*v->label)[0] * pitch, 1e-9 * tile)
          << "vertex (" << v->i << ", " << v->j << ")";
      EXPECT_NEAR(q.plate().y(), (*v->label)[1] * pitch, 1e-9 * tile)
          << "vertex (" << v->i << ", " << v->j << ")";
    }
  }
  if (!unavailable.empty()) GTEST_SKIP() << "labelling not built yet for: " << unavailable;
}

TEST(TargetPrinted, SymbolsReadBackAsTheirVertexPositionsInTheirUnit) {
  kcTargetOptions mm = checkerTarget(10, 12, 8.0);
  mm.checker.symbols = kcTargetSymbols{};
  mm.checker.symbols->withPitch = true;
  kcTargetOptions in = checkerTarget(8, 9, 0.375 * kcMillimetresPerInch);
  in.unit = eTargetInch;
  in.checker.symbols = kcTargetSymbols{};
  in.checker.symbols->at = {{1, 1}, {5, 4}};
  in.checker.symbols->withPitch = true;
  struct Expect {
    kcTargetOptions options;
    std::vector<std::string> texts;  // in layout order
  };
  const Expect cases[] = {
      {mm, {"2,6 V1 P8 MM", "6,6 V1 P8 MM", "2,2 V1 P8 MM", "6,2 V1 P8 MM"}},
      {in, {"1,5 V1 P0.375 IN", "5,2 V1 P0.375 IN"}},
  };
  for (const Expect& c : cases) {
    TempDir dir;
    const kcTarget t = kfTargetLayout(c.options);
    ASSERT_EQ(t.symbols.size(), c.texts.size());
    const kcPelBuffer<unsigned char> image = printAndScan(dir, t, kRasterisers[0]);
    ASSERT_TRUE(image.isBound());
    const double tilePx = c.options.checker.tileX * kPxPerMm;
    for (std::size_t k = 0; k < t.symbols.size(); ++k) {
      const kcTargetSymbolTruth& s = t.symbols[k];
      EXPECT_EQ(s.text, c.texts[k]);
      // The cleared square around the symbol, cut out and read by an independent decoder.
      const kcVector<2> centre = toPixels(s.centre);
      const int x0 = static_cast<int>(centre.x() - tilePx), y0 = static_cast<int>(centre.y() - tilePx);
      const int side = static_cast<int>(2 * tilePx);
      const ZXing::ImageView view(image.rowPointer(y0) + x0, side, side, ZXing::ImageFormat::Lum,
                                  static_cast<int>(image.rowPointer(1) - image.rowPointer(0)));
      const ZXing::Result read =
          ZXing::ReadBarcode(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::DataMatrix));
      ASSERT_TRUE(read.isValid()) << "symbol " << k << " '" << s.text << "' not read";
      const ZXing::ByteArray& bytes = read.bytes();
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), s.text);
      // Square symbols whatever the text, centred on their vertex.
      const auto& box = read.position();
      const kcVector<2> middle(x0 + 0.25 * (box[0].x + box[1].x + box[2].x + box[3].x),
                               y0 + 0.25 * (box[0].y + box[1].y + box[2].y + box[3].y));
      EXPECT_LT((middle - centre).length(), 0.1 * tilePx) << s.text;
    }
    // The labels of the truth follow the symbols' rule: x to the right, y up.
    const int rows = c.options.checker.rows - 1;
    for (const kcTargetVertexTruth& v : t.vertices) {
      ASSERT_TRUE(v.label);
      EXPECT_EQ((*v.label)[0], v.i);
      EXPECT_EQ((*v.label)[1], rows - 1 - v.j);
    }
  }
}

TEST(TargetLayout, TheMarkerAndTheDotsLeftOutAreTheRenderers) {
  // The same grid through the renderer's truth (plate units from the first dot) and the
  // layout (page mm): the same bars and the same dots, for a few grids and marker cells.
  struct Case {
    int rows, cols;
    double pitch, diameter;
    int cellX, cellY;
  };
  const Case cases[] = {{9, 12, 6.0, 3.0, -1, -1}, {7, 7, 10.0, 3.5, 1, 4}, {10, 9, 8.0, 5.0, 3, 2}};
  for (const Case& c : cases) {
    kcTargetOptions o = gridTarget(true);
    o.grid.rows = c.rows;
    o.grid.cols = c.cols;
    o.grid.pitchX = o.grid.pitchY = c.pitch;
    o.grid.diameter = c.diameter;
    o.grid.markerCellX = c.cellX;
    o.grid.markerCellY = c.cellY;
    o.page = {200.0, 200.0};
    const kcTarget t = kfTargetLayout(o);
    kcDotGridOptions r;
    r.width = r.height = 8;
    r.rows = c.rows;
    r.cols = c.cols;
    r.pitchX = r.pitchY = c.pitch;
    r.diameter = c.diameter;
    r.markerCellX = c.cellX;
    r.markerCellY = c.cellY;
    kcDotGridTruth truth;
    kfRenderDotGrid(r, &truth);
    const kcVector<2> origin = t.dots.front().page - truth.dots.front().plate;
    ASSERT_EQ(t.markerBars.size(), truth.markerBars.size());
    for (std::size_t k = 0; k < t.markerBars.size(); ++k) {
      EXPECT_LT((t.markerBars[k].centre - origin - truth.markerBars[k].centre).length(), 1e-9) << k;
      EXPECT_DOUBLE_EQ(t.markerBars[k].length, truth.markerBars[k].length) << k;
      EXPECT_DOUBLE_EQ(t.markerBars[k].width, truth.markerBars[k].width) << k;
      EXPECT_DOUBLE_EQ(std::fmod(t.markerBars[k].angleDeg - truth.markerBars[k].angleDeg + 360.0, 180.0),
                       0.0);
    }
    ASSERT_EQ(t.dots.size(), truth.dots.size());
    for (std::size_t k = 0; k < t.dots.size(); ++k) {
      EXPECT_EQ(t.dots[k].i, truth.dots[k].i);
      EXPECT_EQ(t.dots[k].j, truth.dots[k].j);
    }
  }
}

TEST(TargetLayout, FiducialLabelsFollowTheBarsInEveryTurn) {
  // The start vertex, a tile and a half along both bars from the junction, is (-2, -2),
  // however the fiducial is turned or mirrored; labels grow along A and along B.
  for (int q = 0; q < 4; ++q)
    for (const bool mirrored : {false, true}) {
      kcTargetOptions o = checkerTarget(12, 12, 10.0);
      o.checker.fiducial = kcTargetFiducial{};
      o.checker.fiducial->quarterTurns = q;
      o.checker.fiducial->mirrored = mirrored;
      const kcTarget t = kfTargetLayout(o);
      ASSERT_TRUE(t.hasFiducial);
      const kcRenderBar& a = t.fiducialBars[0];
      const kcRenderBar& b = t.fiducialBars[1];
      const kcVector<2> ua = (a.centre - t.fiducialJunction).unit(),
                        ub = (b.centre - t.fiducialJunction).unit();
      EXPECT_NEAR(ua.dot(ub), 0.0, 1e-12);
      EXPECT_NEAR((a.centre - t.fiducialJunction).length(), 10.0, 1e-9);  // one tile off A's middle
      EXPECT_NEAR(a.length, 50.0, 1e-9);
      const kcVector<2> start = t.fiducialJunction + (ua + ub) * 15.0;
      int checked = 0;
      for (const kcTargetVertexTruth& v : t.vertices) {
        const kcVector<2> d = v.page - start;
        const std::array<long, 2> want{-2 + std::lround(d.dot(ua) / 10.0),
                                       -2 + std::lround(d.dot(ub) / 10.0)};
        ASSERT_TRUE(v.label);
        EXPECT_EQ(*v.label, want) << "turns " << q << (mirrored ? " mirrored" : "");
        checked += (d.length() < 1e-9);
      }
      EXPECT_EQ(checked, 1) << "the start vertex is a vertex of the board";
    }
}

TEST(TargetLayout, TargetsThatCannotBePrintedAreRefusedNamingWhy) {
  kcTargetOptions large = checkerTarget(8, 11, 20.0);
  large.page = *kfTargetPageByName("A4");
  large.pageMargin = 40.0;
  kcTargetOptions overlap = checkerTarget(10, 12, 8.0);
  overlap.checker.symbols = kcTargetSymbols{};
  overlap.checker.symbols->at = {{2, 2}, {4, 3}};
  kcTargetOptions both = checkerTarget(10, 12, 8.0);
  both.checker.symbols = kcTargetSymbols{};
  both.checker.fiducial = kcTargetFiducial{};
  kcTargetOptions smallBoard = checkerTarget(8, 8, 8.0);
  smallBoard.checker.fiducial = kcTargetFiducial{};
  kcTargetOptions darkJunction = checkerTarget(10, 12, 8.0);
  darkJunction.checker.fiducial = kcTargetFiducial{4, 4};
  kcTargetOptions fatDots = gridTarget(true);
  fatDots.grid.diameter = 6.0;
  kcTargetOptions oneRow = gridTarget(true);
  oneRow.grid.rows = 1;
  const std::pair<kcTargetOptions, const char*> cases[] = {
      {large, "inside its margins"}, {overlap, "a tile apart"},    {both, "not both"},
      {smallBoard, "more columns"},  {darkJunction, "light tile"}, {fatDots, "diameter"},
      {oneRow, "at least 2 rows"},
  };
  for (const auto& [o, why] : cases) {
    try {
      kfTargetLayout(o);
      ADD_FAILURE() << "accepted; expected: " << why;
    } catch (const kcBadArgument& e) {
      EXPECT_NE(e.message().find(why), std::string::npos) << e.message();
    }
  }
  // A4 takes the 8 x 11 board of 20 mm tiles in landscape, not in portrait.
  large.pageMargin = 5.0;
  const kcTarget t = kfTargetLayout(large);
  EXPECT_EQ(t.pageWidth, 297.0);
  large.orientation = eTargetPortrait;
  EXPECT_THROW(kfTargetLayout(large), kcBadArgument);
}

TEST(TargetTool, WritesPdfAndSvgAtTheirPhysicalSize) {
  TempDir dir;
  const ToolRun pdf = runTool(
      dir, {"target", "checker", "--rows", "8", "--cols", "11", "--tile", "20mm", "-o", dir.file("b.pdf")});
  ASSERT_EQ(pdf.status, 0) << pdf.err;
  EXPECT_NE(pdf.out.find("page 297.0 x 210.0 mm"), std::string::npos) << pdf.out;
  EXPECT_EQ(slurp(dir.file("b.pdf")).rfind("%PDF", 0), 0u);
  const ToolRun svg = runTool(dir, {"target", "grid", "--rows", "5", "--cols", "7", "--pitch", "0.5in",
                                    "--page", "letter", "--unit", "in", "-o", dir.file("g.svg")});
  ASSERT_EQ(svg.status, 0) << svg.err;
  const std::string s = slurp(dir.file("g.svg"));
  EXPECT_NE(s.find("width=\"215.9mm\" height=\"279.4mm\" viewBox=\"0 0 215.9 279.4\""), std::string::npos)
      << s.substr(0, 300);
  EXPECT_NE(svg.out.find("pitch 0.5 in"), std::string::npos) << svg.out;
}
