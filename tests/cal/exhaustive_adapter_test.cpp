// The checker-finder adapter against a stand-in C finder: what it sends, how it converts
// what comes back, and how failing statuses surface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "cal/calibftr/adapter.h"
#include "toolkit/std/timeout.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

// What the stand-in saw and what it answers.
struct Stand {
  kclft_calibrationCheckerFinderParams sent{};
  kimg_image8Const image{};
  // Returned after the pairs are appended, so a failing run still hands the adapter pairs it must
  // drop.
  kstd_status status = kstd_ok;
  std::vector<kclft_crspPair> pairs;
  std::vector<std::vector<kclft_crspPair>> regions;
  int calls = 0;
};
// Global because standIn is a plain function pointer with no context argument. SetUp resets it for
// each test.
Stand gStand;

// Records the params and image it was sent, appends the scripted pairs and regions, and returns
// the scripted status.
kstd_status standIn(const kimg_image8Const* image, const kclft_calibrationCheckerFinderParams* params,
                    kclft_calibrationCheckerFinderResultSet* results) {
  ++gStand.calls;
  gStand.sent = *params;
  gStand.image = *image;
  for (const kclft_crspPair& p : gStand.pairs) kstd_vector_kclft_crspPair_pushBack(&results->pairs, &p);
  for (const auto& r : gStand.regions) {
    // Each region is built in its own C vector, moved into regionPairs, and then destructed.
    kstd_vector_kclft_crspPair inner;
    kstd_vector_kclft_crspPair_construct(&inner);
    for (const kclft_crspPair& p : r) kstd_vector_kclft_crspPair_pushBack(&inner, &p);
    kstd_vector_vector_kclft_crspPair_pushBackMove(&results->regionPairs, &inner);
    kstd_vector_kclft_crspPair_destruct(&inner);
  }
  return gStand.status;
}

// Leaves a pair in the result set before checking for an abort, so the abort arrives while there
// are records to release.
kstd_status aborting(const kimg_image8Const*, const kclft_calibrationCheckerFinderParams*,
                     kclft_calibrationCheckerFinderResultSet* results) {
  const kclft_crspPair p{};
  kstd_vector_kclft_crspPair_pushBack(&results->pairs, &p);  // something to release
  kcAttention::check();
  return kstd_ok;
}

kclft_crspPair crsp(double x, double y, double px, double py, double w) {
  kclft_crspPair p{};
  p.imageX = x;
  p.imageY = y;
  p.plateX = px;
  p.plateY = py;
  p.weight = w;
  return p;
}

kcCalib2VertexFeatureParams exhaustive(Defs::CorrespondMethod mode) {
  // A pitch of (1, 1) leaves plate coordinates as the finder gives them.
  kcCalib2VertexFeatureParams p({1.0, 1.0}, mode);
  p.algorithm(Defs::eExhaustive);
  return p;
}

// The setter refuses the empty range, but a loaded record may carry it: store the record,
// turn its range's kind (after it come a bool and a double) into "empty", load it back.
kcCalib2VertexFeatureParams withEmptyRange(kcCalib2VertexFeatureParams p) {
  kcArchive out;
  out || p;
  std::vector<std::uint8_t> bytes = out.bytes();
  // The last 9 bytes are the bool and the double; the kind lies 16 + 4 bytes before them.
  bytes[bytes.size() - 9 - 16 - 4] = kcAngleRange::eEmpty;
  kcArchive in(bytes);
  in || p;
  return p;
}

class Adapter : public ::testing::Test {
 protected:
  // gStand is shared by every test, so each test starts from a fresh one.
  void SetUp() override { gStand = Stand(); }
  kcPelBuffer<unsigned char> image_{640, 480};
  std::vector<kcCrspPairWeighted> single_;
  std::vector<std::vector<kcCrspPairWeighted>> multi_;
};

}  // namespace

TEST_F(Adapter, SendsTheFieldsAtTheirOffsets) {
  kcCalib2VertexFeatureParams p = exhaustive(Defs::eUseOrigin);
  p.origin({12.5, -3.0});
  p.precisionThreshold(0.25);
  p.checkersCoverFOV(true);
  p.checkerAngleRange(kcAngleRange(kcRadian(-0.5), kcRadian(0.5)));
  kf_CheckerFinderAdapter(image_, p, single_, multi_, &standIn);
  // Reads the sent record as raw bytes, so each value must sit at the offset checked here.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&gStand.sent);
  // Copies sizeof v bytes from off into a value of v's type, which avoids a misaligned read.
  auto at = [&](std::size_t off, auto v) {
    std::memcpy(&v, bytes + off, sizeof v);
    return v;
  };
  EXPECT_EQ(at(0, std::int32_t()), 0);
  EXPECT_EQ(at(8, double()), 0.25);
  EXPECT_EQ(at(16, double()), 12.5);  // the origin unchanged, without any transform
  EXPECT_EQ(at(24, double()), -3.0);
  EXPECT_EQ(at(32, std::int32_t()), kclft_modeOneRegion);
  EXPECT_EQ(at(40, std::int32_t()), kmath_angleRangeArc);
  // The range −0.5 to 0.5 rad arrives with its lower bound wrapped into [0, 2π), as 2π − 0.5, and
  // its upper bound as 0.5.
  EXPECT_NEAR(at(48, double()), 2 * std::numbers::pi - 0.5, 1e-12);
  EXPECT_NEAR(at(56, double()), 0.5, 1e-12);
  EXPECT_EQ(at(64, std::int32_t()), 1);
  // Fields the adapter does not write keep the C layer's defaults.
  kclft_calibrationCheckerFinderParams defaults;
  kclft_calibrationCheckerFinderParams_construct(&defaults);
  EXPECT_EQ(gStand.sent.minContrast, defaults.minContrast);
  EXPECT_EQ(gStand.sent.maxBridge, defaults.maxBridge);
  // Finder modes and the fiducial flag; empty and full angle ranges.
  struct Case {
    // Label mode and algorithm go in; finder mode, fiducial flag and range kind are expected out.
    Defs::CorrespondMethod label;
    Defs::Algorithm algorithm;
    kcAngleRange range;
    std::int32_t mode, fiducial, kind;
  } cases[] = {
      {Defs::eUseFiducial, Defs::eExhaustive, kcAngleRange::FullAngleRange(), 1, 1, kmath_angleRangeFull},
      {Defs::eUseFiducial, Defs::eExhaustiveMultiRegion, kcAngleRange::FullAngleRange(), 1, 1,
       kmath_angleRangeFull},
      {Defs::eUseDataMatrix, Defs::eExhaustiveMultiRegion, kcAngleRange::FullAngleRange(), 3, 0,
       kmath_angleRangeFull},
      {Defs::eNone, Defs::eExhaustive, kcAngleRange::EmptyAngleRange(), 2, 0, kmath_angleRangeEmpty}};
  for (const Case& c : cases) {
    kcCalib2VertexFeatureParams q({1.0, 1.0}, c.label);
    q.algorithm(c.algorithm);
    // The setter refuses an empty range, so that row goes through the archive instead.
    if (c.range.isEmpty()) q = withEmptyRange(q);
    ASSERT_EQ(q.checkerAngleRange(), c.range);
    // kf_CheckerFinderMode must agree with the mode actually sent.
    EXPECT_EQ(kf_CheckerFinderMode(q), c.mode);
    kf_CheckerFinderAdapter(image_, q, single_, multi_, &standIn);
    EXPECT_EQ(gStand.sent.finderMode, c.mode);
    EXPECT_EQ(gStand.sent.useFiducial, c.fiducial);
    EXPECT_EQ(gStand.sent.checkerAngleRange.kind, c.kind);
  }
  EXPECT_THROW(kf_CheckerFinderAdapter(image_, kcCalib2VertexFeatureParams(), single_, multi_, &standIn),
               kcAssertionFailure);  // eStandard never comes here
}

TEST_F(Adapter, OriginForNoLabelModeIsTheWindowCentre) {
  kf_CheckerFinderAdapter(image_, exhaustive(Defs::eNone), single_, multi_, &standIn);
  // The centre of the 640 x 480 image.
  EXPECT_EQ(gStand.sent.origin.x, 320.0);
  EXPECT_EQ(gStand.sent.origin.y, 240.0);
  kcPelBuffer<unsigned char> windowed = image_;
  windowed.window(101, 50, 301, 200);
  kf_CheckerFinderAdapter(windowed, exhaustive(Defs::eNone), single_, multi_, &standIn);
  // window(101, 50, 301, 200) gives x = 101 + 301 / 2 = 251.5 and y = 50 + 200 / 2 = 150. The
  // image sent is the window itself: offset 101, width 301.
  EXPECT_EQ(gStand.sent.origin.x, 101 + 150.5);
  EXPECT_EQ(gStand.sent.origin.y, 50 + 100.0);
  EXPECT_EQ(gStand.image.offsetX, 101);
  EXPECT_EQ(gStand.image.width, 301);
}

TEST_F(Adapter, ConvertsPairsWithPitchAndClientTransform) {
  gStand.pairs = {crsp(10, 20, 2, -3, 0.5), crsp(30, 40, 0, 1, 2.0)};
  kcCalib2VertexFeatureParams p = exhaustive(Defs::eNone);
  p.physicalGridPitch({5.0, 10.0});
  kcPelBuffer<unsigned char> shifted = image_;
  shifted.clientFromImageXform(kcXform<2>(kcMatrix<2>(), {100.0, 0.0}));
  multi_ = {{kcCrspPairWeighted({1, 1}, {1, 1}, 1)}};
  kf_CheckerFinderAdapter(shifted, p, single_, multi_, &standIn);
  ASSERT_EQ(single_.size(), 2u);
  // The image point goes through the client transform, (10, 20) + (100, 0). The plate point is
  // multiplied by the pitch, (2, −3) × (5, 10) = (10, −30). The weight passes unchanged.
  EXPECT_EQ(single_[0].image(), kcVector<2>(110, 20));
  EXPECT_EQ(single_[0].plate(), kcVector<2>(10, -30));
  EXPECT_EQ(single_[0].weight(), 0.5);
  EXPECT_EQ(single_[1].plate(), kcVector<2>(0, 10));
  ASSERT_EQ(multi_.size(), 1u);  // eExhaustive leaves the multi-region output untouched
  EXPECT_EQ(multi_[0][0].image(), kcVector<2>(1, 1));
}

TEST_F(Adapter, MultiRegionReplacesTheRegionsAndEmptiesTheSingleList) {
  gStand.pairs = {crsp(1, 1, 0, 0, 1)};
  gStand.regions = {{crsp(1, 2, 0, 0, 1), crsp(3, 4, 1, 0, 1)}, {crsp(5, 6, 0, 1, 1)}};
  kcCalib2VertexFeatureParams p({2.0, 2.0}, Defs::eUseDataMatrix);
  p.algorithm(Defs::eExhaustiveMultiRegion);
  kcPelBuffer<unsigned char> scaled = image_;
  scaled.clientFromImageXform(kcXform<2>(kcMatrix<2>(2, 0, 0, 2), {}));
  single_ = {kcCrspPairWeighted({9, 9}, {9, 9}, 9)};
  kf_CheckerFinderAdapter(scaled, p, single_, multi_, &standIn);
  // The single list is emptied even though the finder returned one pair.
  EXPECT_TRUE(single_.empty());
  ASSERT_EQ(multi_.size(), 2u);
  ASSERT_EQ(multi_[0].size(), 2u);
  // Under the doubling transform (3, 4) becomes (6, 8), and plate (1, 0) times pitch 2 gives (2,
  // 0).
  EXPECT_EQ(multi_[0][1].image(), kcVector<2>(6, 8));
  EXPECT_EQ(multi_[0][1].plate(), kcVector<2>(2, 0));
  EXPECT_EQ(multi_[1][0].plate(), kcVector<2>(0, 2));
}

TEST_F(Adapter, FailingStatusesBecomeTheModulesExceptions) {
  gStand.pairs = {crsp(1, 1, 0, 0, 1)};
  multi_ = {{kcCrspPairWeighted({1, 1}, {1, 1}, 1)}};
  kcCalib2VertexFeatureParams p = exhaustive(Defs::eNone);
  auto run = [&](std::uint32_t status) {
    gStand.status = static_cast<kstd_status>(status);
    // Refilled with a stale pair on each run, so an empty list after a throw shows that a failure
    // clears it.
    single_ = {kcCrspPairWeighted({9, 9}, {9, 9}, 9)};
    kf_CheckerFinderAdapter(image_, p, single_, multi_, &standIn);
  };
  EXPECT_THROW(run(0x80000de1u), kcPel::UnboundWindow);
  EXPECT_TRUE(single_.empty());
  try {
    run(0x80000de2u);
    ADD_FAILURE();
  } catch (const Defs::BadParam& e) {
    EXPECT_EQ(e.message(), "Exhaustive mode does not work for images with nonlinear transforms");
  }
  EXPECT_THROW(run(0x80000de3u), Defs::FiducialNotFound);
  try {
    run(0x80000de4u);
    ADD_FAILURE();
  } catch (const Defs::FailedCorrespondence& e) {
    EXPECT_EQ(e.message(), "");
  }
  EXPECT_THROW(run(0x80000de5u), kcStatusFailure);  // not converted: the toolkit's generic failure
  EXPECT_EQ(multi_.size(), 1u);                     // the regions are replaced only on success
  run(0x00000de4u);                                 // the sign bit clear: no failure
  // The one scripted pair.
  EXPECT_EQ(single_.size(), 1u);
  // The converter is registered at load, whoever raises the status.
  EXPECT_THROW(kfThrowExceptionOnFailure(static_cast<std::int32_t>(0x80000de4u)), Defs::FailedCorrespondence);
  // A status this converter does not handle passes through without a throw.
  EXPECT_NO_THROW(kf_ConvertCheckerFinderStatus(static_cast<std::int32_t>(0x80000de9u)));
}

TEST_F(Adapter, AnAbortTravelsAsTheToolkitsExceptionAndReleasesTheRecords) {
  kcAttention token;
  kcAttention::Scope scope(token);
  token.requestAbort();
  single_ = {kcCrspPairWeighted({9, 9}, {9, 9}, 9)};
  // The abort propagates as is, not turned into a module error.
  EXPECT_THROW(kf_CheckerFinderAdapter(image_, exhaustive(Defs::eNone), single_, multi_, &aborting),
               kcAttention::Aborted);
  // The stale single list is cleared even though the run was aborted.
  EXPECT_TRUE(single_.empty());
  // And through the real finder.
  EXPECT_THROW(kf_CheckerFinderAdapter(image_, exhaustive(Defs::eNone), single_, multi_),
               kcAttention::Aborted);
}
