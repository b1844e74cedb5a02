// libsilu_and_mul: the gate of a gated (SwiGLU) MLP on the fused gate|up
// projection: for x of 2 d columns, the gate x[:, :d] and the up x[:, d:],
//   out[r, c] = silu(x[r, c]) * x[r, d + c]
// computed in float and rounded once, in vectors of 16 (simd.h: AVX-512, AVX2
// or the baseline as the CPU allows), rows split over the thread pool.
#include "host_kernel.h"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"
#include "parallel.h"
#include "simd.h"

namespace tavrine_host {
namespace {

using namespace tavrine_simd;

/// e^t without a library call or a branch, over lanes: t = n ln 2 + r with n rounded to
/// nearest (the 1.5 * 2^23 shift) and |r| <= ln 2 / 2 (ln 2 in two parts), e^r a degree-7
/// polynomial, then 2^n put into the exponent bits. Within 2 units in the last place of expf.
/// t is held to [-87.3, 89]: below, e^t is 2^-126 or less, which adding 1 loses; above, n is
/// 128, whose exponent bits are infinity's, so that silu of a large negative value is -0
/// as with expf.
TAVRINE_SIMD_INLINE Vec exp_of(Vec t) {
  const Vec low = splat(-87.3f), high = splat(89.0f);
  t = select(t < low, low, select(t > high, high, t));
  constexpr float kShift = 12582912.0f;  // 1.5 * 2^23
  const Vec shifted = t * 1.44269504088896341f + kShift;
  const Vec n = shifted - kShift;
  Ints exponent;
  std::memcpy(&exponent, &shifted, sizeof exponent);
  exponent -= static_cast<int32_t>(bits_of(kShift));
  const Vec r = (t - n * 0.693359375f) - n * -2.12194440e-4f;
  Vec p = splat(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const Ints scale_bits = (exponent + 127) << 23;
  Vec scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  return p * scale;
}

/// The scalar form of exp_of, for the columns past the last whole vector.
TAVRINE_SIMD_INLINE float exp_of(float t) {
  Vec v = splat(t);
  return exp_of(v)[0];
}

template <class E>
TAVRINE_SIMD_INLINE void silu_rows_body(typename E::Storage *out, const typename E::Storage *x, int64_t d,
                                        int64_t begin, int64_t end) {
  const int64_t whole = d - d % kLanes;
  for (int64_t r = begin; r < end; ++r) {
    const typename E::Storage *gate = x + r * 2 * d, *up = gate + d;
    typename E::Storage *dst = out + r * d;
    // silu(g) = g / (1 + e^-g), as element_math.h's silu, with exp_of for expf.
    for (int64_t c = 0; c < whole; c += kLanes) {
      const Vec g = load<E>(gate + c);
      store<E>(dst + c, g / (1.0f + exp_of(-g)) * load<E>(up + c));
    }
    for (int64_t c = whole; c < d; ++c) {
      const float g = E::load(gate[c]);
      dst[c] = E::store(g / (1.0f + exp_of(-g)) * E::load(up[c]));
    }
  }
}
TAVRINE_SIMD_DISPATCH(silu_rows, silu_rows_body)

template <class E>
int32_t silu_and_mul(void *out, const void *x, int64_t rows, int64_t d) {
  using T = typename E::Storage;
  T *y = static_cast<T *>(out);
  const T *source = static_cast<const T *>(x);
  // A row moves 3 d elements; its exponential costs about as much again.
  split_rows(rows, 6 * d * static_cast<int64_t>(sizeof(T)),
             [&](int64_t begin, int64_t end) { silu_rows<E>(y, source, d, begin, end); });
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
