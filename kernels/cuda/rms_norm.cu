// librms_norm, CUDA build: RMS norm over the last dimension times a weight,
// optionally after a residual add whose sum is written out too; a block per
// row at a time.
//   s[r, c]   = x[r, c] + residual[r, c]           (rounded to the element type, into sum_out)
//   out[r, c] = s[r, c] / sqrt(mean_c s[r, c]^2 + eps) * weight[c]
// with s = x when there is no residual. The squares are a block sum in float
// (warp shuffles, then one partial per warp); 16-byte vector accesses when
// every row and the weight allow them.
//
// Rows of up to 8192 elements (16 a thread) with vector accesses, 4096
// without, are read from global memory once: each thread keeps its packs of
// s in registers for the squares and the output, and its packs of the weight
// for all the rows its block handles (a grid of about as many blocks as the
// device holds at once). Longer rows read s twice (x, or the sum written
// back) and the weight once a row.
#include "cuda_kernel.h"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"

namespace tavrine_cuda {
namespace {

constexpr int kMaxThreads = 512;

/// Rows of at most kHeld * blockDim.x packs, each read once: thread t keeps
/// packs t + j * blockDim.x (j < kHeld) of s and of the weight, as floats.
template <class E, int N, bool kResidual, int kHeld = kHeldPacks<N>>
// One block a multiprocessor at the least: registers enough for the held row
// without spills (ptxas keeps to 64 a thread otherwise).
__global__ void __launch_bounds__(kMaxThreads, 1)
    rms_norm_held(typename E::Storage *out, typename E::Storage *sum_out, const typename E::Storage *x,
                  const typename E::Storage *residual, const typename E::Storage *weight, int64_t rows,
                  int64_t cols, float eps) {
  using P = Pack<typename E::Storage, N>;
  __shared__ float partials[kMaxThreads / kWarp];
  const int packs = static_cast<int>(cols / N);  // at most kHeld * blockDim.x
  const float inverse_cols = 1.0f / static_cast<float>(cols);
  const int first = static_cast<int>(threadIdx.x), step = static_cast<int>(blockDim.x);
  float w[kHeld * N], v[kHeld * N];
#pragma unroll
  for (int j = 0; j < kHeld; ++j) {
    const int i = first + j * step;
    if (i >= packs) continue;
    const P pw = reinterpret_cast<const P *>(weight)[i];
#pragma unroll
    for (int e = 0; e < N; ++e) w[j * N + e] = E::load(pw.v[e]);
  }
  for (int64_t r = blockIdx.x; r < rows; r += gridDim.x) {
    const P *source = reinterpret_cast<const P *>(x + r * cols);
    P p[kHeld];
#pragma unroll
    for (int j = 0; j < kHeld; ++j) {
      if (first + j * step < packs) p[j] = source[first + j * step];
    }
    if constexpr (kResidual) {
      // Each thread writes the sum of the columns it has read itself: sum_out
      // may be x or residual.
      const P *add = reinterpret_cast<const P *>(residual + r * cols);
      P *sum = reinterpret_cast<P *>(sum_out + r * cols);
#pragma unroll
      for (int j = 0; j < kHeld; ++j) {
        if (first + j * step >= packs) continue;
        const P b = add[first + j * step];
#pragma unroll
        for (int e = 0; e < N; ++e) p[j].v[e] = E::store(E::load(p[j].v[e]) + E::load(b.v[e]));
        sum[first + j * step] = p[j];
      }
    }
    float squares = 0.0f;
#pragma unroll
    for (int j = 0; j < kHeld; ++j) {
      if (first + j * step >= packs) continue;
#pragma unroll
      for (int e = 0; e < N; ++e) {
        v[j * N + e] = E::load(p[j].v[e]);
        squares += v[j * N + e] * v[j * N + e];
      }
    }
    const float scale = rms_scale(block_sum(squares, partials), inverse_cols, eps);
    // Again only the thread's own columns: out may be x.
    P *dst = reinterpret_cast<P *>(out + r * cols);
#pragma unroll
    for (int j = 0; j < kHeld; ++j) {
      if (first + j * step >= packs) continue;
      P o;
#pragma unroll
      for (int e = 0; e < N; ++e) o.v[e] = E::store(v[j * N + e] * scale * w[j * N + e]);
      dst[first + j * step] = o;
    }
  }
}

/// Rows of any length: s read twice.
template <class E, int N, bool kResidual>
// One block a multiprocessor at the least: without it, the sm_100 and sm_120
// ptxas kept the scalar variants to 64 registers a thread and spilled.
__global__ void __launch_bounds__(kMaxThreads, 1)
    rms_norm_rows(typename E::Storage *out, typename E::Storage *sum_out, const typename E::Storage *x,
                  const typename E::Storage *residual, const typename E::Storage *weight, int64_t rows,
                  int64_t cols, float eps) {
  using P = Pack<typename E::Storage, N>;
  __shared__ float partials[kMaxThreads / kWarp];
  const int64_t packs = cols / N;
  const P *w = reinterpret_cast<const P *>(weight);
  const float inverse_cols = 1.0f / static_cast<float>(cols);
  for (int64_t r = blockIdx.x; r < rows; r += gridDim.x) {
    const P *source = reinterpret_cast<const P *>(x + r * cols);
    float squares = 0.0f;
    if constexpr (kResidual) {
      // Each thread writes the sum of the columns it has read itself, and
      // reads back only those: sum_out may be x or residual.
      const P *add = reinterpret_cast<const P *>(residual + r * cols);
      P *sum = reinterpret_cast<P *>(sum_out + r * cols);
      for (int64_t i = threadIdx.x; i < packs; i += blockDim.x) {
        const P a = source[i], b = add[i];
        P s;
#pragma unroll
        for (int j = 0; j < N; ++j) {
          s.v[j] = E::store(E::load(a.v[j]) + E::load(b.v[j]));
          const float v = E::load(s.v[j]);
          squares += v * v;
        }
        sum[i] = s;
      }
      source = sum;
    } else {
      for (int64_t i = threadIdx.x; i < packs; i += blockDim.x) {
        const P a = source[i];
#pragma unroll
        for (int j = 0; j < N; ++j) {
          const float v = E::load(a.v[j]);
          squares += v * v;
        }
      }
    }
    const float scale = rms_scale(block_sum(squares, partials), inverse_cols, eps);
    // Again only the thread's own columns: out may be x.
    P *dst = reinterpret_cast<P *>(out + r * cols);
    for (int64_t i = threadIdx.x; i < packs; i += blockDim.x) {
      const P a = source[i], pw = w[i];
      P o;
#pragma unroll
      for (int j = 0; j < N; ++j) o.v[j] = E::store(E::load(a.v[j]) * scale * E::load(pw.v[j]));
      dst[i] = o;
    }
  }
}

template <class E, int N>
int32_t launch(void *out, void *sum_out, const void *x, const void *residual, const void *weight,
               int64_t rows, int64_t cols, float eps, bool has_residual, void *stream) {
  using T = typename E::Storage;
  const int64_t packs = cols / N;
  const bool held = packs <= int64_t{kHeldPacks<N>} * kMaxThreads;
  // Held: the fewest warps whose threads hold at most kHeldPacks each.
  const int64_t per_thread = held ? kHeldPacks<N> : 1;
  const int64_t warps = (packs + per_thread * kWarp - 1) / (per_thread * kWarp);
  const unsigned threads = static_cast<unsigned>(warps >= kMaxThreads / kWarp ? kMaxThreads : warps * kWarp);
  return launch_on_stream_device(stream, out, [&](cudaStream_t s) {
    const unsigned blocks = held ? row_blocks(rows, threads) : blocks_for(rows, 1);
    if (has_residual) {
      auto kernel = held ? rms_norm_held<E, N, true> : rms_norm_rows<E, N, true>;
      kernel<<<blocks, threads, 0, s>>>(static_cast<T *>(out), static_cast<T *>(sum_out),
                                        static_cast<const T *>(x), static_cast<const T *>(residual),
                                        static_cast<const T *>(weight), rows, cols, eps);
    } else {
      auto kernel = held ? rms_norm_held<E, N, false> : rms_norm_rows<E, N, false>;
      kernel<<<blocks, threads, 0, s>>>(static_cast<T *>(out), nullptr, static_cast<const T *>(x), nullptr,
                                        static_cast<const T *>(weight), rows, cols, eps);
    }
  });
}

}  // namespace
}  // namespace tavrine_cuda

using namespace tavrine_cuda;

/// out, x (rows x cols), weight (cols), and with has_residual 1 residual and
/// sum_out (rows x cols): contiguous device memory, all of the element type
/// `type_code` names. sum_out and residual are not read with has_residual 0.
/// Queued on `stream`.
TAVRINE_CUDA_EXPORT int32_t tavrine_rms_norm(void *out, void *sum_out, void *x, void *residual,
                                             void *weight, int64_t rows, int64_t cols, double eps,
                                             int32_t has_residual, int32_t type_code, void *stream) {
  if (const int32_t refused = rms_norm_refusal(out, sum_out, x, residual, weight, rows, cols, eps,
                                               has_residual, type_code)) {
    return refused;
  }
  if (rows == 0 || cols == 0) return kOk;
  const float eps_f = eps_as_float(eps);
  const bool with_residual = has_residual == 1;
  return with_element_type(type_code, [&]<class E>() -> int32_t {
    constexpr int kVector = 16 / sizeof(typename E::Storage);
    if (cols % kVector == 0 && aligned_to(16, out, sum_out, x, residual, weight)) {
      return launch<E, kVector>(out, sum_out, x, residual, weight, rows, cols, eps_f, with_residual, stream);
    }
    return launch<E, 1>(out, sum_out, x, residual, weight, rows, cols, eps_f, with_residual, stream);
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_rms_norm);
