"""What the ops refuse, with which exception and message, and that a refused
call reaches no kernel: every entry of the bridge is replaced by a spy that
records its calls."""
import re

import pytest
import torch

from tavrine_kernels import _pybridge, ops
from tavrine_kernels.ops import _model_kernels

e = torch.empty
bf16 = torch.bfloat16
ENTRIES = ("layernorm_bias_cuda", "tau_tail_apply_cuda", "moe_sum_bf16", "rotary_embedding",
           "reshape_and_cache_flash", "fused_mlp_gelu_bias_residual", "linear",
           "fused_linear_bias_residual")
MODEL_ENTRIES = ("rotary_embedding_typed", "rms_norm", "silu_and_mul", "linear_typed",
                 "linear_residual_typed", "mlp_typed")


@pytest.fixture
def kernel_calls(monkeypatch):
    calls = []
    for name in ENTRIES:
        monkeypatch.setattr(_pybridge, name, lambda *args, name=name: calls.append(name))
    for name in MODEL_ENTRIES:
        monkeypatch.setattr(_model_kernels, name, lambda *args, name=name: calls.append(name))
    return calls


def pos(*shape, high=8, dtype=torch.int64):
    return torch.randint(0, high, shape).to(dtype)


def rotary(query=None, key=None, positions=None, cache=None, head_size=16):
    """rotary_embedding_ on good arguments, with the ones given replaced."""
    return ops.rotary_embedding_(e(2, 5, 64) if query is None else query,
                                 e(2, 5, 32) if key is None else key,
                                 pos(2, 5) if positions is None else positions,
                                 e(8, 16) if cache is None else cache, head_size)


def kv(key_cache=None, value_cache=None, key=None, value=None, slots=None, **scales):
    return ops.write_kv_cache_(e(4, 4, 2, 8) if key_cache is None else key_cache,
                               e(4, 4, 2, 8) if value_cache is None else value_cache,
                               e(3, 2, 8) if key is None else key,
                               e(3, 2, 8) if value is None else value,
                               pos(3, high=16) if slots is None else slots, **scales)


class OwnExchangeTable(torch.Tensor):
    """A subclass whose exchange attribute is not a table: the bridge would read
    it as one."""
    __dlpack_c_exchange_api__ = 1


def two_tensor(t):
    """A wrapper subclass with its own __torch_dispatch__."""
    from torch.testing._internal.two_tensor import TwoTensor
    return TwoTensor(t, t.clone())


def fake(t):
    """t as a FakeTensor used outside a fake implementation."""
    from torch._subclasses.fake_tensor import FakeTensorMode
    return FakeTensorMode().from_tensor(t)


# The rows of issue 13: inputs that crashed the raw module or gave wrong
# results, through ops. Each: (what, call, exception, message pattern).
NEW_USER_TABLE = [
    ("bfloat16 x with float32 weight and bias (type code 0 with bfloat16 tensors)",
     lambda: ops.layer_norm(e(4, 8, dtype=bf16), e(8), e(8)), TypeError,
     r"ops\.layer_norm: weight must have the dtype of x \(torch\.bfloat16\), got torch\.float32"),
    ("an out smaller than x",
     lambda: ops.layer_norm(e(4, 8), e(8), e(8), out=e(2, 8)), ValueError,
     r"ops\.layer_norm: out must have shape \(4, 8\) \(the shape of x\), got a 2-D tensor of "
     r"shape \(2, 8\)"),
    ("int16 positions",
     lambda: rotary(positions=pos(2, 5, dtype=torch.int16)), TypeError,
     r"ops\.rotary_embedding_: positions must be int64 or int32, got torch\.int16"),
    ("a position beyond the cache",
     lambda: rotary(positions=torch.full((2, 5), 8)), ValueError,
     r"ops\.rotary_embedding_: positions must lie below 8 \(the rows of cos_sin_cache\), got 8"),
    ("a position beyond the cache, among many",
     lambda: rotary(query=e(4, 10, 64), key=e(4, 10, 32),
                    positions=torch.arange(40).view(4, 10) % 9), ValueError,
     r"ops\.rotary_embedding_: positions must lie below 8 \(the rows of cos_sin_cache\), got 8"),
    ("a slot beyond the cache",
     lambda: kv(slots=torch.tensor([0, 16, 1])), ValueError,
     r"ops\.write_kv_cache_: slot_mapping must lie below 16 \(the num_blocks \* block_size "
     r"slots of the cache; a negative slot skips its token\), got 16"),
    ("a 2-D qkv for tau tail",
     lambda: ops.tau_tail(e(5, 96), e(16)), ValueError,
     r"ops\.tau_tail: qkv must be 3-D \(batch, seq, 3 \* heads \* head_size\), got a 2-D "
     r"tensor of shape \(5, 96\)"),
    ("a transposed out",
     lambda: ops.linear(e(4, 8), e(6, 8), out=e(6, 4).t()), ValueError,
     r"ops\.linear: out must be contiguous: the kernel writes it row-major without its "
     r"strides; got strides \(1, 4\)"),
    ("a 3-D x for layer norm with an out of its rows",
     lambda: ops.layer_norm(e(2, 4, 8), e(8), e(8), out=e(8, 8)), ValueError,
     r"ops\.layer_norm: out must have shape \(2, 4, 8\) \(the shape of x\), got a 2-D tensor "
     r"of shape \(8, 8\)"),
    ("float64 tensors",
     lambda: ops.linear(e(4, 8, dtype=torch.float64), e(6, 8, dtype=torch.float64)), TypeError,
     r"ops\.linear: x must be float32, bfloat16 or float16, got torch\.float64"),
    ("float32 for moe_sum",
     lambda: ops.moe_sum(e(4, 2, 8)), TypeError,
     r"ops\.moe_sum: x must be bfloat16, got torch\.float32"),
    ("a mismatched inner size",
     lambda: ops.linear(e(4, 8), e(6, 7)), ValueError,
     r"ops\.linear: weight must have extent 8 in dimension 1 \(x's in features\), got a 2-D "
     r"tensor of shape \(6, 7\)"),
    ("a weight shorter than the row",
     lambda: ops.layer_norm(e(4, 8), e(7), e(8)), ValueError,
     r"ops\.layer_norm: weight must have shape \(8,\) \(x's columns\), got a 1-D tensor of "
     r"shape \(7,\)"),
]


@pytest.mark.parametrize("what, call, exception, message", NEW_USER_TABLE,
                         ids=[row[0] for row in NEW_USER_TABLE])
def test_new_user_mistake_ends_in_its_exception_before_any_kernel(kernel_calls, what, call,
                                                                    exception, message):
    with pytest.raises(exception, match=f"^{message}$"):
        call()
    assert kernel_calls == []


def test_transposed_inputs_are_made_contiguous_but_a_transposed_weight_is_read_in_place(
        kernel_calls, monkeypatch):
    seen = []
    monkeypatch.setattr(_pybridge, "linear", lambda out, x, w, *rest: seen.append(("bridge", x, w, rest)))
    monkeypatch.setattr(_model_kernels, "linear_typed",
                        lambda out, x, w, *rest: seen.append(("typed", x, w, rest)))
    # Values that torch.equal can compare (an empty tensor's bytes may hold NaN).
    x, conv1d_weight = torch.randn(4, 8).t(), e(4, 6)  # a Conv1D weight: (in, out)
    ops.linear(x, conv1d_weight.t())
    where, got_x, got_w, rest = seen.pop()
    assert where == "typed" and got_x.is_contiguous() and torch.equal(got_x, x)
    assert got_w.data_ptr() == conv1d_weight.data_ptr() and got_w.stride() == (1, 6)
    assert rest == (0, None, 0, 1)  # no bias, float32, the (in, out) layout
    # A weight of other strides (every other column) is copied for the bridge's entry.
    wide = torch.randn(6, 8)
    ops.linear(e(3, 4), wide[:, ::2])
    where, _, got_w, _ = seen.pop()
    assert where == "bridge" and got_w.is_contiguous() and torch.equal(got_w, wide[:, ::2])


REFUSALS = [
    # kind of tensor, dtype, device
    (lambda: ops.layer_norm([[1.0]], e(1), e(1)), TypeError,
     r"ops\.layer_norm: x must be a torch\.Tensor, got list"),
    (lambda: ops.linear(e(2, 3), e(4, 3), bias=3.0), TypeError,
     r"ops\.linear: bias must be a torch\.Tensor, got float"),
    (lambda: ops.linear(e(2, 3), e(4, 3), e(4, dtype=torch.float16)), TypeError,
     r"ops\.linear: bias must have the dtype of x \(torch\.float32\), got torch\.float16"),
    (lambda: ops.mlp_residual(*(e(2, 2, dtype=torch.float64),) * 6), TypeError,
     r"ops\.mlp_residual: x must be float32, bfloat16 or float16, got torch\.float64"),
    (lambda: ops.mlp_residual(e(2, 2, dtype=bf16), *(e(2, 2, dtype=torch.float16),) * 5), TypeError,
     r"ops\.mlp_residual: w1 must have the dtype of x \(torch\.bfloat16\), got torch\.float16"),
    (lambda: ops.mlp_residual(e(2, 3, dtype=bf16), e(4, 3, dtype=bf16), e(4, dtype=bf16),
                              e(5, 4, dtype=bf16), e(5, dtype=bf16), e(2, 5, dtype=bf16),
                              workspace=e(2, 4)), TypeError,
     r"ops\.mlp_residual: workspace must have dtype torch\.bfloat16, got torch\.float32"),
    (lambda: ops.layer_norm(e(2, 3), e(3, device="meta"), e(3)), ValueError,
     r"ops\.layer_norm: weight must be a CPU tensor \(this process has no CUDA: the host "
     r"kernels serve CPU tensors\), got one on meta"),
    (lambda: ops.layer_norm(e(2, 3), e(3), e(3), out=e(2, 3, dtype=bf16)), TypeError,
     r"ops\.layer_norm: out must have dtype torch\.float32, got torch\.bfloat16"),
    (lambda: rotary(positions=pos(2, 5).float()), TypeError,
     r"ops\.rotary_embedding_: positions must be int64 .*got torch\.float32"),
    # numbers of dimensions and extents
    (lambda: ops.tau_tail(e(1, 2, 96), e(5)), ValueError,
     r"ops\.tau_tail: tau must hold 2 \* heads temperatures \(an even count, at least 2\), got "
     r"a 1-D tensor of shape \(5,\)"),
    (lambda: ops.tau_tail(e(1, 2, 100), e(16)), ValueError,
     r"ops\.tau_tail: qkv's last extent must be 3 \* heads \* head_size with heads = 8 \(from "
     r"tau\) and head_size at least 1, got a 3-D tensor of shape \(1, 2, 100\)"),
    (lambda: ops.tau_tail(e(1, 2, 96), e(16), out=(e(1, 2, 96), e(1, 2, 8))), ValueError,
     r"ops\.tau_tail: norms must have shape \(1, 2, 16\) \(\(batch, seq, 2 \* heads\)\), got "
     r"a 3-D tensor of shape \(1, 2, 8\)"),
    (lambda: ops.tau_tail(e(1, 2, 96), e(16), out=e(1, 2, 96)), TypeError,
     r"ops\.tau_tail: out must be a pair of tensors \(out, norms\), got Tensor"),
    (lambda: ops.moe_sum(e(4, 2, 8, dtype=bf16), out=e(4, 2, dtype=bf16)), ValueError,
     r"ops\.moe_sum: out must have shape \(4, 8\) \(\(tokens, hidden\) of x\), got .*"),
    (lambda: rotary(query=e(2, 4, 64)), ValueError,
     r"ops\.rotary_embedding_: query must have the \(batch, seq\) of positions \(2, 5\) in "
     r"dimensions 0 and 1 \(positions may also be \(1, seq\), for every sequence of the "
     r"batch\), got a 3-D tensor of shape \(2, 4, 64\)"),
    (lambda: rotary(key=e(2, 5, 40)), ValueError,
     r"ops\.rotary_embedding_: key's last extent must be a multiple of head_size 16, got .*"),
    (lambda: rotary(cache=e(8, 18)), ValueError,
     r"ops\.rotary_embedding_: cos_sin_cache's last extent \(rot_dim\) must be even and at "
     r"most head_size 16, got a 2-D tensor of shape \(8, 18\)"),
    (lambda: rotary(head_size=0), ValueError,
     r"ops\.rotary_embedding_: head_size must be at least 1 and fit 32 bits, got 0"),
    (lambda: rotary(head_size=16.0), TypeError,
     r"ops\.rotary_embedding_: head_size must be an int, got float"),
    (lambda: kv(value=e(3, 2, 7)), ValueError,
     r"ops\.write_kv_cache_: value must have shape \(3, 2, 8\) \(the shape of key\), got .*"),
    (lambda: kv(key_cache=e(4, 4, 3, 8), value_cache=e(4, 4, 3, 8)), ValueError,
     r"ops\.write_kv_cache_: key_cache must have shape \(num_blocks, block_size, heads, "
     r"head_size\) with key's heads 2 and head_size 8 last, got a 4-D tensor of shape "
     r"\(4, 4, 3, 8\)"),
    (lambda: kv(key_cache=e(4, 2, 4, 8), value_cache=e(4, 2, 4, 8)), ValueError,
     r"ops\.write_kv_cache_: key_cache must have shape \(num_blocks, block_size, heads, "
     r"head_size\) with key's heads 2 and head_size 8 last, got a 4-D tensor of shape "
     r"\(4, 2, 4, 8\); for a head-major cache \(num_blocks, heads, block_size, head_size\) "
     r"pass its permute\(0, 2, 1, 3\) view"),
    (lambda: kv(key=e(3, 15), value=e(3, 15)), ValueError,
     r"ops\.write_kv_cache_: key of 2 dimensions must be \(tokens, heads \* head_size\) with "
     r"key_cache's heads 2 and head_size 8, got a 2-D tensor of shape \(3, 15\)"),
    (lambda: kv(slots=pos(4, high=16)), ValueError,
     r"ops\.write_kv_cache_: key must have one row per slot of slot_mapping \(4\) in dimension "
     r"0, got a 3-D tensor of shape \(3, 2, 8\)"),
    (lambda: ops.mlp_residual(e(2, 3), e(5, 3), e(5), e(4, 6), e(4), e(2, 4)), ValueError,
     r"ops\.mlp_residual: w2 must have extent 5 in dimension 1 \(w1's hidden features\), "
     r"got a 2-D tensor of shape \(4, 6\)"),
    (lambda: ops.mlp_residual(e(2, 3), e(3, 3), e(3), e(2, 3), e(2), e(2, 2),
                              workspace=e(2, 2)), ValueError,
     r"ops\.mlp_residual: workspace must have shape \(2, 3\) \(\(rows of x, hidden features of "
     r"w1\)\), got a 2-D tensor of shape \(2, 2\)"),
    (lambda: ops.mlp_residual(x := e(2, 3), e(3, 3), e(3), e(2, 3), e(2), e(2, 2), workspace=x),
     ValueError, r"ops\.mlp_residual: workspace must not share memory with x"),
    (lambda: ops.linear_residual(e(2, 3), e(4, 3), e(4), e(4, 2)), ValueError,
     r"ops\.linear_residual: residual must have shape \(2, 4\) \(\(rows of x, out features of "
     r"weight\)\), got a 2-D tensor of shape \(4, 2\)"),
    # sizes the kernel takes as 32-bit values (expanded views: no memory behind them)
    (lambda: ops.linear(e(1, 1).expand(2**31, 1), e(1, 1)), ValueError,
     r"ops\.linear: x's rows is 2147483648; the kernel takes it as a 32-bit size \(at most "
     r"2147483647\)"),
    (lambda: ops.linear(e(1, 1).expand(1, 2**32 + 5), e(1, 1).expand(1, 2**32 + 5)), ValueError,
     r"ops\.linear: x's in features is 4294967301; the kernel takes it as a 32-bit size .*"),
    # layouts of what the kernel writes
    (lambda: rotary(query=e(2, 5, 128)[..., ::2]), ValueError,
     r"ops\.rotary_embedding_: query is written in place and must have stride 1 in its last "
     r"dimension, got strides \(640, 128, 2\)"),
    (lambda: rotary(query=e(1, 1, 64).expand(2, 5, 64)), ValueError,
     r"ops\.rotary_embedding_: query is written in place and must not have elements that "
     r"share memory, got a 3-D tensor of shape \(2, 5, 64\) with strides \(0, 0, 1\)"),
    (lambda: kv(value_cache=e(4, 2, 4, 8).permute(0, 2, 1, 3)), ValueError,
     r"ops\.write_kv_cache_: value_cache must have the strides of key_cache \(64, 16, 8, 1\) "
     r"\(the kernel receives one set\), got \(64, 8, 32, 1\)"),
    (lambda: ops.linear(x := e(4, 4), e(4, 4), out=x), ValueError,
     r"ops\.linear: out must not share memory with x"),
    (lambda: ops.layer_norm(e(4, 8), w := e(32)[:8], e(8), out=w.as_strided((4, 8), (8, 1))),
     ValueError, r"ops\.layer_norm: out must not share memory with weight \(it may be x itself\)"),
    # tensors the kernel writes, as negated views (the kernel writes memory without the sign)
    (lambda: ops.linear(e(4, 8), e(3, 8), out=e(4, 3)._neg_view()), ValueError,
     r"ops\.linear: out must be a tensor without the negative bit \(the kernel writes its "
     r"memory without the sign\), got a negated view \(is_neg\(\) is True\)"),
    (lambda: ops.tau_tail(e(1, 2, 96), e(16), out=(e(1, 2, 96), e(1, 2, 16)._neg_view())),
     ValueError, r"ops\.tau_tail: norms must be a tensor without the negative bit .*"),
    (lambda: ops.mlp_residual(e(2, 3), e(3, 3), e(3), e(2, 3), e(2), e(2, 2),
                              workspace=e(2, 3)._neg_view()), ValueError,
     r"ops\.mlp_residual: workspace must be a tensor without the negative bit .*"),
    (lambda: rotary(key=e(2, 5, 32)._neg_view()), ValueError,
     r"ops\.rotary_embedding_: key must be a tensor without the negative bit .*"),
    (lambda: kv(key_cache=e(4, 4, 2, 8)._neg_view()), ValueError,
     r"ops\.write_kv_cache_: key_cache must be a tensor without the negative bit .*"),
    # tensor subclasses the bridge cannot view: their own exchange table or dispatch
    (lambda: ops.layer_norm(e(4, 8).as_subclass(OwnExchangeTable), e(8), e(8)), TypeError,
     r"ops\.layer_norm: x must be a torch\.Tensor or a subclass that keeps its "
     r"__dlpack_c_exchange_api__ and __torch_dispatch__ \(the kernel reads its memory\), got "
     r"test_ops_refusals\.OwnExchangeTable"),
    (lambda: ops.linear(e(4, 8), two_tensor(e(3, 8))), TypeError,
     r"ops\.linear: weight must be a torch\.Tensor or a subclass .*, got "
     r"torch\.testing\._internal\.two_tensor\.TwoTensor"),
    (lambda: ops.linear(e(4, 8), e(3, 8), out=two_tensor(e(4, 3))), TypeError,
     r"ops\.linear: out must be a torch\.Tensor or a subclass .*TwoTensor"),
    (lambda: ops.moe_sum(fake(e(3, 2, 8, dtype=bf16))), TypeError,
     r"ops\.moe_sum: x must be a torch\.Tensor or a subclass .*, got "
     r"torch\._subclasses\.fake_tensor\.FakeTensor"),
    (lambda: kv(value_cache=fake(e(4, 4, 2, 8))), TypeError,
     r"ops\.write_kv_cache_: value_cache must be a torch\.Tensor or a subclass .*FakeTensor"),
    (lambda: rotary(positions=two_tensor(pos(2, 5))), TypeError,
     r"ops\.rotary_embedding_: positions must be a torch\.Tensor or a subclass .*TwoTensor"),
    # scalars and index values
    (lambda: ops.layer_norm(e(2, 3), e(3), e(3), eps=-1.0), ValueError,
     r"ops\.layer_norm: eps must be finite and at least 0, got -1\.0"),
    (lambda: ops.layer_norm(e(2, 3), e(3), e(3), eps="small"), TypeError,
     r"ops\.layer_norm: eps must be a float, got str"),
    (lambda: ops.mlp_residual(*(e(2, 2),) * 6, approximate="erf"), ValueError,
     r"ops\.mlp_residual: approximate must be 'none' or 'tanh', got 'erf'"),
    (lambda: kv(key_cache=e(4, 4, 2, 8, dtype=torch.uint8),
                value_cache=e(4, 4, 2, 8, dtype=torch.uint8)), ValueError,
     r"ops\.write_kv_cache_: k_scale is needed for a float8 cache"),
    (lambda: kv(key_cache=e(4, 4, 2, 8, dtype=torch.uint8), value_cache=e(4, 4, 2, 8, dtype=torch.uint8),
                k_scale=1.0, v_scale=0.0), ValueError,
     r"ops\.write_kv_cache_: v_scale must be finite and above 0, got 0\.0"),
    (lambda: kv(k_scale=1.0, v_scale=1.0), ValueError,
     r"ops\.write_kv_cache_: k_scale and v_scale are only for a float8 cache; key_cache has "
     r"key's dtype torch\.float32"),
    (lambda: kv(key_cache=e(4, 4, 2, 8, dtype=torch.float16), value_cache=e(4, 4, 2, 8)),
     TypeError, r"ops\.write_kv_cache_: key_cache must have key's dtype \(torch\.float32\) or "
                r"be a float8 e4m3fn cache \(float8_e4m3fn or uint8\), got torch\.float16"),
]


@pytest.mark.parametrize("call, exception, message", REFUSALS,
                         ids=[f"{i}-{re.sub(r'[^a-z_]', '', row[2][:40])}"
                              for i, row in enumerate(REFUSALS)])
def test_refused_call_names_function_argument_expectation_and_value(kernel_calls, call, exception,
                                                                    message):
    with pytest.raises(exception, match=f"^{message}$"):
        call()
    assert kernel_calls == []


def test_negative_position_is_refused_by_the_kernel_before_it_rotates_anything():
    query = torch.randn(1, 2, 16)
    before = query.clone()
    with pytest.raises(ValueError, match=r"^ops\.rotary_embedding_: positions must not be "
                                         r"negative, got -1$") as caught:
        rotary(query=query, key=e(1, 2, 16), positions=torch.tensor([[0, -1]]))
    assert str(caught.value.__cause__) == "Kernel 'rotary_embedding' failed: 6"
    assert torch.equal(query, before)


def test_empty_cache_with_every_slot_negative_writes_nothing_and_calls_no_kernel(kernel_calls):
    kv(key_cache=e(0, 4, 2, 8), value_cache=e(0, 4, 2, 8), slots=torch.full((3,), -1))
    assert kernel_calls == []
