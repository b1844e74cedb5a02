/* The eight kernel entries of tavrine_kernels._pybridge: the one place their
 * facts are written. The bridge's descriptors, the kernel libraries (host and
 * CUDA), the recording and no-op doubles, the benchmark's floor and TVM-FFI
 * peer expand it; CMake (cmake/KernelTable.cmake) and Python (the parser in
 * tools/kernel_table.py, used by the tests and the benchmark) read it as text.
 * Plain C99 preprocessor only, so that C, C++ and CUDA sources include it.
 *
 * One row per entry, one X(...) each, its fields in this order:
 *
 *   X(method, format, base, symbol, label, order, stream, min_dims)
 *
 *   method    the module function's name
 *   format    its argument format: "O" an object (a tensor), "i" int, "d" float
 *   base      the kernel library's base name: lib<base>.so, or <base>.dll
 *   symbol    the library's one export
 *   label     the name the failure shows: "Kernel '<label>' failed: <code>"
 *   order     the argument positions (0-based) viewed, in acquisition order
 *   stream    the argument position whose device names the stream
 *   min_dims  the dimensions the kernel call reads, per argument position
 *             (positions left out read none)
 *
 * linear views its position 4 only when argument 4 (has_bias) is not 0.
 */
#ifndef TAVRINE_KERNEL_TABLE_H
#define TAVRINE_KERNEL_TABLE_H

#include <stdint.h>

#define TAVRINE_KERNEL_TABLE(X)                                                                  \
  X(layernorm_bias_cuda, "OOOOdi", layernorm_cuda, tavrine_layernorm_bias_cuda,                 \
    "layernorm_bias_cuda", (0, 1, 2, 3), 1, (0, 2))                                              \
  X(tau_tail_apply_cuda, "OOOOi", tau_tail, tavrine_tau_tail_apply_cuda, "tau_tail_apply_cuda", \
    (0, 1, 2, 3), 0, (3, 1))                                                                     \
  X(moe_sum_bf16, "OO", moe_sum, tavrine_moe_sum_bf16, "moe_sum_bf16", (1, 0), 0, (3))           \
  X(rotary_embedding, "OOOiO", rotary_embedding, tavrine_rotary_embedding, "rotary_embedding",  \
    (0, 1, 2, 4), 1, (2, 3, 3, 0, 2))                                                            \
  X(reshape_and_cache_flash, "OOOOOOOii", kv_cache_write, tavrine_reshape_and_cache_flash,      \
    "reshape_and_cache_flash", (0, 1, 2, 3, 4, 5, 6), 0, (3, 1, 3, 0, 1))                        \
  X(fused_mlp_gelu_bias_residual, "OOOOOOOOi", fused_mlp,                                        \
    tavrine_fused_mlp_gelu_bias_residual_cuda, "fused_mlp", (0, 1, 2, 3, 4, 5, 6, 7), 2,         \
    (0, 0, 2, 1, 0, 1))                                                                          \
  X(fused_linear_bias_residual, "OOOOOi", fused_linear_residual,                                 \
    tavrine_fused_linear_bias_residual_cuda, "fused_linear_residual", (0, 1, 2, 3, 4), 1,        \
    (0, 2, 1))                                                                                   \
  X(linear, "OOOiOi", fused_linear, tavrine_linear, "linear", (0, 1, 2, 4), 1, (0, 2, 1))

/* Each export's C parameters before its trailing `void *stream`, as
 * P(kind, name): kind ptr is void *, i64 int64_t, i32 int32_t, f64 double.
 * Every export returns int32_t, 0 for success. */
#define TAVRINE_PARAMS_layernorm_cuda(P)                                                 \
  P(ptr, out) P(ptr, x) P(ptr, weight) P(ptr, bias) P(i64, rows) P(i64, cols) P(f64, eps) \
  P(i32, type_code)
#define TAVRINE_PARAMS_tau_tail(P)                                                        \
  P(ptr, qkv) P(ptr, tau) P(ptr, out) P(ptr, norms) P(i64, rows) P(i64, d) P(i64, heads) \
  P(i64, head_size) P(i32, type_code)
#define TAVRINE_PARAMS_moe_sum(P) \
  P(ptr, out) P(ptr, in) P(i64, tokens) P(i64, topk) P(i64, hidden)
#define TAVRINE_PARAMS_rotary_embedding(P)                                                    \
  P(ptr, positions) P(ptr, query) P(ptr, key) P(ptr, cos_sin_cache) P(i32, query_width)       \
  P(i32, key_width) P(i32, head_size) P(i32, rot_dim) P(i64, query_stride0)                   \
  P(i64, query_stride1) P(i64, key_stride0) P(i64, key_stride1) P(i64, num_tokens)            \
  P(i64, seq_len) P(i32, sm_count)
#define TAVRINE_PARAMS_kv_cache_write(P)                                                      \
  P(ptr, key) P(ptr, value) P(ptr, key_cache) P(ptr, value_cache) P(ptr, slot_mapping)        \
  P(i32, tokens) P(i32, heads) P(i32, head_size) P(i32, block_size) P(i64, key_stride)        \
  P(i64, value_stride) P(i64, block_stride) P(i64, page_stride) P(i64, head_stride)           \
  P(ptr, k_scale) P(ptr, v_scale) P(i32, cache_type) P(i32, element_type) P(i32, sm_count)
#define TAVRINE_PARAMS_fused_mlp(P)                                                          \
  P(ptr, out) P(ptr, residual) P(ptr, x) P(ptr, w1) P(ptr, b1) P(ptr, w2) P(ptr, b2)         \
  P(ptr, workspace) P(i32, m) P(i32, k) P(i32, n) P(i32, o) P(i32, gelu_form) P(i32, device)
#define TAVRINE_PARAMS_fused_linear_residual(P)                                            \
  P(ptr, out) P(ptr, x) P(ptr, weight) P(ptr, bias) P(ptr, residual) P(i32, m) P(i32, k) \
  P(i32, n) P(i32, type_code) P(i32, device)
#define TAVRINE_PARAMS_fused_linear(P)                                                      \
  P(ptr, out) P(ptr, x) P(ptr, weight) P(ptr, bias) P(i32, m) P(i32, k) P(i32, n)          \
  P(i32, type_code) P(i32, device)

/* ---- helpers for expanding the table ------------------------------------------------ */

/* The C type of a parameter kind. */
#define TAVRINE_KIND_ptr void *
#define TAVRINE_KIND_i64 int64_t
#define TAVRINE_KIND_i32 int32_t
#define TAVRINE_KIND_f64 double

/* The parameters of a base's export, before the stream: TAVRINE_PARAMS(base, P)
 * (base may itself be a macro naming the base). */
#define TAVRINE_PARAMS(base, P) TAVRINE_PARAMS_OF(base, P)
#define TAVRINE_PARAMS_OF(base, P) TAVRINE_PARAMS_##base(P)
/* As a declaration's parameter list: "void *out, void *x, ..., void *stream". */
#define TAVRINE_PARAM_DECLARATION(kind, name) TAVRINE_KIND_##kind name,
#define TAVRINE_PARAM_LIST(base) TAVRINE_PARAMS(base, TAVRINE_PARAM_DECLARATION) void *stream
/* Strips the parentheses of a row's list field: TAVRINE_LIST (0, 1) is 0, 1. */
#define TAVRINE_LIST(...) __VA_ARGS__

/* ---- the call table: one function type per export ---------------------------------- */

/* <symbol>_fn is the function type of the export <symbol>, for instance
 * tavrine_moe_sum_bf16_fn. */
#define TAVRINE_DECLARE_KERNEL_TYPE(method, format, base, symbol, label, order, stream, min_dims) \
  typedef int32_t symbol##_fn(TAVRINE_PARAM_LIST(base));
#ifdef __cplusplus
extern "C" {
#endif
TAVRINE_KERNEL_TABLE(TAVRINE_DECLARE_KERNEL_TYPE)
#ifdef __cplusplus
}
#endif

/* Placed after a kernel library defines its export, fails the build when the
 * definition's type is not the table's: TAVRINE_CHECK_KERNEL_EXPORT(symbol);
 * In C and C++ alike it redeclares the export with the table's type, which the
 * compiler refuses when the two differ (C++ does not overload a function of C
 * linkage). */
#ifdef __cplusplus
#define TAVRINE_CHECK_KERNEL_EXPORT_(symbol) extern "C" symbol##_fn symbol
#else
#define TAVRINE_CHECK_KERNEL_EXPORT_(symbol) extern symbol##_fn symbol
#endif
#define TAVRINE_CHECK_KERNEL_EXPORT(symbol) TAVRINE_CHECK_KERNEL_EXPORT_(symbol)

#endif /* TAVRINE_KERNEL_TABLE_H */
