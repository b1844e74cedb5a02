"""Checks that the test doubles behave as the bridge tests assume."""

import ctypes
import math
import subprocess
import sys

import pytest

import support

ft = support.faketensor_module()


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device_type", ctypes.c_int32),
                ("device_id", ctypes.c_int32), ("ndim", ctypes.c_int32),
                ("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16),
                ("shape", ctypes.POINTER(ctypes.c_int64)),
                ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]


class ExchangeAPI(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32),
                ("prev_api", ctypes.c_void_p), ("allocator", ctypes.c_void_p),
                ("managed_from_py", ctypes.c_void_p), ("managed_to_py", ctypes.c_void_p),
                ("view", ctypes.c_void_p), ("stream", ctypes.c_void_p)]


# Called like the bridge calls them: holding the GIL, an exception set on failure.
VIEW = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.POINTER(DLTensor))
STREAM = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_int32, ctypes.c_int32,
                           ctypes.POINTER(ctypes.c_void_p))


def table(name):
    return ExchangeAPI.from_address(ft.table_address(name))


def view(table_name, obj):
    out = DLTensor()
    VIEW(table(table_name).view)(obj, ctypes.byref(out))
    return out


def stream(table_name, device_type, device_id):
    out = ctypes.c_void_p()
    STREAM(table(table_name).stream)(device_type, device_id, ctypes.byref(out))
    return out.value


def test_tables_and_capsules():
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]

    assert len({ft.table_address(n) for n in ft.TABLE_NAMES}) == len(ft.TABLE_NAMES) == 7
    for name in ft.TABLE_NAMES:
        t = table(name)
        assert (t.major, t.prev_api, t.allocator, t.managed_from_py, t.managed_to_py) == (1, None, None, None, None)
        assert (t.view is None, t.stream is None) == (name == "no_view", name == "no_stream")
        for capsule_name in ["dlpack_exchange_api", "not_the_api", None]:
            capsule = (ft.table_capsule(name) if capsule_name == "dlpack_exchange_api"
                       else ft.table_capsule(name, capsule_name))
            raw = capsule_name and capsule_name.encode()
            assert get_name(capsule) == raw
            assert get_pointer(capsule, raw) == ft.table_address(name)
    with pytest.raises(ValueError, match="unknown table"):
        ft.table_address("nope")


@pytest.mark.parametrize("kwargs, device, strides, dtype", [
    (dict(data=0x1000, shape=(2, 3)), (2, 0), None, (2, 32, 1)),
    (dict(data=2**64 - 1, shape=(4, 5, 6), strides=(-30, 6, 1), byte_offset=2**64 - 8,
          device=(1, 3), dtype=(4, 16, 1)), (1, 3), (-30, 6, 1), (4, 16, 1)),
    (dict(data=0, shape=()), (2, 0), None, (2, 32, 1)),
    (dict(data=8, shape=(-1,) * 8, strides=(2**63 - 1,) * 8), (2, 0), (2**63 - 1,) * 8, (2, 32, 1)),
])
def test_view_slot_fills_the_tensor(kwargs, device, strides, dtype):
    t = support.working_type()(**kwargs)
    t.extra = "subclass instances take attributes"
    ft.clear_log()
    out = view("working", t)
    assert ft.log() == [("view", "working", id(t))]
    shape = tuple(kwargs["shape"])
    assert (out.data or 0, out.ndim, out.byte_offset) == (kwargs["data"], len(shape), kwargs.get("byte_offset", 0))
    assert ((out.device_type, out.device_id), (out.code, out.bits, out.lanes)) == (device, dtype)
    assert tuple(out.shape[:len(shape)]) == shape
    assert (tuple(out.strides[:len(shape)]) if out.strides else None) == strides
    assert (t.data, t.shape, t.strides, t.device, t.dtype) == (kwargs["data"], shape, strides, device, dtype)


@pytest.mark.parametrize("kwargs, error", [
    (dict(data=-1, shape=()), OverflowError),
    (dict(data=2**64, shape=()), OverflowError),
    (dict(data=0, shape=(1,) * 9), ValueError),
    (dict(data=0, shape=(1, 2), strides=(1,)), ValueError),
    (dict(data=0, shape=(2**63,)), OverflowError),
    (dict(data=0, shape=(), device=(2,)), ValueError),
    (dict(data=0, shape=(), dtype=(256, 8, 1)), OverflowError),
])
def test_constructor_rejects(kwargs, error):
    with pytest.raises(error):
        ft.FakeTensor(**kwargs)


@pytest.mark.parametrize("slot, table_name, arg, error, message", [
    ("view", "failing_view", "tensor", ValueError, "faketensor: view refused"),
    ("view", "working", "object", TypeError, "faketensor: not a FakeTensor"),
    ("stream", "failing_stream", (2, 1), ValueError, "faketensor: stream refused"),
])
def test_slot_failures_raise_and_are_logged(slot, table_name, arg, error, message):
    if slot == "view":
        obj = ft.FakeTensor(0, ()) if arg == "tensor" else object()
        call, entry = (lambda: view(table_name, obj)), ("view", table_name, id(obj))
    else:
        call, entry = (lambda: stream(table_name, *arg)), ("stream", table_name, *arg)
    ft.clear_log()
    with pytest.raises(error, match=message):
        call()
    assert ft.log() == [entry]


def test_streams_encode_table_and_device():
    ft.clear_log()
    for name, device_type, device_id in [("working", 2, 0), ("other", 2, 7), ("failing_view", 13, 2**24 - 1)]:
        value = stream(name, device_type, device_id)
        assert value == ft.stream_of(name, device_type, device_id)
        assert ft.decode_stream(value) == (name, device_type, device_id)
    assert ft.log() == [("stream", "working", 2, 0), ("stream", "other", 2, 7),
                        ("stream", "failing_view", 13, 2**24 - 1)]
    with pytest.raises(ValueError, match="not a faketensor stream"):
        ft.decode_stream(0x1234)
    assert stream("silent_stream", 2, 0) is None  # reports success, writes nothing


def test_log_refuses_after_overflow():
    t = ft.FakeTensor(0, ())
    ft.clear_log()
    for _ in range(ft.LOG_CAPACITY + 1):
        view("other", t)
    with pytest.raises(RuntimeError, match="overflowed"):
        ft.log()
    ft.clear_log()
    assert ft.log() == []


SAMPLE = {"p": 0xFFFF_FFFF_FFFF_FF00, "q": -(2**63), "i": -5, "d": -math.pi}


@pytest.mark.parametrize("base", sorted(support.KERNELS))
def test_recording_kernel(base):
    symbol, kinds = support.KERNELS[base]
    path = support.kernels_dir() / f"lib{base}.so"
    nm = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    exported = {line.split()[-1] for line in nm.stdout.splitlines() if line.strip()}
    assert exported == {symbol, "rec_calls", "rec_count", "rec_kind", "rec_bits",
                        "rec_set_result", "rec_reset"}

    lib = support.recording(base)
    kernel = getattr(lib, symbol)
    kernel.restype = ctypes.c_int32
    kernel.argtypes = [support.CTYPES_OF_KIND[k] for k in kinds]
    args = [SAMPLE[k] + n if k != "d" else SAMPLE[k] * n for n, k in enumerate(kinds)]
    lib.rec_reset()
    lib.rec_set_result(-7)
    assert kernel(*args) == -7
    assert lib.rec_calls() == 1
    assert support.last_call(base) == list(zip(kinds, args))
    lib.rec_reset()
    assert (lib.rec_calls(), lib.rec_count(), kernel(*args)) == (0, 0, 0)


@pytest.mark.parametrize("real", [False, None])
def test_fake_torch_cuda(real):
    with support.fake_torch_cuda(current_device=3, multi_processor_count=80, real=real) as cuda:
        import torch.cuda
        assert (torch.cuda.current_device(), torch.cuda.get_device_properties(3).multi_processor_count) == (3, 80)
        cuda.index, cuda.sm_count, cuda.fail_current_device = 1, 7, KeyError("no device")
        with pytest.raises(KeyError):
            torch.cuda.current_device()
        assert torch.cuda.get_device_properties(1).multi_processor_count == 7
        assert (cuda.current_device_calls, cuda.properties_calls, cuda.properties_devices) == (2, 2, [3, 1])
    assert getattr(sys.modules.get("torch.cuda"), "current_device", None) != cuda.current_device


def test_fresh_interpreter_sees_unused_libraries():
    out = support.run_fresh_ok(
        "import faketensor, support\n"
        "print(sorted({support.recording(b).rec_calls() for b in support.KERNELS}), faketensor.log())")
    assert out.split() == ["[0]", "[]"]


@pytest.mark.skipif(not support.has_cubins(), reason="nvcc not found: no cubin images")
def test_stand_in_driver_reads_kernel_names_and_parameter_sizes_from_nvcc_images():
    [described] = support.fresh("""
import support
drv = support.standin()
plain, records = support.cubin('plain_params'), support.cubin('tensor_records')
names = [(plain, n) for n in ('axpy', 'no_params', 'wide_param', 'axp', 'records_1')]
names += [(records, f'records_{n}') for n in range(0, 18)]
described = [drv.describe_kernel(image, name) for image, name in names]
try:
    drv.describe_kernel(b'axpy', 'axpy')
except ValueError as e:
    described.append(str(e))
support.report(described)
""")
    assert described == [[8, 8, 8, 4], [], [4000, 1], None, None, None,
                         *([24] * n for n in range(1, 17)), None, "not a readable cubin"]
