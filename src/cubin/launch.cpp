// The cubin launch functions: not built yet.
#include "module/bridge.h"

namespace tavrine {

/// cute_cubin_launch(handle, launch_args_address, tensor, kernel_params_address) -> None
PyObject *cute_cubin_launch(PyObject *, PyObject *) {
  PyErr_SetString(PyExc_NotImplementedError, "cute_cubin_launch is not available yet");
  return nullptr;
}

/// cute_cubin_launch_uniform_1d(handle, launch_args_address, tensors: tuple) -> None
PyObject *cute_cubin_launch_uniform_1d(PyObject *, PyObject *) {
  PyErr_SetString(PyExc_NotImplementedError, "cute_cubin_launch_uniform_1d is not available yet");
  return nullptr;
}

}  // namespace tavrine
