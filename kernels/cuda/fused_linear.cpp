// libfused_linear on CUDA: out = x W^T (+ bias), one cuBLASLt matmul with the
// bias epilogue (the default epilogue without a bias).
#include "cuda_kernel.h"
#include "lt_gemm.h"

using namespace tavrine_lt;

/// out (m x n) written; x (m x k), weight (n x k) and bias (n, or null for
/// none) read; contiguous device memory, all of the element type `type_code`
/// names. Queued on the stream, on the stream's device.
TAVRINE_CUDA_EXPORT int32_t tavrine_linear(void *out, void *x, void *weight, void *bias, int32_t m,
                                           int32_t k, int32_t n, int32_t type_code, int32_t device,
                                           void *stream) {
  if (int32_t status = linear_refusal(out, x, weight, m, k, n, type_code, device)) return status;
  if (static_cast<int64_t>(m) * n == 0) return kOk;
  const Gemm gemm{data_type_of(type_code), m, k, n, x, weight, bias, nullptr, out, false};
  return queue_linear(gemm, stream);
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_linear);
