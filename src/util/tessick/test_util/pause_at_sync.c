/* Holds a program at a chosen fdatasync() or fsync() (LD_PRELOAD), for
 * tests that stop it at that point: when the file being synced has a name
 * containing $QEL_PAUSE_SYNC_MATCH and the call is the one that
 * $QEL_PAUSE_SYNC_CALL names ("fsync"; anything else or unset:
 * "fdatasync"), the file $QEL_PAUSE_SYNC_READY is created and the call
 * waits until the file $QEL_PAUSE_SYNC_GO exists (at most two minutes)
 * before it syncs. A signal that ends the program ends it in that wait.
 * Without the variables every call goes straight to the system's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int matches(int fd, const char* match) {
  char link[64];
  char name[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, name, sizeof name - 1);
  if (n < 0) return 0;
  name[n] = '\0';
  return strstr(name, match) != NULL;
}

static void pauseIfChosen(int fd, const char* call) {
  const char* chosen = getenv("QEL_PAUSE_SYNC_CALL");
  if (chosen == NULL || strcmp(chosen, "fsync") != 0) chosen = "fdatasync";
  const char* match = getenv("QEL_PAUSE_SYNC_MATCH");
  const char* ready = getenv("QEL_PAUSE_SYNC_READY");
  const char* go = getenv("QEL_PAUSE_SYNC_GO");
  if (strcmp(call, chosen) != 0 || match == NULL || ready == NULL || go == NULL ||
      !matches(fd, match)) {
    return;
  }
  int marker = open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (marker >= 0) close(marker);
  for (int i = 0; i < 12000 && access(go, F_OK) != 0; ++i) {
    struct timespec tick = {0, 10 * 1000 * 1000};
    nanosleep(&tick, NULL);
  }
}

int fdatasync(int fd) {
  static int (*next)(int) = NULL;
  if (next == NULL) next = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  pauseIfChosen(fd, "fdatasync");
  return next(fd);
}

int fsync(int fd) {
  static int (*next)(int) = NULL;
  if (next == NULL) next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  pauseIfChosen(fd, "fsync");
  return next(fd);
}
