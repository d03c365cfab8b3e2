// Every record loader, given truncated or corrupted streams, returns a record or throws a
// typed toolkit exception: never a crash, a hang or an unbounded allocation (ASan builds
// run the same test).
#include <gtest/gtest.h>

#include <random>

#include "fuzz/record_loaders.h"

namespace {
// Loads the bytes; true when the loader accepted them. Anything but a kcException fails.
bool tryLoad(const kc_RecordLoader& r, const std::vector<std::uint8_t>& bytes) {
  kcArchive ar(bytes);
  try {
    r.load(ar);
    return true;
  } catch (const kcException&) {
    return false;
  }
}
}  // namespace

TEST(ArchiveRobustness, SamplesLoadCompletely) {
  for (const auto& r : kfRecordLoaders()) {
    SCOPED_TRACE(r.name);
    kcArchive ar(r.sample);
    EXPECT_NO_THROW(r.load(ar));
    EXPECT_EQ(ar.remaining(), 0u);
  }
}

TEST(ArchiveRobustness, TruncationsAndByteFlipsAreTypedErrors) {
  std::mt19937 rng(20261213);  // fixed seed: the test is deterministic
  for (const auto& r : kfRecordLoaders()) {
    SCOPED_TRACE(r.name);
    const auto& s = r.sample;
    // Every proper prefix is refused (a record never ends early).
    for (std::size_t n = 0; n < s.size(); ++n) {
      std::vector<std::uint8_t> cut(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(tryLoad(r, cut)) << "prefix of " << n << " bytes accepted";
    }
    // Every byte flipped to several values, including the ones that make counts huge.
    for (std::size_t i = 0; i < s.size(); ++i) {
      for (std::uint8_t v : {std::uint8_t(s[i] ^ 0xFF), std::uint8_t(s[i] + 1), std::uint8_t(0x7F),
                             std::uint8_t(0)}) {
        std::vector<std::uint8_t> m = s;
        m[i] = v;
        tryLoad(r, m);
      }
    }
    // Random multi-byte mutations.
    for (int k = 0; k < 300; ++k) {
      std::vector<std::uint8_t> m = s;
      int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
      tryLoad(r, m);
    }
  }
}
