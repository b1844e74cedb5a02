// The eight kernel entries. Each is a descriptor plus its typed kernel call;
// the protocol they share (device information, the entry point on first use,
// the views in acquisition order, the stream, the dimension checks, the result)
// is written once.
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

// ---- descriptors, one per row of the kernel table ---------------------------------

#define TAVRINE_DESCRIPTOR(method_, format_, base_, symbol_, label_, order_, stream_, min_dims_) \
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
TAVRINE_KERNEL_TABLE(TAVRINE_DESCRIPTOR)
#undef TAVRINE_DESCRIPTOR

}  // namespace

// ---- the entries: parse, begin, typed kernel call -------------------------------

/// layernorm_bias_cuda(out, x, weight, bias, eps: float, dtype_code: int) -> None
PyObject *layernorm_bias_cuda(PyObject *, PyObject *args) {
  KernelEntry &e = layernorm_bias_cuda_entry;
  PyObject *t[4];
  double eps;
  int dtype_code;
  if (!parse_arguments(args, e.format, &t[0], &t[1], &t[2], &t[3], &eps, &dtype_code)) {
    return nullptr;
  }
  Call c;
  if (begin_call<layernorm_bias_cuda_views>(e, t, c) < 0) return nullptr;
  auto *const fn = kernel<tavrine_layernorm_bias_cuda_fn>(e);
  return finish_call(e, fn(at(c, 0), at(c, 1), at(c, 2), at(c, 3), extent(c, 1, 0),
                           extent(c, 1, 1), eps, dtype_code, c.stream));
}

/// tau_tail_apply_cuda(qkv, tau, out, norms, dtype_code: int) -> None
PyObject *tau_tail_apply_cuda(PyObject *, PyObject *args) {
  KernelEntry &e = tau_tail_apply_cuda_entry;
  PyObject *t[4];
  int dtype_code;
  if (!parse_arguments(args, e.format, &t[0], &t[1], &t[2], &t[3], &dtype_code)) return nullptr;
  Call c;
  if (begin_call<tau_tail_apply_cuda_views>(e, t, c) < 0) return nullptr;
  const I64 d = last_extent(c, 0);
  const I64 h = last_extent(c, 1) / 2;
  if (h == 0) {  // the divisor of position 8
    return PyErr_Format(PyExc_ValueError,
                        "%s: argument 2's last extent must be at least 2, got %" PRId64,
                        e.method, last_extent(c, 1));
  }
  auto *const fn = kernel<tavrine_tau_tail_apply_cuda_fn>(e);
  return finish_call(e, fn(at(c, 0), at(c, 1), at(c, 2), at(c, 3), rows(c, 0), d, h, d / 3 / h,
                           dtype_code, c.stream));
}

/// moe_sum_bf16(input, output) -> None; argument 2 is viewed first.
PyObject *moe_sum_bf16(PyObject *, PyObject *args) {
  KernelEntry &e = moe_sum_bf16_entry;
  PyObject *t[2];
  if (!parse_arguments(args, e.format, &t[0], &t[1])) return nullptr;
  Call c;
  if (begin_call<moe_sum_bf16_views>(e, t, c) < 0) return nullptr;
  auto *const fn = kernel<tavrine_moe_sum_bf16_fn>(e);
  return finish_call(e, fn(at(c, 1), at(c, 0), extent(c, 0, 0), extent(c, 0, 1),
                           extent(c, 0, 2), c.stream));
}

/// rotary_embedding(positions, query, key, head_size: int, cos_sin_cache) -> None
PyObject *rotary_embedding(PyObject *, PyObject *args) {
  KernelEntry &e = rotary_embedding_entry;
  PyObject *t[5] = {};
  int head_size;
  if (!parse_arguments(args, e.format, &t[0], &t[1], &t[2], &head_size, &t[4])) return nullptr;
  Call c;
  if (begin_call<rotary_embedding_views>(e, t, c) < 0) return nullptr;
  auto *const fn = kernel<tavrine_rotary_embedding_fn>(e);
  return finish_call(e, fn(at(c, 0), at(c, 1), at(c, 2), at(c, 4), extent32(c, 1, 2),
                           extent32(c, 2, 2), head_size, extent32(c, 4, 1), stride(c, 1, 0),
                           stride(c, 1, 1), stride(c, 2, 0), stride(c, 2, 1), rows(c, 0),
                           extent(c, 0, 1), g_multiprocessor_count, c.stream));
}

/// reshape_and_cache_flash(key, value, key_cache, value_cache, slot_mapping,
///                         k_scale, v_scale, cache_type: int, dtype_code: int) -> None
PyObject *reshape_and_cache_flash(PyObject *, PyObject *args) {
  KernelEntry &e = reshape_and_cache_flash_entry;
  PyObject *t[7];
  int cache_type, dtype_code;
  if (!parse_arguments(args, e.format, &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6],
                       &cache_type, &dtype_code)) {
    return nullptr;
  }
  Call c;
  if (begin_call<reshape_and_cache_flash_views>(e, t, c) < 0) return nullptr;
  auto *const fn = kernel<tavrine_reshape_and_cache_flash_fn>(e);
  return finish_call(e, fn(at(c, 0), at(c, 1), at(c, 2), at(c, 3), at(c, 4), extent32(c, 4, 0),
                           extent32(c, 0, 1), extent32(c, 0, 2), extent32(c, 2, 1),
                           stride(c, 0, 0), stride(c, 1, 0), stride(c, 2, 0), stride(c, 2, 1),
                           stride(c, 2, 2), at(c, 5), at(c, 6), cache_type, dtype_code,
                           g_multiprocessor_count, c.stream));
}

/// fused_mlp_gelu_bias_residual(out, residual, x, w1, b1, w2, b2, workspace,
///                              gelu_form: int) -> None
PyObject *fused_mlp_gelu_bias_residual(PyObject *, PyObject *args) {
  KernelEntry &e = fused_mlp_gelu_bias_residual_entry;
  PyObject *t[8];
  int gelu_form;
  if (!parse_arguments(args, e.format, &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &t[7],
                       &gelu_form)) {
    return nullptr;
  }
  Call c;
  if (begin_call<fused_mlp_gelu_bias_residual_views>(e, t, c) < 0) return nullptr;
  auto *const fn = kernel<tavrine_fused_mlp_gelu_bias_residual_cuda_fn>(e);
  return finish_call(e, fn(at(c, 0), at(c, 1), at(c, 2), at(c, 3), at(c, 4), at(c, 5), at(c, 6),
                           at(c, 7), extent32(c, 2, 0), extent32(c, 2, 1), extent32(c, 3, 0),
                           extent32(c, 5, 0), gelu_form, g_current_device_index, c.stream));
}

/// fused_linear_bias_residual(out, x, weight, bias, residual, dtype_code: int) -> None
PyObject *fused_linear_bias_residual(PyObject *, PyObject *args) {
  KernelEntry &e = fused_linear_bias_residual_entry;
  PyObject *t[5];
  int dtype_code;
  if (!parse_arguments(args, e.format, &t[0], &t[1], &t[2], &t[3], &t[4], &dtype_code)) {
    return nullptr;
  }
  Call c;
  if (begin_call<fused_linear_bias_residual_views>(e, t, c) < 0) return nullptr;
  auto *const fn = kernel<tavrine_fused_linear_bias_residual_cuda_fn>(e);
  return finish_call(e, fn(at(c, 0), at(c, 1), at(c, 2), at(c, 3), at(c, 4), extent32(c, 1, 0),
                           extent32(c, 1, 1), extent32(c, 2, 0), dtype_code,
                           g_current_device_index, c.stream));
}

/// linear(out, x, weight, has_bias: int, bias, dtype_code: int) -> None; `bias` is
/// not looked at when has_bias is 0.
PyObject *linear(PyObject *, PyObject *args) {
  KernelEntry &e = linear_entry;
  PyObject *t[5] = {};
  int has_bias, dtype_code;
  if (!parse_arguments(args, e.format, &t[0], &t[1], &t[2], &has_bias, &t[4], &dtype_code)) {
    return nullptr;
  }
  Call c;
  if ((has_bias ? begin_call<linear_views>(e, t, c) : begin_call<linear_views, 3>(e, t, c)) < 0) {
    return nullptr;
  }
  auto *const fn = kernel<tavrine_linear_fn>(e);
  return finish_call(e, fn(at(c, 0), at(c, 1), at(c, 2), has_bias ? at(c, 4) : nullptr,
                           extent32(c, 1, 0), extent32(c, 1, 1), extent32(c, 2, 0), dtype_code,
                           g_current_device_index, c.stream));
}

}  // namespace tavrine
