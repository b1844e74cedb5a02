// liblayernorm_cuda: layer norm with weight and bias over the last dimension.
//   out[r, c] = (x[r, c] - mean_r) / sqrt(var_r + eps) * weight[c] + bias[c]
// with the mean and the biased variance of row r, summed in double.
#include "host_kernel.h"

namespace tavrine_host {
namespace {

template <class E>
int32_t layer_norm(void *out, const void *x, const void *weight, const void *bias, int64_t rows,
                   int64_t cols, double eps) {
  using T = typename E::Storage;
  T *y = static_cast<T *>(out);
  const T *in = static_cast<const T *>(x);
  const T *w = static_cast<const T *>(weight);
  const T *b = static_cast<const T *>(bias);
  for (int64_t r = 0; r < rows; ++r) {
    const T *row = in + r * cols;
    double sum = 0.0;
    for (int64_t c = 0; c < cols; ++c) sum += E::load(row[c]);
    const double mean = sum / static_cast<double>(cols);
    double squares = 0.0;
    for (int64_t c = 0; c < cols; ++c) {
      const double d = E::load(row[c]) - mean;
      squares += d * d;
    }
    const double rstd = 1.0 / std::sqrt(squares / static_cast<double>(cols) + eps);
    // Each element is read before it is written, so out may be x itself.
    T *dst = y + r * cols;
    for (int64_t c = 0; c < cols; ++c) {
      const double v = (E::load(row[c]) - mean) * rstd * E::load(w[c]) + E::load(b[c]);
      dst[c] = E::store(static_cast<float>(v));
    }
  }
  return kOk;
}

}  // namespace
}  // namespace tavrine_host

using namespace tavrine_host;

/// out (rows x cols), x (rows x cols), weight (cols), bias (cols): contiguous,
/// all of the element type `type_code` names. The stream is not used.
TAVRINE_HOST_EXPORT int32_t tavrine_layernorm_bias_cuda(void *out, void *x, void *weight, void *bias,
                                                        int64_t rows, int64_t cols, double eps,
                                                        int32_t type_code, void * /*stream*/) {
  if (const int32_t refused = layernorm_refusal(out, x, weight, bias, rows, cols, eps, type_code)) {
    return refused;
  }
  return with_element_type(type_code, [&]<class E>() -> int32_t {
    return layer_norm<E>(out, x, weight, bias, rows, cols, eps);
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_layernorm_bias_cuda);
