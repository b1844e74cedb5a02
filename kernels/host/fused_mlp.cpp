// libfused_mlp: a two-layer MLP block with GELU, biases and the residual,
//   h   = gelu(x W1^T + b1)        kept in the workspace (m x n)
//   out = h W2^T + b2 + r
// with gelu(v) = v/2 (1 + erf(v / sqrt 2)) or, in its tanh form,
// v/2 (1 + tanh(sqrt(2/pi) (v + 0.044715 v^3))). Both products run on the
// BLAS (blas_gemm.h) with the bias (and the residual) as their C operand; the
// GELU runs over the pool between them, in vector form (simd.h: erf within
// 1.5e-7, e^x within about 2 ulp).
#include "blas_gemm.h"

using namespace tavrine_host;

namespace {

template <class E>
TAVRINE_SIMD_INLINE void gelu_rows_body(float *h, int64_t n, int64_t begin, int64_t end, int32_t form) {
  using namespace tavrine_simd;
  const int64_t last = end * n, whole = begin * n + (last - begin * n) / kLanes * kLanes;
  for (int64_t i = begin * n; i < whole; i += kLanes) {
    Vec v;
    std::memcpy(&v, h + i, sizeof v);
    v = gelu_lanes(v, form);
    std::memcpy(h + i, &v, sizeof v);
  }
  for (int64_t i = whole; i < last; ++i) h[i] = gelu(h[i], form);
}
TAVRINE_SIMD_DISPATCH(gelu_rows, gelu_rows_body)

}  // namespace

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
  const int32_t first = linear_product<Float32>(
      static_cast<const float *>(x), static_cast<const float *>(w1), m, k, n, h,
      [&](int64_t, int64_t rows, int64_t, int64_t cols, float *c, int64_t ldc) {
        add_terms<Float32>(c, ldc, bias1, nullptr, 0, rows, cols);
        return true;
      },
      [&](int64_t, int64_t rows, int64_t, int64_t cols, float *c, int64_t) {
        parallel_rows(rows, grain_rows(cols * 64),
                      [&](int64_t begin, int64_t end) { gelu_rows<Float32>(c, cols, begin, end, gelu_form); });
      });
  if (first != kOk) return first;
  const float *bias2 = static_cast<const float *>(b2);
  const float *r = static_cast<const float *>(residual);
  return linear_layer<Float32>(out, h, w2, bias2, r, m, n, o);
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_fused_mlp_gelu_bias_residual_cuda);
