// How a test binary run whole reports its outcome: CTest counts the exit
// status QEL_TEST_SKIP_STATUS as a skip, 0 as a pass, anything else as a
// failure.
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/child_process.h"

namespace {

TEST(SkipStatusTest, ExitStatusSaysWhetherTestsSkippedOrFailed) {
  struct Case {
    std::vector<std::string> env;
    int status;
  } cases[] = {
      {{"PROBE_FIRST=pass", "PROBE_SECOND=pass"}, 0},
      {{"PROBE_FIRST=pass", "PROBE_SECOND=skip"}, 77},
      {{"PROBE_FIRST=skip", "PROBE_SECOND=skip"}, 77},
      {{"PROBE_FIRST=fail", "PROBE_SECOND=skip"}, 1},
      {{"PROBE_SETUP=fail"}, 1},
      // Run by hand (no status asked for), a skip is a success.
      {{"PROBE_FIRST=skip", "QEL_TEST_SKIP_STATUS="}, 0},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> settings = {
        {"QEL_TEST_SKIP_STATUS", "77"},
        {"PROBE_FIRST", ""},
        {"PROBE_SECOND", ""},
        {"PROBE_SETUP", ""}};
    for (const std::string& setting : c.env) {
      settings[setting.substr(0, setting.find('='))] = setting.substr(setting.find('=') + 1);
    }
    std::vector<std::string> env;
    for (const auto& setting : settings) env.push_back(setting.first + "=" + setting.second);
    qel_test::ChildProcess probe;
    ASSERT_TRUE(probe.start({QEL_BUILD_DIR "/test/support/test_status_probe"}, "/dev/null", env));
    int status = -1;
    ASSERT_TRUE(probe.wait(20000, &status));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(c.status, WEXITSTATUS(status)) << ::testing::PrintToString(c.env);
  }
}

}  // namespace
