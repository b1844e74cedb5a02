// The cuBLASLt session of one GEMM library call. Process-wide state, all zero
// when the library is loaded and never released: per device one handle and a
// workspace for each stream in use, and a bounded cache of plans. After the
// first call with a shape (its row count rounded, see plan_rows) on a stream,
// a call allocates nothing and asks no heuristic.
#include "lt_gemm.h"

#include <pthread.h>

#include "cublaslt_binding.h"
#include "gemm_rows.h"

namespace tavrine_lt {

using tavrine_cuda::kMaxDevices;

/// A stream's workspace: allocated on that stream, so only its calls use it
/// and no two GEMMs that run at once share it.
struct StreamWorkspace {
  cudaStream_t stream;  // the legacy default stream as null
  void *memory;         // null: the slot is free
};

struct DeviceState {
  Handle handle;
  size_t workspace_bytes;  // 0 until the device's architecture has been asked
  bool no_memory_pools;    // the device has no stream-ordered allocation
  StreamWorkspace workspaces[kStreamWorkspaces];
};

/// Everything a plan depends on. The alignments are those of the addresses
/// (powers of two up to 256 bytes): cuBLASLt picks algorithms that rely on them.
struct PlanKey {
  int32_t device, type, rows, k, n;  // rows: plan_rows(m)
  uint32_t epilogue;
  uint32_t align_a, align_b, align_c, align_d;
  uint32_t with_c;
  uint32_t w_t;  // the weight stored (in, out): A read without the transpose
  uint64_t workspace_bytes;
  bool operator==(const PlanKey &) const = default;
};

struct Plan {
  PlanKey key;
  MatmulDesc desc;
  MatrixLayout a, b, d;  // C shares D's layout
  MatmulAlgo algo;
  int32_t columns;       // the m that b and d describe now
  uint64_t last_use;     // 0: the slot is empty
};

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
DeviceState g_devices[kMaxDevices];
Plan g_plans[kPlanSets][kPlanWays];
PlanKey g_gelu_refusals[kGeluRefusals];
int g_gelu_refusal_count;
uint64_t g_clock;

/// True on success; a failure also clears the runtime's last error, so that
/// it is not reported again by a later check.
bool succeeded(cudaError_t error) {
  if (error == cudaSuccess) return true;
  cudaGetLastError();
  return false;
}

int32_t cublas_failure(Status status) {
  return status == kStatusSuccess ? 0 : tavrine_cuda::kCublasStatusBase + static_cast<int32_t>(status);
}

uint32_t alignment_of(const void *address) {
  const uintptr_t bits = reinterpret_cast<uintptr_t>(address) | 256u;
  return static_cast<uint32_t>(bits & (~bits + 1u));  // the lowest set bit
}

/// The key's set: FNV-1a over its fields.
uint32_t set_of(const PlanKey &key) {
  const uint64_t fields[] = {uint32_t(key.device), uint32_t(key.type), uint32_t(key.rows), uint32_t(key.k),
                             uint32_t(key.n),      key.epilogue,        key.align_a,         key.align_b,
                             key.align_c,          key.align_d,         key.with_c,          key.w_t,
                             key.workspace_bytes};
  uint64_t hash = 1469598103934665603u;
  for (uint64_t field : fields) hash = (hash ^ field) * 1099511628211u;
  return static_cast<uint32_t>((hash ^ (hash >> 29)) % kPlanSets);
}

void release(const Api &api, Plan &plan) {
  if (plan.desc) api.cublasLtMatmulDescDestroy(plan.desc);
  if (plan.a) api.cublasLtMatrixLayoutDestroy(plan.a);
  if (plan.b) api.cublasLtMatrixLayoutDestroy(plan.b);
  if (plan.d) api.cublasLtMatrixLayoutDestroy(plan.d);
  plan = Plan{};
}

/// Fills `plan` for `key`, with `rows` columns in B and D, and asks the
/// heuristic for its algorithm. Row-major out = x w^T is the column-major
/// out^T = w x^T: A is w seen as k x n (transposed), B is x seen as k x m, and
/// D is n x m, so the bias runs along D's rows as the bias epilogue adds it.
/// A weight stored (in, out) is, column-major, already n x k (leading
/// dimension n): A without the transpose. On failure nothing of the plan is
/// left.
int32_t make_plan(const Api &api, Handle handle, const PlanKey &key, int32_t rows, Plan &plan) {
  const DataType type = static_cast<DataType>(key.type);
  const Operation transa = key.w_t ? kOpN : kOpT, transb = kOpN;
  const uint32_t epilogue = key.epilogue;
  const uint64_t workspace = key.workspace_bytes;
  const uint32_t alignments[] = {key.align_a, key.align_b, key.align_c, key.align_d};
  const PreferenceAttribute alignment_attributes[] = {kPrefMinAlignmentA, kPrefMinAlignmentB,
                                                      kPrefMinAlignmentC, kPrefMinAlignmentD};
  plan.key = key;
  plan.columns = rows;
  bool ok = api.cublasLtMatmulDescCreate(&plan.desc, kCompute32F, kR32F) == kStatusSuccess &&
            api.cublasLtMatmulDescSetAttribute(plan.desc, kDescTransA, &transa, sizeof transa) == kStatusSuccess &&
            api.cublasLtMatmulDescSetAttribute(plan.desc, kDescTransB, &transb, sizeof transb) == kStatusSuccess &&
            api.cublasLtMatmulDescSetAttribute(plan.desc, kDescEpilogue, &epilogue, sizeof epilogue) == kStatusSuccess &&
            (key.w_t ? api.cublasLtMatrixLayoutCreate(&plan.a, type, key.n, key.k, key.n)
                     : api.cublasLtMatrixLayoutCreate(&plan.a, type, key.k, key.n, key.k)) == kStatusSuccess &&
            api.cublasLtMatrixLayoutCreate(&plan.b, type, key.k, rows, key.k) == kStatusSuccess &&
            api.cublasLtMatrixLayoutCreate(&plan.d, type, key.n, rows, key.n) == kStatusSuccess;
  if (!ok) {
    release(api, plan);
    return tavrine_cuda::kCublasStatusBase + kStatusInvalidValue;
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
  Status asked = kStatusInvalidValue;
  if (ok) {
    asked = api.cublasLtMatmulAlgoGetHeuristic(handle, plan.desc, plan.a, plan.b, plan.d, plan.d,
                                               preference, 1, &result, &found);
  }
  if (preference) api.cublasLtMatmulPreferenceDestroy(preference);
  int32_t status = 0;
  if (asked != kStatusSuccess && asked != kStatusNotSupported) {
    status = cublas_failure(asked);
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

bool gelu_refused(const PlanKey &key) {
  const int count = g_gelu_refusal_count < kGeluRefusals ? g_gelu_refusal_count : kGeluRefusals;
  for (int i = 0; i < count; ++i) {
    if (g_gelu_refusals[i] == key) return true;
  }
  return false;
}

/// The workspace of `stream` on the device of `state`, allocated on that
/// stream at its first call (stream-ordered: legal while any other stream is
/// being captured); null when the stream gets none. A failed allocation is
/// tried again at the next call. The per-thread default stream is another stream in each
/// thread, so it gets none.
void *stream_workspace(DeviceState &state, cudaStream_t stream) {
  if (stream == cudaStreamPerThread || state.no_memory_pools) return nullptr;
  const cudaStream_t key = stream == cudaStreamLegacy ? nullptr : stream;  // 0 and legacy: one stream
  StreamWorkspace *free_slot = nullptr;
  for (StreamWorkspace &slot : state.workspaces) {
    if (slot.memory && slot.stream == key) return slot.memory;
    if (!slot.memory && !free_slot) free_slot = &slot;
  }
  if (!free_slot) return nullptr;
  void *memory = nullptr;
  const cudaError_t allocated = cudaMallocAsync(&memory, state.workspace_bytes, stream);
  if (!succeeded(allocated)) return nullptr;
  *free_slot = StreamWorkspace{key, memory};
  return memory;
}

}  // namespace

Session::Session(void *stream, const void *written) : stream_(static_cast<cudaStream_t>(stream)) {
  status_ = open(written);
}

Session::~Session() {
  if (graph_workspace_) succeeded(cudaFreeAsync(workspace_, stream_));
  if (locked_) pthread_mutex_unlock(&g_lock);
  // device_scope_ then puts the caller's context back.
}

int32_t Session::open(const void *written) {
  pthread_mutex_lock(&g_lock);
  locked_ = true;
  api_ = bind_cublaslt();
  if (!api_) return kNoCublasLt;

  if (int32_t status = device_scope_.enter(stream_, written)) return status;
  device_ = device_scope_.device();
  if (device_ < 0 || device_ >= kMaxDevices) return kNoCudaDevice;
  capturing_ = tavrine_cuda::capturing(stream_);

  DeviceState &state = g_devices[device_];
  if (!state.handle) {
    // cuBLASLt may allocate as it starts: relaxed, so that this is allowed
    // while a capture is under way.
    const Status created = tavrine_cuda::with_relaxed_capture([&] { return api_->cublasLtCreate(&state.handle); });
    if (created != kStatusSuccess) {
      state.handle = nullptr;
      return kNoCudaDevice;
    }
  }
  if (!state.workspace_bytes) {  // attribute queries: allowed under capture
    int major = 0, pools = 0;
    if (!succeeded(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device_))) major = 0;
    if (!succeeded(cudaDeviceGetAttribute(&pools, cudaDevAttrMemoryPoolsSupported, device_))) pools = 0;
    state.workspace_bytes = workspace_bytes_for(major);
    state.no_memory_pools = !pools;
  }
  tavrine_cuda::load_every_kernel(device_, stream_);
  state_ = &state;
  return 0;
}

void *Session::workspace(size_t *bytes) {
  if (!workspace_found_) {
    workspace_found_ = true;
    if (!capturing_) {
      workspace_ = stream_workspace(*state_, stream_);
    } else if (!state_->no_memory_pools && stream_ != cudaStreamPerThread &&
               succeeded(cudaMallocAsync(&workspace_, state_->workspace_bytes, stream_))) {
      // Under capture the workspace is the graph's own: allocated and freed
      // in it, so that a replay on any stream has its own memory.
      graph_workspace_ = true;
    } else {
      workspace_ = nullptr;
    }
  }
  *bytes = workspace_ ? state_->workspace_bytes : 0;
  return workspace_;
}

int32_t Session::plan(const Gemm &gemm, Plan **out) {
  const bool with_c = gemm.c != nullptr;
  size_t workspace_bytes = 0;
  workspace(&workspace_bytes);
  const uint32_t epilogue = gemm.gelu_tanh ? kEpilogueGeluBias : gemm.bias ? kEpilogueBias : kEpilogueDefault;
  const PlanKey key{/* .device = */ device_,
                    /* .type = */ gemm.type,
                    /* .rows = */ plan_rows(gemm.m),
                    /* .k = */ gemm.k,
                    /* .n = */ gemm.n,
                    /* .epilogue = */ epilogue,
                    /* .align_a = */ alignment_of(gemm.w),
                    /* .align_b = */ alignment_of(gemm.x),
                    /* .align_c = */ alignment_of(with_c ? gemm.c : gemm.out),
                    /* .align_d = */ alignment_of(gemm.out),
                    /* .with_c = */ with_c,
                    /* .w_t = */ gemm.w_t,
                    /* .workspace_bytes = */ workspace_bytes};
  if (epilogue == kEpilogueGeluBias && gelu_refused(key)) return kNoGemmAlgorithm;

  Plan(&set)[kPlanWays] = g_plans[set_of(key)];
  Plan *oldest = &set[0];
  for (Plan &plan : set) {
    if (plan.last_use && plan.key == key) {
      plan.last_use = ++g_clock;
      *out = &plan;
      return 0;
    }
    if (plan.last_use < oldest->last_use) oldest = &plan;
  }
  // Made aside, so that a shape without an algorithm evicts no plan.
  Plan made{};
  if (int32_t status = make_plan(*api_, state_->handle, key, key.rows, made)) {
    if (status == kNoGemmAlgorithm && epilogue == kEpilogueGeluBias) {
      g_gelu_refusals[g_gelu_refusal_count++ % kGeluRefusals] = key;
    }
    return status;
  }
  release(*api_, *oldest);
  *oldest = made;
  oldest->last_use = ++g_clock;
  *out = oldest;
  return 0;
}

int32_t Session::run(const Gemm &gemm, Plan *plan) {
  const float alpha = 1.0f;
  const float beta = gemm.c ? 1.0f : 0.0f;
  // With beta = 0, C is not read; D is passed in its place (C = D, the
  // in-place form cuBLASLt documents).
  const void *c = gemm.c ? gemm.c : gemm.out;
  // The bias address is the one attribute that changes from call to call, with
  // the row count; cuBLASLt reads both when the call is queued.
  if (plan->key.epilogue != kEpilogueDefault) {
    const Status set = api_->cublasLtMatmulDescSetAttribute(plan->desc, kDescBiasPointer, &gemm.bias, sizeof gemm.bias);
    if (set != kStatusSuccess) return cublas_failure(set);
  }
  if (plan->columns != gemm.m) {
    const uint64_t columns = static_cast<uint64_t>(gemm.m);
    const Status set_b = api_->cublasLtMatrixLayoutSetAttribute(plan->b, kLayoutCols, &columns, sizeof columns);
    const Status set_d = api_->cublasLtMatrixLayoutSetAttribute(plan->d, kLayoutCols, &columns, sizeof columns);
    if (set_b != kStatusSuccess) return cublas_failure(set_b);
    if (set_d != kStatusSuccess) return cublas_failure(set_d);
    plan->columns = gemm.m;
  }
  size_t workspace_bytes = 0;
  void *memory = workspace(&workspace_bytes);
  if (plan->key.workspace_bytes == 0) memory = nullptr;
  auto queue = [&](const Plan &with) {
    return api_->cublasLtMatmul(state_->handle, with.desc, &alpha, gemm.w, with.a, gemm.x, with.b, &beta, c,
                                with.d, gemm.out, with.d, &with.algo, memory, with.key.workspace_bytes,
                                reinterpret_cast<Stream>(stream_));
  };
  Status status = queue(*plan);
  if ((status == kStatusNotSupported || status == kStatusInvalidValue) && plan->key.rows != gemm.m) {
    // The algorithm chosen for the rounded row count does not serve this
    // one: this call asks the heuristic for its own (nothing is queued yet).
    Plan exact{};
    if (int32_t made = make_plan(*api_, state_->handle, plan->key, gemm.m, exact)) return made;
    if (plan->key.epilogue != kEpilogueDefault) {
      api_->cublasLtMatmulDescSetAttribute(exact.desc, kDescBiasPointer, &gemm.bias, sizeof gemm.bias);
    }
    status = queue(exact);
    release(*api_, exact);
  }
  return cublas_failure(status);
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

int32_t queue_mlp(DataType type, void *out, const void *residual, const void *x, const void *w1,
                  const void *b1, const void *w2, const void *b2, void *workspace, int32_t m,
                  int32_t k, int32_t n, int32_t o, int32_t gelu_form, bool w1_t, bool w2_t,
                  void *stream) {
  const bool hidden = n > 0, output = o > 0;
  if (m == 0 || (!hidden && !output)) return 0;

  // The device of a special stream handle is that of memory the call writes:
  // out, or with o = 0 (where out may be null) the workspace.
  Session session(stream, output ? out : workspace);
  if (int32_t status = session.status()) return status;
  const bool tanh_form = gelu_form == tavrine_math::kGeluTanh;
  const RowsOp gelu = tanh_form ? RowsOp::kGeluTanh : RowsOp::kGeluErf;

  // Both plans are found before the first launch, so that a refusal leaves
  // everything unwritten.
  Gemm first{type, m, k, n, x, w1, b1, nullptr, workspace, tanh_form, w1_t};
  const Gemm second{type, m, n, o, workspace, w2, b2, residual, out, false, w2_t};
  Plan *first_plan = nullptr, *second_plan = nullptr;
  if (hidden && k > 0) {
    int32_t status = session.plan(first, &first_plan);
    if (status == kNoGemmAlgorithm && first.gelu_tanh) {  // then the bias epilogue and the pass below
      first.gelu_tanh = false;
      status = session.plan(first, &first_plan);
    }
    if (status) return status;
  }
  if (hidden && output) {
    if (int32_t status = session.plan(second, &second_plan)) return status;
  }

  const cudaStream_t s = session.stream();
  if (hidden) {
    int32_t status = 0;
    if (k == 0) {
      status = launch_rows(type, gelu, workspace, nullptr, b1, m, n, s);
    } else {
      status = session.run(first, first_plan);
      if (!status && !first.gelu_tanh) status = launch_rows(type, gelu, workspace, workspace, nullptr, m, n, s);
    }
    if (status) return status;
  }
  if (!output) return 0;
  if (!hidden) return launch_rows(type, RowsOp::kNone, out, residual, b2, m, o, s);
  return session.run(second, second_plan);
}

}  // namespace tavrine_lt
