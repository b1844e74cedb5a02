// libsilu_and_mul, CUDA build: the gate of a gated (SwiGLU) MLP on the fused
// gate|up projection, x of 2 d columns:
//   out[r, c] = silu(x[r, c]) * x[r, d + c]
// computed in float and rounded once. One block per row (grid-stride), its
// threads over the row's columns, with 16-byte vector accesses when d and
// both addresses allow them.
#include "cuda_kernel.h"
#include "model_kernel_checks.h"
#include "model_kernel_table.h"

namespace tavrine_cuda {
namespace {

constexpr int kMaxThreads = 512;

template <class E, int N>
__global__ void __launch_bounds__(kMaxThreads)
    silu_and_mul_rows(typename E::Storage *out, const typename E::Storage *x, int64_t rows, int64_t d) {
  using P = Pack<typename E::Storage, N>;
  const int64_t packs = d / N;
  for (int64_t r = blockIdx.x; r < rows; r += gridDim.x) {
    const P *gate = reinterpret_cast<const P *>(x + r * 2 * d);
    const P *up = reinterpret_cast<const P *>(x + r * 2 * d + d);
    P *dst = reinterpret_cast<P *>(out + r * d);
    for (int64_t i = threadIdx.x; i < packs; i += blockDim.x) {
      const P g = gate[i], u = up[i];
      P o;
#pragma unroll
      for (int j = 0; j < N; ++j) o.v[j] = E::store(silu(E::load(g.v[j])) * E::load(u.v[j]));
      dst[i] = o;
    }
  }
}

template <class E, int N>
int32_t launch(void *out, const void *x, int64_t rows, int64_t d, void *stream) {
  using T = typename E::Storage;
  const int64_t warps = (d / N + kWarp - 1) / kWarp;
  const unsigned threads = static_cast<unsigned>(warps >= kMaxThreads / kWarp ? kMaxThreads : warps * kWarp);
  return launch_on_stream_device(stream, out, [&](cudaStream_t s) {
    silu_and_mul_rows<E, N><<<blocks_for(rows, 1), threads, 0, s>>>(static_cast<T *>(out),
                                                                    static_cast<const T *>(x), rows, d);
  });
}

}  // namespace
}  // namespace tavrine_cuda

using namespace tavrine_cuda;

/// out (rows x d), x (rows x x_cols, x_cols = 2 d): contiguous device memory,
/// of the element type `type_code` names. Queued on `stream`.
TAVRINE_CUDA_EXPORT int32_t tavrine_silu_and_mul(void *out, void *x, int64_t rows, int64_t d,
                                                 int64_t x_cols, int32_t type_code, void *stream) {
  if (const int32_t refused = silu_and_mul_refusal(out, x, rows, d, x_cols, type_code)) return refused;
  if (rows == 0 || d == 0) return kOk;
  return with_element_type(type_code, [&]<class E>() -> int32_t {
    constexpr int kVector = 16 / sizeof(typename E::Storage);
    if (d % kVector == 0 && aligned_to(16, out, x)) return launch<E, kVector>(out, x, rows, d, stream);
    return launch<E, 1>(out, x, rows, d, stream);
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_silu_and_mul);
