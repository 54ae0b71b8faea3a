// A counting semaphore. post() is async-signal-safe, so a signal handler may
// call it; wait() runs on a normal thread.
#ifndef QEL_UTIL_SEMAPHORE_H_
#define QEL_UTIL_SEMAPHORE_H_

#include <semaphore.h>

namespace qel_util {

class Semaphore {
 public:
  explicit Semaphore(unsigned initial = 0);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Raises the count by `count`. Async-signal-safe.
  void post(unsigned count = 1);
  // Takes one unit, waiting at most `timeoutMs` milliseconds (0: no limit).
  // Returns true when a unit was taken, false on time-out.
  bool wait(int timeoutMs = 0);

 private:
  sem_t sem_;
};

// Lets a main handle signals on a normal thread: the installed handler only
// records the signal number and posts the semaphore.
class SignalBridge {
 public:
  // Installs the handler for each signal in `signals` (terminated by 0).
  // `sem` must live until the handlers are replaced or the process ends.
  static void install(const int* signals, Semaphore* sem);
  // The number of the signal caught last, or 0 when none was caught.
  static int lastSignal();
};

}  // namespace qel_util

#endif  // QEL_UTIL_SEMAPHORE_H_
