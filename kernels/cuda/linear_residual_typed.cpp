// liblinear_residual_typed on CUDA: out = x W^T + b + r, rounded once, with
// the weight in either layout (model_kernel_table.h): one cuBLASLt matmul
// with the bias epilogue and the residual as C (beta = 1).
#include "cuda_kernel.h"
#include "lt_gemm.h"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"

using namespace tavrine_lt;

/// out (m x n) written; x (m x k), weight (n x k, or with weight_layout 1
/// k x n), bias (n) and residual (m x n) read; contiguous device memory, all
/// of the element type `type_code` names. out may be the residual itself.
/// Queued on the stream, on the stream's device.
TAVRINE_CUDA_EXPORT int32_t tavrine_linear_residual_typed(void *out, void *x, void *weight, void *bias,
                                                          void *residual, int32_t m, int32_t k, int32_t n,
                                                          int32_t type_code, int32_t weight_layout,
                                                          int32_t device, void *stream) {
  if (int32_t status = linear_residual_typed_refusal(out, x, weight, bias, residual, m, k, n, type_code,
                                                     weight_layout, device)) {
    return status;
  }
  if (static_cast<int64_t>(m) * n == 0) return kOk;
  const Gemm gemm{data_type_of(type_code), m, k, n, x, weight, bias, residual, out, false,
                  weight_layout == kWeightInOut};
  return queue_linear(gemm, stream);
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_linear_residual_typed);
