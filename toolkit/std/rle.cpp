#include "toolkit/std/rle.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "toolkit/std/archive.h"
#include "toolkit/std/lanes.h"

const kc_Instantiator kcRLEBuffer::sExemplar("kcRLEBuffer", typeid(kcRLEBuffer), &kcRLEBuffer::make);

kcRLEBuffer::~kcRLEBuffer() = default;

kcRLEBuffer::kcRLEBuffer(kcRLEBuffer&& o) noexcept
    : kcPersistent(o),
      width_(o.width_),
      height_(o.height_),
      offX_(o.offX_),
      offY_(o.offY_),
      runs_(std::move(o.runs_)) {
  o.width_ = o.height_ = o.offX_ = o.offY_ = 0;
  o.runs_.clear();
}

kcRLEBuffer& kcRLEBuffer::operator=(kcRLEBuffer&& o) noexcept {
  if (this == &o) return *this;
  kcPersistent::operator=(o);
  width_ = o.width_;
  height_ = o.height_;
  offX_ = o.offX_;
  offY_ = o.offY_;
  runs_ = std::move(o.runs_);
  o.width_ = o.height_ = o.offX_ = o.offY_ = 0;
  o.runs_.clear();
  return *this;
}

namespace {

using Run = kcRLEBuffer::Run;

// Appends n pels of value v, merging with the last run when it has that value.
inline void appendRun(std::vector<Run>& runs, std::uint8_t v, std::uint32_t n) {
  if (!runs.empty() && runs.back().value == v)
    runs.back().length += n;
  else
    runs.push_back({v, n});
}

// The runs of table[v] over the window. Tables of thresholds and levels map a low range
// 0 .. lowEnd and a high range highStart .. 255 each to one value: sixteen pels that all
// lie in one of them extend the current run at once, without a lookup.
template <class L>
void encodeMapped(const kcPelBuffer_const<std::uint8_t>& image, const std::uint8_t* table,
                  std::vector<Run>& runs) {
  using B = typename L::B;
  const int width = image.width(), height = image.height();
  int lowEnd = 0, highStart = 255;
  while (lowEnd < 255 && table[lowEnd + 1] == table[0]) ++lowEnd;
  while (highStart > 0 && table[highStart - 1] == table[255]) --highStart;
  const B lo = L::set1B(std::uint8_t(lowEnd)), hi = L::set1B(std::uint8_t(highStart));
  if (width <= 0 || height <= 0) return;
  std::uint8_t cur = table[image.rowPointer(0)[0]];  // the value of the run being built, of length len
  std::uint32_t len = 0;
  auto put = [&](std::uint8_t v, std::uint32_t n) {
    if (v == cur) {
      len += n;
      return;
    }
    if (len) appendRun(runs, cur, len);
    cur = v;
    len = n;
  };
  for (int r = 0; r < height; ++r) {
    const std::uint8_t* p = image.rowPointer(r);
    int c = 0;
    for (; c + 16 <= width; c += 16) {
      const B v = L::loadB(p + c);
      if (L::maskB(L::eqB(L::maxB(v, lo), lo)) == 0xFFFF) {
        put(table[0], 16);
      } else if (L::maskB(L::eqB(L::minB(v, hi), hi)) == 0xFFFF) {
        put(table[255], 16);
      } else {
        // The mapped pels against the value before each (built in registers: stores of
        // single bytes would stall the vector load), so that one comparison finds where
        // runs end.
        std::uint64_t m0 = 0, m1 = 0;
        for (int k = 0; k < 8; ++k) {
          m0 |= std::uint64_t(table[p[c + k]]) << (8 * k);
          m1 |= std::uint64_t(table[p[c + 8 + k]]) << (8 * k);
        }
        const B now = L::fromU64(m0, m1);
        unsigned ends = ~L::maskB(L::eqB(now, L::shiftInB(now, cur))) & 0xFFFFu;
        int at = 0;
        for (; ends; ends &= ends - 1) {
          const int k = std::countr_zero(ends);  // a new value starts at pel k
          len += static_cast<std::uint32_t>(k - at);
          if (len) appendRun(runs, cur, len);
          cur = static_cast<std::uint8_t>((k < 8 ? m0 >> (8 * k) : m1 >> (8 * (k - 8))) & 0xFF);
          len = 0;
          at = k;
        }
        len += static_cast<std::uint32_t>(16 - at);
      }
    }
    for (; c < width; ++c) put(table[p[c]], 1);
  }
  if (len) appendRun(runs, cur, len);
}

// The runs of the pel values themselves. Equal pels are skipped sixteen, then eight at a
// time: segmentation images are mostly long runs.
template <class L>
void encodePlain(const kcPelBuffer_const<std::uint8_t>& image, std::vector<Run>& runs) {
  const int width = image.width(), height = image.height();
  for (int r = 0; r < height; ++r) {
    const std::uint8_t* p = image.rowPointer(r);
    int c = 0;
    while (c < width) {
      const std::uint8_t v = p[c];
      const int start = c++;
      const typename L::B splat = L::set1B(v);
      while (c + 16 <= width) {
        const unsigned same = L::maskB(L::eqB(L::loadB(p + c), splat));
        if (same != 0xFFFFu) {
          c += std::countr_zero(~same);  // the first differing pel
          break;
        }
        c += 16;
      }
      const std::uint64_t pattern = 0x0101010101010101ull * v;
      while (c + 8 <= width && p[c] == v) {
        std::uint64_t x;
        std::memcpy(&x, p + c, 8);
        const std::uint64_t diff = x ^ pattern;
        if (diff != 0) {
          c += std::countr_zero(diff) / 8;  // little-endian: the first differing byte
          break;
        }
        c += 8;
      }
      while (c < width && p[c] == v) ++c;
      appendRun(runs, v, static_cast<std::uint32_t>(c - start));
    }
  }
}

template <class L>
void encodeRuns(const kcPelBuffer_const<std::uint8_t>& image, const std::uint8_t* table,
                std::vector<Run>& runs) {
  runs.clear();
  if (table)
    encodeMapped<L>(image, table, runs);
  else
    encodePlain<L>(image, runs);
}

}  // namespace

void kcRLEBuffer::encode(const kcPelBuffer_const<std::uint8_t>& image, const std::uint8_t* table) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  mutating();
  width_ = image.width();
  height_ = image.height();
  offX_ = image.offsetX();
  offY_ = image.offsetY();
  encodeRuns<kc_FastLanes>(image, table, runs_);
}

kcRLEBuffer kf_RLEEncodePortable(const kcPelBuffer_const<std::uint8_t>& image, const std::uint8_t* table) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  std::vector<kcRLEBuffer::Run> runs;
  encodeRuns<kc_PortableLanes>(image, table, runs);
  kcRLEBuffer out;
  out.assign(image.width(), image.height(), image.offsetX(), image.offsetY(), std::move(runs));
  return out;
}

void kcRLEBuffer::offset(int x, int y) {
  if (!kfPelPlacementFits(x, y, width_, height_))
    throw kcBadArgument("kcRLEBuffer::offset: the image would leave the coordinate range");
  mutating();
  offX_ = x;
  offY_ = y;
}

void kcRLEBuffer::assign(int width, int height, int offsetX, int offsetY, std::vector<Run> runs) {
  if (!kfPelSizeFits(width, height)) throw kcBadArgument("kcRLEBuffer::assign: bad image size");
  if (!kfPelPlacementFits(offsetX, offsetY, width, height))
    throw kcBadArgument("kcRLEBuffer::assign: the image would leave the coordinate range");
  std::int64_t total = 0;
  for (const Run& run : runs) {
    if (run.length == 0) throw kcBadArgument("kcRLEBuffer::assign: empty run");
    total += run.length;
  }
  if (total != std::int64_t(width) * height)
    throw kcBadArgument("kcRLEBuffer::assign: runs do not cover the image");
  mutating();
  width_ = width;
  height_ = height;
  offX_ = offsetX;
  offY_ = offsetY;
  runs_ = std::move(runs);
}

void kcRLEBuffer::mapValues(const std::uint8_t table[256]) {
  mutating();
  // In place: the merged list is never longer than the part of the old one read so far.
  std::size_t n = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const std::uint8_t v = table[runs_[i].value];
    if (n > 0 && runs_[n - 1].value == v)
      runs_[n - 1].length += runs_[i].length;
    else
      runs_[n++] = {v, runs_[i].length};
  }
  runs_.resize(n);
}

kcPelBuffer<std::uint8_t> kcRLEBuffer::image() const {
  if (isDegenerate()) return {};
  kcPelBuffer<std::uint8_t> out(width_, height_);
  out.offset(offX_, offY_);
  // The runs cover the image exactly (checked on encode and load), so a flat fill works
  // when the rows are packed.
  std::uint8_t* row = out.rowPointer(0);
  int c = 0, r = 0;
  for (const Run& run : runs_) {
    std::uint32_t left = run.length;
    while (left > 0 && r < height_) {
      int n = static_cast<int>(std::min<std::uint32_t>(left, static_cast<std::uint32_t>(width_ - c)));
      std::fill(row + c, row + c + n, run.value);
      c += n;
      left -= static_cast<std::uint32_t>(n);
      if (c == width_) {
        c = 0;
        if (++r < height_) row = out.rowPointer(r);
      }
    }
  }
  return out;
}

void kcRLEBuffer::dispatchSerialize(kcArchive& ar) {
  streamVersioned(ar, sizeof(*this), 0, [&](unsigned char version) {
    if (version != 0) throw kcArchive::UnknownVersion("kcRLEBuffer", 0);
    kcPersistent::dispatchSerialize(ar);
    std::int32_t w = width_, h = height_, ox = offX_, oy = offY_;
    ar || w || h || ox || oy;
    std::vector<Run> runs = runs_;
    ar.list(runs, 5, [](kcArchive& a, Run& run) { a || run.value || run.length; });
    if (ar.isLoading()) {
      if (!kfPelSizeFits(w, h) || (w == 0) != (h == 0)) throw kcArchive::Corrupt("run-length image size");
      if (!kfPelPlacementFits(ox, oy, w, h)) throw kcArchive::Corrupt("run-length image offset");
      std::int64_t total = 0;
      for (const Run& run : runs) {
        if (run.length == 0) throw kcArchive::Corrupt("empty run");
        total += run.length;
      }
      if (total != std::int64_t(w) * h) throw kcArchive::Corrupt("runs do not cover the image");
      mutating();
      width_ = w;
      height_ = h;
      offX_ = ox;
      offY_ = oy;
      runs_ = std::move(runs);
    }
  });
}
