#include "holmd_daemon_fixture.h"

#include <sys/stat.h>

#include <sstream>
#include <string>

#include "test/support/files.h"
#include "test/support/wait_for.h"

namespace holmd_test {

void HolmdDaemonTest::SetUp() {
  dir_ = qel_test::makeTempDir("holmd_daemon");
  ASSERT_FALSE(dir_.empty());
  sharedServices();
}

void HolmdDaemonTest::TearDown() {
  if (!qel_test::removeTree(dir_)) ADD_FAILURE() << "couldn't remove " << dir_;
}

std::unique_ptr<qel_test::ChildProcess> HolmdDaemonTest::startHolmd(
    const std::string& config, const std::vector<std::string>* args,
    const std::map<std::string, std::string>& env) {
  size_t before = log().size();
  std::unique_ptr<qel_test::ChildProcess> holmd = launchHolmd(config, args, env);
  waitFor([&] {
    return log().find("info: running\n", before) != std::string::npos || !holmd->running();
  });
  return holmd;
}

std::unique_ptr<qel_test::ChildProcess> HolmdDaemonTest::launchHolmd(
    const std::string& config, const std::vector<std::string>* args,
    const std::map<std::string, std::string>& env) {
  writeFile("holmd.conf.py", config);
  std::vector<std::string> argv = holmdCommand_;
  argv.insert(argv.end(),
              {"-ORBInitRef", nameServiceInitRef(), "-ORBendPoint", "giop:tcp:127.0.0.1:"});
  if (args != nullptr) {
    argv.insert(argv.end(), args->begin(), args->end());
  } else {
    argv.push_back("holmd.conf.py");
  }
  std::map<std::string, std::string> environment = {{"QEL_LOG_FILE", path("holmd.log")},
                                                    {"QEL_FOREGROUND", "1"}};
  for (const auto& item : env) environment[item.first] = item.second;
  std::vector<std::string> extraEnv;
  for (const auto& item : environment) extraEnv.push_back(item.first + "=" + item.second);
  std::unique_ptr<qel_test::ChildProcess> holmd(new qel_test::ChildProcess());
  EXPECT_TRUE(holmd->start(argv, path("holmd.out"), extraEnv, dir_)) << "couldn't start holmd";
  return holmd;
}

std::string HolmdDaemonTest::log() const { return readFile("holmd.log"); }

std::vector<std::string> HolmdDaemonTest::logMessages() const {
  std::vector<std::string> messages;
  std::istringstream lines(log());
  std::string line;
  while (std::getline(lines, line)) {
    size_t start = line.find("] ");
    messages.push_back(start == std::string::npos ? line : line.substr(start + 2));
  }
  return messages;
}

bool HolmdDaemonTest::waitForLog(const std::string& fragment) const {
  return waitFor([&] { return log().find(fragment) != std::string::npos; });
}

int HolmdDaemonTest::client(const std::vector<std::string>& args, std::string* out) const {
  // Bounded: a daemon stuck in a call (on a FIFO, say) must fail the test
  // rather than hold it; the client then ends with 137 and timeout says so.
  std::vector<std::string> argv = {"/usr/bin/timeout", "--verbose", "-s", "KILL",
                                   std::to_string(qel_test::kPatientMs / 1000), HOLM_CLIENT_PATH,
                                   "-ORBInitRef", nameServiceInitRef()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, out);
}

std::string HolmdDaemonTest::get(const std::string& key) const {
  std::string out;
  if (client({"get", key}, &out) != 0) return "<not set>";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string HolmdDaemonTest::readFile(const std::string& name) const {
  return qel_test::readFile(path(name));
}

void HolmdDaemonTest::writeFile(const std::string& name, const std::string& bytes) const {
  qel_test::writeFile(path(name), bytes);
}

bool HolmdDaemonTest::exists(const std::string& name) const {
  struct stat st;
  return ::stat(path(name).c_str(), &st) == 0;
}

}  // namespace holmd_test
