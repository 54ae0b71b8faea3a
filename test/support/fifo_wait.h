// Bounds a call that might wait on a FIFO (an open without the other side,
// a read or write with no one at the other end), so that a test that meets
// such a wait fails by itself, saying so, instead of running into the test
// runner's time limit.
//
//   int fd = -1;
//   qel_test::returnsWithoutWaiting([&] { fd = openIt(fifo); }, {fifo});
//   EXPECT_EQ(fd, -1);
//
// The call runs on a thread of its own. When it hasn't returned within
// `timeoutMs`, the test fails, and each FIFO is opened from both sides,
// emptied and closed again, over and over, which frees an open, read or
// write waiting there (SIGPIPE is ignored from then on: a freed writer gets
// EPIPE), until the call returns. A call that still doesn't return after a
// second `timeoutMs` waits on something else: the process then ends with a
// message on stderr. An exception that leaves the call is thrown again on
// the calling thread once the call has returned. Call from one thread at a
// time.
#ifndef QEL_TEST_SUPPORT_FIFO_WAIT_H_
#define QEL_TEST_SUPPORT_FIFO_WAIT_H_

#include <functional>
#include <string>
#include <vector>

#include "test/support/wait_for.h"

namespace qel_test {

// True when `call` returned within `timeoutMs`; false (a test failure) when
// it had to be freed from a wait on one of `fifos`.
bool returnsWithoutWaiting(const std::function<void()>& call, const std::vector<std::string>& fifos,
                           int timeoutMs = kPatientMs);

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_FIFO_WAIT_H_
