// libsilu_and_mul: the gate of a gated (SwiGLU) MLP on the fused gate|up
// projection: for x of 2 d columns, the gate x[:, :d] and the up x[:, d:],
//   out[r, c] = silu(x[r, c]) * x[r, d + c]
// computed in float and rounded once.
#include "host_kernel.h"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"

namespace tavrine_host {
namespace {

/// e^t without a library call or a branch, so that the loop below is
/// vectorised: t = n ln 2 + r with n rounded to nearest (the 1.5 * 2^23
/// shift) and |r| <= ln 2 / 2 (ln 2 in two parts), e^r a degree-7 polynomial,
/// then 2^n put into the exponent bits. Within 2 units in the last place of
/// expf. t is held to [-87.3, 89]: below, e^t is 2^-126 or less, which
/// adding 1 loses; above, n is 128, whose exponent bits are infinity's.
inline float exp_of(float t) {
  t = t < -87.3f ? -87.3f : t > 89.0f ? 89.0f : t;
  constexpr float kShift = 12582912.0f;  // 1.5 * 2^23
  const float shifted = t * 1.44269504088896341f + kShift;
  const float n = shifted - kShift;
  const int32_t exponent = static_cast<int32_t>(bits_of(shifted) - bits_of(kShift));
  const float r = (t - n * 0.693359375f) - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  return p * float_of(static_cast<uint32_t>(exponent + 127) << 23);
}

template <class E>
int32_t silu_and_mul(void *out, const void *x, int64_t rows, int64_t d) {
  using T = typename E::Storage;
  for (int64_t r = 0; r < rows; ++r) {
    const T *gate = static_cast<const T *>(x) + r * 2 * d;
    const T *up = gate + d;
    T *dst = static_cast<T *>(out) + r * d;
    for (int64_t c = 0; c < d; ++c) {
      const float g = E::load(gate[c]);
      // silu(g) = g / (1 + e^-g), as element_math.h's silu, with exp_of for expf.
      dst[c] = E::store(g / (1.0f + exp_of(-g)) * E::load(up[c]));
    }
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
