// libkv_cache_write, CUDA build: key and value rows of new tokens scattered
// into paged key and value caches. One block per token; its threads take the
// token's heads x head_size elements in order, so that reads of key and value
// and writes of each cache head are coalesced. Token n goes to slot
// s = slot_mapping[n], page s % block_size of block s / block_size; a
// negative slot skips the token.
//   cache[s / block_size, s % block_size, h, d] = store(row[n, h, d])
// store copies the element, or for float8 e4m3fn caches converts row / scale
// (the scales read on the device: the host cannot check their values).
#include <type_traits>

#include "cuda_kernel.h"

namespace tavrine_cuda {
namespace {

constexpr int kMaxThreads = 256;

struct CacheShape {
  int64_t tokens, heads, head_size, block_size;
  int64_t key_stride, value_stride;                // per token, in key/value elements
  int64_t block_stride, page_stride, head_stride;  // of both caches, in cache elements
};

template <class E, bool kFloat8>
__global__ void __launch_bounds__(kMaxThreads)
    write_caches(const typename E::Storage *key, const typename E::Storage *value, void *key_cache,
                 void *value_cache, const int64_t *slots, const float *k_scale, const float *v_scale,
                 CacheShape s) {
  using T = typename E::Storage;
  using Cache = std::conditional_t<kFloat8, uint8_t, T>;
  Cache *k_out = static_cast<Cache *>(key_cache);
  Cache *v_out = static_cast<Cache *>(value_cache);
  const int64_t elements = s.heads * s.head_size;
  float ks = 1.0f, vs = 1.0f;
  if constexpr (kFloat8) ks = *k_scale, vs = *v_scale;
  for (int64_t n = blockIdx.x; n < s.tokens; n += gridDim.x) {
    const int64_t slot = slots[n];
    if (slot < 0) continue;
    const int64_t page = (slot / s.block_size) * s.block_stride + (slot % s.block_size) * s.page_stride;
    const T *k_row = key + n * s.key_stride;
    const T *v_row = value + n * s.value_stride;
    for (int64_t e = threadIdx.x; e < elements; e += blockDim.x) {
      const int64_t at = page + (e / s.head_size) * s.head_stride + e % s.head_size;
      if constexpr (kFloat8) {
        k_out[at] = float8_e4m3fn_of(E::load(k_row[e]) / ks);
        v_out[at] = float8_e4m3fn_of(E::load(v_row[e]) / vs);
      } else {
        k_out[at] = k_row[e];
        v_out[at] = v_row[e];
      }
    }
  }
}

}  // namespace
}  // namespace tavrine_cuda

using namespace tavrine_cuda;

/// key, value (tokens x heads x head_size; the token strides as given, each
/// token's heads contiguous) of the element type `element_type` names;
/// key_cache, value_cache (num_blocks x block_size x heads x head_size, both
/// with the block, page and head strides given, each head contiguous);
/// slot_mapping (tokens) int64; k_scale, v_scale float32 scalars, read only for
/// a float8 cache; all device memory. sm_count bounds the grid. Queued on
/// `stream`.
TAVRINE_CUDA_EXPORT int32_t tavrine_reshape_and_cache_flash(
    void *key, void *value, void *key_cache, void *value_cache, void *slot_mapping, int32_t tokens,
    int32_t heads, int32_t head_size, int32_t block_size, int64_t key_stride, int64_t value_stride,
    int64_t block_stride, int64_t page_stride, int64_t head_stride, void *k_scale, void *v_scale,
    int32_t cache_type, int32_t element_type, int32_t sm_count, void *stream) {
  if (const int32_t refused = kv_cache_refusal(key, value, key_cache, value_cache, slot_mapping, tokens,
                                               heads, head_size, block_size, k_scale, v_scale,
                                               cache_type, element_type, sm_count)) {
    return refused;
  }
  const int64_t elements = static_cast<int64_t>(heads) * head_size;
  if (tokens == 0 || elements == 0) return kOk;
  const CacheShape shape = {tokens, heads, head_size, block_size, key_stride, value_stride,
                            block_stride, page_stride, head_stride};
  const int64_t warps = (elements + kWarp - 1) / kWarp;
  const unsigned threads = static_cast<unsigned>(warps >= kMaxThreads / kWarp ? kMaxThreads : warps * kWarp);
  const unsigned blocks = blocks_for(tokens, 1, static_cast<int64_t>(sm_count) * 32);
  return with_element_type(element_type, [&]<class E>() -> int32_t {
    using T = typename E::Storage;
    return launch_on_stream_device(stream, [&](cudaStream_t s) {
      auto kernel = cache_type == kCacheFloat8E4M3 ? write_caches<E, true> : write_caches<E, false>;
      kernel<<<blocks, threads, 0, s>>>(static_cast<const T *>(key), static_cast<const T *>(value), key_cache,
                                        value_cache, static_cast<const int64_t *>(slot_mapping),
                                        static_cast<const float *>(k_scale), static_cast<const float *>(v_scale),
                                        shape);
    });
  });
}
