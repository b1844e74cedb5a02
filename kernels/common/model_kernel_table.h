/* The kernel entries of tavrine_kernels.ops._model_kernels: the layers of
 * current language models (rotary embedding in every element type, RMS norm
 * with its fused residual add, the SiLU gate of a gated MLP). A table of its
 * own beside kernel_table.h, whose eight rows are the bridge's and stay as
 * they are; the same row shape, read the same ways: the module's descriptors
 * and the kernel libraries (host and CUDA) expand it, CMake
 * (cmake/KernelTable.cmake) and Python (tools/kernel_table.py) read it as
 * text. Plain C99 preprocessor only.
 *
 * One row per entry, its fields as in kernel_table.h:
 *
 *   X(method, format, base, symbol, label, order, stream, min_dims)
 *
 * rms_norm views its positions 5 and 6 only when argument 4 (has_residual)
 * is not 0; linear_typed its position 4 only when argument 4 (has_bias) is
 * not 0.
 *
 * linear_typed, linear_residual_typed and mlp_typed are the bridge's linear,
 * fused_linear_bias_residual and fused_mlp_gelu_bias_residual with an element
 * type code (the MLP block's included) and a layout code per weight: 0 for a
 * weight stored (out, in), row-major, as torch's Linear keeps it; 1 for one
 * stored (in, out), the weight passed as the transposed view of such a tensor.
 */
#ifndef TAVRINE_MODEL_KERNEL_TABLE_H
#define TAVRINE_MODEL_KERNEL_TABLE_H

#include "kernel_table.h"

#define TAVRINE_MODEL_KERNEL_TABLE(X)                                                         \
  X(rotary_embedding_typed, "OOOiOiii", rotary_embedding_typed,                               \
    tavrine_rotary_embedding_typed, "rotary_embedding_typed", (0, 1, 2, 4), 1, (2, 3, 3, 0, 2)) \
  X(rms_norm, "OOOdiOOi", rms_norm, tavrine_rms_norm, "rms_norm", (0, 1, 2, 5, 6), 1,           \
    (2, 2, 1, 0, 0, 2, 2))                                                                     \
  X(silu_and_mul, "OOi", silu_and_mul, tavrine_silu_and_mul, "silu_and_mul", (0, 1), 1, (2, 2))  \
  X(linear_typed, "OOOiOii", linear_typed, tavrine_linear_typed, "linear_typed", (0, 1, 2, 4), 1, \
    (0, 2, 1))                                                                                 \
  X(linear_residual_typed, "OOOOOii", linear_residual_typed, tavrine_linear_residual_typed,    \
    "linear_residual_typed", (0, 1, 2, 3, 4), 1, (0, 2, 1))                                    \
  X(mlp_typed, "OOOOOOOOiiii", mlp_typed, tavrine_mlp_typed, "mlp_typed",                      \
    (0, 1, 2, 3, 4, 5, 6, 7), 2, (0, 0, 2, 1, 0, 1))

/* Each export's C parameters before its trailing `void *stream`, as in
 * kernel_table.h. Every export returns int32_t, 0 for success. */
#define TAVRINE_PARAMS_rotary_embedding_typed(P)                                              \
  P(ptr, positions) P(ptr, query) P(ptr, key) P(ptr, cos_sin_cache) P(i32, query_width)       \
  P(i32, key_width) P(i32, head_size) P(i32, rot_dim) P(i64, query_stride0)                   \
  P(i64, query_stride1) P(i64, key_stride0) P(i64, key_stride1) P(i64, num_tokens)            \
  P(i64, seq_len) P(i32, position_type) P(i32, element_type) P(i32, cache_type)               \
  P(i32, sm_count)
#define TAVRINE_PARAMS_rms_norm(P)                                                            \
  P(ptr, out) P(ptr, sum_out) P(ptr, x) P(ptr, residual) P(ptr, weight) P(i64, rows)          \
  P(i64, cols) P(f64, eps) P(i32, has_residual) P(i32, type_code)
#define TAVRINE_PARAMS_silu_and_mul(P) \
  P(ptr, out) P(ptr, x) P(i64, rows) P(i64, d) P(i64, x_cols) P(i32, type_code)
#define TAVRINE_PARAMS_linear_typed(P)                                                       \
  P(ptr, out) P(ptr, x) P(ptr, weight) P(ptr, bias) P(i32, m) P(i32, k) P(i32, n)            \
  P(i32, type_code) P(i32, weight_layout) P(i32, device)
#define TAVRINE_PARAMS_linear_residual_typed(P)                                              \
  P(ptr, out) P(ptr, x) P(ptr, weight) P(ptr, bias) P(ptr, residual) P(i32, m) P(i32, k)     \
  P(i32, n) P(i32, type_code) P(i32, weight_layout) P(i32, device)
#define TAVRINE_PARAMS_mlp_typed(P)                                                          \
  P(ptr, out) P(ptr, residual) P(ptr, x) P(ptr, w1) P(ptr, b1) P(ptr, w2) P(ptr, b2)         \
  P(ptr, workspace) P(i32, m) P(i32, k) P(i32, n) P(i32, o) P(i32, gelu_form)                \
  P(i32, type_code) P(i32, w1_layout) P(i32, w2_layout) P(i32, device)

#ifdef __cplusplus
extern "C" {
#endif
TAVRINE_MODEL_KERNEL_TABLE(TAVRINE_DECLARE_KERNEL_TYPE)
#ifdef __cplusplus
}
#endif

#endif /* TAVRINE_MODEL_KERNEL_TABLE_H */
