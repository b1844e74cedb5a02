// What every CUDA kernel library shares: the export macro, the launch on the
// device of the stream passed, and the reductions and vector loads of the
// kernels, and from kernels/common the exports' function types. Each library
// is one translation unit exporting one function; all else is internal to it,
// the statically linked CUDA runtime included.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "element_math.h"
#include "kernel_checks.h"
#include "kernel_table.h"

#define TAVRINE_CUDA_EXPORT extern "C" __attribute__((visibility("default")))

namespace tavrine_cuda {
using namespace tavrine_math;
using namespace tavrine_checks;

constexpr int kWarp = 32;
// Grid-stride loops cover any count: grids stay within what every device takes.
constexpr int64_t kMaxBlocks = 65535;

inline unsigned blocks_for(int64_t work, int64_t per_block, int64_t cap = kMaxBlocks) {
  const int64_t blocks = (work + per_block - 1) / per_block;
  return static_cast<unsigned>(blocks < 1 ? 1 : blocks < cap ? blocks : cap);
}

/// True for the handles that name a stream of whichever device is current:
/// 0 (the legacy default stream), cudaStreamLegacy and cudaStreamPerThread.
/// The runtime answers the current device for them, not the tensors' one.
inline bool special_stream(cudaStream_t stream) {
  const uintptr_t handle = reinterpret_cast<uintptr_t>(stream);
  return handle == 0 || stream == cudaStreamLegacy || stream == cudaStreamPerThread;
}

// ---- results ------------------------------------------------------------------------
// A call the CUDA runtime or cuBLASLt did not queue returns the error behind
// it in a range of its own, so that the caller can name it: the bridge shows
// the number as it is, and tavrine_kernels.ops adds the error's name.
constexpr int32_t kCudaErrorBase = 1000;     // 1000 + cudaError_t (1 to 999)
constexpr int32_t kCublasStatusBase = 2000;  // 2000 + cublasStatus_t

/// kOk for cudaSuccess, else kCudaErrorBase + the error (kLaunchFailed for a
/// value outside the runtime's range).
inline int32_t cuda_failure(cudaError_t error) {
  if (error == cudaSuccess) return kOk;
  const int value = static_cast<int>(error);
  return value > 0 && value < kCudaErrorBase ? kCudaErrorBase + value : kLaunchFailed;
}

// ---- the driver's current context -----------------------------------------------------
// The libraries put back exactly the context the calling thread had current,
// none included: the runtime's cudaSetDevice would create the primary context
// of the device it is given (hundreds of MB) in a process that never used it.
// The few driver functions needed are our own declarations, found through the
// runtime's cudaGetDriverEntryPointByVersion with the ABI of CUDA 12.0 (12.4
// for those that load a module's functions).

namespace driver {
using Result = int;  // CUresult: 0 is success
using Context = struct DriverContext *;
using Module = struct DriverModule *;
using Function = cudaFunction_t;
using Device = int;

struct Api {
  Result (*ctx_get_current)(Context *);
  Result (*ctx_set_current)(Context);
  Result (*ctx_push_current)(Context);
  Result (*ctx_pop_current)(Context *);
  Result (*ctx_get_device)(Device *);
  Result (*stream_get_ctx)(cudaStream_t, Context *);
  Result (*device_get)(Device *, int);
  Result (*primary_ctx_retain)(Context *, Device);
  // CUDA 12.4 drivers and later; null before.
  Result (*func_get_module)(Module *, Function);
  Result (*module_get_function_count)(unsigned *, Module);
  Result (*module_enumerate_functions)(Function *, unsigned, Module);
  Result (*func_load)(Function);
};

template <class F>
bool find(F *function, const char *name, unsigned version) {
  void *found = nullptr;
  cudaDriverEntryPointQueryResult result = cudaDriverEntryPointSymbolNotFound;
#if CUDART_VERSION >= 12050
  const cudaError_t asked = cudaGetDriverEntryPointByVersion(name, &found, version, cudaEnableDefault, &result);
#else
  (void)version;
  const cudaError_t asked = cudaGetDriverEntryPoint(name, &found, cudaEnableDefault, &result);
#endif
  if (asked != cudaSuccess || result != cudaDriverEntryPointSuccess) {
    (void)cudaGetLastError();
    found = nullptr;
  }
  *function = reinterpret_cast<F>(found);
  return found != nullptr;
}

/// The driver's functions, or null when the runtime has no usable driver or
/// the driver lacks one of the CUDA 12.0 ones. Looked up once; later calls
/// read the answer (thread-safe initialisation of a local static).
inline const Api *api() {
  static const Api *const bound = []() -> const Api * {
    static Api table;
    const bool complete = find(&table.ctx_get_current, "cuCtxGetCurrent", 12000) &&
                          find(&table.ctx_set_current, "cuCtxSetCurrent", 12000) &&
                          find(&table.ctx_push_current, "cuCtxPushCurrent", 12000) &&
                          find(&table.ctx_pop_current, "cuCtxPopCurrent", 12000) &&
                          find(&table.ctx_get_device, "cuCtxGetDevice", 12000) &&
                          find(&table.stream_get_ctx, "cuStreamGetCtx", 12000) &&
                          find(&table.device_get, "cuDeviceGet", 12000) &&
                          find(&table.primary_ctx_retain, "cuDevicePrimaryCtxRetain", 12000);
    if (!complete) return nullptr;
    find(&table.func_get_module, "cuFuncGetModule", 12000);
    find(&table.module_get_function_count, "cuModuleGetFunctionCount", 12040);
    find(&table.module_enumerate_functions, "cuModuleEnumerateFunctions", 12040);
    find(&table.func_load, "cuFuncLoad", 12040);
    return &table;
  }();
  return bound;
}

}  // namespace driver

/// The device whose memory `written` points into, else `fallback` (host
/// memory, or a pointer the runtime does not know; the query's error is
/// cleared).
inline int memory_device(const void *written, int fallback) {
  cudaPointerAttributes attributes{};
  if (cudaPointerGetAttributes(&attributes, written) == cudaSuccess && attributes.device >= 0 &&
      (attributes.type == cudaMemoryTypeDevice || attributes.type == cudaMemoryTypeManaged)) {
    return attributes.device;
  }
  (void)cudaGetLastError();
  return fallback;
}

/// The largest device index the libraries keep state for, plus one.
constexpr int kMaxDevices = 64;

/// The primary context of `device`, retained once per process and kept (as
/// the runtime keeps it), or null.
inline driver::Context primary_context(const driver::Api &api, int device) {
  static driver::Context contexts[kMaxDevices];  // written under no lock: a race retains twice
  if (device < 0 || device >= kMaxDevices) return nullptr;
  driver::Context &context = contexts[device];
  if (!__atomic_load_n(&context, __ATOMIC_ACQUIRE)) {
    driver::Device handle = 0;
    driver::Context retained = nullptr;
    if (api.device_get(&handle, device) != 0 || api.primary_ctx_retain(&retained, handle) != 0) return nullptr;
    __atomic_store_n(&context, retained, __ATOMIC_RELEASE);
  }
  return __atomic_load_n(&context, __ATOMIC_ACQUIRE);
}

/// The device of `context`, or -1, without leaving it current.
inline int context_device(const driver::Api &api, driver::Context context) {
  driver::Device device = -1;
  driver::Context popped = nullptr;
  if (api.ctx_push_current(context) != 0) return -1;
  if (api.ctx_get_device(&device) != 0) device = -1;
  api.ctx_pop_current(&popped);
  return device;
}

/// For one call: makes current the context of the stream passed and puts the
/// calling thread's context back when it ends, none included. A named stream
/// brings its own context, captured or not (cuStreamGetCtx). The special
/// handles name a stream of whichever context is current; for them the
/// device is that of `written`, memory the call writes, and its primary
/// context is made current when another one (or none) is.
class StreamDevice {
 public:
  StreamDevice() = default;
  StreamDevice(const StreamDevice &) = delete;
  StreamDevice &operator=(const StreamDevice &) = delete;
  ~StreamDevice() {
    if (switched_) api_->ctx_set_current(saved_);
  }

  /// kOk, or kNoCudaDevice when there is no usable driver or the stream's
  /// device cannot be named or made current.
  int32_t enter(cudaStream_t stream, const void *written) {
    api_ = driver::api();
    if (!api_ || api_->ctx_get_current(&saved_) != 0) return kNoCudaDevice;
    driver::Device current = -1;  // of the current context, which cuCtxGetDevice answers
    if (saved_ && api_->ctx_get_device(&current) != 0) current = -1;
    driver::Context target = nullptr;
    if (special_stream(stream)) {
      int fallback = current;
      if (fallback < 0 && !succeeded(cudaGetDevice(&fallback))) return kNoCudaDevice;
      device_ = memory_device(written, fallback);
      if (device_ == current) return kOk;
      target = primary_context(*api_, device_);
    } else {
      if (api_->stream_get_ctx(stream, &target) != 0 || !target) return kNoCudaDevice;
      if (target == saved_) {
        device_ = current;
        return device_ >= 0 ? kOk : kNoCudaDevice;
      }
      device_ = context_device(*api_, target);
    }
    if (!target || device_ < 0 || api_->ctx_set_current(target) != 0) return kNoCudaDevice;
    switched_ = true;
    return kOk;
  }

  /// The device the call runs on (after enter returned kOk).
  int device() const { return device_; }

 private:
  static bool succeeded(cudaError_t error) {
    if (error == cudaSuccess) return true;
    (void)cudaGetLastError();
    return false;
  }

  const driver::Api *api_ = nullptr;
  driver::Context saved_ = nullptr;
  int device_ = -1;
  bool switched_ = false;
};

/// Whether `stream` is being captured; a stream whose state cannot be read
/// counts as captured, so that nothing is done that capture forbids.
inline bool capturing(cudaStream_t stream) {
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  if (cudaStreamIsCapturing(stream, &status) != cudaSuccess) {
    (void)cudaGetLastError();
    return true;
  }
  return status != cudaStreamCaptureStatusNone;
}

/// Runs fn() with the calling thread's stream capture mode relaxed: then no
/// call fn makes is prohibited by a capture under way in another thread (or
/// in this one). The thread's mode is put back afterwards.
template <class Fn>
auto with_relaxed_capture(Fn &&fn) {
  cudaStreamCaptureMode mode = cudaStreamCaptureModeRelaxed;
  const bool exchanged = cudaThreadExchangeStreamCaptureMode(&mode) == cudaSuccess;
  if (!exchanged) (void)cudaGetLastError();
  auto result = fn();
  if (exchanged) (void)cudaThreadExchangeStreamCaptureMode(&mode);
  return result;
}

// ---- loading every kernel of a library ---------------------------------------------------
// The runtime loads a kernel at its first launch (lazy loading, the default),
// so a variant first used inside a graph capture (another dtype, an unaligned
// tensor) would load there, with a JIT compilation from PTX on the GPUs
// newer than the SASS. At the first call on each device outside capture, a
// library loads every kernel of its module instead. The module is found
// through library_anchor(), a kernel each library's CUDA source defines (by
// including this header: one .cu file per library).

/// The address of the library's anchor kernel (defined below for nvcc).
void *library_anchor();

/// Loads every function of the library's module into the current context,
/// once per device, outside capture. Drivers before CUDA 12.4, which cannot
/// list a module's functions, leave loading to the runtime.
inline void load_every_kernel(int device, cudaStream_t stream) {
  static uint64_t loaded[kMaxDevices / 64];
  if (device < 0 || device >= kMaxDevices) return;
  const uint64_t bit = uint64_t{1} << (device % 64);
  if (__atomic_load_n(&loaded[device / 64], __ATOMIC_ACQUIRE) & bit) return;
  const driver::Api *api = driver::api();
  if (!api || !api->func_get_module || !api->module_get_function_count || !api->module_enumerate_functions ||
      !api->func_load || capturing(stream)) {
    return;  // tried again on the next call
  }
  const bool done = with_relaxed_capture([&] {
    driver::Function anchor = nullptr;
    driver::Module module = nullptr;
    unsigned count = 0;
    if (cudaGetFuncBySymbol(&anchor, library_anchor()) != cudaSuccess || api->func_get_module(&module, anchor) != 0 ||
        api->module_get_function_count(&count, module) != 0) {
      (void)cudaGetLastError();
      return false;
    }
    constexpr unsigned kMaxFunctions = 256;
    driver::Function functions[kMaxFunctions];
    if (count > kMaxFunctions) count = kMaxFunctions;
    if (api->module_enumerate_functions(functions, count, module) != 0) return false;
    bool all = true;
    for (unsigned i = 0; i < count; ++i) all = api->func_load(functions[i]) == 0 && all;
    return all;
  });
  if (done) __atomic_fetch_or(&loaded[device / 64], bit, __ATOMIC_RELEASE);
}

/// Queues launch(stream) on `stream` with the stream's context current (as
/// StreamDevice finds it, `written` being memory the launch writes), the
/// caller's context put back afterwards. Nothing is synchronised or
/// allocated. kNoCudaDevice when the runtime has no usable driver or cannot
/// name the stream's device, kCudaErrorBase + the runtime's error when the
/// launch was not queued.
template <class Launch>
int32_t launch_on_stream_device(void *stream, const void *written, Launch &&launch) {
  cudaStream_t s = static_cast<cudaStream_t>(stream);
  StreamDevice scope;
  if (const int32_t status = scope.enter(s, written)) {
    (void)cudaGetLastError();
    return status;
  }
  load_every_kernel(scope.device(), s);
  launch(s);
  return cuda_failure(cudaGetLastError());
}

// ---- rows held in registers ---------------------------------------------------------
// The row kernels (layer norm, RMS norm) keep a row, and weights applied to
// every row, in registers when the row is short enough, so that each is read
// from global memory once.

/// The packs of N elements of a row a thread keeps in registers: 16 elements,
/// 8 single ones (whose addresses take registers too).
template <int N>
constexpr int kHeldPacks = N == 1 ? 8 : 16 / N;

/// Blocks of `threads` threads for `rows` rows: one a row, at most about as
/// many as the device keeps resident at once (so that each block of a held
/// path reads its weights once for several rows).
inline unsigned row_blocks(int64_t rows, unsigned threads) {
  int device = 0, multiprocessors = 0;
  if (cudaGetDevice(&device) != cudaSuccess ||
      cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, device) != cudaSuccess ||
      multiprocessors < 1) {
    (void)cudaGetLastError();
    return blocks_for(rows, 1);
  }
  const int64_t resident = 2048 / threads < 32 ? 2048 / threads : 32;  // per multiprocessor
  return blocks_for(rows, 1, multiprocessors * resident < kMaxBlocks ? multiprocessors * resident : kMaxBlocks);
}

// ---- reductions --------------------------------------------------------------------
// Device code: seen by nvcc only, so that host-only sources of a CUDA library
// (compiled by the host compiler) can share the rest of this header.
#if defined(__CUDACC__)

namespace {
/// The kernel that names the library's module (see load_every_kernel).
__global__ void anchor_kernel() {}
}  // namespace

// Weak, so that a program built from several of these sources (a test's) links;
// a library has one.
__attribute__((weak)) void *library_anchor() { return reinterpret_cast<void *>(&anchor_kernel); }

__device__ __forceinline__ float warp_sum(float v) {
#pragma unroll
  for (int offset = kWarp / 2; offset > 0; offset /= 2) v += __shfl_xor_sync(0xffffffffu, v, offset);
  return v;
}

/// The sum of v over the block, in every thread. `partials` holds one float per
/// warp; the block's threads are a whole number of warps.
__device__ __forceinline__ float block_sum(float v, float *partials) {
  const int lane = threadIdx.x % kWarp, warp = threadIdx.x / kWarp;
  const int warps = blockDim.x / kWarp;
  v = warp_sum(v);
  __syncthreads();  // the partials of an earlier call have been read
  if (lane == 0) partials[warp] = v;
  __syncthreads();
  v = lane < warps ? partials[lane] : 0.0f;
  return warp_sum(v);
}
#endif  // __CUDACC__

// ---- division by a launch's constants ----------------------------------------------
// A 64-bit division on the device is a subroutine of some 70 instructions; a
// divisor fixed for a launch divides with a multiply-high and one
// correction instead. For the CUDA sources (nvcc, and the emulation's build).
#if defined(__CUDACC__)

/// Divides numbers from 0 to 2^63 - 1 by d (at least 1).
struct Divisor {
  uint64_t d = 1, reciprocal = ~uint64_t{0};  // (2^64 - 1) / d
  Divisor() = default;
  explicit Divisor(int64_t divisor)
      : d(static_cast<uint64_t>(divisor)), reciprocal(~uint64_t{0} / static_cast<uint64_t>(divisor)) {}

  /// n / d: n * reciprocal / 2^64 is the quotient or one less.
  TAVRINE_HD int64_t quotient(int64_t n) const {
    const uint64_t u = static_cast<uint64_t>(n);
#if defined(__CUDA_ARCH__)
    uint64_t q = __umul64hi(u, reciprocal);
#else
    uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(u) * reciprocal) >> 64);
#endif
    if (u - q * d >= d) ++q;
    return static_cast<int64_t>(q);
  }
};
#endif  // __CUDACC__

// ---- vector loads ------------------------------------------------------------------

/// N elements loaded and stored as one access of N * sizeof(T) bytes.
template <class T, int N>
struct alignas(sizeof(T) * N) Pack {
  T v[N];
};

/// True when every address is aligned for accesses of `bytes` bytes.
template <class... Pointers>
bool aligned_to(int64_t bytes, Pointers... pointers) {
  return ((reinterpret_cast<uintptr_t>(pointers) % static_cast<uintptr_t>(bytes) == 0) && ...);
}

}  // namespace tavrine_cuda
