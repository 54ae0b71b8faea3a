// Polling with a bound, for tests that wait on another thread or process.
//
//   ASSERT_TRUE(qel_test::waitFor([&] { return log().find("running") != npos; }));
//
// waitFor() calls `done` every `pollMs` milliseconds until it returns true
// or `timeoutMs` have passed; `done` is always asked once more after the
// deadline, so a slow last step still counts. Runs `done` on the calling
// thread; no shared state.
#ifndef QEL_TEST_SUPPORT_WAIT_FOR_H_
#define QEL_TEST_SUPPORT_WAIT_FOR_H_

#include <functional>

namespace qel_test {

// The bound for waiting on what is expected to happen (a thread's stop, a
// datagram's arrival, a daemon's start): long enough that a busy machine
// (sanitizers, tests in parallel) never reaches it, so only a failure waits
// it out.
constexpr int kPatientMs = 60000;

// True as soon as `done` returns true; false when it still doesn't after
// `timeoutMs`.
bool waitFor(const std::function<bool()>& done, int timeoutMs = kPatientMs, int pollMs = 20);

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_WAIT_FOR_H_
