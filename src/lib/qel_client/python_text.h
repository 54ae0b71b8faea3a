// Text conversion between Python str and the byte strings of the data store
// and event channels: UTF-8 with the "surrogateescape" error handler both
// ways, so that any bytes read from the store come back unchanged when
// written again.
//
// REQUIRES: the caller holds the GIL.
#ifndef QEL_CLIENT_PYTHON_TEXT_H_
#define QEL_CLIENT_PYTHON_TEXT_H_

#include <string>

#include "qel_util/python.h"

namespace QEL_Client {

// Encodes the str `obj` into `out`. False with a Python exception set when
// `obj` is not a str (TypeError) or holds a NUL character (ValueError
// "embedded null character": the CORBA side would cut the text there).
bool textFromPython(PyObject* obj, std::string* out);
// A new str reference decoded from `text`, or null with an exception set.
PyObject* textToPython(const std::string& text);

}  // namespace QEL_Client

#endif  // QEL_CLIENT_PYTHON_TEXT_H_
