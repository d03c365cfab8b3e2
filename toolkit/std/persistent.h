// Persistent objects: classes that stream through kcArchive and can be created by
// their registered class name (polymorphic pointers in archives).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

class kcArchive;
class kcPersistent;

// Atomic reference-count steps; they return the new count.
long kfInterlockedIncrement(std::atomic<long>& v);
long kfInterlockedDecrement(std::atomic<long>& v);

// Base of every class that streams through kcArchive. Carries an intrusive, atomic
// reference count for kcPtrHandle (copies of an object start with no references) and
// a change counter that mutating() advances.
class kcPersistent {
 public:
  virtual ~kcPersistent();

  // Streams the object both ways: the version byte, then the fields (serialize_).
  // Derived classes override it; the kcPersistent part itself is one version byte.
  virtual void dispatchSerialize(kcArchive& ar);
  // Returns the object to the state a freshly made object has before loading.
  virtual void reInit() {}
  // Loads the object from the archive (the same as dispatchSerialize while loading).
  virtual void loadSimple(kcArchive& ar);

  // The registered class name of the object's dynamic type; empty when unregistered.
  std::string persistentClassName() const;
  // How often mutating() was called on this object.
  std::uint64_t changeCount() const { return changes_; }

  // Reference counting for kcPtrHandle.
  void addRef() const { kfInterlockedIncrement(refs_); }
  // Returns true when the last reference went away (the caller deletes the object).
  bool release() const { return kfInterlockedDecrement(refs_) == 0; }
  long refCount() const { return refs_.load(); }

 protected:
  kcPersistent() = default;
  kcPersistent(const kcPersistent& o) : changes_(o.changes_) {}
  kcPersistent& operator=(const kcPersistent& o) {
    changes_ = o.changes_;
    return *this;
  }
  // Setters call this before they change a field.
  void mutating() { ++changes_; }

  // Visit bookkeeping: an object streamed in place twice in one top-level pass is
  // written (and read) once. A pass ends when the outermost persistent object is done.
  static bool haveVisited(kcArchive& ar, const void* address, std::size_t size);
  static void setVisited(kcArchive& ar, const void* address, std::size_t size);

  // The common dispatch protocol: unless already visited, stream the version byte
  // (current when storing; replaced by the stored one when loading), run body(version)
  // and mark the object visited.
  template <class Body>
  void streamVersioned(kcArchive& ar, std::size_t size, unsigned char current, Body&& body);

 private:
  mutable std::atomic<long> refs_{0};
  std::uint64_t changes_ = 0;
};

// Registers a persistent class: its name, its type and a factory that makes a default
// object for loading. Define one static instance per class (the class's sExemplar);
// registration runs when the library is loaded.
class kc_Instantiator {
 public:
  using MakeFn = kcPersistent* (*)();
  kc_Instantiator(const char* name, const std::type_info& type, MakeFn make);

  // The factory of a registered class name, or null.
  static MakeFn find(const std::string& name);
  // The registered name of a type, or empty.
  static std::string nameOf(const std::type_info& type);
  // Every registered name, sorted.
  static std::vector<std::string> registeredNames();
  // A new object of a registered class, or null when the name is unknown.
  static kcPersistent* create(const std::string& name);
};
