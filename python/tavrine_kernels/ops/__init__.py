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
  has the bridge read host device answers on a machine without CUDA
  (``host.use_host_device()``), and torch.cuda keeps its own; nothing needs to
  be set up before it.
- x of the row kernels (layer_norm, linear, linear_residual, mlp_residual)
  may have any leading dimensions, ``(*, features)``, as torch's functions
  take it; the kernels see it as rows. Weights and biases given as None stand
  for ones and zeros, constants made once per size, dtype and device.
- Inputs the kernel reads without their strides are made contiguous (a copy
  when they are not); a linear layer's weight that is the transposed view of
  a contiguous (in, out) tensor is read as it is. Tensors the kernel writes must have the layout it
  writes: an ``out=`` tensor contiguous, and not one of the inputs (except
  where the kernel works in place: ``out`` may be ``x`` for ``layer_norm``,
  ``qkv`` for ``tau_tail``, ``residual`` for the residual layers); query, key
  and the caches of the in-place kernels with stride 1 in their last
  dimension and no elements that share memory. Inputs with the negative bit
  set (negated views) are read with their sign resolved; a tensor the kernel
  writes with that bit set is refused. A tensor the kernel writes shares no
  memory with one it reads, but for the in-place cases above, which must be
  the whole tensor (an ``out=`` over part of an input is refused, as torch
  refuses it); the query and key of ``rotary_embedding_`` share none with
  each other. A tensor whose storage was freed (resized to 0 bytes) is
  refused before anything reads it.
- Tensor subclasses are taken when they keep torch.Tensor's
  ``__dlpack_c_exchange_api__`` and ``__torch_dispatch__`` (nn.Parameter);
  others (wrapper subclasses, FakeTensors outside torch.compile) are refused
  with TypeError.
- Index tensors are int64 (slot mappings), or int64 or int32 (positions). On
  CPU their values are checked against the cache before the call. On CUDA that check would
  synchronise the stream, so it is not made: keeping positions below the rows
  of ``cos_sin_cache`` and slots below ``num_blocks * block_size`` is the
  caller's duty there, as are finite positive scales of a float8 KV cache.
  That the two caches of ``write_kv_cache_`` do not overlap each other, nor
  the keys and values they are written from, is the caller's duty.

Each kernel is also a torch custom operator in the namespace ``tavrine``
(``torch.ops.tavrine.layer_norm``, ``.layer_norm_out``, ...), with fake
implementations, so these functions work inside ``torch.compile(fullgraph=True)``
without graph breaks. A graph traced with grad mode off calls the same
operators without autograd, ``torch.ops.tavrine_inference.*``, whose
implementations are these functions in eager mode (a known signature, no
checks); the code inductor writes for such a graph calls the functional ones as
these functions, with ``out=`` a buffer of its own. In eager mode a function calls the bridge directly, with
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

try:
    import torch
except ModuleNotFoundError as missing:
    if missing.name != "torch":
        raise
    raise ModuleNotFoundError("tavrine_kernels.ops needs torch, which is not installed: "
                              "pip install torch==2.13.0", name="torch") from missing
from torch.compiler import is_compiling as _compiling

from . import _checks, _library, _rows, _run, _signatures
from ._llama import gated_mlp, rms_norm, silu_and_mul

__all__ = ["layer_norm", "tau_tail", "moe_sum", "rotary_embedding", "rotary_embedding_",
           "rotary_cos_sin_cache", "write_kv_cache_", "linear", "linear_residual",
           "mlp_residual", "rms_norm", "silu_and_mul", "gated_mlp"]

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
    if any(name in d for d in own
           for name in ("requires_grad", "is_neg", "dtype", "storage_offset")):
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
_apart = _run.apart
_OUT_ROWS = "(*x's leading extents, out features of weight)"
_OUT_ROWS_W2 = "(*x's leading extents, out features of w2)"
(_LAYER_NORM, _TAU_TAIL, _MOE_SUM, _ROTARY, _KV_CACHE, _LINEAR, _LINEAR_RESIDUAL,
 _MLP_RESIDUAL) = range(8)


def layer_norm(x, weight=None, bias=None, eps=1e-5, *, out=None):
    """Layer norm over the last dimension of x, then ``* weight + bias``.

    ``torch.nn.functional.layer_norm(x, (cols,), weight, bias, eps)``.
    x: (*, cols), any leading dimensions; weight, bias: (cols,) or None (no
    scale, no shift: ``elementwise_affine=False`` or ``bias=False``); all
    float32, bfloat16 or float16, one dtype. eps finite, at least 0. out, if
    given: like x, contiguous (may be x itself). Returns the result (out when
    given), of x's shape."""
    if _compiling():
        return _library.layer_norm(x, weight, bias, eps, out)
    known = _lookup(_LAYER_NORM, x, weight, bias, out)
    if known.__class__ is int and eps.__class__ is float and 0.0 <= eps < _INF:
        return _run.call_layer_norm(x, weight, bias, eps, known, out)
    if known.__class__ is tuple and eps.__class__ is float and 0.0 <= eps < _INF:
        # x of leading dimensions, known: as rows (see _rows.over_rows).
        code, rows, cols, _, shape = known
        if out is None:
            return _run.call_layer_norm(x.view(rows, cols), weight, bias, eps, code,
                                        None).view(*shape)
        _run.call_layer_norm(x.view(rows, cols), weight, bias, eps, code, out.view(rows, cols))
        return out
    if (lead := _rows.leading(x)) is not None:
        return _rows.over_rows("layer_norm", lead, layer_norm, x, (weight, bias, eps),
                               x.shape[-1], out, what="the shape of x", known=known,
                               slot=_LAYER_NORM, signed=(x, weight, bias, out))
    x_, weight_, bias_, code = _checks.layer_norm(x, weight, bias, eps, out)
    if _grad_enabled() and _needs_grad(x_, weight_, bias_):
        return _library.layer_norm(x_, weight_, bias_, eps, out)
    result = _run.layer_norm(x_, weight_, bias_, eps, code, out)
    if known.__class__ is bytes and x_ is x and weight_ is weight and bias_ is bias:
        _remember(_LAYER_NORM, known, code, x, weight, bias, out)
    return result


def _needs_grad(*tensors):
    """Whether autograd records a call with these tensors (None: not given)."""
    return any(t is not None and t.requires_grad for t in tensors)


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
    (slices of a packed tensor will do), stride 1 in the last dimension,
    sharing no memory with each other; positions: (batch, seq), or (1, seq)
    for every sequence of the batch (transformers' position_ids), int64 or
    int32, each below the rows of cos_sin_cache; cos_sin_cache:
    (max_position, rot_dim) float32, bfloat16 or float16 (its own dtype), row p
    the cos of rot_dim/2 angles then their sin (:func:`rotary_cos_sin_cache`
    makes one); rot_dim even, at most head_size. The first rot_dim elements of
    every head are rotated, in float, the rest kept. Returns ``(query, key)``.

    Other layouts go in as views, each token-head as a token of one head:
    query of (batch, heads, seq, head_size), contiguous, as
    ``query.view(batch * heads, seq, head_size)`` with positions
    ``positions[:, None].expand(batch, heads, seq).reshape(batch * heads, seq)``;
    q, k and v packed per head, qkv of (tokens, heads, 3 * head_size), as
    ``qkv[..., :head_size]`` and ``qkv[..., head_size:2 * head_size]`` (each
    (tokens, heads, head_size)) with positions
    ``positions[:, None].expand(tokens, heads)``."""
    if _compiling():
        return _library.rotary_embedding_(query, key, positions, cos_sin_cache, head_size)
    # What is remembered: the rows of cos_sin_cache, the bound of the positions;
    # in a tuple when query and key interleave (their spans meet, as slices of
    # one packed tensor do), so that each call tests that they share no memory.
    known = _lookup(_ROTARY, query, key, positions, cos_sin_cache, head_size)
    if known.__class__ is int and _in_range(positions, 0, known):
        _run.call_rotary_embedding(query, key, positions, cos_sin_cache, head_size)
        return query, key
    if known.__class__ is tuple and _in_range(positions, 0, known[0]):
        _apart(query, key)
        _run.call_rotary_embedding(query, key, positions, cos_sin_cache, head_size)
        return query, key
    positions_, cache = _checks.rotary_embedding(query, key, positions, cos_sin_cache, head_size)
    if _grad_enabled() and (query.requires_grad or key.requires_grad or cache.requires_grad):
        return _library.rotary_embedding_(query, key, positions_, cache, head_size)
    how = _run.rotary_embedding(query, key, positions_, cache, head_size)
    if known.__class__ is bytes and positions_ is positions and cache is cos_sin_cache:
        rows = cache.shape[0]
        _remember(_ROTARY, known, (rows,) if how == _run.INTERLEAVED else rows, query, key,
                  positions, cos_sin_cache, head_size)
    return query, key


def rotary_embedding(query, key, positions, cos_sin_cache, head_size):
    """:func:`rotary_embedding_` on contiguous copies of query and key; returns the copies."""
    # Copying a tensor whose storage was freed would crash: refused first
    # (under torch.compile the operator's checks see real tensors only later).
    if not _compiling():
        _checks.backed("rotary_embedding", ("query", "key"), (query, key))
    query = torch.clone(query, memory_format=torch.contiguous_format)
    key = torch.clone(key, memory_format=torch.contiguous_format)
    return rotary_embedding_(query, key, positions, cos_sin_cache, head_size)


def rotary_cos_sin_cache(max_position, rot_dim, base=10000.0, scaling=1.0, *,
                         device=None):
    """The cos_sin_cache of :func:`rotary_embedding_` as models define it:
    row p holds ``cos(p / scaling * f)`` then ``sin(p / scaling * f)`` for the
    rot_dim / 2 frequencies ``f_i = base ** (-2 i / rot_dim)``, computed in
    float32 as transformers' rotary embeddings compute them (scaling is the
    factor of their "linear" rope scaling; 1 for none).

    max_position: the rows (positions 0 to max_position - 1); rot_dim: even,
    at least 2. Returns a contiguous (max_position, rot_dim) float32 tensor on
    device (the default device when None)."""
    if type(max_position) is not int or max_position < 0:
        raise _checks.fail_value("rotary_cos_sin_cache", f"max_position must be an int, at "
                                                         f"least 0, got {max_position!r}")
    if type(rot_dim) is not int or rot_dim < 2 or rot_dim % 2:
        raise _checks.fail_value("rotary_cos_sin_cache", f"rot_dim must be an even int, at "
                                                         f"least 2, got {rot_dim!r}")
    if not (0.0 < base < _INF) or not (0.0 < scaling < _INF):
        raise _checks.fail_value("rotary_cos_sin_cache", f"base and scaling must be finite and "
                                                         f"above 0, got {base!r} and {scaling!r}")
    exponents = torch.arange(0, rot_dim, 2, dtype=torch.int64, device=device).float() / rot_dim
    inv_freq = 1.0 / (base ** exponents)
    t = torch.arange(max_position, dtype=torch.int64, device=device).float() / scaling
    freqs = torch.outer(t, inv_freq)
    return torch.cat((freqs.cos(), freqs.sin()), dim=-1)


def write_kv_cache_(key_cache, value_cache, key, value, slot_mapping, *, k_scale=None,
                    v_scale=None):
    """Writes each token's key and value rows into its slot of paged caches.

    key, value: (tokens, heads, head_size), or (tokens, heads * head_size) with
    the cache's heads and head_size, float32, bfloat16 or float16, one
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

    x: (*, in features), any leading dimensions; weight: (out features, in
    features), contiguous or the transposed view of an (in features, out
    features) tensor (GPT-2's Conv1D: ``weight.t()``), read in place either
    way; bias: (out features,) or None; float32, bfloat16 or float16, one
    dtype. Returns (*, out features) (out when given, contiguous; it must not
    share memory with an input)."""
    if _compiling():
        return _library.linear(x, weight, bias, out)
    known = _lookup(_LINEAR, x, weight, bias, out)
    if known.__class__ is int:
        return _run.call_linear(x, weight, bias, known, out)
    if known.__class__ is tuple:
        code, rows, k, n, shape = known
        if out is None:
            return _run.call_linear(x.view(rows, k), weight, bias, code, None).view(*shape)
        _run.call_linear(x.view(rows, k), weight, bias, code, out.view(rows, n))
        return out
    if (lead := _rows.leading(x)) is not None:
        return _rows.over_rows("linear", lead, linear, x, (weight, bias),
                               _rows.out_features(weight), out, what=_OUT_ROWS, known=known,
                               slot=_LINEAR, signed=(x, weight, bias, out))
    x_, weight_, bias_, code = _checks.linear(x, weight, bias, out)
    if _grad_enabled() and _needs_grad(x_, weight_, bias_):
        return _library.linear(x_, weight_, bias_, out)
    result = _run.linear(x_, weight_, bias_, code, out)
    if known.__class__ is bytes and x_ is x and weight_ is weight and bias_ is bias:
        _remember(_LINEAR, known, code, x, weight, bias, out)
    return result


def linear_residual(x, weight, bias, residual, *, out=None):
    """``x @ weight.T + bias + residual``, rounded once.

    x: (*, in features), any leading dimensions; weight: (out features, in
    features), or the transposed view of an (in features, out features)
    tensor, as for :func:`linear`; bias: (out features,) or None (no bias);
    residual: (*, out features) with x's leading extents; float32, bfloat16 or
    float16, one dtype. Returns the result (out when given, contiguous; it may
    be residual)."""
    if _compiling():
        return _library.linear_residual(x, weight, bias, residual, out)
    known = _lookup(_LINEAR_RESIDUAL, x, weight, bias, residual, out)
    if known.__class__ is int:
        return _run.call_linear_residual(x, weight, bias, residual, known, out)
    if known.__class__ is tuple:
        code, rows, k, n, shape = known
        if out is None:
            return _run.call_linear_residual(x.view(rows, k), weight, bias, residual.view(rows, n),
                                             code, None).view(*shape)
        _run.call_linear_residual(x.view(rows, k), weight, bias, residual.view(rows, n), code,
                                  out.view(rows, n))
        return out
    if (lead := _rows.leading(x)) is not None:
        return _rows.over_rows("linear_residual", lead, linear_residual, x,
                               (weight, bias, residual), _rows.out_features(weight), out,
                               residual_at=2, what=_OUT_ROWS, known=known,
                               slot=_LINEAR_RESIDUAL, signed=(x, weight, bias, residual, out))
    checked = _checks.linear_residual(x, weight, bias, residual, out)
    x_, weight_, bias_, residual_, code = checked
    if _grad_enabled() and _needs_grad(x_, weight_, bias_, residual_):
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

    x: (*, in), any leading dimensions; w1: (hidden, in); b1: (hidden,) or
    None; w2: (out, hidden); b2: (out,) or None; residual: (*, out) with x's
    leading extents; float32, bfloat16 or float16, one dtype (the hidden layer
    is kept in it, rounded once after the GELU). A weight may be the
    transposed view of an (in, out) tensor, read without a copy. approximate:
    "none" (erf) or "tanh", as ``torch.nn.functional.gelu``. Returns the
    result (out when given, contiguous; it may be residual). workspace: a
    contiguous (rows, hidden) tensor of x's dtype, rows the product of x's
    leading extents, that the kernel may use for the hidden layer instead of
    one it makes per call (its contents afterwards are unspecified); under
    torch.compile the operator makes its own."""
    if _compiling():
        return _library.mlp_residual(x, w1, b1, w2, b2, residual, approximate, out)
    known = _lookup(_MLP_RESIDUAL, x, w1, b1, w2, b2, residual, out, workspace)
    if (known.__class__ is int and approximate.__class__ is str
            and (gelu_form := _checks.GELU_FORMS.get(approximate)) is not None):
        return _run.call_mlp_residual(x, w1, b1, w2, b2, residual, gelu_form, out, workspace)
    if (known.__class__ is tuple and approximate.__class__ is str
            and (gelu_form := _checks.GELU_FORMS.get(approximate)) is not None):
        _, rows, k, n, shape = known
        result = _run.call_mlp_residual(x.view(rows, k), w1, b1, w2, b2, residual.view(rows, n),
                                        gelu_form, None if out is None else out.view(rows, n),
                                        workspace)
        return out if out is not None else result.view(*shape)
    if (lead := _rows.leading(x)) is not None:
        return _rows.over_rows("mlp_residual", lead, mlp_residual, x, (w1, b1, w2, b2, residual),
                               _rows.out_features(w2), out, residual_at=4, what=_OUT_ROWS_W2,
                               known=known, slot=_MLP_RESIDUAL,
                               signed=(x, w1, b1, w2, b2, residual, out, workspace),
                               approximate=approximate, workspace=workspace)
    checked = _checks.mlp_residual(x, w1, b1, w2, b2, residual, approximate, out, workspace)
    if _grad_enabled() and _needs_grad(*checked[:6]):
        return _library.mlp_residual(*checked[:6], approximate, out)
    result = _run.mlp_residual(*checked, out, workspace)
    if known.__class__ is bytes and all(t is u for t, u in zip(checked, (x, w1, b1, w2, b2,
                                                                          residual))):
        _remember(_MLP_RESIDUAL, known, 0, x, w1, b1, w2, b2, residual, out, workspace)
    return result


_library._define_inference_ops()
