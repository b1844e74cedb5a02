// libfused_mlp on CUDA: two cuBLASLt matmuls around GELU,
//   h   = gelu(x W1^T + b1)        into the workspace (m x n)
//   out = h W2^T + b2 + r          bias epilogue, the residual as C (beta = 1)
// The tanh form of GELU is cuBLASLt's GELU_BIAS epilogue; the exact (erf) form,
// which no epilogue offers, is an element-wise pass over h after the bias
// epilogue.
#include "cuda_kernel.h"
#include "gemm_rows.h"
#include "lt_gemm.h"

using namespace tavrine_lt;
using tavrine_math::kGeluTanh;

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
  const bool hidden = n > 0, output = o > 0;
  if (m == 0 || (!hidden && !output)) return kOk;

  // The device of a special stream handle is that of memory the call writes:
  // out, or with o = 0 (where out may be null) the workspace.
  Session session(stream, output ? out : workspace);
  if (int32_t status = session.status()) return status;
  const RowsOp gelu = gelu_form == kGeluTanh ? RowsOp::kGeluTanh : RowsOp::kGeluErf;

  // Both plans are found before the first launch, so that a refusal leaves
  // everything unwritten.
  Gemm first{kR32F, m, k, n, x, w1, b1, nullptr, workspace, gelu_form == kGeluTanh};
  const Gemm second{kR32F, m, n, o, workspace, w2, b2, residual, out, false};
  Plan *first_plan = nullptr, *second_plan = nullptr;
  if (hidden && k > 0) {
    int32_t status = session.plan(first, &first_plan);
    if (status == kNoGemmAlgorithm && first.gelu_tanh) {  // then the bias epilogue and the pass below
      first.gelu_tanh = false;
      status = session.plan(first, &first_plan);
    }
    if (status) return status;
  }
  if (hidden && output) {
    if (int32_t status = session.plan(second, &second_plan)) return status;
  }

  const cudaStream_t s = session.stream();
  if (hidden) {
    int32_t status = 0;
    if (k == 0) {
      status = launch_rows(kR32F, gelu, workspace, nullptr, b1, m, n, s);
    } else {
      status = session.run(first, first_plan);
      if (!status && !first.gelu_tanh) status = launch_rows(kR32F, gelu, workspace, workspace, nullptr, m, n, s);
    }
    if (status) return status;
  }
  if (!output) return kOk;
  if (!hidden) return launch_rows(kR32F, RowsOp::kNone, out, residual, b2, m, o, s);
  return session.run(second, second_plan);
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_fused_mlp_gelu_bias_residual_cuda);
