#include "qel_util/configuration.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "qel_util/cleanup_guard.h"
#include "qel_util/exception.h"
#include "qel_util/python.h"

namespace qel_util {

namespace {

std::mutex g_nameMutex;
std::string g_appName;

// Opens `path` for reading when it is a regular file. Opened without
// blocking, so that a FIFO does not hold start-up until some writer comes,
// and refused unless regular (a FIFO, a device could be endless). Returns
// the descriptor, else -1 with `*problem` saying why.
int openRegularFile(const std::string& path, std::string* problem) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *problem = strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *problem = strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    *problem = strerror(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    *problem = "not a regular file";
  } else {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  ::close(fd);
  return -1;
}

// The whole file as bytes. Throws InitException when it can't be opened or
// read, or is not a regular file.
std::string readConfigurationFile(const std::string& path) {
  std::string problem;
  auto unreadable = [&path, &problem] {
    return InitException(__FILE__, __LINE__,
                         "can't read configuration file " + path + ": " + problem);
  };
  const int fd = openRegularFile(path, &problem);
  if (fd < 0) throw unreadable();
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

std::string Configuration::getAppName() {
  std::lock_guard<std::mutex> lock(g_nameMutex);
  return g_appName;
}

void Configuration::setAppName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_nameMutex);
  g_appName = name;
}

}  // namespace qel_util
