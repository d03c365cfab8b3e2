// kcalib.checker: checkerboard vertices labelled with plate positions.
#include <pybind11/stl.h>

#include <optional>

#include "kcalib/calibftr.h"
#include "python/module.h"
#include "toolkit/std/timeout.h"

namespace {

using Defs = kcCalib2VertexFeatureDefs;

// The pairs of one plate region.
struct kc_PyRegion {
  // The three arrays are parallel: row k of image_points, row k of plate_points and weights[k] all
  // come from the same weighted pair.
  py::array_t<double> imagePoints, platePoints, weights;
};

// One DataMatrix symbol used for labelling.
struct kc_PySymbol {
  std::string text;
  py::object position, pitch, unit;  // None where the payload did not state them
  // A 4 x 2 array of the symbol's outline in image pixels, in the corner order that symbol() sets.
  py::array_t<double> corners;
};

// The flat arrays hold every region's pairs joined in the order of the regions list. regions and
// symbols are already Python lists of bound objects, so read-only attributes can return them as
// they are.
struct kc_PyCheckerResult {
  py::array_t<double> imagePoints, platePoints, weights;
  py::list regions, symbols;
};

// Builds each array by index k from pairs[k], which keeps the image points, plate points and
// weights aligned row for row.
kc_PyRegion region(const std::vector<kcCrspPairWeighted>& pairs) {
  std::vector<double> w(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) w[k] = pairs[k].weight();
  return {kfPointArray(pairs.size(), [&](std::size_t k) { return pairs[k].image(); }),
          kfPointArray(pairs.size(), [&](std::size_t k) { return pairs[k].plate(); }), kfDoubleArray(w)};
}

// get is called only when has is true, so an accessor for a field the payload lacks is never read.
// The reshape turns the single point into a flat (2,) array, which is the shape the Symbol doc
// promises.
py::object vectorOrNone(bool has, const std::function<kcVector<2>()>& get) {
  if (!has) return py::none();
  return kfPointArray({get()}).reshape({py::ssize_t(2)});
}

// Copies one symbol's decoded text, the fields parsed from its payload and its outline into Python
// values. Each field the payload did not state becomes None.
kc_PySymbol symbol(const kcCalib2VertexFeatureSymbolInfo& s) {
  const kcIdoSymbolResult& dm = s.dataMatrixResult();
  const kcCalib2VertexFeatureParseResult& pr = s.parseResult();
  const kcAffineRectangle& g = dm.resultGrid();
  kc_PySymbol out;
  out.text = dm.decodedString();
  out.position = vectorOrNone(pr.hasPositionGrid2D(), [&] { return pr.positionGrid2D(); });
  out.pitch = vectorOrNone(pr.hasGridPitch(), [&] { return pr.gridPitch(); });
  // Both branches are wrapped in py::object because py::str and py::none are different types and
  // the conditional operator needs one.
  out.unit = pr.hasUnitString() ? py::object(py::str(pr.unitString())) : py::object(py::none());
  // Around the outline: the corner where the finder edges meet, the end of its x edge, the
  // opposite corner, the end of its y edge.
  out.corners = kfPointArray({g.cornerPo(), g.cornerPx(), g.cornerPopp(), g.cornerPy()});
  return out;
}

// Reads every argument into the parameter record, whose setters validate them, and checks
// time_limit. It then runs the extraction with the interpreter lock released and fills regions and
// symbols. Python objects are built only after the lock is taken back.
kc_PyCheckerResult checker(const py::object& imageArg, const std::string& algorithm, const std::string& label,
                           const py::object& origin, const py::object& tile, const py::object& pitch,
                           bool unevenLighting, std::optional<double> precision, bool needBothCheckers,
                           bool coversFov, std::optional<double> timeout, std::optional<double> timeLimit) {
  // kfChoiceArg returns the position of the name in its choice list, which indexes this table, so
  // the two orders must match. For example, "multi-region" is at position 2 and selects
  // eExhaustiveMultiRegion.
  static const Defs::Algorithm algorithms[] = {Defs::eStandard, Defs::eExhaustive,
                                               Defs::eExhaustiveMultiRegion};
  // Same order rule as above: "datamatrix" is at position 3 in the list below and selects
  // eUseDataMatrix.
  static const Defs::CorrespondMethod labels[] = {Defs::eNone, Defs::eUseOrigin, Defs::eUseFiducial,
                                                  Defs::eUseDataMatrix, Defs::eUseDataMatrixWithGridPitch};
  // The image wrapper is built while the lock is still held, because reading the numpy argument
  // needs the interpreter.
  const kc_PyImage image(imageArg);
  // The record's setters check every value and raise the library's BadParam in its own words.
  kcCalib2VertexFeatureParams p;
  p.algorithm(algorithms[kfChoiceArg(algorithm, "algorithm", {"standard", "exhaustive", "multi-region"})]);
  p.labelMode(
      labels[kfChoiceArg(label, "label", {"none", "origin", "fiducial", "datamatrix", "datamatrix-pitch"})]);
  // origin and tile are set only when given, so None keeps the record's own defaults, which the
  // docstring gives as (0, 0) and 20.
  if (!origin.is_none()) p.origin(kfPairArg(origin, "origin"));
  if (!tile.is_none()) p.nominalTileSize(kfPairArg(tile, "tile"));
  // pitch is always set; its default of 1.0 comes from the binding, not from the record.
  p.physicalGridPitch(kfPairArg(pitch, "pitch"));
  // The flag is inverted: uneven_lighting=True turns uniform lighting off.
  p.uniformLighting(!unevenLighting);
  // A precision of None leaves the record's threshold untouched, which keeps every vertex.
  if (precision) p.precisionThreshold(*precision);
  p.needBothCheckers(needBothCheckers);
  p.checkersCoverFOV(coversFov);
  if (timeout) p.dataMatrixTimeoutSeconds(*timeout);
  // time_limit is not a record field, so it is checked here before any work starts. The form !(x >
  // 0) also rejects NaN, so 0, -1 and nan all raise ValueError.
  if (timeLimit && !(*timeLimit > 0)) throw py::value_error("time_limit must be > 0 seconds");

  // Filled by the extraction inside the released call and read only after kfCallReleased returns.
  std::vector<std::vector<kcCrspPairWeighted>> regions;
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbols;
  // Nothing inside this lambda may touch a Python object, because the interpreter lock is not
  // held.
  kfCallReleased([&] {
    // A deadline for this thread's call only; +infinity arms none.
    kcTimeout limit(timeLimit.value_or(HUGE_VAL));
    kfCalib2VertexFeatureExtract(image.image(), p, regions, symbols, nullptr, 0);
  });

  kc_PyCheckerResult out;
  // Collects the pairs of every region in region order, so the flat arrays equal the per-region
  // arrays joined end to end. With no regions, the flat arrays come from an empty vector.
  std::vector<kcCrspPairWeighted> all;
  for (const auto& r : regions) {
    all.insert(all.end(), r.begin(), r.end());
    out.regions.append(py::cast(region(r)));
  }
  kc_PyRegion flat = region(all);
  out.imagePoints = flat.imagePoints;
  out.platePoints = flat.platePoints;
  out.weights = flat.weights;
  // Symbols keep the order in which the extraction reported them.
  for (const auto& s : symbols) out.symbols.append(py::cast(symbol(s)));
  return out;
}

// The defaults described here must agree with the py::arg defaults in kfDefineChecker and with the
// record's own defaults for origin and tile.
const char* kCheckerDoc = R"(Checkerboard vertices, to sub-pixel precision, labelled with plate positions.

Finds the vertices where the tiles of a checkerboard meet and labels each with its position
on the plate. The board size is not asked for; the board may be cut by the image border and
seen in perspective. The vertices reported are those connected to the start vertex.

Arguments:
    image   2-D numpy array of dtype uint8 (height x width, grey). Any strides: a C-contiguous
            array or a slice whose rows are contiguous is read in place without a copy; other
            layouts are copied first. A colour array (height x width x 3 or 4, RGB or RGBA) is
            converted to grey with the luma weights 0.30, 0.59, 0.11 (OpenCV's images are BGR:
            convert them with cv2.cvtColor(img, cv2.COLOR_BGR2GRAY) first). Another dtype is a
            TypeError, another shape a ValueError.
    algorithm  'standard' (the own finder), 'exhaustive' (the exhaustive finder) or
            'multi-region' (the exhaustive finder per plate region; DataMatrix labels only).
    label   where plate (0, 0) lies and how labels are fixed:
            'none'     the vertex nearest the image centre; plate x along the board axis nearest
                       the image's x axis, plate y along the other
            'origin'   the vertex nearest `origin`
            'fiducial' a fiducial (two bars at a right angle) printed on the plate; labels are
                       absolute, the vertex at the fiducial has grid position (-2, -2)
            'datamatrix'        DataMatrix symbols on the plate state their grid position
            'datamatrix-pitch'  ... and the pitch, which replaces `pitch`
    origin  (x, y) image point in pixels for label='origin'; default (0, 0), the image's
            upper-left corner.
    tile    expected tile size in the image, pixels, a number or (w, h), >= 10; default 20. A
            hint for the finders (the standard one measures the tiles itself).
    pitch   tile size on the plate, in plate units (say mm), a number or (x, y), > 0; default 1.
            Plate points are grid steps times this.
    uneven_lighting  True: segment by local contrast, for shadows and vignetting (slower).
    precision  None keeps every vertex; a number T >= 0 (pixels) keeps only vertices with all
            four tile sides measured and an RMS distance from them of at most T.
    need_both_checkers  True (default): a vertex needs tiles of the segmented colour on both
            of its diagonals, i.e. lies inside the board. False also reports the board's outer
            ring, from two sides of one tile: needed for boards with a light margin.
    covers_fov  True: the board fills the whole image (read by the exhaustive finder).
    timeout  time limit of each attempt to read one DataMatrix symbol, seconds > 0; None: none.
    time_limit  time limit of the whole call, seconds > 0; kcalib.Expired when it runs out.
            None: no limit.

Returns a CheckerResult. Raises kcalib.FailedCorrespondence, FiducialNotFound,
DataMatrixNotFound, DataMatrixDecodeError, DataMatrixParseError or Expired (all kcalib.Error)
when extraction fails; kcalib.BadParam (also a ValueError) for values the library refuses,
with its message; ValueError or TypeError for other bad arguments.

Pixel convention: pixel (i, j) (column i, row j) covers [i, i+1) x [j, j+1), so its centre is
(i + 0.5, j + 0.5); y grows downwards. OpenCV puts pixel centres at integer coordinates:
subtract 0.5 from image_points before cv2.calibrateCamera:

    r = kcalib.checker(grey, pitch=25.0)               # 25 mm tiles
    obj = np.hstack([r.plate_points, np.zeros((len(r.plate_points), 1))]).astype(np.float32)
    img = (r.image_points - 0.5).astype(np.float32)    # kcalib -> OpenCV pixel centres
    rms, K, dist, rvecs, tvecs = cv2.calibrateCamera([obj], [img], grey.shape[::-1], None, None)

The interpreter lock is released while the library runs: calls from several threads run
at the same time. Do not change the array while a call reads it.)";

// The names listed here must match the def_readonly attribute names registered for CheckerResult.
const char* kCheckerResultDoc =
    R"(What kcalib.checker found. Arrays are numpy arrays; N is the number of vertices.

    image_points   N x 2 float64: vertex positions in image pixels (pixel (i, j) covers
                   [i, i+1) x [j, j+1): subtract 0.5 for OpenCV's convention)
    plate_points   N x 2 float64: their plate positions, grid steps times the pitch
    weights        N float64: 1 from the standard finder, the exhaustive finder's confidence
    regions        list of Region (image_points, plate_points, weights) per plate region: one
                   unless algorithm='multi-region'; the arrays above are them concatenated
    symbols        list of Symbol: the DataMatrix symbols used for labelling (empty for the
                   other label modes)
Within a region the standard finder orders the vertices by plate row, then column.)";

// The corner order described here must match the order in which symbol() fills corners.
const char* kSymbolDoc = R"(A DataMatrix symbol used for labelling.

    text       the decoded payload, e.g. '12,7 V1 P2.5 MM'
    position   (2,) grid position it states, or None
    pitch      (2,) pitch it states (plate units per tile), or None
    unit       'MM', 'IN' or 'MIL', or None
    corners    4 x 2 outline in image pixels: the corner where the finder edges meet, the end
               of its x edge, the opposite corner, the end of its y edge)";

}  // namespace

// Region and Symbol are registered here because checker converts kc_PyRegion and kc_PySymbol with
// py::cast at call time, and that conversion needs their bound types.
void kfDefineChecker(py::module_& m) {
  // No constructor is bound, so Python code cannot create these objects; they are made only as
  // results of checker.
  py::class_<kc_PyRegion>(m, "Region",
                          "The vertices of one plate region: image_points, plate_points, weights.")
      .def_readonly("image_points", &kc_PyRegion::imagePoints)
      .def_readonly("plate_points", &kc_PyRegion::platePoints)
      .def_readonly("weights", &kc_PyRegion::weights)
      .def("__len__", [](const kc_PyRegion& r) { return r.imagePoints.shape(0); })
      .def("__repr__", [](const kc_PyRegion& r) {
        // Both len() and repr count vertices as the rows of image_points.
        return "<kcalib.Region: " + std::to_string(r.imagePoints.shape(0)) + " vertices>";
      });

  py::class_<kc_PySymbol>(m, "Symbol", kSymbolDoc)
      .def_readonly("text", &kc_PySymbol::text)
      .def_readonly("position", &kc_PySymbol::position)
      .def_readonly("pitch", &kc_PySymbol::pitch)
      .def_readonly("unit", &kc_PySymbol::unit)
      .def_readonly("corners", &kc_PySymbol::corners)
      .def("__repr__", [](const kc_PySymbol& s) { return "<kcalib.Symbol '" + s.text + "'>"; });

  py::class_<kc_PyCheckerResult>(m, "CheckerResult", kCheckerResultDoc)
      .def_readonly("image_points", &kc_PyCheckerResult::imagePoints)
      .def_readonly("plate_points", &kc_PyCheckerResult::platePoints)
      .def_readonly("weights", &kc_PyCheckerResult::weights)
      .def_readonly("regions", &kc_PyCheckerResult::regions)
      .def_readonly("symbols", &kc_PyCheckerResult::symbols)
      .def("__len__", [](const kc_PyCheckerResult& r) { return r.imagePoints.shape(0); })
      .def("__repr__", [](const kc_PyCheckerResult& r) {
        // The region and symbol counts are the lengths of the two Python lists.
        return "<kcalib.CheckerResult: " + std::to_string(r.imagePoints.shape(0)) + " vertices in " +
               std::to_string(r.regions.size()) + " region(s), " + std::to_string(r.symbols.size()) +
               " symbol(s)>";
      });

  // py::kw_only makes every argument after image keyword-only. A default of None reaches checker
  // as an empty std::optional or a None py::object, and checker treats both as not given.
  m.def("checker", &checker, kCheckerDoc, py::arg("image"), py::kw_only(), py::arg("algorithm") = "standard",
        py::arg("label") = "none", py::arg("origin") = py::none(), py::arg("tile") = py::none(),
        py::arg("pitch") = 1.0, py::arg("uneven_lighting") = false, py::arg("precision") = py::none(),
        py::arg("need_both_checkers") = true, py::arg("covers_fov") = false, py::arg("timeout") = py::none(),
        py::arg("time_limit") = py::none());
}
