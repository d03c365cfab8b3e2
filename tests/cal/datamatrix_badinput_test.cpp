// DataMatrix labelling on bad input: images from 1 x 1 to 5 MP, noise, symbols with valid
// geometry but hostile payloads, damaged and partly covered symbols. Each ends in a
// labelling that agrees with the truth or in a typed error of the extraction family.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kcalib/calibftr.h"
#include "render/render.h"
#include "tests/cal/datamatrix_plates.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

kcCalib2VertexFeatureParams params(Defs::CorrespondMethod mode, Defs::Algorithm algorithm) {
  kcCalib2VertexFeatureParams p({1.0, 1.0}, mode);
  p.algorithm(algorithm);
  p.dataMatrixTimeoutSeconds(2.0);
  return p;
}

const Defs::Algorithm kAlgorithms[] = {Defs::eStandard, Defs::eExhaustive, Defs::eExhaustiveMultiRegion};

// Either the labels agree with the truth (when there is one) or the error is typed.
void expectLabelledOrTyped(const kcPelBuffer<unsigned char>& img, const kcCalib2VertexFeatureParams& p,
                           const kcCheckerTruth* truth, bool& labelled) {
  labelled = false;
  kcCalib2VertexFeatureResult r;
  try {
    kfCalib2VertexFeatureExtract(img, p, r, nullptr, 0);
  } catch (const Defs::Errors&) {
    return;
  }
  labelled = true;
  ASSERT_NE(truth, nullptr) << "labelled an image without a plate";
  const dmtest::Check c = dmtest::checkLabels(*truth, r.client2DPlate2DPairs(), {1, 1});
  EXPECT_EQ(c.wrong, 0) << c.firstWrong;
}

kcCheckerOptions plate(double rotation) {
  kcCheckerOptions o;
  o.width = 640;
  o.height = 480;
  o.rows = 15;
  o.cols = 19;
  o.tileX = o.tileY = 10.0;
  o.pose.scale = 3.6;
  o.pose.rotationDeg = rotation;
  kcCheckerDataMatrix d;
  d.originX = 3;
  d.originY = 40;
  o.dataMatrix = d;
  return o;
}

}  // namespace

TEST(DataMatrixBadInput, ImagesWithoutAPlateFailTyped) {
  std::mt19937 rng(11);
  std::printf("seed 11\n");
  struct Image {
    int w, h;
    bool noise;
  };
  for (const Image& im : {Image{1, 1, false}, Image{2, 2, true}, Image{3, 2, false}, Image{640, 480, true},
                          Image{2592, 1944, true}}) {
    kcPelBuffer<unsigned char> img(im.w, im.h);
    for (int y = 0; y < im.h; ++y)
      for (int x = 0; x < im.w; ++x) img.pel(x, y, im.noise ? static_cast<unsigned char>(rng()) : 128);
    for (Defs::Algorithm a : kAlgorithms)
      for (Defs::CorrespondMethod m : {Defs::eUseDataMatrix, Defs::eUseDataMatrixWithGridPitch}) {
        SCOPED_TRACE(testing::Message() << im.w << " x " << im.h << " algorithm " << a << " mode " << m);
        // Large images once: the reader's search dominates and does not depend on the finder.
        if (im.w > 1000 && (a != Defs::eStandard || m != Defs::eUseDataMatrix)) continue;
        bool labelled = false;
        expectLabelledOrTyped(img, params(m, a), nullptr, labelled);
        EXPECT_FALSE(labelled);
      }
  }
}

TEST(DataMatrixBadInput, HostilePayloadsNeverLabelAndAUsableSymbolStillDoes) {
  const std::string hostile[] = {
      "99999999999,1",      // position beyond int
      "1,-2147483649",      //
      "12,7\x01\x02\x03",   // control characters
      "12,7 V1 P1e999 MM",  // an exponent in the pitch
      "12,7 V1 P2.5 MM ",   // a blank after the unit
      std::string(40, '9') + "," + std::string(40, '9'),
      "\xff\xfe,\x80",
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(testing::Message() << "payload '" << text << "'");
    kcCheckerOptions o = plate(17);
    // The hostile symbol near the centre, a usable one further out.
    o.dataMatrix->symbols = {{8, 6, text}, {14, 10, {}}};
    kcCheckerTruth truth;
    const kcPelBuffer<unsigned char> img = kfRenderChecker(o, &truth);
    for (Defs::Algorithm a : {Defs::eStandard, Defs::eExhaustive}) {
      kcCalib2VertexFeatureResult r;
      kfCalib2VertexFeatureExtract(img, params(Defs::eUseDataMatrix, a), r, nullptr, 0);
      ASSERT_EQ(r.symbolInfo().size(), 1u);
      EXPECT_EQ(r.symbolInfo()[0].dataMatrixResult().decodedString(), truth.symbols[1].text);
      const dmtest::Check c = dmtest::checkLabels(truth, r.client2DPlate2DPairs(), {1, 1});
      EXPECT_EQ(c.wrong, 0) << c.firstWrong;
      EXPECT_GT(c.labelled, c.visible / 2);
    }
    // Alone, it labels nothing.
    o.dataMatrix->symbols = {{8, 6, text}};
    bool labelled = true;
    expectLabelledOrTyped(kfRenderChecker(o), params(Defs::eUseDataMatrix, Defs::eStandard), nullptr,
                          labelled);
    EXPECT_FALSE(labelled);
  }
}

TEST(DataMatrixBadInput, DamagedAndCoveredSymbolsLabelRightOrFailTyped) {
  // Bars over the symbol: across a corner, through the middle, over the finder's solid
  // edges, and covering it whole; with blur and noise too.
  struct Cover {
    kcVector<2> offset;  // from the symbol's centre, in tiles
    double length, width, angleDeg;
  };
  const Cover covers[] = {{{0.45, 0.45}, 0.6, 0.15, 45},
                          {{0, 0}, 1.2, 0.08, 30},
                          {{-0.45, 0}, 1.2, 0.12, 90},
                          {{0, 0.45}, 1.2, 0.12, 0},
                          {{0, 0}, 1.5, 1.5, 0}};
  int labelledCount = 0, runs = 0;
  for (const Cover& cv : covers)
    for (double rotation : {5.0, 140.0})
      for (Defs::Algorithm a : kAlgorithms) {
        SCOPED_TRACE(testing::Message() << "cover at " << cv.offset.x() << "," << cv.offset.y()
                                        << " rotation " << rotation << " algorithm " << a);
        kcCheckerOptions o = plate(rotation);
        o.dataMatrix->symbols = {{8, 6, {}}};
        const kcVector<2> centre(9 * o.tileX, 7 * o.tileY);
        o.overlays.push_back({centre + cv.offset * o.tileX, cv.length * o.tileX, cv.width * o.tileX,
                              cv.angleDeg, o.lightLevel});
        o.degrade.blurSigma = 0.7;
        o.degrade.noiseSigma = 3.0;
        kcCheckerTruth truth;
        const kcPelBuffer<unsigned char> img = kfRenderChecker(o, &truth);
        bool labelled = false;
        expectLabelledOrTyped(img, params(Defs::eUseDataMatrix, a), &truth, labelled);
        labelledCount += labelled;
        ++runs;
      }
  std::printf("labelled %d of %d covered plates\n", labelledCount, runs);
  // Error correction reads some of them; the whole cover reads none.
  EXPECT_GT(labelledCount, 0);
  EXPECT_LT(labelledCount, runs);
}
