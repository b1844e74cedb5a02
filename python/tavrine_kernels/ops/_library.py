"""The kernels as torch custom operators, in the namespace "tavrine".

Each kernel has a functional operator (fresh outputs, nothing mutated) and,
where it writes into tensors the caller gives, a mutating one (an ``_out``
form, or the in-place kernels themselves) whose ``mutates_args`` names exactly
those tensors. Every implementation runs the same checks as the eager path;
every fake implementation runs the metadata checks and gives the shapes and
dtypes of the outputs, so a graph traced by torch.compile refuses what the
eager call refuses.

The functions at the end are what the public functions of ``ops`` call while
torch.compile traces them: the operator call, with the arguments as the
schema wants them.
"""

import functools
from typing import Optional

import torch
from torch import Tensor

from . import _checks, _inductor, _rows, _run

NAMESPACE = "tavrine"


def _op(name, mutates_args=()):
    return torch.library.custom_op(f"{NAMESPACE}::{name}", mutates_args=mutates_args)


# The fake implementation of each operator, by name, for the operators without
# autograd (below) to register too.
_FAKES = {}


def _fake(op):
    """Registers the decorated function as op's fake implementation, run with
    the checks on their fake path: the tensors there are FakeTensors, which a
    kernel call would refuse."""
    def register(impl):
        @functools.wraps(impl)
        def fake(*args):
            on_fake_path = _checks.FAKE_PATH.set(True)
            try:
                return impl(*args)
            finally:
                _checks.FAKE_PATH.reset(on_fake_path)
        op.register_fake(fake)
        _FAKES[op._name] = fake
        return fake
    return register


# ---- layer norm ---------------------------------------------------------------------------------

@_op("layer_norm")
def layer_norm_op(x: Tensor, weight: Optional[Tensor], bias: Optional[Tensor],
                  eps: float) -> Tensor:
    x, weight, bias, code = _checks.layer_norm(x, weight, bias, eps, None)
    return _run.layer_norm(x, weight, bias, eps, code, None)


@_fake(layer_norm_op)
def _(x, weight, bias, eps):
    x = _checks.layer_norm(x, weight, bias, eps, None)[0]
    return torch.empty_like(x)


@_op("layer_norm_out", mutates_args=("out",))
def layer_norm_out_op(x: Tensor, weight: Optional[Tensor], bias: Optional[Tensor], eps: float,
                      out: Tensor) -> None:
    x, weight, bias, code = _checks.layer_norm(x, weight, bias, eps, out)
    _run.layer_norm(x, weight, bias, eps, code, out)


@_fake(layer_norm_out_op)
def _(x, weight, bias, eps, out):
    _checks.layer_norm(x, weight, bias, eps, out)


# ---- tau tail -------------------------------------------------------------------------------------

@_op("tau_tail")
def tau_tail_op(qkv: Tensor, tau: Tensor) -> tuple[Tensor, Tensor]:
    qkv, tau, code = _checks.tau_tail(qkv, tau, None, None)
    return _run.tau_tail(qkv, tau, code, None, None)


@_fake(tau_tail_op)
def _(qkv, tau):
    qkv, tau, _ = _checks.tau_tail(qkv, tau, None, None)
    return torch.empty_like(qkv), qkv.new_empty((qkv.shape[0], qkv.shape[1], tau.shape[0]))


@_op("tau_tail_out", mutates_args=("out", "norms"))
def tau_tail_out_op(qkv: Tensor, tau: Tensor, out: Tensor, norms: Tensor) -> None:
    qkv, tau, code = _checks.tau_tail(qkv, tau, out, norms)
    _run.tau_tail(qkv, tau, code, out, norms)


@_fake(tau_tail_out_op)
def _(qkv, tau, out, norms):
    _checks.tau_tail(qkv, tau, out, norms)


# ---- MoE sum -------------------------------------------------------------------------------------

@_op("moe_sum")
def moe_sum_op(x: Tensor) -> Tensor:
    return _run.moe_sum(_checks.moe_sum(x, None), None)


@_fake(moe_sum_op)
def _(x):
    x = _checks.moe_sum(x, None)
    return x.new_empty((x.shape[0], x.shape[2]))


@_op("moe_sum_out", mutates_args=("out",))
def moe_sum_out_op(x: Tensor, out: Tensor) -> None:
    _run.moe_sum(_checks.moe_sum(x, out), out)


@_fake(moe_sum_out_op)
def _(x, out):
    _checks.moe_sum(x, out)


# ---- rotary embedding (in place) -------------------------------------------------------------------

@_op("rotary_embedding", mutates_args=("query", "key"))
def rotary_embedding_op(query: Tensor, key: Tensor, positions: Tensor, cos_sin_cache: Tensor,
                        head_size: int) -> None:
    positions, cache = _checks.rotary_embedding(query, key, positions, cos_sin_cache, head_size)
    _run.rotary_embedding(query, key, positions, cache, head_size)


@_fake(rotary_embedding_op)
def _(query, key, positions, cos_sin_cache, head_size):
    _checks.rotary_embedding(query, key, positions, cos_sin_cache, head_size)


# ---- KV cache write (in place) ----------------------------------------------------------------------

@_op("write_kv_cache", mutates_args=("key_cache", "value_cache"))
def write_kv_cache_op(key_cache: Tensor, value_cache: Tensor, key: Tensor, value: Tensor,
                      slot_mapping: Tensor, k_scale: Optional[Tensor],
                      v_scale: Optional[Tensor]) -> None:
    checked = _checks.write_kv_cache(key_cache, value_cache, key, value, slot_mapping, k_scale,
                                     v_scale)
    _run.write_kv_cache(key_cache, value_cache, *checked)


@_fake(write_kv_cache_op)
def _(key_cache, value_cache, key, value, slot_mapping, k_scale, v_scale):
    _checks.write_kv_cache(key_cache, value_cache, key, value, slot_mapping, k_scale, v_scale)


# ---- linear layers --------------------------------------------------------------------------------

@_op("linear")
def linear_op(x: Tensor, weight: Tensor, bias: Optional[Tensor]) -> Tensor:
    x, weight, bias, code = _checks.linear(x, weight, bias, None)
    return _run.linear(x, weight, bias, code, None)


@_fake(linear_op)
def _(x, weight, bias):
    x, weight, _, _ = _checks.linear(x, weight, bias, None)
    return x.new_empty((x.shape[0], weight.shape[0]))


@_op("linear_out", mutates_args=("out",))
def linear_out_op(x: Tensor, weight: Tensor, bias: Optional[Tensor], out: Tensor) -> None:
    x, weight, bias, code = _checks.linear(x, weight, bias, out)
    _run.linear(x, weight, bias, code, out)


@_fake(linear_out_op)
def _(x, weight, bias, out):
    _checks.linear(x, weight, bias, out)


@_op("linear_residual")
def linear_residual_op(x: Tensor, weight: Tensor, bias: Optional[Tensor],
                       residual: Tensor) -> Tensor:
    *checked, code = _checks.linear_residual(x, weight, bias, residual, None)
    return _run.linear_residual(*checked, code, None)


@_fake(linear_residual_op)
def _(x, weight, bias, residual):
    residual = _checks.linear_residual(x, weight, bias, residual, None)[3]
    return torch.empty_like(residual)


@_op("linear_residual_out", mutates_args=("out",))
def linear_residual_out_op(x: Tensor, weight: Tensor, bias: Optional[Tensor], residual: Tensor,
                           out: Tensor) -> None:
    *checked, code = _checks.linear_residual(x, weight, bias, residual, out)
    _run.linear_residual(*checked, code, out)


@_fake(linear_residual_out_op)
def _(x, weight, bias, residual, out):
    _checks.linear_residual(x, weight, bias, residual, out)


@_op("mlp_residual")
def mlp_residual_op(x: Tensor, w1: Tensor, b1: Optional[Tensor], w2: Tensor,
                    b2: Optional[Tensor], residual: Tensor, approximate: str) -> Tensor:
    checked = _checks.mlp_residual(x, w1, b1, w2, b2, residual, approximate, None)
    return _run.mlp_residual(*checked, None)


@_fake(mlp_residual_op)
def _(x, w1, b1, w2, b2, residual, approximate):
    residual = _checks.mlp_residual(x, w1, b1, w2, b2, residual, approximate, None)[5]
    return torch.empty_like(residual)


@_op("mlp_residual_out", mutates_args=("out",))
def mlp_residual_out_op(x: Tensor, w1: Tensor, b1: Optional[Tensor], w2: Tensor,
                        b2: Optional[Tensor], residual: Tensor, approximate: str,
                        out: Tensor) -> None:
    checked = _checks.mlp_residual(x, w1, b1, w2, b2, residual, approximate, out)
    _run.mlp_residual(*checked, out)


@_fake(mlp_residual_out_op)
def _(x, w1, b1, w2, b2, residual, approximate, out):
    _checks.mlp_residual(x, w1, b1, w2, b2, residual, approximate, out)


# ---- the same operators without autograd, for graphs compiled without it ---------------------------
#
# A custom_op's Python dispatch (its autograd and mutation handling) costs
# about 10 µs a call, several times the kernel of a small block, and its
# implementation runs every check again on tensors whose layouts the graph
# fixed when it was traced. Where a graph is traced with grad mode off
# (torch.no_grad(), torch.inference_mode()), which torch.compile guards, it
# calls these instead: the same schemas and fake implementations, in the
# namespace INFERENCE_NAMESPACE, defined with torch.library.Library and
# implemented for CPU and CUDA by the public functions of ops themselves, in
# eager mode: a call with a known signature costs its lookup, not its checks.
# Where inductor compiles the graph, the functional ones with one output are
# not even dispatched: its code calls the public function with out= (see
# `_inductor`). They have no autograd kernel; a graph that autograd records
# uses the operators above.

INFERENCE_NAMESPACE = "tavrine_inference"
_inference = torch.library.Library(INFERENCE_NAMESPACE, "DEF")


def _inference_op(name, run):
    schema = str(getattr(torch.ops.tavrine, name).default._schema)
    _inference.define(schema.split("::", 1)[1])
    for key in ("CPU", "CUDA"):
        _inference.impl(name, run, key)
    fake = _lowered_once_traced(_FAKES[name])
    torch.library.register_fake(f"{INFERENCE_NAMESPACE}::{name}", fake, lib=_inference)


def _lowered_once_traced(fake):
    """fake, which has inductor's lowerings of the operators registered
    first (see `_inductor`): it runs when a graph is traced, before any
    lowering."""
    @functools.wraps(fake)
    def traced(*args):
        _inductor.register(_inference_ops)
        return fake(*args)
    return traced


def _define_inference_ops():
    from .. import ops

    def layer_norm_out(x, weight, bias, eps, out):
        ops.layer_norm(x, weight, bias, eps, out=out)

    def tau_tail_out(qkv, tau, out, norms):
        ops.tau_tail(qkv, tau, out=(out, norms))

    def moe_sum_out(x, out):
        ops.moe_sum(x, out=out)

    def rotary_embedding(query, key, positions, cos_sin_cache, head_size):
        ops.rotary_embedding_(query, key, positions, cos_sin_cache, head_size)

    def write_kv_cache(key_cache, value_cache, key, value, slot_mapping, k_scale, v_scale):
        ops.write_kv_cache_(key_cache, value_cache, key, value, slot_mapping, k_scale=k_scale,
                            v_scale=v_scale)

    def linear_out(x, weight, bias, out):
        ops.linear(x, weight, bias, out=out)

    def linear_residual_out(x, weight, bias, residual, out):
        ops.linear_residual(x, weight, bias, residual, out=out)

    def mlp_residual(x, w1, b1, w2, b2, residual, approximate):
        return ops.mlp_residual(x, w1, b1, w2, b2, residual, approximate=approximate)

    def mlp_residual_out(x, w1, b1, w2, b2, residual, approximate, out):
        ops.mlp_residual(x, w1, b1, w2, b2, residual, approximate=approximate, out=out)

    runs = {
        "layer_norm": ops.layer_norm, "layer_norm_out": layer_norm_out,
        "tau_tail": ops.tau_tail, "tau_tail_out": tau_tail_out,
        "moe_sum": ops.moe_sum, "moe_sum_out": moe_sum_out,
        "rotary_embedding": rotary_embedding, "write_kv_cache": write_kv_cache,
        "linear": ops.linear, "linear_out": linear_out,
        "linear_residual": ops.linear_residual, "linear_residual_out": linear_residual_out,
        "mlp_residual": mlp_residual, "mlp_residual_out": mlp_residual_out,
    }
    for name, run in runs.items():
        _inference_op(name, run)


# ---- what the public functions call under torch.compile --------------------------------------------
#
# torch.compile traces these, and guards the compiled graph on every global,
# builtin and function that a trace reads: each such read costs every later
# call of the graph a guard test. So the common cases (no out=, x of leading
# dimensions or 2-D) read few of them: the operator's namespace, picked by grad
# mode (torch.ops.tavrine while it is on, which torch.compile traces with and
# guards on, else the operators without autograd), the operator, isinstance
# and Tensor; the rows' product is a loop rather than math.prod. Everything
# else goes through _rows.over_rows, which says what is wrong.

_grad_enabled = torch.is_grad_enabled
_autograd_ops = torch.ops.tavrine
_inference_ops = getattr(torch.ops, INFERENCE_NAMESPACE)
_Tensor = torch.Tensor


class _Ops:
    """The operators' namespace by grad mode, as an object (the model layers'
    functions of _llama use it)."""

    def __getattr__(self, name):
        return getattr(_autograd_ops if _grad_enabled() else _inference_ops, name)


_ops = _Ops()
_OUT_ROWS = "(*x's leading extents, out features of weight)"
_OUT_ROWS_W2 = "(*x's leading extents, out features of w2)"


def layer_norm(x, weight, bias, eps, out):
    if out is None and isinstance(x, _Tensor) and x.dim() != 0:
        ops = _autograd_ops if _grad_enabled() else _inference_ops
        if x.dim() == 2:
            return ops.layer_norm(x, weight, bias, eps)
        lead = x.shape[:-1]
        rows = 1
        for n in lead:
            rows *= n
        result = ops.layer_norm(x.reshape(rows, x.shape[-1]), weight, bias, eps)
        return result.view(*lead, result.shape[-1])
    if (lead := _rows.leading(x)) is not None:
        return _rows.over_rows("layer_norm", lead, layer_norm, x, (weight, bias, eps),
                               x.shape[-1], out, what="the shape of x", compiling=True)
    ops = _autograd_ops if _grad_enabled() else _inference_ops
    if out is None:
        return ops.layer_norm(x, weight, bias, eps)
    ops.layer_norm_out(x, weight, bias, eps, out)
    return out


def tau_tail(qkv, tau, out):
    ops = _autograd_ops if _grad_enabled() else _inference_ops
    if out is None:
        return ops.tau_tail(qkv, tau)
    ops.tau_tail_out(qkv, tau, *out)
    return out


def moe_sum(x, out):
    ops = _autograd_ops if _grad_enabled() else _inference_ops
    if out is None:
        return ops.moe_sum(x)
    ops.moe_sum_out(x, out)
    return out


def rotary_embedding_(query, key, positions, cos_sin_cache, head_size):
    ops = _autograd_ops if _grad_enabled() else _inference_ops
    ops.rotary_embedding(query, key, positions, cos_sin_cache, head_size)
    return query, key


def write_kv_cache_(key_cache, value_cache, key, value, slot_mapping, k_scale, v_scale):
    ops = _autograd_ops if _grad_enabled() else _inference_ops
    ops.write_kv_cache(key_cache, value_cache, key, value, slot_mapping,
                       _scale_tensor(k_scale, key), _scale_tensor(v_scale, key))
    return key_cache, value_cache


def _scale_tensor(scale, key):
    if isinstance(scale, (int, float)) and not isinstance(scale, bool):
        return torch.full((), float(scale), dtype=torch.float32, device=key.device)
    return scale


def linear(x, weight, bias, out):
    if out is None and isinstance(x, _Tensor) and x.dim() != 0:
        ops = _autograd_ops if _grad_enabled() else _inference_ops
        if x.dim() == 2:
            return ops.linear(x, weight, bias)
        lead = x.shape[:-1]
        rows = 1
        for n in lead:
            rows *= n
        result = ops.linear(x.reshape(rows, x.shape[-1]), weight, bias)
        return result.view(*lead, result.shape[-1])
    if (lead := _rows.leading(x)) is not None:
        return _rows.over_rows("linear", lead, linear, x, (weight, bias),
                               _rows.out_features(weight), out, what=_OUT_ROWS, compiling=True)
    ops = _autograd_ops if _grad_enabled() else _inference_ops
    if out is None:
        return ops.linear(x, weight, bias)
    ops.linear_out(x, weight, bias, out)
    return out


def linear_residual(x, weight, bias, residual, out):
    if out is None and isinstance(x, _Tensor) and x.dim() != 0 and isinstance(residual, _Tensor):
        ops = _autograd_ops if _grad_enabled() else _inference_ops
        if x.dim() == 2:
            return ops.linear_residual(x, weight, bias, residual)
        lead = x.shape[:-1]
        if residual.dim() == x.dim() and residual.shape[:-1] == lead:
            rows = 1
            for n in lead:
                rows *= n
            result = ops.linear_residual(x.reshape(rows, x.shape[-1]), weight, bias,
                                         residual.reshape(rows, residual.shape[-1]))
            return result.view(*lead, result.shape[-1])
    if (lead := _rows.leading(x)) is not None:
        return _rows.over_rows("linear_residual", lead, linear_residual, x,
                               (weight, bias, residual), _rows.out_features(weight), out,
                               residual_at=2, what=_OUT_ROWS, compiling=True)
    ops = _autograd_ops if _grad_enabled() else _inference_ops
    if out is None:
        return ops.linear_residual(x, weight, bias, residual)
    ops.linear_residual_out(x, weight, bias, residual, out)
    return out


def mlp_residual(x, w1, b1, w2, b2, residual, approximate, out):
    if out is None and isinstance(x, _Tensor) and x.dim() != 0 and isinstance(residual, _Tensor):
        ops = _autograd_ops if _grad_enabled() else _inference_ops
        if x.dim() == 2:
            return ops.mlp_residual(x, w1, b1, w2, b2, residual, approximate)
        lead = x.shape[:-1]
        if residual.dim() == x.dim() and residual.shape[:-1] == lead:
            rows = 1
            for n in lead:
                rows *= n
            result = ops.mlp_residual(x.reshape(rows, x.shape[-1]), w1, b1, w2, b2,
                                      residual.reshape(rows, residual.shape[-1]), approximate)
            return result.view(*lead, result.shape[-1])
    if (lead := _rows.leading(x)) is not None:
        return _rows.over_rows("mlp_residual", lead, mlp_residual, x,
                               (w1, b1, w2, b2, residual, approximate), _rows.out_features(w2),
                               out, residual_at=4, what=_OUT_ROWS_W2, compiling=True)
    ops = _autograd_ops if _grad_enabled() else _inference_ops
    if out is None:
        return ops.mlp_residual(x, w1, b1, w2, b2, residual, approximate)
    ops.mlp_residual_out(x, w1, b1, w2, b2, residual, approximate, out)
    return out
