// The recorded exception and the fixed package module behind Python.h.
#include <Python.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

static PyObject runtime_error{"RuntimeError"}, value_error{"ValueError"}, os_error{"OSError"},
    memory_error{"MemoryError"};
PyObject *PyExc_RuntimeError = &runtime_error, *PyExc_ValueError = &value_error,
         *PyExc_OSError = &os_error, *PyExc_MemoryError = &memory_error;
PyObject _Py_NoneStruct{nullptr};

namespace stub {
PyObject *error_type;
char error_message[2048];
const char *package_file;
static PyObject argument, package, file;
PyObject *str(const char *text) {
  argument.text = text;
  return &argument;
}
}  // namespace stub

PyObject *PyErr_Format(PyObject *type, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(stub::error_message, sizeof stub::error_message, format, args);
  va_end(args);
  stub::error_type = type;
  return nullptr;
}

void PyErr_SetString(PyObject *type, const char *message) { PyErr_Format(type, "%s", message); }
PyObject *PyErr_NoMemory() { return PyErr_Format(PyExc_MemoryError, ""); }
void PyErr_Clear() { stub::error_type = nullptr; }
PyObject *PyErr_Occurred() { return stub::error_type; }

int PyArg_ParseTuple(PyObject *args, const char *format, ...) {
  if (std::strcmp(format, "s") != 0) return 0;
  va_list out;
  va_start(out, format);
  *va_arg(out, const char **) = args->text;
  va_end(out);
  return 1;
}

PyObject *PyImport_ImportModule(const char *) { return &stub::package; }
PyObject *PyObject_GetAttrString(PyObject *, const char *) {
  stub::file.text = stub::package_file;
  return &stub::file;
}
const char *PyUnicode_AsUTF8(PyObject *object) { return object->text; }
