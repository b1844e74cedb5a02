// Just enough of the CPython C API for the Windows loader layer and the kernel
// directory code to build into a plain Windows test program (no interpreter):
// exceptions become a recorded type and message, and the package module is a
// fixed __file__ text.
#pragma once

#include <cstddef>
#include <cstdint>

#define PY_VERSION_HEX 0x030C0000  // the exception calls of 3.12

struct PyObject {
  const char *text;  // a str's UTF-8 text; null for other objects
};
using Py_ssize_t = std::ptrdiff_t;
// Only compared by address, in bridge.h's inline view path, which the probe never runs.
struct PyTypeObject;
inline PyTypeObject *Py_TYPE(PyObject *) { return nullptr; }

extern PyObject *PyExc_RuntimeError, *PyExc_ValueError, *PyExc_OSError, *PyExc_MemoryError;
extern PyObject _Py_NoneStruct;
#define Py_None (&_Py_NoneStruct)
#define Py_RETURN_NONE return Py_None
inline void Py_INCREF(PyObject *) {}
inline void Py_DECREF(PyObject *) {}
inline void Py_XDECREF(PyObject *) {}

PyObject *PyErr_Format(PyObject *type, const char *format, ...);
void PyErr_SetString(PyObject *type, const char *message);
PyObject *PyErr_NoMemory();
void PyErr_Clear();
PyObject *PyErr_Occurred();
int PyArg_ParseTuple(PyObject *args, const char *format, ...);  // "s" only
PyObject *PyImport_ImportModule(const char *name);
PyObject *PyObject_GetAttrString(PyObject *object, const char *name);
const char *PyUnicode_AsUTF8(PyObject *object);
// Raised exceptions as objects: a few held at once, each its type and message.
PyObject *PyErr_GetRaisedException();
void PyErr_SetRaisedException(PyObject *exc);
PyObject *PyException_GetCause(PyObject *exc);  // none: causes are not kept
void PyException_SetCause(PyObject *exc, PyObject *cause);
void PyException_SetContext(PyObject *exc, PyObject *context);
PyObject *PyUnicode_DecodeFSDefault(const char *text);  // null: no cause is made
PyObject *PyObject_CallOneArg(PyObject *callable, PyObject *argument);

// What the probe reads back and sets.
namespace stub {
extern PyObject *error_type;      // null when no exception is pending
extern char error_message[2048];
extern const char *package_file;  // tavrine_kernels.__file__
extern char context_message[2048];  // of the exception set last as a __context__; "" if none
PyObject *str(const char *text);  // a str argument tuple for PyArg_ParseTuple
}  // namespace stub
