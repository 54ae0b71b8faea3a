#include "qel_util/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qel_util/log.h"
#include "test/support/files.h"
#include "test/support/wait_for.h"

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

TEST(Daemon, ParentThatDiedDoesNotKillTheDaemon) {
  // The daemon reports its own result on `report`: its parent (the waiting
  // launcher) is gone by then, so the test can't wait for it.
  int report[2];
  ASSERT_EQ(0, pipe(report));
  pid_t launcher = fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    close(report[0]);
    unsetenv("QEL_FOREGROUND");
    signal(SIGPIPE, SIG_DFL);
    daemonPrepare();  // from here on we are the detached daemon
    pid_t waiting = getppid();
    kill(waiting, SIGKILL);
    while (getppid() == waiting) usleep(1000);
    char result = daemon() == -1 ? 'r' : 'x';  // reached only without SIGPIPE
    if (write(report[1], &result, 1) != 1) _exit(1);
    _exit(0);
  }
  close(report[1]);
  int status = 0;
  ASSERT_EQ(launcher, waitpid(launcher, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status));
  char result = 0;
  EXPECT_EQ(1, read(report[0], &result, 1));  // nothing when SIGPIPE ended the daemon
  EXPECT_EQ('r', result);
  close(report[0]);
}

TEST(Daemon, ALogOnStderrStaysThereAfterTheDetach) {
  const char* kLogFiles[] = {
      nullptr,                        // no log file, and no syslog daemon
      "/nonexistent/dir/daemon.log",  // a log file that can't be opened
      "-",
  };
  for (const char* logFile : kLogFiles) {
    const std::string dir = qel_test::makeTempDir("daemon_stderr");
    const std::string out = dir + "/stderr";
    pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, STDERR_FILENO);
      unsetenv("QEL_FOREGROUND");
      if (logFile != nullptr) {
        setenv("QEL_LOG_FILE", logFile, 1);
      } else {
        unsetenv("QEL_LOG_FILE");
      }
      setSyslogSocket((dir + "/no-syslog-here").c_str());
      SysLog::init("daemontest");
      daemonPrepare();  // from here on we are the detached daemon
      daemon();
      Log::primary().info("after detaching");
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(launcher, waitpid(launcher, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The launcher returns once the daemon is up; the daemon logs after that.
    EXPECT_TRUE(qel_test::waitFor([&] {
      return qel_test::readFile(out).find("] info: after detaching\n") != std::string::npos;
    })) << (logFile != nullptr ? logFile : "(unset)") << ": " << qel_test::readFile(out);
    qel_test::removeTree(dir);
  }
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
