#include "Config.h"

#include "qel_util/configuration.h"
#include "qel_util/python.h"

namespace {

const int kDefaultMaxTransactionSize = 100;
const int kDefaultExpirCheckLimit = 5;
const int kDefaultLogTruncateFrequency = 600;
const int kDefaultExpirationFrequency = 600;
const char kDefaultDataFileName[] = "ds.dat";
const char kDefaultLogFileName[] = "ds.log";
const char kDefaultStaticFileName[] = "ds.stat";

int maxTransactionSize = kDefaultMaxTransactionSize;
int expirCheckLimit = kDefaultExpirCheckLimit;
int logTruncateFrequency = kDefaultLogTruncateFrequency;
int expirationFrequency = kDefaultExpirationFrequency;
std::string dataFileName = kDefaultDataFileName;
std::string logFileName = kDefaultLogFileName;
std::string staticFileName = kDefaultStaticFileName;

// A setter of a count: refuses negative numbers, keeping the old value.
PyObject* setCount(PyObject* args, int* target) {
  int value = 0;
  if (!PyArg_ParseTuple(args, "i", &value)) return nullptr;
  if (value < 0) {
    PyErr_SetString(PyExc_AttributeError, "should be >= 0");
    return nullptr;
  }
  *target = value;
  Py_RETURN_NONE;
}

PyObject* setName(PyObject* args, std::string* target) {
  const char* value = nullptr;
  if (!PyArg_ParseTuple(args, "s", &value)) return nullptr;
  *target = value;
  Py_RETURN_NONE;
}

PyObject* setMaxTransactionSize(PyObject*, PyObject* args) {
  return setCount(args, &maxTransactionSize);
}
PyObject* setExpirCheckLimit(PyObject*, PyObject* args) {
  return setCount(args, &expirCheckLimit);
}
PyObject* setLogTruncateFrequency(PyObject*, PyObject* args) {
  return setCount(args, &logTruncateFrequency);
}
PyObject* setExpirationFrequency(PyObject*, PyObject* args) {
  return setCount(args, &expirationFrequency);
}
PyObject* setDataFileName(PyObject*, PyObject* args) { return setName(args, &dataFileName); }
PyObject* setLogFileName(PyObject*, PyObject* args) { return setName(args, &logFileName); }
PyObject* setStaticFileName(PyObject*, PyObject* args) { return setName(args, &staticFileName); }

PyMethodDef configMethods[] = {
    {"setMaxTransactionSize", setMaxTransactionSize, METH_VARARGS, nullptr},
    {"setExpirCheckLimit", setExpirCheckLimit, METH_VARARGS, nullptr},
    {"setLogTruncateFrequency", setLogTruncateFrequency, METH_VARARGS, nullptr},
    {"setExpirationFrequency", setExpirationFrequency, METH_VARARGS, nullptr},
    {"setDataFileName", setDataFileName, METH_VARARGS, nullptr},
    {"setLogFileName", setLogFileName, METH_VARARGS, nullptr},
    {"setStaticFileName", setStaticFileName, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

void registerConfigModule() { qel_util::Python::registerModule("_config", configMethods); }

void initConfig(const std::string& path) {
  registerConfigModule();
  qel_util::Configuration::init(path);
}

void uninitConfig() {}

int getMaxTransactionSize() { return maxTransactionSize; }
int getExpirCheckLimit() { return expirCheckLimit; }
int getLogTruncateFrequency() { return logTruncateFrequency; }
int getExpirationFrequency() { return expirationFrequency; }
std::string getDataFileName() { return dataFileName; }
std::string getLogFileName() { return logFileName; }
std::string getStaticFileName() { return staticFileName; }

void setDataFileNameForTest(const std::string& name) { dataFileName = name; }
void setLogFileNameForTest(const std::string& name) { logFileName = name; }
void setStaticFileNameForTest(const std::string& name) { staticFileName = name; }
void setMaxTransactionSizeForTest(int size) { maxTransactionSize = size; }
void setExpirCheckLimitForTest(int limit) { expirCheckLimit = limit; }

void resetConfigForTest() {
  maxTransactionSize = kDefaultMaxTransactionSize;
  expirCheckLimit = kDefaultExpirCheckLimit;
  logTruncateFrequency = kDefaultLogTruncateFrequency;
  expirationFrequency = kDefaultExpirationFrequency;
  dataFileName = kDefaultDataFileName;
  logFileName = kDefaultLogFileName;
  staticFileName = kDefaultStaticFileName;
}
