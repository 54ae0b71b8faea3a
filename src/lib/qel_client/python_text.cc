#include "qel_client/python_text.h"

namespace QEL_Client {

bool textFromPython(PyObject* obj, std::string* out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected str, %.200s found", Py_TYPE(obj)->tp_name);
    return false;
  }
  qel_util::PyRef bytes(PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape"));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &length) != 0) return false;
  std::string text(data, static_cast<size_t>(length));
  if (text.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return false;
  }
  *out = std::move(text);
  return true;
}

PyObject* textToPython(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                              "surrogateescape");
}

}  // namespace QEL_Client
