// The grid calibration service: the run reads as the list of its stages (segment.h,
// correspond.h, fit.h).
#include <algorithm>

#include "cal/calib/correspond.h"
#include "cal/calib/fit.h"
#include "cal/calib/grid_access.h"
#include "cal/calib/segment.h"
#include "toolkit/diag/diag.h"
#include "toolkit/std/timeout.h"

using A = kc_GridCalibAccess;

namespace {

// An image record: the annotation, then the image.
void recordImage(kcDiagObject* diag, const kcPelBuffer_const<unsigned char>& image, const char* name) {
  if (!diag) return;
  kcDiagRecord& r = diag->newDiagRecord();
  r.recordAnnotation(name);
  r.image(image, false);
}

// A circle drawn on a fresh tablet and attached to the recorder's last record.
void recordCircle(kcDiagObject* diag, const kcVector<2>& centre, double radius, const kcColor& color,
                  const char* name) {
  if (!diag || diag->numRecords() == 0) return;
  kcUITablet tablet;
  tablet.draw(kcCircle(centre, radius), kcGraphicProps(color, 1, 0, false), 0);
  diag->diagRecord(diag->numRecords() - 1).sketch(tablet.sketch(), eDiagImageCoords, name);
}

void validate(const kcGridCalibParams& p) {
  const double lo = p.minDotAreaToBoundingBoxAreaRatio(), hi = p.maxDotAreaToBoundingBoxAreaRatio();
  // Written so that a NaN fails; equal ratios pass.
  if (!(lo > 0.0 && lo < 1.0 && hi > 0.0 && hi < 1.0 && lo <= hi))
    throw kcCalibDefs::BadParam(
        "DotAreaToBoundingBoxAreaRatios can not be <= 0 or >= 1 or min ratio > max ratio");
  if (!(p.gridPitchX() > 0.0 && p.gridPitchY() > 0.0)) throw kcCalibDefs::BadParam(kcGridPitchMessage);
  const auto t = p.calibType();
  if (t != kcCalibDefs::eGridLinear && t != kcCalibDefs::eGridPolynomialOrder3 &&
      t != kcCalibDefs::eGridPolynomialOrder5)
    throw kcCalibDefs::BadParam(
        "Invalid Calibration Type: must be eGridLinear, eGridPolynomialOrder3 or eGridPolynomialOrder5");
}

void run(const kcPelBuffer_const<unsigned char>& image, const kcGridCalibParams& params,
         kcGridCalibResults& results, kcDiagObject* diag, unsigned long diagFlags) {
  results = kcGridCalibResults();
  if (!image.isBound()) throw kcPel::UnboundWindow();
  if (diag && kcDiagObject::shouldRecord(diagFlags, kcDiagObject::eDiagInputs))
    recordImage(diag, image, "Input Image");

  // The stages measure in pixels: the working view carries the identity transform.
  kcPelBuffer_const<unsigned char> work = image;
  work.clientFromImageXformBase(kcPtrHandle<kc2XformBase>(new kc2XformLinear()));

  A::params(results) = params;
  validate(params);
  A::mutating(results);
  // Polls between the stages (the segmentation polls inside its passes too): an abort or
  // an expired time limit ends the run with its exception.
  kcAttention::check();

  kf_SegmentDots(work, params.polarity(), params.minDotAreaToBoundingBoxAreaRatio(),
                 params.maxDotAreaToBoundingBoxAreaRatio(), results);

  std::vector<kcVector<2>> imagePoints, clientPoints;
  kf_GridCorrespondence(params.gridPitchX(), params.gridPitchY(), params.isLeftHanded(),
                        results.imagePoints(), imagePoints, clientPoints);
  kcAttention::check();

  if (diag && kcDiagObject::shouldRecord(diagFlags, kcDiagObject::eDiagResults)) {
    recordImage(diag, image, "Dectected and Filtered Dots");
    // The pitch (client units) serves unchanged as a radius in pixels.
    const double r = 0.5 * std::min(params.gridPitchX(), params.gridPitchY());
    recordCircle(diag, results.markerPoint(), r, kcColor::blueColor, "marker");
    for (const kcVector<2>& p : imagePoints) recordCircle(diag, p, r, kcColor::redColor, "Dot");
  }

  const kcCalibDefs::CalibType type = params.calibType();
  if (type != kcCalibDefs::eGridLinear) kf_FitPolynomial(type, clientPoints, imagePoints, results);
  kcAttention::check();
  A::imagePoints(results) = imagePoints;
  kf_FitLinear(clientPoints, imagePoints, results);
  if (type == kcCalibDefs::eGridLinear)
    A::transform(results) = kcPtrHandle<kc2XformBase>(new kc2XformLinear(results.clientFromImage()));
  if (results.isMarkerFound()) kf_PlaceMarker(params.gridPitchX(), params.gridPitchY(), results);
  kf_ComputeResiduals(clientPoints, imagePoints, results);
  if (params.ignoreGridAngle()) kf_RemoveGridAngle(results);
}

}  // namespace

void kfCalibrationRun(const kcPelBuffer_const<unsigned char>& image, const kcGridCalibParams& params,
                      kcGridCalibResults& results, kcDiagObject* diag, unsigned long diagFlags) {
  kfWithTypedOutOfMemory("kfCalibrationRun", [&] { run(image, params, results, diag, diagFlags); });
}
