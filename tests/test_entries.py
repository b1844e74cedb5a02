"""The seven kernel entries beside layernorm_bias_cuda: the kernel call each
builds, its acquisition order and stream, its checks and failures, with
recording kernels and fake tensors, then with real torch tensors. Arguments
come from support.entry_arguments(): tensor k lives at entry_address(k) on
entry_device(k), and the tensor viewed last has the 'other' table."""
import shutil
import textwrap

import pytest

import support
from support import ENTRIES, NDIM, Strided, call_entry, entry_arguments

try:
    import torch
except ImportError:
    torch = None

needs_torch = pytest.mark.skipif(torch is None, reason="torch is not installed")
ft = support.faketensor_module()

BIG = 2 ** 32 + 5
DEVICE_INDEX, SM_COUNT = 0, 132  # what the session fixture's torch.cuda answers
SEVEN = list(ENTRIES)

NOT_EXPOSED = "Tensor type does not expose __dlpack_c_exchange_api__"
NO_STREAM = "Tensor type does not provide current_work_stream"


@pytest.fixture(scope="module")
def bridge(bridge_ready):
    return bridge_ready


# Each test may set a recording kernel's result; it is 0 again afterwards.
pytestmark = pytest.mark.usefixtures("kernels_succeed")


def p(arg):
    return ("p", support.entry_address(arg))


def q(value):
    return ("q", value)


def i(value):
    return ("i", value)


def stream(arg, table="other"):
    return ("p", ft.stream_of(table, *support.entry_device(arg)))


def views(name, args, tables=None, last=None, upto=None):
    """The log of viewing entry `name`'s arguments in its acquisition order."""
    entry, tables = ENTRIES[name], tables or {}
    last = entry.last if last is None else last
    order = entry.order[:entry.order.index(last) + 1]
    if upto is not None:
        order = order[:order.index(upto) + 1]
    return [("view", tables.get(a, "other" if a == last else "working"), id(args[a - 1]))
            for a in order]


def stream_log(arg, table="other"):
    return ("stream", table, *support.entry_device(arg))


def with_extent(name, arg, dim, value):
    """The standard layout of argument `arg` with extent `dim` set to value."""
    layout = ENTRIES[name].standard[arg]
    shape, strides = layout if isinstance(layout, Strided) else (layout, None)
    shape = shape[:dim] + (value,) + shape[dim + 1:]
    return Strided(shape, strides) if strides else shape


def outcome(call):
    try:
        call()
        return "ok"
    except Exception as e:  # noqa: BLE001 - the tests compare type and message
        return f"{type(e).__name__}: {e}"


# ---- the kernel call: every position with its width ---------------------------------

FULL_CALLS = {
    "tau_tail_apply_cuda": [p(1), p(2), p(3), p(4), q(10), q(96), q(8), q(4), i(-7), stream(1)],
    "moe_sum_bf16": [p(2), p(1), q(4), q(2), q(64), stream(1)],
    "rotary_embedding": [p(1), p(2), p(3), p(5), i(16), i(8), i(33), i(32), q(64), q(16), q(96),
                         q(8), q(10), q(5), i(SM_COUNT), stream(2)],
    "reshape_and_cache_flash": [p(1), p(2), p(3), p(4), p(5), i(7), i(3), i(6), i(12), q(18),
                                q(10), q(192), q(16), q(8), p(6), p(7), i(21), i(-9),
                                i(SM_COUNT), stream(1)],
    "fused_mlp_gelu_bias_residual": [p(1), p(2), p(3), p(4), p(5), p(6), p(7), p(8), i(8),
                                     i(64), i(256), i(64), i(-5), i(DEVICE_INDEX), stream(3)],
    "fused_linear_bias_residual": [p(1), p(2), p(3), p(4), p(5), i(8), i(64), i(128), i(11),
                                   i(DEVICE_INDEX), stream(2)],
    "linear": [p(1), p(2), p(3), p(5), i(8), i(64), i(128), i(12), i(DEVICE_INDEX), stream(2)],
}


@pytest.mark.parametrize("name", SEVEN)
def test_kernel_call_has_every_position_with_its_width(bridge, name):
    assert call_entry(bridge, name) == FULL_CALLS[name]


def case(name, changes, expected, id):
    return pytest.param(name, changes, expected, id=id)


DERIVED = [
    # tau_tail: sizes by signed 64-bit division, truncating toward zero
    case("tau_tail_apply_cuda", {1: (2, 5, 96), 2: (16,)}, {5: 10, 6: 96, 7: 8, 8: 4},
         "tau (2,5,96) last 16"),
    case("tau_tail_apply_cuda", {1: (2, 5, 7, 96)}, {5: 10, 6: 96}, "tau four dims"),
    case("tau_tail_apply_cuda", {1: (1, 1, 100), 2: (16,)}, {6: 100, 7: 8, 8: 4}, "tau D=100"),
    case("tau_tail_apply_cuda", {1: (1, 1, 95), 2: (16,)}, {8: 3}, "tau D=95"),
    case("tau_tail_apply_cuda", {2: (3,)}, {7: 1, 8: 32}, "tau last extent 3"),
    case("tau_tail_apply_cuda", {2: (2,)}, {7: 1, 8: 32}, "tau last extent 2"),
    case("tau_tail_apply_cuda", {1: (1, 1, -100), 2: (16,)}, {8: -4}, "tau negative D"),
    case("tau_tail_apply_cuda", {2: (-5,)}, {7: -2, 8: -16}, "tau negative H"),
    case("tau_tail_apply_cuda", {1: (1, 1, -95), 2: (-16,)}, {7: -8, 8: 3}, "tau both negative"),
    case("tau_tail_apply_cuda", {1: (BIG, 3, 96)}, {5: 3 * BIG}, "tau product whole"),
    case("tau_tail_apply_cuda", {1: (2 ** 62 + 1, 4, 96)}, {5: 4}, "tau product wraps"),
    case("tau_tail_apply_cuda", {1: (-3, 5, 96)}, {5: -15}, "tau negative product"),
    case("tau_tail_apply_cuda", {1: (2, 5, 3 * 2 ** 40), 2: (2 ** 33,)},
         {6: 3 * 2 ** 40, 7: 2 ** 32, 8: 256}, "tau 64-bit D and H"),
    # moe_sum: three extents as the view holds them
    case("moe_sum_bf16", {1: (BIG, 2 ** 40, -3)}, {3: BIG, 4: 2 ** 40, 5: -3}, "moe whole"),
    case("moe_sum_bf16", {1: (4, 2, 64, 9)}, {3: 4, 4: 2, 5: 64}, "moe four dims"),
    # rotary_embedding: product of extents, compact or explicit strides
    case("rotary_embedding", {1: (2, 5)}, {13: 10, 14: 5}, "rotary arg1 (2,5)"),
    case("rotary_embedding", {1: (2, 5, 3)}, {13: 10, 14: 5}, "rotary arg1 (2,5,3)"),
    case("rotary_embedding", {1: Strided((2, 5), (0, 0))}, {13: 10, 14: 5},
         "rotary arg1 strides unread"),
    case("rotary_embedding", {1: (BIG, 3)}, {13: 3 * BIG, 14: 3}, "rotary product whole"),
    case("rotary_embedding", {1: (2, BIG)}, {13: 2 * BIG, 14: BIG}, "rotary extent 1 whole"),
    case("rotary_embedding", {1: (2 ** 62 + 1, 4)}, {13: 4}, "rotary product wraps"),
    case("rotary_embedding", {2: (10, 4, 16)}, {5: 16, 9: 64, 10: 16}, "rotary compact arg2"),
    case("rotary_embedding", {2: Strided((10, 4, 16), (64, 16, 1))}, {5: 16, 9: 64, 10: 16},
         "rotary explicit compact arg2"),
    case("rotary_embedding", {3: Strided((10, 2, 16), (96, 16, 1))}, {6: 16, 11: 96, 12: 16},
         "rotary slice arg3"),
    case("rotary_embedding", {3: (10, 2, 16)}, {11: 32, 12: 16}, "rotary compact arg3"),
    case("rotary_embedding", {2: Strided((10, 4, 16), (7, 3, 1)), 3: (10, 2, 16)},
         {9: 7, 10: 3, 11: 32, 12: 16}, "rotary strides chosen per tensor"),
    case("rotary_embedding", {2: (10, 4, 16), 3: Strided((10, 2, 16), (-64, 0, 5))},
         {9: 64, 10: 16, 11: -64, 12: 0}, "rotary explicit strides unchanged"),
    case("rotary_embedding", {2: (10, BIG, 16)}, {9: 16 * BIG, 10: 16}, "rotary stride whole"),
    case("rotary_embedding", {2: (10, 4, BIG)}, {5: 5, 9: 4 * BIG, 10: BIG},
         "rotary cut extent whole in strides"),
    case("rotary_embedding", {2: (10, 2 ** 32, 2 ** 32)}, {9: 0, 10: 2 ** 32},
         "rotary stride wraps"),
    case("rotary_embedding", {2: (10, 4, 16, 3)}, {9: 192, 10: 48}, "rotary four-dim arg2"),
    # reshape_and_cache_flash
    case("reshape_and_cache_flash", {3: (4, 16, 2, 8)}, {9: 16, 12: 256, 13: 16, 14: 8},
         "kv compact four-dim arg3"),
    case("reshape_and_cache_flash", {3: (4, 16, 8)}, {9: 16, 12: 128, 13: 8, 14: 1},
         "kv compact three-dim arg3"),
    case("reshape_and_cache_flash", {3: Strided((4, 16, 8), (1000, 50, 2))},
         {12: 1000, 13: 50, 14: 2}, "kv explicit arg3"),
    case("reshape_and_cache_flash", {2: (6, 2, 8)}, {11: 16}, "kv arg2 (6,2,8)"),
    case("reshape_and_cache_flash", {2: (6,)}, {11: 1}, "kv one-dim arg2"),
    case("reshape_and_cache_flash", {2: Strided((6,), (3,))}, {11: 3}, "kv explicit arg2"),
    case("reshape_and_cache_flash", {1: Strided((5, 3, 6), (100, 6, 1))}, {7: 3, 8: 6, 10: 100},
         "kv explicit arg1"),
    case("reshape_and_cache_flash", {1: (5, BIG, 6)}, {7: 5, 10: 6 * BIG}, "kv arg1 cut and whole"),
    case("reshape_and_cache_flash", {3: (4, BIG, 2, 8)}, {9: 5, 12: 16 * BIG, 13: 16},
         "kv arg3 cut and whole"),
    case("reshape_and_cache_flash", {2: (3, 2 ** 32, 2 ** 32)}, {11: 0}, "kv stride wraps"),
    case("reshape_and_cache_flash", {8: 3, 9: 7}, {17: 3, 18: 7}, "kv integers"),
    case("reshape_and_cache_flash", {8: 2 ** 31 - 1, 9: -2 ** 31}, {17: 2 ** 31 - 1, 18: -2 ** 31},
         "kv integer limits"),
    # the linear family, with the shapes of the examples
    case("linear", {2: (8, 64), 3: (128, 64)}, {5: 8, 6: 64, 7: 128}, "linear (8,64) (128,64)"),
    case("fused_linear_bias_residual", {2: (8, 64), 3: (128, 64)}, {6: 8, 7: 64, 8: 128},
         "flr (8,64) (128,64)"),
    case("fused_mlp_gelu_bias_residual", {3: (8, 64), 4: (256, 64), 6: (64, 256)},
         {9: 8, 10: 64, 11: 256, 12: 64}, "mlp examples"),
]


@pytest.mark.parametrize("name, changes, expected", DERIVED)
def test_derived_positions(bridge, name, changes, expected):
    call = call_entry(bridge, name, changes)
    assert {position: call[position - 1][1] for position in expected} == expected


# (entry, argument, dimension, call position) of every extent cut to 32 bits
CUT = [
    ("rotary_embedding", 2, 2, 5), ("rotary_embedding", 3, 2, 6), ("rotary_embedding", 5, 1, 8),
    ("reshape_and_cache_flash", 5, 0, 6), ("reshape_and_cache_flash", 1, 1, 7),
    ("reshape_and_cache_flash", 1, 2, 8), ("reshape_and_cache_flash", 3, 1, 9),
    ("fused_mlp_gelu_bias_residual", 3, 0, 9), ("fused_mlp_gelu_bias_residual", 3, 1, 10),
    ("fused_mlp_gelu_bias_residual", 4, 0, 11), ("fused_mlp_gelu_bias_residual", 6, 0, 12),
    ("fused_linear_bias_residual", 2, 0, 6), ("fused_linear_bias_residual", 2, 1, 7),
    ("fused_linear_bias_residual", 3, 0, 8),
    ("linear", 2, 0, 5), ("linear", 2, 1, 6), ("linear", 3, 0, 7),
]


@pytest.mark.parametrize("extent, passed", [(BIG, 5), (2 ** 31, -2 ** 31), (2 ** 32 - 1, -1),
                                            (-2 ** 32 + 3, 3)])
@pytest.mark.parametrize("name, arg, dim, position", CUT)
def test_extents_are_cut_to_their_low_32_bits(bridge, name, arg, dim, position, extent, passed):
    call = call_entry(bridge, name, {arg: with_extent(name, arg, dim, extent)})
    assert call[position - 1] == ("i", passed)


# ---- acquisition order and stream ------------------------------------------------


@pytest.mark.parametrize("name", SEVEN)
def test_views_follow_the_order_and_the_stream_of_the_stream_tensor_comes_from_the_last_table(
        bridge, name):
    args = entry_arguments(name)
    ft.clear_log()
    getattr(bridge, name)(*args)
    entry = ENTRIES[name]
    assert ft.log() == views(name, args) + [stream_log(entry.stream)]
    assert support.last_call(entry.base)[-1] == stream(entry.stream)


@pytest.mark.parametrize("name", SEVEN)
def test_a_stream_the_table_reports_without_writing_it_reaches_the_kernel_as_null(bridge, name):
    entry, call = ENTRIES[name], getattr(bridge, name)
    written = entry_arguments(name)
    unwritten = entry_arguments(name, tables={entry.last: "silent_stream"})
    call(*written)  # leaves a stream on the stack, where the next call keeps its own
    call(*unwritten)
    assert support.last_call(entry.base)[-1] == ("p", 0)


@pytest.mark.parametrize("name, arg", [(n, a) for n, e in ENTRIES.items() for a in e.order])
def test_a_failing_view_ends_the_call_at_its_place_in_the_order(bridge, name, arg):
    tables = {arg: "failing_view"}
    args = entry_arguments(name, tables=tables)
    calls = support.recording(ENTRIES[name].base).rec_calls()
    ft.clear_log()
    assert outcome(lambda: getattr(bridge, name)(*args)) == "ValueError: faketensor: view refused"
    assert ft.log() == views(name, args, tables, upto=arg)
    assert support.recording(ENTRIES[name].base).rec_calls() == calls


class RaisingLookup:
    def __get__(self, instance, owner):
        raise KeyError("looked at")


@pytest.mark.parametrize("name", SEVEN)
def test_a_non_tensor_first_in_the_order_fails_before_any_other_argument_is_looked_at(
        bridge, name):
    entry = ENTRIES[name]
    raising = support.tensor_type(RaisingLookup())
    tables = {a: raising for a in entry.order}
    args = entry_arguments(name, {entry.order[0]: object()}, tables)
    ft.clear_log()
    assert outcome(lambda: getattr(bridge, name)(*args)) == f"RuntimeError: {NOT_EXPOSED}"
    assert ft.log() == []


@pytest.mark.parametrize("name", SEVEN)
def test_only_the_last_viewed_table_needs_a_stream_slot(bridge, name):
    entry = ENTRIES[name]
    earlier = {a: "no_stream" for a in entry.order[:-1]}
    assert outcome(lambda: call_entry(bridge, name, tables=earlier)) == "ok"
    args = entry_arguments(name, tables={entry.last: "no_stream"})
    ft.clear_log()
    assert outcome(lambda: getattr(bridge, name)(*args)) == f"RuntimeError: {NO_STREAM}"
    assert [e[0] for e in ft.log()] == ["view"] * len(entry.order)


def test_moe_sum_views_argument_2_before_argument_1(bridge):
    args = entry_arguments("moe_sum_bf16", tables={1: "failing_view", 2: "working"})
    ft.clear_log()
    assert outcome(lambda: bridge.moe_sum_bf16(*args)) == "ValueError: faketensor: view refused"
    assert ft.log() == [("view", "working", id(args[1])), ("view", "failing_view", id(args[0]))]


# ---- linear's optional tensor -----------------------------------------------------


def _raising_tensor():
    return support.tensor_type(RaisingLookup())(0x1000, (1,))


@pytest.mark.parametrize("arg5", [
    lambda: None, lambda: object(), _raising_tensor,
    lambda: support.table_type("failing_view")(0x1000, (1,)),
    lambda: support.table_type("no_stream")(0x1000, (1,)),
], ids=["None", "object", "raising lookup", "failing view", "no stream slot"])
def test_linear_with_argument_4_of_0_never_looks_at_argument_5(bridge, arg5):
    args = entry_arguments("linear", {4: 0, 5: arg5()}, last=3)
    ft.clear_log()
    bridge.linear(*args)
    assert ft.log() == views("linear", args, last=3) + [stream_log(2)]
    assert support.last_call("fused_linear") == [
        p(1), p(2), p(3), ("p", 0), i(8), i(64), i(128), i(12), i(DEVICE_INDEX), stream(2)]


@pytest.mark.parametrize("flag", [-1, 1, 2 ** 31 - 1, -2 ** 31])
def test_linear_with_a_non_zero_argument_4_views_argument_5_and_does_not_pass_argument_4(
        bridge, flag):
    args = entry_arguments("linear", {4: flag})
    ft.clear_log()
    bridge.linear(*args)
    assert ft.log() == views("linear", args) + [stream_log(2)]
    assert support.last_call("fused_linear") == FULL_CALLS["linear"]


def test_linear_with_argument_4_of_1_and_none_fails_in_the_fourth_view(bridge):
    args = entry_arguments("linear", {5: None}, last=3)
    calls = support.recording("fused_linear").rec_calls()
    ft.clear_log()
    assert outcome(lambda: bridge.linear(*args)) == f"RuntimeError: {NOT_EXPOSED}"
    assert ft.log() == views("linear", args, last=3)
    assert support.recording("fused_linear").rec_calls() == calls


@pytest.mark.parametrize("flag, tables, expected", [
    (0, {3: "no_stream"}, f"RuntimeError: {NO_STREAM}"),
    (0, {3: "other", 5: "no_stream"}, "ok"),
    (1, {5: "no_stream"}, f"RuntimeError: {NO_STREAM}"),
    (1, {3: "no_stream", 5: "other"}, "ok"),
])
def test_linear_checks_the_stream_slot_of_the_last_viewed_table(bridge, flag, tables, expected):
    args = entry_arguments("linear", {4: flag}, tables)
    assert outcome(lambda: bridge.linear(*args)) == expected


# ---- checks and failures -----------------------------------------------------------


@pytest.mark.parametrize("name", SEVEN)
def test_kernel_result_2_raises_with_the_entry_label(bridge, name):
    entry = ENTRIES[name]
    kernel = support.recording(entry.base)
    kernel.rec_set_result(2)
    calls = kernel.rec_calls()
    assert outcome(lambda: call_entry(bridge, name)) == (
        f"RuntimeError: Kernel '{entry.label}' failed: 2")
    assert kernel.rec_calls() == calls + 1


@pytest.mark.parametrize("code", [-1, -2 ** 31, 2 ** 31 - 1])
def test_kernel_result_shows_as_a_signed_number(bridge, code):
    support.recording("fused_mlp").rec_set_result(code)
    assert outcome(lambda: call_entry(bridge, "fused_mlp_gelu_bias_residual")) == (
        f"RuntimeError: Kernel 'fused_mlp' failed: {code}")


@pytest.mark.parametrize("name, arg, needed", NDIM)
def test_too_few_dimensions_are_refused_after_the_views_and_the_stream(bridge, name, arg, needed):
    entry = ENTRIES[name]
    args = entry_arguments(name, {arg: (3,) * (needed - 1)})
    calls = support.recording(entry.base).rec_calls()
    ft.clear_log()
    unit = "dimension" if needed == 1 else "dimensions"
    assert outcome(lambda: getattr(bridge, name)(*args)) == (
        f"ValueError: {name}: argument {arg} needs at least {needed} {unit}, got {needed - 1}")
    assert ft.log() == views(name, args) + [stream_log(entry.stream)]
    assert support.recording(entry.base).rec_calls() == calls


UNREAD = {
    "tau_tail_apply_cuda": (3, 4),
    "moe_sum_bf16": (2,),
    "reshape_and_cache_flash": (4, 6, 7),
    "fused_mlp_gelu_bias_residual": (1, 2, 5, 7, 8),
    "fused_linear_bias_residual": (1, 4, 5),
    "linear": (1, 5),
}


@pytest.mark.parametrize("name", UNREAD)
def test_tensors_whose_shape_is_not_read_may_have_no_dimensions(bridge, name):
    assert call_entry(bridge, name, {arg: () for arg in UNREAD[name]}) == FULL_CALLS[name]


@pytest.mark.parametrize("last_extent", [1, 0, -1])
def test_tau_tail_refuses_an_h_of_0_after_the_views_and_the_stream(bridge, last_extent):
    args = entry_arguments("tau_tail_apply_cuda", {2: (4, last_extent)})
    calls = support.recording("tau_tail").rec_calls()
    ft.clear_log()
    assert outcome(lambda: bridge.tau_tail_apply_cuda(*args)) == (
        "ValueError: tau_tail_apply_cuda: argument 2's last extent must be at least 2, "
        f"got {last_extent}")
    assert ft.log() == views("tau_tail_apply_cuda", args) + [stream_log(1)]
    assert support.recording("tau_tail").rec_calls() == calls


@pytest.mark.parametrize("name", [n for n in SEVEN if "i" in ENTRIES[n].format])
def test_integers_outside_32_bits_fail_in_parsing_before_any_view(bridge, name):
    entry = ENTRIES[name]
    for arg in [a + 1 for a, kind in enumerate(entry.format) if kind == "i"]:
        for value in (2 ** 31, -2 ** 31 - 1):
            ft.clear_log()
            with pytest.raises(OverflowError):
                call_entry(bridge, name, {arg: value})
            assert ft.log() == []


@pytest.mark.parametrize("name", SEVEN)
def test_wrong_argument_counts_fail_in_parsing(bridge, name):
    args = entry_arguments(name)
    for wrong in (args[:-1], args + [0]):
        with pytest.raises(TypeError):
            getattr(bridge, name)(*wrong)


# ---- first use: device information and the entry point, in fresh interpreters -------

PRELUDE = """
import sys, support
from tavrine_kernels import _pybridge as bridge

def call(name, changes=None):
    return getattr(bridge, name)(*support.entry_arguments(name, changes))

def outcome(run):
    try:
        run()
        return 'ok'
    except Exception as e:
        return f'{type(e).__name__}: {e}'

def opened(base):
    return f'lib{base}.so' in open('/proc/self/maps').read()
"""


def fresh(body):
    return support.run_fresh_ok(PRELUDE + textwrap.dedent(body)).splitlines()


def test_parsing_then_the_device_information_come_before_any_library_is_opened():
    lines = fresh("""
        sys.modules['torch'] = None
        bridge._set_kernel_dir(str(support.kernels_dir()))
        for name, e in support.ENTRIES.items():
            args = support.entry_arguments(name)
            fn = getattr(bridge, name)
            ints = [k for k, kind in enumerate(e.format) if kind == 'i']
            big = [*args[:ints[0]], 2**31, *args[ints[0] + 1:]] if ints else None
            print(name, outcome(lambda: fn(*args[:-1])).split(':')[0],
                  outcome(lambda: fn(*big)).split(':')[0] if big else '-',
                  outcome(lambda: fn(*args)).split(':')[0], opened(e.base))
    """)
    assert lines == [
        f"{name} TypeError {'OverflowError' if 'i' in ENTRIES[name].format else '-'} "
        "ModuleNotFoundError False" for name in SEVEN]


def test_device_index_and_multiprocessor_count_are_those_of_the_first_call_of_any_entry():
    # tau_tail passes neither value, yet its first call loads both for good.
    lines = fresh("""
        cuda = support.fake_torch_cuda(real=False, current_device=3, multi_processor_count=44)
        bridge._set_kernel_dir(str(support.kernels_dir()))
        call('tau_tail_apply_cuda')
        cuda.index, cuda.sm_count = 1, 7
        for name in ['linear', 'fused_linear_bias_residual', 'fused_mlp_gelu_bias_residual',
                     'rotary_embedding', 'reshape_and_cache_flash']:
            call(name)
            print(name, support.last_call(support.ENTRIES[name].base)[-2])
        print(cuda.current_device_calls, cuda.properties_calls, cuda.properties_devices)
    """)
    assert lines == [
        "linear ('i', 3)", "fused_linear_bias_residual ('i', 3)",
        "fused_mlp_gelu_bias_residual ('i', 3)", "rotary_embedding ('i', 44)",
        "reshape_and_cache_flash ('i', 44)", "1 1 [3]"]


def test_each_entry_resolves_its_own_symbol_retries_while_missing_then_keeps_it(tmp_path):
    # Each library file holds some other kernel: the entry's symbol is missing.
    bases = [e.base for e in ENTRIES.values()]
    for base, other in zip(bases, bases[1:] + bases[:1]):
        shutil.copyfile(support.kernels_dir() / f"lib{other}.so", tmp_path / f"lib{base}.so")
    lines = fresh(f"""
        support.fake_torch_cuda(real=False)
        for directory in [{str(tmp_path)!r}, str(support.kernels_dir()), '/nonexistent']:
            bridge._set_kernel_dir(directory)
            for name in support.ENTRIES:
                print(name, outcome(lambda: call(name)).split(' (Win32 error')[0])
        for e in support.ENTRIES.values():
            print(e.base, support.recording(e.base).rec_calls())
    """)
    assert lines == (
        [f"{name} RuntimeError: Symbol not found: {e.symbol}" for name, e in ENTRIES.items()]
        + [f"{name} ok" for name in SEVEN] * 2
        + [f"{e.base} 2" for e in ENTRIES.values()])


# ---- real torch tensors ------------------------------------------------------------------

def _shape(layout):
    return layout.shape if isinstance(layout, Strided) else layout


LAYOUTS = {
    "contiguous": lambda shape: torch.zeros(shape),
    "storage offset": lambda shape: torch.zeros((shape[0] + 3, *shape[1:]))[3:],
    "strided slice": lambda shape: torch.zeros((*shape, 3))[..., 1],
    "transposed": lambda shape: torch.zeros(shape[::-1]).permute(*reversed(range(len(shape)))),
}

# What each kernel call holds besides the tensors' addresses and the stream, in
# terms of the torch tensors and scalars (a[k] is argument k).
TORCH_SIZES = {
    "tau_tail_apply_cuda": lambda a: [
        a[1].size(0) * a[1].size(1), a[1].size(-1), a[2].size(-1) // 2,
        a[1].size(-1) // 3 // (a[2].size(-1) // 2), a[5]],
    "moe_sum_bf16": lambda a: [a[1].size(0), a[1].size(1), a[1].size(2)],
    "rotary_embedding": lambda a: [
        a[2].size(2), a[3].size(2), a[4], a[5].size(1), a[2].stride(0), a[2].stride(1),
        a[3].stride(0), a[3].stride(1), a[1].size(0) * a[1].size(1), a[1].size(1), SM_COUNT],
    "reshape_and_cache_flash": lambda a: [
        a[5].size(0), a[1].size(1), a[1].size(2), a[3].size(1), a[1].stride(0), a[2].stride(0),
        a[3].stride(0), a[3].stride(1), a[3].stride(2), a[8], a[9], SM_COUNT],
    "fused_mlp_gelu_bias_residual": lambda a: [
        a[3].size(0), a[3].size(1), a[4].size(0), a[6].size(0), a[9], DEVICE_INDEX],
    "fused_linear_bias_residual": lambda a: [
        a[2].size(0), a[2].size(1), a[3].size(0), a[6], DEVICE_INDEX],
    "linear": lambda a: [a[2].size(0), a[2].size(1), a[3].size(0), a[6], DEVICE_INDEX],
}
# Call position -> argument, for the device addresses of each kernel call.
TORCH_ADDRESSES = {
    "tau_tail_apply_cuda": {1: 1, 2: 2, 3: 3, 4: 4},
    "moe_sum_bf16": {1: 2, 2: 1},
    "rotary_embedding": {1: 1, 2: 2, 3: 3, 4: 5},
    "reshape_and_cache_flash": {1: 1, 2: 2, 3: 3, 4: 4, 5: 5, 15: 6, 16: 7},
    "fused_mlp_gelu_bias_residual": {k: k for k in range(1, 9)},
    "fused_linear_bias_residual": {k: k for k in range(1, 6)},
    "linear": {1: 1, 2: 2, 3: 3, 4: 5},
}


@needs_torch
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", SEVEN)
def test_torch_tensors_pass_their_addresses_extents_and_strides(bridge, name, layout):
    entry = ENTRIES[name]
    a = {k: LAYOUTS[layout](_shape(v)) if entry.format[k - 1] == "O" else v
         for k, v in entry.standard.items()}
    getattr(bridge, name)(*a.values())
    call = [value for _, value in support.last_call(entry.base)]
    addresses = TORCH_ADDRESSES[name]
    assert {pos: call[pos - 1] for pos in addresses} == {
        pos: a[arg].data_ptr() for pos, arg in addresses.items()}
    assert [v for pos, v in enumerate(call[:-1], 1) if pos not in addresses] == (
        TORCH_SIZES[name](a))
