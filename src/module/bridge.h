// Shared types and internal operations of the _pybridge extension module.
//
// Conventions: internal operations return 0 on success and -1 with a Python
// exception set; operations that produce a handle return it, or null with a
// Python exception set. All state is process-wide, zero when the module is
// loaded, filled on first use and never released. Everything runs with the
// interpreter lock held; the bridge never releases it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlpack/dlpack.h>

#include <cstdint>

#include "kernel_table.h"

namespace tavrine {

// ---- module functions, with the file that defines each ---------------------

// The eight kernel entries, one per row of the kernel table (kernels/common/
// kernel_table.h): kernel_libs/entries.cpp.
#define TAVRINE_DECLARE_ENTRY(method, ...) PyObject *method(PyObject *self, PyObject *args);
TAVRINE_KERNEL_TABLE(TAVRINE_DECLARE_ENTRY)
#undef TAVRINE_DECLARE_ENTRY
PyObject *cubin_module_load_from_bytes(PyObject *self, PyObject *args);  // cubin/cubin_cache.cpp
PyObject *cute_cubin_launch(PyObject *self, PyObject *args);             // cubin/launch.cpp
PyObject *cute_cubin_launch_uniform_1d(PyObject *self, PyObject *args);  // cubin/launch.cpp
PyObject *set_kernel_dir(PyObject *self, PyObject *args);  // kernel_libs/kernel_dir.cpp

// ---- tensor views through the DLPack exchange API: module/tensor_view.cpp ---

/// Interns the two exchange API attribute names once; both or neither are kept.
int intern_exchange_api_names();
/// Finds the exchange API table of `object`'s exact type (may be null).
int get_exchange_api(PyObject *object, const DLPackExchangeAPI **table);

/// The one-entry cache of get_exchange_api (tensor_view.cpp writes it): the
/// last type looked up, held by a strong reference, and its table, possibly
/// null. Read here by the views' inline hit path.
struct ExchangeApiCache {
  PyTypeObject *type;
  const DLPackExchangeAPI *table;
};
extern ExchangeApiCache g_exchange_api_cache;

/// take_tensor_view past the cache's hit: the lookup, then the view.
int take_tensor_view_looking_up(PyObject *object, DLTensor *view,
                                const DLPackExchangeAPI **table);
/// Raises RuntimeError "Tensor type does not provide current_work_stream"; -1.
int refuse_missing_work_stream();

/// Fills `view` through the table's dltensor_from_py_object_no_sync. A cache
/// hit on a table that has the slot goes straight to it, inline: a type can
/// only be cached after a lookup, so the attribute names are interned by then.
inline int take_tensor_view(PyObject *object, DLTensor *view,
                            const DLPackExchangeAPI **table) {
  const DLPackExchangeAPI *cached = g_exchange_api_cache.table;
  if (Py_TYPE(object) == g_exchange_api_cache.type && cached &&
      cached->dltensor_from_py_object_no_sync) {
    *table = cached;
    return cached->dltensor_from_py_object_no_sync(object, view) == 0 ? 0 : -1;
  }
  return take_tensor_view_looking_up(object, view, table);
}

/// Asks the table for the current work stream of a device.
inline int take_work_stream(const DLPackExchangeAPI *table, DLDeviceType device_type,
                            int32_t device_id, void **stream) {
  if (!table->current_work_stream) return refuse_missing_work_stream();
  // A library without streams may report success without writing the output:
  // that means the null stream, not whatever the caller's storage held.
  *stream = nullptr;
  return table->current_work_stream(device_type, device_id, stream) == 0 ? 0 : -1;
}

// ---- device information: module/device_info.cpp -----------------------------

/// Loads the current device index and its multiprocessor count from
/// torch.cuda once per process.
int ensure_device_info();
extern int32_t g_current_device_index;
extern int32_t g_multiprocessor_count;

// ---- reading views (defined here) ------------------------------------------

/// The device address of a tensor: data plus byte_offset, added as integers so
/// that a null data pointer or a wrapping sum stays defined.
inline void *device_address(const DLTensor &view) {
  return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(view.data) +
                                  static_cast<uintptr_t>(view.byte_offset));
}

/// The low 32 bits of an extent, read as a signed 32-bit value.
inline int32_t low32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

/// Product of the extents of dimensions first..ndim-1, in wrapping 64-bit
/// arithmetic (1 when there is no such dimension).
inline int64_t extent_product(const DLTensor &view, int first) {
  uint64_t product = 1;
  for (int d = first; d < view.ndim; ++d) product *= static_cast<uint64_t>(view.shape[d]);
  return static_cast<int64_t>(product);
}

/// Element stride of dimension k: from the view's strides, or the compact
/// row-major stride when the view has none.
inline int64_t stride_of(const DLTensor &view, int k) {
  return view.strides ? view.strides[k] : extent_product(view, k + 1);
}

}  // namespace tavrine
