// A scope guard for mains: its destructor calls the one cleanup function it
// holds. Guards can't be dismissed; kept as locals in main, they run in the
// reverse order of their creation however main is left.
#ifndef QEL_UTIL_CLEANUP_GUARD_H_
#define QEL_UTIL_CLEANUP_GUARD_H_

#include <functional>
#include <utility>

#include "qel_util/log.h"

namespace qel_util {

class CleanupGuard {
 public:
  explicit CleanupGuard(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;
  // A cleanup never throws out of the guard: what it raises is logged.
  ~CleanupGuard() {
    try {
      if (cleanup_) cleanup_();
    } catch (...) {
      Log::primary().error("cleanup raised an exception");
    }
  }

 private:
  std::function<void()> cleanup_;
};

}  // namespace qel_util

#endif  // QEL_UTIL_CLEANUP_GUARD_H_
