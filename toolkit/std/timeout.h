// Cancelling long calls: kcTimeout (a scoped deadline on the calling thread) and
// kcAttention (another thread asks a running call to abort).
#pragma once

#include <atomic>
#include <chrono>

#include "toolkit/std/exception.h"

// A deadline for the calls made on this thread while the object exists. Deadlines nest:
// the earliest one applies. Long operations poll kcTimeout::check() (and
// kcAttention::check(), which also checks the deadline).
class kcTimeout {
 public:
  class Expired : public kc_ExceptionLeaf<Expired, kcExceptionWithString, kcToolkitError::eExpired> {
   public:
    Expired() : kc_ExceptionLeaf("the time limit expired") {}
  };

  // A deadline the given number of seconds from now; +infinity (or any value too large
  // to represent) means no deadline. NaN or a negative value expires at once.
  explicit kcTimeout(double seconds);
  ~kcTimeout();
  kcTimeout(const kcTimeout&) = delete;
  kcTimeout& operator=(const kcTimeout&) = delete;

  // Throws Expired when a deadline of this thread has passed.
  static void check();
  static bool expired();

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point previous_;
  bool hadPrevious_;
};

// An abort request channel. The thread that runs a long call installs the token
// (kcAttention::Scope); any thread may then call requestAbort(), and the running call
// raises kcAttention::Aborted at its next poll of kcAttention::check().
class kcAttention {
 public:
  class Aborted : public kc_ExceptionLeaf<Aborted, kcExceptionWithString, kcToolkitError::eAborted> {
   public:
    Aborted() : kc_ExceptionLeaf("the operation was aborted") {}
  };

  void requestAbort() { abort_.store(true, std::memory_order_relaxed); }
  void clear() { abort_.store(false, std::memory_order_relaxed); }
  bool abortRequested() const { return abort_.load(std::memory_order_relaxed); }

  // Installs a token for the calls made on this thread while the scope exists.
  class Scope {
   public:
    explicit Scope(kcAttention& token);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    kcAttention* previous_;
  };

  // Throws Aborted when the installed token asks for an abort, and kcTimeout::Expired
  // when a deadline of this thread has passed.
  static void check();

 private:
  std::atomic<bool> abort_{false};
};
