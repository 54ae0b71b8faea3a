#include "qel_util/monotonic_clock.h"

#include <gtest/gtest.h>

namespace {

using qel_util::ManualClock;
using qel_util::MonotonicClock;

TEST(MonotonicClockTest, TheSystemClockNeverGoesBack) {
  const MonotonicClock& clock = MonotonicClock::current();
  int64_t last = clock.nowMs();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = clock.nowMs();
    EXPECT_LE(last, now);
    last = now;
  }
}

TEST(MonotonicClockTest, ATestClockIsInUseUntilItIsTakenOutAgain) {
  const MonotonicClock* system = &MonotonicClock::current();
  ManualClock manual(5999);
  EXPECT_EQ(nullptr, MonotonicClock::setForTesting(&manual));
  EXPECT_EQ(&manual, &MonotonicClock::current());
  EXPECT_EQ(5999, MonotonicClock::current().nowMs());
  EXPECT_EQ(5, MonotonicClock::current().nowSeconds());
  manual.advanceMs(1);
  EXPECT_EQ(6, MonotonicClock::current().nowSeconds());
  manual.advanceSeconds(2);
  EXPECT_EQ(8000, MonotonicClock::current().nowMs());
  EXPECT_EQ(&manual, MonotonicClock::setForTesting(nullptr));
  EXPECT_EQ(system, &MonotonicClock::current());
}

}  // namespace
