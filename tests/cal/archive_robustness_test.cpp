// Every record loader, given truncated or corrupted streams, returns a record or throws a
// typed toolkit exception: never a crash, a hang or an unbounded allocation (ASan builds
// run the same test), and never a broken invariant: a kcAssertionFailure is a bug in the
// loader, not a refusal of bad input.
#include <gtest/gtest.h>

#include <random>

#include "fuzz/record_loaders.h"

namespace {
// Loads the bytes; true when the loader accepted them, false when it refused them with a
// typed error. A kcAssertionFailure fails the test (how names the input, for replay);
// anything that is not a kcException escapes and fails it too.
bool tryLoad(const kc_RecordLoader& r, const std::vector<std::uint8_t>& bytes, const std::string& how) {
  kcArchive ar(bytes);
  try {
    r.load(ar);
    return true;
  } catch (const kcAssertionFailure& e) {
    ADD_FAILURE() << how << ": " << e.what();
    return false;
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
      EXPECT_FALSE(tryLoad(r, cut, "prefix of " + std::to_string(n) + " bytes"))
          << "prefix of " << n << " bytes accepted";
    }
    // Every byte flipped to several values, including the ones that make counts huge.
    for (std::size_t i = 0; i < s.size(); ++i) {
      for (std::uint8_t v :
           {std::uint8_t(s[i] ^ 0xFF), std::uint8_t(s[i] + 1), std::uint8_t(0x7F), std::uint8_t(0)}) {
        std::vector<std::uint8_t> m = s;
        m[i] = v;
        tryLoad(r, m, "byte " + std::to_string(i) + " set to " + std::to_string(v));
      }
    }
    // Random multi-byte mutations.
    for (int k = 0; k < 300; ++k) {
      std::vector<std::uint8_t> m = s;
      int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
      tryLoad(r, m, "random mutation " + std::to_string(k));
    }
  }
}
