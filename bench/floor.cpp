// bench_floor: the least a call through the DLPack exchange API can cost, and
// the timing loops of the benchmark.
//
// Each floor function parses the same argument format as its bridge
// counterpart and the same way (an entry item by item, a launch with
// PyArg_ParseTuple), looks the exchange API table of the tensor's type up
// with a one-type cache, takes the same views in the same order with
// dltensor_from_py_object_no_sync, asks current_work_stream once, and calls
// the same no-op kernel (or cuLaunchKernelEx of the same no-op driver) with the
// same arguments. It checks nothing the protocol does not need: no first-use
// flags, no dimension counts, no driver state.
//
// The timing loops call a callable through the vectorcall protocol from C, as
// the interpreter's own call site does, so that a Python loop's cost is not
// part of any figure.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <dlpack/dlpack.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "cubin/cuda_abi.h"
#include "cubin/launch_config.h"
#include "cubin/launch_records.h"
#include "kernel_libs/parse_arguments.h"
#include "kernel_table.h"
#include "module/bridge.h"

namespace {

using tavrine::CUfunction;
using tavrine::CUlaunchAttribute;
using tavrine::CUlaunchConfig;
using tavrine::CUresult;
using tavrine::CUstream;

// ---- the exchange API, as every caller of it must use it -------------------------

PyObject *api_name;  // interned "__dlpack_c_exchange_api__"
PyTypeObject *cached_type;
const DLPackExchangeAPI *cached_table;

const DLPackExchangeAPI *table_of(PyObject *object) {
  PyTypeObject *type = Py_TYPE(object);
  if (type == cached_type) return cached_table;
  PyObject *payload = PyObject_GetAttr(reinterpret_cast<PyObject *>(type), api_name);
  if (!payload) return nullptr;
  void *address = PyCapsule_IsValid(payload, "dlpack_exchange_api")
                      ? PyCapsule_GetPointer(payload, "dlpack_exchange_api")
                      : PyLong_AsVoidPtr(payload);
  Py_DECREF(payload);
  if (!address) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no exchange API table");
    return nullptr;
  }
  Py_INCREF(type);
  Py_XSETREF(cached_type, type);
  cached_table = static_cast<const DLPackExchangeAPI *>(address);
  return cached_table;
}

/// One view; the table it came from is left in `table`.
inline int view(PyObject *object, DLTensor *out, const DLPackExchangeAPI *&table) {
  table = table_of(object);
  if (!table) return -1;
  return table->dltensor_from_py_object_no_sync(object, out);
}

inline int stream_of(const DLPackExchangeAPI *table, const DLTensor &v, void **stream) {
  return table->current_work_stream(v.device.device_type, v.device.device_id, stream);
}

// ---- reading views and parsing: the bridge's own helpers --------------------------

using tavrine::low32;
using tavrine::parse_arguments;
using Ptr = void *;
using I64 = int64_t;
using I32 = int32_t;

inline Ptr at(const DLTensor &v) { return tavrine::device_address(v); }
inline I64 stride(const DLTensor &v, int k) { return tavrine::stride_of(v, k); }

// ---- the no-op targets, bound once by bind() --------------------------------------

/// The facts of one row of the kernel table, known at compile time so that
/// the view loops below unroll as hand-written ones would.
struct EntryFacts {
  const char *base_name, *symbol, *format, *label;
  int8_t order[9];  // argument positions viewed, in acquisition order
  int view_count;
  int stream_tensor;  // argument position whose device names the stream
};
#define ENTRY_FACTS(method, format, base, symbol, label, order, stream, ...)              \
  constexpr EntryFacts method##_facts = {                                                \
      #base, #symbol, format, label, {TAVRINE_LIST order},                               \
      int(std::initializer_list<int>{TAVRINE_LIST order}.size()), stream};
TAVRINE_KERNEL_TABLE(ENTRY_FACTS)

/// One no-op kernel: its facts and its entry point, bound by bind().
struct NoopKernel {
  const EntryFacts &facts;
  void *fn;
};
#define NOOP_KERNEL(method, ...) NoopKernel method##_kernel = {method##_facts, nullptr};
TAVRINE_KERNEL_TABLE(NOOP_KERNEL)
#define NOOP_KERNEL_ADDRESS(method, ...) &method##_kernel,
NoopKernel *const all_kernels[] = {TAVRINE_KERNEL_TABLE(NOOP_KERNEL_ADDRESS)};

tavrine::cuLaunchKernelEx_fn *launch_kernel_ex;
I32 device_index;
I32 multiprocessor_count;

/// The no-op as its export's function type in the kernel table.
template <class Fn>
Fn *kernel(const NoopKernel &k) {
  return reinterpret_cast<Fn *>(k.fn);
}

/// The first N views of the entry's acquisition order, each at its argument's
/// position, then the stream of the stream tensor's device. The order is a
/// compile-time constant: the views are unrolled as hand-written ones would be.
template <const EntryFacts &F, size_t... I>
inline int views_in_order(PyObject *const *t, DLTensor *v, const DLPackExchangeAPI *&table,
                          std::index_sequence<I...>) {
  return ((view(t[F.order[I]], &v[F.order[I]], table) == 0) && ...) ? 0 : -1;
}
template <const EntryFacts &F, int N = F.view_count>
inline int take_views(PyObject *const *t, DLTensor *v, void **stream) {
  const DLPackExchangeAPI *table = nullptr;
  if (views_in_order<F>(t, v, table, std::make_index_sequence<N>{})) return -1;
  return stream_of(table, v[F.stream_tensor], stream);
}

PyObject *result(I32 code, const char *label) {
  if (code) return PyErr_Format(PyExc_RuntimeError, "Kernel '%s' failed: %d", label, code);
  Py_RETURN_NONE;
}

/// bind(kernel_dir, device_index, multiprocessor_count, driver_path_or_None)
PyObject *bind(PyObject *, PyObject *args) {
  const char *dir;
  const char *driver = nullptr;
  if (!PyArg_ParseTuple(args, "sii|z", &dir, &device_index, &multiprocessor_count, &driver)) {
    return nullptr;
  }
  for (NoopKernel *k : all_kernels) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/lib%s.so", dir, k->facts.base_name);
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    void *fn = library ? dlsym(library, k->facts.symbol) : nullptr;
    if (!fn) return PyErr_Format(PyExc_OSError, "%s: %s", path, dlerror());
    k->fn = fn;
  }
  if (driver) {
    void *library = dlopen(driver, RTLD_NOW | RTLD_LOCAL);
    void *fn = library ? dlsym(library, "cuLaunchKernelEx") : nullptr;
    if (!fn) return PyErr_Format(PyExc_OSError, "%s: %s", driver, dlerror());
    launch_kernel_ex = reinterpret_cast<tavrine::cuLaunchKernelEx_fn *>(fn);
  }
  Py_RETURN_NONE;
}

// ---- the eight entries --------------------------------------------------------------

PyObject *layernorm_bias_cuda(PyObject *, PyObject *args) {
  const EntryFacts &f = layernorm_bias_cuda_facts;
  PyObject *t[4];
  double eps;
  int dtype_code;
  if (!parse_arguments(args, f.format, &t[0], &t[1], &t[2], &t[3], &eps, &dtype_code)) {
    return nullptr;
  }
  DLTensor v[4];
  void *stream;
  if (take_views<layernorm_bias_cuda_facts>(t, v, &stream)) return nullptr;
  auto *const fn = kernel<tavrine_layernorm_bias_cuda_fn>(layernorm_bias_cuda_kernel);
  return result(fn(at(v[0]), at(v[1]), at(v[2]), at(v[3]), v[1].shape[0], v[1].shape[1], eps,
                   dtype_code, stream),
                f.label);
}

PyObject *tau_tail_apply_cuda(PyObject *, PyObject *args) {
  const EntryFacts &f = tau_tail_apply_cuda_facts;
  PyObject *t[4];
  int dtype_code;
  if (!parse_arguments(args, f.format, &t[0], &t[1], &t[2], &t[3], &dtype_code)) return nullptr;
  DLTensor v[4];
  void *stream;
  if (take_views<tau_tail_apply_cuda_facts>(t, v, &stream)) return nullptr;
  const I64 d = v[0].shape[v[0].ndim - 1];
  const I64 h = v[1].shape[v[1].ndim - 1] / 2;
  auto *const fn = kernel<tavrine_tau_tail_apply_cuda_fn>(tau_tail_apply_cuda_kernel);
  return result(fn(at(v[0]), at(v[1]), at(v[2]), at(v[3]), v[0].shape[0] * v[0].shape[1], d, h,
                   d / 3 / h, dtype_code, stream),
                f.label);
}

PyObject *moe_sum_bf16(PyObject *, PyObject *args) {
  const EntryFacts &f = moe_sum_bf16_facts;
  PyObject *t[2];
  if (!parse_arguments(args, f.format, &t[0], &t[1])) return nullptr;
  DLTensor v[2];
  void *stream;
  if (take_views<moe_sum_bf16_facts>(t, v, &stream)) return nullptr;
  auto *const fn = kernel<tavrine_moe_sum_bf16_fn>(moe_sum_bf16_kernel);
  return result(fn(at(v[1]), at(v[0]), v[0].shape[0], v[0].shape[1], v[0].shape[2], stream),
                f.label);
}

PyObject *rotary_embedding(PyObject *, PyObject *args) {
  const EntryFacts &f = rotary_embedding_facts;
  PyObject *t[5];
  int head_size;
  if (!parse_arguments(args, f.format, &t[0], &t[1], &t[2], &head_size, &t[4])) return nullptr;
  DLTensor v[5];
  void *stream;
  if (take_views<rotary_embedding_facts>(t, v, &stream)) return nullptr;
  auto *const fn = kernel<tavrine_rotary_embedding_fn>(rotary_embedding_kernel);
  return result(fn(at(v[0]), at(v[1]), at(v[2]), at(v[4]), low32(v[1].shape[2]),
                   low32(v[2].shape[2]), head_size, low32(v[4].shape[1]), stride(v[1], 0),
                   stride(v[1], 1), stride(v[2], 0), stride(v[2], 1),
                   v[0].shape[0] * v[0].shape[1], v[0].shape[1], multiprocessor_count, stream),
                f.label);
}

PyObject *reshape_and_cache_flash(PyObject *, PyObject *args) {
  const EntryFacts &f = reshape_and_cache_flash_facts;
  PyObject *t[7];
  int cache_type, dtype_code;
  if (!parse_arguments(args, f.format, &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6],
                       &cache_type, &dtype_code)) {
    return nullptr;
  }
  DLTensor v[7];
  void *stream;
  if (take_views<reshape_and_cache_flash_facts>(t, v, &stream)) return nullptr;
  auto *const fn = kernel<tavrine_reshape_and_cache_flash_fn>(reshape_and_cache_flash_kernel);
  return result(fn(at(v[0]), at(v[1]), at(v[2]), at(v[3]), at(v[4]), low32(v[4].shape[0]),
                   low32(v[0].shape[1]), low32(v[0].shape[2]), low32(v[2].shape[1]),
                   stride(v[0], 0), stride(v[1], 0), stride(v[2], 0), stride(v[2], 1),
                   stride(v[2], 2), at(v[5]), at(v[6]), cache_type, dtype_code,
                   multiprocessor_count, stream),
                f.label);
}

PyObject *fused_mlp_gelu_bias_residual(PyObject *, PyObject *args) {
  const EntryFacts &f = fused_mlp_gelu_bias_residual_facts;
  PyObject *t[8];
  int gelu_form;
  if (!parse_arguments(args, f.format, &t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &t[7],
                       &gelu_form)) {
    return nullptr;
  }
  DLTensor v[8];
  void *stream;
  if (take_views<fused_mlp_gelu_bias_residual_facts>(t, v, &stream)) return nullptr;
  auto *const fn =
      kernel<tavrine_fused_mlp_gelu_bias_residual_cuda_fn>(fused_mlp_gelu_bias_residual_kernel);
  return result(fn(at(v[0]), at(v[1]), at(v[2]), at(v[3]), at(v[4]), at(v[5]), at(v[6]),
                   at(v[7]), low32(v[2].shape[0]), low32(v[2].shape[1]), low32(v[3].shape[0]),
                   low32(v[5].shape[0]), gelu_form, device_index, stream),
                f.label);
}

PyObject *fused_linear_bias_residual(PyObject *, PyObject *args) {
  const EntryFacts &f = fused_linear_bias_residual_facts;
  PyObject *t[5];
  int dtype_code;
  if (!parse_arguments(args, f.format, &t[0], &t[1], &t[2], &t[3], &t[4], &dtype_code)) {
    return nullptr;
  }
  DLTensor v[5];
  void *stream;
  if (take_views<fused_linear_bias_residual_facts>(t, v, &stream)) return nullptr;
  auto *const fn =
      kernel<tavrine_fused_linear_bias_residual_cuda_fn>(fused_linear_bias_residual_kernel);
  return result(fn(at(v[0]), at(v[1]), at(v[2]), at(v[3]), at(v[4]), low32(v[1].shape[0]),
                   low32(v[1].shape[1]), low32(v[2].shape[0]), dtype_code, device_index, stream),
                f.label);
}

PyObject *linear(PyObject *, PyObject *args) {
  const EntryFacts &f = linear_facts;
  PyObject *t[5];
  int has_bias, dtype_code;
  if (!parse_arguments(args, f.format, &t[0], &t[1], &t[2], &has_bias, &t[4], &dtype_code)) {
    return nullptr;
  }
  DLTensor v[5];
  void *stream;
  if (has_bias ? take_views<linear_facts>(t, v, &stream)
               : take_views<linear_facts, 3>(t, v, &stream)) {
    return nullptr;
  }
  auto *const fn = kernel<tavrine_linear_fn>(linear_kernel);
  return result(fn(at(v[0]), at(v[1]), at(v[2]), has_bias ? at(v[4]) : nullptr,
                   low32(v[1].shape[0]), low32(v[1].shape[1]), low32(v[2].shape[0]), dtype_code,
                   device_index, stream),
                f.label);
}

// ---- the two launches ---------------------------------------------------------------

using tavrine::LaunchArgs;
using tavrine::TensorRecord;

PyObject *launch(CUfunction function, unsigned long long args_address, void *stream,
                 void **params) {
  tavrine::LaunchConfig launch_config;
  tavrine::fill_launch_config(args_address, stream, launch_config);
  CUresult r = launch_kernel_ex(&launch_config.config, function, params, nullptr);
  if (r) return PyErr_Format(PyExc_RuntimeError, "cuLaunchKernelEx failed: %d", int(r));
  Py_RETURN_NONE;
}

PyObject *cute_cubin_launch(PyObject *, PyObject *args) {
  PyObject *handle, *tensor;
  unsigned long long args_address, params_address;
  if (!PyArg_ParseTuple(args, "OKOK", &handle, &args_address, &tensor, &params_address)) {
    return nullptr;
  }
  auto function = static_cast<CUfunction>(PyLong_AsVoidPtr(handle));
  if (!function) return nullptr;
  DLTensor v;
  const DLPackExchangeAPI *table;
  if (view(tensor, &v, table)) return nullptr;
  void *stream;
  if (stream_of(table, v, &stream)) return nullptr;
  return launch(function, args_address, stream,
                reinterpret_cast<void **>(static_cast<uintptr_t>(params_address)));
}

PyObject *cute_cubin_launch_uniform_1d(PyObject *, PyObject *args) {
  PyObject *handle, *tensors;
  unsigned long long args_address;
  if (!PyArg_ParseTuple(args, "OKO", &handle, &args_address, &tensors)) return nullptr;
  auto function = static_cast<CUfunction>(PyLong_AsVoidPtr(handle));
  if (!function) return nullptr;
  Py_ssize_t n = PyTuple_GET_SIZE(tensors);
  if (n < 1 || n > 16) return PyErr_Format(PyExc_ValueError, "expected 1-16 tensors, got %zd", n);
  TensorRecord records[16];
  void *params[16];
  DLTensor v;
  DLDevice device = {};
  const DLPackExchangeAPI *table = nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (view(PyTuple_GET_ITEM(tensors, i), &v, table)) return nullptr;
    if (i == 0) device = v.device;
    records[i] = TensorRecord{.address = reinterpret_cast<uintptr_t>(at(v)),
                              .extent = low32(v.shape[0]),
                              .reserved = 0,
                              .stride = stride(v, 0)};
    params[i] = &records[i];
  }
  void *stream;
  if (table->current_work_stream(device.device_type, device.device_id, &stream)) return nullptr;
  return launch(function, args_address, stream, params);
}

// ---- the steps of one entry, for the breakdown of its cost ---------------------------
// layernorm_bias_cuda cut after each step: the call alone, the parse (as the
// entry parses), the four views; the floor itself adds the stream and the
// kernel call.

PyObject *layernorm_call_only(PyObject *, PyObject *) { Py_RETURN_NONE; }

PyObject *layernorm_parse_only(PyObject *, PyObject *args) {
  PyObject *t[4];
  double eps;
  int dtype_code;
  if (!parse_arguments(args, layernorm_bias_cuda_facts.format, &t[0], &t[1], &t[2], &t[3], &eps,
                       &dtype_code)) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *layernorm_views_only(PyObject *, PyObject *args) {
  PyObject *t[4];
  double eps;
  int dtype_code;
  if (!parse_arguments(args, layernorm_bias_cuda_facts.format, &t[0], &t[1], &t[2], &t[3], &eps,
                       &dtype_code)) {
    return nullptr;
  }
  DLTensor v[4];
  const DLPackExchangeAPI *table;
  for (int i = 0; i < 4; ++i) {
    if (view(t[i], &v[i], table)) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---- timing and counting loops ------------------------------------------------------

uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

/// Calls fn(*args) n times; false with the exception when a call fails.
bool call_n(PyObject *fn, PyObject *args, Py_ssize_t n) {
  PyObject *const *items = &PyTuple_GET_ITEM(args, 0);
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *r = PyObject_Vectorcall(fn, items, nargs, nullptr);
    if (!r) return false;
    Py_DECREF(r);
  }
  return true;
}

/// time_calls(fn, args: tuple, n) -> int: nanoseconds for n calls fn(*args).
PyObject *time_calls(PyObject *, PyObject *args) {
  PyObject *fn, *call_args;
  Py_ssize_t n;
  if (!PyArg_ParseTuple(args, "OO!n", &fn, &PyTuple_Type, &call_args, &n)) return nullptr;
  uint64_t start = now_ns();
  if (!call_n(fn, call_args, n)) return nullptr;
  uint64_t stop = now_ns();
  return PyLong_FromUnsignedLongLong(stop - start);
}

/// time_each(fn, arg_tuples: list) -> int: nanoseconds for one call per tuple,
/// in order (for calls that change state, such as cache misses).
PyObject *time_each(PyObject *, PyObject *args) {
  PyObject *fn, *list;
  if (!PyArg_ParseTuple(args, "OO!", &fn, &PyList_Type, &list)) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(list);
  uint64_t start = now_ns();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *call_args = PyList_GET_ITEM(list, i);
    PyObject *r = PyObject_Vectorcall(fn, &PyTuple_GET_ITEM(call_args, 0),
                                      PyTuple_GET_SIZE(call_args), nullptr);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  uint64_t stop = now_ns();
  return PyLong_FromUnsignedLongLong(stop - start);
}

// Python's allocator, wrapped in counters while count_allocations runs.
struct Hook {
  PyMemAllocatorEx original;
  PyMemAllocatorDomain domain;
};
Hook hooks[3] = {{{}, PYMEM_DOMAIN_RAW}, {{}, PYMEM_DOMAIN_MEM}, {{}, PYMEM_DOMAIN_OBJ}};
uint64_t python_allocations;

void *hook_malloc(void *ctx, size_t size) {
  ++python_allocations;
  auto *h = static_cast<Hook *>(ctx);
  return h->original.malloc(h->original.ctx, size);
}
void *hook_calloc(void *ctx, size_t count, size_t size) {
  ++python_allocations;
  auto *h = static_cast<Hook *>(ctx);
  return h->original.calloc(h->original.ctx, count, size);
}
void *hook_realloc(void *ctx, void *pointer, size_t size) {
  ++python_allocations;
  auto *h = static_cast<Hook *>(ctx);
  return h->original.realloc(h->original.ctx, pointer, size);
}
void hook_free(void *ctx, void *pointer) {
  auto *h = static_cast<Hook *>(ctx);
  h->original.free(h->original.ctx, pointer);
}

/// count_allocations(fn, args: tuple, n) -> (python allocator calls, C library
/// malloc/calloc/realloc calls or -1 without the preload), over n calls.
PyObject *count_allocations(PyObject *, PyObject *args) {
  PyObject *fn, *call_args;
  Py_ssize_t n;
  if (!PyArg_ParseTuple(args, "OO!n", &fn, &PyTuple_Type, &call_args, &n)) return nullptr;
  using Counter = uint64_t (*)();
  static Counter malloc_count =
      reinterpret_cast<Counter>(dlsym(RTLD_DEFAULT, "bench_malloc_count"));

  for (Hook &h : hooks) {
    PyMem_GetAllocator(h.domain, &h.original);
    PyMemAllocatorEx wrapped = {&h, hook_malloc, hook_calloc, hook_realloc, hook_free};
    PyMem_SetAllocator(h.domain, &wrapped);
  }
  python_allocations = 0;
  uint64_t c_before = malloc_count ? malloc_count() : 0;
  bool ok = call_n(fn, call_args, n);
  uint64_t c_after = malloc_count ? malloc_count() : 0;
  uint64_t python_count = python_allocations;
  for (Hook &h : hooks) PyMem_SetAllocator(h.domain, &h.original);
  if (!ok) return nullptr;
  long long c_count = malloc_count ? static_cast<long long>(c_after - c_before) : -1;
  return Py_BuildValue("(KL)", static_cast<unsigned long long>(python_count), c_count);
}

PyMethodDef methods[] = {
    {"bind", bind, METH_VARARGS, nullptr},
    {"layernorm_bias_cuda", layernorm_bias_cuda, METH_VARARGS, nullptr},
    {"tau_tail_apply_cuda", tau_tail_apply_cuda, METH_VARARGS, nullptr},
    {"moe_sum_bf16", moe_sum_bf16, METH_VARARGS, nullptr},
    {"rotary_embedding", rotary_embedding, METH_VARARGS, nullptr},
    {"reshape_and_cache_flash", reshape_and_cache_flash, METH_VARARGS, nullptr},
    {"fused_mlp_gelu_bias_residual", fused_mlp_gelu_bias_residual, METH_VARARGS, nullptr},
    {"fused_linear_bias_residual", fused_linear_bias_residual, METH_VARARGS, nullptr},
    {"linear", linear, METH_VARARGS, nullptr},
    {"cute_cubin_launch", cute_cubin_launch, METH_VARARGS, nullptr},
    {"cute_cubin_launch_uniform_1d", cute_cubin_launch_uniform_1d, METH_VARARGS, nullptr},
    {"layernorm_call_only", layernorm_call_only, METH_VARARGS, nullptr},
    {"layernorm_parse_only", layernorm_parse_only, METH_VARARGS, nullptr},
    {"layernorm_views_only", layernorm_views_only, METH_VARARGS, nullptr},
    {"time_calls", time_calls, METH_VARARGS, nullptr},
    {"time_each", time_each, METH_VARARGS, nullptr},
    {"count_allocations", count_allocations, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "bench_floor", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_bench_floor() {
  api_name = PyUnicode_InternFromString("__dlpack_c_exchange_api__");
  if (!api_name) return nullptr;
  return PyModule_Create(&module_def);
}
