// The product shared by the linear-layer libraries, on the BLAS that
// libtavrine_cpu binds: for row-major x (m x k) and W (n x k),
//   y (m x n) = x W^T + C0
// where C0 is the bias in every row plus the residual (either, both or
// neither), written into y before the product so that they are the BLAS's C
// operand with beta = 1 (beta = 0 when there is nothing to add), and
// `finish` runs over the finished rows (GELU, say). W is either stored as its
// n rows of k (the layout of torch's Linear), or, with `w_t`, as its
// transpose, k rows of n (the (in, out) layout of GPT-2's Conv1D, passed as
// weight.t()): the BLAS reads either as it is, with its transpose flag, and
// nothing is copied. A single row is a matrix-vector product (gemv). The
// hand-written products (small_gemm.h, packed_gemm.h, panel_gemm.h) serve
// where they are faster than the BLAS.
//
// bfloat16 and float16 operands are widened to float in blocks of at most
// kBlockRows x kBlockDepth of x and of W in the runtime's static scratch, the
// block's float sums kept in the scratch too, and rounded to the element type
// once, after the whole sum over k and the C0 terms.
#pragma once

#include "host_kernel.h"
#include "parallel.h"
#include "packed_gemm.h"
#include "panel_gemm.h"
#include "simd.h"
#include "small_gemm.h"

namespace tavrine_host {
namespace {

constexpr int64_t kBlockRows = 512;   // of x and of W per block
constexpr int64_t kBlockDepth = 1024;  // of k per block
static_assert(kBlockRows * kBlockDepth * 2 + kBlockRows * kBlockRows <= TAVRINE_CPU_SCRATCH_FLOATS);

/// The grid of blocks of y (row blocks x column blocks) that float_product
/// splits an m x n product into for `threads` threads. A block's call packs
/// its rows of x and its columns' rows of W, so the whole product packs x once
/// per column block and W once per row block: 2048 x 4096 by a 4096 x 4096 W
/// in 43 shares of columns packed x 43 times over, a grid of 5 x 3 packs it 3
/// times and W 5 times. Where x is the larger operand and a thread's rows are
/// at least kTallRows, one block of rows a thread (each packs W once);
/// otherwise the grid of the least time by a model of a round of blocks (one a
/// thread): the block's product plus its packing, a packed float taken to cost
/// about what kPackCost multiply-adds of a row by a column do, and blocks of
/// at least kTallRows rows where x has them (the BLAS's kernels run slowly on
/// fewer: 128 x 1024 by a 1024 x 1024 W on 15 threads took 514 us in 3 x 5
/// blocks, 447 in 1 x 13).
struct Grid {
  int64_t rows, cols;  // per block; column blocks of whole cache lines of y
  int64_t row_blocks, col_blocks;
};

inline Grid product_grid(int64_t m, int64_t n, int64_t k, int64_t threads) {
  constexpr int64_t kShareFlops = int64_t{1} << 21;  // the least a block computes, but for a single one
  constexpr int64_t kTallRows = 128;
  constexpr double kPackCost = 15.0;
  const int64_t per_thread = (m + threads - 1) / threads;
  if (m > n && per_thread >= kTallRows) return {per_thread, n, (m + per_thread - 1) / per_thread, 1};
  Grid best = {m, n, 1, 1};
  double least = -1.0;
  const int64_t most = 4 * threads;
  for (int64_t pm = 1; pm <= most && pm <= m; ++pm) {
    const int64_t rows = (m + pm - 1) / pm;
    if (pm > 1 && rows < kTallRows) break;
    for (int64_t pn = 1; pm * pn <= most && 16 * (pn - 1) < n; ++pn) {
      const int64_t cols = ((n + pn - 1) / pn + 15) & ~int64_t{15};
      const int64_t row_blocks = (m + rows - 1) / rows, col_blocks = (n + cols - 1) / cols;
      const int64_t blocks = row_blocks * col_blocks;
      if (blocks > 1 && 2 * rows * cols * k < kShareFlops) continue;
      const double rounds = static_cast<double>((blocks + threads - 1) / threads);
      const double time = rounds * (static_cast<double>(rows) * static_cast<double>(cols) +
                                    kPackCost * static_cast<double>(rows + cols));
      if (least < 0.0 || time < least) {
        least = time;
        best = {rows, cols, row_blocks, col_blocks};
      }
    }
  }
  return best;
}

/// y = x W^T + beta y for float32 x, W, y with the leading dimensions given
/// (W stored n x k, or with w_t k x n), split over the pool in blocks of y
/// (product_grid), each block one single-threaded BLAS call on the thread
/// that takes it: the pool is the only set of threads that computes (the
/// BLAS's own are held at one, see cpu_runtime.h). A single row is split by
/// columns, each share a matrix-vector product.
inline void float_product(const tavrine_blas::Api &blas, const float *x, int64_t ldx, const float *w,
                          int64_t ldw, float *y, int64_t ldy, int64_t m, int64_t k, int64_t n, float beta,
                          bool w_t = false) {
  using namespace tavrine_blas;
  const int64_t threads = tavrine_cpu_threads();
  if (m == 1) {
    // Shares of whole cache lines of y, about four per thread for balance, of
    // at least kShareFlops each where the product is small.
    constexpr int64_t kShareFlops = int64_t{1} << 21;
    int64_t grain = (n + 4 * threads - 1) / (4 * threads);
    const int64_t least = (kShareFlops + 2 * k - 1) / (2 * k > 0 ? 2 * k : 1);
    grain = ((grain > least ? grain : least) + 15) & ~int64_t{15};
    parallel_rows(n, grain, [&](int64_t begin, int64_t end) {
      const Int cols = static_cast<Int>(end - begin);
      if (w_t) {  // y = (k x cols part of W^T)^T x
        blas.scipy_cblas_sgemv(kRowMajor, kTrans, static_cast<Int>(k), cols, 1.0f, w + begin,
                               static_cast<Int>(ldw), x, 1, beta, y + begin, 1);
      } else {
        blas.scipy_cblas_sgemv(kRowMajor, kNoTrans, cols, static_cast<Int>(k), 1.0f, w + begin * ldw,
                               static_cast<Int>(ldw), x, 1, beta, y + begin, 1);
      }
    }, 16);
    return;
  }
  const Grid g = product_grid(m, n, k, threads);
  parallel_rows(g.row_blocks * g.col_blocks, 1, [&](int64_t first, int64_t last) {
    for (int64_t b = first; b < last; ++b) {
      const int64_t i = b / g.col_blocks * g.rows, j = b % g.col_blocks * g.cols;
      const int64_t rows = m - i < g.rows ? m - i : g.rows, cols = n - j < g.cols ? n - j : g.cols;
      blas.scipy_cblas_sgemm(kRowMajor, kNoTrans, w_t ? kNoTrans : kTrans, static_cast<Int>(rows),
                             static_cast<Int>(cols), static_cast<Int>(k), 1.0f, x + i * ldx,
                             static_cast<Int>(ldx), w_t ? w + j : w + j * ldw, static_cast<Int>(ldw), beta,
                             y + i * ldy + j, static_cast<Int>(ldy));
    }
  });
}

/// dst[r][0..cols) = load(src[r * ld + c]) for r < rows: one block widened to float.
template <class E>
TAVRINE_SIMD_INLINE void widen_rows_body(float *dst, const typename E::Storage *src, int64_t ld, int64_t begin,
                                         int64_t end, int64_t cols) {
  using namespace tavrine_simd;
  const int64_t whole = cols - cols % kLanes;
  for (int64_t r = begin; r < end; ++r) {
    const typename E::Storage *row = src + r * ld;
    float *out = dst + r * cols;
    for (int64_t c = 0; c < whole; c += kLanes) {
      const Vec v = load<E>(row + c);
      std::memcpy(out + c, &v, sizeof v);
    }
    for (int64_t c = whole; c < cols; ++c) out[c] = E::load(row[c]);
  }
}
TAVRINE_SIMD_DISPATCH(widen_rows, widen_rows_body)

template <class E>
void widen_block(float *dst, const typename E::Storage *src, int64_t ld, int64_t rows, int64_t cols) {
  split_rows(rows, cols * 4,
             [&](int64_t begin, int64_t end) { widen_rows<E>(dst, src, ld, begin, end, cols); });
}

/// c[i][j] = residual[i][j] + bias[j] for i < rows, j < cols (either term left out when its
/// pointer is null; c may be the residual itself), over the pool.
template <class E>
TAVRINE_SIMD_INLINE void add_terms_rows_body(float *c, int64_t ldc, const typename E::Storage *bias,
                                             const typename E::Storage *residual, int64_t ldr, int64_t begin,
                                             int64_t end, int64_t cols) {
  using namespace tavrine_simd;
  const int64_t whole = cols - cols % kLanes;
  for (int64_t i = begin; i < end; ++i) {
    float *row = c + i * ldc;
    const typename E::Storage *r = residual ? residual + i * ldr : nullptr;
    for (int64_t j = 0; j < whole; j += kLanes) {
      Vec v = r ? load<E>(r + j) : Vec{};
      if (bias) v += load<E>(bias + j);
      std::memcpy(row + j, &v, sizeof v);
    }
    for (int64_t j = whole; j < cols; ++j) row[j] = (r ? E::load(r[j]) : 0.0f) + (bias ? E::load(bias[j]) : 0.0f);
  }
}
TAVRINE_SIMD_DISPATCH(add_terms_rows, add_terms_rows_body)

template <class E>
void add_terms(float *c, int64_t ldc, const typename E::Storage *bias, const typename E::Storage *residual,
               int64_t ldr, int64_t rows, int64_t cols) {
  split_rows(rows, cols * 8, [&](int64_t begin, int64_t end) {
    add_terms_rows<E>(c, ldc, bias, residual, ldr, begin, end, cols);
  });
}

/// out[i][j] = store(c[i][j]) for i < rows, j < cols, over the pool.
template <class E>
TAVRINE_SIMD_INLINE void round_rows_body(typename E::Storage *out, int64_t ldo, const float *c, int64_t ldc,
                                         int64_t begin, int64_t end, int64_t cols) {
  using namespace tavrine_simd;
  const int64_t whole = cols - cols % kLanes;
  for (int64_t i = begin; i < end; ++i) {
    const float *row = c + i * ldc;
    typename E::Storage *dst = out + i * ldo;
    for (int64_t j = 0; j < whole; j += kLanes) {
      Vec v;
      std::memcpy(&v, row + j, sizeof v);
      store<E>(dst + j, v);
    }
    for (int64_t j = whole; j < cols; ++j) dst[j] = E::store(row[j]);
  }
}
TAVRINE_SIMD_DISPATCH(round_rows, round_rows_body)

template <class E>
void round_block(typename E::Storage *out, int64_t ldo, const float *c, int64_t ldc, int64_t rows, int64_t cols) {
  split_rows(rows, cols * 6,
             [&](int64_t begin, int64_t end) { round_rows<E>(out, ldo, c, ldc, begin, end, cols); });
}

/// out (m x n) = x W^T + bias + residual for contiguous operands of element type E (W stored
/// n x k, or with w_t k x n), bias and residual left out where null; out may be the residual
/// itself.
template <class E>
int32_t linear_layer(void *out, const void *x, const void *weight, const void *bias, const void *residual,
                     int64_t m, int64_t k, int64_t n, bool w_t = false) {
  using T = typename E::Storage;
  const T *b = static_cast<const T *>(bias), *r = static_cast<const T *>(residual);
  T *y = static_cast<T *>(out);
  auto finish = [&](int64_t i0, int64_t rows, int64_t j0, int64_t cols, const float *c, int64_t ldc) {
    if constexpr (!std::is_same_v<E, Float32>) round_block<E>(y + i0 * n + j0, n, c, ldc, rows, cols);
  };
  float *y32 = nullptr;
  if constexpr (std::is_same_v<E, Float32>) y32 = y;
  return linear_product<E>(static_cast<const T *>(x), static_cast<const T *>(weight), m, k, n, y32, b, r, finish,
                           w_t);
}

/// Whether the hand-written products (packed_gemm.h, small_gemm.h) compute m rows by k of
/// element type E with W stored n x k, rather than the BLAS.
template <class E>
bool own_product_serves(int64_t m, int64_t k, int64_t n, bool w_t) {
  if (k <= 0 || w_t) return false;
#if defined(TAVRINE_HAVE_PACKED_GEMM)
  if (packed_product_serves<E>(m, k)) return true;
#endif
  return small_product_serves<E>(m, k, n);
}

/// c (m x n, leading dimension ldc) = x W^T (+ c when `accumulate`) on the hand-written
/// product that serves (own_product_serves).
template <class E>
void own_product(const typename E::Storage *x, const typename E::Storage *w, float *c, int64_t ldc, int64_t m,
                 int64_t k, int64_t n, bool accumulate) {
#if defined(TAVRINE_HAVE_PACKED_GEMM)
  if (packed_product_serves<E>(m, k)) return packed_product<E>(x, w, c, ldc, m, k, n, accumulate);
#endif
  small_product<E>(x, w, c, ldc, m, k, n, accumulate);
}

/// The product for element type E; see the top of this file. C0 is the bias (n) in every row
/// plus the residual (m x n, contiguous, which may be the output itself), either left out where
/// null; finish(i0, rows, j0, cols, c, ldc) turns a finished float block of rows [i0, i0 + rows)
/// and columns [j0, j0 + cols) (leading dimension ldc) into the output. For float32, c is y
/// itself, one block. W is stored n x k, or with w_t k x n; the hand-written small product
/// reads only the first.
template <class E, class Finish>
int32_t linear_product(const typename E::Storage *x, const typename E::Storage *w, int64_t m, int64_t k,
                       int64_t n, float *y32, const typename E::Storage *bias, const typename E::Storage *residual,
                       Finish &&finish, bool w_t = false) {
  const tavrine_blas::Api *blas = tavrine_cpu_blas();
  if (!blas) return kNoBlas;
  const bool terms = bias || residual;
  // C0 for rows [i0, i0 + rows) and columns [j0, j0 + cols) into c (float, leading dimension
  // ldc); whether there is any.
  auto prefill = [&](int64_t i0, int64_t rows, int64_t j0, int64_t cols, float *c, int64_t ldc) {
    if (terms) {
      add_terms<E>(c, ldc, bias ? bias + j0 : nullptr, residual ? residual + i0 * n + j0 : nullptr, n, rows, cols);
    }
    return terms;
  };
  if constexpr (std::is_same_v<E, Float32>) {
    const bool own = own_product_serves<E>(m, k, n, w_t);
#if defined(TAVRINE_HAVE_PANEL_GEMM)
    if (!own && panel_product_serves(m, k, tavrine_cpu_threads())) {
      panel_product(x, w, w_t, y32, m, k, n, bias, residual);  // C0 added as its sums start
      finish(0, m, 0, n, y32, n);
      return kOk;
    }
#endif
    const bool added = prefill(0, m, 0, n, y32, n);
    if (own) {
      own_product<E>(x, w, y32, n, m, k, n, added);
    } else if (k > 0) {
      float_product(*blas, x, k, w, w_t ? n : k, y32, n, m, k, n, added ? 1.0f : 0.0f, w_t);
    } else if (!added && m > 0 && n > 0) {  // y32 may be null when there is nothing to write
      std::memset(y32, 0, sizeof(float) * static_cast<size_t>(m * n));
    }
    finish(0, m, 0, n, y32, n);
  } else {
    float *scratch = tavrine_cpu_scratch_take();
    float *xs = scratch, *ws = scratch + kBlockRows * kBlockDepth, *cs = ws + kBlockRows * kBlockDepth;
    // The hand-written products read x and W as they are: the whole scratch holds the float
    // block of c, as many columns as fit beside up to kBlockRows rows (all of them, for the
    // shapes of LLM layers), so that the pool splits one wide block rather than several.
    const bool own = own_product_serves<E>(m, k, n, w_t);
    const int64_t block_rows = own && m < kBlockRows ? m : kBlockRows;
    const int64_t block_cols = own ? (TAVRINE_CPU_SCRATCH_FLOATS / block_rows) & ~int64_t{15} : kBlockRows;
    if (own) cs = scratch;
    for (int64_t i0 = 0; i0 < m; i0 += block_rows) {
      const int64_t mb = m - i0 < block_rows ? m - i0 : block_rows;
      for (int64_t j0 = 0; j0 < n; j0 += block_cols) {
        const int64_t nb = n - j0 < block_cols ? n - j0 : block_cols;
        bool added = prefill(i0, mb, j0, nb, cs, nb);
        if (!added && k == 0) std::memset(cs, 0, sizeof(float) * static_cast<size_t>(mb * nb));
        if (own) {
          own_product<E>(x + i0 * k, w + j0 * k, cs, nb, mb, k, nb, added);
          finish(i0, mb, j0, nb, cs, nb);
          continue;
        }
        for (int64_t p0 = 0; p0 < k; p0 += kBlockDepth) {
          const int64_t kb = k - p0 < kBlockDepth ? k - p0 : kBlockDepth;
          // x's block is widened again for every block of W: it is the smaller of the two
          // where it matters (few rows), and a whole row of blocks would not fit the scratch.
          widen_block<E>(xs, x + i0 * k + p0, k, mb, kb);
          if (w_t) {  // W^T's rows p0.. of columns j0..: a kb x nb block
            widen_block<E>(ws, w + p0 * n + j0, n, kb, nb);
          } else {
            widen_block<E>(ws, w + j0 * k + p0, k, nb, kb);
          }
          float_product(*blas, xs, kb, ws, w_t ? nb : kb, cs, nb, mb, kb, nb, added ? 1.0f : 0.0f, w_t);
          added = true;
        }
        finish(i0, mb, j0, nb, cs, nb);
      }
    }
    tavrine_cpu_scratch_give();
  }
  return kOk;
}

}  // namespace
}  // namespace tavrine_host
