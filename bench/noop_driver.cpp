// A no-op CUDA driver library, libcuda.so.1, for the benchmark: the thirteen
// entry points the bridge binds, with their published signatures, each
// returning at once. Loads hand back fixed handles and allocate nothing, so a
// cache miss costs the bridge's own work and a launch costs one call that
// returns CUDA_SUCCESS. The current device is 0.
#include "cubin/cuda_abi.h"

using namespace tavrine;

#define NOOP_API extern "C" __attribute__((visibility("default")))

namespace {
char library_object, kernel_object, function_object;
}

NOOP_API CUresult cuInit(unsigned int) { return CUDA_SUCCESS; }

NOOP_API CUresult cuLibraryLoadData(CUlibrary *library, const void *, CUjit_option *, void **,
                                    unsigned int, CUlibraryOption *, void **, unsigned int) {
  *library = reinterpret_cast<CUlibrary>(&library_object);
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuLibraryUnload(CUlibrary) { return CUDA_SUCCESS; }

NOOP_API CUresult cuLibraryGetKernel(CUkernel *kernel, CUlibrary, const char *) {
  *kernel = reinterpret_cast<CUkernel>(&kernel_object);
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuKernelGetFunction(CUfunction *function, CUkernel) {
  *function = reinterpret_cast<CUfunction>(&function_object);
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuLaunchKernelEx(const CUlaunchConfig *, CUfunction, void **, void **) {
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuKernelSetAttribute(CUfunction_attribute, int, CUkernel, CUdevice) {
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuFuncSetAttribute(CUfunction, CUfunction_attribute, int) {
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuFuncGetAttribute(int *value, CUfunction_attribute, CUfunction) {
  *value = 0;
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuCtxGetDevice(CUdevice *device) {
  *device = 0;
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuDeviceGetAttribute(int *value, CUdevice_attribute, CUdevice) {
  *value = 0;
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuGetErrorName(CUresult, const char **name) {
  *name = "CUDA_ERROR_NOOP_DRIVER";
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuGetErrorString(CUresult, const char **description) {
  *description = "the benchmark's no-op driver";
  return CUDA_SUCCESS;
}
