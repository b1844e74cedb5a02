// The TVM-FFI peer: the same calls written as TVM-FFI functions taking
// tvm::ffi::TensorView arguments, exported with TVM_FFI_DLL_EXPORT_TYPED_FUNC
// and loaded with tvm_ffi.load_module. Each reads what its kernel needs from
// the views (sizes and strides with the views' checked accessors), asks
// TVM-FFI for the stream of the stream tensor's device and calls the same
// no-op kernel library, or cuLaunchKernelEx of the same no-op driver.
#include <dlfcn.h>
#include <tvm/ffi/container/tensor.h>
#include <tvm/ffi/error.h>
#include <tvm/ffi/extra/c_env_api.h>
#include <tvm/ffi/function.h>

#include <cstdint>
#include <cstring>

#include "cubin/cuda_abi.h"
#include "cubin/launch_config.h"
#include "kernel_table.h"

using tvm::ffi::TensorView;
using P = void *;
using Q = int64_t;
using I = int32_t;

// The no-op exports, declared with their function types of the kernel table.
#define DECLARE_EXPORT(method, format, base, symbol, ...) symbol##_fn symbol;
extern "C" {
TAVRINE_KERNEL_TABLE(DECLARE_EXPORT)
}

namespace {

// The failure labels of the kernel table: "Kernel '<label>' failed: <code>".
#define LABEL(method, format, base, symbol, label, ...) constexpr char method##_label[] = label;
TAVRINE_KERNEL_TABLE(LABEL)

// What the bridge takes from torch.cuda once; the harness passes the same values.
I device_index = 0;
I multiprocessor_count = 132;

P at(const TensorView &t) {
  return reinterpret_cast<P>(reinterpret_cast<uintptr_t>(t.data_ptr()) + t.byte_offset());
}
I low32(Q value) { return static_cast<I>(static_cast<uint32_t>(value)); }
P stream_of(const TensorView &t) {
  return TVMFFIEnvGetStream(t.device().device_type, t.device().device_id);
}
void check(I code, const char *label) {
  if (code) TVM_FFI_THROW(RuntimeError) << "Kernel '" << label << "' failed: " << code;
}

void set_device_info(int64_t index, int64_t count) {
  device_index = static_cast<I>(index);
  multiprocessor_count = static_cast<I>(count);
}

void layernorm_bias_cuda(TensorView x, TensorView y, TensorView w, TensorView b, double eps,
                         int64_t flag) {
  check(tavrine_layernorm_bias_cuda(at(x), at(y), at(w), at(b), y.size(0), y.size(1), eps,
                                    static_cast<I>(flag), stream_of(y)),
        layernorm_bias_cuda_label);
}

void tau_tail_apply_cuda(TensorView a, TensorView b, TensorView c, TensorView d, int64_t flag) {
  const Q dim = a.size(-1);
  const Q h = b.size(-1) / 2;
  if (h == 0) TVM_FFI_THROW(ValueError) << "argument 2's last extent must be at least 2";
  check(tavrine_tau_tail_apply_cuda(at(a), at(b), at(c), at(d), a.size(0) * a.size(1), dim, h,
                                    dim / 3 / h, static_cast<I>(flag), stream_of(a)),
        tau_tail_apply_cuda_label);
}

void moe_sum_bf16(TensorView out, TensorView in) {
  check(tavrine_moe_sum_bf16(at(in), at(out), out.size(0), out.size(1), out.size(2),
                             stream_of(out)),
        moe_sum_bf16_label);
}

void rotary_embedding(TensorView positions, TensorView query, TensorView key, int64_t head_size,
                      TensorView cache) {
  check(tavrine_rotary_embedding(at(positions), at(query), at(key), at(cache),
                                 low32(query.size(2)), low32(key.size(2)),
                                 static_cast<I>(head_size), low32(cache.size(1)), query.stride(0),
                                 query.stride(1), key.stride(0), key.stride(1),
                                 positions.size(0) * positions.size(1), positions.size(1),
                                 multiprocessor_count, stream_of(query)),
        rotary_embedding_label);
}

void reshape_and_cache_flash(TensorView key, TensorView value, TensorView key_cache,
                             TensorView value_cache, TensorView slots, TensorView k_scale,
                             TensorView v_scale, int64_t a, int64_t b) {
  check(tavrine_reshape_and_cache_flash(
            at(key), at(value), at(key_cache), at(value_cache), at(slots), low32(slots.size(0)),
            low32(key.size(1)), low32(key.size(2)), low32(key_cache.size(1)), key.stride(0),
            value.stride(0), key_cache.stride(0), key_cache.stride(1), key_cache.stride(2),
            at(k_scale), at(v_scale), static_cast<I>(a), static_cast<I>(b), multiprocessor_count,
            stream_of(key)),
        reshape_and_cache_flash_label);
}

void fused_mlp_gelu_bias_residual(TensorView t1, TensorView t2, TensorView t3, TensorView t4,
                                  TensorView t5, TensorView t6, TensorView t7, TensorView t8,
                                  int64_t flag) {
  check(tavrine_fused_mlp_gelu_bias_residual_cuda(
            at(t1), at(t2), at(t3), at(t4), at(t5), at(t6), at(t7), at(t8), low32(t3.size(0)),
            low32(t3.size(1)), low32(t4.size(0)), low32(t6.size(0)), static_cast<I>(flag),
            device_index, stream_of(t3)),
        fused_mlp_gelu_bias_residual_label);
}

void fused_linear_bias_residual(TensorView out, TensorView x, TensorView weight, TensorView bias,
                                TensorView residual, int64_t flag) {
  check(tavrine_fused_linear_bias_residual_cuda(at(out), at(x), at(weight), at(bias), at(residual),
                                                low32(x.size(0)), low32(x.size(1)),
                                                low32(weight.size(0)), static_cast<I>(flag),
                                                device_index, stream_of(x)),
        fused_linear_bias_residual_label);
}

void linear(TensorView out, TensorView x, TensorView weight, int64_t has_bias,
            tvm::ffi::Optional<TensorView> bias, int64_t flag) {
  P bias_address = has_bias && bias.has_value() ? at(bias.value()) : nullptr;
  check(tavrine_linear(at(out), at(x), at(weight), bias_address, low32(x.size(0)),
                       low32(x.size(1)), low32(weight.size(0)), static_cast<I>(flag),
                       device_index, stream_of(x)),
        linear_label);
}

// ---- launches ------------------------------------------------------------------------

using tavrine::TensorRecord;

tavrine::cuLaunchKernelEx_fn *launch_kernel_ex() {
  static tavrine::cuLaunchKernelEx_fn *fn = [] {
    void *library = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    void *found = library ? dlsym(library, "cuLaunchKernelEx") : nullptr;
    return reinterpret_cast<tavrine::cuLaunchKernelEx_fn *>(found);
  }();
  if (!fn) TVM_FFI_THROW(RuntimeError) << "libcuda.so.1 has no cuLaunchKernelEx";
  return fn;
}

void launch(int64_t handle, int64_t args_address, void *stream, void **params) {
  tavrine::LaunchConfig launch_config;
  tavrine::fill_launch_config(static_cast<unsigned long long>(args_address), stream,
                              launch_config);
  int r = launch_kernel_ex()(&launch_config.config, reinterpret_cast<tavrine::CUfunction>(handle),
                             params, nullptr);
  if (r) TVM_FFI_THROW(RuntimeError) << "cuLaunchKernelEx failed: " << r;
}

void cute_cubin_launch(int64_t handle, int64_t args_address, TensorView tensor,
                       int64_t params_address) {
  launch(handle, args_address, stream_of(tensor),
         reinterpret_cast<void **>(static_cast<uintptr_t>(params_address)));
}

TensorRecord record_of(const TensorView &t) {
  return TensorRecord{.address = reinterpret_cast<uintptr_t>(at(t)),
                      .extent = low32(t.size(0)),
                      .reserved = 0,
                      .stride = t.stride(0)};
}

// Three tensors as three arguments: TVM-FFI's cheapest form for a fixed count.
void cute_cubin_launch_uniform_1d(int64_t handle, int64_t args_address, TensorView t0,
                                  TensorView t1, TensorView t2) {
  TensorRecord records[3] = {record_of(t0), record_of(t1), record_of(t2)};
  void *params[3] = {&records[0], &records[1], &records[2]};
  launch(handle, args_address, stream_of(t0), params);
}

}  // namespace

TVM_FFI_DLL_EXPORT_TYPED_FUNC(set_device_info, set_device_info);
TVM_FFI_DLL_EXPORT_TYPED_FUNC(layernorm_bias_cuda, layernorm_bias_cuda);
TVM_FFI_DLL_EXPORT_TYPED_FUNC(tau_tail_apply_cuda, tau_tail_apply_cuda);
TVM_FFI_DLL_EXPORT_TYPED_FUNC(moe_sum_bf16, moe_sum_bf16);
TVM_FFI_DLL_EXPORT_TYPED_FUNC(rotary_embedding, rotary_embedding);
TVM_FFI_DLL_EXPORT_TYPED_FUNC(reshape_and_cache_flash, reshape_and_cache_flash);
TVM_FFI_DLL_EXPORT_TYPED_FUNC(fused_mlp_gelu_bias_residual, fused_mlp_gelu_bias_residual);
TVM_FFI_DLL_EXPORT_TYPED_FUNC(fused_linear_bias_residual, fused_linear_bias_residual);
TVM_FFI_DLL_EXPORT_TYPED_FUNC(linear, linear);
TVM_FFI_DLL_EXPORT_TYPED_FUNC(cute_cubin_launch, cute_cubin_launch);
TVM_FFI_DLL_EXPORT_TYPED_FUNC(cute_cubin_launch_uniform_1d, cute_cubin_launch_uniform_1d);
