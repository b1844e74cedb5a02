// librms_norm: RMS norm over the last dimension, times a weight, optionally
// after a residual add whose sum is written out too (a decoder layer's
// "hidden + residual, then norm"):
//   s[r, c]   = x[r, c] + residual[r, c]           (rounded to the element type, into sum_out)
//   out[r, c] = s[r, c] / sqrt(mean_c s[r, c]^2 + eps) * weight[c]
// with s = x when there is no residual. Computed in float; the squares are
// summed in 16 partial sums, each row on its own.
#include "host_kernel.h"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"

namespace tavrine_host {
namespace {

constexpr int64_t kLanes = 16;

/// The sum of the squares of a row of `cols` elements.
template <class E>
float sum_of_squares(const typename E::Storage *row, int64_t cols) {
  float lanes[kLanes] = {};
  int64_t c = 0;
  for (; c + kLanes <= cols; c += kLanes) {
    for (int64_t j = 0; j < kLanes; ++j) {
      const float v = E::load(row[c + j]);
      lanes[j] += v * v;
    }
  }
  float sum = 0.0f;
  for (int64_t j = 0; j < kLanes; ++j) sum += lanes[j];
  for (; c < cols; ++c) {
    const float v = E::load(row[c]);
    sum += v * v;
  }
  return sum;
}

template <class E>
int32_t rms_norm(void *out, void *sum_out, const void *x, const void *residual, const void *weight,
                 int64_t rows, int64_t cols, float eps, bool has_residual) {
  using T = typename E::Storage;
  const T *w = static_cast<const T *>(weight);
  const float inverse_cols = 1.0f / static_cast<float>(cols);
  for (int64_t r = 0; r < rows; ++r) {
    const T *source = static_cast<const T *>(x) + r * cols;
    if (has_residual) {
      // Each element is read before it is written, so sum_out may be x or residual.
      const T *add = static_cast<const T *>(residual) + r * cols;
      T *sum = static_cast<T *>(sum_out) + r * cols;
      for (int64_t c = 0; c < cols; ++c) sum[c] = E::store(E::load(source[c]) + E::load(add[c]));
      source = sum;
    }
    const float scale = rms_scale(sum_of_squares<E>(source, cols), inverse_cols, eps);
    // And so out may be x (or residual, when the sum goes elsewhere).
    T *dst = static_cast<T *>(out) + r * cols;
    for (int64_t c = 0; c < cols; ++c) dst[c] = E::store(E::load(source[c]) * scale * E::load(w[c]));
  }
  return kOk;
}

}  // namespace
}  // namespace tavrine_host

using namespace tavrine_host;

/// out, x (rows x cols), weight (cols), and with has_residual 1 residual and
/// sum_out (rows x cols): contiguous, all of the element type `type_code`
/// names. sum_out and residual are not read with has_residual 0. The stream
/// is not used.
TAVRINE_HOST_EXPORT int32_t tavrine_rms_norm(void *out, void *sum_out, void *x, void *residual,
                                             void *weight, int64_t rows, int64_t cols, double eps,
                                             int32_t has_residual, int32_t type_code,
                                             void * /*stream*/) {
  if (const int32_t refused = rms_norm_refusal(out, sum_out, x, residual, weight, rows, cols, eps,
                                               has_residual, type_code)) {
    return refused;
  }
  if (rows == 0 || cols == 0) return kOk;
  const float eps_f = eps_as_float(eps);
  return with_element_type(type_code, [&]<class E>() -> int32_t {
    return rms_norm<E>(out, sum_out, x, residual, weight, rows, cols, eps_f, has_residual == 1);
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_rms_norm);
