// Drives the three CUDA GEMM libraries' host code (kernels/cuda: the exports,
// the cuBLASLt session, the plan cache, the binding) with the cuBLASLt
// stand-in and a CUDA runtime of its own below, in place of the real runtime
// and its element-wise launch, which need a GPU. Run as
//   gemm_session_check <scenario>
// in a fresh process per scenario (the libraries' state is process-wide); it
// prints every failed check and exits 1 when there is one.
#include <cuda_runtime_api.h>

#include <cmath>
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
int32_t tavrine_linear_typed(void *, void *, void *, void *, int32_t, int32_t, int32_t, int32_t, int32_t,
                             int32_t, void *);
int32_t tavrine_mlp_typed(void *, void *, void *, void *, void *, void *, void *, void *, int32_t, int32_t,
                          int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, void *);
}

// ---- the CUDA runtime and driver: contexts per device (one thread's current
// one, none at first), streams that name their device in bits 12 to 15 of
// their value, a capture switch for the stream passed and one for another
// thread's global-mode capture, stream-ordered allocation, operands all on one
// device (g_memory_device; -1: memory the runtime does not know). Calls that
// a capture forbids in a thread whose capture mode is not relaxed are counted
// as violations while any capture is under way.

namespace {
constexpr int kDevices = 16;
struct FakeContext {
  int device;
};
FakeContext g_contexts[kDevices] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7},
                                    {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}};
FakeContext *g_current;            // the thread's current context
FakeContext *g_stack[8];           // pushed contexts
int g_stack_depth;
int g_runtime_device;              // cudaGetDevice's answer without a current context
int g_primary_retains[kDevices];   // primary contexts made current or created, per device
int g_set_device_calls;
int g_major[kDevices] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
bool g_no_pools;
bool g_capturing;                  // the streams the libraries are given are being captured
bool g_other_capture;              // another thread captures in global mode
cudaStreamCaptureMode g_mode = cudaStreamCaptureModeGlobal;
int g_violations;                  // forbidden calls made while a capture was under way
int g_memory_device = -1;
int g_stream_ctx_queries;
int g_mallocs;                     // cudaMallocAsync calls
int g_graph_mallocs;               // of which on a capturing stream
int g_frees;
size_t g_last_malloc_bytes;
bool g_malloc_fails;
alignas(256) unsigned char g_workspaces[32][256];
int g_loads[kDevices];             // functions loaded, per device
int g_loads_outside_relaxed;
bool g_old_driver;                 // no cuModuleEnumerateFunctions
cudaError_t g_last_error;
constexpr unsigned kModuleFunctions = 9;

struct RowsLaunch {
  tavrine_lt::RowsOp op;
  void *out;
  const void *in, *bias;
  int32_t m, n;
};
int g_rows_launches;
RowsLaunch g_rows;
int g_matmuls_before_rows = -1;  // matmuls queued before the last element-wise launch
cudaError_t g_rows_error;        // what the element-wise launch fails with

// The device current at the stand-in's last handle creation and matmul, and
// the capture mode at the handle's creation.
int g_device_at_create = -1, g_device_at_matmul = -1;
cudaStreamCaptureMode g_mode_at_create = cudaStreamCaptureModeGlobal;

int current_device() { return g_current ? g_current->device : -1; }
bool any_capture() { return g_capturing || g_other_capture; }

void on_cublaslt_call(const char *function) {
  if (std::string_view(function) == "cublasLtCreate") {
    g_device_at_create = current_device();
    g_mode_at_create = g_mode;
  }
  if (std::string_view(function) == "cublasLtMatmul") g_device_at_matmul = current_device();
}
const bool g_hooked = (standin_set_call_hook(on_cublaslt_call), true);

int device_of(cudaStream_t stream) { return static_cast<int>((reinterpret_cast<uintptr_t>(stream) >> 12) & 0xf); }

using Context = FakeContext *;
int cuCtxGetCurrent(Context *context) {
  *context = g_current;
  return 0;
}
int cuCtxSetCurrent(Context context) {
  g_current = context;
  return 0;
}
int cuCtxPushCurrent(Context context) {
  g_stack[g_stack_depth++] = g_current;
  g_current = context;
  return 0;
}
int cuCtxPopCurrent(Context *context) {
  *context = g_current;
  g_current = g_stack[--g_stack_depth];
  return 0;
}
int cuCtxGetDevice(int *device) {
  if (!g_current) return 201;  // CUDA_ERROR_INVALID_CONTEXT
  *device = g_current->device;
  return 0;
}
int cuStreamGetCtx(cudaStream_t stream, Context *context) {
  ++g_stream_ctx_queries;
  *context = &g_contexts[device_of(stream)];
  return 0;
}
int cuDeviceGet(int *device, int ordinal) {
  *device = ordinal;
  return 0;
}
int cuDevicePrimaryCtxRetain(Context *context, int device) {
  ++g_primary_retains[device];
  *context = &g_contexts[device];
  return 0;
}
int g_anchor;
int cuFuncGetModule(void **module, cudaFunction_t function) {
  *module = function;
  return 0;
}
int cuModuleGetFunctionCount(unsigned *count, void *) {
  *count = kModuleFunctions;
  return 0;
}
int cuModuleEnumerateFunctions(cudaFunction_t *functions, unsigned count, void *) {
  for (unsigned i = 0; i < count; ++i) functions[i] = reinterpret_cast<cudaFunction_t>(&g_anchor);
  return 0;
}
int cuFuncLoad(cudaFunction_t) {
  ++g_loads[current_device()];
  if (any_capture() && g_mode != cudaStreamCaptureModeRelaxed) ++g_loads_outside_relaxed;
  return 0;
}

struct EntryPoint {
  const char *name;
  void *function;
};
const EntryPoint kEntryPoints[] = {
    {"cuCtxGetCurrent", reinterpret_cast<void *>(cuCtxGetCurrent)},
    {"cuCtxSetCurrent", reinterpret_cast<void *>(cuCtxSetCurrent)},
    {"cuCtxPushCurrent", reinterpret_cast<void *>(cuCtxPushCurrent)},
    {"cuCtxPopCurrent", reinterpret_cast<void *>(cuCtxPopCurrent)},
    {"cuCtxGetDevice", reinterpret_cast<void *>(cuCtxGetDevice)},
    {"cuStreamGetCtx", reinterpret_cast<void *>(cuStreamGetCtx)},
    {"cuDeviceGet", reinterpret_cast<void *>(cuDeviceGet)},
    {"cuDevicePrimaryCtxRetain", reinterpret_cast<void *>(cuDevicePrimaryCtxRetain)},
    {"cuFuncGetModule", reinterpret_cast<void *>(cuFuncGetModule)},
    {"cuModuleGetFunctionCount", reinterpret_cast<void *>(cuModuleGetFunctionCount)},
    {"cuModuleEnumerateFunctions", reinterpret_cast<void *>(cuModuleEnumerateFunctions)},
    {"cuFuncLoad", reinterpret_cast<void *>(cuFuncLoad)},
};
}  // namespace

extern "C" {
cudaError_t cudaGetDriverEntryPointByVersion(const char *symbol, void **function, unsigned int, unsigned long long,
                                             cudaDriverEntryPointQueryResult *result) {
  *function = nullptr;
  *result = cudaDriverEntryPointSymbolNotFound;
  if (g_old_driver && std::string_view(symbol) == "cuModuleEnumerateFunctions") return cudaSuccess;
  for (const EntryPoint &entry : kEntryPoints) {
    if (std::string_view(symbol) == entry.name) {
      *function = entry.function;
      *result = cudaDriverEntryPointSuccess;
    }
  }
  return cudaSuccess;
}
cudaError_t cudaGetDevice(int *device) {
  *device = g_current ? g_current->device : g_runtime_device;
  return cudaSuccess;
}
cudaError_t cudaSetDevice(int device) {  // the libraries must not call it
  ++g_set_device_calls;
  g_current = &g_contexts[device];
  ++g_primary_retains[device];
  return cudaSuccess;
}
cudaError_t cudaStreamIsCapturing(cudaStream_t, cudaStreamCaptureStatus *status) {
  *status = g_capturing ? cudaStreamCaptureStatusActive : cudaStreamCaptureStatusNone;
  return cudaSuccess;
}
cudaError_t cudaThreadExchangeStreamCaptureMode(cudaStreamCaptureMode *mode) {
  const cudaStreamCaptureMode previous = g_mode;
  g_mode = *mode;
  *mode = previous;
  return cudaSuccess;
}
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes *attributes, const void *pointer) {
  if (g_memory_device < 0 || !pointer) return g_last_error = cudaErrorInvalidValue;
  attributes->type = cudaMemoryTypeDevice;
  attributes->device = g_memory_device;
  return cudaSuccess;
}
cudaError_t cudaDeviceGetAttribute(int *value, cudaDeviceAttr attribute, int device) {
  *value = attribute == cudaDevAttrComputeCapabilityMajor ? g_major[device]
           : attribute == cudaDevAttrMemoryPoolsSupported ? !g_no_pools
                                                           : 0;
  return cudaSuccess;
}
cudaError_t cudaMalloc(void **, size_t) {  // forbidden under any capture: the libraries must not call it
  ++g_violations;
  return cudaErrorNotSupported;
}
cudaError_t cudaMallocAsync(void **address, size_t bytes, cudaStream_t) {
  ++g_mallocs;
  g_last_malloc_bytes = bytes;
  if (g_malloc_fails) return g_last_error = cudaErrorMemoryAllocation;
  if (g_capturing) ++g_graph_mallocs;
  *address = g_workspaces[g_mallocs % 32];
  return cudaSuccess;
}
cudaError_t cudaFreeAsync(void *, cudaStream_t) {
  ++g_frees;
  return cudaSuccess;
}
cudaError_t cudaGetFuncBySymbol(cudaFunction_t *function, const void *) {
  *function = reinterpret_cast<cudaFunction_t>(&g_anchor);
  return cudaSuccess;
}
cudaError_t cudaGetLastError(void) {
  const cudaError_t error = g_last_error;
  g_last_error = cudaSuccess;
  return error;
}
}

// The address of the module's anchor kernel (gemm_rows.cu defines it in the
// libraries).
void *tavrine_cuda::library_anchor() { return &g_anchor; }

namespace tavrine_lt {
int32_t launch_rows(DataType, RowsOp op, void *out, const void *in, const void *bias, int32_t m, int32_t n,
                    cudaStream_t) {
  ++g_rows_launches;
  g_matmuls_before_rows = standin_calls("cublasLtMatmul");
  g_rows = RowsLaunch{op, out, in, bias, m, n};
  return tavrine_cuda::cuda_failure(g_rows_error);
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

int32_t mlp(int gelu_form, int k = 32, int n = 48, int o = 24) {
  return tavrine_fused_mlp_gelu_bias_residual_cuda(operand(1), operand(2), operand(3), operand(4), operand(5),
                                                   operand(6), operand(7), operand(8), 4, k, n, o, gelu_form,
                                                   0, stream_of_device(0));
}

int32_t mlp_tanh() { return mlp(1); }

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
  CHECK(calls("cublasLtMatrixLayoutSetAttribute") == 0);  // m = 8 is a plan's own row count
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

void a_weight_stored_in_out_is_read_without_the_transpose_and_has_its_own_plan() {
  void *stream = stream_of_device(0);
  // W^T stored k x n row-major is, column-major, W itself (n x k, leading dimension n).
  CHECK(tavrine_linear_typed(operand(1), operand(2), operand(3), operand(4), 8, 64, 128, 1, 1, 0, stream) == 0);
  const StandinMatmul &mm = *standin_last_matmul();
  CHECK(mm.a == operand(3) && mm.b == operand(2) && mm.d == operand(1));
  CHECK(mm.transa == 0 && mm.transb == 0);
  CHECK(mm.a_rows == 128 && mm.a_cols == 64 && mm.b_rows == 64 && mm.b_cols == 8);
  CHECK(mm.d_rows == 128 && mm.d_cols == 8 && mm.epilogue == tavrine_lt::kEpilogueBias);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 1);
  // The same shape with the weight stored (out, in): a plan of its own, transposed A.
  CHECK(linear(8, 64, 128, 1) == 0);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 2);
  CHECK(standin_last_matmul()->transa == 1 && standin_last_matmul()->a_rows == 64);
  CHECK(tavrine_linear_typed(operand(1), operand(2), operand(3), operand(4), 8, 64, 128, 1, 0, 0, stream) == 0);
  CHECK(tavrine_linear_typed(operand(1), operand(2), operand(3), operand(4), 8, 64, 128, 1, 1, 0, stream) == 0);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 2);  // both plans found again
  CHECK(standin_last_matmul()->transa == 0 && standin_last_matmul()->a_rows == 128);
  // An unknown layout is refused before any CUDA step.
  CHECK(tavrine_linear_typed(operand(1), operand(2), operand(3), operand(4), 8, 64, 128, 1, 2, 0, stream) ==
        tavrine_checks::kBadCode);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 2);
}

void the_mlp_block_in_every_type_takes_each_weights_layout() {
  // bfloat16, w1 stored (out, in), w2 stored (in, out): the second matmul's A untransposed, o x n.
  CHECK(tavrine_mlp_typed(operand(1), operand(2), operand(3), operand(4), operand(5), operand(6), operand(7),
                          operand(8), 4, 32, 48, 24, 1, 1, 0, 1, 0, stream_of_device(0)) == 0);
  const StandinMatmul &mm = *standin_last_matmul();
  CHECK(mm.a == operand(6) && mm.b == operand(8) && mm.c == operand(2) && mm.d == operand(1));
  CHECK(mm.transa == 0 && mm.a_rows == 24 && mm.a_cols == 48 && mm.beta == 1.0f);
  CHECK(calls("cublasLtMatmul") == 2);
  CHECK(tavrine_mlp_typed(operand(1), operand(2), operand(3), operand(4), operand(5), operand(6), operand(7),
                          operand(8), 4, 32, 48, 24, 1, 2, 1, 0, 0, stream_of_device(0)) == 0);
  CHECK(standin_last_matmul()->transa == 1 && standin_last_matmul()->a_rows == 48);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 4);  // float16 and the other layouts: new plans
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

void the_cache_is_bounded_and_the_least_recently_used_plans_go() {
  // 2000 shapes over 64 sets of 8: every set fills and gives way, oldest first.
  for (int n = 1; n <= 2000; ++n) {
    CHECK(linear(2, 3, n) == 0);
    if (n % 4 == 0) CHECK(linear(2, 3, 1) == 0);  // kept recent by its use
  }
  CHECK(standin_live_objects() == tavrine_lt::kPlanSlots * 4);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 2000);
  for (int n = 1993; n <= 2000; ++n) CHECK(linear(2, 3, n) == 0);  // the 8 newest: all kept
  CHECK(linear(2, 3, 1) == 0);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 2000);
  CHECK(linear(2, 3, 2) == 0);  // among the oldest: gone
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 2001);
  CHECK(standin_live_objects() == tavrine_lt::kPlanSlots * 4);
}

void row_counts_share_a_plan_per_bucket_and_are_set_per_call() {
  const int32_t cases[][2] = {{1, 1},       {2, 2},       {3, 3},          {4, 4},
                              {5, 6},       {6, 6},       {7, 8},          {9, 12},
                              {13, 16},     {8192, 8192}, {8193, 12288},   {INT32_MAX, INT32_MAX}};
  for (const auto &c : cases) {
    if (tavrine_lt::plan_rows(c[0]) != c[1]) std::printf("plan_rows(%d) = %d\n", c[0], tavrine_lt::plan_rows(c[0]));
    CHECK(tavrine_lt::plan_rows(c[0]) == c[1]);
  }
  CHECK(linear(5, 64, 128) == 0);
  CHECK(standin_last_matmul()->b_cols == 5 && standin_last_matmul()->d_cols == 5);
  CHECK(linear(6, 64, 128) == 0);
  CHECK(standin_last_matmul()->b_cols == 6 && standin_last_matmul()->d_cols == 6);
  CHECK(linear(5, 64, 128) == 0);
  CHECK(standin_last_matmul()->d_cols == 5);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 1);
  CHECK(linear(7, 64, 128) == 0);  // another bucket
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 2 && standin_last_matmul()->d_cols == 7);
}

void an_algorithm_that_does_not_serve_the_row_count_asks_for_the_calls_own() {
  CHECK(linear(6, 64, 128) == 0);
  standin_set_matmul_status(tavrine_lt::kStatusNotSupported);
  CHECK(linear(5, 64, 128) == 2000 + tavrine_lt::kStatusNotSupported);  // rounded plan, then its own: both refused
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 2 && calls("cublasLtMatmul") == 3);
  CHECK(standin_live_objects() == 4);  // the call's own plan is not kept
  CHECK(linear(6, 64, 128) == 2000 + tavrine_lt::kStatusNotSupported);  // the plan's own count: no second try
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 2);
}

// A continuous-batching trace: each step runs the four weight shapes of a
// transformer layer (q|k|v, the attention output, up and down projections)
// with the step's token count, log-uniform from 1 to 8192 (most steps decode
// a few sequences, some take a long prompt). --trace prints the plan cache's
// hit rate, and the hit rate an exact-m cache of 64 plans would have (as the
// GEMM libraries had before), computed from the same trace.
struct Trace {
  int calls = 0, heuristics = 0, exact_hits = 0;
};

Trace run_trace(int steps) {
  const int shapes[4][2] = {{4096, 12288}, {4096, 4096}, {4096, 11008}, {11008, 4096}};  // k, n
  uint64_t state = 12345;
  struct Exact {
    int shape, m;
    uint64_t last_use;
  } exact[64] = {};
  uint64_t clock = 0;
  Trace trace;
  for (int step = 0; step < steps; ++step) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
    int m = static_cast<int>(std::exp(u * std::log(8192.0)));
    m = m < 1 ? 1 : m > 8192 ? 8192 : m;
    for (int s = 0; s < 4; ++s) {
      CHECK(linear(m, shapes[s][0], shapes[s][1], 1) == 0);
      ++trace.calls;
      bool hit = false;
      int oldest = 0;
      for (int i = 0; i < 64; ++i) {
        if (exact[i].last_use && exact[i].shape == s && exact[i].m == m) {
          exact[i].last_use = ++clock;
          hit = true;
          break;
        }
        if (exact[i].last_use < exact[oldest].last_use) oldest = i;
      }
      if (hit) {
        ++trace.exact_hits;
      } else {
        exact[oldest] = {s, m, ++clock};
      }
    }
  }
  trace.heuristics = calls("cublasLtMatmulAlgoGetHeuristic");
  return trace;
}

void a_batching_trace_hits_the_plan_cache() {
  const Trace trace = run_trace(5000);
  CHECK(trace.calls == 20000);
  CHECK(trace.heuristics <= 4 * 30);  // at most one plan per shape and bucket
  CHECK(trace.calls - trace.heuristics >= 0.99 * trace.calls);
}

void a_gelu_shape_without_an_algorithm_is_remembered_and_evicts_no_plan() {
  for (int n = 1; n <= 2000; ++n) CHECK(linear(2, 3, n, 0) == 0);  // every set full
  CHECK(standin_live_objects() == tavrine_lt::kPlanSlots * 4);
  standin_refuse_epilogue(tavrine_lt::kEpilogueGeluBias);
  const int destroyed = calls("cublasLtMatmulDescDestroy");
  {
    tavrine_lt::Session session(stream_of_device(0), operand(8));
    CHECK(session.status() == 0);
    const tavrine_lt::Gemm gelu{tavrine_lt::kR32F, 4, 32, 48, operand(3), operand(4), operand(5), nullptr,
                                operand(8), true};
    tavrine_lt::Plan *plan = nullptr;
    CHECK(session.plan(gelu, &plan) == 11);
  }
  CHECK(standin_live_objects() == tavrine_lt::kPlanSlots * 4);  // no plan gave way to the failed one
  CHECK(calls("cublasLtMatmulDescDestroy") == destroyed + 1);   // its own descriptor only
  const int asked = calls("cublasLtMatmulAlgoGetHeuristic");
  CHECK(mlp_tanh() == 0);  // the GELU epilogue refused at once: the bias epilogue and the pass
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == asked + 2);  // the two bias plans
  CHECK(g_rows_launches == 1 && g_rows.op == tavrine_lt::RowsOp::kGeluTanh);
  CHECK(mlp_tanh() == 0);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == asked + 2);
}

void failures_carry_the_cuda_error_or_the_cublas_status() {
  g_rows_error = cudaErrorNoKernelImageForDevice;
  CHECK(linear(8, 0, 128) == 1000 + cudaErrorNoKernelImageForDevice);
  g_rows_error = cudaSuccess;
  standin_set_matmul_status(13);  // CUBLAS_STATUS_EXECUTION_FAILED
  CHECK(linear(8, 64, 128) == 2013);
  standin_set_matmul_status(0);
  CHECK(linear(8, 64, 128) == 0);
}

void each_stream_gets_a_workspace_allocated_on_it_the_default_stream_included() {
  void *first = stream_of_device(0, 1), *other = stream_of_device(0, 2);
  CHECK(linear(8, 64, 128, 0, first) == 0);
  CHECK(g_mallocs == 1 && g_last_malloc_bytes == tavrine_lt::kWorkspaceBytes);
  const void *first_workspace = standin_last_matmul()->workspace;
  CHECK(first_workspace != nullptr && standin_last_matmul()->workspace_bytes == tavrine_lt::kWorkspaceBytes);
  CHECK(standin_last_heuristic()->max_workspace_bytes == tavrine_lt::kWorkspaceBytes);
  CHECK(linear(8, 64, 128, 0, other) == 0);  // another stream: its own
  CHECK(g_mallocs == 2 && standin_last_matmul()->workspace != first_workspace);
  CHECK(standin_last_matmul()->workspace != nullptr);
  CHECK(linear(8, 64, 128, 0, first) == 0);
  CHECK(g_mallocs == 2 && standin_last_matmul()->workspace == first_workspace);
  // torch's default stream (0) and cudaStreamLegacy are one stream: one workspace.
  g_memory_device = 0;
  CHECK(linear(8, 64, 128, 0, nullptr) == 0);
  const void *legacy_workspace = standin_last_matmul()->workspace;
  CHECK(g_mallocs == 3 && legacy_workspace != nullptr);
  CHECK(linear(8, 64, 128, 0, cudaStreamLegacy) == 0);
  CHECK(g_mallocs == 3 && standin_last_matmul()->workspace == legacy_workspace);
  // The per-thread stream is another stream in each thread: none.
  CHECK(linear(8, 64, 128, 0, cudaStreamPerThread) == 0);
  CHECK(g_mallocs == 3 && standin_last_matmul()->workspace == nullptr);
  CHECK(standin_last_matmul()->workspace_bytes == 0);
  CHECK(calls("cublasLtMatmulAlgoGetHeuristic") == 2);  // with and without a workspace
  CHECK(g_frees == 0 && g_violations == 0);
}

void the_workspace_is_sized_for_the_architecture() {
  g_major[1] = 9;  // Hopper
  CHECK(linear(8, 64, 128, 0, stream_of_device(1)) == 0);
  CHECK(g_last_malloc_bytes == tavrine_lt::kHopperWorkspaceBytes);
  CHECK(standin_last_matmul()->workspace_bytes == tavrine_lt::kHopperWorkspaceBytes);
  CHECK(standin_last_heuristic()->max_workspace_bytes == tavrine_lt::kHopperWorkspaceBytes);
  g_major[2] = 12;
  CHECK(linear(8, 64, 128, 0, stream_of_device(2)) == 0);
  CHECK(g_last_malloc_bytes == tavrine_lt::kWorkspaceBytes);
  g_no_pools = true;  // no stream-ordered allocation on device 3: none, and no attempt
  CHECK(linear(8, 64, 128, 0, stream_of_device(3)) == 0);
  CHECK(g_mallocs == 2 && standin_last_matmul()->workspace == nullptr);
}

void a_captured_call_allocates_its_workspace_in_the_graph_and_frees_it_there() {
  void *stream = stream_of_device(0, 1);
  CHECK(linear(8, 64, 128, 0, stream) == 0);  // the stream's own workspace
  const void *eager = standin_last_matmul()->workspace;
  g_capturing = true;
  CHECK(tavrine_fused_mlp_gelu_bias_residual_cuda(operand(1), operand(2), operand(3), operand(4), operand(5),
                                                  operand(6), operand(7), operand(8), 4, 32, 48, 24, 1, 0,
                                                  stream) == 0);
  CHECK(g_graph_mallocs == 1 && g_frees == 1);  // one for both matmuls of the call
  CHECK(standin_last_matmul()->workspace != nullptr && standin_last_matmul()->workspace != eager);
  CHECK(linear(8, 0, 128, 0, stream) == 0);  // no matmul: nothing allocated
  CHECK(g_graph_mallocs == 1 && g_frees == 1);
  g_capturing = false;
  CHECK(linear(8, 64, 128, 0, stream) == 0);
  CHECK(standin_last_matmul()->workspace == eager && g_mallocs == 2);
  CHECK(g_violations == 0);
}

void a_failed_workspace_allocation_runs_without_one_and_is_tried_again() {
  g_malloc_fails = true;
  CHECK(linear(8, 64, 128) == 0);
  CHECK(standin_last_matmul()->workspace == nullptr && standin_last_matmul()->workspace_bytes == 0);
  CHECK(linear(8, 64, 128) == 0);
  CHECK(g_mallocs == 2);
  g_malloc_fails = false;
  CHECK(linear(8, 64, 128) == 0);
  CHECK(g_mallocs == 3 && standin_last_matmul()->workspace != nullptr);
  CHECK(linear(8, 64, 128) == 0);
  CHECK(g_mallocs == 3);
}

void no_call_is_forbidden_while_another_thread_captures() {
  g_other_capture = true;
  CHECK(linear(8, 64, 128, 0, stream_of_device(1)) == 0);  // the first call: handle, loading, workspace
  CHECK(g_violations == 0 && g_loads_outside_relaxed == 0);
  CHECK(g_mode_at_create == cudaStreamCaptureModeRelaxed);
  CHECK(g_mode == cudaStreamCaptureModeGlobal);  // the thread's mode put back
  CHECK(g_mallocs == 1 && standin_last_matmul()->workspace != nullptr);  // stream-ordered: allowed
  CHECK(g_loads[1] == int(kModuleFunctions));
}

void every_kernel_is_loaded_once_per_device_at_its_first_call_outside_capture() {
  g_capturing = true;
  CHECK(linear(8, 64, 128, 0, stream_of_device(1)) == 0);
  CHECK(g_loads[1] == 0);  // not inside a capture
  g_capturing = false;
  CHECK(linear(8, 64, 128, 0, stream_of_device(1)) == 0);
  CHECK(g_loads[1] == int(kModuleFunctions));
  CHECK(linear(8, 0, 64, 0, stream_of_device(1)) == 0);
  CHECK(g_loads[1] == int(kModuleFunctions));
  CHECK(linear(8, 64, 128, 0, stream_of_device(2)) == 0);  // another device loads its own
  CHECK(g_loads[2] == int(kModuleFunctions) && g_loads[0] == 0);
}

void a_driver_that_cannot_list_functions_leaves_loading_to_the_runtime() {
  g_old_driver = true;
  CHECK(linear(8, 64, 128, 0, stream_of_device(1)) == 0);
  CHECK(g_loads[1] == 0);
}

void the_streams_context_is_current_for_the_call_and_the_callers_comes_back() {
  CHECK(g_current == nullptr);  // no context at first
  CHECK(linear(8, 64, 128, 0, stream_of_device(3)) == 0);
  CHECK(g_device_at_create == 3 && g_device_at_matmul == 3);
  CHECK(g_current == nullptr);  // none again: no context made on device 0
  CHECK(g_primary_retains[0] == 0 && g_set_device_calls == 0);
  g_current = &g_contexts[5];
  CHECK(linear(8, 64, 128, 0, stream_of_device(1)) == 0);
  CHECK(g_device_at_matmul == 1 && g_current == &g_contexts[5]);
  CHECK(linear(8, 64, 128, 0, stream_of_device(5)) == 0);  // the stream's context is current already
  CHECK(g_device_at_matmul == 5 && g_current == &g_contexts[5]);
  CHECK(g_stack_depth == 0 && g_set_device_calls == 0);
  CHECK(calls("cublasLtCreate") == 3);  // a handle per device
  CHECK(g_mallocs == 3);                // a workspace per device's stream
}

void a_special_handle_runs_on_the_device_of_out_and_a_capture_on_the_streams() {
  g_memory_device = 2;
  for (cudaStream_t handle : {cudaStream_t{}, cudaStreamLegacy, cudaStreamPerThread}) {
    g_current = nullptr;
    CHECK(linear(8, 64, 128, 0, handle) == 0);
    CHECK(g_device_at_matmul == 2 && g_current == nullptr);
    g_current = &g_contexts[0];
    CHECK(linear(8, 64, 128, 0, handle) == 0);
    CHECK(g_device_at_matmul == 2 && g_current == &g_contexts[0]);
  }
  CHECK(g_stream_ctx_queries == 0);
  CHECK(g_primary_retains[2] == 1 && g_primary_retains[0] == 0);  // retained once, kept
  g_capturing = true;  // captured: the stream's device, whatever out's memory
  CHECK(linear(8, 64, 128, 0, stream_of_device(3)) == 0);
  CHECK(g_device_at_matmul == 3 && g_stream_ctx_queries == 1);
  CHECK(g_current == &g_contexts[0] && g_set_device_calls == 0);
}

void an_mlp_block_without_output_columns_takes_the_device_of_the_workspace() {
  g_memory_device = 2;  // the workspace's device (null out: the runtime knows no device for it)
  CHECK(tavrine_fused_mlp_gelu_bias_residual_cuda(nullptr, nullptr, operand(3), operand(4), operand(5), nullptr,
                                                  nullptr, operand(8), 4, 32, 48, 0, 1, 0, nullptr) == 0);
  CHECK(g_device_at_create == 2 && g_device_at_matmul == 2 && calls("cublasLtMatmul") == 1);
  CHECK(standin_last_matmul()->d == operand(8));
  // Neither hidden nor output columns: nothing to do, no CUDA step.
  CHECK(tavrine_fused_mlp_gelu_bias_residual_cuda(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, 4, 32, 0, 0, 1, 0, nullptr) == 0);
  CHECK(calls("cublasLtMatmul") == 1);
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

void a_failing_heuristic_is_a_failure_with_its_status_and_is_asked_again() {
  standin_set_heuristic_status(14);
  CHECK(linear(8, 64, 128) == 2014);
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
    SCENARIO(a_weight_stored_in_out_is_read_without_the_transpose_and_has_its_own_plan),
    SCENARIO(the_mlp_block_in_every_type_takes_each_weights_layout),
    SCENARIO(the_residual_is_c_with_beta_one_and_may_be_out),
    SCENARIO(each_shape_epilogue_and_alignment_has_its_plan),
    SCENARIO(the_cache_is_bounded_and_the_least_recently_used_plans_go),
    SCENARIO(row_counts_share_a_plan_per_bucket_and_are_set_per_call),
    SCENARIO(an_algorithm_that_does_not_serve_the_row_count_asks_for_the_calls_own),
    SCENARIO(a_batching_trace_hits_the_plan_cache),
    SCENARIO(each_stream_gets_a_workspace_allocated_on_it_the_default_stream_included),
    SCENARIO(the_workspace_is_sized_for_the_architecture),
    SCENARIO(a_captured_call_allocates_its_workspace_in_the_graph_and_frees_it_there),
    SCENARIO(a_failed_workspace_allocation_runs_without_one_and_is_tried_again),
    SCENARIO(no_call_is_forbidden_while_another_thread_captures),
    SCENARIO(every_kernel_is_loaded_once_per_device_at_its_first_call_outside_capture),
    SCENARIO(a_driver_that_cannot_list_functions_leaves_loading_to_the_runtime),
    SCENARIO(the_streams_context_is_current_for_the_call_and_the_callers_comes_back),
    SCENARIO(a_special_handle_runs_on_the_device_of_out_and_a_capture_on_the_streams),
    SCENARIO(an_mlp_block_without_output_columns_takes_the_device_of_the_workspace),
    SCENARIO(k_zero_is_the_element_wise_kernel_alone),
    SCENARIO(the_mlp_block_uses_the_gelu_epilogue_for_the_tanh_form),
    SCENARIO(the_exact_gelu_is_a_pass_over_the_workspace_between_the_matmuls),
    SCENARIO(without_an_algorithm_for_the_gelu_epilogue_the_tanh_form_is_a_pass_too),
    SCENARIO(a_gelu_shape_without_an_algorithm_is_remembered_and_evicts_no_plan),
    SCENARIO(no_algorithm_for_the_second_layer_refuses_before_any_launch),
    SCENARIO(a_failing_heuristic_is_a_failure_with_its_status_and_is_asked_again),
    SCENARIO(failures_carry_the_cuda_error_or_the_cublas_status),
};

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--trace") {
    const Trace trace = run_trace(5000);
    std::printf("{\"calls\": %d, \"heuristics\": %d, \"hit_rate\": %.4f, \"exact_64_hit_rate\": %.4f}\n",
                trace.calls, trace.heuristics, 1.0 - static_cast<double>(trace.heuristics) / trace.calls,
                static_cast<double>(trace.exact_hits) / trace.calls);
    return g_failed ? 1 : 0;
  }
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
