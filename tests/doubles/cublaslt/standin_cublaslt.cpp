// A stand-in for cuBLASLt: every function the GEMM libraries bind, with the
// signatures of kernels/cuda/cublaslt_api.h (checked against the real header
// by tests/test_cublaslt_api.py), each returning success and writing nothing.
// On this machine a GEMM library stops at the CUDA runtime before it calls
// any of them; what the tests see is which file the library opened, and a
// variant that lacks a function.
#include "cublaslt_api.h"

using namespace tavrine_lt;

#define STANDIN_DEFINE(name, result, params) \
  extern "C" __attribute__((visibility("default"))) result name params { return result{}; }
TAVRINE_CUBLASLT_FUNCTIONS(STANDIN_DEFINE)
#undef STANDIN_DEFINE
