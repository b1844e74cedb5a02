// librotary_embedding_typed, CUDA build: the rotary embedding of
// librotary_embedding for every element type (positions int64 or int32;
// query and key float32, bfloat16 or float16, one type; the cos/sin cache of
// any of the three), in place, by the kernel of rotary.cuh.
#include "rotary.cuh"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"

using namespace tavrine_cuda;

/// positions (batch x seq_len) of the index type `position_type` names;
/// query (batch x seq_len x query_width) and key (batch x seq_len x
/// key_width) of the element type `element_type` names, token (b, t) at
/// b*stride0 + t*stride1 elements, each token's row contiguous;
/// cos_sin_cache (max_position x rot_dim) of the element type `cache_type`
/// names, contiguous; all device memory. sm_count bounds the grid. Queued on
/// `stream`.
TAVRINE_CUDA_EXPORT int32_t tavrine_rotary_embedding_typed(
    void *positions, void *query, void *key, void *cos_sin_cache, int32_t query_width,
    int32_t key_width, int32_t head_size, int32_t rot_dim, int64_t query_stride0,
    int64_t query_stride1, int64_t key_stride0, int64_t key_stride1, int64_t num_tokens,
    int64_t seq_len, int32_t position_type, int32_t element_type, int32_t cache_type,
    int32_t sm_count, void *stream) {
  if (const int32_t refused = rotary_typed_refusal(
          positions, query, key, cos_sin_cache, query_width, key_width, head_size, rot_dim,
          num_tokens, seq_len, position_type, element_type, cache_type, sm_count)) {
    return refused;
  }
  return with_index_type(position_type, [&]<class I>() -> int32_t {
    return with_element_type(element_type, [&]<class E>() -> int32_t {
      return with_element_type(cache_type, [&]<class C>() -> int32_t {
        return queue_rotary<I, E, C>(positions, query, key, cos_sin_cache, query_width, key_width, head_size,
                                     rot_dim, query_stride0, query_stride1, key_stride0, key_stride1, num_tokens,
                                     seq_len, sm_count, stream);
      });
    });
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_rotary_embedding_typed);
