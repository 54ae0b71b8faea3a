#include "test/support/fifo_wait.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <thread>

#include <gtest/gtest.h>

namespace qel_test {

namespace {

// Opens `fifo` for reading and writing (which never waits on Linux and frees
// an open waiting for either side), takes what was written and closes it
// again, which ends a read waiting for data (end of file) and a write
// waiting for room.
void releaseOnce(const std::string& fifo) {
  int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
  close(fd);
}

}  // namespace

bool returnsWithoutWaiting(const std::function<void()>& call, const std::vector<std::string>& fifos,
                           int timeoutMs) {
  std::atomic<bool> done{false};
  std::exception_ptr raised;
  std::thread runner([&] {
    try {
      call();
    } catch (...) {
      raised = std::current_exception();
    }
    done = true;
  });
  if (waitFor([&] { return done.load(); }, timeoutMs)) {
    runner.join();
    if (raised) std::rethrow_exception(raised);
    return true;
  }
  signal(SIGPIPE, SIG_IGN);
  const bool released = waitFor(
      [&] {
        for (const std::string& fifo : fifos) releaseOnce(fifo);
        return done.load();
      },
      timeoutMs);
  if (!released) {
    fprintf(stderr, "a call bounded to %d ms still waits after its FIFOs were freed; ending\n",
            timeoutMs);
    fflush(stderr);
    abort();
  }
  runner.join();
  ADD_FAILURE() << "the call waited on a FIFO for " << timeoutMs << " ms and had to be freed";
  if (raised) std::rethrow_exception(raised);
  return false;
}

}  // namespace qel_test
