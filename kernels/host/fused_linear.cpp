// libfused_linear: a linear layer, out = x W^T (+ bias when one is given), on
// the BLAS (blas_gemm.h).
#include "blas_gemm.h"

using namespace tavrine_host;

/// out (m x n) written; x (m x k), weight (n x k) and bias (n, or null for
/// none) read; contiguous, all of the element type `type_code` names. The
/// device index is checked, the stream is not used.
TAVRINE_HOST_EXPORT int32_t tavrine_linear(void *out, void *x, void *weight, void *bias, int32_t m,
                                           int32_t k, int32_t n, int32_t type_code, int32_t device,
                                           void * /*stream*/) {
  if (int32_t status = linear_refusal(out, x, weight, m, k, n, type_code, device)) return status;
  if (static_cast<int64_t>(m) * n == 0) return kOk;
  return with_element_type(type_code, [&]<class E>() -> int32_t {
    return linear_layer<E>(out, x, weight, bias, nullptr, m, k, n);
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_linear);
