// Grid positions on rendered plates under tilt, perspective and lens distortion: every dot
// found must get the grid position of its truth (relative to the origin dot), and the
// order-5 fit must then leave residuals at the level of the dot centres' own error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "kcalib/calib.h"
#include "render/render.h"
#include "toolkit/std/xformpoly.h"

namespace {

struct LabelCase {
  const char* name;
  double pitchPx;      // dot pitch in pixels at the image centre
  double rotationDeg;  // in-plane turn
  double tiltXDeg;     // tilt about the image x axis
  double tiltYDeg;     // then about the image y axis
  double k1;           // radial distortion (negative: barrel)
  bool marker = true;
  int width = 640, height = 480;
  double blur = 0.6, noise = 1.0;
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

const double kPitch = 10.0;  // plate units

kcDotGridOptions options(const LabelCase& c) {
  kcDotGridOptions o;
  o.width = c.width;
  o.height = c.height;
  o.pitchX = o.pitchY = kPitch;
  o.diameter = 0.5 * kPitch;
  o.pose.scale = c.pitchPx / kPitch;
  o.pose.rotationDeg = c.rotationDeg;
  o.pose.tiltXDeg = c.tiltXDeg;
  o.pose.tiltYDeg = c.tiltYDeg;
  // A short lens: 45 degrees of tilt then changes the pitch by a factor of about 2 across
  // the image.
  o.pose.focal = 1.2 * c.width;
  o.pose.k1 = c.k1;
  // Enough dots to fill the view on the plate's far side too.
  const double tilt = std::max(std::fabs(c.tiltXDeg), std::fabs(c.tiltYDeg));
  const double spread = 1.5 / std::cos(tilt * 3.14159265358979 / 180.0) + 0.3;
  const int n = static_cast<int>(std::ceil(spread * std::max(c.width, c.height) / c.pitchPx)) | 1;
  o.cols = o.rows = std::max(n, 7);
  o.marker = c.marker;
  o.degrade.blurSigma = c.blur;
  o.degrade.noiseSigma = c.noise;
  o.degrade.seed = 3;
  return o;
}

const kcDotTruth* nearestTruth(const kcDotGridTruth& t, const kcVector<2>& p, double radius) {
  const kcDotTruth* best = nullptr;
  double bestD = radius;
  for (const kcDotTruth& d : t.dots) {
    const double e = (d.image - p).length();
    if (e < bestD) {
      bestD = e;
      best = &d;
    }
  }
  return best;
}

// What the dot filters see of a dot: its circle under the camera map linearised at its
// centre, an ellipse. Area, fill of its bounding box, and the range of box aspects
// (height / width) that whole-pel bounding boxes may give: each side of the box may gain
// up to two partly covered pels.
struct FilterView {
  double area, fill, aspectLo, aspectHi;
};

FilterView filterView(const kcDotGridTruth& t, const kcDotTruth& d) {
  const double e = 1e-4;
  const kcVector<2> jx = (t.camera.plateToImage(d.plate + kcVector<2>(e, 0)) -
                          t.camera.plateToImage(d.plate - kcVector<2>(e, 0))) /
                         (2 * e);
  const kcVector<2> jy = (t.camera.plateToImage(d.plate + kcVector<2>(0, e)) -
                          t.camera.plateToImage(d.plate - kcVector<2>(0, e))) /
                         (2 * e);
  const double r = 0.5 * t.diameter;
  const double hx = r * std::hypot(jx.x(), jy.x()), hy = r * std::hypot(jx.y(), jy.y());
  const double area = 3.14159265358979 * r * r * std::fabs(jx.cross(jy));
  return {area, area / (4 * hx * hy), (2 * hy) / (2 * hx + 2), (2 * hy + 2) / (2 * hx)};
}

}  // namespace

class GridLabels : public testing::TestWithParam<LabelCase> {};

TEST_P(GridLabels, EveryDotGetsItsTrueGridPosition) {
  const LabelCase& c = GetParam();
  kcDotGridTruth truth;
  const kcPelBuffer<unsigned char> img = kfRenderDotGrid(options(c), &truth);
  kcGridCalibParams p(kPitch, kPitch, true, kcCalibDefs::eGridPolynomialOrder5, kcCalibDefs::ePolarityAuto,
                      0.5, 0.86);
  kcGridCalibResults r;
  kfCalibrationRun(img, p, r, nullptr, 0);

  // Client point of each pair, back from its residual: client = residual + T(image).
  const std::vector<kcVector<2>> pts = r.imagePoints();
  const std::vector<kcVector<2>> res = r.residuals(true);
  ASSERT_EQ(pts.size(), res.size());
  std::vector<const kcDotTruth*> match(pts.size());
  const kcDotTruth* origin = nullptr;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    match[k] = nearestTruth(truth, pts[k], 0.25 * c.pitchPx);
    ASSERT_NE(match[k], nullptr) << "a dot with no truth at " << pts[k].x() << "," << pts[k].y();
    const kcVector<2> client = res[k] + r.transform()->mapPoint(pts[k]);
    if (client.length() < 0.5 * kPitch) origin = match[k];
  }
  ASSERT_NE(origin, nullptr);
  int wrong = 0;
  double sum2 = 0.0;  // squared centre errors, pixels
  std::vector<kcVector<2>> truthImage, truthClient;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    const kcVector<2> client = res[k] + r.transform()->mapPoint(pts[k]);
    const int gi = static_cast<int>(std::lround(client.x() / kPitch));
    const int gj = static_cast<int>(std::lround(client.y() / kPitch));
    const kcDotTruth& d = *match[k];
    if (gi != d.i - origin->i || gj != d.j - origin->j) {
      if (++wrong <= 5)
        ADD_FAILURE() << "dot " << d.i << "," << d.j << " at " << d.image.x() << "," << d.image.y()
                      << " labelled " << gi << "," << gj << ", truth " << d.i - origin->i << ","
                      << d.j - origin->j;
    }
    sum2 += (pts[k] - d.image).lengthSq();
    truthImage.push_back(d.image);
    truthClient.push_back({(d.i - origin->i) * kPitch, (d.j - origin->j) * kPitch});
  }
  EXPECT_EQ(wrong, 0);

  // Every dot well inside the image is found whose image (the dot's circle under the local
  // camera map) clearly passes the dot filters: at least 30 % above the smallest blob area,
  // area well within the limits around the median (6 mean deviations), box aspect and fill
  // ratio well inside their ranges, and not beside the marker (where a blurred dot may
  // merge with a bar). Under strong tilt or distortion the filters refuse the most
  // foreshortened, shrunken or magnified dots; those are only counted.
  const double margin = 0.5 * c.pitchPx + 6;
  auto inView = [&](const kcDotTruth& d) {
    return d.inside && d.image.x() >= margin && d.image.y() >= margin && d.image.x() <= c.width - margin &&
           d.image.y() <= c.height - margin;
  };
  std::vector<double> areas;
  for (const kcDotTruth& d : truth.dots)
    if (inView(d)) areas.push_back(filterView(truth, d).area);
  std::sort(areas.begin(), areas.end());
  const double median = areas[areas.size() / 2];
  double dev = 0.0;
  for (double a : areas) dev += std::fabs(a - median);
  dev /= static_cast<double>(areas.size());
  int expected = 0, found = 0, refused = 0;
  for (const kcDotTruth& d : truth.dots) {
    if (!inView(d)) continue;
    const bool got = std::any_of(match.begin(), match.end(), [&](const kcDotTruth* m) { return m == &d; });
    const FilterView f = filterView(truth, d);
    const bool besideMarker = c.marker && (d.plate - truth.markerPlate).length() < 2.5 * kPitch;
    if (besideMarker || f.area < 1.3 * 25.2 || std::fabs(f.area - median) > 4.5 * dev || f.aspectLo < 0.67 ||
        f.aspectHi > 1.33 || f.fill < 0.55 || f.fill > 0.8) {
      ++refused;
      continue;
    }
    ++expected;
    found += got;
    if (!got && expected - found <= 5)
      ADD_FAILURE() << "dot " << d.i << "," << d.j << " at " << d.image.x() << "," << d.image.y()
                    << " not found";
  }
  EXPECT_EQ(found, expected);
  RecordProperty("dots_beyond_filters", refused);
  // The marker is placed through the linear fit, which under perspective errs by more than
  // the quarter pitch allowed at the plate's centre: it is then dropped. Where it is kept,
  // it sits on its cell centre.
  if (c.tiltXDeg == 0 && c.tiltYDeg == 0) {
    EXPECT_EQ(r.isMarkerFound(), c.marker);
  }
  if (r.isMarkerFound()) {
    EXPECT_LT((r.markerPointInImage() - truth.markerImage).length(), 0.1 * c.pitchPx);
  }

  // Residuals at the level of the dot error: the order-5 map of the true centres (what the
  // model itself leaves) plus the centres' own error.
  const double toPx = c.pitchPx / kPitch;
  const kc2XformPoly floorFit(truthClient, truthImage, 5);
  double floorMax = 0.0;
  for (std::size_t k = 0; k < truthImage.size(); ++k)
    floorMax = std::max(floorMax, (truthClient[k] - floorFit.mapPoint(truthImage[k])).length() * toPx);
  const double dotRms = std::sqrt(sum2 / static_cast<double>(pts.size()));
  RecordProperty("dot_rms_px", std::to_string(dotRms));
  RecordProperty("residual_mean_px", std::to_string(r.averageResidual() * toPx));
  RecordProperty("residual_max_px", std::to_string(r.maximumResidual() * toPx));
  RecordProperty("model_floor_max_px", std::to_string(floorMax));
  EXPECT_LE(r.averageResidual() * toPx, 2.0 * dotRms + 0.5 * floorMax + 0.01);
  EXPECT_LE(r.maximumResidual() * toPx, 6.0 * dotRms + floorMax + 0.02);
}

INSTANTIATE_TEST_SUITE_P(
    Plates, GridLabels,
    testing::Values(
        // name, pitch px, turn, tilt x, tilt y, k1 [, marker, width, height, blur, noise]
        LabelCase{"flat_p20", 20, 0, 0, 0, 0}, LabelCase{"tiltx15_p20", 20, 5, 15, 0, 0},
        LabelCase{"tiltx30_p24_rot20", 24, 20, 30, 0, 0}, LabelCase{"tiltx45_p20", 20, 0, 45, 0, 0},
        LabelCase{"tilty45_p30_nomarker", 30, -10, 0, 45, 0, false},
        LabelCase{"tiltxy30_p20", 20, 8, 30, -30, 0},
        LabelCase{"tiltxm45_p40_rotm15", 40, -15, -45, 0, 0, true, 1024, 768},
        LabelCase{"barrel10_p20", 20, 3, 0, 0, -0.10},
        LabelCase{"barrel05_p12_nomarker", 12, 0, 0, 0, -0.05, false},
        // Beyond the renderer's fold (in the corners the lens shows nothing past it).
        LabelCase{"barrel15_p24", 24, 6, 0, 0, -0.15},
        LabelCase{"pincushion10_p20_rot30", 20, 30, 0, 0, 0.10},
        LabelCase{"pincushion05_p80", 80, 4, 0, 0, 0.05, true, 1280, 960},
        LabelCase{"barrel10_tiltx30_p16", 16, 10, 30, 0, -0.10},
        LabelCase{"pincushion10_tilty40_p24_nomarker", 24, -20, 0, 40, 0.10, false},
        LabelCase{"barrel10_tiltxy20_p12", 12, -5, 20, 20, -0.10, true, 800, 600}),
    [](const testing::TestParamInfo<LabelCase>& i) { return std::string(i.param.name); });
