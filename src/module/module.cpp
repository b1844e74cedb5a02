// The module definition, its method table and PyInit__pybridge.
#include "module/bridge.h"

namespace tavrine {
namespace {

constexpr int kVarargs = METH_VARARGS;

#define TAVRINE_ENTRY_METHOD(method, ...) \
  {.ml_name = #method, .ml_meth = method, .ml_flags = kVarargs, .ml_doc = nullptr},

PyMethodDef methods[] = {
    // The eight kernel entries, in the order of the kernel table's rows.
    TAVRINE_KERNEL_TABLE(TAVRINE_ENTRY_METHOD)
    {.ml_name = "cubin_module_load_from_bytes",
     .ml_meth = cubin_module_load_from_bytes,
     .ml_flags = kVarargs,
     .ml_doc = nullptr},
    {.ml_name = "cute_cubin_launch",
     .ml_meth = cute_cubin_launch,
     .ml_flags = kVarargs,
     .ml_doc = nullptr},
    {.ml_name = "cute_cubin_launch_uniform_1d",
     .ml_meth = cute_cubin_launch_uniform_1d,
     .ml_flags = kVarargs,
     .ml_doc = nullptr},
    // The text is a fixed part of the module's interface, byte for byte (the
    // other functions have no doc string at all), kept although this
    // package's __init__ does not call _set_kernel_dir: it ships no per-CUDA
    // subdirectories.
    {.ml_name = "_set_kernel_dir",
     .ml_meth = set_kernel_dir,
     .ml_flags = kVarargs,
     .ml_doc = "Override the directory used to locate Mode-1 kernel libs (lib<name>.so). "
               "Multi-CUDA aarch64 wheels call this from tavrine_kernels/__init__ to select "
               "the cu<major>/ subdir matching torch.version.cuda."},
    {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
};
#undef TAVRINE_ENTRY_METHOD

// Single-phase module without per-module state: every cache of the bridge is
// process-wide and filled on first use, so creating the module does nothing else.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_pybridge",
    .m_doc = nullptr,
    .m_size = -1,
    .m_methods = methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace tavrine

// The one export, on every version. CPython 3.15 looks for a PyModExport__pybridge
// hook first and falls back to this: the module offers none, as that hook
// describes a multi-phase module, and this one is single-phase by design.
PyMODINIT_FUNC PyInit__pybridge() {
  return PyModule_Create2(&tavrine::module_def, PYTHON_API_VERSION);
}
