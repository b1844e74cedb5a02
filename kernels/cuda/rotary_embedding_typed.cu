// librotary_embedding_typed, CUDA build: the rotary embedding of
// librotary_embedding for every element type (positions int64 or int32;
// query and key float32, bfloat16 or float16, one type; the cos/sin cache of
// any of the three), in place, the products computed in float. One block per
// token; its threads take the (head, i) pairs of the token's query heads,
// then key heads, so that neighbouring threads touch neighbouring elements of
// a head and of the cache row. For position p = positions[n], i < rot_dim/2:
//   (x[i], x[i + rot_dim/2]) <- rotate(x[i], x[i + rot_dim/2], cache[p, i], cache[p, rot_dim/2 + i])
// A token with a negative position is left as it is: the positions lie in
// device memory, so the host cannot refuse them before the launch.
#include "cuda_kernel.h"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"

namespace tavrine_cuda {
namespace {

constexpr int kMaxThreads = 256;

struct RotaryShape {
  int64_t query_heads, key_heads, head_size, half, rot_dim;
  int64_t query_stride0, query_stride1, key_stride0, key_stride1;
  int64_t num_tokens, seq_len;
};

template <class I, class E, class C>
__global__ void __launch_bounds__(kMaxThreads)
    rotary(const I *positions, typename E::Storage *query, typename E::Storage *key,
           const typename C::Storage *cos_sin_cache, RotaryShape s) {
  using T = typename E::Storage;
  const int64_t pairs = (s.query_heads + s.key_heads) * s.half;
  for (int64_t n = blockIdx.x; n < s.num_tokens; n += gridDim.x) {
    const int64_t p = positions[n];
    if (p < 0) continue;
    const int64_t b = n / s.seq_len, t = n % s.seq_len;
    const typename C::Storage *cos = cos_sin_cache + p * s.rot_dim;
    const typename C::Storage *sin = cos + s.half;
    // Offsets are added only to the tensor a pair lies in: a query or key of
    // width 0 may be null.
    const int64_t query_row = b * s.query_stride0 + t * s.query_stride1;
    const int64_t key_row = b * s.key_stride0 + t * s.key_stride1;
    for (int64_t k = threadIdx.x; k < pairs; k += blockDim.x) {
      const int64_t head = k / s.half, i = k % s.half;
      T *x = head < s.query_heads ? query + (query_row + head * s.head_size)
                                  : key + (key_row + (head - s.query_heads) * s.head_size);
      const Rotated r = rotate(E::load(x[i]), E::load(x[i + s.half]), C::load(cos[i]), C::load(sin[i]));
      x[i] = E::store(r.first);
      x[i + s.half] = E::store(r.second);
    }
  }
}

}  // namespace
}  // namespace tavrine_cuda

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
  const RotaryShape shape = {query_width / head_size, key_width / head_size, head_size, rot_dim / 2,
                             rot_dim, query_stride0, query_stride1, key_stride0, key_stride1,
                             num_tokens, seq_len};
  const int64_t pairs = (shape.query_heads + shape.key_heads) * shape.half;
  if (num_tokens == 0 || pairs == 0) return kOk;
  const int64_t warps = (pairs + kWarp - 1) / kWarp;
  const unsigned threads = static_cast<unsigned>(warps >= kMaxThreads / kWarp ? kMaxThreads : warps * kWarp);
  // At most kMaxBlocks, however many multiprocessors sm_count names.
  const int64_t cap = static_cast<int64_t>(sm_count) * 32;
  const unsigned blocks = blocks_for(num_tokens, 1, cap < kMaxBlocks ? cap : kMaxBlocks);
  return with_index_type(position_type, [&]<class I>() -> int32_t {
    return with_element_type(element_type, [&]<class E>() -> int32_t {
      return with_element_type(cache_type, [&]<class C>() -> int32_t {
        using T = typename E::Storage;
        return launch_on_stream_device(stream, shape.query_heads > 0 ? query : key, [&](cudaStream_t s) {
          rotary<I, E, C><<<blocks, threads, 0, s>>>(static_cast<const I *>(positions), static_cast<T *>(query),
                                                     static_cast<T *>(key),
                                                     static_cast<const typename C::Storage *>(cos_sin_cache),
                                                     shape);
        });
      });
    });
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_rotary_embedding_typed);
