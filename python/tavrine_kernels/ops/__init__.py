"""The kernels as checked torch functions.

    import torch
    from tavrine_kernels import ops

    y = ops.layer_norm(x, weight, bias)            # new tensor
    ops.linear(x, weight, bias, out=buffer)        # into a tensor of yours
    ops.rotary_embedding_(query, key, positions, cos_sin_cache, head_size)  # in place

One function per kernel, named after what it computes. Functional forms return
new tensors; ``out=`` writes into tensors you give; a trailing underscore marks
the in-place kernels (rotary embedding, KV-cache write). The element type
comes from the dtype.

Every call checks its arguments before the kernel runs and raises TypeError
(a tensor that is not one, a dtype the kernel does not serve or that differs
from the others) or ValueError (device, number of dimensions, extents that do
not agree, layouts, values out of range), naming the function, the argument,
what was expected and what was given:

- All tensors lie on the device the process's kernel libraries serve: CUDA
  tensors on the device current at the first kernel call where CUDA is
  available, else CPU tensors, which the host kernels serve. The first call
  makes the bridge's device queries answer on a machine without CUDA
  (``host.use_host_device()``); nothing needs to be set up before it.
- Inputs the kernel reads without their strides are made contiguous (a copy
  when they are not). Tensors the kernel writes must have the layout it
  writes: an ``out=`` tensor contiguous, and not one of the inputs (except
  where the kernel works in place: ``out`` may be ``x`` for ``layer_norm``,
  ``qkv`` for ``tau_tail``, ``residual`` for the residual layers); query, key
  and the caches of the in-place kernels with stride 1 in their last
  dimension and no elements that share memory. Inputs with the negative bit
  set (negated views) are read with their sign resolved; a tensor the kernel
  writes with that bit set is refused.
- Tensor subclasses are taken when they keep torch.Tensor's
  ``__dlpack_c_exchange_api__`` and ``__torch_dispatch__`` (nn.Parameter);
  others (wrapper subclasses, FakeTensors outside torch.compile) are refused
  with TypeError.
- Index tensors (positions, slot mappings) are int64. On CPU their values are
  checked against the cache before the call. On CUDA that check would
  synchronise the stream, so it is not made: keeping positions below the rows
  of ``cos_sin_cache`` and slots below ``num_blocks * block_size`` is the
  caller's duty there, as are finite positive scales of a float8 KV cache.
  That an ``out=`` does not overlap an input in part, that the query and key
  of ``rotary_embedding_`` do not overlap each other, nor the two caches, is
  the caller's duty everywhere.

Each kernel is also a torch custom operator in the namespace ``tavrine``
(``torch.ops.tavrine.layer_norm``, ``.layer_norm_out``, ...), with fake
implementations, so these functions work inside ``torch.compile(fullgraph=True)``
without graph breaks. In eager mode a function calls the bridge directly, with
no dispatcher round trip; under compilation, and when autograd records the call
(grad mode on and an input requiring grad), it goes through the custom
operator. The operators have no backward formula: these are inference kernels.

Importing this module imports torch and registers the operators; importing
``tavrine_kernels`` alone does neither. The raw ``tavrine_kernels._pybridge``
stays the unchecked fast path.
"""

import torch
from torch.compiler import is_compiling as _compiling

from . import _checks, _library, _run

__all__ = ["layer_norm", "tau_tail", "moe_sum", "rotary_embedding", "rotary_embedding_",
           "write_kv_cache_", "linear", "linear_residual", "mlp_residual"]

_grad_enabled = torch._C.is_grad_enabled


def layer_norm(x, weight, bias, eps=1e-5, *, out=None):
    """Layer norm over the columns of x, then ``* weight + bias``.

    ``torch.nn.functional.layer_norm(x, (cols,), weight, bias, eps)``.
    x: (rows, cols); weight, bias: (cols,); all float32, bfloat16 or float16,
    one dtype. eps finite, at least 0. out, if given: like x (may be x itself).
    Returns the result (out when given)."""
    if _compiling():
        return _library.layer_norm(x, weight, bias, eps, out)
    x, weight, bias, code = _checks.layer_norm(x, weight, bias, eps, out)
    if _grad_enabled() and (x.requires_grad or weight.requires_grad or bias.requires_grad):
        return _library.layer_norm(x, weight, bias, eps, out)
    return _run.layer_norm(x, weight, bias, eps, code, out)


def tau_tail(qkv, tau, *, out=None):
    """Per-head L2 normalisation of q and k of a packed q|k|v, times a temperature.

    qkv: (batch, seq, 3 * heads * head_size), each row q, k, v one after the
    other; tau: (2 * heads,), ``tau[h]`` for q's head h, ``tau[heads + h]`` for
    k's. float32, bfloat16 or float16, one dtype. Returns ``(out, norms)``:
    out like qkv, q and k heads replaced by ``tau * head / max(||head||, 1e-12)``
    and v kept; norms (batch, seq, 2 * heads) the norms of q's heads then k's.
    out, if given: a pair of such tensors (its first may be qkv)."""
    if _compiling():
        return _library.tau_tail(qkv, tau, out)
    out, norms = _pair("tau_tail", out)
    qkv, tau, code = _checks.tau_tail(qkv, tau, out, norms)
    if _grad_enabled() and (qkv.requires_grad or tau.requires_grad):
        return _library.tau_tail(qkv, tau, None if out is None else (out, norms))
    return _run.tau_tail(qkv, tau, code, out, norms)


def _pair(fn, out):
    if out is None:
        return None, None
    if not isinstance(out, (tuple, list)) or len(out) != 2:
        raise _checks.fail_type(fn, f"out must be a pair of tensors (out, norms), got "
                                    f"{type(out).__name__}")
    return out


def moe_sum(x, *, out=None):
    """Sum over the experts of each token: ``x.float().sum(1).to(torch.bfloat16)``.

    x: (tokens, topk, hidden), bfloat16. Returns (tokens, hidden), bfloat16
    (out when given)."""
    if _compiling():
        return _library.moe_sum(x, out)
    x = _checks.moe_sum(x, out)
    if _grad_enabled() and x.requires_grad:
        return _library.moe_sum(x, out)
    return _run.moe_sum(x, out)


def rotary_embedding_(query, key, positions, cos_sin_cache, head_size):
    """NeoX-style rotary position embedding of query and key, in place.

    query: (batch, seq, query heads * head_size), key: (batch, seq, key heads *
    head_size), float32, any token strides (slices of a packed tensor will do),
    stride 1 in the last dimension; positions: (batch, seq) int64, each below
    the rows of cos_sin_cache; cos_sin_cache: (max_position, rot_dim) float32,
    row p the cos of rot_dim/2 angles then their sin; rot_dim even, at most
    head_size. The first rot_dim elements of every head are rotated, the rest
    kept. Returns ``(query, key)``."""
    if _compiling():
        return _library.rotary_embedding_(query, key, positions, cos_sin_cache, head_size)
    positions, cache = _checks.rotary_embedding(query, key, positions, cos_sin_cache, head_size)
    if _grad_enabled() and (query.requires_grad or key.requires_grad or cache.requires_grad):
        return _library.rotary_embedding_(query, key, positions, cache, head_size)
    _run.rotary_embedding(query, key, positions, cache, head_size)
    return query, key


def rotary_embedding(query, key, positions, cos_sin_cache, head_size):
    """:func:`rotary_embedding_` on contiguous copies of query and key; returns the copies."""
    query = torch.clone(query, memory_format=torch.contiguous_format)
    key = torch.clone(key, memory_format=torch.contiguous_format)
    return rotary_embedding_(query, key, positions, cos_sin_cache, head_size)


def write_kv_cache_(key_cache, value_cache, key, value, slot_mapping, *, k_scale=None,
                    v_scale=None):
    """Writes each token's key and value rows into its slot of paged caches.

    key, value: (tokens, heads, head_size), float32, bfloat16 or float16, one
    dtype; slot_mapping: (tokens,) int64, a slot below num_blocks * block_size
    (a negative slot skips its token); key_cache, value_cache: (num_blocks,
    block_size, heads, head_size) with the same strides (a head-major cache as
    its ``permute(0, 2, 1, 3)`` view), of key's dtype, or a float8 e4m3fn cache
    (float8_e4m3fn or uint8) which stores ``key / k_scale`` and
    ``value / v_scale``: k_scale and v_scale, floats or one-element float32
    tensors, finite and above 0, are needed then and refused otherwise.
    Returns ``(key_cache, value_cache)``."""
    if _compiling():
        return _library.write_kv_cache_(key_cache, value_cache, key, value, slot_mapping,
                                        k_scale, v_scale)
    checked = _checks.write_kv_cache(key_cache, value_cache, key, value, slot_mapping, k_scale,
                                     v_scale)
    if _grad_enabled() and (key.requires_grad or value.requires_grad
                            or key_cache.requires_grad or value_cache.requires_grad):
        return _library.write_kv_cache_(key_cache, value_cache, key, value, slot_mapping,
                                        k_scale, v_scale)
    _run.write_kv_cache(key_cache, value_cache, *checked)
    return key_cache, value_cache


def linear(x, weight, bias=None, *, out=None):
    """``x @ weight.T (+ bias)``, as ``torch.nn.functional.linear``.

    x: (rows, in features); weight: (out features, in features); bias:
    (out features,) or None; float32, bfloat16 or float16, one dtype. Returns
    (rows, out features) (out when given; it must not be an input)."""
    if _compiling():
        return _library.linear(x, weight, bias, out)
    x, weight, bias, code = _checks.linear(x, weight, bias, out)
    if _grad_enabled() and (x.requires_grad or weight.requires_grad
                            or (bias is not None and bias.requires_grad)):
        return _library.linear(x, weight, bias, out)
    return _run.linear(x, weight, bias, code, out)


def linear_residual(x, weight, bias, residual, *, out=None):
    """``x @ weight.T + bias + residual``, rounded once.

    x: (rows, in features); weight: (out features, in features); bias: (out
    features,); residual: (rows, out features); float32, bfloat16 or float16,
    one dtype. Returns the result (out when given; it may be residual)."""
    if _compiling():
        return _library.linear_residual(x, weight, bias, residual, out)
    x, weight, bias, residual, code = _checks.linear_residual(x, weight, bias, residual, out)
    if _grad_enabled() and (x.requires_grad or weight.requires_grad or bias.requires_grad
                            or residual.requires_grad):
        return _library.linear_residual(x, weight, bias, residual, out)
    return _run.linear_residual(x, weight, bias, residual, code, out)


def mlp_residual(x, w1, b1, w2, b2, residual, *, approximate="none", out=None,
                 workspace=None):
    """An MLP block with GELU and a residual:
    ``linear(gelu(linear(x, w1, b1), approximate), w2, b2) + residual``.

    x: (rows, in); w1: (hidden, in); b1: (hidden,); w2: (out, hidden); b2:
    (out,); residual: (rows, out); all float32. approximate: "none" (erf) or
    "tanh", as ``torch.nn.functional.gelu``. Returns the result (out when
    given; it may be residual). workspace: a contiguous float32 (rows, hidden)
    tensor the kernel may use for the hidden layer instead of one it makes per
    call (its contents afterwards are unspecified); under torch.compile the
    operator makes its own."""
    if _compiling():
        return _library.mlp_residual(x, w1, b1, w2, b2, residual, approximate, out)
    x, w1, b1, w2, b2, residual, gelu_form = _checks.mlp_residual(
        x, w1, b1, w2, b2, residual, approximate, out, workspace)
    if _grad_enabled() and (x.requires_grad or w1.requires_grad or b1.requires_grad
                            or w2.requires_grad or b2.requires_grad or residual.requires_grad):
        return _library.mlp_residual(x, w1, b1, w2, b2, residual, approximate, out)
    return _run.mlp_residual(x, w1, b1, w2, b2, residual, gelu_form, out, workspace)
