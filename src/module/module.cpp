// The module definition, its method table and PyInit__pybridge.
#include "module/bridge.h"

namespace tavrine {
namespace {

constexpr int kVarargs = METH_VARARGS;

PyMethodDef methods[] = {
    {"layernorm_bias_cuda", layernorm_bias_cuda, kVarargs, nullptr},
    {"tau_tail_apply_cuda", tau_tail_apply_cuda, kVarargs, nullptr},
    {"moe_sum_bf16", moe_sum_bf16, kVarargs, nullptr},
    {"rotary_embedding", rotary_embedding, kVarargs, nullptr},
    {"reshape_and_cache_flash", reshape_and_cache_flash, kVarargs, nullptr},
    {"fused_mlp_gelu_bias_residual", fused_mlp_gelu_bias_residual, kVarargs, nullptr},
    {"fused_linear_bias_residual", fused_linear_bias_residual, kVarargs, nullptr},
    {"linear", linear, kVarargs, nullptr},
    {"cubin_module_load_from_bytes", cubin_module_load_from_bytes, kVarargs, nullptr},
    {"cute_cubin_launch", cute_cubin_launch, kVarargs, nullptr},
    {"cute_cubin_launch_uniform_1d", cute_cubin_launch_uniform_1d, kVarargs, nullptr},
    {"_set_kernel_dir", set_kernel_dir, kVarargs,
     "Override the directory used to locate Mode-1 kernel libs (lib<name>.so). "
     "Multi-CUDA aarch64 wheels call this from tavrine_kernels/__init__ to select "
     "the cu<major>/ subdir matching torch.version.cuda."},
    {nullptr, nullptr, 0, nullptr},
};

// Single-phase module without per-module state: every cache of the bridge is
// process-wide and filled on first use, so creating the module does nothing else.
PyModuleDef module_def = {
    /* .m_base = */ PyModuleDef_HEAD_INIT,
    /* .m_name = */ "_pybridge",
    /* .m_doc = */ nullptr,
    /* .m_size = */ -1,
    /* .m_methods = */ methods,
    /* .m_slots = */ nullptr,
    /* .m_traverse = */ nullptr,
    /* .m_clear = */ nullptr,
    /* .m_free = */ nullptr,
};

}  // namespace
}  // namespace tavrine

PyMODINIT_FUNC PyInit__pybridge() {
  return PyModule_Create2(&tavrine::module_def, PYTHON_API_VERSION);
}
