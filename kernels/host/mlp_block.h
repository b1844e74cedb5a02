// The MLP block shared by libfused_mlp (float32) and libmlp_typed (every
// element type, weights in either layout):
//   h   = gelu(x W1^T + b1)        kept in the workspace (m x n), element type E
//   out = h W2^T + b2 + r
// with gelu(v) = v/2 (1 + erf(v / sqrt 2)) or, in its tanh form,
// v/2 (1 + tanh(sqrt(2/pi) (v + 0.044715 v^3))). Both products run on the
// BLAS (blas_gemm.h) with the bias (and the residual) as their C operand; the
// GELU runs over the pool between them on the float sums, in vector form
// (simd.h: erf within 1.5e-7, e^x within about 2 ulp), and h is rounded to E
// once, after it.
#pragma once

#include "blas_gemm.h"

namespace tavrine_host {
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

/// out (m x o) written; residual (m x o), x (m x k), w1 (n x k, or with w1_t k x n), b1 (n),
/// w2 (o x n, or with w2_t n x o), b2 (o) read; workspace (m x n) written; contiguous, of
/// element type E. out may be the residual itself. m at least 1.
template <class E>
int32_t mlp_block(void *out, const void *residual, const void *x, const void *w1, const void *b1,
                  const void *w2, const void *b2, void *workspace, int64_t m, int64_t k, int64_t n,
                  int64_t o, int32_t gelu_form, bool w1_t, bool w2_t) {
  using T = typename E::Storage;
  T *h = static_cast<T *>(workspace);
  const T *bias1 = static_cast<const T *>(b1);
  float *h32 = nullptr;
  if constexpr (std::is_same_v<E, Float32>) h32 = h;
  const int32_t first = linear_product<E>(
      static_cast<const T *>(x), static_cast<const T *>(w1), m, k, n, h32, bias1, nullptr,
      [&](int64_t i0, int64_t rows, int64_t j0, int64_t cols, float *c, int64_t ldc) {
        split_rows(rows, cols * 64,
                   [&](int64_t begin, int64_t end) { gelu_rows<Float32>(c, cols, begin, end, gelu_form); });
        if constexpr (!std::is_same_v<E, Float32>) round_block<E>(h + i0 * n + j0, n, c, ldc, rows, cols);
      },
      w1_t);
  if (first != kOk) return first;
  return linear_layer<E>(out, h, w2, b2, residual, m, n, o, w2_t);
}

}  // namespace
}  // namespace tavrine_host
