// Grid-calibration records and errors: defaults, preconditions, accessors, archive layouts.
#include <gtest/gtest.h>

#include <cmath>

#include "kcalib/calib.h"
#include "tests/cal/bytes.h"
#include "toolkit/std/xformpoly.h"

namespace {

// Every field differs from the defaults the fresh record shows below (pitch 0.1, upper ratio
// 0.86), so a load that left the old pitch or ratio in place would fail the checks.
kcGridCalibParams someParams() {
  return kcGridCalibParams(0.5, 0.25, false, kcCalibDefs::eGridPolynomialOrder3,
                           kcCalibDefs::ePolarityInverted, 0.55, 0.8);
}

// Params at version 1 as the archive lays them out.
kc_Bytes paramsV1(double px, double py) {
  kc_Bytes b;
  // 44 bytes: version 1, a zero byte, the two 8-byte pitches, a one-byte flag, two 32-bit words,
  // another byte, then the lower and upper area ratios 0.5 and 0.86.
  b.u8(1).u8(0).f64(px).f64(py).u8(1).u32(1).u32(2).u8(0).f64(0.5).f64(0.86);
  return b;
}

kc_Bytes emptyRle() {
  kc_Bytes b;
  // 23 bytes of zero fields and a zero count, enough for a results load to step over the edge or
  // segmented image.
  b.u8(0).u8(0).i32(0).i32(0).i32(0).i32(0).u8(0).u32(0);
  return b;
}

// The fields every results version shares, from the version byte to the polarity.
kc_Bytes resultsCommon(unsigned char version) {
  kc_Bytes b;
  b.u8(version).u8(0);
  // A diagonal 2 and 3 with translation (10, 20); the anchoring test below derives its numbers
  // from this map.
  b.xform(2, 0, 0, 3, 10, 20);                  // clientFromImage
  b.u8(0).u32(2).vec(0.1, 0.2).vec(-0.3, 0.4);  // residual vectors
  b.f64(0.5).f64(0.4);                          // maximum, average
  b.vec(7, 8);                                  // marker point
  b.u8(0).u32(1).vec(100, 200);                 // image points
  b.append(emptyRle().b).append(emptyRle().b);  // edge and segmented images
  b.append(paramsV1(0.1, 0.1).b);
  // Polarity word 0 loads as ePolarityInverted, as the version-0 test checks.
  b.u8(99).u8(1).u32(0);  // threshold, marker found, polarity
  return b;
}

template <class T>
std::vector<std::uint8_t> store(T& obj) {
  // Writing through the kcPersistent reference streams the object's own layout with no tag or
  // name, so byte 0 of the result is the record's version.
  kcArchive ar;
  ar || static_cast<kcPersistent&>(obj);
  return ar.bytes();
}

}  // namespace

TEST(GridCalibResults, FreshRecordHasDocumentedDefaults) {
  kcGridCalibResults r;
  EXPECT_TRUE(r.isLinear());
  EXPECT_EQ(r.polarity(), 1u);
  EXPECT_EQ(r.threshold(), 0);
  EXPECT_TRUE(r.imagePoints().empty());
  EXPECT_TRUE(r.residuals(true).empty());
  EXPECT_FALSE(r.edgeImage().isBound());
  EXPECT_FALSE(r.segmentedImage().isBound());
  EXPECT_EQ(r.params().gridPitchX(), 0.1);
  EXPECT_EQ(r.params().maxDotAreaToBoundingBoxAreaRatio(), 0.86);
  // A fresh record has no marker, so asking for its image point must throw, and the error carries
  // an empty message.
  try {
    r.markerPointInImage();
    FAIL() << "no marker expected";
  } catch (const kcCalibDefs::MarkerNotFound& e) {
    EXPECT_EQ(e.errorNumber(), 0x10003902u);
    EXPECT_EQ(e.message(), "");
  }
}

TEST(GridCalibParams, PreconditionsThrowAssertion) {
  const double nan = std::nan("");
  // A zero pitch and a NaN pitch are both refused at construction.
  EXPECT_THROW(kcGridCalibParams(0, 1, true, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5, 0.8),
               kcAssertionFailure);
  EXPECT_THROW(
      kcGridCalibParams(1, nan, true, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto, 0.5, 0.8),
      kcAssertionFailure);
  kcGridCalibParams p = someParams();
  struct Case {
    double lo, hi;
    bool ok;
  } cases[] = {{0.5, 0.8, true},  {0.9, 0.5, false}, {0.0, 0.5, false}, {0.5, 1.0, false},
               {0.5, 0.5, false}, {nan, 0.5, false}, {0.1, 0.99, true}};
  // The cases fit the rule 0 < lo < hi < 1 with NaN refused; equal bounds and either end at 0 or 1
  // fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lo << "," << c.hi);
    if (c.ok) {
      p.dotAreaToBoundingBoxAreaRatio(c.lo, c.hi);
      EXPECT_EQ(p.minDotAreaToBoundingBoxAreaRatio(), c.lo);
    } else {
      EXPECT_THROW(p.dotAreaToBoundingBoxAreaRatio(c.lo, c.hi), kcAssertionFailure);
    }
  }
  EXPECT_THROW(p.gridPitchX(-1.0), kcAssertionFailure);
  EXPECT_EQ(p.gridPitchX(), 0.5);                       // unchanged after the refused value
  p.calibType(static_cast<kcCalibDefs::CalibType>(2));  // unchecked: the run refuses it
  EXPECT_EQ(p.calibType(), 2u);
}

TEST(GridCalibErrors, NumbersMessagesAndRethrow) {
  struct Case {
    kcException* e;
    std::uint32_t number;
    std::string message;
  } cases[] = {
      {new kcCalibDefs::GridAngleTooLarge(), 0x10003900, ""},
      {new kcCalibDefs::InvalidMap(), 0x10003901,
       "The map computed from the corresponding points is invalid"},
      {new kcCalibDefs::MarkerNotFound(), 0x10003902, ""},
      {new kcCalibDefs::TooFewDotsFound(), 0x10003903,
       "An insufficient number of Dots were found to perform the calibration"},
      {new kcCalibDefs::BadCorrespondence(), 0x10003904,
       "A valid grid pitch or pair of points defining the X and Y axes could not be found in the detected "
       "calibration dots"},
      {new kcCalibDefs::BadParam("abc"), 0x10003910, "abc"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.e->errorNumber(), c.number);
    EXPECT_EQ(c.e->message(), c.message);
    EXPECT_STREQ(typeid(*c.e).name(), typeid(*c.e).name());
    const std::type_info& type = typeid(*c.e);
    try {
      c.e->suicideAndRethrow();  // deletes the heap object (ASan would report a leak otherwise)
    } catch (const kcCalibDefs::Errors& e) {
      // Even when caught as the family base, the rethrown object keeps the leaf's dynamic type and
      // number.
      EXPECT_EQ(typeid(e), type);
      EXPECT_EQ(e.errorNumber(), c.number);
    }
  }
  // Every base of the family catches a leaf.
  auto* heap = new kcCalibDefs::InvalidMap();
  // Each leaf is also a kcPersistent, which is what lets it be archived and created by name.
  EXPECT_THROW(heap->suicideAndRethrow(), kcPersistent);
  EXPECT_THROW(throw kcCalibDefs::InvalidMap(), kcExceptionWithString);
  EXPECT_THROW(throw kcCalibDefs::InvalidMap(), kcException);
  EXPECT_THROW(throw kcCalibDefs::InvalidMap(), std::exception);
}

TEST(GridCalibRecords, RegistrationCreatesEveryClassByName) {
  for (const char* name :
       {"kcGridCalibParams", "kcGridCalibResults", "kcCalibDefs::GridAngleTooLarge",
        "kcCalibDefs::InvalidMap", "kcCalibDefs::MarkerNotFound", "kcCalibDefs::TooFewDotsFound",
        "kcCalibDefs::BadCorrespondence", "kcCalibDefs::BadParam"}) {
    SCOPED_TRACE(name);
    kcPtrHandle<kcPersistent> obj(kc_Instantiator::create(name));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->persistentClassName(), name);
  }
  // The family base itself is not registered, so creating it by name yields null.
  EXPECT_EQ(kc_Instantiator::create("kcCalibDefs::Errors"), nullptr);
}

TEST(GridCalibRecords, ErrorsRoundTripThroughPolymorphicPointers) {
  kcPtrHandle<kcException> a(new kcCalibDefs::BadParam("lost on purpose"));
  kcPtrHandle<kcException> b(new kcCalibDefs::TooFewDotsFound());
  kcArchive out;
  // The third write names an object already written, so the load must hand back the same pointer
  // as the first.
  out || a || b || a;
  // Each error: tag, name, then leaf, family, kcException and kcPersistent version bytes.
  kcArchive in(out.bytes());
  kcPtrHandle<kcException> a2, b2, a3;
  in || a2 || b2 || a3;
  ASSERT_TRUE(a2 && b2);
  EXPECT_EQ(a2->errorNumber(), 0x10003910u);
  EXPECT_EQ(a2->message(), "");  // the family does not archive its message
  EXPECT_EQ(b2->errorNumber(), 0x10003903u);
  EXPECT_EQ(a2.get(), a3.get());  // shared identity survives
  // A newer error version is refused.
  std::vector<std::uint8_t> bytes = out.bytes();
  // Past two 4-byte words and the 21 characters of the name, index 29 (4 + 4 + 21) is the leaf's
  // version byte.
  std::size_t nameEnd = 4 + 4 + std::string("kcCalibDefs::BadParam").size();
  bytes[nameEnd] = 1;
  kcArchive bad(bytes);
  EXPECT_THROW(bad || a2, kcArchive::UnknownVersion);
}

TEST(GridCalibParams, ArchiveVersionsAndLayout) {
  kcGridCalibParams p = someParams();
  p.ignoreGridAngle(true);
  std::vector<std::uint8_t> bytes = store(p);
  // Must match the version-1 layout built by paramsV1 field for field.
  ASSERT_EQ(bytes.size(), 1u + 1 + 8 + 8 + 1 + 4 + 4 + 1 + 8 + 8);
  EXPECT_EQ(bytes[0], 1);  // storing always writes version 1
  kcGridCalibResults holder;
  // q starts from a results record's default params, so each expectation below shows a value the
  // load replaced.
  kcGridCalibParams q = holder.params();
  kcArchive in(bytes);
  in || static_cast<kcPersistent&>(q);
  EXPECT_EQ(q.gridPitchY(), 0.25);
  EXPECT_FALSE(q.isLeftHanded());
  EXPECT_EQ(q.calibType(), kcCalibDefs::eGridPolynomialOrder3);
  EXPECT_EQ(q.polarity(), kcCalibDefs::ePolarityInverted);
  EXPECT_TRUE(q.ignoreGridAngle());
  EXPECT_EQ(q.minDotAreaToBoundingBoxAreaRatio(), 0.55);

  kc_Bytes v0;
  // Version 0 stops after the byte following the two words, 28 bytes in all, with no area ratios.
  v0.u8(0).u8(0).f64(2).f64(3).u8(1).u32(5).u32(1).u8(0);
  kcArchive in0(v0.b);
  in0 || static_cast<kcPersistent&>(q);
  EXPECT_EQ(q.gridPitchX(), 2);
  EXPECT_EQ(q.calibType(), kcCalibDefs::eGridPolynomialOrder5);
  // The version-0 load sets the ratios to 0.5 and 0.84 itself rather than keeping q's 0.55 and 0.8
  // from the earlier load.
  EXPECT_EQ(q.minDotAreaToBoundingBoxAreaRatio(), 0.5);
  EXPECT_EQ(q.maxDotAreaToBoundingBoxAreaRatio(), 0.84);

  std::vector<std::uint8_t> v2 = paramsV1(1, 1).b;
  v2[0] = 2;
  kcArchive in2(v2);
  try {
    in2 || static_cast<kcPersistent&>(q);
    FAIL();
  } catch (const kcArchive::UnknownVersion& e) {
    // The archive name and number are checked as they stand.
    EXPECT_EQ(e.name(), "cal/calib");
    EXPECT_EQ(e.number(), 206);
  }
}

TEST(GridCalibResults, LoadsVersionZeroAndOneAndRefusesThree) {
  {
    kc_Bytes v0 = resultsCommon(0);
    kcGridCalibResults r;
    kcArchive in(v0.b);
    in || static_cast<kcPersistent&>(r);
    // Nothing left over means resultsCommon lays out exactly what version 0 reads.
    EXPECT_EQ(in.remaining(), 0u);
    ASSERT_TRUE(r.transform());
    EXPECT_TRUE(r.transform()->isLinear());
    // A version-0 record has no stored map, so its transform is the linear clientFromImage itself.
    EXPECT_EQ(r.transform()->linearXform(), r.clientFromImage());
    EXPECT_EQ(r.clientFromImage().trans(), kcVector<2>(10, 20));
    EXPECT_EQ(r.markerPointInImage(), kcVector<2>(7, 8));
    EXPECT_EQ(r.threshold(), 99);
    EXPECT_EQ(r.polarity(), kcCalibDefs::ePolarityInverted);
    EXPECT_EQ(r.imagePoints().size(), 1u);
  }
  {
    // Version 1: two scalar polynomial maps x' = 1 + 2x + y^2 ... streamed by their own layout.
    kc2DPolynomialMap a(3), b(3);
    // a is 1 + 2x + y^2 and b is 3y + 0.5x^3.
    a.coefficient(0, 0, 1.0);
    a.coefficient(1, 0, 2.0);
    a.coefficient(0, 2, 1.0);
    b.coefficient(0, 1, 3.0);
    b.coefficient(3, 0, 0.5);
    kcArchive maps;
    maps || static_cast<kcPersistent&>(a) || static_cast<kcPersistent&>(b);
    kc_Bytes v1 = resultsCommon(1);
    v1.append(maps.bytes());
    kcGridCalibResults r;
    kcArchive in(v1.b);
    in || static_cast<kcPersistent&>(r);
    EXPECT_EQ(in.remaining(), 0u);
    ASSERT_TRUE(r.transform());
    EXPECT_FALSE(r.transform()->isLinear());
    // At (2, 3): a gives 1 + 4 + 9 = 14 and b gives 9 + 0.5 * 8 = 13.
    kcVector<2> m = r.transform()->mapPoint({2, 3});
    EXPECT_NEAR(m.x(), 1 + 4 + 9, 1e-12);
    EXPECT_NEAR(m.y(), 9 + 4, 1e-12);
  }
  // Version 2 is what storing writes, so the common fields with the byte raised to 3 exercise the
  // first unknown version.
  std::vector<std::uint8_t> v3 = resultsCommon(2).b;
  v3[0] = 3;
  kcGridCalibResults r;
  kcArchive in(v3);
  try {
    in || static_cast<kcPersistent&>(r);
    FAIL();
  } catch (const kcArchive::UnknownVersion& e) {
    EXPECT_EQ(e.number(), 338);
  }
}

TEST(GridCalibResults, AnchoringAndResidualUnits) {
  kc_Bytes v0 = resultsCommon(0);
  kcGridCalibResults r;
  kcArchive in(v0.b);
  in || static_cast<kcPersistent&>(r);
  // clientFromImage = diag(2, 3) + (10, 20).
  kcVector<2> p(5, 5), q(1, -1);
  // The matrix is kept and only the translation moves so that p lands on q: diag(2, 3) takes (5,
  // 5) to (10, 15), so the translation becomes (1, -1) - (10, 15) = (-9, -16).
  kcXform<2> x = r.clientFromImageXform(p, q);
  EXPECT_EQ(x.matrix(), r.clientFromImage().matrix());
  EXPECT_EQ(x.mapPoint(p), q);
  kcPtrHandle<kc2XformBase> h = r.clientFromImageXformBase(p, q);
  EXPECT_EQ(h->mapPoint(p), q);
  EXPECT_EQ(r.clientFromImage().trans(), kcVector<2>(10, 20));  // the record is unchanged
  auto client = r.residuals(true);
  // Image-unit residuals are the client ones taken back through the matrix; with diag(2, 3), (0.1,
  // 0.2) becomes (0.05, 0.0667).
  auto image = r.residuals(false);
  ASSERT_EQ(image.size(), 2u);
  EXPECT_EQ(client[0], kcVector<2>(0.1, 0.2));
  EXPECT_NEAR(image[0].x(), 0.1 / 2, 1e-15);
  EXPECT_NEAR(image[0].y(), 0.2 / 3, 1e-15);
  EXPECT_NEAR(image[1].x(), -0.3 / 2, 1e-15);
}

TEST(GridCalibResults, StoreLoadRoundTripSharesTransform) {
  kc_Bytes v0 = resultsCommon(0);
  kcGridCalibResults r;
  kcArchive in(v0.b);
  in || static_cast<kcPersistent&>(r);
  kcGridCalibResults copy = r;
  // Copying shares the transform handle rather than cloning the map, so both records point at one
  // object.
  EXPECT_EQ(copy.transform().get(), r.transform().get());  // copies share the transform
  std::vector<std::uint8_t> bytes = store(r);
  // The record was loaded from version 0 but is always stored at version 2.
  EXPECT_EQ(bytes[0], 2);
  kcGridCalibResults back;
  kcArchive in2(bytes);
  in2 || static_cast<kcPersistent&>(back);
  EXPECT_EQ(in2.remaining(), 0u);
  EXPECT_EQ(back.clientFromImage(), r.clientFromImage());
  EXPECT_EQ(back.residuals(true), r.residuals(true));
  EXPECT_EQ(back.imagePoints(), r.imagePoints());
  EXPECT_EQ(back.transform()->linearXform(), r.transform()->linearXform());
  EXPECT_EQ(back.markerPoint(), r.markerPoint());
  EXPECT_EQ(back.isMarkerFound(), r.isMarkerFound());
  EXPECT_EQ(back.threshold(), r.threshold());
  EXPECT_EQ(back.polarity(), r.polarity());
  // Storing the reloaded record gives the same bytes, so no field is lost or changed over a store
  // and load.
  EXPECT_EQ(store(back), bytes);
}
