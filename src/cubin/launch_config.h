// The cuLaunchKernelEx configuration a launch_args buffer asks for, shared by
// the bridge's launches and the benchmark's floor and TVM-FFI peer so that all
// three configure a launch the same way.
#pragma once

#include <cstdint>
#include <cstring>

#include "cubin/cuda_abi.h"
#include "cubin/launch_records.h"

namespace tavrine {

/// A launch configuration and the attributes it points at: keep it where it
/// was filled while the configuration is in use.
struct LaunchConfig {
  CUlaunchConfig config;
  CUlaunchAttribute attributes[2];
};

inline unsigned int positive_or_one(int32_t extent) {
  return extent > 0 ? static_cast<unsigned int>(extent) : 1u;
}

/// Fills `out` from the caller's launch_args buffer at `address`: grid, block,
/// shared memory and stream; a cluster dimension attribute when any cluster
/// extent is positive (the others taken as 1), then the cooperative attribute
/// when it is asked for.
inline void fill_launch_config(unsigned long long address, void *stream, LaunchConfig &out) {
  // Host memory at any address the caller gives: copied, never read through a
  // cast pointer, so that its alignment does not matter.
  LaunchArgs args;
  std::memcpy(&args, reinterpret_cast<const void *>(static_cast<uintptr_t>(address)),
              sizeof args);

  unsigned int count = 0;
  if (args.cluster_x > 0 || args.cluster_y > 0 || args.cluster_z > 0) {
    CUlaunchAttribute &cluster = out.attributes[count++];
    cluster = {};
    cluster.id = CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION;
    cluster.value.clusterDim.x = positive_or_one(args.cluster_x);
    cluster.value.clusterDim.y = positive_or_one(args.cluster_y);
    cluster.value.clusterDim.z = positive_or_one(args.cluster_z);
  }
  if (args.cooperative != 0) {
    CUlaunchAttribute &cooperative = out.attributes[count++];
    cooperative = {};
    cooperative.id = CU_LAUNCH_ATTRIBUTE_COOPERATIVE;
    cooperative.value.cooperative = 1;
  }

  out.config = {};
  out.config.gridDimX = args.grid_x;
  out.config.gridDimY = args.grid_y;
  out.config.gridDimZ = args.grid_z;
  out.config.blockDimX = args.block_x;
  out.config.blockDimY = args.block_y;
  out.config.blockDimZ = args.block_z;
  out.config.sharedMemBytes = args.shared_mem_bytes;
  out.config.hStream = static_cast<CUstream>(stream);
  out.config.attrs = count ? out.attributes : nullptr;
  out.config.numAttrs = count;
}

}  // namespace tavrine
