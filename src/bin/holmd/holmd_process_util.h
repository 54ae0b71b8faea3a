// Test helpers for real processes: free loopback ports, child processes
// stopped by pid, the naming service, and polling with a bound.
#ifndef HOLMD_PROCESS_UTIL_H_
#define HOLMD_PROCESS_UTIL_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace holmd_test {

// A free TCP port on 127.0.0.1 (free when asked).
int freePort();
// True once something accepts connections on 127.0.0.1:port.
bool portOpen(int port);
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

// omniNames on a free port with its data in `dir`.
class NamingService {
 public:
  explicit NamingService(const std::string& dir);
  // "NameService=corbaloc::127.0.0.1:PORT/NameService", for -ORBInitRef.
  std::string initRef() const;
  int port() const { return port_; }

 private:
  int port_;
  Process process_;
};

// The naming service of this test process: started at the first call in a
// temporary folder, stopped and removed at exit.
NamingService& sharedNamingService();
// Creates the process ORB once, bound to 127.0.0.1 and pointed at
// sharedNamingService(), and hands it to the CORBA helper layer.
void initOrbOnce();

// Runs a program to its end; returns its exit status (or -1) and its stdout.
int runProgram(const std::vector<std::string>& argv, std::string* out);

}  // namespace holmd_test

#endif  // HOLMD_PROCESS_UTIL_H_
