// Reading one usable DataMatrix symbol: the retry loop's errors as they accumulate over
// the attempts, the end of the loop when a symbol comes back unchanged, time limits, the
// blanking of rejected symbols, and the real reader on drawn symbols.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cal/calibftr/datamatrix.h"
#include "render/symbol_draw.h"
#include "toolkit/std/timeout.h"
#include "toolkit/sym/dmcodec.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

// The matrix scales the unit square by side and flips y, and the origin is (x, y + side), so the
// rectangle covers x to x + side and y to y + side. For example, rectAt(10, 10) spans 10 to 30 on
// both axes.
kcAffineRectangle rectAt(double x, double y, double side = 20.0) {
  return kcAffineRectangle(kcXform<2>(kcMatrix<2>(side, 0, 0, -side), kcVector<2>(x, y + side)));
}

// A located symbol whose decoded flag is false and whose text is empty, placed at rectAt(x, 10).
kcIdoSymbolResult undecodable(double x) {
  kcIdoSymbolResult r;
  r.set(true, false, "", rectAt(x, 10));
  return r;
}
kcIdoSymbolResult decoded(const std::string& text, double x) {
  kcIdoSymbolResult r;
  r.set(true, true, text, rectAt(x, 10));
  return r;
}

// A reader that returns the scripted results in order, then nothing.
struct Script {
  std::vector<kcIdoSymbolResult> results;
  // Counts every call, including those past the end of results, which get a default result; the
  // tests use it to see where the search stopped.
  std::size_t calls = 0;
  // The lambda keeps this, so the Script must outlive every copy of the returned function.
  kc_DataMatrixLearn learn() {
    return [this](const kcPelBuffer_const<unsigned char>&, kcIdoSymbolResult& r) {
      r = calls < results.size() ? results[calls] : kcIdoSymbolResult();
      ++calls;
    };
  }
};

// One value for each exception that read catches, plus a successful read.
enum class Outcome { eRead, eNotFound, eDecodeError, eParseError };

// Reads from a copy of image, or of a 200 x 60 blank image, so the blanking of rejected symbols
// never reaches the caller and one image can be read again. Each error must carry an empty
// message. Any other exception leaves the test.
Outcome read(Defs::CorrespondMethod mode, const kc_DataMatrixLearn& learn,
             kcCalib2VertexFeatureSymbolInfo& info, kcPelBuffer<unsigned char>* image = nullptr) {
  kcPelBuffer<unsigned char> work = image ? *image : kcsymdraw::blankImage(200, 60);
  try {
    kf_ReadDataMatrixSymbol(mode, 1.0, work, info, kf_ParseDataMatrixPayload, learn);
    return Outcome::eRead;
  } catch (const Defs::DataMatrixNotFound& e) {
    EXPECT_EQ(e.message(), "");
    return Outcome::eNotFound;
  } catch (const Defs::DataMatrixDecodeError& e) {
    EXPECT_EQ(e.message(), "");
    return Outcome::eDecodeError;
  } catch (const Defs::DataMatrixParseError& e) {
    EXPECT_EQ(e.message(), "");
    return Outcome::eParseError;
  }
}

}  // namespace

TEST(DataMatrixReader, ErrorsAccumulateOverTheAttempts) {
  struct Case {
    const char* why;
    Defs::CorrespondMethod mode;
    std::vector<kcIdoSymbolResult> script;
    Outcome outcome;
    std::string text;  // of the symbol read
  };
  // The error reported is the furthest stage reached over all attempts, whatever their order: a
  // parse error outranks a decode error, which outranks finding nothing. The first payload that
  // parses and serves the mode is read, and no later symbol is asked for. In pitch mode, "3,4" and
  // "P0" are both passed over.
  const Case cases[] = {
      {"nothing", Defs::eUseDataMatrix, {}, Outcome::eNotFound, ""},
      {"an undecodable symbol, then nothing",
       Defs::eUseDataMatrix,
       {undecodable(10)},
       Outcome::eDecodeError,
       ""},
      {"an unusable payload, then nothing",
       Defs::eUseDataMatrix,
       {decoded("hello", 10)},
       Outcome::eParseError,
       ""},
      {"undecodable, then an unusable payload",
       Defs::eUseDataMatrix,
       {undecodable(10), decoded("3;4", 40)},
       Outcome::eParseError,
       ""},
      {"an unusable payload, then undecodable",
       Defs::eUseDataMatrix,
       {decoded("3;4", 10), undecodable(40)},
       Outcome::eParseError,
       ""},
      {"undecodable, then a good one",
       Defs::eUseDataMatrix,
       {undecodable(10), decoded("3,4", 40)},
       Outcome::eRead,
       "3,4"},
      {"rejected payloads before a good one",
       Defs::eUseDataMatrix,
       {decoded("3,4 V1 P2.5 mm", 10), decoded("3,4 ", 40), decoded("5,6 V1 P2 MM", 70), decoded("7,8", 100)},
       Outcome::eRead,
       "5,6 V1 P2 MM"},
      {"a position without pitch is unusable with the pitch mode",
       Defs::eUseDataMatrixWithGridPitch,
       {decoded("3,4", 10)},
       Outcome::eParseError,
       ""},
      {"so the next one is read",
       Defs::eUseDataMatrixWithGridPitch,
       {decoded("3,4", 10), decoded("3,4 V1 P0 IN", 40), decoded("5,6 V1 P2.5,3 IN", 70)},
       Outcome::eRead,
       "5,6 V1 P2.5,3 IN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Script s{c.script};
    kcCalib2VertexFeatureSymbolInfo info;
    ASSERT_EQ(read(c.mode, s.learn(), info), c.outcome);
    if (c.outcome != Outcome::eRead) {
      // A failed read leaves info uncomputed.
      EXPECT_FALSE(info.isComputed());
      // Every scripted symbol was tried, and the search stopped at the first empty one.
      EXPECT_EQ(s.calls, c.script.size() + 1);
      continue;
    }
    ASSERT_TRUE(info.isComputed());
    EXPECT_EQ(info.dataMatrixResult().decodedString(), c.text);
    // On success the stored parse result equals a fresh parse of the decoded text.
    kcCalib2VertexFeatureParseResult expected;
    kf_ParseDataMatrixPayload(c.text, expected);
    EXPECT_EQ(info.parseResult(), expected);
  }
}

TEST(DataMatrixReader, RejectedSymbolsAreBlankedInTheWorkingImage) {
  // The symbols lie at x 10, 60 and 120, each 20 px wide, over rows 10 to 29.
  Script s{{undecodable(10), decoded("hello", 60), decoded("3,4", 120)}};
  kcPelBuffer<unsigned char> work = kcsymdraw::blankImage(200, 60);
  kcCalib2VertexFeatureSymbolInfo info;
  kf_ReadDataMatrixSymbol(Defs::eUseDataMatrix, 1.0, work, info, kf_ParseDataMatrixPayload, s.learn());
  // The two rejected 20 x 20 rectangles at x 10 and 60 are black; the one read is not.
  for (int x : {10, 29, 60, 79}) EXPECT_EQ(work.pel(x, 15), 0) << x;
  // 225 is the blank image's background. x 9, 30, 59 and 80 sit just outside the rejected
  // rectangles, and 125 lies inside the one that was read.
  for (int x : {9, 30, 59, 80, 125}) EXPECT_EQ(work.pel(x, 15), 225) << x;
  // Rows 9 and 30 lie just above and below rows 10 to 29.
  EXPECT_EQ(work.pel(15, 9), 225);
  EXPECT_EQ(work.pel(15, 30), 225);
}

TEST(DataMatrixReader, ASymbolThatComesBackUnchangedEndsTheSearch) {
  // A reader that returns the same symbol for ever, as when blanking misses it: the loop
  // must end with the error of what it saw.
  for (const kcIdoSymbolResult& same : {undecodable(500), decoded("hello", 500)}) {
    int calls = 0;
    const kc_DataMatrixLearn learn = [&](const kcPelBuffer_const<unsigned char>&, kcIdoSymbolResult& r) {
      // Fails the test instead of hanging if the search never ends.
      ASSERT_LT(++calls, 100) << "the search does not end";
      r = same;
    };
    kcCalib2VertexFeatureSymbolInfo info;
    EXPECT_EQ(read(Defs::eUseDataMatrix, learn, info),
              same.isDecoded() ? Outcome::eParseError : Outcome::eDecodeError);
    // The second, unchanged result ends the search, so the reader is asked exactly twice.
    EXPECT_EQ(calls, 2);
  }
}

TEST(DataMatrixReader, EachAttemptHasItsOwnTimeLimit) {
  // An attempt that runs into the limit counts as finding nothing; the attempts before it
  // still count.
  auto slow = [](const kcPelBuffer_const<unsigned char>&, kcIdoSymbolResult&) {
    // Spins in kcAttention::check; the test relies on check throwing once the attempt's limit runs
    // out.
    for (;;) kcAttention::check();
  };
  // Row k scripts nothing, one undecodable symbol or one unparsable symbol before the slow
  // attempt, and expects the outcome at the same index.
  std::vector<kcIdoSymbolResult> before[] = {{}, {undecodable(10)}, {decoded("hello", 10)}};
  const Outcome outcomes[] = {Outcome::eNotFound, Outcome::eDecodeError, Outcome::eParseError};
  for (int k = 0; k < 3; ++k) {
    Script s{before[k]};
    const kc_DataMatrixLearn scripted = s.learn();
    std::size_t calls = 0;
    // The first before[k].size() calls answer from the script; every later call is slow.
    const kc_DataMatrixLearn learn = [&](const kcPelBuffer_const<unsigned char>& img, kcIdoSymbolResult& r) {
      if (calls++ < before[k].size())
        scripted(img, r);
      else
        slow(img, r);
    };
    kcPelBuffer<unsigned char> work = kcsymdraw::blankImage(100, 40);
    kcCalib2VertexFeatureSymbolInfo info;
    try {
      // At 0.02 s per attempt, the slow attempt is cut off and counts as finding nothing, so the
      // error comes from the earlier attempts.
      kf_ReadDataMatrixSymbol(Defs::eUseDataMatrix, 0.02, work, info, kf_ParseDataMatrixPayload, learn);
      ADD_FAILURE() << "read a symbol";
    } catch (const Defs::Errors& e) {
      // Any Errors subclass other than the two named here is counted as a parse error.
      const Outcome got = dynamic_cast<const Defs::DataMatrixNotFound*>(&e)      ? Outcome::eNotFound
                          : dynamic_cast<const Defs::DataMatrixDecodeError*>(&e) ? Outcome::eDecodeError
                                                                                 : Outcome::eParseError;
      EXPECT_EQ(got, outcomes[k]) << k;
    }
  }
  // A limit the setter would refuse (a record loaded from an archive) is a BadParam.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    kcPelBuffer<unsigned char> work = kcsymdraw::blankImage(100, 40);
    kcCalib2VertexFeatureSymbolInfo info;
    EXPECT_THROW(kf_ReadDataMatrixSymbol(Defs::eUseDataMatrix, bad, work, info, kf_ParseDataMatrixPayload),
                 Defs::BadParam);
  }
  // An abort request is not a time limit: it leaves the read.
  kcAttention token;
  // token becomes the one kcAttention::check consults here. With the abort already requested,
  // check throws Aborted, and the read passes it on instead of counting an empty attempt.
  kcAttention::Scope scope(token);
  token.requestAbort();
  kcCalib2VertexFeatureSymbolInfo info;
  kcPelBuffer<unsigned char> work = kcsymdraw::blankImage(100, 40);
  EXPECT_THROW(
      kf_ReadDataMatrixSymbol(Defs::eUseDataMatrix, 1.0, work, info, kf_ParseDataMatrixPayload, slow),
      kcAttention::Aborted);
}

TEST(DataMatrixBlanking, SetsTheEnclosingPelsInsideTheWindowOnly) {
  // Each case blanks one shape in a 64 x 48 image and gives the pel rectangle (x, y, width,
  // height) expected to turn 0.
  struct Case {
    const char* why;
    kcAffineRectangle shape;
    kcPelRect window;  // of the image
    kcXform<2> clientFromImage;
    kcPelRect expected;  // pels set to 0 (image coordinates)
  };
  const kcXform<2> identity;
  const kcXform<2> scaled(kcMatrix<2>(0.5, 0, 0, 0.5), kcVector<2>(100, 0));  // client = image / 2 + (100, 0)
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // "fractional corners": x 10.2 to 19.2 and y 5.5 to 14.5 touch pels 10 to 19 and 5 to 14, giving
  // 10 by 10 from (10, 5). "client coordinates": client x 105 to 110 maps to image (105 − 100) × 2
  // = 10 to 20. "clipped": −5 to 15, cut to a window starting at (4, 6), leaves x 4 to 14 and y 6
  // to 14, giving 11 by 9.
  const Case cases[] = {
      {"fractional corners", rectAt(10.2, 5.5, 9.0), {0, 0, 64, 48}, identity, {10, 5, 10, 10}},
      {"turned by 30 degrees",
       kcAffineRectangle({32, 24}, 10, 10, kcDegree(30), kcDegree(0)),
       {0, 0, 64, 48},
       identity,
       {25, 17, 14, 14}},
      {"client coordinates", rectAt(105, 5, 5), {0, 0, 64, 48}, scaled, {10, 10, 10, 10}},
      {"clipped by the window", rectAt(-5, -5, 20), {4, 6, 40, 30}, identity, {4, 6, 11, 9}},
      {"outside the window", rectAt(100, 100, 5), {0, 0, 64, 48}, identity, {}},
      {"no area", kcAffineRectangle(kcXform<2>(kcMatrix<2>::zero(), {20, 20})), {0, 0, 64, 48}, identity, {}},
      {"not finite",
       kcAffineRectangle(kcXform<2>(kcMatrix<2>(nan, 0, 0, 1), {20, 20})),
       {0, 0, 64, 48},
       identity,
       {}},
      {"huge", rectAt(-1e300, -1e300, 1e301), {3, 3, 10, 10}, identity, {3, 3, 10, 10}},
  };
  // In the 30 degree case, the 10 × 10 square about (32, 24) reaches 5 (cos 30° + sin 30°) ≈ 6.83
  // from its centre, so it covers pels 25 to 38 and 17 to 30.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    kcPelBuffer<unsigned char> img = kcsymdraw::blankImage(64, 48);
    img.clientFromImageXform(c.clientFromImage);
    img.window(c.window);
    kf_BlankShapeBounds(img, c.shape, 0);
    // Blanking must leave the window as it was set.
    EXPECT_EQ(img.window(), c.window);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x)
        ASSERT_EQ(img.pel(x, y), c.expected.contains(x, y) ? 0 : 225) << x << "," << y;
  }
}

TEST(DataMatrixReader, TheToolkitReaderSkipsUnusableSymbols) {
  // A symbol whose data modules are damaged past correction is found but not decoded; one
  // with a foreign payload decodes but does not parse; the third one is read. Each of the
  // first two alone gives its own error.
  auto damaged = [] {
    kcDataMatrixModules m = kfDataMatrixEncode("9,9");
    std::mt19937 rng(5);
    // Only rows and columns 1 to size − 2 are flipped, each module with even chance, so the outer
    // ring stays as encoded. Seed 5 gives the same damage on every run.
    for (int r = 1; r + 1 < m.height(); ++r)
      for (int c = 1; c + 1 < m.width(); ++c)
        if (rng() % 2) m.dark(c, r, !m.dark(c, r));
    return m;
  };
  // Draws m centred at (x, 60) with 5 px modules, turned by turn degrees.
  auto draw = [](kcPelBuffer<unsigned char>& img, const kcDataMatrixModules& m, double x, double turn) {
    kcsymdraw::Placement p;
    p.centre = {x, 60};
    p.pitch = 5;
    p.rotationDeg = turn;
    kcsymdraw::drawSymbol(img, m, p);
  };
  kcPelBuffer<unsigned char> all = kcsymdraw::blankImage(360, 120);
  draw(all, damaged(), 60, 10);
  draw(all, kfDataMatrixEncode("hello"), 180, -20);
  draw(all, kfDataMatrixEncode("-3,12"), 300, 95);
  kcCalib2VertexFeatureSymbolInfo info;
  // An empty learn function, so the drawn pels themselves are read. The two rejected symbols are
  // blanked in read's copy, which lets the third be reached.
  ASSERT_EQ(read(Defs::eUseDataMatrix, {}, info, &all), Outcome::eRead);
  EXPECT_EQ(info.dataMatrixResult().decodedString(), "-3,12");
  EXPECT_EQ(info.parseResult().positionGrid2D(), kcVector<2>(-3, 12));
  // Confirms that the symbol read is the one drawn at (300, 60).
  EXPECT_LT((info.dataMatrixResult().resultGrid().center() - kcVector<2>(300, 60)).length(), 1.0);

  kcPelBuffer<unsigned char> bad = kcsymdraw::blankImage(360, 120);
  draw(bad, damaged(), 60, 10);
  EXPECT_EQ(read(Defs::eUseDataMatrix, {}, info, &bad), Outcome::eDecodeError);
  // read works on a copy, so bad still holds the damaged symbol and now also gains "hello".
  draw(bad, kfDataMatrixEncode("hello"), 180, -20);
  EXPECT_EQ(read(Defs::eUseDataMatrix, {}, info, &bad), Outcome::eParseError);
  kcPelBuffer<unsigned char> none = kcsymdraw::blankImage(360, 120);
  EXPECT_EQ(read(Defs::eUseDataMatrix, {}, info, &none), Outcome::eNotFound);
}
