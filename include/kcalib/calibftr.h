// Checkerboard vertex-feature extraction: sub-pixel checkerboard vertices labelled with
// their plate positions, from the image centre, a caller's origin, a printed fiducial or
// printed DataMatrix symbols that state their grid position (and pitch).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kcalib/export.h"
#include "toolkit/std/angle.h"
#include "toolkit/std/archive.h"
#include "toolkit/std/errorleaf.h"
#include "toolkit/std/pair.h"
#include "toolkit/std/pelbuffer.h"
#include "toolkit/sym/symresult.h"

class kcDiagObject;

// Enumerations and error classes of vertex-feature extraction (a class used as a namespace).
class KCALIB_API kcCalib2VertexFeatureDefs {
 public:
  kcCalib2VertexFeatureDefs& operator=(const kcCalib2VertexFeatureDefs&) = default;

  enum Algorithm : std::uint32_t {
    eStandard = 0,               // the module's own checkerboard finder
    eExhaustive = 1,             // the exhaustive finder, one region
    eExhaustiveMultiRegion = 2,  // the exhaustive finder per plate region (DataMatrix modes only)
  };
  // How plate positions are assigned (the label mode).
  enum CorrespondMethod : std::uint32_t {
    eNone = 0,                         // from the vertex nearest the centre of the image window
    eUseOrigin = 1,                    // from the vertex nearest the caller's origin
    eUseFiducial = 2,                  // from a fiducial target printed on the plate
    eUseDataMatrix = 3,                // DataMatrix symbols state absolute positions
    eUseDataMatrixWithGridPitch = 4,   // ... and the grid pitch
  };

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

  class KCALIB_API BadParam : public kc_PersistentErrorLeaf<BadParam, Errors, 0x10003920> {
   public:
    explicit BadParam(const std::string& s) : kc_PersistentErrorLeaf(s) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::BadParam";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  class KCALIB_API FailedCorrespondence : public kc_PersistentErrorLeaf<FailedCorrespondence, Errors, 0x10003921> {
   public:
    explicit FailedCorrespondence(const std::string& s) : kc_PersistentErrorLeaf(s) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::FailedCorrespondence";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  class KCALIB_API FiducialNotFound : public kc_PersistentErrorLeaf<FiducialNotFound, Errors, 0x10003922> {
   public:
    FiducialNotFound() : kc_PersistentErrorLeaf(std::string()) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::FiducialNotFound";
    static constexpr const char* kFixedMessage = "The expected fiducial target could not be located.";
    static const kc_Instantiator sExemplar;
  };
  class KCALIB_API DataMatrixNotFound : public kc_PersistentErrorLeaf<DataMatrixNotFound, Errors, 0x10003923> {
   public:
    explicit DataMatrixNotFound(const std::string& s) : kc_PersistentErrorLeaf(s) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::DataMatrixNotFound";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  class KCALIB_API DataMatrixDecodeError : public kc_PersistentErrorLeaf<DataMatrixDecodeError, Errors, 0x10003924> {
   public:
    explicit DataMatrixDecodeError(const std::string& s) : kc_PersistentErrorLeaf(s) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::DataMatrixDecodeError";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  class KCALIB_API DataMatrixParseError : public kc_PersistentErrorLeaf<DataMatrixParseError, Errors, 0x10003925> {
   public:
    explicit DataMatrixParseError(const std::string& s) : kc_PersistentErrorLeaf(s) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::DataMatrixParseError";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  class KCALIB_API NotComputed : public kc_PersistentErrorLeaf<NotComputed, Errors, 0x10003926> {
   public:
    explicit NotComputed(const std::string& s) : kc_PersistentErrorLeaf(s) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::NotComputed";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
};

// What the caller asks of a vertex-feature extraction. Setters validate and throw
// kcCalib2VertexFeatureDefs::BadParam, leaving the record unchanged.
class KCALIB_API kcCalib2VertexFeatureParams {
 public:
  kcCalib2VertexFeatureParams() = default;
  kcCalib2VertexFeatureParams(const kcVector<2>& physicalGridPitch,
                              kcCalib2VertexFeatureDefs::CorrespondMethod labelMode);
  kcCalib2VertexFeatureParams(const kcVector<2>& physicalGridPitch, const kcVector<2>& nominalTileSize,
                              kcCalib2VertexFeatureDefs::CorrespondMethod labelMode);

  const kcVector<2>& nominalTileSize() const { return nominalTileSize_; }
  const kcVector<2>& physicalGridPitch() const { return physicalGridPitch_; }
  const kcVector<2>& origin() const { return origin_; }
  kcCalib2VertexFeatureDefs::CorrespondMethod labelMode() const { return labelMode_; }
  double precisionThreshold() const { return precisionThreshold_; }
  bool needBothCheckers() const { return needBothCheckers_; }
  bool uniformLighting() const { return uniformLighting_; }
  kcCalib2VertexFeatureDefs::Algorithm algorithm() const { return algorithm_; }
  kcAngleRange checkerAngleRange() const { return checkerAngleRange_; }
  bool checkersCoverFOV() const { return checkersCoverFOV_; }
  double dataMatrixTimeoutSeconds() const { return dataMatrixTimeoutSeconds_; }

  void nominalTileSize(const kcVector<2>& v);
  void physicalGridPitch(const kcVector<2>& v);
  void origin(const kcVector<2>& v) { origin_ = v; }
  void labelMode(kcCalib2VertexFeatureDefs::CorrespondMethod m);
  void precisionThreshold(double t);
  void needBothCheckers(bool b) { needBothCheckers_ = b; }
  void uniformLighting(bool b) { uniformLighting_ = b; }
  void algorithm(kcCalib2VertexFeatureDefs::Algorithm a);
  void checkerAngleRange(const kcAngleRange& r);
  void checkersCoverFOV(bool b) { checkersCoverFOV_ = b; }
  void dataMatrixTimeoutSeconds(double s);

  bool operator==(const kcCalib2VertexFeatureParams& o) const;
  bool operator!=(const kcCalib2VertexFeatureParams& o) const { return !(*this == o); }

 private:
  friend kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureParams& p);
  kcVector<2> nominalTileSize_{20.0, 20.0};
  kcVector<2> physicalGridPitch_{1.0, 1.0};
  kcVector<2> origin_{0.0, 0.0};
  kcCalib2VertexFeatureDefs::CorrespondMethod labelMode_ = kcCalib2VertexFeatureDefs::eNone;
  double precisionThreshold_ = HUGE_VAL;
  bool needBothCheckers_ = true;
  bool uniformLighting_ = true;
  kcCalib2VertexFeatureDefs::Algorithm algorithm_ = kcCalib2VertexFeatureDefs::eStandard;
  kcAngleRange checkerAngleRange_ = kcAngleRange::FullAngleRange();
  bool checkersCoverFOV_ = false;
  double dataMatrixTimeoutSeconds_ = HUGE_VAL;
};

// What a DataMatrix payload said.
class KCALIB_API kcCalib2VertexFeatureParseResult {
 public:
  void set(bool hasPositionGrid2D, const kcVector<2>& positionGrid2D, bool hasGridPitch,
           const kcVector<2>& gridPitch, bool hasUnitString, const std::string& unitString);

  bool isComputed() const { return isComputed_; }
  bool hasPositionGrid2D() const;
  bool hasGridPitch() const;
  bool hasUnitString() const;
  const kcVector<2>& positionGrid2D() const;
  const kcVector<2>& gridPitch() const;
  const std::string& unitString() const;

  bool operator==(const kcCalib2VertexFeatureParseResult& o) const;
  bool operator!=(const kcCalib2VertexFeatureParseResult& o) const { return !(*this == o); }

 private:
  friend kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureParseResult& p);
  bool isComputed_ = false;
  bool hasPositionGrid2D_ = false;
  kcVector<2> positionGrid2D_;
  bool hasGridPitch_ = false;
  kcVector<2> gridPitch_;
  bool hasUnitString_ = false;
  std::string unitString_;
};

// One decoded symbol: the parsed payload and the reader's own result.
class KCALIB_API kcCalib2VertexFeatureSymbolInfo {
 public:
  void set(const kcCalib2VertexFeatureParseResult& parseResult, const kcIdoSymbolResult& dataMatrixResult);
  bool isComputed() const { return isComputed_; }
  const kcCalib2VertexFeatureParseResult& parseResult() const;
  const kcIdoSymbolResult& dataMatrixResult() const;

  bool operator==(const kcCalib2VertexFeatureSymbolInfo& o) const;
  bool operator!=(const kcCalib2VertexFeatureSymbolInfo& o) const { return !(*this == o); }

 private:
  friend kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureSymbolInfo& s);
  bool isComputed_ = false;
  kcCalib2VertexFeatureParseResult parseResult_;
  kcIdoSymbolResult dataMatrixResult_;
};

// The result of an extraction: all correspondences, per region, and the symbols read.
class KCALIB_API kcCalib2VertexFeatureResult {
 public:
  using Pairs = std::vector<kcPair<kcVector<2>>>;

  void set(const Pairs& pairs, const std::vector<Pairs>& multiRegionPairs,
           std::vector<kcCalib2VertexFeatureSymbolInfo> symbolInfo);
  bool isComputed() const { return isComputed_; }
  const Pairs& client2DPlate2DPairs() const;
  const std::vector<Pairs>& client2DPlate2DPairsMultiRegion() const;
  const std::vector<kcCalib2VertexFeatureSymbolInfo>& symbolInfo() const;

  bool operator==(const kcCalib2VertexFeatureResult& o) const;
  bool operator!=(const kcCalib2VertexFeatureResult& o) const { return !(*this == o); }

 private:
  friend kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureResult& r);
  bool isComputed_ = false;
  Pairs pairs_;
  std::vector<Pairs> multiRegion_;
  std::vector<kcCalib2VertexFeatureSymbolInfo> symbolInfo_;
};

// Archive operators: a version byte, then the fields; loading first resets the record.
KCALIB_API kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureParams& p);
KCALIB_API kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureParseResult& p);
KCALIB_API kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureSymbolInfo& s);
KCALIB_API kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureResult& r);
// A correspondence pair: version byte 0, first, second.
KCALIB_API kcArchive& operator||(kcArchive& ar, kcPair<kcVector<2>>& p);

// Finds and labels the checkerboard vertices in the image. The three forms differ only in
// what they hand back: plain pairs (cleared first), weighted pairs (kept on failure), or a
// result record (untouched on failure). Failures are exceptions.
KCALIB_API void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                  const kcCalib2VertexFeatureParams& params,
                                  std::vector<kcPair<kcVector<2>>>& pairs, kcDiagObject* diag,
                                  unsigned long diagFlags);
KCALIB_API void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                  const kcCalib2VertexFeatureParams& params,
                                  std::vector<kcCrspPairWeighted>& pairs, kcDiagObject* diag,
                                  unsigned long diagFlags);
KCALIB_API void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                  const kcCalib2VertexFeatureParams& params,
                                  kcCalib2VertexFeatureResult& result, kcDiagObject* diag,
                                  unsigned long diagFlags);
// A fourth form for callers that want everything at once (weights per region and the
// decoded symbols): regions receives one weighted list per plate region (one region unless
// the algorithm is eExhaustiveMultiRegion), symbols one record per decoded symbol (empty
// for the non-DataMatrix label modes). Both are replaced on success; on failure regions
// holds one empty region and symbols is empty.
KCALIB_API void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                  const kcCalib2VertexFeatureParams& params,
                                  std::vector<std::vector<kcCrspPairWeighted>>& regions,
                                  std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols, kcDiagObject* diag,
                                  unsigned long diagFlags);
