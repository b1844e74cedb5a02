// libfused_linear_residual on CUDA: out = x W^T + b + r, one cuBLASLt matmul
// with the bias epilogue and the residual as C (beta = 1); in place when out
// is the residual.
#include "cuda_kernel.h"
#include "lt_gemm.h"

using namespace tavrine_lt;

/// out (m x n) written; x (m x k), weight (n x k), bias (n) and residual
/// (m x n) read; contiguous device memory, all of the element type
/// `type_code` names. out may be the residual itself. Queued on the stream, on
/// the stream's device.
TAVRINE_CUDA_EXPORT int32_t tavrine_fused_linear_bias_residual_cuda(void *out, void *x, void *weight,
                                                                    void *bias, void *residual,
                                                                    int32_t m, int32_t k, int32_t n,
                                                                    int32_t type_code, int32_t device,
                                                                    void *stream) {
  if (int32_t status = linear_residual_refusal(out, x, weight, bias, residual, m, k, n, type_code, device)) {
    return status;
  }
  if (static_cast<int64_t>(m) * n == 0) return kOk;
  const Gemm gemm{data_type_of(type_code), m, k, n, x, weight, bias, residual, out, false};
  return queue_linear(gemm, stream);
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_fused_linear_bias_residual_cuda);
