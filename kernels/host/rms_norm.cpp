// librms_norm: RMS norm over the last dimension, times a weight, optionally
// after a residual add whose sum is written out too (a decoder layer's
// "hidden + residual, then norm"):
//   s[r, c]   = x[r, c] + residual[r, c]           (rounded to the element type, into sum_out)
//   out[r, c] = s[r, c] / sqrt(mean_c s[r, c]^2 + eps) * weight[c]
// with s = x when there is no residual. Computed in float, in vectors of 16
// (simd.h: AVX-512, AVX2 or the baseline as the CPU allows); the squares are
// summed in 32 partial sums. Rows are split over the thread pool.
#include "host_kernel.h"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"
#include "parallel.h"
#include "simd.h"

namespace tavrine_host {
namespace {

using namespace tavrine_simd;

/// A call's arguments, of element storage T.
template <class T>
struct Rows {
  T *out, *sum_out;
  const T *x, *residual, *w;
  int64_t cols;
  float inverse_cols, eps;
  bool has_residual;
};

/// The sum of the squares of a row of `cols` elements: lane j of two vector sums takes the
/// elements j of alternate blocks of kLanes, so that their additions overlap.
template <class E>
TAVRINE_SIMD_INLINE float sum_of_squares(const typename E::Storage *row, int64_t cols) {
  Vec even{}, odd{};
  int64_t c = 0;
  for (; c + 2 * kLanes <= cols; c += 2 * kLanes) {
    const Vec a = load<E>(row + c), b = load<E>(row + c + kLanes);
    even += a * a;
    odd += b * b;
  }
  for (; c + kLanes <= cols; c += kLanes) {
    const Vec a = load<E>(row + c);
    even += a * a;
  }
  const Vec both = even + odd;
  float sum = 0.0f;
  for (int j = 0; j < kLanes; ++j) sum += both[j];
  for (; c < cols; ++c) {
    const float v = E::load(row[c]);
    sum += v * v;
  }
  return sum;
}

template <class E>
TAVRINE_SIMD_INLINE void rms_rows_body(const Rows<typename E::Storage> &a, int64_t begin, int64_t end) {
  using T = typename E::Storage;
  const int64_t cols = a.cols, whole = cols - cols % kLanes;
  for (int64_t r = begin; r < end; ++r) {
    const T *source = a.x + r * cols;
    if (a.has_residual) {
      // Each element is read before it is written, so sum_out may be x or residual.
      const T *add = a.residual + r * cols;
      T *sum = a.sum_out + r * cols;
      for (int64_t c = 0; c < whole; c += kLanes) store<E>(sum + c, load<E>(source + c) + load<E>(add + c));
      for (int64_t c = whole; c < cols; ++c) sum[c] = E::store(E::load(source[c]) + E::load(add[c]));
      source = sum;  // the sum as rounded to the element type is what is normalised
    }
    const float scale = rms_scale(sum_of_squares<E>(source, cols), a.inverse_cols, a.eps);
    // And so out may be x (or residual, when the sum goes elsewhere).
    T *dst = a.out + r * cols;
    const Vec vs = splat(scale);
    for (int64_t c = 0; c < whole; c += kLanes) store<E>(dst + c, load<E>(source + c) * vs * load<E>(a.w + c));
    for (int64_t c = whole; c < cols; ++c) dst[c] = E::store(E::load(source[c]) * scale * E::load(a.w[c]));
  }
}
TAVRINE_SIMD_DISPATCH(rms_rows, rms_rows_body)

template <class E>
int32_t rms_norm(void *out, void *sum_out, const void *x, const void *residual, const void *weight,
                 int64_t rows, int64_t cols, float eps, bool has_residual) {
  using T = typename E::Storage;
  const Rows<T> a{static_cast<T *>(out), static_cast<T *>(sum_out), static_cast<const T *>(x),
                  static_cast<const T *>(residual), static_cast<const T *>(weight), cols,
                  1.0f / static_cast<float>(cols), eps, has_residual};
  const int64_t bytes_per_row = cols * static_cast<int64_t>(sizeof(T)) * (has_residual ? 4 : 2);
  split_rows(rows, bytes_per_row, [&](int64_t begin, int64_t end) { rms_rows<E>(a, begin, end); });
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
