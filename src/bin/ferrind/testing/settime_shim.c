/* Stands in for settimeofday() in daemon-level tests (LD_PRELOAD): the call
 * is recorded as "<seconds> <microseconds>" on a line of the file named by
 * QEL_SETTIME_RECORD and reported as successful; the machine's clock is never
 * touched. Without QEL_SETTIME_RECORD the call fails with EPERM. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

int settimeofday(const struct timeval* tv, const struct timezone* tz) {
  (void)tz;
  const char* path = getenv("QEL_SETTIME_RECORD");
  if (path == NULL || tv == NULL) {
    errno = EPERM;
    return -1;
  }
  if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
    errno = EINVAL;
    return -1;
  }
  char line[64];
  int n = snprintf(line, sizeof line, "%lld %lld\n", (long long)tv->tv_sec, (long long)tv->tv_usec);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ssize_t written = write(fd, line, (size_t)n);
  close(fd);
  return written == n ? 0 : -1;
}
