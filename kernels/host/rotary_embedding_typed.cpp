// librotary_embedding_typed: the rotary embedding of librotary_embedding
// (NeoX style, in place on query and key) for every element type: positions
// int64 or int32; query and key float32, bfloat16 or float16, one type; the
// cos/sin cache float32, bfloat16 or float16, its own type. The angles'
// products are computed in float, each element rounded once:
//   x[i]         <- x[i] * cos[i] - x[i + rot_dim/2] * sin[i]
//   x[i + rot/2] <- x[i + rot_dim/2] * cos[i] + x[i] * sin[i]    (0 <= i < rot_dim/2)
// The elements from rot_dim to head_size are left as they are. Tokens are
// split over the thread pool.
#include "host_kernel.h"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"
#include "parallel.h"
#include "simd.h"

namespace tavrine_host {
namespace {

/// Rotates every head of one token's row of `width` elements.
template <class E, class C>
TAVRINE_SIMD_INLINE void rotate_row(typename E::Storage *row, int64_t width, int64_t head_size, int64_t half,
                                    const typename C::Storage *cos, const typename C::Storage *sin) {
  for (int64_t head = 0; head < width; head += head_size) {
    typename E::Storage *x = row + head;
    for (int64_t i = 0; i < half; ++i) {
      const Rotated r = rotate(E::load(x[i]), E::load(x[i + half]), C::load(cos[i]), C::load(sin[i]));
      x[i] = E::store(r.first);
      x[i + half] = E::store(r.second);
    }
  }
}

struct Rows {
  void *query, *key;
  const void *cache;
  int64_t query_width, key_width, head_size, rot_dim;
  int64_t query_stride0, query_stride1, key_stride0, key_stride1, num_tokens, seq_len;
};

/// The three types of one call: index, query/key element, cache element.
template <class I, class E, class C>
struct Types {};

/// Tokens [begin, end) of one share. Compiled per instruction set as
/// librotary_embedding's loop is, so that with float32 throughout both give
/// the same bits on every CPU.
template <class I, class E, class C>
TAVRINE_SIMD_INLINE void rotate_tokens_of(const I *pos, const Rows &s, int64_t begin, int64_t end) {
  using T = typename E::Storage;
  const int64_t half = s.rot_dim / 2;
  const typename C::Storage *cache = static_cast<const typename C::Storage *>(s.cache);
  for (int64_t n = begin; n < end; ++n) {
    const int64_t b = n / s.seq_len, t = n % s.seq_len;
    const typename C::Storage *cos = cache + static_cast<int64_t>(pos[n]) * s.rot_dim;
    const typename C::Storage *sin = cos + half;
    if (s.query_width > 0) {
      rotate_row<E, C>(static_cast<T *>(s.query) + b * s.query_stride0 + t * s.query_stride1,
                       s.query_width, s.head_size, half, cos, sin);
    }
    if (s.key_width > 0) {
      rotate_row<E, C>(static_cast<T *>(s.key) + b * s.key_stride0 + t * s.key_stride1, s.key_width,
                       s.head_size, half, cos, sin);
    }
  }
}
template <class T3>
TAVRINE_SIMD_INLINE void rotate_tokens_body(const void *pos, const Rows *s, int64_t begin, int64_t end) {
  [&]<class I, class E, class C>(Types<I, E, C>) {
    rotate_tokens_of<I, E, C>(static_cast<const I *>(pos), *s, begin, end);
  }(T3{});
}
TAVRINE_SIMD_DISPATCH(rotate_tokens, rotate_tokens_body)

template <class I, class E, class C>
int32_t rotary(const I *pos, const Rows &s) {
  // Every position is checked before anything is written.
  for (int64_t n = 0; n < s.num_tokens; ++n) {
    if (pos[n] < 0) return kBadIndex;
  }
  if (s.rot_dim == 0) return kOk;
  const int64_t bytes = (s.query_width + s.key_width) * static_cast<int64_t>(sizeof(typename E::Storage)) +
                        s.rot_dim * static_cast<int64_t>(sizeof(typename C::Storage));
  split_rows(s.num_tokens, bytes, [&](int64_t begin, int64_t end) {
    rotate_tokens<Types<I, E, C>>(static_cast<const void *>(pos), &s, begin, end);
  });
  return kOk;
}

}  // namespace
}  // namespace tavrine_host

using namespace tavrine_host;

/// positions (batch x seq_len) of the index type `position_type` names;
/// query (batch x seq_len x query_width) and key (batch x seq_len x
/// key_width) of the element type `element_type` names, token (b, t) at
/// b*stride0 + t*stride1 elements, each token's row contiguous;
/// cos_sin_cache (max_position x rot_dim) of the element type `cache_type`
/// names, contiguous. sm_count and the stream are not used beyond checks.
TAVRINE_HOST_EXPORT int32_t tavrine_rotary_embedding_typed(
    void *positions, void *query, void *key, void *cos_sin_cache, int32_t query_width,
    int32_t key_width, int32_t head_size, int32_t rot_dim, int64_t query_stride0,
    int64_t query_stride1, int64_t key_stride0, int64_t key_stride1, int64_t num_tokens,
    int64_t seq_len, int32_t position_type, int32_t element_type, int32_t cache_type,
    int32_t sm_count, void * /*stream*/) {
  if (const int32_t refused = rotary_typed_refusal(
          positions, query, key, cos_sin_cache, query_width, key_width, head_size, rot_dim,
          num_tokens, seq_len, position_type, element_type, cache_type, sm_count)) {
    return refused;
  }
  if (num_tokens == 0) return kOk;
  const Rows rows = {query, key, cos_sin_cache, query_width, key_width, head_size, rot_dim,
                     query_stride0, query_stride1, key_stride0, key_stride1, num_tokens, seq_len};
  return with_index_type(position_type, [&]<class I>() -> int32_t {
    return with_element_type(element_type, [&]<class E>() -> int32_t {
      return with_element_type(cache_type, [&]<class C>() -> int32_t {
        return rotary<I, E, C>(static_cast<const I *>(positions), rows);
      });
    });
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_rotary_embedding_typed);
