// libkv_cache_write, CUDA build: key and value rows of new tokens scattered
// into paged key and value caches. One block per token; its threads take the
// token's heads x head_size elements in order, so that reads of key and value
// and writes of each cache head are coalesced: N adjacent elements (16 bytes
// of key and value) a thread when the head size, the strides and the
// addresses allow, else one. Token n goes to slot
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

template <class E, bool kFloat8, int N>
__global__ void __launch_bounds__(kMaxThreads)
    write_caches(const typename E::Storage *key, const typename E::Storage *value, void *key_cache,
                 void *value_cache, const int64_t *slots, const float *k_scale, const float *v_scale,
                 CacheShape s) {
  using T = typename E::Storage;
  using Cache = std::conditional_t<kFloat8, uint8_t, T>;
  using In = Pack<T, N>;
  using Out = Pack<Cache, N>;
  Cache *k_out = static_cast<Cache *>(key_cache);
  Cache *v_out = static_cast<Cache *>(value_cache);
  const int64_t packs = s.heads * s.head_size / N;
  float ks = 1.0f, vs = 1.0f;
  if constexpr (kFloat8) ks = *k_scale, vs = *v_scale;
  for (int64_t n = blockIdx.x; n < s.tokens; n += gridDim.x) {
    const int64_t slot = slots[n];
    if (slot < 0) continue;
    const int64_t page = (slot / s.block_size) * s.block_stride + (slot % s.block_size) * s.page_stride;
    const In *k_row = reinterpret_cast<const In *>(key + n * s.key_stride);
    const In *v_row = reinterpret_cast<const In *>(value + n * s.value_stride);
    for (int64_t i = threadIdx.x; i < packs; i += blockDim.x) {
      const int64_t e = i * N;  // N divides head_size: a pack lies in one head
      const int64_t at = page + (e / s.head_size) * s.head_stride + e % s.head_size;
      const In k = k_row[i], v = v_row[i];
      Out k_store, v_store;
#pragma unroll
      for (int j = 0; j < N; ++j) {
        if constexpr (kFloat8) {
          k_store.v[j] = float8_e4m3fn_of(E::load(k.v[j]) / ks);
          v_store.v[j] = float8_e4m3fn_of(E::load(v.v[j]) / vs);
        } else {
          k_store.v[j] = k.v[j];
          v_store.v[j] = v.v[j];
        }
      }
      *reinterpret_cast<Out *>(k_out + at) = k_store;
      *reinterpret_cast<Out *>(v_out + at) = v_store;
    }
  }
}

template <class E, bool kFloat8, int N>
int32_t launch(void *key, void *value, void *key_cache, void *value_cache, void *slot_mapping,
               void *k_scale, void *v_scale, const CacheShape &shape, int32_t sm_count, void *stream) {
  using T = typename E::Storage;
  const int64_t warps = (shape.heads * shape.head_size / N + kWarp - 1) / kWarp;
  const unsigned threads = static_cast<unsigned>(warps >= kMaxThreads / kWarp ? kMaxThreads : warps * kWarp);
  // At most kMaxBlocks, however many multiprocessors sm_count names.
  const int64_t cap = static_cast<int64_t>(sm_count) * 32;
  const unsigned blocks = blocks_for(shape.tokens, 1, cap < kMaxBlocks ? cap : kMaxBlocks);
  return launch_on_stream_device(stream, key_cache, [&](cudaStream_t s) {
    write_caches<E, kFloat8, N><<<blocks, threads, 0, s>>>(
        static_cast<const T *>(key), static_cast<const T *>(value), key_cache, value_cache,
        static_cast<const int64_t *>(slot_mapping), static_cast<const float *>(k_scale),
        static_cast<const float *>(v_scale), shape);
  });
}

/// Vector accesses of N elements: every row, head and page starts at a
/// multiple of N elements, and the addresses are aligned for them.
template <class E, bool kFloat8, int N>
bool packs_fit(const void *key, const void *value, const void *key_cache, const void *value_cache,
               const CacheShape &s) {
  const int64_t cache_bytes = (kFloat8 ? 1 : sizeof(typename E::Storage)) * N;
  return s.head_size % N == 0 && s.key_stride % N == 0 && s.value_stride % N == 0 &&
         s.block_stride % N == 0 && s.page_stride % N == 0 && s.head_stride % N == 0 &&
         aligned_to(sizeof(typename E::Storage) * N, key, value) &&
         aligned_to(cache_bytes, key_cache, value_cache);
}

template <class E, bool kFloat8>
int32_t write(void *key, void *value, void *key_cache, void *value_cache, void *slot_mapping,
              void *k_scale, void *v_scale, const CacheShape &shape, int32_t sm_count, void *stream) {
  constexpr int kVector = 16 / sizeof(typename E::Storage);
  if (packs_fit<E, kFloat8, kVector>(key, value, key_cache, value_cache, shape)) {
    return launch<E, kFloat8, kVector>(key, value, key_cache, value_cache, slot_mapping, k_scale, v_scale,
                                       shape, sm_count, stream);
  }
  return launch<E, kFloat8, 1>(key, value, key_cache, value_cache, slot_mapping, k_scale, v_scale, shape,
                               sm_count, stream);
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
  if (tokens == 0 || static_cast<int64_t>(heads) * head_size == 0) return kOk;
  const CacheShape shape = {tokens, heads, head_size, block_size, key_stride, value_stride,
                            block_stride, page_stride, head_stride};
  return with_element_type(element_type, [&]<class E>() -> int32_t {
    return cache_type == kCacheFloat8E4M3
               ? write<E, true>(key, value, key_cache, value_cache, slot_mapping, k_scale, v_scale, shape,
                                sm_count, stream)
               : write<E, false>(key, value, key_cache, value_cache, slot_mapping, k_scale, v_scale, shape,
                                 sm_count, stream);
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_reshape_and_cache_flash);
