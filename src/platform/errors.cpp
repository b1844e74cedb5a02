// Exception helpers shared by the loader layer and the driver binding.
#include "platform/errors.h"

namespace tavrine {

namespace {

void set_cause(PyObject *exc, PyObject *type, const char *text) {
  PyObject *message = PyUnicode_DecodeFSDefault(text);
  PyObject *cause = message ? PyObject_CallOneArg(type, message) : nullptr;
  Py_XDECREF(message);
  if (cause) {
    PyException_SetCause(exc, cause);  // steals the reference to cause
  } else {
    PyErr_Clear();  // the exception being reported matters more than its cause
  }
}

}  // namespace

void attach_cause(PyObject *type, const char *text) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject *exc = PyErr_GetRaisedException();
  if (exc) set_cause(exc, type, text);
  PyErr_SetRaisedException(exc);
#else
  PyObject *exc_type, *exc, *traceback;
  PyErr_Fetch(&exc_type, &exc, &traceback);
  PyErr_NormalizeException(&exc_type, &exc, &traceback);
  if (exc) set_cause(exc, type, text);
  PyErr_Restore(exc_type, exc, traceback);
#endif
}

PyObject *take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *exc_type, *exc, *traceback;
  PyErr_Fetch(&exc_type, &exc, &traceback);
  PyErr_NormalizeException(&exc_type, &exc, &traceback);
  if (exc && traceback) PyException_SetTraceback(exc, traceback);
  Py_XDECREF(exc_type);
  Py_XDECREF(traceback);
  return exc;
#endif
}

void chain_earlier(PyObject *earlier) {
  if (!earlier) return;
  PyObject *exc = take_raised_exception();
  if (!exc) {
    Py_DECREF(earlier);
    return;
  }
  PyObject *cause = PyException_GetCause(exc);  // new reference, or null
  PyException_SetContext(cause ? cause : exc, earlier);  // takes over earlier
  Py_XDECREF(cause);
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyObject *type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc)));
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

}  // namespace tavrine
