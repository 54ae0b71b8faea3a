#include "qel_util/configuration.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "qel_util/exception.h"
#include "qel_util/python.h"

namespace qel_util {
namespace {

long g_setting = 0;

PyObject* setSetting(PyObject*, PyObject* args) {
  long value;
  if (!PyArg_ParseTuple(args, "l", &value)) return nullptr;
  if (value < 0) {
    PyErr_SetString(PyExc_ValueError, "setting must be >= 0");
    return nullptr;
  }
  g_setting = value;
  return Python::none();
}

PyMethodDef g_methods[] = {{"setSetting", setSetting, METH_VARARGS, nullptr},
                           {nullptr, nullptr, 0, nullptr}};

class ConfigurationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(Python::init(true));
    ASSERT_NE(nullptr, Python::registerModule("_config", g_methods));
  }
  std::string write(const std::string& text) {
    char path[] = "/tmp/qel_config_test.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << text;
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& p : paths_) unlink(p.c_str());
  }
  // The message of the InitException that running `text` raises, or "".
  std::string failureOf(const std::string& text) {
    try {
      Configuration::init(write(text));
    } catch (const InitException& e) {
      return e.what();
    }
    return "";
  }
  std::vector<std::string> paths_;
};

TEST_F(ConfigurationTest, RunsTheFileWithTheModuleRegistered) {
  Configuration::init(write("import _config\n_config.setSetting(42)\n"));
  EXPECT_EQ(42, g_setting);
  EXPECT_EQ("", Configuration::getAppName());
}

TEST_F(ConfigurationTest, PythonErrorsBecomeInitExceptions) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"import _config\n_config.setSetting(\n", "SyntaxError"},
      {"import _config\n_config.setSetting(-1)\n", "ValueError: setting must be >= 0"},
      {"import sys\nsys.exit(2)\n", "SystemExit: 2"},
      {"raise RuntimeError('stop here')\n", "RuntimeError: stop here"},
  };
  for (const Case& c : cases) {
    std::string message = failureOf(c.text);
    EXPECT_NE(std::string::npos, message.find(c.expected)) << c.text << " gave: " << message;
    EXPECT_FALSE(PyErr_Occurred());
  }
}

TEST_F(ConfigurationTest, MissingFileIsAnInitException) {
  EXPECT_THROW(Configuration::init("/nonexistent/qel.conf"), InitException);
}

}  // namespace
}  // namespace qel_util
