// libfused_mlp: a two-layer MLP block with GELU, biases and the residual, in
// float32 (mlp_block.h).
#include "mlp_block.h"

using namespace tavrine_host;

/// out (m x o) written; residual (m x o), x (m x k), w1 (n x k), b1 (n),
/// w2 (o x n), b2 (o) read; workspace (m x n) written; contiguous float32.
/// out may be the residual itself. The device index is checked, the stream is
/// not used.
TAVRINE_HOST_EXPORT int32_t tavrine_fused_mlp_gelu_bias_residual_cuda(
    void *out, void *residual, void *x, void *w1, void *b1, void *w2, void *b2, void *workspace,
    int32_t m, int32_t k, int32_t n, int32_t o, int32_t gelu_form, int32_t device, void * /*stream*/) {
  if (int32_t status = mlp_refusal(out, residual, x, w1, b1, w2, b2, workspace, m, k, n, o, gelu_form,
                                   device)) {
    return status;
  }
  if (m == 0) return kOk;
  return mlp_block<Float32>(out, residual, x, w1, b1, w2, b2, workspace, m, k, n, o, gelu_form, false, false);
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_fused_mlp_gelu_bias_residual_cuda);
