/* A recording stand-in for one kernel library.
 *
 * Compiled once per library with -DKERNEL_BASE=<base> -DKERNEL_SYMBOL=<symbol>,
 * which pick the row of the kernel table (kernels/common/kernel_table.h) whose
 * export this library is. The kernel records each argument with its declared
 * type and returns the code set by rec_set_result(); the rec_* helpers let a
 * test read the record of the last call through ctypes.
 */
#include <stdint.h>
#include <string.h>

#include "kernel_table.h"

#define EXPORT __attribute__((visibility("default")))

#if !defined(KERNEL_SYMBOL) || !defined(KERNEL_BASE)
#error "define KERNEL_SYMBOL and KERNEL_BASE to pick the kernel"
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
 * (inline: a kernel without an argument of some kind leaves its recorder unused.)
 * The letters are the kinds' in the tests: p void *, q int64_t, i int32_t, d double. */
static inline void record_ptr(void *v) { put('p', (uint64_t)(uintptr_t)v); }
static inline void record_i64(int64_t v) { put('q', (uint64_t)v); }
static inline void record_i32(int32_t v) { put('i', (uint64_t)(int64_t)v); }
static inline void record_f64(double v)
{
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    put('d', bits);
}

#define RECORD(kind, name) record_##kind(name);

EXPORT int32_t KERNEL_SYMBOL(TAVRINE_PARAM_LIST(KERNEL_BASE))
{
    rec.calls++;
    rec.count = 0;
    TAVRINE_PARAMS(KERNEL_BASE, RECORD)
    record_ptr(stream);
    return rec.result;
}
TAVRINE_CHECK_KERNEL_EXPORT(KERNEL_SYMBOL);

EXPORT int rec_calls(void) { return rec.calls; }
EXPORT int rec_count(void) { return rec.count; }
EXPORT char rec_kind(int i) { return i >= 0 && i < rec.count ? rec.kind[i] : '\0'; }
EXPORT unsigned long long rec_bits(int i) { return i >= 0 && i < rec.count ? rec.bits[i] : 0; }
EXPORT void rec_set_result(int code) { rec.result = code; }
EXPORT void rec_reset(void) { memset(&rec, 0, sizeof rec); }
