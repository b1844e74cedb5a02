// libfused_mlp on CUDA: two cuBLASLt matmuls around GELU (queue_mlp in
// lt_gemm.cpp), in float32,
//   h   = gelu(x W1^T + b1)        into the workspace (m x n)
//   out = h W2^T + b2 + r          bias epilogue, the residual as C (beta = 1)
// The tanh form of GELU is cuBLASLt's GELU_BIAS epilogue; the exact (erf) form,
// which no epilogue offers, is an element-wise pass over h after the bias
// epilogue.
#include "cuda_kernel.h"
#include "lt_gemm.h"

using namespace tavrine_lt;

/// out (m x o) written; residual (m x o), x (m x k), w1 (n x k), b1 (n),
/// w2 (o x n), b2 (o) read; workspace (m x n) written; contiguous float32
/// device memory. out may be the residual itself. Queued on the stream, on the
/// stream's device.
TAVRINE_CUDA_EXPORT int32_t tavrine_fused_mlp_gelu_bias_residual_cuda(
    void *out, void *residual, void *x, void *w1, void *b1, void *w2, void *b2, void *workspace,
    int32_t m, int32_t k, int32_t n, int32_t o, int32_t gelu_form, int32_t device, void *stream) {
  if (int32_t status = mlp_refusal(out, residual, x, w1, b1, w2, b2, workspace, m, k, n, o, gelu_form,
                                   device)) {
    return status;
  }
  return queue_mlp(kR32F, out, residual, x, w1, b1, w2, b2, workspace, m, k, n, o, gelu_form, false, false,
                   stream);
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_fused_mlp_gelu_bias_residual_cuda);
