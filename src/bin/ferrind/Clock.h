// The clock that message time-outs are measured on.
//
// A monotonic clock, so that setting the system time (which the receiver
// itself does) never makes messages time out early or live forever. Tests
// put a clock of their own in its place.
#ifndef FERRIND_CLOCK_H_
#define FERRIND_CLOCK_H_

#include <cstdint>

namespace ferrind {

class Clock {
 public:
  virtual ~Clock() {}
  // Whole seconds since an arbitrary fixed point.
  virtual int64_t nowSeconds() const = 0;

  // The clock in use: the monotonic clock unless a test replaced it.
  // Thread-safe.
  static const Clock& current();
  // Replaces the clock (not owned; null restores the monotonic one).
  // Returns the clock replaced, null for the monotonic one.
  static const Clock* setForTesting(const Clock* clock);
};

// A clock that moves only when told to. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start = 1000) : now_(start) {}
  int64_t nowSeconds() const override { return __atomic_load_n(&now_, __ATOMIC_RELAXED); }
  void advance(int64_t seconds) { __atomic_fetch_add(&now_, seconds, __ATOMIC_RELAXED); }

 private:
  int64_t now_;
};

}  // namespace ferrind

#endif  // FERRIND_CLOCK_H_
