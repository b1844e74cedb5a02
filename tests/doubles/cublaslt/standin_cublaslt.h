// The controls and records of the cuBLASLt stand-in, for the tests that drive
// the GEMM libraries' cuBLASLt session without a GPU.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

/// What the last cublasLtMatmul was given.
struct StandinMatmul {
  const void *a, *b, *c, *d, *bias;
  float alpha, beta;
  uint32_t epilogue;
  int32_t transa, transb;
  uint64_t a_rows, a_cols, b_rows, b_cols, d_rows, d_cols;
  const void *workspace;
  size_t workspace_bytes;
  const void *stream;
  bool c_layout_is_d_layout;
};

/// What the last heuristic was asked with.
struct StandinHeuristic {
  uint64_t max_workspace_bytes;
  uint32_t min_alignment[4];  // A, B, C, D
  uint32_t epilogue;
};

/// Calls of a bound function since the library was loaded.
int standin_calls(const char *function);
/// Descriptors and layouts made and not destroyed.
int standin_live_objects();
const StandinMatmul *standin_last_matmul();
const StandinHeuristic *standin_last_heuristic();
/// The heuristic finds no algorithm for a matmul whose D has this many rows
/// (0: never), or whose epilogue is this one (0: never).
void standin_refuse_d_rows(uint64_t rows);
void standin_refuse_epilogue(uint32_t epilogue);
/// The status the heuristic returns (0 by default).
void standin_set_heuristic_status(int status);
/// The status cublasLtMatmul returns (0 by default; it records the call either way).
void standin_set_matmul_status(int status);
/// Called with the function's name at the start of every bound function.
void standin_set_call_hook(void (*hook)(const char *function));
}
