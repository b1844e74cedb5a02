// libtau_tail, CUDA build: the temperature tail of attention's input
// projection, per head of a packed q|k|v row. Each head segment of a row (q_h,
// k_h, and v_h unless in place) is taken by a group of lanes of one warp, as
// many as its packs up to the warp (a power of two): so for head sizes 64 and
// 128 every lane has a pack (or more) and a warp takes several segments. The
// segment's squared norm is a shuffle sum in float within the group, then
// each lane scales the elements it read, kept in registers (up to kHeld packs
// a lane: heads of up to 512 float32 elements, or 1024 of 16 bits, with
// vector accesses; longer ones are read again from global memory).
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
constexpr int kHeld = 4;  // packs a lane keeps in registers

/// The sum of `sum` and the largest of `largest` over each aligned group of
/// `lanes` lanes (a power of two), in every lane of the group.
__device__ __forceinline__ void group_sum_and_max(float &sum, float &largest, int lanes) {
#pragma unroll
  for (int offset = kWarp / 2; offset > 0; offset /= 2) {
    if (offset >= lanes) continue;  // the same for the whole warp
    sum += __shfl_xor_sync(0xffffffffu, sum, offset);
    largest = fmaxf(largest, __shfl_xor_sync(0xffffffffu, largest, offset));
  }
}

__device__ __forceinline__ float group_sum(float sum, int lanes) {
#pragma unroll
  for (int offset = kWarp / 2; offset > 0; offset /= 2) {
    if (offset < lanes) sum += __shfl_xor_sync(0xffffffffu, sum, offset);
  }
  return sum;
}

/// segments_per_row: 3 (q, k and v heads) or 2 when out is qkv, v staying put.
/// lanes: the lanes of a segment's group, a power of two up to the warp.
template <class E, int N>
// One block a multiprocessor at the least: without it, the sm_100 and sm_120
// ptxas kept the scalar variants to 64 registers a thread and spilled.
__global__ void __launch_bounds__(kThreads, 1)
    tau_tail(const typename E::Storage *qkv, const typename E::Storage *__restrict__ tau,
             typename E::Storage *out, typename E::Storage *__restrict__ norms, int64_t rows, int64_t heads,
             int64_t head_size, int64_t segments_per_row, int lanes, Divisor per_row, Divisor by_heads) {
  using P = Pack<typename E::Storage, N>;
  const int lane = threadIdx.x % kWarp;
  const int member = lane % lanes;  // in the group
  const int groups = kWarp / lanes;  // segments a warp takes at a time
  const int64_t segments = rows * heads * segments_per_row;
  const int packs = static_cast<int>(head_size / N);
  const bool held = packs <= kHeld * lanes;  // the same for the whole launch
  const int64_t width = heads * head_size;  // of each of q, k and v
  const int64_t step = static_cast<int64_t>(gridDim.x) * kWarpsPerBlock * groups;
  // The whole warp goes round the loop together (its shuffles take every lane);
  // a group past the last segment adds zeros and writes nothing.
  for (int64_t first = (blockIdx.x * int64_t{kWarpsPerBlock} + threadIdx.x / kWarp) * groups; first < segments;
       first += step) {
    const int64_t s = first + lane / lanes;
    const bool active = s < segments;
    const int64_t r = active ? per_row.quotient(s) : 0, rest = active ? s - r * heads * segments_per_row : 0;
    const int64_t part = by_heads.quotient(rest), h = rest - part * heads;  // part 0 q, 1 k, 2 v
    const int64_t at = r * 3 * width + part * width + h * head_size;
    const P *src = reinterpret_cast<const P *>(qkv + at);
    P *dst = reinterpret_cast<P *>(out + at);
    const bool scaled = active && part != 2;
    P values[kHeld];
    float squares = 0.0f, largest = 0.0f;
    if (held) {
#pragma unroll
      for (int j = 0; j < kHeld; ++j) {
        const int i = member + j * lanes;
        if (!active || i >= packs) continue;
        values[j] = src[i];
        if (part == 2) {
          dst[i] = values[j];
          continue;
        }
#pragma unroll
        for (int e = 0; e < N; ++e) {
          const float x = E::load(values[j].v[e]);
          squares += x * x;
          largest = fmaxf(largest, fabsf(x));
        }
      }
    } else {
      for (int i = member; active && i < packs; i += lanes) {
        const P p = src[i];
        if (part == 2) {
          dst[i] = p;
          continue;
        }
#pragma unroll
        for (int e = 0; e < N; ++e) {
          const float x = E::load(p.v[e]);
          squares += x * x;
          largest = fmaxf(largest, fabsf(x));
        }
      }
    }
    group_sum_and_max(squares, largest, lanes);
    float norm = sqrtf(squares);
    // Squares that overflowed (|x| from about 1e19) or fell below float's
    // normal range: summed again scaled by a power of two k that brings the
    // largest near 1, and the norm scaled back. The groups of a segment hold
    // the same sums; the warp sums again when any of its groups needs it.
    const bool mend = scaled && (!(squares <= FLT_MAX) || (largest > 0.0f && largest < 0x1p-63f));
    if (__any_sync(0xffffffffu, mend)) {
      const float k = power_of_two_scale(largest);
      float sum = 0.0f;
      if (held) {
#pragma unroll
        for (int j = 0; j < kHeld; ++j) {
          if (!scaled || member + j * lanes >= packs) continue;
#pragma unroll
          for (int e = 0; e < N; ++e) {
            const float x = E::load(values[j].v[e]) * k;
            sum += x * x;
          }
        }
      } else {
        for (int i = member; scaled && i < packs; i += lanes) {
          const P p = src[i];
#pragma unroll
          for (int e = 0; e < N; ++e) {
            const float x = E::load(p.v[e]) * k;
            sum += x * x;
          }
        }
      }
      sum = group_sum(sum, lanes);
      if (mend) norm = sqrtf(sum) / k;
    }
    if (!scaled) continue;
    const float scale = tau_tail_scale(E::load(tau[part * heads + h]), norm);
    // Each lane writes only what it has read itself, so out may be qkv.
    if (held) {
#pragma unroll
      for (int j = 0; j < kHeld; ++j) {
        const int i = member + j * lanes;
        if (i >= packs) continue;
        P o;
#pragma unroll
        for (int e = 0; e < N; ++e) o.v[e] = E::store(E::load(values[j].v[e]) * scale);
        dst[i] = o;
      }
    } else {
      for (int i = member; i < packs; i += lanes) {
        const P p = src[i];
        P o;
#pragma unroll
        for (int e = 0; e < N; ++e) o.v[e] = E::store(E::load(p.v[e]) * scale);
        dst[i] = o;
      }
    }
    if (member == 0) norms[r * 2 * heads + part * heads + h] = E::store(norm);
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
    // A group of lanes a segment: the power of two at or above its packs, up to the warp.
    const int64_t packs = head_size / (vector ? kVector : 1);
    int lanes = 1;
    while (lanes < kWarp && lanes < packs) lanes *= 2;
    const unsigned blocks = blocks_for(rows * heads * segments_per_row, int64_t{kWarpsPerBlock} * (kWarp / lanes));
    return launch_on_stream_device(stream, out, [&](cudaStream_t s) {
      auto kernel = vector ? tau_tail<E, kVector> : tau_tail<E, 1>;
      kernel<<<blocks, kThreads, 0, s>>>(static_cast<const T *>(qkv), static_cast<const T *>(tau),
                                         static_cast<T *>(out), static_cast<T *>(norms), rows, heads,
                                         head_size, segments_per_row, lanes, Divisor(heads > 0 ? heads * segments_per_row : 1),
                                         Divisor(heads > 0 ? heads : 1));
    });
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_tau_tail_apply_cuda);
