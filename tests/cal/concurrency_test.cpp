// Calls on distinct records run concurrently: the same results as one at a time (the
// ThreadSanitizer build, ./run.sh tsan, checks this test for races).
#include <gtest/gtest.h>

#include <thread>

#include "kcalib/calib.h"
#include "render/render.h"

TEST(Concurrency, GridCalibrationsOnDistinctRecords) {
  kcDotGridOptions a, b;
  a.width = b.width = 480;
  a.height = b.height = 360;
  a.cols = a.rows = b.cols = b.rows = 15;
  a.pose.scale = 3.2;
  a.pose.rotationDeg = 4;
  b.pose.scale = 2.7;
  b.pose.rotationDeg = -9;
  b.degrade.noiseSigma = 2;
  const kcPelBuffer<unsigned char> imgA = kfRenderDotGrid(a), imgB = kfRenderDotGrid(b);
  const kcGridCalibParams params(10, 10, true, kcCalibDefs::eGridPolynomialOrder3, kcCalibDefs::ePolarityAuto,
                                 0.5, 0.86);
  kcGridCalibResults refA, refB;
  kfCalibrationRun(imgA, params, refA, nullptr, 0);
  kfCalibrationRun(imgB, params, refB, nullptr, 0);
  auto work = [&](const kcPelBuffer<unsigned char>& img, const kcGridCalibResults& ref, bool& same) {
    same = true;
    for (int i = 0; i < 4; ++i) {
      kcGridCalibResults r;
      kfCalibrationRun(img, params, r, nullptr, 0);
      same = same && r.imagePoints() == ref.imagePoints() && r.clientFromImage() == ref.clientFromImage() &&
             r.averageResidual() == ref.averageResidual();
    }
  };
  bool sameA = false, sameB = false;
  std::thread ta(work, std::cref(imgA), std::cref(refA), std::ref(sameA));
  std::thread tb(work, std::cref(imgB), std::cref(refB), std::ref(sameB));
  ta.join();
  tb.join();
  EXPECT_TRUE(sameA);
  EXPECT_TRUE(sameB);
}
