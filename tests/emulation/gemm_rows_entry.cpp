// An export for the GEMM libraries' element-wise kernel (gemm_rows.cu), which
// the libraries call from their C++ code: the emulated tier calls it through
// this one.
#include <cuda_runtime.h>

#include "gemm_rows.h"

extern "C" __attribute__((visibility("default"))) int32_t tavrine_simt_gemm_rows(
    int32_t type, int32_t op, void *out, const void *in, const void *bias, int32_t m, int32_t n) {
  return tavrine_lt::launch_rows(static_cast<tavrine_lt::DataType>(type), static_cast<tavrine_lt::RowsOp>(op),
                                 out, in, bias, m, n, nullptr);
}
