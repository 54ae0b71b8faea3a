// The calls that read and set the machine's clock and switch the effective
// user id around setting it.
//
// Production code uses the real system calls; unit tests put a fake in
// their place, so that no test ever sets this machine's clock. Daemon-level
// tests leave the real calls and interpose settimeofday() with an LD_PRELOAD
// shim instead. The replacement is process-wide and not owned.
#ifndef FERRIND_SYSTEM_CLOCK_H_
#define FERRIND_SYSTEM_CLOCK_H_

#include <sys/time.h>
#include <sys/types.h>

namespace ferrind {

class SystemClock {
 public:
  virtual ~SystemClock() {}
  // Each returns 0 on success and -1 on failure, like the system calls.
  virtual int getTimeOfDay(struct timeval* now);
  virtual int setTimeOfDay(const struct timeval* time);
  virtual int setEffectiveUid(uid_t uid);
  virtual uid_t realUid();

  // The clock in use. Thread-safe.
  static SystemClock& current();
  // Replaces the clock (null restores the real one); returns the one
  // replaced, null for the real one.
  static SystemClock* setForTesting(SystemClock* clock);
};

}  // namespace ferrind

#endif  // FERRIND_SYSTEM_CLOCK_H_
