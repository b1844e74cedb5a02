// The current CUDA device index and its multiprocessor count, taken from
// torch.cuda once per process.
#include "module/bridge.h"

namespace tavrine {

int32_t g_current_device_index;
int32_t g_multiprocessor_count;

namespace {

bool device_info_ready;

/// PyLong_AsLong held as a signed 32-bit value; -1 with an exception on failure.
int take_int32(PyObject *value, int32_t *out) {
  long converted = PyLong_AsLong(value);
  Py_DECREF(value);
  if (converted == -1 && PyErr_Occurred()) return -1;
  *out = static_cast<int32_t>(converted);
  return 0;
}

}  // namespace

int ensure_device_info() {
  if (device_info_ready) return 0;

  PyObject *cuda = PyImport_ImportModule("torch.cuda");
  if (!cuda) return -1;
  PyObject *result = PyObject_CallMethod(cuda, "current_device", nullptr);
  int32_t index;
  if (!result || take_int32(result, &index) < 0) {
    Py_DECREF(cuda);
    return -1;
  }
  PyObject *properties = PyObject_CallMethod(cuda, "get_device_properties", "i", index);
  Py_DECREF(cuda);
  if (!properties) return -1;
  PyObject *count_object = PyObject_GetAttrString(properties, "multi_processor_count");
  Py_DECREF(properties);
  int32_t count;
  if (!count_object || take_int32(count_object, &count) < 0) return -1;
  if (intern_exchange_api_names() < 0) return -1;

  // No call into the interpreter between the first store and the flag, so no
  // other thread sees the flag with values of an unfinished run.
  g_current_device_index = index;
  g_multiprocessor_count = count;
  device_info_ready = true;
  return 0;
}

}  // namespace tavrine
