/* Stands in for seteuid() when the demo runs as an ordinary user (LD_PRELOAD):
 * ferrind raises its effective user id to root around setting the clock,
 * which only root may do. Switching to root or back to the real user id is
 * reported as done without changing anything; any other id fails with EPERM.
 * The demo pairs it with the settimeofday stand-in, so the clock stays as it
 * is. */
#define _GNU_SOURCE
#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

int seteuid(uid_t uid) {
  if (uid == 0 || uid == getuid()) return 0;
  errno = EPERM;
  return -1;
}
