#include "color_palettes.h"

#include <unistd.h>

#include "image_file.h"
#include "qel_util/exception.h"
#include "qel_util/configuration.h"
#include "qel_util/log.h"
#include "qel_util/python.h"

namespace tessick {

ColorPalette& smoothedRainPalette() {
  static ColorPalette palette;
  return palette;
}

ColorPalette& skelpPalette() {
  static ColorPalette palette;
  return palette;
}

void clearColorPalettes() {
  smoothedRainPalette().clear();
  skelpPalette().clear();
}

uint32_t smoothedRainIntensity(uint8_t r, uint8_t g, uint8_t b) {
  const ColorPalette& palette = smoothedRainPalette();
  auto it = palette.find(packRGB(r, g, b));
  return it == palette.end() ? 0 : it->second;
}

uint32_t skelpColorForKey(uint32_t key) {
  const ColorPalette& palette = skelpPalette();
  auto it = palette.find(key);
  return it == palette.end() ? 0 : it->second;
}

uint32_t skelpKeyForColor(uint32_t color) {
  uint32_t found = 0;
  for (const auto& entry : skelpPalette()) {
    if (entry.second == color) found = entry.first;
  }
  return found;
}

namespace {

// Takes the one list argument, or raises AttributeError.
PyObject* listArgument(PyObject* args) {
  if (!PyTuple_Check(args) || PyTuple_Size(args) != 1) return nullptr;
  PyObject* list = PyTuple_GetItem(args, 0);
  return PyList_Check(list) ? list : nullptr;
}

// Reads `count` ints from a tuple item; false (error cleared) otherwise.
bool readInts(PyObject* item, int count, int* values) {
  if (!PyTuple_Check(item) || PyTuple_Size(item) != count) return false;
  bool ok = count == 4 ? PyArg_ParseTuple(item, "iiii", &values[0], &values[1], &values[2],
                                          &values[3])
                       : PyArg_ParseTuple(item, "iiiii", &values[0], &values[1], &values[2],
                                          &values[3], &values[4]);
  if (!ok) PyErr_Clear();
  return ok;
}

// Shared body of the two setters. `store` turns one item's ints into an
// entry of `palette`.
template <typename Store>
PyObject* fillPalette(PyObject* args, ColorPalette& palette, const char* logFormat, int width,
                      const char* typeError, Store store) {
  try {
    PyObject* list = listArgument(args);
    if (list == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "must have some List elements");
      return nullptr;
    }
    palette.clear();
    qel_util::Log::primary().info(logFormat, static_cast<int>(PyList_Size(list)));
    // The size is read again each time: converting an item may run Python
    // code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
      qel_util::PyRef item(PyList_GetItem(list, i));
      Py_XINCREF(item.get());
      int values[5] = {0, 0, 0, 0, 0};
      if (!readInts(item.get(), width, values)) {
        PyErr_SetString(PyExc_TypeError, typeError);
        return nullptr;
      }
      store(palette, values);
    }
    Py_RETURN_NONE;
  } catch (...) {
    // No C++ exception may cross into Python.
    PyErr_SetString(PyExc_RuntimeError, "internal error while loading a palette");
    return nullptr;
  }
}

PyObject* setSmoothedColorPalette(PyObject*, PyObject* args) {
  return fillPalette(args, smoothedRainPalette(),
                     "Loading %d Smoothed Rain Colors from config file.", 4,
                     "lines in list must have 4 ints", [](ColorPalette& p, const int* v) {
                       p[packRGB(v[0], v[1], v[2])] = static_cast<uint32_t>(v[3]) & 255;
                     });
}

PyObject* setSkelpColorPalette(PyObject*, PyObject* args) {
  return fillPalette(args, skelpPalette(), "Loading %d Skelp Rain Colors from config file.", 5,
                     "lines in list must have 5 ints", [](ColorPalette& p, const int* v) {
                       p[packPaletteKey(v[1], v[0])] = packRGB(v[2], v[3], v[4]);
                     });
}

PyMethodDef configMethods[] = {
    {"setSmoothedColorPalette", setSmoothedColorPalette, METH_VARARGS, nullptr},
    {"setSkelpColorPalette", setSkelpColorPalette, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

void registerConfigModule() { qel_util::Python::registerModule("_config", configMethods); }

void loadConfigFile(const std::string& fileName) {
  registerConfigModule();
  clearColorPalettes();
  // A FIFO would keep the run waiting for a writer and a device could be
  // read without end: only a regular file is run.
  std::string reason;
  const int fd = openRegularFile(fileName, reason);
  if (fd < 0) {
    throw qel_util::InitException(__FILE__, __LINE__,
                                  "can't read configuration file " + fileName + ": " + reason);
  }
  ::close(fd);
  qel_util::Configuration::init(fileName);
}

}  // namespace tessick
