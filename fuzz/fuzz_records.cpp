// libFuzzer target over every record loader: the first byte picks the loader, the rest is
// the stream. Loading must return or throw a kcException; anything else is a finding.
#include <cstddef>
#include <cstdint>

#include "fuzz/record_loaders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<kc_RecordLoader> loaders = kfRecordLoaders();
  if (size < 1) return 0;
  const kc_RecordLoader& r = loaders[data[0] % loaders.size()];
  kcArchive ar(std::span<const std::uint8_t>(data + 1, size - 1));
  try {
    r.load(ar);
  } catch (const kcException&) {
  }
  return 0;
}
