// Parsing a kernel entry's arguments, shared by the bridge's entries and the
// benchmark's floor so that both parse the same way.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tavrine {

inline bool convert_item(PyObject *item, PyObject **out) {
  *out = item;
  return true;
}
inline bool convert_item(PyObject *item, int *out) { return PyArg_Parse(item, "i", out); }
inline bool convert_item(PyObject *item, double *out) { return PyArg_Parse(item, "d", out); }

/// Parses the arguments as PyArg_ParseTuple does with `format`, one item at a
/// time through the interpreter's own converters, with the same results and
/// exceptions: PyArg_ParseTuple allocates a clean-up list on every call for
/// formats of more than eight units, this allocates nothing. A tuple of
/// another length goes to PyArg_ParseTuple for its own error.
template <class... Out>
inline bool parse_arguments(PyObject *args, const char *format, Out *...out) {
  if (PyTuple_GET_SIZE(args) != static_cast<Py_ssize_t>(sizeof...(Out))) {
    return PyArg_ParseTuple(args, format, out...);
  }
  Py_ssize_t i = 0;
  return (convert_item(PyTuple_GET_ITEM(args, i++), out) && ...);
}

}  // namespace tavrine
