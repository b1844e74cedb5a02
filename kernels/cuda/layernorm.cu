// liblayernorm_cuda, CUDA build: layer norm with weight and bias over the
// last dimension, a block per row at a time.
//   out[r, c] = (x[r, c] - mean_r) / sqrt(var_r + eps) * weight[c] + bias[c]
// Summed in float, shifted and scaled so that float holds what the host
// build's double sums hold: the sums are of x - x[r, 0] (a constant row gives
// deviations of exactly 0, and a large mean loses nothing to rounding), and
// the squares are of the deviations times a power of two that brings the
// largest near 1 (no overflow, and no underflow for tiny x); only a row whose
// sum of |x - x[r, 0]| passes float's range is lost (NaN). Block sums: warp
// shuffles, then one partial per warp; 16-byte vector accesses when every row
// and both vectors allow them.
//
// Rows of up to 8192 elements (16 a thread) with vector accesses, 4096
// without, are read from global memory once: each
// thread keeps its packs of the row in registers for the sums and the
// output, and its packs of weight and bias for all the rows its block
// handles (a grid of about as many blocks as the device holds at once).
// Longer rows are read three times (sums, squares, output), weight and bias
// once a row.
#include <cfloat>

#include "cuda_kernel.h"

namespace tavrine_cuda {
namespace {

constexpr int kMaxThreads = 512;
constexpr int kMaxWarps = kMaxThreads / kWarp;
/// The sum of `sum` and the largest of `largest` over the block, in every
/// thread. `partials` holds two floats per warp.
__device__ __forceinline__ void block_sum_and_max(float &sum, float &largest, float *partials) {
  const int lane = threadIdx.x % kWarp, warp = threadIdx.x / kWarp;
  const int warps = blockDim.x / kWarp;
#pragma unroll
  for (int offset = kWarp / 2; offset > 0; offset /= 2) {
    sum += __shfl_xor_sync(0xffffffffu, sum, offset);
    largest = fmaxf(largest, __shfl_xor_sync(0xffffffffu, largest, offset));
  }
  __syncthreads();  // the partials of an earlier call have been read
  if (lane == 0) partials[warp] = sum, partials[kMaxWarps + warp] = largest;
  __syncthreads();
  sum = lane < warps ? partials[lane] : 0.0f;
  largest = lane < warps ? partials[kMaxWarps + lane] : 0.0f;
#pragma unroll
  for (int offset = kWarp / 2; offset > 0; offset /= 2) {
    sum += __shfl_xor_sync(0xffffffffu, sum, offset);
    largest = fmaxf(largest, __shfl_xor_sync(0xffffffffu, largest, offset));
  }
}

/// The row's factor 1 / (k sqrt(var + eps)) for the scaled variance var k^2,
/// clamped to float (see layer_norm_rows).
__device__ __forceinline__ float norm_factor(float scaled_variance_sum, float inverse_cols, float k, double eps) {
  // 1 / sqrt(var k^2 + eps k^2), in double, where eps k^2 neither overflows nor underflows.
  const double scaled_variance = static_cast<double>(scaled_variance_sum * inverse_cols);
  const double factor = 1.0 / sqrt(scaled_variance + eps * k * k);
  // Past float's range only for a constant row (all d = 0, which then gives the
  // bias); infinite only with eps 0 too, where 0 * inf gives NaN, as on the host.
  return factor > FLT_MAX && factor <= DBL_MAX ? FLT_MAX : static_cast<float>(factor);
}

/// Rows of at most kHeld * blockDim.x packs, each read once: thread t keeps
/// packs t + j * blockDim.x (j < kHeld) of the row, of weight and of bias, as
/// floats.
template <class E, int N, int kHeld = kHeldPacks<N>>
// One block a multiprocessor at the least: without it, the sm_100 and sm_120
// ptxas kept the scalar variants to 64 registers a thread and spilled.
__global__ void __launch_bounds__(kMaxThreads, 1)
    layer_norm_held(typename E::Storage *out, const typename E::Storage *x,
                    const typename E::Storage *weight, const typename E::Storage *bias, int64_t rows,
                    int64_t cols, double eps) {
  using P = Pack<typename E::Storage, N>;
  __shared__ float partials[2 * kMaxWarps];
  const int packs = static_cast<int>(cols / N);  // at most kHeld * blockDim.x
  const float inverse_cols = 1.0f / static_cast<float>(cols);
  const int first = static_cast<int>(threadIdx.x), step = static_cast<int>(blockDim.x);
  float w[kHeld * N], b[kHeld * N], v[kHeld * N];
#pragma unroll
  for (int j = 0; j < kHeld; ++j) {
    const int i = first + j * step;
    if (i >= packs) continue;
    const P pw = reinterpret_cast<const P *>(weight)[i], pb = reinterpret_cast<const P *>(bias)[i];
#pragma unroll
    for (int e = 0; e < N; ++e) w[j * N + e] = E::load(pw.v[e]), b[j * N + e] = E::load(pb.v[e]);
  }
  for (int64_t r = blockIdx.x; r < rows; r += gridDim.x) {
    const P *row = reinterpret_cast<const P *>(x + r * cols);
    P p[kHeld];
#pragma unroll
    for (int j = 0; j < kHeld; ++j) {
      if (first + j * step < packs) p[j] = row[first + j * step];
    }
    // The shift, x[r, 0]: read by one lane of each warp, passed to the others.
    float shift = threadIdx.x % kWarp == 0 ? E::load(x[r * cols]) : 0.0f;
    shift = __shfl_sync(0xffffffffu, shift, 0);
    float sum = 0.0f, largest = 0.0f;
#pragma unroll
    for (int j = 0; j < kHeld; ++j) {
      if (first + j * step >= packs) continue;
#pragma unroll
      for (int e = 0; e < N; ++e) {
        v[j * N + e] = E::load(p[j].v[e]) - shift;
        sum += v[j * N + e];
        largest = fmaxf(largest, fabsf(v[j * N + e]));
      }
    }
    block_sum_and_max(sum, largest, partials);
    const float mean = sum * inverse_cols;  // of x - shift
    // |x - shift - mean| is at most 2 * largest: scaled by k, below 8.
    const float k = power_of_two_scale(largest);
    float squares = 0.0f;
#pragma unroll
    for (int j = 0; j < kHeld; ++j) {
      if (first + j * step >= packs) continue;
#pragma unroll
      for (int e = 0; e < N; ++e) {
        const float d = (v[j * N + e] - mean) * k;
        squares += d * d;
      }
    }
    const float f = norm_factor(block_sum(squares, partials), inverse_cols, k, eps);
    // Each thread writes only what it has read itself, so out may be x.
    P *dst = reinterpret_cast<P *>(out + r * cols);
#pragma unroll
    for (int j = 0; j < kHeld; ++j) {
      if (first + j * step >= packs) continue;
      P o;
#pragma unroll
      for (int e = 0; e < N; ++e) {
        const float d = (v[j * N + e] - mean) * k;
        o.v[e] = E::store(d * f * w[j * N + e] + b[j * N + e]);
      }
      dst[first + j * step] = o;
    }
  }
}

/// Rows of any length: read three times.
template <class E, int N>
__global__ void __launch_bounds__(kMaxThreads)
    layer_norm_rows(typename E::Storage *out, const typename E::Storage *x,
                    const typename E::Storage *weight, const typename E::Storage *bias, int64_t rows,
                    int64_t cols, double eps) {
  using P = Pack<typename E::Storage, N>;
  __shared__ float partials[2 * kMaxWarps];
  const int64_t packs = cols / N;
  const P *w = reinterpret_cast<const P *>(weight);
  const P *b = reinterpret_cast<const P *>(bias);
  const float inverse_cols = 1.0f / static_cast<float>(cols);
  for (int64_t r = blockIdx.x; r < rows; r += gridDim.x) {
    const P *row = reinterpret_cast<const P *>(x + r * cols);
    // The shift, x[r, 0]: read by one lane of each warp, passed to the others.
    float shift = threadIdx.x % kWarp == 0 ? E::load(x[r * cols]) : 0.0f;
    shift = __shfl_sync(0xffffffffu, shift, 0);
    float sum = 0.0f, largest = 0.0f;
    for (int64_t i = threadIdx.x; i < packs; i += blockDim.x) {
      const P p = row[i];
#pragma unroll
      for (int j = 0; j < N; ++j) {
        const float v = E::load(p.v[j]) - shift;
        sum += v;
        largest = fmaxf(largest, fabsf(v));
      }
    }
    block_sum_and_max(sum, largest, partials);
    const float mean = sum * inverse_cols;  // of x - shift
    // |x - shift - mean| is at most 2 * largest: scaled by k, below 8.
    const float k = power_of_two_scale(largest);
    float squares = 0.0f;
    for (int64_t i = threadIdx.x; i < packs; i += blockDim.x) {
      const P p = row[i];
#pragma unroll
      for (int j = 0; j < N; ++j) {
        const float d = (E::load(p.v[j]) - shift - mean) * k;
        squares += d * d;
      }
    }
    // (x - mean) * rstd = d * factor, d the scaled deviation: factor =
    // 1 / (k sqrt(var + eps)).
    const float f = norm_factor(block_sum(squares, partials), inverse_cols, k, eps);
    // Each thread writes only what it has read itself, so out may be x.
    P *dst = reinterpret_cast<P *>(out + r * cols);
    for (int64_t i = threadIdx.x; i < packs; i += blockDim.x) {
      const P p = row[i], pw = w[i], pb = b[i];
      P o;
#pragma unroll
      for (int j = 0; j < N; ++j) {
        const float d = (E::load(p.v[j]) - shift - mean) * k;
        o.v[j] = E::store(d * f * E::load(pw.v[j]) + E::load(pb.v[j]));
      }
      dst[i] = o;
    }
  }
}

template <class E, int N>
int32_t launch(void *out, const void *x, const void *weight, const void *bias, int64_t rows,
               int64_t cols, double eps, void *stream) {
  using T = typename E::Storage;
  const int64_t packs = cols / N;
  const bool held = packs <= int64_t{kHeldPacks<N>} * kMaxThreads;
  // Held: the fewest warps whose threads hold at most kHeldPacks each.
  const int64_t per_thread = held ? kHeldPacks<N> : 1;
  const int64_t warps = (packs + per_thread * kWarp - 1) / (per_thread * kWarp);
  const unsigned threads = static_cast<unsigned>(warps >= kMaxWarps ? kMaxThreads : warps * kWarp);
  return launch_on_stream_device(stream, out, [&](cudaStream_t s) {
    auto kernel = held ? layer_norm_held<E, N> : layer_norm_rows<E, N>;
    const unsigned blocks = held ? row_blocks(rows, threads) : blocks_for(rows, 1);
    kernel<<<blocks, threads, 0, s>>>(static_cast<T *>(out), static_cast<const T *>(x),
                                      static_cast<const T *>(weight), static_cast<const T *>(bias), rows,
                                      cols, eps);
  });
}

}  // namespace
}  // namespace tavrine_cuda

using namespace tavrine_cuda;

/// out (rows x cols), x (rows x cols), weight (cols), bias (cols): contiguous
/// device memory, all of the element type `type_code` names. Queued on
/// `stream`.
TAVRINE_CUDA_EXPORT int32_t tavrine_layernorm_bias_cuda(void *out, void *x, void *weight, void *bias,
                                                        int64_t rows, int64_t cols, double eps,
                                                        int32_t type_code, void *stream) {
  if (const int32_t refused = layernorm_refusal(out, x, weight, bias, rows, cols, eps, type_code)) {
    return refused;
  }
  if (rows == 0 || cols == 0) return kOk;
  return with_element_type(type_code, [&]<class E>() -> int32_t {
    constexpr int kVector = 16 / sizeof(typename E::Storage);
    if (cols % kVector == 0 && aligned_to(16, out, x, weight, bias)) {
      return launch<E, kVector>(out, x, weight, bias, rows, cols, eps, stream);
    }
    return launch<E, 1>(out, x, weight, bias, rows, cols, eps, stream);
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_layernorm_bias_cuda);
