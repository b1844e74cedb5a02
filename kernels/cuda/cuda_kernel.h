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

/// The device whose memory `written` points into, else `caller` (host memory,
/// or a pointer the runtime does not know; the query's error is cleared).
inline int memory_device(const void *written, int caller) {
  cudaPointerAttributes attributes{};
  if (cudaPointerGetAttributes(&attributes, written) == cudaSuccess && attributes.device >= 0 &&
      (attributes.type == cudaMemoryTypeDevice || attributes.type == cudaMemoryTypeManaged)) {
    return attributes.device;
  }
  (void)cudaGetLastError();
  return caller;
}

/// The device to launch on for `stream` into *device, `written` being device
/// memory the call writes. For a special handle, and while the stream is
/// being captured (where some drivers reject cudaStreamGetDevice and so
/// invalidate the capture; cudaStreamIsCapturing is allowed), it is the device
/// of `written`. Otherwise the runtime names the stream's device; a driver
/// older than that query (before CUDA 12.8) cannot answer it: then the
/// caller's current device is taken, and a launch on a stream of another
/// device fails with kLaunchFailed.
inline cudaError_t stream_device(cudaStream_t stream, const void *written, int caller, int *device) {
  cudaStreamCaptureStatus capture = cudaStreamCaptureStatusNone;
  const cudaError_t state = cudaStreamIsCapturing(stream, &capture);
  // A stream whose state cannot be read is treated as capturing.
  if (state != cudaSuccess) (void)cudaGetLastError();
  if (state != cudaSuccess || capture != cudaStreamCaptureStatusNone || special_stream(stream)) {
    *device = memory_device(written, caller);
    return cudaSuccess;
  }
  const cudaError_t asked = cudaStreamGetDevice(stream, device);
  if (asked != cudaErrorCallRequiresNewerDriver && asked != cudaErrorNotSupported) return asked;
  (void)cudaGetLastError();
  *device = caller;
  return cudaSuccess;
}

/// Queues launch(stream) on `stream` with the stream's device (as
/// stream_device finds it from `written`, memory the launch writes) current,
/// the caller's current device put back afterwards (the calling thread may
/// have another device current than the tensors' one). Nothing is
/// synchronised or allocated. kNoCudaDevice when the runtime has no usable
/// driver or cannot name the stream's device, kLaunchFailed when the launch
/// was not queued.
template <class Launch>
int32_t launch_on_stream_device(void *stream, const void *written, Launch &&launch) {
  cudaStream_t s = static_cast<cudaStream_t>(stream);
  int device = 0, caller = 0;
  if (cudaGetDevice(&caller) != cudaSuccess || stream_device(s, written, caller, &device) != cudaSuccess) {
    (void)cudaGetLastError();
    return kNoCudaDevice;
  }
  if (device != caller && cudaSetDevice(device) != cudaSuccess) {
    (void)cudaGetLastError();
    return kNoCudaDevice;
  }
  launch(s);
  const cudaError_t launched = cudaGetLastError();
  if (device != caller) (void)cudaSetDevice(caller);
  return launched == cudaSuccess ? kOk : kLaunchFailed;
}

// ---- reductions --------------------------------------------------------------------
// Device code: seen by nvcc only, so that host-only sources of a CUDA library
// (compiled by the host compiler) can share the rest of this header.
#if defined(__CUDACC__)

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
