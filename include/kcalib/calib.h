// Grid calibration: from one image of a plate with a regular grid of dots of known pitch,
// the client-from-image transform (linear, or polynomial of order 3 or 5), its residuals
// and the position of an optional marker (two crossing bars at the centre of a grid cell).
//
// The plate
//   A rectangular grid of round (or elliptical) dots, dark on light or light on dark, with
//   gridPitchX and gridPitchY between dot centres. The grid size is not asked for and the
//   grid need not fill the image; the grid axes must lie within about 35 degrees of the
//   image axes (a grid turned by about 45 degrees is refused with GridAngleTooLarge). Dots
//   should be of one size and at least about 6 pixels across (smaller blobs count as
//   noise); dots within 5 pixels of the image border are left out. An optional marker, two
//   elongated bars crossing at roughly a right angle centred on a grid cell, gives the
//   plate an absolute reference.
//
// Frames and units
//   Image coordinates are pixels of the root image: pel (i, j) covers [i, i+1) x [j, j+1),
//   so its centre is (i + 0.5, j + 0.5); y grows downwards. Dot positions, the marker and
//   the two result images are in image coordinates, whatever client transform the caller
//   attached to the image (the run ignores it). Client coordinates are plate positions in
//   the unit of the pitch (millimetres if the pitch is given in millimetres). The dot
//   nearest the centre of the dot cloud is the client origin (0, 0); grid index (i, j)
//   becomes client point (i * gridPitchX, j * gridPitchY), with j counted down the image
//   when isLeftHanded is true and up the image when it is false.
//
// Errors
//   Every failure is an exception: kcPel::UnboundWindow for an unbound image, and otherwise
//   one of the kcCalibDefs errors below (all derived from kcCalibDefs::Errors, itself a
//   kcException and a std::exception whose what() is the message, or the class name when
//   the message is empty), the toolkit's kcAttention::Aborted or kcTimeout::Expired when
//   the caller interrupts a run (it polls between its stages and inside the pixel loops, so
//   it stops within about 0.1 s), or kcOutOfMemory when its working memory (a few tens of
//   bytes per pixel at most) cannot be allocated. A kcAssertionFailure is a broken precondition (a record
//   setter given a value outside its range) or a bug, never a result. Every error has a 32-bit errorNumber()
//   that stays the same across releases.
//
// Example
//   #include "kcalib/calib.h"
//
//   kcPelBuffer<unsigned char> image = ...;  // 8-bit grey, e.g. kfReadImageGrey(path)
//   // Dots 1.5 mm apart; client y up the image; a linear map; either dot polarity.
//   kcGridCalibParams params(1.5, 1.5, /*isLeftHanded=*/false, kcCalibDefs::eGridLinear,
//                            kcCalibDefs::ePolarityAuto, 0.5, 0.86);
//   kcGridCalibResults results;
//   try {
//     kfCalibrationRun(image, params, results, nullptr, 0);
//     kcVector<2> mm = results.clientFromImage().mapPoint({320.5, 240.5});  // pixel -> mm
//     double worst = results.maximumResidual();                              // mm
//   } catch (const kcCalibDefs::Errors& e) {
//     std::printf("calibration failed: %s (0x%08x)\n", e.what(), e.errorNumber());
//   }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kcalib/export.h"
#include "toolkit/std/errorleaf.h"
#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/persistent.h"
#include "toolkit/std/rle.h"
#include "toolkit/std/xform2.h"

class kcDiagObject;

// Enumerations and error classes of grid calibration (a class used as a namespace; it has
// no data).
class KCALIB_API kcCalibDefs {
 public:
  kcCalibDefs& operator=(const kcCalibDefs&) = default;

  // The transform a run produces. Values outside the three are accepted by the parameter
  // record (and the archive) and refused by kfCalibrationRun with BadParam.
  enum CalibType : std::uint32_t {
    eGridLinear = 1,            // affine (6 degrees of freedom); needs 3 dots not in a line
    eGridPolynomialOrder3 = 3,  // polynomial of order 3 in x and y; for lens distortion
    eGridPolynomialOrder5 = 5,  // polynomial of order 5; strong distortion, many dots
  };
  // Dot polarity: which side of the threshold is segmented as dots.
  enum Polarity : std::uint32_t {
    ePolarityInverted = 0,  // dark dots on a light plate
    ePolarityNormal = 1,    // light dots on a dark plate
    // Light dots first; dark dots when that segmentation is implausible (fewer than 2
    // blobs, or the two largest cover half the image).
    ePolarityAuto = 2,
  };

  // Base of the family: catch kcCalibDefs::Errors for every failure of a run. Not
  // registered with the archive factory (only the leaves are).
  class KCALIB_API Errors : public kcExceptionWithString {
   public:
    Errors(const Errors&) = default;
    Errors& operator=(const Errors&) = default;
    ~Errors() override;

   protected:
    explicit Errors(const std::string& s) : kcExceptionWithString(s) {}
    void dispatchSerialize(kcArchive& ar) override;
    virtual void serialize_(kcArchive& ar, unsigned char version);
  };

  // 0x10003900, empty message. The grid is turned too far in the image (about 45 degrees):
  // the nearest dots along the image axes are not grid neighbours. Turn the camera or the
  // plate so that the grid axes lie within about 35 degrees of the image axes.
  class KCALIB_API GridAngleTooLarge : public kc_PersistentErrorLeaf<GridAngleTooLarge, Errors, 0x10003900> {
   public:
    GridAngleTooLarge() : kc_PersistentErrorLeaf(std::string()) {}
    static constexpr const char* kName = "kcCalibDefs::GridAngleTooLarge";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  // 0x10003901, "The map computed from the corresponding points is invalid". The fitted
  // transform is unusable: singular, a scale outside [1e-9, 1e9] client units per pixel,
  // mapped axes less than 45 degrees apart, or (polynomial types) too few dots or dots
  // too close to a line for the polynomial's order.
  class KCALIB_API InvalidMap : public kc_PersistentErrorLeaf<InvalidMap, Errors, 0x10003901> {
   public:
    InvalidMap() : kc_PersistentErrorLeaf(std::string()) {}
    static constexpr const char* kName = "kcCalibDefs::InvalidMap";
    static constexpr const char* kFixedMessage = "The map computed from the corresponding points is invalid";
    static const kc_Instantiator sExemplar;
  };
  // 0x10003902, empty message. Raised by kcGridCalibResults::markerPointInImage() when the
  // run found no marker (no pair of crossing bars, or one farther than a quarter pitch from
  // a grid cell centre); never by the run itself.
  class KCALIB_API MarkerNotFound : public kc_PersistentErrorLeaf<MarkerNotFound, Errors, 0x10003902> {
   public:
    MarkerNotFound() : kc_PersistentErrorLeaf(std::string()) {}
    static constexpr const char* kName = "kcCalibDefs::MarkerNotFound";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  // 0x10003903, "An insufficient number of Dots were found to perform the calibration".
  // Segmentation kept fewer than 2 blobs (with either polarity under ePolarityAuto), or
  // fewer than 3 of them passed the dot shape filter (see the area ratios of
  // kcGridCalibParams).
  class KCALIB_API TooFewDotsFound : public kc_PersistentErrorLeaf<TooFewDotsFound, Errors, 0x10003903> {
   public:
    TooFewDotsFound() : kc_PersistentErrorLeaf(std::string()) {}
    static constexpr const char* kName = "kcCalibDefs::TooFewDotsFound";
    static constexpr const char* kFixedMessage =
        "An insufficient number of Dots were found to perform the calibration";
    static const kc_Instantiator sExemplar;
  };
  // 0x10003904, "A valid grid pitch or pair of points defining the X and Y axes could not
  // be found in the detected calibration dots". The dot nearest the centre of the dots has
  // no neighbour within 35 degrees of one of the image axes, or the two neighbours span
  // axes less than 45 degrees apart (a single row or column of dots, say).
  class KCALIB_API BadCorrespondence : public kc_PersistentErrorLeaf<BadCorrespondence, Errors, 0x10003904> {
   public:
    BadCorrespondence() : kc_PersistentErrorLeaf(std::string()) {}
    static constexpr const char* kName = "kcCalibDefs::BadCorrespondence";
    static constexpr const char* kFixedMessage =
        "A valid grid pitch or pair of points defining the X and Y axes could not be found in the "
        "detected calibration dots";
    static const kc_Instantiator sExemplar;
  };
  // 0x10003910, the message given. kfCalibrationRun refused its parameters; the message
  // names the rule: "DotAreaToBoundingBoxAreaRatios can not be <= 0 or >= 1 or min ratio >
  // max ratio", a pitch that is not > 0, or "Invalid Calibration Type: must be
  // eGridLinear, eGridPolynomialOrder3 or eGridPolynomialOrder5".
  class KCALIB_API BadParam : public kc_PersistentErrorLeaf<BadParam, Errors, 0x10003910> {
   public:
    explicit BadParam(const std::string& message) : kc_PersistentErrorLeaf(message) {}
    static constexpr const char* kName = "kcCalibDefs::BadParam";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
};

// What the caller asks of a grid calibration. A value type: copies are independent. It
// streams through kcArchive (version byte 1) and is registered with the archive factory
// as "kcGridCalibParams".
//
// Fields, their units, ranges and defaults:
//   gridPitchX, gridPitchY  distance between neighbouring dot centres along the client x and
//                           y axes, in client units (the unit of every client result); > 0.
//   isLeftHanded            true: client y grows down the image, like image y; false: client
//                           y grows up the image (the usual mathematical frame).
//   calibType               the transform to fit (kcCalibDefs::CalibType).
//   polarity                the dots' contrast (kcCalibDefs::Polarity).
//   ignoreGridAngle         false by default; true takes the grid's rotation in the image out
//                           of the results (see kcGridCalibResults).
//   min/maxDotAreaToBoundingBoxAreaRatio
//                           the admissible shape of a dot: its area over the area of its
//                           axis-aligned bounding box, 0 < min < max < 1. A disc has pi/4 =
//                           0.785 at any size; a square 1, a thin diagonal line near 0. The
//                           usual values 0.5 and 0.86 keep discs and ellipses and refuse
//                           squares, bars and noise; widen them for strong perspective.
//                           (A dot's bounding box must also be nearly square, height over
//                           width within 0.67 to 1.33, and its area within the spread of the
//                           other dots' areas.)
// The values a record holds when nothing was set: the public constructor's arguments, with
// ignoreGridAngle false. (A record loaded from an archive of version 0 gets the ratios 0.5
// and 0.84.)
class KCALIB_API kcGridCalibParams : public kcPersistent {
 public:
  // Preconditions (a violation throws kcAssertionFailure and builds nothing): both pitches
  // > 0 (not NaN); 0 < minRatio < maxRatio < 1. The type and polarity are not checked here:
  // kfCalibrationRun refuses an unknown type with BadParam.
  kcGridCalibParams(double gridPitchX, double gridPitchY, bool isLeftHanded, kcCalibDefs::CalibType calibType,
                    kcCalibDefs::Polarity polarity, double minDotAreaToBoundingBoxAreaRatio,
                    double maxDotAreaToBoundingBoxAreaRatio);
  kcGridCalibParams(const kcGridCalibParams&) = default;
  kcGridCalibParams& operator=(const kcGridCalibParams&) = default;
  ~kcGridCalibParams() override;

  double gridPitchX() const { return gridPitchX_; }
  double gridPitchY() const { return gridPitchY_; }
  bool isLeftHanded() const { return isLeftHanded_; }
  kcCalibDefs::CalibType calibType() const { return calibType_; }
  kcCalibDefs::Polarity polarity() const { return polarity_; }
  bool ignoreGridAngle() const { return ignoreGridAngle_; }
  double minDotAreaToBoundingBoxAreaRatio() const { return minRatio_; }
  double maxDotAreaToBoundingBoxAreaRatio() const { return maxRatio_; }

  // Setters. Each checks its precondition first (kcAssertionFailure, the record unchanged),
  // then stores. Pitches: > 0, client units.
  void gridPitchX(double v);
  void gridPitchY(double v);
  // No checks: every value is stored (an unknown type is refused by the run).
  void isLeftHanded(bool v);
  void calibType(kcCalibDefs::CalibType v);
  void polarity(kcCalibDefs::Polarity v);
  void ignoreGridAngle(bool v);
  // Minimum, then maximum dot area / bounding-box area; set together, 0 < min < max < 1.
  void dotAreaToBoundingBoxAreaRatio(double minRatio, double maxRatio);

  static const kc_Instantiator sExemplar;

 protected:
  void dispatchSerialize(kcArchive& ar) override;
  void serialize_(kcArchive& ar, unsigned char version);

 private:
  friend class kcGridCalibResults;
  kcGridCalibParams();  // for the archive factory
  static kcPersistent* make() { return new kcGridCalibParams(); }

  double gridPitchX_ = 0.0;
  double gridPitchY_ = 0.0;
  bool isLeftHanded_ = true;
  kcCalibDefs::CalibType calibType_ = kcCalibDefs::eGridLinear;
  kcCalibDefs::Polarity polarity_ = kcCalibDefs::ePolarityAuto;
  bool ignoreGridAngle_ = false;
  double minRatio_ = 0.5;
  double maxRatio_ = 0.86;
};

// Everything a grid calibration run produces. A value type: copies share only the
// (immutable) calibration transform. It streams through kcArchive (version byte 2; versions
// 0 and 1 load) and is registered with the archive factory as "kcGridCalibResults".
//
// A fresh record (and the record at the start of every run) holds: the identity
// clientFromImage, no transform, no dots or residuals, residuals 0, threshold 0, polarity
// ePolarityNormal, no marker, unbound images, and parameters (0.1, 0.1, left-handed,
// eGridLinear, ePolarityAuto, 0.5, 0.86).
//
// After a successful run, with T the calibration transform:
//   clientFromImage()    the least-squares affine map from image to client coordinates over
//                        all dots (also for the polynomial types).
//   transform()          T: a kc2XformLinear equal to clientFromImage for eGridLinear, the
//                        fitted polynomial (kc2XformPoly) otherwise. Image -> client.
//   imagePoints()        the dot centres, image coordinates, sub-pixel; every dot kept by
//                        segmentation, in segmentation order.
//   residuals(true)      per dot, in the order of imagePoints(): its grid position in client
//                        units minus T applied to its image position.
//   maximumResidual(), averageResidual()
//                        the largest and the mean residual length, client units.
//   markerPointInImage() the marker at the exact centre of its grid cell, mapped back into
//                        the image by T (image coordinates); isMarkerFound() tells if any.
//   threshold()          the grey level between dots and plate that segmentation chose.
//   polarity()           the segmentation kept: ePolarityNormal (light dots) or
//                        ePolarityInverted (dark dots), also under ePolarityAuto.
//   edgeImage()          255 on the strong edges the threshold was measured on, 0 elsewhere.
//   segmentedImage()     the segmentation the dots were measured on, as grey levels 0 to
//                        255 (graded at the dot edges).
//   params()             a copy of the parameters of the run.
// With ignoreGridAngle, the rotation of clientFromImage is taken out afterwards: the client
// axes then follow the grid's axes turned onto the image axes. The rotation is removed from
// clientFromImage, from transform() and from the residual vectors (their lengths, and so
// maximumResidual and averageResidual, stay); imagePoints and the marker stay as they are.
class KCALIB_API kcGridCalibResults : public kcPersistent {
 public:
  kcGridCalibResults();
  kcGridCalibResults(const kcGridCalibResults&) = default;
  kcGridCalibResults& operator=(const kcGridCalibResults&) = default;
  ~kcGridCalibResults() override;

  // The linear fit re-anchored so that image point p (pixels) maps exactly onto client point
  // q (client units): the matrix of clientFromImage with the translation moved. Use it to
  // put the client origin where the caller wants it, e.g. at the marker.
  kcXform<2> clientFromImageXform(const kcVector<2>& p, const kcVector<2>& q) const;
  // The calibration transform re-anchored the same way: a translation applied after T.
  // Needs a transform (a successful run); kcAssertionFailure on a fresh record.
  kcPtrHandle<kc2XformBase> clientFromImageXformBase(const kcVector<2>& p, const kcVector<2>& q) const;
  // The residual vectors in client units (true), or mapped back into image units (false,
  // through the inverse of T without its translation; needs a transform, like
  // clientFromImageXformBase).
  std::vector<kcVector<2>> residuals(bool inClientUnits) const;
  std::vector<kcVector<2>> imagePoints() const { return imagePoints_; }
  // The marker position in image coordinates; throws kcCalibDefs::MarkerNotFound when the
  // run found none (isMarkerFound() false).
  kcVector<2> markerPointInImage() const;
  double averageResidual() const { return averageResidual_; }
  double maximumResidual() const { return maximumResidual_; }
  unsigned char threshold() const { return threshold_; }
  kcCalibDefs::Polarity polarity() const { return polarity_; }
  bool isMarkerFound() const { return isMarkerFound_; }
  // True exactly when the parameters of the run asked for eGridLinear.
  bool isLinear() const { return params_.calibType() == kcCalibDefs::eGridLinear; }
  // Decoded from the stored run-length images on each call; unbound before a run.
  kcPelBuffer<unsigned char> edgeImage() const { return edgeImage_.image(); }
  kcPelBuffer<unsigned char> segmentedImage() const { return segmentedImage_.image(); }

  // Read access to the remaining stored fields.
  const kcXform<2>& clientFromImage() const { return clientFromImage_; }
  const kcPtrHandle<kc2XformBase>& transform() const { return transform_; }
  const kcGridCalibParams& params() const { return params_; }
  const kcVector<2>& markerPoint() const { return markerPoint_; }

  static const kc_Instantiator sExemplar;

 protected:
  void dispatchSerialize(kcArchive& ar) override;
  void serialize_(kcArchive& ar, unsigned char version);

 private:
  friend struct kc_GridCalibAccess;  // the run's stages fill the record through it
  static kcPersistent* make() { return new kcGridCalibResults(); }

  kcXform<2> clientFromImage_;
  kcPtrHandle<kc2XformBase> transform_;
  std::vector<kcVector<2>> residuals_;
  double maximumResidual_ = 0.0;
  double averageResidual_ = 0.0;
  kcVector<2> markerPoint_;
  std::vector<kcVector<2>> imagePoints_;
  kcRLEBuffer edgeImage_;
  kcRLEBuffer segmentedImage_;
  kcGridCalibParams params_;
  unsigned char threshold_ = 0;
  bool isMarkerFound_ = false;
  kcCalibDefs::Polarity polarity_ = kcCalibDefs::ePolarityNormal;
};

// Runs a grid calibration on the image and fills results.
//
// Inputs
//   image      8-bit grey, bound; any window of a root image. Its client transform is
//              ignored: the run measures in image coordinates.
//   params     validated again here: the ratios (0 < min <= max < 1; equal ratios pass),
//              then the pitches (> 0), then the type (1, 3 or 5), each failure a BadParam.
//   results    assigned a fresh record first, then filled.
//   diag       may be null. Otherwise records are appended when diagFlags asks:
//              0x10000 (kcDiagObject::eDiagInputs): "Input Image";
//              0x20000 (kcDiagObject::eDiagResults): "Dectected and Filtered Dots", the image
//              with a blue circle "marker" at the marker point and a red circle "Dot" on every
//              dot, of radius half the smaller pitch taken as pixels.
//              Recording never changes a result.
// On success results holds everything listed at kcGridCalibResults.
// On failure the exception says why (see kcCalibDefs); results keeps the fresh defaults,
// the parameters once validation was reached, and what the finished stages wrote (after a
// correspondence error, e.g., the segmentation images, threshold, polarity and all dots).
// The image and params are never changed.
//
// Errors, in the order the run can meet them: kcPel::UnboundWindow (before anything is
// looked at); BadParam; TooFewDotsFound (segmentation, or fewer than 3 dots);
// GridAngleTooLarge, BadCorrespondence (correspondence); InvalidMap (fitting).
//
// Threads: the run holds no locks and keeps no state between calls. Calls on distinct
// results records (and recorders) may run at the same time, also on the same image and
// params; one results record or recorder must not be used by two calls at once.
// Time: tens of milliseconds on typical plates, at most about half a second on any 5 MP
// image. The run polls kcAttention::check() between its stages and inside the segmentation's
// passes (every few rows or blobs), so a kcTimeout or an abort request from another thread
// ends it within a few tens of milliseconds with kcTimeout::Expired or kcAttention::Aborted
// (results then hold what the finished stages wrote).
KCALIB_API void kfCalibrationRun(const kcPelBuffer_const<unsigned char>& image,
                                 const kcGridCalibParams& params, kcGridCalibResults& results,
                                 kcDiagObject* diag, unsigned long diagFlags);
