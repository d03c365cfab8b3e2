// Internal to the X-junction fit: the pixel kernel, generic in its lanes
// (toolkit/std/lanes.h: W floats at a time, every operation IEEE-exact per lane, so that a
// vector type and the portable twin of its width give identical bits). Included by
// xjunction_pass.cpp (portable and SSE2 lanes, and the portable twin of the 256-bit ones)
// and xjunction_pass_avx2.cpp (AVX2 lanes, inside their region), each time after every
// header it needs (<cmath>, <cstdint>, <cstring>, lanes.h, xjunction_pass.h,
// xjunction_model.h): everything here has internal linkage, so no code built for one target
// can stand in for another's.
#pragma once

namespace xjunction_detail {
namespace {

// exp(x) for x <= 0, clamped at -30 (e^-30 is 1e-13 of the peak, far below what matters):
// the values it makes, and their products in the pattern, its derivatives and the normal
// matrix, then stay normal floats. Denormal results are slow on many processors (pixels far
// from one edge took the whole pass 1.7 times as long with the clamp at -80). Cody-Waite
// reduction by ln 2 and a degree-6 polynomial, relative error about 2e-7.
template <class L>
inline typename L::F kf_Exp(typename L::F x) {
  using F = typename L::F;
  x = L::max(x, L::set1(-30.0f));
  const typename L::I k = L::roundInt(L::mul(x, L::set1(1.44269504f)));  // nearest, halves to even
  const F n = L::toFloat(k), scale = L::pow2(k);
  F f = L::sub(x, L::mul(n, L::set1(0.693359375f)));
  f = L::sub(f, L::mul(n, L::set1(-2.12194440e-4f)));
  F p = L::set1(1.0f / 720.0f);
  p = L::mulAdd(p, f, L::set1(1.0f / 120.0f));
  p = L::mulAdd(p, f, L::set1(1.0f / 24.0f));
  p = L::mulAdd(p, f, L::set1(1.0f / 6.0f));
  p = L::mulAdd(p, f, L::set1(0.5f));
  p = L::mulAdd(p, f, L::set1(1.0f));
  p = L::mulAdd(p, f, L::set1(1.0f));
  return L::mul(p, scale);
}

// Phi(x) and phi(x) with one exponential (Abramowitz-Stegun 7.1.26 for the tail, absolute
// error below 2e-7).
template <class L>
inline void kf_Phi(typename L::F x, typename L::F& cdf, typename L::F& pdf) {
  using F = typename L::F;
  const F e = kf_Exp<L>(L::mul(L::mul(x, x), L::set1(-0.5f)));
  pdf = L::mul(e, L::set1(0.398942280f));
  const F t = L::div(L::set1(1.0f), L::mulAdd(L::abs(x), L::set1(0.231641939f), L::set1(1.0f)));
  F poly = L::set1(1.061405429f);
  poly = L::mulAdd(poly, t, L::set1(-1.453152027f));
  poly = L::mulAdd(poly, t, L::set1(1.421413741f));
  poly = L::mulAdd(poly, t, L::set1(-0.284496736f));
  poly = L::mulAdd(poly, t, L::set1(0.254829592f));
  const F tail = L::mul(L::mul(poly, t), L::mul(e, L::set1(0.5f)));  // Phi(-|x|)
  cdf = L::select(L::ge(x, L::set1(0.0f)), L::sub(L::set1(1.0f), tail), tail);
}

// Pixels whose float sums are added into doubles at a time.
constexpr int kFlushPixels = 256;

// Two vectors of L in lockstep (the AVX2 pass runs on them). The pixel model is one long
// chain of dependent operations (an exponential, a division, two polynomials); two
// independent chains side by side keep the processor's units busy where one leaves them
// waiting on each result. Every operation is L's on each half, so each half's bits are those
// of L alone. (The operations are one-line forwards, alike by design.)
template <class L>
struct kc_LanePair {
  using Base = L;
  static constexpr int kFloats = 2 * L::kFloats;
  struct F {
    typename L::F a, b;
  };
  struct I {
    typename L::I a, b;
  };
  struct M {
    typename L::M a, b;
  };
#define KC_PAIR_FN __attribute__((always_inline)) static inline
  KC_PAIR_FN F load(const float* p) { return {L::load(p), L::load(p + L::kFloats)}; }
  KC_PAIR_FN F set1(float s) { return {L::set1(s), L::set1(s)}; }
  KC_PAIR_FN F add(F x, F y) { return {L::add(x.a, y.a), L::add(x.b, y.b)}; }
  KC_PAIR_FN F sub(F x, F y) { return {L::sub(x.a, y.a), L::sub(x.b, y.b)}; }
  KC_PAIR_FN F mul(F x, F y) { return {L::mul(x.a, y.a), L::mul(x.b, y.b)}; }
  KC_PAIR_FN F div(F x, F y) { return {L::div(x.a, y.a), L::div(x.b, y.b)}; }
  KC_PAIR_FN F mulAdd(F x, F y, F z) { return {L::mulAdd(x.a, y.a, z.a), L::mulAdd(x.b, y.b, z.b)}; }
  KC_PAIR_FN F max(F x, F y) { return {L::max(x.a, y.a), L::max(x.b, y.b)}; }
  KC_PAIR_FN F abs(F x) { return {L::abs(x.a), L::abs(x.b)}; }
  KC_PAIR_FN M le(F x, F y) { return {L::le(x.a, y.a), L::le(x.b, y.b)}; }
  KC_PAIR_FN M ge(F x, F y) { return {L::ge(x.a, y.a), L::ge(x.b, y.b)}; }
  KC_PAIR_FN M andM(M x, M y) { return {L::andM(x.a, y.a), L::andM(x.b, y.b)}; }
  KC_PAIR_FN M orM(M x, M y) { return {L::orM(x.a, y.a), L::orM(x.b, y.b)}; }
  KC_PAIR_FN F select(M m, F x, F y) { return {L::select(m.a, x.a, y.a), L::select(m.b, x.b, y.b)}; }
  KC_PAIR_FN F zeroWhere(M m, F x) { return {L::zeroWhere(m.a, x.a), L::zeroWhere(m.b, x.b)}; }
  KC_PAIR_FN I roundInt(F x) { return {L::roundInt(x.a), L::roundInt(x.b)}; }
  KC_PAIR_FN F toFloat(I k) { return {L::toFloat(k.a), L::toFloat(k.b)}; }
  KC_PAIR_FN F pow2(I k) { return {L::pow2(k.a), L::pow2(k.b)}; }
#undef KC_PAIR_FN
};

// The halves of a value: one for plain lanes, two for a pair.
template <class L>
struct kc_Halves {
  using Base = L;
  static constexpr int kCount = 1;
  static typename L::F half(typename L::F x, int) { return x; }
};
template <class L>
struct kc_Halves<kc_LanePair<L>> {
  using Base = L;
  static constexpr int kCount = 2;
  static typename L::F half(typename kc_LanePair<L>::F x, int k) { return k == 0 ? x.a : x.b; }
};

// Adds one block of the chunk's sums: rows I0.. I0 + NI - 1 against columns J0.. J0 + NJ - 1
// of the Gram matrix of the columns in buf (kFlushPixels floats each), the entries on or
// below the diagonal; the block's accumulators stay in registers over the chunk. Each
// entry's lanes are added in pixel order, then summed in double (sumDouble's order) into
// the entry's sum.
template <class B, int I0, int NI, int J0, int NJ>
inline void kf_GramBlock(const float* buf, int m, double* sums) {
  using BF = typename B::F;
  BF acc[NI][NJ];
#pragma GCC unroll 4
  for (int a = 0; a < NI; ++a)
#pragma GCC unroll 4
    for (int b = 0; b < NJ; ++b) acc[a][b] = B::set1(0.0f);
  for (int i = 0; i < m; i += B::kFloats) {
    BF row[NI], col[NJ];
#pragma GCC unroll 4
    for (int a = 0; a < NI; ++a) row[a] = B::load(buf + (I0 + a) * kFlushPixels + i);
#pragma GCC unroll 4
    for (int b = 0; b < NJ; ++b) col[b] = B::load(buf + (J0 + b) * kFlushPixels + i);
#pragma GCC unroll 4
    for (int a = 0; a < NI; ++a)
#pragma GCC unroll 4
      for (int b = 0; b < NJ; ++b)
        if (J0 + b <= I0 + a) acc[a][b] = B::mulAdd(row[a], col[b], acc[a][b]);
  }
#pragma GCC unroll 4
  for (int a = 0; a < NI; ++a)
#pragma GCC unroll 4
    for (int b = 0; b < NJ; ++b)
      if (J0 + b <= I0 + a) sums[(I0 + a) * (I0 + a + 1) / 2 + J0 + b] += B::sumDouble(acc[a][b]);
}

// The chunk's Gram matrix of the NC columns J_0.. J_NC-2, r (packed lower triangle: the
// normal matrix, then J^T r, then the cost), by blocks of at most 3 x 4 entries.
template <class B, int NC, int I0 = 0, int J0 = 0>
inline void kf_GramFrom(const float* buf, int m, double* sums) {
  constexpr int NI = NC - I0 < 3 ? NC - I0 : 3;
  constexpr int JEnd = I0 + NI;
  constexpr int NJ = JEnd - J0 < 4 ? JEnd - J0 : 4;
  kf_GramBlock<B, I0, NI, J0, NJ>(buf, m, sums);
  if constexpr (J0 + NJ < JEnd)
    kf_GramFrom<B, NC, I0, J0 + NJ>(buf, m, sums);
  else if constexpr (I0 + NI < NC)
    kf_GramFrom<B, NC, I0 + NI, 0>(buf, m, sums);
}

// A chunk's sums: buf holds the columns J_0.. J_NP-1, r, wt of m pixels.
template <class B, int NP>
inline void kf_Gram(const float* buf, int m, double* sums) {
  kf_GramFrom<B, NP + 1>(buf, m, sums);
  // The count: the sum of the weights.
  typename B::F acc = B::set1(0.0f);
  for (int i = 0; i < m; i += B::kFloats) acc = B::add(acc, B::load(buf + (NP + 1) * kFlushPixels + i));
  sums[(NP + 1) * (NP + 2) / 2] += B::sumDouble(acc);
}

// NP: the parameters whose normal equations are summed (0: the cost only).
template <class L, int NP>
void kf_Pass(const kc_XJunctionPixelView& px, const double* p, double radius, kc_XJunctionPassResult& out) {
  constexpr int kSums = NP * (NP + 1) / 2 + NP + 2;  // H, g, cost, count
  using F = typename L::F;
  // Per-pass constants, in double first.
  const double ca = std::cos(p[kThA]), sa = std::sin(p[kThA]);
  const double cb = std::cos(p[kThB]), sb = std::sin(p[kThB]);
  const double invS = 1.0 / p[kS];
  kc_XJunctionRho q;
  q.set(ca * cb + sa * sb);
  const double dRhoA = -sa * cb + ca * sb;  // d cos(A - B) / dA; by B it is the negative
  const double gxR = p[kGx] / radius, gyR = p[kGy] / radius;
  const F fCx = L::set1(float(p[kCx])), fCy = L::set1(float(p[kCy]));
  const F fCa = L::set1(float(ca)), fSa = L::set1(float(sa)), fCb = L::set1(float(cb)),
          fSb = L::set1(float(sb));
  const F fRho = L::set1(float(q.rho)), fInvKappa = L::set1(float(q.invKappa));
  const F fM = L::set1(float(p[kM])), fH = L::set1(float(p[kH]));
  const F fGxR = L::set1(float(gxR)), fGyR = L::set1(float(gyR));
  const F fInvR = L::set1(float(1.0 / radius));
  // The illumination acts before the blur: blurring (G L) gives G blur(L) plus
  // s^2 grad G . grad blur(L), i.e. 2 h s (pa nA.gradG + pb nB.gradG).
  const F fShA = L::set1(float(2.0 * p[kH] * p[kS] * (ca * gxR + sa * gyR)));
  const F fShB = L::set1(float(2.0 * p[kH] * p[kS] * (cb * gxR + sb * gyR)));
  // Jacobian factors: dP/dc = -(pa nA + pb nB) / s and so on.
  const F fNegCaS = L::set1(float(-ca * invS)), fNegSaS = L::set1(float(-sa * invS));
  const F fNegCbS = L::set1(float(-cb * invS)), fNegSbS = L::set1(float(-sb * invS));
  // Bent edges (known curvature k): nA.u + k / 2 (tA.u)^2 with tA = (sA, -cA) along the edge.
  const F fInvS = L::set1(float(invS));
  const F fHkA = L::set1(float(0.5 * p[kKa])), fHkB = L::set1(float(0.5 * p[kKb]));
  const F fKaS = L::set1(float(p[kKa] * invS)), fKbS = L::set1(float(p[kKb] * invS));
  const F fDRhoA = L::set1(float(dRhoA)), fDRhoB = L::set1(float(-dRhoA));
  const F fNegInvS = L::set1(float(-invS));
  const F fHsR = L::set1(float(p[kH] * p[kS] / radius));
  F nodeSin[kMaxNodes], nodeSec[kMaxNodes], nodeW[kMaxNodes];
  for (int k = 0; k < q.n; ++k) {
    nodeSin[k] = L::set1(float(2.0 * q.sinT[k]));
    nodeSec[k] = L::set1(float(-q.halfSec2[k]));
    nodeW[k] = L::set1(float(2.0 * q.weight[k]));
  }
  const F zero = L::set1(0.0f), one = L::set1(1.0f), two = L::set1(2.0f), three = L::set1(3.0f);
  const F clipHi = L::set1(255.0f);
  // Mehler's series up to rho^4 is good to 1e-7 for |rho| <= 0.1 (the next term is
  // rho^5 / 120 He_4(a) He_4(b) phi(a) phi(b)); beyond it the quadrature takes over.
  const bool mehler = std::fabs(q.rho) <= 0.1;
  const double r1 = q.rho;
  const F fR1 = L::set1(float(r1)), fR2 = L::set1(float(r1 * r1 / 2.0));
  const F fR3 = L::set1(float(r1 * r1 * r1 / 6.0)), fR4 = L::set1(float(r1 * r1 * r1 * r1 / 24.0));

  using Hv = kc_Halves<L>;
  using B = typename Hv::Base;
  constexpr int kCols = NP + 2;  // J, r, wt
  alignas(64) float buf[kCols * kFlushPixels];
  auto keep = [&](int col, int i, F value) {
    for (int half = 0; half < Hv::kCount; ++half)
      B::store(buf + col * kFlushPixels + i + half * B::kFloats, Hv::half(value, half));
  };
  double sums[kSums] = {};
  const int n = px.n;
  for (int c0 = 0; c0 < n; c0 += kFlushPixels) {
    const int m = n - c0 < kFlushPixels ? n - c0 : kFlushPixels;
    for (int i = 0; i < m; i += L::kFloats) {
      const F x = L::load(px.x + c0 + i), y = L::load(px.y + c0 + i), v = L::load(px.v + c0 + i),
              w = L::load(px.w + c0 + i);
      const F ux = L::sub(x, fCx), uy = L::sub(y, fCy);
      const F dA0 = L::mulAdd(fCa, ux, L::mul(fSa, uy)), tA = L::sub(L::mul(fSa, ux), L::mul(fCa, uy));
      const F dB0 = L::mulAdd(fCb, ux, L::mul(fSb, uy)), tB = L::sub(L::mul(fSb, ux), L::mul(fCb, uy));
      const F a = L::mul(L::mulAdd(fHkA, L::mul(tA, tA), dA0), fInvS);
      const F b = L::mul(L::mulAdd(fHkB, L::mul(tB, tB), dB0), fInvS);
      F cA, dA, cB, dB;
      kf_Phi<L>(a, cA, dA);
      kf_Phi<L>(b, cB, dB);
      // P = Phi(a) Phi(b) + Phi(-a) Phi(-b) + 2 Q.
      F P = L::mulAdd(cA, cB, L::mul(L::sub(one, cA), L::sub(one, cB)));
      F pa, pb, pr;
      if (mehler) {
        // Nearly orthogonal edges: Q = phi(a) phi(b) sum_k rho^(k+1) / (k+1)! He_k(a) He_k(b)
        // (Mehler's expansion), four terms; the derivatives to first order in rho.
        const F a2 = L::mul(a, a), b2 = L::mul(b, b);
        const F h2 = L::mul(L::sub(a2, one), L::sub(b2, one));
        const F h3 = L::mul(L::mul(a, L::sub(a2, three)), L::mul(b, L::sub(b2, three)));
        const F ab = L::mul(a, b);
        const F series = L::add(L::mulAdd(ab, fR2, fR1), L::mulAdd(h2, fR3, L::mul(h3, fR4)));
        const F dd = L::mul(dA, dB);
        P = L::mulAdd(two, L::mul(dd, series), P);
        // 2 Phi(b') - 1 with b' = (b - rho a) / kappa ~ b - rho a.
        pa = L::mul(dA, L::sub(L::sub(L::mul(two, cB), one), L::mul(L::mul(two, dB), L::mul(fRho, a))));
        pb = L::mul(dB, L::sub(L::sub(L::mul(two, cA), one), L::mul(L::mul(two, dA), L::mul(fRho, b))));
        pr = L::mul(two, L::mul(dd, L::mulAdd(fRho, ab, one)));
      } else {
        const F s2 = L::mulAdd(a, a, L::mul(b, b)), ab = L::mul(a, b);
        F sum = zero;
        for (int k = 0; k < q.n; ++k)
          sum = L::mulAdd(nodeW[k], kf_Exp<L>(L::mul(L::sub(s2, L::mul(ab, nodeSin[k])), nodeSec[k])), sum);
        P = L::add(P, sum);
        F cBp, dBp, cAp, dAp;
        kf_Phi<L>(L::mul(L::sub(b, L::mul(fRho, a)), fInvKappa), cBp, dBp);
        kf_Phi<L>(L::mul(L::sub(a, L::mul(fRho, b)), fInvKappa), cAp, dAp);
        pa = L::mul(dA, L::sub(L::mul(two, cBp), one));
        pb = L::mul(dB, L::sub(L::mul(two, cAp), one));
        pr = L::mul(two, L::mul(L::mul(dA, dBp), fInvKappa));
      }
      const F G = L::add(one, L::mulAdd(fGxR, x, L::mul(fGyR, y)));
      const F twoP1 = L::sub(L::mul(two, P), one);
      const F Lv = L::mulAdd(fH, twoP1, fM);
      const F M = L::mulAdd(G, Lv, L::mulAdd(fShA, pa, L::mul(fShB, pb)));
      // Censored: a clipped pixel whose model lies beyond the clip says nothing more.
      const typename L::M censored =
          L::orM(L::andM(L::ge(v, clipHi), L::ge(M, clipHi)), L::andM(L::le(v, zero), L::le(M, zero)));
      const F wt = L::zeroWhere(censored, w);
      const F r = L::mul(L::sub(v, M), wt);
      [[maybe_unused]] F J[kParams];
      if constexpr (NP > 0) {
        const F dP = L::mul(L::mul(two, fH), L::mul(G, wt));
        const F ktA = L::mul(fKaS, tA), ktB = L::mul(fKbS, tB);
        J[kCx] = L::mul(dP, L::mulAdd(pa, L::sub(fNegCaS, L::mul(ktA, fSa)),
                                      L::mul(pb, L::sub(fNegCbS, L::mul(ktB, fSb)))));
        J[kCy] =
            L::mul(dP, L::mulAdd(pa, L::mulAdd(ktA, fCa, fNegSaS), L::mul(pb, L::mulAdd(ktB, fCb, fNegSbS))));
        J[kThA] = L::mul(dP, L::mulAdd(pa, L::sub(L::mul(ktA, dA0), L::mul(tA, fInvS)), L::mul(pr, fDRhoA)));
        J[kThB] = L::mul(dP, L::mulAdd(pb, L::sub(L::mul(ktB, dB0), L::mul(tB, fInvS)), L::mul(pr, fDRhoB)));
        J[kS] = L::mul(dP, L::mul(L::mulAdd(pa, a, L::mul(pb, b)), fNegInvS));
        J[kM] = L::mul(G, wt);
        J[kH] = L::mul(J[kM], twoP1);
        if constexpr (NP > kGx) {
          // G L and the shift term 2 h s (pa nA + pb nB).grad G, both linear in the gradient.
          const F lw = L::mul(Lv, L::mul(wt, fInvR));
          const F sh = L::mul(L::mul(fHsR, wt), two);
          J[kGx] = L::mulAdd(lw, x, L::mul(sh, L::mulAdd(pa, fCa, L::mul(pb, fCb))));
          J[kGy] = L::mulAdd(lw, y, L::mul(sh, L::mulAdd(pa, fSa, L::mul(pb, fSb))));
        }
      }
      keep(NP, i, r);
      keep(NP + 1, i, wt);
      if constexpr (NP > 0)
        for (int k = 0; k < NP; ++k) keep(k, i, J[k]);
    }
    kf_Gram<B, NP>(buf, m, sums);
  }
  out = kc_XJunctionPassResult();
  out.cost = sums[kSums - 2];
  out.active = int(std::lround(sums[kSums - 1]));
  int t = 0;
  for (int ii = 0; ii < NP; ++ii) {
    for (int jj = 0; jj <= ii; ++jj) out.h[ii][jj] = sums[t++];
    out.g[ii] = sums[kSums - 2 - NP + ii];
  }
}

template <class L>
void kf_PassOf(const kc_XJunctionPixelView& px, const double* p, double radius, int params,
               kc_XJunctionPassResult& out) {
  if (params == kParams)
    kf_Pass<L, kParams>(px, p, radius, out);
  else if (params == kBaseParams)
    kf_Pass<L, kBaseParams>(px, p, radius, out);
  else
    kf_Pass<L, 0>(px, p, radius, out);
}

}  // namespace
}  // namespace xjunction_detail
