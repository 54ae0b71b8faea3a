// A child process for tests: started with fork/exec, stopped by pid.
//
//   qel_test::ChildProcess holmd;
//   ASSERT_TRUE(holmd.start({QEL_BUILD_DIR "/src/bin/holmd/holmd", "-ORBInitRef", ...},
//                           dir + "/holmd.out"));
//   ...
//   int status = holmd.stop();  // SIGTERM, then SIGKILL after the time-out
//
// The destructor stops a child that still runs, so a failing test leaves
// nothing behind; the child also gets SIGKILL when the test process dies
// (PR_SET_PDEATHSIG). Start children from a thread that lives as long as
// they do (the test's main thread). Not thread-safe.
#ifndef QEL_TEST_SUPPORT_CHILD_PROCESS_H_
#define QEL_TEST_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "test/support/wait_for.h"

namespace qel_test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Runs argv (argv[0] is searched on PATH). stdout and stderr are appended
  // to `outputPath` when it is not empty, else inherited. `extraEnv` holds
  // "NAME=VALUE" entries added to (or replacing in) this process's
  // environment. The child runs in `workingDir` when it is not empty;
  // `outputPath` is opened before that change (relative to this process's
  // folder), a relative argv[0] with a slash after it. False when already
  // started, or the change of folder or the exec failed.
  bool start(const std::vector<std::string>& argv, const std::string& outputPath = "",
             const std::vector<std::string>& extraEnv = {},
             const std::string& workingDir = "");

  pid_t pid() const { return pid_; }
  // True while the child has not ended (reaps it when it has).
  bool running();
  // Sends `sig` to a running child.
  void signal(int sig);
  // Waits up to `timeoutMs` for the child to end by itself. True when it
  // ended; *status then holds the waitpid status.
  bool wait(int timeoutMs, int* status);
  // SIGTERM, waits up to `timeoutMs`, then SIGKILL. Returns the waitpid
  // status (0 when nothing ran).
  int stop(int timeoutMs = kPatientMs);

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// True when `pid` is gone or a zombie: for a process that is not our child
// (a detached daemon), which we can't reap.
bool processEnded(pid_t pid);
// True when `pid` is stopped by a signal (SIGSTOP took effect).
bool processStopped(pid_t pid);

// Runs `body` in a forked child, without root's rights when the test runs
// as root (as user and group 65534, for whom permissions count), and
// returns the child's exit status: what `body` returned, 10 when the rights
// couldn't be dropped, -1 when the child couldn't be made or ended by a
// signal. `body` reports its checks by distinct non-zero values.
int runAsNobody(const std::function<int()>& body);

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_CHILD_PROCESS_H_
