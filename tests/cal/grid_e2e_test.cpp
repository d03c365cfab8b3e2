// Grid calibration end to end on rendered dot plates, asserted against the renderer's
// exact truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "kcalib/calib.h"
#include "render/render.h"
#include "toolkit/diag/diag.h"

namespace {

// The fields are positional after the name: pitch, rotation, shear, tilt, blur, noise, lightDots,
// marker. So {"pitch20_light_rotm12", 20, -12, 0, 0, 1.0, 2, true} means blur 1.0, noise 2 and
// light dots.
struct GridCase {
  const char* name;
  double pitchPx;  // dot pitch in pixels
  double rotationDeg;
  double shear = 0.0;
  double tiltDeg = 0.0;  // perspective (about the image x axis)
  double blur = 0.0;
  double noise = 0.0;
  bool lightDots = false;  // light dots on a dark plate
  bool marker = true;
  int width = 800, height = 600;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

struct Outcome {
  kcDotGridTruth truth;
  kcGridCalibResults results;
  double pitchPx = 0;
};

// The plate pitch is 10 plate units and the dot diameter is 5, so pose.scale = pitchPx / 10 turns
// plate units into pixels.
kcDotGridOptions options(const GridCase& c) {
  kcDotGridOptions o;
  o.width = c.width;
  o.height = c.height;
  o.pitchX = o.pitchY = 10.0;
  o.diameter = 5.0;
  // Enough dots to overfill the view whatever the rotation.
  const int n = static_cast<int>(std::ceil(1.5 * std::max(c.width, c.height) / c.pitchPx)) | 1;
  o.cols = o.rows = std::max(n, 5);
  o.pose.scale = c.pitchPx / 10.0;
  o.pose.rotationDeg = c.rotationDeg;
  o.pose.shear = c.shear;
  // A focal length is set only for tilted cases, at twice the image width: 1600 for 800 px.
  if (c.tiltDeg != 0.0) {
    o.pose.tiltXDeg = c.tiltDeg;
    o.pose.focal = 2.0 * c.width;
  }
  o.degrade.blurSigma = c.blur;
  o.degrade.noiseSigma = c.noise;
  // A fixed seed makes the noise repeat from run to run, so the tolerances stay stable.
  o.degrade.seed = 7;
  if (c.lightDots) {
    o.dotLevel = 210;
    o.plateLevel = 40;
  }
  o.marker = c.marker;
  return o;
}

// The renderer fills truth with each dot's grid index and exact image position, and the marker's
// image position.
Outcome calibrate(const GridCase& c, kcCalibDefs::CalibType type = kcCalibDefs::eGridLinear) {
  Outcome out;
  out.pitchPx = c.pitchPx;
  kcPelBuffer<unsigned char> img = kfRenderDotGrid(options(c), &out.truth);
  kcGridCalibParams p(10.0, 10.0, true, type, kcCalibDefs::ePolarityAuto, 0.5, 0.86);
  kfCalibrationRun(img, p, out.results, nullptr, 0);
  return out;
}

// The result point nearest to p, and its distance.
double nearest(const std::vector<kcVector<2>>& pts, const kcVector<2>& p) {
  // An empty point list gives 1e300, which fails every "< 0.5" check.
  double best = 1e300;
  for (const auto& q : pts) best = std::min(best, (q - p).length());
  return best;
}

}  // namespace

class GridEndToEnd : public testing::TestWithParam<GridCase> {};

TEST_P(GridEndToEnd, FindsEveryDotAccuratelyAndFitsThePlate) {
  const GridCase& c = GetParam();
  Outcome o = calibrate(c);
  const auto pts = o.results.imagePoints();
  const auto& t = o.truth;
  // The dot radius is a quarter of the pitch (diameter 5 on pitch 10), widened by shear. For pitch
  // 30 with shear 0.08: 7.5 x 1.08 = 8.1 px.
  const double radius = 0.25 * c.pitchPx * (1 + std::fabs(c.shear));
  // Every dot whose disc lies at least 5 px inside the image is found.
  int expected = 0, found = 0;
  for (const kcDotTruth& d : t.dots) {
    const kcVector<2>& q = d.image;
    // Dots outside the image, or whose centre lies within radius + 6 px of a border, are not
    // required. For pitch 40 clean that keeps centres with x between 16 and 784.
    if (!d.inside || q.x() < radius + 6 || q.y() < radius + 6 || q.x() > c.width - radius - 6 ||
        q.y() > c.height - radius - 6)
      continue;
    ++expected;
    if (nearest(pts, q) < 0.5)
      ++found;
    else
      ADD_FAILURE() << "dot " << d.i << "," << d.j << " at " << q.x() << "," << q.y() << " not found";
  }
  // Requiring more than 8 dots keeps found == expected from passing on a nearly empty view.
  EXPECT_GT(expected, 8);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(o.results.polarity(),
            c.lightDots ? kcCalibDefs::ePolarityNormal : kcCalibDefs::ePolarityInverted);

  // Position accuracy against truth.
  double sum = 0;
  int n = 0;
  // This is the reverse check: every result point must lie within 0.5 px of some true dot, so
  // spurious points fail here.
  for (const auto& q : pts) {
    double best = 1e300;
    for (const kcDotTruth& d : t.dots) best = std::min(best, (d.image - q).length());
    ASSERT_LT(best, 0.5) << "a result point with no dot";
    sum += best * best;
    ++n;
  }
  const double rms = std::sqrt(sum / n);
  // Stores the RMS in the test's XML output.
  RecordProperty("rms_px", std::to_string(rms));
  // Affine plates with noise up to 2 must reach 0.03 px RMS, and all affine plates 0.06 px. The
  // perspective case has no RMS bound.
  const bool affine = c.tiltDeg == 0.0;
  if (affine && c.noise <= 2.0) {
    EXPECT_LE(rms, 0.03);
  }
  if (affine) {
    EXPECT_LE(rms, 0.06);
  }

  // The fit maps the true image positions onto their plate positions, relative to the
  // origin dot (the one the fit maps to (0, 0)).
  const kcXform<2>& f = o.results.clientFromImage();
  kcVector<2> originImage;
  double bestOrigin = 1e300;
  // The origin is the result point that clientFromImage maps nearest to (0, 0).
  for (const auto& q : pts)
    if (f.mapPoint(q).length() < bestOrigin) {
      bestOrigin = f.mapPoint(q).length();
      originImage = q;
    }
  const kcDotTruth* origin = nullptr;
  // The last truth dot within 0.5 px wins. The ASSERT stops the test if none matches.
  for (const kcDotTruth& d : t.dots)
    if ((d.image - originImage).length() < 0.5) origin = &d;
  ASSERT_NE(origin, nullptr);
  if (affine) {
    double worst = 0;
    // Every truth dot is checked, inside the view or not, so the fit is also tested where it
    // extrapolates.
    for (const kcDotTruth& d : t.dots) {
      // Plate position is the grid offset from the origin dot times the 10-unit pitch.
      const kcVector<2> want((d.i - origin->i) * 10.0, (d.j - origin->j) * 10.0);
      worst = std::max(worst, (f.mapPoint(d.image) - want).length());
    }
    // The allowed error is 0.01 plate units, tripled when noise is above 2: pitch80_rot25_noisy
    // with noise 8 gets 0.03.
    EXPECT_LE(worst, 1e-3 * 10.0 * (c.noise > 2 ? 3 : 1));
  }

  // The marker sits at the centre of its cell.
  if (c.marker) {
    ASSERT_TRUE(o.results.isMarkerFound());
    // Under perspective the linear fit places the cell centre only approximately.
    EXPECT_LT((o.results.markerPointInImage() - t.markerImage).length(), affine ? 0.05 : 0.25 * c.pitchPx);
  } else {
    EXPECT_FALSE(o.results.isMarkerFound());
  }
}

// Test names come from the case names, so each must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Plates, GridEndToEnd,
                         testing::Values(GridCase{"pitch40_clean", 40, 0},
                                         GridCase{"pitch40_rot7_blur", 40, 7, 0, 0, 0.8, 2},
                                         GridCase{"pitch12_rot3", 12, 3, 0, 0, 0.5, 0},
                                         GridCase{"pitch20_light_rotm12", 20, -12, 0, 0, 1.0, 2, true},
                                         GridCase{"pitch80_rot25_noisy", 80, 25, 0, 0, 1.5, 8},
                                         GridCase{"pitch30_shear", 30, 15, 0.08, 0, 0.8, 2},
                                         GridCase{"pitch40_rotm28_light_blur", 40, -28, 0, 0, 1.2, 4, true},
                                         GridCase{"pitch25_no_marker", 25, 5, 0, 0, 0.7, 1, false, false},
                                         GridCase{"pitch35_perspective", 35, 4, 0, 12, 0.8, 2}),
                         [](const testing::TestParamInfo<GridCase>& i) { return std::string(i.param.name); });

TEST(GridCalibration, PolynomialFitsBeatLinearUnderDistortion) {
  GridCase c{"distorted", 30, 3, 0, 0, 0.6, 1};
  c.width = 1000;
  c.height = 800;
  kcDotGridOptions o = options(c);
  // k1 = 0.02 is radial distortion that a linear fit cannot follow.
  o.pose.k1 = 0.02;  // 2 % at the image corners
  kcDotGridTruth truth;
  kcPelBuffer<unsigned char> img = kfRenderDotGrid(o, &truth);
  double avg[3];
  int k = 0;
  for (auto type :
       {kcCalibDefs::eGridLinear, kcCalibDefs::eGridPolynomialOrder3, kcCalibDefs::eGridPolynomialOrder5}) {
    kcGridCalibParams p(10.0, 10.0, true, type, kcCalibDefs::ePolarityAuto, 0.5, 0.86);
    kcGridCalibResults r;
    kfCalibrationRun(img, p, r, nullptr, 0);
    EXPECT_EQ(r.isLinear(), type == kcCalibDefs::eGridLinear);
    EXPECT_EQ(r.transform()->isLinear(), type == kcCalibDefs::eGridLinear);
    avg[k++] = r.averageResidual();
  }
  // Order 3 must cut the average residual below 20 % of linear, and order 5 may be at most 1 %
  // worse than order 3.
  EXPECT_LT(avg[1], 0.2 * avg[0]);
  EXPECT_LE(avg[2], avg[1] * 1.01);
}

TEST(GridCalibration, ErrorPaths) {
  kcGridCalibParams ok(10.0, 10.0, true, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5, 0.86);
  kcGridCalibResults r;
  // Blank image: no edges, threshold 150, too few dots.
  kcPelBuffer<unsigned char> blank(320, 240);
  kfPelSet(blank, static_cast<unsigned char>(200));
  // The results are filled before the throw, so the threshold and the params copy can still be
  // read.
  EXPECT_THROW(kfCalibrationRun(blank, ok, r, nullptr, 0), kcCalibDefs::TooFewDotsFound);
  EXPECT_EQ(r.threshold(), 150);
  EXPECT_EQ(r.params().gridPitchX(), 10.0);  // the params copy stays after a failure
  // A grid turned by 45 degrees.
  GridCase turned{"turned", 30, 45, 0, 0, 0.5, 0, false, false};
  EXPECT_THROW(calibrate(turned), kcCalibDefs::GridAngleTooLarge);
  // One row of dots: the missing Y neighbour leaves the rotation test to fire.
  kcDotGridOptions row;
  row.rows = 1;
  row.cols = 9;
  row.marker = false;
  row.pose.scale = 6;
  kcPelBuffer<unsigned char> rowImg = kfRenderDotGrid(row);
  EXPECT_THROW(kfCalibrationRun(rowImg, ok, r, nullptr, 0), kcCalibDefs::GridAngleTooLarge);
  EXPECT_FALSE(r.imagePoints().empty());  // segmentation's dots stay in the results
  // An unbound image: refused before the parameters are looked at.
  kcGridCalibResults dirty;
  EXPECT_THROW(kfCalibrationRun(kcPelBuffer<unsigned char>(), ok, dirty, nullptr, 0), kcPel::UnboundWindow);
}

TEST(GridCalibration, InvalidParametersWithTheirMessages) {
  kcPelBuffer<unsigned char> img(64, 64);
  kfPelSet(img, static_cast<unsigned char>(0));
  kcGridCalibParams base(10.0, 10.0, true, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5, 0.86);
  const std::string ratioMsg =
      "DotAreaToBoundingBoxAreaRatios can not be <= 0 or >= 1 or min ratio > max ratio";
  const std::string typeMsg =
      "Invalid Calibration Type: must be eGridLinear, eGridPolynomialOrder3 or eGridPolynomialOrder5";
  // The records refuse bad values themselves, so bad ones arrive through an archive.
  auto withFields = [&](double px, double lo, double hi, std::uint32_t type) {
    kcArchive out;
    kcGridCalibParams p = base;
    out || static_cast<kcPersistent&>(p);
    std::vector<std::uint8_t> b = out.bytes();
    auto put = [&](std::size_t at, double v) { std::memcpy(b.data() + at, &v, 8); };
    put(2, px);
    std::memcpy(b.data() + 19, &type, 4);
    put(28, lo);
    put(36, hi);
    kcArchive in(b);
    in || static_cast<kcPersistent&>(p);
    return p;
  };
  struct Case {
    kcGridCalibParams p;
    std::string message;
  } cases[] = {
      {withFields(-1, 0.9, 0.5, 1), ratioMsg},  // the ratio test comes first
      {withFields(10, 0.0, 0.5, 1), ratioMsg},
      {withFields(10, 0.5, 1.0, 1), ratioMsg},
      {withFields(10, std::nan(""), 0.5, 1), ratioMsg},
      {withFields(0, 0.5, 0.8, 1), "Grid pitch must be greater than 0"},
      {withFields(10, 0.5, 0.8, 2), typeMsg},
      {withFields(10, 0.5, 0.8, 4), typeMsg},
  };
  // Each case must throw BadParam with exactly its message. A normal return is reported, and any
  // other exception leaves the test as a failure.
  for (const Case& c : cases) {
    kcGridCalibResults r;
    try {
      kfCalibrationRun(img, c.p, r, nullptr, 0);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const kcCalibDefs::BadParam& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Equal ratios pass validation (and the blank image then has too few dots).
  kcGridCalibResults r;
  // Min equal to max is allowed. The all-black image then fails later, at dot counting.
  EXPECT_THROW(kfCalibrationRun(img, withFields(10, 0.7, 0.7, 1), r, nullptr, 0),
               kcCalibDefs::TooFewDotsFound);
}

// Flag 0x40000 records nothing here. 0x20000 gives one record: a marker sketch and then one "Dot"
// sketch per found point. Adding 0x10000 puts an "Input Image" record first.
TEST(GridCalibration, DiagnosticsRecordsPerFlag) {
  GridCase c{"diag", 40, 5, 0, 0, 0.5, 0};
  kcPelBuffer<unsigned char> img = kfRenderDotGrid(options(c));
  kcGridCalibParams p(10.0, 10.0, true, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5, 0.86);
  kcGridCalibResults r;
  kcDiagObject none;
  kfCalibrationRun(img, p, r, &none, 0x40000);
  EXPECT_EQ(none.numRecords(), 0u);
  kcDiagObject diag;
  kfCalibrationRun(img, p, r, &diag, 0x20000);
  ASSERT_EQ(diag.numRecords(), 1u);
  const kcDiagRecord& rec = diag.diagRecord(0);
  EXPECT_EQ(rec.recordAnnotation(), "Dectected and Filtered Dots");
  ASSERT_EQ(rec.sketches().size(), 1 + r.imagePoints().size());
  EXPECT_EQ(rec.sketches()[0].name, "marker");
  EXPECT_EQ(rec.sketches()[1].name, "Dot");
  EXPECT_EQ(rec.sketches()[0].coordinateSystem, 2);
  kcDiagObject both;
  kfCalibrationRun(img, p, r, &both, 0x30000);
  ASSERT_EQ(both.numRecords(), 2u);
  EXPECT_EQ(both.diagRecord(0).recordAnnotation(), "Input Image");
}

// Any result is accepted as long as the run returns or throws a kcException. Any other exception,
// or a crash, fails the test.
TEST(GridCalibration, BadImagesEndInAResultOrATypedError) {
  kcGridCalibParams p(10.0, 10.0, true, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5, 0.86);
  std::mt19937 rng(5);
  auto noise = [&](int w, int h) {
    kcPelBuffer<unsigned char> img(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img.pel(x, y, static_cast<unsigned char>(rng()));
    return img;
  };
  std::vector<kcPelBuffer<unsigned char>> images;
  images.push_back(noise(1, 1));
  images.push_back(noise(2, 7));
  images.push_back(noise(640, 480));
  images.push_back(noise(2592, 1944));
  kcPelBuffer<unsigned char> constant(33, 17);
  kfPelSet(constant, static_cast<unsigned char>(77));
  images.push_back(constant);
  // A window at odd offsets inside a rendered plate.
  kcPelBuffer<unsigned char> plate = kfRenderDotGrid(options(GridCase{"w", 30, 3, 0, 0, 0.6, 1}));
  // The window starts at (13, 7) with size 501 x 377, so found points in root coordinates must lie
  // past those offsets.
  plate.window(13, 7, 501, 377);
  images.push_back(plate);
  for (auto& img : images) {
    kcGridCalibResults r;
    try {
      kfCalibrationRun(img, p, r, nullptr, 0);
    } catch (const kcException&) {
    }
  }
  // The windowed plate calibrates, with positions in the root image's coordinates.
  kcGridCalibResults r;
  // Run again outside the try, so a failure on the windowed plate fails the test. Every point must
  // be at least 5 px in from the window's left and top edges.
  kfCalibrationRun(plate, p, r, nullptr, 0);
  for (const auto& q : r.imagePoints()) {
    EXPECT_GE(q.x(), 13 + 5);
    EXPECT_GE(q.y(), 7 + 5);
  }
}
