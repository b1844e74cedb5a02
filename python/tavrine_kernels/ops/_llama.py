"""The layers of the Llama family in tavrine_kernels.ops: RMS norm (with its
fused residual add), the SiLU gate of a gated MLP and the gated MLP itself.

Each kernel function here has what the others have in `_checks`, `_run` and
`_library`, in one place: the argument checks (TypeError or ValueError naming
the function, the argument, what was expected and what was given), the
kernel calls on the entries of `_model_kernels`, the custom operators with
their fake implementations, and the public function with its signature fast
path. Every function takes any leading dimensions, ``(*, hidden)``, as torch's
own do: the kernels see the rows of a 2-D view.
"""

import math
from typing import Optional

import torch
from torch import Tensor
from torch.compiler import is_compiling as _compiling

from . import _checks, _library, _model_kernels, _signatures
from ._checks import FLOAT_CODES, fail_type, fail_value
from ._run import _separate

_grad_enabled = torch._C.is_grad_enabled
_lookup, _remember = _signatures.lookup, _signatures.remember
_INF = math.inf
_host_tensor = _checks.Tensor
# Signature slots of these functions: counted from the last of the 16 the
# signatures module keeps, clear of those of the other ops.
_RMS_NORM, _SILU_AND_MUL = 15, 14


# ---- checks ------------------------------------------------------------------------------

def _rows(fn, name, t, what):
    """The (rows, last extent) of t seen as 2-D; t needs a dimension."""
    shape = t.shape
    if len(shape) == 0:
        raise fail_value(fn, f"{name} must have at least 1 dimension {what}, got a 0-D tensor")
    return math.prod(shape[:-1]), shape[-1]


def _given_out(fn, name, t, shape, like, what):
    if not (_checks._host and type(t) is _host_tensor and t.is_cpu and t.dtype is like.dtype
            and t.shape == shape and t.is_contiguous() and not t.is_neg()):
        _checks.out_tensor(fn, name, t, shape, like, what)


def _readable(t):
    return _checks.readable(t) if t.is_neg() or not t.is_contiguous() else t


def check_rms_norm(x, weight, eps, residual, out, residual_out):
    """x, weight and residual as the kernel reads them, and the element type code."""
    fn = "rms_norm"
    names, values = ["x"], [x]
    if weight is not None:
        names.append("weight")
        values.append(weight)
    if residual is not None:
        names.append("residual")
        values.append(residual)
    code = _checks.tensors(fn, names, values, FLOAT_CODES)
    shape = x.shape
    _rows(fn, "x", x, "(*, hidden)")
    cols = shape[-1]
    if weight is not None and weight.shape != (cols,):
        raise _checks._wrong_shape(fn, "weight", weight, (cols,), "x's last extent")
    if residual is not None and residual.shape != shape:
        raise _checks._wrong_shape(fn, "residual", residual, shape, "the shape of x")
    if type(eps) is not float or not (0.0 <= eps < _INF):
        _checks._epsilon(fn, eps)
    if out is not None:
        _given_out(fn, "out", out, shape, x, "the shape of x")
    if residual_out is not None:
        if residual is None:
            raise fail_value(fn, "residual_out is where x + residual goes: it needs a residual")
        _given_out(fn, "residual_out", residual_out, shape, x, "the shape of x")
        if out is residual_out:
            raise _both_written()
    _checks.backed(fn, ("x", "weight", "residual", "out", "residual_out"),
                   (x, weight, residual, out, residual_out))
    return (_readable(x), None if weight is None else _readable(weight),
            None if residual is None else _readable(residual), code)


def _both_written():
    return fail_value("rms_norm", "out and residual_out must not share memory: both are written")


def check_silu_and_mul(x, out):
    """x as the kernel reads it, and the element type code."""
    fn = "silu_and_mul"
    code = _checks.tensors(fn, ("x",), (x,), FLOAT_CODES)
    _rows(fn, "x", x, "(*, 2 * d)")
    shape = x.shape
    width = shape[-1]
    if width % 2:
        raise fail_value(fn, f"x's last extent must be even (the gate, then the up projection, "
                             f"d each), got {_checks._described(x)}")
    if out is not None:
        _given_out(fn, "out", out, shape[:-1] + (width // 2,), x, "x's shape, its last extent halved")
    _checks.backed(fn, ("x", "out"), (x, out))
    return _readable(x), code


# ---- kernel calls -------------------------------------------------------------------------
# What the checks returned in; the first of each pair makes the checks that
# need addresses (outputs that start where an input starts), the second
# allocates what the caller did not give and calls the entry.

_ones_of = {}


def _ones(cols, like):
    """A weight of ones, kept per size, dtype and device: rms_norm without a weight."""
    key = (cols, like.dtype, like.device)
    ones = _ones_of.get(key)
    if ones is None:
        ones = _ones_of[key] = torch.ones(cols, dtype=like.dtype, device=like.device)
    return ones


def _as_rows(t, rows, cols):
    return t if t.dim() == 2 else t.view(rows, cols)


def run_rms_norm(x, weight, eps, residual, code, out, residual_out):
    # x and residual are contiguous here, as out and residual_out are, all of
    # one shape: an output that starts where one of them starts is that very
    # memory, which the kernel may write (each element read before it is
    # written). The weight is another matter.
    if weight is not None:
        start = weight.data_ptr()
        for name, t in (("out", out), ("residual_out", residual_out)):
            if t is not None and t.data_ptr() == start:
                _separate("rms_norm", name, t, ("weight",), (weight,))
    if (out is not None and residual_out is not None and out.data_ptr() == residual_out.data_ptr()
            and out.nbytes):
        raise _both_written()
    return call_rms_norm(x, weight, eps, residual, code, out, residual_out)


def call_rms_norm(x, weight, eps, residual, code, out, residual_out):
    shape = x.shape
    cols = shape[-1]
    rows = math.prod(shape[:-1])
    x2 = _as_rows(x, rows, cols)
    if weight is None:
        weight = _ones(cols, x)
    if out is None:
        out = torch.empty_like(x)
    if residual is None:
        _model_kernels.rms_norm(_as_rows(out, rows, cols), x2, weight, eps, 0, None, None, code)
        return out
    if residual_out is None:
        residual_out = torch.empty_like(x)
    _model_kernels.rms_norm(_as_rows(out, rows, cols), x2, weight, eps, 1,
                            _as_rows(residual, rows, cols), _as_rows(residual_out, rows, cols),
                            code)
    return out, residual_out


def run_silu_and_mul(x, code, out):
    if out is not None and out.data_ptr() == x.data_ptr():
        _separate("silu_and_mul", "out", out, ("x",), (x,))
    return call_silu_and_mul(x, code, out)


def call_silu_and_mul(x, code, out):
    shape = x.shape
    width = shape[-1]
    if out is None:
        out = x.new_empty(shape[:-1] + (width // 2,))
    if x.dim() == 2:
        _model_kernels.silu_and_mul(out, x, code)
    else:
        rows = math.prod(shape[:-1])
        _model_kernels.silu_and_mul(out.view(rows, width // 2), x.view(rows, width), code)
    return out


# ---- custom operators --------------------------------------------------------------------

@_library._op("rms_norm")
def rms_norm_op(x: Tensor, weight: Optional[Tensor], eps: float) -> Tensor:
    x, weight, _, code = check_rms_norm(x, weight, eps, None, None, None)
    return run_rms_norm(x, weight, eps, None, code, None, None)


@_library._fake(rms_norm_op)
def _(x, weight, eps):
    return torch.empty_like(check_rms_norm(x, weight, eps, None, None, None)[0])


@_library._op("rms_norm_out", mutates_args=("out",))
def rms_norm_out_op(x: Tensor, weight: Optional[Tensor], eps: float, out: Tensor) -> None:
    x, weight, _, code = check_rms_norm(x, weight, eps, None, out, None)
    run_rms_norm(x, weight, eps, None, code, out, None)


@_library._fake(rms_norm_out_op)
def _(x, weight, eps, out):
    check_rms_norm(x, weight, eps, None, out, None)


@_library._op("fused_add_rms_norm")
def fused_add_rms_norm_op(x: Tensor, residual: Tensor, weight: Optional[Tensor],
                          eps: float) -> tuple[Tensor, Tensor]:
    x, weight, residual, code = check_rms_norm(x, weight, eps, residual, None, None)
    return run_rms_norm(x, weight, eps, residual, code, None, None)


@_library._fake(fused_add_rms_norm_op)
def _(x, residual, weight, eps):
    x = check_rms_norm(x, weight, eps, residual, None, None)[0]
    return torch.empty_like(x), torch.empty_like(x)


@_library._op("fused_add_rms_norm_out", mutates_args=("out", "residual_out"))
def fused_add_rms_norm_out_op(x: Tensor, residual: Tensor, weight: Optional[Tensor], eps: float,
                              out: Tensor, residual_out: Tensor) -> None:
    x, weight, residual, code = check_rms_norm(x, weight, eps, residual, out, residual_out)
    run_rms_norm(x, weight, eps, residual, code, out, residual_out)


@_library._fake(fused_add_rms_norm_out_op)
def _(x, residual, weight, eps, out, residual_out):
    check_rms_norm(x, weight, eps, residual, out, residual_out)


@_library._op("silu_and_mul")
def silu_and_mul_op(x: Tensor) -> Tensor:
    return run_silu_and_mul(*check_silu_and_mul(x, None), None)


@_library._fake(silu_and_mul_op)
def _(x):
    x = check_silu_and_mul(x, None)[0]
    return x.new_empty(x.shape[:-1] + (x.shape[-1] // 2,))


@_library._op("silu_and_mul_out", mutates_args=("out",))
def silu_and_mul_out_op(x: Tensor, out: Tensor) -> None:
    run_silu_and_mul(*check_silu_and_mul(x, out), out)


@_library._fake(silu_and_mul_out_op)
def _(x, out):
    check_silu_and_mul(x, out)


_ops = torch.ops.tavrine


def _compiled_rms_norm(x, weight, eps, residual, out, residual_out):
    if residual is None:
        if out is None:
            return _ops.rms_norm(x, weight, eps)
        _ops.rms_norm_out(x, weight, eps, out)
        return out
    if out is None and residual_out is None:
        return _ops.fused_add_rms_norm(x, residual, weight, eps)
    if out is None:
        out = torch.empty_like(x)
    if residual_out is None:
        residual_out = torch.empty_like(x)
    _ops.fused_add_rms_norm_out(x, residual, weight, eps, out, residual_out)
    return out, residual_out


def _compiled_silu_and_mul(x, out):
    if out is None:
        return _ops.silu_and_mul(x)
    _ops.silu_and_mul_out(x, out)
    return out


# ---- the public functions ----------------------------------------------------------------

def rms_norm(x, weight=None, eps=1e-6, *, residual=None, out=None, residual_out=None):
    """RMS norm over the last dimension, times a weight, as Llama's RMSNorm and
    ``torch.nn.functional.rms_norm(x, (hidden,), weight, eps)``, in float:
    ``x / sqrt(mean(x ** 2, -1) + eps) * weight``, rounded once.

    x: (*, hidden); weight: (hidden,) or None (no weight); float32, bfloat16
    or float16, one dtype. eps finite, at least 0. Returns the result (out
    when given: contiguous, like x; it may be x itself).

    With residual (like x), the decoder layer's add first: ``s = x +
    residual`` (rounded to the dtype, as torch adds), then the norm of s;
    returns ``(norm of s, s)``. s goes to residual_out when given (it may be
    residual or x itself, to update it in place), else to a new tensor; out
    may then be x or residual, not residual_out."""
    if _compiling():
        return _compiled_rms_norm(x, weight, eps, residual, out, residual_out)
    known = _lookup(_RMS_NORM, x, weight, residual, out, residual_out)
    if known.__class__ is int and eps.__class__ is float and 0.0 <= eps < _INF:
        return call_rms_norm(x, weight, eps, residual, known, out, residual_out)
    x_, weight_, residual_, code = check_rms_norm(x, weight, eps, residual, out, residual_out)
    if _grad_enabled() and (x_.requires_grad or (weight_ is not None and weight_.requires_grad)
                            or (residual_ is not None and residual_.requires_grad)):
        return _compiled_rms_norm(x_, weight_, eps, residual_, out, residual_out)
    result = run_rms_norm(x_, weight_, eps, residual_, code, out, residual_out)
    if known.__class__ is bytes and x_ is x and weight_ is weight and residual_ is residual:
        _remember(_RMS_NORM, known, code, x, weight, residual, out, residual_out)
    return result


def silu_and_mul(x, *, out=None):
    """The gate of a gated (SwiGLU) MLP on a fused gate|up projection:
    ``F.silu(x[..., :d]) * x[..., d:]`` for x of last extent 2 d, in float,
    rounded once.

    x: (*, 2 * d), float32, bfloat16 or float16. Returns (*, d) (out when
    given: contiguous; it must not be x)."""
    if _compiling():
        return _compiled_silu_and_mul(x, out)
    known = _lookup(_SILU_AND_MUL, x, out)
    if known.__class__ is int:
        return call_silu_and_mul(x, known, out)
    x_, code = check_silu_and_mul(x, out)
    if _grad_enabled() and x_.requires_grad:
        return _compiled_silu_and_mul(x_, out)
    result = run_silu_and_mul(x_, code, out)
    if known.__class__ is bytes and x_ is x:
        _remember(_SILU_AND_MUL, known, code, x, out)
    return result


def gated_mlp(x, gate_up_weight, down_weight, *, out=None):
    """A gated (SwiGLU) MLP without biases, as Llama's MLP:
    ``down(silu(x @ W_gate.T) * (x @ W_up.T))``, from ops.linear, silu_and_mul
    and ops.linear.

    x: (*, hidden); gate_up_weight: (2 * intermediate, hidden), the gate
    projection's rows then the up projection's (``torch.cat([gate_proj.weight,
    up_proj.weight])``, made once); down_weight: (out features, intermediate);
    float32, bfloat16 or float16, one dtype. Returns (*, out features) (out
    when given: contiguous)."""
    fn = "gated_mlp"
    if not _compiling():
        _checks.tensors(fn, ("x", "gate_up_weight", "down_weight"), (x, gate_up_weight, down_weight),
                        FLOAT_CODES)
    rows, hidden = _rows(fn, "x", x, "(*, hidden)")
    if gate_up_weight.dim() != 2 or gate_up_weight.shape[1] != hidden or gate_up_weight.shape[0] % 2:
        raise fail_value(fn, f"gate_up_weight must be (2 * intermediate, {hidden}) (the gate "
                             f"projection's rows, then the up projection's), got "
                             f"{_checks._described(gate_up_weight)}")
    intermediate = gate_up_weight.shape[0] // 2
    if down_weight.dim() != 2 or down_weight.shape[1] != intermediate:
        raise fail_value(fn, f"down_weight must be (out features, {intermediate}) (intermediate "
                             f"from gate_up_weight), got {_checks._described(down_weight)}")
    shape = x.shape[:-1] + (down_weight.shape[0],)
    rows_out = None
    if out is not None:
        if not isinstance(out, Tensor):
            raise fail_type(fn, f"out must be a torch.Tensor, got {type(out).__name__}")
        if out.shape != shape:
            raise _checks._wrong_shape(fn, "out", out, shape, "x's shape, out features last")
        if not out.is_contiguous():
            raise fail_value(fn, f"out must be contiguous, got strides {out.stride()}")
        rows_out = out.view(rows, shape[-1])
    from . import linear  # the package's own, with its checks and fast path
    hidden_rows = x if x.dim() == 2 else x.reshape(rows, hidden)
    gated = silu_and_mul(linear(hidden_rows, gate_up_weight))
    result = linear(gated, down_weight, out=rows_out)
    return out if out is not None else result.view(shape)
