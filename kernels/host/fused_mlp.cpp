// libfused_mlp: a two-layer MLP block with GELU, biases and the residual,
//   h   = gelu(x W1^T + b1)        kept in the workspace (m x n)
//   out = h W2^T + b2 + r
// with gelu(v) = v/2 (1 + erf(v / sqrt 2)) or, in its tanh form,
// v/2 (1 + tanh(sqrt(2/pi) (v + 0.044715 v^3))).
#include "gemm.h"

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
  float *h = static_cast<float *>(workspace);
  const float *bias1 = static_cast<const float *>(b1);
  gemm_abt<Float32>(static_cast<const float *>(x), static_cast<const float *>(w1), m, k, n,
                    [&](int64_t i, int64_t j, float sum) {
                      h[i * n + j] = gelu(sum + bias1[j], gelu_form);
                    });
  float *y = static_cast<float *>(out);
  const float *bias2 = static_cast<const float *>(b2);
  const float *r = static_cast<const float *>(residual);
  gemm_abt<Float32>(h, static_cast<const float *>(w2), m, n, o, [&](int64_t i, int64_t j, float sum) {
    y[i * o + j] = sum + bias2[j] + r[i * o + j];
  });
  return kOk;
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_fused_mlp_gelu_bias_residual_cuda);
