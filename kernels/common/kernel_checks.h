// What the host and the CUDA builds of a kernel library decide on the host
// before they touch any operand: the result codes, the element type a code
// names, size arithmetic that cannot overflow, and the refusals of the kernels
// built both ways. The two builds call the same functions, so they refuse the
// same inputs with the same codes, in the same order.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "element_math.h"

namespace tavrine_checks {

/// The kernels' results: 0 or the first refusal found. A refused call has
/// written nothing and launched nothing. The bridge shows the number as it is.
enum Status : int32_t {
  kOk = 0,
  kBadCode = 1,        // an element type code or mode argument the kernel does not know
  kBadSize = 2,        // a negative size, a zero size that must be positive, or a count that overflows
  kSizeMismatch = 3,   // sizes that contradict each other
  kNullOperand = 4,    // a null address for an operand the call reads or writes
  kBadScalar = 5,      // a scalar value out of its domain (epsilon, scale)
  kBadIndex = 6,       // an index read from an index tensor out of its domain
  kBadDeviceInfo = 7,  // a device index below 0 or a multiprocessor count below 1
  // CUDA builds only, once every refusal above is ruled out:
  kNoCudaDevice = 8,   // the CUDA runtime found no usable driver, or not the stream's device
  kLaunchFailed = 9,   // the CUDA runtime did not queue the launch
  // The CUDA GEMM libraries (linear layers, MLP block) only:
  kNoCublasLt = 10,       // cuBLASLt could not be found or loaded: pip install nvidia-cublas
  kNoGemmAlgorithm = 11,  // cuBLASLt offers no algorithm for these sizes and alignments
  // The host GEMM libraries (linear layers, MLP block) only:
  kNoBlas = 12,  // no BLAS library could be found or loaded: pip install "tavrine_kernels[cpu]"
};

/// Element type codes of the kernels whose integer argument names the type.
enum ElementType : int32_t { kFloat32 = 0, kBFloat16 = 1, kFloat16 = 2 };

/// Calls fn.template operator()<E>() for the element type that `code` names;
/// kBadCode for any other code.
template <class Fn>
int32_t with_element_type(int32_t code, Fn &&fn) {
  switch (code) {
    case kFloat32: return fn.template operator()<tavrine_math::Float32>();
    case kBFloat16: return fn.template operator()<tavrine_math::BFloat16>();
    case kFloat16: return fn.template operator()<tavrine_math::Float16>();
    default: return kBadCode;
  }
}

/// The size in bytes of the element type `code` names; 0 for an unknown code.
inline int64_t element_size(int32_t code) {
  return code == kFloat32 ? 4 : (code == kBFloat16 || code == kFloat16) ? 2 : 0;
}

// ---- sizes ---------------------------------------------------------------------------

/// a * b into *out; false when the product does not fit in int64.
inline bool multiply(int64_t a, int64_t b, int64_t *out) { return !__builtin_mul_overflow(a, b, out); }

/// True when a count of elements of `bytes` bytes each fits the address space.
inline bool fits_memory(int64_t count, int64_t bytes) {
  int64_t total;
  return multiply(count, bytes, &total) && static_cast<uint64_t>(total) <= PTRDIFF_MAX;
}

template <class... Sizes>
bool any_negative(Sizes... sizes) {
  return ((sizes < 0) || ...);
}

// ---- refusals, in the order each kernel checks them --------------------------------------

inline int32_t layernorm_refusal(const void *out, const void *x, const void *weight, const void *bias,
                                 int64_t rows, int64_t cols, double eps, int32_t type_code) {
  const int64_t bytes = element_size(type_code);
  if (bytes == 0) return kBadCode;
  int64_t count;
  if (any_negative(rows, cols) || !multiply(rows, cols, &count) || !fits_memory(count, bytes)) {
    return kBadSize;
  }
  if (count > 0 && (!out || !x || !weight || !bias)) return kNullOperand;
  if (!(eps >= 0.0) || !std::isfinite(eps)) return kBadScalar;
  return kOk;
}

inline int32_t tau_tail_refusal(const void *qkv, const void *tau, const void *out, const void *norms,
                                int64_t rows, int64_t d, int64_t heads, int64_t head_size,
                                int32_t type_code) {
  const int64_t bytes = element_size(type_code);
  if (bytes == 0) return kBadCode;
  int64_t count, two_heads, three_heads, norm_count, packed;
  if (any_negative(rows, d, head_size) || heads < 1 || !multiply(rows, d, &count) ||
      !fits_memory(count, bytes) || !multiply(2, heads, &two_heads) ||
      !multiply(3, heads, &three_heads) || !multiply(rows, two_heads, &norm_count) ||
      !fits_memory(norm_count, bytes)) {
    return kBadSize;
  }
  if (!multiply(three_heads, head_size, &packed) || packed != d) return kSizeMismatch;
  if (rows > 0 && (!qkv || !tau || !out || !norms)) return kNullOperand;
  return kOk;
}

inline int32_t moe_sum_refusal(const void *out, const void *in, int64_t tokens, int64_t topk,
                               int64_t hidden) {
  int64_t out_count, in_count;
  if (any_negative(tokens, topk, hidden) || !multiply(tokens, hidden, &out_count) ||
      !multiply(out_count, topk, &in_count) || !fits_memory(in_count, 2) ||
      !fits_memory(out_count, 2)) {
    return kBadSize;
  }
  if (out_count > 0 && (!out || (in_count > 0 && !in))) return kNullOperand;
  return kOk;
}

/// All but the positions' values, which lie in the operand memory.
inline int32_t rotary_refusal(const void *positions, const void *query, const void *key,
                              const void *cos_sin_cache, int32_t query_width, int32_t key_width,
                              int32_t head_size, int32_t rot_dim, int64_t num_tokens, int64_t seq_len,
                              int32_t sm_count) {
  if (any_negative(query_width, key_width, rot_dim, num_tokens, seq_len) || head_size < 1 ||
      (num_tokens > 0 && seq_len < 1) || !fits_memory(num_tokens, sizeof(int64_t))) {
    return kBadSize;
  }
  if (query_width % head_size != 0 || key_width % head_size != 0 || rot_dim % 2 != 0 ||
      rot_dim > head_size || (num_tokens > 0 && num_tokens % seq_len != 0)) {
    return kSizeMismatch;
  }
  if (sm_count < 1) return kBadDeviceInfo;
  if (num_tokens > 0 && (!positions || (query_width > 0 && !query) || (key_width > 0 && !key) ||
                         (rot_dim > 0 && !cos_sin_cache))) {
    return kNullOperand;
  }
  return kOk;
}

enum CacheType : int32_t { kCacheAuto = 0, kCacheFloat8E4M3 = 1 };

/// All but the scales' values, which lie in the operand memory.
inline int32_t kv_cache_refusal(const void *key, const void *value, const void *key_cache,
                                const void *value_cache, const void *slot_mapping, int32_t tokens,
                                int32_t heads, int32_t head_size, int32_t block_size,
                                const void *k_scale, const void *v_scale, int32_t cache_type,
                                int32_t element_type, int32_t sm_count) {
  if (cache_type != kCacheAuto && cache_type != kCacheFloat8E4M3) return kBadCode;
  if (element_size(element_type) == 0) return kBadCode;
  if (any_negative(tokens, heads, head_size) || (tokens > 0 && block_size < 1)) return kBadSize;
  if (sm_count < 1) return kBadDeviceInfo;
  if (tokens == 0) return kOk;
  const bool rows = static_cast<int64_t>(heads) * head_size > 0;
  if (!slot_mapping || (rows && (!key || !value || !key_cache || !value_cache))) return kNullOperand;
  if (cache_type == kCacheFloat8E4M3 && (!k_scale || !v_scale)) return kNullOperand;
  return kOk;
}

/// The linear layer's refusals (kOk also when m x n is empty: nothing to do).
inline int32_t linear_refusal(const void *out, const void *x, const void *weight, int32_t m, int32_t k,
                              int32_t n, int32_t type_code, int32_t device) {
  if (element_size(type_code) == 0) return kBadCode;
  if (any_negative(m, k, n)) return kBadSize;
  if (device < 0) return kBadDeviceInfo;
  if (static_cast<int64_t>(m) * n > 0 && (!out || (k > 0 && (!x || !weight)))) return kNullOperand;
  return kOk;
}

/// The linear layer with bias and residual: the linear layer's refusals, and
/// both extra operands needed.
inline int32_t linear_residual_refusal(const void *out, const void *x, const void *weight,
                                       const void *bias, const void *residual, int32_t m, int32_t k,
                                       int32_t n, int32_t type_code, int32_t device) {
  if (int32_t status = linear_refusal(out, x, weight, m, k, n, type_code, device)) return status;
  if (static_cast<int64_t>(m) * n > 0 && (!bias || !residual)) return kNullOperand;
  return kOk;
}

/// The MLP block's refusals (kOk also when m is 0: nothing to do).
inline int32_t mlp_refusal(const void *out, const void *residual, const void *x, const void *w1,
                           const void *b1, const void *w2, const void *b2, const void *workspace,
                           int32_t m, int32_t k, int32_t n, int32_t o, int32_t gelu_form,
                           int32_t device) {
  if (gelu_form != tavrine_math::kGeluErf && gelu_form != tavrine_math::kGeluTanh) return kBadCode;
  if (any_negative(m, k, n, o)) return kBadSize;
  if (device < 0) return kBadDeviceInfo;
  if (m == 0) return kOk;
  const bool hidden = n > 0, output = o > 0;
  if ((hidden && (!b1 || !workspace || (k > 0 && (!x || !w1)))) ||
      (output && (!out || !residual || !b2 || (hidden && !w2)))) {
    return kNullOperand;
  }
  return kOk;
}

}  // namespace tavrine_checks
