// libkv_cache_write: key and value rows of new tokens scattered into paged
// key and value caches. Token n goes to slot s = slot_mapping[n], that is
// page s % block_size of block s / block_size; a negative slot skips the token.
//   key_cache[s / block_size, s % block_size, h, d] = store(key[n, h, d])
//   value_cache[...same...]                        = store(value[n, h, d])
// store is the cache's element type: the key/value type itself, or float8
// e4m3fn of key / k_scale (value / v_scale), rounded to nearest even and
// saturated to +-448.
//
// Where no two tokens share a slot (which a pass over the slots tells, in the
// runtime's scratch), the tokens are split over the thread pool, each share
// writing whole pages. Otherwise the heads are, each share taking every token
// in order for its heads, so that two tokens with the same slot leave the later
// one as on one thread.
#include <algorithm>

#include "host_kernel.h"
#include "parallel.h"
#include "simd.h"

namespace tavrine_host {
namespace {

struct Layout {
  int64_t tokens, heads, head_size, block_size;
  int64_t key_stride, value_stride;                  // per token, in key/value elements
  int64_t block_stride, page_stride, head_stride;    // of both caches, in cache elements
};

/// Copies (cache_type auto) or quantises heads [h0, h1) of tokens [n0, n1) into their pages.
template <class E, class Cache, class Store>
TAVRINE_SIMD_INLINE void write_heads(const typename E::Storage *src, Cache *cache, const int64_t *slots,
                                     int64_t src_stride, const Layout &l, Store &&store, int64_t h0, int64_t h1,
                                     int64_t n0, int64_t n1) {
  for (int64_t n = n0; n < n1; ++n) {
    const int64_t slot = slots[n];
    if (slot < 0) continue;
    Cache *page = cache + (slot / l.block_size) * l.block_stride + (slot % l.block_size) * l.page_stride;
    const typename E::Storage *row = src + n * src_stride;
    for (int64_t h = h0; h < h1; ++h) {
      Cache *__restrict to = page + h * l.head_stride;
      const typename E::Storage *__restrict from = row + h * l.head_size;
      for (int64_t d = 0; d < l.head_size; ++d) to[d] = store(from[d]);
    }
  }
}

template <class E>
TAVRINE_SIMD_INLINE void copy_heads_body(const typename E::Storage *src, typename E::Storage *cache,
                                         const int64_t *slots, int64_t src_stride, const Layout &l, int64_t h0,
                                         int64_t h1, int64_t n0, int64_t n1) {
  write_heads<E>(src, cache, slots, src_stride, l, [](typename E::Storage x) { return x; }, h0, h1, n0, n1);
}
TAVRINE_SIMD_DISPATCH(copy_heads, copy_heads_body)

template <class E>
TAVRINE_SIMD_INLINE void quantise_heads_body(const typename E::Storage *src, uint8_t *cache, const int64_t *slots,
                                             int64_t src_stride, const Layout &l, float scale, int64_t h0,
                                             int64_t h1, int64_t n0, int64_t n1) {
  write_heads<E>(src, cache, slots, src_stride, l,
                 [scale](typename E::Storage x) { return float8_e4m3fn_of(E::load(x) / scale); }, h0, h1, n0,
                 n1);
}
TAVRINE_SIMD_DISPATCH(quantise_heads, quantise_heads_body)

/// Whether no two of the slots at or above 0 are equal: an open-addressing set
/// of them in the runtime's scratch, of a power of two entries at least twice
/// the tokens. False (not known) when the scratch holds too few entries.
bool distinct_slots(const int64_t *slots, int64_t tokens) {
  constexpr int64_t kEntries = TAVRINE_CPU_SCRATCH_FLOATS * sizeof(float) / sizeof(int64_t);
  int64_t size = 1;
  while (size < 2 * tokens) size <<= 1;
  if (size > kEntries) return false;
  bool ascending = true;  // slots in increasing order (the common case) need no set
  for (int64_t n = 0, last = -1; n < tokens && ascending; ++n) {
    if (slots[n] < 0) continue;
    ascending = slots[n] > last;
    last = slots[n];
  }
  if (ascending) return true;
  auto *set = reinterpret_cast<int64_t *>(tavrine_cpu_scratch_take());
  std::fill(set, set + size, int64_t{-1});
  const uint64_t mask = static_cast<uint64_t>(size - 1);
  bool distinct = true;
  for (int64_t n = 0; n < tokens && distinct; ++n) {
    const int64_t slot = slots[n];
    if (slot < 0) continue;
    uint64_t i = (static_cast<uint64_t>(slot) * 0x9E3779B97F4A7C15u) >> 32 & mask;
    while (set[i] >= 0 && set[i] != slot) i = (i + 1) & mask;
    distinct = set[i] != slot;
    set[i] = slot;
  }
  tavrine_cpu_scratch_give();
  return distinct;
}

/// Runs write(is_key, h0, h1, n0, n1) for key's cache and value's over the pool: tokens
/// split where their slots are distinct, else heads (every token of a share's
/// heads in order). `cost` is the bytes a token's element stands for.
template <class F>
void over_pool(const Layout &l, const int64_t *slots, int64_t cost, F &&write) {
  const int64_t token_bytes = 2 * l.heads * l.head_size * cost;  // of key and value
  if (l.tokens >= 2 * grain_rows(token_bytes) && tavrine_cpu_threads() > 1 && distinct_slots(slots, l.tokens)) {
    split_rows(l.tokens, token_bytes, [&](int64_t n0, int64_t n1) {
      write(true, 0, l.heads, n0, n1);
      write(false, 0, l.heads, n0, n1);
    });
    return;
  }
  for (const bool key : {true, false}) {
    split_rows(l.heads, l.tokens * l.head_size * cost,
               [&](int64_t h0, int64_t h1) { write(key, h0, h1, 0, l.tokens); });
  }
}

template <class E>
int32_t write_caches(const void *key, const void *value, void *key_cache, void *value_cache,
                     const int64_t *slots, const float *k_scale, const float *v_scale,
                     int32_t cache_type, const Layout &l) {
  using T = typename E::Storage;
  const T *k = static_cast<const T *>(key);
  const T *v = static_cast<const T *>(value);
  const int64_t bytes = static_cast<int64_t>(sizeof(T));
  if (cache_type == kCacheAuto) {
    T *kc = static_cast<T *>(key_cache), *vc = static_cast<T *>(value_cache);
    over_pool(l, slots, bytes, [&](bool is_key, int64_t h0, int64_t h1, int64_t n0, int64_t n1) {
      copy_heads<E>(is_key ? k : v, is_key ? kc : vc, slots, is_key ? l.key_stride : l.value_stride, l, h0, h1,
                    n0, n1);
    });
    return kOk;
  }
  const float ks = *k_scale, vs = *v_scale;
  uint8_t *kc = static_cast<uint8_t *>(key_cache), *vc = static_cast<uint8_t *>(value_cache);
  // Quantising costs several times a copy: shares of a quarter of the bytes.
  over_pool(l, slots, 4 * bytes, [&](bool is_key, int64_t h0, int64_t h1, int64_t n0, int64_t n1) {
    quantise_heads<E>(is_key ? k : v, is_key ? kc : vc, slots, is_key ? l.key_stride : l.value_stride, l,
                      is_key ? ks : vs, h0, h1, n0, n1);
  });
  return kOk;
}

}  // namespace
}  // namespace tavrine_host

using namespace tavrine_host;

/// key, value (tokens x heads x head_size; the token strides as given, each
/// token's heads contiguous) of the element type `element_type` names;
/// key_cache, value_cache (num_blocks x block_size x heads x head_size, both with
/// the block, page and head strides given, each head contiguous); slot_mapping
/// (tokens) int64; k_scale, v_scale float32 scalars, read only for a float8
/// cache. sm_count and the stream are not used beyond checks.
TAVRINE_HOST_EXPORT int32_t tavrine_reshape_and_cache_flash(
    void *key, void *value, void *key_cache, void *value_cache, void *slot_mapping, int32_t tokens,
    int32_t heads, int32_t head_size, int32_t block_size, int64_t key_stride, int64_t value_stride,
    int64_t block_stride, int64_t page_stride, int64_t head_stride, void *k_scale, void *v_scale,
    int32_t cache_type, int32_t element_type, int32_t sm_count, void * /*stream*/) {
  if (const int32_t refused = kv_cache_refusal(key, value, key_cache, value_cache, slot_mapping, tokens,
                                               heads, head_size, block_size, k_scale, v_scale,
                                               cache_type, element_type, sm_count)) {
    return refused;
  }
  if (tokens == 0) return kOk;
  // The scales lie in host memory here, so their values are checked too.
  if (cache_type == kCacheFloat8E4M3) {
    const float ks = *static_cast<const float *>(k_scale), vs = *static_cast<const float *>(v_scale);
    if (!(ks > 0.0f) || !std::isfinite(ks) || !(vs > 0.0f) || !std::isfinite(vs)) return kBadScalar;
  }
  return with_element_type(element_type, [&]<class E>() -> int32_t {
    const bool rows = static_cast<int64_t>(heads) * head_size > 0;
    if (!rows) return kOk;
    const Layout layout = {tokens, heads, head_size, block_size, key_stride, value_stride,
                           block_stride, page_stride, head_stride};
    return write_caches<E>(key, value, key_cache, value_cache, static_cast<const int64_t *>(slot_mapping),
                           static_cast<const float *>(k_scale), static_cast<const float *>(v_scale),
                           cache_type, layout);
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_reshape_and_cache_flash);
