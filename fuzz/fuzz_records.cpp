// libFuzzer target over every record loader: the first byte picks the loader, the rest is
// the stream. Loading must return or refuse the stream with a typed kcException. A broken
// invariant (kcAssertionFailure) is a finding like a crash: the loader let corrupt input
// reach a check that only a programming error should trip. Anything that is not a
// kcException escapes and is reported by libFuzzer as well.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/record_loaders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<kc_RecordLoader> loaders = kfRecordLoaders();
  if (size < 1) return 0;
  const kc_RecordLoader& r = loaders[data[0] % loaders.size()];
  kcArchive ar(std::span<const std::uint8_t>(data + 1, size - 1));
  try {
    r.load(ar);
  } catch (const kcAssertionFailure& e) {
    std::fprintf(stderr, "%s: broken invariant while loading: %s\n", r.name, e.what());
    std::abort();
  } catch (const kcException&) {
  }
  return 0;
}
