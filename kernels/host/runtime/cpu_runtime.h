// libtavrine_cpu: what the host kernel libraries share at run time, one copy
// in the process however many of them are loaded (each links this library,
// found beside it):
//   - one pool of worker threads for the element-wise kernels, sized to the
//     threads torch's intra-op work uses when torch is loaded, else to
//     OMP_NUM_THREADS, else to the CPUs this process may run on;
//   - the BLAS the linear-layer libraries compute with, bound at run time by
//     name (see blas_binding.cpp for where it is looked for), with its own
//     threads held at one: the linear layers split a product over the pool,
//     one single-threaded BLAS call per share, so that the pool's threads are
//     the only ones that compute and none of the BLAS's spins beside them.
// The pool starts on the first call that splits work and grows only when the
// thread count grows; a call allocates nothing. The library runs no
// initialiser when it is loaded.
#pragma once

#include <stdint.h>

#include "openblas_api.h"

#if defined(_WIN32)
#define TAVRINE_CPU_EXPORT extern "C" __declspec(dllexport)
#else
#define TAVRINE_CPU_EXPORT extern "C" __attribute__((visibility("default")))
#endif

/// One share of a split loop: the items [begin, end).
typedef void tavrine_cpu_task(void *context, int64_t begin, int64_t end);

/// Calls task(context, begin, end) over [0, count) in shares of at least
/// `grain` items (the last may be smaller), spread over the pool's threads
/// and the calling one, and returns when every share is done. A loop of
/// fewer than two grains, or a call made from inside a task, runs on the
/// calling thread alone. Calls from several threads at once are run one
/// after the other. The child of a fork starts a pool of its own when it needs one.
/// On torch's OpenMP team each thread runs a fixed run of shares by its thread
/// number, as torch's own loops do; on the pool's own threads the shares are
/// taken in turn.
TAVRINE_CPU_EXPORT void tavrine_cpu_parallel_for(int64_t count, int64_t grain, tavrine_cpu_task *task,
                                                 void *context);
/// The same, but on torch's OpenMP team too every thread takes the next share
/// left rather than a fixed run of them (which keeps the rows a thread wrote
/// in one call with it in the next): for shares whose times vary, the calls
/// of a BLAS, say.
TAVRINE_CPU_EXPORT void tavrine_cpu_parallel_for_in_turn(int64_t count, int64_t grain, tavrine_cpu_task *task,
                                                         void *context);

/// The number of threads a split loop would use now, the calling one included.
TAVRINE_CPU_EXPORT int32_t tavrine_cpu_threads(void);

/// The bound BLAS (its thread count set to one), or null when no BLAS library
/// could be opened or the one found lacks a function (looked for again on the
/// next call).
TAVRINE_CPU_EXPORT const tavrine_blas::Api *tavrine_cpu_blas(void);

/// The path of the BLAS library that serves, and its build's description, or
/// null when none is found; for `python -m tavrine_kernels info`.
TAVRINE_CPU_EXPORT const char *tavrine_cpu_blas_path(void);
TAVRINE_CPU_EXPORT const char *tavrine_cpu_blas_config(void);

/// The widest vector instructions the host kernels use on this CPU, read with
/// cpuid once (with the operating system's support for their registers):
/// AVX-512 (F, BW, CD, DQ, VL) with or without its bfloat16 dot products,
/// AVX2 with FMA (and the rest of x86-64-v3), or the baseline.
/// TAVRINE_HOST_ISA=baseline, avx2 or avx512 in the environment caps it (to
/// compare or test the narrower code on a wider CPU).
#define TAVRINE_CPU_ISA_BASELINE 0
#define TAVRINE_CPU_ISA_AVX2 3
#define TAVRINE_CPU_ISA_AVX512 4
#define TAVRINE_CPU_ISA_AVX512_BF16 5
TAVRINE_CPU_EXPORT int32_t tavrine_cpu_isa(void);

/// Float scratch the half-precision linear layers convert their blocks into:
/// kScratchFloats floats in this library's static storage, so that nothing is
/// allocated. Taken by one call at a time: tavrine_cpu_scratch_take waits
/// while another thread holds it; tavrine_cpu_scratch_give hands it back.
#define TAVRINE_CPU_SCRATCH_FLOATS (5 * 512 * 512)
TAVRINE_CPU_EXPORT float *tavrine_cpu_scratch_take(void);
TAVRINE_CPU_EXPORT void tavrine_cpu_scratch_give(void);
