#include "qel_util/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qel_util {

namespace {

// Write end of the pipe to the waiting parent; -1 when not detached.
int g_statusPipe = -1;

[[noreturn]] void parentWaits(pid_t child, int readEnd) {
  char byte;
  ssize_t n;
  do {
    n = read(readEnd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) _exit(0);  // the child reported a successful start
  // The child ended (or closed the pipe) before it was up: pass its status on.
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  _exit(255);
}

}  // namespace

bool foregroundRequested() {
  const char* value = getenv("QEL_FOREGROUND");
  return value != nullptr && strcmp(value, "1") == 0;
}

void daemonPrepare() {
  if (foregroundRequested() || g_statusPipe >= 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;  // stay in the foreground
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (child > 0) {
    close(fds[1]);
    parentWaits(child, fds[0]);
  }
  close(fds[0]);
  g_statusPipe = fds[1];
}

int daemon() {
  if (g_statusPipe < 0) return 0;
  setsid();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    const char* log = getenv("QEL_LOG_FILE");
    if (log == nullptr || strcmp(log, "-") != 0) dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  char ok = 0;
  ssize_t n;
  do {
    n = write(g_statusPipe, &ok, 1);
  } while (n < 0 && errno == EINTR);
  close(g_statusPipe);
  g_statusPipe = -1;
  return n == 1 ? 0 : -1;
}

}  // namespace qel_util
