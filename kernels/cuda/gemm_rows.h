// The element-wise kernel of the GEMM libraries: what a GEMM with no inner
// dimension leaves (bias and residual alone), and the exact GELU, which no
// cuBLASLt epilogue offers.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

#include "cublaslt_api.h"

namespace tavrine_lt {

/// What is applied to each sum: nothing, or GELU in its exact (erf) or tanh
/// form, in float, for every element type.
enum class RowsOp : int32_t { kNone, kGeluErf, kGeluTanh };

/// Queues out[i, j] = op(in[i, j] + bias[j]) for row-major m x n `out`, with a
/// null `in` or `bias` left out of the sum; summed in float and rounded once
/// to `type`. `in` may be `out`. 0, or kLaunchFailed when the launch fails.
int32_t launch_rows(DataType type, RowsOp op, void *out, const void *in, const void *bias, int32_t m,
                    int32_t n, cudaStream_t stream);

}  // namespace tavrine_lt
