"""Generated calls of every op: shapes, dtypes, strides, storage offsets and
one deliberate fault at a time (a dtype, an extent, a number of dimensions, a
device, an index out of range, an out= of the wrong layout). Each call either
matches the torch reference or raises ValueError or TypeError; a valid call
must match. A crash ends this suite's interpreter, which fails the run.

TAVRINE_OPS_EXAMPLES sets how many calls per op (CI keeps the default).
"""
import os

import pytest
import torch

from reference import (TOLERANCE, kv_cache_ref, layer_norm_ref, linear_ref, linear_residual_ref,
                       mlp_residual_ref, moe_sum_ref, rotary_ref, tau_tail_ref)

from tavrine_kernels import ops

hypothesis = pytest.importorskip("hypothesis")
st = hypothesis.strategies

EXAMPLES = int(os.environ.get("TAVRINE_OPS_EXAMPLES", "150"))
SETTINGS = hypothesis.settings(max_examples=EXAMPLES, deadline=None, database=None,
                               suppress_health_check=list(hypothesis.HealthCheck))
LAYOUTS = ("contiguous", "transposed", "strided", "offset")
FAULTS = ("dtype", "extent", "dims", "device")
WRONG_DTYPES = (torch.float64, torch.int32, torch.float16, torch.bfloat16, torch.float32)


class Maker:
    """Makes the tensors of one call as drawn, with at most one fault, on one of
    them. `valid` is False once the call may be invalid."""

    def __init__(self, draw, dtypes):
        self.draw = draw
        self.dtype = draw(st.sampled_from(dtypes))
        self.fault = draw(st.sampled_from((None, None, None) + FAULTS))
        self.valid = True

    def __call__(self, name, *shape, dtype=None, layout=None, low=None, high=None):
        dtype = dtype or self.dtype
        layout = layout or self.draw(st.sampled_from(LAYOUTS), label=f"{name} layout")
        device = "cpu"
        if self.fault and self.draw(st.booleans(), label=f"fault in {name}"):
            self.fault, fault, self.valid = None, self.fault, False
            if fault == "dtype":
                dtype = self.draw(st.sampled_from(WRONG_DTYPES), label=f"{name} dtype")
            elif fault == "extent" and shape:
                i = self.draw(st.integers(0, len(shape) - 1), label=f"{name} extent")
                shape = shape[:i] + (max(shape[i] + self.draw(st.sampled_from((-1, 1))), 0),) + shape[i + 1:]
            elif fault == "dims":
                shape = shape[1:] if shape and self.draw(st.booleans()) else (1, *shape)
            elif fault == "device":
                device = "meta"
        return made(shape, dtype, layout, low, high, device)

    def out(self, name, *shape):
        """An out= tensor, or None; one not contiguous makes the call invalid."""
        if not self.draw(st.booleans(), label=f"{name} given"):
            return None
        t = self(name, *shape)
        self.valid = self.valid and t.is_contiguous()
        return t


def made(shape, dtype, layout, low, high, device):
    if device == "meta":
        return torch.empty(shape, dtype=dtype, device="meta")
    if dtype.is_floating_point:
        values = torch.randn(shape).to(dtype)
    else:
        values = torch.randint(low or 0, high or 8, shape).to(dtype)
    if len(shape) >= 2 and layout == "transposed":
        return values.transpose(-1, -2).contiguous().transpose(-1, -2)
    if len(shape) >= 1 and layout == "strided":
        wide = torch.zeros(*shape[:-1], 2 * shape[-1], dtype=dtype)
        wide[..., ::2] = values
        return wide[..., ::2]
    if layout == "offset":
        flat = torch.zeros(values.numel() + 3, dtype=dtype)
        flat[3:] = values.reshape(-1)
        return flat[3:].view(shape)
    return values


def sizes(draw, n, high=9):
    return tuple(draw(st.integers(1 if i == 0 else 0, high)) for i in range(n))


def either_matches_or_refused(run, want, valid):
    """run() calls the op and returns its results; want() the references,
    made first (the in-place ops change their arguments), which torch itself
    may refuse. The op must then refuse too, with ValueError or TypeError."""
    try:
        wanted = want()
    except Exception:  # torch refuses these arguments itself
        wanted = None
    try:
        results = run()
    except (ValueError, TypeError) as refusal:
        assert not valid, f"a valid call was refused: {refusal}"
        return
    assert wanted is not None, "the op accepted arguments that torch's reference refuses"
    for got, (want_, tolerance) in zip(results, wanted):
        atol, rtol = tolerance
        torch.testing.assert_close(got.double(), want_.double(), atol=atol, rtol=rtol)


def tol(dtype, gemm=False):
    return (1e-4, 1e-4) if gemm and dtype is torch.float32 else TOLERANCE.get(dtype, (1e-4, 1e-2))


FLOATS = (torch.float32, torch.bfloat16, torch.float16)


@SETTINGS
@hypothesis.given(st.data())
def test_layer_norm_and_linear_layers(data):
    draw = data.draw
    m = Maker(draw, FLOATS)
    rows, cols, n = draw(st.integers(1, 6)), draw(st.integers(1, 40)), draw(st.integers(1, 9))
    kind = draw(st.sampled_from(("layer_norm", "linear", "linear_residual")))
    if kind == "layer_norm":
        x, w, b = m("x", rows, cols), m("weight", cols), m("bias", cols)
        out = m.out("out", rows, cols)
        want = lambda: [(layer_norm_ref(x, w, b), tol(x.dtype))]
        run = lambda: [ops.layer_norm(x, w, b, out=out)]
    elif kind == "linear":
        x, w = m("x", rows, cols), m("weight", n, cols)
        b = m("bias", n) if draw(st.booleans()) else None
        out = m.out("out", rows, n)
        want = lambda: [(linear_ref(x, w, b), tol(x.dtype, gemm=True))]
        run = lambda: [ops.linear(x, w, b, out=out)]
    else:
        x, w, b, r = m("x", rows, cols), m("weight", n, cols), m("bias", n), m("residual", rows, n)
        out = m.out("out", rows, n)
        want = lambda: [(linear_residual_ref(x, w, b, r), tol(x.dtype, gemm=True))]
        run = lambda: [ops.linear_residual(x, w, b, r, out=out)]
    either_matches_or_refused(run, want, m.valid)


@SETTINGS
@hypothesis.given(st.data())
def test_mlp_residual(data):
    draw = data.draw
    m = Maker(draw, (torch.float32,))
    rows, k, n, o = draw(st.integers(1, 5)), *(draw(st.integers(0, 12)) for _ in range(3))
    x, w1, b1 = m("x", rows, k), m("w1", n, k), m("b1", n)
    w2, b2, r = m("w2", o, n), m("b2", o), m("residual", rows, o)
    approximate = draw(st.sampled_from(("none", "tanh")))
    want = lambda: [(mlp_residual_ref(x.float(), w1.float(), b1.float(), w2.float(), b2.float(),
                                      r.float(), approximate), tol(torch.float32, gemm=True))]
    run = lambda: [ops.mlp_residual(x, w1, b1, w2, b2, r, approximate=approximate)]
    either_matches_or_refused(run, want, m.valid)


@SETTINGS
@hypothesis.given(st.data())
def test_moe_sum_and_tau_tail(data):
    draw = data.draw
    if draw(st.booleans()):
        m = Maker(draw, (torch.bfloat16,))
        x = m("x", draw(st.integers(1, 5)), draw(st.integers(0, 4)), draw(st.integers(0, 20)))
        want = lambda: [(moe_sum_ref(x), tol(torch.bfloat16))]
        run = lambda: [ops.moe_sum(x)]
    else:
        m = Maker(draw, FLOATS)
        heads, size = draw(st.integers(1, 4)), draw(st.integers(1, 9))
        qkv = m("qkv", draw(st.integers(1, 3)), draw(st.integers(1, 3)), 3 * heads * size)
        tau = m("tau", 2 * heads)
        want = lambda: [(t, tol(qkv.dtype)) for t in tau_tail_ref(qkv, tau)]
        run = lambda: list(ops.tau_tail(qkv, tau))
    either_matches_or_refused(run, want, m.valid)


@SETTINGS
@hypothesis.given(st.data())
def test_rotary_embedding(data):
    draw = data.draw
    m = Maker(draw, (torch.float32,))
    batch, seq = draw(st.integers(1, 3)), draw(st.integers(1, 4))
    head = draw(st.integers(1, 8))
    rot = 2 * draw(st.integers(0, head // 2))
    rows = draw(st.integers(1, 6))
    beyond = draw(st.booleans()) and m.fault is None
    # query and key are rotated in place: made contiguous or as slices of a
    # wider tensor (their token strides then exceed their widths).
    query = m("query", batch, seq, head * draw(st.integers(0, 3)),
              layout=draw(st.sampled_from(("contiguous", "offset"))))
    key = m("key", batch, seq, head * draw(st.integers(0, 3)), layout="contiguous")
    if draw(st.booleans()) and key.dim() == 3:
        wider = torch.zeros(*key.shape[:2], key.shape[2] + 5, device=key.device)
        key = wider[..., :key.shape[2]].copy_(key)
    positions = m("positions", batch, seq, dtype=torch.int64, layout="contiguous",
                  high=rows + 3 if beyond else rows)
    cache = m("cos_sin_cache", rows, rot)
    if beyond and positions.is_cpu and positions.numel() and int(positions.max()) >= rows:
        m.valid = False

    def want():
        return [(rotary_ref(t.clone(), positions, cache, head), tol(torch.float32))
                for t in (query, key)]

    def run():
        ops.rotary_embedding_(query, key, positions, cache, head)
        return [query, key]

    either_matches_or_refused(run, want, m.valid)


@SETTINGS
@hypothesis.given(st.data())
def test_write_kv_cache(data):
    draw = data.draw
    m = Maker(draw, FLOATS)
    tokens, heads, size = draw(st.integers(1, 5)), draw(st.integers(1, 3)), draw(st.integers(1, 6))
    blocks, block = draw(st.integers(0, 3)), draw(st.integers(1, 4))
    float8 = draw(st.booleans())
    key, value = m("key", tokens, heads, size), m("value", tokens, heads, size)
    cache_dtype = torch.uint8 if float8 else m.dtype
    caches = [torch.zeros(blocks, block, heads, size, dtype=cache_dtype) for _ in range(2)]
    if draw(st.booleans()):  # head-major storage, seen block-major
        caches = [torch.zeros(blocks, heads, block, size, dtype=cache_dtype).permute(0, 2, 1, 3)
                  for _ in range(2)]
    capacity = blocks * block
    beyond = draw(st.booleans()) and m.fault is None
    slots = m("slot_mapping", tokens, dtype=torch.int64, layout="contiguous", low=-1,
              high=capacity + 3 if beyond else max(capacity, 0))
    if slots.is_cpu and slots.numel() and int(slots.max()) >= capacity:
        m.valid = False
    scales = (0.5, 2.0) if float8 else (None, None)

    def want():
        return [(kv_cache_ref(c, rows, slots, s).view(torch.uint8) if float8 else
                 kv_cache_ref(c, rows, slots), (0.0, 0.0))
                for c, rows, s in zip(caches, (key, value), scales)]

    def run():
        ops.write_kv_cache_(*caches, key, value, slots, k_scale=scales[0], v_scale=scales[1])
        return [c.view(torch.uint8) if float8 else c for c in caches]

    either_matches_or_refused(run, want, m.valid)
