// The example configuration files load and set what they say.
#include <iterator>
#include <string>

#include "gtest/gtest.h"
#include "qel_util/python.h"
#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/testing/ExecTestSupport.h"

namespace ferrind {
namespace {

const std::string kConfigDir = std::string(QEL_SOURCE_DIR) + "/src/bin/ferrind/config/";

// The interpreter reads the environment once, at its start: change it there.
void setPyEnv(const std::string& name, const std::string& value) {
  ASSERT_TRUE(ferrind_test::pyRun("import os; os.environ['" + name + "'] = '" + value + "'"));
}

class ExampleConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { resetConfig(); }
  void TearDown() override {
    for (const char* name : {"FERRIND_PORT", "FERRIND_TMPDIR", "FERRIND_DRIFT_MS",
                             "FERRIND_UNICAST_PORT", "FERRIND_GROUP"}) {
      ferrind_test::pyRun("import os; os.environ.pop('" + std::string(name) + "', None)");
    }
    resetConfig();
  }
  void load(const std::string& file) {
    qel_util::GilLock gil;
    initConfig(kConfigDir + file);
  }
};

TEST_F(ExampleConfigTest, UnicastDefaultsAndOverrides) {
  ASSERT_NO_THROW(load("ferrind.conf"));
  ASSERT_EQ(1u, getPortListeners().size());
  const PortListener& listener = getPortListeners().front();
  EXPECT_EQ("unicast", listener.description);
  EXPECT_FALSE(listener.multicast);
  EXPECT_EQ("127.0.0.1", listener.interfaceAddress);
  EXPECT_EQ(5500, listener.port);
  EXPECT_EQ("/var/tmp", getTmpDir());
  EXPECT_EQ(200, getTimeDriftThreshold());

  resetConfig();
  setPyEnv("FERRIND_PORT", "6123");
  setPyEnv("FERRIND_TMPDIR", "/srv/incoming");
  setPyEnv("FERRIND_DRIFT_MS", "1000");
  ASSERT_NO_THROW(load("ferrind.conf"));
  EXPECT_EQ(6123, getPortListeners().front().port);
  EXPECT_EQ("/srv/incoming", getTmpDir());
  EXPECT_EQ(1000, getTimeDriftThreshold());
  EXPECT_EQ("True", ferrind_test::pyEval("'qel.embedded.ferrind' in __import__('sys').modules"));
}

TEST_F(ExampleConfigTest, MulticastGroupBesideAUnicastPort) {
  setPyEnv("FERRIND_GROUP", "239.1.2.3");
  ASSERT_NO_THROW(load("ferrind-multicast.conf"));
  ASSERT_EQ(2u, getPortListeners().size());
  const PortListener& group = getPortListeners().front();
  EXPECT_TRUE(group.multicast);
  EXPECT_EQ("multicast", group.description);
  EXPECT_EQ("239.1.2.3", group.group);
  EXPECT_EQ("127.0.0.1", group.interfaceAddress);
  EXPECT_EQ(5501, group.port);
  const PortListener& unicast = *std::next(getPortListeners().begin());
  EXPECT_FALSE(unicast.multicast);
  EXPECT_EQ(5502, unicast.port);
}

}  // namespace
}  // namespace ferrind
