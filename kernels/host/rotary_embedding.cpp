// librotary_embedding: rotary position embedding, NeoX style (the rotated
// part of a head split in halves), applied in place to query and key. For the
// token at position p, each head's first rot_dim elements x turn by the
// angles of cache row p, whose first half holds cos and second half sin:
//   x[i]        <- x[i] * cos[i] - x[i + rot_dim/2] * sin[i]
//   x[i + rot/2] <- x[i + rot_dim/2] * cos[i] + x[i] * sin[i]    (0 <= i < rot_dim/2)
// The elements from rot_dim to head_size are left as they are. Tokens are
// split over the thread pool.
#include "host_kernel.h"
#include "parallel.h"
#include "simd.h"

namespace tavrine_host {
namespace {

/// Rotates every head of one token's row of `width` elements.
TAVRINE_SIMD_INLINE void rotate_row(float *row, int64_t width, int64_t head_size, int64_t half,
                                    const float *__restrict cos, const float *__restrict sin) {
  for (int64_t head = 0; head < width; head += head_size) {
    float *__restrict first = row + head;
    float *__restrict second = first + half;
    for (int64_t i = 0; i < half; ++i) {
      const Rotated r = rotate(first[i], second[i], cos[i], sin[i]);
      first[i] = r.first;
      second[i] = r.second;
    }
  }
}

struct Tokens {
  const int64_t *pos;
  float *query, *key;
  const float *cache;
  int64_t query_width, key_width, head_size, rot_dim, seq_len;
  int64_t query_stride0, query_stride1, key_stride0, key_stride1;
};

template <class E>
TAVRINE_SIMD_INLINE void rotate_tokens_body(const Tokens &a, int64_t begin, int64_t end) {
  const int64_t half = a.rot_dim / 2;
  for (int64_t n = begin; n < end; ++n) {
    const int64_t b = n / a.seq_len, t = n % a.seq_len;
    const float *cos = a.cache + a.pos[n] * a.rot_dim;
    const float *sin = cos + half;
    if (a.query_width > 0) {
      rotate_row(a.query + b * a.query_stride0 + t * a.query_stride1, a.query_width, a.head_size, half, cos, sin);
    }
    if (a.key_width > 0) {
      rotate_row(a.key + b * a.key_stride0 + t * a.key_stride1, a.key_width, a.head_size, half, cos, sin);
    }
  }
}
TAVRINE_SIMD_DISPATCH(rotate_tokens, rotate_tokens_body)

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

  const Tokens a{pos, static_cast<float *>(query), static_cast<float *>(key),
                 static_cast<const float *>(cos_sin_cache), query_width, key_width, head_size, rot_dim,
                 seq_len, query_stride0, query_stride1, key_stride0, key_stride1};
  const int64_t bytes = (static_cast<int64_t>(query_width) + key_width + rot_dim) * 4;
  split_rows(num_tokens, bytes, [&](int64_t begin, int64_t end) { rotate_tokens<Float32>(a, begin, end); });
  return kOk;
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_rotary_embedding);
