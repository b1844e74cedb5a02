// The product of a few rows, c (m x n) = x W^T (+ c), for row-major x (m x k)
// and W (n x k) of any element type, written by hand: for few rows of x a
// BLAS's blocked product spends its time packing and its kernels run on
// mostly empty tiles, and here W is streamed once from memory, each element
// widened to float as it is read (so half-precision weights move half the
// bytes of float ones). Used for the row counts small_product_serves() names,
// where it is faster than the BLAS (bench/cpu.py).
//
// Blocks of 3 rows of W by 4 rows of x: 12 sums of kLanes lanes each held in
// registers over k, reduced at the end of the row, beside the 3 rows of W and
// the row of x that a step reads (16 registers: AVX2's; 4 rows of W would keep
// two sums in memory, a 16 x 1024 by 1024 x 1024 product took 0.68 ms against
// 0.47); for one or two rows of x, blocks of 4 rows of W. x is taken
// kPanelRows rows at a time, so that its panel stays in the core's cache while
// W streams past.
//
// bfloat16 on a CPU with AVX-512's bfloat16 dot products (vdpbf16ps, as
// torch's own bfloat16 products use) takes them instead, for any number of
// rows: each instruction multiplies 32 pairs and adds them in float.
#pragma once

#include "host_kernel.h"
#include "parallel.h"
#include "simd.h"

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#include <immintrin.h>
#define TAVRINE_HAVE_DPBF16 1
#define TAVRINE_DPBF16_TARGET __attribute__((target("arch=x86-64-v4,avx512bf16")))
#endif

namespace tavrine_host {
namespace {

constexpr int64_t kSmallRows = 64;
constexpr int64_t kSmallFloatRows = 16;
constexpr int64_t kStreamedBytes = int64_t(8) << 20;
constexpr int64_t kMidFloatRows = 32;
constexpr int64_t kMidBytes = int64_t(4) << 20;
constexpr int64_t kPanelRows = 64;

template <class E, int Rows, int Cols>
TAVRINE_SIMD_INLINE void small_block(const typename E::Storage *x, int64_t ldx, const typename E::Storage *w,
                                     int64_t ldw, float *c, int64_t ldc, int64_t k, bool accumulate) {
  using namespace tavrine_simd;
  Vec acc[Rows][Cols] = {};
  const int64_t whole = k - k % kLanes;
  for (int64_t p = 0; p < whole; p += kLanes) {
    Vec wv[Cols];
    for (int j = 0; j < Cols; ++j) wv[j] = load<E>(w + j * ldw + p);
    for (int i = 0; i < Rows; ++i) {
      const Vec xv = load<E>(x + i * ldx + p);
      for (int j = 0; j < Cols; ++j) acc[i][j] += xv * wv[j];
    }
  }
  for (int i = 0; i < Rows; ++i) {
    for (int j = 0; j < Cols; ++j) {
      float sum = 0.0f;
      for (int l = 0; l < kLanes; ++l) sum += acc[i][j][l];
      for (int64_t p = whole; p < k; ++p) sum += E::load(x[i * ldx + p]) * E::load(w[j * ldw + p]);
      float &out = c[i * ldc + j];
      out = accumulate ? out + sum : sum;
    }
  }
}

/// Columns [begin, end) of c: blocks of 4 rows of x by 3 columns (4 for two
/// rows, 6 for one: more rows of W streamed at once, 1 x 576 -> 49152 in 5.5
/// ms against 6.5 with 4), then the edges.
template <class E>
TAVRINE_SIMD_INLINE void small_columns_body(const typename E::Storage *x, const typename E::Storage *w, float *c,
                                            int64_t ldc, int64_t m, int64_t k, bool accumulate, int64_t begin,
                                            int64_t end) {
  const int64_t step = m >= 3 ? 3 : m == 1 ? 6 : 4;
  for (int64_t i0 = 0; i0 < m; i0 += kPanelRows) {
  const int64_t i1 = m - i0 < kPanelRows ? m : i0 + kPanelRows;
  for (int64_t j = begin; j < end; j += step) {
    const int64_t cols = end - j < step ? end - j : step;
    const typename E::Storage *wj = w + j * k;
    for (int64_t i = i0; i < i1; i += 4) {
      const int64_t rows = m - i < 4 ? m - i : 4;
      const typename E::Storage *xi = x + i * k;
      float *cij = c + i * ldc + j;
      // Every (rows, cols) up to 4 x 4, 1 x 5 and 1 x 6 as its own fixed-size block.
      switch (rows * 16 + cols) {
#define TAVRINE_SMALL_CASE(r, q) \
  case r * 16 + q: small_block<E, r, q>(xi, k, wj, k, cij, ldc, k, accumulate); break;
#define TAVRINE_SMALL_ROW(r) \
  TAVRINE_SMALL_CASE(r, 1) TAVRINE_SMALL_CASE(r, 2) TAVRINE_SMALL_CASE(r, 3) TAVRINE_SMALL_CASE(r, 4)
        TAVRINE_SMALL_ROW(1) TAVRINE_SMALL_ROW(2) TAVRINE_SMALL_ROW(3) TAVRINE_SMALL_ROW(4)
        TAVRINE_SMALL_CASE(1, 5) TAVRINE_SMALL_CASE(1, 6)
#undef TAVRINE_SMALL_ROW
#undef TAVRINE_SMALL_CASE
        default: break;
      }
    }
  }
  }
}
TAVRINE_SIMD_DISPATCH(small_columns, small_columns_body)

#if defined(TAVRINE_HAVE_DPBF16)
template <int Rows, int Cols>
TAVRINE_DPBF16_TARGET TAVRINE_SIMD_INLINE void dpbf16_block(const uint16_t *x, const uint16_t *w, float *c,
                                                             int64_t ldc, int64_t k, bool accumulate) {
  __m512 acc[Rows][Cols];
  for (int i = 0; i < Rows; ++i)
    for (int j = 0; j < Cols; ++j) acc[i][j] = _mm512_setzero_ps();
  const int64_t whole = k - k % 32;
  for (int64_t p = 0; p < whole; p += 32) {
    __m512bh wv[Cols];
    for (int j = 0; j < Cols; ++j) wv[j] = (__m512bh)_mm512_loadu_si512(w + j * k + p);
    for (int i = 0; i < Rows; ++i) {
      const __m512bh xv = (__m512bh)_mm512_loadu_si512(x + i * k + p);
      for (int j = 0; j < Cols; ++j) acc[i][j] = _mm512_dpbf16_ps(acc[i][j], xv, wv[j]);
    }
  }
  for (int i = 0; i < Rows; ++i) {
    for (int j = 0; j < Cols; ++j) {
      alignas(64) float lanes[16];
      _mm512_store_ps(lanes, acc[i][j]);
      float sum = 0.0f;
      for (int l = 0; l < 16; ++l) sum += lanes[l];
      for (int64_t p = whole; p < k; ++p) sum += BFloat16::load(x[i * k + p]) * BFloat16::load(w[j * k + p]);
      float &out = c[i * ldc + j];
      out = accumulate ? out + sum : sum;
    }
  }
}

TAVRINE_DPBF16_TARGET __attribute__((noinline)) void dpbf16_columns(const uint16_t *x, const uint16_t *w,
                                                                     float *c, int64_t ldc, int64_t m, int64_t k,
                                                                     bool accumulate, int64_t begin, int64_t end) {
  for (int64_t i0 = 0; i0 < m; i0 += kPanelRows) {
    const int64_t i1 = m - i0 < kPanelRows ? m : i0 + kPanelRows;
    for (int64_t j = begin; j < end; j += 4) {
      const int64_t cols = end - j < 4 ? end - j : 4;
      for (int64_t i = i0; i < i1; i += 4) {
        const int64_t rows = m - i < 4 ? m - i : 4;
        const uint16_t *xi = x + i * k, *wj = w + j * k;
        float *cij = c + i * ldc + j;
        switch (rows * 8 + cols) {
#define TAVRINE_DP_CASE(r, q) \
  case r * 8 + q: dpbf16_block<r, q>(xi, wj, cij, ldc, k, accumulate); break;
#define TAVRINE_DP_ROW(r) TAVRINE_DP_CASE(r, 1) TAVRINE_DP_CASE(r, 2) TAVRINE_DP_CASE(r, 3) TAVRINE_DP_CASE(r, 4)
          TAVRINE_DP_ROW(1) TAVRINE_DP_ROW(2) TAVRINE_DP_ROW(3) TAVRINE_DP_ROW(4)
#undef TAVRINE_DP_ROW
#undef TAVRINE_DP_CASE
          default: break;
        }
      }
    }
  }
}
#endif

/// Whether the product of m rows of element type E, with W of n x k, is this
/// file's rather than the BLAS's. The half-precision types gain most here (the
/// BLAS path widens them first). For float32, which the BLAS reads as it is,
/// its blocked product is the quicker from about 16 rows on unless W is large
/// (one thread: 64 x 64 x 64 in 9 us against 31 here; 64 rows of a 384 x 384 W
/// in 236 us against 331; 64 rows of a 2048 x 2048 W in 9.6 ms against 8.9 here):
/// float32 is this file's up to kSmallFloatRows rows, up to kMidFloatRows for a W
/// of kMidBytes or more (32 rows of a 1024 x 1024 W in 0.90 ms against 0.96),
/// and up to kSmallRows for one of kStreamedBytes or more.
template <class E>
bool small_product_serves(int64_t m, int64_t k, int64_t n) {
#if defined(TAVRINE_HAVE_DPBF16)
  if (std::is_same_v<E, BFloat16> && tavrine_cpu_isa() >= TAVRINE_CPU_ISA_AVX512_BF16) return true;
#endif
  if constexpr (std::is_same_v<E, Float32>) {
    const int64_t bytes = n * k * static_cast<int64_t>(sizeof(float));
    return m <= kSmallFloatRows || (m <= kMidFloatRows && bytes >= kMidBytes) ||
           (m <= kSmallRows && bytes >= kStreamedBytes);
  }
  return m <= kSmallRows;
}

/// c (m x n, leading dimension ldc) = x W^T, plus c's own values when
/// `accumulate`; x (m x k) and W (n x k) contiguous. W's rows are split over
/// the pool.
template <class E>
void small_product(const typename E::Storage *x, const typename E::Storage *w, float *c, int64_t ldc, int64_t m,
                   int64_t k, int64_t n, bool accumulate) {
  const int64_t bytes_per_column = k * static_cast<int64_t>(sizeof(typename E::Storage));
  const int64_t grain = (grain_rows(bytes_per_column) + 3) & ~int64_t{3};
#if defined(TAVRINE_HAVE_DPBF16)
  if (std::is_same_v<E, BFloat16> && tavrine_cpu_isa() >= TAVRINE_CPU_ISA_AVX512_BF16) {
    const auto *xb = reinterpret_cast<const uint16_t *>(x), *wb = reinterpret_cast<const uint16_t *>(w);
    parallel_rows(n, grain, [&](int64_t begin, int64_t end) {
      dpbf16_columns(xb, wb, c, ldc, m, k, accumulate, begin, end);
    }, 4);
    return;
  }
#endif
  parallel_rows(n, grain, [&](int64_t begin, int64_t end) {
    small_columns<E>(x, w, c, ldc, m, k, accumulate, begin, end);
  }, 4);
}

}  // namespace
}  // namespace tavrine_host
