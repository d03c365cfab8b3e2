// The operations that the lanes of both widths share, applied to one set of inputs, with
// every result as bit patterns: the lane tests compare a vector type's list with its
// portable twin's. Included by lanes_test.cpp and, inside the AVX2 region, by
// lanes_avx2_ops.cpp, after <bit>, <cstdint>, <vector> and toolkit/std/lanes.h.
#pragma once

// Inputs for the widest lanes; narrower ones read the beginning.
struct kc_LaneOpInputs {
  float f[8], g[8];
  std::uint8_t a[32], b[32], s;
  std::uint16_t h[16], k[16];
  std::uint32_t need;
};

// The AVX2 lanes' list (lanes_avx2_ops.cpp); only for processors with AVX2.
std::vector<std::vector<std::uint32_t>> kf_SharedLaneOpsAvx2(const kc_LaneOpInputs& in);

namespace {

constexpr float kSumOrderProbe[8] = {1.0f, 0x1p-60f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

template <class L>
std::vector<std::vector<std::uint32_t>> sharedLaneOps(const kc_LaneOpInputs& in) {
  using F = typename L::F;
  using M = typename L::M;
  using B = typename L::B;
  using H = typename L::H;
  constexpr int W = L::kFloats, NB = L::kBytes;
  auto floats = [&](F v) {
    float o[W];
    L::store(o, v);
    std::vector<std::uint32_t> r(W);
    for (int i = 0; i < W; ++i) r[i] = std::bit_cast<std::uint32_t>(o[i]);
    return r;
  };
  // A double's bits (any NaN as one: its sign and payload follow the operand order, which
  // the compiler may swap in the portable code).
  auto doubleBits = [](double d) {
    const std::uint64_t b = std::isnan(d) ? 0x7FF8000000000000u : std::bit_cast<std::uint64_t>(d);
    return std::vector<std::uint32_t>{std::uint32_t(b), std::uint32_t(b >> 32)};
  };
  // A mask through both ways of applying it.
  auto mask = [&](M m) {
    std::vector<std::uint32_t> r = floats(L::select(m, L::set1(1.0f), L::set1(-2.0f)));
    const std::vector<std::uint32_t> z = floats(L::zeroWhere(m, L::set1(3.0f)));
    r.insert(r.end(), z.begin(), z.end());
    return r;
  };
  auto bytes = [&](B v) {
    std::uint8_t o[NB];
    L::storeB(o, v);
    return std::vector<std::uint32_t>(o, o + NB);
  };
  auto counts = [](H v) {
    std::uint16_t o[16];
    L::storeH(o, v);
    return std::vector<std::uint32_t>(o, o + 16);
  };

  const F x = L::load(in.f), y = L::load(in.g), zero = L::set1(0.0f);
  // Exponents for pow2 and integers for toFloat, from x clamped to the normal range (NaN
  // lanes become -126: max returns its second operand).
  const typename L::I e = L::roundInt(L::min(L::max(x, L::set1(-126.0f)), L::set1(127.0f)));
  const typename L::I big =
      L::roundInt(L::mul(L::min(L::max(x, L::set1(-1e6f)), L::set1(1e6f)), L::set1(1000.0f)));
  std::vector<std::vector<std::uint32_t>> out = {
      floats(L::add(x, y)),
      floats(L::sub(x, y)),
      floats(L::mulAdd(x, y, L::sub(y, x))),
      doubleBits(L::sumDouble(x)),
      doubleBits(L::sumDouble(L::mul(x, y))),
      // 1 + 2^-60 - 1 gives 2^-60 only in the order the lanes promise (sequentially 0).
      doubleBits(L::sumDouble(L::load(kSumOrderProbe))),
      floats(L::mul(x, y)),
      floats(L::div(x, y)),
      floats(L::min(x, y)),
      floats(L::max(x, y)),
      floats(L::sqrt(L::abs(x))),
      floats(L::abs(y)),
      floats(L::set1(in.f[0])),
      mask(L::lt(x, y)),
      mask(L::le(x, y)),
      mask(L::ge(x, y)),
      mask(L::andM(L::ge(x, zero), L::le(y, zero))),
      mask(L::orM(L::lt(x, zero), L::ge(y, x))),
      floats(L::select(L::le(x, y), x, y)),
      floats(L::zeroWhere(L::ge(x, y), x)),
      floats(L::toFloat(e)),
      floats(L::toFloat(big)),
      floats(L::pow2(e)),
  };

  const B a = L::loadB(in.a), b = L::loadB(in.b);
  std::uint16_t wide[NB];
  L::storeWideB(wide, a, b);
  for (const B r : {L::set1B(in.s), L::andB(a, b), L::andNotB(a, b), L::orB(a, b), L::xorB(a, b),
                    L::selectB(L::eqB(a, b), a, b), L::selectB(a, a, b), L::minB(a, b), L::maxB(a, b),
                    L::eqB(a, L::set1B(in.s))})
    out.push_back(bytes(r));
  out.emplace_back(wide, wide + NB);

  const H h = L::loadH(in.h), k = L::loadH(in.k), sums = L::prefixH(h);
  for (const H r : {L::zeroH(), h, L::addH(h, k), L::subH(h, k), sums, L::prefixH(L::subH(k, h))})
    out.push_back(counts(r));
  // Ranks from 0 to beyond the total (in.h keeps its total below 65535, the largest need).
  std::vector<std::uint32_t> found;
  const std::uint32_t total = L::lastH(sums);
  for (std::uint32_t need : {0u, 1u, in.need, total / 3, total - 1, total, total + 1, 65535u}) {
    std::uint32_t before = 12345;
    found.push_back(std::uint32_t(L::firstAtLeastH(sums, need, before)));
    found.push_back(before);
  }
  found.push_back(total);
  out.push_back(found);
  return out;
}

}  // namespace
