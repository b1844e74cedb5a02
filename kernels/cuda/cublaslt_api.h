// Our own declarations of the few cuBLASLt types, values and functions the GEMM
// libraries use, written from the library's published API. cuBLASLt is opened
// at run time and bound by name, so nothing here is linked and the build needs
// no cuBLASLt header. A test compiles these against the real cublasLt.h and
// checks every value, size and signature.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrine_lt {

// cublasStatus_t
enum Status : int { kStatusSuccess = 0, kStatusInvalidValue = 7, kStatusNotSupported = 15 };

// cudaDataType_t
enum DataType : int { kR32F = 0, kR16F = 2, kR16BF = 14 };

// cublasComputeType_t: float accumulation without TF32.
enum ComputeType : int { kCompute32F = 68 };

// cublasOperation_t
enum Operation : int { kOpN = 0, kOpT = 1 };

// cublasLtMatmulDescAttributes_t
enum MatmulDescAttribute : int {
  kDescTransA = 3,
  kDescTransB = 4,
  kDescEpilogue = 7,
  kDescBiasPointer = 8,
};

// cublasLtMatrixLayoutAttribute_t: the column count, a uint64_t.
enum MatrixLayoutAttribute : int { kLayoutCols = 3 };

// cublasLtEpilogue_t. GELU_BIAS adds the bias, then applies the tanh form of GELU.
enum Epilogue : uint32_t { kEpilogueDefault = 1, kEpilogueBias = 4, kEpilogueGeluBias = 36 };

// cublasLtMatmulPreferenceAttributes_t
enum PreferenceAttribute : int {
  kPrefMaxWorkspaceBytes = 1,
  kPrefMinAlignmentA = 5,
  kPrefMinAlignmentB = 6,
  kPrefMinAlignmentC = 7,
  kPrefMinAlignmentD = 8,
};

// Opaque handles: pointers to the library's own structures.
using Handle = struct OpaqueHandle *;                 // cublasLtHandle_t
using MatmulDesc = struct OpaqueMatmulDesc *;         // cublasLtMatmulDesc_t
using MatrixLayout = struct OpaqueMatrixLayout *;     // cublasLtMatrixLayout_t
using MatmulPreference = struct OpaquePreference *;   // cublasLtMatmulPreference_t
using Stream = struct OpaqueStream *;                 // cudaStream_t

// cublasLtMatmulAlgo_t: an opaque algorithm, copied by value.
struct MatmulAlgo {
  uint64_t data[8];
};

// cublasLtMatmulHeuristicResult_t
struct HeuristicResult {
  MatmulAlgo algo;
  size_t workspaceSize;
  Status state;
  float wavesCount;
  int reserved[4];
};

// The functions used: name, result, parameters. Expanded into a table of typed
// pointers and one lookup loop (see cublaslt_binding.cpp).
#define TAVRINE_CUBLASLT_FUNCTIONS(X)                                                            \
  X(cublasLtGetVersion, size_t, (void))                                                          \
  X(cublasLtCreate, Status, (Handle *))                                                          \
  X(cublasLtMatmulDescCreate, Status, (MatmulDesc *, ComputeType, DataType))                     \
  X(cublasLtMatmulDescDestroy, Status, (MatmulDesc))                                             \
  X(cublasLtMatmulDescSetAttribute, Status, (MatmulDesc, MatmulDescAttribute, const void *,      \
                                             size_t))                                            \
  X(cublasLtMatrixLayoutCreate, Status, (MatrixLayout *, DataType, uint64_t, uint64_t, int64_t)) \
  X(cublasLtMatrixLayoutDestroy, Status, (MatrixLayout))                                         \
  X(cublasLtMatrixLayoutSetAttribute, Status, (MatrixLayout, MatrixLayoutAttribute, const void *,  \
                                               size_t))                                          \
  X(cublasLtMatmulPreferenceCreate, Status, (MatmulPreference *))                                \
  X(cublasLtMatmulPreferenceDestroy, Status, (MatmulPreference))                                 \
  X(cublasLtMatmulPreferenceSetAttribute, Status, (MatmulPreference, PreferenceAttribute,        \
                                                   const void *, size_t))                        \
  X(cublasLtMatmulAlgoGetHeuristic, Status, (Handle, MatmulDesc, MatrixLayout, MatrixLayout,     \
                                             MatrixLayout, MatrixLayout, MatmulPreference, int,  \
                                             HeuristicResult *, int *))                          \
  X(cublasLtMatmul, Status, (Handle, MatmulDesc, const void *, const void *, MatrixLayout,       \
                             const void *, MatrixLayout, const void *, const void *,             \
                             MatrixLayout, void *, MatrixLayout, const MatmulAlgo *, void *,     \
                             size_t, Stream))

/// The bound functions, one typed pointer each.
struct Api {
#define TAVRINE_LT_POINTER(name, result, params) result(*name) params;
  TAVRINE_CUBLASLT_FUNCTIONS(TAVRINE_LT_POINTER)
#undef TAVRINE_LT_POINTER
};

}  // namespace tavrine_lt
