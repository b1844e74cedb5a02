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
- Index tensors are int64 (slot mappings), or int64 or int32 (positions). On
  CPU their values are checked against the cache before the call. On CUDA that check would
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
A call whose arguments have the signature of one that passed every check
before (tensor types, dtypes, devices, shapes, strides, negative bits, which
argument is which: everything but the data) skips the checks that the
signature settles; the checks of values (positions and slots on CPU, scales,
eps) run on every call. Changing a tensor's layout in place (``t_()``,
``resize_()``, ``set_()``) in one thread while another calls a function with it
is a data race, as it is in torch itself, and so is such a change made by code
that runs during the call (a profiling or tracing hook): the outcome is
undefined, and here it may outlast the call.

Importing this module imports torch and registers the operators; importing
``tavrine_kernels`` alone does neither. The raw ``tavrine_kernels._pybridge``
stays the unchecked fast path.
"""

import math

import torch
from torch.compiler import is_compiling as _compiling

from . import _checks, _library, _run, _signatures
from ._llama import gated_mlp, rms_norm, silu_and_mul

__all__ = ["layer_norm", "tau_tail", "moe_sum", "rotary_embedding", "rotary_embedding_",
           "write_kv_cache_", "linear", "linear_residual", "mlp_residual", "rms_norm",
           "silu_and_mul", "gated_mlp"]

_grad_enabled = torch._C.is_grad_enabled
_INF = math.inf
_INT64_MIN = -2**63
_SIGNED_TYPES = (torch.Tensor, torch.nn.Parameter)


def _serves(cls):
    """Whether calls with tensors of type cls (one of _SIGNED_TYPES) are
    signed (asked again whenever the type has changed): while nothing of its
    own stands in for what the signature reads (requires_grad, is_neg, dtype),
    and, for nn.Parameter, while it keeps torch.Tensor's exchange table and
    dispatch, as the checks want."""
    own = [vars(c) for c in cls.__mro__ if c is not torch._C.TensorBase and c is not object]
    if any(name in d for d in own for name in ("requires_grad", "is_neg", "dtype")):
        return False
    return cls is torch.Tensor or (
        getattr(cls, "__dlpack_c_exchange_api__", None) is _checks._TENSOR_API
        and getattr(cls, "__torch_dispatch__", None) is _checks._TENSOR_DISPATCH)


_signatures.setup(_checks._TENSOR_API, _SIGNED_TYPES, _serves, _grad_enabled,
                  torch._C._is_torch_function_mode_enabled, torch.Tensor.is_neg)
# lookup(slot, *arguments) gives what remember(slot, signature, result,
# *arguments) kept for the arguments' signature, else their signature (bytes),
# or None when they have none (an argument of another type, a tensor requiring
# grad while grad mode is on, a torch function mode on): one slot per function.
_lookup, _remember = _signatures.lookup, _signatures.remember
_in_range = _signatures.values_in_range
(_LAYER_NORM, _TAU_TAIL, _MOE_SUM, _ROTARY, _KV_CACHE, _LINEAR, _LINEAR_RESIDUAL,
 _MLP_RESIDUAL) = range(8)


def layer_norm(x, weight, bias, eps=1e-5, *, out=None):
    """Layer norm over the columns of x, then ``* weight + bias``.

    ``torch.nn.functional.layer_norm(x, (cols,), weight, bias, eps)``.
    x: (rows, cols); weight, bias: (cols,); all float32, bfloat16 or float16,
    one dtype. eps finite, at least 0. out, if given: like x (may be x itself).
    Returns the result (out when given)."""
    if _compiling():
        return _library.layer_norm(x, weight, bias, eps, out)
    known = _lookup(_LAYER_NORM, x, weight, bias, out)
    if known.__class__ is int and eps.__class__ is float and 0.0 <= eps < _INF:
        return _run.call_layer_norm(x, weight, bias, eps, known, out)
    x_, weight_, bias_, code = _checks.layer_norm(x, weight, bias, eps, out)
    if _grad_enabled() and (x_.requires_grad or weight_.requires_grad or bias_.requires_grad):
        return _library.layer_norm(x_, weight_, bias_, eps, out)
    result = _run.layer_norm(x_, weight_, bias_, eps, code, out)
    if known.__class__ is bytes and x_ is x and weight_ is weight and bias_ is bias:
        _remember(_LAYER_NORM, known, code, x, weight, bias, out)
    return result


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
    known = _lookup(_TAU_TAIL, qkv, tau, out, norms)
    if known.__class__ is int:
        return _run.call_tau_tail(qkv, tau, known, out, norms)
    qkv_, tau_, code = _checks.tau_tail(qkv, tau, out, norms)
    if _grad_enabled() and (qkv_.requires_grad or tau_.requires_grad):
        return _library.tau_tail(qkv_, tau_, None if out is None else (out, norms))
    result = _run.tau_tail(qkv_, tau_, code, out, norms)
    if known.__class__ is bytes and qkv_ is qkv and tau_ is tau:
        _remember(_TAU_TAIL, known, code, qkv, tau, out, norms)
    return result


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
    known = _lookup(_MOE_SUM, x, out)
    if known.__class__ is int:
        return _run.call_moe_sum(x, out)
    x_ = _checks.moe_sum(x, out)
    if _grad_enabled() and x_.requires_grad:
        return _library.moe_sum(x_, out)
    result = _run.moe_sum(x_, out)
    if known.__class__ is bytes and x_ is x:
        _remember(_MOE_SUM, known, 0, x, out)
    return result


def rotary_embedding_(query, key, positions, cos_sin_cache, head_size):
    """NeoX-style rotary position embedding of query and key, in place.

    query: (batch, seq, query heads * head_size), key: (batch, seq, key heads *
    head_size), float32, bfloat16 or float16, one dtype, any token strides
    (slices of a packed tensor will do), stride 1 in the last dimension;
    positions: (batch, seq) int64 or int32, each below the rows of
    cos_sin_cache; cos_sin_cache: (max_position, rot_dim) float32, bfloat16 or
    float16 (its own dtype), row p the cos of rot_dim/2 angles then their sin;
    rot_dim even, at most head_size. The first rot_dim elements of every head
    are rotated, in float, the rest kept. Returns ``(query, key)``."""
    if _compiling():
        return _library.rotary_embedding_(query, key, positions, cos_sin_cache, head_size)
    # What is remembered: the rows of cos_sin_cache, the bound of the positions.
    known = _lookup(_ROTARY, query, key, positions, cos_sin_cache, head_size)
    if known.__class__ is int and _in_range(positions, 0, known):
        _run.call_rotary_embedding(query, key, positions, cos_sin_cache, head_size)
        return query, key
    positions_, cache = _checks.rotary_embedding(query, key, positions, cos_sin_cache, head_size)
    if _grad_enabled() and (query.requires_grad or key.requires_grad or cache.requires_grad):
        return _library.rotary_embedding_(query, key, positions_, cache, head_size)
    _run.rotary_embedding(query, key, positions_, cache, head_size)
    if known.__class__ is bytes and positions_ is positions and cache is cos_sin_cache:
        _remember(_ROTARY, known, cache.shape[0], query, key, positions, cos_sin_cache,
                  head_size)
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
    # What is remembered: the cache type, the element type code and the slot count.
    known = _lookup(_KV_CACHE, key_cache, value_cache, key, value, slot_mapping, k_scale, v_scale)
    if known.__class__ is tuple and _in_range(slot_mapping, _INT64_MIN, known[2]):
        cache_type, code, slot_count = known
        if cache_type == 0:
            k_scale = v_scale = key  # not read: any tensor will do
        else:
            _checks.check_scale("write_kv_cache_", "k_scale", k_scale)
            _checks.check_scale("write_kv_cache_", "v_scale", v_scale)
        _run.call_write_kv_cache(key_cache, value_cache, key, value, slot_mapping, k_scale,
                                 v_scale, cache_type, code, slot_count)
        return key_cache, value_cache
    checked = _checks.write_kv_cache(key_cache, value_cache, key, value, slot_mapping, k_scale,
                                     v_scale)
    if _grad_enabled() and (key.requires_grad or value.requires_grad
                            or key_cache.requires_grad or value_cache.requires_grad):
        return _library.write_kv_cache_(key_cache, value_cache, key, value, slot_mapping,
                                        k_scale, v_scale)
    _run.write_kv_cache(key_cache, value_cache, *checked)
    key_, value_, slots_, k_scale_, v_scale_, cache_type, code, slot_count = checked
    if (known.__class__ is bytes and key_ is key and value_ is value and slots_ is slot_mapping
            and (cache_type == 0 or (k_scale_ is k_scale and v_scale_ is v_scale))):
        _remember(_KV_CACHE, known, (cache_type, code, slot_count), key_cache, value_cache, key,
                  value, slot_mapping, k_scale, v_scale)
    return key_cache, value_cache


def linear(x, weight, bias=None, *, out=None):
    """``x @ weight.T (+ bias)``, as ``torch.nn.functional.linear``.

    x: (rows, in features); weight: (out features, in features); bias:
    (out features,) or None; float32, bfloat16 or float16, one dtype. Returns
    (rows, out features) (out when given; it must not be an input)."""
    if _compiling():
        return _library.linear(x, weight, bias, out)
    known = _lookup(_LINEAR, x, weight, bias, out)
    if known.__class__ is int:
        return _run.call_linear(x, weight, bias, known, out)
    x_, weight_, bias_, code = _checks.linear(x, weight, bias, out)
    if _grad_enabled() and (x_.requires_grad or weight_.requires_grad
                            or (bias_ is not None and bias_.requires_grad)):
        return _library.linear(x_, weight_, bias_, out)
    result = _run.linear(x_, weight_, bias_, code, out)
    if known.__class__ is bytes and x_ is x and weight_ is weight and bias_ is bias:
        _remember(_LINEAR, known, code, x, weight, bias, out)
    return result


def linear_residual(x, weight, bias, residual, *, out=None):
    """``x @ weight.T + bias + residual``, rounded once.

    x: (rows, in features); weight: (out features, in features); bias: (out
    features,); residual: (rows, out features); float32, bfloat16 or float16,
    one dtype. Returns the result (out when given; it may be residual)."""
    if _compiling():
        return _library.linear_residual(x, weight, bias, residual, out)
    known = _lookup(_LINEAR_RESIDUAL, x, weight, bias, residual, out)
    if known.__class__ is int:
        return _run.call_linear_residual(x, weight, bias, residual, known, out)
    checked = _checks.linear_residual(x, weight, bias, residual, out)
    x_, weight_, bias_, residual_, code = checked
    if _grad_enabled() and (x_.requires_grad or weight_.requires_grad or bias_.requires_grad
                            or residual_.requires_grad):
        return _library.linear_residual(x_, weight_, bias_, residual_, out)
    result = _run.linear_residual(x_, weight_, bias_, residual_, code, out)
    if (known.__class__ is bytes and x_ is x and weight_ is weight and bias_ is bias
            and residual_ is residual):
        _remember(_LINEAR_RESIDUAL, known, code, x, weight, bias, residual, out)
    return result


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
    known = _lookup(_MLP_RESIDUAL, x, w1, b1, w2, b2, residual, out, workspace)
    if (known.__class__ is int and approximate.__class__ is str
            and (gelu_form := _checks.GELU_FORMS.get(approximate)) is not None):
        return _run.call_mlp_residual(x, w1, b1, w2, b2, residual, gelu_form, out, workspace)
    checked = _checks.mlp_residual(x, w1, b1, w2, b2, residual, approximate, out, workspace)
    if _grad_enabled() and any(t.requires_grad for t in checked[:6]):
        return _library.mlp_residual(*checked[:6], approximate, out)
    result = _run.mlp_residual(*checked, out, workspace)
    if known.__class__ is bytes and all(t is u for t, u in zip(checked, (x, w1, b1, w2, b2,
                                                                          residual))):
        _remember(_MLP_RESIDUAL, known, 0, x, w1, b1, w2, b2, residual, out, workspace)
    return result
