#include "holmd_process_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test/support/wait_for.h"

namespace holmd_test {

bool waitFor(const std::function<bool()>& ready, int timeoutMs) {
  return qel_test::waitFor(ready, timeoutMs, 10);
}

int exitStatus(qel_test::ChildProcess& child, int timeoutMs) {
  int status = -1;
  return child.wait(timeoutMs, &status) ? status : -1;
}

qel_test::CorbaServices& sharedServices() {
  static qel_test::CorbaServices services;
  static bool started = false;
  if (!started) {
    started = true;
    if (!services.start()) ADD_FAILURE() << "CORBA services: " << services.error();
  }
  return services;
}

std::string nameServiceInitRef() { return "NameService=" + sharedServices().nameServiceUri(); }

void initOrbOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  CORBA::ORB_var orb = qel_test::initTestOrb(sharedServices().orbArgs());
}

int runProgram(const std::vector<std::string>& argv, std::string* out) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace holmd_test
