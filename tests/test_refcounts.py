"""Reference and allocation accounting. In this interpreter: the kernel
entries' arguments and their types keep their counts on success and on every
failure, and the exchange API cache holds exactly its key type. In fresh
interpreters with the stand-in driver and the recording kernels: every function
of the module on its success and failure paths, the launches, and the image
object of cubin_module_load_from_bytes."""
import sys

import pytest

import support
from support import ENTRIES, NDIM, entry_arguments

ft = support.faketensor_module()


@pytest.fixture(scope="module")
def bridge(bridge_ready):
    return bridge_ready


# Each test may set a recording kernel's result; it is 0 again afterwards.
pytestmark = pytest.mark.usefixtures("kernels_succeed")


def counts_kept(fn, args, watched, repeats=100) -> bool:
    """Whether calling fn(*args) many times, after two warm-up calls (so that
    the exchange API cache holds the last viewed type), leaves the reference
    counts of `watched` as they were; the calls may raise."""
    def call():
        try:
            fn(*args)
        except Exception:  # only the counts matter here
            pass

    call()
    call()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(repeats):
        call()
    return [sys.getrefcount(o) for o in watched] == before


# ---- layernorm_bias_cuda and the exchange API cache ---------------------------------


class Raising:
    def __get__(self, instance, owner):
        raise KeyError("class-level access")


def _layernorm_cases():
    w = support.working_type()
    kinds = {
        "success": w,
        "no table": support.tensor_type(None, "unrelated"),
        "unsupported payload": support.tensor_type("not a table"),
        "overflowing int": support.tensor_type(2 ** 70),
        "null table": support.tensor_type(0),
        "raising lookup": support.tensor_type(Raising()),
        "failing view": support.table_type("failing_view"),
        "no stream": support.table_type("no_stream"),
        "failing stream": support.table_type("failing_stream"),
    }
    for name, cls in kinds.items():
        # the odd type goes last, where the stream is asked of its table
        yield name, (lambda cls=cls: (w(0x1000, (2, 3)), w(0x1000, (2, 3)), w(0x1000, (2, 3)),
                                      cls(0x1000, (2, 3)), 1.0, 0))
    yield "too few dimensions", lambda: (w(0x1000, (2, 3)), w(0x1000, (3,)), w(0x1000, (3,)),
                                         w(0x1000, (3,)), 1.0, 0)
    yield "parse failure", lambda: (w(0x1000, (2, 3)), w(0x1000, (2, 3)), 1.0, "x", 0, 0)


LAYERNORM_CASES = dict(_layernorm_cases())


@pytest.mark.parametrize("case", LAYERNORM_CASES)
def test_layernorm_arguments_and_their_types_keep_their_counts(bridge, case):
    args = LAYERNORM_CASES[case]()
    watched = list(args) + [type(a) for a in args]

    assert counts_kept(bridge.layernorm_bias_cuda, args, watched)


def test_cache_holds_its_key_type_and_releases_it_when_displaced(bridge):
    a = support.tensor_type(ft.table_capsule("working"))
    b = support.tensor_type(ft.table_capsule("other"))
    x, y = a(0x1000, (2, 3)), b(0x1000, (2, 3))
    bridge.layernorm_bias_cuda(x, x, x, x, 1.0, 0)
    held_a, free_b = sys.getrefcount(a), sys.getrefcount(b)
    bridge.layernorm_bias_cuda(y, y, y, y, 1.0, 0)
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (held_a - 1, free_b + 1)
    bridge.layernorm_bias_cuda(y, y, y, y, 1.0, 0)
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (held_a - 1, free_b + 1)


def test_a_type_with_a_null_table_is_cached_although_never_served(bridge):
    null = support.tensor_type(0)
    x = null(0x1000, (2, 3))
    before = sys.getrefcount(null)
    with pytest.raises(RuntimeError):
        bridge.layernorm_bias_cuda(x, x, x, x, 1.0, 0)
    assert sys.getrefcount(null) == before + 1
    with pytest.raises(RuntimeError):
        bridge.layernorm_bias_cuda(x, x, x, x, 1.0, 0)
    assert sys.getrefcount(null) == before + 1


def test_repeated_calls_allocate_nothing_that_stays(bridge):
    x = support.working_type()(0x1000, (2, 3))
    for _ in range(100):
        bridge.layernorm_bias_cuda(x, x, x, x, 1.0, 0)
    before = sys.getallocatedblocks()
    for _ in range(10000):
        bridge.layernorm_bias_cuda(x, x, x, x, 1.0, 0)
    assert sys.getallocatedblocks() - before <= 2


# ---- the seven other kernel entries -------------------------------------------------


def _entry_cases():
    odd_types = {
        "no table": lambda: support.tensor_type(None, "unrelated"),
        "failing view": lambda: support.table_type("failing_view"),
        "no stream": lambda: support.table_type("no_stream"),
        "failing stream": lambda: support.table_type("failing_stream"),
    }
    for name, entry in ENTRIES.items():
        yield name, "success", lambda n=name: entry_arguments(n), 0
        for kind, make in odd_types.items():
            yield name, f"{kind} last", (
                lambda n=name, e=entry, make=make: entry_arguments(n, tables={e.last: make()})), 0
        yield name, "failing first view", (lambda n=name, e=entry: entry_arguments(
            n, tables={e.order[0]: support.table_type("failing_view")})), 0
        yield name, "parse failure", lambda n=name: entry_arguments(n)[:-1], 0
        ndim_arg, needed = next((a, k) for n, a, k in NDIM if n == name)
        yield name, "too few dimensions", (
            lambda n=name, a=ndim_arg, k=needed: entry_arguments(n, {a: (3,) * (k - 1)})), 0
        yield name, "kernel failure", lambda n=name: entry_arguments(n), 2
    yield "tau_tail_apply_cuda", "h of 0", (
        lambda: entry_arguments("tau_tail_apply_cuda", {2: (4, 1)})), 0
    yield "linear", "argument 4 of 0 and None", (
        lambda: entry_arguments("linear", {4: 0, 5: None}, last=3)), 0
    yield "linear", "argument 4 of 1 and None", (
        lambda: entry_arguments("linear", {5: None}, last=3)), 0
    yield "moe_sum_bf16", "non-tensor argument 2", (
        lambda: entry_arguments("moe_sum_bf16", {2: object()})), 0


ENTRY_CASES = {f"{name}: {kind}": (name, make, result)
                   for name, kind, make, result in _entry_cases()}


@pytest.mark.parametrize("case", ENTRY_CASES)
def test_entry_arguments_and_their_types_keep_their_counts(bridge, case):
    name, make, result = ENTRY_CASES[case]
    support.recording(ENTRIES[name].base).rec_set_result(result)
    args = make()
    # small ints are shared with the whole interpreter: their counts wander
    watched = [o for a in args if not isinstance(a, int) for o in (a, type(a))]
    assert counts_kept(getattr(bridge, name), args, watched)


# ---- in fresh interpreters ----------------------------------------------------------

PRELUDE = """
import sys, support, faketensor
from support import report, outcome, launch_args_address, kernel_params_address
from tavrine_kernels import _pybridge as bridge
cuda = support.fake_torch_cuda(real=False)
IMAGE = b'an image holding kern and other'
T = support.working_type()
LA = launch_args_address()

def load(image=IMAGE, name='kern', device=0, key='m', opt_in=0, cluster=0):
    return bridge.cubin_module_load_from_bytes(image, name, device, key, opt_in, cluster)
"""
STANDIN = """
drv = support.standin()
"""
# HANDLE, the nvcc-built axpy(float *y, const float *x, long long n, float alpha);
# PAIR, the kernel taking two tensor records.
LAUNCH = STANDIN + """
import struct
HANDLE = load(support.cubin('plain_params'), 'axpy', key='plain')
PAIR = load(support.cubin('tensor_records'), 'records_2', key='records')
PARAMS = kernel_params_address(0x1000, 0x2000, 64, struct.pack('=f', 0.5))
"""


def fresh(body, variant="full"):
    return support.fresh(PRELUDE + body, variant)


CASES = """
import gc, sys, support, faketensor
from support import launch_args_address, kernel_params_address
from tavrine_kernels import _pybridge as bridge

support.fake_torch_cuda(real=False)
bridge._set_kernel_dir(str(support.kernels_dir()))
drv = support.standin()
T = support.working_type()
NO_STREAM = support.table_type('no_stream')
FAILING = support.table_type('failing_view')
LA, PARAMS = launch_args_address(), kernel_params_address(1, 2)
HANDLE = bridge.cubin_module_load_from_bytes(b'kern', 'kern', 0, 'm', 0, 0)

def t(*shape):
    return T(0x1000, shape)

x2, x3, x1 = t(8, 16), t(4, 8, 16), t(16)
bad, unviewable = NO_STREAM(0x1000, (8, 16)), FAILING(0x1000, (8, 16))

class Tuple(tuple):
    pass

image = bytearray(b'kern kernel image')
# (label, function, arguments, driver entry point made to fail or None)
cases = [
    ('layernorm', bridge.layernorm_bias_cuda, (x2, x2, x1, x1, 1e-5, 0), None),
    ('layernorm view', bridge.layernorm_bias_cuda, (x2, unviewable, x1, x1, 1e-5, 0), None),
    ('layernorm stream', bridge.layernorm_bias_cuda, (x2, x2, x1, bad, 1e-5, 0), None),
    ('layernorm dims', bridge.layernorm_bias_cuda, (x2, x1, x1, x1, 1e-5, 0), None),
    ('tau_tail', bridge.tau_tail_apply_cuda, (t(2, 5, 96), t(16), x1, x1, 0), None),
    ('tau_tail H', bridge.tau_tail_apply_cuda, (t(2, 5, 96), t(1), x1, x1, 0), None),
    ('moe_sum', bridge.moe_sum_bf16, (x3, x2), None),
    ('moe_sum order', bridge.moe_sum_bf16, (x3, object()), None),
    ('rotary', bridge.rotary_embedding, (x2, x3, x3, 16, x2), None),
    ('kv_cache', bridge.reshape_and_cache_flash, (x3, x3, t(4, 16, 2, 8), x1, x1, x1, x1, 0, 1), None),
    ('fused_mlp', bridge.fused_mlp_gelu_bias_residual, (x1, x1, x2, x2, x1, x2, x1, x1, 0), None),
    ('fused_linear_residual', bridge.fused_linear_bias_residual, (x1, x2, x2, x1, x1, 0), None),
    ('linear', bridge.linear, (x1, x2, x2, 0, None, 0), None),
    ('linear bias', bridge.linear, (x1, x2, x2, 1, x1, 0), None),
    ('linear no table', bridge.linear, (x1, x2, x2, 1, None, 0), None),
    ('parse', bridge.linear, (x1, x2), None),
    ('set_kernel_dir', bridge._set_kernel_dir, (str(support.kernels_dir()),), None),
    ('set_kernel_dir long', bridge._set_kernel_dir, ('x' * 1024,), None),
    ('load hit', bridge.cubin_module_load_from_bytes, (image, 'kern', 0, 'm', 1, 1), None),
    ('load device', bridge.cubin_module_load_from_bytes, (image, 'kern', 3, 'm', 0, 0), None),
    ('load ctx', bridge.cubin_module_load_from_bytes, (image, 'kern', 0, 'm', 0, 0), 'cuCtxGetDevice'),
    ('load missing kernel', bridge.cubin_module_load_from_bytes, (image, 'absent', 0, 'm2', 0, 0), None),
    ('load step', bridge.cubin_module_load_from_bytes, (image, 'kern', 0, 'm3', 1, 0), 'cuKernelSetAttribute'),
    ('launch', bridge.cute_cubin_launch, (HANDLE, LA, x2, PARAMS), None),
    ('launch null handle', bridge.cute_cubin_launch, (0, LA, x2, PARAMS), None),
    ('launch bad handle', bridge.cute_cubin_launch, ('handle', LA, x2, PARAMS), None),
    ('launch null params', bridge.cute_cubin_launch, (HANDLE, LA, x2, 0), None),
    ('launch null args', bridge.cute_cubin_launch, (HANDLE, 0, x2, PARAMS), None),
    ('launch stream', bridge.cute_cubin_launch, (HANDLE, LA, bad, PARAMS), None),
    ('launch driver', bridge.cute_cubin_launch, (HANDLE, LA, x2, PARAMS), 'cuLaunchKernelEx'),
    ('uniform', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, (x2, x3, x1)), None),
    ('uniform subclass', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, Tuple((x2, x1))), None),
    ('uniform list', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, [x2]), None),
    ('uniform empty', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, ()), None),
    ('uniform 17', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, (x2,) * 17), None),
    ('uniform 0-dim', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, (x2, t())), None),
    ('uniform view', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, (x2, unviewable)), None),
    ('uniform stream', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, (x2, bad)), None),
    ('uniform driver', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, (x2,)), 'cuLaunchKernelEx'),
]

names = [sys.intern('__dlpack_c_exchange_api__'), sys.intern('__c_dlpack_exchange_api__')]

def counts(objects):
    return [sys.getrefcount(o) for o in objects]

def call(function, args, failing):
    if failing:
        drv.set_result(failing, 700)
    try:
        function(*args)
        result = 'ok'
    except Exception as e:
        result = type(e).__name__
    finally:
        if failing:
            drv.set_result(failing, 0)
    return result

for label, function, args, failing in cases:
    items = list(args) + [item for a in args if type(a) is Tuple or type(a) is tuple for item in a]
    watched = items + [type(o) for o in items] + names
    results = {call(function, args, failing) for _ in range(50)}  # warm-up: caches filled
    gc.collect()
    before, blocks = counts(watched), sys.getallocatedblocks()
    for _ in range(200):
        call(function, args, failing)
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    support.report((label, sorted(results), counts(watched) == before, grown))
"""

EXPECTED = {
    "layernorm": "ok", "layernorm view": "ValueError", "layernorm stream": "RuntimeError",
    "layernorm dims": "ValueError", "tau_tail": "ok", "tau_tail H": "ValueError",
    "moe_sum": "ok", "moe_sum order": "RuntimeError", "rotary": "ok", "kv_cache": "ok",
    "fused_mlp": "ok", "fused_linear_residual": "ok", "linear": "ok", "linear bias": "ok",
    "linear no table": "RuntimeError", "parse": "TypeError", "set_kernel_dir": "ok",
    "set_kernel_dir long": "ValueError", "load hit": "ok", "load device": "RuntimeError",
    "load ctx": "RuntimeError", "load missing kernel": "RuntimeError",
    "load step": "RuntimeError", "launch": "ok", "launch null handle": "ValueError",
    "launch bad handle": "ValueError", "launch null params": "ValueError",
    "launch null args": "ValueError", "launch stream": "RuntimeError",
    "launch driver": "RuntimeError", "uniform": "ok", "uniform subclass": "ok",
    "uniform list": "TypeError", "uniform empty": "ValueError", "uniform 17": "ValueError",
    "uniform 0-dim": "ValueError", "uniform view": "ValueError", "uniform stream": "RuntimeError",
    "uniform driver": "RuntimeError",
}


def test_every_function_keeps_counts_and_allocations_flat_on_every_path():
    rows = support.fresh(CASES)
    assert {label: results for label, results, _, _ in rows} == {
        label: [result] for label, result in EXPECTED.items()}
    assert [label for label, _, same, _ in rows if not same] == []
    # A few blocks of slack for the interpreter's own free lists.
    assert [(label, grown) for label, _, _, grown in rows if grown > 3] == []


@pytest.mark.skipif(not support.has_cubins(), reason="nvcc not found: no cubin images")
def test_launches_keep_no_reference_on_success_or_failure():
    [counts] = fresh(LAUNCH + """
tensors = (T(0, (4,)), T(0, (5,)))
bad = (T(0, (4,)), support.table_type('failing_stream')(0, (5,)))
lists = [T(0, (1,))]
objects = [HANDLE, PAIR, tensors, bad, lists, *tensors, *bad, *lists]
before = [sys.getrefcount(o) for o in objects]
for _ in range(100):
    bridge.cute_cubin_launch_uniform_1d(PAIR, LA, tensors)
    bridge.cute_cubin_launch(HANDLE, LA, tensors[0], PARAMS)
    outcome(lambda: bridge.cute_cubin_launch_uniform_1d(PAIR, LA, bad))
    outcome(lambda: bridge.cute_cubin_launch(HANDLE, LA, bad[1], PARAMS))
    outcome(lambda: bridge.cute_cubin_launch_uniform_1d(PAIR, LA, lists))
    outcome(lambda: bridge.cute_cubin_launch(HANDLE, 0, lists[0], PARAMS))
report([sys.getrefcount(o) for o in objects] == before)
""")
    assert counts is True


def test_image_object_is_released_once_on_every_outcome():
    results = fresh(STANDIN + """
def attempt(call):
    image = bytearray(IMAGE)
    refs = sys.getrefcount(image)
    result = outcome(lambda: call(image))
    image.extend(b'resized')
    return (result.split(':')[0], sys.getrefcount(image) - refs)

report(attempt(lambda image: load(image)))
report(attempt(lambda image: load(image)))
report(attempt(lambda image: load(image, 'absent', key='other')))
report(attempt(lambda image: bridge.cubin_module_load_from_bytes(image, 'kern', 'x', 'm', 0, 0)))
drv.set_device(1)
report(attempt(lambda image: load(image)))
drv.set_device(0)
drv.set_result('cuCtxGetDevice', 700)
report(attempt(lambda image: load(image)))
drv.set_result('cuCtxGetDevice', 0)
for i in range(63):
    load(key=f'k{i}')
report(attempt(lambda image: load(image, key='one too many')))
""")
    assert results == [
        ("ok", 0), ("ok", 0), ("RuntimeError", 0), ("TypeError", 0), ("RuntimeError", 0),
        ("RuntimeError", 0), ("RuntimeError", 0),
    ]


def test_image_object_is_released_when_device_information_or_the_binding_fails():
    [info, binding] = fresh("""
def attempt():
    image = bytearray(IMAGE)
    refs = sys.getrefcount(image)
    result = outcome(lambda: load(image))
    cuda.fail_current_device = None  # its traceback holds the frames that saw the image
    image.extend(b'resized')
    return (result, sys.getrefcount(image) - refs)

cuda.fail_current_device = KeyError('no torch device')
report(attempt())
report(attempt())
""", support.TWO_MISSING)
    assert info == ("KeyError: 'no torch device'", 0)
    assert binding == ("RuntimeError: Symbol not found: cuGetErrorString (Win32 error 0)", 0)
