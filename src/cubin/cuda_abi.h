// Our own declarations of the few CUDA driver API types, values and entry
// points that the bridge uses, written from NVIDIA's published driver API
// reference. Nothing is linked against the driver: the entry points are looked
// up by name at run time (cuda_driver.cpp), so only their types are declared.
// tests/test_cuda_abi.py compiles a check of every size, field offset, value
// and signature here against the CUDA toolkit's own cuda.h where it is
// installed.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define TAVRINE_CUDAAPI __stdcall
#else
#define TAVRINE_CUDAAPI
#endif

namespace tavrine {

/// The result of every driver call: a 32-bit code, 0 on success.
enum CUresult : int {
  CUDA_SUCCESS = 0,
};

/// A device ordinal.
using CUdevice = int;

// Opaque handles: the driver's own objects, only ever passed back to it.
struct CUlib_st;
struct CUkern_st;
struct CUfunc_st;
struct CUstream_st;
using CUlibrary = CUlib_st *;
using CUkernel = CUkern_st *;
using CUfunction = CUfunc_st *;
using CUstream = CUstream_st *;

/// Options of cuLibraryLoadData; the bridge passes none of either kind.
enum CUjit_option : int {};
enum CUlibraryOption : int {};

enum CUfunction_attribute : int {
  CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES = 8,
  CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED = 14,
};

enum CUdevice_attribute : int {
  CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN = 97,
};

enum CUlaunchAttributeID : int {
  CU_LAUNCH_ATTRIBUTE_COOPERATIVE = 2,
  CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION = 4,
};

/// The value of a launch attribute: a 64-byte union of which the bridge uses
/// two members. Other members of the published union hold pointers, so it is
/// pointer-aligned.
union alignas(8) CUlaunchAttributeValue {
  char pad[64];
  int cooperative;
  struct {
    unsigned int x;
    unsigned int y;
    unsigned int z;
  } clusterDim;
};

/// One launch attribute: its id, padded to 8 bytes, then its value.
struct CUlaunchAttribute {
  CUlaunchAttributeID id;
  char pad[8 - sizeof(CUlaunchAttributeID)];
  CUlaunchAttributeValue value;
};

/// The launch configuration that cuLaunchKernelEx reads.
struct CUlaunchConfig {
  unsigned int gridDimX;
  unsigned int gridDimY;
  unsigned int gridDimZ;
  unsigned int blockDimX;
  unsigned int blockDimY;
  unsigned int blockDimZ;
  unsigned int sharedMemBytes;
  CUstream hStream;
  CUlaunchAttribute *attrs;
  unsigned int numAttrs;
};

static_assert(sizeof(CUlaunchAttributeValue) == 64);
static_assert(sizeof(CUlaunchAttribute) == 72);
static_assert(sizeof(CUlaunchConfig) == 56);

// The thirteen driver entry points the binding looks up, in lookup order, each
// with its parameter list. X(name, parameters) is expanded once into the
// binding's typed pointers and once into its lookups; name##_fn below is each
// one's function type.
#define TAVRINE_CUDA_DRIVER_ENTRY_POINTS(X)                                                   \
  X(cuInit, (unsigned int flags))                                                            \
  X(cuLibraryLoadData,                                                                       \
    (CUlibrary * library, const void *code, CUjit_option *jit_options,                       \
     void **jit_option_values, unsigned int num_jit_options, CUlibraryOption *library_options, \
     void **library_option_values, unsigned int num_library_options))                        \
  X(cuLibraryUnload, (CUlibrary library))                                                    \
  X(cuLibraryGetKernel, (CUkernel * kernel, CUlibrary library, const char *name))            \
  X(cuKernelGetFunction, (CUfunction * function, CUkernel kernel))                           \
  X(cuLaunchKernelEx,                                                                        \
    (const CUlaunchConfig *config, CUfunction function, void **kernel_params, void **extra)) \
  X(cuKernelSetAttribute,                                                                    \
    (CUfunction_attribute attribute, int value, CUkernel kernel, CUdevice device))           \
  X(cuFuncSetAttribute, (CUfunction function, CUfunction_attribute attribute, int value))    \
  X(cuFuncGetAttribute, (int *value, CUfunction_attribute attribute, CUfunction function))   \
  X(cuCtxGetDevice, (CUdevice * device))                                                     \
  X(cuDeviceGetAttribute, (int *value, CUdevice_attribute attribute, CUdevice device))       \
  X(cuGetErrorName, (CUresult error, const char **name))                                     \
  X(cuGetErrorString, (CUresult error, const char **description))

#define TAVRINE_CUDA_FUNCTION_TYPE(name, parameters) \
  using name##_fn = CUresult TAVRINE_CUDAAPI parameters;
TAVRINE_CUDA_DRIVER_ENTRY_POINTS(TAVRINE_CUDA_FUNCTION_TYPE)
#undef TAVRINE_CUDA_FUNCTION_TYPE

}  // namespace tavrine
