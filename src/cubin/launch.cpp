// cute_cubin_launch and cute_cubin_launch_uniform_1d: a loaded kernel launched
// with cuLaunchKernelEx on a tensor's current stream, its geometry and options
// read from the caller's launch_args buffer. All storage lives in the call.
#include <cstddef>
#include <cstring>

#include "cubin/cuda_driver.h"
#include "cubin/launch_config.h"
#include "cubin/launch_records.h"

namespace tavrine {
namespace {

constexpr Py_ssize_t kMaxTensors = 16;

/// The handle argument as a CUfunction; null raises ValueError "null CUfunction
/// handle" in place of any exception of the conversion.
CUfunction function_of(PyObject *handle) {
  void *function = PyLong_AsVoidPtr(handle);
  if (!function) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "null CUfunction handle");
  }
  return static_cast<CUfunction>(function);
}

/// Builds the launch configuration from launch_args (cluster dimension before
/// cooperative) and calls cuLaunchKernelEx once.
PyObject *launch(CUfunction function, unsigned long long launch_args_address, void *stream,
                 void **kernel_params) {
  LaunchConfig launch_config;
  fill_launch_config(launch_args_address, stream, launch_config);
  if (check_cuda_result(
          g_cuda.cuLaunchKernelEx(&launch_config.config, function, kernel_params, nullptr),
          "cuLaunchKernelEx") < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

/// cute_cubin_launch(handle, launch_args_address, tensor, kernel_params_address) -> None
/// Launches with the caller's kernel parameter array on the current stream of
/// the tensor's device.
PyObject *cute_cubin_launch(PyObject *, PyObject *args) {
  PyObject *handle;
  unsigned long long launch_args_address;
  PyObject *tensor;
  unsigned long long kernel_params_address;
  if (!PyArg_ParseTuple(args, "OKOK", &handle, &launch_args_address, &tensor,
                        &kernel_params_address)) {
    return nullptr;
  }
  CUfunction function = function_of(handle);
  if (!function) return nullptr;
  if (!kernel_params_address) {
    PyErr_SetString(PyExc_ValueError, "null kernel_params buffer");
    return nullptr;
  }
  if (!launch_args_address) {
    PyErr_SetString(PyExc_ValueError, "null launch_args buffer");
    return nullptr;
  }
  // A launch may come before any load in this process: bind the driver here
  // (a flag test once bound) rather than call through a null pointer.
  if (ensure_cuda_driver() < 0) return nullptr;

  DLTensor view;
  const DLPackExchangeAPI *table;
  if (take_tensor_view(tensor, &view, &table) < 0) return nullptr;
  void *stream;
  if (take_work_stream(table, view.device.device_type, view.device.device_id, &stream) < 0) {
    return nullptr;
  }
  return launch(function, launch_args_address, stream,
                reinterpret_cast<void **>(static_cast<uintptr_t>(kernel_params_address)));
}

/// cute_cubin_launch_uniform_1d(handle, launch_args_address, tensors: tuple) -> None
/// Launches with one tensor parameter record per tensor, on the current stream
/// of the first tensor's device.
PyObject *cute_cubin_launch_uniform_1d(PyObject *, PyObject *args) {
  PyObject *handle;
  unsigned long long launch_args_address;
  PyObject *tensors;
  if (!PyArg_ParseTuple(args, "OKO", &handle, &launch_args_address, &tensors)) return nullptr;
  CUfunction function = function_of(handle);
  if (!function) return nullptr;
  if (!PyTuple_Check(tensors)) {
    PyErr_SetString(PyExc_TypeError, "tensors must be a tuple");
    return nullptr;
  }
  if (!launch_args_address) {
    PyErr_SetString(PyExc_ValueError, "null launch_args buffer");
    return nullptr;
  }
  // The tuple's own size: a subclass's __len__ must not decide how many items
  // are read.
  Py_ssize_t n = PyTuple_GET_SIZE(tensors);
  if (n < 1 || n > kMaxTensors) {
    return PyErr_Format(PyExc_ValueError, "expected 1-16 tensors, got %zd", n);
  }
  if (ensure_cuda_driver() < 0) return nullptr;

  TensorRecord records[kMaxTensors];
  void *kernel_params[kMaxTensors];
  DLTensor view;  // reused: each record is filled before the next view
  const DLPackExchangeAPI *table;
  DLDevice stream_device = {};
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (take_tensor_view(PyTuple_GET_ITEM(tensors, i), &view, &table) < 0) return nullptr;
    if (view.ndim < 1) {
      return PyErr_Format(PyExc_ValueError, "tensors[%zd] has no dimensions", i);
    }
    if (i == 0) stream_device = view.device;
    records[i] = TensorRecord{
        .address = reinterpret_cast<uintptr_t>(device_address(view)),
        .extent = low32(view.shape[0]),
        .reserved = 0,
        .stride = stride_of(view, 0),
    };
    kernel_params[i] = &records[i];
  }
  void *stream;
  if (take_work_stream(table, stream_device.device_type, stream_device.device_id, &stream) < 0) {
    return nullptr;
  }
  return launch(function, launch_args_address, stream, kernel_params);
}

}  // namespace tavrine
