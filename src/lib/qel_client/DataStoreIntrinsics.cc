#include "qel_client/DataStoreIntrinsics.h"

#include <list>
#include <map>
#include <set>
#include <string>

#include "qel_client/DataStoreManager.h"
#include "qel_client/python_text.h"
#include "qel_util/log.h"

namespace QEL_Client {

namespace {

const char kStartUp[] =
    "import qel.DataStoreInterface\n"
    "from qel.embedded.DataStoreInterfaceImpl import InterfaceImpl\n"
    "qel.DataStoreInterface.interface = InterfaceImpl()\n";

qel_util::Log& log() { return qel_util::Log::primary(); }

// The keys of a get or remove call: each key once, in the store's order, and
// the key text of the log lines (' a  b ': the keys in call order).
struct KeyList {
  std::set<std::string> keys;
  std::string text;
};

// Collects the str items of `list`, warning once per repeated key with
// `duplicateFormat`. False with a Python exception set for a bad item.
bool collectKeys(PyObject* list, const char* duplicateFormat, KeyList* out) {
  Py_ssize_t size = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < size; ++i) {
    std::string key;
    if (!textFromPython(PyList_GET_ITEM(list, i), &key)) return false;
    if (!out->keys.insert(key).second) {
      log().warning(duplicateFormat, key.c_str());
      continue;
    }
    out->text += " " + key + " ";
  }
  return true;
}

bool isNonEmptyList(PyObject* obj) { return PyList_Check(obj) && PyList_GET_SIZE(obj) > 0; }

// The manager, or null after logging that there is none (the functions are
// not to be called before DataStoreManager::init has returned).
DataStoreManager* manager() {
  DataStoreManager* m = DataStoreManager::instance();
  if (m == nullptr) log().error("_datastore called without a DataStoreManager");
  return m;
}

// No C++ exception may unwind into the interpreter: each native function
// runs its body through this, which turns one into the failure result.
template <class Body>
PyObject* guarded(const char* name, PyObject* (*failure)(), Body body, PyObject* args) {
  try {
    return body(args);
  } catch (...) {
    log().error("Unexpected exception in _datastore.%s", name);
  }
  PyErr_Clear();
  return failure();
}

PyObject* failedGet() { return Py_BuildValue("(i,O)", 0, Py_None); }
PyObject* failedInt() { return Py_BuildValue("i", 0); }
PyObject* failedNone() { return qel_util::Python::none(); }

PyObject* getBody(PyObject* args) {
  PyObject* keyList = nullptr;
  PyObject* cache = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &keyList, &cache)) return nullptr;
  bool haveFlag = cache != Py_None;
  bool flag = false;
  if (haveFlag) {
    long value = PyLong_AsLong(cache);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    flag = value != 0;
  }
  if (!isNonEmptyList(keyList)) {
    PyErr_SetString(PyExc_TypeError, "keys argument is empty or not of type list");
    return nullptr;
  }
  KeyList keys;
  if (!collectKeys(keyList, "Ignoring duplicate get request for key = %s", &keys)) return nullptr;
  log().debug("Retrieving data for keys (%s).", keys.text.c_str());

  DataStoreManager* m = manager();
  std::map<std::string, std::string> values;
  std::set<std::string> missing;
  bool ok = m != nullptr && (haveFlag ? m->get(keys.keys, values, missing, flag)
                                      : m->get(keys.keys, values, missing));
  if (!ok) {
    log().error("Error retrieving values from datastore (%s)", keys.text.c_str());
    return failedGet();
  }
  if (!haveFlag) {
    log().debug("Values (%s) cached according to DEFAULT.", keys.text.c_str());
  } else if (flag) {
    log().debug("Values (%s) cached.", keys.text.c_str());
  } else {
    log().debug("Values (%s) NOT cached.", keys.text.c_str());
  }

  qel_util::PyRef found(PyDict_New());
  qel_util::PyRef notFound(PyDict_New());
  if (!found || !notFound) {
    PyErr_SetString(PyExc_RuntimeError, "Error creating dictionary for get results");
    return nullptr;
  }
  for (const auto& [key, data] : values) {
    qel_util::PyRef k(textToPython(key));
    qel_util::PyRef d(textToPython(data));
    if (!k || !d || PyDict_SetItem(found.get(), k.get(), d.get()) != 0) return nullptr;
  }
  for (const std::string& key : missing) {
    qel_util::PyRef k(textToPython(key));
    if (!k || PyDict_SetItem(notFound.get(), k.get(), Py_None) != 0) return nullptr;
  }
  return Py_BuildValue("(i,N,N)", 1, found.release(), notFound.release());
}

PyObject* setBody(PyObject* args) {
  PyObject* entryList = nullptr;
  if (!PyArg_ParseTuple(args, "O", &entryList)) return nullptr;
  if (!isNonEmptyList(entryList)) {
    PyErr_SetString(PyExc_TypeError, "entries arg is empty or not of type list");
    return nullptr;
  }
  std::list<DataStoreManager::Entry> entries;
  Py_ssize_t size = PyList_GET_SIZE(entryList);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GET_ITEM(entryList, i);
    if (!PyTuple_Check(item)) {
      PyErr_Format(PyExc_TypeError, "entry must be a (key, data, expir) tuple, not %.200s",
                   Py_TYPE(item)->tp_name);
      return nullptr;
    }
    PyObject* key = nullptr;
    PyObject* data = nullptr;
    int expir = 0;
    if (!PyArg_ParseTuple(item, "UUi", &key, &data, &expir)) return nullptr;
    DataStoreManager::Entry entry;
    if (!textFromPython(key, &entry.key) || !textFromPython(data, &entry.data)) return nullptr;
    entry.expir = expir;
    log().debug("Adding datastore entry (%s=%s; Exp=%ld)", entry.key.c_str(), entry.data.c_str(),
                static_cast<long>(entry.expir));
    entries.push_back(std::move(entry));
  }
  DataStoreManager* m = manager();
  if (m == nullptr || !m->set(entries)) {
    log().error("Error setting (adding) entries!");
    return failedInt();
  }
  return Py_BuildValue("i", 1);
}

PyObject* removeBody(PyObject* args) {
  PyObject* keyList = nullptr;
  if (!PyArg_ParseTuple(args, "O", &keyList)) return nullptr;
  if (!isNonEmptyList(keyList)) {
    PyErr_SetString(PyExc_TypeError, "keys arg is empty or not of type list");
    return nullptr;
  }
  KeyList keys;
  if (!collectKeys(keyList, "Ignoring duplicate remove request for key = %s", &keys)) {
    return nullptr;
  }
  log().debug("Removing keys (%s)", keys.text.c_str());
  DataStoreManager* m = manager();
  if (m == nullptr || !m->remove(keys.keys)) {
    log().error("Error removing keys (%s)!", keys.text.c_str());
    return failedInt();
  }
  return Py_BuildValue("i", 1);
}

PyObject* commitBody(PyObject*) {
  log().debug("Committing datastore changes");
  DataStoreManager* m = manager();
  bool ok = m != nullptr && m->commit();
  if (!ok) log().error("Error committing cache changes");
  return Py_BuildValue("i", ok ? 1 : 0);
}

PyObject* abortBody(PyObject*) {
  log().debug("Aborting datastore changes");
  DataStoreManager* m = manager();
  bool ok = m != nullptr && m->abort();
  if (!ok) log().error("Error aborting cache");
  return Py_BuildValue("i", ok ? 1 : 0);
}

PyObject* clearCacheBody(PyObject*) {
  log().debug("Clearing datastore cache");
  if (DataStoreManager* m = manager()) m->clearCache();
  return qel_util::Python::none();
}

PyObject* enableCachingBody(PyObject* args) {
  int enabled = 0;
  if (!PyArg_ParseTuple(args, "i", &enabled)) return nullptr;
  log().debug(enabled != 0 ? "Enabling datastore caching" : "Disabling datastore caching");
  if (DataStoreManager* m = manager()) m->enableCaching(enabled != 0);
  return qel_util::Python::none();
}

PyMethodDef methods[] = {
    {"get", DataStoreIntrinsics::get_, METH_VARARGS, nullptr},
    {"set", DataStoreIntrinsics::set_, METH_VARARGS, nullptr},
    {"remove", DataStoreIntrinsics::remove_, METH_VARARGS, nullptr},
    {"commit", DataStoreIntrinsics::commit_, METH_VARARGS, nullptr},
    {"abort", DataStoreIntrinsics::abort_, METH_VARARGS, nullptr},
    {"clearCache", DataStoreIntrinsics::clearCache_, METH_VARARGS, nullptr},
    {"enableCaching", DataStoreIntrinsics::enableCaching_, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

void DataStoreIntrinsics::init() {
  if (qel_util::Python::registerModule("_datastore", methods) == nullptr) return;
  // A failed start-up text (the interface packages missing) is logged and
  // start-up goes on. It is never printed by Python: a SystemExit raised
  // there must not end the process.
  std::string error;
  if (!qel_util::Python::runString(kStartUp, nullptr, &error)) {
    log().error("_datastore start-up text failed: %s", error.c_str());
  }
}

void DataStoreIntrinsics::uninit() {}

PyObject* DataStoreIntrinsics::get_(PyObject*, PyObject* args) {
  return guarded("get", failedGet, getBody, args);
}
PyObject* DataStoreIntrinsics::set_(PyObject*, PyObject* args) {
  return guarded("set", failedInt, setBody, args);
}
PyObject* DataStoreIntrinsics::remove_(PyObject*, PyObject* args) {
  return guarded("remove", failedInt, removeBody, args);
}
PyObject* DataStoreIntrinsics::commit_(PyObject*, PyObject* args) {
  return guarded("commit", failedInt, commitBody, args);
}
PyObject* DataStoreIntrinsics::abort_(PyObject*, PyObject* args) {
  return guarded("abort", failedInt, abortBody, args);
}
PyObject* DataStoreIntrinsics::clearCache_(PyObject*, PyObject* args) {
  return guarded("clearCache", failedNone, clearCacheBody, args);
}
PyObject* DataStoreIntrinsics::enableCaching_(PyObject*, PyObject* args) {
  return guarded("enableCaching", failedNone, enableCachingBody, args);
}

}  // namespace QEL_Client
