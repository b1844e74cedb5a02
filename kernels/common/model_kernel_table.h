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
 * is not 0.
 */
#ifndef TAVRINE_MODEL_KERNEL_TABLE_H
#define TAVRINE_MODEL_KERNEL_TABLE_H

#include "kernel_table.h"

#define TAVRINE_MODEL_KERNEL_TABLE(X)                                                         \
  X(rotary_embedding_typed, "OOOiOiii", rotary_embedding_typed,                               \
    tavrine_rotary_embedding_typed, "rotary_embedding_typed", (0, 1, 2, 4), 1, (2, 3, 3, 0, 2)) \
  X(rms_norm, "OOOdiOOi", rms_norm, tavrine_rms_norm, "rms_norm", (0, 1, 2, 5, 6), 1,           \
    (2, 2, 1, 0, 0, 2, 2))                                                                     \
  X(silu_and_mul, "OOi", silu_and_mul, tavrine_silu_and_mul, "silu_and_mul", (0, 1), 1, (2, 2))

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

#ifdef __cplusplus
extern "C" {
#endif
TAVRINE_MODEL_KERNEL_TABLE(TAVRINE_DECLARE_KERNEL_TYPE)
#ifdef __cplusplus
}
#endif

#endif /* TAVRINE_MODEL_KERNEL_TABLE_H */
