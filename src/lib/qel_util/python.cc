#include "qel_util/python.h"

#include <dlfcn.h>
#include <marshal.h>
#include <sys/stat.h>

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <mutex>

#include "qel_util/log.h"

namespace qel_util {

namespace {

PyThreadState* g_mainThreadState = nullptr;

std::string strOf(PyObject* obj) {
  if (obj == nullptr) return "";
  PyRef text(PyObject_Str(obj));
  if (!text) {
    PyErr_Clear();
    return "<unprintable>";
  }
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return utf8;
}

// The folder of the qel Python packages installed with this library, or ""
// when there is none (as in the build tree). Its place relative to the
// library's own folder is fixed at build time, so an installed tree finds its
// packages wherever it was put.
std::string installedPackageDir() {
#ifdef QEL_PYTHON_DIR_FROM_LIBRARY
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&installedPackageDir), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "";
  }
  char library[PATH_MAX];
  if (realpath(info.dli_fname, library) == nullptr) return "";
  std::string dir(library);
  dir.erase(dir.rfind('/'));
  dir += "/" QEL_PYTHON_DIR_FROM_LIBRARY;
  char resolved[PATH_MAX];
  struct stat st;
  if (realpath(dir.c_str(), resolved) == nullptr || stat(resolved, &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return "";
  }
  return resolved;
#else
  return "";
#endif
}

// How many of sys.path's first entries came from PYTHONPATH: the
// interpreter puts them first, each made absolute, and its site module drops
// later duplicates. -1 with a Python error set when that can't be told.
Py_ssize_t pythonPathEntries(PyObject* path) {
  const char* env = getenv("PYTHONPATH");
  if (env == nullptr || env[0] == '\0') return 0;
  PyRef osPath(PyImport_ImportModule("os.path"));
  PyRef abspath(osPath ? PyObject_GetAttrString(osPath.get(), "abspath") : nullptr);
  PyRef own(PySet_New(nullptr));
  if (!abspath || !own) return -1;
  const std::string list(env);
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    PyRef raw(PyUnicode_DecodeFSDefaultAndSize(item.data(), static_cast<Py_ssize_t>(item.size())));
    PyRef absolute(raw ? PyObject_CallOneArg(abspath.get(), raw.get()) : nullptr);
    if (!absolute || PySet_Add(own.get(), absolute.get()) != 0) return -1;
    start = end + 1;
  }
  Py_ssize_t count = 0;
  for (; count < PyList_Size(path); ++count) {
    PyRef absolute(PyObject_CallOneArg(abspath.get(), PyList_GetItem(path, count)));
    if (!absolute) {
      PyErr_Clear();  // not a path (a bytes or other entry): not PYTHONPATH's
      break;
    }
    const int found = PySet_Contains(own.get(), absolute.get());
    if (found < 0) return -1;
    if (found == 0) break;
  }
  return count;
}

// Puts the installed packages' folder into sys.path right after the entries
// from PYTHONPATH and before the interpreter's own and site folders: the
// programs import the qel packages installed with them, not another qel a
// site folder holds, while PYTHONPATH (tests, development) still comes first.
void addInstalledPackages() {
  const std::string dir = installedPackageDir();
  if (dir.empty()) return;
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyRef entry(PyUnicode_DecodeFSDefault(dir.c_str()));
  const Py_ssize_t index = path != nullptr && PyList_Check(path) ? pythonPathEntries(path) : -1;
  if (index < 0 || !entry || PyList_Insert(path, index, entry.get()) != 0) {
    PyErr_Clear();
    Log::primary().warning("can't add %s to the Python path", dir.c_str());
  }
}

}  // namespace

bool Python::init(bool /*unused*/) {
  if (Py_IsInitialized()) return true;
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    Log::primary().critical("can't start the Python interpreter: %s",
                            status.err_msg != nullptr ? status.err_msg : "unknown error");
    return false;
  }
  addInstalledPackages();
  return true;
}

void Python::releaseGil() {
  if (Py_IsInitialized() && g_mainThreadState == nullptr) g_mainThreadState = PyEval_SaveThread();
}

void Python::uninit() {
  if (!Py_IsInitialized()) return;
  if (g_mainThreadState != nullptr) {
    PyEval_RestoreThread(g_mainThreadState);
    g_mainThreadState = nullptr;
  }
  Py_FinalizeEx();
}

PyObject* Python::none() { Py_RETURN_NONE; }

PyObject* Python::invokeCallable(PyObject* callable, const char* format, ...) {
  if (callable == nullptr) return nullptr;
  va_list args;
  va_start(args, format);
  PyRef built(Py_VaBuildValue(format, args));
  va_end(args);
  if (!built) {
    logError("can't build the arguments of a Python call");
    return nullptr;
  }
  PyRef tuple;
  if (PyTuple_Check(built.get())) {
    tuple = std::move(built);
  } else {
    tuple = PyRef(PyTuple_Pack(1, built.get()));
    if (!tuple) {
      logError("can't build the arguments of a Python call");
      return nullptr;
    }
  }
  PyObject* result = PyObject_CallObject(callable, tuple.get());
  if (result == nullptr) logError("Python call raised");
  return result;
}

PyObject* Python::marshalObjectFromString(const std::string& data) {
  PyObject* obj =
      PyMarshal_ReadObjectFromString(data.data(), static_cast<Py_ssize_t>(data.size()));
  if (obj == nullptr) logError("can't unmarshal a Python object");
  return obj;
}

PyObject* Python::registerModule(const char* name, PyMethodDef* methods) {
  PyObject* module = PyImport_AddModule(name);  // borrowed, kept in sys.modules
  if (module == nullptr) {
    logError("can't create a Python module");
    return nullptr;
  }
  if (methods != nullptr && PyModule_AddFunctions(module, methods) != 0) {
    logError("can't add functions to a Python module");
    return nullptr;
  }
  return module;
}

bool Python::runString(const std::string& code, PyObject* globals, std::string* error) {
  if (globals == nullptr) {
    PyObject* main = PyImport_AddModule("__main__");
    if (main == nullptr) {
      if (error != nullptr) *error = fetchErrorText();
      return false;
    }
    globals = PyModule_GetDict(main);
  }
  PyRef result(PyRun_String(code.c_str(), Py_file_input, globals, globals));
  if (result) return true;
  std::string text = fetchErrorText();
  if (error != nullptr) *error = text;
  return false;
}

std::string Python::fetchErrorText() {
  if (!PyErr_Occurred()) return "";
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  PyRef typeRef(type), valueRef(value), tracebackRef(traceback);

  std::string text;
  PyRef module(PyImport_ImportModule("traceback"));
  PyRef lines;
  if (module) {
    lines = PyRef(PyObject_CallMethod(module.get(), "format_exception", "OOO",
                                      type != nullptr ? type : Py_None,
                                      value != nullptr ? value : Py_None,
                                      traceback != nullptr ? traceback : Py_None));
  }
  if (lines && PyList_Check(lines.get())) {
    for (Py_ssize_t i = 0; i < PyList_Size(lines.get()); ++i) {
      text += strOf(PyList_GetItem(lines.get(), i));
    }
  } else {
    PyErr_Clear();
    PyObject* name = type != nullptr ? PyObject_GetAttrString(type, "__name__") : nullptr;
    PyRef nameRef(name);
    if (name == nullptr) PyErr_Clear();
    text = strOf(name) + ": " + strOf(value);
  }
  PyErr_Clear();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void Python::logError(const char* context) {
  std::string text = fetchErrorText();
  if (text.empty()) return;
  // One message: the log marks the traceback's lines as its own, so the
  // error's text can't pass for lines of other messages.
  Log::primary().error("%s\n%s", context, text.c_str());
}

}  // namespace qel_util
