/*
 * Tests the diagnostic exporter and the grey image reader and writer. Each test works in its own
 * temporary folder from TempDir. The export tests build a kcDiagObject of records that hold
 * images, sketches and text at nested levels, run kfDiagExport, and then inspect the PNG, SVG and
 * TXT files and the index.html it writes. The ImageIO tests produce files with kfWritePng,
 * kfWritePgm, the stb writers or hand-built bytes, then read them back with kfReadImageGrey. They
 * check pels, colour-to-grey conversion, scaling of wide samples, and the kcBadArgument messages
 * for broken, oversized or non-regular files.
 */
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "toolkit/diag/diag.h"
#include "toolkit/diag/export/export.h"
#include "toolkit/diag/export/imageio.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  // The folder name joins the process id with the suite and test names, so tests running at the
  // same time in different processes never share a folder. The remove_all call first clears
  // anything an earlier run left under the same name.
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("kcdiag_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // A failed ASSERT leaves the test body early, but the destructor still runs, so the folder and
  // its contents are removed on failure too.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Reads the whole file as raw bytes, with no newline translation, so PNG and SVG contents can be
// searched or cut up byte for byte.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes exactly bytes.size() bytes, so embedded NUL bytes such as those in the wide PGM sample
// reach the file.
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each pel is (x*37 + y*11) & 0xFF. For example, (2,1) gives 74 + 11 = 85. Neighbouring pels
// differ, so a shifted, transposed or flipped read shows up as a mismatch.
kcPelBuffer<unsigned char> pattern(int w, int h) {
  kcPelBuffer<unsigned char> img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.pel(x, y, static_cast<unsigned char>((x * 37 + y * 11) & 0xFF));
  return img;
}

// Compares pel by pel through rowPointer rather than raw memory, so a windowed buffer with padded
// rows can be compared against a tightly packed one. The ASSERTs stop at the first difference and
// report its coordinates.
void expectSamePels(const kcPelBuffer_const<unsigned char>& a, const kcPelBuffer_const<unsigned char>& b) {
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      ASSERT_EQ(a.rowPointer(y)[x], b.rowPointer(y)[x]) << "at " << x << "," << y;
}

}  // namespace

// Each record's files are named by a stem made from its 1-based index and its annotation. A record
// with an image and a sketch gives a PNG and an SVG, a graphics-only record gives only an SVG, and
// a text record gives a TXT.
TEST(DiagExport, WritesEveryRecordAndAnIndexInOrderAndNesting) {
  TempDir dir;
  kcDiagObject diag;
  kcPelBuffer<unsigned char> img = pattern(20, 10);
  kf_AddImage(&diag, img, "Input Image", false);
  {
    // Records appended while this guard is alive get level 1; leaving the block returns the level
    // to 0.
    kcDiagIncrementLevel level(&diag);
    kcDiagRecord& rec = diag.newDiagRecord();
    // The annotation holds XML-special characters. The stem must drop them, as in
    // 0002_Dots_quoted, while index.html must show them escaped.
    rec.recordAnnotation("Dots <&> \"quoted\"");
    rec.image(img, false);
    kcUITablet tablet;
    tablet.draw(kcCircle({5, 5}, 2), kcGraphicProps(kcColor::blueColor, 1, ePenSolid, false), 0);
    rec.sketch(tablet.sketch(), eDiagImageCoords, "marker");
    {
      kcDiagIncrementLevel deeper(&diag);
      kcGraphicList list;
      list.append(kcGraphicText("a<b", {3, 3}, kcColor::redColor, kcColor::passColor, kcUIFormat(0), {2, 2}),
                  true);
      kf_AddGraphics(&diag, list, "Plate coordinates", eDiagClientCoords);
    }
    // A name that climbs out with "../" must neither escape the export folder nor create a sibling
    // folder; the check on "evil" beside the temporary folder covers this.
    kf_AddText(&diag, "x = 1\ny < 2\n", "../evil/params");
  }
  kf_AddImage(&diag, img, "Last", true);

  kfDiagExport(diag, dir.path().string());

  const std::vector<std::string> expectedFiles = {"0001_Input_Image.png",
                                                  "0002_Dots_quoted.png",
                                                  "0002_Dots_quoted.svg",
                                                  "0003_Plate_coordinates.svg",
                                                  "0004_evil_params.txt",
                                                  "0005_Last.png",
                                                  "index.html"};
  // directory_iterator gives no defined order, so the names are sorted before comparing them with
  // the sorted expected list.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, expectedFiles);
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil"));

  expectSamePels(kfReadImageGrey(dir.file("0001_Input_Image.png")), img);
  EXPECT_EQ(slurp(dir.path() / "0004_evil_params.txt"), "x = 1\ny < 2\n");

  // The record's own sketch is drawn over its PNG; a graphics-only record over the image
  // of the record before it.
  const std::string svg2 = slurp(dir.path() / "0002_Dots_quoted.svg");
  // The SVG refers to its background PNG by file name alone, so the links stay valid when the
  // export folder is moved as a whole.
  EXPECT_NE(svg2.find("href=\"0002_Dots_quoted.png\""), std::string::npos);
  EXPECT_NE(svg2.find("<circle cx=\"5\" cy=\"5\" r=\"2\" stroke=\"#0000ff\""), std::string::npos) << svg2;
  EXPECT_NE(svg2.find("<title>marker</title>"), std::string::npos);
  const std::string svg3 = slurp(dir.path() / "0003_Plate_coordinates.svg");
  // Record 3 has no image of its own, so its SVG takes record 2's PNG as the background.
  EXPECT_NE(svg3.find("href=\"0002_Dots_quoted.png\""), std::string::npos);
  EXPECT_NE(svg3.find(">a&lt;b</tspan>"), std::string::npos) << svg3;
  EXPECT_NE(svg3.find("fill=\"#ff0000\""), std::string::npos);

  // index.html names every record, escaped, in order; three lists for levels 0, 1 and 2.
  const std::string html = slurp(dir.path() / "index.html");
  // Each search starts where the previous name was found, so success proves the five names appear
  // in record order and not merely somewhere in the page.
  std::size_t at = 0;
  for (const char* name : {"Input Image", "Dots &lt;&amp;&gt; &quot;quoted&quot;", "Plate coordinates",
                           "../evil/params", "Last"}) {
    std::size_t found = html.find(std::string("<span class=\"name\">") + name + "</span>", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  // The raw, unescaped annotation must not appear anywhere, or the page would contain stray
  // markup.
  EXPECT_EQ(html.find("Dots <&>"), std::string::npos);
  auto count = [&](const std::string& s) {
    std::size_t n = 0;
    for (std::size_t p = html.find(s); p != std::string::npos; p = html.find(s, p + 1)) ++n;
    return n;
  };
  // There is one list per level in use (0, 1 and 2). Balanced open and close counts show the
  // nesting is well formed.
  EXPECT_EQ(count("<ul"), 3u);
  EXPECT_EQ(count("</ul>"), 3u);
  EXPECT_EQ(count("<li"), count("</li>"));
  // "Plate coordinates" sits in a list opened after "Dots" and closed before "params".
  const std::size_t dots = html.find("Dots &lt;"), plate = html.find("Plate coordinates</span>"),
                    params = html.find("../evil/params");
  // The first list opened after the "Dots" entry is the level-2 list; it must begin before "Plate
  // coordinates" and end before the level-1 "params" entry.
  const std::size_t inner = html.find("<ul", dots);
  EXPECT_LT(inner, plate);
  EXPECT_LT(html.find("</ul>", plate), params);
}

// Shapes land on the PNG's pixels: image coordinates are shifted by the window offset,
// client coordinates first go through the inverse client transform.
TEST(DiagExport, SketchCoordinatesMapToThePngPixels) {
  TempDir dir;
  kcPelBuffer<unsigned char> img = pattern(16, 16);
  // With this offset, image coordinates (10,20) fall on the PNG's pixel (0,0).
  img.offset(10, 20);
  // The inverse maps client to image as (c - 1) / 2. So client (21,41) becomes image (10,20),
  // which becomes pixel (0,0), and client (26,41) becomes image (12.5,20), which becomes pixel
  // (2.5,0).
  img.clientFromImageXform(kcXform<2>(kcMatrix<2>(2, 0, 0, 2), {1, 1}));  // client = 2 * image + 1
  kcDiagObject diag;
  kcDiagRecord& rec = diag.newDiagRecord();
  rec.recordAnnotation("r");
  rec.image(img, false);
  kcGraphicList inImage, inClient;
  // Image coordinates only lose the offset: (10,20)-(12.5,20) becomes (0,0)-(2.5,0), the same
  // segment that the client list reaches through the inverse transform.
  inImage.append(kcGraphicSimple<kcLineSeg>(kcLineSeg({10, 20}, {12.5, 20})), true);
  inClient.append(kcGraphicSimple<kcLineSeg>(kcLineSeg({21, 41}, {26, 41})), true);
  // An item appended with visible=false must produce no element at all, which the count of two
  // lines below relies on.
  inClient.append(kcGraphicSimple<kcLineSeg>(kcLineSeg({0, 0}, {1, 1})), false);  // hidden
  // The bounding box of no points at all: skipped, never written as "inf" or "nan".
  const double inf = std::numeric_limits<double>::infinity();
  inClient.append(kcGraphicWithFill<kcRect, kcGenRect>(kcRect(inf, inf, -inf - inf, -inf - inf)), true);
  rec.sketch(inImage, eDiagImageCoords, "image");
  rec.sketch(inClient, eDiagClientCoords, "client");
  kfDiagExport(diag, dir.path().string());
  const std::string svg = slurp(dir.path() / "0001_r.svg");
  // The SVG canvas matches the 16x16 PNG, starting at 0 and not at the window offset.
  EXPECT_NE(svg.find("width=\"16\" height=\"16\" viewBox=\"0 0 16 16\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("<line x1=\"0\" y1=\"0\" x2=\"2.5\" y2=\"0\""), std::string::npos) << svg;
  // Searching after the client group's title shows the client sketch produced its own mapped line,
  // rather than the image sketch's line matching twice.
  EXPECT_NE(svg.find("<line x1=\"0\" y1=\"0\" x2=\"2.5\" y2=\"0\"", svg.find("<title>client")),
            std::string::npos)
      << svg;
  std::size_t lines = 0;
  for (std::size_t p = svg.find("<line"); p != std::string::npos; p = svg.find("<line", p + 1)) ++lines;
  // One line per visible segment in the two sketches: the hidden segment adds none.
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(svg.find("inf"), std::string::npos);
  EXPECT_EQ(svg.find("nan"), std::string::npos);
}

TEST(DiagExport, FileStemsAreSafe) {
  struct Case {
    std::size_t index;
    const char* name;
    const char* stem;
  };
  // The index is 0-based and the stem number is index + 1, padded to four digits and growing wider
  // past 9999, as 12345 shows. Spaces, slashes and backslashes become underscores, runs of dots
  // shrink to one, leading "../" parts vanish, and a name left empty becomes "record".
  const Case cases[] = {
      {0, "Input Image", "0001_Input_Image"},
      {11, "../../etc/passwd", "0012_etc_passwd"},
      {2, "..", "0003_record"},
      {3, "a..b/c\\d", "0004_a.b_c_d"},
      {4, "", "0005_record"},
      {12344, "Neighbors at x = -2.5", "12345_Neighbors_at_x_-2.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(kfDiagFileStem(c.index, c.name), c.stem) << c.name;
  // A long name is cut, so the whole stem, number included, stays within 70 characters.
  EXPECT_LE(kfDiagFileStem(0, std::string(500, 'x')).size(), 70u);
  // The five XML-special characters become entities. A control byte becomes U+FFFD, encoded in
  // UTF-8 as EF BF BD.
  EXPECT_EQ(kfEscapeXml("<a href='x'>&\"\x01"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;\xEF\xBF\xBD");
  EXPECT_EQ(kfEscapeXml("caf\xC3\xA9 \xFF"), "caf\xC3\xA9 \xEF\xBF\xBD");  // UTF-8 kept, stray byte replaced
}

TEST(ImageIO, PngAndPgmRoundTripAWindowedImage) {
  TempDir dir;
  // The third argument gives rows wider than 40 pels, as the comment says, so writers must step by
  // the buffer's row stride and not by the width.
  kcPelBuffer<unsigned char> big(40, 30, 64);  // padded rows
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) big.pel(x, y, static_cast<unsigned char>(x * 5 + y * 3));
  kcPelBuffer<unsigned char> view = big;
  // Only the window is written. The readback must match the window's pels and size, not the whole
  // 40x30 buffer.
  view.window(3, 4, 17, 9);
  kfWritePng(dir.file("a.png"), view);
  kfWritePgm(dir.file("a.pgm"), view);
  for (const char* f : {"a.png", "a.pgm"}) {
    kcPelBuffer<unsigned char> back = kfReadImageGrey(dir.file(f));
    // Files carry no window offset, so a read image always starts at the origin.
    EXPECT_EQ(back.offsetX(), 0);
    expectSamePels(back, view);
  }
}

TEST(ImageIO, ReadsPlainAndSixteenBitPgmScaledToEightBits) {
  TempDir dir;
  // This plain-text PGM puts comments between header tokens and declares a maxval of 1000, so each
  // sample is rescaled to 0..255.
  spit(dir.path() / "plain.pgm", "P2\n# a comment\n3 2\n# another\n1000\n0 500 1000\n1 999 250\n");
  kcPelBuffer<unsigned char> p = kfReadImageGrey(dir.file("plain.pgm"));
  ASSERT_EQ(p.width(), 3);
  ASSERT_EQ(p.height(), 2);
  // Rounding v*255/1000 to the nearest value gives 500→127.5→128, 999→254.7→255, 250→63.75→64 and
  // 1→0.26→0.
  const int expected[] = {0, 128, 255, 0, 255, 64};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p.pel(i % 3, i / 3), expected[i]) << i;

  // A maxval above 255 means two big-endian bytes per sample. 0xFFFF gives 255, and 0x8000 = 32768
  // gives 32768*255/65535 ≈ 127.5, which rounds to 128. The explicit length 17 keeps the trailing
  // NUL byte in the string.
  spit(dir.path() / "wide.pgm", std::string("P5 2 1 65535\n\xff\xff\x80\x00", 17));
  kcPelBuffer<unsigned char> w = kfReadImageGrey(dir.file("wide.pgm"));
  EXPECT_EQ(w.pel(0, 0), 255);
  EXPECT_EQ(w.pel(1, 0), 128);
}

TEST(ImageIO, ColourFilesBecomeGrey) {
  TempDir dir;
  // Red, green, blue, white pels, written by the encoder's own writers.
  const unsigned char rgb[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  // The last argument is the row stride in bytes: 4 RGB pels × 3 = 12.
  ASSERT_TRUE(stbi_write_png(dir.file("c.png").c_str(), 4, 1, 3, rgb, 12));
  ASSERT_TRUE(stbi_write_bmp(dir.file("c.bmp").c_str(), 4, 1, 3, rgb));
  spit(dir.path() / "c.ppm",
       std::string("P6\n4 1\n255\n") + std::string(reinterpret_cast<const char*>(rgb), 12));
  // 255*0.30 = 76.5 and 255*0.11 = 28.05. The tolerance of 2 lets either slightly different luma
  // weights or rounding pass.
  const int expected[] = {76, 150, 29, 255};  // luma weights 0.30, 0.59, 0.11
  for (const char* f : {"c.png", "c.bmp", "c.ppm"}) {
    kcPelBuffer<unsigned char> g = kfReadImageGrey(dir.file(f));
    ASSERT_EQ(g.width(), 4) << f;
    for (int x = 0; x < 4; ++x) EXPECT_NEAR(g.pel(x, 0), expected[x], 2) << f << " " << x;
  }
  // JPEG is lossy: a flat grey stays close to its value.
  std::vector<unsigned char> flat(16 * 16, 90);
  // A single-channel JPEG at quality 95, read back near its flat value.
  ASSERT_TRUE(stbi_write_jpg(dir.file("g.jpg").c_str(), 16, 16, 1, flat.data(), 95));
  kcPelBuffer<unsigned char> j = kfReadImageGrey(dir.file("g.jpg"));
  ASSERT_EQ(j.width(), 16);
  EXPECT_NEAR(j.pel(8, 8), 90, 3);
}

TEST(ImageIO, UnreadableFilesAreTypedErrors) {
  TempDir dir;
  kcPelBuffer<unsigned char> img = pattern(8, 8);
  kfWritePng(dir.file("ok.png"), img);
  const std::string png = slurp(dir.path() / "ok.png");
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case fails a different check: an empty file, text, a PNG cut after 40 bytes, a PNG with
  // everything after the signature overwritten, PGM data shorter than the 4x4 it declares,
  // dimensions with no data, a missing size, a sample above maxval, zero width, and a BMP
  // signature followed by garbage.
  const Case cases[] = {
      {"empty.png", ""},
      {"text.png", "this is not an image\n"},
      {"truncated.png", png.substr(0, 40)},
      {"badcrc.png", png.substr(0, 8) + std::string(png.size() - 8, '\x7f')},
      {"short.pgm", "P5 4 4 255\nabc"},
      {"huge.pgm", "P5 100000 100000 255\n"},
      {"nodims.pgm", "P2\n# only a comment"},
      {"overmax.pgm", "P2 1 1 10 11"},
      {"zero.pgm", "P5 0 3 255\n"},
      {"bm.bmp", "BM garbage"},
  };
  for (const Case& c : cases) {
    spit(dir.path() / c.name, c.bytes);
    // Any exception other than kcBadArgument escapes this try, and gtest reports it as a failure
    // of the whole test.
    try {
      kfReadImageGrey(dir.file(c.name));
      ADD_FAILURE() << c.name << " was read";
    } catch (const kcBadArgument& e) {
      // Each message must name the file, so a caller reading many files can tell which one failed.
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(kfReadImageGrey(dir.file("missing.png")), kcBadArgument);
  EXPECT_THROW(kfReadImageGrey(dir.path().string()), kcBadArgument);  // a folder
  // Writing into a folder that does not exist is an error, not a silent no-op.
  EXPECT_THROW(kfWritePng(dir.file("none/x.png"), img), kcBadArgument);
  // An unbound buffer raises its own exception type, kcPel::UnboundWindow, rather than
  // kcBadArgument.
  EXPECT_THROW(kfWritePng(dir.file("u.png"), kcPelBuffer_const<unsigned char>()), kcPel::UnboundWindow);
  EXPECT_THROW(kfWritePng(dir.file("e.png"), kcPelBuffer<unsigned char>(0, 5)), kcBadArgument);
}

// A 24-bit BMP of a grey image with the rows stored bottom-up or top-down (negative height).
std::string greyBmp(const kcPelBuffer_const<unsigned char>& img, bool topDown) {
  // Each BMP row is padded to a multiple of 4 bytes: w = 7 gives 21 bytes, and (21 + 3) / 4 * 4 =
  // 24. The 54-byte header is the 14-byte file header plus the 40-byte info header.
  const int w = img.width(), h = img.height(), stride = (3 * w + 3) / 4 * 4;
  std::string b(54 + std::size_t(stride) * h, '\0');
  // Stores v little-endian, as BMP requires. Negative heights go through uint32_t, so their
  // two's-complement bytes are written.
  auto put32 = [&](std::size_t at, std::int32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>((std::uint32_t(v) >> (8 * k)) & 0xFF);
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, static_cast<std::int32_t>(b.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, topDown ? -h : h);
  // Every other header field, compression included, stays zero from the string's initial fill.
  b[26] = 1;   // planes
  b[28] = 24;  // bits per pel
  for (int y = 0; y < h; ++y) {
    // A bottom-up file stores image row y at file row h-1-y; a top-down file (negative height)
    // stores it at row y.
    const int fileRow = topDown ? y : h - 1 - y;
    // The three colour bytes are equal, so converting to grey must give back the original value.
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        b[54 + std::size_t(fileRow) * stride + 3 * x + c] = static_cast<char>(img.pel(x, y));
  }
  return b;
}

TEST(ImageIO, TopDownBmpReadsLikeBottomUp) {
  TempDir dir;
  // A width of 7 gives 21 bytes per row, padded to 24, so the reader must skip 3 padding bytes per
  // row in both orders.
  const kcPelBuffer<unsigned char> img = pattern(7, 5);  // odd width: padded rows
  spit(dir.path() / "up.bmp", greyBmp(img, false));
  spit(dir.path() / "down.bmp", greyBmp(img, true));
  expectSamePels(kfReadImageGrey(dir.file("up.bmp")), img);
  expectSamePels(kfReadImageGrey(dir.file("down.bmp")), img);
}

// Headers that declare more pels than the limit are refused from the header alone: the
// files hold no pel data at all, so a decoder that went further would fail otherwise.
TEST(ImageIO, OversizedDeclaredImagesAreRefusedBeforeDecoding) {
  TempDir dir;
  // PNG signature and an IHDR chunk of 40000 x 26000 grey pels (CRC not checked by the query).
  auto be32 = [](std::uint32_t v) {
    // PNG stores integers big-endian.
    return std::string{char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
  };
  // An IHDR chunk of length 13: width, height, bit depth 8, colour type 0 (grey), then zeroed
  // compression, filter and interlace fields and a zero CRC. 40000 × 26000 is 1.04e9 pels with no
  // pel data following.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(40000) +
                          be32(26000) + std::string("\x08\x00\x00\x00\x00", 5) + be32(0);
  std::string bmp = greyBmp(pattern(2, 2), true);
  for (int k = 0; k < 4; ++k) {
    bmp[18 + k] = static_cast<char>((20000u >> (8 * k)) & 0xFF);
    // The width becomes 20000, and the height's two's-complement bytes of -20000 mark the file as
    // top-down. The body still holds only the 2x2 pels.
    bmp[22 + k] = static_cast<char>((std::uint32_t(-20000) >> (8 * k)) & 0xFF);  // top-down 20000 x 20000
  }
  const std::pair<const char*, std::string> cases[] = {
      {"huge.png", png}, {"huge.bmp", bmp}, {"huge.pgm", "P5 40000 26000 255\n"}};
  for (const auto& [name, bytes] : cases) {
    spit(dir.path() / name, bytes);
    try {
      kfReadImageGrey(dir.file(name));
      ADD_FAILURE() << name << " was read";
    } catch (const kcBadArgument& e) {
      // The message must say "too large", telling the size refusal apart from a truncation error.
      EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << name << ": " << e.what();
    }
  }
}

TEST(ImageIO, NonRegularFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.file("pipe.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes to the pipe: a reader that opened it for blocking reads would hang here.
  for (const std::string& path : {fifo, std::string("/dev/null"), dir.path().string()}) {
    try {
      kfReadImageGrey(path);
      ADD_FAILURE() << path << " was read";
    } catch (const kcBadArgument& e) {
      EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }
  }
}
