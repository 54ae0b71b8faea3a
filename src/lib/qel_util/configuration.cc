#include "qel_util/configuration.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "qel_util/exception.h"
#include "qel_util/file.h"
#include "qel_util/python.h"

namespace qel_util {

namespace {

std::mutex g_nameMutex;
std::string g_appName;

// The whole file as bytes. Throws InitException when it can't be opened or
// read (a folder opens but can't be read).
std::string readConfigurationFile(const std::string& path) {
  auto unreadable = [&path] {
    return InitException(__FILE__, __LINE__,
                         "can't read configuration file " + path + ": " + strerror(errno));
  };
  File file(path);
  if (!file.open(false, false)) throw unreadable();
  std::string content;
  char buffer[1 << 16];
  size_t got;
  do {
    if (!file.read(buffer, sizeof buffer, got)) throw unreadable();
    content.append(buffer, got);
  } while (got > 0);
  return content;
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

std::string Configuration::getAppName() {
  std::lock_guard<std::mutex> lock(g_nameMutex);
  return g_appName;
}

void Configuration::setAppName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_nameMutex);
  g_appName = name;
}

}  // namespace qel_util
