"""The kernel calls of tavrine_kernels.ops: checked arguments in, the bridge's
entry called, the outputs out.

Each function takes what its function in `_checks` returned. It allocates the
outputs the caller did not give, makes the checks that need real data (index
values on CPU, outputs that overlap inputs) and calls the bridge. The public
functions call these in eager mode, the custom ops' implementations always.
"""

import torch

from .. import _pybridge as bridge
from . import _checks


def _separate(fn, out_name, out, names, inputs, may_be=None):
    """Refuses an output that starts where an input starts (one tensor passed
    as both, say): the kernel would read it while it writes it. `may_be` is
    the input the kernel may work on in place. Outputs that overlap an input
    only in part are not looked for (the caller's duty): that test costs more
    than all the other checks of a call."""
    start = out.data_ptr()
    for t in inputs:
        if t.data_ptr() == start and t is not may_be and t.nbytes and out.nbytes:
            name = next(n for n, u in zip(names, inputs) if u is t)
            allowed = next((f" (it may be {n} itself)" for n, u in zip(names, inputs)
                            if u is may_be), "")
            raise _checks.fail_value(fn, f"{out_name} must not share memory with {name}{allowed}")


def layer_norm(x, weight, bias, eps, code, out):
    if out is None:
        out = torch.empty_like(x)
    else:
        _separate("layer_norm", "out", out, ("x", "weight", "bias"), (x, weight, bias), x)
    bridge.layernorm_bias_cuda(out, x, weight, bias, eps, code)
    return out


def tau_tail(qkv, tau, code, out, norms):
    batch, seq, _ = qkv.shape
    if out is None:
        out = torch.empty_like(qkv)
        norms = qkv.new_empty((batch, seq, tau.shape[0]))
    else:
        _separate("tau_tail", "out", out, ("qkv", "tau", "norms"), (qkv, tau, norms), qkv)
        _separate("tau_tail", "norms", norms, ("qkv", "tau"), (qkv, tau))
    bridge.tau_tail_apply_cuda(qkv, tau, out, norms, code)
    return out, norms


def moe_sum(x, out):
    if out is None:
        out = x.new_empty((x.shape[0], x.shape[2]))
    else:
        _separate("moe_sum", "out", out, ("x",), (x,))
    bridge.moe_sum_bf16(x, out)
    return out


def rotary_embedding(query, key, positions, cos_sin_cache, head_size):
    fn = "rotary_embedding_"
    _checks.index_below(fn, "positions", positions, cos_sin_cache.shape[0],
                        "the rows of cos_sin_cache")
    try:
        bridge.rotary_embedding(positions, query, key, head_size, cos_sin_cache)
    except RuntimeError as refusal:
        # The host kernel refuses a negative position before it rotates anything
        # (one reduction per call less here).
        if positions.is_cpu and positions.min().item() < 0:
            raise _checks.fail_value(fn, f"positions must not be negative, got "
                                         f"{positions.min().item()}") from refusal
        raise


def write_kv_cache(key_cache, value_cache, key, value, slot_mapping, k_scale, v_scale,
                   cache_type, code):
    fn = "write_kv_cache_"
    num_blocks, block_size = key_cache.shape[:2]
    _checks.index_below(fn, "slot_mapping", slot_mapping, num_blocks * block_size,
                        "the num_blocks * block_size slots of the cache; a negative slot skips "
                        "its token")
    if cache_type == 1:
        _checks.check_scale(fn, "k_scale", k_scale)
        _checks.check_scale(fn, "v_scale", v_scale)
    if key_cache.numel() == 0:
        return  # no slot to write: every slot is negative (on CUDA, a caller's duty)
    bridge.reshape_and_cache_flash(key, value, key_cache, value_cache, slot_mapping, k_scale,
                                   v_scale, cache_type, code)


def linear(x, weight, bias, code, out):
    if out is None:
        out = x.new_empty((x.shape[0], weight.shape[0]))
    else:
        if bias is None:
            _separate("linear", "out", out, ("x", "weight"), (x, weight))
        else:
            _separate("linear", "out", out, ("x", "weight", "bias"), (x, weight, bias))
    if bias is None:
        bridge.linear(out, x, weight, 0, None, code)
    else:
        bridge.linear(out, x, weight, 1, bias, code)
    return out


def linear_residual(x, weight, bias, residual, code, out):
    if out is None:
        out = torch.empty_like(residual)
    else:
        _separate("linear_residual", "out", out, ("x", "weight", "bias", "residual"),
                  (x, weight, bias, residual), residual)
    bridge.fused_linear_bias_residual(out, x, weight, bias, residual, code)
    return out


def mlp_residual(x, w1, b1, w2, b2, residual, gelu_form, out, workspace=None):
    names, inputs = ("x", "w1", "b1", "w2", "b2", "residual"), (x, w1, b1, w2, b2, residual)
    if out is None:
        out = torch.empty_like(residual)
    else:
        _separate("mlp_residual", "out", out, names, inputs, residual)
    if workspace is None:
        workspace = x.new_empty((x.shape[0], w1.shape[0]))
    else:
        _separate("mlp_residual", "workspace", workspace, names + ("out",), inputs + (out,))
    bridge.fused_mlp_gelu_bias_residual(out, residual, x, w1, b1, w2, b2, workspace, gelu_form)
    return out
