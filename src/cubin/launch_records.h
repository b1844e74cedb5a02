// The two records of the launch functions that live outside the bridge: the
// launch_args buffer that the caller writes, and the tensor parameter record
// that cute_cubin_launch_uniform_1d passes to the kernel by value. Kernels
// compiled elsewhere take the latter as their tensor argument, so its layout is
// checked against theirs (tests/test_cute_dsl.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrine {

/// The caller's launch_args buffer: eleven 32-bit fields in native byte order.
struct LaunchArgs {
  uint32_t grid_x, grid_y, grid_z;
  uint32_t block_x, block_y, block_z;
  uint32_t shared_mem_bytes;
  int32_t cluster_x, cluster_y, cluster_z;  // 0 or less: no extent
  uint32_t cooperative;                     // any non-zero bit asks for it
};
static_assert(sizeof(LaunchArgs) == 44);

/// One kernel parameter of cute_cubin_launch_uniform_1d, passed by value.
struct TensorRecord {
  uint64_t address;  // data + byte_offset
  int32_t extent;    // shape[0], cut to its low 32 bits
  int32_t reserved;  // always 0
  int64_t stride;    // strides[0], or the compact stride of dimension 0
};
static_assert(sizeof(TensorRecord) == 24);
static_assert(offsetof(TensorRecord, extent) == 8 && offsetof(TensorRecord, stride) == 16);

}  // namespace tavrine
