// Write access to a results record for the stages of a calibration run (and for tests
// that build records field by field).
//
// The public record has getters only: its fields are results, and a caller must not be
// able to forge them. The stages live in files of their own (segment, correspond, fit), so
// they reach the fields through this one friend instead of public setters or a friend
// declaration per stage function in the public header.
#pragma once

#include "kcalib/calib.h"

struct kc_GridCalibAccess {
  static kcXform<2>& clientFromImage(kcGridCalibResults& r) { return r.clientFromImage_; }
  static kcPtrHandle<kc2XformBase>& transform(kcGridCalibResults& r) { return r.transform_; }
  static std::vector<kcVector<2>>& residuals(kcGridCalibResults& r) { return r.residuals_; }
  static double& maximumResidual(kcGridCalibResults& r) { return r.maximumResidual_; }
  static double& averageResidual(kcGridCalibResults& r) { return r.averageResidual_; }
  static kcVector<2>& markerPoint(kcGridCalibResults& r) { return r.markerPoint_; }
  static std::vector<kcVector<2>>& imagePoints(kcGridCalibResults& r) { return r.imagePoints_; }
  static kcRLEBuffer& edgeImage(kcGridCalibResults& r) { return r.edgeImage_; }
  static kcRLEBuffer& segmentedImage(kcGridCalibResults& r) { return r.segmentedImage_; }
  static kcGridCalibParams& params(kcGridCalibResults& r) { return r.params_; }
  static unsigned char& threshold(kcGridCalibResults& r) { return r.threshold_; }
  static bool& isMarkerFound(kcGridCalibResults& r) { return r.isMarkerFound_; }
  static kcCalibDefs::Polarity& polarity(kcGridCalibResults& r) { return r.polarity_; }
  // Setters of the record call mutating() first; the run does so once for the whole record.
  static void mutating(kcGridCalibResults& r) { r.mutating(); }
};
