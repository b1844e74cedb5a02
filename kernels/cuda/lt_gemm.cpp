// The cuBLASLt session of one GEMM library call. Process-wide state, all zero
// when the library is loaded and never released: per device one handle and one
// workspace, and a bounded cache of plans. After the first call with a shape,
// a call allocates nothing and asks no heuristic.
#include "lt_gemm.h"

#include <pthread.h>

#include "cublaslt_binding.h"
#include "cuda_kernel.h"
#include "gemm_rows.h"

namespace tavrine_lt {

constexpr int kMaxDevices = 64;

struct DeviceState {
  Handle handle;
  void *workspace;           // kWorkspaceBytes, or null when it could not be had
  cudaStream_t owner;        // the one stream whose calls use the workspace
  bool has_owner;
  bool workspace_tried;
};

/// Everything a plan depends on. The alignments are those of the addresses
/// (powers of two up to 256 bytes): cuBLASLt picks algorithms that rely on them.
struct PlanKey {
  int32_t device, type, m, k, n;
  uint32_t epilogue;
  uint32_t align_a, align_b, align_c, align_d;
  uint32_t with_c, with_workspace;
  bool operator==(const PlanKey &) const = default;
};

struct Plan {
  PlanKey key;
  MatmulDesc desc;
  MatrixLayout a, b, d;  // C shares D's layout
  MatmulAlgo algo;
  uint64_t last_use;     // 0: the slot is empty
};

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
DeviceState g_devices[kMaxDevices];
Plan g_plans[kPlanSlots];
uint64_t g_clock;

/// True on success; a failure also clears the runtime's last error, so that
/// it is not reported again by a later check.
bool succeeded(cudaError_t error) {
  if (error == cudaSuccess) return true;
  cudaGetLastError();
  return false;
}

uint32_t alignment_of(const void *address) {
  const uintptr_t bits = reinterpret_cast<uintptr_t>(address) | 256u;
  return static_cast<uint32_t>(bits & (~bits + 1u));  // the lowest set bit
}

void release(const Api &api, Plan &plan) {
  if (plan.desc) api.cublasLtMatmulDescDestroy(plan.desc);
  if (plan.a) api.cublasLtMatrixLayoutDestroy(plan.a);
  if (plan.b) api.cublasLtMatrixLayoutDestroy(plan.b);
  if (plan.d) api.cublasLtMatrixLayoutDestroy(plan.d);
  plan = Plan{};
}

/// Fills `plan` for `key` and asks the heuristic for its algorithm. Row-major
/// out = x w^T is the column-major out^T = w x^T: A is w seen as k x n
/// (transposed), B is x seen as k x m, and D is n x m, so the bias runs along
/// D's rows as the bias epilogue adds it.
int32_t make_plan(const Api &api, Handle handle, const PlanKey &key, Plan &plan) {
  const DataType type = static_cast<DataType>(key.type);
  const Operation transa = kOpT, transb = kOpN;
  const uint32_t epilogue = key.epilogue;
  const uint64_t workspace = key.with_workspace ? kWorkspaceBytes : 0;
  const uint32_t alignments[] = {key.align_a, key.align_b, key.align_c, key.align_d};
  const PreferenceAttribute alignment_attributes[] = {kPrefMinAlignmentA, kPrefMinAlignmentB,
                                                      kPrefMinAlignmentC, kPrefMinAlignmentD};
  plan.key = key;
  bool ok = api.cublasLtMatmulDescCreate(&plan.desc, kCompute32F, kR32F) == kStatusSuccess &&
            api.cublasLtMatmulDescSetAttribute(plan.desc, kDescTransA, &transa, sizeof transa) == kStatusSuccess &&
            api.cublasLtMatmulDescSetAttribute(plan.desc, kDescTransB, &transb, sizeof transb) == kStatusSuccess &&
            api.cublasLtMatmulDescSetAttribute(plan.desc, kDescEpilogue, &epilogue, sizeof epilogue) == kStatusSuccess &&
            api.cublasLtMatrixLayoutCreate(&plan.a, type, key.k, key.n, key.k) == kStatusSuccess &&
            api.cublasLtMatrixLayoutCreate(&plan.b, type, key.k, key.m, key.k) == kStatusSuccess &&
            api.cublasLtMatrixLayoutCreate(&plan.d, type, key.n, key.m, key.n) == kStatusSuccess;
  if (!ok) {
    release(api, plan);
    return kLaunchFailed;
  }

  MatmulPreference preference = nullptr;
  ok = api.cublasLtMatmulPreferenceCreate(&preference) == kStatusSuccess &&
       api.cublasLtMatmulPreferenceSetAttribute(preference, kPrefMaxWorkspaceBytes, &workspace,
                                                sizeof workspace) == kStatusSuccess;
  for (int i = 0; ok && i < 4; ++i) {
    ok = api.cublasLtMatmulPreferenceSetAttribute(preference, alignment_attributes[i], &alignments[i],
                                                  sizeof alignments[i]) == kStatusSuccess;
  }
  HeuristicResult result{};
  int found = 0;
  Status asked = kStatusSuccess;
  if (ok) {
    asked = api.cublasLtMatmulAlgoGetHeuristic(handle, plan.desc, plan.a, plan.b, plan.d, plan.d,
                                               preference, 1, &result, &found);
  }
  if (preference) api.cublasLtMatmulPreferenceDestroy(preference);
  int32_t status = 0;
  if (!ok || (asked != kStatusSuccess && asked != kStatusNotSupported)) {
    status = kLaunchFailed;
  } else if (asked == kStatusNotSupported || found < 1 || result.state != kStatusSuccess) {
    status = kNoGemmAlgorithm;
  }
  if (status) {
    release(api, plan);
    return status;
  }
  plan.algo = result.algo;
  return 0;
}

}  // namespace

Session::Session(void *stream, const void *written) : stream_(static_cast<cudaStream_t>(stream)) {
  status_ = open(written);
}

Session::~Session() {
  if (restore_device_) succeeded(cudaSetDevice(previous_device_));
  if (locked_) pthread_mutex_unlock(&g_lock);
}

int32_t Session::open(const void *written) {
  pthread_mutex_lock(&g_lock);
  locked_ = true;
  api_ = bind_cublaslt();
  if (!api_) return kNoCublasLt;

  if (!succeeded(cudaGetDevice(&previous_device_))) return kNoCudaDevice;
  if (!succeeded(tavrine_cuda::stream_device(stream_, written, previous_device_, &device_))) return kNoCudaDevice;
  if (device_ < 0 || device_ >= kMaxDevices) return kNoCudaDevice;
  if (device_ != previous_device_) {
    if (!succeeded(cudaSetDevice(device_))) return kNoCudaDevice;
    restore_device_ = true;
  }

  cudaStreamCaptureStatus capture = cudaStreamCaptureStatusNone;
  // A stream whose state cannot be read is treated as capturing: nothing is
  // allocated for it.
  capturing_ = !succeeded(cudaStreamIsCapturing(stream_, &capture)) ||
               capture != cudaStreamCaptureStatusNone;

  DeviceState &state = g_devices[device_];
  if (!state.handle && api_->cublasLtCreate(&state.handle) != kStatusSuccess) {
    state.handle = nullptr;
    return kNoCudaDevice;
  }
  // The workspace is allocated on the first call outside a capture; if that
  // fails, cuBLASLt runs without one. Only one stream uses it, so that no two
  // GEMMs running at once share it; calls on other streams or a special
  // handle, and all captured calls, run without (cuBLASLt then picks
  // algorithms that need none).
  if (!state.workspace_tried && !capturing_) {
    state.workspace_tried = true;
    if (!succeeded(cudaMalloc(&state.workspace, kWorkspaceBytes))) state.workspace = nullptr;
  }
  // A special handle (0, legacy, per-thread) names another stream in each
  // thread, so it never owns the workspace.
  if (state.workspace && !state.has_owner && !capturing_ && !tavrine_cuda::special_stream(stream_)) {
    state.owner = stream_;
    state.has_owner = true;
  }
  state_ = &state;
  return 0;
}

int32_t Session::plan(const Gemm &gemm, Plan **out) {
  const bool with_c = gemm.c != nullptr;
  const bool with_workspace = state_->workspace && !capturing_ && !tavrine_cuda::special_stream(stream_) &&
                              state_->owner == stream_;
  const uint32_t epilogue = gemm.gelu_tanh ? kEpilogueGeluBias : gemm.bias ? kEpilogueBias : kEpilogueDefault;
  const PlanKey key{/* .device = */ device_,
                    /* .type = */ gemm.type,
                    /* .m = */ gemm.m,
                    /* .k = */ gemm.k,
                    /* .n = */ gemm.n,
                    /* .epilogue = */ epilogue,
                    /* .align_a = */ alignment_of(gemm.w),
                    /* .align_b = */ alignment_of(gemm.x),
                    /* .align_c = */ alignment_of(with_c ? gemm.c : gemm.out),
                    /* .align_d = */ alignment_of(gemm.out),
                    /* .with_c = */ with_c,
                    /* .with_workspace = */ with_workspace};

  Plan *oldest = &g_plans[0];
  for (Plan &plan : g_plans) {
    if (plan.last_use && plan.key == key) {
      plan.last_use = ++g_clock;
      *out = &plan;
      return 0;
    }
    if (plan.last_use < oldest->last_use) oldest = &plan;
  }
  release(*api_, *oldest);
  if (int32_t status = make_plan(*api_, state_->handle, key, *oldest)) return status;
  oldest->last_use = ++g_clock;
  *out = oldest;
  return 0;
}

int32_t Session::run(const Gemm &gemm, Plan *plan) {
  const float alpha = 1.0f;
  const float beta = gemm.c ? 1.0f : 0.0f;
  const void *c = gemm.c ? gemm.c : gemm.out;
  // The bias address is the one attribute that changes from call to call;
  // cuBLASLt reads it when the call is queued.
  if (plan->key.epilogue != kEpilogueDefault &&
      api_->cublasLtMatmulDescSetAttribute(plan->desc, kDescBiasPointer, &gemm.bias, sizeof gemm.bias) !=
          kStatusSuccess) {
    return kLaunchFailed;
  }
  const bool with_workspace = plan->key.with_workspace;
  const Status status = api_->cublasLtMatmul(
      state_->handle, plan->desc, &alpha, gemm.w, plan->a, gemm.x, plan->b, &beta, c, plan->d, gemm.out,
      plan->d, &plan->algo, with_workspace ? state_->workspace : nullptr,
      with_workspace ? kWorkspaceBytes : 0, reinterpret_cast<Stream>(stream_));
  return status == kStatusSuccess ? 0 : kLaunchFailed;
}

int32_t queue_linear(const Gemm &gemm, void *stream) {
  Session session(stream, gemm.out);
  if (int32_t status = session.status()) return status;
  if (gemm.k == 0) {
    return launch_rows(gemm.type, RowsOp::kNone, gemm.out, gemm.c, gemm.bias, gemm.m, gemm.n, session.stream());
  }
  Plan *plan;
  if (int32_t status = session.plan(gemm, &plan)) return status;
  return session.run(gemm, plan);
}

}  // namespace tavrine_lt
