"""ops.rms_norm, silu_and_mul, gated_mlp and rotary_embedding_ in every dtype:
results against torch with any leading dimensions, the in-place forms, the
refusals, a Llama-style decoder layer under torch.compile, and later calls
of a known signature."""
import pytest
import torch

from reference import FLOAT_DTYPES, assert_close, randn, rotary_ref, tolerance_of

from tavrine_kernels import ops

F = torch.nn.functional
e = torch.empty
bf16, f16 = torch.bfloat16, torch.float16


def rms_norm_ref(x, weight, eps):
    return F.rms_norm(x.float(), (x.shape[-1],), None if weight is None else weight.float(), eps)


# ---- results ----------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=str)
@pytest.mark.parametrize("shape, with_weight, eps", [
    ((7, 64), True, 1e-6), ((2, 3, 576), True, 1e-5), ((4, 1, 2, 33), False, 1e-6), ((0, 16), True, 1e-6),
    ((5,), True, 0.1),
], ids=["2-D", "3-D", "4-D-no-weight", "no-rows", "1-D"])
def test_rms_norm_matches_torch(g, dtype, shape, with_weight, eps):
    x = randn(g, *shape, dtype=dtype, scale=2.0)
    weight = randn(g, shape[-1], dtype=dtype) if with_weight else None
    got = ops.rms_norm(x, weight, eps)
    assert got.shape == x.shape and got.dtype == dtype
    assert_close(got, rms_norm_ref(x, weight, eps), tolerance_of(dtype))


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=str)
@pytest.mark.parametrize("where", ["new", "into residual", "into x, out is residual", "out is x"])
def test_rms_norm_with_residual_returns_the_norm_of_the_sum_and_the_sum(g, dtype, where):
    x, residual = randn(g, 3, 4, 96, dtype=dtype), randn(g, 3, 4, 96, dtype=dtype)
    weight = randn(g, 96, dtype=dtype)
    want_sum = x + residual  # as a decoder layer adds, in the dtype
    want = rms_norm_ref(want_sum, weight, 1e-6)
    kwargs = {"new": {}, "into residual": {"residual_out": residual},
              "into x, out is residual": {"residual_out": x, "out": residual},
              "out is x": {"out": x, "residual_out": residual}}[where]
    out, s = ops.rms_norm(x, weight, residual=residual, **kwargs)
    for name, given in (("out", out), ("residual_out", s)):
        if name in kwargs:
            assert given is kwargs[name]
    assert torch.equal(s, want_sum)
    assert_close(out, want, tolerance_of(dtype))


def test_rms_norm_reads_strided_and_negated_inputs_as_they_are(g):
    x = randn(g, 16, 6).t()  # (6, 16), not contiguous
    weight = (-randn(g, 16))._neg_view()
    residual = randn(g, 6, 32)[:, ::2]
    out, s = ops.rms_norm(x, weight, 1e-6, residual=residual)
    assert torch.equal(s, x + residual)
    assert_close(out, rms_norm_ref(x + residual, weight.resolve_neg(), 1e-6), tolerance_of(torch.float32))


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=str)
@pytest.mark.parametrize("shape", [(5, 2 * 96), (2, 3, 2 * 17), (0, 8), (1, 1, 1, 2)], ids=str)
def test_silu_and_mul_matches_torch(g, dtype, shape):
    x = randn(g, *shape, dtype=dtype, scale=3.0)
    d = shape[-1] // 2
    got = ops.silu_and_mul(x)
    assert got.shape == shape[:-1] + (d,)
    assert_close(got, F.silu(x[..., :d].float()) * x[..., d:].float(), tolerance_of(dtype))
    out = e(*shape[:-1], d, dtype=dtype)
    assert ops.silu_and_mul(x, out=out) is out and torch.equal(out, got)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=str)
def test_gated_mlp_is_llamas_mlp(g, dtype):
    hidden, intermediate = 64, 160
    x = randn(g, 2, 5, hidden, dtype=dtype)
    w_gate, w_up = (randn(g, intermediate, hidden, dtype=dtype, scale=hidden ** -0.5) for _ in range(2))
    w_down = randn(g, hidden, intermediate, dtype=dtype, scale=intermediate ** -0.5)
    want = F.linear(F.silu(F.linear(x.float(), w_gate.float())) * F.linear(x.float(), w_up.float()),
                    w_down.float())
    got = ops.gated_mlp(x, torch.cat([w_gate, w_up]), w_down)
    assert got.shape == (2, 5, hidden) and got.dtype == dtype
    # bfloat16 and float16 round the hidden layer (twice) as well.
    assert_close(got, want, tolerance_of(dtype, gemm=True) if dtype is torch.float32 else (2e-2, 2e-2))
    out = e(2, 5, hidden, dtype=dtype)
    assert ops.gated_mlp(x, torch.cat([w_gate, w_up]), w_down, out=out) is out
    assert torch.equal(out, got)


@pytest.mark.parametrize("dtype, cache_dtype, index", [
    (bf16, bf16, torch.int64), (f16, f16, torch.int32), (bf16, torch.float32, torch.int32),
    (torch.float32, torch.float32, torch.int32), (torch.float32, f16, torch.int64),
], ids=str)
def test_rotary_embedding_in_every_dtype_matches_torch(g, dtype, cache_dtype, index):
    packed = randn(g, 2, 5, 4 * 32 + 2 * 2 * 32, dtype=dtype)
    query, key = packed[..., :128], packed[..., 128:192]
    positions = torch.randint(0, 40, (2, 5), generator=g).to(index)
    cache = randn(g, 40, 24, dtype=cache_dtype)  # partial rotary: 24 of 32
    want_query = rotary_ref(query.float(), positions.long(), cache.float(), 32)
    want_key = rotary_ref(key.float(), positions.long(), cache.float(), 32)
    untouched = packed[..., 192:].clone()
    assert ops.rotary_embedding_(query, key, positions, cache, 32) == (query, key)
    assert_close(query, want_query, tolerance_of(dtype))
    assert_close(key, want_key, tolerance_of(dtype))
    assert torch.equal(packed[..., 192:], untouched)


# ---- refusals ---------------------------------------------------------------------------

REFUSALS = [
    ("rms_norm, x float64", lambda: ops.rms_norm(e(2, 8, dtype=torch.float64), e(8, dtype=torch.float64)),
     TypeError, r"ops\.rms_norm: x must be float32, bfloat16 or float16, got torch\.float64"),
    ("rms_norm, weight of another dtype", lambda: ops.rms_norm(e(2, 8), e(8, dtype=bf16)),
     TypeError, r"ops\.rms_norm: weight must have the dtype of x \(torch\.float32\), got torch\.bfloat16"),
    ("rms_norm, weight of another width", lambda: ops.rms_norm(e(2, 8), e(9)), ValueError,
     r"ops\.rms_norm: weight must have shape \(8,\) \(x's last extent\), got a 1-D tensor of shape \(9,\)"),
    ("rms_norm, x 0-D", lambda: ops.rms_norm(torch.tensor(1.0), None), ValueError,
     r"ops\.rms_norm: x must have at least 1 dimension \(\*, hidden\), got a 0-D tensor"),
    ("rms_norm, residual of another shape", lambda: ops.rms_norm(e(2, 8), e(8), residual=e(8)),
     ValueError, r"ops\.rms_norm: residual must have shape \(2, 8\) \(the shape of x\), got .*"),
    ("rms_norm, negative eps", lambda: ops.rms_norm(e(2, 8), e(8), -1.0), ValueError,
     r"ops\.rms_norm: eps must be finite and at least 0, got -1\.0"),
    ("rms_norm, eps a string", lambda: ops.rms_norm(e(2, 8), e(8), "1e-6"), TypeError,
     r"ops\.rms_norm: eps must be a float, got str"),
    ("rms_norm, out not contiguous", lambda: ops.rms_norm(e(2, 8), e(8), out=e(8, 2).t()), ValueError,
     r"ops\.rms_norm: out must be contiguous.*"),
    ("rms_norm, residual_out without a residual", lambda: ops.rms_norm(e(2, 8), e(8), residual_out=e(2, 8)),
     ValueError, r"ops\.rms_norm: residual_out is where x \+ residual goes: it needs a residual"),
    ("rms_norm, out is residual_out", lambda: (lambda o: ops.rms_norm(
        e(2, 8), e(8), residual=e(2, 8), out=o, residual_out=o))(e(2, 8)), ValueError,
     r"ops\.rms_norm: out and residual_out must not share memory: both are written"),
    ("rms_norm, out over the weight", lambda: (lambda o: ops.rms_norm(e(2, 8), o.view(-1)[:8], out=o))(
        e(2, 8)), ValueError, r"ops\.rms_norm: out must not share memory with weight"),
    ("rms_norm, x a list", lambda: ops.rms_norm([1.0, 2.0], None), TypeError,
     r"ops\.rms_norm: x must be a torch\.Tensor, got list"),
    ("silu_and_mul, odd width", lambda: ops.silu_and_mul(e(3, 7)), ValueError,
     r"ops\.silu_and_mul: x's last extent must be even .*got a 2-D tensor of shape \(3, 7\)"),
    ("silu_and_mul, out of the wrong shape", lambda: ops.silu_and_mul(e(3, 8), out=e(3, 8)), ValueError,
     r"ops\.silu_and_mul: out must have shape \(3, 4\) \(x's shape, its last extent halved\), got .*"),
    ("silu_and_mul, int tensor", lambda: ops.silu_and_mul(torch.zeros(3, 8, dtype=torch.int32)),
     TypeError, r"ops\.silu_and_mul: x must be float32, bfloat16 or float16, got torch\.int32"),
    ("silu_and_mul, out is x", lambda: (lambda x: ops.silu_and_mul(x, out=x.view(-1)[:12].view(3, 4)))(
        e(3, 8)), ValueError, r"ops\.silu_and_mul: out must not share memory with x"),
    ("gated_mlp, odd gate_up rows", lambda: ops.gated_mlp(e(2, 8), e(7, 8), e(8, 3)), ValueError,
     r"ops\.gated_mlp: gate_up_weight must be \(2 \* intermediate, 8\) .*"),
    ("gated_mlp, down of the wrong width", lambda: ops.gated_mlp(e(2, 8), e(6, 8), e(8, 4)), ValueError,
     r"ops\.gated_mlp: down_weight must be \(out features, 3\) .*"),
    ("gated_mlp, weights of another dtype", lambda: ops.gated_mlp(e(2, 8), e(6, 8, dtype=f16), e(8, 3)),
     TypeError, r"ops\.gated_mlp: gate_up_weight must have the dtype of x .*"),
    ("rotary, key of another dtype",
     lambda: ops.rotary_embedding_(e(2, 5, 64, dtype=bf16), e(2, 5, 32, dtype=f16),
                                   torch.zeros(2, 5, dtype=torch.int64), e(8, 16), 16),
     TypeError, r"ops\.rotary_embedding_: key must have the dtype of query \(torch\.bfloat16\), "
                r"got torch\.float16"),
    ("rotary, float64 cache",
     lambda: ops.rotary_embedding_(e(2, 5, 64, dtype=bf16), e(2, 5, 32, dtype=bf16),
                                   torch.zeros(2, 5, dtype=torch.int32), e(8, 16, dtype=torch.float64), 16),
     TypeError, r"ops\.rotary_embedding_: cos_sin_cache must be float32, bfloat16 or float16, "
                r"got torch\.float64"),
    ("rotary, an int32 position beyond the cache",
     lambda: ops.rotary_embedding_(e(2, 5, 64, dtype=f16), e(2, 5, 32, dtype=f16),
                                   torch.full((2, 5), 8, dtype=torch.int32), e(8, 16), 16),
     ValueError, r"ops\.rotary_embedding_: positions must lie below 8 \(the rows of cos_sin_cache\), got 8"),
    ("rotary, a negative int32 position",
     lambda: ops.rotary_embedding_(e(2, 5, 64, dtype=f16), e(2, 5, 32, dtype=f16),
                                   torch.full((2, 5), -1, dtype=torch.int32), e(8, 16), 16),
     ValueError, r"ops\.rotary_embedding_: positions must not be negative, got -1"),
]


@pytest.mark.parametrize("call, exception, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_wrong_argument_is_refused_before_the_kernel(call, exception, message):
    with pytest.raises(exception, match=f"^{message}$"):
        call()


# ---- a decoder layer under torch.compile ---------------------------------------------------

def decoder_layer(x, residual, ln1, w_qkv, positions, cache, w_o, ln2, w_gate_up, w_down):
    """A Llama-style decoder layer: fused add + RMS norm, q|k|v projection, rotary
    embedding, a stand-in for attention, the output projection, fused add + RMS
    norm, then the gated MLP."""
    batch, seq, hidden = x.shape
    h, residual = ops.rms_norm(x, ln1, 1e-5, residual=residual)
    qkv = ops.linear(h.view(-1, hidden), w_qkv).view(batch, seq, -1)
    q, k, v = qkv.split(hidden, dim=-1)
    q, k = ops.rotary_embedding(q, k, positions, cache, hidden // 4)
    mixed = (q * k).sum(-1, keepdim=True).sigmoid() * v
    attended = ops.linear(mixed.reshape(-1, hidden), w_o).view(batch, seq, hidden)
    h, residual = ops.rms_norm(attended, ln2, 1e-5, residual=residual)
    return ops.gated_mlp(h, w_gate_up, w_down), residual


def layer_inputs(g, dtype):
    batch, seq, hidden, inter = 2, 3, 32, 48
    r = lambda *shape, scale=1.0: randn(g, *shape, dtype=dtype, scale=scale)
    return (r(batch, seq, hidden), r(batch, seq, hidden), r(hidden), r(3 * hidden, hidden, scale=hidden ** -0.5),
            torch.randint(0, 16, (1, seq), generator=g).expand(batch, seq).contiguous().int(),
            r(16, hidden // 4), r(hidden, hidden, scale=hidden ** -0.5), r(hidden),
            r(2 * inter, hidden, scale=hidden ** -0.5), r(hidden, inter, scale=inter ** -0.5))


@pytest.mark.parametrize("dtype", [torch.float32, bf16], ids=str)
def test_decoder_layer_compiles_into_one_graph_and_matches_eager(g, dtype):
    inputs = layer_inputs(g, dtype)
    torch._dynamo.reset()
    explained = torch._dynamo.explain(decoder_layer)(*inputs)
    assert (explained.graph_count, explained.graph_break_count) == (1, 0), explained.break_reasons
    got = torch.compile(decoder_layer, fullgraph=True)(*inputs)
    want = decoder_layer(*inputs)
    for a, b in zip(got, want):
        assert_close(a, b, (1e-5, 1e-5) if dtype is torch.float32 else (1e-2, 1e-2))


def test_compiled_rms_norm_writes_the_sum_into_the_residual_given(g):
    x, residual, weight = randn(g, 4, 16), randn(g, 4, 16), randn(g, 16)
    want_sum = x + residual

    def layer(x, residual, weight):
        return ops.rms_norm(x, weight, residual=residual, residual_out=residual)[0] * 1

    got = torch.compile(layer, fullgraph=True)(x, residual, weight)
    assert torch.equal(residual, want_sum)
    assert_close(got, rms_norm_ref(want_sum, weight, 1e-6), tolerance_of(torch.float32))


# ---- known signatures --------------------------------------------------------------------

KNOWN = [
    ("rms_norm with residual",
     lambda g: (randn(g, 2, 3, 64, dtype=bf16), randn(g, 64, dtype=bf16), randn(g, 2, 3, 64, dtype=bf16)),
     lambda x, w, r: ops.rms_norm(x, w, 1e-6, residual=r)[0], lambda x, w, r: rms_norm_ref(x + r, w, 1e-6),
     bf16),
    ("rms_norm without weight", lambda g: (randn(g, 5, 64),), lambda x: ops.rms_norm(x, None),
     lambda x: rms_norm_ref(x, None, 1e-6), torch.float32),
    ("silu_and_mul", lambda g: (randn(g, 2, 3, 64, dtype=f16),), ops.silu_and_mul,
     lambda x: F.silu(x[..., :32].float()) * x[..., 32:].float(), f16),
]


@pytest.mark.parametrize("inputs, call, reference, dtype", [k[1:] for k in KNOWN], ids=[k[0] for k in KNOWN])
def test_later_calls_of_a_known_signature_skip_the_checks_and_stay_right(g, monkeypatch, inputs, call,
                                                                         reference, dtype):
    from tavrine_kernels.ops import _llama
    call(*inputs(g))  # known from here on
    checked = []
    for name in ("check_rms_norm", "check_silu_and_mul"):
        original = getattr(_llama, name)
        monkeypatch.setattr(_llama, name, lambda *a, original=original: checked.append(a) or original(*a))
    for _ in range(2):
        args = inputs(g)
        assert_close(call(*args), reference(*args), tolerance_of(dtype))
    assert checked == []
