#include "qel_util/configuration.h"

#include <stdlib.h>
#include <sys/stat.h>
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

TEST_F(ConfigurationTest, FileThatCantBeReadIsAnInitException) {
  char dir[] = "/tmp/qel_config_dir.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  struct Case {
    std::string path;
    const char* expected;
  } cases[] = {
      {"/nonexistent/qel.conf", "No such file or directory"},
      {dir, "Is a directory"},
      // A device (or a FIFO) could be endless, or hold start-up until a writer came.
      {"/dev/null", "not a regular file"},
  };
  for (const Case& c : cases) {
    std::string message;
    try {
      Configuration::init(c.path);
    } catch (const InitException& e) {
      message = e.what();
    }
    EXPECT_EQ("can't read configuration file " + c.path + ": " + c.expected, message);
  }
  rmdir(dir);
}

TEST_F(ConfigurationTest, TextIsCompiledAsPythonSourceBytes) {
  // A NUL byte fails as Python's compile() fails on it; nothing before it runs.
  g_setting = 0;
  std::string message = failureOf(std::string("import _config\n_config.setSetting(7)\n") + '\0' +
                                  "\n_config.setSetting(8)\n");
  EXPECT_NE(std::string::npos,
            message.find("ValueError: source code string cannot contain null bytes"))
      << message;
  EXPECT_EQ(0, g_setting);

  // Python's own source encoding rules apply: a coding declaration is honoured.
  Configuration::init(write("# -*- coding: latin-1 -*-\nimport _config\n"
                            "_config.setSetting(len('\xe9t\xe9'.encode('utf-8')))\n"));
  EXPECT_EQ(5, g_setting);
}

}  // namespace
}  // namespace qel_util
