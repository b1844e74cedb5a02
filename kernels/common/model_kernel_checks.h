// The refusals of the kernels of model_kernel_table.h, decided on the host
// before any operand is touched, shared by their host and CUDA builds (the
// result codes and size arithmetic are kernel_checks.h's).
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "kernel_checks.h"

namespace tavrine_checks {

/// Index type codes of the rotary embedding's positions.
enum IndexType : int32_t { kInt64 = 0, kInt32 = 1 };

/// Calls fn.template operator()<I>() with I the index type `code` names;
/// kBadCode for any other code.
template <class Fn>
int32_t with_index_type(int32_t code, Fn &&fn) {
  switch (code) {
    case kInt64: return fn.template operator()<int64_t>();
    case kInt32: return fn.template operator()<int32_t>();
    default: return kBadCode;
  }
}

/// The rotary embedding in any element type: its three type codes, then the
/// float32 build's refusals (all but the positions' values).
inline int32_t rotary_typed_refusal(const void *positions, const void *query, const void *key,
                                    const void *cos_sin_cache, int32_t query_width,
                                    int32_t key_width, int32_t head_size, int32_t rot_dim,
                                    int64_t num_tokens, int64_t seq_len, int32_t position_type,
                                    int32_t element_type, int32_t cache_type, int32_t sm_count) {
  if ((position_type != kInt64 && position_type != kInt32) || element_size(element_type) == 0 ||
      element_size(cache_type) == 0) {
    return kBadCode;
  }
  return rotary_refusal(positions, query, key, cos_sin_cache, query_width, key_width, head_size,
                        rot_dim, num_tokens, seq_len, sm_count);
}

/// RMS norm, with the residual add when has_residual is 1.
inline int32_t rms_norm_refusal(const void *out, const void *sum_out, const void *x,
                                const void *residual, const void *weight, int64_t rows,
                                int64_t cols, double eps, int32_t has_residual,
                                int32_t type_code) {
  const int64_t bytes = element_size(type_code);
  if (bytes == 0 || (has_residual != 0 && has_residual != 1)) return kBadCode;
  int64_t count;
  if (any_negative(rows, cols) || !multiply(rows, cols, &count) || !fits_memory(count, bytes)) {
    return kBadSize;
  }
  if (count > 0 && (!out || !x || !weight || (has_residual && (!residual || !sum_out)))) {
    return kNullOperand;
  }
  if (!(eps >= 0.0) || !std::isfinite(eps)) return kBadScalar;
  return kOk;
}

/// silu(x[:, :d]) * x[:, d:] into out (rows x d): x has 2 d columns.
inline int32_t silu_and_mul_refusal(const void *out, const void *x, int64_t rows, int64_t d,
                                    int64_t x_cols, int32_t type_code) {
  const int64_t bytes = element_size(type_code);
  if (bytes == 0) return kBadCode;
  int64_t count, doubled;
  if (any_negative(rows, d, x_cols) || !multiply(rows, x_cols, &count) ||
      !fits_memory(count, bytes)) {
    return kBadSize;
  }
  if (!multiply(2, d, &doubled) || doubled != x_cols) return kSizeMismatch;
  if (count > 0 && (!out || !x)) return kNullOperand;
  return kOk;
}

/// eps as the float the kernels add: a positive eps below float's range
/// stays positive (the smallest float), so that a zero row gives 0, not 0/0.
inline float eps_as_float(double eps) {
  return eps > 0 && static_cast<float>(eps) == 0.0f ? FLT_TRUE_MIN : static_cast<float>(eps);
}

}  // namespace tavrine_checks
