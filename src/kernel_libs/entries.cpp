// The eight kernel entries. Each is a descriptor plus its typed kernel call;
// the protocol they share (device information, the entry point on first use,
// the views in acquisition order, the stream, the dimension checks, the result)
// is written once.
#include <cinttypes>

#include "kernel_libs/kernel_dir.h"

namespace tavrine {
namespace {

constexpr int kMaxArgs = 9;

struct KernelEntry {
  const char *method;     // the Python name, for argument errors
  const char *format;     // the argument format
  const char *base_name;  // kernel library base name
  const char *symbol;     // its one export
  const char *label;      // shown in "Kernel '%s' failed: %d"
  int8_t order[kMaxArgs];  // argument positions (0-based) viewed, in this order
  int8_t view_count;
  int8_t stream_tensor;       // argument position whose device names the stream
  int8_t min_dims[kMaxArgs];  // dimensions the kernel call reads, per position
  void *fn;                   // the resolved entry point; null until resolved
};

/// The storage of one call: a view per argument position and the stream.
struct Call {
  DLTensor view[kMaxArgs];
  void *stream;
};

/// Everything between parsing and the kernel call. Views land at their
/// argument's position; the stream is asked of the table of the tensor viewed
/// last, for the stream tensor's device.
int begin_call(KernelEntry &e, PyObject *const *args, int view_count, Call &call) {
  if (ensure_device_info() < 0) return -1;
  if (!e.fn) {
    void *library = load_kernel_library(e.base_name);
    if (!library) return -1;
    void *fn = resolve_kernel_symbol(library, e.symbol);
    if (!fn) return -1;
    e.fn = fn;
  }

  const DLPackExchangeAPI *table = nullptr;
  for (int i = 0; i < view_count; ++i) {
    int position = e.order[i];
    if (take_tensor_view(args[position], &call.view[position], &table) < 0) return -1;
  }
  const DLDevice device = call.view[e.stream_tensor].device;
  if (take_work_stream(table, device.device_type, device.device_id, &call.stream) < 0) return -1;

  // The kernel call reads extents by index: refuse a view with fewer.
  for (int i = 0; i < view_count; ++i) {
    int position = e.order[i];
    int needed = e.min_dims[position];
    int ndim = call.view[position].ndim;
    if (ndim < needed) {
      PyErr_Format(PyExc_ValueError, "%s: argument %d needs at least %d dimension%s, got %d",
                   e.method, position + 1, needed, needed == 1 ? "" : "s", ndim);
      return -1;
    }
  }
  return 0;
}

bool convert_item(PyObject *item, PyObject **out) {
  *out = item;
  return true;
}
bool convert_item(PyObject *item, int *out) { return PyArg_Parse(item, "i", out); }
bool convert_item(PyObject *item, double *out) { return PyArg_Parse(item, "d", out); }

/// Parses the arguments as PyArg_ParseTuple does with the entry's format, one
/// item at a time through the interpreter's own converters, with the same
/// results and exceptions: PyArg_ParseTuple allocates a clean-up list on every
/// call for formats of more than eight units, this allocates nothing. A tuple
/// of another length goes to PyArg_ParseTuple for its own error.
template <class... Out>
bool parse_arguments(PyObject *args, const KernelEntry &e, Out *...out) {
  if (PyTuple_GET_SIZE(args) != static_cast<Py_ssize_t>(sizeof...(Out))) {
    return PyArg_ParseTuple(args, e.format, out...);
  }
  Py_ssize_t i = 0;
  return (convert_item(PyTuple_GET_ITEM(args, i++), out) && ...);
}

PyObject *finish_call(const KernelEntry &e, int32_t result) {
  if (result != 0) {
    return PyErr_Format(PyExc_RuntimeError, "Kernel '%s' failed: %d", e.label,
                        static_cast<int>(result));
  }
  Py_RETURN_NONE;
}

/// The entry point as the kernel's exact C signature.
template <class Signature>
Signature kernel(const KernelEntry &e) {
  return reinterpret_cast<Signature>(e.fn);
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

// ---- descriptors --------------------------------------------------------------

KernelEntry layernorm_entry = {
    /* .method = */ "layernorm_bias_cuda",
    /* .format = */ "OOOOdi",
    /* .base_name = */ "layernorm_cuda",
    /* .symbol = */ "tavrine_layernorm_bias_cuda",
    /* .label = */ "layernorm_bias_cuda",
    /* .order = */ {0, 1, 2, 3},
    /* .view_count = */ 4,
    /* .stream_tensor = */ 1,
    /* .min_dims = */ {0, 2},
    /* .fn = */ nullptr,
};

KernelEntry tau_tail_entry = {
    /* .method = */ "tau_tail_apply_cuda",
    /* .format = */ "OOOOi",
    /* .base_name = */ "tau_tail",
    /* .symbol = */ "tavrine_tau_tail_apply_cuda",
    /* .label = */ "tau_tail_apply_cuda",
    /* .order = */ {0, 1, 2, 3},
    /* .view_count = */ 4,
    /* .stream_tensor = */ 0,
    // qkv is batch x seq x D: rows are extents 0 and 1, D the last one. With
    // two dimensions rows would be batch x D, past the end of the tensor.
    /* .min_dims = */ {3, 1},
    /* .fn = */ nullptr,
};

KernelEntry moe_sum_entry = {
    /* .method = */ "moe_sum_bf16",
    /* .format = */ "OO",
    /* .base_name = */ "moe_sum",
    /* .symbol = */ "tavrine_moe_sum_bf16",
    /* .label = */ "moe_sum_bf16",
    /* .order = */ {1, 0},
    /* .view_count = */ 2,
    /* .stream_tensor = */ 0,
    /* .min_dims = */ {3},
    /* .fn = */ nullptr,
};

KernelEntry rotary_entry = {
    /* .method = */ "rotary_embedding",
    /* .format = */ "OOOiO",
    /* .base_name = */ "rotary_embedding",
    /* .symbol = */ "tavrine_rotary_embedding",
    /* .label = */ "rotary_embedding",
    /* .order = */ {0, 1, 2, 4},
    /* .view_count = */ 4,
    /* .stream_tensor = */ 1,
    /* .min_dims = */ {2, 3, 3, 0, 2},
    /* .fn = */ nullptr,
};

KernelEntry kv_cache_entry = {
    /* .method = */ "reshape_and_cache_flash",
    /* .format = */ "OOOOOOOii",
    /* .base_name = */ "kv_cache_write",
    /* .symbol = */ "tavrine_reshape_and_cache_flash",
    /* .label = */ "reshape_and_cache_flash",
    /* .order = */ {0, 1, 2, 3, 4, 5, 6},
    /* .view_count = */ 7,
    /* .stream_tensor = */ 0,
    /* .min_dims = */ {3, 1, 3, 0, 1},
    /* .fn = */ nullptr,
};

KernelEntry fused_mlp_entry = {
    /* .method = */ "fused_mlp_gelu_bias_residual",
    /* .format = */ "OOOOOOOOi",
    /* .base_name = */ "fused_mlp",
    /* .symbol = */ "tavrine_fused_mlp_gelu_bias_residual_cuda",
    /* .label = */ "fused_mlp",
    /* .order = */ {0, 1, 2, 3, 4, 5, 6, 7},
    /* .view_count = */ 8,
    /* .stream_tensor = */ 2,
    /* .min_dims = */ {0, 0, 2, 1, 0, 1},
    /* .fn = */ nullptr,
};

KernelEntry fused_linear_residual_entry = {
    /* .method = */ "fused_linear_bias_residual",
    /* .format = */ "OOOOOi",
    /* .base_name = */ "fused_linear_residual",
    /* .symbol = */ "tavrine_fused_linear_bias_residual_cuda",
    /* .label = */ "fused_linear_residual",
    /* .order = */ {0, 1, 2, 3, 4},
    /* .view_count = */ 5,
    /* .stream_tensor = */ 1,
    /* .min_dims = */ {0, 2, 1},
    /* .fn = */ nullptr,
};

// Argument 5 is viewed only when argument 4 is not 0: view_count is then 4.
KernelEntry linear_entry = {
    /* .method = */ "linear",
    /* .format = */ "OOOiOi",
    /* .base_name = */ "fused_linear",
    /* .symbol = */ "tavrine_linear",
    /* .label = */ "linear",
    /* .order = */ {0, 1, 2, 4},
    /* .view_count = */ 4,
    /* .stream_tensor = */ 1,
    /* .min_dims = */ {0, 2, 1},
    /* .fn = */ nullptr,
};

}  // namespace

// ---- the entries: parse, begin, typed kernel call -------------------------------

/// layernorm_bias_cuda(out, x, weight, bias, eps: float, dtype_code: int) -> None
PyObject *layernorm_bias_cuda(PyObject *, PyObject *args) {
  KernelEntry &e = layernorm_entry;
  PyObject *t[4];
  double eps;
  int flag;
  if (!parse_arguments(args, e, &t[0], &t[1], &t[2], &t[3], &eps, &flag)) return nullptr;
  Call c;
  if (begin_call(e, t, e.view_count, c) < 0) return nullptr;
  using Signature = I32 (*)(Ptr, Ptr, Ptr, Ptr, I64, I64, double, I32, Ptr);
  return finish_call(e, kernel<Signature>(e)(at(c, 0), at(c, 1), at(c, 2), at(c, 3),
                                             extent(c, 1, 0), extent(c, 1, 1), eps, flag,
                                             c.stream));
}

/// tau_tail_apply_cuda(qkv, tau, out, norms, dtype_code: int) -> None
PyObject *tau_tail_apply_cuda(PyObject *, PyObject *args) {
  KernelEntry &e = tau_tail_entry;
  PyObject *t[4];
  int flag;
  if (!parse_arguments(args, e, &t[0], &t[1], &t[2], &t[3], &flag)) return nullptr;
  Call c;
  if (begin_call(e, t, e.view_count, c) < 0) return nullptr;
  const I64 d = last_extent(c, 0);
  const I64 h = last_extent(c, 1) / 2;
  if (h == 0) {  // the divisor of position 8
    return PyErr_Format(PyExc_ValueError,
                        "%s: argument 2's last extent must be at least 2, got %" PRId64,
                        e.method, last_extent(c, 1));
  }
  using Signature = I32 (*)(Ptr, Ptr, Ptr, Ptr, I64, I64, I64, I64, I32, Ptr);
  return finish_call(e, kernel<Signature>(e)(at(c, 0), at(c, 1), at(c, 2), at(c, 3), rows(c, 0),
                                             d, h, d / 3 / h, flag, c.stream));
}

/// moe_sum_bf16(input, output) -> None; argument 2 is viewed first.
PyObject *moe_sum_bf16(PyObject *, PyObject *args) {
  KernelEntry &e = moe_sum_entry;
  PyObject *t[2];
  if (!parse_arguments(args, e, &t[0], &t[1])) return nullptr;
  Call c;
  if (begin_call(e, t, e.view_count, c) < 0) return nullptr;
  using Signature = I32 (*)(Ptr, Ptr, I64, I64, I64, Ptr);
  return finish_call(e, kernel<Signature>(e)(at(c, 1), at(c, 0), extent(c, 0, 0),
                                             extent(c, 0, 1), extent(c, 0, 2), c.stream));
}

/// rotary_embedding(positions, query, key, head_size: int, cos_sin_cache) -> None
PyObject *rotary_embedding(PyObject *, PyObject *args) {
  KernelEntry &e = rotary_entry;
  PyObject *t[5] = {};
  int head_size;
  if (!parse_arguments(args, e, &t[0], &t[1], &t[2], &head_size, &t[4])) return nullptr;
  Call c;
  if (begin_call(e, t, e.view_count, c) < 0) return nullptr;
  using Signature = I32 (*)(Ptr, Ptr, Ptr, Ptr, I32, I32, I32, I32, I64, I64, I64, I64, I64, I64,
                            I32, Ptr);
  return finish_call(e, kernel<Signature>(e)(at(c, 0), at(c, 1), at(c, 2), at(c, 4),
                                             extent32(c, 1, 2), extent32(c, 2, 2), head_size,
                                             extent32(c, 4, 1), stride(c, 1, 0), stride(c, 1, 1),
                                             stride(c, 2, 0), stride(c, 2, 1), rows(c, 0),
                                             extent(c, 0, 1), g_multiprocessor_count, c.stream));
}

/// reshape_and_cache_flash(key, value, key_cache, value_cache, slot_mapping,
///                         k_scale, v_scale, cache_type: int, dtype_code: int) -> None
PyObject *reshape_and_cache_flash(PyObject *, PyObject *args) {
  KernelEntry &e = kv_cache_entry;
  PyObject *t[7];
  int a, b;
  if (!parse_arguments(args, e, &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &a, &b)) {
    return nullptr;
  }
  Call c;
  if (begin_call(e, t, e.view_count, c) < 0) return nullptr;
  using Signature = I32 (*)(Ptr, Ptr, Ptr, Ptr, Ptr, I32, I32, I32, I32, I64, I64, I64, I64, I64,
                            Ptr, Ptr, I32, I32, I32, Ptr);
  return finish_call(e, kernel<Signature>(e)(at(c, 0), at(c, 1), at(c, 2), at(c, 3), at(c, 4),
                                             extent32(c, 4, 0), extent32(c, 0, 1),
                                             extent32(c, 0, 2), extent32(c, 2, 1), stride(c, 0, 0),
                                             stride(c, 1, 0), stride(c, 2, 0), stride(c, 2, 1),
                                             stride(c, 2, 2), at(c, 5), at(c, 6), a, b,
                                             g_multiprocessor_count, c.stream));
}

/// fused_mlp_gelu_bias_residual(out, residual, x, w1, b1, w2, b2, workspace,
///                              gelu_form: int) -> None
PyObject *fused_mlp_gelu_bias_residual(PyObject *, PyObject *args) {
  KernelEntry &e = fused_mlp_entry;
  PyObject *t[8];
  int flag;
  if (!parse_arguments(args, e, &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &t[7],
                        &flag)) {
    return nullptr;
  }
  Call c;
  if (begin_call(e, t, e.view_count, c) < 0) return nullptr;
  using Signature = I32 (*)(Ptr, Ptr, Ptr, Ptr, Ptr, Ptr, Ptr, Ptr, I32, I32, I32, I32, I32, I32,
                            Ptr);
  return finish_call(e, kernel<Signature>(e)(at(c, 0), at(c, 1), at(c, 2), at(c, 3), at(c, 4),
                                             at(c, 5), at(c, 6), at(c, 7), extent32(c, 2, 0),
                                             extent32(c, 2, 1), extent32(c, 3, 0),
                                             extent32(c, 5, 0), flag, g_current_device_index,
                                             c.stream));
}

/// fused_linear_bias_residual(out, x, weight, bias, residual, dtype_code: int) -> None
PyObject *fused_linear_bias_residual(PyObject *, PyObject *args) {
  KernelEntry &e = fused_linear_residual_entry;
  PyObject *t[5];
  int flag;
  if (!parse_arguments(args, e, &t[0], &t[1], &t[2], &t[3], &t[4], &flag)) return nullptr;
  Call c;
  if (begin_call(e, t, e.view_count, c) < 0) return nullptr;
  using Signature = I32 (*)(Ptr, Ptr, Ptr, Ptr, Ptr, I32, I32, I32, I32, I32, Ptr);
  return finish_call(e, kernel<Signature>(e)(at(c, 0), at(c, 1), at(c, 2), at(c, 3), at(c, 4),
                                             extent32(c, 1, 0), extent32(c, 1, 1),
                                             extent32(c, 2, 0), flag, g_current_device_index,
                                             c.stream));
}

/// linear(out, x, weight, has_bias: int, bias, dtype_code: int) -> None; `bias` is
/// not looked at when has_bias is 0.
PyObject *linear(PyObject *, PyObject *args) {
  KernelEntry &e = linear_entry;
  PyObject *t[5] = {};
  int has_bias, flag;
  if (!parse_arguments(args, e, &t[0], &t[1], &t[2], &has_bias, &t[4], &flag)) {
    return nullptr;
  }
  Call c;
  if (begin_call(e, t, has_bias ? 4 : 3, c) < 0) return nullptr;
  using Signature = I32 (*)(Ptr, Ptr, Ptr, Ptr, I32, I32, I32, I32, I32, Ptr);
  return finish_call(e, kernel<Signature>(e)(at(c, 0), at(c, 1), at(c, 2),
                                             has_bias ? at(c, 4) : nullptr, extent32(c, 1, 0),
                                             extent32(c, 1, 1), extent32(c, 2, 0), flag,
                                             g_current_device_index, c.stream));
}

}  // namespace tavrine
