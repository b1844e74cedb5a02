// libfused_linear_residual: a linear layer with its bias and a residual added,
// out = x W^T + b + r, rounded once.
#include "gemm.h"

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
    using T = typename E::Storage;
    T *y = static_cast<T *>(out);
    const T *b = static_cast<const T *>(bias);
    const T *r = static_cast<const T *>(residual);
    gemm_abt<E>(static_cast<const T *>(x), static_cast<const T *>(weight), m, k, n,
                [&](int64_t i, int64_t j, float sum) {
                  y[i * n + j] = E::store(sum + E::load(b[j]) + E::load(r[i * n + j]));
                });
    return kOk;
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_fused_linear_bias_residual_cuda);
