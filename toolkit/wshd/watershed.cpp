#include "toolkit/wshd/watershed.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "toolkit/std/timeout.h"

kcWatershedRunParams::kcWatershedRunParams(int edgeThreshold, double minEdgePels, double maxDistance,
                                           bool borderIsEdge, bool eightConnected)
    : edgeThreshold_(edgeThreshold),
      minEdgePels_(minEdgePels),
      maxDistance_(maxDistance),
      borderIsEdge_(borderIsEdge),
      eightConnected_(eightConnected) {
  if (edgeThreshold < 0 || edgeThreshold > 254)
    throw kcBadArgument("kcWatershedRunParams: edge threshold must lie in [0, 254], got " +
                        std::to_string(edgeThreshold));
  if (!(minEdgePels >= 0.0 && minEdgePels <= 1e6))
    throw kcBadArgument("kcWatershedRunParams: minimum edge group size must lie in [0, 1e6]");
  if (!(maxDistance >= 1.0 && maxDistance <= 10000.0))
    throw kcBadArgument("kcWatershedRunParams: maximum distance must lie in [1, 10000]");
}

void kcWatershedRunParams::minPels(int n) {
  if (n < 0) throw kcBadArgument("kcWatershedRunParams: minPels must not be negative");
  minPels_ = n;
}

void kcWatershedRunParams::levelMergeThresh(double d) {
  if (!(d >= 0.0 && std::isfinite(d)))
    throw kcBadArgument("kcWatershedRunParams: level merge threshold must be finite and not negative");
  levelMergeThresh_ = d;
}

void kcWatershedRunParams::distMergeThresh(double d) {
  if (!(d >= 0.0 && std::isfinite(d)))
    throw kcBadArgument("kcWatershedRunParams: distance merge threshold must be finite and not negative");
  distMergeThresh_ = d;
}

namespace {

// ---- layout ----
//
// Every work array covers the window plus one pel of padding on every side, rows of
// s = w + 2 elements, so that no neighbour access needs a bounds check: the padding
// is a barrier (level 0, basin 0, never a pass, never flooded). Neighbour k of pel p is
// p + off[k], in the order left, right, up, down, then (8-connected floods only) up-left,
// up-right, down-left, down-right; the first four are the 4-neighbours.
struct cGeom {
  int w = 0, h = 0;
  std::ptrdiff_t s = 0;  // row stride
  std::size_t n = 0;     // padded pels
  int numNb = 4;
  std::ptrdiff_t off[8] = {};
  std::ptrdiff_t off8[8] = {};  // all 8 neighbours, whatever the flood's connectivity

  cGeom(int width, int height, bool eight) : w(width), h(height), s(std::ptrdiff_t(width) + 2) {
    n = std::size_t(s) * std::size_t(height + 2);
    numNb = eight ? 8 : 4;
    const int dx[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
    const int dy[8] = {0, 0, -1, 1, -1, -1, 1, 1};
    for (int k = 0; k < 8; ++k) off8[k] = off[k] = dx[k] + dy[k] * s;
  }
  // Index of window pel (x, y).
  std::ptrdiff_t at(int x, int y) const { return std::ptrdiff_t(y + 1) * s + x + 1; }
};

// The neighbour k' of q such that q + off[k'] = p when p + off[k] = q.
constexpr std::uint8_t kOpposite[8] = {1, 0, 3, 2, 7, 6, 5, 4};

// Per-pel work codes while flooding (one byte per pel). Values 0..7 name the neighbour
// whose basin the pel takes (its parent); the others:
constexpr std::uint8_t kResolved = 0xFB;   // the basin is known (in the basin array)
constexpr std::uint8_t kInPlateau = 0xFC;  // in the plateau being flooded, not reached yet
constexpr std::uint8_t kFlat = 0xFD;       // no higher neighbour: in a plateau or a maximum
constexpr std::uint8_t kBarrier = 0xFE;    // edge pel or padding

template <class T>
std::unique_ptr<T[]> fUninit(std::size_t n) {
  return std::unique_ptr<T[]>(new T[n]);
}

// ---- edge pels ----

// code[p] != 0 at the edge pels of the window (grey level at or below the threshold),
// without the 8-connected groups of fewer than minGroup pels; 0 elsewhere, padding
// included. Returns the number of edge pels kept.
template <bool Simd>
std::size_t fClassify(const kcPelBuffer_const<std::uint8_t>& img, int threshold, double minGroup, const cGeom& g,
                      std::uint8_t* code) {
  const int w = g.w, h = g.h;
  std::memset(code, 0, std::size_t(g.s));
  std::memset(code + std::ptrdiff_t(h + 1) * g.s, 0, std::size_t(g.s));
  const std::uint8_t thr = std::uint8_t(threshold);
  std::size_t numEdge = 0;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = img.rowPointer(y);
    std::uint8_t* c = code + g.at(0, y);
    c[-1] = 0;
    c[w] = 0;
    int x = 0;
#if defined(__SSE2__)
    if constexpr (Simd) {
      const __m128i t = _mm_set1_epi8(char(thr)), one = _mm_set1_epi8(1);
      __m128i sum = _mm_setzero_si128();
      for (; x + 16 <= w; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i e = _mm_and_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, t), v), one);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(c + x), e);
        sum = _mm_add_epi64(sum, _mm_sad_epu8(e, _mm_setzero_si128()));
      }
      numEdge += std::size_t(_mm_cvtsi128_si32(sum)) + std::size_t(_mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
    }
#endif
    for (; x < w; ++x) {
      const std::uint8_t e = row[x] <= thr;
      c[x] = e;
      numEdge += e;
    }
  }
  if (minGroup <= 1.0 || numEdge == 0) return numEdge;
  // Walk each group once (2 marks it as seen); a group found too small is cleared.
  std::vector<std::uint32_t> group;
  std::uint8_t* const end = code + g.n;
  for (std::uint8_t* at = code; (at = static_cast<std::uint8_t*>(std::memchr(at, 1, std::size_t(end - at)))); ++at) {
    const std::uint32_t s = std::uint32_t(at - code);
    group.clear();
    group.push_back(s);
    code[s] = 2;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const std::ptrdiff_t p = group[i];
      for (int k = 0; k < 8; ++k) {
        const std::ptrdiff_t q = p + g.off8[k];
        if (code[q] == 1) {
          code[q] = 2;
          group.push_back(std::uint32_t(q));
        }
      }
    }
    if (double(group.size()) < minGroup) {
      for (std::uint32_t q : group) code[q] = 0;
      numEdge -= group.size();
    }
  }
  return numEdge;
}

// ---- distances ----

// Exact squared Euclidean distance from every window pel to the nearest edge pel (pel
// centres), written to out[y * outStride + x]: column distances in row-major sweeps down
// and up, then per row the lower envelope of the parabolas (x - i)^2 + g(i)^2 in integer
// arithmetic (the linear-time method of Meijster, Roerdink and Hesselink). With
// borderIsEdge the rows and columns just beyond the window are edges. Without any edge
// pel every distance is 0xFFFFFFFF; otherwise every one is real (clipped to 0xFFFFFFFF,
// which only windows wider or higher than 2^16 / sqrt 2 can reach).
template <class Out>
void fExactDistance(const cGeom& g, const std::uint8_t* code, bool border, std::size_t numEdge, Out* out,
                    std::ptrdiff_t outStride) {
  const int w = g.w, h = g.h;
  if (numEdge == 0 && !border) {
    for (int y = 0; y < h; ++y) std::fill_n(out + std::ptrdiff_t(y) * outStride, w, Out(0xFFFFFFFFu));
    return;
  }
  // "No edge pel in this column": farther than any real one.
  const std::uint32_t far = std::uint32_t(w) + std::uint32_t(h) + 2u;
  std::vector<std::uint32_t> col(std::size_t(w) * std::size_t(h));
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* c = code + g.at(0, y);
    std::uint32_t* d = &col[std::size_t(y) * std::size_t(w)];
    const std::uint32_t* up = y > 0 ? d - w : nullptr;
    const std::uint32_t first = border ? 1u : far;
    for (int x = 0; x < w; ++x) d[x] = c[x] ? 0u : (up ? std::min(up[x] + 1u, far) : first);
  }
  for (int y = h - 1; y >= 0; --y) {
    std::uint32_t* d = &col[std::size_t(y) * std::size_t(w)];
    if (y + 1 < h) {
      const std::uint32_t* dn = d + w;
      for (int x = 0; x < w; ++x) d[x] = std::min(d[x], dn[x] + 1u);
    } else if (border) {
      for (int x = 0; x < w; ++x) d[x] = std::min(d[x], 1u);
    }
  }
  // Rows; with a border the row is extended by one edge column on either side.
  const int m = border ? w + 2 : w;
  const int lead = border ? 1 : 0;
  std::vector<std::int64_t> G(std::size_t(m) + 1);
  std::vector<int> sv(std::size_t(m) + 1), tv(std::size_t(m) + 1);
  auto floorDiv = [](std::int64_t a, std::int64_t b) {  // b > 0
    std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
  };
  for (int y = 0; y < h; ++y) {
    const std::uint32_t* c = &col[std::size_t(y) * std::size_t(w)];
    if (border) G[0] = G[std::size_t(m) - 1] = 0;
    for (int x = 0; x < w; ++x) G[std::size_t(x + lead)] = std::int64_t(c[x]) * c[x];
    auto f = [&](std::int64_t x, int i) { return (x - i) * (x - i) + G[std::size_t(i)]; };
    int q = 0;
    sv[0] = 0;
    tv[0] = 0;
    for (int u = 1; u < m; ++u) {
      while (q >= 0 && f(tv[std::size_t(q)], sv[std::size_t(q)]) > f(tv[std::size_t(q)], u)) --q;
      if (q < 0) {
        q = 0;
        sv[0] = u;
      } else {
        const int i = sv[std::size_t(q)];
        const std::int64_t num = std::int64_t(u) * u - std::int64_t(i) * i + G[std::size_t(u)] - G[std::size_t(i)];
        const std::int64_t wv = 1 + floorDiv(num, 2 * std::int64_t(u - i));
        if (wv < m) {
          ++q;
          sv[std::size_t(q)] = u;
          tv[std::size_t(q)] = int(wv);
        }
      }
    }
    Out* o = out + std::ptrdiff_t(y) * outStride;
    for (int u = m - 1; u >= 0; --u) {
      const std::int64_t d = f(u, sv[std::size_t(q)]);
      if (u == tv[std::size_t(q)]) --q;
      const int x = u - lead;
      if (x >= 0 && x < w) o[x] = d >= 0xFFFFFFFFll ? Out(0xFFFFFFFFu) : Out(d);
    }
  }
}

#if defined(__SSE2__)
// round(4 sqrt(d)) of 16 byte distances through single-precision square roots: for every
// d up to 255 the value stays at least 0.002 off a rounding tie, far above the float
// error, so this equals the level table below K (and truncating d + 0.5 does not depend
// on the rounding mode).
inline __m128i fLevels16(__m128i d) {
  const __m128i zero = _mm_setzero_si128();
  const __m128 four = _mm_set1_ps(4.0f), half = _mm_set1_ps(0.5f);
  auto lv = [&](__m128i q) {
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_sqrt_ps(_mm_cvtepi32_ps(q)), four), half));
  };
  const __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
  const __m128i a = _mm_packs_epi32(lv(_mm_unpacklo_epi16(lo, zero)), lv(_mm_unpackhi_epi16(lo, zero)));
  const __m128i b = _mm_packs_epi32(lv(_mm_unpacklo_epi16(hi, zero)), lv(_mm_unpackhi_epi16(hi, zero)));
  return _mm_packus_epi16(a, b);
}
#endif

// The distance map the flood runs on, for maximum distances up to 15 pels: squared
// distances clipped at K = ceil(maxDistance^2) <= 225 fit a byte, and only offsets of
// up to R pels (R^2 < K) can give a distance below K, so each row takes the minimum of
// 2R + 1 shifted copies of the squared column distances (saturating bytes, 16 pels per
// instruction). Writes d2 (clipped squared distance) and lev (flood level through the
// table) for the window pels and 0 for the padding.
template <bool Simd>
void fSmallDistance(const cGeom& g, const std::uint8_t* code, bool border, int K, const std::uint8_t levelOf[256],
                    std::uint8_t* d2, std::uint8_t* lev) {
  const int w = g.w, h = g.h;
  int R = 0;
  while ((R + 1) * (R + 1) < K) ++R;
  const int C = R + 1;  // column distances saturate here: C^2 >= K
  std::memset(d2, 0, std::size_t(g.s));
  std::memset(lev, 0, std::size_t(g.s));
  std::memset(d2 + std::ptrdiff_t(h + 1) * g.s, 0, std::size_t(g.s));
  std::memset(lev + std::ptrdiff_t(h + 1) * g.s, 0, std::size_t(g.s));
  std::vector<std::uint8_t> run(std::size_t(w) + 16, std::uint8_t(border ? 0 : C));

  // Down: distance to the nearest edge pel above (or on) each pel, into d2.
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* e = code + g.at(0, y);
    std::uint8_t* o = d2 + g.at(0, y);
    const std::uint8_t* pv = y == 0 ? run.data() : o - g.s;
    int x = 0;
#if defined(__SSE2__)
    if constexpr (Simd) {
      const __m128i one = _mm_set1_epi8(1), cap = _mm_set1_epi8(char(C)), zero = _mm_setzero_si128();
      for (; x + 16 <= w; x += 16) {
        const __m128i ev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + x));
        const __m128i pvv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pv + x));
        const __m128i v = _mm_min_epu8(_mm_adds_epu8(pvv, one), cap);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm_and_si128(v, _mm_cmpeq_epi8(ev, zero)));
      }
    }
#endif
    for (; x < w; ++x) o[x] = e[x] ? 0 : std::uint8_t(std::min(pv[x] + 1, C));
  }
  // Up, and each row as soon as its column distances are final: the nearer of above
  // and below, squared into the row buffer; then D(x) = min over |k| <= R of (squared
  // column distance at x + k) + k^2, clipped at K. The row buffer has margins of "far"
  // (or, with a border, an edge column on either side).
  std::fill(run.begin(), run.end(), std::uint8_t(border ? 0 : C));
  std::vector<std::uint8_t> sb(std::size_t(w) + 2 * std::size_t(R) + 32, 255);
  if (border && R > 0) sb[std::size_t(R) - 1] = sb[std::size_t(R + w)] = 0;  // R = 0: only the pel itself counts
  std::uint8_t* const sq = sb.data() + R;
#if defined(__SSE2__)
  __m128i kk[32];  // k^2 for k = -R .. R
  for (int k = -R; k <= R; ++k) kk[k + R] = _mm_set1_epi8(char(k * k));
#endif
  for (int y = h - 1; y >= 0; --y) {
    std::uint8_t* o = d2 + g.at(0, y);
    std::uint8_t* lv = lev + g.at(0, y);
    std::uint8_t* u = run.data();
    int x = 0;
#if defined(__SSE2__)
    if constexpr (Simd) {
      const __m128i one = _mm_set1_epi8(1), cap = _mm_set1_epi8(char(C)), zero = _mm_setzero_si128();
      for (; x + 16 <= w; x += 16) {
        const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + x));
        const __m128i uv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
        const __m128i v = _mm_min_epu8(dv, _mm_min_epu8(_mm_adds_epu8(uv, one), cap));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), v);
        const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sq + x),
                         _mm_packus_epi16(_mm_mullo_epi16(lo, lo), _mm_mullo_epi16(hi, hi)));
      }
    }
#endif
    for (; x < w; ++x) {
      const int v = std::min<int>(o[x], std::min(u[x] + 1, C));
      u[x] = std::uint8_t(v);
      sq[x] = std::uint8_t(v * v);
    }
    x = 0;
#if defined(__SSE2__)
    if constexpr (Simd) {
      const __m128i kv = _mm_set1_epi8(char(K)), topv = _mm_set1_epi8(char(levelOf[K]));
      for (; x + 16 <= w; x += 16) {
        // Blocks without a column distance below K in reach are clipped whole (the
        // hearts of the areas).
        __m128i near = _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sq + x - R)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(sq + x + R)));
        if (R > 8) near = _mm_min_epu8(near, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sq + x - R + 16)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(near, kv), near)) == 0xFFFF) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), kv);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(lv + x), topv);
          continue;
        }
        __m128i acc = kv;
        for (int k = -R; k <= R; ++k)
          acc = _mm_min_epu8(acc, _mm_adds_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sq + x + k)), kk[k + R]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), acc);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lv + x), _mm_min_epu8(fLevels16(acc), topv));
      }
    }
#endif
    for (; x < w; ++x) {
      int m = K;
      for (int k = -R; k <= R; ++k) m = std::min(m, sq[x + k] + k * k);
      o[x] = std::uint8_t(m);
      lv[x] = levelOf[m];
    }
    o[-1] = o[w] = 0;
    lv[-1] = lv[w] = 0;
  }
}

// ---- flooding ----

// Parent of every window pel: the neighbour of the highest level above its own (the
// first in neighbour order among equals), kFlat when no neighbour is higher, kBarrier at
// edge pels (level 0). Padding gets kBarrier. The pels of the top level get kResolved:
// each connected plateau of the top level is a basin of its own.
template <class Lev, bool Simd>
void fParents(const cGeom& g, const Lev* lev, Lev top, std::uint8_t* dir) {
  const int w = g.w, h = g.h;
  std::memset(dir, kBarrier, std::size_t(g.s));
  std::memset(dir + std::ptrdiff_t(h + 1) * g.s, kBarrier, std::size_t(g.s));
  for (int y = 0; y < h; ++y) {
    const std::ptrdiff_t p0 = g.at(0, y);
    dir[p0 - 1] = dir[p0 + w] = kBarrier;
    int x = 0;
#if defined(__SSE2__)
    if constexpr (Simd && sizeof(Lev) == 1) {
      const __m128i zero = _mm_setzero_si128(), topv = _mm_set1_epi8(char(top));
      auto ld = [&](std::ptrdiff_t p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(lev + p)); };
      auto sel = [](__m128i m, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); };
      auto blocks = [&](auto numNb) {
        constexpr int nn = decltype(numNb)::value;
        for (; x + 16 <= w; x += 16) {
          const std::ptrdiff_t p = p0 + x;
          const __m128i c = ld(p);
          __m128i nb[nn];
          for (int k = 0; k < nn; ++k) nb[k] = ld(p + g.off[k]);
          __m128i m = nb[0];
          for (int k = 1; k < nn; ++k) m = _mm_max_epu8(m, nb[k]);
          // The first neighbour (in order) at the maximum.
          __m128i code = _mm_set1_epi8(char(nn - 1));
          for (int k = nn - 2; k >= 0; --k) code = sel(_mm_cmpeq_epi8(nb[k], m), _mm_set1_epi8(char(k)), code);
          const __m128i notHigher = _mm_cmpeq_epi8(_mm_max_epu8(m, c), c);
          code = sel(notHigher, _mm_set1_epi8(char(kFlat)), code);
          code = sel(_mm_cmpeq_epi8(c, topv), _mm_set1_epi8(char(kResolved)), code);
          code = sel(_mm_cmpeq_epi8(c, zero), _mm_set1_epi8(char(kBarrier)), code);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dir + p), code);
        }
      };
      if (g.numNb == 8)
        blocks(std::integral_constant<int, 8>());
      else
        blocks(std::integral_constant<int, 4>());
    }
#endif
    for (; x < w; ++x) {
      const std::ptrdiff_t p = p0 + x;
      const Lev c = lev[p];
      if (c == 0 || c == top) {
        dir[p] = c == 0 ? kBarrier : kResolved;
        continue;
      }
      Lev best = c;
      int bk = -1;
      for (int k = 0; k < g.numNb; ++k) {
        const Lev v = lev[p + g.off[k]];
        if (v > best) {
          best = v;
          bk = k;
        }
      }
      dir[p] = bk < 0 ? kFlat : std::uint8_t(bk);
    }
  }
}

struct cBasins {
  std::vector<std::uint32_t> size;  // pels, counted where pels get their basin
  std::vector<std::uint32_t> peak;  // level of the plateau it grew from
  std::vector<std::uint32_t> seed;  // one pel of it
  std::uint32_t add(std::uint32_t level, std::uint32_t pel) {
    size.push_back(0);
    peak.push_back(level);
    seed.push_back(pel);
    return std::uint32_t(peak.size() - 1);
  }
};

// Runs of the pels of one kind in every row, joined into connected components (under the
// flood's connectivity) by union-find; components are numbered in raster order of their
// first pel.
struct cRun {
  int x0, x1;  // [x0, x1)
  std::uint32_t comp;
};
struct cRowRuns {
  std::vector<cRun> runs;
  std::vector<std::uint32_t> rowStart;  // runs of row y: [rowStart[y], rowStart[y + 1])
  std::uint32_t numComps = 0;
  std::span<const cRun> row(int y) const {
    return {runs.data() + rowStart[std::size_t(y)], runs.data() + rowStart[std::size_t(y) + 1]};
  }
  // The component of pel (x, y), which lies in one of the runs.
  std::uint32_t compAt(int x, int y) const {
    const std::span<const cRun> r = row(y);
    return std::upper_bound(r.begin(), r.end(), x, [](int v, const cRun& u) { return v < u.x0; })[-1].comp;
  }
};

// The runs of pels whose level equals value (equal true) or differs from it (false).
template <class Lev, bool Simd>
void fRowRuns(const cGeom& g, const Lev* lev, Lev value, bool equal, cRowRuns& out) {
  out.runs.clear();
  out.rowStart.assign(std::size_t(g.h) + 1, 0);
  std::vector<std::uint32_t> parent;
  auto find = [&](std::uint32_t a) {
    while (parent[a] != a) {
      parent[a] = parent[parent[a]];
      a = parent[a];
    }
    return a;
  };
  const int touch = g.numNb == 8 ? 1 : 0;  // 8-connected runs also join across a corner
  std::size_t prevBegin = 0;
  for (int y = 0; y < g.h; ++y) {
    const Lev* l = lev + g.at(0, y);
    const std::size_t curBegin = out.runs.size();
    out.rowStart[std::size_t(y)] = std::uint32_t(curBegin);
    int x = 0, start = -1;
    auto scan = [&](int x1) {
      for (; x < x1; ++x) {
        const bool in = (l[x] == value) == equal;
        if (in && start < 0) start = x;
        if (!in && start >= 0) {
          out.runs.push_back({start, x, 0});
          start = -1;
        }
      }
    };
#if defined(__SSE2__)
    if constexpr (Simd && sizeof(Lev) == 1) {
      const __m128i vv = _mm_set1_epi8(char(value));
      const int flip = equal ? 0 : 0xFFFF;
      while (x + 16 <= g.w) {
        const int mask =
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l + x)), vv)) ^ flip;
        if ((start < 0 && mask == 0) || (start >= 0 && mask == 0xFFFF))
          x += 16;  // no run starts or ends in these 16 pels
        else
          scan(x + 16);
      }
    }
#endif
    scan(g.w);
    if (start >= 0) out.runs.push_back({start, g.w, 0});
    for (std::size_t r = curBegin; r < out.runs.size(); ++r) parent.push_back(std::uint32_t(r));
    std::size_t i = prevBegin, j = curBegin;
    while (i < curBegin && j < out.runs.size()) {
      const cRun &a = out.runs[i], &c = out.runs[j];
      if (a.x0 < c.x1 + touch && c.x0 < a.x1 + touch) {
        const std::uint32_t ra = find(std::uint32_t(i)), rc = find(std::uint32_t(j));
        if (ra != rc) parent[std::max(ra, rc)] = std::min(ra, rc);
      }
      if (a.x1 < c.x1)
        ++i;
      else
        ++j;
    }
    prevBegin = curBegin;
  }
  out.rowStart[std::size_t(g.h)] = std::uint32_t(out.runs.size());
  out.numComps = 0;
  for (std::size_t r = 0; r < out.runs.size(); ++r) {
    const std::uint32_t root = find(std::uint32_t(r));  // the smaller index wins, so roots come first
    out.runs[r].comp = root == r ? out.numComps++ : out.runs[root].comp;
  }
}

// The plateaus below the top: each connected set of flat pels of one level. Flooded from
// the pels of that level around it that have a higher neighbour (in raster order, then
// breadth-first), each plateau pel taking the pel it was reached from as its parent; a
// plateau that no such pel touches is a maximum and starts a basin of its own.
template <class Lev>
void fPlateaus(const cGeom& g, const Lev* lev, std::uint8_t* dir, std::uint32_t* basin, cBasins& b) {
  std::vector<std::uint32_t> plateau, queue;
  std::uint8_t* const end = dir + g.n;
  for (std::uint8_t* at = dir; (at = static_cast<std::uint8_t*>(std::memchr(at, kFlat, std::size_t(end - at))));
       ++at) {
    const std::uint32_t p0 = std::uint32_t(at - dir);
    const Lev l = lev[p0];
    plateau.clear();
    plateau.push_back(p0);
    dir[p0] = kInPlateau;
    for (std::size_t i = 0; i < plateau.size(); ++i)
      for (int k = 0; k < g.numNb; ++k) {
        const std::ptrdiff_t q = std::ptrdiff_t(plateau[i]) + g.off[k];
        if (dir[q] == kFlat && lev[q] == l) {
          dir[q] = kInPlateau;
          plateau.push_back(std::uint32_t(q));
        }
      }
    queue.clear();
    for (std::uint32_t p : plateau)
      for (int k = 0; k < g.numNb; ++k) {
        const std::ptrdiff_t q = std::ptrdiff_t(p) + g.off[k];
        if (dir[q] < 8 && lev[q] == l) queue.push_back(std::uint32_t(q));
      }
    if (queue.empty()) {
      const std::uint32_t id = b.add(std::uint32_t(l), p0);
      b.size[id] = std::uint32_t(plateau.size());
      for (std::uint32_t p : plateau) {
        basin[p] = id;
        dir[p] = kResolved;
      }
      continue;
    }
    std::sort(queue.begin(), queue.end());
    queue.erase(std::unique(queue.begin(), queue.end()), queue.end());
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::ptrdiff_t p = queue[head];
      for (int k = 0; k < g.numNb; ++k) {
        const std::ptrdiff_t q = p + g.off[k];
        if (dir[q] == kInPlateau) {
          dir[q] = kOpposite[k];
          queue.push_back(std::uint32_t(q));
        }
      }
    }
  }
}

struct cPass {
  std::uint32_t a, b;  // basins
  std::uint32_t level;
};

class cUnionFind {
 public:
  explicit cUnionFind(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = std::uint32_t(i);
  }
  std::uint32_t find(std::uint32_t a) {
    while (parent_[a] != a) {
      parent_[a] = parent_[parent_[a]];
      a = parent_[a];
    }
    return a;
  }
  void attach(std::uint32_t child, std::uint32_t root) { parent_[child] = root; }

 private:
  std::vector<std::uint32_t> parent_;
};

// Edge pels, distance map and levels for one run of the transform.
template <class Lev, class D2>
struct cMaps {
  std::unique_ptr<std::uint8_t[]> code;  // edge flags, then parent codes
  std::unique_ptr<Lev[]> lev;
  std::unique_ptr<D2[]> d2;  // clipped squared distance (dividing lines decide by it)
};

template <class Lev, class D2, bool Simd>
void fTransform(const kcPelBuffer_const<std::uint8_t>& edgeImage, const kcWatershedRunParams& params,
                const cGeom& g, std::uint32_t* basin) {
  const int w = g.w, h = g.h;
  const double lpp = 4.0;  // flood levels per pel of distance (see the header)
  const double maxD = params.maxDistance();
  const int top = int(std::lround(maxD * lpp));
  // Squared distances are clipped at K: from there on the level is the top.
  const std::uint32_t K = std::uint32_t(std::ceil(maxD * maxD - 1e-9));
  auto levelOf = [&](std::uint32_t d) {
    return Lev(std::min(int(std::lround(std::min(std::sqrt(double(d)), maxD) * lpp)), top));
  };

  cMaps<Lev, D2> m;
  m.code = fUninit<std::uint8_t>(g.n);
  m.lev = fUninit<Lev>(g.n);
  m.d2 = fUninit<D2>(g.n);
  std::uint8_t* const dir = m.code.get();
  Lev* const lev = m.lev.get();
  D2* const d2 = m.d2.get();

  const std::size_t numEdge = fClassify<Simd>(edgeImage, params.edgeThreshold(), params.minEdgePels(), g, dir);
  if constexpr (sizeof(D2) == 1) {
    std::uint8_t table[256] = {};
    for (std::uint32_t d = 0; d <= K; ++d) table[d] = std::uint8_t(levelOf(d));
    fSmallDistance<Simd>(g, dir, params.borderIsEdge(), int(K), table, d2, lev);
  } else {
    std::fill_n(d2, g.n, D2(0));
    std::fill_n(lev, g.n, Lev(0));
    fExactDistance(g, dir, params.borderIsEdge(), numEdge, d2 + g.at(0, 0), g.s);
    for (int y = 0; y < h; ++y)
      for (std::ptrdiff_t p = g.at(0, y); p < g.at(w, y); ++p) {
        d2[p] = std::min<D2>(d2[p], D2(K));
        lev[p] = dir[p] ? Lev(0) : levelOf(std::uint32_t(d2[p]));
      }
  }
  kcAttention::check();

  // Flooding from the top down, in the form of parents: a pel next to higher pels joins
  // the basin of its highest neighbour; a plateau is flooded breadth-first from the pels
  // around it that have joined a basin (geodesic influence zones); a plateau that none
  // touches is a new maximum. Each connected plateau of the top level is a basin.
  cBasins b;
  b.add(0, 0);  // basin 0: edge pels and padding
  fParents<Lev, Simd>(g, lev, Lev(top), dir);
  cRowRuns tops;
  fRowRuns<Lev, Simd>(g, lev, Lev(top), true, tops);
  std::vector<std::uint32_t> topBasin(tops.numComps);
  {
    std::uint32_t next = 0;
    for (int y = 0; y < h; ++y)
      for (const cRun& r : tops.row(y)) {
        if (r.comp == next) topBasin[next++] = b.add(std::uint32_t(top), std::uint32_t(g.at(r.x0, y)));
        b.size[topBasin[r.comp]] += std::uint32_t(r.x1 - r.x0);
      }
  }
  fPlateaus(g, lev, dir, basin, b);

  // The areas: connected sets of pels off the edges. An area with a single maximum is one
  // basin as a whole, without a pass to any other; only in areas with several maxima is
  // every pel followed up its chain of parents and are the passes listed.
  cRowRuns areas;
  fRowRuns<Lev, Simd>(g, lev, Lev(0), false, areas);
  const std::size_t numAreas = areas.numComps;
  std::vector<std::uint32_t> areaBasins(numAreas, 0), areaBasin(numAreas, 0), areaPels(numAreas, 0);
  for (const cRun& r : areas.runs) areaPels[r.comp] += std::uint32_t(r.x1 - r.x0);
  auto areaOf = [&](std::uint32_t p) {
    return areas.compAt(int(std::ptrdiff_t(p) % g.s) - 1, int(std::ptrdiff_t(p) / g.s) - 1);
  };
  std::vector<std::uint32_t> basinArea(b.peak.size(), 0);
  for (std::size_t i = 1; i < b.peak.size(); ++i) {
    const std::uint32_t a = areaOf(b.seed[i]);
    basinArea[i] = a;
    ++areaBasins[a];
    areaBasin[a] = std::uint32_t(i);
  }
  std::vector<std::uint8_t> several(numAreas);
  bool anySeveral = false;
  for (std::size_t a = 0; a < numAreas; ++a) {
    several[a] = areaBasins[a] > 1;
    anySeveral |= several[a] != 0;
    if (!several[a]) b.size[areaBasin[a]] = areaPels[a];
  }
  // The basin array is written (and read) only in areas of several basins; elsewhere a
  // pel's basin is its area's. Neighbours outside the area are edge pels: told by their
  // level 0, whatever the basin array holds there.
  std::vector<cPass> found;
  if (anySeveral) {
    for (int y = 0; y < h; ++y)
      for (const cRun& r : tops.row(y))
        if (several[areaOf(std::uint32_t(g.at(r.x0, y)))]) std::fill_n(basin + g.at(r.x0, y), r.x1 - r.x0, topBasin[r.comp]);
    std::vector<std::uint32_t> chain;
    std::uint32_t cur = 0, cnt = 0;  // pels of basin cur not yet added to its size
    auto resolvePel = [&](std::ptrdiff_t p) {
      const std::uint8_t c = dir[p];
      if (c >= 8) return;  // resolved already
      std::ptrdiff_t q = p + g.off[c];
      std::uint32_t v;
      if (q < p || dir[q] == kResolved) {  // the area's pels before p are resolved
        v = basin[q];
      } else {
        chain.clear();
        do {
          chain.push_back(std::uint32_t(q));
          q += g.off[dir[q]];
        } while (q > p && dir[q] < 8);
        v = basin[q];
        for (std::uint32_t t : chain) {
          basin[t] = v;
          dir[t] = kResolved;
        }
        b.size[v] += std::uint32_t(chain.size());
      }
      basin[p] = v;
      if (v == cur) {
        ++cnt;
      } else {
        b.size[cur] += cnt;
        cur = v;
        cnt = 1;
      }
    };
    // Passes: each unordered pair of neighbours (right, down, and for 8-connected floods
    // the two down diagonals) in different basins, at the lower of the two levels, in
    // raster order. A row is resolved before the passes of the row above it are read.
    const std::ptrdiff_t fwd[4] = {1, g.s, g.s + 1, g.s - 1};
    const int nf = g.numNb == 8 ? 4 : 2;
    auto passesOf = [&](std::ptrdiff_t p) {
      const std::uint32_t a = basin[p];
      for (int k = 0; k < nf; ++k) {
        const std::ptrdiff_t q = p + fwd[k];
        if (lev[q] == 0) continue;
        const std::uint32_t bq = basin[q];
        if (bq != a) found.push_back({a, bq, std::uint32_t(std::min(lev[p], lev[q]))});
      }
    };
    for (int y = 0; y <= h; ++y) {
      if (y < h)
        for (const cRun& r : areas.row(y))
          if (several[r.comp])
            for (std::ptrdiff_t p = g.at(r.x0, y); p < g.at(r.x1, y); ++p) resolvePel(p);
      if (y >= 1)
        for (const cRun& r : areas.row(y - 1))
          if (several[r.comp])
            for (std::ptrdiff_t p = g.at(r.x0, y - 1); p < g.at(r.x1, y - 1); ++p) passesOf(p);
    }
    b.size[cur] += cnt;
    b.size[0] = 0;
  }
  kcAttention::check();

  // Passes bucket-sorted by level (highest first, raster order within a level). A pair
  // may appear many times; only its first (highest) appearance can decide, since later
  // ones are lower while sizes and peaks only grow.
  std::vector<std::size_t> passStart(std::size_t(top) + 2, 0);
  for (const cPass& p : found) ++passStart[p.level];
  {
    std::size_t s = 0;
    for (int l = top; l >= 0; --l) {
      const std::size_t c = passStart[std::size_t(l)];
      passStart[std::size_t(l)] = s;
      s += c;
    }
  }
  std::vector<cPass> passes(found.size());
  for (const cPass& p : found) passes[passStart[p.level]++] = p;
  std::vector<cPass>().swap(found);

  // Merging, highest passes first; each component remembers the basin of its highest peak.
  const std::size_t numBasins = b.peak.size();
  cUnionFind uf(numBasins);
  std::vector<std::uint32_t> compSize(b.size);
  std::vector<std::uint32_t> compPeak(b.peak);
  std::vector<std::uint32_t> peakBasin(numBasins);
  for (std::size_t i = 0; i < numBasins; ++i) peakBasin[i] = std::uint32_t(i);
  const double levelThresh = params.levelMergeThresh() * lpp;
  const double distThresh = params.distMergeThresh() * lpp;
  const std::uint32_t minPels = std::uint32_t(params.minPels());
  for (const cPass& ps : passes) {
    std::uint32_t ra = uf.find(ps.a), rb = uf.find(ps.b);
    if (ra == rb) continue;
    const double peakLow = std::min(compPeak[ra], compPeak[rb]);
    const bool merge = peakLow - double(ps.level) <= levelThresh + 1e-9 || compSize[ra] < minPels ||
                       compSize[rb] < minPels || peakLow < distThresh;
    if (!merge) continue;
    if (compSize[ra] < compSize[rb]) std::swap(ra, rb);
    uf.attach(rb, ra);
    compSize[ra] += compSize[rb];
    if (compPeak[rb] > compPeak[ra]) {
      compPeak[ra] = compPeak[rb];
      peakBasin[ra] = peakBasin[rb];
    }
  }
  std::vector<cPass>().swap(passes);
  kcAttention::check();

  // Every surviving component keeps the basin of its highest peak (its anchor) as it
  // is; the pels of the basins that merged away are flooded again from the anchors
  // around them, with a flood level that never rises: a pel reached at level l waits in
  // bucket min(its level, l). So a bump that merged away (the little basin in the hole
  // where lines cross, say) is shared out breadth-first among the regions around it
  // instead of going whole to the one it merged with. Components that stayed too small
  // or shallow have no anchor; pels that no flood reaches join label 1. A pel flooded
  // again takes its anchor's basin number, so "reached" is "in an anchor basin"; basin 0
  // (edges, padding) counts as reached and is never entered.
  auto kept = [&](std::uint32_t r) { return compSize[r] >= minPels && compPeak[r] >= distThresh; };
  std::vector<std::uint8_t> anchor(numBasins, 0);
  anchor[0] = 1;
  std::vector<std::uint32_t> strays;  // basins that merged away or stayed too small
  for (std::size_t i = 1; i < numBasins; ++i) {
    const std::uint32_t r = uf.find(std::uint32_t(i));
    anchor[i] = kept(r) && peakBasin[r] == i;
    // A stray alone in its area has no neighbour to be flooded from: it stays label 1.
    if (!anchor[i] && several[basinArea[i]]) strays.push_back(std::uint32_t(i));
  }
  if (!strays.empty()) {
    // The anchor pels next to stray pels start the flood, in raster order per level.
    // Each stray basin is connected (every pel joined a neighbour), so it is walked
    // from one of its pels; dir marks the pels walked. Only areas of several basins are
    // touched, where the basin array is written; their edge pels (level 0) bound them.
    std::vector<std::uint32_t> walk, seeds;
    for (std::uint32_t sb : strays) {
      walk.clear();
      walk.push_back(b.seed[sb]);
      dir[b.seed[sb]] = kFlat;
      for (std::size_t i = 0; i < walk.size(); ++i)
        for (int k = 0; k < g.numNb; ++k) {
          const std::ptrdiff_t q = std::ptrdiff_t(walk[i]) + g.off[k];
          if (lev[q] == 0) continue;
          const std::uint32_t bq = basin[q];
          if (bq == sb) {
            if (dir[q] != kFlat) {
              dir[q] = kFlat;
              walk.push_back(std::uint32_t(q));
            }
          } else if (anchor[bq]) {
            seeds.push_back(std::uint32_t(q));
          }
        }
    }
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    std::vector<std::vector<std::uint32_t>> bucket(std::size_t(top) + 1);
    for (std::uint32_t p : seeds) bucket[lev[p]].push_back(p);
    for (int l = top; l >= 0; --l) {
      std::vector<std::uint32_t>& bk = bucket[std::size_t(l)];
      for (std::size_t i = 0; i < bk.size(); ++i) {  // grows while it is walked
        const std::ptrdiff_t p = bk[i];
        for (int k = 0; k < g.numNb; ++k) {
          const std::ptrdiff_t q = p + g.off[k];
          if (lev[q] == 0 || anchor[basin[q]]) continue;
          basin[q] = basin[p];
          bucket[std::min<std::size_t>(std::size_t(lev[q]), std::size_t(l))].push_back(std::uint32_t(q));
        }
      }
      std::vector<std::uint32_t>().swap(bk);
    }
  }
  kcAttention::check();

  // Labels in raster order of first pel, and dividing lines: where two regions touch
  // (8-neighbourhood), the pel nearer the edges (the lower clipped distance; on a tie
  // the one with the larger label) becomes line. Every decision reads the labels before
  // any pel is turned into line (the losers are listed, then cleared), so exactly one
  // pel of every touching pair goes; a row is labelled before the row above decides.
  std::vector<std::uint32_t> labelOf(numBasins, kcWatershedDefs::eEdgeRegion);
  for (std::size_t i = 1; i < numBasins; ++i)
    if (anchor[i]) labelOf[i] = 0;
  std::uint32_t next = kcWatershedDefs::eFirstRegion;
  auto labelRow = [&](int y) {
    std::uint32_t* o = basin + g.at(0, y);
    o[-1] = o[w] = 0;
    int x = 0;
    for (const cRun& r : areas.row(y)) {
      std::fill(o + x, o + r.x0, std::uint32_t(kcWatershedDefs::eEdgeRegion));
      x = r.x0;
      if (!several[r.comp]) {
        std::uint32_t& lb = labelOf[areaBasin[r.comp]];
        if (lb == 0) lb = next++;
        std::fill(o + x, o + r.x1, lb);
        x = r.x1;
        continue;
      }
      while (x < r.x1) {
        const std::uint32_t bv = o[x];
        std::uint32_t& lb = labelOf[bv];
        if (lb == 0) lb = next++;
        const std::uint32_t lab = lb;
        o[x++] = lab;
#if defined(__SSE2__)
        if constexpr (Simd) {
          // The rest of a run of one basin in blocks of four.
          const __m128i bq = _mm_set1_epi32(int(bv)), lq = _mm_set1_epi32(int(lab));
          while (x + 4 <= r.x1 &&
                 _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(o + x)), bq)) ==
                     0xFFFF) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), lq);
            x += 4;
          }
        }
#endif
        while (x < r.x1 && o[x] == bv) o[x++] = lab;
      }
    }
    std::fill(o + x, o + w, std::uint32_t(kcWatershedDefs::eEdgeRegion));
  };
  std::fill_n(basin, g.s, 0u);
  std::fill_n(basin + std::ptrdiff_t(h + 1) * g.s, g.s, 0u);
  const std::ptrdiff_t s = g.s;
  std::vector<std::uint32_t> losers;
  auto linesOf = [&](std::ptrdiff_t p) {
    const std::uint32_t a = basin[p];
    if (a < kcWatershedDefs::eFirstRegion) return;
    const std::ptrdiff_t fwd[4] = {1, s - 1, s, s + 1};  // right, down-left, down, down-right
    for (int k = 0; k < 4; ++k) {
      const std::ptrdiff_t q = p + fwd[k];
      const std::uint32_t bq = basin[q];
      if (bq < kcWatershedDefs::eFirstRegion || bq == a) continue;
      const bool pLoses = d2[p] != d2[q] ? d2[p] < d2[q] : a > bq;
      losers.push_back(std::uint32_t(pLoses ? p : q));
    }
  };
  labelRow(0);
  for (int y = 0; y < h; ++y) {
    if (y + 1 < h) labelRow(y + 1);
    for (const cRun& r : areas.row(y)) {
      const std::ptrdiff_t p0 = g.at(r.x0, y), p1 = g.at(r.x1, y);
      if (!several[r.comp]) {
        // One label along the run and on the pels below it that are off the edges (they
        // are in its area); another region can only touch a corner of the run diagonally
        // (across a diagonal step of an edge, under a 4-connected flood).
        linesOf(p0);
        if (p1 - 1 != p0) linesOf(p1 - 1);
        continue;
      }
      std::ptrdiff_t p = p0;
#if defined(__SSE2__)
      if constexpr (Simd) {
        auto ld = [&](std::ptrdiff_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(basin + i)); };
        for (; p + 4 <= p1; p += 4) {
          const __m128i a = ld(p);
          const __m128i eq =
              _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(a, ld(p + 1)), _mm_cmpeq_epi32(a, ld(p + s - 1))),
                            _mm_and_si128(_mm_cmpeq_epi32(a, ld(p + s)), _mm_cmpeq_epi32(a, ld(p + s + 1))));
          if (_mm_movemask_epi8(eq) == 0xFFFF) continue;
          for (int i = 0; i < 4; ++i) linesOf(p + i);
        }
      }
#endif
      for (; p < p1; ++p) linesOf(p);
    }
  }
  for (std::uint32_t p : losers) basin[p] = kcWatershedDefs::eDividingLine;
}

template <bool Simd>
kcPelBuffer<std::uint32_t> fWatershed(const kcPelBuffer_const<std::uint8_t>& edgeImage,
                                      const kcWatershedRunParams& params) {
  if (!edgeImage.isBound()) throw kcPel::UnboundWindow();
  kcAttention::check();
  const int w = edgeImage.width(), h = edgeImage.height();
  auto finish = [&](kcPelBuffer<std::uint32_t>& out) {
    out.offset(edgeImage.offsetX(), edgeImage.offsetY());
    out.clientFromImageXformBase(edgeImage.clientFromImageXformBase());
  };
  if (w == 0 || h == 0) {
    kcPelBuffer<std::uint32_t> out(w, h);
    finish(out);
    return out;
  }
  const cGeom g(w, h, params.eightConnected());
  // The basins are worked out in the result's own pels: a root with the padding around
  // the window (when such a root may be allocated; else in a scratch copy).
  const bool padded = w + 2 <= kcPelMaxSide && h + 2 <= kcPelMaxSide && std::int64_t(g.n) <= kcPelMaxPels;
  kcPelBuffer<std::uint32_t> out = padded ? kcPelBuffer<std::uint32_t>(w + 2, h + 2) : kcPelBuffer<std::uint32_t>(w, h);
  std::unique_ptr<std::uint32_t[]> scratch;
  std::uint32_t* basin = out.rowPointer(0);
  if (!padded) {
    scratch = fUninit<std::uint32_t>(g.n);
    basin = scratch.get();
  }
  // Up to 15 pels the clipped squared distance fits a byte (and the levels with it).
  if (params.maxDistance() <= 15.0)
    fTransform<std::uint8_t, std::uint8_t, Simd>(edgeImage, params, g, basin);
  else
    fTransform<std::uint16_t, std::uint32_t, Simd>(edgeImage, params, g, basin);
  if (padded) {
    out.window(1, 1, w, h);
  } else {
    for (int y = 0; y < h; ++y) std::copy_n(basin + g.at(0, y), w, out.rowPointer(y));
  }
  finish(out);
  return out;
}

}  // namespace

kcPelBuffer<std::uint32_t> kf_EdgeDistanceSquared(const kcPelBuffer_const<std::uint8_t>& edgeImage,
                                                  const kcWatershedRunParams& params) {
  if (!edgeImage.isBound()) throw kcPel::UnboundWindow();
  const int w = edgeImage.width(), h = edgeImage.height();
  kcPelBuffer<std::uint32_t> out(w, h);
  out.offset(edgeImage.offsetX(), edgeImage.offsetY());
  out.clientFromImageXformBase(edgeImage.clientFromImageXformBase());
  if (w == 0 || h == 0) return out;
  const cGeom g(w, h, false);
  std::unique_ptr<std::uint8_t[]> code = fUninit<std::uint8_t>(g.n);
  const std::size_t numEdge = fClassify<true>(edgeImage, params.edgeThreshold(), params.minEdgePels(), g, code.get());
  fExactDistance(g, code.get(), params.borderIsEdge(), numEdge, out.rowPointer(0), out.rowUpdate());
  return out;
}

kcPelBuffer<std::uint32_t> kfWatershedTransform(const kcPelBuffer_const<std::uint8_t>& edgeImage,
                                                const kcWatershedRunParams& params) {
  return fWatershed<true>(edgeImage, params);
}

kcPelBuffer<std::uint32_t> kf_WatershedTransformPortable(const kcPelBuffer_const<std::uint8_t>& edgeImage,
                                                         const kcWatershedRunParams& params) {
  return fWatershed<false>(edgeImage, params);
}
