#include "toolkit/sym/dmcodec.h"

// The decoder library's headers warn about the change of Result::text() to UTF-8 unless
// we opt in; we read the raw bytes anyway.
#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include <exception>

#include "toolkit/std/exception.h"

namespace {
// The image handed to the decoder: pixels per module and quiet zone in modules. The
// decoder's pure-symbol path measures the module size from the finder, so a few pixels per
// module are enough; the quiet zone lets it find the symbol's bounds.
constexpr int kPelsPerModule = 3;
constexpr int kQuietModules = 2;

// The data regions of each symbol size: rows and columns of the symbol, and the number of
// regions across and down. Each region is framed by its own finder bars and timing.
struct Layout {
  int rows, cols, regionsDown, regionsAcross;
};
constexpr Layout kLayouts[] = {
    {10, 10, 1, 1}, {12, 12, 1, 1}, {14, 14, 1, 1},   {16, 16, 1, 1},   {18, 18, 1, 1},   {20, 20, 1, 1},
    {22, 22, 1, 1}, {24, 24, 1, 1}, {26, 26, 1, 1},   {32, 32, 2, 2},   {36, 36, 2, 2},   {40, 40, 2, 2},
    {44, 44, 2, 2}, {48, 48, 2, 2}, {52, 52, 2, 2},   {64, 64, 4, 4},   {72, 72, 4, 4},   {80, 80, 4, 4},
    {88, 88, 4, 4}, {96, 96, 4, 4}, {104, 104, 4, 4}, {120, 120, 6, 6}, {132, 132, 6, 6}, {144, 144, 6, 6},
    {8, 18, 1, 1},  {8, 32, 1, 2},  {12, 26, 1, 1},   {12, 36, 1, 2},   {16, 36, 1, 2},   {16, 48, 1, 2}};

// Redraws the finder bars and timing of every data region of a matrix of a known size
// (upright, or its transpose): they carry no data, and the decoder measures the symbol's
// size from them, so a sampling error there would cost the read.
void redrawFixedPatterns(kcDataMatrixModules& m) {
  for (const Layout& l : kLayouts) {
    bool transposed;
    if (m.height() == l.rows && m.width() == l.cols)
      transposed = false;
    else if (m.height() == l.cols && m.width() == l.rows)
      transposed = true;
    else
      continue;
    const int rh = l.rows / l.regionsDown, rw = l.cols / l.regionsAcross;
    auto set = [&](int c, int r, bool dark) {
      if (transposed)
        m.dark(m.width() - 1 - r, m.height() - 1 - c, dark);  // the transpose about the finder corner
      else
        m.dark(c, r, dark);
    };
    for (int ry = 0; ry < l.regionsDown; ++ry)
      for (int rx = 0; rx < l.regionsAcross; ++rx) {
        const int top = ry * rh, left = rx * rw;
        for (int k = 0; k < rw; ++k) {
          set(left + k, top + rh - 1, true);  // finder: bottom row
          set(left + k, top, k % 2 == 0);     // timing: top row
        }
        for (int k = 0; k < rh; ++k) {
          set(left, top + k, true);                 // finder: left column
          set(left + rw - 1, top + k, k % 2 == 1);  // timing: right column, from the top
        }
        set(left + rw - 1, top + rh - 1, true);
      }
    return;
  }
}
}  // namespace

kcDataMatrixModules kfDataMatrixEncode(const std::string& text) {
  // One character per byte (Latin-1), so that any bytes, not only UTF-8, are encoded as
  // they are.
  std::wstring chars;
  for (const unsigned char c : text) chars += wchar_t(c);
  ZXing::BitMatrix bits;
  try {
    bits = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::DataMatrix)
               .setMargin(0)
               .setEncoding(ZXing::CharacterSet::ISO8859_1)
               .encode(chars, 0, 0);
  } catch (const std::exception& e) {
    throw kcBadArgument(std::string("DataMatrix encoding failed: ") + e.what());
  }
  kcDataMatrixModules m(bits.width(), bits.height());
  for (int r = 0; r < bits.height(); ++r)
    for (int c = 0; c < bits.width(); ++c) m.dark(c, r, bits.get(c, r));
  return m;
}

kc_DmDecoded kf_DmDecodeModules(const kcDataMatrixModules& sampled) {
  kc_DmDecoded out;
  if (sampled.width() < 8 || sampled.height() < 8 || sampled.width() > 200 || sampled.height() > 200)
    return out;
  kcDataMatrixModules modules = sampled;
  redrawFixedPatterns(modules);
  const int q = kQuietModules, s = kPelsPerModule;
  const int w = (modules.width() + 2 * q) * s, h = (modules.height() + 2 * q) * s;
  std::vector<std::uint8_t> img(std::size_t(w) * std::size_t(h), 255);
  for (int r = 0; r < modules.height(); ++r)
    for (int c = 0; c < modules.width(); ++c) {
      if (!modules.dark(c, r)) continue;
      for (int dy = 0; dy < s; ++dy) {
        std::uint8_t* row =
            img.data() + std::size_t((r + q) * s + dy) * std::size_t(w) + std::size_t((c + q) * s);
        for (int dx = 0; dx < s; ++dx) row[dx] = 0;
      }
    }
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::DataMatrix)
      .setIsPure(true)
      .setTryRotate(false)
      .setTryHarder(false)
      .setTryDownscale(false)
      .setCharacterSet("BINARY");
  try {
    const ZXing::Result r =
        ZXing::ReadBarcode(ZXing::ImageView(img.data(), w, h, ZXing::ImageFormat::Lum), hints);
    if (!r.isValid()) return out;
    const ZXing::ByteArray& bytes = r.bytes();
    out.payload.assign(bytes.begin(), bytes.end());
    out.mirrored = r.isMirrored();
    out.ok = true;
  } catch (const std::exception&) {
    // The library reports undecodable input by its result; anything thrown is the same.
    out = kc_DmDecoded();
  }
  return out;
}
