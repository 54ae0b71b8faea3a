#include "Clock.h"

#include <atomic>
#include <ctime>

namespace holmd {
namespace {

int64_t systemClock() { return static_cast<int64_t>(::time(nullptr)); }

std::atomic<ClockFunction> installed{&systemClock};

}  // namespace

int64_t now() { return installed.load(std::memory_order_relaxed)(); }

ClockFunction setClock(ClockFunction clock) {
  return installed.exchange(clock != nullptr ? clock : &systemClock);
}

}  // namespace holmd
