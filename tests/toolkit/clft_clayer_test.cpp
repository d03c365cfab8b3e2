// The C layer's runtime: statuses, angle ranges, C vectors, cleanup lists, type checks and
// image views.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "toolkit/clft/checker_finder.h"
#include "toolkit/std/exception.h"

namespace {

constexpr double kPi = std::numbers::pi;

// Value-initialisation zeroes every other field of the pair, so the tests can compare elements by
// imageX and imageY alone.
kclft_crspPair pair(double x, double y) {
  kclft_crspPair p{};
  p.imageX = x;
  p.imageY = y;
  return p;
}

// Destroyers that record their order.
std::vector<int>* gOrder = nullptr;
// Appends the int that the object points at to gOrder. gOrder is dereferenced without a check, so
// it must be set before any cleanup runs.
kstd_status recordDestroy(void* object) {
  gOrder->push_back(*static_cast<int*>(object));
  return kstd_ok;
}

}  // namespace

// Compares the enum values as raw 32-bit patterns, so a change to any code fails here even where
// symbolic comparisons would still pass.
TEST(ClftStatus, FacilityCodesCarryTheSignBit) {
  EXPECT_EQ(static_cast<std::uint32_t>(kclft_errUnboundImage), 0x80000de1u);
  EXPECT_EQ(static_cast<std::uint32_t>(kclft_errNonlinearTransform), 0x80000de2u);
  EXPECT_EQ(static_cast<std::uint32_t>(kclft_errFiducialNotFound), 0x80000de3u);
  EXPECT_EQ(static_cast<std::uint32_t>(kclft_errFailedCorrespondence), 0x80000de4u);
  for (kstd_status s : {kclft_errBadParams, kstd_errNullPointer, kstd_errNoMemory})
    EXPECT_TRUE(kfStatusFailed(s));
  // The facility field groups the codes: the finder's statuses report facility 111, and the
  // runtime's report kstd_facilityRuntime.
  EXPECT_EQ(kfStatusFacility(kclft_errFailedCorrespondence), 111);
  EXPECT_EQ(kfStatusFacility(kstd_errBadRecord), kstd_facilityRuntime);
  // No module converts the runtime's statuses: the toolkit's generic failure.
  EXPECT_THROW(kfThrowExceptionOnFailure(kstd_errNoMemory), kcStatusFailure);
}

// The start of -0.5 is wrapped into [0, 2π) and becomes about 5.783, so the arc runs from there
// across zero to 0.5 and keeps the kind Arc.
TEST(ClftAngleRange, InitNormalisesAndContainsFollowsTheArc) {
  kmath_angleRange r;
  ASSERT_EQ(kmath_angleRange_init(&r, -0.5, 0.5), kstd_ok);
  EXPECT_EQ(r.kind, kmath_angleRangeArc);
  EXPECT_NEAR(r.start, 2 * kPi - 0.5, 1e-12);
  EXPECT_NEAR(r.end, 0.5, 1e-12);
  // Angles are reduced modulo a turn before the test. -0.5 lands on the start, 2π + 0.2 reduces to
  // 0.2, and π falls in the gap. NaN reports outside while contains still returns kstd_ok.
  struct Case {
    double angle;
    bool inside;
  } cases[] = {{0.0, true},  {0.5, true},           {-0.5, true}, {0.6, false},
               {kPi, false}, {2 * kPi + 0.2, true}, {NAN, false}};
  for (const Case& c : cases) {
    // Starting at -1 means a flag the call never wrote cannot pass as outside.
    std::int32_t in = -1;
    ASSERT_EQ(kmath_angleRange_contains(&r, c.angle, &in), kstd_ok);
    EXPECT_EQ(in != 0, c.inside) << c.angle;
  }
  // An arc of a whole turn or more, or without an end, is the full range.
  ASSERT_EQ(kmath_angleRange_init(&r, 1.0, 1.0 + 2 * kPi), kstd_ok);
  EXPECT_EQ(r.kind, kmath_angleRangeFull);
  ASSERT_EQ(kmath_angleRange_init(&r, 1.0, INFINITY), kstd_ok);
  EXPECT_EQ(r.kind, kmath_angleRangeFull);
  // A NaN start is refused, unlike an infinite end, which is accepted as the full range.
  EXPECT_EQ(kmath_angleRange_init(&r, NAN, 1.0), kstd_errBadArgument);
  ASSERT_EQ(kmath_angleRange_initEmpty(&r), kstd_ok);
  std::int32_t in = -1;
  // Only the flag is checked here. The empty range holds not even 0, and the full range holds 4.0.
  kmath_angleRange_contains(&r, 0.0, &in);
  EXPECT_EQ(in, 0);
  ASSERT_EQ(kmath_angleRange_initFull(&r), kstd_ok);
  kmath_angleRange_contains(&r, 4.0, &in);
  EXPECT_EQ(in, 1);
  EXPECT_EQ(kmath_angleRange_initFull(nullptr), kstd_errNullPointer);
}

TEST(ClftVector, GrowsMovesAndRefusesWhatIsNotAVector) {
  kstd_vector_kclft_crspPair v;
  ASSERT_EQ(kstd_vector_kclft_crspPair_construct(&v), kstd_ok);
  std::size_t n = 99;
  const kclft_crspPair* begin = nullptr;
  ASSERT_EQ(kstd_vector_kclft_crspPair_getSize(&v, &n), kstd_ok);
  EXPECT_EQ(n, 0u);
  // An empty vector gives a null begin, so callers must check the size before dereferencing begin.
  ASSERT_EQ(kstd_vector_kclft_crspPair_getBeginConst(&v, &begin), kstd_ok);
  EXPECT_EQ(begin, nullptr);
  // A hundred appends force the storage to grow several times. Element k holds (k, -k).
  for (int k = 0; k < 100; ++k) {
    const kclft_crspPair p = pair(k, -k);
    ASSERT_EQ(kstd_vector_kclft_crspPair_pushBack(&v, &p), kstd_ok);
  }
  // An element of the vector itself may be appended (the storage moves meanwhile).
  ASSERT_EQ(kstd_vector_kclft_crspPair_getBeginConst(&v, &begin), kstd_ok);
  // begin + 7 points into the vector's own storage. The check below requires the appended copy at
  // index 100 to equal element 7, (7, -7), even though that storage was replaced.
  ASSERT_EQ(kstd_vector_kclft_crspPair_pushBack(&v, begin + 7), kstd_ok);
  kstd_vector_kclft_crspPair_getSize(&v, &n);
  // begin is read again because the pointer taken before the append may no longer be valid.
  kstd_vector_kclft_crspPair_getBeginConst(&v, &begin);
  ASSERT_EQ(n, 101u);
  EXPECT_EQ(begin[100].imageX, 7.0);
  EXPECT_EQ(begin[42].imageY, -42.0);

  kstd_vector_vector_kclft_crspPair vv;
  ASSERT_EQ(kstd_vector_vector_kclft_crspPair_construct(&vv), kstd_ok);
  // The move hands v's 101 elements to the new inner vector and leaves v empty but still
  // constructed.
  ASSERT_EQ(kstd_vector_vector_kclft_crspPair_pushBackMove(&vv, &v), kstd_ok);
  kstd_vector_kclft_crspPair_getSize(&v, &n);
  EXPECT_EQ(n, 0u);  // moved out, still usable
  const kstd_vector_kclft_crspPair* inner = nullptr;
  ASSERT_EQ(kstd_vector_vector_kclft_crspPair_getSize(&vv, &n), kstd_ok);
  ASSERT_EQ(n, 1u);
  ASSERT_EQ(kstd_vector_vector_kclft_crspPair_getBeginConst(&vv, &inner), kstd_ok);
  kstd_vector_kclft_crspPair_getSize(inner, &n);
  EXPECT_EQ(n, 101u);
  EXPECT_EQ(kstd_vector_vector_kclft_crspPair_destruct(&vv), kstd_ok);
  // v is still a constructed record after the move, so it needs its own destruct.
  EXPECT_EQ(kstd_vector_kclft_crspPair_destruct(&v), kstd_ok);

  // A destructed (or never constructed) vector is refused, and so are null pointers.
  EXPECT_EQ(kstd_vector_kclft_crspPair_getSize(&v, &n), kstd_errBadRecord);
  // A second destruct returns kstd_errBadRecord, because the first one unmarked the record.
  EXPECT_EQ(kstd_vector_kclft_crspPair_destruct(&v), kstd_errBadRecord);
  EXPECT_EQ(kstd_vector_vector_kclft_crspPair_getSize(&vv, &n), kstd_errBadRecord);
  EXPECT_EQ(kstd_vector_kclft_crspPair_getSize(nullptr, &n), kstd_errNullPointer);
  EXPECT_EQ(kstd_vector_kclft_crspPair_pushBack(&v, nullptr), kstd_errNullPointer);
}

TEST(ClftCleanup, RunsInReverseOnExecuteOrUnwindingAndChecksItsContract) {
  std::vector<int> order;
  gOrder = &order;
  int a = 1, b = 2;
  {
    // The caller owns the records array and the count; the cleanup object only writes into them.
    ksys_cleanupRecord records[kc_CleanupObject::kCapacity];
    // Starting at 7 shows that the constructor resets the count to 0.
    std::int32_t count = 7;
    kc_CleanupObject cleanup(&count, records, ksys_cleanup_getNextTag());
    EXPECT_EQ(count, 0);
    // The first argument becomes the record's sequenceTag. Indices 2 and -1 are refused below with
    // kcAssertionFailure.
    cleanup.add(0, &a, &recordDestroy);
    cleanup.add(1, &b, &recordDestroy);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(records[0].sequenceTag, 0u);
    EXPECT_EQ(records[1].sequenceTag, 1u);
    EXPECT_EQ(records[0].kind, ksys_cleanupKindDestruct);
    EXPECT_THROW(cleanup.add(2, &a, &recordDestroy), kcAssertionFailure);
    EXPECT_THROW(cleanup.add(-1, &a, &recordDestroy), kcAssertionFailure);
    EXPECT_THROW(cleanup.add(0, nullptr, &recordDestroy), kcAssertionFailure);  // a failed type check
    // The destroyers run last-added first, b then a, so the order recorded is 2 then 1.
    EXPECT_EQ(cleanup.execute(), kstd_ok);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    // A count of 3 with no matching records breaks execute's consistency check. The count is put
    // back to 0 so that leaving the scope runs nothing.
    count = 3;
    EXPECT_THROW(cleanup.execute(), kcAssertionFailure);
    count = 0;
  }
  EXPECT_EQ(order.size(), 2u);  // nothing ran twice
  order.clear();
  // The throw unwinds the cleanup object, and its destructor runs the pending destroyer for a.
  try {
    ksys_cleanupRecord records[kc_CleanupObject::kCapacity];
    std::int32_t count = 0;
    kc_CleanupObject cleanup(&count, records, ksys_cleanup_getNextTag());
    cleanup.add(0, &a, &recordDestroy);
    throw kcBadArgument("unwind");
  } catch (const kcBadArgument&) {
  }
  EXPECT_EQ(order, (std::vector<int>{1}));
  // The sequence wraps at 32 bits, so 0xFFFFFFFF advances to 0.
  EXPECT_EQ(kc_CleanupObject::nextSequence(0xFFFFFFFFu), 0u);
  EXPECT_EQ(kc_CleanupObject::nextSequence(41u), 42u);
  EXPECT_NE(ksys_cleanup_getNextTag(), ksys_cleanup_getNextTag());
  // A record of an unknown kind is skipped and reported.
  ksys_cleanupRecord odd{0, 49, &a, &recordDestroy};
  std::int32_t one = 1;
  // The bad record is still consumed and the count drops to 0, so a list with an unknown entry is
  // drained rather than left pending.
  EXPECT_EQ(ksys_cleanupExecute_(&odd, &one, 0), kstd_errBadCleanup);
  EXPECT_EQ(one, 0);
  gOrder = nullptr;
}

TEST(ClftRecords, TypeChecksAcceptOnlyConstructedRecordsAndTheirDestroyers) {
  kclft_calibrationCheckerFinderParams params;
  kclft_calibrationCheckerFinderResultSet results;
  ASSERT_EQ(kclft_calibrationCheckerFinderParams_construct(&params), kstd_ok);
  ASSERT_EQ(kclft_calibrationCheckerFinderResultSet_construct(&results), kstd_ok);
  // Defaults: mode 2, full angle range, infinite precision threshold.
  EXPECT_EQ(params.finderMode, kclft_modeOneRegion);
  EXPECT_EQ(params.checkerAngleRange.kind, kmath_angleRangeFull);
  EXPECT_TRUE(std::isinf(params.precisionThreshold));
  // A type check returns its argument when it points to a constructed record of that type and null
  // otherwise, so it can be used inline.
  EXPECT_EQ(ksys_typeCheck_kclft_calibrationCheckerFinderParams(&params), &params);
  EXPECT_EQ(ksys_typeCheck_kclft_calibrationCheckerFinderResultSet(&results), &results);
  EXPECT_EQ(ksys_typeCheckFunc_kclft_calibrationCheckerFinderParams(nullptr), nullptr);
  EXPECT_EQ(ksys_typeCheckFunc_kclft_calibrationCheckerFinderResultSet(nullptr), nullptr);
  // Only the matching type's destructor passes, and it comes back as the generic ksys_destructFunc
  // that a cleanup record stores.
  const ksys_destructFunc destroyParams =
      ksys_typeCheckFunc_kclft_calibrationCheckerFinderParams(&kclft_calibrationCheckerFinderParams_destruct);
  const ksys_destructFunc destroyResults = ksys_typeCheckFunc_kclft_calibrationCheckerFinderResultSet(
      &kclft_calibrationCheckerFinderResultSet_destruct);
  ASSERT_NE(destroyParams, nullptr);
  ASSERT_NE(destroyResults, nullptr);
  const kclft_crspPair p = pair(1, 2);
  // The pushed pair means that destroying the result set must also release its pairs vector.
  kstd_vector_kclft_crspPair_pushBack(&results.pairs, &p);
  EXPECT_EQ(destroyResults(&results), kstd_ok);
  EXPECT_EQ(destroyParams(&params), kstd_ok);
  // Destroyed: no longer a record of its type.
  EXPECT_EQ(ksys_typeCheck_kclft_calibrationCheckerFinderParams(&params), nullptr);
  EXPECT_EQ(ksys_typeCheck_kclft_calibrationCheckerFinderResultSet(&results), nullptr);
  EXPECT_EQ(kclft_calibrationCheckerFinderParams_destruct(&params), kstd_errBadRecord);
  EXPECT_EQ(kclft_calibrationCheckerFinderResultSet_destruct(nullptr), kstd_errNullPointer);
}

// With the offset (100, 200), root pixel (0, 0) has coordinates (100, 200). The window at (110,
// 205) therefore starts at root pixel (10, 5) and spans 20 by 15.
TEST(ClftImage, ViewsTheWindowWithItsOffset) {
  kcPelBuffer<unsigned char> img(40, 30);
  kfPelSet<unsigned char>(img, 5);
  img.pel(12, 9, 77);
  img.offset(100, 200);
  img.window(110, 205, 20, 15);
  const kc_Image view(img);
  // The view's data starts at the window's first pixel, while rowStride stays the root's width of
  // 40.
  const kimg_image8Const* c = view;
  EXPECT_EQ(c->width, 20);
  EXPECT_EQ(c->height, 15);
  EXPECT_EQ(c->offsetX, 110);
  EXPECT_EQ(c->offsetY, 205);
  EXPECT_EQ(c->rowStride, 40);
  EXPECT_EQ(c->data[4 * c->rowStride + 2], 77);  // root pixel (12, 9) is window pixel (2, 4)
  // An unbound buffer gives a view with null data.
  EXPECT_EQ(kc_Image(kcPelBuffer<unsigned char>()).get()->data, nullptr);
}
