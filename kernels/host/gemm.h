// The blocked product shared by the linear-layer kernels: for a row-major
// A (m x k) and B (n x k), the float sum over p of A[i, p] * B[j, p] for every
// (i, j), handed to an epilogue that writes the result. This is x W^T with W
// in the (out_features x in_features) layout of a linear layer.
//
// Tiles of A (32 x 128) and B (64 x 128) are converted to float and packed on
// the stack, B transposed so that the innermost loop runs over contiguous
// result columns, and each 4 x 8 block of results is summed in SIMD registers
// over the tile's slice of k. Each B tile is packed once per 32 rows of A and
// each A tile once per 64 columns, which adds about 1/32 + 1/64 to the
// multiply-adds; nothing is allocated.
#pragma once

#include "host_kernel.h"

namespace tavrine_host {
namespace {

constexpr int kRowBlock = 32;   // rows of A per tile
constexpr int kColBlock = 64;   // rows of B (result columns) per tile
constexpr int kDepthBlock = 128;  // k per tile
constexpr int kMicroRows = 4;
constexpr int kMicroCols = 8;

// Four floats in one SIMD register (a GNU vector type: SSE on x86-64, NEON on arm64).
typedef float Lanes __attribute__((vector_size(16)));
constexpr int kLanes = 4;
static_assert(kMicroCols == 2 * kLanes);

inline Lanes load_lanes(const float *p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_lanes(float *p, Lanes v) { std::memcpy(p, &v, sizeof v); }

/// acc[r][0..8) += sum over p < kb of a[r][p] * b[p][0..8), for r < 4, with the
/// 4 x 8 sums held in registers; rows of a are kDepthBlock apart, rows of b and
/// acc kColBlock apart.
inline void micro_block(const float *a, const float *b, float *acc, int kb) {
  Lanes c[kMicroRows][2];
  for (int r = 0; r < kMicroRows; ++r) {
    c[r][0] = load_lanes(acc + r * kColBlock);
    c[r][1] = load_lanes(acc + r * kColBlock + kLanes);
  }
  for (int p = 0; p < kb; ++p) {
    const Lanes b0 = load_lanes(b + p * kColBlock), b1 = load_lanes(b + p * kColBlock + kLanes);
    for (int r = 0; r < kMicroRows; ++r) {
      const float av = a[r * kDepthBlock + p];
      const Lanes va = {av, av, av, av};
      c[r][0] += va * b0;
      c[r][1] += va * b1;
    }
  }
  for (int r = 0; r < kMicroRows; ++r) {
    store_lanes(acc + r * kColBlock, c[r][0]);
    store_lanes(acc + r * kColBlock + kLanes, c[r][1]);
  }
}

/// Calls epilogue(i, j, sum) once for every 0 <= i < m, 0 <= j < n, with the
/// float sum of A[i, p] * B[j, p] over p in increasing blocks of kDepthBlock.
template <class E, class Epilogue>
void gemm_abt(const typename E::Storage *a, const typename E::Storage *b, int64_t m, int64_t k,
              int64_t n, Epilogue &&epilogue) {
  alignas(64) float acc[kRowBlock][kColBlock];
  alignas(64) float a_tile[kRowBlock][kDepthBlock];
  alignas(64) float b_tile[kDepthBlock][kColBlock];

  for (int64_t j0 = 0; j0 < n; j0 += kColBlock) {
    const int nb = static_cast<int>(n - j0 < kColBlock ? n - j0 : kColBlock);
    for (int64_t i0 = 0; i0 < m; i0 += kRowBlock) {
      const int mb = static_cast<int>(m - i0 < kRowBlock ? m - i0 : kRowBlock);
      std::memset(acc, 0, sizeof acc);
      for (int64_t p0 = 0; p0 < k; p0 += kDepthBlock) {
        const int kb = static_cast<int>(k - p0 < kDepthBlock ? k - p0 : kDepthBlock);
        // Pad with zeros to whole micro blocks, so the loops below have fixed widths.
        for (int jj = 0; jj < kColBlock; ++jj) {
          if (jj < nb) {
            const typename E::Storage *row = b + (j0 + jj) * k + p0;
            for (int p = 0; p < kb; ++p) b_tile[p][jj] = E::load(row[p]);
          } else {
            for (int p = 0; p < kb; ++p) b_tile[p][jj] = 0.0f;
          }
        }
        for (int ii = 0; ii < kRowBlock; ++ii) {
          if (ii < mb) {
            const typename E::Storage *row = a + (i0 + ii) * k + p0;
            for (int p = 0; p < kb; ++p) a_tile[ii][p] = E::load(row[p]);
          } else {
            for (int p = 0; p < kb; ++p) a_tile[ii][p] = 0.0f;
          }
        }
        for (int ii = 0; ii < mb; ii += kMicroRows) {
          for (int jj = 0; jj < nb; jj += kMicroCols) {
            micro_block(&a_tile[ii][0], &b_tile[0][jj], &acc[ii][jj], kb);
          }
        }
      }
      for (int ii = 0; ii < mb; ++ii)
        for (int jj = 0; jj < nb; ++jj) epilogue(i0 + ii, j0 + jj, acc[ii][jj]);
    }
  }
}

}  // namespace
}  // namespace tavrine_host
