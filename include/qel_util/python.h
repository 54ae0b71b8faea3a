// The embedded Python interpreter.
//
// Python::init() starts the interpreter without Python's own signal handlers
// and leaves the calling (main) thread holding the GIL. Once set-up is done,
// main calls releaseGil(); from then on every thread that calls into Python
// holds a GilLock for the duration. Python::uninit() takes the GIL back and
// finalises the interpreter; it is the last cleanup of a main.
//
// Errors raised by received or configured code are never printed with
// PyErr_Print (SystemExit would end the process): fetchErrorText() takes the
// pending error with its traceback as text and clears it.
#ifndef QEL_UTIL_PYTHON_H_
#define QEL_UTIL_PYTHON_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace qel_util {

class Python {
 public:
  // Starts the interpreter. The argument is kept for the callers' sake and
  // ignored: Python never installs signal handlers here. An installed
  // library adds the folder of the qel Python packages installed with it
  // to the end of sys.path. Returns true once the interpreter runs (also
  // when it already ran).
  static bool init(bool unused = true);
  // Finalises the interpreter. Safe to call when it never started.
  static void uninit();
  // Lets other threads take the GIL. REQUIRES: called by the thread that
  // called init(), which holds the GIL.
  static void releaseGil();

  // REQUIRES for everything below: the caller holds the GIL.

  // A new reference to None.
  static PyObject* none();
  // Calls `callable` with arguments built from a Py_BuildValue `format`
  // (such as "(il)"). Returns a new reference, or null when building the
  // arguments or the call raised; the error is then logged and cleared.
  static PyObject* invokeCallable(PyObject* callable, const char* format, ...);
  // Unmarshals a Python object (a code object, usually) from `data`.
  // Returns a new reference, or null with the error logged and cleared.
  static PyObject* marshalObjectFromString(const std::string& data);
  // Registers a built-in module `name` with `methods` (null-terminated) in
  // sys.modules. Returns the module (a borrowed reference) or null.
  static PyObject* registerModule(const char* name, PyMethodDef* methods);
  // Runs `code` as a module-level statement sequence in `globals` (a
  // dictionary; null: __main__'s). Returns false with the error text in
  // `error` when it raised (SystemExit included); the error is cleared.
  static bool runString(const std::string& code, PyObject* globals, std::string* error);
  // Takes the pending Python error, if any, and returns it as text:
  // the traceback lines followed by "Type: message". Clears the error.
  // Returns "" when no error is pending.
  static std::string fetchErrorText();
  // Logs the pending error at error level, one message: `context`, then the
  // traceback on the lines after it. Clears the error.
  static void logError(const char* context);
};

// Holds the GIL for its lifetime (PyGILState_Ensure/Release). Nestable.
class GilLock {
 public:
  GilLock() : state_(PyGILState_Ensure()) {}
  ~GilLock() { PyGILState_Release(state_); }
  GilLock(const GilLock&) = delete;
  GilLock& operator=(const GilLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// Owns one reference to a Python object; drops it when destroyed.
// REQUIRES: the GIL is held wherever the holder is destroyed or reset.
class PyRef {
 public:
  PyRef() : obj_(nullptr) {}
  // Takes over a new reference (may be null).
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyRef(PyRef&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = other.obj_;
      other.obj_ = nullptr;
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  PyObject* release() {
    PyObject* obj = obj_;
    obj_ = nullptr;
    return obj;
  }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  PyObject* obj_;
};

}  // namespace qel_util

#endif  // QEL_UTIL_PYTHON_H_
