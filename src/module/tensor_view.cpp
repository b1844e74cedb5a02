// Tensor views and work streams through the DLPack exchange API table that a
// tensor's type publishes as a class attribute, with a one-entry cache keyed
// by the exact type.
#include "module/bridge.h"

namespace tavrine {
namespace {

constexpr char kCapsuleName[] = "dlpack_exchange_api";

PyObject *first_name;   // interned "__dlpack_c_exchange_api__"
PyObject *second_name;  // interned "__c_dlpack_exchange_api__"


/// Reads the table pointer out of an attribute value: an int address or a
/// capsule named "dlpack_exchange_api".
int read_payload(PyObject *payload, const DLPackExchangeAPI **table) {
  if (PyLong_Check(payload)) {
    void *address = PyLong_AsVoidPtr(payload);
    if (!address && PyErr_Occurred()) return -1;
    *table = static_cast<const DLPackExchangeAPI *>(address);
    return 0;
  }
  if (PyCapsule_IsValid(payload, kCapsuleName)) {
    void *address = PyCapsule_GetPointer(payload, kCapsuleName);
    if (!address) return -1;
    *table = static_cast<const DLPackExchangeAPI *>(address);
    return 0;
  }
  PyErr_SetString(PyExc_RuntimeError,
                  "Tensor type exposes an unsupported __dlpack_c_exchange_api__ payload");
  return -1;
}

/// Looks the table up on the type object: the first attribute name, else the
/// second, then reads the payload.
int find_table(PyObject *type, const DLPackExchangeAPI **table) {
  PyObject *payload = PyObject_GetAttr(type, first_name);
  if (!payload) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    payload = PyObject_GetAttr(type, second_name);
    if (!payload) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Tensor type does not expose __dlpack_c_exchange_api__");
      }
      return -1;
    }
  }
  int status = read_payload(payload, table);
  Py_DECREF(payload);  // the type keeps its attribute and the library its table
  return status;
}

}  // namespace

// The cache holds a strong reference to its key while it is the key. A null
// value is stored but never served, so such a type is looked up every time.
ExchangeApiCache g_exchange_api_cache;

int intern_exchange_api_names() {
  if (first_name) return 0;
  PyObject *first = PyUnicode_InternFromString("__dlpack_c_exchange_api__");
  if (!first) return -1;
  PyObject *second = PyUnicode_InternFromString("__c_dlpack_exchange_api__");
  if (!second) {
    Py_DECREF(first);
    return -1;
  }
  // Publish both together; the first name is the "ready" mark.
  second_name = second;
  first_name = first;
  return 0;
}

int get_exchange_api(PyObject *object, const DLPackExchangeAPI **table) {
  if (intern_exchange_api_names() < 0) return -1;
  PyTypeObject *type = Py_TYPE(object);
  if (type == g_exchange_api_cache.type && g_exchange_api_cache.table) {
    *table = g_exchange_api_cache.table;
    return 0;
  }

  // The lookups and the release of the payload can run Python code (a
  // metaclass property, a finaliser) that moves the object to another class
  // and frees this one: the lookup holds its own reference, which the cache
  // takes on success.
  Py_INCREF(type);
  const DLPackExchangeAPI *found = nullptr;
  if (find_table(reinterpret_cast<PyObject *>(type), &found) < 0) {
    Py_DECREF(type);
    return -1;
  }

  // Key, then value, then the former key's release: a thread that runs during
  // that release sees the new pair whole.
  PyTypeObject *former = g_exchange_api_cache.type;
  g_exchange_api_cache.type = type;
  g_exchange_api_cache.table = found;
  Py_XDECREF(former);
  *table = found;
  return 0;
}

int take_tensor_view_looking_up(PyObject *object, DLTensor *view,
                                const DLPackExchangeAPI **table) {
  *table = nullptr;
  if (get_exchange_api(object, table) < 0) return -1;
  if (!*table || !(*table)->dltensor_from_py_object_no_sync) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Tensor type does not provide dltensor_from_py_object_no_sync");
    return -1;
  }
  return (*table)->dltensor_from_py_object_no_sync(object, view) == 0 ? 0 : -1;
}

int refuse_missing_work_stream() {
  PyErr_SetString(PyExc_RuntimeError, "Tensor type does not provide current_work_stream");
  return -1;
}

}  // namespace tavrine
