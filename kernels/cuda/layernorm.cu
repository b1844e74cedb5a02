// liblayernorm_cuda, CUDA build: layer norm with weight and bias over the
// last dimension, one block per row.
//   out[r, c] = (x[r, c] - mean_r) / sqrt(var_r + eps) * weight[c] + bias[c]
// The mean, then the biased variance around it, are block sums in float
// (warp shuffles, then one partial per warp); 16-byte vector accesses when
// every row and both vectors allow them.
#include <cfloat>

#include "cuda_kernel.h"

namespace tavrine_cuda {
namespace {

constexpr int kMaxThreads = 512;

template <class E, int N>
__global__ void __launch_bounds__(kMaxThreads)
    layer_norm_rows(typename E::Storage *out, const typename E::Storage *x,
                    const typename E::Storage *weight, const typename E::Storage *bias, int64_t rows,
                    int64_t cols, float eps) {
  using P = Pack<typename E::Storage, N>;
  __shared__ float partials[kMaxThreads / kWarp];
  const int64_t packs = cols / N;
  const P *w = reinterpret_cast<const P *>(weight);
  const P *b = reinterpret_cast<const P *>(bias);
  const float inverse_cols = 1.0f / static_cast<float>(cols);
  for (int64_t r = blockIdx.x; r < rows; r += gridDim.x) {
    const P *row = reinterpret_cast<const P *>(x + r * cols);
    float sum = 0.0f;
    for (int64_t i = threadIdx.x; i < packs; i += blockDim.x) {
      const P p = row[i];
#pragma unroll
      for (int j = 0; j < N; ++j) sum += E::load(p.v[j]);
    }
    const float mean = block_sum(sum, partials) * inverse_cols;
    float squares = 0.0f;
    for (int64_t i = threadIdx.x; i < packs; i += blockDim.x) {
      const P p = row[i];
#pragma unroll
      for (int j = 0; j < N; ++j) {
        const float d = E::load(p.v[j]) - mean;
        squares += d * d;
      }
    }
    const float rstd = 1.0f / sqrtf(block_sum(squares, partials) * inverse_cols + eps);
    // Each thread writes only what it has read itself, so out may be x.
    P *dst = reinterpret_cast<P *>(out + r * cols);
    for (int64_t i = threadIdx.x; i < packs; i += blockDim.x) {
      const P p = row[i], pw = w[i], pb = b[i];
      P o;
#pragma unroll
      for (int j = 0; j < N; ++j) {
        o.v[j] = E::store((E::load(p.v[j]) - mean) * rstd * E::load(pw.v[j]) + E::load(pb.v[j]));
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
  const int64_t warps = (packs + kWarp - 1) / kWarp;
  const unsigned threads = static_cast<unsigned>(warps >= kMaxThreads / kWarp ? kMaxThreads : warps * kWarp);
  // A positive eps below float's range stays positive (the smallest float),
  // so that a constant row gives the bias, as on the host, not 0/0.
  const float eps_f = eps > 0 && static_cast<float>(eps) == 0.0f ? FLT_TRUE_MIN : static_cast<float>(eps);
  return launch_on_stream_device(stream, out, [&](cudaStream_t s) {
    layer_norm_rows<E, N><<<blocks_for(rows, 1), threads, 0, s>>>(
        static_cast<T *>(out), static_cast<const T *>(x), static_cast<const T *>(weight),
        static_cast<const T *>(bias), rows, cols, eps_f);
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
