// liblinear_typed on CUDA: out = x W^T (+ bias) with the weight in either
// layout (model_kernel_table.h), one cuBLASLt matmul; a weight stored
// (in, out) is read through the matmul's transpose flag, not copied.
#include "cuda_kernel.h"
#include "lt_gemm.h"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"

using namespace tavrine_lt;

/// out (m x n) written; x (m x k), weight (n x k, or with weight_layout 1
/// k x n) and bias (n, or null for none) read; contiguous device memory, all
/// of the element type `type_code` names. Queued on the stream, on the
/// stream's device.
TAVRINE_CUDA_EXPORT int32_t tavrine_linear_typed(void *out, void *x, void *weight, void *bias, int32_t m,
                                                 int32_t k, int32_t n, int32_t type_code,
                                                 int32_t weight_layout, int32_t device, void *stream) {
  if (int32_t status = linear_typed_refusal(out, x, weight, m, k, n, type_code, weight_layout, device)) {
    return status;
  }
  if (static_cast<int64_t>(m) * n == 0) return kOk;
  const Gemm gemm{data_type_of(type_code), m, k, n, x, weight, bias, nullptr, out, false,
                  weight_layout == kWeightInOut};
  return queue_linear(gemm, stream);
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_linear_typed);
