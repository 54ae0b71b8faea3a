#include "qel_util/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qel_util/log.h"

namespace qel_util {

namespace {

// The child's end of the socket pair to the waiting parent; -1 when not
// detached. A socket rather than a pipe: send() with MSG_NOSIGNAL reports a
// parent that died as EPIPE instead of raising SIGPIPE, whatever the
// process's SIGPIPE disposition.
int g_statusSocket = -1;

[[noreturn]] void parentWaits(pid_t child, int readEnd) {
  char byte;
  ssize_t n;
  do {
    n = read(readEnd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) _exit(0);  // the child reported a successful start
  // The child ended (or closed its end) before it was up: pass its status on.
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
  if (foregroundRequested() || g_statusSocket >= 0) return;
  int fds[2];
  // On failure the daemon stays in the foreground.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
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
  g_statusSocket = fds[1];
}

int daemon() {
  if (g_statusSocket < 0) return 0;
  setsid();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (!SysLog::writesToStderr()) dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  char ok = 0;
  ssize_t n;
  do {
    n = send(g_statusSocket, &ok, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  close(g_statusSocket);
  g_statusSocket = -1;
  return n == 1 ? 0 : -1;
}

}  // namespace qel_util
