// The CUDA driver binding: the thirteen entry points looked up in the driver
// library on first need, and the check that turns a driver result into a
// Python exception.
#pragma once

#include "cubin/cuda_abi.h"
#include "module/bridge.h"

namespace tavrine {

/// The process-wide binding, all zero when the module is loaded. `ready` is set
/// once every entry point was found and cuInit(0) succeeded; it is never
/// cleared, and the driver library is never closed.
struct CudaDriver {
  int32_t ready;
#define TAVRINE_CUDA_POINTER(name, parameters) name##_fn *name;
  TAVRINE_CUDA_DRIVER_ENTRY_POINTS(TAVRINE_CUDA_POINTER)
#undef TAVRINE_CUDA_POINTER
};

extern CudaDriver g_cuda;

/// Opens the driver library, looks up all entry points and calls cuInit(0);
/// sets `ready` on success. 0, or -1 with an exception.
int bind_cuda_driver();
/// Raises RuntimeError "<label> failed: CUDA error <code>[ <name>][: <description>]"
/// for a failed driver call; returns -1.
int raise_cuda_error(CUresult result, const char *label);

/// Binds the driver unless it is bound. 0 when ready, -1 with an exception.
inline int ensure_cuda_driver() { return g_cuda.ready ? 0 : bind_cuda_driver(); }

/// 0 when `result` is CUDA_SUCCESS; otherwise raises RuntimeError
/// "<label> failed: CUDA error <code>[ <name>][: <description>]" and returns -1.
inline int check_cuda_result(CUresult result, const char *label) {
  return result == CUDA_SUCCESS ? 0 : raise_cuda_error(result, label);
}

}  // namespace tavrine
