// Checkerboard vertex-feature extraction: the vertices where the tiles of a checkerboard
// plate meet, found to sub-pixel precision and labelled with their plate positions,
// starting from the image centre, a caller's origin, a fiducial printed on the plate, or
// DataMatrix symbols printed on the plate that state their grid position (and pitch).
//
// The plate
//   A checkerboard of dark and light tiles, of any size; it need not be whole (a board cut
//   by the image border works) and may be seen in perspective. The board size is not asked
//   for. Labelling walks from tile side to tile side, so the vertices reported are those
//   connected to the start vertex.
//
// Frames and units
//   Image coordinates are pixels of the root image: pel (i, j) covers [i, i+1) x [j, j+1),
//   so its centre is (i + 0.5, j + 0.5); y grows downwards. The finders measure in image
//   coordinates; every vertex handed back is in the client coordinates of the source image,
//   i.e. mapped through the client-from-image transform attached to it, which must be
//   linear (the identity for a freshly read image: client = image coordinates). Plate
//   positions are grid indices times physicalGridPitch, in the plate's units. Without a
//   fiducial or symbols the start vertex is plate (0, 0), plate x grows along the board axis
//   nearest the image's x axis (rightwards) and plate y along the other axis (downwards).
//
// Errors
//   Every failure is an exception: kcPel::UnboundWindow for an unbound image, the
//   kcCalib2VertexFeatureDefs errors below (derived from kcCalib2VertexFeatureDefs::Errors,
//   itself a kcException and a std::exception whose what() is the message, or the class
//   name when the message is empty), the toolkit's kcAttention::Aborted or
//   kcTimeout::Expired when the caller interrupts a call, and kcOutOfMemory when its
//   working memory (a few tens of bytes per pixel at most) cannot be allocated. A kcAssertionFailure is a
//   bug, never a result. Every error has a 32-bit errorNumber() that stays the same across releases.
//
// Example
//   #include "kcalib/calibftr.h"
//
//   kcPelBuffer<unsigned char> image = ...;  // 8-bit grey, e.g. kfReadImageGrey(path)
//   // Tiles of 2.5 mm, labelled from the vertex nearest the image centre.
//   kcCalib2VertexFeatureParams params(kcVector<2>(2.5, 2.5), kcCalib2VertexFeatureDefs::eNone);
//   params.needBothCheckers(false);  // report the board's outer vertices too
//   std::vector<kcPair<kcVector<2>>> pairs;
//   try {
//     kfCalib2VertexFeatureExtract(image, params, pairs, nullptr, 0);
//     for (const auto& p : pairs) use(p.first /* pixels */, p.second /* mm */);
//   } catch (const kcCalib2VertexFeatureDefs::Errors& e) {
//     std::printf("no vertices: %s (0x%08x)\n", e.what(), e.errorNumber());
//   }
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

// Enumerations and error classes of vertex-feature extraction (a class used as a
// namespace; it has no data).
class KCALIB_API kcCalib2VertexFeatureDefs {
 public:
  kcCalib2VertexFeatureDefs& operator=(const kcCalib2VertexFeatureDefs&) = default;

  // The finder.
  enum Algorithm : std::uint32_t {
    // The module's own checkerboard finder: segments the tiles of one colour, fits every
    // tile side, intersects the sides.
    eStandard = 0,
    // The exhaustive finder, one region.
    eExhaustive = 1,
    // The exhaustive finder, vertices kept per plate region, each region labelled from its
    // own symbol (DataMatrix label modes only).
    eExhaustiveMultiRegion = 2,
  };
  // How plate positions are assigned (the label mode).
  enum CorrespondMethod : std::uint32_t {
    // The vertex nearest the centre of the image window is plate (0, 0).
    eNone = 0,
    // The vertex nearest the caller's origin (client coordinates) is plate (0, 0).
    eUseOrigin = 1,
    // A fiducial target printed on the plate (two bars meeting at a right angle) fixes the
    // labels; the vertex at the fiducial has grid indices (-2, -2).
    eUseFiducial = 2,
    // DataMatrix symbols printed on the plate state the grid position of the vertex at their
    // centre. Their text is "X,Y" (two integers, e.g. "12,7"), optionally followed by the
    // pitch part of eUseDataMatrixWithGridPitch.
    eUseDataMatrix = 3,
    // As eUseDataMatrix, and every symbol also states the pitch, which replaces
    // physicalGridPitch: "X,Y V1 P<pitch>[,<pitchY>] <unit>" with the unit MM, IN or MIL
    // (e.g. "12,7 V1 P2.5 MM").
    eUseDataMatrixWithGridPitch = 4,
  };

  // Base of the family: catch kcCalib2VertexFeatureDefs::Errors for every failure of an
  // extraction. Not registered with the archive factory (only the leaves are).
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

  // 0x10003920, the message given. A parameter setter refused a value (the record is
  // unchanged; the message names the rule, see kcCalib2VertexFeatureParams), or an
  // extraction refused its call: "Client transform of srcImg must be linear.",
  // "eExhaustiveMultiRegion can only be used when labelMode is eUseDataMatrix or
  // eUseDataMatrixWithGridPitch", a label mode or algorithm outside the enumeration in a
  // record loaded from an archive ("Invalid mode specified.", "invalid algorithm"), or a
  // label mode or algorithm that this build does not provide.
  class KCALIB_API BadParam : public kc_PersistentErrorLeaf<BadParam, Errors, 0x10003920> {
   public:
    explicit BadParam(const std::string& s) : kc_PersistentErrorLeaf(s) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::BadParam";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  // 0x10003921, the message given. Vertices could not be found or labelled: "Failed to
  // establish correspondence." when the image holds no measurable vertex (no board, tiles
  // too small or too blurred, too little contrast) or none at the fiducial; "Failed to
  // determine the Data Matrix code's grid position." when the vertices around a symbol
  // give no grid; an empty message when the exhaustive finder found no board.
  class KCALIB_API FailedCorrespondence
      : public kc_PersistentErrorLeaf<FailedCorrespondence, Errors, 0x10003921> {
   public:
    explicit FailedCorrespondence(const std::string& s) : kc_PersistentErrorLeaf(s) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::FailedCorrespondence";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  // 0x10003922, "The expected fiducial target could not be located.". Label mode
  // eUseFiducial and no fiducial in the image. With uniformLighting false the finder first
  // searches again inside the board, on a background-flattened image.
  class KCALIB_API FiducialNotFound : public kc_PersistentErrorLeaf<FiducialNotFound, Errors, 0x10003922> {
   public:
    FiducialNotFound() : kc_PersistentErrorLeaf(std::string()) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::FiducialNotFound";
    static constexpr const char* kFixedMessage = "The expected fiducial target could not be located.";
    static const kc_Instantiator sExemplar;
  };
  // 0x10003923, empty message. The DataMatrix label modes found no usable symbol in the
  // image: none at all, none before the time limit of a reading attempt expired, or only
  // symbols away from the board (a symbol counts only with at least 9 vertices around it).
  class KCALIB_API DataMatrixNotFound
      : public kc_PersistentErrorLeaf<DataMatrixNotFound, Errors, 0x10003923> {
   public:
    explicit DataMatrixNotFound(const std::string& s) : kc_PersistentErrorLeaf(s) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::DataMatrixNotFound";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  // 0x10003924, empty message. Symbols were found but none could be decoded.
  class KCALIB_API DataMatrixDecodeError
      : public kc_PersistentErrorLeaf<DataMatrixDecodeError, Errors, 0x10003924> {
   public:
    explicit DataMatrixDecodeError(const std::string& s) : kc_PersistentErrorLeaf(s) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::DataMatrixDecodeError";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  // 0x10003925, empty message. Symbols were decoded but no text was usable: not in the
  // payload format of the label mode (eUseDataMatrixWithGridPitch needs the pitch part).
  class KCALIB_API DataMatrixParseError
      : public kc_PersistentErrorLeaf<DataMatrixParseError, Errors, 0x10003925> {
   public:
    explicit DataMatrixParseError(const std::string& s) : kc_PersistentErrorLeaf(s) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::DataMatrixParseError";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
  // 0x10003926, empty message from the getters. A result record's field was read before
  // the record was filled (isComputed() false), or a parse result's optional field that
  // the payload did not hold.
  class KCALIB_API NotComputed : public kc_PersistentErrorLeaf<NotComputed, Errors, 0x10003926> {
   public:
    explicit NotComputed(const std::string& s) : kc_PersistentErrorLeaf(s) {}
    static constexpr const char* kName = "kcCalib2VertexFeatureDefs::NotComputed";
    static constexpr const char* kFixedMessage = nullptr;
    static const kc_Instantiator sExemplar;
  };
};

// What the caller asks of a vertex-feature extraction. A value type; streamed by
// operator|| below (version byte 4; versions 0 to 3 load with defaults for the fields they
// lack). The constructors store their arguments unchecked; every setter checks first and
// throws kcCalib2VertexFeatureDefs::BadParam with the message shown, leaving the record
// unchanged. A NaN fails every numeric check.
//
// Field                     unit, range and default; meaning
// nominalTileSize           pixels, x and y >= 10 ("Supplied nominal tile dimensions are too
//                           small."), default (20, 20). The expected size of one tile in the
//                           image: a hint for the finders (the standard finder measures the
//                           tiles itself).
// physicalGridPitch         plate units (mm, say), x and y > 0 ("An invalid grid pitch value
//                           was specified."), default (1, 1). The size of one tile on the
//                           plate: plate positions are grid indices times this.
// origin                    client coordinates of the source image, any value, default
//                           (0, 0). eUseOrigin: the vertex nearest to it becomes plate (0, 0).
//                           The exhaustive finder receives it unchanged.
// labelMode                 CorrespondMethod 0 to 4 ("Invalid mode specified."), default
//                           eNone.
// precisionThreshold        pixels, >= 0 ("precisionThreshold must be >= 0.0"), default
//                           +infinity (no filter). A finite value reports only vertices with
//                           all four tile sides measured whose RMS distance from those sides
//                           is at most the threshold.
// needBothCheckers          default true: a vertex needs tiles of the segmented colour on both
//                           of its diagonals, i.e. lies inside the board. False also gives the
//                           board's outer vertices (from two sides of one tile); needed for
//                           boards with a light margin, whose outer ring touches one dark tile.
// uniformLighting           default true: the image is smoothed and the tiles segmented with
//                           one threshold. False: an adaptive segmentation for uneven light
//                           (shadows, vignetting; slower). Also decides, with eUseFiducial,
//                           whether a missing fiducial fails at once (true) or is looked for
//                           again inside the board (false).
// algorithm                 Algorithm 0 to 2 ("invalid algorithm"), default eStandard.
// checkerAngleRange         any range but the empty one ("checkerAngleRange ==
//                           kcAngleRange::EmptyAngleRange()"), default the full range. The
//                           admissible orientations of the board; read by the exhaustive finder.
// checkersCoverFOV          default false: the board fills the whole field of view; read by
//                           the exhaustive finder.
// dataMatrixTimeoutSeconds  seconds, > 0 ("timeoutSec must be greater than 0"), default
//                           +infinity. The time limit of each attempt to read one DataMatrix
//                           symbol; an attempt that runs out ends the search for symbols.
class KCALIB_API kcCalib2VertexFeatureParams {
 public:
  // Every field at its default.
  kcCalib2VertexFeatureParams() = default;
  // The pitch and label mode given, the rest at defaults (stored without checks).
  kcCalib2VertexFeatureParams(const kcVector<2>& physicalGridPitch,
                              kcCalib2VertexFeatureDefs::CorrespondMethod labelMode);
  // The pitch, nominal tile size and label mode given, the rest at defaults (no checks).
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

// What a DataMatrix payload said: the grid position "X,Y" and, when the text held the pitch
// part, the pitch (plate units per tile, x and y) and the unit ("MM", "IN" or "MIL"). A
// fresh record is not computed; set() fills it. The has-getters throw NotComputed on a
// fresh record; a value getter throws NotComputed unless the record is computed and its
// has-flag is true. Streamed by operator|| below (version byte 0).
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

// One DataMatrix symbol used for labelling: the parsed payload and the reader's own result
// (its text and outline, in client coordinates of the source image). parseResult() and
// dataMatrixResult() throw NotComputed until set() was called. Streamed by operator||
// below (version byte 0).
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

// The result of an extraction:
//   client2DPlate2DPairs()             every vertex, all regions concatenated in region
//                                      order: first = position in client coordinates of
//                                      the source image, second = plate position.
//   client2DPlate2DPairsMultiRegion()  the same per plate region (one region unless the
//                                      algorithm is eExhaustiveMultiRegion).
//   symbolInfo()                       one entry per DataMatrix symbol used; empty for the
//                                      other label modes.
// The getters throw NotComputed until set() was called (by a successful extraction).
// Within a region the standard finder orders the vertices by plate row, then column.
// Streamed by operator|| below (version byte 1; version 0 loads without the per-region
// lists).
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

// Archive operators (both directions; kcArchive::isLoading tells which): a version byte,
// then the fields. Loading first resets the record to a default one, so that fields an
// older version lacks keep their defaults; a newer version raises
// kcArchive::UnknownVersion, and a truncated or corrupt stream another typed kcArchive
// error, never a crash.
KCALIB_API kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureParams& p);
KCALIB_API kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureParseResult& p);
KCALIB_API kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureSymbolInfo& s);
KCALIB_API kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureResult& r);
// A correspondence pair: version byte 0, first, second.
KCALIB_API kcArchive& operator||(kcArchive& ar, kcPair<kcVector<2>>& p);

// Finds and labels the checkerboard vertices in the image. The forms differ only in what
// they hand back.
//
// Inputs
//   srcImg    8-bit grey, bound (else kcPel::UnboundWindow, before anything else is looked
//             at); any window of a root image; its client-from-image transform must be
//             linear (else BadParam). Only the window is searched.
//   params    see kcCalib2VertexFeatureParams; checked again here (a record loaded from an
//             archive has not passed the setters).
//   diag      may be null. Otherwise, after a successful extraction, records are appended
//             when diagFlags asks: 0x10000 (kcDiagObject::eDiagInputs) "Image" and "params"
//             (the parameters as text); 0x20000 (eDiagResults) a "Results" group with the
//             vertices, their plate labels, the links between neighbours, the plate origin's
//             axes, the bounding box and the list as text; 0x40000 (eDiagIntermediates) the
//             links grouped by plate column and row. The DataMatrix modes add the symbols
//             read. Recording never changes a result.
// Outputs on success: one pair per labelled vertex, in client coordinates of srcImg (see
// kcCalib2VertexFeatureResult for the order). On failure: see each form.
//
// Errors: kcPel::UnboundWindow; BadParam (the call); FiducialNotFound (eUseFiducial);
// FailedCorrespondence (no vertex labelled); DataMatrixNotFound, DataMatrixDecodeError,
// DataMatrixParseError (the DataMatrix modes); kcAttention::Aborted, kcTimeout::Expired.
//
// Threads: no locks and no state between calls. Calls on distinct outputs (and recorders)
// may run at the same time, also on the same image and params; one output or recorder must
// not be used by two calls at once.
// Interrupting: the finders poll kcAttention::check() between their stages and inside long
// loops. To abort from another thread, install a token on the calling thread
// (kcAttention token; kcAttention::Scope scope(token);) and call token.requestAbort():
// the call throws kcAttention::Aborted at its next poll. To bound the time, arm a
// kcTimeout (kcTimeout limit(2.0);) around the call: kcTimeout::Expired. Both leave the
// outputs as on any failure. (dataMatrixTimeoutSeconds limits each symbol reading
// attempt only and never escapes as an exception.)

// Plain pairs (image point in client coordinates, plate point). The list is cleared first,
// so it is empty after a failure.
KCALIB_API void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                             const kcCalib2VertexFeatureParams& params,
                                             std::vector<kcPair<kcVector<2>>>& pairs, kcDiagObject* diag,
                                             unsigned long diagFlags);
// Weighted pairs: image point (client coordinates), plate point and a weight (1 from the
// standard finder; the exhaustive finder's own confidence otherwise). The list is replaced
// on success and keeps its previous content on failure.
KCALIB_API void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                             const kcCalib2VertexFeatureParams& params,
                                             std::vector<kcCrspPairWeighted>& pairs, kcDiagObject* diag,
                                             unsigned long diagFlags);
// A result record: all pairs, the pairs per region and the symbols used. The record is set
// on success and untouched on failure.
KCALIB_API void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                             const kcCalib2VertexFeatureParams& params,
                                             kcCalib2VertexFeatureResult& result, kcDiagObject* diag,
                                             unsigned long diagFlags);
// Everything at once: regions receives one weighted list per plate region (one region
// unless the algorithm is eExhaustiveMultiRegion), symbols one record per symbol used
// (empty for the other label modes). Both are replaced on success; after a failure their
// content is unspecified (partial results may be left in them) and is to be discarded.
KCALIB_API void kfCalib2VertexFeatureExtract(const kcPelBuffer_const<unsigned char>& srcImg,
                                             const kcCalib2VertexFeatureParams& params,
                                             std::vector<std::vector<kcCrspPairWeighted>>& regions,
                                             std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols,
                                             kcDiagObject* diag, unsigned long diagFlags);
