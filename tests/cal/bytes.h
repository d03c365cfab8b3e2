// Hand-built archive byte streams for old-version fixtures.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Builds archive byte streams by hand: each method appends to b and returns *this so calls chain.
// Integers and doubles go lowest byte first, whatever the host's order; a string is its length as
// u32, then its bytes.
struct kc_Bytes {
  std::vector<std::uint8_t> b;
  kc_Bytes& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  kc_Bytes& u32(std::uint32_t v) {
    // Example: u32(0x01020304) appends 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  kc_Bytes& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  kc_Bytes& f64(double v) {
    std::uint64_t u;
    // memcpy takes the double's bit pattern, so it can be shifted out byte by byte.
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    return *this;
  }
  kc_Bytes& str(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  kc_Bytes& vec(double x, double y) { return f64(x).f64(y); }
  kc_Bytes& xform(double a, double b_, double c, double d, double tx, double ty) {
    return f64(a).f64(b_).f64(c).f64(d).f64(tx).f64(ty);
  }
  kc_Bytes& append(const std::vector<std::uint8_t>& o) {
    b.insert(b.end(), o.begin(), o.end());
    return *this;
  }
};
