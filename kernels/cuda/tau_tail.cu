// libtau_tail, CUDA build: the temperature tail of attention's input
// projection, per head of a packed q|k|v row. One warp per head segment of a
// row (q_h, k_h, and v_h unless in place): the segment's squared norm is a
// warp-shuffle sum in float, then each lane scales the elements it read.
//   out q_h = q_h * (tau[h] / max(||q_h||, 1e-12)),  norms[r, h] = ||q_h||
//   out k_h = k_h * (tau[H + h] / max(||k_h||, 1e-12)),  norms[r, H + h] = ||k_h||
//   out v_h = v_h
// 16-byte vector accesses when the head size and the addresses allow them.
// A NaN in a head makes its norm and all of its outputs NaN, as in torch.
#include <cfloat>

#include "cuda_kernel.h"

namespace tavrine_cuda {
namespace {

constexpr int kThreads = 256;
constexpr int kWarpsPerBlock = kThreads / kWarp;

/// The sum of `sum` and the largest of `largest` over the warp, in every lane.
__device__ __forceinline__ void warp_sum_and_max(float &sum, float &largest) {
#pragma unroll
  for (int offset = kWarp / 2; offset > 0; offset /= 2) {
    sum += __shfl_xor_sync(0xffffffffu, sum, offset);
    largest = fmaxf(largest, __shfl_xor_sync(0xffffffffu, largest, offset));
  }
}

/// segments_per_row: 3 (q, k and v heads) or 2 when out is qkv, v staying put.
template <class E, int N>
__global__ void __launch_bounds__(kThreads)
    tau_tail(const typename E::Storage *qkv, const typename E::Storage *tau, typename E::Storage *out,
             typename E::Storage *norms, int64_t rows, int64_t heads, int64_t head_size,
             int64_t segments_per_row) {
  using P = Pack<typename E::Storage, N>;
  const int lane = threadIdx.x % kWarp;
  const int64_t segments = rows * heads * segments_per_row;
  const int64_t packs = head_size / N;
  const int64_t width = heads * head_size;  // of each of q, k and v
  for (int64_t s = blockIdx.x * static_cast<int64_t>(kWarpsPerBlock) + threadIdx.x / kWarp; s < segments;
       s += static_cast<int64_t>(gridDim.x) * kWarpsPerBlock) {
    const int64_t r = s / (heads * segments_per_row), rest = s % (heads * segments_per_row);
    const int64_t part = rest / heads, h = rest % heads;  // part 0 q, 1 k, 2 v
    const int64_t at = r * 3 * width + part * width + h * head_size;
    const P *src = reinterpret_cast<const P *>(qkv + at);
    P *dst = reinterpret_cast<P *>(out + at);
    if (part == 2) {
      for (int64_t i = lane; i < packs; i += kWarp) dst[i] = src[i];
      continue;
    }
    float squares = 0.0f, largest = 0.0f;
    for (int64_t i = lane; i < packs; i += kWarp) {
      const P p = src[i];
#pragma unroll
      for (int j = 0; j < N; ++j) {
        const float x = E::load(p.v[j]);
        squares += x * x;
        largest = fmaxf(largest, fabsf(x));
      }
    }
    warp_sum_and_max(squares, largest);
    float norm = sqrtf(squares);
    // Squares that overflowed (|x| from about 1e19) or fell below float's
    // normal range: summed again scaled by a power of two k that brings the
    // largest near 1, and the norm scaled back. Every lane holds the same
    // sums, so the whole warp takes the same branch.
    if (!(squares <= FLT_MAX) || (largest > 0.0f && largest < 0x1p-63f)) {
      const float k = power_of_two_scale(largest);
      float scaled = 0.0f;
      for (int64_t i = lane; i < packs; i += kWarp) {
        const P p = src[i];
#pragma unroll
        for (int j = 0; j < N; ++j) {
          const float x = E::load(p.v[j]) * k;
          scaled += x * x;
        }
      }
      norm = sqrtf(warp_sum(scaled)) / k;
    }
    const float scale = tau_tail_scale(E::load(tau[part * heads + h]), norm);
    // Each lane writes only what it has read itself, so out may be qkv.
    for (int64_t i = lane; i < packs; i += kWarp) {
      const P p = src[i];
      P o;
#pragma unroll
      for (int j = 0; j < N; ++j) o.v[j] = E::store(E::load(p.v[j]) * scale);
      dst[i] = o;
    }
    if (lane == 0) norms[r * 2 * heads + part * heads + h] = E::store(norm);
  }
}

}  // namespace
}  // namespace tavrine_cuda

using namespace tavrine_cuda;

/// qkv (rows x 3*heads*head_size) in, tau (2*heads) in, out (like qkv), norms
/// (rows x 2*heads) out: contiguous device memory, all of the element type
/// `type_code` names. Queued on `stream`.
TAVRINE_CUDA_EXPORT int32_t tavrine_tau_tail_apply_cuda(void *qkv, void *tau, void *out, void *norms,
                                                        int64_t rows, int64_t d, int64_t heads,
                                                        int64_t head_size, int32_t type_code,
                                                        void *stream) {
  if (const int32_t refused = tau_tail_refusal(qkv, tau, out, norms, rows, d, heads, head_size, type_code)) {
    return refused;
  }
  if (rows == 0) return kOk;
  const int64_t segments_per_row = out == qkv ? 2 : 3;
  return with_element_type(type_code, [&]<class E>() -> int32_t {
    using T = typename E::Storage;
    constexpr int kVector = 16 / sizeof(T);
    const bool vector = head_size % kVector == 0 && aligned_to(16, qkv, out);
    const unsigned blocks = blocks_for(rows * heads * segments_per_row, kWarpsPerBlock);
    return launch_on_stream_device(stream, out, [&](cudaStream_t s) {
      auto kernel = vector ? tau_tail<E, kVector> : tau_tail<E, 1>;
      kernel<<<blocks, kThreads, 0, s>>>(static_cast<const T *>(qkv), static_cast<const T *>(tau),
                                         static_cast<T *>(out), static_cast<T *>(norms), rows, heads,
                                         head_size, segments_per_row);
    });
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_tau_tail_apply_cuda);
