"""The kernel calls of tavrine_kernels.ops: checked arguments in, the bridge's
entry called, the outputs out.

Each kernel has two functions. The first takes what its function in `_checks`
returned, makes the checks that need real data (index values on CPU, outputs
that start where an input starts) and calls the second. The second, `call_*`,
allocates the outputs the caller did not give and calls the bridge: the public
functions call it directly for arguments whose signature has passed every
check before (see `ops._signatures`). The custom ops' implementations call
the first.
"""

import torch

from .. import _pybridge as bridge
from . import _checks, _model_kernels

_F32, _I64 = torch.float32, torch.int64
_FLOAT_CODES, _POSITION_CODES = _checks.FLOAT_CODES, _checks.POSITION_CODES


def _separate(fn, out_name, out, names, inputs, may_be=None):
    """Refuses an output that starts where an input starts (one tensor passed
    as both, say): the kernel would read it while it writes it. `may_be` is
    the input the kernel may work on in place. Outputs that overlap an input
    only in part are not looked for (the caller's duty): that test costs more
    than all the other checks of a call. The kernels call this only once they
    have found an input whose data pointer is out's."""
    start = out.data_ptr()
    for t in inputs:
        if t.data_ptr() == start and t is not may_be and t.nbytes and out.nbytes:
            name = next(n for n, u in zip(names, inputs) if u is t)
            allowed = next((f" (it may be {n} itself)" for n, u in zip(names, inputs)
                            if u is may_be), "")
            raise _checks.fail_value(fn, f"{out_name} must not share memory with {name}{allowed}")


# Outputs the caller did not give are made with Tensor.new_empty and the sizes
# as separate ints (in this torch, about 400 ns quicker than a size tuple).

def layer_norm(x, weight, bias, eps, code, out):
    if out is not None and out.data_ptr() in (x.data_ptr(), weight.data_ptr(), bias.data_ptr()):
        _separate("layer_norm", "out", out, ("x", "weight", "bias"), (x, weight, bias), x)
    return call_layer_norm(x, weight, bias, eps, code, out)


def call_layer_norm(x, weight, bias, eps, code, out):
    if out is None:
        out = torch.empty_like(x)
    bridge.layernorm_bias_cuda(out, x, weight, bias, eps, code)
    return out


def tau_tail(qkv, tau, code, out, norms):
    if out is not None:
        qkv_start, tau_start, norms_start = qkv.data_ptr(), tau.data_ptr(), norms.data_ptr()
        if out.data_ptr() in (qkv_start, tau_start, norms_start):
            _separate("tau_tail", "out", out, ("qkv", "tau", "norms"), (qkv, tau, norms), qkv)
        if norms_start in (qkv_start, tau_start):
            _separate("tau_tail", "norms", norms, ("qkv", "tau"), (qkv, tau))
    return call_tau_tail(qkv, tau, code, out, norms)


def call_tau_tail(qkv, tau, code, out, norms):
    if out is None:
        batch, seq, _ = qkv.shape
        out = torch.empty_like(qkv)
        norms = qkv.new_empty(batch, seq, tau.shape[0])
    bridge.tau_tail_apply_cuda(qkv, tau, out, norms, code)
    return out, norms


def moe_sum(x, out):
    if out is not None and out.data_ptr() == x.data_ptr():
        _separate("moe_sum", "out", out, ("x",), (x,))
    return call_moe_sum(x, out)


def call_moe_sum(x, out):
    if out is None:
        x_shape = x.shape
        out = x.new_empty(x_shape[0], x_shape[2])
    bridge.moe_sum_bf16(x, out)
    return out


def rotary_embedding(query, key, positions, cos_sin_cache, head_size):
    fn = "rotary_embedding_"
    _checks.index_below(fn, "positions", positions, cos_sin_cache.shape[0],
                        "the rows of cos_sin_cache")
    try:
        call_rotary_embedding(query, key, positions, cos_sin_cache, head_size)
    except RuntimeError as refusal:
        # The host kernel refuses a negative position before it rotates anything
        # (one reduction per call less here).
        if positions.is_cpu and positions.min().item() < 0:
            raise _checks.fail_value(fn, f"positions must not be negative, got "
                                         f"{positions.min().item()}") from refusal
        raise


def call_rotary_embedding(query, key, positions, cos_sin_cache, head_size):
    if query.dtype is _F32 and positions.dtype is _I64 and cos_sin_cache.dtype is _F32:
        bridge.rotary_embedding(positions, query, key, head_size, cos_sin_cache)
    else:  # the row for every element type
        _model_kernels.rotary_embedding_typed(
            positions, query, key, head_size, cos_sin_cache, _POSITION_CODES[positions.dtype],
            _FLOAT_CODES[query.dtype], _FLOAT_CODES[cos_sin_cache.dtype])


def write_kv_cache(key_cache, value_cache, key, value, slot_mapping, k_scale, v_scale,
                   cache_type, code, slot_count):
    fn = "write_kv_cache_"
    _checks.index_below(fn, "slot_mapping", slot_mapping, slot_count,
                        "the num_blocks * block_size slots of the cache; a negative slot skips "
                        "its token")
    if cache_type == 1:
        _checks.check_scale(fn, "k_scale", k_scale)
        _checks.check_scale(fn, "v_scale", v_scale)
    call_write_kv_cache(key_cache, value_cache, key, value, slot_mapping, k_scale, v_scale,
                        cache_type, code, slot_count)


def call_write_kv_cache(key_cache, value_cache, key, value, slot_mapping, k_scale, v_scale,
                        cache_type, code, slot_count):
    # An empty cache has no slot to write: every slot is negative (on CUDA, a caller's duty).
    if key_cache.numel():
        bridge.reshape_and_cache_flash(key, value, key_cache, value_cache, slot_mapping,
                                       k_scale, v_scale, cache_type, code)


def linear(x, weight, bias, code, out):
    if out is not None:
        if bias is None:
            if out.data_ptr() in (x.data_ptr(), weight.data_ptr()):
                _separate("linear", "out", out, ("x", "weight"), (x, weight))
        elif out.data_ptr() in (x.data_ptr(), weight.data_ptr(), bias.data_ptr()):
            _separate("linear", "out", out, ("x", "weight", "bias"), (x, weight, bias))
    return call_linear(x, weight, bias, code, out)


def call_linear(x, weight, bias, code, out):
    if out is None:
        out = x.new_empty(x.shape[0], weight.shape[0])
    if bias is None:
        bridge.linear(out, x, weight, 0, None, code)
    else:
        bridge.linear(out, x, weight, 1, bias, code)
    return out


def linear_residual(x, weight, bias, residual, code, out):
    if out is not None and out.data_ptr() in (x.data_ptr(), weight.data_ptr(), bias.data_ptr(),
                                              residual.data_ptr()):
        _separate("linear_residual", "out", out, ("x", "weight", "bias", "residual"),
                  (x, weight, bias, residual), residual)
    return call_linear_residual(x, weight, bias, residual, code, out)


def call_linear_residual(x, weight, bias, residual, code, out):
    if out is None:
        out = torch.empty_like(residual)
    bridge.fused_linear_bias_residual(out, x, weight, bias, residual, code)
    return out


def mlp_residual(x, w1, b1, w2, b2, residual, gelu_form, out, workspace=None):
    names = ("x", "w1", "b1", "w2", "b2", "residual")
    if out is not None or workspace is not None:
        starts = (x.data_ptr(), w1.data_ptr(), b1.data_ptr(), w2.data_ptr(), b2.data_ptr(),
                  residual.data_ptr())
        if out is not None and out.data_ptr() in starts:
            _separate("mlp_residual", "out", out, names, (x, w1, b1, w2, b2, residual), residual)
        if workspace is not None:
            inputs = (x, w1, b1, w2, b2, residual)
            if out is not None:
                starts, names = starts + (out.data_ptr(),), names + ("out",)
                inputs += (out,)
            if workspace.data_ptr() in starts:
                _separate("mlp_residual", "workspace", workspace, names, inputs)
    return call_mlp_residual(x, w1, b1, w2, b2, residual, gelu_form, out, workspace)


def call_mlp_residual(x, w1, b1, w2, b2, residual, gelu_form, out, workspace=None):
    if out is None:
        out = torch.empty_like(residual)
    if workspace is None:
        workspace = x.new_empty(x.shape[0], w1.shape[0])
    bridge.fused_mlp_gelu_bias_residual(out, residual, x, w1, b1, w2, b2, workspace, gelu_form)
    return out
