// libmlp_typed: the MLP block of libfused_mlp (mlp_block.h) in float32,
// bfloat16 or float16, each weight in either layout (model_kernel_table.h).
// The sums, the biases and the GELU are in float; h is rounded to the element
// type once, after the GELU, and the output once, after the residual.
#include "mlp_block.h"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"

using namespace tavrine_host;

/// out (m x o) written; residual (m x o), x (m x k), w1 (n x k, or with
/// w1_layout 1 k x n), b1 (n), w2 (o x n, or with w2_layout 1 n x o), b2 (o)
/// read; workspace (m x n) written; contiguous, all of the element type
/// `type_code` names. out may be the residual itself. The device index is
/// checked, the stream is not used.
TAVRINE_HOST_EXPORT int32_t tavrine_mlp_typed(void *out, void *residual, void *x, void *w1, void *b1, void *w2,
                                              void *b2, void *workspace, int32_t m, int32_t k, int32_t n,
                                              int32_t o, int32_t gelu_form, int32_t type_code, int32_t w1_layout,
                                              int32_t w2_layout, int32_t device, void * /*stream*/) {
  if (int32_t status = mlp_typed_refusal(out, residual, x, w1, b1, w2, b2, workspace, m, k, n, o, gelu_form,
                                         type_code, w1_layout, w2_layout, device)) {
    return status;
  }
  if (m == 0) return kOk;
  return with_element_type(type_code, [&]<class E>() -> int32_t {
    return mlp_block<E>(out, residual, x, w1, b1, w2, b2, workspace, m, k, n, o, gelu_form,
                        w1_layout == kWeightInOut, w2_layout == kWeightInOut);
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_mlp_typed);
