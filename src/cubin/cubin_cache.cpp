// cubin_module_load_from_bytes and its cache of 64 loaded modules, keyed by
// (device, module key, kernel name). A loaded slot is never released.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cubin/cuda_driver.h"

namespace tavrine {
namespace {

constexpr int kSlotCount = 64;
constexpr size_t kModuleKeySize = 1024;
constexpr size_t kKernelNameSize = 512;

/// One cached module; all zero while free.
struct CacheSlot {
  int32_t in_use;  // 1 while loaded or being filled
  int32_t device_ordinal;
  char module_key[kModuleKeySize];    // cut to 1023 bytes
  char kernel_name[kKernelNameSize];  // cut to 511 bytes
  // The slot's own block: the image, a NUL, then the whole texts of the keys
  // that did not fit their fields.
  void *image;
  uint64_t image_size;  // the image's length, without the NUL
  CUlibrary library;
  CUfunction function;  // the value handed to Python; null while filling
  uint64_t fingerprint;  // of the whole module key and kernel name, tested first
  // Whole texts kept in the block when the field holds them cut, else null:
  // every key can hit, and keys sharing a long prefix never share a slot.
  const char *whole_module_key;
  const char *whole_kernel_name;
};

CacheSlot cache[kSlotCount];

/// The caller's buffer view of the image, released exactly once: explicitly
/// once the image is copied, else when the call returns.
struct ImageView {
  Py_buffer view;
  bool held = false;
  void release() {
    if (held) PyBuffer_Release(&view);
    held = false;
  }
  ~ImageView() { release(); }
};

bool same_text(const char *field, const char *whole, const char *text) {
  return std::strcmp(whole ? whole : field, text) == 0;
}

/// A 64-bit fingerprint of the two texts, eight bytes at a time. Slots whose
/// fingerprint differs cannot match, so a lookup compares the texts of the
/// matching slot only, however many keys share a long prefix.
uint64_t fingerprint_of(const char *module_key, const char *kernel_name) {
  uint64_t hash = 0x9e3779b97f4a7c15u;
  for (const char *text : {module_key, kernel_name}) {
    size_t left = std::strlen(text);
    hash ^= left;
    for (;; text += 8, left -= 8) {
      uint64_t word = 0;
      std::memcpy(&word, text, left < 8 ? left : 8);
      hash = (hash ^ word) * 0xff51afd7ed558ccdu;
      hash ^= hash >> 32;
      if (left <= 8) break;
    }
  }
  return hash;
}

/// The first slot holding this key, loaded or being filled; null when none.
CacheSlot *find_slot(int device, const char *module_key, const char *kernel_name,
                     uint64_t fingerprint) {
  for (CacheSlot &slot : cache) {
    if (slot.in_use && slot.fingerprint == fingerprint && slot.device_ordinal == device &&
        same_text(slot.module_key, slot.whole_module_key, module_key) &&
        same_text(slot.kernel_name, slot.whole_kernel_name, kernel_name)) {
      return &slot;
    }
  }
  return nullptr;
}

CacheSlot *claim_free_slot() {
  for (CacheSlot &slot : cache) {
    if (!slot.in_use) return &slot;
  }
  return nullptr;
}

/// Bytes needed to keep a text whole beside a field too small for it; 0 when
/// the field holds it.
size_t whole_text_size(const char *text, size_t field_size) {
  size_t size = std::strlen(text) + 1;
  return size > field_size ? size : 0;
}

/// Copies the image into one block of the slot's own, with a NUL after it:
/// cuLibraryLoadData takes no length and reads PTX text up to a NUL. The keys
/// too long for their fields follow. -1 when the block cannot be allocated.
int copy_image(CacheSlot &slot, const Py_buffer &view, const char *module_key,
               const char *kernel_name) {
  size_t image_size = static_cast<size_t>(view.len);
  size_t key_size = whole_text_size(module_key, kModuleKeySize);
  size_t name_size = whole_text_size(kernel_name, kKernelNameSize);
  char *block = static_cast<char *>(std::malloc(image_size + 1 + key_size + name_size));
  if (!block) return -1;
  if (image_size) std::memcpy(block, view.buf, image_size);
  block[image_size] = '\0';
  char *rest = block + image_size + 1;
  if (key_size) {
    std::memcpy(rest, module_key, key_size);
    slot.whole_module_key = rest;
    rest += key_size;
  }
  if (name_size) {
    std::memcpy(rest, kernel_name, name_size);
    slot.whole_kernel_name = rest;
  }
  slot.image = block;
  slot.image_size = image_size;
  return 0;
}

/// Loads the slot's image and finds its kernel, with the optional attributes.
/// Each driver result goes through the result check; -1 at the first failure.
int load_module(CacheSlot &slot, const char *kernel_name, int device, int opt_in_shared_memory,
                int non_portable_cluster) {
  if (check_cuda_result(g_cuda.cuLibraryLoadData(&slot.library, slot.image, nullptr, nullptr, 0,
                                                 nullptr, nullptr, 0),
                        "cuLibraryLoadData") < 0) {
    return -1;
  }
  CUkernel kernel = nullptr;
  if (check_cuda_result(g_cuda.cuLibraryGetKernel(&kernel, slot.library, kernel_name),
                        "cuLibraryGetKernel") < 0) {
    return -1;
  }
  if (opt_in_shared_memory) {
    int max_shared = 0;
    if (check_cuda_result(g_cuda.cuDeviceGetAttribute(
                              &max_shared, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN,
                              device),
                          "cuDeviceGetAttribute(MAX_SHARED_MEMORY_PER_BLOCK_OPTIN)") < 0) {
      return -1;
    }
    if (check_cuda_result(g_cuda.cuKernelSetAttribute(
                              CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, max_shared, kernel,
                              device),
                          "cuKernelSetAttribute(MAX_DYNAMIC_SHARED_SIZE_BYTES)") < 0) {
      return -1;
    }
  }
  if (non_portable_cluster) {
    if (check_cuda_result(g_cuda.cuKernelSetAttribute(
                              CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED, 1, kernel, device),
                          "cuKernelSetAttribute(NON_PORTABLE_CLUSTER_SIZE_ALLOWED)") < 0) {
      return -1;
    }
  }
  return check_cuda_result(g_cuda.cuKernelGetFunction(&slot.function, kernel),
                           "cuKernelGetFunction");
}

/// Frees a slot whose load failed, with what it holds; the exception stands.
void free_slot(CacheSlot &slot) {
  if (slot.library && g_cuda.cuLibraryUnload) g_cuda.cuLibraryUnload(slot.library);
  std::free(slot.image);
  slot = CacheSlot{};
}

}  // namespace

/// cubin_module_load_from_bytes(image, kernel_name, device, module_key,
///                              opt_in_shared_memory, non_portable_cluster) -> int
/// The CUfunction handle of the kernel, loaded once per (device, module key,
/// kernel name) and cached for the life of the process.
PyObject *cubin_module_load_from_bytes(PyObject *, PyObject *args) {
  ImageView image;
  const char *kernel_name;
  int device;
  const char *module_key;
  int opt_in_shared_memory;
  int non_portable_cluster;
  if (!PyArg_ParseTuple(args, "y*sisii", &image.view, &kernel_name, &device, &module_key,
                        &opt_in_shared_memory, &non_portable_cluster)) {
    return nullptr;
  }
  image.held = true;

  if (ensure_device_info() < 0) return nullptr;
  if (ensure_cuda_driver() < 0) return nullptr;
  CUdevice current = 0;
  if (check_cuda_result(g_cuda.cuCtxGetDevice(&current), "cuCtxGetDevice") < 0) return nullptr;
  // Before the cache: a module cached for `device` is not handed out while
  // another device is current.
  if (current != device) {
    return PyErr_Format(PyExc_RuntimeError,
                        "Current CUDA device %d does not match cubin bundle device %d. Set the "
                        "current device before initializing or launching this kernel.",
                        current, device);
  }

  // A hit looks at neither the image nor the flags, and allocates nothing.
  const uint64_t fingerprint = fingerprint_of(module_key, kernel_name);
  CacheSlot *slot = find_slot(device, module_key, kernel_name, fingerprint);
  if (slot && slot->function) return PyLong_FromVoidPtr(slot->function);

  slot = claim_free_slot();
  if (!slot) {
    PyErr_SetString(PyExc_RuntimeError, "cubin module cache is full");
    return nullptr;
  }
  slot->in_use = 1;
  slot->device_ordinal = device;
  slot->fingerprint = fingerprint;
  std::snprintf(slot->module_key, sizeof slot->module_key, "%s", module_key);
  std::snprintf(slot->kernel_name, sizeof slot->kernel_name, "%s", kernel_name);

  int copied = copy_image(*slot, image.view, module_key, kernel_name);
  image.release();  // from here on the slot's copy stands in for the caller's object
  if (copied < 0) {
    free_slot(*slot);
    PyErr_SetString(PyExc_MemoryError, "Failed to allocate cubin buffer");
    return nullptr;
  }
  if (load_module(*slot, kernel_name, device, opt_in_shared_memory, non_portable_cluster) < 0) {
    free_slot(*slot);
    return nullptr;
  }
  return PyLong_FromVoidPtr(slot->function);
}

}  // namespace tavrine
