// The toolkit's C layer as far as the checker finder needs it: statuses, plane vectors and
// angle ranges, C vectors of correspondence records, scoped cleanup of C records, and
// 8-bit image views.
//
// Records are plain structs with fixed layouts (checked below); functions take pointers,
// write their outputs through pointers and return a status. A status with the sign bit
// set is a failure; its low 16 bits hold the facility times 32 plus the code
// (kfStatusFacility in toolkit/std/exception.h reads them), so that
// kfThrowExceptionOnFailure finds the converter that a library registered for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/vector.h"

using kstd_status = std::int32_t;

// Builds a failing status of a facility.
constexpr kstd_status kstd_failure(int facility, int code) {
  return static_cast<kstd_status>(0x80000000u | static_cast<std::uint32_t>(facility * 32 + code));
}
inline constexpr kstd_status kstd_ok = 0;

// Facility 110: the C layer's runtime (records, vectors, cleanup). No module converts these;
// kfThrowExceptionOnFailure turns them into kcStatusFailure.
inline constexpr int kstd_facilityRuntime = 110;
inline constexpr kstd_status kstd_errNullPointer = kstd_failure(110, 1);  // a required pointer was null
inline constexpr kstd_status kstd_errBadRecord =
    kstd_failure(110, 2);  // not a constructed record of that type
inline constexpr kstd_status kstd_errNoMemory = kstd_failure(110, 3);     // an allocation failed
inline constexpr kstd_status kstd_errBadArgument = kstd_failure(110, 4);  // a value out of its range
inline constexpr kstd_status kstd_errBadCleanup =
    kstd_failure(110, 5);  // a cleanup record of an unknown kind

// ---- plane vectors and angle ranges ----

struct kmath_vect {
  double x;
  double y;
};
static_assert(sizeof(kmath_vect) == 16);

inline kmath_vect kfToKmathVect(const kcVector<2>& v) { return {v.x(), v.y()}; }
inline kcVector<2> kfFromKmathVect(const kmath_vect& v) { return {v.x, v.y}; }

// What kind of range: the numbers follow kcAngleRange::Kind.
enum kmath_angleRangeKind : std::int32_t {
  kmath_angleRangeArc = 0,    // the counter-clockwise arc from start to end (radians in [0, 2 pi))
  kmath_angleRangeEmpty = 1,  // no angle
  kmath_angleRangeFull = 2,   // every angle
};

struct kmath_angleRange {
  std::int32_t kind;
  std::int32_t reserved;
  double start;
  double end;
};
static_assert(sizeof(kmath_angleRange) == 24);
static_assert(offsetof(kmath_angleRange, start) == 8 && offsetof(kmath_angleRange, end) == 16);

// The arc from start to end (radians, normalised to [0, 2 pi)); an arc of 2 pi or more, or
// a non-finite end, is the full range. kstd_errBadArgument for a non-finite start.
kstd_status kmath_angleRange_init(kmath_angleRange* range, double start, double end);
kstd_status kmath_angleRange_initEmpty(kmath_angleRange* range);
kstd_status kmath_angleRange_initFull(kmath_angleRange* range);
// *inside = 1 when the angle (radians, any value) lies in the range (arc ends included).
kstd_status kmath_angleRange_contains(const kmath_angleRange* range, double angle, std::int32_t* inside);

// ---- the correspondence record and its C vectors ----

// One vertex found by the checker finder. The adapter reads the image point, the plate
// point and the weight; the rest describes the fit.
struct kclft_crspPair {
  double imageX;          // 0: vertex position, image pixels (pixel (i, j) covers [i, i + 1) x [j, j + 1))
  double imageY;          // 8
  double plateX;          // 16: plate position in tile units (the label)
  double plateY;          // 24
  double precision;       // 32: standard deviation of the position along its worst direction (px)
  double weight;          // 40: inverse variance, scaled so that the board's median vertex has 1
  double covXX;           // 48: covariance of the position (px^2)
  double covXY;           // 56
  double covYY;           // 64
  std::int32_t gridI;     // 72: the finder's own grid index of the vertex (before labelling)
  std::int32_t gridJ;     // 76
  double contrast;        // 80: light minus dark grey level around the vertex
  double blur;            // 88: fitted Gaussian blur sigma (px)
  std::int32_t region;    // 96: index of the board (region) the vertex belongs to
  std::int32_t reserved;  // 100
};
static_assert(sizeof(kclft_crspPair) == 104);
static_assert(offsetof(kclft_crspPair, imageX) == 0 && offsetof(kclft_crspPair, imageY) == 8);
static_assert(offsetof(kclft_crspPair, plateX) == 16 && offsetof(kclft_crspPair, plateY) == 24);
static_assert(offsetof(kclft_crspPair, weight) == 40);

// A C vector: a 56-byte descriptor of a growable array of trivially copyable elements.
// Only the functions below touch its fields.
struct kstd_vector_kclft_crspPair {
  kclft_crspPair* data;
  std::uint64_t size;
  std::uint64_t capacity;
  std::uint64_t elementSize;
  std::uint32_t typeTag;
  std::uint32_t reserved0;
  void* reserved1;
  void* reserved2;
};
static_assert(sizeof(kstd_vector_kclft_crspPair) == 56);

// A C vector whose elements are C vectors of correspondence records (one per region).
struct kstd_vector_vector_kclft_crspPair {
  kstd_vector_kclft_crspPair* data;
  std::uint64_t size;
  std::uint64_t capacity;
  std::uint64_t elementSize;
  std::uint32_t typeTag;
  std::uint32_t reserved0;
  void* reserved1;
  void* reserved2;
};
static_assert(sizeof(kstd_vector_vector_kclft_crspPair) == 56);

// Construct makes an empty vector in caller storage; destruct releases its elements and
// leaves it unconstructed. The other functions refuse an unconstructed vector
// (kstd_errBadRecord) and null pointers (kstd_errNullPointer).
kstd_status kstd_vector_kclft_crspPair_construct(kstd_vector_kclft_crspPair* v);
kstd_status kstd_vector_kclft_crspPair_destruct(kstd_vector_kclft_crspPair* v);
kstd_status kstd_vector_kclft_crspPair_getSize(const kstd_vector_kclft_crspPair* v, std::size_t* size);
// The first element (null when empty); elements are contiguous.
kstd_status kstd_vector_kclft_crspPair_getBeginConst(const kstd_vector_kclft_crspPair* v,
                                                     const kclft_crspPair** begin);
kstd_status kstd_vector_kclft_crspPair_pushBack(kstd_vector_kclft_crspPair* v, const kclft_crspPair* element);
kstd_status kstd_vector_kclft_crspPair_clear(kstd_vector_kclft_crspPair* v);

kstd_status kstd_vector_vector_kclft_crspPair_construct(kstd_vector_vector_kclft_crspPair* v);
kstd_status kstd_vector_vector_kclft_crspPair_destruct(kstd_vector_vector_kclft_crspPair* v);
kstd_status kstd_vector_vector_kclft_crspPair_getSize(const kstd_vector_vector_kclft_crspPair* v,
                                                      std::size_t* size);
kstd_status kstd_vector_vector_kclft_crspPair_getBeginConst(const kstd_vector_vector_kclft_crspPair* v,
                                                            const kstd_vector_kclft_crspPair** begin);
// Appends a constructed inner vector by moving it: the outer vector takes over its elements
// and `inner` is left constructed and empty.
kstd_status kstd_vector_vector_kclft_crspPair_pushBackMove(kstd_vector_vector_kclft_crspPair* v,
                                                           kstd_vector_kclft_crspPair* inner);
// Destructs every inner vector and empties the outer one.
kstd_status kstd_vector_vector_kclft_crspPair_clear(kstd_vector_vector_kclft_crspPair* v);

// ---- cleanup of C records ----

using ksys_destructFunc = kstd_status (*)(void*);

// One registered object: its sequence tag, its kind, the object and the function that
// destroys it.
struct ksys_cleanupRecord {
  std::uint32_t sequenceTag;
  std::uint32_t kind;
  void* object;
  ksys_destructFunc destruct;
};
// The kind of a record destroyed by calling its destruct function on its object.
inline constexpr std::uint32_t ksys_cleanupKindDestruct = 50;

// A new list tag, different from the previous ones handed out on any thread (it wraps
// after 2^32 lists); it names a cleanup list in diagnostics.
std::uint32_t ksys_cleanup_getNextTag();
// Runs the first *count records in reverse order of registration and sets *count to 0.
// Every record runs even when one fails; the first failing status is returned
// (kstd_errBadCleanup for a record of another kind, which is skipped).
kstd_status ksys_cleanupExecute_(ksys_cleanupRecord* records, std::int32_t* count, std::uint32_t listTag);

// Owns a cleanup list of two records: what is registered is destroyed by execute(), or by
// the destructor when an exception unwinds past it. Registering at an index outside 0..1
// or executing with a count outside 0..2 is a broken contract (kstd_assert_).
class kc_CleanupObject {
 public:
  static constexpr int kCapacity = 2;

  kc_CleanupObject(std::int32_t* count, ksys_cleanupRecord* records, std::uint32_t listTag);
  ~kc_CleanupObject();
  kc_CleanupObject(const kc_CleanupObject&) = delete;
  kc_CleanupObject& operator=(const kc_CleanupObject&) = delete;

  // Registers object at records[index] with the next sequence tag; the count becomes
  // index + 1. object and destruct come from the type checks, which give null for a
  // record of the wrong type (an assertion here).
  void add(int index, void* object, ksys_destructFunc destruct);
  // Destroys the registered objects now; returns the status of ksys_cleanupExecute_.
  kstd_status execute();

  // The sequence tag that follows s (0xFFFFFFFF is followed by 0).
  static constexpr std::uint32_t nextSequence(std::uint32_t s) { return s == 0xFFFFFFFFu ? 0u : s + 1u; }
  std::uint32_t listTag() const { return listTag_; }

 private:
  std::int32_t* count_;
  ksys_cleanupRecord* records_;
  std::uint32_t listTag_;
  std::uint32_t sequence_ = 0;
};

// Type checks for registering typed records with the untyped cleanup list: the object
// check gives the record's address when it is a constructed record of that type (null
// otherwise); the function check gives the untyped destroyer of that type when passed its
// destruct function (null for any other function). They are declared with the records.
template <class Record, kstd_status (*Destruct)(Record*)>
kstd_status ksys_destructThunk(void* object) {
  return Destruct(static_cast<Record*>(object));
}

// ---- images ----

// An 8-bit image as the C layer sees it: the window's pixels and where the window lies in
// image coordinates (positions the finder reports are image coordinates, window offset
// included).
struct kimg_image8Const {
  const std::uint8_t* data;  // the window's upper-left pixel; null: unbound
  std::int64_t rowStride;    // bytes from one row to the next
  std::int32_t width;
  std::int32_t height;
  std::int32_t offsetX;  // image coordinates of the window's upper-left pixel
  std::int32_t offsetY;
};

// A view of a pel buffer as a C image. The buffer must outlive the view; an unbound
// buffer gives a null data pointer.
class kc_Image {
 public:
  explicit kc_Image(const kcPelBuffer_const<unsigned char>& image);
  const kimg_image8Const* get() const { return &image_; }
  operator const kimg_image8Const*() const {
    return &image_;
  }  // NOLINT: a view used where C wants the struct

 private:
  kimg_image8Const image_{};
};
