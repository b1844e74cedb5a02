"""cute_cubin_launch and cute_cubin_launch_uniform_1d, against the stand-in
driver, which records every launch as the driver would see it. The kernels
are nvcc-built cubins, whose parameters the stand-in reads from the image, so
that each launch is checked against what the kernel takes. The driver binding
is process-wide and never reset: every scenario runs in a fresh
interpreter."""
import ctypes.util
import importlib.util
import struct

import pytest

import support

PRELUDE = """
import ctypes, struct, sys, collections, support, faketensor
from support import report, outcome, launch_args_address, kernel_params_address
from tavrine_kernels import _pybridge as bridge
T = support.working_type()
OTHER = support.table_type('other')
LA = launch_args_address()
# axpy(float *y, const float *x, long long n, float alpha)
PARAMS = kernel_params_address(0x1000, 0x2000, 64, struct.pack('=f', 0.5))

def launches():
    return drv.calls('cuLaunchKernelEx')

def log_kinds():
    return [entry[:2] for entry in faketensor.log()]
"""

# Where the full stand-in is what the bridge opens: HANDLE, the loaded axpy,
# and UNIFORM[n], the loaded kernel taking n tensor records.
STANDIN = """
drv = support.standin()
drv.set_error_text(700, 'CUDA_ERROR_ILLEGAL_ADDRESS', 'an illegal memory access was encountered')
"""
LOADED = """
support.fake_torch_cuda(real={torch})
HANDLE = bridge.cubin_module_load_from_bytes(support.cubin('plain_params'), 'axpy', 0, 'plain', 0, 0)
UNIFORM = {{n: bridge.cubin_module_load_from_bytes(support.cubin('tensor_records'), f'records_{{n}}', 0,
                                                  'records', 0, 0) for n in range(1, 17)}}
"""

RECORD = struct.Struct("=Qiiq")  # address, extent, reserved, stride

pytestmark = pytest.mark.skipif(not support.has_cubins(), reason="nvcc not found: no cubin images")


def fresh(body, variant="full", loaded=True, torch=False):
    if variant == "full":
        body = STANDIN + (LOADED.format(torch=torch) if loaded else "") + body
    return support.fresh(PRELUDE + body, variant)


def run_table(function, rows):
    """Each row's outcome, launches made and exchange API calls, in one interpreter."""
    return fresh(f"""
for args in [{', '.join(rows)}]:
    faketensor.clear_log()
    before = launches()
    result = outcome(lambda: bridge.{function}(*args))
    report((result, launches() - before, log_kinds()))
""")


LAUNCH_FAILURE = ("RuntimeError: cuLaunchKernelEx failed: CUDA error 700 "
                  "CUDA_ERROR_ILLEGAL_ADDRESS: an illegal memory access was encountered")
VIEW = ("view", "working")


def test_cute_cubin_launch_makes_its_checks_in_order_and_launches_nothing_on_failure():
    rows = {
        "()": ("TypeError: function takes exactly 4 arguments (0 given)", 0, []),
        "(HANDLE, LA, T(0, (1,)))": ("TypeError: function takes exactly 4 arguments (3 given)", 0, []),
        "(0, 0, None, 0)": ("ValueError: null CUfunction handle", 0, []),
        "('not an int', LA, T(0, (1,)), PARAMS)": ("ValueError: null CUfunction handle", 0, []),
        "(2**64, LA, T(0, (1,)), PARAMS)": ("ValueError: null CUfunction handle", 0, []),
        "(HANDLE, 0, None, 0)": ("ValueError: null kernel_params buffer", 0, []),
        "(HANDLE, 0, None, PARAMS)": ("ValueError: null launch_args buffer", 0, []),
        "(HANDLE, LA, object(), PARAMS)": (
            "RuntimeError: Tensor type does not expose __dlpack_c_exchange_api__", 0, []),
        "(HANDLE, LA, support.table_type('failing_view')(0, (1,)), PARAMS)": (
            "ValueError: faketensor: view refused", 0, [("view", "failing_view")]),
        "(HANDLE, LA, support.table_type('no_stream')(0, (1,)), PARAMS)": (
            "RuntimeError: Tensor type does not provide current_work_stream", 0,
            [("view", "no_stream")]),
        "(HANDLE, LA, support.table_type('failing_stream')(0, (1,)), PARAMS)": (
            "ValueError: faketensor: stream refused", 0,
            [("view", "failing_stream"), ("stream", "failing_stream")]),
        "(HANDLE, LA + 2**64, T(0, (1,)), PARAMS + 2**64)": ("ok", 1, [VIEW, ("stream", "working")]),
        "(HANDLE, LA, T(0, ()), PARAMS)": ("ok", 1, [VIEW, ("stream", "working")]),
    }
    assert run_table("cute_cubin_launch", rows) == list(rows.values())


def test_cute_cubin_launch_uniform_1d_makes_its_checks_in_order_and_launches_nothing_on_failure():
    stream = ("stream", "working")
    rows = {
        "(HANDLE, LA)": ("TypeError: function takes exactly 3 arguments (2 given)", 0, []),
        "(0, 0, [T(0, (1,))])": ("ValueError: null CUfunction handle", 0, []),
        "(None, LA, (T(0, (1,)),))": ("ValueError: null CUfunction handle", 0, []),
        "(HANDLE, 0, [T(0, (1,))])": ("TypeError: tensors must be a tuple", 0, []),
        "(HANDLE, LA, [T(0, (1,))])": ("TypeError: tensors must be a tuple", 0, []),
        "(HANDLE, 0, (T(0, (1,)),))": ("ValueError: null launch_args buffer", 0, []),
        "(HANDLE, LA, ())": ("ValueError: expected 1-16 tensors, got 0", 0, []),
        "(HANDLE, LA, (T(0, (1,)),) * 17)": ("ValueError: expected 1-16 tensors, got 17", 0, []),
        "(HANDLE, LA, (T(0, (1,)), T(0, (2, 2)), T(0, (3,)), T(0, ())))": (
            "ValueError: tensors[3] has no dimensions", 0, [VIEW] * 4),
        "(HANDLE, LA, (T(0, ()),))": ("ValueError: tensors[0] has no dimensions", 0, [VIEW]),
        "(HANDLE, LA, (T(0, (1,)), support.table_type('failing_view')(0, (1,)), T(0, (1,))))": (
            "ValueError: faketensor: view refused", 0, [VIEW, ("view", "failing_view")]),
        "(HANDLE, LA, (T(0, (1,)), support.table_type('no_stream')(0, (1,))))": (
            "RuntimeError: Tensor type does not provide current_work_stream", 0,
            [VIEW, ("view", "no_stream")]),
        "(HANDLE, LA, (support.table_type('failing_stream')(0, (1,)),))": (
            "ValueError: faketensor: stream refused", 0,
            [("view", "failing_stream"), ("stream", "failing_stream")]),
        "(UNIFORM[16], LA, (T(0, (1,)),) * 16)": ("ok", 1, [VIEW] * 16 + [stream]),
    }
    assert run_table("cute_cubin_launch_uniform_1d", rows) == list(rows.values())


def test_failed_launch_raises_with_the_drivers_texts():
    results = fresh("""
drv.set_result('cuLaunchKernelEx', 700)
report(outcome(lambda: bridge.cute_cubin_launch(HANDLE, LA, T(0, (1,)), PARAMS)))
report(outcome(lambda: bridge.cute_cubin_launch_uniform_1d(UNIFORM[1], LA, (T(0, (1,)),))))
report(launches())
""")
    assert results == [LAUNCH_FAILURE, LAUNCH_FAILURE, 2]


# (cluster, cooperative) -> the attributes the driver sees: [(id, value bytes)]
def _cluster(x, y, z):
    return (4, struct.pack("=3I", x, y, z).ljust(64, b"\0"))


_COOPERATIVE = (2, struct.pack("=i", 1).ljust(64, b"\0"))
ATTRIBUTES = [
    (((0, 0, 0), 0), []),
    (((-1, -2, -3), 0), []),
    (((-(2**31), 0, -7), 0), []),
    (((2, 0, 0), 0), [_cluster(2, 1, 1)]),
    (((-1, 3, 0), 0), [_cluster(1, 3, 1)]),
    (((0, 0, 5), 0), [_cluster(1, 1, 5)]),
    (((2**31 - 1, 2, 1), 0), [_cluster(2**31 - 1, 2, 1)]),
    (((0, 0, 0), 0x100), [_COOPERATIVE]),
    (((0, 0, 0), 0x80000000), [_COOPERATIVE]),
    (((0, 0, 0), 1), [_COOPERATIVE]),
    (((4, 2, 1), 7), [_cluster(4, 2, 1), _COOPERATIVE]),
]


def test_launch_configuration_reaches_the_driver_with_cluster_before_cooperative():
    results = fresh(f"""
tensor = T(0x1000, (8,), device=(2, 5))
for function in ('cute_cubin_launch', 'cute_cubin_launch_uniform_1d'):
    for (cluster, cooperative), _ in {ATTRIBUTES!r}:
        # at an odd address: the bridge copies the buffer, whatever its alignment
        la = launch_args_address((7, 8, 9), (32, 4, 2), 0xFFFFFFFF, cluster, cooperative, offset=1)
        if function == 'cute_cubin_launch':
            bridge.cute_cubin_launch(HANDLE, la, tensor, PARAMS)
        else:
            bridge.cute_cubin_launch_uniform_1d(UNIFORM[1], la, (tensor,))
        seen = drv.launch()
        params = seen.pop('kernel_params')
        params_ok = params == PARAMS if function == 'cute_cubin_launch' else params != 0
        launched = seen.pop('function')
        launched_ok = launched == (HANDLE if function == 'cute_cubin_launch' else UNIFORM[1])
        report((seen.pop('attributes'), seen.pop('attrs_null'), seen.pop('num_attrs'), params_ok,
                launched_ok, seen))
report(faketensor.stream_of('working', 2, 5))
""")
    stream = results.pop()
    config = {"grid": (7, 8, 9), "block": (32, 4, 2), "shared_mem_bytes": 0xFFFFFFFF,
              "stream": stream, "extra": 0}
    assert results == [(attributes, not attributes, len(attributes), True, True, config)
                       for _ in range(2) for _, attributes in ATTRIBUTES]


def test_caller_parameter_array_reaches_the_driver_unchanged_holding_the_kernels_parameters():
    [seen] = fresh("""
params = kernel_params_address(0x1000, 0x2000, 2**40, struct.pack('=f', -1.5))
bridge.cute_cubin_launch(HANDLE, LA, T(0, (1,)), params)
report((drv.record.kernel_params == params, drv.param_check(),
        [value for _, value in drv.params()]))
""")
    same_array, check, values = seen
    assert same_array is True
    assert check == (4, [8, 8, 8, 4], None)
    assert values == [struct.pack("=q", v) for v in (0x1000, 0x2000, 2**40)] + [
        struct.pack("=f", -1.5)]


# A parameter array for axpy (8, 8, 8 and 4 bytes) -> what the stand-in reports
PARAM_ARRAYS = [
    ("0x10, 0x20, 64, struct.pack('=f', 1)", None),
    ("0x10, 0x20, 64, 7", None),  # 8 bytes where 4 are read: the driver cannot tell
    ("0x10, 0x20, 64", ("array ends", 3)),
    ("", ("array ends", 0)),
    ("0x10, None, 64, struct.pack('=f', 1)", ("null pointer", 1)),
    ("0x10, 0x20, struct.pack('=i', 64), struct.pack('=f', 1)", ("value too short", 2)),
    ("0x10, 0x20, 64, bytes(1)", ("value too short", 3)),
]


def test_stand_in_reports_a_parameter_array_that_does_not_hold_the_kernels_parameters():
    results = fresh(f"""
for values, _ in {PARAM_ARRAYS!r}:
    bridge.cute_cubin_launch(HANDLE, LA, T(0, (1,)), eval(f'kernel_params_address({{values}})'))
    report(drv.param_check())
""")
    assert results == [(4, [8, 8, 8, 4], fault) for _, fault in PARAM_ARRAYS]


# FakeTensor arguments -> the record the kernel receives
RECORDS = [
    ("0x1000, (4, 5, 6)", (0x1000, 4, 0, 30)),
    ("0x2000, (7,)", (0x2000, 7, 0, 1)),
    ("0x3000, (3, 9), strides=(12, 1)", (0x3000, 3, 0, 12)),
    ("0x3800, (3, 9), strides=(-5, 1)", (0x3800, 3, 0, -5)),
    ("0x4000, (2**32 + 5, 3)", (0x4000, 5, 0, 3)),
    ("0x4800, (2**31, 1)", (0x4800, -(2**31), 0, 1)),
    ("0x5000, (2,), byte_offset=0x30", (0x5030, 2, 0, 1)),
    ("2**64 - 0x10, (1,), byte_offset=0x30", (0x20, 1, 0, 1)),
    ("0x6000, (3, 2**62, 4)", (0x6000, 3, 0, 0)),
    ("0x7000, (3, 2**62, 2)", (0x7000, 3, 0, -(2**63))),
    ("0x8000, (0, 0, 9)", (0x8000, 0, 0, 0)),
]


def test_each_tensor_becomes_a_24_byte_record_of_address_extent_and_stride():
    [check, records] = fresh(f"""
bridge.cute_cubin_launch_uniform_1d(UNIFORM[{len(RECORDS)}], LA,
                                    ({', '.join(f'T({a})' for a, _ in RECORDS)},))
report(drv.param_check())
report([value for _, value in drv.params()])
""")
    assert check == (len(RECORDS), [24] * len(RECORDS), None)
    assert [RECORD.unpack(r) for r in records] == [expected for _, expected in RECORDS]


def test_stream_is_of_the_first_tensors_device_asked_of_the_last_tensors_table():
    results = fresh("""
faketensor.clear_log()
bridge.cute_cubin_launch_uniform_1d(UNIFORM[3], LA, (T(0, (1,), device=(2, 1)),
                                                 OTHER(0, (1,), device=(2, 5)),
                                                 OTHER(0, (1,), device=(1, 0))))
report((faketensor.decode_stream(drv.launch()['stream']), faketensor.log()[-1]))
bridge.cute_cubin_launch(HANDLE, LA, OTHER(0, (1,), device=(13, 3)), PARAMS)
report(faketensor.decode_stream(drv.launch()['stream']))
""")
    assert results == [(("other", 2, 1), ("stream", "other", 2, 1)), ("other", 13, 3)]


def test_a_stream_the_table_reports_without_writing_it_is_launched_as_null():
    results = fresh("""
written, unwritten = OTHER(0, (1,)), support.table_type('silent_stream')(0, (1,))
# Each pair of calls back to back: the first leaves a stream on the stack, where
# the second keeps its own.
bridge.cute_cubin_launch(HANDLE, LA, written, PARAMS)
bridge.cute_cubin_launch(HANDLE, LA, unwritten, PARAMS)
report(drv.launch()['stream'])
bridge.cute_cubin_launch_uniform_1d(UNIFORM[1], LA, (written,))
bridge.cute_cubin_launch_uniform_1d(UNIFORM[1], LA, (unwritten,))
report(drv.launch()['stream'])
""")
    assert results == [0, 0]


def test_tuple_subclasses_are_read_by_their_items_whatever_their_len_says():
    results = fresh("""
Pair = collections.namedtuple('Pair', 'a b')
class Lying(tuple):
    def __init__(self, items):
        self.claim = 0
    def __len__(self):
        return self.claim
lying = Lying((T(0x10, (3,)), T(0x20, (4,))))
for claim in (0, 100, 5):
    lying.claim = claim
    bridge.cute_cubin_launch_uniform_1d(UNIFORM[2], LA, lying)
    report([struct.unpack('=Qiiq', value)[:2] for _, value in drv.params()])
bridge.cute_cubin_launch_uniform_1d(UNIFORM[2], LA, Pair(T(0x30, (5,)), T(0x40, (6,))))
report([struct.unpack('=Qiiq', value)[:2] for _, value in drv.params()])
""")
    assert results == [[(0x10, 3), (0x20, 4)]] * 3 + [[(0x30, 5), (0x40, 6)]]


def test_launch_before_any_load_binds_the_driver_once():
    [first, second, calls] = fresh("""
drv.capture_params(1, 24)
report(outcome(lambda: bridge.cute_cubin_launch(0x1234, LA, T(0, (1,)), PARAMS)))
report(outcome(lambda: bridge.cute_cubin_launch_uniform_1d(0x5678, LA, (T(0x99, (1,)),))))
report((drv.all_calls(), drv.record.function))
""", loaded=False)
    assert (first, second) == ("ok", "ok")
    assert calls == ({"cuInit": 1, "cuLaunchKernelEx": 2}, 0x5678)


NO_REAL_DRIVER = pytest.mark.skipif(
    ctypes.util.find_library("cuda") is not None,
    reason="a CUDA driver is installed: the loader would find it")


@pytest.mark.parametrize("variant, failure", [
    pytest.param(support.NO_DRIVER, "RuntimeError: dlopen(libcuda.so.1) failed",
                 marks=NO_REAL_DRIVER),
    ("without_cuLaunchKernelEx", "RuntimeError: Symbol not found: cuLaunchKernelEx (Win32 error 0)"),
])
def test_launch_without_a_usable_driver_fails_with_the_binding_error_before_any_view(variant, failure):
    results = fresh("""
for call in (lambda: bridge.cute_cubin_launch(0, LA, T(0, (1,)), PARAMS),
             lambda: bridge.cute_cubin_launch_uniform_1d(0, LA, (T(0, (1,)),)),
             lambda: bridge.cute_cubin_launch(0x1234, LA, T(0, (1,)), PARAMS),
             lambda: bridge.cute_cubin_launch_uniform_1d(0x1234, LA, (T(0, (1,)),))):
    faketensor.clear_log()
    report((outcome(call), faketensor.log()))
""", variant)
    assert results == [("ValueError: null CUfunction handle", [])] * 2 + [(failure, [])] * 2


@pytest.mark.skipif(importlib.util.find_spec("torch") is None, reason="needs torch")
def test_torch_cpu_tensors_launch_with_their_addresses_extents_and_strides():
    results = fresh("""
import torch
base = torch.arange(24, dtype=torch.float32).reshape(4, 6)
tensors = (base, base.t(), base[1:], base[:, 2:], torch.zeros(5, dtype=torch.int64),
           torch.empty(0, 3))
bridge.cute_cubin_launch_uniform_1d(UNIFORM[len(tensors)], LA, tensors)
report(drv.param_check()[2])
report([struct.unpack('=Qiiq', value) for _, value in drv.params()])
report([(t.data_ptr(), t.shape[0], 0, t.stride(0)) for t in tensors])
report(outcome(lambda: bridge.cute_cubin_launch(HANDLE, LA, base.t(), PARAMS)))
report(outcome(lambda: bridge.cute_cubin_launch_uniform_1d(UNIFORM[2], LA, (base, torch.tensor(1.0)))))
""", torch=True)
    fault, records, expected, single, scalar = results
    assert fault is None
    assert records == expected
    assert single == "ok"
    assert scalar == "ValueError: tensors[1] has no dimensions"
