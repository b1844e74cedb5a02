// libfused_linear_residual: a linear layer with its bias and a residual added,
// out = x W^T + b + r, rounded once, on the BLAS (blas_gemm.h): b + r is the
// product's C operand, added with beta = 1.
#include "blas_gemm.h"

using namespace tavrine_host;

/// out (m x n) written; x (m x k), weight (n x k), bias (n) and residual
/// (m x n) read; contiguous, all of the element type `type_code` names. out
/// may be the residual itself. The device index is checked, the stream is not
/// used.
TAVRINE_HOST_EXPORT int32_t tavrine_fused_linear_bias_residual_cuda(void *out, void *x, void *weight,
                                                                    void *bias, void *residual,
                                                                    int32_t m, int32_t k, int32_t n,
                                                                    int32_t type_code, int32_t device,
                                                                    void * /*stream*/) {
  if (int32_t status = linear_residual_refusal(out, x, weight, bias, residual, m, k, n, type_code, device)) {
    return status;
  }
  if (static_cast<int64_t>(m) * n == 0) return kOk;
  return with_element_type(type_code, [&]<class E>() -> int32_t {
    return linear_layer<E>(out, x, weight, bias, residual, m, k, n);
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_fused_linear_bias_residual_cuda);
