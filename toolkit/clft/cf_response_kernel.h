// The ring response kernel, shared by the translation units that compile it for different
// lanes (cf_response.cpp: portable and SSE2; cf_response_avx2.cpp: AVX2). Included inside
// an anonymous namespace by each of them: nothing here has external linkage.
//
// A lane type L offers, over W (sixteen 16-bit integers, one per pixel) and B (sixteen
// bytes): loadBytes, widen (B to W), widenAbsDiff (|a - b| of two B as W), add, sub, abs,
// times5, times10, times16, subSaturated and store. The arithmetic is exact integer
// arithmetic within the 16-bit range, so every lane type gives the same values.

// The response of 16 pixels starting at p. Samples are taken four at a time, a quarter
// turn apart (n, n + 4, n + 8, n + 12), so that only the running sums stay live: SR from
// the pair sums, DR from byte-wise absolute differences, the ring sum from the pair sums.
template <class L>
inline void kf_Score16(const std::uint8_t* p, const std::ptrdiff_t* off, std::ptrdiff_t stride,
                       std::int16_t* o) {
  typename L::W sr{}, dr{}, ring{};
  for (int n = 0; n < 4; ++n) {
    const typename L::B a = L::loadBytes(p + off[n]), b = L::loadBytes(p + off[n + 8]);
    const typename L::B c = L::loadBytes(p + off[n + 4]), d = L::loadBytes(p + off[n + 12]);
    const typename L::W pairA = L::add(L::widen(a), L::widen(b)), pairC = L::add(L::widen(c), L::widen(d));
    const typename L::W opposite = L::add(L::widenAbsDiff(a, b), L::widenAbsDiff(c, d));
    const typename L::W quarter = L::abs(L::sub(pairA, pairC));
    const typename L::W both = L::add(pairA, pairC);
    if (n == 0) {
      sr = quarter;
      dr = opposite;
      ring = both;
    } else {
      sr = L::add(sr, quarter);
      dr = L::add(dr, opposite);
      ring = L::add(ring, both);
    }
  }
  const typename L::W cross =
      L::add(L::add(L::add(L::widen(L::loadBytes(p)), L::widen(L::loadBytes(p - 1))),
                    L::add(L::widen(L::loadBytes(p + 1)), L::widen(L::loadBytes(p - stride)))),
             L::widen(L::loadBytes(p + stride)));
  const typename L::W mr = L::abs(L::sub(L::times5(ring), L::times16(cross)));
  L::store(o, L::subSaturated(L::sub(L::times5(sr), L::times10(dr)), mr));
}

// The response of every pixel of the plane (see kf_CfCornerResponse).
template <class L>
void kf_ResponseRows(const kc_CfPlane& plane, kc_CfResponse& out) {
  const int r = kc_CfRingRadius, w = plane.width, h = plane.height;
  out.width = w;
  out.height = h;
  out.values.resize(std::size_t(w) * std::size_t(h));
  if (w <= 2 * r || h <= 2 * r) {
    std::fill(out.values.begin(), out.values.end(), kc_CfNoResponse);
    return;
  }
  std::fill(out.values.begin(), out.values.begin() + std::ptrdiff_t(r) * w, kc_CfNoResponse);
  std::fill(out.values.end() - std::ptrdiff_t(r) * w, out.values.end(), kc_CfNoResponse);
  std::ptrdiff_t off[16];
  for (int k = 0; k < 16; ++k) off[k] = std::ptrdiff_t(kc_CfRing[k][1]) * plane.stride + kc_CfRing[k][0];
  for (int y = r; y < h - r; ++y) {
    const std::uint8_t* row = plane.row(y);
    std::int16_t* o = out.values.data() + std::size_t(y) * std::size_t(w);
    std::fill(o, o + r, kc_CfNoResponse);
    std::fill(o + w - r, o + w, kc_CfNoResponse);
    int x = r;
    for (; x + 16 <= w - r; x += 16) kf_Score16<L>(row + x, off, plane.stride, o + x);
    // The rest: one more block ending at the last pixel (it recomputes some pixels with the
    // same values), or pixel by pixel on planes narrower than a block.
    if (x < w - r && w - 2 * r >= 16)
      kf_Score16<L>(row + (w - r - 16), off, plane.stride, o + (w - r - 16));
    else
      for (; x < w - r; ++x) o[x] = std::int16_t(kf_CfCornerResponseAt(plane, x, y));
  }
}
