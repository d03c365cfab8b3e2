// Support for families of persistent, registered error classes.
//
// A family base (derived from kcExceptionWithString) streams its kcException part; each
// leaf adds its number, its archive name, optionally a fixed message, a factory and the
// rethrow. A leaf declares
//     static constexpr const char* kName = "Family::Leaf";        // archive and registry name
//     static constexpr const char* kFixedMessage = "..." or nullptr;
//     static const kc_Instantiator sExemplar;                       // defined in a .cpp
// and its .cpp defines sExemplar with kfRegisterErrorLeaf<Leaf>().
#pragma once

#include <string>
#include <type_traits>

#include "toolkit/std/archive.h"
#include "toolkit/std/exception.h"

template <class Derived, class Family, std::uint32_t Number>
class kc_PersistentErrorLeaf : public Family {
 public:
  std::uint32_t errorNumber() const override { return Number; }
  [[noreturn]] void suicideAndRethrow() override {
    Derived local(static_cast<const Derived&>(*this));
    delete this;
    throw local;
  }

  // The registry factory: a default object (the empty message where the leaf takes one).
  static kcPersistent* make() {
    if constexpr (std::is_default_constructible_v<Derived>)
      return new Derived();
    else
      return new Derived(std::string());
  }

 protected:
  explicit kc_PersistentErrorLeaf(std::string s) : Family(std::move(s)) {}

  void dispatchSerialize(kcArchive& ar) override {
    this->streamVersioned(ar, sizeof(Derived), 0,
                          [&](unsigned char version) { this->serialize_(ar, version); });
  }
  void serialize_(kcArchive& ar, unsigned char version) override {
    if (version != 0) throw kcArchive::UnknownVersion(Derived::kName, 0);
    Family::dispatchSerialize(ar);
  }
  void message_(std::ostream& os) const override {
    if constexpr (Derived::kFixedMessage != nullptr)
      os << Derived::kFixedMessage;
    else
      Family::message_(os);
  }
};

template <class Leaf>
kc_Instantiator kfRegisterErrorLeaf() {
  return kc_Instantiator(Leaf::kName, typeid(Leaf), &Leaf::make);
}
