// Grid calibration errors, parameters and results: construction, accessors and archive.
#include <cmath>

#include "kcalib/calib.h"
#include "toolkit/std/xformpoly.h"

// ---- errors ----

kcCalibDefs::Errors::~Errors() = default;

// Writes with version 0 through streamVersioned, passing the size of Errors, and hands the version
// read or written to serialize_.
void kcCalibDefs::Errors::dispatchSerialize(kcArchive& ar) {
  streamVersioned(ar, sizeof(Errors), 0, [&](unsigned char version) { Errors::serialize_(ar, version); });
}

void kcCalibDefs::Errors::serialize_(kcArchive& ar, unsigned char version) {
  // Version 0 is the only layout known here; any other version read from an archive throws
  // UnknownVersion.
  if (version != 0) throw kcArchive::UnknownVersion("kcCalibDefs::Errors", 0);
  // The family streams only its kcException part (the message is not archived).
  kcException::dispatchSerialize(ar);
}

// Each error leaf type gets a static kc_Instantiator from kfRegisterErrorLeaf, built during static
// initialisation before main runs.
const kc_Instantiator kcCalibDefs::GridAngleTooLarge::sExemplar = kfRegisterErrorLeaf<GridAngleTooLarge>();
const kc_Instantiator kcCalibDefs::InvalidMap::sExemplar = kfRegisterErrorLeaf<InvalidMap>();
const kc_Instantiator kcCalibDefs::MarkerNotFound::sExemplar = kfRegisterErrorLeaf<MarkerNotFound>();
const kc_Instantiator kcCalibDefs::TooFewDotsFound::sExemplar = kfRegisterErrorLeaf<TooFewDotsFound>();
const kc_Instantiator kcCalibDefs::BadCorrespondence::sExemplar = kfRegisterErrorLeaf<BadCorrespondence>();
const kc_Instantiator kcCalibDefs::BadParam::sExemplar = kfRegisterErrorLeaf<BadParam>();

// ---- parameters ----

const kc_Instantiator kcGridCalibParams::sExemplar("kcGridCalibParams", typeid(kcGridCalibParams),
                                                   &kcGridCalibParams::make);

namespace {
// Both ratios must lie strictly inside (0, 1) and the minimum must be strictly below the maximum:
// (0.5, 0.84) passes, while (0.5, 0.5) and (0, 0.8) fail.
bool validRatios(double minRatio, double maxRatio) {
  // Written so that a NaN fails every comparison.
  return minRatio > 0.0 && minRatio < 1.0 && maxRatio > 0.0 && maxRatio < 1.0 && minRatio < maxRatio;
}
}  // namespace

kcGridCalibParams::kcGridCalibParams() = default;

kcGridCalibParams::kcGridCalibParams(double gridPitchX, double gridPitchY, bool isLeftHanded,
                                     kcCalibDefs::CalibType calibType, kcCalibDefs::Polarity polarity,
                                     double minRatio, double maxRatio)
    : gridPitchX_(gridPitchX),
      gridPitchY_(gridPitchY),
      isLeftHanded_(isLeftHanded),
      calibType_(calibType),
      polarity_(polarity),
      minRatio_(minRatio),
      maxRatio_(maxRatio) {
  // ignoreGridAngle_ is not set by this constructor, so it keeps whatever its declaration gives
  // it.
  kstd_assert_(gridPitchX > 0.0);
  kstd_assert_(gridPitchY > 0.0);
  kstd_assert_(validRatios(minRatio, maxRatio));
}

kcGridCalibParams::~kcGridCalibParams() = default;

void kcGridCalibParams::gridPitchX(double v) {
  // In each setter the check comes before mutating(), and mutating() comes before the member
  // changes.
  kstd_assert_(v > 0.0);
  mutating();
  gridPitchX_ = v;
}

void kcGridCalibParams::gridPitchY(double v) {
  kstd_assert_(v > 0.0);
  mutating();
  gridPitchY_ = v;
}

void kcGridCalibParams::isLeftHanded(bool v) {
  mutating();
  isLeftHanded_ = v;
}

void kcGridCalibParams::calibType(kcCalibDefs::CalibType v) {
  mutating();
  calibType_ = v;
}

void kcGridCalibParams::polarity(kcCalibDefs::Polarity v) {
  mutating();
  polarity_ = v;
}

void kcGridCalibParams::ignoreGridAngle(bool v) {
  mutating();
  ignoreGridAngle_ = v;
}

// Both limits are set in one call so that the min-below-max rule is checked on the pair, never
// against a stale partner.
void kcGridCalibParams::dotAreaToBoundingBoxAreaRatio(double minRatio, double maxRatio) {
  kstd_assert_(validRatios(minRatio, maxRatio));
  mutating();
  minRatio_ = minRatio;
  maxRatio_ = maxRatio;
}

void kcGridCalibParams::dispatchSerialize(kcArchive& ar) {
  // New records are always written as version 1; version 0 can only arrive by loading.
  streamVersioned(ar, sizeof(*this), 1, [&](unsigned char version) { serialize_(ar, version); });
}

void kcGridCalibParams::serialize_(kcArchive& ar, unsigned char version) {
  if (version > 1) throw kcArchive::UnknownVersion("cal/calib", 206);
  // Writing is allowed only at the current version, since the version-0 branch below fills the
  // ratios instead of streaming them.
  kstd_assert_(version == 1 || ar.isLoading());
  kcPersistent::dispatchSerialize(ar);
  // The field order is the record layout, so reordering these lines breaks reading of existing
  // archives.
  ar || gridPitchX_ || gridPitchY_ || isLeftHanded_;
  kfArchiveEnum(ar, calibType_);
  kfArchiveEnum(ar, polarity_);
  ar || ignoreGridAngle_;
  if (version >= 1) {
    ar || minRatio_ || maxRatio_;
  } else {
    // Records written before the ratios were configurable used these limits.
    minRatio_ = 0.5;
    maxRatio_ = 0.84;
  }
}

// ---- results ----

const kc_Instantiator kcGridCalibResults::sExemplar("kcGridCalibResults", typeid(kcGridCalibResults),
                                                    &kcGridCalibResults::make);

// The default parameters (pitch 0.1 on both axes, ratios 0.5 to 0.86) satisfy the constructor's
// assertions.
kcGridCalibResults::kcGridCalibResults()
    : params_(0.1, 0.1, true, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5, 0.86) {}

kcGridCalibResults::~kcGridCalibResults() = default;

kcXform<2> kcGridCalibResults::clientFromImageXform(const kcVector<2>& p, const kcVector<2>& q) const {
  // Copies the stored map and shifts its translation by q minus the image of p, so the result maps
  // p exactly onto q: if p maps to (3, 4) and q is (5, 5), the translation gains (2, 1).
  kcXform<2> x = clientFromImage_;
  x.trans(x.trans() + q - clientFromImage_.mapPoint(p));
  return x;
}

kcPtrHandle<kc2XformBase> kcGridCalibResults::clientFromImageXformBase(const kcVector<2>& p,
                                                                       const kcVector<2>& q) const {
  // Only a record that holds a calibration transform can be re-anchored.
  kstd_assert_(transform_);
  // Same re-anchoring for the general transform: transform_ is composed with a linear transform
  // whose offset is q minus the image m of p.
  kcVector<2> m = transform_->mapPoint(p);
  return kc2XformLinear(kcMatrix<2>(), q - m) * *transform_;
}

std::vector<kcVector<2>> kcGridCalibResults::residuals(bool inClientUnits) const {
  // Residuals are stored in client units; they are returned as they are when client units are
  // asked for or there are none.
  if (inClientUnits || residuals_.empty()) return residuals_;
  kstd_assert_(transform_);
  kcPtrHandle<kc2XformBase> inv = transform_->inverseBase();
  // Subtracting the inverse image of the origin treats each residual as a displacement rather than
  // a point, removing the inverse's offset.
  kcVector<2> o = inv->mapPoint({0, 0});
  std::vector<kcVector<2>> out;
  out.reserve(residuals_.size());
  for (const auto& r : residuals_) out.push_back(inv->mapPoint(r) - o);
  return out;
}

kcVector<2> kcGridCalibResults::markerPointInImage() const {
  // Throws instead of returning markerPoint_ when no marker was found.
  if (!isMarkerFound_) throw kcCalibDefs::MarkerNotFound();
  return markerPoint_;
}

void kcGridCalibResults::dispatchSerialize(kcArchive& ar) {
  streamVersioned(ar, sizeof(*this), 2, [&](unsigned char version) { serialize_(ar, version); });
}

void kcGridCalibResults::serialize_(kcArchive& ar, unsigned char version) {
  if (version > 2) throw kcArchive::UnknownVersion("cal/calib", 338);
  // Only version 2 may be written; versions 0 and 1 are read for compatibility.
  kstd_assert_(version == 2 || ar.isLoading());
  kcPersistent::dispatchSerialize(ar);
  ar || clientFromImage_ || residuals_ || maximumResidual_ || averageResidual_ || markerPoint_ ||
      imagePoints_;
  ar || edgeImage_ || segmentedImage_ || params_;
  ar || threshold_ || isMarkerFound_;
  kfArchiveEnum(ar, polarity_);
  if (version >= 2) {
    ar || transform_;
  } else if (version == 1) {
    // Version 1 kept the polynomial as two scalar maps, one per client coordinate.
    kc2DPolynomialMap a, b;
    ar || a || b;
    // The two scalar maps of a version-1 record are merged into one transform.
    transform_ = kf_2XformPolyConvert(a, b);
  } else {
    // Version-0 records had no separate transform, so one is built from the linear
    // clientFromImage_ map.
    transform_ = kcPtrHandle<kc2XformBase>(new kc2XformLinear(clientFromImage_));
  }
}
