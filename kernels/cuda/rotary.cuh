// The NeoX-style rotary embedding kernel that librotary_embedding (float32)
// and librotary_embedding_typed (every element type) share, applied in place
// to query and key, the products computed in float. Tokens go along the
// grid's x, groups of heads (of query heads, then key heads) along its y; a
// block's threads take the (head, i) items of its group, N pairs each (16
// bytes of x[i..] and of x[i + rot_dim/2..] when the rows, heads and cache
// rows allow such accesses, else 1), so that neighbouring threads touch
// neighbouring elements of a head and of the cache row. For position
// p = positions[n] and i < rot_dim/2:
//   (x[i], x[i + rot_dim/2]) <- rotate(x[i], x[i + rot_dim/2], cache[p, i], cache[p, rot_dim/2 + i])
// When query and key share no memory, each thread loads two items before it
// stores either, and the pointers are __restrict__; when they overlap, each
// item is stored before the next is loaded.
// A token with a negative position is left as it is: the positions lie in
// device memory, so the host cannot refuse them before the launch.
#pragma once
#include <type_traits>

#include "cuda_kernel.h"

namespace tavrine_cuda {
namespace {

constexpr int kRotaryThreads = 256;

struct RotaryShape {
  int64_t query_heads, key_heads, head_size, half, rot_dim;
  int64_t query_stride0, query_stride1, key_stride0, key_stride1;
  int64_t num_tokens;
  Divisor seq_len;
  int items_per_head, heads_per_group;  // items of N pairs
};

template <class T, bool kRestrict>
using RotaryPointer = std::conditional_t<kRestrict, T *__restrict__, T *>;

template <class E, class C, int N>
struct RotaryItem {
  Pack<typename E::Storage, N> x1, x2;
  Pack<typename C::Storage, N> cos, sin;
  typename E::Storage *x;  // null: no item
};

template <class I, class E, class C, int N, bool kDisjoint>
__global__ void __launch_bounds__(kRotaryThreads)
    rotary(const I *positions, RotaryPointer<typename E::Storage, kDisjoint> query,
           RotaryPointer<typename E::Storage, kDisjoint> key,
           RotaryPointer<const typename C::Storage, kDisjoint> cos_sin_cache, RotaryShape s) {
  using T = typename E::Storage;
  using X = Pack<T, N>;
  using K = Pack<typename C::Storage, N>;
  constexpr int kBatch = kDisjoint ? 2 : 1;  // items loaded before any is stored
  const int64_t heads = s.query_heads + s.key_heads;
  const int group_items = s.items_per_head * s.heads_per_group;
  for (int64_t n = blockIdx.x; n < s.num_tokens; n += gridDim.x) {
    const int64_t p = positions[n];
    if (p < 0) continue;
    const int64_t b = s.seq_len.quotient(n), t = n - b * static_cast<int64_t>(s.seq_len.d);
    const typename C::Storage *cos = cos_sin_cache + p * s.rot_dim;
    const typename C::Storage *sin = cos + s.half;
    // A query or key of width 0 may be null: no offset is added to it then.
    T *query_row = s.query_heads > 0 ? query + b * s.query_stride0 + t * s.query_stride1 : nullptr;
    T *key_row = s.key_heads > 0 ? key + b * s.key_stride0 + t * s.key_stride1 : nullptr;
    for (int64_t group = blockIdx.y; group * s.heads_per_group < heads; group += gridDim.y) {
      const int64_t first_head = group * s.heads_per_group;
      for (int k = threadIdx.x; k < group_items; k += kBatch * blockDim.x) {
        RotaryItem<E, C, N> items[kBatch];
#pragma unroll
        for (int j = 0; j < kBatch; ++j) {
          const int item = k + j * static_cast<int>(blockDim.x);
          const int64_t head = first_head + item / s.items_per_head;
          items[j].x = nullptr;
          if (item >= group_items || head >= heads) continue;
          const int i = item % s.items_per_head * N;
          T *x = head < s.query_heads ? query_row + head * s.head_size
                                      : key_row + (head - s.query_heads) * s.head_size;
          items[j].x = x + i;
          items[j].x1 = *reinterpret_cast<const X *>(x + i);
          items[j].x2 = *reinterpret_cast<const X *>(x + i + s.half);
          items[j].cos = *reinterpret_cast<const K *>(cos + i);
          items[j].sin = *reinterpret_cast<const K *>(sin + i);
        }
#pragma unroll
        for (int j = 0; j < kBatch; ++j) {
          if (!items[j].x) continue;
          X first, second;
#pragma unroll
          for (int e = 0; e < N; ++e) {
            const Rotated r = rotate(E::load(items[j].x1.v[e]), E::load(items[j].x2.v[e]),
                                     C::load(items[j].cos.v[e]), C::load(items[j].sin.v[e]));
            first.v[e] = E::store(r.first);
            second.v[e] = E::store(r.second);
          }
          *reinterpret_cast<X *>(items[j].x) = first;
          *reinterpret_cast<X *>(items[j].x + s.half) = second;
        }
      }
    }
  }
}

/// Whether the rows of query and key, as the strides lay them out, share no
/// byte (conservatively: their address ranges do not meet).
template <class T>
bool rotary_disjoint(const T *query, const T *key, const RotaryShape &s, int64_t batches, int64_t seq_len) {
  if (s.query_heads == 0 || s.key_heads == 0) return true;
  if (s.query_stride0 < 0 || s.query_stride1 < 0 || s.key_stride0 < 0 || s.key_stride1 < 0) return false;
  const auto end = [&](const T *base, int64_t stride0, int64_t stride1, int64_t width) {
    return reinterpret_cast<uintptr_t>(base + (batches - 1) * stride0 + (seq_len - 1) * stride1 + width);
  };
  const uintptr_t q = reinterpret_cast<uintptr_t>(query), k = reinterpret_cast<uintptr_t>(key);
  const uintptr_t q_end = end(query, s.query_stride0, s.query_stride1, s.query_heads * s.head_size);
  const uintptr_t k_end = end(key, s.key_stride0, s.key_stride1, s.key_heads * s.head_size);
  return q_end <= k || k_end <= q;
}

template <class I, class E, class C, int N, bool kDisjoint>
void rotary_launch(dim3 grid, unsigned threads, cudaStream_t stream, const I *positions,
                   typename E::Storage *query, typename E::Storage *key, const typename C::Storage *cache,
                   const RotaryShape &shape) {
  rotary<I, E, C, N, kDisjoint><<<grid, threads, 0, stream>>>(positions, query, key, cache, shape);
}

/// Queues the rotary embedding of arguments the caller has checked: positions
/// (batch x seq_len) of I; query and key (batch x seq_len x width) of E, token
/// (b, t) at b*stride0 + t*stride1 elements, each token's row contiguous;
/// cos_sin_cache (max_position x rot_dim) of C, contiguous.
template <class I, class E, class C>
int32_t queue_rotary(const void *positions, void *query, void *key, const void *cos_sin_cache,
                     int32_t query_width, int32_t key_width, int32_t head_size, int32_t rot_dim,
                     int64_t query_stride0, int64_t query_stride1, int64_t key_stride0, int64_t key_stride1,
                     int64_t num_tokens, int64_t seq_len, int32_t sm_count, void *stream) {
  using T = typename E::Storage;
  using CT = typename C::Storage;
  const int64_t half = rot_dim / 2, heads = query_width / head_size + key_width / head_size;
  if (num_tokens == 0 || heads * half == 0) return kOk;
  T *q = static_cast<T *>(query), *k = static_cast<T *>(key);
  const CT *cache = static_cast<const CT *>(cos_sin_cache);
  constexpr int kVector = 16 / sizeof(T);  // elements of a 16-byte access of x
  const bool vector = half % kVector == 0 && head_size % kVector == 0 && rot_dim % kVector == 0 &&
                      (query_width == 0 || (query_stride0 % kVector == 0 && query_stride1 % kVector == 0 &&
                                            aligned_to(16, q))) &&
                      (key_width == 0 || (key_stride0 % kVector == 0 && key_stride1 % kVector == 0 &&
                                          aligned_to(16, k))) &&
                      aligned_to(kVector * sizeof(CT), cache);
  const int v = vector ? kVector : 1;
  const int64_t items_per_head = half / v;  // at most 2^30
  // A group: as many whole heads as fill the block's threads, at least one.
  const int64_t per_group = items_per_head >= kRotaryThreads ? 1 : kRotaryThreads / items_per_head;
  const int64_t heads_per_group = per_group < heads ? per_group : heads;
  const RotaryShape shape = {query_width / head_size, key_width / head_size, head_size, half, rot_dim,
                             query_stride0, query_stride1, key_stride0, key_stride1, num_tokens,
                             Divisor(seq_len), static_cast<int>(items_per_head), static_cast<int>(heads_per_group)};
  const int64_t group_items = items_per_head * heads_per_group;
  const int64_t warps = (group_items + kWarp - 1) / kWarp;
  const unsigned threads =
      static_cast<unsigned>(warps >= kRotaryThreads / kWarp ? kRotaryThreads : warps * kWarp);
  const int64_t groups = (heads + heads_per_group - 1) / heads_per_group;
  // At most kMaxBlocks in all, however many multiprocessors sm_count names.
  const int64_t group_blocks = groups < kMaxBlocks ? groups : kMaxBlocks;
  const int64_t cap = static_cast<int64_t>(sm_count) * 32 / group_blocks;
  const unsigned token_blocks = blocks_for(num_tokens, 1, cap < 1 ? 1 : cap < kMaxBlocks ? cap : kMaxBlocks);
  const dim3 grid(token_blocks, static_cast<unsigned>(group_blocks));
  const bool apart = rotary_disjoint(q, k, shape, num_tokens / seq_len, seq_len);
  return launch_on_stream_device(stream, shape.query_heads > 0 ? query : key, [&](cudaStream_t s) {
    auto run = vector ? (apart ? rotary_launch<I, E, C, kVector, true> : rotary_launch<I, E, C, kVector, false>)
                      : (apart ? rotary_launch<I, E, C, 1, true> : rotary_launch<I, E, C, 1, false>);
    run(grid, threads, s, static_cast<const I *>(positions), q, k, cache, shape);
  });
}

}  // namespace
}  // namespace tavrine_cuda
