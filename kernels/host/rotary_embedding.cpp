// librotary_embedding: rotary position embedding, NeoX style (the rotated
// part of a head split in halves), applied in place to query and key. For the
// token at position p, each head's first rot_dim elements x turn by the
// angles of cache row p, whose first half holds cos and second half sin:
//   x[i]        <- x[i] * cos[i] - x[i + rot_dim/2] * sin[i]
//   x[i + rot/2] <- x[i + rot_dim/2] * cos[i] + x[i] * sin[i]    (0 <= i < rot_dim/2)
// The elements from rot_dim to head_size are left as they are.
#include "host_kernel.h"

namespace tavrine_host {
namespace {

/// Rotates every head of one token's row of `width` elements.
void rotate_row(float *row, int64_t width, int64_t head_size, int64_t half, const float *cos,
                const float *sin) {
  for (int64_t head = 0; head < width; head += head_size) {
    float *x = row + head;
    for (int64_t i = 0; i < half; ++i) {
      const Rotated r = rotate(x[i], x[i + half], cos[i], sin[i]);
      x[i] = r.first;
      x[i + half] = r.second;
    }
  }
}

}  // namespace
}  // namespace tavrine_host

using namespace tavrine_host;

/// positions (batch x seq_len) int64; query (batch x seq_len x query_width) and
/// key (batch x seq_len x key_width) float32, token (b, t) at b*stride0 + t*stride1
/// elements, each token's row contiguous; cos_sin_cache (max_position x rot_dim)
/// float32, contiguous. sm_count and the stream are not used beyond checks.
TAVRINE_HOST_EXPORT int32_t tavrine_rotary_embedding(
    void *positions, void *query, void *key, void *cos_sin_cache, int32_t query_width,
    int32_t key_width, int32_t head_size, int32_t rot_dim, int64_t query_stride0,
    int64_t query_stride1, int64_t key_stride0, int64_t key_stride1, int64_t num_tokens,
    int64_t seq_len, int32_t sm_count, void * /*stream*/) {
  if (const int32_t refused = rotary_refusal(positions, query, key, cos_sin_cache, query_width, key_width,
                                             head_size, rot_dim, num_tokens, seq_len, sm_count)) {
    return refused;
  }
  if (num_tokens == 0) return kOk;
  const int64_t *pos = static_cast<const int64_t *>(positions);
  // Every position is checked before anything is written.
  for (int64_t n = 0; n < num_tokens; ++n) {
    if (pos[n] < 0) return kBadIndex;
  }
  if (rot_dim == 0) return kOk;

  const int64_t half = rot_dim / 2;
  const float *cache = static_cast<const float *>(cos_sin_cache);
  for (int64_t n = 0; n < num_tokens; ++n) {
    const int64_t b = n / seq_len, t = n % seq_len;
    const float *cos = cache + pos[n] * rot_dim;
    const float *sin = cos + half;
    if (query_width > 0) {
      rotate_row(static_cast<float *>(query) + b * query_stride0 + t * query_stride1, query_width,
                 head_size, half, cos, sin);
    }
    if (key_width > 0) {
      rotate_row(static_cast<float *>(key) + b * key_stride0 + t * key_stride1, key_width, head_size,
                 half, cos, sin);
    }
  }
  return kOk;
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_rotary_embedding);
