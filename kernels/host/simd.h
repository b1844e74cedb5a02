// The host kernels' vector code: one body per kernel, written over a GNU
// vector type of 8 floats, compiled three times on x86-64 (AVX-512,
// AVX2 with FMA, and the SSE2 baseline) with the best one the CPU runs
// chosen on each call (tavrine_cpu_isa(), asked of the runtime, which reads
// cpuid once); elsewhere (arm64 NEON, for one) compiled once for the target.
// The choice is a plain switch, not the compiler's function multiversioning,
// whose CPU detection would add an initialiser to every library.
//
// Write the loop over a share of rows as a TAVRINE_SIMD_INLINE function
// template whose first template parameter is the element type (any type
// where it has none), then TAVRINE_SIMD_DISPATCH(name, body) defines
// name<E>(args...) calling body<E>(args...) in the variant chosen; every
// helper the body calls is TAVRINE_SIMD_INLINE too, so that each variant gets
// them compiled for its own instruction set. The AVX2 and AVX-512 variants
// see bfloat16 and float16 as BFloat16Avx2 and Float16F16c (below), whose
// vector loads and stores are instructions GCC does not choose for the
// generic code: a body names the half types nowhere but through E.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "element_math.h"
#include "runtime/cpu_runtime.h"

#define TAVRINE_SIMD_INLINE inline __attribute__((always_inline))

// Those instructions are inline assembly, which GCC places in whichever
// variant inlines them; an intrinsic would need the target in every function
// between (clang, whose assembly operands cannot be 256-bit vectors outside an
// AVX function, keeps the generic conversions).
#if defined(__x86_64__) && !defined(__clang__)
#define TAVRINE_SIMD_AVX2_HALVES 1
#endif

namespace tavrine_simd {

/// The half types in a variant with AVX2 and F16C (x86-64-v3 and up): the
/// scalar conversions of BFloat16 and Float16, the vector ones below.
struct BFloat16Avx2 : tavrine_math::BFloat16 {};
struct Float16F16c : tavrine_math::Float16 {};

/// The element type a variant's body is instantiated for.
template <class E, bool kAvx2>
struct VariantElement {
  using type = E;
};
#if defined(TAVRINE_SIMD_AVX2_HALVES)
template <>
struct VariantElement<tavrine_math::BFloat16, true> {
  using type = BFloat16Avx2;
};
template <>
struct VariantElement<tavrine_math::Float16, true> {
  using type = Float16F16c;
};
#endif
template <class E, bool kAvx2>
using variant_element = typename VariantElement<E, kAvx2>::type;

}  // namespace tavrine_simd

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define TAVRINE_SIMD_DISPATCH(name, body)                                              \
  template <class E, class... A>                                                       \
  __attribute__((target("arch=x86-64-v4"), noinline)) void name##_avx512(A... a) {     \
    body<::tavrine_simd::variant_element<E, true>>(a...);                              \
  }                                                                                    \
  template <class E, class... A>                                                       \
  __attribute__((target("arch=x86-64-v3"), noinline)) void name##_avx2(A... a) {       \
    body<::tavrine_simd::variant_element<E, true>>(a...);                              \
  }                                                                                    \
  template <class E, class... A>                                                       \
  __attribute__((noinline)) void name##_baseline(A... a) {                             \
    body<E>(a...);                                                                     \
  }                                                                                    \
  template <class E, class... A>                                                       \
  void name(A... a) {                                                                  \
    switch (tavrine_cpu_isa()) {                                                       \
      case TAVRINE_CPU_ISA_AVX512_BF16:                                                \
      case TAVRINE_CPU_ISA_AVX512: name##_avx512<E>(a...); break;                      \
      case TAVRINE_CPU_ISA_AVX2: name##_avx2<E>(a...); break;                          \
      default: name##_baseline<E>(a...); break;                                        \
    }                                                                                  \
  }
#else
#define TAVRINE_SIMD_DISPATCH(name, body) \
  template <class E, class... A>          \
  void name(A... a) {                     \
    body<E>(a...);                        \
  }
#endif

namespace tavrine_simd {

// 8 float lanes, 256 bits: a register on AVX2 and on AVX-512 alike. Wider
// generic vectors do not fit AVX2's registers, and GCC then keeps such a value
// in memory between operations (a loop's sums stored and reloaded on every
// step), several times slower; on AVX-512, 256-bit operations also leave the
// core's clock alone. The packed products (packed_gemm.h) use 512-bit
// registers where they pay.
constexpr int kLanes = 8;
typedef float Vec __attribute__((vector_size(kLanes * sizeof(float))));
typedef float Floats4 __attribute__((vector_size(4 * sizeof(float))));
typedef double Doubles4 __attribute__((vector_size(4 * sizeof(double))));
typedef uint32_t Bits __attribute__((vector_size(kLanes * sizeof(uint32_t))));
typedef uint16_t Half __attribute__((vector_size(kLanes * sizeof(uint16_t))));
typedef uint16_t Words __attribute__((vector_size(2 * kLanes * sizeof(uint16_t))));

TAVRINE_SIMD_INLINE Vec splat(float v) { return Vec{} + v; }

#if defined(TAVRINE_SIMD_AVX2_HALVES)
/// 8 bfloat16 widened by one zero extension from memory and a shift (GCC 12
/// extends the vector type in two halves and joins them: three more steps).
TAVRINE_SIMD_INLINE Vec avx2_widen_bf16(const uint16_t *p) {
  Bits u;
  asm("vpmovzxwd %1, %0" : "=x"(u) : "m"(*reinterpret_cast<const Half *>(p)));
  return reinterpret_cast<Vec>(u << 16);
}

// The F16C conversions (Float16F16c). Every half is a float: the widening is
// exact, subnormals and NaN payloads included, but that a signalling NaN comes
// out quiet (as from any arithmetic on it, which is all the kernels do with a
// loaded value). The rounding is to nearest even (the immediate 0, not
// MXCSR's mode), overflow to infinity and a NaN keeps its top payload bits
// with the quiet bit set, as Float16::store has it.
TAVRINE_SIMD_INLINE Vec f16c_widen(const uint16_t *p) {
  Vec v;
  asm("vcvtph2ps %1, %0" : "=x"(v) : "m"(*reinterpret_cast<const Half *>(p)));
  return v;
}
TAVRINE_SIMD_INLINE void f16c_round(uint16_t *p, Vec v) {
  asm("vcvtps2ph $0, %1, %0" : "=m"(*reinterpret_cast<Half *>(p)) : "x"(v));
}
#endif

/// kLanes elements from p, widened to float as E::load does.
template <class E>
TAVRINE_SIMD_INLINE Vec load(const typename E::Storage *p) {
  Vec v;
  if constexpr (std::is_same_v<E, tavrine_math::Float32>) {
    std::memcpy(&v, p, sizeof v);
#if defined(TAVRINE_SIMD_AVX2_HALVES)
  } else if constexpr (std::is_same_v<E, BFloat16Avx2>) {
    v = avx2_widen_bf16(p);
#endif
  } else if constexpr (std::is_same_v<E, tavrine_math::BFloat16>) {
    Half h;
    std::memcpy(&h, p, sizeof h);
    const Bits u = __builtin_convertvector(h, Bits) << 16;
    std::memcpy(&v, &u, sizeof v);
#if defined(TAVRINE_SIMD_AVX2_HALVES)
  } else if constexpr (std::is_same_v<E, Float16F16c>) {
    v = f16c_widen(p);
#endif
  } else if constexpr (std::is_same_v<E, tavrine_math::Float16>) {
    // Float16::load on every lane, without a branch: a normal half's exponent
    // rebiased by 112, infinity and NaN's by 224 (to all ones, the payload
    // kept), and zeros and subnormals as their mantissa times 2^-24, computed
    // from an integer so that a flush of float subnormals cannot touch them.
    Half h;
    std::memcpy(&h, p, sizeof h);
    const Bits u = __builtin_convertvector(h, Bits);
    const Bits magnitude = u & 0x7fffu, sign = (u & 0x8000u) << 16;
    const Bits special = reinterpret_cast<Bits>(magnitude >= 0x7c00u);
    const Bits small = reinterpret_cast<Bits>(magnitude < 0x0400u);
    const Bits rebiased = (magnitude << 13) + ((special & (224u << 23)) | (~special & (112u << 23)));
    const Vec scaled = __builtin_convertvector(magnitude, Vec) * 5.9604644775390625e-8f;
    Bits tiny;
    std::memcpy(&tiny, &scaled, sizeof tiny);
    const Bits bits = sign | (small & tiny) | (~small & rebiased);
    std::memcpy(&v, &bits, sizeof v);
  } else {
    for (int i = 0; i < kLanes; ++i) v[i] = E::load(p[i]);
  }
  return v;
}

/// Stores kLanes floats to p, rounded as E::store does.
template <class E>
TAVRINE_SIMD_INLINE void store(typename E::Storage *p, Vec v) {
  if constexpr (std::is_same_v<E, tavrine_math::Float32>) {
    std::memcpy(p, &v, sizeof v);
  } else if constexpr (std::is_base_of_v<tavrine_math::BFloat16, E>) {
    Bits u;
    std::memcpy(&u, &v, sizeof u);
    const Bits nan = (u & 0x7fffffffu) > 0x7f800000u;  // all ones where v is NaN
    const Bits rounded = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;
    const Bits quiet = (u >> 16) | 0x0040u;
    // The low half of each 32-bit lane (every other 16-bit word on these
    // little-endian targets): one narrowing store on AVX-512 (vpmovdw), where
    // a conversion of the vector type compiles to a two-table permute.
    const Bits both = (nan & quiet) | (~nan & rounded);
    Words words;
    std::memcpy(&words, &both, sizeof words);
    static_assert(kLanes == 8, "the shuffle below takes every other word of 8 lanes");
    const Half h = __builtin_shufflevector(words, words, 0, 2, 4, 6, 8, 10, 12, 14);
    std::memcpy(p, &h, sizeof h);
#if defined(TAVRINE_SIMD_AVX2_HALVES)
  } else if constexpr (std::is_same_v<E, Float16F16c>) {
    f16c_round(p, v);
#endif
  } else {
    for (int i = 0; i < kLanes; ++i) p[i] = E::store(v[i]);
  }
}

/// kLanes doubles as two halves of 4, so that each half is a register of the
/// target (two on SSE2) rather than a value the compiler keeps in memory.
struct Wide {
  Doubles4 low, high;
};
TAVRINE_SIMD_INLINE Wide operator+(Wide a, Wide b) { return {a.low + b.low, a.high + b.high}; }
TAVRINE_SIMD_INLINE Wide operator-(Wide a, Wide b) { return {a.low - b.low, a.high - b.high}; }
TAVRINE_SIMD_INLINE Wide operator*(Wide a, Wide b) { return {a.low * b.low, a.high * b.high}; }
TAVRINE_SIMD_INLINE Wide &operator+=(Wide &a, Wide b) { return a = a + b; }
TAVRINE_SIMD_INLINE Wide wide_splat(double v) { return {Doubles4{} + v, Doubles4{} + v}; }

TAVRINE_SIMD_INLINE Wide widen(Vec v) {
  const Floats4 low = __builtin_shufflevector(v, v, 0, 1, 2, 3);
  const Floats4 high = __builtin_shufflevector(v, v, 4, 5, 6, 7);
  return {__builtin_convertvector(low, Doubles4), __builtin_convertvector(high, Doubles4)};
}

TAVRINE_SIMD_INLINE double sum_lanes(Wide w) {
  const Doubles4 both = w.low + w.high;
  double s = 0.0;
  for (int i = 0; i < 4; ++i) s += both[i];
  return s;
}

// ---- GELU over lanes ------------------------------------------------------------------

typedef int32_t Ints __attribute__((vector_size(kLanes * sizeof(int32_t))));

TAVRINE_SIMD_INLINE Vec select(Ints mask, Vec yes, Vec no) {
  Ints a, b;
  std::memcpy(&a, &yes, sizeof a);
  std::memcpy(&b, &no, sizeof b);
  const Ints r = (a & mask) | (b & ~mask);
  Vec v;
  std::memcpy(&v, &r, sizeof v);
  return v;
}

/// e^x within about 2 ulp for |x| <= 88 (clamped there): e^x = 2^n e^r with
/// n the nearest integer to x / ln 2 and a degree-6 polynomial for e^r.
TAVRINE_SIMD_INLINE Vec exp_lanes(Vec x) {
  const Vec limit = splat(88.0f);
  x = select(x > limit, limit, select(x < -limit, -limit, x));
  const Vec shifter = splat(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer
  const Vec n = (x * 1.44269504088896341f + shifter) - shifter;
  const Vec r = (x - n * 0.693359375f) + n * 2.12194440e-4f;  // ln 2 in two parts
  Vec p = splat(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * (r * r) + r + 1.0f;
  Ints bits;
  std::memcpy(&bits, &p, sizeof bits);
  bits += __builtin_convertvector(n, Ints) << 23;
  std::memcpy(&p, &bits, sizeof p);
  return p;
}

/// erf(x) within 1.5e-7 absolute (Abramowitz and Stegun 7.1.26).
TAVRINE_SIMD_INLINE Vec erf_lanes(Vec x) {
  const Ints negative = x < 0.0f;
  const Vec a = select(negative, -x, x);
  const Vec t = 1.0f / (a * 0.3275911f + 1.0f);
  Vec p = splat(1.061405429f);
  p = p * t - 1.453152027f;
  p = p * t + 1.421413741f;
  p = p * t - 0.284496736f;
  p = p * t + 0.254829592f;
  const Vec y = 1.0f - p * t * exp_lanes(-a * a);
  return select(negative, -y, y);
}

/// gelu over lanes, in the form `form` names (element_math.h's gelu, with the
/// erf and tanh above rather than the C library's).
TAVRINE_SIMD_INLINE Vec gelu_lanes(Vec v, int32_t form) {
  if (form == tavrine_math::kGeluTanh) {
    const Vec u = (v + v * v * v * 0.044715f) * 0.7978845608028654f;
    const Vec tanh = 1.0f - 2.0f / (exp_lanes(u + u) + 1.0f);
    return v * 0.5f * (tanh + 1.0f);
  }
  return v * 0.5f * (erf_lanes(v * 0.7071067811865476f) + 1.0f);
}

}  // namespace tavrine_simd
