// Guards the test environment: no test may be able to set this machine's
// clock, so the test command drops CAP_SYS_TIME before running anything.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr int kCapSysTime = 25;

TEST(Environment, RunsWithoutTheCapabilityToSetTheClock) {
  std::ifstream status("/proc/self/status");
  ASSERT_TRUE(status.good());
  std::string line;
  bool found = false;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    found = true;
    unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(0ull, caps & (1ull << kCapSysTime))
        << "CAP_SYS_TIME is effective: run the tests through tools/test.sh";
  }
  EXPECT_TRUE(found);
}

}  // namespace
