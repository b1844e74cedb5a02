// libsilu_and_mul: the gate of a gated (SwiGLU) MLP on the fused gate|up
// projection: for x of 2 d columns, the gate x[:, :d] and the up x[:, d:],
//   out[r, c] = silu(x[r, c]) * x[r, d + c]
// computed in float and rounded once.
#include "host_kernel.h"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"

namespace tavrine_host {
namespace {

template <class E>
int32_t silu_and_mul(void *out, const void *x, int64_t rows, int64_t d) {
  using T = typename E::Storage;
  for (int64_t r = 0; r < rows; ++r) {
    const T *gate = static_cast<const T *>(x) + r * 2 * d;
    const T *up = gate + d;
    T *dst = static_cast<T *>(out) + r * d;
    for (int64_t c = 0; c < d; ++c) dst[c] = E::store(silu(E::load(gate[c])) * E::load(up[c]));
  }
  return kOk;
}

}  // namespace
}  // namespace tavrine_host

using namespace tavrine_host;

/// out (rows x d), x (rows x x_cols, x_cols = 2 d): contiguous, of the
/// element type `type_code` names. The stream is not used.
TAVRINE_HOST_EXPORT int32_t tavrine_silu_and_mul(void *out, void *x, int64_t rows, int64_t d,
                                                 int64_t x_cols, int32_t type_code,
                                                 void * /*stream*/) {
  if (const int32_t refused = silu_and_mul_refusal(out, x, rows, d, x_cols, type_code)) {
    return refused;
  }
  return with_element_type(type_code, [&]<class E>() -> int32_t {
    return silu_and_mul<E>(out, x, rows, d);
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_silu_and_mul);
