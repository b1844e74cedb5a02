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
char context_message[2048];
constexpr int kHeld = 4;
PyObject held[kHeld];
PyObject *held_type[kHeld];
char held_message[kHeld][2048];
int next_held;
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

PyObject *PyErr_GetRaisedException() {
  if (!stub::error_type) return nullptr;
  int i = stub::next_held++ % stub::kHeld;
  std::snprintf(stub::held_message[i], sizeof stub::held_message[i], "%s", stub::error_message);
  stub::held[i].text = stub::held_message[i];
  stub::held_type[i] = stub::error_type;
  stub::error_type = nullptr;
  return &stub::held[i];
}

void PyErr_SetRaisedException(PyObject *exc) {
  if (!exc) return;
  std::ptrdiff_t i = exc - stub::held;
  stub::error_type = stub::held_type[i];
  std::snprintf(stub::error_message, sizeof stub::error_message, "%s", stub::held_message[i]);
}

PyObject *PyException_GetCause(PyObject *) { return nullptr; }
void PyException_SetCause(PyObject *, PyObject *) {}
void PyException_SetContext(PyObject *, PyObject *context) {
  std::snprintf(stub::context_message, sizeof stub::context_message, "%s", context->text);
}
PyObject *PyUnicode_DecodeFSDefault(const char *) { return nullptr; }
PyObject *PyObject_CallOneArg(PyObject *, PyObject *) { return nullptr; }
