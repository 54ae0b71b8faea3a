// Fixture for tests of the holmd program: a temporary folder, the shared
// naming service, holmd started as a real process there, and the client
// tool.
#ifndef HOLMD_DAEMON_FIXTURE_H_
#define HOLMD_DAEMON_FIXTURE_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "holmd_process_util.h"

namespace holmd_test {

class HolmdDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts holmd in the folder with `config` as its configuration file and
  // waits until it logs "running" (or ends). `args` replace the default
  // arguments after the ORB options ("holmd.conf.py").
  std::unique_ptr<qel_test::ChildProcess> startHolmd(
      const std::string& config = "import _config\n",
      const std::vector<std::string>* args = nullptr,
      const std::map<std::string, std::string>& env = {});
  // Starts holmd like startHolmd without waiting for it.
  std::unique_ptr<qel_test::ChildProcess> launchHolmd(
      const std::string& config = "import _config\n",
      const std::vector<std::string>* args = nullptr,
      const std::map<std::string, std::string>& env = {});
  // The daemon's log so far.
  std::string log() const;
  // Its messages, each as "severity: text" without time and process.
  std::vector<std::string> logMessages() const;
  // Waits until the log holds `fragment`.
  bool waitForLog(const std::string& fragment) const;
  // Runs the client tool with `args`; returns its exit status.
  int client(const std::vector<std::string>& args, std::string* out = nullptr) const;
  // The value the client tool reads for `key`, or "<not set>".
  std::string get(const std::string& key) const;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string readFile(const std::string& name) const;
  void writeFile(const std::string& name, const std::string& bytes) const;
  bool exists(const std::string& name) const;

  std::string dir_;
  // The command that runs holmd, before its arguments: a test may run a copy
  // of it as another user (test/support/program_copy.h).
  std::vector<std::string> holmdCommand_ = {HOLMD_PATH};
};

}  // namespace holmd_test

#endif  // HOLMD_DAEMON_FIXTURE_H_
