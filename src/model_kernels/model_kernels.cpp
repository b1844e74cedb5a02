// tavrine_kernels.ops._model_kernels: the kernel entries of the model layers'
// table (kernels/common/model_kernel_table.h), for tavrine_kernels.ops, which
// alone calls them. Each entry is a descriptor plus its typed kernel call on
// the protocol of the bridge's entries (kernel_libs/entry_protocol.h): the
// same views, stream, first-use binding, dimension checks and messages. The
// module keeps its own kernel directory and device information, found and
// read as the bridge finds and reads its own, on first use.
#include "kernel_libs/entry_protocol.h"
#include "model_kernel_table.h"

namespace tavrine {
namespace {

// ---- descriptors, one per row of the table ------------------------------------------

TAVRINE_MODEL_KERNEL_TABLE(TAVRINE_ENTRY_DESCRIPTOR)

// ---- the entries: parse, begin, typed kernel call ----------------------------------

/// rotary_embedding_typed(positions, query, key, head_size: int, cos_sin_cache,
///                        position_code: int, dtype_code: int, cache_code: int) -> None
PyObject *rotary_embedding_typed(PyObject *, PyObject *args) {
  KernelEntry &e = rotary_embedding_typed_entry;
  PyObject *t[5] = {};
  int head_size, position_code, dtype_code, cache_code;
  if (!parse_arguments(args, e.format, &t[0], &t[1], &t[2], &head_size, &t[4], &position_code,
                       &dtype_code, &cache_code)) {
    return nullptr;
  }
  Call c;
  if (begin_call<rotary_embedding_typed_views>(e, t, c) < 0) return nullptr;
  auto *const fn = kernel<tavrine_rotary_embedding_typed_fn>(e);
  return finish_call(e, fn(at(c, 0), at(c, 1), at(c, 2), at(c, 4), extent32(c, 1, 2),
                           extent32(c, 2, 2), head_size, extent32(c, 4, 1), stride(c, 1, 0),
                           stride(c, 1, 1), stride(c, 2, 0), stride(c, 2, 1), rows(c, 0),
                           extent(c, 0, 1), position_code, dtype_code, cache_code,
                           g_multiprocessor_count, c.stream));
}

/// rms_norm(out, x, weight, eps: float, has_residual: int, residual, sum_out,
///          dtype_code: int) -> None; `residual` and `sum_out` are not looked at
/// when has_residual is 0.
PyObject *rms_norm(PyObject *, PyObject *args) {
  KernelEntry &e = rms_norm_entry;
  PyObject *t[7] = {};
  double eps;
  int has_residual, dtype_code;
  if (!parse_arguments(args, e.format, &t[0], &t[1], &t[2], &eps, &has_residual, &t[5], &t[6],
                       &dtype_code)) {
    return nullptr;
  }
  Call c;
  if ((has_residual ? begin_call<rms_norm_views>(e, t, c) : begin_call<rms_norm_views, 3>(e, t, c)) <
      0) {
    return nullptr;
  }
  auto *const fn = kernel<tavrine_rms_norm_fn>(e);
  return finish_call(e, fn(at(c, 0), has_residual ? at(c, 6) : nullptr, at(c, 1),
                           has_residual ? at(c, 5) : nullptr, at(c, 2), extent(c, 1, 0),
                           extent(c, 1, 1), eps, has_residual, dtype_code, c.stream));
}

/// silu_and_mul(out, x, dtype_code: int) -> None
PyObject *silu_and_mul(PyObject *, PyObject *args) {
  KernelEntry &e = silu_and_mul_entry;
  PyObject *t[2];
  int dtype_code;
  if (!parse_arguments(args, e.format, &t[0], &t[1], &dtype_code)) return nullptr;
  Call c;
  if (begin_call<silu_and_mul_views>(e, t, c) < 0) return nullptr;
  auto *const fn = kernel<tavrine_silu_and_mul_fn>(e);
  return finish_call(e, fn(at(c, 0), at(c, 1), extent(c, 1, 0), extent(c, 0, 1), extent(c, 1, 1),
                           dtype_code, c.stream));
}

/// load_device_information() -> None: reads torch.cuda's current device and
/// its multiprocessor count now, as the first kernel call would.
PyObject *load_device_information(PyObject *, PyObject *) {
  if (ensure_device_info() < 0) return nullptr;
  Py_RETURN_NONE;
}

#define TAVRINE_ENTRY_METHOD(method, ...) \
  {.ml_name = #method, .ml_meth = method, .ml_flags = METH_VARARGS, .ml_doc = nullptr},

PyMethodDef methods[] = {
    TAVRINE_MODEL_KERNEL_TABLE(TAVRINE_ENTRY_METHOD)
    {.ml_name = "_set_kernel_dir",
     .ml_meth = set_kernel_dir,
     .ml_flags = METH_VARARGS,
     .ml_doc = "Sets the directory the entries of this module load their kernel libraries "
               "from (default: the tavrine_kernels package directory)."},
    {.ml_name = "load_device_information",
     .ml_meth = load_device_information,
     .ml_flags = METH_NOARGS,
     .ml_doc = "Reads the current CUDA device and its multiprocessor count from torch.cuda, "
               "once per process."},
    {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
};
#undef TAVRINE_ENTRY_METHOD

// Single-phase module without per-module state, as the bridge: everything is
// process-wide and filled on first use.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_model_kernels",
    .m_doc = "The kernel entries of the model layers, for tavrine_kernels.ops.",
    .m_size = -1,
    .m_methods = methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace tavrine

PyMODINIT_FUNC PyInit__model_kernels() {
  return PyModule_Create2(&tavrine::module_def, PYTHON_API_VERSION);
}
