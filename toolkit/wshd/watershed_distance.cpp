// The watershed's distance maps: the edge pels (specks dropped), the distance to the
// nearest of them and the flood level of every pel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "toolkit/std/lanes.h"
#include "toolkit/wshd/watershed_internal.h"

namespace kc_wshd {

template <class L>
std::size_t fClassify(const kcPelBuffer_const<std::uint8_t>& img, int threshold, double minGroup,
                      const cGeom& g, std::uint8_t* code) {
  using B = typename L::B;
  const int w = g.w, h = g.h;
  std::memset(code, 0, std::size_t(g.s));
  std::memset(code + std::ptrdiff_t(h + 1) * g.s, 0, std::size_t(g.s));
  const std::uint8_t thr = std::uint8_t(threshold);
  const B t = L::set1B(thr), one = L::set1B(1);
  std::size_t numEdge = 0;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = img.rowPointer(y);
    std::uint8_t* c = code + g.at(0, y);
    c[-1] = 0;
    c[w] = 0;
    int x = 0;
    typename L::C sum = L::zeroC();
    for (; x + 16 <= w; x += 16) {
      const B v = L::loadB(row + x);
      const B e = L::andB(L::eqB(L::minB(v, t), v), one);  // 1 where v <= thr
      L::storeB(c + x, e);
      sum = L::addBytesC(sum, e);
    }
    numEdge += std::size_t(L::totalC(sum));
    for (; x < w; ++x) {
      const std::uint8_t e = row[x] <= thr;
      c[x] = e;
      numEdge += e;
    }
  }
  if (minGroup <= 1.0 || numEdge == 0) return numEdge;
  // A group is kept when it has at least minGroup pels. A walk (its pels marked kWalked)
  // stops as soon as it has counted that many pels or meets a pel already kept, and its
  // pels are kept; a walk that runs out before has seen its whole group, which is cleared.
  // So walks stay small and near their start, where walking each group whole would sweep a
  // textured image's maze of edges breadth-first, millions of pels in one queue.
  constexpr std::uint8_t kWalked = 2, kKept = 3;
  std::vector<std::uint32_t> group;
  std::uint8_t* const end = code + g.n;
  for (std::uint8_t* at = code; (at = static_cast<std::uint8_t*>(std::memchr(at, 1, std::size_t(end - at))));
       ++at) {
    const std::uint32_t s = std::uint32_t(at - code);
    group.clear();
    group.push_back(s);
    code[s] = kWalked;
    bool kept = false;
    for (std::size_t i = 0; i < group.size() && !kept; ++i) {
      const std::ptrdiff_t p = group[i];
      for (int k = 0; k < 8; ++k) {
        const std::ptrdiff_t q = p + g.off8[k];
        if (code[q] == 1) {
          code[q] = kWalked;
          group.push_back(std::uint32_t(q));
        }
        kept |= code[q] == kKept;
      }
      kept |= double(group.size()) >= minGroup;
    }
    for (std::uint32_t q : group) code[q] = kept ? kKept : 0;
    if (!kept) numEdge -= group.size();
  }
  return numEdge;
}

// Column distances in row-major sweeps down and up, then per row the lower envelope of the
// parabolas (x - i)^2 + g(i)^2 in integer arithmetic (the linear-time method of Meijster,
// Roerdink and Hesselink).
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
    fPollRow(y);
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
    fPollRow(y);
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
        const std::int64_t num =
            std::int64_t(u) * u - std::int64_t(i) * i + G[std::size_t(u)] - G[std::size_t(i)];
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

namespace {

// The distance map the flood runs on, for maximum distances up to kMaxByteDistance:
// squared distances clipped at K = ceil(maxDistance^2) <= 225 fit a byte, and only
// offsets of up to R pels (R^2 < K) can give a distance below K, so each row takes the
// minimum of 2R + 1 shifted copies of the squared column distances (saturating bytes, 16
// pels per instruction). Writes d2 (clipped squared distance) and lev (flood level through
// the table) for the window pels and 0 for the padding.
//
// The levels of 16 distances at once are round(4 sqrt(d)) in single precision: for every
// d up to 255 the value stays at least 0.002 off a rounding tie, far above the float
// error, so they equal the table below K (and truncating d + 0.5 does not depend on the
// rounding mode).
// Down: the distance to the nearest edge pel above (or on) each pel, capped at C, into d2
// (run: the row above the first, C or, with a border, 0).
template <class L>
void fDownPass(const cGeom& g, const std::uint8_t* code, int C, const std::uint8_t* run, std::uint8_t* d2) {
  using B = typename L::B;
  const B one = L::set1B(1), cap = L::set1B(std::uint8_t(C)), zero = L::set1B(0);
  for (int y = 0; y < g.h; ++y) {
    fPollRow(y);
    const std::uint8_t* e = code + g.at(0, y);
    std::uint8_t* o = d2 + g.at(0, y);
    const std::uint8_t* pv = y == 0 ? run : o - g.s;
    int x = 0;
    for (; x + 16 <= g.w; x += 16) {
      const B v = L::minB(L::addsB(L::loadB(pv + x), one), cap);
      L::storeB(o + x, L::andB(v, L::eqB(L::loadB(e + x), zero)));
    }
    for (; x < g.w; ++x) o[x] = e[x] ? 0 : std::uint8_t(std::min(pv[x] + 1, C));
  }
}

// Up, and each row as soon as its column distances are final: the nearer of above and
// below (u: the column distances of the row below), squared into sq; then D(x) = min over
// |k| <= R of (squared column distance at x + k) + k^2, clipped at K, into d2 and its
// level into lev.
template <class L>
void fUpPass(const cGeom& g, int K, int R, const std::uint8_t levelOf[256], std::uint8_t* u, std::uint8_t* sq,
             std::uint8_t* d2, std::uint8_t* lev) {
  using B = typename L::B;
  const int w = g.w, C = R + 1;
  const B one = L::set1B(1), cap = L::set1B(std::uint8_t(C));
  B kk[2 * 15 + 1];  // k^2 for k = -R .. R
  for (int k = -R; k <= R; ++k) kk[k + R] = L::set1B(std::uint8_t(k * k));
  const B kv = L::set1B(std::uint8_t(K)), topv = L::set1B(levelOf[K]);
  for (int y = g.h - 1; y >= 0; --y) {
    fPollRow(y);
    std::uint8_t* o = d2 + g.at(0, y);
    std::uint8_t* lv = lev + g.at(0, y);
    int x = 0;
    for (; x + 16 <= w; x += 16) {
      const B v = L::minB(L::loadB(o + x), L::minB(L::addsB(L::loadB(u + x), one), cap));
      L::storeB(u + x, v);
      L::storeB(sq + x, L::squareSatB(v));
    }
    for (; x < w; ++x) {
      const int v = std::min<int>(o[x], std::min(u[x] + 1, C));
      u[x] = std::uint8_t(v);
      sq[x] = std::uint8_t(v * v);
    }
    x = 0;
    for (; x + 16 <= w; x += 16) {
      // Blocks without a column distance below K in reach are clipped whole (the hearts
      // of the areas).
      B nearest = L::minB(L::loadB(sq + x - R), L::loadB(sq + x + R));
      if (R > 8) nearest = L::minB(nearest, L::loadB(sq + x - R + 16));
      if (L::maskB(L::eqB(L::maxB(nearest, kv), nearest)) == 0xFFFF) {
        L::storeB(o + x, kv);
        L::storeB(lv + x, topv);
        continue;
      }
      B acc = kv;
      for (int k = -R; k <= R; ++k) acc = L::minB(acc, L::addsB(L::loadB(sq + x + k), kk[k + R]));
      L::storeB(o + x, acc);
      L::storeB(lv + x, L::minB(L::roundScaledSqrtB(acc, float(kLevelsPerPel)), topv));
    }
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

// The distance map the flood runs on, for maximum distances up to kMaxByteDistance:
// squared distances clipped at K = ceil(maxDistance^2) <= 225 fit a byte, and only
// offsets of up to R pels (R^2 < K) can give a distance below K, so each row takes the
// minimum of 2R + 1 shifted copies of the squared column distances (saturating bytes, 16
// pels per instruction). Writes d2 (clipped squared distance) and lev (flood level through
// the table) for the window pels and 0 for the padding.
//
// The levels of 16 distances at once are round(4 sqrt(d)) in single precision: for every
// d up to 255 the value stays at least 0.002 off a rounding tie, far above the float
// error, so they equal the table below K (and truncating d + 0.5 does not depend on the
// rounding mode).
template <class L>
void fSmallDistance(const cGeom& g, const std::uint8_t* code, bool border, int K,
                    const std::uint8_t levelOf[256], std::uint8_t* d2, std::uint8_t* lev) {
  const int w = g.w, h = g.h;
  int R = 0;
  while ((R + 1) * (R + 1) < K) ++R;
  const int C = R + 1;  // column distances saturate here: C^2 >= K
  std::memset(d2, 0, std::size_t(g.s));
  std::memset(lev, 0, std::size_t(g.s));
  std::memset(d2 + std::ptrdiff_t(h + 1) * g.s, 0, std::size_t(g.s));
  std::memset(lev + std::ptrdiff_t(h + 1) * g.s, 0, std::size_t(g.s));
  // The column distances of the row beyond the window: "far" (or, with a border, an edge).
  std::vector<std::uint8_t> run(std::size_t(w) + 16, std::uint8_t(border ? 0 : C));
  fDownPass<L>(g, code, C, run.data(), d2);
  std::fill(run.begin(), run.end(), std::uint8_t(border ? 0 : C));
  // The row buffer of squared column distances has margins of "far" (or, with a border,
  // an edge column on either side).
  std::vector<std::uint8_t> sb(std::size_t(w) + 2 * std::size_t(R) + 32, 255);
  if (border && R > 0)
    sb[std::size_t(R) - 1] = sb[std::size_t(R + w)] = 0;  // R = 0: only the pel itself counts
  fUpPass<L>(g, K, R, levelOf, run.data(), sb.data() + R, d2, lev);
}

}  // namespace

template <class Lev, class D2, class L>
void fDistanceMaps(const kcPelBuffer_const<std::uint8_t>& edgeImage, const kcWatershedRunParams& params,
                   const cGeom& g, cMaps<Lev, D2>& m) {
  const double maxD = params.maxDistance();
  m.top = int(std::lround(maxD * kLevelsPerPel));
  // Squared distances are clipped at K: from there on the level is the top.
  const std::uint32_t K = std::uint32_t(std::ceil(maxD * maxD - kRoundingSlack));
  auto levelOf = [&](std::uint32_t d) {
    return Lev(std::min(int(std::lround(std::min(std::sqrt(double(d)), maxD) * kLevelsPerPel)), m.top));
  };
  m.bottom = int(levelOf(1));

  m.code = fUninit<std::uint8_t>(g.n);
  m.lev = fUninit<Lev>(g.n);
  m.d2 = fUninit<D2>(g.n);
  std::uint8_t* const dir = m.code.get();
  Lev* const lev = m.lev.get();
  D2* const d2 = m.d2.get();

  const std::size_t numEdge = fClassify<L>(edgeImage, params.edgeThreshold(), params.minEdgePels(), g, dir);
  if constexpr (sizeof(D2) == 1) {
    std::uint8_t table[256] = {};
    for (std::uint32_t d = 0; d <= K; ++d) table[d] = std::uint8_t(levelOf(d));
    fSmallDistance<L>(g, dir, params.borderIsEdge(), int(K), table, d2, lev);
  } else {
    std::fill_n(d2, g.n, D2(0));
    std::fill_n(lev, g.n, Lev(0));
    fExactDistance(g, dir, params.borderIsEdge(), numEdge, d2 + g.at(0, 0), g.s);
    for (int y = 0; y < g.h; ++y)
      for (std::ptrdiff_t p = g.at(0, y); p < g.at(g.w, y); ++p) {
        d2[p] = std::min<D2>(d2[p], D2(K));
        lev[p] = dir[p] ? Lev(0) : levelOf(std::uint32_t(d2[p]));
      }
  }
}

template std::size_t fClassify<kc_FastLanes>(const kcPelBuffer_const<std::uint8_t>&, int, double,
                                             const cGeom&, std::uint8_t*);
template void fExactDistance<std::uint32_t>(const cGeom&, const std::uint8_t*, bool, std::size_t,
                                            std::uint32_t*, std::ptrdiff_t);
template void fDistanceMaps<std::uint8_t, std::uint8_t, kc_FastLanes>(const kcPelBuffer_const<std::uint8_t>&,
                                                                      const kcWatershedRunParams&,
                                                                      const cGeom&,
                                                                      cMaps<std::uint8_t, std::uint8_t>&);
template void fDistanceMaps<std::uint8_t, std::uint8_t, kc_PortableLanes>(
    const kcPelBuffer_const<std::uint8_t>&, const kcWatershedRunParams&, const cGeom&,
    cMaps<std::uint8_t, std::uint8_t>&);
template void fDistanceMaps<std::uint16_t, std::uint32_t, kc_FastLanes>(
    const kcPelBuffer_const<std::uint8_t>&, const kcWatershedRunParams&, const cGeom&,
    cMaps<std::uint16_t, std::uint32_t>&);
template void fDistanceMaps<std::uint16_t, std::uint32_t, kc_PortableLanes>(
    const kcPelBuffer_const<std::uint8_t>&, const kcWatershedRunParams&, const cGeom&,
    cMaps<std::uint16_t, std::uint32_t>&);

}  // namespace kc_wshd
