// What a generic handler (catch std::exception, print what()) gets from every error of
// the module and the toolkit: the message, or the type's readable name when the message
// is empty; never a mangled name and never an empty string.
#include <gtest/gtest.h>

#include <memory>

#include "kcalib/calib.h"
#include "kcalib/calibftr.h"
#include "toolkit/std/archive.h"
#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/timeout.h"

TEST(ErrorText, WhatIsTheMessageOrElseTheReadableTypeName) {
  using V = kcCalib2VertexFeatureDefs;
  struct Case {
    std::shared_ptr<kcException> e;
    const char* what;
  } cases[] = {
      // Module errors without a text of their own: the registered class name.
      {std::make_shared<kcCalibDefs::GridAngleTooLarge>(), "kcCalibDefs::GridAngleTooLarge"},
      {std::make_shared<kcCalibDefs::MarkerNotFound>(), "kcCalibDefs::MarkerNotFound"},
      {std::make_shared<kcCalibDefs::BadParam>(""), "kcCalibDefs::BadParam"},
      {std::make_shared<V::NotComputed>(""), "kcCalib2VertexFeatureDefs::NotComputed"},
      {std::make_shared<V::DataMatrixNotFound>(""), "kcCalib2VertexFeatureDefs::DataMatrixNotFound"},
      // Fixed and given texts win over the name.
      {std::make_shared<kcCalibDefs::TooFewDotsFound>(),
       "An insufficient number of Dots were found to perform the calibration"},
      {std::make_shared<V::FiducialNotFound>(), "The expected fiducial target could not be located."},
      {std::make_shared<V::BadParam>("invalid algorithm"), "invalid algorithm"},
      // Toolkit errors, which are not registered: the demangled name, nested classes included.
      {std::make_shared<kcPel::BadWindow>(""), "kcPel::BadWindow"},
      {std::make_shared<kcBadArgument>(""), "kcBadArgument"},
      {std::make_shared<kcMathError>(""), "kcMathError"},
      {std::make_shared<kcTimeout::Expired>(), "the time limit expired"},
  };
  for (const Case& c : cases) {
    const std::exception& generic = *c.e;
    EXPECT_STREQ(generic.what(), c.what);
  }
  EXPECT_EQ(kcCalibDefs::BadParam("x").typeName(), "kcCalibDefs::BadParam");
  EXPECT_EQ(kcPel::UnboundWindow().typeName(), "kcPel::UnboundWindow");
}

TEST(ErrorText, AnAssertionFailureNamesItsSourceLine) {
  try {
    kstd_assert_(1 + 1 == 3);
    FAIL() << "kstd_assert_ returned";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("error_text_test.cpp:"), std::string::npos) << e.what();
  }
}
