// Which vector instructions the host kernels may use: cpuid and xgetbv read
// directly (no compiler run-time CPU detection, which would run an
// initialiser when the library is loaded).
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cpu_runtime.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

std::atomic<int> g_isa{-1};

int detect() {
#if defined(__x86_64__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return TAVRINE_CPU_ISA_BASELINE;
  const bool osxsave = c & (1u << 27), avx = c & (1u << 28), fma = c & (1u << 12), f16c = c & (1u << 29),
             movbe = c & (1u << 22), popcnt = c & (1u << 23), sse42 = c & (1u << 20);
  if (!osxsave || !avx) return TAVRINE_CPU_ISA_BASELINE;
  unsigned xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0x6u) != 0x6u) return TAVRINE_CPU_ISA_BASELINE;  // XMM and YMM state saved
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return TAVRINE_CPU_ISA_BASELINE;
  const bool avx2 = b & (1u << 5), bmi1 = b & (1u << 3), bmi2 = b & (1u << 8);
  unsigned ea, eb, ec, ed;
  const bool lzcnt = __get_cpuid(0x80000001u, &ea, &eb, &ec, &ed) && (ec & (1u << 5));
  if (!(avx2 && fma && f16c && movbe && popcnt && sse42 && bmi1 && bmi2 && lzcnt)) {
    return TAVRINE_CPU_ISA_BASELINE;
  }
  const bool avx512 = (b & (1u << 16)) && (b & (1u << 17)) && (b & (1u << 28)) && (b & (1u << 30)) &&
                      (b & (1u << 31));  // F, DQ, CD, BW, VL
  if (!avx512 || (xcr0_low & 0xe0u) != 0xe0u) return TAVRINE_CPU_ISA_AVX2;  // opmask and ZMM state
  const bool bf16 = __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 5));  // AVX512_BF16
  return bf16 ? TAVRINE_CPU_ISA_AVX512_BF16 : TAVRINE_CPU_ISA_AVX512;
#else
  return TAVRINE_CPU_ISA_BASELINE;
#endif
}

}  // namespace

TAVRINE_CPU_EXPORT int32_t tavrine_cpu_isa(void) {
  int isa = g_isa.load(std::memory_order_relaxed);
  if (isa >= 0) return isa;
  isa = detect();
  if (const char *cap = std::getenv("TAVRINE_HOST_ISA")) {
    if (std::strcmp(cap, "baseline") == 0) isa = TAVRINE_CPU_ISA_BASELINE;
    if (std::strcmp(cap, "avx2") == 0 && isa > TAVRINE_CPU_ISA_AVX2) isa = TAVRINE_CPU_ISA_AVX2;
    if (std::strcmp(cap, "avx512") == 0 && isa > TAVRINE_CPU_ISA_AVX512) isa = TAVRINE_CPU_ISA_AVX512;
  }
  g_isa.store(isa, std::memory_order_relaxed);
  return isa;
}
