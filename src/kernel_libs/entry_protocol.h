// The protocol every kernel entry follows between parsing its arguments and
// calling its kernel: device information, the entry point on first use, the
// views in acquisition order, the stream, the dimension checks, the result.
// Written once, expanded over a kernel table's rows: the bridge's entries
// (kernel_libs/entries.cpp, over kernels/common/kernel_table.h) and those of
// tavrine_kernels.ops._model_kernels (model_kernels/model_kernels.cpp, over
// kernels/common/model_kernel_table.h) include it, one source file each, so
// that both behave alike down to their messages.
//
// Its definitions have internal linkage: each module that includes it has its
// own copy, compiled into the one file that holds its entries.
#pragma once

#include <cinttypes>
#include <initializer_list>
#include <utility>

#include "kernel_libs/kernel_dir.h"
#include "kernel_libs/parse_arguments.h"
#include "kernel_table.h"

namespace tavrine {
namespace {

constexpr int kMaxArgs = 9;

/// An argument position, counted from 0: a type of its own, so that a position
/// cannot be written where a count is meant, nor the reverse.
enum class Position : int8_t {};

struct KernelEntry {
  const char *method;     // the Python name, for argument errors
  const char *format;     // the argument format
  const char *base_name;  // kernel library base name
  const char *symbol;     // its one export
  const char *label;      // shown in "Kernel '%s' failed: %d"
  void *fn;               // the resolved entry point; null until resolved
};

/// What an entry views, known at compile time, so that begin_call expands the
/// views and the dimension checks into straight-line code.
struct ViewFacts {
  int8_t order[kMaxArgs];     // argument positions (0-based) viewed, in this order
  int8_t view_count;          // how many of them are viewed
  Position stream_tensor;     // argument position whose device names the stream
  int8_t min_dims[kMaxArgs];  // dimensions the kernel call reads, per position
};

/// The storage of one call: a view per argument position and the stream.
struct Call {
  DLTensor view[kMaxArgs];
  void *stream;
};

/// Loads the entry's kernel library and resolves its export, on the entry's
/// first call; out of line, so that the calls after it run straight through.
[[gnu::cold, gnu::noinline]] int bind_entry(KernelEntry &e) {
  void *library = load_kernel_library(e.base_name);
  if (!library) return -1;
  void *fn = resolve_library_symbol(library, e.symbol);
  if (!fn) return -1;
  // The load can run Python code (the package import) that calls this entry
  // and resolves it first; the address stored first stays, and this call
  // uses it.
  if (!e.fn) e.fn = fn;
  return 0;
}

/// Refuses a view with fewer dimensions than the kernel call reads by index.
inline bool has_dims(const KernelEntry &e, const Call &call, int position, int needed) {
  int ndim = call.view[position].ndim;
  if (ndim < needed) {
    PyErr_Format(PyExc_ValueError, "%s: argument %d needs at least %d dimension%s, got %d",
                 e.method, position + 1, needed, needed == 1 ? "" : "s", ndim);
    return false;
  }
  return true;
}

/// The views at F.order[I...], in that order, then the stream and the dimension
/// checks, each expanded at compile time: the order is a constant, so each step
/// reads a fixed position. Stops at the first failure.
template <const ViewFacts &F, size_t... I>
inline int take_views(const KernelEntry &e, PyObject *const *args, Call &call,
                      std::index_sequence<I...>) {
  const DLPackExchangeAPI *table = nullptr;
  if (!((take_tensor_view(args[F.order[I]], &call.view[F.order[I]], &table) >= 0) && ...)) {
    return -1;
  }
  const DLDevice device = call.view[static_cast<int>(F.stream_tensor)].device;
  if (take_work_stream(table, device.device_type, device.device_id, &call.stream) < 0) return -1;
  return (has_dims(e, call, F.order[I], F.min_dims[F.order[I]]) && ...) ? 0 : -1;
}

/// Everything between parsing and the kernel call: the first N views of F's
/// acquisition order land at their argument's position; the stream is asked of
/// the table of the tensor viewed last, for the stream tensor's device.
template <const ViewFacts &F, int N = F.view_count>
inline int begin_call(KernelEntry &e, PyObject *const *args, Call &call) {
  if (ensure_device_info() < 0) return -1;
  if (!e.fn && bind_entry(e) < 0) return -1;
  return take_views<F>(e, args, call, std::make_index_sequence<N>{});
}

PyObject *finish_call(const KernelEntry &e, int32_t result) {
  if (result != 0) {
    return PyErr_Format(PyExc_RuntimeError, "Kernel '%s' failed: %d", e.label,
                        static_cast<int>(result));
  }
  Py_RETURN_NONE;
}

/// The entry point as its export's function type in the kernel table.
template <class Fn>
Fn *kernel(const KernelEntry &e) {
  return reinterpret_cast<Fn *>(e.fn);
}

using Ptr = void *;
using I64 = int64_t;
using I32 = int32_t;

inline Ptr at(const Call &c, int position) { return device_address(c.view[position]); }
inline I64 extent(const Call &c, int position, int k) { return c.view[position].shape[k]; }
inline I32 extent32(const Call &c, int position, int k) { return low32(extent(c, position, k)); }
inline I64 last_extent(const Call &c, int position) {
  return c.view[position].shape[c.view[position].ndim - 1];
}
inline I64 stride(const Call &c, int position, int k) { return stride_of(c.view[position], k); }
/// Extent 0 times extent 1, in wrapping 64-bit arithmetic.
inline I64 rows(const Call &c, int position) {
  return static_cast<I64>(static_cast<uint64_t>(extent(c, position, 0)) *
                          static_cast<uint64_t>(extent(c, position, 1)));
}

}  // namespace
}  // namespace tavrine

/// One row's descriptor and view facts: <method>_entry and <method>_views,
/// expanded as `TABLE(TAVRINE_ENTRY_DESCRIPTOR)` in an unnamed namespace inside
/// namespace tavrine.
#define TAVRINE_ENTRY_DESCRIPTOR(method_, format_, base_, symbol_, label_, order_, stream_, min_dims_) \
  KernelEntry method_##_entry = {                                                             \
      .method = #method_,                                                                     \
      .format = format_,                                                                      \
      .base_name = #base_,                                                                    \
      .symbol = #symbol_,                                                                     \
      .label = label_,                                                                        \
      .fn = nullptr,                                                                          \
  };                                                                                          \
  constexpr ViewFacts method_##_views = {                                                     \
      .order = {TAVRINE_LIST order_},                                                         \
      .view_count = static_cast<int8_t>(std::initializer_list<int>{TAVRINE_LIST order_}.size()), \
      .stream_tensor = Position{stream_},                                                     \
      .min_dims = {TAVRINE_LIST min_dims_},                                                   \
  };
