"""The argument checks of tavrine_kernels.ops: one function per kernel.

Each takes the arguments of its public function, raises TypeError or
ValueError naming the function, the argument, what was expected and what was
given, and otherwise returns the tensors the kernel is to receive (inputs the
kernel reads without their strides made contiguous) with the element type code.
They read only metadata, so the fake implementations of the custom ops run them
too (on fake tensors, with symbolic sizes, with FAKE_PATH set: there tensor
subclasses pass, which eager calls refuse). Index values are checked apart, in
`index_below`, on real CPU tensors only.

The checks are written for the eager path, where they are most of what a call
costs: each test reads as little as it can, and the message of a failure is
made only once the failure is found.

The first check of a process also prepares the device queries of the bridge
(`host.use_host_device()`, which does nothing where CUDA is available) and
fixes which device the kernels serve.
"""

import contextvars
import math
from itertools import chain

import torch

from .. import host
from . import _model_kernels, _signatures
from ..host import use_host_device

Tensor = torch.Tensor

# Element type code of each dtype the kernels with a type code serve.
FLOAT_CODES = {torch.float32: 0, torch.bfloat16: 1, torch.float16: 2}
# Index type codes of the rotary embedding's positions.
POSITION_CODES = {torch.int64: 0, torch.int32: 1}
BFLOAT16_ONLY = {torch.bfloat16: 0}
# One-byte dtypes a float8 e4m3fn KV cache may have.
FLOAT8_CACHE = (torch.uint8, torch.float8_e4m3fn)
GELU_FORMS = {"none": 0, "tanh": 1}
INT32_MAX = 2**31 - 1
_chain = chain.from_iterable

# The device the kernels serve, fixed by prepare(): CPU tensors through the
# host kernels, or CUDA tensors on one device.
_prepared = False
_serves_cpu = True
_cuda_index = -1
# True once prepare() has found that the host kernels serve: the kernels' checks
# then test the common case (CPU tensors of a served dtype) inline, and leave
# anything else to tensors() and out_tensor(), which say what is wrong.
_host = False
F32 = torch.float32
# What torch.Tensor itself publishes: a subclass that keeps both is a tensor
# the bridge can view (nn.Parameter); one that replaces the exchange table
# would have the bridge read its attribute as a table, and one with its own
# __torch_dispatch__ (a wrapper subclass, an eager FakeTensor) has no data the
# kernel can read.
_TENSOR_API = Tensor.__dlpack_c_exchange_api__
_TENSOR_DISPATCH = Tensor.__torch_dispatch__
# True while a fake implementation runs the checks: there the tensors are
# FakeTensors, which stand for tensors and reach no kernel.
FAKE_PATH = contextvars.ContextVar("tavrine_ops_fake_path", default=False)


def prepare():
    """Makes the bridge ready for the host kernels (on a machine without CUDA)
    and fixes the device served. Until it has returned, the next call tries
    again (an exception or an interrupt on the way leaves nothing half done:
    torch.cuda keeps its own functions)."""
    global _prepared, _serves_cpu, _cuda_index, _host
    if _prepared:
        return
    if use_host_device():
        # The bridge has read its device answers; torch.cuda has its own back.
        _serves_cpu = True
        # The entries of the model layers' module keep their own kernel
        # directory and device information: the same ones.
        _model_kernels._set_kernel_dir(host.HOST_KERNEL_DIR)
        host._load_device_information(torch.cuda, _model_kernels.load_device_information)
    else:
        # The kernels run on the device current at the first kernel call, for
        # the life of the process.
        _cuda_index = torch.cuda.current_device()
        _serves_cpu = False
    _host = _serves_cpu
    _prepared = True


def _on_served_device(t):
    if _serves_cpu:
        return t.is_cpu
    return t.is_cuda and t.get_device() == _cuda_index


# ---- messages ----------------------------------------------------------------------------

def fail_type(fn, message):
    return TypeError(f"ops.{fn}: {message}")


def fail_value(fn, message):
    return ValueError(f"ops.{fn}: {message}")


def _shape(t):
    return "(" + ", ".join(str(n) for n in t.shape) + ("," if t.dim() == 1 else "") + ")"


def _described(t):
    return f"a {t.dim()}-D tensor of shape {_shape(t)}"


def _dtype_names(codes):
    names = [str(d).replace("torch.", "") for d in codes]
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " or " + names[-1]


def _not_a_tensor(fn, name, value):
    return fail_type(fn, f"{name} must be a torch.Tensor, got {type(value).__name__}")


def kind(fn, name, t):
    """A torch.Tensor the kernel can read: torch.Tensor itself, or a subclass
    with torch.Tensor's exchange table and dispatch (any subclass on the fake
    path)."""
    if not isinstance(t, Tensor):
        raise _not_a_tensor(fn, name, t)
    cls = type(t)
    if cls is Tensor or FAKE_PATH.get():
        return
    if (getattr(cls, "__dlpack_c_exchange_api__", None) is not _TENSOR_API
            or getattr(cls, "__torch_dispatch__", None) is not _TENSOR_DISPATCH):
        raise fail_type(fn, f"{name} must be a torch.Tensor or a subclass that keeps its "
                            f"__dlpack_c_exchange_api__ and __torch_dispatch__ (the kernel reads "
                            f"its memory), got {cls.__module__}.{cls.__qualname__}")


def negated(fn, name):
    """The refusal of a tensor the kernel writes that has the negative bit set."""
    return fail_value(fn, f"{name} must be a tensor without the negative bit (the kernel writes "
                          f"its memory without the sign), got a negated view (is_neg() is True)")


def readable(t):
    """t contiguous and without the negative bit: the memory the kernel reads
    holds its values. (A copy of a negated view made by contiguous() already
    has the sign applied; a contiguous negated view is returned as it is.)"""
    t = t.contiguous()
    return t.resolve_neg() if t.is_neg() else t


def read(t):
    """t as the kernel reads it: t itself when contiguous without the negative
    bit, else readable(t)."""
    return readable(t) if t.is_neg() else t.contiguous()


def read_optional(t):
    return None if t is None else read(t)


def given(names, values):
    """The names and values of the arguments that are not None."""
    kept = [(n, v) for n, v in zip(names, values) if v is not None]
    return tuple(n for n, _ in kept), tuple(v for _, v in kept)


def _wrong_device(fn, name, t):
    if _serves_cpu:
        return fail_value(fn, f"{name} must be a CPU tensor (this process has no CUDA: the host "
                              f"kernels serve CPU tensors), got one on {t.device}")
    return fail_value(fn, f"{name} must be on cuda:{_cuda_index}, the device the kernels serve, "
                          f"got one on {t.device}")


def _wrong_dims(fn, name, t, ndim, what, hint=""):
    return fail_value(fn, f"{name} must be {ndim}-D {what}, got {_described(t)}{hint}")


def _wrong_shape(fn, name, t, expected, what):
    return fail_value(fn, f"{name} must have shape {tuple(expected)} ({what}), got "
                          f"{_described(t)}")


# ---- tensors: kind, dtype, device, shape, layout ---------------------------------------------------

def tensors(fn, names, values, codes):
    """Every value a torch.Tensor, the first of a dtype that `codes` holds and
    every other of the same dtype, all on the device the kernels serve.
    Returns the element type code."""
    if not _prepared:
        prepare()
    first = values[0]
    if isinstance(first, Tensor):
        dtype = first.dtype
        code = codes.get(dtype)
        if code is not None:
            if _serves_cpu:
                for t in values:
                    if not (isinstance(t, Tensor) and t.dtype is dtype and t.is_cpu):
                        break
                else:
                    for name, t in zip(names, values):
                        if type(t) is not Tensor:
                            kind(fn, name, t)
                    return code
            else:
                for t in values:
                    if not (isinstance(t, Tensor) and t.dtype is dtype and t.is_cuda
                            and t.get_device() == _cuda_index):
                        break
                else:
                    for name, t in zip(names, values):
                        if type(t) is not Tensor:
                            kind(fn, name, t)
                    return code
    for name, t in zip(names, values):
        kind(fn, name, t)
    if first.dtype not in codes:
        raise fail_type(fn, f"{names[0]} must be {_dtype_names(codes)}, got {first.dtype}")
    for name, t in zip(names, values):
        if t.dtype is not first.dtype:
            raise fail_type(fn, f"{name} must have the dtype of {names[0]} ({first.dtype}), "
                                f"got {t.dtype}")
    for name, t in zip(names, values):
        if not _on_served_device(t):
            raise _wrong_device(fn, name, t)
    raise AssertionError("unreachable: the fast test and the diagnosis disagree")


def index_tensor(fn, name, t, ndim, what, codes=None):
    """An int64 tensor (or of a dtype of `codes`) of `ndim` dimensions (`what`
    names them) on the served device, made contiguous, without the negative bit."""
    kind(fn, name, t)
    if codes is not None:
        if t.dtype not in codes:
            raise fail_type(fn, f"{name} must be {_dtype_names(codes)}, got {t.dtype}")
    elif t.dtype is not torch.int64:
        raise fail_type(fn, f"{name} must be int64 (the kernel reads 64-bit indices), got {t.dtype}")
    if not _on_served_device(t):
        raise _wrong_device(fn, name, t)
    if t.dim() != ndim:
        raise _wrong_dims(fn, name, t, ndim, what)
    return readable(t)


def out_tensor(fn, name, t, expected_shape, like, what):
    """An output given by the caller: a tensor of `like`'s dtype on the served
    device, of the shape the kernel writes, contiguous (the kernel does not see
    its strides), without the negative bit."""
    kind(fn, name, t)
    if (t.dtype is like.dtype and t.shape == expected_shape and t.is_contiguous()
            and not t.is_neg() and (t.is_cpu if _serves_cpu else _on_served_device(t))):
        return
    if t.dtype is not like.dtype:
        raise fail_type(fn, f"{name} must have dtype {like.dtype}, got {t.dtype}")
    if not _on_served_device(t):
        raise _wrong_device(fn, name, t)
    if t.shape != expected_shape:
        raise _wrong_shape(fn, name, t, expected_shape, what)
    if t.is_neg():
        raise negated(fn, name)
    raise fail_value(fn, f"{name} must be contiguous: the kernel writes it row-major without its "
                         f"strides; got strides {t.stride()}")


def backed(fn, names, values):
    """Every tensor with elements has memory: one whose storage was freed (or
    resized to 0 bytes) has a data address of nothing, which the kernel (or a
    copy made for it) would read. Tested before anything reads a tensor."""
    i = _signatures.without_memory(*values)
    if i >= 0:
        raise fail_value(fn, f"{names[i]} has no memory: its storage was freed or resized to "
                             f"0 bytes, with {_described(values[i])}")


def fits_int32(fn, what, value):
    """A size the kernel receives as a signed 32-bit value."""
    if value > INT32_MAX:
        raise fail_value(fn, f"{what} is {value}; the kernel takes it as a 32-bit size "
                             f"(at most {INT32_MAX})")


def written_in_place(fn, name, t):
    """A tensor the kernel writes through its strides: stride 1 in its last
    dimension, and no two elements at one address (as in an expanded view)."""
    if t.is_contiguous() or t.numel() == 0:
        return
    strides = t.stride()
    if t.shape[-1] > 1 and strides[-1] != 1:
        raise fail_value(fn, f"{name} is written in place and must have stride 1 in its last "
                             f"dimension, got strides {strides}")
    # Sufficient for no overlap: ordered by stride, each stride reaches past
    # the span of the dimensions below it.
    span = 1
    for stride, size in sorted((st, sz) for sz, st in zip(t.shape, strides) if sz > 1):
        if stride < span:
            raise fail_value(fn, f"{name} is written in place and must not have elements that "
                                 f"share memory, got {_described(t)} with strides {strides}")
        span = stride * size


def heads_contiguous(t, heads, head_size):
    """True when the heads of each token (dimensions 1 and 2 of t) lie one after
    the other, each contiguous: what kernels taking only the token stride need."""
    s = t.stride()
    return (head_size <= 1 or s[2] == 1) and (heads <= 1 or s[1] == head_size)


# ---- index values --------------------------------------------------------------------------------

def index_below(fn, name, t, limit, what):
    """On a CPU tensor (1-D or 2-D): every value below `limit`. Skipped on CUDA tensors,
    where reading the values would synchronise the stream: there, keeping them
    in range is the caller's duty."""
    count = t.numel()
    if t.is_cpu and count:
        if count <= 32:  # a few tokens (decoding): reading them in Python is quicker
            values = t.tolist()
            most = max(values) if t.dim() == 1 else max(_chain(values))
        else:
            most = t.max().item()
        if most >= limit:
            raise fail_value(fn, f"{name} must lie below {limit} ({what}), got {most}")


def check_scale(fn, name, t):
    """On a CPU tensor: a finite positive scale (the kernel divides by it)."""
    if t.is_cpu:
        value = t.item()
        if not (0.0 < value < math.inf):
            raise fail_value(fn, f"{name} must be finite and above 0, got {value}")


# ---- the kernels ---------------------------------------------------------------------------------
#
# Each reads every attribute it tests once, into a local, and tests the common
# case (every tensor a torch.Tensor on CPU, served by the host kernels, of a
# served dtype; an out= of the right dtype, shape and layout) in one expression.
# When that test fails, tensors() or out_tensor() makes the full test, and says
# what is wrong (or, on CUDA or with a tensor subclass the expression does not
# take, finds nothing wrong).

def layer_norm(x, weight, bias, eps, out):
    """weight and bias may be None (no scale, no shift): the kernel call takes
    constants in their place (see `_run.constant`)."""
    fn = "layer_norm"
    if (_host and type(x) is Tensor and type(weight) is Tensor
            and type(bias) is Tensor and x.is_cpu and weight.is_cpu and bias.is_cpu
            and (code := FLOAT_CODES.get(dtype := x.dtype)) is not None
            and weight.dtype is dtype and bias.dtype is dtype):
        pass
    else:
        code = tensors(fn, *given(("x", "weight", "bias"), (x, weight, bias)), FLOAT_CODES)
        dtype = x.dtype
    x_shape = x.shape
    if len(x_shape) != 2:
        raise _wrong_dims(fn, "x", x, 2, "(rows, cols)")
    cols = x_shape[1]
    if weight is not None and weight.shape != (cols,):
        raise _wrong_shape(fn, "weight", weight, (cols,), "x's columns")
    if bias is not None and bias.shape != (cols,):
        raise _wrong_shape(fn, "bias", bias, (cols,), "x's columns")
    if type(eps) is not float or not (0.0 <= eps < math.inf):
        _epsilon(fn, eps)
    if out is not None and not (_host and type(out) is Tensor and out.is_cpu
                                and out.dtype is dtype and out.shape == x_shape
                                and out.is_contiguous() and not out.is_neg()):
        out_tensor(fn, "out", out, x_shape, x, "the shape of x")
    backed(fn, ("x", "weight", "bias", "out"), (x, weight, bias, out))
    return read(x), read_optional(weight), read_optional(bias), code


def _epsilon(fn, eps):
    if isinstance(eps, bool) or not isinstance(eps, (int, float)):
        raise fail_type(fn, f"eps must be a float, got {type(eps).__name__}")
    if not (0.0 <= eps < math.inf):
        raise fail_value(fn, f"eps must be finite and at least 0, got {eps}")


def tau_tail(qkv, tau, out, norms):
    fn = "tau_tail"
    if (_host and type(qkv) is Tensor and type(tau) is Tensor and qkv.is_cpu
            and tau.is_cpu and (code := FLOAT_CODES.get(dtype := qkv.dtype)) is not None
            and tau.dtype is dtype):
        pass
    else:
        code = tensors(fn, ("qkv", "tau"), (qkv, tau), FLOAT_CODES)
        dtype = qkv.dtype
    qkv_shape, tau_shape = qkv.shape, tau.shape
    if len(qkv_shape) != 3:
        raise _wrong_dims(fn, "qkv", qkv, 3, "(batch, seq, 3 * heads * head_size)")
    if len(tau_shape) != 1:
        raise _wrong_dims(fn, "tau", tau, 1, "(2 * heads,)")
    two_heads = tau_shape[0]
    if two_heads < 2 or two_heads % 2:
        raise fail_value(fn, f"tau must hold 2 * heads temperatures (an even count, at least 2), "
                             f"got {_described(tau)}")
    heads = two_heads // 2
    batch, seq, d = qkv_shape
    if d < 3 * heads or d % (3 * heads):
        raise fail_value(fn, f"qkv's last extent must be 3 * heads * head_size with heads = "
                             f"{heads} (from tau) and head_size at least 1, got {_described(qkv)}")
    if out is not None:
        if not (_host and type(out) is Tensor and out.is_cpu and out.dtype is dtype
                and out.shape == qkv_shape and out.is_contiguous() and not out.is_neg()):
            out_tensor(fn, "out", out, qkv_shape, qkv, "the shape of qkv")
        norms_shape = (batch, seq, two_heads)
        if not (_host and type(norms) is Tensor and norms.is_cpu and norms.dtype is dtype
                and norms.shape == norms_shape and norms.is_contiguous()
                and not norms.is_neg()):
            out_tensor(fn, "norms", norms, norms_shape, qkv, "(batch, seq, 2 * heads)")
    backed(fn, ("qkv", "tau", "out", "norms"), (qkv, tau, out, norms))
    if qkv.is_neg() or tau.is_neg():
        return readable(qkv), readable(tau), code
    return qkv.contiguous(), tau.contiguous(), code


def moe_sum(x, out):
    fn = "moe_sum"
    if not (_host and type(x) is Tensor and x.is_cpu and x.dtype is torch.bfloat16):
        tensors(fn, ("x",), (x,), BFLOAT16_ONLY)
    x_shape = x.shape
    if len(x_shape) != 3:
        raise _wrong_dims(fn, "x", x, 3, "(tokens, topk, hidden)")
    if out is not None:
        out_shape = (x_shape[0], x_shape[2])
        if not (_host and type(out) is Tensor and out.is_cpu
                and out.dtype is torch.bfloat16 and out.shape == out_shape
                and out.is_contiguous() and not out.is_neg()):
            out_tensor(fn, "out", out, out_shape, x, "(tokens, hidden) of x")
    backed(fn, ("x", "out"), (x, out))
    return readable(x) if x.is_neg() else x.contiguous()


def rotary_embedding(query, key, positions, cos_sin_cache, head_size):
    fn = "rotary_embedding_"
    if not (_host and type(query) is Tensor and type(key) is Tensor
            and type(cos_sin_cache) is Tensor and query.is_cpu and key.is_cpu
            and cos_sin_cache.is_cpu and (dtype := query.dtype) in FLOAT_CODES
            and key.dtype is dtype and cos_sin_cache.dtype in FLOAT_CODES):
        tensors(fn, ("query", "key"), (query, key), FLOAT_CODES)
        # The cache may have a dtype of its own (a float32 cache for bfloat16 heads).
        tensors(fn, ("cos_sin_cache",), (cos_sin_cache,), FLOAT_CODES)
    backed(fn, ("query", "key", "positions", "cos_sin_cache"),
           (query, key, positions, cos_sin_cache))
    query_shape, key_shape, cache_shape = query.shape, key.shape, cos_sin_cache.shape
    if not (_host and type(positions) is Tensor and positions.is_cpu
            and positions.dtype in POSITION_CODES and len(tokens := positions.shape) == 2
            and positions.is_contiguous() and not positions.is_neg()
            and (tokens[0] != 1 or len(query_shape) != 3 or query_shape[0] == 1)):
        positions = index_tensor(fn, "positions", positions, 2, "(batch, seq)", POSITION_CODES)
        tokens = positions.shape
        if tokens[0] == 1 and len(query_shape) == 3 and query_shape[0] != 1:
            # One row of positions for every sequence of the batch.
            positions = positions.expand(query_shape[0], tokens[1]).contiguous()
            tokens = positions.shape
    if len(query_shape) != 3:
        raise _wrong_dims(fn, "query", query, 3, "(batch, seq, query heads * head_size)")
    if len(key_shape) != 3:
        raise _wrong_dims(fn, "key", key, 3, "(batch, seq, key heads * head_size)")
    if len(cache_shape) != 2:
        raise _wrong_dims(fn, "cos_sin_cache", cos_sin_cache, 2, "(max_position, rot_dim)")
    # A graph traced with dynamic shapes hands the fake implementation a SymInt
    # when head_size is computed from a shape.
    if type(head_size) is not int and type(head_size) is not torch.SymInt:
        raise fail_type(fn, f"head_size must be an int, got {type(head_size).__name__}")
    if not 1 <= head_size <= INT32_MAX:
        raise fail_value(fn, f"head_size must be at least 1 and fit 32 bits, got {head_size}")
    if query.is_neg() or key.is_neg():
        raise negated(fn, "query" if query.is_neg() else "key")
    batch, seq = tokens
    # What _rotated() tests, for the common layouts (rows of a packed tensor, in
    # order); it looks again, and says what is wrong, when this test fails.
    q_batch, q_seq, q_width = query_shape
    q_token, q_step, q_element = query.stride()
    if not (q_batch == batch and q_seq == seq and q_width % head_size == 0
            and q_width <= INT32_MAX and q_element == 1 and q_step >= q_width
            and q_token >= q_step * seq):
        _rotated(fn, "query", query, query_shape, tokens, head_size)
    k_batch, k_seq, k_width = key_shape
    k_token, k_step, k_element = key.stride()
    if not (k_batch == batch and k_seq == seq and k_width % head_size == 0
            and k_width <= INT32_MAX and k_element == 1 and k_step >= k_width
            and k_token >= k_step * seq):
        _rotated(fn, "key", key, key_shape, tokens, head_size)
    rot_dim = cache_shape[1]
    if rot_dim % 2 or rot_dim > head_size:
        raise fail_value(fn, f"cos_sin_cache's last extent (rot_dim) must be even and at most "
                             f"head_size {head_size}, got {_described(cos_sin_cache)}")
    return positions, read(cos_sin_cache)


def _rotated(fn, name, t, shape, tokens, head_size):
    """query or key of rotary_embedding_ (shape: its 3 extents): (batch, seq) of
    positions, whole heads, widths that fit 32 bits, a layout the kernel can
    rotate in place."""
    batch, seq, width = shape
    if (batch, seq) != tokens:
        raise fail_value(fn, f"{name} must have the (batch, seq) of positions {tuple(tokens)} in "
                             f"dimensions 0 and 1 (positions may also be (1, seq), for every "
                             f"sequence of the batch), got {_described(t)}")
    if width % head_size:
        raise fail_value(fn, f"{name}'s last extent must be a multiple of head_size {head_size}, "
                             f"got {_described(t)}")
    if width > INT32_MAX:
        fits_int32(fn, f"{name}'s last extent", width)
    token, step, element = t.stride()
    # The common layouts (rows of a packed tensor, in order) pass at once.
    if not (element == 1 and step >= width and token >= step * seq):
        written_in_place(fn, name, t)


def write_kv_cache(key_cache, value_cache, key, value, slot_mapping, k_scale, v_scale):
    """Returns key, value, slot_mapping, k_scale, v_scale, the cache type, the
    element type code and the cache's slot count (num_blocks * block_size)."""
    fn = "write_kv_cache_"
    if (_host and type(key) is Tensor and type(value) is Tensor
            and type(key_cache) is Tensor and type(value_cache) is Tensor
            and key.is_cpu and value.is_cpu and key_cache.is_cpu and value_cache.is_cpu
            and (code := FLOAT_CODES.get(dtype := key.dtype)) is not None
            and value.dtype is dtype):
        pass
    else:
        code = tensors(fn, ("key", "value"), (key, value), FLOAT_CODES)
        for name, t in (("key_cache", key_cache), ("value_cache", value_cache)):
            kind(fn, name, t)
            if not _on_served_device(t):
                raise _wrong_device(fn, name, t)
        dtype = key.dtype
    backed(fn, ("key_cache", "value_cache", "key", "value", "slot_mapping", "k_scale", "v_scale"),
           (key_cache, value_cache, key, value, slot_mapping, k_scale, v_scale))
    cache_dtype = key_cache.dtype
    if cache_dtype is dtype:
        cache_type = 0
    elif cache_dtype in FLOAT8_CACHE:
        cache_type = 1
    else:
        raise fail_type(fn, f"key_cache must have key's dtype ({dtype}) or be a float8 "
                            f"e4m3fn cache (float8_e4m3fn or uint8), got {cache_dtype}")
    if value_cache.dtype is not cache_dtype:
        raise fail_type(fn, f"value_cache must have the dtype of key_cache ({cache_dtype}), "
                            f"got {value_cache.dtype}")
    if not (_host and type(slot_mapping) is Tensor and slot_mapping.is_cpu
            and slot_mapping.dtype is torch.int64 and len(slots_shape := slot_mapping.shape) == 1
            and slot_mapping.is_contiguous() and not slot_mapping.is_neg()):
        slot_mapping = index_tensor(fn, "slot_mapping", slot_mapping, 1, "(tokens,)")
        slots_shape = slot_mapping.shape
    key_shape, cache_shape = key.shape, key_cache.shape
    if len(cache_shape) != 4:
        raise _wrong_dims(fn, "key_cache", key_cache, 4, "(num_blocks, block_size, heads, head_size)")
    if len(key_shape) == 2:
        # (tokens, heads * head_size): the heads of each token split out, a view.
        key, value = _split_heads(fn, key, value, cache_shape)
        key_shape = key.shape
    if len(key_shape) != 3:
        raise _wrong_dims(fn, "key", key, 3, "(tokens, heads, head_size) or (tokens, heads * "
                                             "head_size)")
    tokens, heads, head_size = key_shape
    slots = slots_shape[0]
    if tokens != slots:
        raise fail_value(fn, f"key must have one row per slot of slot_mapping ({slots}) "
                             f"in dimension 0, got {_described(key)}")
    if value.shape != key_shape:
        raise _wrong_shape(fn, "value", value, key_shape, "the shape of key")
    num_blocks, block_size, cache_heads, cache_head_size = cache_shape
    if cache_heads != heads or cache_head_size != head_size:
        hint = ""
        if block_size == heads and cache_head_size == head_size:
            hint = ("; for a head-major cache (num_blocks, heads, block_size, head_size) pass "
                    "its permute(0, 2, 1, 3) view")
        raise fail_value(fn, f"key_cache must have shape (num_blocks, block_size, heads, "
                             f"head_size) with key's heads {heads} and head_size {head_size} "
                             f"last, got {_described(key_cache)}{hint}")
    if value_cache.shape != cache_shape:
        raise _wrong_shape(fn, "value_cache", value_cache, cache_shape, "the shape of key_cache")
    if tokens > INT32_MAX or heads > INT32_MAX or head_size > INT32_MAX or block_size > INT32_MAX:
        fits_int32(fn, "the token count", tokens)
        fits_int32(fn, "key's heads", heads)
        fits_int32(fn, "key's head_size", head_size)
        fits_int32(fn, "key_cache's block_size", block_size)
    if key_cache.is_neg() or value_cache.is_neg():
        raise negated(fn, "key_cache" if key_cache.is_neg() else "value_cache")
    if not key_cache.is_contiguous():
        written_in_place(fn, "key_cache", key_cache)
    if not value_cache.is_contiguous():
        written_in_place(fn, "value_cache", value_cache)
    key_strides, value_strides = key_cache.stride(), value_cache.stride()
    if value_strides != key_strides and value_strides[:3] != key_strides[:3]:
        raise fail_value(fn, f"value_cache must have the strides of key_cache "
                             f"{key_strides} (the kernel receives one set), got "
                             f"{value_strides}")
    if cache_type == 1:
        k_scale = _scale(fn, "k_scale", k_scale, key)
        v_scale = _scale(fn, "v_scale", v_scale, key)
    else:
        if k_scale is not None or v_scale is not None:
            raise fail_value(fn, f"k_scale and v_scale are only for a float8 cache; key_cache "
                                 f"has key's dtype {cache_dtype}")
        # Not read for a cache of key's dtype: any tensor will do for the view.
        k_scale = v_scale = key
    if key.is_neg() or not (key.is_contiguous() or heads_contiguous(key, heads, head_size)):
        key = readable(key)
    if value.is_neg() or not (value.is_contiguous() or heads_contiguous(value, heads, head_size)):
        value = readable(value)
    return key, value, slot_mapping, k_scale, v_scale, cache_type, code, num_blocks * block_size


def _split_heads(fn, key, value, cache_shape):
    """key and value of (tokens, heads * head_size) as (tokens, heads,
    head_size), with the heads and head_size of the cache."""
    heads, head_size = cache_shape[2], cache_shape[3]
    width = key.shape[1]
    if width != heads * head_size:
        raise fail_value(fn, f"key of 2 dimensions must be (tokens, heads * head_size) with "
                             f"key_cache's heads {heads} and head_size {head_size}, got "
                             f"{_described(key)}")
    if value.shape != key.shape:
        raise _wrong_shape(fn, "value", value, key.shape, "the shape of key")
    return key.unflatten(1, (heads, head_size)), value.unflatten(1, (heads, head_size))


def _scale(fn, name, s, key):
    if s is None:
        raise fail_value(fn, f"{name} is needed for a float8 cache")
    if isinstance(s, (int, float)) and not isinstance(s, bool):
        s = torch.full((), float(s), dtype=torch.float32, device=key.device)
    if not isinstance(s, Tensor):
        raise fail_type(fn, f"{name} must be a float or a torch.Tensor, got {type(s).__name__}")
    kind(fn, name, s)
    if s.dtype is not torch.float32:
        raise fail_type(fn, f"{name} must be float32, got {s.dtype}")
    if not _on_served_device(s):
        raise _wrong_device(fn, name, s)
    if s.numel() != 1:
        raise fail_value(fn, f"{name} must hold one value, got {_described(s)}")
    return readable(s)


def weight_operand(weight):
    """A linear layer's weight as the kernel reads it: the tensor itself when it
    is contiguous, or when it is the transposed view of a contiguous (in, out)
    tensor (GPT-2's Conv1D passes ``weight.t()``), which the kernels read in
    that layout without a copy; otherwise a contiguous copy. Call it on a
    weight without the negative bit."""
    if weight.is_contiguous() or weight.t().is_contiguous():
        return weight
    return weight.contiguous()


def read_weight(weight):
    """A linear layer's weight as the kernel reads it: weight_operand()'s, or
    readable(weight) for a negated view."""
    return readable(weight) if weight.is_neg() else weight_operand(weight)


def weight_layout(weight):
    """The layout code of a weight weight_operand() returned: 0 contiguous
    (out, in), 1 the transposed view of an (in, out) tensor."""
    return 0 if weight.is_contiguous() else 1


def _linear_sizes(fn, x, weight, w_name="weight", w_what="(out features, in features)",
                  k_what="x's in features"):
    """The (rows, out features) of x @ weight.T; raises when x or weight is not
    2-D, their in features differ or a size does not fit 32 bits."""
    x_shape, w_shape = x.shape, weight.shape
    if len(x_shape) == 2 and len(w_shape) == 2:
        m, k = x_shape
        n, k_weight = w_shape
        if k_weight == k and m <= INT32_MAX and k <= INT32_MAX and n <= INT32_MAX:
            return m, n
    if len(x_shape) != 2:
        raise _wrong_dims(fn, "x", x, 2, "(rows, in features)")
    if len(w_shape) != 2:
        raise _wrong_dims(fn, w_name, weight, 2, w_what)
    if k_weight != k:
        raise fail_value(fn, f"{w_name} must have extent {k} in dimension 1 ({k_what}), got "
                             f"{_described(weight)}")
    fits_int32(fn, "x's rows", m)
    fits_int32(fn, "x's in features", k)
    fits_int32(fn, f"{w_name}'s extent 0", n)
    raise AssertionError("unreachable: the fast test and the diagnosis disagree")


def linear(x, weight, bias, out):
    fn = "linear"
    if (_host and type(x) is Tensor and type(weight) is Tensor and x.is_cpu
            and weight.is_cpu and (code := FLOAT_CODES.get(dtype := x.dtype)) is not None
            and weight.dtype is dtype
            and (bias is None or (type(bias) is Tensor and bias.is_cpu
                                  and bias.dtype is dtype))):
        pass
    else:
        code = tensors(fn, *given(("x", "weight", "bias"), (x, weight, bias)), FLOAT_CODES)
        dtype = x.dtype
    m, n = _linear_sizes(fn, x, weight)
    if bias is not None and bias.shape != (n,):
        raise _wrong_shape(fn, "bias", bias, (n,), "weight's out features")
    if out is not None and not (_host and type(out) is Tensor and out.is_cpu
                                and out.dtype is dtype and out.shape == (m, n)
                                and out.is_contiguous() and not out.is_neg()):
        out_tensor(fn, "out", out, (m, n), x, "(rows of x, out features of weight)")
    backed(fn, ("x", "weight", "bias", "out"), (x, weight, bias, out))
    return read(x), read_weight(weight), read_optional(bias), code


def linear_residual(x, weight, bias, residual, out):
    """bias may be None: the kernel call takes zeros in its place."""
    fn = "linear_residual"
    if (_host and type(x) is Tensor and type(weight) is Tensor
            and type(bias) is Tensor and type(residual) is Tensor
            and x.is_cpu and weight.is_cpu and bias.is_cpu and residual.is_cpu
            and (code := FLOAT_CODES.get(dtype := x.dtype)) is not None
            and weight.dtype is dtype and bias.dtype is dtype and residual.dtype is dtype):
        pass
    else:
        code = tensors(fn, *given(("x", "weight", "bias", "residual"), (x, weight, bias, residual)),
                       FLOAT_CODES)
        dtype = x.dtype
    m, n = _linear_sizes(fn, x, weight)
    if bias is not None and bias.shape != (n,):
        raise _wrong_shape(fn, "bias", bias, (n,), "weight's out features")
    if residual.shape != (m, n):
        raise _wrong_shape(fn, "residual", residual, (m, n), "(rows of x, out features of weight)")
    if out is not None and not (_host and type(out) is Tensor and out.is_cpu
                                and out.dtype is dtype and out.shape == (m, n)
                                and out.is_contiguous() and not out.is_neg()):
        out_tensor(fn, "out", out, (m, n), x, "(rows of x, out features of weight)")
    backed(fn, ("x", "weight", "bias", "residual", "out"), (x, weight, bias, residual, out))
    return read(x), read_weight(weight), read_optional(bias), read(residual), code


def mlp_residual(x, w1, b1, w2, b2, residual, approximate, out, workspace=None):
    """b1 and b2 may be None: the kernel call takes zeros in their place."""
    fn = "mlp_residual"
    if not (_host and type(x) is Tensor and type(w1) is Tensor and type(b1) is Tensor
            and type(w2) is Tensor and type(b2) is Tensor and type(residual) is Tensor
            and x.is_cpu and w1.is_cpu and b1.is_cpu and w2.is_cpu and b2.is_cpu
            and residual.is_cpu and x.dtype in FLOAT_CODES and w1.dtype is x.dtype
            and b1.dtype is x.dtype and w2.dtype is x.dtype and b2.dtype is x.dtype
            and residual.dtype is x.dtype):
        tensors(fn, *given(("x", "w1", "b1", "w2", "b2", "residual"),
                           (x, w1, b1, w2, b2, residual)), FLOAT_CODES)
    dtype = x.dtype
    gelu_form = GELU_FORMS.get(approximate) if isinstance(approximate, str) else None
    if gelu_form is None:
        raise fail_value(fn, f"approximate must be 'none' or 'tanh', got {approximate!r}")
    m, n = _linear_sizes(fn, x, w1, "w1", "(hidden features, in features)")
    w2_shape = w2.shape
    if len(w2_shape) != 2:
        raise _wrong_dims(fn, "w2", w2, 2, "(out features, hidden features)")
    o, n_w2 = w2_shape
    if n_w2 != n:
        raise fail_value(fn, f"w2 must have extent {n} in dimension 1 (w1's hidden features), "
                             f"got {_described(w2)}")
    if o > INT32_MAX:
        fits_int32(fn, "w2's out features", o)
    if b1 is not None and b1.shape != (n,):
        raise _wrong_shape(fn, "b1", b1, (n,), "w1's hidden features")
    if b2 is not None and b2.shape != (o,):
        raise _wrong_shape(fn, "b2", b2, (o,), "w2's out features")
    if residual.shape != (m, o):
        raise _wrong_shape(fn, "residual", residual, (m, o), "(rows of x, out features of w2)")
    if out is not None and not (_host and type(out) is Tensor and out.is_cpu
                                and out.dtype is dtype and out.shape == (m, o)
                                and out.is_contiguous() and not out.is_neg()):
        out_tensor(fn, "out", out, (m, o), x, "(rows of x, out features of w2)")
    if workspace is not None and not (_host and type(workspace) is Tensor and workspace.is_cpu
                                      and workspace.dtype is dtype and workspace.shape == (m, n)
                                      and workspace.is_contiguous() and not workspace.is_neg()):
        out_tensor(fn, "workspace", workspace, (m, n), x, "(rows of x, hidden features of w1)")
    backed(fn, ("x", "w1", "b1", "w2", "b2", "residual", "out", "workspace"),
           (x, w1, b1, w2, b2, residual, out, workspace))
    return (read(x), read_weight(w1), read_optional(b1), read_weight(w2), read_optional(b2),
            read(residual), gelu_form)
