// A no-op CUDA driver library, libcuda.so.1, for the benchmark: the thirteen
// entry points the bridge binds, with their published signatures, each
// returning at once. Loads hand back fixed handles and allocate nothing, so a
// cache miss costs the bridge's own work and a launch costs one call that
// returns CUDA_SUCCESS. The current device is 0.
//
// It also answers what the launch peers ask of a driver (cuda-bindings finds
// every entry point by name with cuGetProcAddress and checks the driver's
// version; cuda-core sets up a device, its primary context and a stream):
// those entry points are listed in kEntryPoints below, each as inert as the
// rest; any other name is not found.
#include <cstring>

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

NOOP_API CUresult cuDeviceGetAttribute(int *value, CUdevice_attribute attribute, CUdevice) {
  // A compute capability of 9.0 (its minor part, attribute 76, is 0) for the
  // peers that read it; 0 for every other attribute.
  constexpr int kComputeCapabilityMajor = 75;
  *value = attribute == kComputeCapabilityMajor ? 9 : 0;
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

// ---- what the launch peers ask of a driver ------------------------------------------

namespace {
char context_object, stream_object;
constexpr int kDriverVersion = 13000;  // 13.0, what the peers' builds expect at least
constexpr int kSymbolNotFound = 1;     // CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND
constexpr CUresult kNotFound = static_cast<CUresult>(500);
}  // namespace

NOOP_API CUresult cuDriverGetVersion(int *version) {
  *version = kDriverVersion;
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuGetProcAddress_v2(const char *symbol, void **function, int version,
                                      unsigned long long flags, int *status);

// A device, its primary context and streams, as cuda-core sets them up.
struct CUctx_st;
using CUcontext = CUctx_st *;

NOOP_API CUresult cuDeviceGetCount(int *count) {
  *count = 1;
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuDeviceGet(CUdevice *device, int ordinal) {
  *device = ordinal;
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuDeviceGetName(char *name, int length, CUdevice) {
  if (length > 0) std::strncpy(name, "no-op device", static_cast<size_t>(length) - 1);
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuDeviceGetUuid(unsigned char *uuid, CUdevice) {
  std::memset(uuid, 0, 16);
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuDevicePrimaryCtxRetain(CUcontext *context, CUdevice) {
  *context = reinterpret_cast<CUcontext>(&context_object);
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuDevicePrimaryCtxRelease(CUdevice) { return CUDA_SUCCESS; }

NOOP_API CUresult cuCtxGetCurrent(CUcontext *context) {
  *context = reinterpret_cast<CUcontext>(&context_object);
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuCtxSetCurrent(CUcontext) { return CUDA_SUCCESS; }

NOOP_API CUresult cuCtxPushCurrent(CUcontext) { return CUDA_SUCCESS; }

NOOP_API CUresult cuCtxPopCurrent(CUcontext *context) {
  if (context) *context = reinterpret_cast<CUcontext>(&context_object);
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuCtxGetId(CUcontext, unsigned long long *id) {
  *id = 1;
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuCtxSynchronize() { return CUDA_SUCCESS; }

NOOP_API CUresult cuStreamCreateWithPriority(CUstream *stream, unsigned int, int) {
  *stream = reinterpret_cast<CUstream>(&stream_object);
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuStreamCreate(CUstream *stream, unsigned int) {
  *stream = reinterpret_cast<CUstream>(&stream_object);
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuStreamDestroy(CUstream) { return CUDA_SUCCESS; }

NOOP_API CUresult cuStreamSynchronize(CUstream) { return CUDA_SUCCESS; }

NOOP_API CUresult cuStreamGetCtx(CUstream, CUcontext *context) {
  *context = reinterpret_cast<CUcontext>(&context_object);
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuStreamGetId(CUstream, unsigned long long *id) {
  *id = 1;
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuCtxGetStreamPriorityRange(int *least, int *greatest) {
  if (least) *least = 0;
  if (greatest) *greatest = 0;
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuKernelGetAttribute(int *value, CUfunction_attribute, CUkernel, CUdevice) {
  *value = 0;
  return CUDA_SUCCESS;
}

NOOP_API CUresult cuGetProcAddress(const char *symbol, void **function, int version,
                                   unsigned long long flags) {
  return cuGetProcAddress_v2(symbol, function, version, flags, nullptr);
}

namespace {
struct EntryPoint {
  const char *name;
  void *function;
};

const EntryPoint kEntryPoints[] = {
    {"cuInit", reinterpret_cast<void *>(cuInit)},
    {"cuDriverGetVersion", reinterpret_cast<void *>(cuDriverGetVersion)},
    {"cuGetProcAddress", reinterpret_cast<void *>(cuGetProcAddress_v2)},
    {"cuLibraryLoadData", reinterpret_cast<void *>(cuLibraryLoadData)},
    {"cuLibraryUnload", reinterpret_cast<void *>(cuLibraryUnload)},
    {"cuLibraryGetKernel", reinterpret_cast<void *>(cuLibraryGetKernel)},
    {"cuKernelGetFunction", reinterpret_cast<void *>(cuKernelGetFunction)},
    {"cuLaunchKernelEx", reinterpret_cast<void *>(cuLaunchKernelEx)},
    {"cuKernelSetAttribute", reinterpret_cast<void *>(cuKernelSetAttribute)},
    {"cuFuncSetAttribute", reinterpret_cast<void *>(cuFuncSetAttribute)},
    {"cuFuncGetAttribute", reinterpret_cast<void *>(cuFuncGetAttribute)},
    {"cuCtxGetDevice", reinterpret_cast<void *>(cuCtxGetDevice)},
    {"cuDeviceGetAttribute", reinterpret_cast<void *>(cuDeviceGetAttribute)},
    {"cuGetErrorName", reinterpret_cast<void *>(cuGetErrorName)},
    {"cuGetErrorString", reinterpret_cast<void *>(cuGetErrorString)},
    {"cuDeviceGetCount", reinterpret_cast<void *>(cuDeviceGetCount)},
    {"cuDeviceGet", reinterpret_cast<void *>(cuDeviceGet)},
    {"cuDeviceGetName", reinterpret_cast<void *>(cuDeviceGetName)},
    {"cuDeviceGetUuid", reinterpret_cast<void *>(cuDeviceGetUuid)},
    {"cuDevicePrimaryCtxRetain", reinterpret_cast<void *>(cuDevicePrimaryCtxRetain)},
    {"cuDevicePrimaryCtxRelease", reinterpret_cast<void *>(cuDevicePrimaryCtxRelease)},
    {"cuCtxGetCurrent", reinterpret_cast<void *>(cuCtxGetCurrent)},
    {"cuCtxSetCurrent", reinterpret_cast<void *>(cuCtxSetCurrent)},
    {"cuCtxPushCurrent", reinterpret_cast<void *>(cuCtxPushCurrent)},
    {"cuCtxPopCurrent", reinterpret_cast<void *>(cuCtxPopCurrent)},
    {"cuCtxGetId", reinterpret_cast<void *>(cuCtxGetId)},
    {"cuCtxSynchronize", reinterpret_cast<void *>(cuCtxSynchronize)},
    {"cuStreamCreateWithPriority", reinterpret_cast<void *>(cuStreamCreateWithPriority)},
    {"cuStreamCreate", reinterpret_cast<void *>(cuStreamCreate)},
    {"cuStreamDestroy", reinterpret_cast<void *>(cuStreamDestroy)},
    {"cuStreamSynchronize", reinterpret_cast<void *>(cuStreamSynchronize)},
    {"cuStreamGetCtx", reinterpret_cast<void *>(cuStreamGetCtx)},
    {"cuStreamGetId", reinterpret_cast<void *>(cuStreamGetId)},
    {"cuKernelGetAttribute", reinterpret_cast<void *>(cuKernelGetAttribute)},
    {"cuCtxGetStreamPriorityRange", reinterpret_cast<void *>(cuCtxGetStreamPriorityRange)},
};
}  // namespace

NOOP_API CUresult cuGetProcAddress_v2(const char *symbol, void **function, int, unsigned long long,
                                      int *status) {
  for (const EntryPoint &entry : kEntryPoints) {
    if (std::strcmp(entry.name, symbol) == 0) {
      *function = entry.function;
      if (status) *status = 0;
      return CUDA_SUCCESS;
    }
  }
  *function = nullptr;
  if (status) *status = kSymbolNotFound;
  return kNotFound;
}
