// What every host kernel library shares: the export macro, the result codes,
// the element types an integer argument can name, and size arithmetic that
// cannot overflow. Header only: each library is one translation unit that
// exports one function, and everything here stays internal to it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define TAVRINE_HOST_EXPORT extern "C" __declspec(dllexport)
#else
#define TAVRINE_HOST_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace tavrine_host {
namespace {

/// The kernels' results: 0 or the first refusal found. A refused call has
/// written nothing. The bridge shows the number as it is.
enum Status : int32_t {
  kOk = 0,
  kBadCode = 1,          // an element type code or mode argument the kernel does not know
  kBadSize = 2,          // a negative size, a zero size that must be positive, or a count that overflows
  kSizeMismatch = 3,     // sizes that contradict each other
  kNullOperand = 4,      // a null address for an operand the call reads or writes
  kBadScalar = 5,        // a scalar value out of its domain (epsilon, scale)
  kBadIndex = 6,         // an index read from an index tensor out of its domain
  kBadDeviceInfo = 7,    // a device index below 0 or a multiprocessor count below 1
};

// ---- element types ----------------------------------------------------------------

inline uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float float_of(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

/// Rounds the 24-bit significand `mantissa` (hidden bit included) shifted right
/// by `shift` bits to the nearest integer, ties to even.
inline uint32_t shift_round_even(uint32_t mantissa, int shift) {
  if (shift > 24) return 0;  // below half of the smallest step: rounds to 0
  const uint32_t kept = mantissa >> shift;
  const uint32_t rest = mantissa & ((1u << shift) - 1u);
  const uint32_t half = 1u << (shift - 1);
  return kept + ((rest > half || (rest == half && (kept & 1u))) ? 1u : 0u);
}

struct Float32 {
  using Storage = float;
  static constexpr const char *name = "float32";
  static float load(Storage v) { return v; }
  static Storage store(float v) { return v; }
};

/// bfloat16: the upper half of a float32; stores round to nearest even.
struct BFloat16 {
  using Storage = uint16_t;
  static constexpr const char *name = "bfloat16";
  static float load(Storage v) { return float_of(static_cast<uint32_t>(v) << 16); }
  static Storage store(float v) {
    const uint32_t u = bits_of(v);
    if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<Storage>((u >> 16) | 0x0040u);  // quiet NaN
    return static_cast<Storage>((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
  }
};

/// IEEE binary16; stores round to nearest even, overflow gives infinity.
struct Float16 {
  using Storage = uint16_t;
  static constexpr const char *name = "float16";
  static float load(Storage h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    const uint32_t mantissa = h & 0x3ffu;
    if (exponent == 0x1fu) return float_of(sign | 0x7f800000u | (mantissa << 13));
    if (exponent != 0) return float_of(sign | ((exponent + 112u) << 23) | (mantissa << 13));
    // zero or subnormal: mantissa * 2^-24, exact in float
    const float magnitude = static_cast<float>(mantissa) * 5.9604644775390625e-8f;
    return sign ? -magnitude : magnitude;
  }
  static Storage store(float v) {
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
/// stores round to nearest even and saturate to +-448; NaN stays NaN.
inline uint8_t float8_e4m3fn_of(float v) {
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

/// Element type codes of the kernels whose integer argument names the type.
enum ElementType : int32_t { kFloat32 = 0, kBFloat16 = 1, kFloat16 = 2 };

/// Calls fn.template operator()<E>() for the element type that `code` names;
/// kBadCode for any other code.
template <class Fn>
int32_t with_element_type(int32_t code, Fn &&fn) {
  switch (code) {
    case kFloat32: return fn.template operator()<Float32>();
    case kBFloat16: return fn.template operator()<BFloat16>();
    case kFloat16: return fn.template operator()<Float16>();
    default: return kBadCode;
  }
}

// ---- sizes ---------------------------------------------------------------------------

/// a * b into *out; false when the product does not fit in int64.
inline bool multiply(int64_t a, int64_t b, int64_t *out) { return !__builtin_mul_overflow(a, b, out); }

/// True when a count of elements of `bytes` bytes each fits the address space.
inline bool fits_memory(int64_t count, int64_t bytes) {
  int64_t total;
  return multiply(count, bytes, &total) && static_cast<uint64_t>(total) <= PTRDIFF_MAX;
}

template <class... Sizes>
bool any_negative(Sizes... sizes) {
  return ((sizes < 0) || ...);
}

}  // namespace
}  // namespace tavrine_host
