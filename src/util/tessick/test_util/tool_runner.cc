#include "test_util/tool_runner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace tessick_test {

namespace {

int runWithFiles(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& unset, const std::string& outPath,
                 const std::string& errPath, long& maxRssKiB) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& name : unset) unsetenv(name.c_str());
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  maxRssKiB = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool RunResult::logged(const std::string& severity, const std::string& message) const {
  for (const auto& line : log) {
    if (line == severity + ": " + message) return true;
  }
  return false;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

RunResult runTessick(const std::vector<std::string>& args, const std::string& cwd,
                     const std::map<std::string, std::string>& env,
                     const std::vector<std::string>& unset,
                     const std::vector<std::string>& wrapper, const std::string& program) {
  std::string logPath = cwd + "/.tessick.log";
  std::string outPath = cwd + "/.tessick.out";
  std::string errPath = cwd + "/.tessick.err";
  ::unlink(logPath.c_str());
  std::map<std::string, std::string> fullEnv = env;
  fullEnv["QEL_LOG_FILE"] = logPath;
  std::vector<std::string> argv = wrapper;
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r;
  r.status = runWithFiles(argv, cwd, fullEnv, unset, outPath, errPath, r.maxRssKiB);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  // Lines look like "<date> <time> <ident>[<pid>] <severity>: <message>".
  std::istringstream lines(readFile(logPath));
  std::string line;
  while (std::getline(lines, line)) {
    size_t bracket = line.find("] ");
    r.log.push_back(bracket == std::string::npos ? line : line.substr(bracket + 2));
  }
  ::unlink(logPath.c_str());
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return r;
}

}  // namespace tessick_test
