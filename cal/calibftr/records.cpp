// Vertex-feature errors and records: validation, access, equality and archive layouts.
#include <cmath>

#include "kcalib/calibftr.h"

using Defs = kcCalib2VertexFeatureDefs;

// ---- errors ----

Defs::Errors::~Errors() = default;

// Streams the error through streamVersioned with version 0 and this type's size; serialize_
// receives the version byte that is read or written.
void Defs::Errors::dispatchSerialize(kcArchive& ar) {
  streamVersioned(ar, sizeof(Errors), 0, [&](unsigned char version) { Errors::serialize_(ar, version); });
}

void Defs::Errors::serialize_(kcArchive& ar, unsigned char version) {
  // Only version 0 is known, so any other byte is refused before the base exception's fields are
  // read.
  if (version != 0) throw kcArchive::UnknownVersion("kcCalib2VertexFeatureDefs::Errors", 0);
  kcException::dispatchSerialize(ar);
}

// Each error leaf gets its instantiator from kfRegisterErrorLeaf while this file's statics are
// initialised, once per leaf type.
const kc_Instantiator Defs::BadParam::sExemplar = kfRegisterErrorLeaf<BadParam>();
const kc_Instantiator Defs::FailedCorrespondence::sExemplar = kfRegisterErrorLeaf<FailedCorrespondence>();
const kc_Instantiator Defs::FiducialNotFound::sExemplar = kfRegisterErrorLeaf<FiducialNotFound>();
const kc_Instantiator Defs::DataMatrixNotFound::sExemplar = kfRegisterErrorLeaf<DataMatrixNotFound>();
const kc_Instantiator Defs::DataMatrixDecodeError::sExemplar = kfRegisterErrorLeaf<DataMatrixDecodeError>();
const kc_Instantiator Defs::DataMatrixParseError::sExemplar = kfRegisterErrorLeaf<DataMatrixParseError>();
const kc_Instantiator Defs::NotComputed::sExemplar = kfRegisterErrorLeaf<NotComputed>();

// ---- parameters ----

kcCalib2VertexFeatureParams::kcCalib2VertexFeatureParams(const kcVector<2>& physicalGridPitch,
                                                         Defs::CorrespondMethod labelMode)
    : physicalGridPitch_(physicalGridPitch), labelMode_(labelMode) {}

// Neither constructor runs the setter checks, so a tile size below 10 or a non-positive pitch
// given here is stored as is.
kcCalib2VertexFeatureParams::kcCalib2VertexFeatureParams(const kcVector<2>& physicalGridPitch,
                                                         const kcVector<2>& nominalTileSize,
                                                         Defs::CorrespondMethod labelMode)
    : nominalTileSize_(nominalTileSize), physicalGridPitch_(physicalGridPitch), labelMode_(labelMode) {}

namespace {
// The smallest expected tile side (pixels) a caller may state: smaller tiles leave too few
// pels between their edges for the finders to measure.
constexpr double kMinNominalTileSide = 10.0;
}  // namespace

// Every numeric test is written so that a NaN fails it.
void kcCalib2VertexFeatureParams::nominalTileSize(const kcVector<2>& v) {
  // Both sides must reach 10 pels; for example (12, 9) throws because 9 < 10.
  if (!(v.x() >= kMinNominalTileSide && v.y() >= kMinNominalTileSide))
    throw Defs::BadParam("Supplied nominal tile dimensions are too small.");
  nominalTileSize_ = v;
}

void kcCalib2VertexFeatureParams::physicalGridPitch(const kcVector<2>& v) {
  // Each pitch component must be strictly positive: (1, 0) and (-1, 1) both throw.
  if (!(v.x() > 0.0 && v.y() > 0.0)) throw Defs::BadParam("An invalid grid pitch value was specified.");
  physicalGridPitch_ = v;
}

void kcCalib2VertexFeatureParams::labelMode(Defs::CorrespondMethod m) {
  // The cast makes any negative enumerator value wrap to a large unsigned number, so values below
  // the first mode and above eUseDataMatrixWithGridPitch are both refused.
  if (static_cast<std::uint32_t>(m) > Defs::eUseDataMatrixWithGridPitch)
    throw Defs::BadParam("Invalid mode specified.");
  labelMode_ = m;
}

void kcCalib2VertexFeatureParams::precisionThreshold(double t) {
  // Zero is accepted; only negatives and NaN throw.
  if (!(t >= 0.0)) throw Defs::BadParam("precisionThreshold must be >= 0.0");
  precisionThreshold_ = t;
}

void kcCalib2VertexFeatureParams::algorithm(Defs::Algorithm a) {
  // The same unsigned-range test as labelMode, bounded by eExhaustiveMultiRegion.
  if (static_cast<std::uint32_t>(a) > Defs::eExhaustiveMultiRegion) throw Defs::BadParam("invalid algorithm");
  algorithm_ = a;
}

void kcCalib2VertexFeatureParams::checkerAngleRange(const kcAngleRange& r) {
  // Only the empty range is refused; any other range, the full one included, is stored.
  if (r == kcAngleRange::EmptyAngleRange())
    throw Defs::BadParam("checkerAngleRange == kcAngleRange::EmptyAngleRange()");
  checkerAngleRange_ = r;
}

void kcCalib2VertexFeatureParams::dataMatrixTimeoutSeconds(double s) {
  // A timeout of 0 is refused along with negatives and NaN.
  if (!(s > 0.0)) throw Defs::BadParam("timeoutSec must be greater than 0");
  dataMatrixTimeoutSeconds_ = s;
}

bool kcCalib2VertexFeatureParams::operator==(const kcCalib2VertexFeatureParams& o) const {
  // Compares the same eleven fields that the archive layout streams, so a saved and reloaded
  // record compares equal to the record that was saved.
  return nominalTileSize_ == o.nominalTileSize_ && physicalGridPitch_ == o.physicalGridPitch_ &&
         origin_ == o.origin_ && labelMode_ == o.labelMode_ && precisionThreshold_ == o.precisionThreshold_ &&
         needBothCheckers_ == o.needBothCheckers_ && uniformLighting_ == o.uniformLighting_ &&
         algorithm_ == o.algorithm_ && checkerAngleRange_ == o.checkerAngleRange_ &&
         checkersCoverFOV_ == o.checkersCoverFOV_ && dataMatrixTimeoutSeconds_ == o.dataMatrixTimeoutSeconds_;
}

// ---- parse result ----

void kcCalib2VertexFeatureParseResult::set(bool hasPositionGrid2D, const kcVector<2>& positionGrid2D,
                                           bool hasGridPitch, const kcVector<2>& gridPitch,
                                           bool hasUnitString, const std::string& unitString) {
  // Every value is stored whatever its flag says, so a value given with its has-flag false is
  // still kept and still counts in operator==.
  hasPositionGrid2D_ = hasPositionGrid2D;
  positionGrid2D_ = positionGrid2D;
  hasGridPitch_ = hasGridPitch;
  gridPitch_ = gridPitch;
  hasUnitString_ = hasUnitString;
  unitString_ = unitString;
  // Marking the result computed last is what lets the accessors below stop throwing NotComputed.
  isComputed_ = true;
}

namespace {
void requireComputed(bool computed) {
  // The shared guard behind every accessor: it throws NotComputed with an empty message when its
  // condition is false.
  if (!computed) throw Defs::NotComputed(std::string());
}
}  // namespace

bool kcCalib2VertexFeatureParseResult::hasPositionGrid2D() const {
  requireComputed(isComputed_);
  return hasPositionGrid2D_;
}
bool kcCalib2VertexFeatureParseResult::hasGridPitch() const {
  requireComputed(isComputed_);
  return hasGridPitch_;
}
bool kcCalib2VertexFeatureParseResult::hasUnitString() const {
  requireComputed(isComputed_);
  return hasUnitString_;
}
const kcVector<2>& kcCalib2VertexFeatureParseResult::positionGrid2D() const {
  // The value accessors also require their flag: a computed result with no position still throws
  // NotComputed here.
  requireComputed(isComputed_ && hasPositionGrid2D_);
  return positionGrid2D_;
}
const kcVector<2>& kcCalib2VertexFeatureParseResult::gridPitch() const {
  requireComputed(isComputed_ && hasGridPitch_);
  return gridPitch_;
}
const std::string& kcCalib2VertexFeatureParseResult::unitString() const {
  requireComputed(isComputed_ && hasUnitString_);
  return unitString_;
}

bool kcCalib2VertexFeatureParseResult::operator==(const kcCalib2VertexFeatureParseResult& o) const {
  // Values are compared even when their flags are false, so two results that differ only in an
  // unused value are unequal.
  return isComputed_ == o.isComputed_ && hasPositionGrid2D_ == o.hasPositionGrid2D_ &&
         positionGrid2D_ == o.positionGrid2D_ && hasGridPitch_ == o.hasGridPitch_ &&
         gridPitch_ == o.gridPitch_ && hasUnitString_ == o.hasUnitString_ && unitString_ == o.unitString_;
}

// ---- symbol info ----

void kcCalib2VertexFeatureSymbolInfo::set(const kcCalib2VertexFeatureParseResult& parseResult,
                                          const kcIdoSymbolResult& dataMatrixResult) {
  // The address tests let a caller pass this record's own members back in without assigning an
  // object to itself.
  if (&parseResult != &parseResult_) parseResult_ = parseResult;
  if (&dataMatrixResult != &dataMatrixResult_) dataMatrixResult_ = dataMatrixResult;
  isComputed_ = true;
}

const kcCalib2VertexFeatureParseResult& kcCalib2VertexFeatureSymbolInfo::parseResult() const {
  // Throws until set has been called, and again after a load that stored isComputed_ as false.
  requireComputed(isComputed_);
  return parseResult_;
}

const kcIdoSymbolResult& kcCalib2VertexFeatureSymbolInfo::dataMatrixResult() const {
  requireComputed(isComputed_);
  return dataMatrixResult_;
}

bool kcCalib2VertexFeatureSymbolInfo::operator==(const kcCalib2VertexFeatureSymbolInfo& o) const {
  return isComputed_ == o.isComputed_ && parseResult_ == o.parseResult_ &&
         dataMatrixResult_ == o.dataMatrixResult_;
}

// ---- result ----

void kcCalib2VertexFeatureResult::set(const Pairs& pairs, const std::vector<Pairs>& multiRegionPairs,
                                      std::vector<kcCalib2VertexFeatureSymbolInfo> symbolInfo) {
  // pairs and multiRegion are copied unless they alias this record's own lists; symbolInfo is
  // taken by value and moved in.
  isComputed_ = true;
  if (&pairs != &pairs_) pairs_ = pairs;
  if (&multiRegionPairs != &multiRegion_) multiRegion_ = multiRegionPairs;
  symbolInfo_ = std::move(symbolInfo);
}

const kcCalib2VertexFeatureResult::Pairs& kcCalib2VertexFeatureResult::client2DPlate2DPairs() const {
  requireComputed(isComputed_);
  return pairs_;
}

const std::vector<kcCalib2VertexFeatureResult::Pairs>&
kcCalib2VertexFeatureResult::client2DPlate2DPairsMultiRegion() const {
  requireComputed(isComputed_);
  return multiRegion_;
}

const std::vector<kcCalib2VertexFeatureSymbolInfo>& kcCalib2VertexFeatureResult::symbolInfo() const {
  requireComputed(isComputed_);
  return symbolInfo_;
}

bool kcCalib2VertexFeatureResult::operator==(const kcCalib2VertexFeatureResult& o) const {
  return isComputed_ == o.isComputed_ && pairs_ == o.pairs_ && symbolInfo_ == o.symbolInfo_ &&
         multiRegion_ == o.multiRegion_;
}

// ---- archive ----

namespace {
// Archive versions of the records (the newest this code writes and reads), and the line
// numbers that name each record's refusal of a newer version in kcArchive::UnknownVersion,
// as stored archives and their readers know them.
constexpr unsigned char kParamsVersion = 4;
constexpr long kParamsVersionLine = 189;
constexpr unsigned char kParseResultVersion = 0;
constexpr long kParseResultVersionLine = 907;
constexpr unsigned char kSymbolInfoVersion = 0;
constexpr long kSymbolInfoVersionLine = 972;
constexpr unsigned char kResultVersion = 1;
constexpr long kResultVersionLine = 1043;

// Resets the record when loading, then streams the version byte and refuses newer ones.
template <class Record>
unsigned char beginRecord(kcArchive& ar, Record& r, unsigned char current, long line) {
  // Loading starts from a default record, so fields that an older version does not store keep
  // their default values.
  if (ar.isLoading()) r = Record();
  unsigned char version = current;
  // The same operator works both ways: saving writes current, and loading overwrites version with
  // the stored byte.
  ar || version;
  // Only newer versions are refused; an older byte is returned so that the record's reader can
  // skip the fields that version lacks.
  if (version > current) throw kcArchive::UnknownVersion("cal/calibftr", line);
  return version;
}

// Least stored size of a list element, so that a corrupt count is refused before any
// allocation: a pair is a version byte and two vectors; a symbol record at least its
// version bytes and flags; a region (a list of pairs) its version byte and 32-bit count,
// no more (an empty region is just that).
constexpr std::size_t kPairBytes = 1 + 32;
constexpr std::size_t kSymbolInfoBytes = 12;
constexpr std::size_t kRegionBytes = 1 + 4;

void streamPairs(kcArchive& ar, kcCalib2VertexFeatureResult::Pairs& v) {
  ar.list(v, kPairBytes, [](kcArchive& a, kcPair<kcVector<2>>& p) { a || p; });
}
}  // namespace

kcArchive& operator||(kcArchive& ar, kcPair<kcVector<2>>& p) {
  unsigned char version = 0;
  ar || version;
  // A pair has its own version byte, and only 0 is known; it is followed by the client point, then
  // the plate point.
  if (version != 0) throw kcArchive::UnknownVersion("", 0);
  return ar || p.first || p.second;
}

kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureParams& p) {
  // Params layout by version: 0 holds the tile size, pitch, origin and label mode; 1 adds the
  // precision threshold and two flags; 2 adds the algorithm; 3 adds the angle range and FOV flag;
  // 4 adds the timeout.
  unsigned char version = beginRecord(ar, p, kParamsVersion, kParamsVersionLine);
  ar || p.nominalTileSize_ || p.physicalGridPitch_ || p.origin_;
  kfArchiveEnum(ar, p.labelMode_);
  if (version >= 1) ar || p.precisionThreshold_ || p.needBothCheckers_ || p.uniformLighting_;
  if (version >= 2) kfArchiveEnum(ar, p.algorithm_);
  if (version >= 3) {
    ar || p.checkerAngleRange_ || p.checkersCoverFOV_;
  } else {
    // When saving, version is always 4, so this branch runs only when loading archives older than
    // version 3; it sets the full angle range and false explicitly.
    p.checkerAngleRange_ = kcAngleRange::FullAngleRange();
    p.checkersCoverFOV_ = false;
  }
  // Before version 4 the timeout keeps the default value restored by beginRecord.
  if (version >= 4) ar || p.dataMatrixTimeoutSeconds_;
  return ar;
}

kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureParseResult& p) {
  unsigned char version = beginRecord(ar, p, kParseResultVersion, kParseResultVersionLine);
  (void)version;
  // All values are streamed whatever their has-flags say, which matches what operator== compares.
  return ar || p.isComputed_ || p.hasPositionGrid2D_ || p.positionGrid2D_ || p.hasGridPitch_ ||
         p.gridPitch_ || p.hasUnitString_ || p.unitString_;
}

kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureSymbolInfo& s) {
  unsigned char version = beginRecord(ar, s, kSymbolInfoVersion, kSymbolInfoVersionLine);
  (void)version;
  ar || s.isComputed_ || s.parseResult_;
  // The DataMatrix result is streamed through its kcPersistent base operator, after the computed
  // flag and the parse result.
  return ar || static_cast<kcPersistent&>(s.dataMatrixResult_);
}

kcArchive& operator||(kcArchive& ar, kcCalib2VertexFeatureResult& r) {
  // Result layout: the computed flag, the pairs, the symbol list, and from version 1 the
  // per-region lists; a version-0 archive loads with no regions.
  unsigned char version = beginRecord(ar, r, kResultVersion, kResultVersionLine);
  ar || r.isComputed_;
  streamPairs(ar, r.pairs_);
  // The lists must be read in the order they were written, pairs first, then symbols, then
  // regions, because each one begins at the stream position the one before it left.
  ar.list(r.symbolInfo_, kSymbolInfoBytes, [](kcArchive& a, kcCalib2VertexFeatureSymbolInfo& s) { a || s; });
  if (version >= 1)
    ar.list(r.multiRegion_, kRegionBytes,
            [](kcArchive& a, kcCalib2VertexFeatureResult::Pairs& v) { streamPairs(a, v); });
  return ar;
}
