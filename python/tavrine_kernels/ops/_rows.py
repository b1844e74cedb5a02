"""Tensors of any leading dimensions, as the row kernels see them.

The row kernels (layer norm, the linear layers) take a 2-D (rows, features)
x, where torch's modules pass (batch, tokens, features) and torch's functions
take (*, features). The public functions hand such an x to the kernel as
(rows, features), with rows the product of the leading extents: a view when
the layout allows it (a contiguous tensor always does), else a copy, which the
checks would make anyway. Tensors the kernel writes (out=) are viewed, never
copied: one that cannot be viewed is refused as the checks refuse it.
"""

import math

import torch

from . import _checks, _signatures

Tensor = torch.Tensor


def leading(x):
    """The leading extents of x when it is a tensor of 1 or more than 2
    dimensions, else None (a 2-D x, which the kernels take as it is, or
    anything the checks refuse)."""
    if isinstance(x, Tensor) and x.dim() != 2 and x.dim() >= 1:
        return tuple(x.shape[:-1])
    return None


def as_rows(t, rows):
    """t of shape (*leading, n) as (rows, n)."""
    return t.reshape(rows, t.shape[-1])


def input_rows(fn, name, t, lead, rows):
    """An input that must have x's leading extents (a residual), as (rows, n);
    refused when it has others. Anything but a tensor is left as it is, for
    the checks to refuse."""
    if not isinstance(t, Tensor):
        return t
    if t.dim() != len(lead) + 1 or tuple(t.shape[:-1]) != lead:
        raise _checks.fail_value(fn, f"{name} must have x's leading extents {lead} before its "
                                     f"last, got {_checks._described(t)}")
    return as_rows(t, rows)


def output_rows(fn, name, out, lead, rows, width, like, what, compiling=False):
    """out= of shape (*lead, width), viewed as (rows, width); refused as the
    checks refuse it when it is not of that shape, x's dtype, the device
    served, contiguous (while torch.compile traces, only the shape and the
    layout are looked at here: the operator's checks see the rest). width
    None: not known (the checks refuse another argument), out left as it is."""
    if out is None or width is None:
        return out
    shape = lead + (width,)
    if compiling:
        if not (isinstance(out, Tensor) and tuple(out.shape) == shape and out.is_contiguous()):
            raise _checks.fail_value(fn, f"{name} must be a contiguous tensor of shape {shape} "
                                         f"({what})")
    else:
        _checks.prepare()
        _checks.out_tensor(fn, name, out, torch.Size(shape), like, what)
    return out.view(rows, width)


def over_rows(fn, lead, call, x, args, width, out, *, residual_at=None, what="",
              compiling=False, known=None, slot=None, signed=(), **kwargs):
    """call(x, *args, out=out, **kwargs) with x (of leading extents lead) as
    rows, args[residual_at] (a residual, when given) too, and out, which must
    be (*lead, width). Returns out when given, else the result of call viewed
    with x's leading extents. (A function of its own, not a closure in the
    caller: a closure would cost every call of the caller its cells.)

    known: what the lookup of the caller's arguments gave; when it is their
    signature (bytes) and x (and the residual) are contiguous, so that the
    rows are views that passed call's checks, the signature is remembered in
    the caller's slot (`signed`: its arguments as signed) with (code, rows, x's
    last extent, width, the result's shape), for the caller to view the rows
    itself on its next call of that signature (see `ops`)."""
    rows = math.prod(lead)
    out_rows = output_rows(fn, "out", out, lead, rows, width, x, what, compiling)
    residual = residual_rows = None
    if residual_at is not None:
        residual = args[residual_at]
        residual_rows = input_rows(fn, "residual", residual, lead, rows)
        args = args[:residual_at] + (residual_rows,) + args[residual_at + 1:]
    x_rows = as_rows(x, rows)
    result = call(x_rows, *args, out=out_rows, **kwargs)
    n = result.shape[-1]
    if (known.__class__ is bytes and x.is_contiguous()
            and (residual is None or residual.is_contiguous())):
        # Remembered only when the call with the rows was (its checks made no copy).
        by_rows = {id(x): x_rows, id(residual): residual_rows, id(out): out_rows}
        inner = _signatures.lookup(slot, *(by_rows.get(id(t), t) if t is not None else None
                                           for t in signed))
        if inner.__class__ is int:
            _signatures.remember(slot, known, (inner, rows, x.shape[-1], n, (*lead, n)), *signed)
    # Sizes as separate ints: a view takes them about 1.5 µs quicker than a torch.Size.
    return out if out is not None else result.view(*lead, n)


def out_features(weight):
    """weight's out features when it is a 2-D tensor, else None."""
    return weight.shape[0] if isinstance(weight, Tensor) and weight.dim() == 2 else None
