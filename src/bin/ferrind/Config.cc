#include "src/bin/ferrind/Config.h"

#include <arpa/inet.h>

#include "qel_util/configuration.h"
#include "qel_util/exception.h"
#include "qel_util/log.h"
#include "qel_util/python.h"

namespace ferrind {

namespace {

constexpr int kDefaultUDPDatagramTimeout = 10;
constexpr int kDefaultCullTime = 15;
constexpr int kMinCullTime = 10;
constexpr int kDefaultRecvSize = 524288;
constexpr int kMinRecvSize = 41600;
constexpr int kMaxRecvSize = 4194304;
constexpr int kDefaultTimeDriftThreshold = 200;

std::list<PortListener> portListeners;
int udpDatagramTimeout = kDefaultUDPDatagramTimeout;
int cullTime = kDefaultCullTime;
int recvSize = kDefaultRecvSize;
int timeDriftThreshold = kDefaultTimeDriftThreshold;
std::string tmpDir;

// Every function Python calls: no C++ exception may unwind into the
// interpreter.
template <class Body>
PyObject* guarded(Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error");
  }
  return nullptr;
}

bool isDottedIPv4(const std::string& address) {
  struct in_addr parsed;
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

// Raises ValueError "<what> must be <rule>, not <value as Python shows it>".
PyObject* refuse(const char* what, const char* rule, PyObject* value) {
  if (value != nullptr) PyErr_Format(PyExc_ValueError, "%s must be %s, not %R", what, rule, value);
  Py_XDECREF(value);
  return nullptr;
}

// A typo in an address or a port would give a listener that hears
// nothing (or another port): such values are refused here.
PyObject* addListener(const PortListener& listener) {
  if (listener.multicast && !isDottedIPv4(listener.group)) {
    return refuse("multicast group", "a dotted IPv4 address",
                  PyUnicode_FromString(listener.group.c_str()));
  }
  if (!listener.interfaceAddress.empty() && !isDottedIPv4(listener.interfaceAddress)) {
    return refuse("interface address", "empty or a dotted IPv4 address",
                  PyUnicode_FromString(listener.interfaceAddress.c_str()));
  }
  if (listener.port < 0 || listener.port > 65535) {
    return refuse("port", "within 0 to 65535", PyLong_FromLong(listener.port));
  }
  if (!addPortListener(listener)) {
    PyErr_SetString(PyExc_ValueError, "PortListener description must be unique");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// After a failed PyArg_ParseTuple: "i" raises OverflowError for a port
// beyond a C int, which is as much outside the port range as 70000 and is
// refused alike, as ValueError. `index` is the port's place in `args`.
PyObject* refuseOverflowingPort(PyObject* args, Py_ssize_t index) {
  if (!PyErr_ExceptionMatches(PyExc_OverflowError) || PyTuple_Size(args) <= index) return nullptr;
  PyErr_Clear();
  PyObject* port = PyTuple_GetItem(args, index);
  Py_XINCREF(port);
  return refuse("port", "within 0 to 65535", port);
}

PyObject* py_addPortListener(PyObject*, PyObject* args) {
  return guarded([args]() -> PyObject* {
    const char* description;
    const char* interfaceAddress;
    int port;
    if (!PyArg_ParseTuple(args, "ssi", &description, &interfaceAddress, &port)) {
      return refuseOverflowingPort(args, 2);
    }
    PortListener listener;
    listener.description = description;
    listener.multicast = false;
    listener.interfaceAddress = interfaceAddress;
    listener.port = port;
    return addListener(listener);
  });
}

PyObject* py_addMulticastPortListener(PyObject*, PyObject* args) {
  return guarded([args]() -> PyObject* {
    const char* description;
    const char* group;
    int port;
    const char* interfaceAddress;
    if (!PyArg_ParseTuple(args, "ssis", &description, &group, &port, &interfaceAddress)) {
      return refuseOverflowingPort(args, 2);
    }
    PortListener listener;
    listener.description = description;
    listener.multicast = true;
    listener.group = group;
    listener.interfaceAddress = interfaceAddress;
    listener.port = port;
    return addListener(listener);
  });
}

PyObject* py_setUDPDatagramTimeout(PyObject*, PyObject* args) {
  return guarded([args]() -> PyObject* {
    int value;
    if (!PyArg_ParseTuple(args, "i", &value)) return nullptr;
    if (!setUDPDatagramTimeout(value)) {
      PyErr_SetString(PyExc_ValueError, "timeout value must be > 0");
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* py_setCullTime(PyObject*, PyObject* args) {
  return guarded([args]() -> PyObject* {
    int value;
    if (!PyArg_ParseTuple(args, "i", &value)) return nullptr;
    setCullTime(value);
    Py_RETURN_NONE;
  });
}

PyObject* py_setRecvSize(PyObject*, PyObject* args) {
  return guarded([args]() -> PyObject* {
    int value;
    if (!PyArg_ParseTuple(args, "i", &value)) return nullptr;
    setRecvSize(value);
    Py_RETURN_NONE;
  });
}

PyObject* py_setTimeDriftThreshold(PyObject*, PyObject* args) {
  return guarded([args]() -> PyObject* {
    int value;
    if (!PyArg_ParseTuple(args, "i", &value)) return nullptr;
    if (!setTimeDriftThreshold(value)) {
      PyErr_SetString(PyExc_RuntimeError, "time-drift threshold must be > 0");
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* py_setTmpDir(PyObject*, PyObject* args) {
  return guarded([args]() -> PyObject* {
    const char* value;
    if (!PyArg_ParseTuple(args, "s", &value)) return nullptr;
    setTmpDir(value);
    Py_RETURN_NONE;
  });
}

PyMethodDef configMethods[] = {
    {"addPortListener", py_addPortListener, METH_VARARGS, nullptr},
    {"addMulticastPortListener", py_addMulticastPortListener, METH_VARARGS, nullptr},
    {"setUDPDatagramTimeout", py_setUDPDatagramTimeout, METH_VARARGS, nullptr},
    {"setCullTime", py_setCullTime, METH_VARARGS, nullptr},
    {"setRecvSize", py_setRecvSize, METH_VARARGS, nullptr},
    {"setTimeDriftThreshold", py_setTimeDriftThreshold, METH_VARARGS, nullptr},
    {"setTmpDir", py_setTmpDir, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

bool registerConfigModule() {
  return qel_util::Python::registerModule("_config", configMethods) != nullptr;
}

void initConfig(const std::string& fileName) {
  if (!registerConfigModule()) {
    throw qel_util::InitException(__FILE__, __LINE__, "couldn't register module _config");
  }
  qel_util::Configuration::init(fileName);
}

void uninitConfig() {}

const std::list<PortListener>& getPortListeners() { return portListeners; }
int getUDPDatagramTimeout() { return udpDatagramTimeout; }
int getCullTime() { return cullTime; }
int getRecvSize() { return recvSize; }
int getTimeDriftThreshold() { return timeDriftThreshold; }
std::string getTmpDir() { return tmpDir; }

bool isUniqueListenerDescription(const char* description) {
  for (const PortListener& listener : portListeners) {
    if (listener.description == description) return false;
  }
  return true;
}

bool addPortListener(const PortListener& listener) {
  if (!isUniqueListenerDescription(listener.description.c_str())) return false;
  portListeners.push_back(listener);
  return true;
}

bool setUDPDatagramTimeout(int milliseconds) {
  if (milliseconds <= 0) return false;
  udpDatagramTimeout = milliseconds;
  return true;
}

void setCullTime(int seconds) { cullTime = seconds < kMinCullTime ? kMinCullTime : seconds; }

void setRecvSize(int bytes) {
  if (bytes < kMinRecvSize) bytes = kMinRecvSize;
  if (bytes > kMaxRecvSize) bytes = kMaxRecvSize;
  recvSize = bytes;
}

bool setTimeDriftThreshold(int milliseconds) {
  if (milliseconds <= 0) return false;
  timeDriftThreshold = milliseconds;
  qel_util::Log::primary().info("time-drift threshold set to %d milli-seconds", milliseconds);
  return true;
}

void setTmpDir(const std::string& directory) { tmpDir = directory; }

void resetConfig() {
  portListeners.clear();
  udpDatagramTimeout = kDefaultUDPDatagramTimeout;
  cullTime = kDefaultCullTime;
  recvSize = kDefaultRecvSize;
  timeDriftThreshold = kDefaultTimeDriftThreshold;
  tmpDir.clear();
}

}  // namespace ferrind
