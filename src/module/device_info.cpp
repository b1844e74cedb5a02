// The current CUDA device index and its multiprocessor count, taken from
// torch.cuda once per process.
#include "module/bridge.h"

namespace tavrine {

int32_t g_current_device_index;
int32_t g_multiprocessor_count;

namespace {

bool device_info_ready;

/// PyLong_AsLong of `value` (borrowed, as take_tensor_view borrows its
/// object) held as a signed 32-bit value; -1 with an exception on failure.
int take_int32(PyObject *value, int32_t *out) {
  long converted = PyLong_AsLong(value);
  if (converted == -1 && PyErr_Occurred()) return -1;
  *out = static_cast<int32_t>(converted);
  return 0;
}

/// The first-use work of ensure_device_info, out of line so that the calls
/// after the first go straight through the flag's test.
[[gnu::cold, gnu::noinline]] int load_device_info() {
  int status = -1;
  int32_t index, count;
  PyObject *device = nullptr, *properties = nullptr, *count_object = nullptr;
  PyObject *cuda = PyImport_ImportModule("torch.cuda");
  if (!cuda) goto done;
  device = PyObject_CallMethod(cuda, "current_device", nullptr);
  if (!device || take_int32(device, &index) < 0) goto done;
  properties = PyObject_CallMethod(cuda, "get_device_properties", "i", index);
  if (!properties) goto done;
  count_object = PyObject_GetAttrString(properties, "multi_processor_count");
  if (!count_object || take_int32(count_object, &count) < 0) goto done;
  if (intern_exchange_api_names() < 0) goto done;

  // No call into the interpreter between the first store and the flag, so no
  // other thread sees the flag with values of an unfinished run.
  g_current_device_index = index;
  g_multiprocessor_count = count;
  device_info_ready = true;
  status = 0;

done:
  Py_XDECREF(count_object);
  Py_XDECREF(properties);
  Py_XDECREF(device);
  Py_XDECREF(cuda);
  return status;
}

}  // namespace

int ensure_device_info() {
  if (device_info_ready) return 0;
  return load_device_info();
}

}  // namespace tavrine
