// A counting global allocator for programs that measure working memory: every operator new
// and delete of the program goes through it, and it keeps the bytes in use and their
// peak. Include it in exactly one translation unit of a program (it defines the global
// replacement operators); the library then allocates through it too.
//
//   kc_AllocPeak probe;           // starts a measurement at the bytes in use now
//   run();
//   probe.peakBytes();            // the most held above that level while it ran
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kc_alloc {
inline std::atomic<std::int64_t> gInUse{0};
inline std::atomic<std::int64_t> gPeak{0};
// A limit on the bytes in use (0: none): an allocation beyond it fails with bad_alloc,
// as it would on a machine without that memory.
inline std::atomic<std::int64_t> gLimit{0};

// Counts the block p just allocated (or frees it and throws when that passes the limit).
inline void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  const std::int64_t size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = gInUse.fetch_add(size, std::memory_order_relaxed) + size;
  const std::int64_t limit = gLimit.load(std::memory_order_relaxed);
  if (limit > 0 && now > limit) {
    gInUse.fetch_sub(size, std::memory_order_relaxed);
    std::free(p);
    throw std::bad_alloc();
  }
  std::int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

inline void* allocate(std::size_t n) { return counted(std::malloc(n ? n : 1)); }

// Aligned requests (large pel arrays ask for 2 MiB alignment) are counted the same way.
inline void* allocateAligned(std::size_t n, std::size_t align) {
  return counted(std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) / align * align));
}

inline void release(void* p) {
  if (!p) return;
  gInUse.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace kc_alloc

// The peak of the bytes in use above the level at construction.
class kc_AllocPeak {
 public:
  kc_AllocPeak() : base_(kc_alloc::gInUse.load()) { kc_alloc::gPeak.store(base_); }
  std::int64_t peakBytes() const { return kc_alloc::gPeak.load() - base_; }

 private:
  std::int64_t base_;
};

// Makes allocations fail once the bytes in use exceed the level at construction plus
// `bytes`, while the object lives.
class kc_AllocLimit {
 public:
  explicit kc_AllocLimit(std::int64_t bytes) { kc_alloc::gLimit.store(kc_alloc::gInUse.load() + bytes); }
  ~kc_AllocLimit() { kc_alloc::gLimit.store(0); }
  kc_AllocLimit(const kc_AllocLimit&) = delete;
  kc_AllocLimit& operator=(const kc_AllocLimit&) = delete;
};

void* operator new(std::size_t n) { return kc_alloc::allocate(n); }
void* operator new[](std::size_t n) { return kc_alloc::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return kc_alloc::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return kc_alloc::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return kc_alloc::allocateAligned(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) {
  return kc_alloc::allocateAligned(n, std::size_t(a));
}
void operator delete(void* p, std::align_val_t) noexcept { kc_alloc::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { kc_alloc::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { kc_alloc::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { kc_alloc::release(p); }
void operator delete(void* p) noexcept { kc_alloc::release(p); }
void operator delete[](void* p) noexcept { kc_alloc::release(p); }
void operator delete(void* p, std::size_t) noexcept { kc_alloc::release(p); }
void operator delete[](void* p, std::size_t) noexcept { kc_alloc::release(p); }
