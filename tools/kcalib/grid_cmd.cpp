// kcalib grid: calibrate from an image of a dot grid.
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>

#include "kcalib/calib.h"
#include "render/json.h"
#include "toolkit/std/xformpoly.h"
#include "tools/kcalib/commands.h"
#include "tools/kcalib/overlay.h"
#include "tools/kcalib/run.h"

using json = kcJson;

namespace {

struct GridOptions {
  std::vector<std::string> images;
  std::vector<double> pitch;
  std::string type = "linear";
  std::string polarity = "auto";
  bool rightHanded = false;
  bool ignoreGridAngle = false;
  std::vector<double> ratios{0.5, 0.86};
  kc_Output out;
};

kcCalibDefs::CalibType calibType(const std::string& s) {
  if (s == "poly3") return kcCalibDefs::eGridPolynomialOrder3;
  if (s == "poly5") return kcCalibDefs::eGridPolynomialOrder5;
  return kcCalibDefs::eGridLinear;
}

kcCalibDefs::Polarity polarity(const std::string& s) {
  if (s == "normal") return kcCalibDefs::ePolarityNormal;
  if (s == "inverted") return kcCalibDefs::ePolarityInverted;
  return kcCalibDefs::ePolarityAuto;
}

const char* polarityName(kcCalibDefs::Polarity p) {
  switch (p) {
    case kcCalibDefs::ePolarityNormal:
      return "normal";
    case kcCalibDefs::ePolarityInverted:
      return "inverted";
    default:
      return "auto";
  }
}

const char* typeName(kcCalibDefs::CalibType t) {
  switch (t) {
    case kcCalibDefs::eGridPolynomialOrder3:
      return "poly3";
    case kcCalibDefs::eGridPolynomialOrder5:
      return "poly5";
    default:
      return "linear";
  }
}

// How far a plate point may lie from its grid node, in pitches, and still count as on it.
// Plate points come from the library's own rounding to whole grid steps, so they sit on the
// nodes to within a few ulps; anything above this means the reconstruction went wrong.
constexpr double kNodeTolerance = 1e-6;

kcVector<2> rotate(const kcVector<2>& p, double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {c * p.x() - s * p.y(), s * p.x() + c * p.y()};
}

// Every plate point, turned back by -angle, on a node of the pitch lattice.
bool onLattice(const std::vector<kcVector<2>>& plates, double angle, double px, double py) {
  for (const kcVector<2>& p : plates) {
    const kcVector<2> q = rotate(p, -angle);
    if (std::fabs(q.x() / px - std::round(q.x() / px)) > kNodeTolerance ||
        std::fabs(q.y() / py - std::round(q.y() / py)) > kNodeTolerance)
      return false;
  }
  return true;
}

// The angle by which grid-angle removal turned the client frame: the plate points are the
// lattice nodes (i px, j py) turned by it, and it lies within 45 degrees of zero. The plate
// point nearest the origin (the origin dot itself sits at 0) fixes it up to the choice of
// its node, among the few nodes at the same distance; the first choice that puts every
// point on the lattice wins. Nothing when none does.
std::optional<double> removedGridAngle(const std::vector<kcVector<2>>& plates, double px, double py) {
  const kcVector<2>* nearest = nullptr;
  for (const kcVector<2>& p : plates)
    if (p.length() > kNodeTolerance * std::min(px, py) && (!nearest || p.length() < nearest->length()))
      nearest = &p;
  if (!nearest) return std::nullopt;
  const double r = nearest->length();
  const int reach = static_cast<int>(std::ceil(r / std::min(px, py))) + 1;
  for (int j = -reach; j <= reach; ++j)
    for (int i = -reach; i <= reach; ++i) {
      const kcVector<2> node(i * px, j * py);
      if (std::fabs(node.length() - r) > kNodeTolerance * r) continue;
      double a = std::atan2(nearest->y(), nearest->x()) - std::atan2(node.y(), node.x());
      a = std::remainder(a, 2 * std::numbers::pi);
      if (std::fabs(a) > std::numbers::pi / 4 + 1e-9) continue;
      if (onLattice(plates, a, px, py)) return a;
    }
  return std::nullopt;
}

// The fitted dots as JSON pairs. The results keep the image points and the residuals
// (plate - transform(image), client units); the plate point of each dot is therefore
// residual + transform(image), and its grid position that point over the pitch, taken in the
// client frame before any grid-angle removal (which turns the frame by an angle recovered
// above). [0, 0] is the origin dot of the correspondence, j counts along the client y axis.
json pairsJson(const kcGridCalibResults& r, std::array<long long, 4>& extent) {
  const std::vector<kcVector<2>> image = r.imagePoints(), residual = r.residuals(true);
  const double px = r.params().gridPitchX(), py = r.params().gridPitchY();
  const std::size_t n = r.transform() ? std::min(image.size(), residual.size()) : 0;
  std::vector<kcVector<2>> plate(n);
  for (std::size_t k = 0; k < n; ++k) plate[k] = residual[k] + r.transform()->mapPoint(image[k]);
  double angle = 0.0;
  bool onGrid = true;
  if (r.params().ignoreGridAngle()) {
    const std::optional<double> a = removedGridAngle(plate, px, py);
    onGrid = a.has_value();
    angle = a.value_or(0.0);
  }
  onGrid = onGrid && onLattice(plate, angle, px, py);

  json pairs = json::array();
  extent = {0, 0, 0, 0};
  for (std::size_t k = 0; k < n; ++k) {
    json grid = nullptr;
    if (onGrid) {
      const kcVector<2> q = rotate(plate[k], -angle);
      const long long i = std::llround(q.x() / px), j = std::llround(q.y() / py);
      grid = {i, j};
      // The node itself: exact, where the sum above carries rounding.
      plate[k] = rotate(kcVector<2>(i * px, j * py), angle);
      extent = {std::min(extent[0], i), std::max(extent[1], i), std::min(extent[2], j),
                std::max(extent[3], j)};
    }
    pairs.push_back({{"image", kfJsonVector(image[k])},
                     {"plate", kfJsonVector(plate[k])},
                     {"grid", grid},
                     {"residual", kfJsonVector(residual[k])}});
  }
  return pairs;
}

// The fitted transform, enough to evaluate it: client = linear(image) for the linear type;
// for the polynomial types client = output(P(input(image))), where P = (x, y) sums
// coefficient k times u^i v^j with [i, j] = terms[k] and (u, v) = input(image).
json transformJson(const kcGridCalibResults& r) {
  json j = {{"type", typeName(r.params().calibType())}, {"linear", kfJsonXform(r.clientFromImage())}};
  const auto* poly = dynamic_cast<const kc2XformPoly*>(r.transform().get());
  if (!poly) {
    j["polynomial"] = nullptr;
    return j;
  }
  json terms = json::array();
  for (int d = 0; d <= poly->order(); ++d)
    for (int jj = 0; jj <= d; ++jj) terms.push_back({d - jj, jj});
  j["polynomial"] = {{"order", poly->order()},
                     {"terms", terms},
                     {"input", kfJsonXform(poly->inputXform())},
                     {"x", poly->xMap().coefficients()},
                     {"y", poly->yMap().coefficients()},
                     {"output", kfJsonXform(poly->outputXform())}};
  return j;
}

// Residual arrows are drawn this many times their size in the image, rounded down to 1, 2
// or 5 times a power of ten, so that the longest is about this fraction of the dot spacing.
constexpr double kArrowReach = 0.6;

// What was found, over the image: the dots with their grid positions, the marker, and each
// dot's residual as an arrow (plate units taken back into pixels through the linear part of
// the fit), scaled for visibility with the scale written in the corner.
kcGraphicList overlay(const kcGridCalibResults& r, const json& pairs, int scale) {
  kcGraphicList g;
  const std::vector<kcVector<2>> image = r.imagePoints();
  const double spacing = kfTypicalSpacing(image);
  const kcMatrix<2>& m = r.clientFromImage().matrix();
  const bool invertible = !m.isSingular();
  double longest = 0.0;
  std::vector<kcVector<2>> arrows(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const kcVector<2> d(pairs[k]["residual"][0].get<double>(), pairs[k]["residual"][1].get<double>());
    arrows[k] = invertible ? m.inverse() * d : kcVector<2>();
    longest = std::max(longest, arrows[k].length());
  }
  const double arrowScale =
      longest > 0.0 && spacing > 0.0 ? kfRoundScale(kArrowReach * spacing / longest) : 0.0;
  std::vector<kc_Label> labels;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const kcVector<2> p(pairs[k]["image"][0].get<double>(), pairs[k]["image"][1].get<double>());
    g.append(kcGraphicSimple<kcCircle>(kcCircle(p, std::max(0.3 * spacing, 2.0)), kcColor::greenColor));
    if (arrowScale > 0.0) kfAddArrow(g, p, p + arrows[k] * arrowScale, kcColor::redColor);
    const json& grid = pairs[k]["grid"];
    if (grid.is_array()) {
      const long long i = grid[0].get<long long>(), j = grid[1].get<long long>();
      labels.push_back({p, "(" + std::to_string(i) + "," + std::to_string(j) + ")", kfGridRank(i, j)});
    }
  }
  kfAddLabels(g, labels, kcColor::yellowColor, scale);
  if (r.isMarkerFound()) {
    const double size = std::max(1.5 * spacing, 10.0);
    g.append(kcGraphicCross(r.markerPoint(), size, kcRadian(0.0), kcGraphicProps(kcColor::magentaColor, 2)));
    g.append(kcGraphicText("marker", r.markerPoint(), kcColor::magentaColor, kcColor(),
                           kcUIFormat(eAlignTopLeft), kcVector<2>(4, 4)));
  }
  char line[160];
  std::snprintf(line, sizeof line, "%zu dots, marker %s", pairs.size(),
                r.isMarkerFound() ? "found" : "not found");
  kfOverlayNote(g, line, 0);
  if (arrowScale > 0.0) {
    std::snprintf(line, sizeof line, "residual arrows x%g (mean %.3g, max %.3g plate units)", arrowScale,
                  r.averageResidual(), r.maximumResidual());
    kfOverlayNote(g, line, 1);
  }
  return g;
}

kc_Report report(const kcGridCalibResults& r, double ms, int scale) {
  kc_Report rep;
  rep.ms = ms;
  std::array<long long, 4> extent{};
  json pairs = pairsJson(r, extent);
  rep.json = {{"version", kcJsonFormatVersion},
              {"pairs", pairs},
              {"clientFromImage", transformJson(r)},
              {"residuals", {{"max", r.maximumResidual()}, {"mean", r.averageResidual()}}},
              {"marker",
               {{"found", r.isMarkerFound()},
                {"point", r.isMarkerFound() ? kfJsonVector(r.markerPoint()) : json(nullptr)}}},
              {"threshold", r.threshold()},
              {"polarity", polarityName(r.polarity())},
              {"timeMs", ms}};

  const kcXform<2>& x = r.clientFromImage();
  char line[256];
  std::string& s = rep.summary;
  std::snprintf(
      line, sizeof line, "dots: %zu (grid i %lld..%lld, j %lld..%lld)   threshold: %d   polarity: %s\n",
      pairs.size(), extent[0], extent[1], extent[2], extent[3], int(r.threshold()),
      r.polarity() == kcCalibDefs::ePolarityInverted ? "inverted (dark dots)" : "normal (light dots)");
  s += line;
  std::snprintf(line, sizeof line,
                "client from image (%s fit; linear part): [%.6g %.6g; %.6g %.6g] + (%.6g, %.6g)\n",
                typeName(r.params().calibType()), x.matrix().element(0, 0), x.matrix().element(0, 1),
                x.matrix().element(1, 0), x.matrix().element(1, 1), x.trans().x(), x.trans().y());
  s += line;
  std::snprintf(line, sizeof line, "scale: %.6g x %.6g units/pixel   rotation: %.4f deg\n", x.xScale(),
                x.yScale(), kcDegree(x.rotation()).toDouble());
  s += line;
  std::snprintf(line, sizeof line, "residuals: mean %.6g  max %.6g (client units)\n", r.averageResidual(),
                r.maximumResidual());
  s += line;
  if (r.isMarkerFound())
    std::snprintf(line, sizeof line, "marker: (%.3f, %.3f) px\n", r.markerPoint().x(), r.markerPoint().y());
  else
    std::snprintf(line, sizeof line, "marker: not found\n");
  s += line;
  std::snprintf(line, sizeof line, "time: %.1f ms\n", ms);
  s += line;

  std::snprintf(line, sizeof line, "%zu dots, marker %s, residuals mean %.3g max %.3g", pairs.size(),
                r.isMarkerFound() ? "found" : "not found", r.averageResidual(), r.maximumResidual());
  rep.headline = line;
  auto num = [](const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return std::string(b);
  };
  rep.facts = {{"dots", std::to_string(pairs.size())},
               {"grid extent", "i " + std::to_string(extent[0]) + ".." + std::to_string(extent[1]) + ", j " +
                                   std::to_string(extent[2]) + ".." + std::to_string(extent[3])},
               {"marker", r.isMarkerFound()
                              ? num("(%.3f, ", r.markerPoint().x()) + num("%.3f) px", r.markerPoint().y())
                              : std::string("not found")},
               {"residuals (plate units)",
                num("mean %.4g", r.averageResidual()) + num(", max %.4g", r.maximumResidual())},
               {"transform", typeName(r.params().calibType())},
               {"threshold", std::to_string(int(r.threshold()))},
               {"polarity", polarityName(r.polarity())},
               {"time", num("%.1f ms", ms)}};
  rep.overlay = overlay(r, pairs, scale);
  return rep;
}

kc_Report run(const GridOptions& o, const kcPelBuffer_const<unsigned char>& image, kcDiagObject* diag) {
  // Options are checked on the command line, so the record takes them without complaint.
  kcGridCalibParams params(o.pitch[0], o.pitch[1], !o.rightHanded, calibType(o.type), polarity(o.polarity),
                           o.ratios[0], o.ratios[1]);
  params.ignoreGridAngle(o.ignoreGridAngle);
  kcGridCalibResults results;
  double ms = 0.0;
  if (auto failure =
          kfCallLibrary([&] { kfCalibrationRun(image, params, results, diag, kcDiagObject::eDiagAll); }, ms))
    return kfFailureReport(*failure, ms, "calibration");
  return report(results, ms, kfOverlayScale(image.width(), image.height()));
}

}  // namespace

kc_Command kfAddGridCommand(CLI::App& app) {
  auto o = std::make_shared<GridOptions>();
  CLI::App* cmd =
      app.add_subcommand("grid",
                         "Grid calibration: the client-from-image transform from an image of a regular grid "
                         "of dots with a known "
                         "pitch, its residuals and the marker (two crossing bars in a grid cell).");
  cmd->add_option(
         "FILE", o->images,
         "images of the dot plate (PNG, JPEG, BMP or PGM; colour is read as grey); several images give "
         "one JSON object per line on stdout and a summary on stderr")
      ->required();
  kfAddNumbers(*cmd, "--pitch", o->pitch, {"X[,Y]", 2, true, 0, 1e300, true},
               "dot pitch on the plate along x and y, in plate units (say mm; the transform's output unit); "
               "one value for both axes")
      ->required();
  kfAddChoice(*cmd, "--type", o->type, {"linear", "poly3", "poly5"},
              "transform fitted: linear (affine), or polynomial of order 3 or 5 (lens distortion) "
              "(default linear)");
  kfAddChoice(*cmd, "--polarity", o->polarity, {"auto", "normal", "inverted"},
              "dots lighter than the plate (normal), darker (inverted), or tried in that order (auto) "
              "(default auto)");
  cmd->add_flag("--right-handed", o->rightHanded,
                "client y axis points up the image (default: down, like image y)");
  cmd->add_flag("--ignore-grid-angle", o->ignoreGridAngle,
                "turn the client frame so that the grid's x axis is the client x axis (no rotation)");
  kfAddNumbers(*cmd, "--ratios", o->ratios, {"MIN,MAX", 2, false, 0, 1, true, true},
               "accepted range of dot area over bounding-box area, 0 < MIN < MAX < 1 (default 0.5,0.86; a "
               "round dot gives 0.785)");
  kfAddOutputOptions(*cmd, o->out);
  cmd->footer(
      "With --json: {\"version\", \"pairs\": [{\"image\": [x, y] (pixels), \"plate\": [X, Y] (plate units), "
      "\"grid\": [i, j], \"residual\": [dX, dY] (plate units)}], \"clientFromImage\": {\"type\", \"linear\", "
      "\"polynomial\"}, \"residuals\": {\"max\", \"mean\"}, \"marker\": {\"found\", \"point\"}, "
      "\"threshold\", "
      "\"polarity\", \"timeMs\"}; grid [0, 0] is the dot nearest the middle of the dots found. Every object "
      "also has \"file\", the image's name as given. A failure: {\"version\", \"file\", \"error\": "
      "{\"type\", "
      "\"number\", \"message\"}, \"timeMs\"}.\n"
      "Exit status with several images: 0 when every image succeeded, 1 when any failed (unreadable or not "
      "calibrated: the batch goes on), 2 for bad usage.\n");

  kc_Command c;
  c.app = cmd;
  c.run = [o]() -> int {
    if (!(o->ratios[0] < o->ratios[1])) throw kc_UsageError("--ratios: MIN must be less than MAX");
    return kfRunOnImages(
        o->images, o->out,
        [o](const kcPelBuffer_const<unsigned char>& image, kcDiagObject* diag) {
          return run(*o, image, diag);
        },
        "kcalib grid");
  };
  return c;
}
