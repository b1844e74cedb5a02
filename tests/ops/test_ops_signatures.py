"""Known signatures: a call whose arguments have the signature of one that
passed every check skips those checks; a call that differs in anything the
checks read is checked again; values are checked on every call.

The signatures are process-wide and never forgotten but by replacement, so each
test uses sizes of its own, and a test counts only the checks made after its
first call."""
import pytest
import torch
from torch.overrides import TorchFunctionMode

from reference import (assert_close, kv_cache_ref, layer_norm_ref, linear_ref,
                       linear_residual_ref, mlp_residual_ref, moe_sum_ref, randn, rotary_ref,
                       tau_tail_ref, tolerance_of)
from test_ops_library import DispatchLog
from tavrine_kernels import ops
from tavrine_kernels.ops import _checks, _signatures

e = torch.empty
F32_TOLERANCE = tolerance_of(torch.float32)
GEMM_TOLERANCE = tolerance_of(torch.float32, gemm=True)


@pytest.fixture
def checks_made(monkeypatch):
    """The names of the _checks functions called, in order."""
    made = []
    for name in ("layer_norm", "tau_tail", "moe_sum", "rotary_embedding", "write_kv_cache",
                 "linear", "linear_residual", "mlp_residual"):
        real = getattr(_checks, name)
        monkeypatch.setattr(_checks, name, lambda *a, real=real, name=name: (
            made.append(name), real(*a))[1])
    return made


def rotary_inputs(g):
    packed = randn(g, 2, 3, 3 * 14)  # key a slice of a packed tensor
    return (randn(g, 2, 3, 28), packed[..., 28:], torch.randint(0, 11, (2, 3), generator=g),
            randn(g, 11, 6), 7)


def rotary_call(q, k, p, c, h):
    want = rotary_ref(q, p, c, h), rotary_ref(k, p, c, h)
    return torch.cat([t.flatten() for t in ops.rotary_embedding_(q, k, p, c, h)]), torch.cat(
        [t.flatten() for t in want])


def kv_inputs(g):
    slots = torch.randperm(3 * 5, generator=g)[:4]
    slots[1] = -1
    return (torch.zeros(3, 5, 2, 3), torch.zeros(3, 5, 2, 3), randn(g, 4, 2, 3), randn(g, 4, 2, 3),
            slots)


def kv_call(kc, vc, k, v, s):
    want = torch.cat([kv_cache_ref(kc, k, s).flatten(), kv_cache_ref(vc, v, s).flatten()])
    return torch.cat([t.flatten() for t in ops.write_kv_cache_(kc, vc, k, v, s)]), want


# (checks, inputs from a generator, call giving (got, want), tolerance)
KERNELS = [
    ("layer_norm", lambda g: (randn(g, 5, 37), randn(g, 37), randn(g, 37)),
     lambda *a: (ops.layer_norm(*a), layer_norm_ref(*a)), F32_TOLERANCE),
    ("tau_tail", lambda g: (randn(g, 1, 3, 3 * 2 * 5), randn(g, 4)),
     lambda *a: (torch.cat([t.flatten() for t in ops.tau_tail(*a)]),
                 torch.cat([t.flatten() for t in tau_tail_ref(*a)])), F32_TOLERANCE),
    ("moe_sum", lambda g: (randn(g, 3, 2, 41, dtype=torch.bfloat16),),
     lambda x: (ops.moe_sum(x), moe_sum_ref(x)), tolerance_of(torch.bfloat16)),
    ("rotary_embedding", rotary_inputs, rotary_call, F32_TOLERANCE),
    ("write_kv_cache", kv_inputs, kv_call, (0, 0)),
    ("linear", lambda g: (randn(g, 5, 23), randn(g, 9, 23), randn(g, 9)),
     lambda *a: (ops.linear(*a), linear_ref(*a)), GEMM_TOLERANCE),
    ("linear_residual", lambda g: (randn(g, 5, 23), randn(g, 9, 23), randn(g, 9), randn(g, 5, 9)),
     lambda *a: (ops.linear_residual(*a), linear_residual_ref(*a)), GEMM_TOLERANCE),
    ("mlp_residual", lambda g: (randn(g, 3, 11), randn(g, 13, 11), randn(g, 13), randn(g, 7, 13),
                                randn(g, 7), randn(g, 3, 7)),
     lambda *a: (ops.mlp_residual(*a), mlp_residual_ref(*a)), GEMM_TOLERANCE),
]


@pytest.mark.parametrize("checks, inputs, call, tolerance", KERNELS, ids=[k[0] for k in KERNELS])
def test_later_calls_of_a_known_signature_skip_the_checks_and_match_torch(g, checks_made, checks,
                                                                          inputs, call, tolerance):
    for n in range(3):  # new tensors of the same sizes each time
        got, want = call(*inputs(g))
        assert_close(got, want, tolerance)
        if n == 0:
            first = len(checks_made)
    assert checks_made[first:] == []


def test_each_known_ops_function_adds_no_dispatch():
    g = torch.Generator().manual_seed(5)
    for _, inputs, call, _ in KERNELS:
        call(*inputs(g))
        args = inputs(g)
        with DispatchLog() as log:
            call(*args)
        assert [op for op in log.ops if "tavrine" in op] == []


# Weights as GPT-2's Conv1D keeps them, (in, out), passed as their transposed
# view; the MLP block also in half precision: (name, inputs, call giving (got, want), tolerance).
def conv1d(g, rows, cols, dtype=torch.float32):
    return randn(g, cols, rows, dtype=dtype, scale=cols ** -0.5).t()


BF16_TOLERANCE = (2e-2, 2.0 ** -6)  # the hidden layer rounded to bfloat16, the reference in float
# (name, inputs from a generator, the ops function, its reference, tolerance)
TRANSPOSED_WEIGHTS = [
    ("linear", lambda g: (randn(g, 5, 23), conv1d(g, 9, 23), randn(g, 9)), ops.linear, linear_ref,
     GEMM_TOLERANCE),
    ("linear bfloat16 without bias",
     lambda g: (randn(g, 1, 40, dtype=torch.bfloat16), conv1d(g, 24, 40, torch.bfloat16)), ops.linear,
     linear_ref, tolerance_of(torch.bfloat16)),
    ("linear_residual float16",
     lambda g: (randn(g, 4, 21, dtype=torch.float16), conv1d(g, 11, 21, torch.float16),
                randn(g, 11, dtype=torch.float16), randn(g, 4, 11, dtype=torch.float16)),
     ops.linear_residual, linear_residual_ref, tolerance_of(torch.float16)),
    ("mlp_residual", lambda g: (randn(g, 3, 11), conv1d(g, 15, 11), randn(g, 15), conv1d(g, 7, 15),
                                randn(g, 7), randn(g, 3, 7)),
     ops.mlp_residual, mlp_residual_ref, GEMM_TOLERANCE),
    ("mlp_residual bfloat16", lambda g: tuple(t.to(torch.bfloat16) for t in (
        randn(g, 2, 12), conv1d(g, 17, 12), randn(g, 17), randn(g, 5, 17, scale=0.25), randn(g, 5),
        randn(g, 2, 5))),
     ops.mlp_residual, lambda *a: mlp_residual_ref(*(t.float() for t in a)), BF16_TOLERANCE),
]


@pytest.mark.parametrize("inputs, function, reference, tolerance", [k[1:] for k in TRANSPOSED_WEIGHTS],
                         ids=[k[0] for k in TRANSPOSED_WEIGHTS])
def test_a_transposed_weight_is_read_without_a_copy_and_its_signature_is_known(
        g, checks_made, inputs, function, reference, tolerance):
    for n in range(3):  # new tensors of the same sizes and strides each time
        args = inputs(g)
        with DispatchLog() as log:
            got = function(*args)
        # No copy of any operand: the kernel reads the weight's view as it is.
        assert [op for op in log.ops if "copy" in op or "clone" in op or "contiguous" in op] == []
        assert_close(got, reference(*args), tolerance)
        if n == 0:
            first = len(checks_made)
    assert checks_made[first:] == []


# Calls of layer_norm(x, weight, bias, out=out) that differ from the known
# x (6, 29), weight, bias (29,), out (6, 29) in one thing the checks read:
# (what differs, arguments from good ones, the exception and message or None).
def negated(t):
    return (-t)._neg_view()


class Subclass(torch.Tensor):
    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))


VARIANTS = [
    ("out not contiguous", lambda x, w, b, o: (x, w, b, e(29, 6).t()), ValueError,
     r"out must be contiguous"),
    ("out negated", lambda x, w, b, o: (x, w, b, negated(o)), ValueError, r"negative bit"),
    ("out float64", lambda x, w, b, o: (x, w, b, o.double()), TypeError, r"out must have dtype"),
    ("bias inside out", lambda x, w, b, o: (x, w, o.view(-1)[:29], o), ValueError,
     r"out must not share memory with bias"),
    ("weight 2-D", lambda x, w, b, o: (x, w.view(1, 29), b, o), ValueError,
     r"weight must have shape \(29,\)"),
    ("out over x in part", lambda x, w, b, o: (x[:5], w, b, x[1:]), ValueError,
     r"out must be x itself or share no memory with it"),
    ("weight a subclass that dispatches", lambda x, w, b, o: (x, w.as_subclass(Subclass), b, o),
     TypeError, r"weight must be a torch.Tensor or a subclass"),
    ("x not contiguous", lambda x, w, b, o: (x.t().contiguous().t(), w, b, o), None, None),
    ("x negated", lambda x, w, b, o: (negated(x), w, b, o), None, None),
    ("weight a parameter", lambda x, w, b, o: (x, torch.nn.Parameter(w, requires_grad=False), b, o),
     None, None),
    ("out is x", lambda x, w, b, o: (x, w, b, x), None, None),
]


@pytest.mark.parametrize("args, error, message", [v[1:] for v in VARIANTS],
                         ids=[v[0] for v in VARIANTS])
def test_a_call_that_differs_from_a_known_one_in_what_the_checks_read_is_checked(
        g, checks_made, args, error, message):
    x, w, b, o = randn(g, 6, 29), randn(g, 29), randn(g, 29), e(6, 29)
    ops.layer_norm(x, w, b, out=o)  # known from here on
    before = len(checks_made)
    ops.layer_norm(randn(g, 6, 29), w, b, out=e(6, 29))
    assert checks_made[before:] == []
    x, w, b, o = args(x, w, b, o)
    if error is None:
        want = layer_norm_ref(x.resolve_neg(), w, b)
        assert_close(ops.layer_norm(x, w, b, out=o), want, F32_TOLERANCE)
    else:
        with pytest.raises(error, match=message):
            ops.layer_norm(x, w, b, out=o)
    assert checks_made[before:] == ["layer_norm"]


def test_a_tensor_changed_in_place_is_checked_as_it_is_now(g):
    x, w, b, o = randn(g, 31, 31), randn(g, 31), randn(g, 31), e(31, 31)
    ops.layer_norm(x, w, b, out=o)
    o.t_()  # the same tensor, now transposed: the kernel would write it row-major
    with pytest.raises(ValueError, match=r"out must be contiguous"):
        ops.layer_norm(x, w, b, out=o)
    x.resize_(2, 31)
    with pytest.raises(ValueError, match=r"out must have shape \(2, 31\)"):
        ops.layer_norm(x, w, b, out=o.t())


def scales(value):
    return torch.tensor(value), torch.tensor([2.0])


# A known call, then the same signature with a value out of range:
# (first call, second call, message).
VALUES = [
    (lambda g: ops.layer_norm(randn(g, 2, 43), randn(g, 43), randn(g, 43), 1e-5),
     lambda g: ops.layer_norm(randn(g, 2, 43), randn(g, 43), randn(g, 43), -1.0),
     r"eps must be finite and at least 0, got -1.0"),
    (lambda g: ops.layer_norm(randn(g, 2, 43), randn(g, 43), randn(g, 43), 0.0),
     lambda g: ops.layer_norm(randn(g, 2, 43), randn(g, 43), randn(g, 43), float("nan")),
     r"eps must be finite"),
    (lambda g: ops.mlp_residual(*KERNELS[7][1](g), approximate="tanh"),
     lambda g: ops.mlp_residual(*KERNELS[7][1](g), approximate="tanhh"),
     r"approximate must be 'none' or 'tanh', got 'tanhh'"),
    (lambda g: ops.rotary_embedding_(*rotary_inputs(g)),
     lambda g: ops.rotary_embedding_(*rotary_inputs(g)[:2], torch.full((2, 3), 11),
                                     *rotary_inputs(g)[3:]),
     r"positions must lie below 11 \(the rows of cos_sin_cache\), got 11"),
    (lambda g: ops.rotary_embedding_(*rotary_inputs(g)),
     lambda g: ops.rotary_embedding_(*rotary_inputs(g)[:2], torch.full((2, 3), -1),
                                     *rotary_inputs(g)[3:]),
     r"positions must not be negative, got -1"),
    (lambda g: ops.write_kv_cache_(*kv_inputs(g)),
     lambda g: ops.write_kv_cache_(*kv_inputs(g)[:4], torch.tensor([0, 1, 15, 2])),
     r"slot_mapping must lie below 15 .*, got 15"),
    (lambda g: ops.write_kv_cache_(*(torch.zeros(2, 3, 2, 4, dtype=torch.uint8) for _ in range(2)),
                                   randn(g, 2, 2, 4), randn(g, 2, 2, 4), torch.tensor([0, 5]),
                                   k_scale=scales(0.5)[0], v_scale=scales(0.5)[1]),
     lambda g: ops.write_kv_cache_(*(torch.zeros(2, 3, 2, 4, dtype=torch.uint8) for _ in range(2)),
                                   randn(g, 2, 2, 4), randn(g, 2, 2, 4), torch.tensor([0, 5]),
                                   k_scale=scales(0.0)[0], v_scale=scales(0.0)[1]),
     r"k_scale must be finite and above 0, got 0.0"),
]


@pytest.mark.parametrize("known, bad, message", VALUES)
def test_a_known_signature_still_has_its_values_checked(g, known, bad, message):
    known(g)
    known(g)
    with pytest.raises(ValueError, match=message):
        bad(g)


def test_grad_mode_and_requires_grad_decide_each_call_of_a_known_signature(g):
    x, w, b = randn(g, 4, 47), randn(g, 47), randn(g, 47)
    ops.layer_norm(x, w, b)  # known, with grad mode on
    w.requires_grad_()
    with DispatchLog() as log:
        y = ops.layer_norm(x, w, b)
    assert "tavrine.layer_norm.default" in log.ops and y.requires_grad
    with torch.no_grad(), DispatchLog() as log:
        y = ops.layer_norm(x, w, b)
    assert "tavrine.layer_norm.default" not in log.ops and not y.requires_grad
    assert_close(y, layer_norm_ref(x, w.detach(), b), F32_TOLERANCE)


# ---- the module itself ------------------------------------------------------------------------

SETUP = (_checks._TENSOR_API, ops._SIGNED_TYPES, ops._serves, torch.is_grad_enabled,
         torch._C._is_torch_function_mode_enabled, torch.Tensor.is_neg)
SLOT, UNUSED = 15, 14  # slots no ops function uses; nothing is remembered in UNUSED


def signature(*args):
    found = _signatures.lookup(UNUSED, *args)
    assert found is None or isinstance(found, bytes)
    return found


def test_signature_is_of_the_layout_not_the_data():
    a, b = torch.randn(3, 4), torch.randn(3, 4)
    assert signature(a, None, 5) == signature(b, None, 5) is not None
    assert signature(a, a) != signature(a, b) != signature(a, a[:1])  # same object, same start
    assert signature(a, a[:1]) == signature(b, b[:1])


# Arguments whose signature must differ from that of (torch.empty(3, 4),).
DIFFERENT = {
    "dtype": (e(3, 4, dtype=torch.float64),),
    "shape": (e(4, 3),),
    "strides": (e(4, 3).t(),),
    "negative bit": (negated(e(3, 4)),),
    "type": (torch.nn.Parameter(e(3, 4), requires_grad=False),),
    "an int": (3,),
    "None": (None,),
    "another argument": (e(3, 4), None),
    "uint8 against uint4": None,  # below
}


@pytest.mark.parametrize("args", [a for a in DIFFERENT.values() if a], ids=[
    k for k, a in DIFFERENT.items() if a])
def test_signature_tells_apart_what_the_checks_read(args):
    assert signature(*args) not in (None, signature(e(3, 4)))


def test_signature_tells_apart_dtypes_that_share_an_exchange_dtype():
    assert signature(e(3, dtype=torch.uint8)) != signature(e(3, dtype=torch.uint4))
    assert signature(e(3, dtype=torch.uint8)) == signature(e(3, dtype=torch.uint8))


@pytest.mark.parametrize("args", [
    (1.5,), (True,), ("s",), (2**63,), (e(2).as_subclass(Subclass),),
    (e(*[1] * 9),), (e(2),) * 13, (torch.randn(2, requires_grad=True),),
], ids=["float", "bool", "str", "int beyond 64 bits", "subclass", "9 dimensions",
        "13 arguments", "requires grad"])
def test_arguments_the_checks_must_see_themselves_have_no_signature(args):
    assert signature(*args) is None


def test_requires_grad_is_read_only_in_grad_mode():
    t = torch.randn(2, requires_grad=True)
    with torch.no_grad():
        assert signature(t) == signature(torch.randn(2))


def remember(result, *args):
    return _signatures.remember(SLOT, signature(*args), result, *args)


def test_a_slot_keeps_its_last_32_signatures():
    sizes = range(101, 134)
    for n in sizes:
        assert remember(n, e(n)) is True
    assert _signatures.lookup(SLOT, e(101)) == signature(e(101))  # replaced: unknown again
    assert [_signatures.lookup(SLOT, e(n)) for n in sizes[1:]] == list(sizes[1:])
    remember("again", e(102))  # the same record, a new result
    assert _signatures.lookup(SLOT, e(102)) == "again" and _signatures.lookup(SLOT, e(103)) == 103


def test_a_tensor_whose_storage_was_freed_is_refused_also_after_a_known_call(g):
    x, w, b = randn(g, 3, 59), randn(g, 59), randn(g, 59)
    ops.layer_norm(x, w, b)
    ops.layer_norm(x, w, b)  # known
    freed = randn(g, 3, 59)
    freed.untyped_storage().resize_(0)
    with pytest.raises(ValueError, match=r"x has no memory: its storage was freed or resized to "
                                         r"0 bytes, with a 2-D tensor"):
        ops.layer_norm(freed, w, b)
    positions = torch.zeros(2, 3, dtype=torch.int64)
    positions.untyped_storage().resize_(0)
    assert _signatures.values_in_range(positions, 0, 1) is False
    assert _signatures.without_memory(None, 3, x, e(0), freed) == 4


def test_a_type_with_its_own_requires_grad_is_not_signed(monkeypatch):
    w = torch.nn.Parameter(e(3), requires_grad=False)
    assert signature(w) is not None
    monkeypatch.setattr(torch.nn.Parameter, "requires_grad", property(lambda self: False),
                        raising=False)
    assert signature(w) is None
    monkeypatch.undo()
    assert signature(w) is not None


def test_what_changed_since_its_signature_was_taken_is_not_remembered():
    t = e(7, 7)
    taken = signature(t)
    t.t_()  # as another thread may, while the checks run
    assert _signatures.remember(SLOT, taken, 1, t) is False
    assert _signatures.lookup(SLOT, t.t_()) == taken  # unknown still


class ChangesItsVictim(TorchFunctionMode):
    """Makes the victim contiguous at the first access after lookup's is_neg():
    the checks would see another layout than the signature."""
    def __init__(self, victim):
        super().__init__()
        self.victim, self.seen = victim, 0

    def __torch_function__(self, func, types, args=(), kwargs=None):
        if args and args[0] is self.victim:
            self.seen += 1
            if self.seen == 2:
                self.victim.set_(torch.empty(8, 8))
        return func(*args, **(kwargs or {}))


def test_no_signature_while_a_torch_function_mode_is_on(g):
    x, w = randn(g, 8, 8), randn(g, 8, 8)
    victim = torch.empty(8, 8).t()
    with ChangesItsVictim(victim):
        assert signature(e(3)) is None
        ops.linear(x, w, out=victim)
    with pytest.raises(ValueError, match=r"out must be contiguous"):
        ops.linear(x, w, out=torch.empty(8, 8).t())


def test_a_parameter_is_signed_only_while_it_keeps_the_tensor_dispatch(g, monkeypatch):
    x, w, b = randn(g, 2, 53), torch.nn.Parameter(randn(g, 53), requires_grad=False), randn(g, 53)
    ops.layer_norm(x, w, b)
    assert isinstance(_signatures.lookup(0, x, w, b, None), int)
    monkeypatch.setattr(torch.nn.Parameter, "__torch_dispatch__", Subclass.__torch_dispatch__,
                        raising=False)
    assert _signatures.lookup(0, x, w, b, None) is None
    with pytest.raises(TypeError, match=r"weight must be a torch.Tensor or a subclass"):
        ops.layer_norm(x, w, b)
    monkeypatch.undo()
    assert isinstance(_signatures.lookup(0, x, w, b, None), int)


@pytest.mark.parametrize("call, error, message", [
    (lambda: _signatures.lookup(16, e(1)), ValueError, r"slot must be 0 to 15, got 16"),
    (lambda: _signatures.lookup(-1), ValueError, r"slot must be 0 to 15, got -1"),
    (lambda: _signatures.lookup(), TypeError, r"takes a slot"),
    (lambda: _signatures.remember(0, b""), TypeError, r"takes a slot, a signature, a result"),
    (lambda: _signatures.remember(0, "x", 1), TypeError, r"must be the bytes lookup\(\) gave"),
    (lambda: _signatures.setup(_checks._TENSOR_API, (torch.Tensor, int), *SETUP[2:]),
     RuntimeError, r"done already, with other tables or types"),
    (lambda: _signatures.setup(16, *SETUP[1:]), TypeError,
     r"exchange_api must be a capsule named \"dlpack_exchange_api\""),
])
def test_module_refuses_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_setup_again_with_the_same_table_and_types_changes_nothing():
    assert _signatures.setup(*SETUP) is None
    assert signature(torch.randn(2)) is not None


POSITIONS = torch.tensor([[0, 3, 9], [2, 9, 1]])


@pytest.mark.parametrize("t, low, high, within", [
    (POSITIONS, 0, 10, True),
    (POSITIONS, 0, 9, False),      # high is outside
    (POSITIONS, 1, 10, False),     # low is inside
    (POSITIONS.t(), 0, 10, True),  # strided
    (POSITIONS[:, ::2], 0, 10, True),  # [[0, 9], [2, 1]]
    (POSITIONS[:, ::2], 0, 9, False),
    (POSITIONS[:, 1:], 1, 10, True),
    (torch.tensor(7), 7, 8, True),
    (torch.tensor(7), 0, 7, False),
    (torch.empty(0, 3, dtype=torch.int64), 0, 0, True),
    (torch.tensor([-5, 0]), -(2**63), 1, True),
    (POSITIONS.int(), 0, 10, False),  # not int64: left to the checks
    (torch.zeros(2, dtype=torch.float64), 0, 10, False),
    ("not a tensor", 0, 10, False),
], ids=lambda v: None)
def test_values_in_range(t, low, high, within):
    assert _signatures.values_in_range(t, low, high) is within
