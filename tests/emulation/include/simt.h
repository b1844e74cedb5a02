// The device side of the SIMT emulation: CUDA kernels compiled by the host
// compiler and run on the CPU, a fiber per thread.
//
// rewrite.py turns each launch `k<<<grid, block, shared, stream>>>(args)` into
// tavrine_simt::launch(k, Config(grid, block, shared, stream), args) and puts
// TAVRINE_SIMT_KERNEL(bounds) first in each __global__ function's body (bounds
// is its __launch_bounds__ value, 0 without one). A launch checks the limits a
// device has, then runs the grid's blocks one after another on the calling
// thread, each block's threads as fibers that switch at __syncthreads and at
// the warp shuffles (simt.cpp). Between those points a thread runs alone, so
// a result that depends on the order of threads or blocks changes with the
// schedule (tavrine_simt_schedule).
//
// __shared__ variables are static: one instance per kernel, which the blocks,
// running one at a time, each have to themselves. The 48 KiB limit is checked
// on the dynamic shared memory a launch asks for.
#pragma once

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __shared__ static

namespace tavrine_simt {

/// A launch's configuration, as the triple chevrons give it.
struct Config {
  dim3 grid, block;
  size_t shared;
  cudaStream_t stream;
  Config(dim3 g, dim3 b, size_t s = 0, cudaStream_t st = nullptr) : grid(g), block(b), shared(s), stream(st) {}
};

/// Set while a launch asks its kernel for its name and bounds instead of
/// running it.
bool probing();
void describe(const char *name, unsigned bounds);

/// Runs body(context) for every thread of the grid (see simt.cpp); the last
/// error tells how the launch went.
void run(const Config &config, void (*body)(void *), void *context);

template <class... Params, class... Args>
void launch(void (*kernel)(Params...), const Config &config, Args &&...args) {
  // Each thread calls the kernel with its own copies of the parameters.
  std::tuple<std::decay_t<Params>...> params(args...);
  auto call = [&] { std::apply(kernel, params); };
  run(config, [](void *c) { (*static_cast<decltype(call) *>(c))(); }, &call);
}

enum ShuffleKind { kShuffleIndex, kShuffleUp, kShuffleDown, kShuffleXor };
uint64_t shuffle(uint32_t mask, uint64_t bits, ShuffleKind kind, int operand, int width);
void barrier();
void warp_barrier(uint32_t mask);

template <class T>
T shuffle_value(uint32_t mask, T value, ShuffleKind kind, int operand, int width) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "a shuffle moves up to 8 bytes");
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  bits = shuffle(mask, bits, kind, operand, width);
  std::memcpy(&value, &bits, sizeof(T));
  return value;
}

}  // namespace tavrine_simt

#define TAVRINE_SIMT_KERNEL(bounds)                                   \
  if (::tavrine_simt::probing()) {                                    \
    ::tavrine_simt::describe(__PRETTY_FUNCTION__, (bounds));          \
    return;                                                           \
  }

// The built-in variables of the running thread, set by the scheduler before
// it resumes a thread.
extern uint3 threadIdx, blockIdx;
extern dim3 blockDim, gridDim;
constexpr int warpSize = 32;

inline void __syncthreads() { tavrine_simt::barrier(); }
inline void __syncwarp(unsigned mask = 0xffffffffu) { tavrine_simt::warp_barrier(mask); }

// The votes, from shuffles of the predicate over the warp.
inline int __any_sync(unsigned mask, int predicate) {
  uint32_t any = predicate != 0;
  for (int offset = warpSize / 2; offset > 0; offset /= 2) {
    any |= tavrine_simt::shuffle_value(mask, any, tavrine_simt::kShuffleXor, offset, warpSize);
  }
  return any != 0;
}

template <class T>
T __shfl_sync(unsigned mask, T value, int lane, int width = warpSize) {
  return tavrine_simt::shuffle_value(mask, value, tavrine_simt::kShuffleIndex, lane, width);
}
template <class T>
T __shfl_up_sync(unsigned mask, T value, unsigned delta, int width = warpSize) {
  return tavrine_simt::shuffle_value(mask, value, tavrine_simt::kShuffleUp, static_cast<int>(delta), width);
}
template <class T>
T __shfl_down_sync(unsigned mask, T value, unsigned delta, int width = warpSize) {
  return tavrine_simt::shuffle_value(mask, value, tavrine_simt::kShuffleDown, static_cast<int>(delta), width);
}
template <class T>
T __shfl_xor_sync(unsigned mask, T value, int lane_mask, int width = warpSize) {
  return tavrine_simt::shuffle_value(mask, value, tavrine_simt::kShuffleXor, lane_mask, width);
}
