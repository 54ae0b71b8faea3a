#include "qel_util/configuration.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "qel_util/exception.h"
#include "qel_util/python.h"

namespace qel_util {

namespace {

std::mutex g_nameMutex;
std::string g_appName;

}  // namespace

void Configuration::init(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InitException(__FILE__, __LINE__, "can't read configuration file " + path);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in.good() && !in.eof()) {
    throw InitException(__FILE__, __LINE__, "can't read configuration file " + path);
  }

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

  PyRef code(Py_CompileString(content.str().c_str(), path.c_str(), Py_file_input));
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
