#include "qel_util/monotonic_clock.h"

#include <time.h>

namespace qel_util {

namespace {

class SystemMonotonicClock : public MonotonicClock {
 public:
  // Read on hot paths (for every datagram received): the coarse clock (the
  // same clock, advanced once a scheduler tick, a few milliseconds) is
  // cheaper to read and fine enough for what is measured on it.
  int64_t nowMs() const override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

const SystemMonotonicClock kSystemClock;
std::atomic<const MonotonicClock*> replacement{nullptr};

}  // namespace

const MonotonicClock& MonotonicClock::current() {
  const MonotonicClock* clock = replacement.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : kSystemClock;
}

const MonotonicClock* MonotonicClock::setForTesting(const MonotonicClock* clock) {
  return replacement.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace qel_util
