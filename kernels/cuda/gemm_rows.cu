// The element-wise kernel of the GEMM libraries: consecutive threads on
// consecutive elements of a row (coalesced), rows spread over the grid's
// second dimension, so that no thread divides by the row length. The element
// conversions and GELU are the shared ones the host kernels use.
#include "cuda_kernel.h"
#include "gemm_rows.h"

namespace tavrine_lt {
namespace {

using namespace tavrine_cuda;

template <class E, RowsOp Op>
__global__ void rows_kernel(typename E::Storage *out, const typename E::Storage *in,
                            const typename E::Storage *bias, int32_t m, int32_t n) {
  for (int64_t row = blockIdx.y; row < m; row += gridDim.y) {
    const int64_t base = row * n;
    // Not unrolled: the unrolled loop's trip count would cost a 64-bit division a row.
#pragma unroll 1
    for (int64_t col = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; col < n;
         col += static_cast<int64_t>(gridDim.x) * blockDim.x) {
      float v = in ? E::load(in[base + col]) : 0.0f;
      if (bias) v += E::load(bias[col]);
      if constexpr (Op == RowsOp::kGeluErf) v = gelu(v, kGeluErf);
      if constexpr (Op == RowsOp::kGeluTanh) v = gelu(v, kGeluTanh);
      out[base + col] = E::store(v);
    }
  }
}

constexpr int kThreads = 256;

template <class E, RowsOp Op>
int32_t launch(void *out, const void *in, const void *bias, int32_t m, int32_t n, cudaStream_t stream) {
  using T = typename E::Storage;
  const dim3 grid(blocks_for(n, kThreads, 32), blocks_for(m, 1));
  rows_kernel<E, Op><<<grid, kThreads, 0, stream>>>(static_cast<T *>(out), static_cast<const T *>(in),
                                                     static_cast<const T *>(bias), m, n);
  return cuda_failure(cudaGetLastError());
}

template <class E>
int32_t launch_op(RowsOp op, void *out, const void *in, const void *bias, int32_t m, int32_t n,
                  cudaStream_t stream) {
  switch (op) {
    case RowsOp::kGeluErf: return launch<E, RowsOp::kGeluErf>(out, in, bias, m, n, stream);
    case RowsOp::kGeluTanh: return launch<E, RowsOp::kGeluTanh>(out, in, bias, m, n, stream);
    default: return launch<E, RowsOp::kNone>(out, in, bias, m, n, stream);
  }
}

}  // namespace

int32_t launch_rows(DataType type, RowsOp op, void *out, const void *in, const void *bias, int32_t m,
                    int32_t n, cudaStream_t stream) {
  if (m <= 0 || n <= 0) return kOk;
  if (type == kR16BF) return launch_op<BFloat16>(op, out, in, bias, m, n, stream);
  if (type == kR16F) return launch_op<Float16>(op, out, in, bias, m, n, stream);
  return launch_op<Float32>(op, out, in, bias, m, n, stream);
}

}  // namespace tavrine_lt
