// The record loaders that the fuzz target and the corrupt-stream test drive, and a valid
// sample stream for each (seeds and mutation bases).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cal/calib/grid_access.h"
#include "kcalib/calib.h"
#include "kcalib/calibftr.h"
#include "toolkit/std/archive.h"
#include "toolkit/std/xformpoly.h"

// name labels the loader in the fuzz target's abort message. make_seeds writes sample after a
// selector byte equal to the loader's index.
struct kc_RecordLoader {
  const char* name;
  std::function<void(kcArchive&)> load;  // loads one record from the archive
  std::vector<std::uint8_t> sample;      // a valid stream of that record
};

// The vector's order is the selector: the fuzz target picks data[0] % size(), and make_seeds
// writes index i. Inserting or reordering entries therefore sends existing seeds to other loaders.
inline std::vector<kc_RecordLoader> kfRecordLoaders() {
  // Each sample is whatever its store function writes into a fresh archive.
  auto bytesOf = [](const std::function<void(kcArchive&)>& storeFn) {
    kcArchive ar;
    storeFn(ar);
    return ar.bytes();
  };
  // A small calibration result with a polynomial transform and both images.
  std::vector<kcVector<2>> client, image;
  // A 7×7 grid of client points from -1.5 to 1.5, 0.5 apart, is mapped near (320, 240) with a
  // pitch of about 40 pels, plus small quadratic terms. For example, i=3, j=1 gives client (1.5,
  // 0.5) and image (440.09, 280.98).
  for (int j = -3; j <= 3; ++j)
    for (int i = -3; i <= 3; ++i) {
      client.push_back({i * 0.5, j * 0.5});
      image.push_back({320 + i * 40.0 + 0.01 * i * i * j, 240 + j * 41.0 - 0.02 * j * j});
    }
  // This one transform goes into both the results sample and the handle sample. Those lambdas
  // capture it by reference, which holds because bytesOf runs them at once, while poly still
  // exists.
  kcPtrHandle<kc2XformBase> poly(new kc2XformPoly(client, image, 3));
  // The pel values are (x·y mod 3)·100, so only 0, 100 and 200 occur. For example, (2, 2) gives
  // 100.
  kcPelBuffer<unsigned char> img(7, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) img.pel(x, y, static_cast<unsigned char>((x * y) % 3 * 100));

  std::vector<kc_RecordLoader> out;
  out.push_back({"kcGridCalibParams",
                 [](kcArchive& ar) {
                   kcGridCalibResults holder;
                   // The params are loaded into a copy of those held by a default results object.
                   kcGridCalibParams p = holder.params();
                   ar || static_cast<kcPersistent&>(p);
                 },
                 bytesOf([](kcArchive& ar) {
                   kcGridCalibParams p(0.5, 0.5, true, kcCalibDefs::eGridLinear, kcCalibDefs::ePolarityAuto,
                                       0.5, 0.86);
                   ar || static_cast<kcPersistent&>(p);
                 })});
  out.push_back({"kcGridCalibResults",
                 [](kcArchive& ar) {
                   kcGridCalibResults r;
                   ar || static_cast<kcPersistent&>(r);
                   // Use what was loaded the way a host would.
                   (void)r.edgeImage();
                   if (r.transform()) (void)r.transform()->mapPoint({1, 2});
                 },
                 bytesOf([&](kcArchive& ar) {
                   kcGridCalibResults r;
                   using A = kc_GridCalibAccess;
                   // kc_GridCalibAccess writes the result's fields directly, so the sample carries
                   // a transform, residuals, points and both encoded images.
                   A::clientFromImage(r) = kcXform<2>(kcMatrix<2>(0.0125, 0.0001, -0.0001, 0.0122), {-4, -3});
                   A::transform(r) = poly;
                   A::residuals(r) = {{0.001, -0.002}, {0.0, 0.003}};
                   A::maximumResidual(r) = 0.003;
                   A::averageResidual(r) = 0.0026;
                   A::imagePoints(r) = {{100, 200}, {140, 201}};
                   A::edgeImage(r).encode(img);
                   A::segmentedImage(r).encode(img);
                   A::isMarkerFound(r) = true;
                   ar || static_cast<kcPersistent&>(r);
                 })});
  out.push_back({"kcPtrHandle<kcPersistent> x4",
                 [](kcArchive& ar) {
                   for (int i = 0; i < 4; ++i) {
                     kcPtrHandle<kcPersistent> p;
                     // Four handles are read because the sample stores four: the transform, two
                     // exceptions, then the same transform again.
                     ar || p;
                     // Only loaded transforms are used further; any other persistent object is
                     // just loaded.
                     if (auto* x = dynamic_cast<kc2XformBase*>(p.get())) (void)x->mapPoint({3, 4});
                   }
                 },
                 bytesOf([&](kcArchive& ar) {
                   kcPtrHandle<kc2XformBase> h = poly;
                   kcPtrHandle<kcException> e(new kcCalibDefs::BadParam("x"));
                   kcPtrHandle<kcException> f(new kcCalib2VertexFeatureDefs::FiducialNotFound());
                   ar || h || e || f || h;
                 })});
  out.push_back({"kcRLEBuffer",
                 [](kcArchive& ar) {
                   kcRLEBuffer r;
                   ar || static_cast<kcPersistent&>(r);
                   (void)r.image();
                 },
                 bytesOf([&](kcArchive& ar) {
                   kcRLEBuffer r;
                   // The encoded 7×5 image is the record's content.
                   r.encode(img);
                   ar || static_cast<kcPersistent&>(r);
                 })});
  out.push_back({"kcCalib2VertexFeatureParams",
                 [](kcArchive& ar) {
                   kcCalib2VertexFeatureParams p;
                   ar || p;
                 },
                 bytesOf([](kcArchive& ar) {
                   kcCalib2VertexFeatureParams p({0.5, 0.5}, kcCalib2VertexFeatureDefs::eUseOrigin);
                   p.checkerAngleRange(kcAngleRange(kcRadian(0.1), kcRadian(1.0)));
                   ar || p;
                 })});
  out.push_back({"kcCalib2VertexFeatureResult",
                 [](kcArchive& ar) {
                   kcCalib2VertexFeatureResult r;
                   ar || r;
                 },
                 bytesOf([](kcArchive& ar) {
                   kcCalib2VertexFeatureParseResult pr;
                   pr.set(true, {1, 2}, true, {0.5, 0.5}, true, "mm");
                   kcIdoSymbolResult dm;
                   dm.set(true, true, "1,2", kcAffineRectangle({0, 0}, {9, 0}, {0, 9}));
                   kcCalib2VertexFeatureSymbolInfo si;
                   si.set(pr, dm);
                   kcCalib2VertexFeatureResult r;
                   // The result is filled with one symbol info built from the parse and symbol
                   // results above.
                   r.set({{{1, 2}, {3, 4}}}, {{{{1, 2}, {3, 4}}}, {}}, {si});
                   ar || r;
                 })});
  return out;
}
