// Built and run by test_simd_conversions.py: the host kernels' vector
// conversions (kernels/host/simd.h) in every variant this CPU runs, each
// against the scalar conversion of element_math.h, bit for bit (but that the
// F16C widening quiets a signalling NaN): every bfloat16 and float16 widened, and floats rounded (every midpoint of two
// neighbouring halves and its two neighbours, and a sweep over all bit
// patterns), with MXCSR's flush-to-zero and denormals-are-zero flags off and
// on. Prints one line per variant and flags; exits 1 at the first mismatch.
#include <cstdio>
#include <cstring>
#include <vector>

#include "simd.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

using namespace tavrine_simd;
using tavrine_math::bits_of;
using tavrine_math::BFloat16;
using tavrine_math::Float16;

namespace {

int32_t g_isa = TAVRINE_CPU_ISA_BASELINE;

template <class E>
TAVRINE_SIMD_INLINE void widen_body(const uint16_t *in, float *out, int64_t n) {
  for (int64_t i = 0; i < n; i += kLanes) {
    const Vec v = load<E>(in + i);
    std::memcpy(out + i, &v, sizeof v);
  }
}
TAVRINE_SIMD_DISPATCH(widen, widen_body)

template <class E>
TAVRINE_SIMD_INLINE void round_body(const float *in, uint16_t *out, int64_t n) {
  for (int64_t i = 0; i < n; i += kLanes) {
    Vec v;
    std::memcpy(&v, in + i, sizeof v);
    store<E>(out + i, v);
  }
}
TAVRINE_SIMD_DISPATCH(round_to, round_body)

/// Floats to round: the halves' midpoints and their neighbours, then a sweep.
std::vector<float> floats_to_round() {
  std::vector<float> out;
  for (uint32_t h = 0; h < 0x7c00u; ++h) {  // finite positive halves
    const float mid = (Float16::load(static_cast<uint16_t>(h)) + Float16::load(static_cast<uint16_t>(h + 1))) / 2;
    for (const uint32_t u : {bits_of(mid) - 1, bits_of(mid), bits_of(mid) + 1}) {
      out.push_back(tavrine_math::float_of(u));
      out.push_back(tavrine_math::float_of(u | 0x80000000u));
    }
  }
  for (uint64_t u = 0; u < (uint64_t{1} << 32); u += 4093) out.push_back(tavrine_math::float_of(uint32_t(u)));
  while (out.size() % kLanes) out.push_back(0.0f);
  return out;
}

template <class E>
bool check(const char *name, const std::vector<float> &floats) {
  std::vector<uint16_t> halves(65536);
  for (uint32_t i = 0; i < 65536; ++i) halves[i] = static_cast<uint16_t>(i);
  std::vector<float> widened(65536);
  widen<E>(halves.data(), widened.data(), int64_t{65536});
  for (uint32_t i = 0; i < 65536; ++i) {
    const uint32_t want = bits_of(E::load(halves[i]));
    // The F16C widening quiets a signalling NaN, as any arithmetic on it
    // would; every other half widens to the scalar bits.
    const bool signalling = (want & 0x7fc00000u) == 0x7f800000u && (want & 0x003fffffu) != 0;
    if (bits_of(widened[i]) != want && !(signalling && bits_of(widened[i]) == (want | 0x00400000u))) {
      std::printf("%s widen 0x%04x: 0x%08x, scalar 0x%08x\n", name, i, bits_of(widened[i]),
                  bits_of(E::load(halves[i])));
      return false;
    }
  }
  std::vector<uint16_t> rounded(floats.size());
  round_to<E>(floats.data(), rounded.data(), static_cast<int64_t>(floats.size()));
  for (size_t i = 0; i < floats.size(); ++i) {
    if (rounded[i] != E::store(floats[i])) {
      std::printf("%s round 0x%08x: 0x%04x, scalar 0x%04x\n", name, bits_of(floats[i]), rounded[i],
                  E::store(floats[i]));
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int32_t tavrine_cpu_isa(void) { return g_isa; }

int main() {
  const std::vector<float> floats = floats_to_round();
  struct Variant {
    const char *name;
    int32_t isa;
    bool runs;
  };
#if defined(__x86_64__)
  // Features of x86-64-v3 and v4, the variants' targets, by names GCC's and
  // clang's __builtin_cpu_supports both know (every CPU with AVX2 and FMA has
  // F16C, which clang's does not name).
  const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                  __builtin_cpu_supports("bmi2");
  const bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                  __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                  __builtin_cpu_supports("avx512cd");
  const Variant variants[] = {{"baseline", TAVRINE_CPU_ISA_BASELINE, true},
                              {"avx2", TAVRINE_CPU_ISA_AVX2, v3},
                              {"avx512", TAVRINE_CPU_ISA_AVX512, v4}};
  const unsigned flags[] = {0u, _MM_FLUSH_ZERO_ON | 0x0040u};  // 0x0040: denormals are zero
  const unsigned mxcsr = _mm_getcsr();
#else
  const Variant variants[] = {{"generic", TAVRINE_CPU_ISA_BASELINE, true}};
  const unsigned flags[] = {0u};
#endif
  for (const Variant &v : variants) {
    if (!v.runs) continue;
    g_isa = v.isa;
    for (const unsigned f : flags) {
#if defined(__x86_64__)
      _mm_setcsr(mxcsr | f);
#endif
      if (!check<Float16>("float16", floats) || !check<BFloat16>("bfloat16", floats)) return 1;
#if defined(__x86_64__)
      _mm_setcsr(mxcsr);
#endif
      std::printf("%s%s: same bits\n", v.name, f ? " (flush to zero, denormals are zero)" : "");
    }
  }
  return 0;
}
