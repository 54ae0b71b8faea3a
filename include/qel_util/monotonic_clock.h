// The monotonic clock that time-outs and rests are measured on.
//
// Monotonic, so that setting the system time (which a receiver may do
// itself) never makes a time-out end early or never, nor stretches a rest.
// Tests put a clock of their own in its place.
#ifndef QEL_UTIL_MONOTONIC_CLOCK_H_
#define QEL_UTIL_MONOTONIC_CLOCK_H_

#include <atomic>
#include <cstdint>

namespace qel_util {

class MonotonicClock {
 public:
  virtual ~MonotonicClock() {}
  // Milliseconds since an arbitrary fixed point.
  virtual int64_t nowMs() const = 0;
  // Whole seconds since that point.
  int64_t nowSeconds() const { return nowMs() / 1000; }

  // The clock in use: the system's monotonic clock unless a test replaced
  // it. Thread-safe.
  static const MonotonicClock& current();
  // Replaces the clock (not owned; null restores the system's). Returns the
  // clock replaced, null for the system's.
  static const MonotonicClock* setForTesting(const MonotonicClock* clock);
};

// A clock that moves only when told to, for tests. Thread-safe.
class ManualClock : public MonotonicClock {
 public:
  explicit ManualClock(int64_t startMs = 1000000) : nowMs_(startMs) {}
  int64_t nowMs() const override { return nowMs_.load(std::memory_order_relaxed); }
  void advanceMs(int64_t ms) { nowMs_.fetch_add(ms, std::memory_order_relaxed); }
  void advanceSeconds(int64_t seconds) { advanceMs(seconds * 1000); }

 private:
  std::atomic<int64_t> nowMs_;
};

}  // namespace qel_util

#endif  // QEL_UTIL_MONOTONIC_CLOCK_H_
