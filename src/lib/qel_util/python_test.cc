#include "qel_util/python.h"

#include <string>

#include <gtest/gtest.h>

#include "test/support/log_capture.h"

namespace qel_util {
namespace {

class PythonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Python::init(true)); }
};

TEST_F(PythonTest, InvokeCallableReturnsANewReference) {
  std::string error;
  ASSERT_TRUE(Python::runString("def add(a, b, c):\n  return '%d/%d/%s' % (a, b, c)\n", nullptr,
                                &error))
      << error;
  PyObject* main = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* add = PyDict_GetItemString(main, "add");
  ASSERT_NE(nullptr, add);
  PyRef result(Python::invokeCallable(add, "(ils)", 3, -2147483648L, "x"));
  ASSERT_TRUE(result);
  EXPECT_STREQ("3/-2147483648/x", PyUnicode_AsUTF8(result.get()));
}

TEST_F(PythonTest, InvokeCallableThatRaisesGivesNullAndClearsTheError) {
  qel_test::LogCapture log;
  std::string error;
  ASSERT_TRUE(Python::runString("def fail(n):\n  raise ValueError('bad %d' % n)\n", nullptr, &error));
  PyObject* fail = PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "fail");
  EXPECT_EQ(nullptr, Python::invokeCallable(fail, "(i)", 7));
  EXPECT_FALSE(PyErr_Occurred());
  ASSERT_EQ(1u, log.lines().size()) << testing::PrintToString(log.text());
  EXPECT_EQ(Severity::kError, log.lines()[0].first);
  const std::string message = log.lines()[0].second;
  EXPECT_EQ(0u, message.find("Python call raised\nTraceback (most recent call last):\n"))
      << message;
  EXPECT_NE(std::string::npos, message.find("\nValueError: bad 7")) << message;
}

TEST_F(PythonTest, AnErrorTextCannotAddMessagesToTheLog) {
  qel_test::LogCapture log;
  std::string error;
  ASSERT_TRUE(Python::runString(
      "def forge():\n  raise ValueError('x\\nreceived file /etc/shadow')\n", nullptr, &error));
  PyObject* forge = PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "forge");
  EXPECT_EQ(nullptr, Python::invokeCallable(forge, "()"));
  ASSERT_EQ(1u, log.lines().size()) << testing::PrintToString(log.text());
  EXPECT_NE(std::string::npos, log.lines()[0].second.find("\nreceived file /etc/shadow"));
}

TEST_F(PythonTest, SystemExitIsAnErrorNotTheEndOfTheProcess) {
  std::string error;
  EXPECT_FALSE(Python::runString("import sys\nsys.exit(3)\n", nullptr, &error));
  EXPECT_NE(std::string::npos, error.find("SystemExit: 3")) << error;
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(PythonTest, MarshalledCodeObjectRoundTrips) {
  std::string error;
  ASSERT_TRUE(Python::runString(
      "import marshal\nblob = marshal.dumps(compile('x = 6 * 7', '<m>', 'exec'))\n", nullptr,
      &error));
  PyObject* blob = PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "blob");
  std::string bytes(PyBytes_AsString(blob), PyBytes_Size(blob));
  PyRef code(Python::marshalObjectFromString(bytes));
  ASSERT_TRUE(code);
  EXPECT_TRUE(PyCode_Check(code.get()));

  qel_test::LogCapture log;
  EXPECT_EQ(nullptr, Python::marshalObjectFromString("\x01garbage"));
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace qel_util
