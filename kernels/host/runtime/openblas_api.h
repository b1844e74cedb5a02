// Our own declarations of the few OpenBLAS functions the linear-layer host
// libraries use, in the scipy-openblas32 build (every symbol prefixed with
// "scipy_", 32-bit integers), written from the library's published CBLAS
// interface. The library is opened at run time and bound by name, so nothing
// here is linked and the build needs no OpenBLAS header. A test compiles these
// against the package's own cblas.h and checks every value and signature.
#pragma once

#include <cstdint>

namespace tavrine_blas {

using Int = int32_t;  // blasint of a 32-bit-integer build

// enum CBLAS_ORDER, CBLAS_TRANSPOSE
enum Order : int { kRowMajor = 101, kColMajor = 102 };
enum Transpose : int { kNoTrans = 111, kTrans = 112 };

// X(symbol, result, parameters): each function the binding looks up.
#define TAVRINE_OPENBLAS_FUNCTIONS(X)                                                              \
  X(scipy_cblas_sgemm, void,                                                                       \
    (tavrine_blas::Order, tavrine_blas::Transpose, tavrine_blas::Transpose, tavrine_blas::Int,     \
     tavrine_blas::Int, tavrine_blas::Int, float, const float *, tavrine_blas::Int, const float *, \
     tavrine_blas::Int, float, float *, tavrine_blas::Int))                                        \
  X(scipy_cblas_sgemv, void,                                                                       \
    (tavrine_blas::Order, tavrine_blas::Transpose, tavrine_blas::Int, tavrine_blas::Int, float,    \
     const float *, tavrine_blas::Int, const float *, tavrine_blas::Int, float, float *,           \
     tavrine_blas::Int))                                                                           \
  X(scipy_openblas_set_num_threads, void, (int))                                                   \
  X(scipy_openblas_get_num_threads, int, (void))                                                   \
  X(scipy_openblas_get_config, char *, (void))

/// The bound functions, by their symbol names.
struct Api {
#define TAVRINE_OPENBLAS_MEMBER(symbol, result, params) result(*symbol) params;
  TAVRINE_OPENBLAS_FUNCTIONS(TAVRINE_OPENBLAS_MEMBER)
#undef TAVRINE_OPENBLAS_MEMBER
};

}  // namespace tavrine_blas
