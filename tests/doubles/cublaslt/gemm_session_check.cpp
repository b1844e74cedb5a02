// Drives the three CUDA GEMM libraries' host code (kernels/cuda: the exports,
// the cuBLASLt session, the plan cache, the binding) with the cuBLASLt
// stand-in and a CUDA runtime of its own below, in place of the real runtime
// and its element-wise launch, which need a GPU. Run as
//   gemm_session_check <scenario>
// in a fresh process per scenario (the libraries' state is process-wide); it
// prints every failed check and exits 1 when there is one.
#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "gemm_rows.h"
#include "lt_gemm.h"
#include "standin_cublaslt.h"

extern "C" {
int32_t tavrine_linear(void *, void *, void *, void *, int32_t, int32_t, int32_t, int32_t, int32_t, void *);
int32_t tavrine_fused_linear_bias_residual_cuda(void *, void *, void *, void *, void *, int32_t, int32_t,
                                                int32_t, int32_t, int32_t, void *);
int32_t tavrine_fused_mlp_gelu_bias_residual_cuda(void *, void *, void *, void *, void *, void *, void *,
                                                  void *, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                  int32_t, void *);
}

// ---- the CUDA runtime: one thread's current device, streams that name their
// device in bits 12 to 15 of their value, a capture switch, a counted cudaMalloc,
// operands all on one device (g_memory_device; -1: memory the runtime does not know)

namespace {
int g_current_device;
int g_set_device_calls;
bool g_capturing;
int g_mallocs;
int g_memory_device = -1;
int g_stream_device_queries;
bool g_malloc_fails;
alignas(256) unsigned char g_workspace[256];

struct RowsLaunch {
  tavrine_lt::RowsOp op;
  void *out;
  const void *in, *bias;
  int32_t m, n;
};
int g_rows_launches;
RowsLaunch g_rows;
int g_matmuls_before_rows = -1;  // matmuls queued before the last element-wise launch
}  // namespace

extern "C" {
cudaError_t cudaGetDevice(int *device) {
  *device = g_current_device;
  return cudaSuccess;
}
cudaError_t cudaSetDevice(int device) {
  ++g_set_device_calls;
  g_current_device = device;
  return cudaSuccess;
}
cudaError_t cudaStreamGetDevice(cudaStream_t stream, int *device) {
  ++g_stream_device_queries;
  *device = stream ? static_cast<int>((reinterpret_cast<uintptr_t>(stream) >> 12) & 0xf) : g_current_device;
  return cudaSuccess;
}
cudaError_t cudaStreamIsCapturing(cudaStream_t, cudaStreamCaptureStatus *status) {
  *status = g_capturing ? cudaStreamCaptureStatusActive : cudaStreamCaptureStatusNone;
  return cudaSuccess;
}
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes *attributes, const void *) {
  if (g_memory_device < 0) return cudaErrorInvalidValue;
  attributes->type = cudaMemoryTypeDevice;
  attributes->device = g_memory_device;
  return cudaSuccess;
}
cudaError_t cudaMalloc(void **address, size_t) {
  ++g_mallocs;
  if (g_malloc_fails) return cudaErrorMemoryAllocation;
  *address = g_workspace;
  return cudaSuccess;
}
cudaError_t cudaGetLastError(void) { return cudaSuccess; }
}

namespace tavrine_lt {
int32_t launch_rows(DataType, RowsOp op, void *out, const void *in, const void *bias, int32_t m, int32_t n,
                    cudaStream_t) {
  ++g_rows_launches;
  g_matmuls_before_rows = standin_calls("cublasLtMatmul");
  g_rows = RowsLaunch{op, out, in, bias, m, n};
  return 0;
}
}  // namespace tavrine_lt

// ---- checks ---------------------------------------------------------------------------

namespace {

int g_failed;

#define CHECK(condition)                                                   \
  do {                                                                     \
    if (!(condition)) {                                                    \
      std::printf("%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++g_failed;                                                          \
    }                                                                      \
  } while (0)

int calls(const char *function) { return standin_calls(function); }

// Operands: 256-byte aligned addresses far apart (never dereferenced).
char *operand(int i) { return reinterpret_cast<char *>(uintptr_t{0x7f0000000000} + (uintptr_t(i) << 24)); }
void *stream_of_device(int device, int i = 1) {
  return reinterpret_cast<void *>((uintptr_t(i) << 16) | (uintptr_t(device) << 12));
}

int32_t linear(int m, int k, int n, int type = 0, void *stream = stream_of_device(0), char *x = operand(2),
               bool bias = true) {
  return tavrine_linear(operand(1), x, operand(3), bias ? operand(4) : nullptr, m, k, n, type, 0, stream);
}

// ---- scenarios --------------------------------------------------------------------------

void a_cached_plan_makes_nothing_and_asks_no_heuristic() {
  CHECK(linear(8, 64, 128) == 0);
  CHECK(calls("cublasLtCreate") == 1);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 1);
  const int made = calls("cublasLtMatmulDescCreate") + calls("cublasLtMatrixLayoutCreate") +
                   calls("cublasLtMatmulPreferenceCreate");
  CHECK(made == 5);  // one descriptor, three layouts, one preference
  for (int i = 0; i < 10; ++i) CHECK(linear(8, 64, 128) == 0);
  CHECK(calls("cublasLtCreate") == 1);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 1);
  CHECK(calls("cublasLtMatmulDescCreate") + calls("cublasLtMatrixLayoutCreate") +
            calls("cublasLtMatmulPreferenceCreate") == made);
  CHECK(g_mallocs == 1);
  CHECK(calls("cublasLtMatmul") == 11);
}

void the_matmul_is_the_transposed_product_with_the_bias_epilogue() {
  CHECK(linear(8, 64, 128, 1) == 0);
  const StandinMatmul &mm = *standin_last_matmul();
  // out^T (n x m) = W (k x n, transposed) x^T (k x m)
  CHECK(mm.a == operand(3) && mm.b == operand(2) && mm.d == operand(1) && mm.c == operand(1));
  CHECK(mm.transa == 1 && mm.transb == 0);
  CHECK(mm.a_rows == 64 && mm.a_cols == 128 && mm.b_rows == 64 && mm.b_cols == 8);
  CHECK(mm.d_rows == 128 && mm.d_cols == 8);
  CHECK(mm.epilogue == tavrine_lt::kEpilogueBias && mm.bias == operand(4));
  CHECK(mm.alpha == 1.0f && mm.beta == 0.0f);
  CHECK(linear(8, 64, 128, 1, stream_of_device(0), operand(2), false) == 0);
  CHECK(standin_last_matmul()->epilogue == tavrine_lt::kEpilogueDefault);
}

void the_residual_is_c_with_beta_one_and_may_be_out() {
  void *stream = stream_of_device(0);
  CHECK(tavrine_fused_linear_bias_residual_cuda(operand(1), operand(2), operand(3), operand(4), operand(5),
                                                4, 32, 16, 2, 0, stream) == 0);
  const StandinMatmul &mm = *standin_last_matmul();
  CHECK(mm.c == operand(5) && mm.d == operand(1) && mm.beta == 1.0f && mm.c_layout_is_d_layout);
  CHECK(mm.epilogue == tavrine_lt::kEpilogueBias && mm.bias == operand(4));
  CHECK(tavrine_fused_linear_bias_residual_cuda(operand(5), operand(2), operand(3), operand(4), operand(5),
                                                4, 32, 16, 2, 0, stream) == 0);
  CHECK(standin_last_matmul()->c == operand(5) && standin_last_matmul()->d == operand(5));
}

void each_shape_epilogue_and_alignment_has_its_plan() {
  CHECK(linear(8, 64, 128) == 0);
  CHECK(linear(8, 64, 129) == 0);                                    // another n
  CHECK(linear(8, 64, 128, 1) == 0);                                 // another element type
  CHECK(linear(8, 64, 128, 0, stream_of_device(0), operand(2), false) == 0);  // no bias
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 4);
  CHECK(standin_last_heuristic()->min_alignment[1] == 256);
  CHECK(linear(8, 64, 128, 0, stream_of_device(0), operand(2) + 4) == 0);    // x 4-byte aligned
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 5);
  const StandinHeuristic &asked = *standin_last_heuristic();
  CHECK(asked.min_alignment[0] == 256 && asked.min_alignment[1] == 4 && asked.min_alignment[3] == 256);
  CHECK(linear(8, 64, 128, 0, stream_of_device(0), operand(2) + 4) == 0);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 5);
}

void the_cache_is_bounded_and_the_least_recently_used_plan_goes() {
  for (int n = 1; n <= 64; ++n) CHECK(linear(2, 3, n) == 0);
  CHECK(standin_live_objects() == 64 * 4);
  CHECK(linear(2, 3, 1) == 0);   // n = 1 is used again: n = 2 is now the oldest
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 64);
  CHECK(linear(2, 3, 65) == 0);  // a 65th plan: n = 2 gives way
  CHECK(standin_live_objects() == 64 * 4);
  CHECK(calls("cublasLtMatmulDescDestroy") == 1 && calls("cublasLtMatrixLayoutDestroy") == 3);
  CHECK(linear(2, 3, 1) == 0);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 65);
  CHECK(linear(2, 3, 2) == 0);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 66);
}

void the_workspace_is_allocated_once_outside_capture_and_used_by_one_stream() {
  void *first = stream_of_device(0, 1), *other = stream_of_device(0, 2);
  g_capturing = true;
  CHECK(linear(8, 64, 128, 0, first) == 0);  // first use under capture: nothing allocated
  CHECK(g_mallocs == 0);
  CHECK(standin_last_matmul()->workspace == nullptr && standin_last_matmul()->workspace_bytes == 0);
  CHECK(standin_last_heuristic()->max_workspace_bytes == 0);
  g_capturing = false;
  CHECK(linear(8, 64, 128, 0, first) == 0);
  CHECK(g_mallocs == 1);
  CHECK(standin_last_matmul()->workspace == g_workspace);
  CHECK(standin_last_matmul()->workspace_bytes == tavrine_lt::kWorkspaceBytes);
  CHECK(standin_last_heuristic()->max_workspace_bytes == tavrine_lt::kWorkspaceBytes);
  CHECK(linear(8, 64, 128, 0, other) == 0);  // another stream: none
  CHECK(standin_last_matmul()->workspace == nullptr && standin_last_matmul()->workspace_bytes == 0);
  g_capturing = true;
  CHECK(linear(8, 64, 128, 0, first) == 0);  // captured, even on its own stream: none
  CHECK(standin_last_matmul()->workspace == nullptr);
  g_capturing = false;
  CHECK(linear(8, 64, 128, 0, first) == 0);
  CHECK(standin_last_matmul()->workspace == g_workspace);
  CHECK(g_mallocs == 1);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 2);  // with and without the workspace
}

void a_failed_workspace_allocation_runs_without_one() {
  g_malloc_fails = true;
  CHECK(linear(8, 64, 128) == 0);
  CHECK(linear(8, 64, 128) == 0);
  CHECK(g_mallocs == 1);
  CHECK(standin_last_matmul()->workspace == nullptr && standin_last_matmul()->workspace_bytes == 0);
}

void the_streams_device_is_current_for_the_call_and_the_callers_comes_back() {
  g_current_device = 0;
  CHECK(linear(8, 64, 128, 0, stream_of_device(3)) == 0);
  CHECK(g_current_device == 0 && g_set_device_calls == 2);
  CHECK(calls("cublasLtCreate") == 1);  // device 3's handle
  CHECK(linear(8, 64, 128, 0, nullptr) == 0);  // the null stream: the current device's
  CHECK(g_set_device_calls == 2);
  CHECK(calls("cublasLtCreate") == 2);  // device 0's handle
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 2);  // a plan per device
  CHECK(g_mallocs == 2);               // a workspace per device
}

void a_special_handle_or_a_capture_runs_on_the_device_of_out() {
  g_current_device = 0;
  g_memory_device = 2;
  CHECK(linear(8, 64, 128, 0, stream_of_device(2)) == 0);  // the workspace's first owner
  CHECK(standin_last_matmul()->workspace == g_workspace);
  for (cudaStream_t handle : {cudaStream_t{}, cudaStreamLegacy, cudaStreamPerThread}) {
    CHECK(linear(8, 64, 128, 0, handle) == 0);
    CHECK(g_current_device == 0);
    CHECK(standin_last_matmul()->workspace == nullptr && standin_last_matmul()->workspace_bytes == 0);
  }
  CHECK(g_stream_device_queries == 1);  // the named stream's only
  g_capturing = true;
  CHECK(linear(8, 64, 128, 0, stream_of_device(3)) == 0);  // captured: out's device, no query
  CHECK(g_stream_device_queries == 1);
  CHECK(calls("cublasLtCreate") == 1);  // device 2's handle alone
  CHECK(g_current_device == 0 && g_set_device_calls == 10);
}

void k_zero_is_the_element_wise_kernel_alone() {
  CHECK(linear(8, 0, 128) == 0);
  CHECK(calls("cublasLtMatmul") == 0 && g_rows_launches == 1);
  CHECK(g_rows.op == tavrine_lt::RowsOp::kNone && g_rows.out == operand(1) && g_rows.in == nullptr &&
        g_rows.bias == operand(4) && g_rows.m == 8 && g_rows.n == 128);
  CHECK(tavrine_fused_linear_bias_residual_cuda(operand(1), operand(2), operand(3), operand(4), operand(5),
                                                4, 0, 16, 0, 0, stream_of_device(0)) == 0);
  CHECK(g_rows.in == operand(5) && g_rows.bias == operand(4));
}

int32_t mlp(int gelu_form, int k = 32, int n = 48, int o = 24) {
  return tavrine_fused_mlp_gelu_bias_residual_cuda(operand(1), operand(2), operand(3), operand(4), operand(5),
                                                   operand(6), operand(7), operand(8), 4, k, n, o, gelu_form,
                                                   0, stream_of_device(0));
}

void the_mlp_block_uses_the_gelu_epilogue_for_the_tanh_form() {
  CHECK(mlp(1) == 0);
  CHECK(calls("cublasLtMatmul") == 2 && g_rows_launches == 0);
  const StandinMatmul &second = *standin_last_matmul();
  CHECK(second.a == operand(6) && second.b == operand(8) && second.c == operand(2) && second.d == operand(1));
  CHECK(second.beta == 1.0f && second.epilogue == tavrine_lt::kEpilogueBias && second.bias == operand(7));
  CHECK(second.d_rows == 24 && second.b_rows == 48);
}

void the_exact_gelu_is_a_pass_over_the_workspace_between_the_matmuls() {
  CHECK(mlp(0) == 0);
  CHECK(calls("cublasLtMatmul") == 2 && g_rows_launches == 1 && g_matmuls_before_rows == 1);
  CHECK(g_rows.op == tavrine_lt::RowsOp::kGeluErf && g_rows.out == operand(8) && g_rows.in == operand(8) &&
        g_rows.bias == nullptr && g_rows.m == 4 && g_rows.n == 48);
}

void without_an_algorithm_for_the_gelu_epilogue_the_tanh_form_is_a_pass_too() {
  standin_refuse_epilogue(tavrine_lt::kEpilogueGeluBias);
  CHECK(mlp(1) == 0);
  CHECK(calls("cublasLtMatmul") == 2 && g_rows_launches == 1);
  CHECK(g_rows.op == tavrine_lt::RowsOp::kGeluTanh && g_rows.in == operand(8));
}

void no_algorithm_for_the_second_layer_refuses_before_any_launch() {
  standin_refuse_d_rows(24);  // D of the second matmul: o = 24 rows
  CHECK(mlp(0) == 11);
  CHECK(calls("cublasLtMatmul") == 0 && g_rows_launches == 0);
  standin_refuse_d_rows(0);
  CHECK(mlp(0) == 0);  // nothing of the refusal was cached
}

void a_failing_heuristic_is_a_launch_failure_and_is_asked_again() {
  standin_set_heuristic_status(14);
  CHECK(linear(8, 64, 128) == 9);
  CHECK(standin_live_objects() == 0);
  standin_set_heuristic_status(0);
  CHECK(linear(8, 64, 128) == 0);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 2);
}

struct Scenario {
  const char *name;
  void (*run)();
};
#define SCENARIO(name) {#name, name}
constexpr Scenario kScenarios[] = {
    SCENARIO(a_cached_plan_makes_nothing_and_asks_no_heuristic),
    SCENARIO(the_matmul_is_the_transposed_product_with_the_bias_epilogue),
    SCENARIO(the_residual_is_c_with_beta_one_and_may_be_out),
    SCENARIO(each_shape_epilogue_and_alignment_has_its_plan),
    SCENARIO(the_cache_is_bounded_and_the_least_recently_used_plan_goes),
    SCENARIO(the_workspace_is_allocated_once_outside_capture_and_used_by_one_stream),
    SCENARIO(a_failed_workspace_allocation_runs_without_one),
    SCENARIO(the_streams_device_is_current_for_the_call_and_the_callers_comes_back),
    SCENARIO(a_special_handle_or_a_capture_runs_on_the_device_of_out),
    SCENARIO(k_zero_is_the_element_wise_kernel_alone),
    SCENARIO(the_mlp_block_uses_the_gelu_epilogue_for_the_tanh_form),
    SCENARIO(the_exact_gelu_is_a_pass_over_the_workspace_between_the_matmuls),
    SCENARIO(without_an_algorithm_for_the_gelu_epilogue_the_tanh_form_is_a_pass_too),
    SCENARIO(no_algorithm_for_the_second_layer_refuses_before_any_launch),
    SCENARIO(a_failing_heuristic_is_a_launch_failure_and_is_asked_again),
};

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    for (const Scenario &s : kScenarios) std::printf("%s\n", s.name);
    return 0;
  }
  for (const Scenario &s : kScenarios) {
    if (argc == 2 && std::string_view(argv[1]) == s.name) {
      s.run();
      return g_failed ? 1 : 0;
    }
  }
  std::printf("no scenario %s\n", argc == 2 ? argv[1] : "(none given)");
  return 2;
}
