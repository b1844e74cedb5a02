"""The ops as a torch model calls them, and the misuse that must end in an
exception instead of a wrong result or a crash: any leading dimensions,
optional weights and biases, transformers' position ids, keys of (tokens,
heads * head_size); outputs that overlap an input in part, tensors whose
storage was freed behind a view with an offset."""
import pytest
import torch

from reference import GEMM_FLOAT32, TOLERANCE, assert_close, moe_sum_ref, rotary_ref

from tavrine_kernels import ops
from tavrine_kernels.ops import _run, _signatures

F = torch.nn.functional
e = torch.empty
bf16 = torch.bfloat16
F32_TOLERANCE = TOLERANCE[torch.float32]


def randn(g, *shape, dtype=torch.float32):
    return torch.randn(*shape, generator=g).to(dtype)


def twice(call):
    """call() made twice: the second call has the signature of the first, so
    it takes the path of known signatures."""
    call()
    return call()


# ---- any leading dimensions, optional parameters ------------------------------------------

def cases_of_rows(g):
    """(what, ops call, torch's own) for x of leading dimensions as torch's
    modules pass them, and weights or biases left out."""
    x3, x1 = randn(g, 2, 5, 16), randn(g, 16)
    x4 = randn(g, 2, 5, 3, 16).transpose(1, 2)
    w, b = randn(g, 16), randn(g, 16)
    lw, lb = randn(g, 12, 16), randn(g, 12)
    lwt = randn(g, 16, 12).t()
    res3w = randn(g, 2, 5, 24)
    res3 = randn(g, 2, 5, 12)
    w1, b1, w2, b2 = randn(g, 24, 16), randn(g, 24), randn(g, 12, 24), randn(g, 12)
    return [
        ("layer_norm 3-D", lambda: ops.layer_norm(x3, w, b), lambda: F.layer_norm(x3, (16,), w, b)),
        ("layer_norm 1-D", lambda: ops.layer_norm(x1, w, b), lambda: F.layer_norm(x1, (16,), w, b)),
        ("layer_norm 4-D transposed", lambda: ops.layer_norm(x4, w, b),
         lambda: F.layer_norm(x4, (16,), w, b)),
        ("layer_norm without affine", lambda: ops.layer_norm(x3),
         lambda: F.layer_norm(x3, (16,))),
        ("layer_norm without bias", lambda: ops.layer_norm(x3, w),
         lambda: F.layer_norm(x3, (16,), w)),
        ("layer_norm without weight", lambda: ops.layer_norm(x3, bias=b),
         lambda: F.layer_norm(x3, (16,), None, b)),
        ("linear 3-D", lambda: ops.linear(x3, lw, lb), lambda: F.linear(x3, lw, lb)),
        ("linear 1-D", lambda: ops.linear(x1, lw), lambda: F.linear(x1, lw)),
        ("linear 3-D non-contiguous", lambda: ops.linear(x3.transpose(0, 1), lw, lb),
         lambda: F.linear(x3.transpose(0, 1), lw, lb)),
        ("linear 3-D transposed weight", lambda: ops.linear(x3, lwt, lb),
         lambda: F.linear(x3, lwt, lb)),
        ("linear_residual 3-D strided residual",
         lambda: ops.linear_residual(x3, lw, lb, res3w[..., ::2]),
         lambda: F.linear(x3, lw, lb) + res3w[..., ::2]),
        ("linear_residual 3-D", lambda: ops.linear_residual(x3, lw, lb, res3),
         lambda: F.linear(x3, lw, lb) + res3),
        ("linear_residual without bias", lambda: ops.linear_residual(x3, lw, None, res3),
         lambda: F.linear(x3, lw) + res3),
        ("mlp_residual 3-D", lambda: ops.mlp_residual(x3, w1, b1, w2, b2, res3),
         lambda: F.linear(F.gelu(F.linear(x3, w1, b1)), w2, b2) + res3),
        ("mlp_residual without biases",
         lambda: ops.mlp_residual(x3, w1, None, w2, None, res3, approximate="tanh"),
         lambda: F.linear(F.gelu(F.linear(x3, w1), approximate="tanh"), w2) + res3),
    ]


ROW_CASES = [c[0] for c in cases_of_rows(torch.Generator().manual_seed(0))]


@pytest.mark.parametrize("index", range(len(ROW_CASES)), ids=ROW_CASES)
def test_row_ops_take_what_torch_modules_pass(g, index):
    _, call, want = cases_of_rows(g)[index]
    expected = want()
    for got in (call(), call(), call()):  # the later calls have a known signature
        assert got.shape == expected.shape
        assert_close(got, expected, GEMM_FLOAT32)


def test_outputs_of_leading_dimensions_are_written_in_place(g):
    x, w, b = randn(g, 2, 3, 8), randn(g, 8), randn(g, 8)
    out = e(2, 3, 8)
    assert ops.layer_norm(x, w, b, out=out) is out
    assert_close(out, F.layer_norm(x, (8,), w, b), F32_TOLERANCE)
    lw = randn(g, 4, 8)
    out = e(2, 3, 4)
    assert ops.linear(x, lw, out=out) is out
    assert_close(out, F.linear(x, lw), GEMM_FLOAT32)
    residual = randn(g, 2, 3, 4)
    want = F.linear(x, lw) + residual
    assert ops.linear_residual(x, lw, None, residual, out=residual) is residual
    assert_close(residual, want, GEMM_FLOAT32)


@pytest.mark.parametrize("call, message", [
    (lambda: ops.linear(e(2, 3, 8), e(4, 8), out=e(6, 4)),
     r"out must have shape \(2, 3, 4\) \(\(\*x's leading extents, out features of weight\)\), "
     r"got a 2-D tensor of shape \(6, 4\)"),
    (lambda: ops.linear(e(2, 3, 8), e(4, 8), out=e(2, 4, 3).transpose(1, 2)),
     r"out must be contiguous"),
    (lambda: ops.linear_residual(e(2, 3, 8), e(4, 8), None, e(6, 4)),
     r"residual must have x's leading extents \(2, 3\) before its last, got a 2-D tensor"),
    (lambda: ops.layer_norm(e(())), r"x must be 2-D \(rows, cols\), got a 0-D tensor"),
])
def test_leading_dimensions_that_do_not_agree_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_left_out_parameters_allocate_nothing_per_call(g):
    x = randn(g, 4, 16)
    ops.layer_norm(x)
    kept = dict(_run._constants)
    for _ in range(3):
        ops.layer_norm(x)
        ops.layer_norm(randn(g, 2, 16))
    assert _run._constants.keys() == kept.keys()
    assert all(_run._constants[k] is kept[k] for k in kept)


def test_row_ops_compile_with_leading_dimensions_and_left_out_parameters(g):
    x, w = randn(g, 2, 5, 16), randn(g, 16)
    lw, residual = randn(g, 16, 16), randn(g, 2, 5, 16)

    def block(x, residual):
        h = ops.layer_norm(x, w)
        return ops.linear_residual(h, lw, None, residual)

    compiled = torch.compile(block, fullgraph=True)
    assert_close(compiled(x, residual), F.linear(F.layer_norm(x, (16,), w), lw) + residual,
                 GEMM_FLOAT32)


# ---- rotary embedding as models call it ---------------------------------------------------

def test_cos_sin_cache_matches_rotary_embeddings_as_transformers_define_them():
    base, scaling, rot_dim = 500.0, 2.0, 8
    cache = ops.rotary_cos_sin_cache(32, rot_dim, base, scaling)
    assert cache.shape == (32, rot_dim) and cache.dtype is torch.float32
    # Rotating a one-hot pair by position p turns it by p / scaling * base ** (-2 i / rot_dim).
    i, p = 3, 17
    query = torch.zeros(1, 1, rot_dim)
    query[0, 0, i] = 1.0
    ops.rotary_embedding_(query, torch.zeros(1, 1, rot_dim), torch.tensor([[p]]), cache, rot_dim)
    angle = torch.tensor(p / scaling * base ** (-2 * i / rot_dim))
    assert_close(query[0, 0, [i, i + rot_dim // 2]], torch.stack([angle.cos(), angle.sin()]),
                 F32_TOLERANCE)


@pytest.mark.parametrize("args", [(8, 3), (8, 0), (-1, 8), (8, 8, 0.0), (8, 8, 10.0, float("inf"))])
def test_cos_sin_cache_refuses_sizes_and_bases_it_cannot_make(args):
    with pytest.raises(ValueError, match=r"ops\.rotary_cos_sin_cache: "):
        ops.rotary_cos_sin_cache(*args)


def rotary_layouts(g):
    """(what, query, key, positions for the op, positions for the reference,
    head_size): transformers' position ids, int32, and the layouts the
    docstring shows."""
    heads, head_size, seq = 2, 8, 5
    position_ids = torch.arange(seq)[None]
    packed = randn(g, 3, seq, 3 * heads * head_size)
    per_head = randn(g, 7, heads, 3 * head_size)
    token_positions = torch.arange(7) * 2
    head_major = randn(g, 3, heads, seq, head_size)
    return [
        ("position ids (1, seq) over a batch of 3", packed[..., :16], packed[..., 16:32],
         position_ids, position_ids.expand(3, seq), head_size),
        ("int32 positions", packed[..., :16], packed[..., 16:32],
         position_ids.expand(3, seq).to(torch.int32), position_ids.expand(3, seq), head_size),
        ("q|k|v packed per head", per_head[..., :head_size], per_head[..., head_size:2 * head_size],
         token_positions[:, None].expand(7, heads), token_positions[:, None].expand(7, heads),
         head_size),
        ("(batch, heads, seq, head_size)", head_major.view(6, seq, head_size),
         randn(g, 6, seq, head_size),
         position_ids.expand(3, heads, seq).reshape(6, seq),
         position_ids.expand(6, seq), head_size),
    ]


ROTARY_LAYOUTS = [c[0] for c in rotary_layouts(torch.Generator().manual_seed(0))]


@pytest.mark.parametrize("index", range(len(ROTARY_LAYOUTS)), ids=ROTARY_LAYOUTS)
def test_rotary_takes_the_layouts_models_have(g, index):
    _, query, key, positions, reference_positions, head_size = rotary_layouts(g)[index]
    cache = ops.rotary_cos_sin_cache(16, head_size)
    want_q = rotary_ref(query.clone(), reference_positions, cache, head_size)
    want_k = rotary_ref(key.clone(), reference_positions, cache, head_size)
    ops.rotary_embedding_(query, key, positions, cache, head_size)
    assert_close(query, want_q, F32_TOLERANCE)
    assert_close(key, want_k, F32_TOLERANCE)


# ---- the KV cache written from (tokens, heads * head_size) ---------------------------------

def test_kv_cache_takes_keys_of_heads_times_head_size(g):
    key, value = randn(g, 3, 16), randn(g, 3, 16)
    slots = torch.tensor([5, 0, 9])
    for _ in range(2):
        key_cache, value_cache = torch.zeros(4, 4, 2, 8), torch.zeros(4, 4, 2, 8)
        ops.write_kv_cache_(key_cache, value_cache, key, value, slots)
        assert torch.equal(key_cache.view(16, 16)[slots], key)
        assert torch.equal(value_cache.view(16, 16)[slots], value)


# ---- outputs that overlap an input in part --------------------------------------------------

def partly(buffer, offset, *shape):
    """A contiguous view of buffer (1-D) of shape, from offset on."""
    n = torch.Size(shape).numel()
    return buffer[offset:offset + n].view(shape)


def overlap_cases():
    """(what, call, message): each out (or key) overlaps an input in part."""
    b = e(9, 8)
    buf = e(400)
    qkv = e(2, 5, 96)
    moe = e(200, dtype=bf16)
    return [
        ("layer_norm out one row past x", lambda: ops.layer_norm(b[:-1], e(8), e(8), out=b[1:]),
         r"ops\.layer_norm: out must be x itself or share no memory with it, got one that overlaps it in part"),
        ("linear out over x", lambda: ops.linear(partly(buf, 0, 4, 8), e(6, 8),
                                                 out=partly(buf, 20, 4, 6)),
         r"ops\.linear: out must not share memory with x"),
        ("linear out over weight", lambda: ops.linear(e(4, 8), partly(buf, 0, 6, 8),
                                                      out=partly(buf, 47, 4, 6)),
         r"ops\.linear: out must not share memory with weight"),
        ("linear_residual out over residual",
         lambda: ops.linear_residual(e(4, 8), e(6, 8), e(6), partly(buf, 0, 4, 6),
                                     out=partly(buf, 6, 4, 6)),
         r"ops\.linear_residual: out must be residual itself or share no memory with it, got one that overlaps it in part"),
        ("linear_residual out over bias",
         lambda: ops.linear_residual(e(4, 8), e(6, 8), partly(buf, 100, 6), e(4, 6),
                                     out=partly(buf, 80, 4, 6)),
         r"ops\.linear_residual: out must not share memory with bias \(it may be residual "
         r"itself\)"),
        ("mlp_residual out over residual",
         lambda: ops.mlp_residual(e(4, 8), e(5, 8), e(5), e(6, 5), e(6), partly(buf, 0, 4, 6),
                                  out=partly(buf, 1, 4, 6)),
         r"ops\.mlp_residual: out must be residual itself or share no memory with it, got one that overlaps it in part"),
        ("mlp_residual workspace over out",
         lambda: ops.mlp_residual(e(4, 8), e(5, 8), e(5), e(6, 5), e(6), e(4, 6),
                                  out=partly(buf, 0, 4, 6), workspace=partly(buf, 23, 4, 5)),
         r"ops\.mlp_residual: workspace must not share memory with out"),
        ("tau_tail out over qkv", lambda: ops.tau_tail(qkv[:1], e(16), out=(
            qkv.view(-1)[1:481].view(1, 5, 96), e(1, 5, 16))),
         r"ops\.tau_tail: out must be qkv itself or share no memory with it, got one that overlaps it in part"),
        ("tau_tail norms over qkv", lambda: ops.tau_tail(qkv[:1], e(16), out=(
            e(1, 5, 96), qkv.view(-1)[400:480].view(1, 5, 16))),
         r"ops\.tau_tail: norms must not share memory with qkv"),
        ("moe_sum out over x", lambda: ops.moe_sum(partly(moe, 0, 3, 2, 8),
                                                   out=partly(moe, 40, 3, 8)),
         r"ops\.moe_sum: out must not share memory with x"),
        ("rotary key over query",
         lambda: ops.rotary_embedding_(qkv[..., :64], qkv[..., 48:80], torch.zeros(2, 5, dtype=torch.int64),
                                       e(8, 16), 16),
         r"ops\.rotary_embedding_: key must not share memory with query \(each is rotated in place\)"),
        ("rotary key the query itself",
         lambda: ops.rotary_embedding_(q := qkv[..., :32], q, torch.zeros(2, 5, dtype=torch.int64),
                                       e(8, 16), 16),
         r"ops\.rotary_embedding_: key must not share memory with query \(each is rotated in place\)"),
        ("rotary cache inside query",
         lambda: ops.rotary_embedding_(qkv[..., :64], e(2, 5, 32), torch.zeros(2, 5, dtype=torch.int64),
                                       qkv.view(-1)[:128].view(8, 16), 16),
         r"ops\.rotary_embedding_: query must not share memory with cos_sin_cache"),
    ]


OVERLAPS = [c[0] for c in overlap_cases()]


@pytest.mark.parametrize("index", range(len(OVERLAPS)), ids=OVERLAPS)
def test_an_output_over_an_input_in_part_is_refused_first_time_and_known(index):
    _, call, message = overlap_cases()[index]
    for _ in range(2):
        with pytest.raises(ValueError, match=f"^{message}$"):
            call()


def test_known_signature_then_a_partial_overlap_is_checked_again(g):
    buf = torch.zeros(400)
    x, w = randn(g, 4, 8), randn(g, 6, 8)
    ops.linear(partly(buf, 0, 4, 8).copy_(x), w, out=partly(buf, 100, 4, 6))
    ops.linear(partly(buf, 0, 4, 8), w, out=partly(buf, 100, 4, 6))  # known
    with pytest.raises(ValueError, match=r"out must not share memory with x"):
        ops.linear(partly(buf, 0, 4, 8), w, out=partly(buf, 28, 4, 6))
    qkv = randn(g, 2, 5, 96)
    cache = ops.rotary_cos_sin_cache(8, 16)
    p = torch.zeros(2, 5, dtype=torch.int64)
    twice(lambda: ops.rotary_embedding_(qkv[..., :64], qkv[..., 64:96], p, cache, 16))
    with pytest.raises(ValueError, match=r"key must not share memory with query"):
        ops.rotary_embedding_(qkv[..., :64], qkv[..., 32:64], p, cache, 16)


@pytest.mark.parametrize("a, b, how", [
    (lambda t: t[..., :64], lambda t: t[..., 64:96], 3),  # q and k of a packed q|k|v
    (lambda t: t[..., :64], lambda t: t[..., 63:95], 2),
    (lambda t: t[:, ::2], lambda t: t[:, 1::2], 3),  # interleaved tokens
    (lambda t: t[:, ::2], lambda t: t[:, 2::2], 2),
    (lambda t: t[..., ::2], lambda t: t[..., 1::2], 3),  # interleaved elements
    (lambda t: t[0], lambda t: t[1], 0),
    (lambda t: t, lambda t: t, 1),
    (lambda t: t[..., :32], lambda t: t.view(-1)[:960].view(2, 5, 96)[..., :32], 1),
    (lambda t: t[0, :, :64], lambda t: t[0].t()[:64].t(), 1),  # one layout, two views
    (lambda t: t[0].t(), lambda t: t[0, 1:].t(), 2),
    (lambda t: t[..., :0], lambda t: t, 0),  # no elements
])
def test_overlap_tells_apart_layouts_that_interleave_from_ones_that_share_memory(a, b, how):
    # 0 apart, 1 the same elements, 2 a part shared, 3 interleaved (spans meet, nothing shared)
    t = e(2, 5, 96)
    assert _signatures.overlap(a(t), b(t)) == how
    assert _signatures.overlap(b(t), a(t)) == how


# ---- tensors whose storage was freed behind a view ------------------------------------------

def freed(t):
    t.untyped_storage().resize_(0)
    return t


def gone(*shape, dtype=torch.float32):
    """A view with an offset into a storage since freed (as FSDP frees them)."""
    return freed(torch.zeros(2, *shape, dtype=dtype)[1])


def gone_strided(*shape, dtype=torch.float32):
    """A non-contiguous such view: making it contiguous would read the storage."""
    return freed(torch.zeros(*shape[:-1], 2 * shape[-1] + 1, dtype=dtype)[..., 1::2])


def freed_cases():
    """(what, call, the argument named): each call has one tensor without memory."""
    pos = torch.zeros(2, 5, dtype=torch.int64)
    f8 = torch.float8_e4m3fn
    return [
        ("layer_norm x", lambda: ops.layer_norm(gone(8, 8), e(8), e(8)), "x"),
        ("layer_norm out", lambda: ops.layer_norm(e(8, 8), e(8), e(8), out=gone(8, 8)), "out"),
        ("layer_norm strided weight", lambda: ops.layer_norm(e(8, 8), gone_strided(8), e(8)),
         "weight"),
        ("linear out", lambda: ops.linear(e(4, 8), e(6, 8), out=gone(4, 6)), "out"),
        ("linear strided bias", lambda: ops.linear(e(4, 8), e(6, 8), gone_strided(6)), "bias"),
        ("linear 3-D x", lambda: ops.linear(gone(2, 4, 8), e(6, 8)), "x"),
        ("moe_sum x", lambda: ops.moe_sum(gone(3, 2, 8, dtype=bf16)), "x"),
        ("tau_tail qkv", lambda: ops.tau_tail(gone(1, 5, 96), e(16)), "qkv"),
        ("rotary positions",
         lambda: ops.rotary_embedding_(e(2, 5, 64), e(2, 5, 32),
                                       freed(torch.zeros(2, 11, dtype=torch.int64)[:, 1::2]),
                                       e(8, 16), 16), "positions"),
        ("rotary cache", lambda: ops.rotary_embedding_(e(2, 5, 64), e(2, 5, 32), pos,
                                                       gone_strided(8, 16), 16), "cos_sin_cache"),
        ("rotary_embedding query copied",
         lambda: ops.rotary_embedding(gone_strided(2, 5, 64), e(2, 5, 32), pos, e(8, 16), 16),
         "query"),
        ("kv key", lambda: ops.write_kv_cache_(e(4, 4, 2, 8), e(4, 4, 2, 8), gone_strided(3, 2, 8),
                                               e(3, 2, 8), torch.zeros(3, dtype=torch.int64)),
         "key"),
        ("kv slot_mapping",
         lambda: ops.write_kv_cache_(e(4, 4, 2, 8), e(4, 4, 2, 8), e(3, 2, 8), e(3, 2, 8),
                                     freed(torch.zeros(7, dtype=torch.int64)[1::2])),
         "slot_mapping"),
        ("kv k_scale",
         lambda: ops.write_kv_cache_(e(4, 4, 2, 8, dtype=f8), e(4, 4, 2, 8, dtype=f8), e(3, 2, 8),
                                     e(3, 2, 8), torch.zeros(3, dtype=torch.int64),
                                     k_scale=gone(), v_scale=1.0), "k_scale"),
    ]


FREED = [c[0] for c in freed_cases()]


@pytest.mark.parametrize("index", range(len(FREED)), ids=FREED)
def test_a_tensor_whose_storage_was_freed_behind_a_view_is_refused(index):
    _, call, name = freed_cases()[index]
    with pytest.raises(ValueError, match=rf"{name} has no memory: its storage was freed or "
                                         rf"resized to 0 bytes"):
        call()


def test_a_freed_view_after_a_known_call_is_refused(g):
    x, w, b = randn(g, 8, 8), randn(g, 8), randn(g, 8)
    twice(lambda: ops.layer_norm(x, w, b))
    with pytest.raises(ValueError, match=r"x has no memory"):
        ops.layer_norm(gone(8, 8), w, b)
    moe = randn(g, 3, 2, 8, dtype=bf16)
    assert_close(twice(lambda: ops.moe_sum(moe)), moe_sum_ref(moe), (1e-2, 1e-2))
    with pytest.raises(ValueError, match=r"x has no memory"):
        ops.moe_sum(gone(3, 2, 8, dtype=bf16))
    positions = gone(2, 5, dtype=torch.int64)
    assert _signatures.without_memory(None, 3, x, positions) == 3
    assert _signatures.values_in_range(positions, 0, 1) is False
