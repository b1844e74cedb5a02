// Planted faults: small kernels, each with one fault the SIMT emulation or the
// sanitizers must report, and each beside its sound form, which must pass.
// planted_<fault>(sound, ...) launches the kernel and returns the launch's
// cudaError (cudaGetLastError after it).
#include <cstdint>

#include <cuda_runtime.h>

#include "cuda_kernel.h"

#define PLANTED extern "C" __attribute__((visibility("default")))

namespace {

/// Every lane of the warp sums its value over the warp; with the fault, lanes
/// 16 and up return before the full-mask shuffle.
__global__ void warp_sum(float *out, const float *in, bool fault) {
  float v = in[threadIdx.x];
  if (fault && threadIdx.x % 32 >= 16) return;
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_xor_sync(0xffffffffu, v, offset);
  out[threadIdx.x] = v;
}

/// The block's sum in thread 0; with the fault, the threads of the last warp
/// return before the barrier.
__global__ void block_sum(float *out, const float *in, bool fault) {
  __shared__ float partial[1024];
  partial[threadIdx.x] = in[threadIdx.x];
  if (fault && threadIdx.x >= blockDim.x - 32) return;
  __syncthreads();
  if (threadIdx.x == 0) {
    float sum = 0.0f;
    for (unsigned i = 0; i < blockDim.x; ++i) sum += partial[i];
    *out = sum;
  }
}

/// out[i] = in[i] + in[i + 1] in shared memory; with the fault, without the
/// barrier between the writes of shared memory and the reads of it.
__global__ void neighbour_sum(float *out, const float *in, bool fault) {
  __shared__ float values[256];
  const unsigned i = threadIdx.x;
  values[i] = in[blockIdx.x * blockDim.x + i];
  if (!fault) __syncthreads();
  if (i + 1 < blockDim.x) {
    out[blockIdx.x * blockDim.x + i] = values[i] + values[i + 1];
  }
}

/// Each block writes its index into its own element; with the fault, into
/// out[0]: the last block to run wins.
__global__ void block_writes(int32_t *out, bool fault) {
  if (threadIdx.x != 0) return;
  out[fault ? 0 : blockIdx.x] = static_cast<int32_t>(blockIdx.x);
}

/// Reads out[n - 1 + fault]: with the fault, one element past the end.
__global__ void last_element(float *out, const float *in, int64_t n, bool fault) {
  out[0] = in[n - 1 + (fault ? 1 : 0)];
}

/// With the fault, offsets a null pointer by n.
__global__ void offset_null(float *out, const float *in, int64_t n, bool fault) {
  const float *p = fault ? in + n : in;
  out[0] = p == nullptr ? 1.0f : 0.0f;
}

constexpr int kBounded = 64;

__global__ void __launch_bounds__(kBounded) bounded(float *out) { out[threadIdx.x] = 1.0f; }

template <class Kernel, class... Args>
int32_t launched(Kernel kernel, dim3 grid, dim3 block, size_t shared, Args... args) {
  kernel<<<grid, block, shared, nullptr>>>(args...);
  return cudaGetLastError();
}

}  // namespace

PLANTED int32_t planted_warp_sum(float *out, const float *in, int32_t fault) {
  return launched(warp_sum, 1, 64, 0, out, in, fault != 0);
}

PLANTED int32_t planted_block_sum(float *out, const float *in, int32_t threads, int32_t fault) {
  return launched(block_sum, 1, threads, 0, out, in, fault != 0);
}

PLANTED int32_t planted_neighbour_sum(float *out, const float *in, int32_t blocks, int32_t fault) {
  return launched(neighbour_sum, blocks, 256, 0, out, in, fault != 0);
}

PLANTED int32_t planted_block_writes(int32_t *out, int32_t blocks, int32_t fault) {
  return launched(block_writes, blocks, 32, 0, out, fault != 0);
}

PLANTED int32_t planted_last_element(float *out, const float *in, int64_t n, int32_t fault) {
  return launched(last_element, 1, 1, 0, out, in, n, fault != 0);
}

PLANTED int32_t planted_offset_null(float *out, int64_t n, int32_t fault) {
  return launched(offset_null, 1, 1, 0, out, static_cast<const float *>(nullptr), n, fault != 0);
}

/// A launch of the kernel bounded to 64 threads with the configuration given.
PLANTED int32_t planted_launch(float *out, uint32_t grid_x, uint32_t grid_y, uint32_t grid_z,
                               uint32_t block_x, uint32_t block_y, uint32_t block_z, uint64_t shared) {
  return launched(bounded, dim3(grid_x, grid_y, grid_z), dim3(block_x, block_y, block_z), shared, out);
}

/// The bounded kernel with `threads` threads, launched as the kernel libraries
/// launch theirs (tavrine_cuda::launch_on_stream_device) on `stream`, after
/// cudaSetDevice(0) when `set_device`. Returns the library's code; *kept is 1
/// when the context current before the call is current after it.
PLANTED int32_t planted_library_launch(float *out, uint32_t threads, void *stream, int32_t set_device,
                                       int32_t *kept) {
  if (set_device) cudaSetDevice(0);
  const tavrine_cuda::driver::Api *api = tavrine_cuda::driver::api();
  tavrine_cuda::driver::Context before = nullptr, after = nullptr;
  if (!api || api->ctx_get_current(&before) != 0) return -1;
  const int32_t code = tavrine_cuda::launch_on_stream_device(
      stream, out, [&](cudaStream_t s) { bounded<<<1, threads, 0, s>>>(out); });
  if (api->ctx_get_current(&after) != 0) return -1;
  *kept = before == after;
  return code;
}
