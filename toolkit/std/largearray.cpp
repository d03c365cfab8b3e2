#include "toolkit/std/largearray.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {
constexpr std::align_val_t kHugePage{std::size_t(2) << 20};
}

void* kf_LargeAllocate(std::size_t bytes) {
  if (bytes < kcLargeArrayBytes) return ::operator new(bytes == 0 ? 1 : bytes);
  void* p = ::operator new(bytes, kHugePage);
#if defined(MADV_HUGEPAGE)
  // Advice only: an error (no huge pages in this kernel) leaves ordinary pages.
  (void)madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return p;
}

void kf_LargeFree(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kcLargeArrayBytes)
    ::operator delete(p);
  else
    ::operator delete(p, kHugePage);
}
