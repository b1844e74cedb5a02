/* A recording stand-in for one kernel library.
 *
 * Compiled once per library with -DKERNEL_<base>, which picks the one kernel
 * symbol this library exports. The kernel records each argument with its
 * declared type and returns the code set by rec_set_result(); the rec_* helpers
 * let a test read the record of the last call through ctypes.
 */
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* Each kernel's arguments before the trailing stream, as X(kind, position):
 * p void *, q int64_t, i int32_t, d double. */
#if defined(KERNEL_layernorm_cuda)
#define KERNEL_SYMBOL tavrine_layernorm_bias_cuda
#define KERNEL_ARGS(X) X(p, 0) X(p, 1) X(p, 2) X(p, 3) X(q, 4) X(q, 5) X(d, 6) X(i, 7)
#elif defined(KERNEL_tau_tail)
#define KERNEL_SYMBOL tavrine_tau_tail_apply_cuda
#define KERNEL_ARGS(X) X(p, 0) X(p, 1) X(p, 2) X(p, 3) X(q, 4) X(q, 5) X(q, 6) X(q, 7) X(i, 8)
#elif defined(KERNEL_moe_sum)
#define KERNEL_SYMBOL tavrine_moe_sum_bf16
#define KERNEL_ARGS(X) X(p, 0) X(p, 1) X(q, 2) X(q, 3) X(q, 4)
#elif defined(KERNEL_rotary_embedding)
#define KERNEL_SYMBOL tavrine_rotary_embedding
#define KERNEL_ARGS(X)                                                                 \
    X(p, 0) X(p, 1) X(p, 2) X(p, 3) X(i, 4) X(i, 5) X(i, 6) X(i, 7) X(q, 8) X(q, 9) \
    X(q, 10) X(q, 11) X(q, 12) X(q, 13) X(i, 14)
#elif defined(KERNEL_kv_cache_write)
#define KERNEL_SYMBOL tavrine_reshape_and_cache_flash
#define KERNEL_ARGS(X)                                                                 \
    X(p, 0) X(p, 1) X(p, 2) X(p, 3) X(p, 4) X(i, 5) X(i, 6) X(i, 7) X(i, 8) X(q, 9) \
    X(q, 10) X(q, 11) X(q, 12) X(q, 13) X(p, 14) X(p, 15) X(i, 16) X(i, 17) X(i, 18)
#elif defined(KERNEL_fused_mlp)
#define KERNEL_SYMBOL tavrine_fused_mlp_gelu_bias_residual_cuda
#define KERNEL_ARGS(X)                                                                 \
    X(p, 0) X(p, 1) X(p, 2) X(p, 3) X(p, 4) X(p, 5) X(p, 6) X(p, 7) X(i, 8) X(i, 9) \
    X(i, 10) X(i, 11) X(i, 12) X(i, 13)
#elif defined(KERNEL_fused_linear)
#define KERNEL_SYMBOL tavrine_linear
#define KERNEL_ARGS(X) X(p, 0) X(p, 1) X(p, 2) X(p, 3) X(i, 4) X(i, 5) X(i, 6) X(i, 7) X(i, 8)
#elif defined(KERNEL_fused_linear_residual)
#define KERNEL_SYMBOL tavrine_fused_linear_bias_residual_cuda
#define KERNEL_ARGS(X) \
    X(p, 0) X(p, 1) X(p, 2) X(p, 3) X(p, 4) X(i, 5) X(i, 6) X(i, 7) X(i, 8) X(i, 9)
#else
#error "define KERNEL_<base> to pick the kernel"
#endif

enum { MAX_ARGS = 24 };

static struct {
    int calls;
    int count;
    int result;
    char kind[MAX_ARGS];
    uint64_t bits[MAX_ARGS];
} rec;

static void put(char kind, uint64_t bits)
{
    if (rec.count < MAX_ARGS) {
        rec.kind[rec.count] = kind;
        rec.bits[rec.count] = bits;
        rec.count++;
    }
}

/* Integers are widened to 64-bit two's complement; a double keeps its IEEE bits.
 * (inline: a kernel without an argument of some kind leaves its recorder unused.) */
static inline void record_p(void *v) { put('p', (uint64_t)(uintptr_t)v); }
static inline void record_q(int64_t v) { put('q', (uint64_t)v); }
static inline void record_i(int32_t v) { put('i', (uint64_t)(int64_t)v); }
static inline void record_d(double v)
{
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    put('d', bits);
}

#define TYPE_p void *
#define TYPE_q int64_t
#define TYPE_i int32_t
#define TYPE_d double
#define PARAM(kind, n) TYPE_##kind a##n,
#define RECORD(kind, n) record_##kind(a##n);

EXPORT int32_t KERNEL_SYMBOL(KERNEL_ARGS(PARAM) void *stream)
{
    rec.calls++;
    rec.count = 0;
    KERNEL_ARGS(RECORD)
    record_p(stream);
    return rec.result;
}

EXPORT int rec_calls(void) { return rec.calls; }
EXPORT int rec_count(void) { return rec.count; }
EXPORT char rec_kind(int i) { return i >= 0 && i < rec.count ? rec.kind[i] : '\0'; }
EXPORT unsigned long long rec_bits(int i) { return i >= 0 && i < rec.count ? rec.bits[i] : 0; }
EXPORT void rec_set_result(int code) { rec.result = code; }
EXPORT void rec_reset(void) { memset(&rec, 0, sizeof rec); }
