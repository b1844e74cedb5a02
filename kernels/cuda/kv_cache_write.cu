// libkv_cache_write, CUDA build: key and value rows of new tokens scattered
// into paged key and value caches. One warp per token; its lanes take the
// token's heads x head_size elements in order, so that reads of key and value
// and writes of each cache head are coalesced: N adjacent elements (16 bytes
// of key and value) a lane when the head size, the strides and the addresses
// allow, else one. Token n goes to slot s = slot_mapping[n], page
// s % block_size of block s / block_size; a negative slot skips the token.
//   cache[s / block_size, s % block_size, h, d] = store(row[n, h, d])
// store copies the element, or for float8 e4m3fn caches converts row / scale
// (the scales read on the device: the host cannot check their values). The
// key and value loads are issued before the slot is tested, so that they are
// in flight while the slot arrives; a skipped token's rows are read all the
// same. The quotient comes from one reciprocal of each scale, corrected to
// the division's rounded result; the conversion is the hardware's on sm_89
// and later, the software one (element_math.h) before: both round to nearest
// even, saturate to +-448 and give NaN for NaN.
#include <cfloat>
#include <cstdint>
#include <type_traits>

#include "cuda_kernel.h"

namespace tavrine_cuda {
namespace {

constexpr int kMaxThreads = 256;
constexpr int kWarpsPerBlock = kMaxThreads / kWarp;

struct CacheShape {
  int64_t tokens, heads, head_size, block_size;
  int64_t key_stride, value_stride;                // per token, in key/value elements
  int64_t block_stride, page_stride, head_stride;  // of both caches, in cache elements
  Divisor block_size_divisor;                      // slot / block_size without a division
};

/// x / scale, from reciprocal = 1 / scale: the product x * reciprocal, within
/// a few units in the last place of the quotient, corrected by one fused
/// multiply-add to the quotient a division rounds to. A product that is zero,
/// infinite or NaN is kept: the conversion gives the same for the quotient.
__device__ __forceinline__ float divided(float x, float scale, float reciprocal) {
  const float q = x * reciprocal;
  if (q == 0.0f || !(fabsf(q) <= FLT_MAX)) return q;
  return fmaf(fmaf(-q, scale, x), reciprocal, q);
}

/// Pack of N float8 e4m3fn bytes of the quotients q.
template <int N>
__device__ __forceinline__ Pack<uint8_t, N> float8_pack(const float (&q)[N]) {
  Pack<uint8_t, N> out;
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 890
  // Two at a time: the first operand goes to the upper byte.
#pragma unroll
  for (int j = 0; j < N; j += 2) {
    uint16_t two;
    const float upper = j + 1 < N ? q[j + 1] : 0.0f;
    asm("cvt.rn.satfinite.e4m3x2.f32 %0, %1, %2;" : "=h"(two) : "f"(upper), "f"(q[j]));
    out.v[j] = static_cast<uint8_t>(two & 0xffu);
    if (j + 1 < N) out.v[j + 1] = static_cast<uint8_t>(two >> 8);
  }
  // A NaN keeps its sign, as in the software conversion.
#pragma unroll
  for (int j = 0; j < N; ++j) {
    if (q[j] != q[j]) out.v[j] = static_cast<uint8_t>(((bits_of(q[j]) >> 24) & 0x80u) | 0x7fu);
  }
#else
#pragma unroll
  for (int j = 0; j < N; ++j) out.v[j] = float8_e4m3fn_of(q[j]);
#endif
  return out;
}

/// *p, loaded where it stands even when nothing reads the value on the path
/// that follows (a volatile load, which the compilers neither drop nor move
/// into a branch; the pointer is to global memory): the first key and value loads of a token go out this way
/// before its slot is tested.
template <class P>
__device__ __forceinline__ P load_now(const P *p) {
#if defined(__CUDA_ARCH__)
  static_assert(sizeof(P) == 16 || sizeof(P) == 8 || sizeof(P) == 4 || sizeof(P) == 2, "2 to 16 bytes");
  uint32_t w[4] = {};
  if constexpr (sizeof(P) == 16) {
    asm volatile("ld.volatile.global.v4.u32 {%0, %1, %2, %3}, [%4];"
                 : "=r"(w[0]), "=r"(w[1]), "=r"(w[2]), "=r"(w[3]) : "l"(p));
  } else if constexpr (sizeof(P) == 8) {
    asm volatile("ld.volatile.global.v2.u32 {%0, %1}, [%2];" : "=r"(w[0]), "=r"(w[1]) : "l"(p));
  } else if constexpr (sizeof(P) == 4) {
    asm volatile("ld.volatile.global.u32 %0, [%1];" : "=r"(w[0]) : "l"(p));
  } else {
    uint16_t h;
    asm volatile("ld.volatile.global.u16 %0, [%1];" : "=h"(h) : "l"(p));
    w[0] = h;
  }
  P out;
  memcpy(&out, w, sizeof(P));
  return out;
#else
  P out = *p;
  asm volatile("" : : "r"(&out) : "memory");  // out is taken here: the load stays before the test
  return out;
#endif
}

template <class E, bool kFloat8, int N>
__global__ void __launch_bounds__(kMaxThreads)
    write_caches(const typename E::Storage *__restrict__ key, const typename E::Storage *__restrict__ value,
                 void *__restrict__ key_cache, void *__restrict__ value_cache,
                 const int64_t *__restrict__ slots, const float *__restrict__ k_scale,
                 const float *__restrict__ v_scale, CacheShape s) {
  using T = typename E::Storage;
  using Cache = std::conditional_t<kFloat8, uint8_t, T>;
  using In = Pack<T, N>;
  using Out = Pack<Cache, N>;
  Cache *k_out = static_cast<Cache *>(key_cache);
  Cache *v_out = static_cast<Cache *>(value_cache);
  const int lane = threadIdx.x % kWarp;
  const int64_t packs = s.heads * s.head_size / N;
  const int packs_per_head = static_cast<int>(s.head_size / N);  // N divides head_size: a pack lies in one head
  float ks = 1.0f, vs = 1.0f, k_reciprocal = 1.0f, v_reciprocal = 1.0f;
  if constexpr (kFloat8) {
    ks = *k_scale, vs = *v_scale;
    k_reciprocal = 1.0f / ks, v_reciprocal = 1.0f / vs;
  }
  const int64_t warps = static_cast<int64_t>(gridDim.x) * kWarpsPerBlock;
  for (int64_t n = blockIdx.x * int64_t{kWarpsPerBlock} + threadIdx.x / kWarp; n < s.tokens; n += warps) {
    if (lane >= packs) continue;
    const int64_t slot = slots[n];
    const In *k_row = reinterpret_cast<const In *>(key + n * s.key_stride);
    const In *v_row = reinterpret_cast<const In *>(value + n * s.value_stride);
    int64_t i = lane;
    In k = load_now(k_row + i), v = load_now(v_row + i);  // in flight while the slot arrives
    if (slot < 0) continue;
    const int64_t block = s.block_size_divisor.quotient(slot);
    const int64_t page = block * s.block_stride + (slot - block * s.block_size) * s.page_stride;
    // The lane's pack's head and place in it, carried along the loop.
    int64_t head = lane / packs_per_head;
    int in_head = lane % packs_per_head;
    const int head_step = kWarp / packs_per_head, in_head_step = kWarp % packs_per_head;
    for (;;) {
      const int64_t at = page + head * s.head_stride + in_head * N;
      Out k_store, v_store;
      if constexpr (kFloat8) {
        float kq[N], vq[N];
#pragma unroll
        for (int j = 0; j < N; ++j) {
          kq[j] = divided(E::load(k.v[j]), ks, k_reciprocal);
          vq[j] = divided(E::load(v.v[j]), vs, v_reciprocal);
        }
        k_store = float8_pack<N>(kq);
        v_store = float8_pack<N>(vq);
      } else {
        k_store = k;
        v_store = v;
      }
      *reinterpret_cast<Out *>(k_out + at) = k_store;
      *reinterpret_cast<Out *>(v_out + at) = v_store;
      i += kWarp;
      if (i >= packs) break;
      k = k_row[i], v = v_row[i];
      head += head_step, in_head += in_head_step;
      if (in_head >= packs_per_head) in_head -= packs_per_head, ++head;
    }
  }
}

template <class E, bool kFloat8, int N>
int32_t launch(void *key, void *value, void *key_cache, void *value_cache, void *slot_mapping,
               void *k_scale, void *v_scale, const CacheShape &shape, int32_t sm_count, void *stream) {
  using T = typename E::Storage;
  // A warp a token; at most kMaxBlocks blocks, however many multiprocessors sm_count names.
  const unsigned threads = static_cast<unsigned>(shape.tokens >= kWarpsPerBlock ? kMaxThreads
                                                                                 : shape.tokens * kWarp);
  const int64_t cap = static_cast<int64_t>(sm_count) * (2048 / kMaxThreads);
  const unsigned blocks = blocks_for(shape.tokens, kWarpsPerBlock, cap < kMaxBlocks ? cap : kMaxBlocks);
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
                            block_stride, page_stride, head_stride, Divisor(block_size)};
  return with_element_type(element_type, [&]<class E>() -> int32_t {
    return cache_type == kCacheFloat8E4M3
               ? write<E, true>(key, value, key_cache, value_cache, slot_mapping, k_scale, v_scale, shape,
                                sm_count, stream)
               : write<E, false>(key, value, key_cache, value_cache, slot_mapping, k_scale, v_scale, shape,
                                 sm_count, stream);
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_reshape_and_cache_flash);
