// cubin_module_load_from_bytes: not built yet.
#include "module/bridge.h"

namespace tavrine {

/// cubin_module_load_from_bytes(image, kernel_name, device, module_key,
///                              opt_in_shared_memory, non_portable_cluster) -> int
PyObject *cubin_module_load_from_bytes(PyObject *, PyObject *) {
  PyErr_SetString(PyExc_NotImplementedError, "cubin_module_load_from_bytes is not available yet");
  return nullptr;
}

}  // namespace tavrine
