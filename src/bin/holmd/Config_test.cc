#include "Config.h"

#include <gtest/gtest.h>

#include "holmd_test_util.h"
#include "qel_util/exception.h"
#include "qel_util/python.h"

namespace {

class ConfigTest : public holmd_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    qel_util::Python::init(true);
  }
};

TEST_F(ConfigTest, DefaultsHold) {
  EXPECT_EQ(getMaxTransactionSize(), 100);
  EXPECT_EQ(getExpirCheckLimit(), 5);
  EXPECT_EQ(getLogTruncateFrequency(), 600);
  EXPECT_EQ(getExpirationFrequency(), 600);
  EXPECT_EQ(getDataFileName(), "ds.dat");
  EXPECT_EQ(getLogFileName(), "ds.log");
  EXPECT_EQ(getStaticFileName(), "ds.stat");
}

TEST_F(ConfigTest, FileSetsEverySetting) {
  writeFile("holmd.conf.py",
            "import _config\n"
            "_config.setMaxTransactionSize(0)\n"
            "_config.setExpirCheckLimit(7)\n"
            "_config.setLogTruncateFrequency(30)\n"
            "_config.setExpirationFrequency(40)\n"
            "_config.setDataFileName('first')\n"
            "_config.setDataFileName('second')\n"
            "_config.setLogFileName('')\n"
            "_config.setStaticFileName('s.stat')\n");
  initConfig("holmd.conf.py");
  EXPECT_EQ(getMaxTransactionSize(), 0);
  EXPECT_EQ(getExpirCheckLimit(), 7);
  EXPECT_EQ(getLogTruncateFrequency(), 30);
  EXPECT_EQ(getExpirationFrequency(), 40);
  EXPECT_EQ(getDataFileName(), "second");
  EXPECT_EQ(getLogFileName(), "");
  EXPECT_EQ(getStaticFileName(), "s.stat");
}

// Bad arguments raise in the configuration file and keep the setting.
TEST_F(ConfigTest, BadValuesRaisePythonErrors) {
  writeFile("holmd.conf.py",
            "import _config\n"
            "def expect(error, text, call, *args):\n"
            "    try:\n"
            "        call(*args)\n"
            "    except error as e:\n"
            "        assert text is None or str(e) == text, str(e)\n"
            "    else:\n"
            "        raise RuntimeError('no error from %r' % (args,))\n"
            "expect(AttributeError, 'should be >= 0', _config.setExpirCheckLimit, -1)\n"
            "expect(AttributeError, 'should be >= 0', _config.setMaxTransactionSize, -100)\n"
            "expect(TypeError, None, _config.setLogTruncateFrequency, 1.5)\n"
            "expect(TypeError, None, _config.setDataFileName, 3)\n"
            "expect(ValueError, None, _config.setLogFileName, 'a\\0b')\n"
            "expect(TypeError, None, _config.setStaticFileName)\n");
  initConfig("holmd.conf.py");
  EXPECT_EQ(getExpirCheckLimit(), 5);
  EXPECT_EQ(getMaxTransactionSize(), 100);
  EXPECT_EQ(getLogTruncateFrequency(), 600);
  EXPECT_EQ(getDataFileName(), "ds.dat");
  EXPECT_EQ(getLogFileName(), "ds.log");
}

TEST_F(ConfigTest, UncaughtErrorStopsStartUp) {
  writeFile("holmd.conf.py", "import _config\n_config.setExpirCheckLimit(-1)\n");
  try {
    initConfig("holmd.conf.py");
    FAIL() << "the file's error must reach the caller";
  } catch (const qel_util::BaseException& e) {
    EXPECT_NE(std::string(e.what()).find("should be >= 0"), std::string::npos) << e.what();
  }
}

}  // namespace
