// libtau_tail: the temperature tail of attention's input projection, per head
// of a packed q|k|v row: q and k are scaled to unit L2 norm and multiplied by
// their head's learned temperature, v passes unchanged, and the norms are kept.
//   n_q = ||q_h||, n_k = ||k_h||                      (summed in double)
//   out q_h = q_h * (tau[h] / max(n_q, 1e-12))         (in float)
//   out k_h = k_h * (tau[H + h] / max(n_k, 1e-12))
//   out v_h = v_h
//   norms[r, h] = n_q, norms[r, H + h] = n_k
// A NaN in a head makes its norm and all of its outputs NaN, as in torch.
// Rows are split over the thread pool.
#include "host_kernel.h"
#include "parallel.h"
#include "simd.h"

namespace tavrine_host {
namespace {

using namespace tavrine_simd;

template <class E>
TAVRINE_SIMD_INLINE double l2_norm(const typename E::Storage *v, int64_t n) {
  const int64_t whole = n - n % kLanes;
  Wide wide{};
  for (int64_t i = 0; i < whole; i += kLanes) {
    const Wide x = widen(load<E>(v + i));
    wide += x * x;
  }
  double squares = sum_lanes(wide);
  for (int64_t i = whole; i < n; ++i) {
    const double x = E::load(v[i]);
    squares += x * x;
  }
  return std::sqrt(squares);
}

/// dst = src * scale, element by element, in float; dst may be src.
template <class E>
TAVRINE_SIMD_INLINE void scale_into(typename E::Storage *dst, const typename E::Storage *src, int64_t n,
                                    float scale) {
  const int64_t whole = n - n % kLanes;
  const Vec s = splat(scale);
  for (int64_t i = 0; i < whole; i += kLanes) store<E>(dst + i, load<E>(src + i) * s);
  for (int64_t i = whole; i < n; ++i) dst[i] = E::store(E::load(src[i]) * scale);
}

template <class E>
TAVRINE_SIMD_INLINE void tau_tail_rows_body(const void *qkv, const void *tau, void *out, void *norms, int64_t heads,
                                            int64_t head_size, int64_t begin, int64_t end) {
  using T = typename E::Storage;
  const int64_t width = heads * head_size;  // of each of q, k and v
  const T *t = static_cast<const T *>(tau);
  for (int64_t r = begin; r < end; ++r) {
    const T *src = static_cast<const T *>(qkv) + r * 3 * width;
    T *dst = static_cast<T *>(out) + r * 3 * width;
    T *norm_row = static_cast<T *>(norms) + r * 2 * heads;
    for (int64_t h = 0; h < heads; ++h) {
      for (int part = 0; part < 2; ++part) {  // q, then k
        const int64_t at = part * width + h * head_size;
        const float norm = static_cast<float>(l2_norm<E>(src + at, head_size));
        scale_into<E>(dst + at, src + at, head_size, tau_tail_scale(E::load(t[part * heads + h]), norm));
        norm_row[part * heads + h] = E::store(norm);
      }
    }
    if (dst != src) std::memmove(dst + 2 * width, src + 2 * width, width * sizeof(T));
  }
}
TAVRINE_SIMD_DISPATCH(tau_tail_rows, tau_tail_rows_body)

template <class E>
int32_t tau_tail(const void *qkv, const void *tau, void *out, void *norms, int64_t rows, int64_t heads,
                 int64_t head_size) {
  const int64_t row_bytes = 6 * heads * head_size * static_cast<int64_t>(sizeof(typename E::Storage));
  split_rows(rows, row_bytes, [&](int64_t begin, int64_t end) {
    tau_tail_rows<E>(qkv, tau, out, norms, heads, head_size, begin, end);
  });
  return kOk;
}

}  // namespace
}  // namespace tavrine_host

using namespace tavrine_host;

/// qkv (rows x 3*heads*head_size) in, tau (2*heads) in, out (like qkv),
/// norms (rows x 2*heads) out; contiguous, all of the element type `type_code`
/// names. The stream is not used.
TAVRINE_HOST_EXPORT int32_t tavrine_tau_tail_apply_cuda(void *qkv, void *tau, void *out, void *norms,
                                                        int64_t rows, int64_t d, int64_t heads,
                                                        int64_t head_size, int32_t type_code,
                                                        void * /*stream*/) {
  if (const int32_t refused = tau_tail_refusal(qkv, tau, out, norms, rows, d, heads, head_size, type_code)) {
    return refused;
  }
  if (rows == 0) return kOk;
  return with_element_type(type_code, [&]<class E>() -> int32_t {
    return tau_tail<E>(qkv, tau, out, norms, rows, heads, head_size);
  });
}
TAVRINE_CHECK_KERNEL_EXPORT(tavrine_tau_tail_apply_cuda);
