"""The kernel calls of tavrine_kernels.ops: checked arguments in, the bridge's
entry called, the outputs out.

Each kernel has two functions. The first takes what its function in `_checks`
returned, makes the checks that need real data (index values on CPU, outputs
that share memory with an input) and calls the second. The second, `call_*`,
allocates the outputs the caller did not give and calls the bridge: the public
functions call it directly for arguments whose signature has passed every
check before (see `ops._signatures`). The custom ops' implementations call
the first.
"""

import functools

import torch

from .. import _failures, _pybridge as bridge
from . import _checks, _model_kernels, _signatures

_overlapping = _signatures.overlapping
_overlap = _signatures.overlap
_constants = {}
_F32, _I64 = torch.float32, torch.int64
_FLOAT_CODES, _POSITION_CODES = _checks.FLOAT_CODES, _checks.POSITION_CODES


def _separate(fn, out_name, out, names, inputs, may_be=None):
    """Refuses an output that shares memory with an input (None stands for an
    input not given): the kernel would read what it has written. `may_be` is
    the input the kernel may work on in place: out may be all of it, with its
    layout, but not a part."""
    i = _overlapping(out, may_be, *inputs)
    if i >= 0:
        name = names[i]
        if inputs[i] is may_be:
            raise _checks.fail_value(fn, f"{out_name} must be {name} itself or share no memory "
                                         f"with it, got one that overlaps it in part")
        allowed = next((f" (it may be {n} itself)" for n, u in zip(names, inputs)
                        if u is may_be and may_be is not None), "")
        raise _checks.fail_value(fn, f"{out_name} must not share memory with {name}{allowed}")


def constant(value, n, like):
    """A (n,) tensor of like's dtype and device filled with value, made once
    and kept: what the kernels read where an optional weight or bias is None.
    Only kernels read it; nothing writes it."""
    key = (value, n, like.dtype, like.device)
    t = _constants.get(key)
    if t is None:
        t = _constants[key] = torch.full((n,), value, dtype=like.dtype, device=like.device)
    return t


# Outputs the caller did not give are made with Tensor.new_empty and the sizes
# as separate ints (in this torch, about 400 ns quicker than a size tuple).

def layer_norm(x, weight, bias, eps, code, out):
    if out is not None:
        _separate("layer_norm", "out", out, ("x", "weight", "bias"), (x, weight, bias), x)
    return call_layer_norm(x, weight, bias, eps, code, out)


def call_layer_norm(x, weight, bias, eps, code, out):
    if out is None:
        out = torch.empty_like(x)
    if weight is None:
        weight = constant(1.0, x.shape[1], x)
    if bias is None:
        bias = constant(0.0, x.shape[1], x)
    bridge.layernorm_bias_cuda(out, x, weight, bias, eps, code)
    return out


def tau_tail(qkv, tau, code, out, norms):
    if out is not None:
        _separate("tau_tail", "out", out, ("qkv", "tau", "norms"), (qkv, tau, norms), qkv)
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
    if out is not None:
        _separate("moe_sum", "out", out, ("x",), (x,))
    return call_moe_sum(x, out)


def call_moe_sum(x, out):
    if out is None:
        x_shape = x.shape
        out = x.new_empty(x_shape[0], x_shape[2])
    bridge.moe_sum_bf16(x, out)
    return out


def rotary_embedding(query, key, positions, cos_sin_cache, head_size):
    """Returns what apart() found."""
    fn = "rotary_embedding_"
    how = apart(query, key)
    _separate(fn, "query", query, ("positions", "cos_sin_cache"), (positions, cos_sin_cache))
    _separate(fn, "key", key, ("positions", "cos_sin_cache"), (positions, cos_sin_cache))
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
    return how


INTERLEAVED = 3


def apart(query, key):
    """Refuses a query and key of rotary_embedding_ that share memory: each
    would be rotated with the other's rotated values. Returns 0, or
    INTERLEAVED when they share none but lie within each other's span (the
    slices of a packed q|k|v): a later call of that layout is tested again."""
    how = _overlap(query, key)
    if how == 1 or how == 2:
        raise _checks.fail_value("rotary_embedding_", "key must not share memory with query (each "
                                                      "is rotated in place)")
    return how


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
        _separate("linear", "out", out, ("x", "weight", "bias"), (x, weight, bias))
    return call_linear(x, weight, bias, code, out)


# A weight that is not contiguous here is the transposed view of an (in, out)
# tensor (_checks.weight_operand): the model layers' rows read it in place.

def call_linear(x, weight, bias, code, out):
    if out is None:
        out = x.new_empty(x.shape[0], weight.shape[0])
    if weight.is_contiguous():
        if bias is None:
            bridge.linear(out, x, weight, 0, None, code)
        else:
            bridge.linear(out, x, weight, 1, bias, code)
    elif bias is None:
        _model_kernels.linear_typed(out, x, weight, 0, None, code, 1)
    else:
        _model_kernels.linear_typed(out, x, weight, 1, bias, code, 1)
    return out


def linear_residual(x, weight, bias, residual, code, out):
    if out is not None:
        _separate("linear_residual", "out", out, ("x", "weight", "bias", "residual"),
                  (x, weight, bias, residual), residual)
    return call_linear_residual(x, weight, bias, residual, code, out)


def call_linear_residual(x, weight, bias, residual, code, out):
    if out is None:
        out = torch.empty_like(residual)
    if bias is None:
        bias = constant(0.0, weight.shape[0], x)
    if weight.is_contiguous():
        bridge.fused_linear_bias_residual(out, x, weight, bias, residual, code)
    else:
        _model_kernels.linear_residual_typed(out, x, weight, bias, residual, code, 1)
    return out


def mlp_residual(x, w1, b1, w2, b2, residual, gelu_form, out, workspace=None):
    fn, names, inputs = "mlp_residual", ("x", "w1", "b1", "w2", "b2", "residual"), (x, w1, b1, w2,
                                                                                   b2, residual)
    if out is not None:
        _separate(fn, "out", out, names, inputs, residual)
    if workspace is not None:
        _separate(fn, "workspace", workspace, names + ("out",), inputs + (out,))
    return call_mlp_residual(x, w1, b1, w2, b2, residual, gelu_form, out, workspace)


def call_mlp_residual(x, w1, b1, w2, b2, residual, gelu_form, out, workspace=None):
    if out is None:
        out = torch.empty_like(residual)
    if workspace is None:
        workspace = x.new_empty(x.shape[0], w1.shape[0])
    if b1 is None:
        b1 = constant(0.0, w1.shape[0], x)
    if b2 is None:
        b2 = constant(0.0, w2.shape[0], x)
    w1_layout, w2_layout = _checks.weight_layout(w1), _checks.weight_layout(w2)
    if x.dtype is _F32 and not (w1_layout or w2_layout):
        bridge.fused_mlp_gelu_bias_residual(out, residual, x, w1, b1, w2, b2, workspace, gelu_form)
    else:  # the row for every element type and weight layout
        _model_kernels.mlp_typed(out, residual, x, w1, b1, w2, b2, workspace, gelu_form,
                                 _FLOAT_CODES[x.dtype], w1_layout, w2_layout)
    return out


# A kernel failure with a CUDA error or a cuBLAS status behind it (codes from
# 1000 up) is raised with that error's name added; every other exception
# passes unchanged.
def _naming_failures(call):
    @functools.wraps(call)
    def run(*args):
        try:
            return call(*args)
        except RuntimeError as failure:
            described = _failures.named(failure)
            if described is None:
                raise
            raise described from failure
    return run


for _name in [name for name in globals() if name.startswith("call_")]:
    globals()[_name] = _naming_failures(globals()[_name])
del _name
