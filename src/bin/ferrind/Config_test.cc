#include "src/bin/ferrind/Config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "qel_util/exception.h"
#include "qel_util/python.h"
#include "test/support/log_capture.h"

namespace ferrind {
namespace {

using ::testing::EndsWith;

class ConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(qel_util::Python::init(true));
    ASSERT_TRUE(registerConfigModule());
  }
  void SetUp() override { resetConfig(); }
  void TearDown() override { resetConfig(); }

  // Runs `code` with _config imported; returns "" or the error text.
  static std::string run(const std::string& code) {
    std::string error;
    if (qel_util::Python::runString("import _config\n" + code, nullptr, &error)) return "";
    return error;
  }
};

TEST_F(ConfigTest, DefaultsHoldUntilChanged) {
  EXPECT_TRUE(getPortListeners().empty());
  EXPECT_EQ(getUDPDatagramTimeout(), 10);
  EXPECT_EQ(getCullTime(), 15);
  EXPECT_EQ(getRecvSize(), 524288);
  EXPECT_EQ(getTimeDriftThreshold(), 200);
  EXPECT_EQ(getTmpDir(), "");
}

TEST_F(ConfigTest, ListenersKeepTheirOrderAndFields) {
  ASSERT_EQ(run("_config.addPortListener('uni', '127.0.0.1', 4000)\n"
                "_config.addMulticastPortListener('multi', '239.1.2.3', 0, '')\n"
                "_config.addPortListener('Uni', '', 65535)\n"),
            "");
  const std::list<PortListener>& listeners = getPortListeners();
  ASSERT_EQ(listeners.size(), 3u);
  auto it = listeners.begin();
  EXPECT_EQ(it->description, "uni");
  EXPECT_FALSE(it->multicast);
  EXPECT_EQ(it->group, "");
  EXPECT_EQ(it->interfaceAddress, "127.0.0.1");
  EXPECT_EQ(it->port, 4000);
  ++it;
  EXPECT_EQ(it->description, "multi");
  EXPECT_TRUE(it->multicast);
  EXPECT_EQ(it->group, "239.1.2.3");
  EXPECT_EQ(it->interfaceAddress, "");
  EXPECT_EQ(it->port, 0);
  ++it;
  EXPECT_EQ(it->port, 65535);
  EXPECT_FALSE(isUniqueListenerDescription("multi"));
  EXPECT_TRUE(isUniqueListenerDescription("MULTI"));
}

TEST_F(ConfigTest, RefusedValuesRaiseTheirExceptionsAndChangeNothing) {
  ASSERT_EQ(run("_config.addPortListener('a', '', 1)\n_config.setUDPDatagramTimeout(25)\n"), "");
  struct Case {
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"_config.addMulticastPortListener('a', '239.0.0.1', 2, '')",
       "ValueError: PortListener description must be unique"},
      {"_config.addPortListener('a', '', 3)", "ValueError: PortListener description must be unique"},
      {"_config.setUDPDatagramTimeout(0)", "ValueError: timeout value must be > 0"},
      {"_config.setUDPDatagramTimeout(-3)", "ValueError: timeout value must be > 0"},
      {"_config.setTimeDriftThreshold(0)", "RuntimeError: time-drift threshold must be > 0"},
      {"_config.setRecvSize(1.5)", "TypeError: 'float' object cannot be interpreted as an integer"},
      {"_config.addPortListener('b', '', '7')", "TypeError: 'str' object cannot be interpreted as an integer"},
      // A typo in an address or a port must not give a listener that
      // hears nothing.
      {"_config.addPortListener('b', '999.0.0.1', 7)",
       "ValueError: interface address must be empty or a dotted IPv4 address, not '999.0.0.1'"},
      {"_config.addPortListener('b', 'localhost', 7)",
       "ValueError: interface address must be empty or a dotted IPv4 address, not 'localhost'"},
      {"_config.addPortListener('b', '127.1', 7)",
       "ValueError: interface address must be empty or a dotted IPv4 address, not '127.1'"},
      {"_config.addPortListener('b', '', 70000)", "ValueError: port must be within 0 to 65535, not 70000"},
      {"_config.addPortListener('b', '', -1)", "ValueError: port must be within 0 to 65535, not -1"},
      {"_config.addPortListener('b', '', 2147483648)",
       "ValueError: port must be within 0 to 65535, not 2147483648"},
      {"_config.addPortListener('b', '', -2147483649)",
       "ValueError: port must be within 0 to 65535, not -2147483649"},
      {"_config.addPortListener('b', '', 2**64 + 7)",
       "ValueError: port must be within 0 to 65535, not 18446744073709551623"},
      {"_config.addMulticastPortListener('b', '239.1.2', 7, '')",
       "ValueError: multicast group must be a dotted IPv4 address, not '239.1.2'"},
      {"_config.addMulticastPortListener('b', '', 7, '')",
       "ValueError: multicast group must be a dotted IPv4 address, not ''"},
      {"_config.addMulticastPortListener('b', '239.1.2.3', 7, '10.0.0.256')",
       "ValueError: interface address must be empty or a dotted IPv4 address, not '10.0.0.256'"},
      {"_config.addMulticastPortListener('b', '239.1.2.3', 65536, '')",
       "ValueError: port must be within 0 to 65535, not 65536"},
      {"_config.addMulticastPortListener('b', '239.1.2.3', 2147483648, '')",
       "ValueError: port must be within 0 to 65535, not 2147483648"},
  };
  qel_test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_THAT(run(c.code), EndsWith(c.error));
  }
  EXPECT_EQ(getPortListeners().size(), 1u);
  EXPECT_EQ(getUDPDatagramTimeout(), 25);
  EXPECT_EQ(getTimeDriftThreshold(), 200);
  EXPECT_EQ(getRecvSize(), 524288);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConfigTest, CullTimeAndReceiveSizeAreClamped) {
  const std::pair<int, int> cullTimes[] = {{9, 10}, {10, 10}, {-5, 10}, {11, 11}};
  for (const auto& c : cullTimes) {
    ASSERT_EQ(run("_config.setCullTime(" + std::to_string(c.first) + ")"), "");
    EXPECT_EQ(getCullTime(), c.second) << c.first;
  }
  const std::pair<int, int> sizes[] = {
      {41599, 41600}, {41600, 41600}, {4194304, 4194304}, {4194305, 4194304}, {0, 41600}, {100000, 100000}};
  for (const auto& c : sizes) {
    ASSERT_EQ(run("_config.setRecvSize(" + std::to_string(c.first) + ")"), "");
    EXPECT_EQ(getRecvSize(), c.second) << c.first;
  }
}

TEST_F(ConfigTest, OtherSettersStoreTheLastValue) {
  qel_test::LogCapture log;
  ASSERT_EQ(run("_config.setTimeDriftThreshold(50)\n_config.setTimeDriftThreshold(75)\n"
                "_config.setTmpDir('/var/tmp')\n_config.setUDPDatagramTimeout(2500)\n"),
            "");
  EXPECT_EQ(getTimeDriftThreshold(), 75);
  EXPECT_EQ(getTmpDir(), "/var/tmp");
  EXPECT_EQ(getUDPDatagramTimeout(), 2500);
  EXPECT_TRUE(log.contains(qel_util::Severity::kInfo, "time-drift threshold set to 75 milli-seconds"));
  ASSERT_EQ(run("_config.setTmpDir('')"), "");
  EXPECT_EQ(getTmpDir(), "");
}

TEST_F(ConfigTest, InitConfigRunsTheFile) {
  char path[] = "/tmp/ferrind_config_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "import _config\n_config.addPortListener('from-file', '', 5000)\n";
  initConfig(path);
  ASSERT_EQ(getPortListeners().size(), 1u);
  EXPECT_EQ(getPortListeners().front().description, "from-file");

  std::ofstream(path) << "import _config\n_config.setUDPDatagramTimeout(0)\n";
  EXPECT_THROW(initConfig(path), qel_util::InitException);
  unlink(path);
}

}  // namespace
}  // namespace ferrind
