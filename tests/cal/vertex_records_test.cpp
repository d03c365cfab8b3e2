// Vertex-feature records and errors: validation, NotComputed, equality, archive versions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "kcalib/calibftr.h"
#include "tests/cal/bytes.h"

using Defs = kcCalib2VertexFeatureDefs;
using Params = kcCalib2VertexFeatureParams;

namespace {
// NaN fails every comparison, so the cases below use it to check that setters refuse it with the
// same message as an out-of-range value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The archive's || operator writes when the archive is empty and reads when it is built from
// bytes, so store and load share one path; r is taken by non-const reference for that reason.
template <class R>
std::vector<std::uint8_t> store(R& r) {
  kcArchive ar;
  ar || r;
  return ar.bytes();
}

// Reads into a default-constructed R and requires every byte to be consumed, so a loader that
// reads fewer fields than were written fails here.
template <class R>
R load(const std::vector<std::uint8_t>& bytes) {
  R r;
  kcArchive ar(bytes);
  ar || r;
  EXPECT_EQ(ar.remaining(), 0u);
  return r;
}
}  // namespace

// Each case applies one setter to a fresh default record: accepted values must change it, refused
// ones must throw BadParam with the exact message and number 0x10003920 and leave it unchanged.
TEST(VertexFeatureParams, SettersAcceptAndRejectWithTheirMessages) {
  struct Case {
    const char* what;
    std::function<void(Params&)> set;
    const char* message;  // null: accepted
  } cases[] = {
      {"tile 10x10",
       [](Params& p) {
         p.nominalTileSize({10, 10});
       },
       nullptr},
      {"tile 9.999",
       [](Params& p) {
         // 9.999 is just under the accepted 10 of the case above, so this pair pins the lower
         // bound; NaN gets the same refusal.
         p.nominalTileSize({9.999, 50});
       },
       "Supplied nominal tile dimensions are too small."},
      {"tile NaN",
       [](Params& p) {
         p.nominalTileSize({kNaN, 50});
       },
       "Supplied nominal tile dimensions are too small."},
      {"pitch 0",
       [](Params& p) {
         // A zero in either component is refused, while 0.5 is accepted below.
         p.physicalGridPitch({0, 1});
       },
       "An invalid grid pitch value was specified."},
      {"pitch NaN",
       [](Params& p) {
         p.physicalGridPitch({1, kNaN});
       },
       "An invalid grid pitch value was specified."},
      {"pitch ok",
       [](Params& p) {
         p.physicalGridPitch({0.5, 2});
       },
       nullptr},
      {"mode 4", [](Params& p) { p.labelMode(Defs::eUseDataMatrixWithGridPitch); }, nullptr},
      {"mode 5", [](Params& p) { p.labelMode(static_cast<Defs::CorrespondMethod>(5)); },
       "Invalid mode specified."},
      {"precision 0", [](Params& p) { p.precisionThreshold(0.0); }, nullptr},
      {"precision -1", [](Params& p) { p.precisionThreshold(-1.0); }, "precisionThreshold must be >= 0.0"},
      {"precision NaN", [](Params& p) { p.precisionThreshold(kNaN); }, "precisionThreshold must be >= 0.0"},
      {"algorithm 2", [](Params& p) { p.algorithm(Defs::eExhaustiveMultiRegion); }, nullptr},
      {"algorithm 3", [](Params& p) { p.algorithm(static_cast<Defs::Algorithm>(3)); }, "invalid algorithm"},
      {"empty range", [](Params& p) { p.checkerAngleRange(kcAngleRange::EmptyAngleRange()); },
       "checkerAngleRange == kcAngleRange::EmptyAngleRange()"},
      {"arc range", [](Params& p) { p.checkerAngleRange(kcAngleRange(kcRadian(0.1), kcRadian(0.5))); },
       nullptr},
      {"timeout 0", [](Params& p) { p.dataMatrixTimeoutSeconds(0.0); }, "timeoutSec must be greater than 0"},
      {"timeout NaN", [](Params& p) { p.dataMatrixTimeoutSeconds(kNaN); },
       "timeoutSec must be greater than 0"},
      {"timeout 2", [](Params& p) { p.dataMatrixTimeoutSeconds(2.0); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from defaults, so no case depends on what an earlier one set.
    Params p;
    const Params before = p;
    if (c.message == nullptr) {
      EXPECT_NO_THROW(c.set(p));
      // Accepted values are chosen to differ from the defaults (tile 10 rather than 20, precision
      // 0 rather than infinity), so a setter that ignores its argument fails here.
      EXPECT_NE(p, before);
    } else {
      try {
        c.set(p);
        // Reached only when the setter returned instead of throwing.
        ADD_FAILURE() << "accepted";
      } catch (const Defs::BadParam& e) {
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.errorNumber(), 0x10003920u);
      }
      EXPECT_EQ(p, before);  // a refused value never reaches the record
    }
  }
  // Constructors store without validation.
  Params any({0, 0}, {1, 1}, static_cast<Defs::CorrespondMethod>(9));
  // The setter refuses mode 5, but the constructor keeps 9, showing that construction does not
  // validate.
  EXPECT_EQ(any.labelMode(), 9u);
  Params defaults;
  // The defaults are a 20 x 20 tile, an infinite precision threshold and the full angle range.
  EXPECT_EQ(defaults.nominalTileSize(), kcVector<2>(20, 20));
  EXPECT_TRUE(std::isinf(defaults.precisionThreshold()));
  EXPECT_TRUE(defaults.checkerAngleRange().isFull());
}

// The seven error classes have consecutive numbers from 0x10003920 to 0x10003926; each must be
// creatable by name and keep its number when thrown through the Errors base.
TEST(VertexFeatureErrors, NumbersMessagesAndRegistration) {
  struct Case {
    const char* name;
    std::uint32_t number;
  } cases[] = {{"kcCalib2VertexFeatureDefs::BadParam", 0x10003920},
               {"kcCalib2VertexFeatureDefs::FailedCorrespondence", 0x10003921},
               {"kcCalib2VertexFeatureDefs::FiducialNotFound", 0x10003922},
               {"kcCalib2VertexFeatureDefs::DataMatrixNotFound", 0x10003923},
               {"kcCalib2VertexFeatureDefs::DataMatrixDecodeError", 0x10003924},
               {"kcCalib2VertexFeatureDefs::DataMatrixParseError", 0x10003925},
               {"kcCalib2VertexFeatureDefs::NotComputed", 0x10003926}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating by name succeeds only for classes registered with the instantiator.
    kcPersistent* obj = kc_Instantiator::create(c.name);
    ASSERT_NE(obj, nullptr);
    auto* e = dynamic_cast<Defs::Errors*>(obj);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->errorNumber(), c.number);
    try {
      // The catch is by the base type, so this checks that the thrown object keeps its number.
      e->suicideAndRethrow();
    } catch (const Defs::Errors& thrown) {
      EXPECT_EQ(thrown.errorNumber(), c.number);
    }
  }
  EXPECT_EQ(Defs::FiducialNotFound().message(), "The expected fiducial target could not be located.");
  EXPECT_EQ(Defs::FailedCorrespondence("Failed to establish correspondence.").message(),
            "Failed to establish correspondence.");
}

TEST(VertexFeatureResults, GettersThrowNotComputedUntilSet) {
  kcCalib2VertexFeatureResult r, other;
  EXPECT_EQ(r, other);
  EXPECT_FALSE(r.isComputed());
  EXPECT_THROW(r.client2DPlate2DPairs(), Defs::NotComputed);
  EXPECT_THROW(r.client2DPlate2DPairsMultiRegion(), Defs::NotComputed);
  EXPECT_THROW(r.symbolInfo(), Defs::NotComputed);
  try {
    r.symbolInfo();
  } catch (const Defs::NotComputed& e) {
    // NotComputed carries an empty message.
    EXPECT_EQ(e.message(), "");
  }
  kcCalib2VertexFeatureParseResult pr;
  EXPECT_THROW(pr.hasGridPitch(), Defs::NotComputed);
  pr.set(true, {12, 7}, false, {}, true, "mm");
  EXPECT_EQ(pr.positionGrid2D(), kcVector<2>(12, 7));
  // The third argument to set was false, so gridPitch refuses even though the record counts as
  // computed.
  EXPECT_THROW(pr.gridPitch(), Defs::NotComputed);  // computed, but no pitch
  EXPECT_EQ(pr.unitString(), "mm");
  kcCalib2VertexFeatureParseResult noPos = pr;
  // Only the first flag changes and the position stays (12, 7), so the inequality shows that
  // equality compares flags as well as values.
  noPos.set(false, {12, 7}, false, {}, true, "mm");
  EXPECT_NE(pr, noPos);
  kcCalib2VertexFeatureSymbolInfo si;
  EXPECT_THROW(si.parseResult(), Defs::NotComputed);
  kcIdoSymbolResult dm;
  dm.set(true, true, "12,7", kcAffineRectangle({0, 0}, {10, 0}, {0, 10}));
  si.set(pr, dm);
  EXPECT_EQ(si.dataMatrixResult().decodedString(), "12,7");
  // One pair, one region holding one pair, and one symbol info.
  r.set({{{1, 2}, {3, 4}}}, {{{{1, 2}, {3, 4}}}}, {si});
  EXPECT_NE(r, other);
  EXPECT_EQ(r.client2DPlate2DPairs().size(), 1u);
  // The arguments are references into r itself, so set must read them before it replaces its
  // members; otherwise the sizes below would drop to 0.
  r.set(r.client2DPlate2DPairs(), r.client2DPlate2DPairsMultiRegion(), r.symbolInfo());  // self-assignment
  EXPECT_EQ(r.client2DPlate2DPairs().size(), 1u);
  EXPECT_EQ(r.symbolInfo().size(), 1u);
}

TEST(VertexFeatureArchive, CurrentVersionsRoundTrip) {
  Params p({0.5, 0.25}, {30, 40}, Defs::eUseOrigin);
  p.origin({-3, 4});
  p.precisionThreshold(0.2);
  p.uniformLighting(false);
  p.algorithm(Defs::eExhaustive);
  p.checkerAngleRange(kcAngleRange(kcRadian(-0.5), kcRadian(0.5)));
  p.checkersCoverFOV(true);
  p.dataMatrixTimeoutSeconds(3);
  auto bytes = store(p);
  // The first byte is the version: parameters are currently written as version 4.
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(load<Params>(bytes), p);

  kcCalib2VertexFeatureParseResult pr;
  pr.set(true, {12, 7}, true, {0.5, 0.5}, true, "mm");
  kcIdoSymbolResult dm;
  dm.set(true, true, "12,7;0.5,0.5mm", kcAffineRectangle({5, 5}, {15, 5}, {5, 15}));
  kcCalib2VertexFeatureSymbolInfo si;
  si.set(pr, dm);
  kcCalib2VertexFeatureResult r;
  r.set({{{1, 2}, {0, 0}}, {{3, 4}, {0.5, 0}}}, {{{{1, 2}, {0, 0}}}, {{{3, 4}, {0.5, 0}}}}, {si, si});
  auto rb = store(r);
  // Results are currently written as version 1.
  EXPECT_EQ(rb[0], 1);
  EXPECT_EQ(load<kcCalib2VertexFeatureResult>(rb), r);

  // An empty region at the end of the stream is 5 bytes (version and count): the loader's
  // size check before allocating must not refuse it.
  kcCalib2VertexFeatureResult empty;
  empty.set({}, {{}}, {});
  EXPECT_EQ(load<kcCalib2VertexFeatureResult>(store(empty)), empty);
}

TEST(VertexFeatureArchive, OldVersionsLoadWithDefaultsAndNewerAreRefused) {
  // Params version 2: tile, pitch, origin, mode, precision, both checkers, uniform, algorithm.
  kc_Bytes v2;
  // Version 2 ends at the algorithm field (1, which reads back as eExhaustive); the angle range,
  // cover-FOV flag and timeout are absent and must load as defaults.
  v2.u8(2).vec(25, 25).vec(2, 3).vec(1, 1).u32(1).f64(0.5).u8(0).u8(1).u32(1);
  Params p = load<Params>(v2.b);
  EXPECT_EQ(p.physicalGridPitch(), kcVector<2>(2, 3));
  EXPECT_EQ(p.algorithm(), Defs::eExhaustive);
  EXPECT_FALSE(p.needBothCheckers());
  EXPECT_TRUE(p.checkerAngleRange().isFull());
  EXPECT_FALSE(p.checkersCoverFOV());
  EXPECT_TRUE(std::isinf(p.dataMatrixTimeoutSeconds()));
  // Version 0: only the first four fields.
  kc_Bytes v0;
  // A mode of 3 reads back as eUseDataMatrix, and the fields after the mode take their defaults.
  v0.u8(0).vec(25, 25).vec(2, 3).vec(1, 1).u32(3);
  Params p0 = load<Params>(v0.b);
  EXPECT_EQ(p0.labelMode(), Defs::eUseDataMatrix);
  EXPECT_TRUE(std::isinf(p0.precisionThreshold()));
  EXPECT_TRUE(p0.uniformLighting());
  // Result version 0: no multi-region list.
  kc_Bytes r0;
  // A version-0 result holds one pair and no symbol infos; because the multi-region list is
  // absent, it loads empty.
  r0.u8(0).u8(1).u8(0).u32(1).u8(0).vec(1, 2).vec(3, 4).u8(0).u32(0);
  kcCalib2VertexFeatureResult r = load<kcCalib2VertexFeatureResult>(r0.b);
  EXPECT_EQ(r.client2DPlate2DPairs().size(), 1u);
  EXPECT_TRUE(r.client2DPlate2DPairsMultiRegion().empty());

  // Each stream is just a version byte one above the current one (5 for params, 1 for parse and
  // symbol, 2 for result). The loader must refuse it with UnknownVersion, naming "cal/calibftr"
  // and reporting the number stored in line.
  struct Newer {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::function<void(kcArchive&)> load;
    long line;
  } newer[] = {
      {"params",
       {5},
       [](kcArchive& a) {
         Params x;
         a || x;
       },
       189},
      {"parse",
       {1},
       [](kcArchive& a) {
         kcCalib2VertexFeatureParseResult x;
         a || x;
       },
       907},
      {"symbol",
       {1},
       [](kcArchive& a) {
         kcCalib2VertexFeatureSymbolInfo x;
         a || x;
       },
       972},
      {"result",
       {2},
       [](kcArchive& a) {
         kcCalib2VertexFeatureResult x;
         a || x;
       },
       1043},
  };
  for (auto& n : newer) {
    SCOPED_TRACE(n.what);
    kcArchive a(n.bytes);
    try {
      n.load(a);
      // Reached only if the loader accepted the version.
      ADD_FAILURE();
    } catch (const kcArchive::UnknownVersion& e) {
      EXPECT_EQ(e.name(), "cal/calibftr");
      EXPECT_EQ(e.number(), n.line);
    }
  }
  // A pair with a version byte other than 0.
  kc_Bytes badPair;
  // The result version is valid but the byte read as the pair's version is 7, so the loader must
  // check each pair's version as well as the record's.
  badPair.u8(1).u8(1).u8(0).u32(1).u8(7).vec(1, 2).vec(3, 4);
  kcArchive a(badPair.b);
  kcCalib2VertexFeatureResult x;
  EXPECT_THROW(a || x, kcArchive::UnknownVersion);
}
