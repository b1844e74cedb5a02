// librotary_embedding, CUDA build: NeoX-style rotary position embedding of
// float32 query and key, in place, by the kernel of rotary.cuh.
#include "rotary.cuh"

using namespace tavrine_cuda;

/// positions (batch x seq_len) int64; query (batch x seq_len x query_width) and
/// key (batch x seq_len x key_width) float32, token (b, t) at b*stride0 +
/// t*stride1 elements, each token's row contiguous; cos_sin_cache (max_position
/// x rot_dim) float32, contiguous; all device memory. sm_count bounds the grid.
/// Queued on `stream`.
TAVRINE_CUDA_EXPORT int32_t tavrine_rotary_embedding(
    void *positions, void *query, void *key, void *cos_sin_cache, int32_t query_width,
    int32_t key_width, int32_t head_size, int32_t rot_dim, int64_t query_stride0,
    int64_t query_stride1, int64_t key_stride0, int64_t key_stride1, int64_t num_tokens,
    int64_t seq_len, int32_t sm_count, void *stream) {
  if (const int32_t refused = rotary_refusal(positions, query, key, cos_sin_cache, query_width, key_width,
                                             head_size, rot_dim, num_tokens, seq_len, sm_count)) {
    return refused;
  }
  return queue_rotary<int64_t, Float32, Float32>(positions, query, key, cos_sin_cache, query_width, key_width,
                                                 head_size, rot_dim, query_stride0, query_stride1, key_stride0,
                                                 key_stride1, num_tokens, seq_len, sm_count, stream);
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_rotary_embedding);
