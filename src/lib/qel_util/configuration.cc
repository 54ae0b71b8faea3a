#include "qel_util/configuration.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "qel_util/cleanup_guard.h"
#include "qel_util/exception.h"
#include "qel_util/file.h"
#include "qel_util/python.h"

namespace qel_util {

namespace {

std::mutex g_nameMutex;
std::string g_appName;

// The whole file as bytes. Throws InitException when it can't be opened or
// read, or is not a regular file.
std::string readConfigurationFile(const std::string& path) {
  std::string problem;
  auto unreadable = [&path, &problem] {
    return InitException(__FILE__, __LINE__,
                         "can't read configuration file " + path + ": " + problem);
  };
  bool notRegular = false;
  const int fd = openRegularForReading(path, &notRegular);
  if (fd < 0) {
    // A folder keeps the system's own words for it.
    problem = notRegular && errno != EISDIR ? "not a regular file" : strerror(errno);
    throw unreadable();
  }
  CleanupGuard closer([fd] { ::close(fd); });
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = strerror(errno);
      throw unreadable();
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

void Configuration::init(const std::string& path) {
  const std::string content = readConfigurationFile(path);

  GilLock gil;
  PyRef globals(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
    throw InitException(__FILE__, __LINE__, "can't prepare configuration namespace: " +
                                                Python::fetchErrorText());
  }
  PyRef name(PyUnicode_FromString("__main__"));
  PyRef file(PyUnicode_DecodeFSDefault(path.c_str()));
  if (name) PyDict_SetItemString(globals.get(), "__name__", name.get());
  if (file) PyDict_SetItemString(globals.get(), "__file__", file.get());

  // Compiled from the bytes as Python's compile() does, so a NUL byte fails
  // as it does there and a coding declaration is honoured.
  PyObject* compile = PyDict_GetItemString(PyEval_GetBuiltins(), "compile");  // borrowed
  PyRef code;
  if (compile != nullptr && file) {
    code = PyRef(PyObject_CallFunction(compile, "y#Osii", content.data(),
                                       static_cast<Py_ssize_t>(content.size()), file.get(),
                                       "exec", 0, 1));
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_RuntimeError, "can't find Python's compile()");
  }
  PyRef result;
  if (code) result = PyRef(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!result) {
    std::string error = Python::fetchErrorText();
    // Break the cycle through the namespace before it goes.
    PyDict_Clear(globals.get());
    throw InitException(__FILE__, __LINE__, "configuration file " + path + " failed: " + error);
  }
  PyDict_Clear(globals.get());
}

void Configuration::checkReadable(const std::string& path) { readConfigurationFile(path); }

std::string Configuration::getAppName() {
  std::lock_guard<std::mutex> lock(g_nameMutex);
  return g_appName;
}

void Configuration::setAppName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_nameMutex);
  g_appName = name;
}

}  // namespace qel_util
