#include "toolkit/std/rle.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "toolkit/std/archive.h"

const kc_Instantiator kcRLEBuffer::sExemplar("kcRLEBuffer", typeid(kcRLEBuffer), &kcRLEBuffer::make);

kcRLEBuffer::~kcRLEBuffer() = default;

void kcRLEBuffer::encode(const kcPelBuffer_const<std::uint8_t>& image, const std::uint8_t* table) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  mutating();
  runs_.clear();
  width_ = image.width();
  height_ = image.height();
  offX_ = image.offsetX();
  offY_ = image.offsetY();
  auto append = [&](std::uint8_t v, std::uint32_t n) {
    if (!runs_.empty() && runs_.back().value == v)
      runs_.back().length += n;
    else
      runs_.push_back({v, n});
  };
  // Tables of thresholds and levels map a low range 0 .. lowEnd and a high range
  // highStart .. 255 each to one value: sixteen pels that all lie in one of them extend
  // the current run at once, without a lookup.
#if defined(__SSE2__)
  if (table) {
    int lowEnd = 0, highStart = 255;
    while (lowEnd < 255 && table[lowEnd + 1] == table[0]) ++lowEnd;
    while (highStart > 0 && table[highStart - 1] == table[255]) --highStart;
    const __m128i lo = _mm_set1_epi8(static_cast<char>(lowEnd)), hi = _mm_set1_epi8(static_cast<char>(highStart));
    if (width_ <= 0 || height_ <= 0) return;
    std::uint8_t cur = table[image.rowPointer(0)[0]];  // the value of the run being built, of length len
    std::uint32_t len = 0;
    auto put = [&](std::uint8_t v, std::uint32_t n) {
      if (v == cur) {
        len += n;
        return;
      }
      if (len) append(cur, len);
      cur = v;
      len = n;
    };
    for (int r = 0; r < height_; ++r) {
      const std::uint8_t* p = image.rowPointer(r);
      int c = 0;
      for (; c + 16 <= width_; c += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, lo), lo)) == 0xFFFF)
          put(table[0], 16);
        else if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, hi), hi)) == 0xFFFF)
          put(table[255], 16);
        else {
          // The mapped pels against the value before each (built in registers: stores of
          // single bytes would stall the vector load), so that one comparison finds where
          // runs end.
          std::uint64_t m0 = 0, m1 = 0;
          for (int k = 0; k < 8; ++k) {
            m0 |= std::uint64_t(table[p[c + k]]) << (8 * k);
            m1 |= std::uint64_t(table[p[c + 8 + k]]) << (8 * k);
          }
          const __m128i now = _mm_set_epi64x(static_cast<long long>(m1), static_cast<long long>(m0));
          const __m128i before = _mm_or_si128(_mm_slli_si128(now, 1), _mm_cvtsi32_si128(cur));
          unsigned ends = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(now, before))) & 0xFFFFu;
          int at = 0;
          for (; ends; ends &= ends - 1) {
            const int k = std::countr_zero(ends);  // a new value starts at pel k
            len += static_cast<std::uint32_t>(k - at);
            if (len) append(cur, len);
            cur = static_cast<std::uint8_t>((k < 8 ? m0 >> (8 * k) : m1 >> (8 * (k - 8))) & 0xFF);
            len = 0;
            at = k;
          }
          len += static_cast<std::uint32_t>(16 - at);
        }
      }
      for (; c < width_; ++c) put(table[p[c]], 1);
    }
    if (len) append(cur, len);
    return;
  }
#endif
  // Without SSE2 each row is mapped first (eight pels at a time), so that the run search
  // sees the mapped values: noisy pels that map to one level make one run.
  std::vector<std::uint8_t> mapped(table ? static_cast<std::size_t>(width_) : 0);
  for (int r = 0; r < height_; ++r) {
    const std::uint8_t* p = image.rowPointer(r);
    if (table) {
      std::uint8_t* m = mapped.data();
      int c = 0;
      for (; c + 8 <= width_; c += 8) {
        std::uint64_t x, y = 0;
        std::memcpy(&x, p + c, 8);
        for (int k = 0; k < 8; ++k) y |= std::uint64_t(table[(x >> (8 * k)) & 0xFF]) << (8 * k);
        std::memcpy(m + c, &y, 8);
      }
      for (; c < width_; ++c) m[c] = table[p[c]];
      p = m;
    }
    int c = 0;
    while (c < width_) {
      const std::uint8_t v = p[c];
      const int start = c++;
      // Skip the equal pels sixteen (SSE2) or eight at a time: segmentation images are
      // mostly long runs.
#if defined(__SSE2__)
      const __m128i splat = _mm_set1_epi8(static_cast<char>(v));
      while (c + 16 <= width_) {
        const unsigned same = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c)), splat)));
        if (same != 0xFFFFu) {
          c += std::countr_zero(~same);  // the first differing pel
          break;
        }
        c += 16;
      }
#endif
      const std::uint64_t pattern = 0x0101010101010101ull * v;
      while (c + 8 <= width_ && p[c] == v) {
        std::uint64_t x;
        std::memcpy(&x, p + c, 8);
        const std::uint64_t diff = x ^ pattern;
        if (diff != 0) {
          c += std::countr_zero(diff) / 8;  // little-endian: the first differing byte
          break;
        }
        c += 8;
      }
      while (c < width_ && p[c] == v) ++c;
      append(v, static_cast<std::uint32_t>(c - start));
    }
  }
}

void kcRLEBuffer::assign(int width, int height, int offsetX, int offsetY, std::vector<Run> runs) {
  if (width < 0 || height < 0 || std::int64_t(width) * height > kMaxPels)
    throw kcBadArgument("kcRLEBuffer::assign: bad image size");
  std::int64_t total = 0;
  for (const Run& run : runs) {
    if (run.length == 0) throw kcBadArgument("kcRLEBuffer::assign: empty run");
    total += run.length;
  }
  if (total != std::int64_t(width) * height) throw kcBadArgument("kcRLEBuffer::assign: runs do not cover the image");
  mutating();
  width_ = width;
  height_ = height;
  offX_ = offsetX;
  offY_ = offsetY;
  runs_ = std::move(runs);
}

void kcRLEBuffer::mapValues(const std::uint8_t table[256]) {
  mutating();
  std::vector<Run> out;
  out.reserve(runs_.size());
  for (const Run& r : runs_) {
    const std::uint8_t v = table[r.value];
    if (!out.empty() && out.back().value == v)
      out.back().length += r.length;
    else
      out.push_back({v, r.length});
  }
  runs_ = std::move(out);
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
      if (w < 0 || h < 0 || std::int64_t(w) * h > kMaxPels || (w == 0) != (h == 0))
        throw kcArchive::Corrupt("run-length image size");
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
