// librms_norm, CUDA build: RMS norm over the last dimension times a weight,
// optionally after a residual add whose sum is written out too; one block
// per row.
//   s[r, c]   = x[r, c] + residual[r, c]           (rounded to the element type, into sum_out)
//   out[r, c] = s[r, c] / sqrt(mean_c s[r, c]^2 + eps) * weight[c]
// with s = x when there is no residual. The squares are a block sum in float
// (warp shuffles, then one partial per warp); 16-byte vector accesses when
// every row and the weight allow them.
#include "cuda_kernel.h"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"

namespace tavrine_cuda {
namespace {

constexpr int kMaxThreads = 512;

template <class E, int N, bool kResidual>
__global__ void __launch_bounds__(kMaxThreads)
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
  const int64_t warps = (packs + kWarp - 1) / kWarp;
  const unsigned threads = static_cast<unsigned>(warps >= kMaxThreads / kWarp ? kMaxThreads : warps * kWarp);
  const unsigned blocks = blocks_for(rows, 1);
  return launch_on_stream_device(stream, out, [&](cudaStream_t s) {
    if (has_residual) {
      rms_norm_rows<E, N, true><<<blocks, threads, 0, s>>>(
          static_cast<T *>(out), static_cast<T *>(sum_out), static_cast<const T *>(x),
          static_cast<const T *>(residual), static_cast<const T *>(weight), rows, cols, eps);
    } else {
      rms_norm_rows<E, N, false><<<blocks, threads, 0, s>>>(
          static_cast<T *>(out), nullptr, static_cast<const T *>(x), nullptr,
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
