// A program that uses an installed kcalib the way an application would: it sees only the
// installed headers and links only the installed libraries. It draws a dot grid and a
// checkerboard with known geometry, runs both services on them and checks the answers,
// passes a typed error across the library boundary, and reads an image back through
// kcexport. Exit status 0 when everything holds; every failure is printed.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kcalib/calib.h"
#include "kcalib/calibftr.h"
#include "kcalib/version.h"
#include "toolkit/diag/diag.h"
#include "toolkit/diag/export/imageio.h"

// The installation ships the public headers and nothing internal.
#if __has_include("cal/calib/stages.h") || __has_include("toolkit/blob/blob.h")
#error "internal headers are visible to a consumer"
#endif

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
  }
}

// Grey value of a pel from the fraction of it that the shape covers (8 x 8 samples).
template <class Inside>
unsigned char shade(int x, int y, unsigned char on, unsigned char off, Inside inside) {
  int n = 0;
  for (int sy = 0; sy < 8; ++sy)
    for (int sx = 0; sx < 8; ++sx) n += inside(x + (sx + 0.5) / 8.0, y + (sy + 0.5) / 8.0) ? 1 : 0;
  return static_cast<unsigned char>(std::lround(off + (on - off) * n / 64.0));
}

// Dark dots of radius 6 px on a light plate, 11 x 8 dots, pitch 30 px, the first centre at
// (50.5, 45.25) in the pixel convention (pel (i, j) covers [i, i+1) x [j, j+1)).
constexpr double kDotPitchPx = 30.0;
constexpr int kDotCols = 11, kDotRows = 8;
kcPelBuffer<unsigned char> drawDotGrid() {
  kcPelBuffer<unsigned char> img(400, 300);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      img.pel(x, y, shade(x, y, 40, 215, [](double px, double py) {
                double i = std::round((px - 50.5) / kDotPitchPx), j = std::round((py - 45.25) / kDotPitchPx);
                if (i < 0 || j < 0 || i >= kDotCols || j >= kDotRows) return false;
                double dx = px - (50.5 + i * kDotPitchPx), dy = py - (45.25 + j * kDotPitchPx);
                return dx * dx + dy * dy <= 36.0;
              }));
  return img;
}

// A checkerboard of 9 x 7 tiles of 30 px whose corner is at (60, 50), on a light plate
// with a margin: its inner vertices lie at (60 + 30 i, 50 + 30 j).
constexpr double kTilePx = 30.0, kBoardX = 60.0, kBoardY = 50.0;
kcPelBuffer<unsigned char> drawCheckerboard() {
  kcPelBuffer<unsigned char> img(400, 300);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      img.pel(x, y, shade(x, y, 30, 225, [](double px, double py) {
                double i = std::floor((px - kBoardX) / kTilePx), j = std::floor((py - kBoardY) / kTilePx);
                if (i < 0 || j < 0 || i >= 9 || j >= 7) return false;
                return (static_cast<int>(i + j) & 1) == 0;
              }));
  return img;
}

void gridCalibration() {
  kcPelBuffer<unsigned char> img = drawDotGrid();
  kcGridCalibParams params(1.5, 1.5, false, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5, 0.86);
  kcGridCalibResults results;
  kcDiagObject diag;
  kfCalibrationRun(img, params, results, &diag, kcDiagObject::eDiagInputs);
  check(results.imagePoints().size() == kDotCols * kDotRows,
        "grid: " + std::to_string(results.imagePoints().size()) + " dots, expected 88");
  // 1.5 mm per 30 px.
  const kcXform<2>& x = results.clientFromImage();
  check(std::abs(x.xScale() - 0.05) < 2e-4 && std::abs(x.yScale() - 0.05) < 2e-4,
        "grid: scales " + std::to_string(x.xScale()) + ", " + std::to_string(x.yScale()));
  check(results.maximumResidual() < 0.005,
        "grid: maximum residual " + std::to_string(results.maximumResidual()));
  check(diag.numRecords() >= 1 && diag.diagRecord(0).recordAnnotation() == "Input Image",
        "grid: the recorder holds the input image");
  // Every dot found lies on a drawn centre.
  double worst = 0;
  for (const kcVector<2>& p : results.imagePoints()) {
    double dx = p.x() - 50.5, dy = p.y() - 45.25;
    worst = std::max(worst, std::hypot(dx - kDotPitchPx * std::round(dx / kDotPitchPx),
                                       dy - kDotPitchPx * std::round(dy / kDotPitchPx)));
  }
  check(worst < 0.05, "grid: dot centres off by up to " + std::to_string(worst) + " px");
  std::printf("grid: %zu dots, maximum residual %.2g mm, worst dot %.3f px\n", results.imagePoints().size(),
              results.maximumResidual(), worst);
}

void typedErrorAcrossTheLibrary() {
  kcPelBuffer<unsigned char> blank(120, 90);
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 120; ++x) blank.pel(x, y, 128);
  kcGridCalibParams params(1.0, 1.0, false, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5, 0.86);
  kcGridCalibResults results;
  try {
    kfCalibrationRun(blank, params, results, nullptr, 0);
    check(false, "a blank image calibrated");
  } catch (const kcCalibDefs::TooFewDotsFound& e) {
    check(e.errorNumber() == 0x10003903, "TooFewDotsFound's number");
    check(std::string(e.what()).find("insufficient number of Dots") != std::string::npos,
          std::string("TooFewDotsFound's what(): ") + e.what());
  } catch (const std::exception& e) {
    check(false, std::string("a blank image raised something else: ") + e.what());
  }
  // Loading registered the records and errors with the archive's factory.
  check(kc_Instantiator::find("kcGridCalibResults") != nullptr &&
            kc_Instantiator::find("kcCalib2VertexFeatureDefs::NotComputed") != nullptr,
        "the library registered its persistent classes at load");
}

void vertexExtraction() {
  kcPelBuffer<unsigned char> drawn = drawCheckerboard();
  // Through an image file and kcexport's reader.
  std::string path = (std::filesystem::temp_directory_path() / "kcalib_consumer_board.png").string();
  kfWritePng(path, drawn);
  kcPelBuffer<unsigned char> img = kfReadImageGrey(path);
  std::filesystem::remove(path);
  check(img.width() == 400 && img.height() == 300 && img.pel(75, 65) == drawn.pel(75, 65),
        "the image read back equals the image written");

  kcCalib2VertexFeatureParams params(kcVector<2>(2.0, 2.0), kcVector<2>(kTilePx, kTilePx),
                                     kcCalib2VertexFeatureDefs::eNone);
  params.needBothCheckers(false);  // the outer ring of vertices touches one dark tile only
  kcCalib2VertexFeatureResult result;
  kfCalib2VertexFeatureExtract(img, params, result, nullptr, 0);
  const auto& pairs = result.client2DPlate2DPairs();
  check(pairs.size() >= 40, "checker: " + std::to_string(pairs.size()) + " vertices, expected 44 to 48");
  check(result.client2DPlate2DPairsMultiRegion().size() == 1, "checker: one region");
  double worst = 0;
  for (const auto& p : pairs) {
    double dx = p.first.x() - kBoardX, dy = p.first.y() - kBoardY;
    worst = std::max(
        worst, std::hypot(dx - kTilePx * std::round(dx / kTilePx), dy - kTilePx * std::round(dy / kTilePx)));
  }
  check(worst < 0.1, "checker: vertices off the drawn corners by up to " + std::to_string(worst) + " px");
  std::printf("checker: %zu vertices, worst %.3f px\n", pairs.size(), worst);
  // Neighbouring vertices one tile apart in the image are one pitch (2 units) apart on the plate.
  if (pairs.size() >= 2) {
    const auto& a = pairs[0];
    bool consistent = true;
    for (const auto& b : pairs) {
      double image = (b.first - a.first).length() / kTilePx, plate = (b.second - a.second).length() / 2.0;
      consistent = consistent && std::abs(image - plate) < 0.01;
    }
    check(consistent, "checker: plate distances follow image distances");
  }
}

}  // namespace

int main() {
  std::printf("kcalib %s\n", KCALIB_VERSION_STRING);
  try {
    gridCalibration();
    typedErrorAcrossTheLibrary();
    vertexExtraction();
  } catch (const std::exception& e) {
    std::printf("FAIL: unexpected exception: %s\n", e.what());
    return 1;
  }
  std::printf(failures ? "%d checks failed\n" : "all checks passed\n", failures);
  return failures ? 1 : 0;
}
