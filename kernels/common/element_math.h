// Element conversions and the per-element formulas that the host and the CUDA
// kernel libraries share: compiled by the host compiler as inline functions
// and by nvcc as __host__ __device__ ones, so that the host kernels' numerical
// tests run the very functions the device code calls.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__CUDACC__)
#define TAVRINE_HD __host__ __device__ __forceinline__
#else
#define TAVRINE_HD inline
#endif

namespace tavrine_math {

// ---- bits ------------------------------------------------------------------------------

TAVRINE_HD uint32_t bits_of(float f) {
#if defined(__CUDA_ARCH__)
  return __float_as_uint(f);
#else
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
#endif
}

TAVRINE_HD float float_of(uint32_t u) {
#if defined(__CUDA_ARCH__)
  return __uint_as_float(u);
#else
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
#endif
}

/// Rounds the 24-bit significand `mantissa` (hidden bit included) shifted right
/// by `shift` bits (at least 1) to the nearest integer, ties to even.
TAVRINE_HD uint32_t shift_round_even(uint32_t mantissa, int shift) {
  if (shift > 24) return 0;  // below half of the smallest step: rounds to 0
  const uint32_t kept = mantissa >> shift;
  const uint32_t rest = mantissa & ((1u << shift) - 1u);
  const uint32_t half = 1u << (shift - 1);
  return kept + ((rest > half || (rest == half && (kept & 1u))) ? 1u : 0u);
}

// ---- element types: loads widen to float, stores round to nearest even ---------------

struct Float32 {
  using Storage = float;
  static TAVRINE_HD float load(Storage v) { return v; }
  static TAVRINE_HD Storage store(float v) { return v; }
};

/// bfloat16: the upper half of a float32.
struct BFloat16 {
  using Storage = uint16_t;
  static TAVRINE_HD float load(Storage v) { return float_of(static_cast<uint32_t>(v) << 16); }
  static TAVRINE_HD Storage store(float v) {
    const uint32_t u = bits_of(v);
    if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<Storage>((u >> 16) | 0x0040u);  // quiet NaN
    return static_cast<Storage>((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
  }
};

/// IEEE binary16; overflow stores infinity.
struct Float16 {
  using Storage = uint16_t;
  static TAVRINE_HD float load(Storage h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    const uint32_t mantissa = h & 0x3ffu;
    if (exponent == 0x1fu) return float_of(sign | 0x7f800000u | (mantissa << 13));
    if (exponent != 0) return float_of(sign | ((exponent + 112u) << 23) | (mantissa << 13));
    // zero or subnormal: mantissa * 2^-24, exact in float
    const float magnitude = static_cast<float>(mantissa) * 5.9604644775390625e-8f;
    return sign ? -magnitude : magnitude;
  }
  static TAVRINE_HD Storage store(float v) {
    const uint32_t u = bits_of(v);
    const uint32_t sign = (u >> 16) & 0x8000u;
    const uint32_t magnitude = u & 0x7fffffffu;
    if (magnitude > 0x7f800000u) return static_cast<Storage>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
    if (magnitude >= 0x477ff000u) return static_cast<Storage>(sign | 0x7c00u);  // from 65520 up
    if (magnitude >= 0x38800000u) {  // a normal half, from 2^-14 up
      const uint32_t rounded = magnitude + 0x0fffu + ((magnitude >> 13) & 1u);
      return static_cast<Storage>(sign | ((rounded >> 13) - (112u << 10)));
    }
    // a subnormal half (or zero): steps of 2^-24
    const uint32_t exponent = magnitude >> 23;
    if (exponent == 0) return static_cast<Storage>(sign);  // float subnormals are far below 2^-25
    const uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
    return static_cast<Storage>(sign | shift_round_even(mantissa, static_cast<int>(126u - exponent)));
  }
};

/// float8 e4m3fn (4 exponent bits, bias 7, 3 mantissa bits, no infinities):
/// rounds to nearest even and saturates to +-448; NaN stays NaN.
TAVRINE_HD uint8_t float8_e4m3fn_of(float v) {
  const uint32_t u = bits_of(v);
  const uint8_t sign = static_cast<uint8_t>((u >> 24) & 0x80u);
  const uint32_t magnitude = u & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return static_cast<uint8_t>(sign | 0x7fu);
  if (magnitude >= 0x43e00000u) return static_cast<uint8_t>(sign | 0x7eu);  // 448 and above
  if (magnitude >= 0x3c800000u) {  // a normal e4m3, from 2^-6 up
    const uint32_t rounded = magnitude + 0x7ffffu + ((magnitude >> 20) & 1u);
    return static_cast<uint8_t>(sign | ((rounded >> 20) - (120u << 3)));
  }
  // subnormal e4m3 (or zero): steps of 2^-9; 8 steps is the smallest normal
  const uint32_t exponent = magnitude >> 23;
  if (exponent == 0) return sign;
  const uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
  return static_cast<uint8_t>(sign | shift_round_even(mantissa, static_cast<int>(141u - exponent)));
}

// ---- formulas --------------------------------------------------------------------------

enum GeluForm : int32_t { kGeluErf = 0, kGeluTanh = 1 };

/// gelu(v) = v/2 (1 + erf(v / sqrt 2)), or in its tanh form
/// v/2 (1 + tanh(sqrt(2/pi) (v + 0.044715 v^3))).
TAVRINE_HD float gelu(float v, int32_t form) {
  if (form == kGeluTanh) return 0.5f * v * (1.0f + ::tanhf(0.7978845608028654f * (v + 0.044715f * v * v * v)));
  return 0.5f * v * (1.0f + ::erff(v * 0.7071067811865476f));
}

struct Rotated {
  float first, second;
};

/// The NeoX rotary update of the pair (x[i], x[i + rot_dim/2]) by one angle.
TAVRINE_HD Rotated rotate(float x1, float x2, float cos, float sin) {
  return {x1 * cos - x2 * sin, x2 * cos + x1 * sin};
}

/// The factor of the tau tail for a q or k head: tau / max(||head||, 1e-12),
/// the floor of torch.nn.functional.normalize.
TAVRINE_HD float tau_tail_scale(float tau, float norm) {
  constexpr float kNormFloor = 1e-12f;
  return tau / (norm > kNormFloor ? norm : kNormFloor);
}

/// silu(v) = v * sigmoid(v) = v / (1 + e^-v): far below 0, e^-v is infinite
/// and the quotient -0, as torch gives.
TAVRINE_HD float silu(float v) { return v / (1.0f + ::expf(-v)); }

/// The factor of an RMS norm: 1 / sqrt(mean of the squares + eps).
TAVRINE_HD float rms_scale(float sum_of_squares, float inverse_count, float eps) {
  return 1.0f / ::sqrtf(sum_of_squares * inverse_count + eps);
}

}  // namespace tavrine_math
