// kcArchive: a little-endian binary stream that every persistent value goes through in
// both directions with operator||.
//
// Layout of the basic values:
//   bool           1 byte, 0 or 1 (any other byte is corrupt input)
//   unsigned char  1 byte
//   uint32, int32  4 bytes, little-endian ("unsigned long" fields of the records)
//   double         8 bytes, IEEE 754 binary64, little-endian
//   std::string    uint32 length, then the bytes
//   kcVector<2>    x, y as doubles
//   kcMatrix<2>    the four elements as doubles, row by row
//   kcXform<2>     matrix, then translation
//   kcRadian       double
//   kcAngleRange   version byte 0, kind as uint32, start and end as doubles
//   persistent object in place: its dispatchSerialize
//   polymorphic pointer (kcPtrHandle): uint32 tag; 0 = null, 0xFFFFFFFF = a new object
//                  (class name as a string, then the object in place), otherwise the
//                  1-based number of an object already streamed through a pointer in this
//                  archive (shared identity survives the round trip)
//
// Loading never trusts the stream: a count or length larger than what remains is
// kcArchive::Corrupt before anything is allocated, and so is truncated input.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/std/angle.h"
#include "toolkit/std/exception.h"
#include "toolkit/std/ptrhandle.h"
#include "toolkit/std/xform.h"

class kcArchive {
 public:
  // A record version newer than this code can read. Built from the class or source name
  // and a number (a line or 0).
  class UnknownVersion
      : public kc_ExceptionLeaf<UnknownVersion, kcExceptionWithString, kcToolkitError::eUnknownVersion> {
   public:
    UnknownVersion(const std::string& name, long number);
    const std::string& name() const { return name_; }
    long number() const { return number_; }

   private:
    std::string name_;
    long number_;
  };
  // Truncated or inconsistent input.
  class Corrupt : public kc_ExceptionLeaf<Corrupt, kcExceptionWithString, kcToolkitError::eCorrupt> {
   public:
    explicit Corrupt(const std::string& what);
  };
  // A polymorphic pointer names a class that is not registered, or of the wrong type.
  class UnknownClass
      : public kc_ExceptionLeaf<UnknownClass, kcExceptionWithString, kcToolkitError::eUnknownClass> {
   public:
    explicit UnknownClass(const std::string& name);
  };

  // An archive that stores into an internal byte buffer.
  kcArchive();
  // An archive that loads from the given bytes (copied).
  explicit kcArchive(std::span<const std::uint8_t> bytes);
  explicit kcArchive(const std::vector<std::uint8_t>& bytes)
      : kcArchive(std::span<const std::uint8_t>(bytes.data(), bytes.size())) {}
  ~kcArchive();
  kcArchive(const kcArchive&) = delete;
  kcArchive& operator=(const kcArchive&) = delete;

  bool isLoading() const { return loading_; }
  bool isStoring() const { return !loading_; }
  // The stored bytes (storing), or the bytes being read (loading).
  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  // Bytes not yet read (loading).
  std::size_t remaining() const { return buf_.size() - pos_; }
  std::size_t position() const { return pos_; }

  // Raw transfer: write when storing, read when loading.
  void transfer(void* data, std::size_t n);
  // Refuses (Corrupt) a count whose elements, at least minBytesEach bytes each, cannot
  // fit in what remains of the stream. Call before allocating on a loaded count.
  void checkCount(std::uint64_t count, std::size_t minBytesEach) const;

  // Streams a list: version byte 0 (anything else is UnknownVersion with no name), the
  // element count as uint32, then each element through f(archive, element). Loading
  // checks the count against the remaining bytes (minBytesEach per element) first.
  template <class T, class F>
  void list(std::vector<T>& v, std::size_t minBytesEach, F&& f);

  // Polymorphic pointers (used by kcPtrHandle's operator||).
  void storePointer(const kcPersistent* p);
  // Returns a new or shared object, or null; the archive keeps a reference to every
  // object it loaded, so back references resolve to the same object.
  kcPtrHandle<kcPersistent> loadPointer();

  // Visit bookkeeping for objects streamed in place (see kcPersistent).
  bool visited(const void* address, std::size_t size) const;
  void markVisited(const void* address, std::size_t size);
  void enterObject() { ++depth_; }
  void leaveObject();

 private:
  bool loading_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::set<std::pair<const void*, std::size_t>> visited_;
  std::map<const kcPersistent*, std::uint32_t> storedIds_;
  std::vector<kcPtrHandle<kcPersistent>> loaded_;
};

kcArchive& operator||(kcArchive& ar, bool& v);
kcArchive& operator||(kcArchive& ar, unsigned char& v);
kcArchive& operator||(kcArchive& ar, std::uint32_t& v);
kcArchive& operator||(kcArchive& ar, std::int32_t& v);
kcArchive& operator||(kcArchive& ar, double& v);
kcArchive& operator||(kcArchive& ar, std::string& v);
kcArchive& operator||(kcArchive& ar, kcVector<2>& v);
kcArchive& operator||(kcArchive& ar, kcMatrix<2>& v);
kcArchive& operator||(kcArchive& ar, kcXform<2>& v);
kcArchive& operator||(kcArchive& ar, kcRadian& v);
kcArchive& operator||(kcArchive& ar, kcAngleRange& v);
// A persistent object in place.
kcArchive& operator||(kcArchive& ar, kcPersistent& v);

// A 32-bit enumeration streamed as an unsigned 32-bit value.
template <class E>
kcArchive& kfArchiveEnum(kcArchive& ar, E& e) {
  std::uint32_t v = static_cast<std::uint32_t>(e);
  ar || v;
  if (ar.isLoading()) e = static_cast<E>(v);
  return ar;
}

// A polymorphic persistent pointer held through a handle.
template <class T>
kcArchive& operator||(kcArchive& ar, kcPtrHandle<T>& h) {
  if (ar.isStoring()) {
    ar.storePointer(h.get());
  } else {
    kcPtrHandle<kcPersistent> p = ar.loadPointer();
    if (!p) {
      h.reset();
    } else {
      T* t = dynamic_cast<T*>(p.get());
      if (t == nullptr) throw kcArchive::UnknownClass(p->persistentClassName());
      h = kcPtrHandle<T>(t);
    }
  }
  return ar;
}

template <class T, class F>
void kcArchive::list(std::vector<T>& v, std::size_t minBytesEach, F&& f) {
  unsigned char version = 0;
  *this || version;
  if (version != 0) throw UnknownVersion("", 0);
  std::uint32_t n = static_cast<std::uint32_t>(v.size());
  if (isStoring() && v.size() > 0xFFFFFFFFu) throw Corrupt("list too long to store");
  *this || n;
  if (isLoading()) {
    checkCount(n, minBytesEach);
    v.clear();
    v.resize(n);
  }
  for (auto& e : v) f(*this, e);
}

// The list layout for vectors of kcVector<2>.
kcArchive& operator||(kcArchive& ar, std::vector<kcVector<2>>& v);

template <class Body>
void kcPersistent::streamVersioned(kcArchive& ar, std::size_t size, unsigned char current, Body&& body) {
  if (haveVisited(ar, this, size)) return;
  ar.enterObject();
  try {
    unsigned char version = current;
    ar || version;
    body(version);
    setVisited(ar, this, size);
  } catch (...) {
    ar.leaveObject();
    throw;
  }
  ar.leaveObject();
}
