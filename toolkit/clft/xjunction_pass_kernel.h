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

// exp(x) for x <= 0 (clamped at -80, far below what matters): Cody-Waite reduction by ln 2
// and a degree-6 polynomial, relative error about 2e-7.
template <class L>
inline typename L::F kf_Exp(typename L::F x) {
  using F = typename L::F;
  x = L::max(x, L::set1(-80.0f));
  const typename L::I k = L::roundInt(L::mul(x, L::set1(1.44269504f)));  // nearest, halves to even
  const F n = L::toFloat(k), scale = L::pow2(k);
  F f = L::sub(x, L::mul(n, L::set1(0.693359375f)));
  f = L::sub(f, L::mul(n, L::set1(-2.12194440e-4f)));
  F p = L::set1(1.0f / 720.0f);
  p = L::add(L::mul(p, f), L::set1(1.0f / 120.0f));
  p = L::add(L::mul(p, f), L::set1(1.0f / 24.0f));
  p = L::add(L::mul(p, f), L::set1(1.0f / 6.0f));
  p = L::add(L::mul(p, f), L::set1(0.5f));
  p = L::add(L::mul(p, f), L::set1(1.0f));
  p = L::add(L::mul(p, f), L::set1(1.0f));
  return L::mul(p, scale);
}

// Phi(x) and phi(x) with one exponential (Abramowitz-Stegun 7.1.26 for the tail, absolute
// error below 2e-7).
template <class L>
inline void kf_Phi(typename L::F x, typename L::F& cdf, typename L::F& pdf) {
  using F = typename L::F;
  const F e = kf_Exp<L>(L::mul(L::mul(x, x), L::set1(-0.5f)));
  pdf = L::mul(e, L::set1(0.398942280f));
  const F t = L::div(L::set1(1.0f), L::add(L::set1(1.0f), L::mul(L::abs(x), L::set1(0.231641939f))));
  F poly = L::set1(1.061405429f);
  poly = L::add(L::mul(poly, t), L::set1(-1.453152027f));
  poly = L::add(L::mul(poly, t), L::set1(1.421413741f));
  poly = L::add(L::mul(poly, t), L::set1(-0.284496736f));
  poly = L::add(L::mul(poly, t), L::set1(0.254829592f));
  const F tail = L::mul(L::mul(poly, t), L::mul(e, L::set1(0.5f)));  // Phi(-|x|)
  cdf = L::select(L::ge(x, L::set1(0.0f)), L::sub(L::set1(1.0f), tail), tail);
}

// Pixels whose float sums are added into doubles at a time.
constexpr int kFlushPixels = 256;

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

  double sums[kSums] = {};
  F acc[kSums];
  for (F& a : acc) a = zero;
  const int n = px.n;
  int sinceFlush = 0;
  auto flush = [&] {
    float lane[L::kFloats];
    for (int k = 0; k < kSums; ++k) {
      L::store(lane, acc[k]);
      double t = 0.0;
      for (int l = 0; l < L::kFloats; ++l) t += double(lane[l]);
      sums[k] += t;
      acc[k] = zero;
    }
    sinceFlush = 0;
  };
  for (int i = 0; i < n; i += L::kFloats) {
    const F x = L::load(px.x + i), y = L::load(px.y + i), v = L::load(px.v + i), w = L::load(px.w + i);
    const F ux = L::sub(x, fCx), uy = L::sub(y, fCy);
    const F dA0 = L::add(L::mul(fCa, ux), L::mul(fSa, uy)), tA = L::sub(L::mul(fSa, ux), L::mul(fCa, uy));
    const F dB0 = L::add(L::mul(fCb, ux), L::mul(fSb, uy)), tB = L::sub(L::mul(fSb, ux), L::mul(fCb, uy));
    const F a = L::mul(L::add(dA0, L::mul(fHkA, L::mul(tA, tA))), fInvS);
    const F b = L::mul(L::add(dB0, L::mul(fHkB, L::mul(tB, tB))), fInvS);
    F cA, dA, cB, dB;
    kf_Phi<L>(a, cA, dA);
    kf_Phi<L>(b, cB, dB);
    // P = Phi(a) Phi(b) + Phi(-a) Phi(-b) + 2 Q.
    F P = L::add(L::mul(cA, cB), L::mul(L::sub(one, cA), L::sub(one, cB)));
    F pa, pb, pr;
    if (mehler) {
      // Nearly orthogonal edges: Q = phi(a) phi(b) sum_k rho^(k+1) / (k+1)! He_k(a) He_k(b)
      // (Mehler's expansion), four terms; the derivatives to first order in rho.
      const F a2 = L::mul(a, a), b2 = L::mul(b, b);
      const F h2 = L::mul(L::sub(a2, one), L::sub(b2, one));
      const F h3 = L::mul(L::mul(a, L::sub(a2, three)), L::mul(b, L::sub(b2, three)));
      const F ab = L::mul(a, b);
      const F series = L::add(L::add(fR1, L::mul(ab, fR2)), L::add(L::mul(h2, fR3), L::mul(h3, fR4)));
      const F dd = L::mul(dA, dB);
      P = L::add(P, L::mul(two, L::mul(dd, series)));
      // 2 Phi(b') - 1 with b' = (b - rho a) / kappa ~ b - rho a.
      pa = L::mul(dA, L::sub(L::sub(L::mul(two, cB), one), L::mul(L::mul(two, dB), L::mul(fRho, a))));
      pb = L::mul(dB, L::sub(L::sub(L::mul(two, cA), one), L::mul(L::mul(two, dA), L::mul(fRho, b))));
      pr = L::mul(two, L::mul(dd, L::add(one, L::mul(fRho, ab))));
    } else {
      const F s2 = L::add(L::mul(a, a), L::mul(b, b)), ab = L::mul(a, b);
      F sum = zero;
      for (int k = 0; k < q.n; ++k)
        sum =
            L::add(sum, L::mul(nodeW[k], kf_Exp<L>(L::mul(L::sub(s2, L::mul(ab, nodeSin[k])), nodeSec[k]))));
      P = L::add(P, sum);
      F cBp, dBp, cAp, dAp;
      kf_Phi<L>(L::mul(L::sub(b, L::mul(fRho, a)), fInvKappa), cBp, dBp);
      kf_Phi<L>(L::mul(L::sub(a, L::mul(fRho, b)), fInvKappa), cAp, dAp);
      pa = L::mul(dA, L::sub(L::mul(two, cBp), one));
      pb = L::mul(dB, L::sub(L::mul(two, cAp), one));
      pr = L::mul(two, L::mul(L::mul(dA, dBp), fInvKappa));
    }
    const F G = L::add(one, L::add(L::mul(fGxR, x), L::mul(fGyR, y)));
    const F twoP1 = L::sub(L::mul(two, P), one);
    const F Lv = L::add(fM, L::mul(fH, twoP1));
    const F M = L::add(L::mul(G, Lv), L::add(L::mul(fShA, pa), L::mul(fShB, pb)));
    // Censored: a clipped pixel whose model lies beyond the clip says nothing more.
    const typename L::M censored =
        L::orM(L::andM(L::ge(v, clipHi), L::ge(M, clipHi)), L::andM(L::le(v, zero), L::le(M, zero)));
    const F wt = L::zeroWhere(censored, w);
    const F r = L::mul(L::sub(v, M), wt);
    acc[kSums - 2] = L::add(acc[kSums - 2], L::mul(r, r));
    acc[kSums - 1] = L::add(acc[kSums - 1], wt);
    if constexpr (NP > 0) {
      const F dP = L::mul(L::mul(two, fH), L::mul(G, wt));
      F J[kParams];
      const F ktA = L::mul(fKaS, tA), ktB = L::mul(fKbS, tB);
      J[kCx] = L::mul(dP, L::add(L::mul(pa, L::sub(fNegCaS, L::mul(ktA, fSa))),
                                 L::mul(pb, L::sub(fNegCbS, L::mul(ktB, fSb)))));
      J[kCy] = L::mul(dP, L::add(L::mul(pa, L::add(fNegSaS, L::mul(ktA, fCa))),
                                 L::mul(pb, L::add(fNegSbS, L::mul(ktB, fCb)))));
      J[kThA] =
          L::mul(dP, L::add(L::mul(pa, L::sub(L::mul(ktA, dA0), L::mul(tA, fInvS))), L::mul(pr, fDRhoA)));
      J[kThB] =
          L::mul(dP, L::add(L::mul(pb, L::sub(L::mul(ktB, dB0), L::mul(tB, fInvS))), L::mul(pr, fDRhoB)));
      J[kS] = L::mul(dP, L::mul(L::add(L::mul(pa, a), L::mul(pb, b)), fNegInvS));
      J[kM] = L::mul(G, wt);
      J[kH] = L::mul(J[kM], twoP1);
      if constexpr (NP > kGx) {
        // G L and the shift term 2 h s (pa nA + pb nB).grad G, both linear in the gradient.
        const F lw = L::mul(Lv, L::mul(wt, fInvR));
        const F sh = L::mul(L::mul(fHsR, wt), two);
        J[kGx] = L::add(L::mul(lw, x), L::mul(sh, L::add(L::mul(pa, fCa), L::mul(pb, fCb))));
        J[kGy] = L::add(L::mul(lw, y), L::mul(sh, L::add(L::mul(pa, fSa), L::mul(pb, fSb))));
      }
#pragma GCC unroll 16
      for (int ii = 0; ii < NP; ++ii) {
#pragma GCC unroll 16
        for (int jj = 0; jj <= ii; ++jj)
          acc[ii * (ii + 1) / 2 + jj] = L::add(acc[ii * (ii + 1) / 2 + jj], L::mul(J[ii], J[jj]));
        acc[kSums - 2 - NP + ii] = L::add(acc[kSums - 2 - NP + ii], L::mul(J[ii], r));
      }
    }
    if (++sinceFlush == kFlushPixels / L::kFloats) flush();
  }
  flush();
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
