// The DataMatrix reader on symbols drawn with exact corner truth: module sizes, rotations,
// positions up to the image's corners, mirror, perspective, blur and noise; repeated reads
// of blanked images; undecodable symbols; images without symbols; time limits; client
// coordinates; and the payload's bytes through encoder and reader.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>

#include "render/symbol_draw.h"
#include "toolkit/std/timeout.h"
#include "toolkit/sym/datamatrix.h"

using namespace kcsymdraw;

namespace {

kcIdoSymbolResult read(const kcPelBuffer_const<std::uint8_t>& img,
                       unsigned long flags = kcIdoSymbolDefs::eLearnAll) {
  kcIdoSymbolDataMatrixTool tool(kcIdoSymbolDefs::eModeThorough);
  tool.learnFlags(flags);
  kcIdoSymbolFinderParams params;
  params.allowNonConformantModules(true);
  params.isPerspectiveEnabled(true);
  kcIdoSymbolResult r;
  tool.learn(img, params, r);
  return r;
}

// Largest distance of the result's three corners from the truth, in modules.
double cornerError(const kcIdoSymbolResult& r, const SymbolMap& m) {
  const kcAffineRectangle& g = r.resultGrid();
  return std::max({(g.cornerPo() - m.po()).length(), (g.cornerPx() - m.px()).length(),
                   (g.cornerPy() - m.py()).length()}) /
         m.pl.pitch;
}

std::string describe(const Placement& p) {
  std::ostringstream os;
  os << "pitch " << p.pitch << ", rotation " << p.rotationDeg << ", centre (" << p.centre.x() << ", "
     << p.centre.y() << ")" << (p.mirrored ? ", mirrored" : "") << ", tilt " << p.tilt;
  return os.str();
}

// Sets the pels under a result rectangle to 0, as a caller does to read the next symbol.
void blank(const kcPelBuffer<std::uint8_t>& img, const kcAffineRectangle& clientRect) {
  const kcRect box = clientRect.mapped(img.imageFromClientXform()).boundingBox();
  const int x0 = int(std::floor(box.x())), y0 = int(std::floor(box.y()));
  const int x1 = int(std::ceil(box.x() + box.width())), y1 = int(std::ceil(box.y() + box.height()));
  const kcPelRect r = kcPelRect(x0, y0, x1 - x0, y1 - y0).intersect(img.window());
  if (r.isNull()) return;
  kcPelBuffer<std::uint8_t> w = img;
  w.window(r);
  kfPelSet(w, std::uint8_t(0));
}

const char* const kPayloads[] = {"12,7", "12,7 V1 P2.5 MM", "-123,-456 V1 P2.5,3 MIL"};

}  // namespace

TEST(DataMatrixReader, ReadsEveryPitchRotationAndPlace) {
  // The symbol's outer corner nearest each image corner lies 1.5 modules from it (the
  // quiet zone), or the symbol sits in the middle.
  const double rotations[] = {0, 17, 45, 90, 133, 180, 222, 270, 315};
  int index = 0;
  for (double pitch : {3.0, 4.0, 5.0, 8.0})
    for (double rot : rotations)
      for (int place = 0; place < 5; ++place, ++index) {
        // Each case draws one of the three payloads in turn, by the running case index, so
        // neighbouring cases carry different texts.
        const char* text = kPayloads[index % 3];
        const kcDataMatrixModules m = kfDataMatrixEncode(text);
        kcPelBuffer<std::uint8_t> img = blankImage(420, 330);
        Placement pl;
        pl.pitch = pitch;
        pl.rotationDeg = rot;
        // halfX is half the side of the axis-aligned box around a square symbol of m.width()
        // modules turned by a: side s = width * pitch, half-box = s / 2 * (|cos a| + |sin a|). For
        // a symbol 10 modules wide at pitch 4 and 45 degrees, s = 40 and halfX = 20 * 1.414 ≈
        // 28.3.
        const double a = rot * M_PI / 180.0;
        const double halfX = 0.5 * m.width() * pitch * (std::fabs(std::cos(a)) + std::fabs(std::sin(a)));
        // Adding 1.5 modules to halfX puts the symbol's outermost point 1.5 modules from both
        // image borders at a corner placement.
        const double margin = 1.5 * pitch + halfX;
        // Entry 0 is near the middle of the 420 x 330 image; entries 1 to 4 hold the symbol the
        // margin away from each image corner, in the order top-left, top-right, bottom-left,
        // bottom-right (smaller y first).
        const kcVector<2> places[] = {{210.4, 165.3},
                                      {margin, margin},
                                      {420 - margin, margin},
                                      {margin, 330 - margin},
                                      {420 - margin, 330 - margin}};
        pl.centre = places[place];
        const SymbolMap map = drawSymbol(img, m, pl);
        SCOPED_TRACE("case " + std::to_string(index) + ": " + describe(pl) + ", '" + text + "'");
        const kcIdoSymbolResult r = read(img);
        ASSERT_TRUE(r.isFound());
        ASSERT_TRUE(r.isDecoded());
        EXPECT_EQ(r.decodedString(), text);
        // The limit is in modules, so it tightens with pitch in pels: at pitch 3 it allows 0.6
        // pels of corner error, at pitch 8 it allows 1.6.
        EXPECT_LT(cornerError(r, map), 0.2);
      }
}

TEST(DataMatrixReader, ReadsMirroredTiltedBlurredNoisyAndFaintSymbols) {
  struct Case {
    const char* what;
    Placement pl;
    double blurSigma, noiseSigma;
    std::uint8_t dark, light;
    double tolModules;
    const char* text = nullptr;  // one of kPayloads in turn when null
  } cases[] = {
      {"mirrored", {{150, 140}, 4, 30, true, 0}, 0, 0, 30, 225, 0.2},
      {"mirrored at 3 px", {{150, 140}, 3, 200, true, 0}, 0, 0, 30, 225, 0.2},
      {"perspective, sides 1.2 : 1", {{150, 140}, 5, 65, false, 0.2}, 0, 0, 30, 225, 0.25},
      {"perspective, mirrored", {{150, 140}, 4, 290, true, -0.15}, 0, 0, 30, 225, 0.25},
      {"blur sigma 1 at 3 px", {{150, 140}, 3, 21, false, 0}, 1.0, 0, 30, 225, 0.4},
      {"blur sigma 1.5 at 4 px", {{150, 140}, 4, 111, false, 0}, 1.5, 0, 30, 225, 0.5},
      {"noise sigma 15", {{150, 140}, 4, 160, false, 0}, 0, 15, 30, 225, 0.3},
      {"blur and noise", {{150, 140}, 5, 250, false, 0.1}, 1.0, 8, 30, 225, 0.4},
      {"faint print", {{150, 140}, 4, 35, false, 0}, 0.7, 3, 110, 170, 0.3},
      {"light modules on a dark ground", {{150, 140}, 4, 200, false, 0}, 0.6, 3, 225, 30, 0.2},
      {"rectangular, 26 x 12", {{150, 140}, 4, 120, false, 0}, 0.5, 3, 30, 225, 0.2, "-50,7 V1 P2.5,3 MIL"},
      {"rectangular, mirrored",
       {{150, 140}, 3, 300, true, 0.1},
       0.5,
       3,
       30,
       225,
       0.25,
       "-50,7 V1 P2.5,3 MIL"},
  };
  // k picks the payload when a case names none, and seeds the noise as 17 + k after the increment,
  // so the first case uses seed 18 and every case gets its own repeatable noise.
  int k = 0;
  for (const Case& c : cases) {
    const char* text = c.text ? c.text : kPayloads[k % 3];
    ++k;
    SCOPED_TRACE(std::string(c.what) + ": " + describe(c.pl) + ", '" + text + "'");
    // The ground is filled with c.light, so in the light-on-dark case (light = 30) the ground
    // itself is dark.
    kcPelBuffer<std::uint8_t> img = blankImage(300, 280, c.light);
    const SymbolMap map = drawSymbol(img, kfDataMatrixEncode(text), c.pl, c.dark, c.light);
    // Blur comes before noise, so the added noise is not smoothed away.
    blur(img, c.blurSigma);
    std::mt19937 rng(17 + k);
    addNoise(img, c.noiseSigma, rng);
    const kcIdoSymbolResult r = read(img);
    ASSERT_TRUE(r.isDecoded());
    EXPECT_EQ(r.decodedString(), text);
    EXPECT_LT(cornerError(r, map), c.tolModules);
  }
}

TEST(DataMatrixReader, SymbolsTouchingTheImageCorners) {
  // No quiet zone on two sides: the symbol's outer edges lie on the image's borders.
  const kcDataMatrixModules m = kfDataMatrixEncode("12,7 V1 P2.5 MM");
  // half is half the side of the square symbol; at rotations that are multiples of 90 degrees the
  // bounding box is the symbol itself, so a centre half a side from two borders puts its outer
  // edges on those borders.
  const double pitch = 4, half = 0.5 * m.width() * pitch;
  for (double rot : {0.0, 90.0, 180.0, 270.0})
    for (int corner = 0; corner < 4; ++corner) {
      kcPelBuffer<std::uint8_t> img = blankImage(300, 240);
      Placement pl;
      pl.pitch = pitch;
      pl.rotationDeg = rot;
      // corner % 2 selects the right-hand border, corner / 2 the border of larger y: corner 0 sits
      // at small x and small y, corner 3 at large x and large y.
      pl.centre = {corner % 2 ? 300 - half : half, corner / 2 ? 240 - half : half};
      const SymbolMap map = drawSymbol(img, m, pl);
      SCOPED_TRACE(describe(pl));
      const kcIdoSymbolResult r = read(img);
      ASSERT_TRUE(r.isDecoded());
      EXPECT_LT(cornerError(r, map), 0.3);
    }
}

TEST(DataMatrixReader, BlankedSymbolsAreNotFoundAgain) {
  // Three symbols; each read blanks what it returned, so the next read finds the next one,
  // and the fourth finds nothing. The blanked blocks are solid dark squares, which must
  // not pass for symbols.
  kcPelBuffer<std::uint8_t> img = blankImage(500, 300);
  const char* texts[] = {"1,2", "30,-4 V1 P10 IN", "7,7"};
  for (int i = 0; i < 3; ++i) {
    Placement pl;
    // Centres at x = 90, 250 and 410 with pitches 4, 5 and 6 and rotations 0, 40 and 80 degrees
    // keep the three symbols apart in the 500-pel-wide image.
    pl.centre = {90.0 + 160 * i, 150.0 + 20 * i};
    pl.pitch = 4 + i;
    pl.rotationDeg = 40.0 * i;
    drawSymbol(img, kfDataMatrixEncode(texts[i]), pl);
  }
  std::vector<std::string> seen;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const kcIdoSymbolResult r = read(img);
    // After three blankings nothing symbol-like should remain, so the fourth read must find
    // nothing.
    if (attempt == 3) {
      EXPECT_FALSE(r.isFound());
      break;
    }
    ASSERT_TRUE(r.isDecoded()) << "attempt " << attempt;
    seen.push_back(r.decodedString());
    // Blanking the returned rectangle stops the next read from finding the same symbol; its texts
    // are sorted afterwards because the order in which symbols are found is not fixed.
    blank(img, r.resultGrid());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1,2", "30,-4 V1 P10 IN", "7,7"}));
}

TEST(DataMatrixReader, LocatedButUndecodedSymbols) {
  // The data scrambled beyond repair, finder and timing intact: found, not decoded, and
  // located where it is. The same when decoding or mirrored symbols are not asked for.
  kcDataMatrixModules m = kfDataMatrixEncode("12,7 V1 P2.5 MM");
  kcDataMatrixModules scrambled = m;
  std::mt19937 rng(4);
  // Only rows and columns 1 to size - 2 are randomised, each module dark with probability one
  // half; the outer ring of modules is kept as encoded.
  for (int r = 1; r < m.height() - 1; ++r)
    for (int c = 1; c < m.width() - 1; ++c) scrambled.dark(c, r, rng() & 1);
  Placement pl;
  pl.centre = {140, 120};
  pl.pitch = 5;
  pl.rotationDeg = 20;
  struct Case {
    const char* what;
    const kcDataMatrixModules* modules;
    bool mirrored;
    unsigned long flags;
  } cases[] = {
      {"scrambled data", &scrambled, false, kcIdoSymbolDefs::eLearnAll},
      {"decoding not asked for", &m, false, kcIdoSymbolDefs::eLearnAll & ~kcIdoSymbolDefs::eLearnDecode},
      {"mirrored symbol, mirror not asked for", &m, true,
       kcIdoSymbolDefs::eLearnAll & ~kcIdoSymbolDefs::eLearnMirrored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kcPelBuffer<std::uint8_t> img = blankImage(280, 240);
    pl.mirrored = c.mirrored;
    const SymbolMap map = drawSymbol(img, *c.modules, pl);
    const kcIdoSymbolResult r = read(img, c.flags);
    EXPECT_TRUE(r.isFound());
    EXPECT_FALSE(r.isDecoded());
    EXPECT_TRUE(r.decodedString().empty());
    // map gives the image position of module coordinates (8, 8); being within one pitch of it
    // shows the located grid lies on the drawn symbol even without a decode.
    EXPECT_LT((r.resultGrid().center() - map({8, 8})).length(), pl.pitch);
  }
}

TEST(DataMatrixReader, ImagesWithoutSymbolsGiveNothing) {
  struct Case {
    const char* what;
    kcPelBuffer<std::uint8_t> img;
  };
  std::vector<Case> cases;
  for (int side : {1, 2, 3, 11, 12, 40}) cases.push_back({"constant", blankImage(side, side, 0)});
  cases.push_back({"1 x 500", blankImage(1, 500, 90)});
  cases.push_back({"uniform noise", noiseImage(400, 300, 1)});
  kcPelBuffer<std::uint8_t> gauss = blankImage(400, 300, 128);
  std::mt19937 rng(2);
  addNoise(gauss, 25, rng);
  blur(gauss, 1.0);
  cases.push_back({"blurred gaussian noise", gauss});
  // A checkerboard, turned, with solid tiles that touch at their corners.
  kcPelBuffer<std::uint8_t> board = blankImage(400, 400);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 400; ++x) {
      // (0.94, 0.34) has length about 1 (0.8836 + 0.1156 = 0.9992), so u and v are coordinates
      // turned about 20 degrees in units of 37 pels. Negative floors give a remainder of -1, which
      // still counts as odd.
      const double u = (x * 0.94 + y * 0.34) / 37.0, v = (-x * 0.34 + y * 0.94) / 37.0;
      if ((int(std::floor(u)) + int(std::floor(v))) % 2) board.pel(x, y, 30);
    }
  cases.push_back({"checkerboard", board});
  kcPelBuffer<std::uint8_t> block = blankImage(200, 200);
  kcPelBuffer<std::uint8_t> inner = block;
  inner.window(50, 60, 80, 70);
  kfPelSet(inner, std::uint8_t(0));
  cases.push_back({"a blanked block", block});
  kcPelBuffer<std::uint8_t> tiny = noiseImage(50, 50, 3);
  // Only the 2 x 2 window of the noise image is read.
  tiny.window(10, 10, 2, 2);
  cases.push_back({"2 x 2 window", tiny});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.img.width()) + " x " +
                 std::to_string(c.img.height()));
    kcIdoSymbolResult r;
    // r starts as found, decoded and holding text; the checks below pass only if the result
    // assigned from read has all three cleared.
    r.set(true, true, "stale", kcAffineRectangle());
    ASSERT_NO_THROW(r = read(c.img));
    EXPECT_FALSE(r.isFound());
    EXPECT_FALSE(r.isDecoded());
    EXPECT_TRUE(r.decodedString().empty());
  }
  // Mode 2 is accepted here; ModesAndFlagsAreChecked shows that modes 0 and 3 throw.
  kcIdoSymbolDataMatrixTool tool(2);
  kcIdoSymbolResult r;
  // A default-constructed buffer has no bound window, so learn throws before any search.
  EXPECT_THROW(tool.learn(kcPelBuffer<std::uint8_t>(), kcIdoSymbolFinderParams(), r), kcPel::UnboundWindow);
}

TEST(DataMatrixReader, TimeLimitAndAbortInterruptALongSearch) {
  // 5 MP of noise: the search takes far longer than a millisecond, so the deadline
  // passes inside learn and comes out of it.
  const kcPelBuffer<std::uint8_t> img = noiseImage(2592, 1944, 8);
  kcIdoSymbolDataMatrixTool tool(2);
  kcIdoSymbolResult r;
  {
    // The braces end the deadline's scope before the abort token is installed and before the
    // unlimited search at the end.
    kcTimeout limit(0.001);
    EXPECT_THROW(tool.learn(img, kcIdoSymbolFinderParams(), r), kcTimeout::Expired);
  }
  kcAttention token;
  kcAttention::Scope scope(token);
  // The abort is requested before learn starts, so learn must see it while it runs; clear() then
  // resets the token so the next call can run to the end.
  token.requestAbort();
  EXPECT_THROW(tool.learn(img, kcIdoSymbolFinderParams(), r), kcAttention::Aborted);
  token.clear();
  // Without a deadline the same image is searched to the end.
  EXPECT_NO_THROW(tool.learn(img, kcIdoSymbolFinderParams(), r));
  // A search of noise that runs to the end finds no symbol.
  EXPECT_FALSE(r.isFound());
}

TEST(DataMatrixReader, ResultIsInClientCoordinatesOfTheWindow) {
  kcPelBuffer<std::uint8_t> img = blankImage(400, 300);
  Placement pl;
  pl.centre = {250, 170};
  pl.pitch = 5;
  pl.rotationDeg = 75;
  const SymbolMap map = drawSymbol(img, kfDataMatrixEncode("3,4"), pl);
  // Image coordinates shifted by (1000, 2000), a window around the symbol, and a client
  // transform of 0.1 mm per pel turned by 90 degrees.
  img.offset(1000, 2000);
  // The window covers x 1150 to 1349 and y 2080 to 2259, which holds the symbol's centre at (1250,
  // 2170).
  img.window(1150, 2080, 200, 180);
  const kcXform<2> client(kcMatrix<2>(0, -0.1, 0.1, 0), {5, 7});
  img.clientFromImageXform(client);
  const kcIdoSymbolResult r = read(img);
  ASSERT_TRUE(r.isDecoded());
  const kcVector<2> off(1000, 2000);
  const kcAffineRectangle& g = r.resultGrid();
  // With 0.1 client units per pel, a tolerance of 0.02 is 0.2 pels in the image.
  EXPECT_LT((g.cornerPo() - client.mapPoint(map.po() + off)).length(), 0.02);
  EXPECT_LT((g.cornerPx() - client.mapPoint(map.px() + off)).length(), 0.02);
  EXPECT_LT((g.cornerPy() - client.mapPoint(map.py() + off)).length(), 0.02);
}

TEST(DataMatrixCodec, PayloadBytesSurviveEncodingAndReading) {
  std::string hostile = "12,7";
  // The NUL is appended separately because it would end a string literal; std::string keeps it as
  // a byte of the payload.
  hostile += '\0';
  hostile += "\x01\x1f\x7f\x80\xff\n\r 99999999999999999999,1";
  std::string longText(400, 'x');
  for (std::size_t i = 0; i < longText.size(); ++i) longText[i] = char('0' + i % 10);
  for (const std::string& text : {hostile, longText}) {
    const kcDataMatrixModules m = kfDataMatrixEncode(text);
    // The image allows 4 pels per module plus 60 pels, 30 on each side around an unturned symbol.
    kcPelBuffer<std::uint8_t> img = blankImage(m.width() * 4 + 60, m.height() * 4 + 60);
    Placement pl;
    pl.centre = {img.width() / 2.0, img.height() / 2.0};
    pl.pitch = 4;
    pl.rotationDeg = 10;
    drawSymbol(img, m, pl);
    const kcIdoSymbolResult r = read(img);
    ASSERT_TRUE(r.isDecoded()) << m.width() << " x " << m.height() << " modules";
    EXPECT_EQ(r.decodedString(), text);
  }
  // A payload of 4000 bytes is too large to encode and must throw rather than produce modules.
  EXPECT_THROW(kfDataMatrixEncode(std::string(4000, 'a')), kcBadArgument);

  // Module matrices that are no symbol never decode and never throw.
  std::mt19937 rng(6);
  // Sizes include 0 and 300 and both odd and even sides; every matrix gets random modules and must
  // report ok as false.
  for (int size : {0, 9, 10, 16, 17, 144, 300}) {
    kcDataMatrixModules junk(size, size);
    for (int r = 0; r < size; ++r)
      for (int c = 0; c < size; ++c) junk.dark(c, r, rng() & 1);
    EXPECT_FALSE(kf_DmDecodeModules(junk).ok) << size;
  }
}

TEST(DataMatrixTool, ModesAndFlagsAreChecked) {
  EXPECT_THROW(kcIdoSymbolDataMatrixTool(0), kcBadArgument);
  EXPECT_THROW(kcIdoSymbolDataMatrixTool(3), kcBadArgument);
  kcIdoSymbolDataMatrixTool tool(kcIdoSymbolDefs::eModeThorough);
  // The default flags 31 are the five lowest bits; 32, the next bit, is rejected.
  EXPECT_EQ(tool.learnFlags(), 31u);
  EXPECT_THROW(tool.learnFlags(32), kcBadArgument);
  // eLearnDecode on its own is rejected, while eLearnSquare on its own is accepted and reads back
  // as 1.
  EXPECT_THROW(tool.learnFlags(kcIdoSymbolDefs::eLearnDecode), kcBadArgument);
  tool.learnFlags(kcIdoSymbolDefs::eLearnSquare);
  EXPECT_EQ(tool.learnFlags(), 1u);
  kcIdoSymbolFinderParams p;
  // Both finder options are off by default; read() switches both on for its searches.
  EXPECT_FALSE(p.allowNonConformantModules());
  EXPECT_FALSE(p.isPerspectiveEnabled());
}
