/*
 * Keeps each thread's deadline and abort token in thread-local state; kcTimeout and
 * kcAttention::Scope save the previous value when built and restore it when destroyed, so nesting
 * must unwind in reverse order.
 */
#include "toolkit/std/timeout.h"

#include <cmath>

namespace {
thread_local bool tHasDeadline = false;
thread_local std::chrono::steady_clock::time_point tDeadline;
thread_local kcAttention* tAttention = nullptr;
}  // namespace

kcTimeout::kcTimeout(double seconds) : previous_(tDeadline), hadPrevious_(tHasDeadline) {
  using namespace std::chrono;
  auto now = Clock::now();
  // About 100 years: anything longer is "no deadline".
  constexpr double kForever = 3.0e9;
  // The negated test also catches NaN, which expires at once; large values leave the deadline as
  // it was.
  if (!(seconds < kForever)) {
    if (std::isnan(seconds)) {
      tDeadline = now;
      tHasDeadline = true;
    }
    return;
  }
  auto d = seconds <= 0.0 ? now : now + duration_cast<Clock::duration>(duration<double>(seconds));
  // Nested deadlines keep the earliest.
  if (!tHasDeadline || d < tDeadline) tDeadline = d;
  tHasDeadline = true;
}

kcTimeout::~kcTimeout() {
  tDeadline = previous_;
  tHasDeadline = hadPrevious_;
}

bool kcTimeout::expired() { return tHasDeadline && Clock::now() >= tDeadline; }

void kcTimeout::check() {
  if (expired()) throw Expired();
}

kcAttention::Scope::Scope(kcAttention& token) : previous_(tAttention) { tAttention = &token; }
kcAttention::Scope::~Scope() { tAttention = previous_; }

void kcAttention::check() {
  if (tAttention && tAttention->abortRequested()) throw Aborted();
  kcTimeout::check();
}
