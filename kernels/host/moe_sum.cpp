// libmoe_sum: the sum over a token's experts of their outputs,
//   out[t, h] = sum over k of in[t, k, h]
// bfloat16 in and out, summed in float in increasing k. Tokens are split over
// the thread pool.
#include "host_kernel.h"
#include "parallel.h"
#include "simd.h"

namespace tavrine_host {
namespace {

using namespace tavrine_simd;
using T = BFloat16::Storage;

template <class E>
TAVRINE_SIMD_INLINE void sum_tokens_body(T *out, const T *in, int64_t topk, int64_t hidden, int64_t begin,
                                         int64_t end) {
  const int64_t whole = hidden - hidden % kLanes;
  for (int64_t t = begin; t < end; ++t) {
    const T *src = in + t * topk * hidden;
    T *dst = out + t * hidden;
    for (int64_t h = 0; h < whole; h += kLanes) {
      Vec sum{};
      for (int64_t k = 0; k < topk; ++k) sum += load<E>(src + k * hidden + h);
      store<E>(dst + h, sum);
    }
    for (int64_t h = whole; h < hidden; ++h) {
      float sum = 0.0f;
      for (int64_t k = 0; k < topk; ++k) sum += BFloat16::load(src[k * hidden + h]);
      dst[h] = BFloat16::store(sum);
    }
  }
}
TAVRINE_SIMD_DISPATCH(sum_tokens, sum_tokens_body)

}  // namespace
}  // namespace tavrine_host

using namespace tavrine_host;

/// out (tokens x hidden) bfloat16, in (tokens x topk x hidden) bfloat16,
/// contiguous. The stream is not used.
TAVRINE_HOST_EXPORT int32_t tavrine_moe_sum_bf16(void *out, void *in, int64_t tokens, int64_t topk,
                                                 int64_t hidden, void * /*stream*/) {
  if (const int32_t refused = moe_sum_refusal(out, in, tokens, topk, hidden)) return refused;
  if (tokens == 0 || hidden == 0) return kOk;
  T *dst = static_cast<T *>(out);
  const T *src = static_cast<const T *>(in);
  split_rows(tokens, (topk + 1) * hidden * static_cast<int64_t>(sizeof(T)),
             [&](int64_t begin, int64_t end) { sum_tokens<BFloat16>(dst, src, topk, hidden, begin, end); });
  return kOk;
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_moe_sum_bf16);
