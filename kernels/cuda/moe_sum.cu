// libmoe_sum, CUDA build: the sum over a token's experts of their outputs,
//   out[t, h] = sum over k of in[t, k, h]
// bfloat16 in and out, summed in float in increasing k. One thread per 8
// adjacent outputs (one 16-byte access per expert row) when the hidden size
// and the addresses allow it, else per output; neighbouring threads read
// neighbouring elements of each expert row.
#include "cuda_kernel.h"

namespace tavrine_cuda {
namespace {

constexpr int kThreads = 256;

template <int N>
__global__ void __launch_bounds__(kThreads)
    moe_sum(uint16_t *out, const uint16_t *in, int64_t tokens, int64_t topk, int64_t hidden,
            Divisor packs_per_row) {
  using P = Pack<uint16_t, N>;
  const int64_t packs = tokens * static_cast<int64_t>(packs_per_row.d);
  // Not unrolled: the unrolled loop's trip count would cost a 64-bit division.
#pragma unroll 1
  for (int64_t i = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; i < packs;
       i += static_cast<int64_t>(gridDim.x) * blockDim.x) {
    const int64_t t = packs_per_row.quotient(i), h = i - t * static_cast<int64_t>(packs_per_row.d);
    // With topk 0, `in` may be null: an offset is added to it only for an expert read.
    const uint16_t *token = in + t * topk * hidden;
    float sum[N];
#pragma unroll
    for (int j = 0; j < N; ++j) sum[j] = 0.0f;
    for (int64_t k = 0; k < topk; ++k) {
      const P p = reinterpret_cast<const P *>(token + k * hidden)[h];
#pragma unroll
      for (int j = 0; j < N; ++j) sum[j] += BFloat16::load(p.v[j]);
    }
    P o;
#pragma unroll
    for (int j = 0; j < N; ++j) o.v[j] = BFloat16::store(sum[j]);
    reinterpret_cast<P *>(out)[i] = o;
  }
}

template <int N>
int32_t launch(void *out, const void *in, int64_t tokens, int64_t topk, int64_t hidden, void *stream) {
  return launch_on_stream_device(stream, out, [&](cudaStream_t s) {
    moe_sum<N><<<blocks_for(tokens * (hidden / N), kThreads), kThreads, 0, s>>>(
        static_cast<uint16_t *>(out), static_cast<const uint16_t *>(in), tokens, topk, hidden,
        Divisor(hidden / N));
  });
}

}  // namespace
}  // namespace tavrine_cuda

using namespace tavrine_cuda;

/// out (tokens x hidden) bfloat16, in (tokens x topk x hidden) bfloat16,
/// contiguous device memory. Queued on `stream`.
TAVRINE_CUDA_EXPORT int32_t tavrine_moe_sum_bf16(void *out, void *in, int64_t tokens, int64_t topk,
                                                 int64_t hidden, void *stream) {
  if (const int32_t refused = moe_sum_refusal(out, in, tokens, topk, hidden)) return refused;
  if (tokens == 0 || hidden == 0) return kOk;
  if (hidden % 8 == 0 && aligned_to(16, out) && (topk == 0 || aligned_to(16, in))) {
    return launch<8>(out, in, tokens, topk, hidden, stream);
  }
  return launch<1>(out, in, tokens, topk, hidden, stream);
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_moe_sum_bf16);
