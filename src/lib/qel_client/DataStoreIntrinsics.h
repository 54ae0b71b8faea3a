// The Python module _datastore: the data store as Python code sees it.
//
// init() registers the module (get, set, remove, commit, abort, clearCache,
// enableCaching) and runs its start-up text, which installs
// qel.embedded.DataStoreInterfaceImpl.InterfaceImpl() as
// qel.DataStoreInterface.interface. The functions call
// DataStoreManager::instance() and may be used once DataStoreManager::init
// has returned. Store failures are logged and returned as 0 (or (0, None)
// for get); only bad arguments raise Python exceptions, and no C++
// exception ever passes into the interpreter.
//
// Keys and values are bytes on the CORBA side and str in Python: str is
// encoded as UTF-8 with the "surrogateescape" error handler and decoded the
// same way, so any stored bytes (valid UTF-8 or not) round-trip. A key or
// value with a NUL character is refused with ValueError.
//
// Thread-safety: REQUIRES the caller holds the GIL (init) / runs in Python
// (the functions keep the GIL through their CORBA request).
#ifndef QEL_CLIENT_DATASTOREINTRINSICS_H_
#define QEL_CLIENT_DATASTOREINTRINSICS_H_

#include "qel_util/python.h"

namespace QEL_Client {

class DataStoreIntrinsics {
 public:
  static void init();
  // Does nothing; the module stays registered until the interpreter ends.
  static void uninit();

  // The native functions behind the module's Python functions.
  static PyObject* get_(PyObject* self, PyObject* args);
  static PyObject* set_(PyObject* self, PyObject* args);
  static PyObject* remove_(PyObject* self, PyObject* args);
  static PyObject* commit_(PyObject* self, PyObject* args);
  static PyObject* abort_(PyObject* self, PyObject* args);
  static PyObject* clearCache_(PyObject* self, PyObject* args);
  static PyObject* enableCaching_(PyObject* self, PyObject* args);
};

}  // namespace QEL_Client

#endif  // QEL_CLIENT_DATASTOREINTRINSICS_H_
