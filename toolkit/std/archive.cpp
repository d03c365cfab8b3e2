/*
 * Implements kcArchive's byte buffer, its bounds checks on loaded counts, the visit bookkeeping
 * for in-place objects, the tagged encoding of polymorphic pointers, and operator|| for the
 * toolkit's basic values. Each operator|| runs the same code in both directions. It copies the
 * field into a local, transfers the local, and writes it back only when loading, so storing and
 * loading keep one layout. Storing appends to buf_, while loading reads at pos_ and throws Corrupt
 * on truncation. Pointer numbers come from storedIds_ when storing and from loaded_ when loading,
 * and both hand them out in the same order.
 */
#include "toolkit/std/archive.h"

#include <bit>
#include <cstring>

// Scalars are copied with memcpy in host byte order, so this is what makes the stream
// little-endian.
static_assert(std::endian::native == std::endian::little,
              "the archive writes host order and expects a little-endian host");

kcArchive::UnknownVersion::UnknownVersion(const std::string& name, long number)
    : kc_ExceptionLeaf("unknown archive version" + (name.empty() ? std::string() : " in " + name) +
                       (number ? " (" + std::to_string(number) + ")" : std::string())),
      name_(name),
      number_(number) {}

kcArchive::Corrupt::Corrupt(const std::string& what) : kc_ExceptionLeaf("corrupt archive: " + what) {}

kcArchive::UnknownClass::UnknownClass(const std::string& name)
    : kc_ExceptionLeaf("archive names an unknown or unexpected class '" + name + "'") {}

kcArchive::kcArchive() : loading_(false) {}

kcArchive::kcArchive(std::span<const std::uint8_t> bytes)
    : loading_(true), buf_(bytes.begin(), bytes.end()) {}

kcArchive::~kcArchive() = default;

void kcArchive::transfer(void* data, std::size_t n) {
  if (loading_) {
    // Checking before the copy keeps pos_ at or below buf_.size(), so remaining() never
    // underflows.
    if (n > remaining()) throw Corrupt("unexpected end of data");
    // Skipping zero-length copies avoids passing a possibly null buf_.data() to memcpy.
    if (n) std::memcpy(data, buf_.data() + pos_, n);
    pos_ += n;
  } else {
    const auto* p = static_cast<const std::uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
  }
}

void kcArchive::checkCount(std::uint64_t count, std::size_t minBytesEach) const {
  if (!loading_) return;
  // A zero size counts as one byte per element. Dividing instead of multiplying avoids overflow:
  // with count 10, 16 bytes each and 100 remaining, 100 / 16 = 6 < 10, which is Corrupt.
  std::uint64_t each = minBytesEach ? minBytesEach : 1;
  if (count > remaining() / each) throw Corrupt("count larger than the remaining data");
}

bool kcArchive::visited(const void* address, std::size_t size) const {
  return visited_.count({address, size}) != 0;
}

void kcArchive::markVisited(const void* address, std::size_t size) { visited_.insert({address, size}); }

void kcArchive::leaveObject() {
  // A pass ends with its outermost object: objects of a later pass may reuse addresses.
  if (--depth_ == 0) visited_.clear();
}

namespace {
constexpr std::uint32_t kNewObject = 0xFFFFFFFFu;
}

void kcArchive::storePointer(const kcPersistent* p) {
  std::uint32_t tag = 0;
  if (p == nullptr) {
    *this || tag;
    return;
  }
  auto it = storedIds_.find(p);
  if (it != storedIds_.end()) {
    tag = it->second;
    *this || tag;
    return;
  }
  std::string name = p->persistentClassName();
  if (name.empty()) throw UnknownClass(typeid(*p).name());
  // This keeps every assigned number below kNewObject, so a back reference can never be mistaken
  // for the new-object tag.
  if (storedIds_.size() >= kNewObject - 1) throw Corrupt("too many objects");
  // The right side is evaluated before the map insert, so the first object gets 1. That matches
  // loadPointer, where loaded_[tag - 1] is the object's slot.
  storedIds_[p] = static_cast<std::uint32_t>(storedIds_.size() + 1);
  tag = kNewObject;
  *this || tag;
  *this || name;
  // Storing does not change the object; dispatchSerialize is shared with loading.
  *this || const_cast<kcPersistent&>(*p);
}

kcPtrHandle<kcPersistent> kcArchive::loadPointer() {
  std::uint32_t tag = 0;
  *this || tag;
  if (tag == 0) return {};
  if (tag != kNewObject) {
    // Valid back references are 1 to loaded_.size(). This includes objects whose bodies are still
    // loading, so cycles resolve.
    if (tag > loaded_.size()) throw Corrupt("reference to an object not yet loaded");
    return loaded_[tag - 1];
  }
  std::string name;
  *this || name;
  kcPtrHandle<kcPersistent> obj(kc_Instantiator::create(name));
  if (!obj) throw UnknownClass(name);
  // Register before loading the body so that the numbering matches the storing side.
  loaded_.push_back(obj);
  *this || *obj;
  return obj;
}

kcArchive& operator||(kcArchive& ar, bool& v) {
  std::uint8_t b = v ? 1 : 0;
  ar.transfer(&b, 1);
  if (ar.isLoading()) {
    // Only 0 and 1 are valid, so a stray byte cannot silently become true.
    if (b > 1) throw kcArchive::Corrupt("bool byte is neither 0 nor 1");
    v = b != 0;
  }
  return ar;
}

kcArchive& operator||(kcArchive& ar, unsigned char& v) {
  ar.transfer(&v, 1);
  return ar;
}

kcArchive& operator||(kcArchive& ar, std::uint32_t& v) {
  ar.transfer(&v, 4);
  return ar;
}

kcArchive& operator||(kcArchive& ar, std::int32_t& v) {
  ar.transfer(&v, 4);
  return ar;
}

kcArchive& operator||(kcArchive& ar, double& v) {
  ar.transfer(&v, 8);
  return ar;
}

kcArchive& operator||(kcArchive& ar, std::string& v) {
  std::uint32_t n = static_cast<std::uint32_t>(v.size());
  if (ar.isStoring() && v.size() > 0xFFFFFFFFu) throw kcArchive::Corrupt("string too long to store");
  ar || n;
  if (ar.isLoading()) {
    // The length is checked against the remaining bytes before assign, so a forged length cannot
    // trigger a huge allocation.
    ar.checkCount(n, 1);
    v.assign(n, '\0');
  }
  ar.transfer(v.data(), n);
  return ar;
}

kcArchive& operator||(kcArchive& ar, kcVector<2>& v) {
  double x = v.x(), y = v.y();
  ar || x || y;
  if (ar.isLoading()) v = kcVector<2>(x, y);
  return ar;
}

kcArchive& operator||(kcArchive& ar, kcMatrix<2>& m) {
  double e[4] = {m.element(0, 0), m.element(0, 1), m.element(1, 0), m.element(1, 1)};
  for (double& d : e) ar || d;
  if (ar.isLoading()) m = kcMatrix<2>(e[0], e[1], e[2], e[3]);
  return ar;
}

kcArchive& operator||(kcArchive& ar, kcXform<2>& x) {
  kcMatrix<2> m = x.matrix();
  kcVector<2> t = x.trans();
  ar || m || t;
  if (ar.isLoading()) x = kcXform<2>(m, t);
  return ar;
}

kcArchive& operator||(kcArchive& ar, kcRadian& r) {
  double d = r.toDouble();
  ar || d;
  if (ar.isLoading()) r = kcRadian(d);
  return ar;
}

kcArchive& operator||(kcArchive& ar, kcAngleRange& r) {
  unsigned char version = 0;
  ar || version;
  // Only record version 0 is known. The version is read before any field, so a newer record fails
  // before its layout is guessed.
  if (version != 0) throw kcArchive::UnknownVersion("kcAngleRange", 0);
  std::uint32_t kind = r.kind_;
  ar || kind;
  // The range is checked before the cast, so kind_ never holds a value outside the enumeration.
  if (ar.isLoading() && kind > kcAngleRange::eFull) throw kcArchive::Corrupt("angle range kind");
  kcRadian s = r.start_, e = r.end_;
  ar || s || e;
  if (ar.isLoading()) {
    r.kind_ = static_cast<kcAngleRange::Kind>(kind);
    r.start_ = s;
    r.end_ = e;
  }
  return ar;
}

kcArchive& operator||(kcArchive& ar, kcPersistent& v) {
  v.dispatchSerialize(ar);
  return ar;
}

kcArchive& operator||(kcArchive& ar, std::vector<kcVector<2>>& v) {
  // Each element is two doubles, so 16 bytes is the minimum per element for the count check.
  ar.list(v, 16, [](kcArchive& a, kcVector<2>& e) { a || e; });
  return ar;
}
