// kcalib.grid: grid calibration from an image of a dot plate.
#include <cmath>
#include <numbers>
#include <optional>

#include "kcalib/calib.h"
#include "python/module.h"
#include "toolkit/std/xformpoly.h"

namespace {

// A calibration transform (image -> client), shared with the result that produced it.
struct kc_PyTransform {
  // polyOf tests the dynamic type behind this handle; every polynomial-only property of Transform
  // returns None when that cast fails.
  kcPtrHandle<kc2XformBase> xform;
  // Reported as it stands by the type property and by __repr__; the order property reads the
  // transform itself, not this text.
  std::string type;  // "linear", "poly3" or "poly5"
};

// Packs an affine map as the 2 x 3 array [[a, b, tx], [c, d, ty]]: row i holds matrix row i
// followed by translation component i, so that plate = M @ p + t.
py::array_t<double> affineArray(const kcXform<2>& x) {
  py::array_t<double> a({py::ssize_t(2), py::ssize_t(3)});
  auto r = a.mutable_unchecked<2>();
  for (int i = 0; i < 2; ++i) {
    r(i, 0) = x.matrix().element(i, 0);
    r(i, 1) = x.matrix().element(i, 1);
    r(i, 2) = i == 0 ? x.trans().x() : x.trans().y();
  }
  return a;
}

// Gives null for a linear transform; the Transform properties use this to choose between the
// affine view and the polynomial view (input, output, terms, coefficients).
const kc2XformPoly* polyOf(const kc_PyTransform& t) {
  return dynamic_cast<const kc2XformPoly*>(t.xform.get());
}

// Maps an N x 2 array (or one point) through f; the result has the argument's shape.
py::array_t<double> mapPoints(const py::handle& points,
                              const std::function<kcVector<2>(const kcVector<2>&)>& f) {
  // kfPointsFromArray sets this when the argument is 1-D, i.e. a single point of 2; the 1 x 2
  // output is then reshaped to (2,).
  bool single = false;
  std::vector<kcVector<2>> p = kfPointsFromArray(points, "points", single);
  // Each point is replaced in place, so the output keeps the input's row count and order.
  for (kcVector<2>& q : p) q = f(q);
  py::array_t<double> a = kfPointArray(p);
  if (single) a = a.reshape({py::ssize_t(2)});
  return a;
}

// Everything a calibration produced, as numpy arrays and plain values.
struct kc_PyGridResult {
  py::array_t<double> imagePoints, platePoints, residuals;
  py::object grid;  // N x 2 int64, or None when the plate points are not on the pitch lattice
  kc_PyTransform transform, linear;
  int threshold = 0;
  std::string polarity;
  py::object marker;  // (2,) or None
  // rms is computed in convert from the residuals; mean and max are copied from the library's
  // record.
  double rms = 0, mean = 0, max = 0;
  py::array_t<std::uint8_t> edgeImage, segmentedImage;
};

// How far a plate point may lie from its lattice node, in pitches, and still count as on it.
// The points are sums of the library's residuals and its transform, exact to a few ulps of
// the node; a larger gap means the labels below would be wrong, and are not given.
constexpr double kNodeTolerance = 1e-6;

// A plain 2-D rotation by a radians; rotate(p, -a) undoes rotate(p, a), which is how onLattice and
// convert go from the turned plate frame back to the lattice frame.
kcVector<2> rotate(const kcVector<2>& p, double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {c * p.x() - s * p.y(), s * p.x() + c * p.y()};
}

// True when every point, turned back by angle, lies within kNodeTolerance pitches of a node on
// both axes; an empty list passes. Example: with px = 2, x = 4.0000001 gives 2.00000005, which is
// 5e-8 from node 2 and is accepted.
bool onLattice(const std::vector<kcVector<2>>& plates, double angle, double px, double py) {
  for (const kcVector<2>& p : plates) {
    const kcVector<2> q = rotate(p, -angle);
    if (std::fabs(q.x() / px - std::round(q.x() / px)) > kNodeTolerance ||
        std::fabs(q.y() / py - std::round(q.y() / py)) > kNodeTolerance)
      return false;
  }
  return true;
}

// With ignore_grid_angle the library turns the client frame by the grid's angle, so the
// plate points are the lattice nodes (i px, j py) turned by an angle within 45 degrees of
// zero. The point nearest the origin dot fixes that angle up to which node of its distance
// it is; the first node that puts every point on the lattice gives it.
std::optional<double> removedGridAngle(const std::vector<kcVector<2>>& plates, double px, double py) {
  // Finds the point nearest the origin, skipping the origin dot itself (anything within a
  // millionth of the smaller pitch); on a tie the first point found is kept.
  const kcVector<2>* nearest = nullptr;
  for (const kcVector<2>& p : plates)
    if (p.length() > kNodeTolerance * std::min(px, py) && (!nearest || p.length() < nearest->length()))
      nearest = &p;
  // All points are at the origin, or there are none, so no angle can be read and zero is taken;
  // convert's own onLattice check still decides whether labels are given.
  if (!nearest) return 0.0;
  const double r = nearest->length();
  // Nodes at distance r lie within r / min(px, py) steps of the origin on each axis, and one extra
  // step covers rounding. Example: r = 2.9 with pitches 1 and 2 gives reach ceil(2.9) + 1 = 4.
  const int reach = static_cast<int>(std::ceil(r / std::min(px, py))) + 1;
  for (int j = -reach; j <= reach; ++j)
    for (int i = -reach; i <= reach; ++i) {
      const kcVector<2> node(i * px, j * py);
      // Under a pure rotation, only a node as far from the origin as the nearest point (to within
      // a relative kNodeTolerance) can be that point's image.
      if (std::fabs(node.length() - r) > kNodeTolerance * r) continue;
      // The turn that takes this node onto the nearest point, folded into [-pi, pi]. Example:
      // nearest point (0, 1) with unit pitch: node (1, 0) gives pi/2 and is rejected below; node
      // (0, 1) gives 0.
      const double a = std::remainder(std::atan2(nearest->y(), nearest->x()) - std::atan2(node.y(), node.x()),
                                      2 * std::numbers::pi);
      // Accepts a turn only within 45 degrees, with slack for rounding at exactly pi/4, and only
      // if it puts every point on the lattice; the scan order (j, then i, each from -reach) picks
      // the first such turn.
      if (std::fabs(a) <= std::numbers::pi / 4 + 1e-9 && onLattice(plates, a, px, py)) return a;
    }
  // No node fits, so convert reports grid as None.
  return std::nullopt;
}

// The results record as Python values. The record keeps each dot's image point and its
// residual (plate - T(image)); the plate point is therefore residual + T(image), and its
// grid position that point over the pitch in the frame before any grid-angle removal.
kc_PyGridResult convert(const kcGridCalibResults& r, const std::string& type) {
  kc_PyGridResult out;
  const std::vector<kcVector<2>> image = r.imagePoints(), residual = r.residuals(true);
  // The two lists are paired by index, and only the shorter length is used for plate points and
  // grid labels; imagePoints and residuals are still returned whole.
  const std::size_t n = std::min(image.size(), residual.size());
  const double px = r.params().gridPitchX(), py = r.params().gridPitchY();
  std::vector<kcVector<2>> plate(n);
  // Rebuilds each plate point from the residual's definition, plate - T(image).
  for (std::size_t k = 0; k < n; ++k) plate[k] = residual[k] + r.transform()->mapPoint(image[k]);

  // Without ignore_grid_angle the plate frame is the lattice frame, so zero is tried directly;
  // with it, the turn must first be recovered and may not exist.
  const std::optional<double> angle =
      r.params().ignoreGridAngle() ? removedGridAngle(plate, px, py) : std::optional<double>(0.0);
  // Checked again even for angle zero, so labels are given only when every point lies within
  // kNodeTolerance of a node.
  if (angle && onLattice(plate, *angle, px, py)) {
    py::array_t<std::int64_t> grid({static_cast<py::ssize_t>(n), py::ssize_t(2)});
    auto g = grid.mutable_unchecked<2>();
    for (std::size_t k = 0; k < n; ++k) {
      const kcVector<2> q = rotate(plate[k], -*angle);
      // onLattice has just shown that each quotient is within 1e-6 of an integer, so rounding
      // yields exactly that node index.
      g(k, 0) = std::llround(q.x() / px);
      g(k, 1) = std::llround(q.y() / py);
      // The node itself, exact, where the sum above carries rounding.
      plate[k] = rotate(kcVector<2>(double(g(k, 0)) * px, double(g(k, 1)) * py), *angle);
    }
    out.grid = grid;
  } else {
    out.grid = py::none();
  }

  out.imagePoints = kfPointArray(image);
  out.platePoints = kfPointArray(plate);
  out.residuals = kfPointArray(residual);
  out.transform = {r.transform(), type};
  // A second transform built from the record's clientFromImage, always labelled 'linear' whatever
  // type was fitted.
  out.linear = {kcPtrHandle<kc2XformBase>(new kc2XformLinear(r.clientFromImage())), "linear"};
  out.threshold = r.threshold();
  // Any polarity other than inverted is reported as 'normal', including values that are neither.
  out.polarity = r.polarity() == kcCalibDefs::ePolarityInverted ? "inverted" : "normal";
  // A single point, reshaped from 1 x 2 to (2,), as the docstring promises.
  out.marker = r.isMarkerFound() ? py::object(kfPointArray({r.markerPoint()}).reshape({py::ssize_t(2)}))
                                 : py::object(py::none());
  double sq = 0;
  for (const kcVector<2>& v : residual) sq += v.x() * v.x() + v.y() * v.y();
  // Root mean square of the residual lengths; an empty list gives 0 rather than a division by
  // zero. Example: residuals (3, 4) and (0, 0) give sqrt(25 / 2), about 3.54.
  out.rms = residual.empty() ? 0.0 : std::sqrt(sq / double(residual.size()));
  out.mean = r.averageResidual();
  out.max = r.maximumResidual();
  // kfImageArray turns an unbound library image into a 0 x 0 array, so these fields are always
  // arrays, never None.
  out.edgeImage = kfImageArray(r.edgeImage());
  out.segmentedImage = kfImageArray(r.segmentedImage());
  return out;
}

kc_PyGridResult grid(const py::object& imageArg, const py::object& pitchArg, const std::string& type,
                     const std::string& polarity, bool rightHanded, bool ignoreGridAngle,
                     const py::object& ratiosArg) {
  // The three tables run in parallel: kfChoiceArg returns the index of the chosen string, and that
  // index selects the library enum and, for type, the text stored in the result.
  static const std::vector<std::string> types{"linear", "poly3", "poly5"};
  static const kcCalibDefs::CalibType typeValues[] = {
      kcCalibDefs::eGridLinear, kcCalibDefs::eGridPolynomialOrder3, kcCalibDefs::eGridPolynomialOrder5};
  static const kcCalibDefs::Polarity polarityValues[] = {
      kcCalibDefs::ePolarityAuto, kcCalibDefs::ePolarityNormal, kcCalibDefs::ePolarityInverted};
  // Checks dtype and shape and keeps either a view into the caller's array or a grey copy; bad
  // arguments therefore raise before the library runs.
  const kc_PyImage image(imageArg);
  // A single number gives the same pitch on both axes.
  const kcVector<2> pitch = kfPairArg(pitchArg, "pitch");
  const kcVector<2> ratios = kfPairArg(ratiosArg, "ratios");
  const int t = kfChoiceArg(type, "type", types);
  const int p = kfChoiceArg(polarity, "polarity", {"auto", "normal", "inverted"});
  // The parameter record takes these as preconditions (a violation is an assertion, a
  // programming error), so they are refused here as argument errors.
  if (!(std::isfinite(pitch.x()) && std::isfinite(pitch.y()) && pitch.x() > 0 && pitch.y() > 0))
    throw py::value_error("pitch must be finite and > 0, not (" + std::to_string(pitch.x()) + ", " +
                          std::to_string(pitch.y()) + ")");
  // Written as a negated conjunction, so NaN in either ratio fails. Example: (0.5, 0.86) passes;
  // (0.9, 0.5) is refused.
  if (!(ratios.x() > 0 && ratios.x() < ratios.y() && ratios.y() < 1))
    throw py::value_error("ratios must be (min, max) with 0 < min < max < 1, not (" +
                          std::to_string(ratios.x()) + ", " + std::to_string(ratios.y()) + ")");

  // The library takes left-handedness, the inverse of right_handed, so the default
  // right_handed=False gives a plate whose y grows down like image y.
  kcGridCalibParams params(pitch.x(), pitch.y(), /*isLeftHanded=*/!rightHanded, typeValues[t],
                           polarityValues[p], ratios.x(), ratios.y());
  // convert reads this flag back from the results' params() to decide whether to recover the grid
  // angle.
  params.ignoreGridAngle(ignoreGridAngle);
  kcGridCalibResults results;
  // The lambda touches only the C++ objects built above; image keeps the caller's array
  // referenced, so a view into its pixels stays valid until return.
  kfCallReleased([&] { kfCalibrationRun(image.image(), params, results, nullptr, 0); });
  // types[t] labels the fitted transform; conversion builds Python objects, so it runs only after
  // the library call has returned.
  return convert(results, types[t]);
}

const char* kGridDoc = R"(Grid calibration from an image of a plate with a regular grid of dots.

Finds the dots (dark on light or light on dark), gives each its grid position, and fits the
transform from image pixels to plate units: linear (affine), or a polynomial of order 3 or 5
that also takes in lens distortion. The grid need not fill the image and its size is not
asked for; its axes must lie within about 35 degrees of the image axes. An optional marker
(two crossing bars in a grid cell) is reported where found.

Arguments:
    image   2-D numpy array of dtype uint8 (height x width, grey). Any strides: a C-contiguous
            array or a slice whose rows are contiguous is read in place without a copy; other
            layouts are copied first. A colour array (height x width x 3 or 4, RGB or RGBA) is
            converted to grey with the luma weights 0.30, 0.59, 0.11 (OpenCV's images are BGR:
            convert them with cv2.cvtColor(img, cv2.COLOR_BGR2GRAY) first). Another dtype is a
            TypeError, another shape a ValueError.
    pitch   distance between neighbouring dot centres on the plate, in plate units (say mm):
            one number for both axes or (x, y); > 0. The plate points are in this unit.
    type    'linear', 'poly3' or 'poly5': the transform to fit.
    polarity  'auto' (light dots first, then dark ones), 'normal' (light dots on a dark plate)
            or 'inverted' (dark dots on a light plate).
    right_handed  False (default): plate y grows down the image, like image y. True: plate y
            grows up the image.
    ignore_grid_angle  True turns the plate frame so that the grid's axes become the plate axes
            (the grid's rotation in the image is taken out of the transform and residuals).
    ratios  (min, max): the accepted dot area over the area of its bounding box, 0 < min < max
            < 1; a round dot has 0.785. Widen for strong perspective.

Returns a GridResult. Raises kcalib.TooFewDotsFound, GridAngleTooLarge, BadCorrespondence or
InvalidMap (all kcalib.Error) when calibration fails; ValueError or TypeError for bad
arguments.

Pixel convention: pixel (i, j) (column i, row j) covers [i, i+1) x [j, j+1), so its centre is
(i + 0.5, j + 0.5); y grows downwards. OpenCV puts pixel centres at integer coordinates:
subtract 0.5 from image points before handing them to OpenCV, e.g. for one view of a camera
calibration:

    r = kcalib.grid(grey, 1.5)                         # dots 1.5 mm apart
    obj = np.hstack([r.plate_points, np.zeros((len(r), 1))]).astype(np.float32)
    img = (r.image_points - 0.5).astype(np.float32)    # kcalib -> OpenCV pixel centres
    rms, K, dist, rvecs, tvecs = cv2.calibrateCamera([obj], [img], grey.shape[::-1], None, None)

The interpreter lock is released while the library runs: calls from several threads run
at the same time. Do not change the array while a call reads it.)";

const char* kGridResultDoc = R"(What kcalib.grid found. Arrays are numpy arrays; N is the number of dots.

    image_points    N x 2 float64: dot centres in image pixels (pixel (i, j) covers
                    [i, i+1) x [j, j+1): subtract 0.5 for OpenCV's convention)
    plate_points    N x 2 float64: each dot's position on the plate, in pitch units; (0, 0)
                    is the dot nearest the middle of the dots found
    grid            N x 2 int64: each dot's grid position (column i, row j), so that
                    plate_points = grid * pitch (turned as a whole with ignore_grid_angle)
    residuals       N x 2 float64: plate_points minus transform(image_points), plate units
    transform       the fitted Transform, image pixels -> plate units
    linear          the least-squares affine Transform over all dots (= transform for 'linear')
    rms_residual, mean_residual, max_residual   residual lengths, plate units
    threshold       the grey level chosen between dots and plate (int)
    polarity        'normal' (light dots were segmented) or 'inverted' (dark dots)
    marker          the marker's position in image pixels (2,), or None when there is none
    edge_image, segmented_image   uint8 images the threshold and the dots were measured on)";

const char* kTransformDoc = R"(A fitted transform from image pixels to plate units.

    map(points) or transform(points)   N x 2 (or one point of 2) image points -> plate points
    inverse(points)                    plate points -> image points (for polynomials by Newton
                                       iteration from the linear approximation)
    type            'linear', 'poly3' or 'poly5'
    order           1, 3 or 5
    affine          linear: 2 x 3 [[a, b, tx], [c, d, ty]], plate = [[a, b], [c, d]] @ p + t;
                    None for polynomials
    input, output, terms, coefficients
                    polynomials: plate = output(P(input(p))), input and output 2 x 3 affine
                    maps as above, P(u, v) = (sum_k cx_k u^i v^j, sum_k cy_k u^i v^j) with
                    [i, j] = terms[k] and [cx, cy] = coefficients (2 x K); None for linear)";

}  // namespace

// Both classes are read-only from Python: each field is exposed through def_readonly or a computed
// property.
void kfDefineGrid(py::module_& m) {
  py::class_<kc_PyTransform>(m, "Transform", kTransformDoc)
      .def_readonly("type", &kc_PyTransform::type)
      .def_property_readonly("order",
                             [](const kc_PyTransform& t) { return polyOf(t) ? polyOf(t)->order() : 1; })
      .def_property_readonly("affine",
                             [](const kc_PyTransform& t) -> py::object {
                               // A polynomial has no single affine form; its affine parts are
                               // exposed as input and output instead.
                               if (polyOf(t)) return py::none();
                               return affineArray(t.xform->linearXform());
                             })
      .def_property_readonly("input",
                             [](const kc_PyTransform& t) -> py::object {
                               const kc2XformPoly* p = polyOf(t);
                               return p ? py::object(affineArray(p->inputXform())) : py::object(py::none());
                             })
      .def_property_readonly("output",
                             [](const kc_PyTransform& t) -> py::object {
                               const kc2XformPoly* p = polyOf(t);
                               return p ? py::object(affineArray(p->outputXform())) : py::object(py::none());
                             })
      .def_property_readonly("terms",
                             [](const kc_PyTransform& t) -> py::object {
                               const kc2XformPoly* p = polyOf(t);
                               if (!p) return py::none();
                               // The loop below writes (order + 1)(order + 2) / 2 rows, which must
                               // equal numTerms; for order 3 that is ten rows: (0,0), (1,0),
                               // (0,1), (2,0), (1,1), (0,2), then the four of degree 3.
                               const int n = kc2DPolynomialMap::numTerms(p->order());
                               py::array_t<std::int64_t> a({py::ssize_t(n), py::ssize_t(2)});
                               auto r = a.mutable_unchecked<2>();
                               // The coefficients' order: by degree, then by falling power of u.
                               for (int d = 0, k = 0; d <= p->order(); ++d)
                                 for (int j = 0; j <= d; ++j, ++k) {
                                   r(k, 0) = d - j;
                                   r(k, 1) = j;
                                 }
                               return a;
                             })
      .def_property_readonly("coefficients",
                             [](const kc_PyTransform& t) -> py::object {
                               const kc2XformPoly* p = polyOf(t);
                               if (!p) return py::none();
                               const std::vector<double>& cx = p->xMap().coefficients();
                               const std::vector<double>& cy = p->yMap().coefficients();
                               // The column count comes from the x map, and the y map is read at
                               // the same indices; column k pairs with row k of terms.
                               py::array_t<double> a({py::ssize_t(2), static_cast<py::ssize_t>(cx.size())});
                               auto r = a.mutable_unchecked<2>();
                               for (std::size_t k = 0; k < cx.size(); ++k) {
                                 r(0, k) = cx[k];
                                 r(1, k) = cy[k];
                               }
                               return a;
                             })
      .def(
          "map",
          [](const kc_PyTransform& t, const py::object& points) {
            // t is captured by reference, which holds because the lambda is used only within this
            // call.
            return mapPoints(points, [&](const kcVector<2>& p) { return t.xform->mapPoint(p); });
          },
          py::arg("points"), "Image points (N x 2, pixels) -> plate points (N x 2, plate units).")
      .def(
          "__call__",
          [](const kc_PyTransform& t, const py::object& points) {
            return mapPoints(points, [&](const kcVector<2>& p) { return t.xform->mapPoint(p); });
          },
          py::arg("points"), "The same as map(points).")
      .def(
          "inverse",
          [](const kc_PyTransform& t, const py::object& points) {
            // The inverse is built once per call and then applied to each point, rather than
            // rebuilt for every point.
            const kcPtrHandle<kc2XformBase> inv = t.xform->inverseBase();
            return mapPoints(points, [&](const kcVector<2>& p) { return inv->mapPoint(p); });
          },
          py::arg("points"), "Plate points (N x 2, plate units) -> image points (N x 2, pixels).")
      .def("__repr__", [](const kc_PyTransform& t) { return "<kcalib.Transform " + t.type + ">"; });

  py::class_<kc_PyGridResult>(m, "GridResult", kGridResultDoc)
      .def_readonly("image_points", &kc_PyGridResult::imagePoints)
      .def_readonly("plate_points", &kc_PyGridResult::platePoints)
      .def_readonly("grid", &kc_PyGridResult::grid)
      .def_readonly("residuals", &kc_PyGridResult::residuals)
      .def_readonly("transform", &kc_PyGridResult::transform)
      .def_readonly("linear", &kc_PyGridResult::linear)
      .def_readonly("threshold", &kc_PyGridResult::threshold)
      .def_readonly("polarity", &kc_PyGridResult::polarity)
      .def_readonly("marker", &kc_PyGridResult::marker)
      .def_readonly("rms_residual", &kc_PyGridResult::rms)
      .def_readonly("mean_residual", &kc_PyGridResult::mean)
      .def_readonly("max_residual", &kc_PyGridResult::max)
      .def_readonly("edge_image", &kc_PyGridResult::edgeImage)
      .def_readonly("segmented_image", &kc_PyGridResult::segmentedImage)
      .def("__len__", [](const kc_PyGridResult& r) { return r.imagePoints.shape(0); })
      .def("__repr__", [](const kc_PyGridResult& r) {
        // 160 bytes hold the fixed text, the count, the type name (at most 'linear') and a %.3g
        // number; snprintf truncates rather than overrunning.
        char s[160];
        std::snprintf(s, sizeof s, "<kcalib.GridResult: %zd dots, %s, max residual %.3g>",
                      static_cast<Py_ssize_t>(r.imagePoints.shape(0)), r.transform.type.c_str(), r.max);
        return std::string(s);
      });

  // image and pitch may be given by position; the rest are keyword-only. The default ratios (0.5,
  // 0.86) pass grid's 0 < min < max < 1 check.
  m.def("grid", &grid, kGridDoc, py::arg("image"), py::arg("pitch"), py::kw_only(),
        py::arg("type") = "linear", py::arg("polarity") = "auto", py::arg("right_handed") = false,
        py::arg("ignore_grid_angle") = false, py::arg("ratios") = py::make_tuple(0.5, 0.86));
}
