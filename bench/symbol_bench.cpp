// The DataMatrix reader and the two decoder libraries it could stand on (zxing-cpp,
// libdmtx), each behind our locator and alone, on symbols drawn with exact truth:
//   1. reads at 3, 4, 5 and 8 pels per module over the full circle of rotations;
//   2. symbols at 0 to 134 pels from the corners of a 1000 x 1000 image;
//   3. misreads over damaged symbols (blur, noise, occlusion, JPEG);
//   4. time per image at 1.2 MP and 5 MP, with a symbol on a plate and on noise alone;
//   5. whether libdmtx survives 1 x 1 and 2 x 2 images (in a child process).
// Single-threaded. Usage: symbol_bench [damaged-count (2000)] [runs (5)] [libdmtx-timeout-ms (300)]
//                      [first n readers] [tiny|speed|timeout|pitch|corners|damaged]
#include <dmtx.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "render/symbol_draw.h"
#include "toolkit/std/timeout.h"
#include "toolkit/sym/datamatrix.h"
#include "toolkit/sym/dmgrid.h"

using namespace kcsymdraw;

namespace {

int gDmtxTimeoutMs = 300;

struct Outcome {
  bool decoded = false;
  std::string text;
};
using Reader = std::function<Outcome(const kcPelBuffer<std::uint8_t>&)>;

// ---- the decoder libraries on a grey buffer ----------------------------------------------

std::vector<std::uint8_t> packed(const kcPelBuffer_const<std::uint8_t>& img) {
  // Rows are copied one at a time through rowPointer, so the result is a gap-free width × height
  // block whatever the buffer's row layout. Both libraries are then given the width as the row
  // length.
  std::vector<std::uint8_t> v(std::size_t(img.width()) * std::size_t(img.height()));
  for (int r = 0; r < img.height(); ++r)
    std::memcpy(&v[std::size_t(r) * img.width()], img.rowPointer(r), std::size_t(img.width()));
  return v;
}

Outcome zxingRead(const std::uint8_t* data, int w, int h, bool pure) {
  ZXing::DecodeHints hints;
  // With pure set, tryHarder and tryRotate are off; without it, the reverse. Every call in this
  // file passes false. Only the DataMatrix format is searched for.
  hints.setFormats(ZXing::BarcodeFormat::DataMatrix).setTryHarder(!pure).setTryRotate(!pure).setIsPure(pure);
  const ZXing::Result r = ZXing::ReadBarcode(ZXing::ImageView(data, w, h, ZXing::ImageFormat::Lum), hints);
  Outcome o;
  if (r.isValid()) {
    o.decoded = true;
    // The decoded bytes are taken as they are, and callers compare them byte by byte with the
    // drawn payload.
    o.text.assign(r.bytes().begin(), r.bytes().end());
  }
  return o;
}

// libdmtx aborts the process on images of 1 or 2 pels a side; callers keep away from those.
Outcome dmtxRead(std::vector<std::uint8_t> data, int w, int h, int timeoutMs) {
  Outcome o;
  // This guard keeps the 1 and 2 pel cases from ever reaching libdmtx. tinyImagesInLibdmtx probes
  // those cases without it, in a child process.
  if (w < 3 || h < 3) return o;
  DmtxImage* img = dmtxImageCreate(data.data(), w, h, DmtxPack8bppK);
  // A shrink factor of 1 makes libdmtx search the image at full resolution.
  DmtxDecode* dec = dmtxDecodeCreate(img, 1);
  // The deadline is absolute, now plus timeoutMs. dmtxRegionFindNext returns null both when
  // nothing is found and when the time runs out, so the two cases look alike here.
  DmtxTime limit = dmtxTimeAdd(dmtxTimeNow(), timeoutMs);
  // Only the first region found is tried. If it fails to decode, no further region is searched.
  if (DmtxRegion* reg = dmtxRegionFindNext(dec, &limit)) {
    if (DmtxMessage* msg = dmtxDecodeMatrixRegion(dec, reg, DmtxUndefined)) {
      o.decoded = true;
      o.text.assign(reinterpret_cast<const char*>(msg->output), std::size_t(msg->outputIdx));
      dmtxMessageDestroy(&msg);
    }
    dmtxRegionDestroy(&reg);
  }
  // Objects are destroyed in the reverse order of creation. The pixels belong to the by-value
  // vector `data`, which outlives img in this function; callers move their buffer into it.
  dmtxDecodeDestroy(&dec);
  dmtxImageDestroy(&img);
  return o;
}

// A module matrix drawn as a clean image (3 pels per module, 2 modules of quiet zone).
std::vector<std::uint8_t> pureImage(const kcDataMatrixModules& m, int& w, int& h) {
  // For example, a 16 × 16 matrix gives w = (16 + 2·2)·3 = 60 and h = 60. Dark modules become 3 ×
  // 3 blocks of 0 on a background of 255.
  const int s = 3, q = 2;
  w = (m.width() + 2 * q) * s;
  h = (m.height() + 2 * q) * s;
  std::vector<std::uint8_t> img(std::size_t(w) * h, 255);
  for (int r = 0; r < m.height(); ++r)
    for (int c = 0; c < m.width(); ++c)
      if (m.dark(c, r))
        for (int dy = 0; dy < s; ++dy)
          for (int dx = 0; dx < s; ++dx) img[std::size_t((r + q) * s + dy) * w + (c + q) * s + dx] = 0;
  return img;
}

// The symbol resampled upright (5 pels per module, 3 modules of quiet zone), x along bar A
// or bar B.
std::vector<std::uint8_t> uprightCrop(const kc_DmGrey& g, const kc_DmSymbol& s, bool aIsX, int& w, int& h) {
  // For example, a 16 × 16 symbol gives w = h = (16 + 2·3)·5 = 110.
  const int p = 5, q = 3;
  const int nx = aIsX ? s.na : s.nb, ny = aIsX ? s.nb : s.na;
  w = (nx + 2 * q) * p;
  h = (ny + 2 * q) * p;
  std::vector<std::uint8_t> img(std::size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Each pel is sampled at its centre, in module units. Pel x = 0 gives mx = 0.1 − 3 = −2.9,
      // which lies in the quiet zone left of the symbol.
      const double mx = (x + 0.5) / p - q, my = (y + 0.5) / p - q;  // modules, y down from the top
      // u and v run from 0 to 1 across bars A and B. The bar drawn upright has y flipped: with A
      // on x, v = (nb − my)/nb, so the top row of the crop lies near v = 1. Values outside 0..1
      // sample the grey image around the symbol.
      const double u = aIsX ? mx / s.na : (s.na - my) / s.na, v = aIsX ? (s.nb - my) / s.nb : mx / s.nb;
      img[std::size_t(y) * w + x] =
          static_cast<std::uint8_t>(std::lround(std::clamp(g.at(s.map(u, v)), 0.0, 255.0)));
    }
  return img;
}

// ---- the readers ------------------------------------------------------------------------

kcIdoSymbolFinderParams finderParams() {
  // These are the finder settings shared by the tool and by every locator-based reader, so all of
  // them locate symbols the same way.
  kcIdoSymbolFinderParams p;
  p.allowNonConformantModules(true);
  p.isPerspectiveEnabled(true);
  return p;
}

Outcome ours(const kcPelBuffer<std::uint8_t>& img) {
  // The tool finds and decodes in one learn call. Only isDecoded and the string are kept, and the
  // caller judges the string against the truth.
  kcIdoSymbolDataMatrixTool tool(kcIdoSymbolDefs::eModeThorough);
  tool.learnFlags(kcIdoSymbolDefs::eLearnAll);
  kcIdoSymbolResult r;
  tool.learn(img, finderParams(), r);
  return {r.isDecoded(), r.decodedString()};
}

// Our locator, then per symbol: the sampled modules drawn clean, or an upright crop of the
// grey image, to a library; both bar orders (a library that reads no mirror images needs
// the right one).
enum class Handoff { eModules, eCrop };
Outcome locatorThen(const kcPelBuffer<std::uint8_t>& img, Handoff handoff, bool zxing) {
  const kc_DmGrey grey(img, false);
  kc_DmThresholds thresholds;
  // Thresholds are computed once per image, then passed to the locator, which returns every
  // candidate symbol.
  kf_DmThreshold(img, thresholds);
  for (const kc_DmSymbol& s :
       kf_DmLocate(img, thresholds, false, finderParams(), kcIdoSymbolDefs::eLearnAll)) {
    bool mirrored;
    // The mirrored flag is set by the call but not used. Both bar orders are tried below anyway,
    // starting with the one the locator reports.
    const bool aIsX = kf_DmBarAIsX(s, mirrored);
    for (const bool x : {aIsX, !aIsX}) {
      // Only the module handoff tries several sampling variants, their number set by the thorough
      // mode; a crop is made once per bar order.
      const int variants =
          handoff == Handoff::eModules ? kf_DmSampleVariantCount(kcIdoSymbolDefs::eModeThorough) : 1;
      for (int v = 0; v < variants; ++v) {
        int w, h;
        std::vector<std::uint8_t> data;
        if (handoff == Handoff::eModules) {
          const kcDataMatrixModules m = kf_DmSampleModules(grey, s, x, v);
          // An empty matrix ends the variants for this bar order and moves on to the other one.
          if (m.width() == 0) break;
          if (zxing) {
            // What the tool does: the decoder's own pure-symbol path on the matrix.
            const kc_DmDecoded d = kf_DmDecodeModules(m);
            // A successful decode returns at once. A failed one moves to the next variant;
            // zxingRead is never reached on this path.
            if (d.ok) return {true, d.payload};
            continue;
          }
          data = pureImage(m, w, h);
        } else {
          data = uprightCrop(grey, s, x, w, h);
        }
        // The first decode from any candidate, order or variant wins, even when its text is wrong.
        // That is what the damaged study counts as a misread.
        const Outcome o =
            zxing ? zxingRead(data.data(), w, h, false) : dmtxRead(std::move(data), w, h, gDmtxTimeoutMs);
        if (o.decoded) return o;
      }
    }
  }
  // An empty Outcome, decoded false, is returned when no candidate decodes or the locator finds
  // nothing.
  return {};
}

struct NamedReader {
  const char* name;
  Reader read;
};

// The order matters: main's fourth argument keeps only the first n readers, so the tool always
// stays in.
std::vector<NamedReader> readers() {
  return {
      {"ours: locator + modules + zxing (the tool)", ours},
      {"locator + modules + libdmtx", [](const auto& i) { return locatorThen(i, Handoff::eModules, false); }},
      {"locator + crop + zxing", [](const auto& i) { return locatorThen(i, Handoff::eCrop, true); }},
      {"locator + crop + libdmtx", [](const auto& i) { return locatorThen(i, Handoff::eCrop, false); }},
      {"zxing alone (try harder, rotate)",
       [](const auto& i) {
         // The packed copy is held in a local because zxingRead only borrows its pointer.
         const auto d = packed(i);
         return zxingRead(d.data(), i.width(), i.height(), false);
       }},
      {"libdmtx alone",
       [](const auto& i) { return dmtxRead(packed(i), i.width(), i.height(), gDmtxTimeoutMs); }},
  };
}

// ---- scenes -----------------------------------------------------------------------------

std::string randomPayload(std::mt19937& rng) {
  // Two coordinates from −999 to 999, such as "12,-340". kind is drawn twice independently, so a
  // payload can get neither suffix, one of them, or both.
  std::uniform_int_distribution<int> pos(-999, 999), kind(0, 2), pitch(1, 99), unit(0, 2);
  std::string t = std::to_string(pos(rng)) + "," + std::to_string(pos(rng));
  const char* units[] = {"MM", "IN", "MIL"};
  if (kind(rng) == 1)
    t +=
        " V1 P" + std::to_string(pitch(rng)) + "." + std::to_string(pitch(rng) % 10) + " " + units[unit(rng)];
  if (kind(rng) == 2)
    t += " V1 P" + std::to_string(pitch(rng)) + "," + std::to_string(pitch(rng)) + " " + units[unit(rng)];
  return t;
}

// The image is encoded to JPEG in memory, decoded back to one channel and written over the input
// rows. If decoding fails, the image is left as it was.
void jpeg(const kcPelBuffer<std::uint8_t>& img, int quality) {
  std::vector<std::uint8_t> bytes;
  const auto data = packed(img);
  stbi_write_jpg_to_func(
      [](void* ctx, void* d, int n) {
        auto* b = static_cast<std::vector<std::uint8_t>*>(ctx);
        // The encoder may call this several times; each chunk is appended to `bytes`.
        b->insert(b->end(), static_cast<std::uint8_t*>(d), static_cast<std::uint8_t*>(d) + n);
      },
      &bytes, img.width(), img.height(), 1, data.data(), quality);
  int w, h, n;
  std::uint8_t* back = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 1);
  if (!back) return;
  for (int r = 0; r < h; ++r) std::memcpy(img.rowPointer(r), back + std::size_t(r) * w, std::size_t(w));
  stbi_image_free(back);
}

// A checkerboard plate with the symbol in a cleared 2 x 2 tile area.
kcPelBuffer<std::uint8_t> plate(int w, int h, double tile, double pitch, const std::string& text) {
  kcPelBuffer<std::uint8_t> img = blankImage(w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = img.rowPointer(y);
    for (int x = 0; x < w; ++x)
      if ((int(x / tile) + int(y / tile)) % 2) row[x] = 30;
  }
  // The symbol sits on a tile corner near the image centre. For example, 1280 at tile 60 gives cx
  // = int(10.67) = 10, a centre x of 600, and a light window from x = 540 that is 120 pels wide.
  const int cx = int(w / tile / 2), cy = int(h / tile / 2);
  kcPelBuffer<std::uint8_t> clear = img;
  clear.window(int((cx - 1) * tile), int((cy - 1) * tile), int(2 * tile), int(2 * tile));
  kfPelSet(clear, std::uint8_t(225));
  Placement pl;
  pl.centre = {cx * tile, cy * tile};
  pl.pitch = pitch;
  pl.rotationDeg = 7;
  drawSymbol(img, kfDataMatrixEncode(text), pl);
  blur(img, 0.7);
  // The fixed seed makes every call with the same arguments produce the same plate, so each reader
  // is timed on identical pels.
  std::mt19937 rng(1);
  addNoise(img, 3, rng);
  return img;
}

// ---- the studies ------------------------------------------------------------------------

void pitchAndRotation(const std::vector<NamedReader>& rs) {
  struct Condition {
    const char* name;
    double blur, noise;
  } conditions[] = {{"blur 0.6, noise 2", 0.6, 2}, {"blur 1.0, noise 6", 1.0, 6}};
  const std::string text = "12,7 V1 P2.5 MM";
  for (const Condition& c : conditions) {
    std::printf("\n## Reads by pels per module, rotations 0..350 step 10 (16 x 16 symbol, 640 x 480, %s)\n\n",
                c.name);
    std::printf("| reader | 3 px | 4 px | 5 px | 8 px |\n|---|---|---|---|---|\n");
    for (const auto& r : rs) {
      std::printf("| %s |", r.name);
      for (double pitch : {3.0, 4.0, 5.0, 8.0}) {
        int ok = 0, n = 0;
        // There are 36 rotations per pitch; n counts them and becomes the denominator printed.
        for (int rot = 0; rot < 360; rot += 10, ++n) {
          kcPelBuffer<std::uint8_t> img = blankImage(640, 480);
          Placement pl;
          // The off-integer centre keeps module edges from lining up with pel edges.
          pl.centre = {321.3, 238.9};
          pl.pitch = pitch;
          pl.rotationDeg = rot;
          drawSymbol(img, kfDataMatrixEncode(text), pl);
          blur(img, c.blur);
          // Seeding by rotation gives every reader exactly the same noisy images.
          std::mt19937 rng{unsigned(rot)};
          addNoise(img, c.noise, rng);
          const Outcome o = r.read(img);
          // Only an exact payload match counts. A wrong decode counts the same as no read.
          if (o.decoded && o.text == text) ++ok;
        }
        std::printf(" %d/%d |", ok, n);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
}

void nearCorners(const std::vector<NamedReader>& rs) {
  std::printf(
      "\n## Symbols near the corners of a 1000 x 1000 image (16 x 16 at 5 px, rotations 0 and 30, 4 "
      "corners)\n\n");
  // A gap is the distance from the image border to the rotated symbol's bounding box.
  const int gaps[] = {0, 3, 10, 30, 60, 100, 134};
  std::printf("| reader |");
  for (int g : gaps) std::printf(" %d px |", g);
  std::printf("\n|---|");
  for (std::size_t i = 0; i < std::size(gaps); ++i) std::printf("---|");
  std::printf("\n");
  const std::string text = "12,7 V1 P2.5 MM";
  const kcDataMatrixModules m = kfDataMatrixEncode(text);
  for (const auto& r : rs) {
    std::printf("| %s |", r.name);
    for (int gap : gaps) {
      int ok = 0, n = 0;
      for (double rot : {0.0, 30.0})
        for (int corner = 0; corner < 4; ++corner, ++n) {
          kcPelBuffer<std::uint8_t> img = blankImage(1000, 1000);
          Placement pl;
          pl.pitch = 5;
          pl.rotationDeg = rot;
          const double a = rot * M_PI / 180.0;
          // Half the side of the axis-aligned box around a rotated square. For 16 modules at 5 px
          // and 30°, that is 0.5·80·(0.866 + 0.5) ≈ 54.6 pels.
          const double half = 0.5 * m.width() * pl.pitch * (std::fabs(std::cos(a)) + std::fabs(std::sin(a)));
          // Bit 0 of corner picks the right side and bit 1 the bottom, so corners 0 to 3 are
          // top-left, top-right, bottom-left and bottom-right.
          pl.centre = {corner % 2 ? 1000 - gap - half : gap + half,
                       corner / 2 ? 1000 - gap - half : gap + half};
          drawSymbol(img, m, pl);
          const Outcome o = r.read(img);
          if (o.decoded && o.text == text) ++ok;
        }
      std::printf(" %d/%d |", ok, n);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

void damaged(const std::vector<NamedReader>& rs, int count) {
  std::printf(
      "\n## Damaged symbols: %d, random payloads, 3..8 px per module, any rotation, mild perspective\n\n",
      count);
  std::printf(
      "Damage by index mod 4: blur sigma 0.8..2.2 px; noise sigma 10..45; 1..3 occluding blocks (light or "
      "dark) over\n"
      "5..25 %% of the symbol; JPEG quality 5..40. Misread = a decoded payload other than the one "
      "drawn.\n\n");
  std::printf(
      "| reader | read | not read | misread | read: blur / noise / occlusion / JPEG | ms per image |\n"
      "|---|---|---|---|---|---|\n");
  for (const auto& r : rs) {
    int ok = 0, none = 0, wrong = 0, byKind[4] = {};
    double ms = 0;
    for (int k = 0; k < count; ++k) {
      // The seed depends only on k, so every reader sees the same k-th symbol, damage and payload.
      std::mt19937 rng(unsigned(1000 + k));
      std::uniform_real_distribution<double> u(0.0, 1.0);
      const std::string text = randomPayload(rng);
      const kcDataMatrixModules m = kfDataMatrixEncode(text);
      Placement pl;
      // Pitch is 3 to 8 pels, rotation any angle, and tilt −0.1 to 0.1.
      pl.pitch = 3.0 + 5.0 * u(rng);
      pl.rotationDeg = 360.0 * u(rng);
      pl.tilt = 0.2 * u(rng) - 0.1;
      // The image has room for the rotated symbol plus a margin. For example, 16 modules at 5 px
      // give 120 + 60 = 180 pels a side.
      const int side = int(m.width() * pl.pitch * 1.5) + 60;
      kcPelBuffer<std::uint8_t> img = blankImage(side, side);
      pl.centre = {side / 2.0 + u(rng) * 10, side / 2.0 + u(rng) * 10};
      const SymbolMap map = drawSymbol(img, m, pl);
      // This light blur is applied to every symbol; the damage chosen below comes on top of it.
      blur(img, 0.5);
      switch (k % 4) {
        case 0:
          blur(img, 0.8 + 1.4 * u(rng));
          break;
        case 1:
          addNoise(img, 10 + 35 * u(rng), rng);
          break;
        case 2: {
          const int blocks = 1 + int(3 * u(rng));
          // The total occluded fraction of 5 to 25 % is split evenly between 1 to 3 blocks, each
          // measured in module units.
          const double area = (0.05 + 0.2 * u(rng)) / blocks;
          for (int b = 0; b < blocks; ++b) {
            // The block's aspect ratio varies, but its area stays fixed: bw·bh = area·W·H modules.
            const double bw = std::sqrt(area) * m.width() * (0.5 + u(rng)),
                         bh = area * m.width() * m.height() / bw;
            const double x0 = u(rng) * (m.width() - bw), y0 = u(rng) * (m.height() - bh);
            const std::uint8_t level = u(rng) < 0.5 ? 30 : 225;
            for (int y = 0; y < side; ++y)
              for (int x = 0; x < side; ++x) {
                // Each pel is mapped back to module coordinates, so the blocks follow the symbol's
                // rotation and tilt. Pels falling inside a block take its level.
                const kcVector<2> q = map.inverse({x + 0.5, y + 0.5});
                if (q.x() >= x0 && q.x() < x0 + bw && q.y() >= y0 && q.y() < y0 + bh) img.pel(x, y, level);
              }
          }
          blur(img, 0.5);
          break;
        }
        default:
          // JPEG quality runs from 5 to 39.
          jpeg(img, 5 + int(35 * u(rng)));
          break;
      }
      // Only the read is timed; drawing and damage are not.
      const auto t0 = std::chrono::steady_clock::now();
      const Outcome o = r.read(img);
      ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!o.decoded)
        ++none;
      else if (o.text == text)
        ++ok, ++byKind[k % 4];
      else
        ++wrong;
    }
    // The last column is the mean read time over all count images.
    std::printf("| %s | %d | %d | %d | %d / %d / %d / %d | %.1f |\n", r.name, ok, none, wrong, byKind[0],
                byKind[1], byKind[2], byKind[3], ms / count);
    std::fflush(stdout);
  }
}

void speed(const std::vector<NamedReader>& rs, int runs) {
  std::printf("\n## Time per image (median of %d runs; libdmtx alone once, with its time limit of %d ms)\n\n",
              runs, gDmtxTimeoutMs);
  struct Scene {
    const char* name;
    kcPelBuffer<std::uint8_t> img;
    bool hasSymbol;
  };
  std::vector<Scene> scenes;
  scenes.push_back(
      {"plate 1280 x 960, symbol 5 px/module", plate(1280, 960, 60, 5, "12,7 V1 P2.5 MM"), true});
  scenes.push_back(
      {"plate 2592 x 1944, symbol 8 px/module", plate(2592, 1944, 110, 8, "12,7 V1 P2.5 MM"), true});
  scenes.push_back({"uniform noise 1280 x 960", noiseImage(1280, 960, 5), false});
  scenes.push_back({"uniform noise 2592 x 1944", noiseImage(2592, 1944, 6), false});
  kcPelBuffer<std::uint8_t> tex = blankImage(2592, 1944, 128);
  std::mt19937 rng(7);
  addNoise(tex, 25, rng);
  blur(tex, 1.0);
  scenes.push_back({"blurred gaussian noise 2592 x 1944", tex, false});
  std::printf("| reader |");
  for (const auto& s : scenes) std::printf(" %s |", s.name);
  std::printf("\n|---|");
  for (std::size_t i = 0; i < scenes.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const auto& r : rs) {
    std::printf("| %s |", r.name);
    // A reader whose name contains both "alone" and "libdmtx" is timed once.
    const bool slow = std::string(r.name).find("alone") != std::string::npos &&
                      std::string(r.name).find("libdmtx") != std::string::npos;
    for (const auto& s : scenes) {
      Outcome o;
      // The lambda keeps the outcome of the last run, and that outcome decides the suffix.
      const double ms = kfMedianMs(slow ? 1 : runs, [&] { o = r.read(s.img); });
      std::printf(" %.1f ms%s |", ms,
                  s.hasSymbol ? (o.decoded ? "" : " (not read)") : (o.decoded ? " (misread)" : ""));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

void timeLimitLatency() {
  std::printf(
      "\n## Our reader under kcTimeout on 5 MP (blurred gaussian noise): time from the deadline to "
      "Expired\n\n");
  kcPelBuffer<std::uint8_t> tex = blankImage(2592, 1944, 128);
  std::mt19937 rng(9);
  addNoise(tex, 25, rng);
  blur(tex, 1.0);
  kcIdoSymbolDataMatrixTool tool(2);
  for (double limit : {0.001, 0.005, 0.01, 0.02, 0.04}) {
    double worst = 0;
    for (int rep = 0; rep < 5; ++rep) {
      kcIdoSymbolResult r;
      const auto t0 = std::chrono::steady_clock::now();
      bool expired = false;
      try {
        // The time limit lasts as long as this object in the try block. The tool's learn reports
        // it by throwing kcTimeout::Expired.
        kcTimeout t(limit);
        tool.learn(tex, finderParams(), r);
      } catch (const kcTimeout::Expired&) {
        expired = true;
      }
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // Only runs that expired count. If every run finishes before the deadline, worst stays 0.
      if (expired) worst = std::max(worst, ms - 1000 * limit);
    }
    std::printf("- limit %.0f ms: latest Expired %.1f ms after the deadline\n", 1000 * limit, worst);
  }
}

void tinyImagesInLibdmtx() {
  std::printf("\n## libdmtx on tiny images (child process)\n\n");
  for (int side : {1, 2, 3}) {
    // The child runs libdmtx on 1, 2 and 3 pel images without dmtxRead's size guard. A crash kills
    // only the child, and the parent reads how it ended.
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<std::uint8_t> px(std::size_t(side) * side, 128);
      DmtxImage* img = dmtxImageCreate(px.data(), side, side, DmtxPack8bppK);
      DmtxDecode* dec = img ? dmtxDecodeCreate(img, 1) : nullptr;
      if (dec) {
        DmtxTime limit = dmtxTimeAdd(dmtxTimeNow(), 100);
        DmtxRegion* reg = dmtxRegionFindNext(dec, &limit);
        if (reg) dmtxRegionDestroy(&reg);
        dmtxDecodeDestroy(&dec);
      }
      if (img) dmtxImageDestroy(&img);
      // _exit leaves the child without running exit handlers or flushing the stdio buffers it
      // shares with the parent.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
      std::printf("- %d x %d: the process died of signal %d\n", side, side, WTERMSIG(status));
    else
      std::printf("- %d x %d: returned (exit %d)\n", side, side, WEXITSTATUS(status));
    // Ours on the same image.
    kcPelBuffer<std::uint8_t> img = blankImage(side, side, 128);
    kcIdoSymbolResult r;
    // The tool is run in the parent on the same grey image, to show how it behaves on that size.
    kcIdoSymbolDataMatrixTool(2).learn(img, finderParams(), r);
    std::printf("  ours: found %d\n", int(r.isFound()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The defaults are 2000 damaged symbols, 5 timing runs and the 300 ms libdmtx limit set at
  // gDmtxTimeoutMs.
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (argc > 3) gDmtxTimeoutMs = std::atoi(argv[3]);
  std::vector<NamedReader> rs = readers();
  if (argc > 4) rs.resize(std::size_t(std::atoi(argv[4])));  // the first n readers only
  std::printf("# DataMatrix readers (libdmtx time limit %d ms per search)\n", gDmtxTimeoutMs);
  const std::string only = argc > 5 ? argv[5] : "";  // one study by name
  // The studies always run in this order. A fifth argument runs only the study it names, and an
  // unknown name runs none.
  if (only.empty() || only == "tiny") tinyImagesInLibdmtx();
  if (only.empty() || only == "speed") speed(rs, runs);
  if (only.empty() || only == "timeout") timeLimitLatency();
  if (only.empty() || only == "pitch") pitchAndRotation(rs);
  if (only.empty() || only == "corners") nearCorners(rs);
  if (only.empty() || only == "damaged") damaged(rs, count);
  return 0;
}
