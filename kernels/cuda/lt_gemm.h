// What the three GEMM libraries share: one call's session with cuBLASLt (the
// lock, the bound library, the stream's device, its handle and workspace, the
// plan cache) and the GEMM it queues.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

#include "cublaslt_api.h"
#include "kernel_checks.h"

namespace tavrine_lt {
using namespace tavrine_checks;

/// The cuBLASLt element type of a known element type code.
inline DataType data_type_of(int32_t code) {
  return code == kBFloat16 ? kR16BF : code == kFloat16 ? kR16F : kR32F;
}

/// out (m x n) = x (m x k) w^T (w: n x k) [+ bias (n)] [+ c (m x n)], all
/// row-major and of one element type, summed in float and rounded once, with
/// GELU (tanh form) after the bias when `gelu_tanh`. m, k and n at least 1;
/// `c` may be `out`.
struct Gemm {
  DataType type;
  int32_t m, k, n;
  const void *x, *w, *bias, *c;
  void *out;
  bool gelu_tanh;
};

struct Plan;

/// One call of a GEMM library, from its first CUDA step to its return. Opening
/// takes the library's lock, binds cuBLASLt, makes the stream's device current
/// (as the other CUDA libraries find it) and makes that device's handle; the
/// destructor restores the caller's device and unlocks.
class Session {
 public:
  /// `written`: device memory the call writes, which names the device of a
  /// special stream handle (see tavrine_cuda::stream_device).
  Session(void *stream, const void *written);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  /// 0, or why the session cannot run anything (kNoCublasLt, kNoCudaDevice).
  int32_t status() const { return status_; }
  cudaStream_t stream() const { return stream_; }

  /// Finds or makes the plan of `gemm` (descriptors, layouts, algorithm).
  /// Nothing is launched, so every plan of a call is found before its first
  /// launch. 0, kNoGemmAlgorithm or kLaunchFailed.
  int32_t plan(const Gemm &gemm, Plan **out);
  /// Queues `gemm` on the stream with its plan. 0 or kLaunchFailed.
  int32_t run(const Gemm &gemm, Plan *plan);

 private:
  int32_t open(const void *written);

  cudaStream_t stream_;
  int previous_device_ = -1;
  int device_ = -1;
  bool restore_device_ = false;
  bool locked_ = false;
  bool capturing_ = false;
  int32_t status_;
  const Api *api_ = nullptr;
  struct DeviceState *state_ = nullptr;
};

/// Queues one linear layer, out = x w^T [+ bias] [+ c], on the stream: one
/// cuBLASLt matmul, or with k = 0 the element-wise kernel (bias and c alone).
int32_t queue_linear(const Gemm &gemm, void *stream);

/// The workspace cuBLASLt is given per device.
constexpr size_t kWorkspaceBytes = size_t{4} << 20;
/// How many plans a library keeps; the least recently used one makes room.
constexpr int kPlanSlots = 64;

}  // namespace tavrine_lt
