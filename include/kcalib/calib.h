// Grid calibration: from one image of a regular grid of dots with a known pitch, the
// client-from-image transform (linear, or polynomial of order 3 or 5), its residuals and
// the position of an optional marker (two crossing bars at the centre of a grid cell).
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

// Enumerations and error classes of grid calibration (a class used as a namespace).
class KCALIB_API kcCalibDefs {
 public:
  kcCalibDefs& operator=(const kcCalibDefs&) = default;

  // The transform a run produces.
  enum CalibType : std::uint32_t {
    eGridLinear = 1,            // linear (6 degrees of freedom)
    eGridPolynomialOrder3 = 3,  // polynomial of order 3
    eGridPolynomialOrder5 = 5,  // polynomial of order 5
  };
  // Dot polarity: which side of the threshold the blob tool segments.
  enum Polarity : std::uint32_t {
    ePolarityInverted = 0,  // with the blob tool's invert flag: dark dots on a light plate
    ePolarityNormal = 1,    // without it: light dots on a dark plate
    ePolarityAuto = 2,      // normal first, inverted when that segmentation is implausible
  };

  // Base of the family; every error of a run derives from it.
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

  // Correspondence found the grid turned too far (about 45 degrees) in the image.
  class KCALIB_API GridAngleTooLarge : public kc_PersistentErrorLeaf<GridAngleTooLarge, Errors, 0x10003900> {
   public:
    GridAngleTooLarge() : kc_PersistentErrorLeaf(std::string()) {}
    static constexpr const char* kName = "kcCalibDefs::GridAngleTooLarge";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  // The fitted map is singular or badly conditioned.
  class KCALIB_API InvalidMap : public kc_PersistentErrorLeaf<InvalidMap, Errors, 0x10003901> {
   public:
    InvalidMap() : kc_PersistentErrorLeaf(std::string()) {}
    static constexpr const char* kName = "kcCalibDefs::InvalidMap";
    static constexpr const char* kFixedMessage = "The map computed from the corresponding points is invalid";
    static const kc_Instantiator sExemplar;
  };
  // The results hold no marker.
  class KCALIB_API MarkerNotFound : public kc_PersistentErrorLeaf<MarkerNotFound, Errors, 0x10003902> {
   public:
    MarkerNotFound() : kc_PersistentErrorLeaf(std::string()) {}
    static constexpr const char* kName = "kcCalibDefs::MarkerNotFound";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  // Too few dots for a calibration.
  class KCALIB_API TooFewDotsFound : public kc_PersistentErrorLeaf<TooFewDotsFound, Errors, 0x10003903> {
   public:
    TooFewDotsFound() : kc_PersistentErrorLeaf(std::string()) {}
    static constexpr const char* kName = "kcCalibDefs::TooFewDotsFound";
    static constexpr const char* kFixedMessage =
        "An insufficient number of Dots were found to perform the calibration";
    static const kc_Instantiator sExemplar;
  };
  // No valid grid basis among the dots.
  class KCALIB_API BadCorrespondence : public kc_PersistentErrorLeaf<BadCorrespondence, Errors, 0x10003904> {
   public:
    BadCorrespondence() : kc_PersistentErrorLeaf(std::string()) {}
    static constexpr const char* kName = "kcCalibDefs::BadCorrespondence";
    static constexpr const char* kFixedMessage =
        "A valid grid pitch or pair of points defining the X and Y axes could not be found in the "
        "detected calibration dots";
    static const kc_Instantiator sExemplar;
  };
  // Invalid parameters; the message says which.
  class KCALIB_API BadParam : public kc_PersistentErrorLeaf<BadParam, Errors, 0x10003910> {
   public:
    explicit BadParam(const std::string& message) : kc_PersistentErrorLeaf(message) {}
    static constexpr const char* kName = "kcCalibDefs::BadParam";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
};

// What the caller asks of a grid calibration.
class KCALIB_API kcGridCalibParams : public kcPersistent {
 public:
  // Pitches must be > 0 and 0 < minRatio < maxRatio < 1 (a violation throws
  // kcAssertionFailure). ignoreGridAngle starts false.
  kcGridCalibParams(double gridPitchX, double gridPitchY, bool isLeftHanded,
                    kcCalibDefs::CalibType calibType, kcCalibDefs::Polarity polarity,
                    double minDotAreaToBoundingBoxAreaRatio, double maxDotAreaToBoundingBoxAreaRatio);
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

  void gridPitchX(double v);
  void gridPitchY(double v);
  void isLeftHanded(bool v);
  void calibType(kcCalibDefs::CalibType v);
  void polarity(kcCalibDefs::Polarity v);
  void ignoreGridAngle(bool v);
  // Minimum, then maximum dot area / bounding-box area.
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

// Everything a grid calibration run produces.
class KCALIB_API kcGridCalibResults : public kcPersistent {
 public:
  kcGridCalibResults();
  kcGridCalibResults(const kcGridCalibResults&) = default;
  kcGridCalibResults& operator=(const kcGridCalibResults&) = default;
  ~kcGridCalibResults() override;

  // The linear fit re-anchored so that image point p maps exactly onto client point q.
  kcXform<2> clientFromImageXform(const kcVector<2>& p, const kcVector<2>& q) const;
  // The calibration transform re-anchored the same way.
  kcPtrHandle<kc2XformBase> clientFromImageXformBase(const kcVector<2>& p, const kcVector<2>& q) const;
  // Residuals in client units (true) or in image units (false).
  std::vector<kcVector<2>> residuals(bool inClientUnits) const;
  std::vector<kcVector<2>> imagePoints() const { return imagePoints_; }
  // The marker position in image coordinates; MarkerNotFound when there is none.
  kcVector<2> markerPointInImage() const;
  double averageResidual() const { return averageResidual_; }
  double maximumResidual() const { return maximumResidual_; }
  unsigned char threshold() const { return threshold_; }
  kcCalibDefs::Polarity polarity() const { return polarity_; }
  bool isMarkerFound() const { return isMarkerFound_; }
  bool isLinear() const { return params_.calibType() == kcCalibDefs::eGridLinear; }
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

// Runs a grid calibration on the image and fills results. Every failure is an exception
// (kcPel::UnboundWindow, kcCalibDefs::Errors); on failure the results keep what the
// finished stages wrote.
KCALIB_API void kfCalibrationRun(const kcPelBuffer_const<unsigned char>& image, const kcGridCalibParams& params,
                      kcGridCalibResults& results, kcDiagObject* diag, unsigned long diagFlags);
