// Storage for large arrays of pels and per-pel work codes.
//
// An array of at least kcLargeArrayBytes is aligned to 2 MiB and, on Linux, advised for
// transparent huge pages before it is touched. The watershed's floods, its chain walks and
// the plateau searches reach multi-megabyte arrays at places far apart: with 4 KiB pages
// such an access often misses the translation buffer as well as the cache (huge pages take
// about 5 % off the uneven-lighting checker segmentation of a 5 MP textured image).
// Where the kernel grants no huge pages (they are switched off, or memory is fragmented)
// the array is ordinary memory; nothing else changes. Smaller arrays come from the usual
// allocator. Contents are not initialised. Allocation failure throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

inline constexpr std::size_t kcLargeArrayBytes = std::size_t(2) << 20;

void* kf_LargeAllocate(std::size_t bytes);
void kf_LargeFree(void* p, std::size_t bytes) noexcept;

template <class T>
struct kc_LargeArrayDelete {
  std::size_t bytes = 0;
  void operator()(T* p) const noexcept { kf_LargeFree(p, bytes); }
};

template <class T>
using kc_LargeArray = std::unique_ptr<T[], kc_LargeArrayDelete<T>>;

// n uninitialised elements (of a type that needs no construction).
template <class T>
kc_LargeArray<T> kf_LargeArray(std::size_t n) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
  const std::size_t bytes = n * sizeof(T);
  return kc_LargeArray<T>(static_cast<T*>(kf_LargeAllocate(bytes)), kc_LargeArrayDelete<T>{bytes});
}
