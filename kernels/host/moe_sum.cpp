// libmoe_sum: the sum over a token's experts of their outputs,
//   out[t, h] = sum over k of in[t, k, h]
// bfloat16 in and out, summed in float in increasing k.
#include "host_kernel.h"

using namespace tavrine_host;

/// out (tokens x hidden) bfloat16, in (tokens x topk x hidden) bfloat16,
/// contiguous. The stream is not used.
TAVRINE_HOST_EXPORT int32_t tavrine_moe_sum_bf16(void *out, void *in, int64_t tokens, int64_t topk,
                                                 int64_t hidden, void * /*stream*/) {
  using T = BFloat16::Storage;
  if (const int32_t refused = moe_sum_refusal(out, in, tokens, topk, hidden)) return refused;
  if (tokens == 0 || hidden == 0) return kOk;

  constexpr int64_t kChunk = 256;  // partial sums of one chunk of h stay in L1
  float sum[kChunk];
  for (int64_t t = 0; t < tokens; ++t) {
    const T *src = static_cast<const T *>(in) + t * topk * hidden;
    T *dst = static_cast<T *>(out) + t * hidden;
    for (int64_t h0 = 0; h0 < hidden; h0 += kChunk) {
      const int64_t n = hidden - h0 < kChunk ? hidden - h0 : kChunk;
      for (int64_t h = 0; h < n; ++h) sum[h] = 0.0f;
      for (int64_t k = 0; k < topk; ++k) {
        const T *row = src + k * hidden + h0;
        for (int64_t h = 0; h < n; ++h) sum[h] += BFloat16::load(row[h]);
      }
      for (int64_t h = 0; h < n; ++h) dst[h0 + h] = BFloat16::store(sum[h]);
    }
  }
  return kOk;
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_moe_sum_bf16);
