// The element-wise kernel of the GEMM libraries: one thread per element of a
// row (coalesced), rows spread over the grid's second dimension.
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include "gemm_rows.h"
#include "lt_gemm.h"

namespace tavrine_lt {
namespace {

__device__ float load(float v) { return v; }
__device__ float load(__nv_bfloat16 v) { return __bfloat162float(v); }
__device__ float load(__half v) { return __half2float(v); }

template <class T>
__device__ T store(float v);
template <>
__device__ float store<float>(float v) { return v; }
template <>
__device__ __nv_bfloat16 store<__nv_bfloat16>(float v) { return __float2bfloat16_rn(v); }
template <>
__device__ __half store<__half>(float v) { return __float2half_rn(v); }

template <RowsOp Op>
__device__ float apply(float v) {
  if constexpr (Op == RowsOp::kGeluErf) return 0.5f * v * (1.0f + erff(v * 0.70710678118654752f));
  if constexpr (Op == RowsOp::kGeluTanh) {
    return 0.5f * v * (1.0f + tanhf(0.79788456080286536f * (v + 0.044715f * v * v * v)));
  }
  return v;
}

template <class T, RowsOp Op>
__global__ void rows_kernel(T *out, const T *in, const T *bias, int32_t m, int32_t n) {
  for (int64_t row = blockIdx.y; row < m; row += gridDim.y) {
    const int64_t base = row * n;
    for (int64_t col = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; col < n;
         col += static_cast<int64_t>(gridDim.x) * blockDim.x) {
      float v = in ? load(in[base + col]) : 0.0f;
      if (bias) v += load(bias[col]);
      out[base + col] = store<T>(apply<Op>(v));
    }
  }
}

constexpr int kThreads = 256;

template <class T, RowsOp Op>
int32_t launch(void *out, const void *in, const void *bias, int32_t m, int32_t n, cudaStream_t stream) {
  const int blocks_per_row = static_cast<int>((static_cast<int64_t>(n) + kThreads - 1) / kThreads);
  const dim3 grid(blocks_per_row < 32 ? blocks_per_row : 32, m < 65535 ? m : 65535);
  rows_kernel<T, Op><<<grid, kThreads, 0, stream>>>(static_cast<T *>(out), static_cast<const T *>(in),
                                                     static_cast<const T *>(bias), m, n);
  return cudaGetLastError() == cudaSuccess ? 0 : kLaunchFailed;
}

}  // namespace

int32_t launch_rows(DataType type, RowsOp op, void *out, const void *in, const void *bias, int32_t m,
                    int32_t n, cudaStream_t stream) {
  if (m <= 0 || n <= 0) return 0;
  switch (type) {
    case kR16BF: return launch<__nv_bfloat16, RowsOp::kNone>(out, in, bias, m, n, stream);
    case kR16F: return launch<__half, RowsOp::kNone>(out, in, bias, m, n, stream);
    default: break;
  }
  switch (op) {
    case RowsOp::kGeluErf: return launch<float, RowsOp::kGeluErf>(out, in, bias, m, n, stream);
    case RowsOp::kGeluTanh: return launch<float, RowsOp::kGeluTanh>(out, in, bias, m, n, stream);
    default: return launch<float, RowsOp::kNone>(out, in, bias, m, n, stream);
  }
}

}  // namespace tavrine_lt
