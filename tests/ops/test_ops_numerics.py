"""Results of every op against the torch formulas, for each dtype it serves, on
shapes with a single row and sizes that are not powers of two, with
non-contiguous inputs, into out= tensors and in place."""
import pytest
import torch

from reference import (FLOAT_DTYPES, assert_close, kv_cache_ref, layer_norm_ref, linear_ref,
                       linear_residual_ref, mlp_residual_ref, moe_sum_ref, randn, rotary_ref,
                       tau_tail_ref, tolerance_of)

from tavrine_kernels import ops

# How an input reaches the op: as made, transposed twice (same values, strides
# of a transpose) or as every other column of a wider tensor.
LAYOUTS = ("contiguous", "transposed", "strided")


def laid_out(t, layout):
    if layout == "contiguous" or t.dim() < 2:
        return t
    if layout == "transposed":
        return t.transpose(-1, -2).contiguous().transpose(-1, -2)
    wide = torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)
    wide[..., ::2] = t
    return wide[..., ::2]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("rows, cols", [(1, 1), (1, 37), (5, 96), (7, 1000)])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_layer_norm_matches_torch(g, dtype, rows, cols, layout):
    x = randn(g, rows, cols, dtype=dtype)
    weight, bias = randn(g, cols, dtype=dtype), randn(g, cols, dtype=dtype)
    got = ops.layer_norm(laid_out(x, layout), weight, bias, 1e-3)
    assert got.dtype == dtype and got.shape == (rows, cols) and got.is_contiguous()
    assert_close(got, layer_norm_ref(x, weight, bias, 1e-3), tolerance_of(dtype))


def test_layer_norm_writes_out_or_works_in_place(g):
    x, weight, bias = randn(g, 3, 20), randn(g, 20), randn(g, 20)
    want = layer_norm_ref(x, weight, bias)
    out = torch.empty(3, 20)
    assert ops.layer_norm(x, weight, bias, out=out) is out
    assert_close(out, want, tolerance_of(torch.float32))
    assert ops.layer_norm(x, weight, bias, out=x) is x
    assert_close(x, want, tolerance_of(torch.float32))


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("batch, seq, heads, size", [(1, 1, 1, 1), (2, 3, 5, 7), (1, 4, 8, 64)])
def test_tau_tail_matches_torch(g, dtype, batch, seq, heads, size):
    qkv = randn(g, batch, seq, 3 * heads * size, dtype=dtype)
    qkv[0, 0, :size] = 0  # a zero head: its norm is below the floor
    tau = (torch.rand(2 * heads, generator=g) + 0.5).to(dtype)
    want_out, want_norms = tau_tail_ref(qkv, tau)
    out, norms = ops.tau_tail(laid_out(qkv, "strided"), tau)
    assert norms.shape == (batch, seq, 2 * heads) and norms.dtype == dtype
    assert_close(out, want_out, tolerance_of(dtype))
    assert_close(norms, want_norms, tolerance_of(dtype))
    norms = torch.empty_like(norms)
    got = ops.tau_tail(qkv, tau, out=(qkv, norms))  # out may be qkv itself
    assert got[0] is qkv and got[1] is norms
    assert_close(qkv, want_out, tolerance_of(dtype))


@pytest.mark.parametrize("tokens, topk, hidden", [(1, 1, 1), (3, 0, 5), (6, 5, 100)])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_moe_sum_matches_torch(g, tokens, topk, hidden, layout):
    x = randn(g, tokens, topk, hidden, dtype=torch.bfloat16)
    got = ops.moe_sum(laid_out(x, layout))
    assert got.shape == (tokens, hidden) and got.dtype == torch.bfloat16
    assert_close(got, moe_sum_ref(x), tolerance_of(torch.bfloat16))


def rotary_inputs(g, batch, seq, q_heads, kv_heads, size, rot, layout):
    """query and key as contiguous tensors, as slices of one packed q|k|v, or as
    (seq, batch) tensors transposed."""
    if layout == "slices":
        packed = randn(g, batch, seq, (q_heads + 2 * kv_heads) * size)
        return (packed[..., :q_heads * size],
                packed[..., q_heads * size:(q_heads + kv_heads) * size], packed)
    if layout == "transposed":
        return (randn(g, seq, batch, q_heads * size).transpose(0, 1),
                randn(g, seq, batch, kv_heads * size).transpose(0, 1), None)
    return randn(g, batch, seq, q_heads * size), randn(g, batch, seq, kv_heads * size), None


@pytest.mark.parametrize("batch, seq, q_heads, kv_heads, size, rot",
                         [(1, 1, 1, 1, 2, 2), (2, 3, 5, 1, 12, 6), (3, 7, 4, 2, 16, 0)])
@pytest.mark.parametrize("layout", ("contiguous", "slices", "transposed"))
def test_rotary_embedding_rotates_in_place_and_keeps_the_rest(g, batch, seq, q_heads, kv_heads,
                                                              size, rot, layout):
    query, key, packed = rotary_inputs(g, batch, seq, q_heads, kv_heads, size, rot, layout)
    untouched = packed[..., (q_heads + kv_heads) * size:].clone() if packed is not None else None
    positions = torch.randint(0, 23, (batch, seq), generator=g)
    positions[0, 0] = 22  # the last row of the cache
    cache = randn(g, 23, rot)
    want_q, want_k = (rotary_ref(t, positions, cache, size) for t in (query, key))
    got = ops.rotary_embedding_(query, key, positions, cache, size)
    assert got[0] is query and got[1] is key
    assert_close(query, want_q, tolerance_of(torch.float32))
    assert_close(key, want_k, tolerance_of(torch.float32))
    if packed is not None:
        assert torch.equal(packed[..., (q_heads + kv_heads) * size:], untouched)


def test_functional_rotary_embedding_leaves_its_inputs(g):
    query, key, _ = rotary_inputs(g, 2, 3, 2, 1, 8, 8, "slices")
    before = query.clone(), key.clone()
    positions = torch.randint(0, 5, (2, 3), generator=g)
    cache = randn(g, 5, 8, dtype=torch.float32)
    q, k = ops.rotary_embedding(query, key, positions, cache, 8)
    assert torch.equal(query, before[0]) and torch.equal(key, before[1])
    assert_close(q, rotary_ref(query, positions, cache, 8), tolerance_of(torch.float32))
    assert_close(k, rotary_ref(key, positions, cache, 8), tolerance_of(torch.float32))


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("cache_layout", ("block-major", "head-major"))
@pytest.mark.parametrize("rows_layout", ("contiguous", "slices"))
def test_kv_cache_write_matches_torch(g, dtype, cache_layout, rows_layout):
    tokens, heads, size, blocks, block = 7, 3, 5, 3, 4
    if rows_layout == "slices":  # key and value of one (tokens, 2, heads, size) tensor
        both = randn(g, tokens, 2, heads, size, dtype=dtype)
        key, value = both[:, 0], both[:, 1]
    else:
        key, value = randn(g, tokens, heads, size, dtype=dtype), randn(g, tokens, heads, size,
                                                                      dtype=dtype)
    if cache_layout == "head-major":
        caches = [torch.zeros(blocks, heads, block, size, dtype=dtype).permute(0, 2, 1, 3)
                  for _ in range(2)]
    else:
        caches = [torch.zeros(blocks, block, heads, size, dtype=dtype) for _ in range(2)]
    slots = torch.randperm(blocks * block, generator=g)[:tokens]
    slots[::3] = -1
    slots[1] = blocks * block - 1  # the last slot
    want = kv_cache_ref(caches[0], key, slots), kv_cache_ref(caches[1], value, slots)
    got = ops.write_kv_cache_(*caches, key, value, slots)
    assert got[0] is caches[0] and got[1] is caches[1]
    assert torch.equal(caches[0], want[0]) and torch.equal(caches[1], want[1])


@pytest.mark.parametrize("cache_dtype", (torch.uint8, torch.float8_e4m3fn))
@pytest.mark.parametrize("scales", ((0.5, 2.0), "tensors"))
def test_kv_cache_write_stores_float8_with_scales(g, cache_dtype, scales):
    tokens, heads, size, blocks, block = 6, 2, 8, 2, 4
    key, value = randn(g, tokens, heads, size, dtype=torch.bfloat16, scale=50), randn(
        g, tokens, heads, size, dtype=torch.bfloat16, scale=50)
    caches = [torch.zeros(blocks, block, heads, size, dtype=cache_dtype) for _ in range(2)]
    slots = torch.tensor([3, -1, 0, 7, 5, 6])
    k_scale, v_scale = (0.5, 2.0) if scales != "tensors" else (torch.tensor(0.5), torch.tensor([2.0]))
    want = kv_cache_ref(caches[0], key, slots, 0.5), kv_cache_ref(caches[1], value, slots, 2.0)
    ops.write_kv_cache_(*caches, key, value, slots, k_scale=k_scale, v_scale=v_scale)
    assert torch.equal(caches[0].view(torch.uint8), want[0].view(torch.uint8))
    assert torch.equal(caches[1].view(torch.uint8), want[1].view(torch.uint8))


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("m, k, n", [(1, 1, 1), (1, 33, 7), (5, 0, 3), (9, 100, 65)])
@pytest.mark.parametrize("with_bias", (True, False))
@pytest.mark.parametrize("layout", LAYOUTS)
def test_linear_matches_torch(g, dtype, m, k, n, with_bias, layout):
    x, weight = randn(g, m, k, dtype=dtype), randn(g, n, k, dtype=dtype, scale=max(k, 1) ** -0.5)
    bias = randn(g, n, dtype=dtype) if with_bias else None
    got = ops.linear(laid_out(x, layout), laid_out(weight, layout), bias)
    assert got.shape == (m, n) and got.dtype == dtype
    assert_close(got, linear_ref(x, weight, bias), tolerance_of(dtype, gemm=True))


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("m, k, n", [(1, 1, 1), (7, 45, 13)])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_linear_residual_matches_torch_also_in_place(g, dtype, m, k, n, layout):
    x, weight = randn(g, m, k, dtype=dtype), randn(g, n, k, dtype=dtype, scale=k ** -0.5)
    bias, residual = randn(g, n, dtype=dtype), randn(g, m, n, dtype=dtype)
    want = linear_residual_ref(x, weight, bias, residual)
    got = ops.linear_residual(laid_out(x, layout), laid_out(weight, layout), bias,
                              laid_out(residual, layout))
    assert_close(got, want, tolerance_of(dtype, gemm=True))
    assert ops.linear_residual(x, weight, bias, residual, out=residual) is residual
    assert_close(residual, want, tolerance_of(dtype, gemm=True))


@pytest.mark.parametrize("m, k, n, o", [(1, 1, 1, 1), (3, 17, 40, 9)])
@pytest.mark.parametrize("approximate", ("none", "tanh"))
@pytest.mark.parametrize("layout", LAYOUTS)
def test_mlp_residual_matches_torch_also_in_place(g, m, k, n, o, approximate, layout):
    x, w1, b1 = randn(g, m, k), randn(g, n, k, scale=k ** -0.5), randn(g, n)
    w2, b2, residual = randn(g, o, n, scale=n ** -0.5), randn(g, o), randn(g, m, o)
    want = mlp_residual_ref(x, w1, b1, w2, b2, residual, approximate)
    got = ops.mlp_residual(laid_out(x, layout), laid_out(w1, layout), b1, laid_out(w2, layout),
                           b2, residual, approximate=approximate)
    assert_close(got, want, tolerance_of(torch.float32, gemm=True))
    ops.mlp_residual(x, w1, b1, w2, b2, residual, approximate=approximate, out=residual,
                     workspace=torch.empty(m, n))
    assert_close(residual, want, tolerance_of(torch.float32, gemm=True))


@pytest.mark.parametrize("dtype", (torch.bfloat16, torch.float16))
@pytest.mark.parametrize("m, k, n, o", [(1, 16, 64, 16), (6, 40, 100, 24)])
@pytest.mark.parametrize("approximate", ("none", "tanh"))
@pytest.mark.parametrize("layout", ("contiguous", "conv1d", "strided"))
def test_mlp_residual_in_half_precision_matches_torch(g, dtype, m, k, n, o, approximate, layout):
    x, w1, b1 = randn(g, m, k, dtype=dtype), randn(g, n, k, dtype=dtype, scale=k ** -0.5), randn(
        g, n, dtype=dtype)
    w2, b2 = randn(g, o, n, dtype=dtype, scale=n ** -0.5), randn(g, o, dtype=dtype)
    residual = randn(g, m, o, dtype=dtype)
    # In float, with the hidden layer rounded once to the dtype, as the kernel keeps it.
    hidden = torch.nn.functional.gelu(linear_ref(x, w1, b1), approximate=approximate).to(dtype)
    want = linear_residual_ref(hidden, w2, b2, residual)
    if layout == "conv1d":  # weights stored (in, out), passed as their transposed views
        w1_, w2_ = w1.t().contiguous().t(), w2.t().contiguous().t()
    else:
        w1_, w2_ = laid_out(w1, layout), laid_out(w2, layout)
    tolerance = (2e-2, 2.0 ** -6) if dtype is torch.bfloat16 else (3e-3, 2.0 ** -9)
    got = ops.mlp_residual(x, w1_, b1, w2_, b2, residual, approximate=approximate)
    assert got.dtype == dtype
    assert_close(got, want, tolerance)
    workspace = torch.empty(m, n, dtype=dtype)
    assert ops.mlp_residual(x, w1_, b1, w2_, b2, residual, approximate=approximate, out=residual,
                            workspace=workspace) is residual
    assert_close(residual, want, tolerance)
    assert_close(workspace, hidden, tolerance_of(dtype))


@pytest.mark.parametrize("dtype", (torch.bfloat16, torch.float16))
@pytest.mark.parametrize("m", (5, 70))  # one token per sequence; a prefill (other products)
def test_mlp_residual_in_half_precision_is_as_accurate_as_torchs_composition(g, dtype, m):
    """Against float64 on the same half-precision inputs (pythia-14m's MLP, 128 -> 512 ->
    128): the fused block rounds twice (the hidden layer, the output), torch's composition
    after each op, so its root-mean-square error must not be the larger."""
    F = torch.nn.functional
    x, residual = randn(g, m, 128, dtype=dtype), randn(g, m, 128, dtype=dtype)
    w1, b1 = randn(g, 512, 128, dtype=dtype, scale=128 ** -0.5), randn(g, 512, dtype=dtype, scale=0.1)
    w2, b2 = randn(g, 128, 512, dtype=dtype, scale=512 ** -0.5), randn(g, 128, dtype=dtype, scale=0.1)
    d = [t.double() for t in (x, w1, b1, w2, b2, residual)]
    exact = d[5] + F.linear(F.gelu(F.linear(d[0], d[1], d[2])), d[3], d[4])
    rms = lambda got: (got.double() - exact).pow(2).mean().sqrt().item()
    ours = rms(ops.mlp_residual(x, w1, b1, w2, b2, residual))
    torch_composition = rms(F.linear(F.gelu(F.linear(x, w1, b1)), w2, b2) + residual)
    assert ours <= torch_composition, (ours, torch_composition)


def negated(t):
    """t's values as a negated view: -t's memory with the negative bit set."""
    return (-t)._neg_view()


def parameter(t):
    return torch.nn.Parameter(t, requires_grad=False)


def read_form_cases(g, form):
    """(what, result of an op with `form` applied to one input it reads, the
    torch reference)."""
    x, w, b = randn(g, 3, 20), randn(g, 20), randn(g, 20)
    xl, wl, bl, res = randn(g, 4, 12), randn(g, 5, 12), randn(g, 5), randn(g, 4, 5)
    x2, w1, b1, w2, b2 = randn(g, 3, 8), randn(g, 16, 8), randn(g, 16), randn(g, 6, 16), randn(g, 6)
    res2 = randn(g, 3, 6)
    qkv, tau = randn(g, 2, 3, 48), torch.rand(8, generator=g) + 0.5
    moe = randn(g, 3, 2, 8, dtype=torch.bfloat16)
    q, k, cache = randn(g, 2, 3, 16), randn(g, 2, 3, 8), randn(g, 6, 8)
    positions = torch.randint(0, 6, (2, 3), generator=g)
    key, value, slots = randn(g, 3, 2, 8), randn(g, 3, 2, 8), torch.tensor([1, 0, 6])
    caches = lambda: (torch.zeros(2, 4, 2, 8), torch.zeros(2, 4, 2, 8))
    return [
        ("layer_norm x", lambda: ops.layer_norm(form(x), w, b), layer_norm_ref(x, w, b)),
        ("layer_norm weight", lambda: ops.layer_norm(x, form(w), b), layer_norm_ref(x, w, b)),
        ("tau_tail qkv", lambda: ops.tau_tail(form(qkv), tau)[0], tau_tail_ref(qkv, tau)[0]),
        ("moe_sum x", lambda: ops.moe_sum(form(moe)), moe_sum_ref(moe)),
        ("rotary positions", lambda: ops.rotary_embedding(q, k, form(positions), cache, 8)[0],
         rotary_ref(q, positions, cache, 8)),
        ("rotary cos_sin_cache", lambda: ops.rotary_embedding(q, k, positions, form(cache), 8)[1],
         rotary_ref(k, positions, cache, 8)),
        ("write_kv_cache_ key", lambda: ops.write_kv_cache_(*caches(), form(key), value, slots)[0],
         kv_cache_ref(caches()[0], key, slots)),
        ("write_kv_cache_ slot_mapping",
         lambda: ops.write_kv_cache_(*caches(), key, value, form(slots))[1],
         kv_cache_ref(caches()[1], value, slots)),
        ("linear x", lambda: ops.linear(form(xl), wl, bl), linear_ref(xl, wl, bl)),
        ("linear weight", lambda: ops.linear(xl, form(wl)), linear_ref(xl, wl)),
        ("linear bias", lambda: ops.linear(xl, wl, form(bl)), linear_ref(xl, wl, bl)),
        ("linear_residual residual", lambda: ops.linear_residual(xl, wl, bl, form(res)),
         linear_residual_ref(xl, wl, bl, res)),
        ("mlp_residual w2", lambda: ops.mlp_residual(x2, w1, b1, form(w2), b2, res2),
         mlp_residual_ref(x2, w1, b1, w2, b2, res2)),
    ]


@pytest.mark.parametrize("form", (negated, parameter))
@pytest.mark.parametrize("what", [case[0] for case in read_form_cases(torch.Generator(), negated)])
def test_negated_view_or_parameter_input_gives_the_result_of_its_values(g, form, what):
    call, want = next(case[1:] for case in read_form_cases(g, form) if case[0] == what)
    got = call()
    assert_close(got, want, tolerance_of(got.dtype, gemm=True))
