// kcPtrHandle: a shared, reference-counted handle to a persistent object. Copies share
// the object; the count lives in the object and changes atomically, so handles to one
// object may be copied and dropped on different threads.
#pragma once

#include <type_traits>
#include <utility>

template <class T>
class kcPtrHandle {
 public:
  kcPtrHandle() = default;
  // Takes shared ownership of a heap object (whose count may already be shared).
  explicit kcPtrHandle(T* p) : p_(p) {
    if (p_) p_->addRef();
  }
  kcPtrHandle(const kcPtrHandle& o) : p_(o.p_) {
    if (p_) p_->addRef();
  }
  kcPtrHandle(kcPtrHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  kcPtrHandle(const kcPtrHandle<U>& o) : p_(o.get()) {  // NOLINT: upcast like a pointer
    if (p_) p_->addRef();
  }
  ~kcPtrHandle() { reset(); }
  kcPtrHandle& operator=(const kcPtrHandle& o) {
    kcPtrHandle(o).swap(*this);
    return *this;
  }
  kcPtrHandle& operator=(kcPtrHandle&& o) noexcept {
    kcPtrHandle(std::move(o)).swap(*this);
    return *this;
  }

  void reset() {
    if (p_ && p_->release()) delete p_;
    p_ = nullptr;
  }
  void swap(kcPtrHandle& o) noexcept { std::swap(p_, o.p_); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool isNull() const { return p_ == nullptr; }
  bool operator==(const kcPtrHandle& o) const { return p_ == o.p_; }

 private:
  T* p_ = nullptr;
};
