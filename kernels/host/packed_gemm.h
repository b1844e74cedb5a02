// The product c (m x n) = x W^T (+ c) for row-major x (m x k) and W (n x k),
// written for AVX-512: float32 with its FMA, bfloat16 with its bfloat16 dot
// products (vdpbf16ps, each multiplying pairs of k and adding them in float).
//
// W is copied, a block of kPackCols of its rows by kPackUnits 32-bit units of
// k at a time (a unit: one float, or a pair of bfloat16), into a buffer on the
// stack, transposed so that one vector load gives a unit of 16 consecutive
// rows of W. Each tile of c, kTileRows rows of x by the block's 48 columns, is
// then 24 sums in registers: per unit of k, three loads of the packed block and
// one broadcast of a unit of each row of x. Loads per multiply-add are a third
// of what the dot-product form of small_gemm.h needs, which is what limits that
// form from some tens of rows on; its reductions are gone too.
#pragma once

#include "host_kernel.h"
#include "parallel.h"

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#include <immintrin.h>
#define TAVRINE_HAVE_PACKED_GEMM 1

// GCC 12's unpack and lane-shuffle intrinsics start from an undefined vector
// it then warns about (its bug 105593); nothing here reads such a value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace tavrine_host {
namespace {

constexpr int64_t kPackCols = 48;    // rows of W per packed block: three vectors of 16
constexpr int64_t kPackUnits = 128;  // units of k per packed block: 24 KiB, within the first-level cache
constexpr int64_t kTileRows = 8;     // rows of x per tile: 24 sums, 3 rows of W, 1 broadcast in registers

#define TAVRINE_PACK_TARGET __attribute__((target("arch=x86-64-v4")))

/// Transposes 16 x 16 32-bit elements: r[i] becomes what was lane i of each r.
TAVRINE_PACK_TARGET inline __attribute__((always_inline)) void transpose16(__m512i r[16]) {
  __m512i t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    r[4 * i + 0] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    r[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    r[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    r[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  // Now lane L (of four 128-bit lanes) of r[4 i + q] holds rows 4 i .. 4 i + 3
  // of column 4 L + q: the lanes themselves are transposed last.
  for (int q = 0; q < 4; ++q) {
    const __m512i ab_low = _mm512_shuffle_i32x4(r[q], r[4 + q], 0x44), ab_high = _mm512_shuffle_i32x4(r[q], r[4 + q], 0xEE);
    const __m512i cd_low = _mm512_shuffle_i32x4(r[8 + q], r[12 + q], 0x44);
    const __m512i cd_high = _mm512_shuffle_i32x4(r[8 + q], r[12 + q], 0xEE);
    t[q] = _mm512_shuffle_i32x4(ab_low, cd_low, 0x88);
    t[4 + q] = _mm512_shuffle_i32x4(ab_low, cd_low, 0xDD);
    t[8 + q] = _mm512_shuffle_i32x4(ab_high, cd_high, 0x88);
    t[12 + q] = _mm512_shuffle_i32x4(ab_high, cd_high, 0xDD);
  }
  for (int i = 0; i < 16; ++i) r[i] = t[i];
}

/// packed[(g units + u) 16 + l] = unit u of row 16 g + l of w (rows ld_bytes apart): `cols`
/// rows of `units` units, zeros past both.
TAVRINE_PACK_TARGET __attribute__((noinline)) void pack_block(uint32_t *packed, const char *w, int64_t ld_bytes,
                                                              int64_t cols, int64_t units) {
  for (int64_t g = 0; g * 16 < cols; ++g) {
    const int64_t live = cols - 16 * g < 16 ? cols - 16 * g : 16;
    for (int64_t u = 0; u < units; u += 16) {
      const int64_t count = units - u < 16 ? units - u : 16;
      const __mmask16 mask = static_cast<__mmask16>((1u << count) - 1u);
      __m512i r[16];
      for (int l = 0; l < 16; ++l) {
        r[l] = l < live ? _mm512_maskz_loadu_epi32(mask, w + (16 * g + l) * ld_bytes + 4 * u) : _mm512_setzero_si512();
      }
      transpose16(r);
      uint32_t *dst = packed + (g * units + u) * 16;
      for (int64_t q = 0; q < count; ++q) _mm512_storeu_si512(dst + 16 * q, r[q]);
    }
  }
}

/// Asks for lines [from, to) of a block of W (rows ld_bytes apart, bytes_per_row each, counted
/// row by row in lines of 64 bytes) to be brought into the second-level cache.
TAVRINE_PACK_TARGET inline __attribute__((always_inline)) void prefetch_lines(const char *w, int64_t ld_bytes,
                                                                               int64_t bytes_per_row, int64_t from,
                                                                               int64_t to) {
  const int64_t per_row = (bytes_per_row + 63) / 64;
  for (int64_t q = from; q < to; ++q) _mm_prefetch(w + q / per_row * ld_bytes + q % per_row * 64, _MM_HINT_T1);
}

// The tile and the loop over a share of columns, written once as macros and
// defined twice below, once for each instruction set: a function may only
// inline the intrinsics of its own target.

/// c's tile (Rows x live columns, at most 16 Groups) = x's rows times the packed block over
/// `units` (plus c's values when `accumulate`); STEP(acc, x unit, packed unit) adds a unit.
#define TAVRINE_PACKED_TILE(STEP)                                                                          \
  __m512 acc[Rows][Groups];                                                                                \
  __mmask16 masks[Groups];                                                                                 \
  for (int g = 0; g < Groups; ++g) {                                                                       \
    const int64_t left = live - 16 * g;                                                                    \
    masks[g] = left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);   \
  }                                                                                                        \
  for (int i = 0; i < Rows; ++i) {                                                                         \
    for (int g = 0; g < Groups; ++g) {                                                                     \
      acc[i][g] = accumulate ? _mm512_maskz_loadu_ps(masks[g], c + i * ldc + 16 * g) : _mm512_setzero_ps(); \
    }                                                                                                      \
  }                                                                                                        \
  for (int64_t u = 0; u < units; ++u) {                                                                    \
    __m512 wv[Groups];                                                                                     \
    for (int g = 0; g < Groups; ++g) wv[g] = _mm512_loadu_ps(packed + (g * units + u) * 16);               \
    for (int i = 0; i < Rows; ++i) {                                                                       \
      int32_t bits;                                                                                        \
      std::memcpy(&bits, x + i * ldx_bytes + 4 * u, sizeof bits);                                          \
      const __m512i xv = _mm512_set1_epi32(bits);                                                          \
      for (int g = 0; g < Groups; ++g) acc[i][g] = STEP(acc[i][g], xv, wv[g]);                              \
    }                                                                                                      \
  }                                                                                                        \
  for (int i = 0; i < Rows; ++i) {                                                                         \
    for (int g = 0; g < Groups; ++g) _mm512_mask_storeu_ps(c + i * ldc + 16 * g, masks[g], acc[i][g]);     \
  }

/// Columns [begin, end) of c (m rows, leading dimension ldc) = x W^T (+ c when `accumulate`),
/// x's rows ldx_bytes apart and W's ldw_bytes apart, each `units` units long, with TILE. The
/// next block of W is fetched from memory while the tiles of this one are computed, a slice
/// before each tile, so that the packing does not wait for memory.
#define TAVRINE_PACKED_COLUMNS(TILE)                                                                       \
  alignas(64) uint32_t packed[kPackCols * kPackUnits];                                                     \
  for (int64_t j0 = begin; j0 < end; j0 += kPackCols) {                                                    \
    const int64_t cols = end - j0 < kPackCols ? end - j0 : kPackCols;                                      \
    const int64_t groups = (cols + 15) / 16;                                                               \
    for (int64_t p0 = 0; p0 < units; p0 += kPackUnits) {                                                   \
      const int64_t block = units - p0 < kPackUnits ? units - p0 : kPackUnits;                             \
      pack_block(packed, w + j0 * ldw_bytes + 4 * p0, ldw_bytes, cols, block);                             \
      const bool add = accumulate || p0 > 0;                                                               \
      const bool same_rows = p0 + block < units;                                                           \
      const int64_t next_j = same_rows ? j0 : j0 + kPackCols, next_p = same_rows ? p0 + block : 0;          \
      const int64_t next_cols = next_j >= end ? 0 : end - next_j < kPackCols ? end - next_j : kPackCols;    \
      const int64_t next_bytes = 4 * (units - next_p < kPackUnits ? units - next_p : kPackUnits);           \
      const char *next = w + next_j * ldw_bytes + 4 * next_p;                                              \
      const int64_t lines = next_cols * ((next_bytes + 63) / 64), tiles = (m + kTileRows - 1) / kTileRows;  \
      for (int64_t i = 0; i < m; i += kTileRows) {                                                         \
        const int64_t rows = m - i < kTileRows ? m - i : kTileRows;                                        \
        const int64_t tile = i / kTileRows;                                                                \
        prefetch_lines(next, ldw_bytes, next_bytes, lines * tile / tiles, lines * (tile + 1) / tiles);     \
        const char *xi = x + i * ldx_bytes + 4 * p0;                                                       \
        float *ci = c + i * ldc + j0;                                                                      \
        switch (rows * 4 + groups) {                                                                       \
          TAVRINE_PACKED_ROW(TILE, 1) TAVRINE_PACKED_ROW(TILE, 2) TAVRINE_PACKED_ROW(TILE, 3)              \
          TAVRINE_PACKED_ROW(TILE, 4) TAVRINE_PACKED_ROW(TILE, 5) TAVRINE_PACKED_ROW(TILE, 6)              \
          TAVRINE_PACKED_ROW(TILE, 7) TAVRINE_PACKED_ROW(TILE, 8)                                          \
          default: break;                                                                                  \
        }                                                                                                  \
      }                                                                                                    \
    }                                                                                                      \
  }
#define TAVRINE_PACKED_CASE(TILE, r, g) \
  case r * 4 + g: TILE<r, g>(xi, ldx_bytes, packed, block, ci, ldc, cols, add); break;
#define TAVRINE_PACKED_ROW(TILE, r) \
  TAVRINE_PACKED_CASE(TILE, r, 1) TAVRINE_PACKED_CASE(TILE, r, 2) TAVRINE_PACKED_CASE(TILE, r, 3)

#define TAVRINE_FMA_STEP(acc, xv, wv) _mm512_fmadd_ps(_mm512_castsi512_ps(xv), wv, acc)
#define TAVRINE_DPBF16_STEP(acc, xv, wv) _mm512_dpbf16_ps(acc, (__m512bh)(xv), (__m512bh)_mm512_castps_si512(wv))
#define TAVRINE_PACKED_BF16_TARGET __attribute__((target("arch=x86-64-v4,avx512bf16")))

template <int Rows, int Groups>
TAVRINE_PACK_TARGET inline __attribute__((always_inline)) void packed_tile_float(
    const char *x, int64_t ldx_bytes, const uint32_t *packed, int64_t units, float *c, int64_t ldc, int64_t live,
    bool accumulate) {
  TAVRINE_PACKED_TILE(TAVRINE_FMA_STEP)
}

template <int Rows, int Groups>
TAVRINE_PACKED_BF16_TARGET inline __attribute__((always_inline)) void packed_tile_bf16(
    const char *x, int64_t ldx_bytes, const uint32_t *packed, int64_t units, float *c, int64_t ldc, int64_t live,
    bool accumulate) {
  TAVRINE_PACKED_TILE(TAVRINE_DPBF16_STEP)
}

TAVRINE_PACK_TARGET __attribute__((noinline)) void packed_columns_float(const char *x, int64_t ldx_bytes,
                                                                        const char *w, int64_t ldw_bytes, float *c,
                                                                        int64_t ldc, int64_t m, int64_t units,
                                                                        bool accumulate, int64_t begin, int64_t end) {
  TAVRINE_PACKED_COLUMNS(packed_tile_float)
}

TAVRINE_PACKED_BF16_TARGET __attribute__((noinline)) void packed_columns_bf16(
    const char *x, int64_t ldx_bytes, const char *w, int64_t ldw_bytes, float *c, int64_t ldc, int64_t m,
    int64_t units, bool accumulate, int64_t begin, int64_t end) {
  TAVRINE_PACKED_COLUMNS(packed_tile_bf16)
}

#undef TAVRINE_PACKED_CASE
#undef TAVRINE_PACKED_ROW
#undef TAVRINE_PACKED_COLUMNS
#undef TAVRINE_PACKED_TILE
#undef TAVRINE_FMA_STEP
#undef TAVRINE_DPBF16_STEP

/// Rows from which the packed product serves, by element type (see packed_product_serves).
constexpr int64_t kPackedBf16Rows = 64;
constexpr int64_t kPackedFloatRows = 65, kPackedFloatMaxRows = 512;

/// Whether the packed product computes m rows by k of element type E on this CPU: bfloat16
/// with the bfloat16 dot products from kPackedBf16Rows rows on (k even: units are pairs),
/// float32 with AVX-512 between kPackedFloatRows and kPackedFloatMaxRows rows, where it is
/// faster than the BLAS (bench/cpu.py); above, the BLAS's larger blocks win.
template <class E>
bool packed_product_serves(int64_t m, int64_t k) {
  if constexpr (std::is_same_v<E, BFloat16>) {
    return m >= kPackedBf16Rows && k % 2 == 0 && tavrine_cpu_isa() >= TAVRINE_CPU_ISA_AVX512_BF16;
  } else if constexpr (std::is_same_v<E, Float32>) {
    return m >= kPackedFloatRows && m <= kPackedFloatMaxRows && tavrine_cpu_isa() >= TAVRINE_CPU_ISA_AVX512;
  }
  return false;
}

/// c (m x n, leading dimension ldc) = x W^T, plus c's own values when `accumulate`; x (m x k)
/// and W (n x k) contiguous, of element type E, where packed_product_serves<E>(m, k). W's rows
/// are split over the pool in shares of whole packed blocks.
template <class E>
void packed_product(const typename E::Storage *x, const typename E::Storage *w, float *c, int64_t ldc, int64_t m,
                    int64_t k, int64_t n, bool accumulate) {
  constexpr bool bf16 = std::is_same_v<E, BFloat16>;
  const int64_t units = bf16 ? k / 2 : k, row_bytes = k * static_cast<int64_t>(sizeof(typename E::Storage));
  const int64_t threads = tavrine_cpu_threads();
  int64_t grain = (n + 2 * threads - 1) / (2 * threads);  // about two shares per thread
  grain = (grain + kPackCols - 1) / kPackCols * kPackCols;
  const char *xb = reinterpret_cast<const char *>(x), *wb = reinterpret_cast<const char *>(w);
  parallel_rows(n, grain, [&](int64_t begin, int64_t end) {
    if constexpr (bf16) {
      packed_columns_bf16(xb, row_bytes, wb, row_bytes, c, ldc, m, units, accumulate, begin, end);
    } else {
      packed_columns_float(xb, row_bytes, wb, row_bytes, c, ldc, m, units, accumulate, begin, end);
    }
  }, kPackCols);
}

}  // namespace
}  // namespace tavrine_host
#pragma GCC diagnostic pop
#endif
