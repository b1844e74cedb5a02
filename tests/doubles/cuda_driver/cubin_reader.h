// What the stand-in driver reads of a cubin image, as the real driver would:
// how many bytes the image spans, the names of its kernels (the symbol table's
// entry functions) and each kernel's parameter sizes (its .nv.info.<name>
// section). Written from the ELF-64 format and from what nvcc -cubin writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace standin {

constexpr int kMaxKernelParams = 32;

/// A kernel's parameters as the image describes them. `count` is -1 when the
/// image gives no usable description; sizes past kMaxKernelParams are not kept.
struct KernelParams {
  int32_t count;
  uint32_t size[kMaxKernelParams];
  uint32_t offset[kMaxKernelParams];
};

/// Copies `size` bytes from memory that may not be readable, without faulting;
/// false when some of it cannot be read.
bool read_memory(void *into, const void *from, size_t size);

/// Whether the image starts with the four bytes of the ELF magic (reads no
/// further than the first byte that differs).
bool has_elf_magic(const void *image);

/// The bytes of a 64-bit little-endian ELF image, as far as its headers say
/// it spans: a heap copy (free() it) with its size in `size`, or null when the
/// headers are not of such an image or the memory they describe is unreadable.
uint8_t *copy_elf_image(const void *image, uint64_t *size);

/// Whether the image defines a kernel (an entry function) of exactly this
/// name; when it does and `params` is not null, its parameters are written.
bool find_kernel(const uint8_t *elf, uint64_t size, const char *name, KernelParams *params);

}  // namespace standin
