// Test helpers for real processes: child processes started in a folder and
// stopped by pid, the shared CORBA services, and polling with a bound.
#ifndef HOLMD_PROCESS_UTIL_H_
#define HOLMD_PROCESS_UTIL_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test/support/corba_services.h"

namespace holmd_test {

// Polls `ready` every 10 ms for at most `timeoutMs`.
bool waitFor(const std::function<bool()>& ready, int timeoutMs = 20000);

// A child process; killed (SIGKILL) and reaped by the destructor unless it
// has been waited for.
class Process {
 public:
  // Runs `argv` in `dir` with `env` added to the environment, stdout and
  // stderr appended to `output`.
  Process(const std::vector<std::string>& argv, const std::string& dir,
          const std::map<std::string, std::string>& env, const std::string& output);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signalNumber);
  // Waits at most `timeoutMs` for the exit. Returns the wait status, or -1
  // on time-out (the process is then still running).
  int wait(int timeoutMs = 20000);
  bool running();

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = -1;
};

// The naming service (and event service) of this test process: started at
// the first call, stopped at exit.
qel_test::CorbaServices& sharedServices();
// "NameService=corbaloc::127.0.0.1:PORT/NameService", for -ORBInitRef.
std::string nameServiceInitRef();
// Creates the process ORB once, pointed at sharedServices().
void initOrbOnce();

// Runs a program to its end; returns its exit status (or -1) and its stdout.
int runProgram(const std::vector<std::string>& argv, std::string* out);

}  // namespace holmd_test

#endif  // HOLMD_PROCESS_UTIL_H_
