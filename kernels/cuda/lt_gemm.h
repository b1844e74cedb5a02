// What the three GEMM libraries share: one call's session with cuBLASLt (the
// lock, the bound library, the stream's context, the device's handle, the
// stream's workspace, the plan cache) and the GEMM it queues.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

#include "cublaslt_api.h"
#include "cuda_kernel.h"
#include "kernel_checks.h"

namespace tavrine_lt {
using namespace tavrine_checks;

/// The cuBLASLt element type of a known element type code.
inline DataType data_type_of(int32_t code) {
  return code == kBFloat16 ? kR16BF : code == kFloat16 ? kR16F : kR32F;
}

/// out (m x n) = x (m x k) w^T (w: n x k, or with `w_t` stored as its
/// transpose, k x n) [+ bias (n)] [+ c (m x n)], all row-major and of one
/// element type, summed in float and rounded once, with GELU (tanh form)
/// after the bias when `gelu_tanh`. m, k and n at least 1; `c` may be `out`.
struct Gemm {
  DataType type;
  int32_t m, k, n;
  const void *x, *w, *bias, *c;
  void *out;
  bool gelu_tanh;
  bool w_t = false;
};

struct Plan;
struct DeviceState;

/// One call of a GEMM library, from its first CUDA step to its return. Opening
/// takes the library's lock, binds cuBLASLt, makes the stream's context
/// current (as the other CUDA libraries find it), makes that device's handle
/// and finds the stream's workspace; the destructor puts the caller's context
/// back and unlocks.
class Session {
 public:
  /// `written`: device memory the call writes, which names the device of a
  /// special stream handle (see tavrine_cuda::StreamDevice).
  Session(void *stream, const void *written);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  /// 0, or why the session cannot run anything (kNoCublasLt, kNoCudaDevice).
  int32_t status() const { return status_; }
  cudaStream_t stream() const { return stream_; }

  /// Finds or makes the plan of `gemm` (descriptors, layouts, algorithm).
  /// Nothing is launched, so every plan of a call is found before its first
  /// launch. 0, kNoGemmAlgorithm, or kCublasStatusBase + cuBLASLt's status.
  int32_t plan(const Gemm &gemm, Plan **out);
  /// Queues `gemm` on the stream with its plan. 0, or kCublasStatusBase +
  /// cuBLASLt's status.
  int32_t run(const Gemm &gemm, Plan *plan);

 private:
  int32_t open(const void *written);
  /// The workspace of this call's matmuls (null: none) and its size.
  void *workspace(size_t *bytes);

  cudaStream_t stream_;
  tavrine_cuda::StreamDevice device_scope_;
  int device_ = -1;
  bool locked_ = false;
  bool capturing_ = false;
  bool workspace_found_ = false;
  bool graph_workspace_ = false;  // allocated in the capture: freed in it when the call ends
  void *workspace_ = nullptr;
  int32_t status_;
  const Api *api_ = nullptr;
  DeviceState *state_ = nullptr;
};

/// Queues one linear layer, out = x w^T [+ bias] [+ c], on the stream: one
/// cuBLASLt matmul, or with k = 0 the element-wise kernel (bias and c alone).
int32_t queue_linear(const Gemm &gemm, void *stream);

/// Queues the MLP block, h = gelu(x w1^T + b1) into the workspace (m x n),
/// out = h w2^T + b2 + residual, in element type `type`, each weight stored
/// (out, in) or, with its flag, (in, out). The operands are those of the
/// float32 library's export, already checked.
int32_t queue_mlp(DataType type, void *out, const void *residual, const void *x, const void *w1,
                  const void *b1, const void *w2, const void *b2, void *workspace, int32_t m,
                  int32_t k, int32_t n, int32_t o, int32_t gelu_form, bool w1_t, bool w2_t,
                  void *stream);

/// The workspace cuBLASLt is given, as NVIDIA advises: 32 MiB on Hopper
/// (compute capability 9), 4 MiB on the others.
constexpr size_t kWorkspaceBytes = size_t{4} << 20;
constexpr size_t kHopperWorkspaceBytes = size_t{32} << 20;
inline size_t workspace_bytes_for(int major) { return major == 9 ? kHopperWorkspaceBytes : kWorkspaceBytes; }
/// The streams of one device that get a workspace of their own (the first
/// ones used); calls on the others run without.
constexpr int kStreamWorkspaces = 16;

/// The plan cache: kPlanSets sets of kPlanWays plans, a key's hash picking
/// its set and the least recently used plan of the set giving way.
constexpr int kPlanSets = 64;
constexpr int kPlanWays = 8;
constexpr int kPlanSlots = kPlanSets * kPlanWays;
/// Shapes whose GELU epilogue found no algorithm, remembered so that their
/// calls go to the bias epilogue at once (the oldest giving way).
constexpr int kGeluRefusals = 64;

/// The row count a plan is made for: m rounded up to 2^j or 3 * 2^(j-1), so
/// that the m of continuous batching (1 to thousands) share few plans; the
/// rows are set per call. At most 4/3 of m above m from 3 up.
inline int32_t plan_rows(int32_t m) {
  if (m <= 2) return m;
  int64_t power = 2;
  while (power * 2 < m) power *= 2;  // power < m <= 2 * power
  const int64_t rows = m <= power + power / 2 ? power + power / 2 : power * 2;
  return rows > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rows);
}

}  // namespace tavrine_lt
