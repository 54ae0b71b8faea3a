#include "src/bin/ferrind/Clock.h"

#include <time.h>

#include <atomic>

namespace ferrind {

namespace {

class MonotonicClock : public Clock {
 public:
  // Read for every datagram: whole seconds need no more than the coarse
  // clock (the same clock, advanced once a scheduler tick), which is
  // cheaper to read.
  int64_t nowSeconds() const override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec);
  }
};

const MonotonicClock kMonotonic;
std::atomic<const Clock*> replacement{nullptr};

}  // namespace

const Clock& Clock::current() {
  const Clock* clock = replacement.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : kMonotonic;
}

const Clock* Clock::setForTesting(const Clock* clock) {
  return replacement.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace ferrind
