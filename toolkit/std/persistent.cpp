/*
 * Provides atomic counter helpers and a process-wide registry that maps persistent class names to
 * factory functions and types back to names. It also holds the kcPersistent base-class
 * serialization, which handles only its own version byte. Every registry access takes the
 * registry's mutex.
 */
#include "toolkit/std/persistent.h"

#include <map>
#include <mutex>
#include <typeindex>

#include "toolkit/std/archive.h"

// Both return the new value; the increment needs no ordering, while the decrement uses
// acquire-release so a caller that sees the count reach zero also sees other holders' earlier
// writes.
long kfInterlockedIncrement(std::atomic<long>& v) { return v.fetch_add(1, std::memory_order_relaxed) + 1; }
long kfInterlockedDecrement(std::atomic<long>& v) { return v.fetch_sub(1, std::memory_order_acq_rel) - 1; }

namespace {
struct Registry {
  std::mutex mutex;
  std::map<std::string, kc_Instantiator::MakeFn> byName;
  std::map<std::type_index, std::string> names;
};
Registry& registry() {
  static Registry r;  // constructed on first use, so registration order across files is safe
  return r;
}
}  // namespace

kc_Instantiator::kc_Instantiator(const char* name, const std::type_info& type, MakeFn make) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A repeated name replaces the earlier factory, and a type registered twice keeps the last name
  // given.
  r.byName[name] = make;
  r.names[std::type_index(type)] = name;
}

kc_Instantiator::MakeFn kc_Instantiator::find(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.byName.find(name);
  return it == r.byName.end() ? nullptr : it->second;
}

std::string kc_Instantiator::nameOf(const std::type_info& type) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.names.find(std::type_index(type));
  return it == r.names.end() ? std::string() : it->second;
}

std::vector<std::string> kc_Instantiator::registeredNames() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> out;
  // Names come out sorted, because byName is an ordered map.
  for (auto& kv : r.byName) out.push_back(kv.first);
  return out;
}

kcPersistent* kc_Instantiator::create(const std::string& name) {
  MakeFn f = find(name);
  // Null when no factory is registered under the name.
  return f ? f() : nullptr;
}

kcPersistent::~kcPersistent() = default;

void kcPersistent::dispatchSerialize(kcArchive& ar) {
  // The kcPersistent part: a version byte and nothing else.
  unsigned char version = 0;
  ar || version;
  // Only version 0 exists; any other value throws UnknownVersion.
  if (version != 0) throw kcArchive::UnknownVersion("kcPersistent", 0);
}

void kcPersistent::loadSimple(kcArchive& ar) { dispatchSerialize(ar); }

// Empty when the object's type was never registered.
std::string kcPersistent::persistentClassName() const { return kc_Instantiator::nameOf(typeid(*this)); }

bool kcPersistent::haveVisited(kcArchive& ar, const void* address, std::size_t size) {
  return ar.visited(address, size);
}

void kcPersistent::setVisited(kcArchive& ar, const void* address, std::size_t size) {
  ar.markVisited(address, size);
}
