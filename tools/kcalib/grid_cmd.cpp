// kcalib grid: calibrate from an image of a dot grid.
#include <chrono>
#include <cstdio>

#include "kcalib/calib.h"
#include "render/json.h"
#include "toolkit/diag/diag.h"
#include "toolkit/diag/export/export.h"
#include "toolkit/diag/export/imageio.h"
#include "tools/kcalib/cli.h"

namespace {

kcCalibDefs::CalibType parseType(const std::string& s) {
  if (s.empty() || s == "linear") return kcCalibDefs::eGridLinear;
  if (s == "poly3") return kcCalibDefs::eGridPolynomialOrder3;
  if (s == "poly5") return kcCalibDefs::eGridPolynomialOrder5;
  throw kc_UsageError("--type must be linear, poly3 or poly5");
}

kcCalibDefs::Polarity parsePolarity(const std::string& s) {
  if (s.empty() || s == "auto") return kcCalibDefs::ePolarityAuto;
  if (s == "normal") return kcCalibDefs::ePolarityNormal;
  if (s == "inverted") return kcCalibDefs::ePolarityInverted;
  throw kc_UsageError("--polarity must be auto, normal or inverted");
}

std::string resultJson(const kcGridCalibResults& r, double ms) {
  std::string out = "{\"clientFromImage\":{\"matrix\":[";
  const kcXform<2>& x = r.clientFromImage();
  for (int row = 0; row < 2; ++row) {
    if (row) out += ',';
    kfJsonVector(out, {x.matrix().element(row, 0), x.matrix().element(row, 1)});
  }
  out += "],\"translation\":";
  kfJsonVector(out, x.trans());
  out += "},\"imagePoints\":";
  kfJsonPoints(out, r.imagePoints());
  out += ",\"residuals\":{\"max\":";
  kfJsonNumber(out, r.maximumResidual());
  out += ",\"mean\":";
  kfJsonNumber(out, r.averageResidual());
  out += ",\"vectors\":";
  kfJsonPoints(out, r.residuals(true));
  out += "},\"marker\":{\"found\":";
  out += r.isMarkerFound() ? "true" : "false";
  out += ",\"point\":";
  kfJsonVector(out, r.markerPoint());
  out += "},\"threshold\":" + std::to_string(r.threshold()) + ",\"polarity\":" + std::to_string(r.polarity());
  out += ",\"timeMs\":";
  kfJsonNumber(out, ms);
  out += "}";
  return out;
}

}  // namespace

int kf_GridCommand(kc_Args& args) {
  const std::vector<double> pitch = args.numbers("--pitch", 2, true);
  if (pitch.empty()) throw kc_UsageError("grid needs --pitch X[,Y]");
  if (!(pitch[0] > 0 && pitch[1] > 0)) throw kc_UsageError("--pitch must be positive");
  const kcCalibDefs::CalibType type = parseType(args.value("--type"));
  const kcCalibDefs::Polarity polarity = parsePolarity(args.value("--polarity"));
  const bool rightHanded = args.flag("--right-handed");
  const bool ignoreAngle = args.flag("--ignore-grid-angle");
  std::vector<double> ratios = args.numbers("--ratios", 2, false);
  if (ratios.empty()) ratios = {0.5, 0.86};
  if (!(ratios[0] > 0 && ratios[0] < ratios[1] && ratios[1] < 1))
    throw kc_UsageError("--ratios needs 0 < MIN < MAX < 1");
  const bool json = args.flag("--json");
  const std::string diagDir = args.value("--diag");
  const std::string path = args.positional("IMAGE");
  args.finish();

  kcPelBuffer<unsigned char> image = kfReadImageGrey(path);
  kcGridCalibParams params(pitch[0], pitch[1], !rightHanded, type, polarity, ratios[0], ratios[1]);
  params.ignoreGridAngle(ignoreAngle);
  kcGridCalibResults results;
  kcDiagObject diag;
  kcDiagObject* recorder = diagDir.empty() ? nullptr : &diag;
  int status = 0;
  std::string failure;
  const auto t0 = std::chrono::steady_clock::now();
  try {
    kfCalibrationRun(image, params, results, recorder, 0x70000);
  } catch (const kcException& e) {
    status = 1;
    failure = json ? kfJsonError(e) : kfExceptionName(e) + ": " + e.message();
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (recorder) kfDiagExport(diag, diagDir);

  if (json) {
    std::string out = status ? failure : resultJson(results, ms);
    if (status) out.insert(out.size() - 1, ",\"timeMs\":" + std::to_string(ms));
    std::printf("%s\n", out.c_str());
    return status;
  }
  if (status) {
    std::printf("calibration failed: %s\n", failure.c_str());
    return status;
  }
  const kcXform<2>& x = results.clientFromImage();
  std::printf("dots: %zu   threshold: %d   polarity: %s\n", results.imagePoints().size(), results.threshold(),
              results.polarity() == kcCalibDefs::ePolarityInverted ? "inverted (dark dots)" : "normal (light dots)");
  std::printf("client from image: [%.6g %.6g; %.6g %.6g] + (%.6g, %.6g)\n", x.matrix().element(0, 0),
              x.matrix().element(0, 1), x.matrix().element(1, 0), x.matrix().element(1, 1), x.trans().x(),
              x.trans().y());
  std::printf("scale: %.6g x %.6g units/pixel   rotation: %.4f deg\n", x.xScale(), x.yScale(),
              kcDegree(x.rotation()).toDouble());
  std::printf("residuals: mean %.6g  max %.6g (client units)\n", results.averageResidual(), results.maximumResidual());
  if (results.isMarkerFound())
    std::printf("marker: (%.3f, %.3f) px\n", results.markerPoint().x(), results.markerPoint().y());
  else
    std::printf("marker: not found\n");
  std::printf("time: %.1f ms\n", ms);
  if (recorder) std::printf("diagnostics: %s/index.html\n", diagDir.c_str());
  return 0;
}
