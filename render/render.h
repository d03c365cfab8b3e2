// The plate renderer: synthetic images of calibration plates with exact ground truth, for
// tests, benchmarks and `kcalib render`.
//
// A plate lives in plate coordinates (plate units, say millimetres; x to the right, y down
// on an unrotated plate). A camera maps plate points to image points: first a plane
// projective transform (the pose), then optional radial distortion about the image
// centre. Image coordinates follow the pixel convention: pixel (i, j) covers
// [i, i + 1) x [j, j + 1), so a plate point P appears at camera.plateToImage(P) in that
// continuous frame and a dot centred on pixel (10, 20) has its truth at (10.5, 20.5).
//
// Each pixel is the area average of the plate over the pixel's footprint (box filter):
// pixels far from every shape boundary take the level at their centre; pixels near a
// boundary are integrated exactly along rows and piecewise across them, between the
// row positions where the covered length has a kink (corners, tangents, entries through the
// pixel's sides), so straight edges are exact whatever their angle and curved ones are
// accurate to well below 1e-3 of a pixel's area. The camera map is linearised across each
// boundary pixel: exact for affine poses, off by far less than 1e-3 pixel under
// perspective and distortion. Note that even an exact rendering has a small discrete
// centroid bias (a dot's grey centroid over pixel centres is off its truth by up to a few
// thousandths of a pixel for small dots); that is the centroid's, not the image's.
// Rendering then applies, in this order:
// illumination gradient and vignetting (multiplicative), Gaussian blur, Gaussian noise,
// clamping and rounding to 8 bits.
//
// Driving it: fill one options struct per plate kind (every field has a usable default),
// call kfRenderDotGrid or kfRenderChecker, and read the truth struct. Options that cannot
// be rendered throw kcBadArgument naming the field and its value.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/std/pair.h"
#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/vector.h"
#include "toolkit/std/xform.h"

// A plane projective transform, row-major 3x3 h:
//   x = (h0 X + h1 Y + h2) / w,  y = (h3 X + h4 Y + h5) / w,  w = h6 X + h7 Y + h8.
// A point is in front of the camera when its w is positive.
class kcRenderHomography {
 public:
  kcRenderHomography() = default;  // the identity
  explicit kcRenderHomography(const std::array<double, 9>& rowMajor) : h_(rowMajor) {}
  static kcRenderHomography fromAffine(const kcXform<2>& x);

  const std::array<double, 9>& elements() const { return h_; }
  double element(int r, int c) const { return h_[r * 3 + c]; }

  kcVector<2> mapPoint(const kcVector<2>& p) const;
  // The homogeneous w of p (positive: in front of the camera).
  double w(const kcVector<2>& p) const { return h_[6] * p.x() + h_[7] * p.y() + h_[8]; }
  // d(image)/d(plate) at p.
  kcMatrix<2> jacobian(const kcVector<2>& p) const;
  // kcMathError when singular or not finite.
  kcRenderHomography inverse() const;
  // (a * b).mapPoint(p) == a.mapPoint(b.mapPoint(p)).
  kcRenderHomography operator*(const kcRenderHomography& o) const;
  // h6 == h7 == 0: an affine map.
  bool isAffine() const { return h_[6] == 0.0 && h_[7] == 0.0; }

 private:
  std::array<double, 9> h_{1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// How the plate sits in front of the camera. The convenient parameters build the pose
// homography as: move the anchor to the origin, shear (X + shear * Y, Y), scale by
// (scale, scale * aspect) pixels per plate unit, rotate by rotationDeg (the plate's x axis
// turns towards the image's y axis, clockwise on screen), tilt the plate in 3-D about the
// image's x axis through the anchor by tiltXDeg and then about the image's y axis by
// tiltYDeg (right-handed, z pointing away from the camera: a positive tiltXDeg moves the
// plate's lower part away), project with the focal length (in pixels; the camera is
// `focal` away from the anchor; 0 = orthographic, where tilt only foreshortens) and put
// the anchor at the image point `centre`. Without tilt, one plate unit at the anchor
// spans `scale` pixels along the plate's x axis.
struct kcRenderPose {
  double scale = 4.0;
  double aspect = 1.0;
  double rotationDeg = 0.0;
  double shear = 0.0;
  double tiltXDeg = 0.0;
  double tiltYDeg = 0.0;
  double focal = 0.0;
  std::optional<kcVector<2>> anchor;  // plate point; default: the plate's centre
  std::optional<kcVector<2>> centre;  // image point; default: the image centre (w/2, h/2)
  // Given directly, it replaces all the parameters above (plate -> undistorted image).
  std::optional<kcRenderHomography> homography;
  // Radial distortion about the image centre c, applied after the homography:
  //   image = c + (u - c) (1 + k1 r^2 + k2 r^4),  r = |u - c| / R,
  // u the undistorted image point and R half the image diagonal (r = 1 at the corners).
  // It must not fold over inside the image (kcBadArgument).
  double k1 = 0.0;
  double k2 = 0.0;
  // A fisheye-like lens instead (k1 and k2 must then be 0): an equidistant projection
  // about the image centre c with this focal length in pixels (0 = none),
  //   image = c + (u - c) F atan(|u - c| / F) / |u - c|,
  // which shrinks the periphery ever more strongly; the whole image must lie within the
  // lens's field, F pi / 2 beyond half the image diagonal (kcBadArgument otherwise).
  double fisheye = 0.0;
};

// The full plate -> image map of one render: pose homography, then radial distortion.
class kcRenderCamera {
 public:
  kcRenderCamera() = default;
  // kcBadArgument for a singular homography or a distortion that folds over inside the
  // image.
  kcRenderCamera(const kcRenderHomography& h, double k1, double k2, int width, int height);
  // With an equidistant fisheye of focal length `fisheye` (px) in place of the radial terms.
  kcRenderCamera(const kcRenderHomography& h, double k1, double k2, int width, int height, double fisheye);

  const kcRenderHomography& homography() const { return h_; }
  double k1() const { return k1_; }
  double k2() const { return k2_; }
  double fisheye() const { return fisheye_; }
  bool isDistorted() const { return k1_ != 0.0 || k2_ != 0.0 || fisheye_ != 0.0; }
  kcVector<2> distortionCentre() const { return c_; }
  double distortionRadius() const { return R_; }

  // Undistorted -> distorted image point.
  kcVector<2> distort(const kcVector<2>& u) const;
  // Distorted -> undistorted image point; jac (optional) receives d(undistorted)/d(image).
  kcVector<2> undistort(const kcVector<2>& d, kcMatrix<2>* jac = nullptr) const;
  // Plate -> image.
  kcVector<2> plateToImage(const kcVector<2>& p) const { return distort(h_.mapPoint(p)); }
  // True when the plate point lies in front of the camera.
  bool isVisible(const kcVector<2>& p) const { return h_.w(p) > 0.0; }
  // Image -> plate. False when the image point looks past the plate's horizon (p and jac
  // are then not set). jac (optional) receives d(plate)/d(image).
  bool imageToPlate(const kcVector<2>& image, kcVector<2>& p, kcMatrix<2>* jac = nullptr) const;

 private:
  double undistortRadius(double rd) const;

  kcRenderHomography h_, hi_;
  double k1_ = 0.0, k2_ = 0.0;
  double fisheye_ = 0.0;
  kcVector<2> c_;
  double R_ = 1.0;
  double ruMax_ = 0.0;         // undistorted normalised radius of the farthest mapped point
  std::vector<double> table_;  // undistorted radius at evenly spaced distorted radii
  double tableStep_ = 0.0;
};

// Builds the pose homography (plate -> undistorted image) of `pose` for an image of the
// given size; defaultAnchor is used when pose.anchor is not set.
kcRenderHomography kfRenderPoseHomography(const kcRenderPose& pose, const kcVector<2>& defaultAnchor,
                                          int width, int height);

// Image degradations, applied in the order of the fields.
//   illumination: each clean pixel value is multiplied by
//     (1 + gradient.x (x - cx) / width + gradient.y (y - cy) / height) (1 - vignetting r^2)
//   with (x, y) the pixel centre, (cx, cy) the image centre and r the distance to it over
//   half the image diagonal; gradient (0.2, 0) makes the right border 20 % brighter than
//   the left one, vignetting 0.3 darkens the corners by 30 %.
//   blurSigma: separable Gaussian blur, sigma in pixels, kernel cut at 4 sigma, image
//   border replicated.
//   noiseSigma: additive Gaussian noise in grey levels. The generator is std::mt19937
//   seeded with `seed`; pixels take draws in row-major order, and each normal draw comes
//   from the Box-Muller transform of two raw 32-bit outputs a, b as
//   u1 = (a + 1) / 2^32, u2 = b / 2^32, giving sqrt(-2 ln u1) cos(2 pi u2) and then
//   sqrt(-2 ln u1) sin(2 pi u2) for the next pixel. Only raw outputs are used, so the noise
//   is the same with every standard library.
// Finally values are clamped to [0, 255] and rounded half up.
struct kcRenderDegrade {
  kcVector<2> gradient{0.0, 0.0};
  double vignetting = 0.0;
  double blurSigma = 0.0;
  double noiseSigma = 0.0;
  std::uint32_t seed = 1;
};

// Quality of the area integration.
struct kcRenderQuality {
  // Rows per smooth piece of a boundary pixel near a curved edge, as rows / 2 two-point
  // Gauss-Legendre pairs (the midpoint rule when odd); straight edges need one row.
  int rows = 8;
  // Not 0: the plain reference renderer instead, every pixel point-sampled on a
  // reference x reference grid with the exact camera map (slow; for tests).
  int reference = 0;
};

// A straight bar (filled rectangle) on the plate: centre, length along the direction
// angleDeg from the plate's x axis, width across it, in plate units.
struct kcRenderBar {
  kcVector<2> centre;
  double length = 0.0;
  double width = 0.0;
  double angleDeg = 0.0;
  double level = 0.0;  // grey level (used by overlays; the marker takes the dot level)
};

// A fiducial as two overlay bars (for kcCheckerOptions::overlays): bar A lies along
// angleDeg and passes through the junction, its middle offset x lengthA before it (0.1 to
// 0.5 keeps the junction near but not at A's middle); bar B points at A from the side,
// along angleDeg + angleBetweenDeg from the junction outwards, its nearer end `gap` from
// the junction (more than width / 2 keeps the two bars apart as separate blobs). The
// junction's image position is camera.plateToImage(junction).
struct kcFiducialLayout {
  kcVector<2> junction;
  double angleDeg = 0.0;
  double angleBetweenDeg = 90.0;
  double lengthA = 20.0;
  double lengthB = 12.0;
  double width = 2.0;
  double offset = 0.25;
  double gap = 3.0;
  double level = 0.0;
};
std::vector<kcRenderBar> kfFiducialBars(const kcFiducialLayout& f);

// Dot grid with an optional marker of two crossing bars. Dot (i, j) (i = plate column,
// j = plate row, (0, 0) the top-left dot of the unrotated plate) is centred at plate point
// (i pitchX, j pitchY). The marker sits at the centre of cell (mi, mj), the cell between
// dots (mi, mj) and (mi + 1, mj + 1), i.e. at ((mi + 0.5) pitchX, (mj + 0.5) pitchY).
// Dots that come closer to a marker bar than markerClearance are left out. The plate
// fills the whole image.
struct kcDotGridOptions {
  int width = 640;
  int height = 480;
  int rows = 9;
  int cols = 12;
  double pitchX = 10.0;
  double pitchY = 10.0;
  double diameter = 5.0;   // less than both pitches
  double dotLevel = 30.0;  // dots and marker (either polarity)
  double plateLevel = 220.0;
  bool marker = true;
  int markerCellX = -1;  // -1: the cell at (or just left of / above) the grid centre
  int markerCellY = -1;
  double markerLength = 0.0;      // 0: 6 x diameter
  double markerWidth = 0.0;       // 0: 0.5 x diameter
  double markerAngleDeg = 0.0;    // first bar's direction from the plate's x axis
  double markerCrossDeg = 90.0;   // angle from the first bar to the second
  double markerClearance = -1.0;  // < 0: half the gap between dots (dots beside a bar would
                                  // otherwise merge with it once blurred)
  double markerGap = -1.0;        // gap between the bars where they cross; < 0: markerWidth
  kcRenderPose pose;
  kcRenderDegrade degrade;
  kcRenderQuality quality;
};

// A fiducial printed into the checkerboard where the fiducial labelling looks for it: two
// light bars on a dark patch. In tile units (u along bar A, v along bar B) from the centre
// of the junction tile (col, row), which must be a light tile:
//
//        v=0 row blanked (dark) for u in [-2.5, 4.5], the column u=0 for v in [0.5, 4.5];
//        bar A on the row's axis, u in [-1.5, 3.5]; bar B on the column's axis, v in
//        [0.75, 3.5];
//        the light tile at (1, 1) then has a single diagonal neighbour, (2, 2), and the
//        vertex they share, (1.5, 1.5), is the start vertex, label (-2, -2).
//
// Every vertex's label is (u - 3.5, v - 3.5), the same in every pose; the vertex mirrored
// across bar A, (1.5, -1.5), is (-2, -5). Bar A runs along the plate's x axis turned by
// quarterTurns quarter turns towards its y axis; bar B along A turned by a further quarter
// turn the same way (mirrored: the other way). The patch and the ring of tiles around it
// must lie on the board (kcBadArgument).
struct kcCheckerFiducial {
  int col = -1;  // -1 (both): the light tile that puts the patch nearest the board's centre
  int row = -1;
  int quarterTurns = 0;
  bool mirrored = false;
  double width = 0.4;  // bar width in tiles, in (0, 0.6]
};

// DataMatrix symbols printed into a checkerboard, each centred on an inner vertex (index
// (i, j) as in kcVertexTruth) in the 2 x 2 tiles around it, which are cleared to one level
// (darkSquare). A symbol's text states the grid position of its vertex, and the labelling
// labels every other vertex along the symbol's own axes. In module units a symbol's x axis
// runs along its solid bottom bar, from the corner where the two bars meet, and its y axis
// up along its solid left bar; on the plate the upright symbol is turned by quarterTurns
// quarter turns from the plate's x axis towards its y axis (mirrored first: seen in a
// mirror, its x axis reversed). All symbols of a board share that placement, and every
// vertex's label (kcVertexTruth::label) is
//
//     label(i, j) = (originX, originY) + ((i, j) . ex, (i, j) . ey)
//
// with ex, ey the symbol's axes as plate steps: upright, ex = (1, 0) and ey = (0, -1), as
// the plate's y runs down. A vertex's plate position in the labelling's terms is its label
// times the pitch the labelling uses.
//
//     +---+---+---+---+      A square cleared to the light level, around the symbol's
//     |###|   |###|   |      vertex (the centre *): that vertex, the midpoints of the
//     +---*---*---+---+      square's sides and the two corners whose dark tile the square
//     |   |       |###|      took (*) are no checker junctions any more (a dark square
//     +---*   *   *---+      takes the other two corners); the truth marks them
//     |###|       |   |      junction = false.
//     +---+---*---*---+
//     |   |###|   |###|
//     +---+---+---+---+
struct kcCheckerSymbol {
  int i = 0;
  int j = 0;
  // The payload; unset: the vertex's label in the board's format (below).
  std::optional<std::string> text;
};

struct kcCheckerDataMatrix {
  std::vector<kcCheckerSymbol> symbols;
  long originX = 0;  // the label of inner vertex (0, 0)
  long originY = 0;
  int quarterTurns = 0;
  bool mirrored = false;
  // Empty: payloads state the position only ("12,7"); otherwise they also state this
  // pitch and unit ("12,7 V1 P2.5 MM"; the pitch may be "2.5,3", x then y).
  std::string pitch;
  std::string unit = "MM";
  // The square cleared to the dark level with light modules on it (the reader takes both
  // polarities). Blanking a read symbol to 0, as the labelling does before it looks for the
  // vertices, then leaves a plain dark square, and the light tiles around it stay whole
  // for the own finder, which segments light tiles. False: dark modules on a light square,
  // which merges with the four light tiles beside it (the own finder loses the vertices
  // around it).
  bool darkSquare = true;
  // Module size in plate units; 0: 2 tiles (the smaller tile side) over the symbol's width
  // plus height in modules (a square symbol one tile wide), so that its bounding box stays
  // inside the cleared square at every turn of the plate. At least 1 module of quiet zone
  // must remain (kcBadArgument).
  double module = 0.0;
};

// Checkerboard of rows x cols tiles. Plate origin at the board's outer top-left corner;
// tile (c, r) covers [c tileX, (c + 1) tileX) x [r tileY, (r + 1) tileY) and is dark when
// c + r is even and firstTileDark holds. Around the board lies a margin of the plate
// (light or dark) `margin` plate units wide (infinite: the plate fills the view), and
// beyond the plate (or beyond its horizon under strong tilt) the outside level. Overlay bars (e.g. a
// fiducial) are drawn on top, in order.
struct kcCheckerOptions {
  int width = 640;
  int height = 480;
  int rows = 7;
  int cols = 9;
  double tileX = 10.0;
  double tileY = 10.0;
  double darkLevel = 30.0;
  double lightLevel = 220.0;
  bool firstTileDark = true;
  double margin = std::numeric_limits<double>::infinity();
  bool marginDark = false;
  double outsideLevel = 0.0;
  std::vector<kcRenderBar> overlays;
  // A fiducial, drawn before the overlays.
  std::optional<kcCheckerFiducial> fiducial;
  // DataMatrix symbols, drawn before the fiducial and the overlays (not with a fiducial:
  // both would label the vertices).
  std::optional<kcCheckerDataMatrix> dataMatrix;
  kcRenderPose pose;
  kcRenderDegrade degrade;
  kcRenderQuality quality;
};

// Truth of one dot: grid index, plate and image position of its centre, and whether the
// whole dot (its outline after pose and distortion) lies in the image and in front of the
// camera.
struct kcDotTruth {
  int i = 0;
  int j = 0;
  kcVector<2> plate;
  kcVector<2> image;
  bool inside = false;
};

struct kcDotGridTruth {
  int width = 0;
  int height = 0;
  kcRenderCamera camera;
  int rows = 0;
  int cols = 0;
  double pitchX = 0.0;
  double pitchY = 0.0;
  double diameter = 0.0;
  // Every rendered dot, row by row (j, then i); dots left out for the marker are absent.
  std::vector<kcDotTruth> dots;
  bool hasMarker = false;
  int markerCellX = 0;
  int markerCellY = 0;
  kcVector<2> markerPlate;
  kcVector<2> markerImage;
  bool markerInside = false;            // both bars wholly in the image
  std::vector<kcRenderBar> markerBars;  // plate geometry of the two bars
};

// Truth of one inner vertex of a checkerboard: index (i, j) with (0, 0) the top-left inner
// vertex, at plate point ((i + 1) tileX, (j + 1) tileY); inside = the four tiles around it
// lie wholly in the image and in front of the camera.
struct kcVertexTruth {
  int i = 0;
  int j = 0;
  kcVector<2> plate;
  kcVector<2> image;
  bool inside = false;
  // With a fiducial or DataMatrix symbols: the plate label their labelling gives this
  // vertex.
  std::optional<kcPair<long>> label;
  // False where a DataMatrix symbol's cleared square leaves no checker junction (the four
  // tiles around the vertex no longer alternate).
  bool junction = true;
};

// Truth of one DataMatrix symbol: its vertex and that vertex's label, the payload, the
// corners of its outer module edges as the reader reports them (po where the solid bars
// meet, px the end of the x bar, py the end of the y bar, popp opposite po) in plate and
// image coordinates, its module size in plate units, and whether the symbol with a quiet
// zone of one module lies wholly in the image and in front of the camera.
struct kcSymbolTruth {
  int i = 0;
  int j = 0;
  kcPair<long> label;
  std::string text;
  int modulesX = 0;  // along the symbol's x axis
  int modulesY = 0;
  double module = 0.0;
  kcVector<2> platePo, platePx, platePy, platePopp;
  kcVector<2> po, px, py, popp;
  bool inside = false;
};

struct kcCheckerTruth {
  int width = 0;
  int height = 0;
  kcRenderCamera camera;
  int rows = 0;
  int cols = 0;
  double tileX = 0.0;
  double tileY = 0.0;
  // (rows - 1) x (cols - 1) vertices, row by row (j, then i).
  std::vector<kcVertexTruth> vertices;
  // With a fiducial: the junction (plate and image), whether both bars lie wholly in the
  // image, and the bars' plate geometry (A, then B).
  bool hasFiducial = false;
  kcVector<2> fiducialPlate;
  kcVector<2> fiducialImage;
  bool fiducialInside = false;
  std::vector<kcRenderBar> fiducialBars;
  // With DataMatrix symbols: one per symbol, in the order of the options.
  std::vector<kcSymbolTruth> symbols;
};

// Renders the plate. truth (optional) receives the ground truth; grey (optional) receives
// the image before clamping and rounding (after the degradations).
kcPelBuffer<unsigned char> kfRenderDotGrid(const kcDotGridOptions& o, kcDotGridTruth* truth = nullptr,
                                           kcPelBuffer<double>* grey = nullptr);
kcPelBuffer<unsigned char> kfRenderChecker(const kcCheckerOptions& o, kcCheckerTruth* truth = nullptr,
                                           kcPelBuffer<double>* grey = nullptr);

// Several checkerboards in one image, each with its own plate options and pose (their
// width, height and degradations are ignored; the image's are used) over a plain
// background; later boards cover earlier ones where their plates overlap. The plates are
// composited by their exact pixel coverage before the degradations, so every board's
// truth stays exact. truths (optional) receives one truth per board, in order.
struct kcMultiCheckerOptions {
  int width = 640;
  int height = 480;
  double backgroundLevel = 128.0;
  std::vector<kcCheckerOptions> boards;
  kcRenderDegrade degrade;
};
kcPelBuffer<unsigned char> kfRenderCheckers(const kcMultiCheckerOptions& o,
                                            std::vector<kcCheckerTruth>* truths = nullptr);

// Applies the degradations to a clean image in place (illumination, blur, noise, as the
// plate renders do), then clamps and rounds; grey (optional) receives the image before
// clamping and rounding.
kcPelBuffer<unsigned char> kfRenderDegradeImage(const kcPelBuffer<double>& clean, const kcRenderDegrade& d,
                                                kcPelBuffer<double>* grey = nullptr);

// The truth as one JSON object (layout in render_json.cpp).
std::string kfRenderTruthJson(const kcDotGridTruth& t);
std::string kfRenderTruthJson(const kcCheckerTruth& t);
