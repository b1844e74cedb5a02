// liblayernorm_cuda: layer norm with weight and bias over the last dimension.
//   out[r, c] = (x[r, c] - mean_r) / sqrt(var_r + eps) * weight[c] + bias[c]
// with the mean and the biased variance of row r summed in one pass in float
// (in double where the squares leave float's normal range), the normalised values
// formed in float in a second. Rows are split over the thread pool.
#include "host_kernel.h"
#include "parallel.h"
#include "simd.h"

namespace tavrine_host {
namespace {

using namespace tavrine_simd;

constexpr double kFloatMax = 3.4028234663852886e38;  // FLT_MAX
constexpr double kLeastSquares = 0x1p-100;  // a mean square below it is summed in double

/// A call's arguments, of element storage T.
template <class T>
struct Rows {
  T *y;
  const T *x, *w, *b;
  int64_t cols;
  double eps;
};

template <class E>
TAVRINE_SIMD_INLINE void normalise_rows_body(const Rows<typename E::Storage> &a, int64_t begin, int64_t end) {
  const int64_t cols = a.cols, whole = cols - cols % kLanes;
  for (int64_t r = begin; r < end; ++r) {
    const typename E::Storage *row = a.x + r * cols;
    // One pass: the sums of d = x - shift and of d^2 in float, shifted by the
    // row's first element so that the variance is not the small difference of
    // two large sums; two accumulators each, so that the additions overlap.
    // (Summed in double, a float32 row took half again as long: widening each
    // vector to two of doubles doubles the additions.)
    const double shift = E::load(row[0]);
    const Vec narrow_shift = splat(static_cast<float>(shift));
    Vec sum0{}, sum1{}, squares0{}, squares1{};
    int64_t c = 0;
    for (; c + 2 * kLanes <= whole; c += 2 * kLanes) {
      const Vec d0 = load<E>(row + c) - narrow_shift, d1 = load<E>(row + c + kLanes) - narrow_shift;
      sum0 += d0;
      sum1 += d1;
      squares0 += d0 * d0;
      squares1 += d1 * d1;
    }
    for (; c < whole; c += kLanes) {
      const Vec d = load<E>(row + c) - narrow_shift;
      sum0 += d;
      squares0 += d * d;
    }
    double sum = sum_lanes(widen(sum0 + sum1)), squares = sum_lanes(widen(squares0 + squares1));
    for (; c < cols; ++c) {
      const double d = E::load(row[c]) - shift;
      sum += d;
      squares += d * d;
    }
    if (!(squares < kFloatMax) || !(squares >= kLeastSquares * static_cast<double>(cols))) {
      // Deviations from the first element beyond float's square root (about
      // 1.8e19) square past float's range, and ones as small as about 1e-15
      // square towards its subnormals (1e-25 to 0): such a row is summed again
      // in double. So is a constant row (its squares are 0), and a row with an
      // infinity or a NaN, which keeps it.
      sum = squares = 0.0;
      for (int64_t k = 0; k < cols; ++k) {
        const double d = E::load(row[k]) - shift;
        sum += d;
        squares += d * d;
      }
    }
    const double shifted_mean = sum / static_cast<double>(cols);
    double variance = squares / static_cast<double>(cols) - shifted_mean * shifted_mean;
    if (variance < 0.0) variance = 0.0;  // rounding; a NaN stays NaN
    // A constant row with an eps above 0 but below float's range has an
    // inverse deviation past that range: the largest float instead, so that
    // its zero deviations give the bias and not 0 times infinity. (With eps 0
    // it is infinite, and the row NaN, as in torch.)
    double inverse = 1.0 / std::sqrt(variance + a.eps);
    if (inverse > kFloatMax && a.eps > 0.0) inverse = kFloatMax;
    const float rstd = static_cast<float>(inverse);

    // The deviation as (x - shift) - shifted mean: both differences are of
    // nearby values, so that a row far from 0 keeps its digits (x - mean
    // would subtract the mean rounded to float).
    const float shift_f = static_cast<float>(shift), shifted_mean_f = static_cast<float>(shifted_mean);
    // Each element is read before it is written, so out may be x itself.
    typename E::Storage *dst = a.y + r * cols;
    const Vec vs = splat(shift_f), vm = splat(shifted_mean_f), vr = splat(rstd);
    for (int64_t c = 0; c < whole; c += kLanes) {
      store<E>(dst + c, ((load<E>(row + c) - vs) - vm) * vr * load<E>(a.w + c) + load<E>(a.b + c));
    }
    for (int64_t c = whole; c < cols; ++c) {
      dst[c] = E::store(((E::load(row[c]) - shift_f) - shifted_mean_f) * rstd * E::load(a.w[c]) +
                        E::load(a.b[c]));
    }
  }
}
TAVRINE_SIMD_DISPATCH(normalise_rows, normalise_rows_body)

template <class E>
int32_t layer_norm(void *out, const void *x, const void *weight, const void *bias, int64_t rows,
                   int64_t cols, double eps) {
  if (cols == 0) return kOk;  // rows of nothing: nothing to write
  using T = typename E::Storage;
  const Rows<T> a{static_cast<T *>(out), static_cast<const T *>(x), static_cast<const T *>(weight),
                  static_cast<const T *>(bias), cols, eps};
  split_rows(rows, cols * static_cast<int64_t>(sizeof(T)),
             [&](int64_t begin, int64_t end) { normalise_rows<E>(a, begin, end); });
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
