#include "qel_util/daemon.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qel_util {
namespace {

// Runs a would-be daemon in a forked child and returns the exit status the
// child's caller sees. `up` says whether the daemon reaches daemon().
int statusSeenByCaller(bool up, int failureStatus) {
  pid_t launcher = fork();
  if (launcher == 0) {
    unsetenv("QEL_FOREGROUND");
    daemonPrepare();  // from here on we are the detached daemon
    if (!up) _exit(failureStatus);
    daemon();
    usleep(100 * 1000);  // goes on running after the caller was released
    _exit(0);
  }
  int status = 0;
  waitpid(launcher, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Daemon, CallerGetsTheStartUpStatus) {
  EXPECT_EQ(0, statusSeenByCaller(true, 0));
  EXPECT_EQ(255, statusSeenByCaller(false, 255));
  EXPECT_EQ(3, statusSeenByCaller(false, 3));
}

TEST(Daemon, ForegroundSwitchKeepsTheProcess) {
  setenv("QEL_FOREGROUND", "1", 1);
  pid_t self = getpid();
  daemonPrepare();
  EXPECT_EQ(self, getpid());
  EXPECT_EQ(0, daemon());
  EXPECT_TRUE(foregroundRequested());
}

}  // namespace
}  // namespace qel_util
