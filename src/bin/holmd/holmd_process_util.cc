#include "holmd_process_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "qel_util/corba_helper.h"

namespace holmd_test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool portOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool waitFor(const std::function<bool()>& ready, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Process::Process(const std::vector<std::string>& argv, const std::string& dir,
                 const std::map<std::string, std::string>& env, const std::string& output) {
  pid_ = fork();
  if (pid_ != 0) return;
  if (chdir(dir.c_str()) != 0) _exit(127);
  int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  for (const auto& item : env) setenv(item.first.c_str(), item.second.c_str(), 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

Process::~Process() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
}

void Process::signal(int signalNumber) {
  if (pid_ > 0 && !reaped_) kill(pid_, signalNumber);
}

int Process::wait(int timeoutMs) {
  if (!waitFor([this] { return !running(); }, timeoutMs)) return -1;
  return status_;
}

bool Process::running() {
  if (reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

NamingService::NamingService(const std::string& dir)
    : port_(freePort()),
      process_({"omniNames", "-start", "-always", "-datadir", dir, "-ORBendPoint",
                "giop:tcp:127.0.0.1:" + std::to_string(port_)},
               dir, {}, dir + "/omniNames.out") {
  waitFor([this] { return portOpen(port_); });
}

std::string NamingService::initRef() const {
  return "NameService=corbaloc::127.0.0.1:" + std::to_string(port_) + "/NameService";
}

namespace {

struct SharedNames {
  SharedNames() : dir(makeDir()), names(new NamingService(dir)) {}
  ~SharedNames() {
    names.reset();
    std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) return;
  }
  static std::string makeDir() {
    char pattern[] = "/tmp/holmd_names.XXXXXX";
    return mkdtemp(pattern) != nullptr ? pattern : "/tmp";
  }
  std::string dir;
  std::unique_ptr<NamingService> names;
};

}  // namespace

NamingService& sharedNamingService() {
  static SharedNames shared;
  return *shared.names;
}

void initOrbOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  static std::string initRef = sharedNamingService().initRef();
  const char* args[] = {"test", "-ORBInitRef", initRef.c_str(), "-ORBendPoint",
                        "giop:tcp:127.0.0.1:", nullptr};
  int argc = 5;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, const_cast<char**>(args), kOrbId);
  corba_helper_init(orb);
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
