// The eight kernel entries of the bridge. Each is a descriptor plus its typed
// kernel call; the protocol they share is kernel_libs/entry_protocol.h.
#include "kernel_libs/entry_protocol.h"

namespace tavrine {
namespace {

// ---- descriptors, one per row of the kernel table ---------------------------------

TAVRINE_KERNEL_TABLE(TAVRINE_ENTRY_DESCRIPTOR)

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
