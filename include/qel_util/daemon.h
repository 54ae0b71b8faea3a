// Detaching a daemon.
//
// fork() keeps only the calling thread and the ORB starts threads early, so
// detaching happens in two steps:
//   daemonPrepare()  first thing in main, before any thread exists: forks;
//                    the parent waits on a socket pair and exits with the child's
//                    start-up status; the child goes on.
//   daemon()         where the program is up: tells the parent start-up
//                    succeeded (it exits 0), starts a new session and points
//                    stdin/stdout/stderr at /dev/null (stderr stays when the
//                    log goes to stderr).
// If the child ends before daemon(), the parent exits with the child's exit
// status. With QEL_FOREGROUND=1 in the environment both calls do nothing.
#ifndef QEL_UTIL_DAEMON_H_
#define QEL_UTIL_DAEMON_H_

namespace qel_util {

// Returns in the child (or at once in the foreground); never in the parent.
void daemonPrepare();
// Returns 0; -1 when the start-up status could not be passed on (the waiting
// parent died: the daemon goes on, and no SIGPIPE is raised).
int daemon();
// True when QEL_FOREGROUND=1.
bool foregroundRequested();

}  // namespace qel_util

#endif  // QEL_UTIL_DAEMON_H_
