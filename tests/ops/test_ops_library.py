"""The ops as torch custom operators: opcheck on every one, a small
transformer-like block under torch.compile(fullgraph=True) with no graph break
and eager's results, and which path a call takes in eager mode."""
import pytest
import torch
from torch.utils._python_dispatch import TorchDispatchMode

from reference import assert_close, layer_norm_ref, randn, tolerance_of

from tavrine_kernels import ops

e = torch.empty
OPS = torch.ops.tavrine


def samples(g, namespace=OPS):
    """(operator, arguments) for every registered operator, on CPU tensors."""
    OPS = namespace
    r = lambda *shape, dtype=torch.float32: randn(g, *shape, dtype=dtype)
    bf16 = torch.bfloat16
    x, w, b = r(3, 20), r(20), r(20)
    qkv, tau = r(2, 3, 48), torch.rand(8, generator=g) + 0.5
    moe = r(3, 2, 8, dtype=bf16)
    positions = torch.randint(0, 6, (2, 3), generator=g)
    cache = r(6, 8)
    key, value = r(3, 2, 8, dtype=bf16), r(3, 2, 8, dtype=bf16)
    slots = torch.tensor([1, -1, 6])
    xl, wl, bl, res = r(4, 12), r(5, 12), r(5), r(4, 5)
    x2, w1, b1, w2, b2, res2 = r(3, 8), r(16, 8), r(16), r(6, 16), r(6), r(3, 6)
    return [
        (OPS.layer_norm, (x, w, b, 1e-5)),
        (OPS.layer_norm_out, (x, w, b, 1e-5, e(3, 20))),
        (OPS.tau_tail, (qkv, tau)),
        (OPS.tau_tail_out, (qkv, tau, e(2, 3, 48), e(2, 3, 8))),
        (OPS.moe_sum, (moe,)),
        (OPS.moe_sum_out, (moe, e(3, 8, dtype=bf16))),
        (OPS.rotary_embedding, (r(2, 3, 16), r(2, 3, 8), positions, cache, 8)),
        (OPS.write_kv_cache, (torch.zeros(2, 4, 2, 8, dtype=bf16), torch.zeros(2, 4, 2, 8, dtype=bf16),
                              key, value, slots, None, None)),
        (OPS.write_kv_cache, (torch.zeros(2, 4, 2, 8, dtype=torch.uint8),
                              torch.zeros(2, 4, 2, 8, dtype=torch.uint8), key, value, slots,
                              torch.tensor(0.5), torch.tensor(2.0))),
        (OPS.linear, (xl, wl, bl)),
        (OPS.linear, (xl, wl, None)),
        (OPS.linear_out, (xl, wl, bl, e(4, 5))),
        (OPS.linear_residual, (xl, wl, bl, res)),
        (OPS.linear_residual_out, (xl, wl, bl, res, e(4, 5))),
        (OPS.mlp_residual, (x2, w1, b1, w2, b2, res2, "tanh")),
        (OPS.mlp_residual_out, (x2, w1, b1, w2, b2, res2, "none", e(3, 6))),
        (OPS.rms_norm, (r(2, 3, 20, dtype=bf16), r(20, dtype=bf16), 1e-6)),
        (OPS.rms_norm, (x, None, 1e-5)),
        (OPS.rms_norm_out, (x, w, 1e-6, e(3, 20))),
        (OPS.fused_add_rms_norm, (x, r(3, 20), w, 1e-6)),
        (OPS.fused_add_rms_norm_out, (x, r(3, 20), w, 1e-6, e(3, 20), e(3, 20))),
        (OPS.silu_and_mul, (r(2, 3, 16, dtype=torch.float16),)),
        (OPS.silu_and_mul_out, (x, e(3, 10))),
        (OPS.rotary_embedding, (r(2, 3, 16, dtype=bf16), r(2, 3, 8, dtype=bf16),
                                positions.int(), cache, 8)),
    ]


# The operators, and the same without autograd that graphs compiled without grad call.
NAMESPACES = {"tavrine": OPS, "tavrine_inference": torch.ops.tavrine_inference}


@pytest.mark.parametrize("namespace", NAMESPACES)
def test_every_operator_is_sampled(namespace):
    def registered(prefix):
        return {name.split("::")[1].split(".")[0] for name in torch._C._dispatch_get_all_op_names()
                if name.startswith(prefix + "::")}

    sampled = {op._qualified_op_name.split("::")[1]
               for op, _ in samples(torch.Generator().manual_seed(0), NAMESPACES[namespace])}
    assert sampled == registered(namespace) == registered("tavrine")


@pytest.mark.parametrize("namespace", NAMESPACES)
@pytest.mark.parametrize("index", range(len(samples(torch.Generator()))))
def test_opcheck_passes(index, namespace):
    op, args = samples(torch.Generator().manual_seed(index), NAMESPACES[namespace])[index]
    torch.library.opcheck(op, args)


def test_fake_implementation_refuses_what_eager_refuses():
    from torch._subclasses.fake_tensor import FakeTensorMode
    with FakeTensorMode():
        with pytest.raises(ValueError, match=r"^ops\.linear: weight must have extent 8"):
            OPS.linear(e(4, 8), e(6, 7), None)
        out = OPS.tau_tail(e(2, 3, 48), e(8))
    assert [t.shape for t in out] == [(2, 3, 48), (2, 3, 8)]


def block(x, ln_w, ln_b, w_qkv, b_qkv, tau, positions, cache, w_o, b_o, w1, b1, w2, b2):
    """A transformer-block-like function: layer norm, qkv projection, q/k
    temperature normalisation, rotary embedding, an output projection with a
    residual, then an MLP with a residual."""
    batch, seq, width = x.shape
    rows = x.reshape(-1, width)
    h = ops.layer_norm(rows, ln_w, ln_b)
    qkv = ops.linear(h, w_qkv, b_qkv).view(batch, seq, -1)
    qkv, _ = ops.tau_tail(qkv, tau)
    q, k, v = qkv.split(width, dim=-1)
    q, k = ops.rotary_embedding(q, k, positions, cache, width // 4)
    mixed = (q * k).sum(-1, keepdim=True).sigmoid() * v  # a stand-in for attention
    y = ops.linear_residual(mixed.reshape(-1, width), w_o, b_o, rows)
    return ops.mlp_residual(y, w1, b1, w2, b2, y, approximate="tanh").view(batch, seq, width)


def block_inputs(g, device="cpu", seq=5):
    batch, width, heads = 2, 32, 4
    r = lambda *shape, scale=1.0: randn(g, *shape, scale=scale).to(device)
    return (r(batch, seq, width), r(width), r(width), r(3 * width, width, scale=width ** -0.5),
            r(3 * width), (torch.rand(2 * heads, generator=g) + 0.5).to(device),
            torch.randint(0, 16, (batch, seq), generator=g).to(device), r(16, width // heads),
            r(width, width, scale=width ** -0.5), r(width), r(4 * width, width, scale=width ** -0.5),
            r(4 * width), r(width, 4 * width, scale=(4 * width) ** -0.5), r(width))


def compiles_without_graph_breaks_and_matches_eager(inputs):
    torch._dynamo.reset()
    explained = torch._dynamo.explain(block)(*inputs)
    assert (explained.graph_count, explained.graph_break_count) == (1, 0), explained.break_reasons
    compiled = torch.compile(block, fullgraph=True)
    assert_close(compiled(*inputs), block(*inputs), (1e-4, 1e-4))


def test_block_compiles_into_one_graph_and_matches_eager(g):
    compiles_without_graph_breaks_and_matches_eager(block_inputs(g))


def test_block_compiled_with_dynamic_shapes_serves_other_lengths_from_one_graph(g):
    # head_size is computed from a shape in the block: a SymInt at trace time.
    graphs = []

    def backend(graph, example_inputs):
        graphs.append(graph)
        return graph.forward

    torch._dynamo.reset()
    compiled = torch.compile(block, fullgraph=True, dynamic=True, backend=backend)
    for seq in (5, 9, 2):
        inputs = block_inputs(g, seq=seq)
        assert_close(compiled(*inputs), block(*inputs), (1e-4, 1e-4))
    assert len(graphs) == 1


@pytest.mark.parametrize("grad, namespace", [(True, "tavrine"), (False, "tavrine_inference")])
def test_a_graph_compiled_without_grad_calls_the_operators_without_autograd(g, grad, namespace):
    inputs = block_inputs(g)
    graphs = []

    def backend(graph, example_inputs):
        graphs.append(graph)
        return graph.forward

    torch._dynamo.reset()
    with torch.set_grad_enabled(grad):
        got = torch.compile(block, fullgraph=True, backend=backend)(*inputs)
        want = block(*inputs)
    called = {str(n.target).split(".")[0] for n in graphs[0].graph.nodes
              if n.op == "call_function" and str(n.target).startswith("tavrine")}
    assert called == {namespace}
    assert_close(got, want, (1e-4, 1e-4))


def row_calls(g):
    """(name, function of x, x's trailing extent, residual's) for the row ops
    as models call them."""
    w, b, lw, lb = randn(g, 12), randn(g, 12), randn(g, 8, 12, scale=12 ** -0.5), randn(g, 8)
    w1, b1, w2 = randn(g, 16, 12, scale=12 ** -0.5), randn(g, 16), randn(g, 8, 16, scale=0.25)
    return {
        "layer_norm": lambda x, r: ops.layer_norm(x, w, b),
        "linear": lambda x, r: ops.linear(x, lw, lb),
        "linear_residual": lambda x, r: ops.linear_residual(x, lw, None, r),
        "mlp_residual": lambda x, r: ops.mlp_residual(x, w1, b1, w2, None, r, approximate="tanh"),
    }


@pytest.mark.parametrize("grad", [True, False])
@pytest.mark.parametrize("lead", [(), (6,), (2, 3), (1, 2, 3)])
@pytest.mark.parametrize("name", ["layer_norm", "linear", "linear_residual", "mlp_residual"])
def test_compiled_row_ops_take_any_leading_dimensions(g, name, lead, grad):
    call = row_calls(g)[name]
    x, residual = randn(g, *lead, 12), randn(g, *lead, 8)
    torch._dynamo.reset()
    with torch.set_grad_enabled(grad):
        got = torch.compile(call, fullgraph=True)(x, residual)
        want = call(x, residual)
    assert got.shape == want.shape == (*lead, 12 if name == "layer_norm" else 8)
    assert_close(got, want, (1e-5, 1e-5))


@pytest.mark.parametrize("grad", [True, False])
@pytest.mark.parametrize("name", ["linear_residual", "mlp_residual"])
def test_compiled_row_ops_refuse_a_residual_of_other_leading_extents(g, name, grad):
    call = row_calls(g)[name]
    x, residual = randn(g, 2, 3, 12), randn(g, 3, 2, 8)
    message = r"ops\.\w+: residual must have x's leading extents \(2, 3\)"
    with pytest.raises(ValueError, match=message):
        call(x, residual)
    torch._dynamo.reset()
    with torch.set_grad_enabled(grad), pytest.raises(Exception, match=message):
        torch.compile(call, fullgraph=True)(x, residual)


# ---- what inductor writes for the operators without autograd ---------------------------------

def lowered_calls(g):
    """{case: (the public function the graph calls, a call of it, its argument)}: the
    functional operators that inductor's graphs call as the public functions with out=,
    their optional arguments given and not."""
    r = lambda *shape, dtype=torch.float32: randn(g, *shape, dtype=dtype)
    w, b, lw, lb = r(12), r(12), r(8, 12), r(8)
    w1, w2, b2, res = r(16, 12), r(8, 16), r(8), r(2, 3, 8)
    return {
        "layer_norm": ("layer_norm", lambda x: ops.layer_norm(x, w, b, 1e-6), r(2, 3, 12)),
        "layer_norm without affine": ("layer_norm", lambda x: ops.layer_norm(x), r(6, 12)),
        "linear without bias": ("linear", lambda x: ops.linear(x, lw), r(2, 3, 12)),
        "linear, W transposed": ("linear", lambda x: ops.linear(x, lw.t().contiguous().t(), lb),
                                 r(6, 12)),
        "linear_residual": ("linear_residual", lambda x: ops.linear_residual(x, lw, lb, res),
                            r(2, 3, 12)),
        "mlp_residual tanh, no b1": ("mlp_residual", lambda x: ops.mlp_residual(
            x, w1, None, w2, b2, res, approximate="tanh"), r(2, 3, 12)),
        "moe_sum": ("moe_sum", ops.moe_sum, r(3, 2, 8, dtype=torch.bfloat16)),
        "rms_norm": ("rms_norm", lambda x: ops.rms_norm(x, w), r(2, 3, 12)),
        "rms_norm without weight": ("rms_norm", lambda x: ops.rms_norm(x, None, 1e-5), r(6, 12)),
        "silu_and_mul": ("silu_and_mul", ops.silu_and_mul, r(2, 3, 16, dtype=torch.float16)),
    }


LOWERED = list(lowered_calls(torch.Generator()))


@pytest.mark.parametrize("dynamic", [False, True])
@pytest.mark.parametrize("case", LOWERED)
def test_inductor_graph_without_grad_calls_the_public_function_into_its_own_buffer(g, case,
                                                                                  dynamic):
    from torch._inductor.utils import run_and_get_code
    function, call, x = lowered_calls(g)[case]
    torch._dynamo.reset()
    with torch.no_grad():
        got, (code, *_) = run_and_get_code(torch.compile(call, fullgraph=True, dynamic=dynamic), x)
        want = call(x)
    assert f"tavrine_kernels.ops.{function}(" in code and ", out=buf" in code
    assert "torch.ops.tavrine" not in code
    assert got.shape == want.shape
    assert_close(got, want, tolerance_of(x.dtype))


def test_inductor_graph_without_grad_runs_a_block_as_eager_does(g):
    # Lowered calls between in-place operators, a fallback with two outputs
    # (tau_tail) and inductor's own kernels, its buffers reused.
    inputs = block_inputs(g)
    torch._dynamo.reset()
    with torch.no_grad():
        got = torch.compile(block, fullgraph=True)(*inputs)
        want = block(*inputs)
    assert_close(got, want, (1e-4, 1e-4))


def test_inductor_graph_without_grad_refuses_a_freed_input_as_eager_does(g):
    w, b = randn(g, 8), randn(g, 8)
    compiled = torch.compile(lambda x: ops.layer_norm(x, w, b), fullgraph=True)
    torch._dynamo.reset()
    with torch.no_grad():
        x = torch.zeros(2, 8, 8)[1]
        assert_close(compiled(x), layer_norm_ref(x, w, b), tolerance_of(torch.float32))
        x.untyped_storage().resize_(0)
        with pytest.raises(ValueError, match=r"^ops\.layer_norm: x has no memory"):
            compiled(x)


def test_compiled_in_place_ops_write_their_arguments(g):
    cache = torch.zeros(2, 4, 2, 8)
    key, value = randn(g, 3, 2, 8), randn(g, 3, 2, 8)
    slots = torch.tensor([5, -1, 0])

    def write(cache, key, value, slots):
        ops.write_kv_cache_(cache, cache.clone(), key, value, slots)
        return cache * 1

    got = torch.compile(write, fullgraph=True)(cache, key, value, slots)
    assert torch.equal(cache[1, 1], key[0]) and torch.equal(cache[0, 0], key[2])
    assert torch.equal(got, cache)


class DispatchLog(TorchDispatchMode):
    def __init__(self):
        super().__init__()
        self.ops = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.ops.append(str(func))
        return func(*args, **(kwargs or {}))


def test_eager_call_goes_to_the_bridge_without_the_dispatcher():
    x, w, b, out = torch.randn(3, 8), torch.randn(8), torch.randn(8), e(3, 8)
    with DispatchLog() as log:
        ops.layer_norm(x, w, b, out=out)
    assert log.ops == []
    assert_close(out, layer_norm_ref(x, w, b), tolerance_of(torch.float32))


def test_call_that_autograd_records_goes_through_the_custom_op_which_has_no_backward():
    x, b = torch.randn(3, 8), torch.randn(8)
    w = torch.randn(8, requires_grad=True)
    with DispatchLog() as log:
        y = ops.layer_norm(x, w, b)
    assert "tavrine.layer_norm.default" in log.ops and y.requires_grad
    with pytest.raises(RuntimeError, match=r"backward through tavrine\.layer_norm"):
        y.sum().backward()
    with torch.no_grad(), DispatchLog() as log:
        assert not ops.layer_norm(x, w, b).requires_grad
    assert "tavrine.layer_norm.default" not in log.ops
