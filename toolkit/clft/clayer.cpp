// The C layer's runtime: angle ranges, C vectors, cleanup lists and image views.
#include "toolkit/clft/clayer.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace {

// Marks a constructed vector; destruct clears it, so a vector used after destruct (or
// never constructed, as far as its bytes tell) is refused.
constexpr std::uint32_t kc_VectorTag = 0x6b637631;        // "kcv1"
// The vector-of-vectors tag differs from the element-vector tag, so neither kf_IsVector overload
// accepts a descriptor of the other type.
constexpr std::uint32_t kc_VectorVectorTag = 0x6b637632;  // "kcv2"

// Maps any finite angle into [0, 2 pi). For example, -0.5 gives fmod -0.5, and adding 2 pi gives
// about 5.783.
double kf_Norm2Pi(double a) {
  double v = std::fmod(a, 2.0 * std::numbers::pi);
  if (v < 0.0) v += 2.0 * std::numbers::pi;
  // For a tiny negative v, adding 2 pi can round to exactly 2 pi, which would break the half-open
  // range, so that case becomes 0.
  if (v >= 2.0 * std::numbers::pi) v = 0.0;
  return v;
}

// Grows data to hold at least n elements of `bytes` each (doubling).
template <class T>
kstd_status kf_Reserve(T*& data, std::uint64_t& capacity, std::uint64_t n) {
  // Growth only: a request within capacity never shrinks or moves the block.
  if (n <= capacity) return kstd_ok;
  // Capacity starts at 8 and then doubles. For example, capacity 0 and n = 9 give 8, then 16.
  std::uint64_t c = capacity < 8 ? 8 : capacity;
  while (c < n) c *= 2;
  // Refusing more than 2^40 bytes keeps c * sizeof(T) well inside size_t and reports the request
  // as kstd_errNoMemory.
  if (c > (std::uint64_t(1) << 40) / sizeof(T)) return kstd_errNoMemory;
  void* p = std::realloc(static_cast<void*>(data), static_cast<std::size_t>(c * sizeof(T)));
  // On failure, data and capacity are left as they were, so the vector still owns its old block.
  if (p == nullptr) return kstd_errNoMemory;
  data = static_cast<T*>(p);
  capacity = c;
  return kstd_ok;
}

template <class V>
void kf_Empty(V* v, std::uint32_t tag, std::uint64_t elementSize) {
  // Clears data, size, capacity and the reserved fields without freeing anything. Any prior block
  // is simply forgotten, so only unconstructed storage should be passed.
  std::memset(static_cast<void*>(v), 0, sizeof(V));
  v->elementSize = elementSize;
  v->typeTag = tag;
}

// A destructed record is all zeros and fails the tag test. The size check also rejects a
// descriptor whose counts disagree.
bool kf_IsVector(const kstd_vector_kclft_crspPair* v) {
  return v->typeTag == kc_VectorTag && v->elementSize == sizeof(kclft_crspPair) && v->size <= v->capacity;
}
bool kf_IsVector(const kstd_vector_vector_kclft_crspPair* v) {
  return v->typeTag == kc_VectorVectorTag && v->elementSize == sizeof(kstd_vector_kclft_crspPair) &&
         v->size <= v->capacity;
}

// Shared by every thread. Relaxed order is enough because callers only need distinct values.
std::atomic<std::uint32_t> gListTag{0};

}  // namespace

// ---- angle ranges ----

kstd_status kmath_angleRange_init(kmath_angleRange* range, double start, double end) {
  if (range == nullptr) return kstd_errNullPointer;
  if (!std::isfinite(start)) return kstd_errBadArgument;
  // An end of 2 pi or more past start gives the full range. For example, start 0 and end 7 give
  // full, because 7 >= 6.283.
  if (!std::isfinite(end) || end - start >= 2.0 * std::numbers::pi) return kmath_angleRange_initFull(range);
  range->kind = kmath_angleRangeArc;
  range->reserved = 0;
  // After normalising, start may exceed end. Start 5 and end 1 is the arc that wraps through 0.
  range->start = kf_Norm2Pi(start);
  range->end = kf_Norm2Pi(end);
  return kstd_ok;
}

kstd_status kmath_angleRange_initEmpty(kmath_angleRange* range) {
  if (range == nullptr) return kstd_errNullPointer;
  *range = {kmath_angleRangeEmpty, 0, 0.0, 0.0};
  return kstd_ok;
}

kstd_status kmath_angleRange_initFull(kmath_angleRange* range) {
  if (range == nullptr) return kstd_errNullPointer;
  *range = {kmath_angleRangeFull, 0, 0.0, 0.0};
  return kstd_ok;
}

kstd_status kmath_angleRange_contains(const kmath_angleRange* range, double angle, std::int32_t* inside) {
  if (range == nullptr || inside == nullptr) return kstd_errNullPointer;
  switch (range->kind) {
    case kmath_angleRangeEmpty:
      *inside = 0;
      return kstd_ok;
    case kmath_angleRangeFull:
      *inside = 1;
      return kstd_ok;
    case kmath_angleRangeArc:
      break;
    default:
      // An unknown kind leaves *inside unwritten.
      return kstd_errBadRecord;
  }
  if (!std::isfinite(angle)) {
    *inside = 0;
    return kstd_ok;
  }
  // Measured counter-clockwise from start, the angle must not pass the end.
  const double a = kf_Norm2Pi(angle - range->start), e = kf_Norm2Pi(range->end - range->start);
  *inside = a <= e ? 1 : 0;
  return kstd_ok;
}

// ---- C vectors ----

kstd_status kstd_vector_kclft_crspPair_construct(kstd_vector_kclft_crspPair* v) {
  if (v == nullptr) return kstd_errNullPointer;
  kf_Empty(v, kc_VectorTag, sizeof(kclft_crspPair));
  return kstd_ok;
}

kstd_status kstd_vector_kclft_crspPair_destruct(kstd_vector_kclft_crspPair* v) {
  if (v == nullptr) return kstd_errNullPointer;
  if (!kf_IsVector(v)) return kstd_errBadRecord;
  std::free(v->data);
  std::memset(static_cast<void*>(v), 0, sizeof *v);
  return kstd_ok;
}

kstd_status kstd_vector_kclft_crspPair_getSize(const kstd_vector_kclft_crspPair* v, std::size_t* size) {
  if (v == nullptr || size == nullptr) return kstd_errNullPointer;
  if (!kf_IsVector(v)) return kstd_errBadRecord;
  *size = static_cast<std::size_t>(v->size);
  return kstd_ok;
}

// A non-empty vector with a block yields data. An empty one yields null even when a block is
// allocated, so callers must test the size first.
kstd_status kstd_vector_kclft_crspPair_getBeginConst(const kstd_vector_kclft_crspPair* v,
                                                     const kclft_crspPair** begin) {
  if (v == nullptr || begin == nullptr) return kstd_errNullPointer;
  if (!kf_IsVector(v)) return kstd_errBadRecord;
  *begin = v->size > 0 ? v->data : nullptr;
  return kstd_ok;
}

kstd_status kstd_vector_kclft_crspPair_pushBack(kstd_vector_kclft_crspPair* v,
                                                const kclft_crspPair* element) {
  if (v == nullptr || element == nullptr) return kstd_errNullPointer;
  if (!kf_IsVector(v)) return kstd_errBadRecord;
  // Reserving may move data with realloc. Copying first keeps an element that points into this
  // vector valid.
  const kclft_crspPair copy = *element;  // the element may live in the vector itself
  if (kstd_status s = kf_Reserve(v->data, v->capacity, v->size + 1); s != kstd_ok) return s;
  v->data[v->size++] = copy;
  return kstd_ok;
}

kstd_status kstd_vector_kclft_crspPair_clear(kstd_vector_kclft_crspPair* v) {
  if (v == nullptr) return kstd_errNullPointer;
  if (!kf_IsVector(v)) return kstd_errBadRecord;
  // Keeps the allocation and capacity, so later pushes reuse the block.
  v->size = 0;
  return kstd_ok;
}

kstd_status kstd_vector_vector_kclft_crspPair_construct(kstd_vector_vector_kclft_crspPair* v) {
  if (v == nullptr) return kstd_errNullPointer;
  kf_Empty(v, kc_VectorVectorTag, sizeof(kstd_vector_kclft_crspPair));
  return kstd_ok;
}

kstd_status kstd_vector_vector_kclft_crspPair_clear(kstd_vector_vector_kclft_crspPair* v) {
  if (v == nullptr) return kstd_errNullPointer;
  if (!kf_IsVector(v)) return kstd_errBadRecord;
  kstd_status first = kstd_ok;
  // Every inner vector is destructed even after one fails. Only the first failure is reported.
  for (std::uint64_t k = 0; k < v->size; ++k) {
    const kstd_status s = kstd_vector_kclft_crspPair_destruct(&v->data[k]);
    if (s != kstd_ok && first == kstd_ok) first = s;
  }
  v->size = 0;
  return first;
}

kstd_status kstd_vector_vector_kclft_crspPair_destruct(kstd_vector_vector_kclft_crspPair* v) {
  if (v == nullptr) return kstd_errNullPointer;
  if (!kf_IsVector(v)) return kstd_errBadRecord;
  // Inner vectors must be released before the outer block that holds their descriptors is freed.
  const kstd_status s = kstd_vector_vector_kclft_crspPair_clear(v);
  std::free(v->data);
  std::memset(static_cast<void*>(v), 0, sizeof *v);
  return s;
}

kstd_status kstd_vector_vector_kclft_crspPair_getSize(const kstd_vector_vector_kclft_crspPair* v,
                                                      std::size_t* size) {
  if (v == nullptr || size == nullptr) return kstd_errNullPointer;
  if (!kf_IsVector(v)) return kstd_errBadRecord;
  *size = static_cast<std::size_t>(v->size);
  return kstd_ok;
}

kstd_status kstd_vector_vector_kclft_crspPair_getBeginConst(const kstd_vector_vector_kclft_crspPair* v,
                                                            const kstd_vector_kclft_crspPair** begin) {
  if (v == nullptr || begin == nullptr) return kstd_errNullPointer;
  if (!kf_IsVector(v)) return kstd_errBadRecord;
  *begin = v->size > 0 ? v->data : nullptr;
  return kstd_ok;
}

kstd_status kstd_vector_vector_kclft_crspPair_pushBackMove(kstd_vector_vector_kclft_crspPair* v,
                                                           kstd_vector_kclft_crspPair* inner) {
  if (v == nullptr || inner == nullptr) return kstd_errNullPointer;
  if (!kf_IsVector(v) || !kf_IsVector(inner)) return kstd_errBadRecord;
  // If reserving fails, inner is left untouched and still owns its elements.
  if (kstd_status s = kf_Reserve(v->data, v->capacity, v->size + 1); s != kstd_ok) return s;
  // A bitwise copy: the outer element now holds inner's data pointer.
  v->data[v->size++] = *inner;
  // Resetting inner without freeing stops a later destruct of inner from freeing the block the
  // outer vector now owns.
  kf_Empty(inner, kc_VectorTag, sizeof(kclft_crspPair));
  return kstd_ok;
}

// ---- cleanup ----

std::uint32_t ksys_cleanup_getNextTag() { return gListTag.fetch_add(1, std::memory_order_relaxed); }

kstd_status ksys_cleanupExecute_(ksys_cleanupRecord* records, std::int32_t* count,
                                 std::uint32_t /*listTag*/) {
  if (count == nullptr) return kstd_errNullPointer;
  // A zero count with null records is accepted and does nothing.
  if (*count > 0 && records == nullptr) return kstd_errNullPointer;
  kstd_status first = kstd_ok;
  // Runs from the last registered record down to the first, so later objects are destroyed before
  // the ones they may depend on.
  for (std::int32_t k = *count - 1; k >= 0; --k) {
    ksys_cleanupRecord& r = records[k];
    kstd_status s = kstd_ok;
    if (r.kind != ksys_cleanupKindDestruct)
      s = kstd_errBadCleanup;
    else if (r.destruct != nullptr && r.object != nullptr)
      s = r.destruct(r.object);
    // Emptying each record means a stale entry can never be run twice.
    r.object = nullptr;
    r.destruct = nullptr;
    // Only negative statuses count as failures, since the sign bit marks failure. A positive
    // status from a destroyer is ignored.
    if (s < 0 && first == kstd_ok) first = s;
  }
  *count = 0;
  return first;
}

kc_CleanupObject::kc_CleanupObject(std::int32_t* count, ksys_cleanupRecord* records, std::uint32_t listTag)
    : count_(count), records_(records), listTag_(listTag) {
  // The count is reset here, so any old records in the caller's array are never run.
  kstd_assert_(count != nullptr && records != nullptr);
  *count_ = 0;
}

kc_CleanupObject::~kc_CleanupObject() {
  // Never throws: a count that went wrong leaves the records to leak rather than to run
  // destroyers on garbage.
  if (*count_ > 0 && *count_ <= kCapacity) ksys_cleanupExecute_(records_, count_, listTag_);
}

void kc_CleanupObject::add(int index, void* object, ksys_destructFunc destruct) {
  kstd_assert_(index >= 0 && index < kCapacity);
  kstd_assert_(object != nullptr && destruct != nullptr);
  // Each add takes the current sequence tag and advances it, wrapping through nextSequence.
  records_[index] = {sequence_, ksys_cleanupKindDestruct, object, destruct};
  sequence_ = nextSequence(sequence_);
  *count_ = index + 1;
}

kstd_status kc_CleanupObject::execute() {
  // The check comes before the call because execute() cannot refuse a count outside range at run
  // time.
  kstd_assert_(*count_ >= 0 && *count_ <= kCapacity);
  return ksys_cleanupExecute_(records_, count_, listTag_);
}

// ---- images ----

kc_Image::kc_Image(const kcPelBuffer_const<unsigned char>& image) {
  // An unbound buffer leaves image_ zero-initialised, so data is null and every size is 0.
  if (!image.isBound()) return;
  // Row 0 of the window, so data addresses the window's upper-left pixel, not the full image's.
  image_.data = image.rowPointer(0);
  // The buffer's row update becomes the byte stride between rows.
  image_.rowStride = static_cast<std::int64_t>(image.rowUpdate());
  image_.width = image.width();
  image_.height = image.height();
  // The offsets place the window in image coordinates, which the finder adds to the positions it
  // reports.
  image_.offsetX = image.offsetX();
  image_.offsetY = image.offsetY();
}
