#include "src/bin/ferrind/SystemClock.h"

#include <unistd.h>

#include <atomic>

namespace ferrind {

namespace {

SystemClock g_realClock;
std::atomic<SystemClock*> g_replacement{nullptr};

}  // namespace

int SystemClock::getTimeOfDay(struct timeval* now) { return ::gettimeofday(now, nullptr); }

int SystemClock::setTimeOfDay(const struct timeval* time) { return ::settimeofday(time, nullptr); }

int SystemClock::setEffectiveUid(uid_t uid) { return ::seteuid(uid); }

uid_t SystemClock::realUid() { return ::getuid(); }

SystemClock& SystemClock::current() {
  SystemClock* clock = g_replacement.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : g_realClock;
}

SystemClock* SystemClock::setForTesting(SystemClock* clock) {
  return g_replacement.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace ferrind
