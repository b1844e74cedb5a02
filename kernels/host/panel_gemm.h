// The float32 product c (m x n) = x W^T + bias + residual for row-major x
// (m x k) and W (n x k, or with w_t its transpose, k x n), for many rows on
// several threads of an AVX2 CPU, written by hand.
//
// The BLAS's call on each thread's share of rows packs its own copy of the
// whole of W: 15 threads of a 2048 x 1024 by 1024 x 1024 product pack 4 MiB
// fifteen times, about a tenth of each call, where torch's MKL packs W once
// for all its threads (0.92 of its speed here). This product packs W once,
// into the runtime's scratch, shared by every thread: slivers of kSliverCols
// columns over the whole of k, each column's values interleaved so that one
// step of k is two vectors. Each thread computes its share of rows sliver
// after sliver, in tiles of kPanelTileRows rows by the sliver's 16 columns:
// 12 sums in registers over k, started from the bias and the residual (no
// pass over c before), two loads of the sliver and six broadcasts of x a
// step, x read where it lies. A sliver is packed by the first thread that
// needs it, while the others compute theirs: the threads start at slivers
// spread over W, so that each packs about its part. A W larger than the
// scratch is taken in blocks of slivers.
#pragma once

#include <atomic>

#include "host_kernel.h"
#include "parallel.h"

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#include <immintrin.h>
#define TAVRINE_HAVE_PANEL_GEMM 1

namespace tavrine_host {
namespace {

constexpr int64_t kSliverCols = 16;     // columns of W per sliver: two AVX2 vectors
constexpr int64_t kPanelTileRows = 6;   // rows of x per tile: 12 sums, 2 of W, 1 broadcast in 16 registers
constexpr int64_t kPanelDepth = 1024;   // the most k: a sliver of 64 KiB, within the second-level cache
constexpr int64_t kPanelBlockSlivers = 256;  // the most slivers a block: its flags on the stack
// Rows of a thread's share from which the product serves: below, the BLAS's
// packing of W is spread over fewer rows and its kernels stay ahead.
constexpr int64_t kPanelShareRows = 96;
static_assert(kSliverCols * kPanelDepth <= TAVRINE_CPU_SCRATCH_FLOATS);

#define TAVRINE_PANEL_TARGET __attribute__((target("arch=x86-64-v3")))

/// Whether the panel product computes m rows of k on `threads` threads: AVX2 as the widest
/// vector unit (an AVX-512 CPU keeps its own paths), at least two threads, a share of at least
/// kPanelShareRows rows each, and k at most kPanelDepth (a deeper one, in blocks of k whose
/// sums are stored and loaded again between them, was slower here than the BLAS's shares).
inline bool panel_product_serves(int64_t m, int64_t k, int64_t threads) {
  return threads >= 2 && m >= kPanelShareRows * threads && k > 0 && k <= kPanelDepth &&
         tavrine_cpu_isa() == TAVRINE_CPU_ISA_AVX2;
}

/// Packs the sliver of W's 16 columns from `col` (zeros past column n) into `dst`: its step p
/// the columns' values at p.
TAVRINE_PANEL_TARGET __attribute__((noinline)) void pack_sliver(float *dst, const float *w, bool w_t, int64_t k,
                                                                 int64_t n, int64_t col) {
  const int64_t live = n - col < kSliverCols ? n - col : kSliverCols;
  if (w_t) {  // row p of W^T holds the columns' values at p side by side
    for (int64_t p = 0; p < k; ++p) {
      const float *src = w + p * n + col;
      for (int64_t c = 0; c < kSliverCols; ++c) dst[p * kSliverCols + c] = c < live ? src[c] : 0.0f;
    }
    return;
  }
  // W's rows hold each column's values over k: 8 rows by 8 of k transposed at a time.
  for (int64_t half = 0; half < kSliverCols; half += 8) {
    const float *rows[8];
    for (int64_t r = 0; r < 8; ++r) rows[r] = half + r < live ? w + (col + half + r) * k : nullptr;
    int64_t p = 0;
    for (; p + 8 <= k; p += 8) {
      __m256 v[8];
      for (int r = 0; r < 8; ++r) v[r] = rows[r] ? _mm256_loadu_ps(rows[r] + p) : _mm256_setzero_ps();
      const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
      const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
      const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
      const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
      const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
      // u0-u3 hold rows 0-3 of value q in their low lane and of value q + 4 in their high
      // lane; u4-u7 the same of rows 4-7.
      const __m256 out[8] = {
          _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
          _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
          _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
          _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
      for (int q = 0; q < 8; ++q) _mm256_storeu_ps(dst + (p + q) * kSliverCols + half, out[q]);
    }
    for (; p < k; ++p) {
      for (int64_t r = 0; r < 8; ++r) dst[p * kSliverCols + half + r] = rows[r] ? rows[r][p] : 0.0f;
    }
  }
}

/// 8 floats from `at`, or those of the lanes in `mask` (zeros elsewhere) unless `whole`.
TAVRINE_PANEL_TARGET inline __attribute__((always_inline)) __m256 live_load(const float *at, bool whole,
                                                                             __m256i mask) {
  return whole ? _mm256_loadu_ps(at) : _mm256_maskload_ps(at, mask);
}

/// c's tile (Rows rows, `live` of the sliver's 16 columns) = Rows rows of x (ldx apart) times
/// the sliver over k, plus the bias's columns and the residual's tile (ldc apart, which may be
/// c's own), each left out where null.
template <int Rows>
TAVRINE_PANEL_TARGET inline __attribute__((always_inline)) void panel_tile(const float *x, int64_t ldx,
                                                                            const float *sliver, int64_t k,
                                                                            float *c, int64_t ldc, int64_t live,
                                                                            const float *bias,
                                                                            const float *residual) {
  __m256 acc[Rows][2];
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i mask[2] = {_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(live)), lanes),
                           _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(live) - 8), lanes)};
  const bool whole = live == kSliverCols;
  __m256 b[2];
  for (int g = 0; g < 2; ++g) b[g] = bias ? live_load(bias + 8 * g, whole, mask[g]) : _mm256_setzero_ps();
  for (int i = 0; i < Rows; ++i) {
    for (int g = 0; g < 2; ++g) {
      acc[i][g] = residual ? _mm256_add_ps(live_load(residual + i * ldc + 8 * g, whole, mask[g]), b[g]) : b[g];
    }
  }
  for (int64_t p = 0; p < k; ++p) {
    const __m256 w0 = _mm256_load_ps(sliver + p * kSliverCols), w1 = _mm256_load_ps(sliver + p * kSliverCols + 8);
    for (int i = 0; i < Rows; ++i) {
      const __m256 xv = _mm256_broadcast_ss(x + i * ldx + p);
      acc[i][0] = _mm256_fmadd_ps(xv, w0, acc[i][0]);
      acc[i][1] = _mm256_fmadd_ps(xv, w1, acc[i][1]);
    }
  }
  for (int i = 0; i < Rows; ++i) {
    for (int g = 0; g < 2; ++g) {
      float *at = c + i * ldc + 8 * g;
      if (whole) {
        _mm256_storeu_ps(at, acc[i][g]);
      } else {
        _mm256_maskstore_ps(at, mask[g], acc[i][g]);
      }
    }
  }
}

/// The slivers of a block of W's columns, shared by the threads computing with them: each
/// packed by the first thread that reaches it (state 0 unpacked, 1 being packed, 2 ready).
struct SliverBlock {
  float *packed;
  const float *w;
  bool w_t;
  int64_t k, n, j0, count;
  std::atomic<uint8_t> *state;

  /// Sliver s of the block, packed by this thread or waited for.
  const float *take(int64_t s) const {
    float *dst = packed + s * kSliverCols * k;
    uint8_t seen = state[s].load(std::memory_order_acquire);
    if (seen == 0 && state[s].compare_exchange_strong(seen, 1, std::memory_order_acquire)) {
      pack_sliver(dst, w, w_t, k, n, j0 + s * kSliverCols);
      state[s].store(2, std::memory_order_release);
      return dst;
    }
    // Another thread is packing it (a running one: it claimed the sliver from its task).
    while (state[s].load(std::memory_order_acquire) != 2) _mm_pause();
    return dst;
  }
};

/// Rows [begin, end) of c's columns of the block, sliver after sliver from `first` on (and
/// round to it).
TAVRINE_PANEL_TARGET __attribute__((noinline)) void panel_rows(const float *x, const SliverBlock &block,
                                                                int64_t first, float *c, const float *bias,
                                                                const float *residual, int64_t begin,
                                                                int64_t end) {
  const int64_t k = block.k, n = block.n;
  for (int64_t step = 0; step < block.count; ++step) {
    const int64_t s = (first + step) % block.count;
    const float *sliver = block.take(s);
    const int64_t col = block.j0 + s * kSliverCols, live = n - col < kSliverCols ? n - col : kSliverCols;
    const float *b = bias ? bias + col : nullptr;
    for (int64_t i = begin; i < end; i += kPanelTileRows) {
      const float *xi = x + i * k, *ri = residual ? residual + i * n + col : nullptr;
      float *ci = c + i * n + col;
      switch (end - i < kPanelTileRows ? end - i : kPanelTileRows) {
        case 6: panel_tile<6>(xi, k, sliver, k, ci, n, live, b, ri); break;
        case 5: panel_tile<5>(xi, k, sliver, k, ci, n, live, b, ri); break;
        case 4: panel_tile<4>(xi, k, sliver, k, ci, n, live, b, ri); break;
        case 3: panel_tile<3>(xi, k, sliver, k, ci, n, live, b, ri); break;
        case 2: panel_tile<2>(xi, k, sliver, k, ci, n, live, b, ri); break;
        default: panel_tile<1>(xi, k, sliver, k, ci, n, live, b, ri); break;
      }
    }
  }
}

/// c (m x n) = x W^T + bias + residual (either left out where null; c may be the residual
/// itself); x (m x k), W (n x k, or with w_t k x n), the residual (m x n) contiguous, where
/// panel_product_serves(m, k, threads). Takes the runtime's scratch for the packed W.
inline void panel_product(const float *x, const float *w, bool w_t, float *c, int64_t m, int64_t k, int64_t n,
                          const float *bias, const float *residual) {
  const int64_t slivers = (n + kSliverCols - 1) / kSliverCols;
  int64_t fit = TAVRINE_CPU_SCRATCH_FLOATS / (kSliverCols * k);
  if (fit > kPanelBlockSlivers) fit = kPanelBlockSlivers;
  const int64_t blocks = (slivers + fit - 1) / fit, per_block = (slivers + blocks - 1) / blocks;
  const int64_t threads = tavrine_cpu_threads();
  const int64_t share = ((m + threads - 1) / threads + kPanelTileRows - 1) / kPanelTileRows * kPanelTileRows;
  const int64_t shares = (m + share - 1) / share;
  std::atomic<uint8_t> state[kPanelBlockSlivers];
  float *packed = tavrine_cpu_scratch_take();
  for (int64_t first = 0; first < slivers; first += per_block) {
    const int64_t count = slivers - first < per_block ? slivers - first : per_block;
    for (int64_t s = 0; s < count; ++s) state[s].store(0, std::memory_order_relaxed);
    const SliverBlock block = {packed, w, w_t, k, n, first * kSliverCols, count, state};
    parallel_rows(m, share, [&](int64_t begin, int64_t end) {
      // Each share starts at its own part of the block, which it packs as it goes.
      panel_rows(x, block, begin / share * count / shares, c, bias, residual, begin, end);
    }, kPanelTileRows);
  }
  tavrine_cpu_scratch_give();
}

}  // namespace
}  // namespace tavrine_host
#endif
