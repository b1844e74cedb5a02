"""Fakes the tests drive the bridge with and read back from: the faketensor
double and its tensor types, a stand-in for torch.cuda's device queries, the
recording kernels and the stand-in CUDA driver, through ctypes."""

import ctypes
import functools
import importlib
import importlib.util
import itertools
import os
import struct
import sys
import types
from pathlib import Path

from .build import ENTRY_POINTS, VARIANT_ENV, doubles_dir, kernels_dir

_MISSING = object()


def faketensor_module():
    """Imports and returns the faketensor double."""
    path = str(doubles_dir())
    if path not in sys.path:
        sys.path.insert(0, path)
    return importlib.import_module("faketensor")


@functools.lru_cache(maxsize=None)
def recording(base) -> ctypes.CDLL:
    """Loads kernels/lib<base>.so, the very file the bridge loads, with the rec_* helpers typed."""
    lib = ctypes.CDLL(str(kernels_dir() / f"lib{base}.so"))
    for name, restype, argtypes in [
        ("rec_calls", ctypes.c_int, []),
        ("rec_count", ctypes.c_int, []),
        ("rec_kind", ctypes.c_char, [ctypes.c_int]),
        ("rec_bits", ctypes.c_ulonglong, [ctypes.c_int]),
        ("rec_set_result", None, [ctypes.c_int]),
        ("rec_reset", None, []),
    ]:
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = restype, argtypes
    return lib


def _decode(kind, bits):
    if kind == "p":
        return bits
    if kind in "qi":
        return bits - (1 << 64) if bits >= 1 << 63 else bits
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def last_call(base):
    """The arguments of the kernel's last call: [(kind, value)]; pointers as unsigned ints."""
    lib = recording(base)
    kinds = [lib.rec_kind(i).decode() for i in range(lib.rec_count())]
    return [(k, _decode(k, lib.rec_bits(i))) for i, k in enumerate(kinds)]


class FakeCuda:
    """Answers torch.cuda.current_device() and get_device_properties(i).multi_processor_count.

    Set .index / .sm_count to change the answers, .fail_current_device or
    .fail_properties to an exception instance to make that call raise it; the
    *_calls attributes count the calls. restore() (or leaving the with block)
    puts back what was replaced."""

    def __init__(self, current_device, multi_processor_count):
        self.index = current_device
        self.sm_count = multi_processor_count
        self.fail_current_device = None
        self.fail_properties = None
        self.current_device_calls = 0
        self.properties_calls = 0
        self.properties_devices = []
        self._undo = []

    def current_device(self):
        self.current_device_calls += 1
        if self.fail_current_device is not None:
            raise self.fail_current_device
        return self.index

    def get_device_properties(self, device=None):
        self.properties_calls += 1
        self.properties_devices.append(device)
        if self.fail_properties is not None:
            raise self.fail_properties
        return types.SimpleNamespace(multi_processor_count=self.sm_count)

    def restore(self):
        while self._undo:
            self._undo.pop()()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.restore()


def fake_torch_cuda(current_device=0, multi_processor_count=132, real=None) -> FakeCuda:
    """Makes torch.cuda's device queries answer from a FakeCuda in this interpreter.

    real=True patches the real torch.cuda, real=False installs minimal modules
    torch and torch.cuda into sys.modules (in place of any real ones), and
    real=None does the first when torch is importable, else the second."""
    fake = FakeCuda(current_device, multi_processor_count)
    if real is None:
        real = "torch" in sys.modules or importlib.util.find_spec("torch") is not None
    if real:
        import torch.cuda as cuda
    else:
        saved = {m: sys.modules.get(m, _MISSING) for m in ("torch", "torch.cuda")}
        torch = types.ModuleType("torch")
        cuda = types.ModuleType("torch.cuda")
        torch.cuda = cuda
        sys.modules.update({"torch": torch, "torch.cuda": cuda})

        def put_back_modules():
            for m, old in saved.items():
                if old is _MISSING:
                    sys.modules.pop(m, None)
                else:
                    sys.modules[m] = old
        fake._undo.append(put_back_modules)
    for name in ("current_device", "get_device_properties"):
        old = getattr(cuda, name, _MISSING)
        setattr(cuda, name, getattr(fake, name))
        fake._undo.append(lambda name=name, old=old: delattr(cuda, name) if old is _MISSING
                          else setattr(cuda, name, old))
    return fake


_type_names = itertools.count()


def tensor_type(payload, attribute="__dlpack_c_exchange_api__", base=None) -> type:
    """A new FakeTensor subclass whose class attribute `attribute` is payload."""
    base = base or faketensor_module().FakeTensor
    return type(f"FakeTensor{next(_type_names)}", (base,), {attribute: payload})


@functools.lru_cache(maxsize=None)
def table_type(table) -> type:
    """The FakeTensor subclass publishing the named table as a proper capsule (one per table)."""
    return tensor_type(faketensor_module().table_capsule(table))


def working_type() -> type:
    return table_type("working")


class KernelAttribute(ctypes.Structure):
    _fields_ = [("attribute", ctypes.c_int64), ("value", ctypes.c_int64),
                ("kernel", ctypes.c_uint64), ("device", ctypes.c_int64)]


_u64 = ctypes.c_uint64


class Record(ctypes.Structure):
    """StandinRecord of standin_driver.cpp, field by field."""
    _fields_ = [
        ("grid", _u64 * 3), ("block", _u64 * 3), ("shared_mem_bytes", _u64), ("stream", _u64),
        ("attrs", _u64), ("num_attrs", _u64), ("function", _u64), ("kernel_params", _u64),
        ("extra", _u64), ("attr_id", _u64 * 4), ("attr_value", (ctypes.c_uint8 * 64) * 4),
        ("param_pointer", _u64 * 32), ("param_bytes", (ctypes.c_uint8 * 64) * 32),
        ("kernel_param_count", ctypes.c_int64), ("kernel_param_size", _u64 * 32),
        ("param_fault", ctypes.c_int64), ("param_fault_index", ctypes.c_int64),
        ("image_address", _u64), ("image_length", _u64), ("image_captured", _u64),
        ("image_is_cubin", _u64), ("image_bytes", ctypes.c_uint8 * (1 << 17)),
        ("jit_options", _u64), ("jit_option_values", _u64), ("num_jit_options", _u64),
        ("library_options", _u64), ("library_option_values", _u64),
        ("num_library_options", _u64), ("library", _u64),
        ("kernel_library", _u64), ("kernel", _u64), ("kernel_name", ctypes.c_char * (1 << 13)),
        ("function_made", _u64), ("unloaded_library", _u64),
        ("device_attribute", ctypes.c_int64), ("device_attribute_device", ctypes.c_int64),
        ("init_flags", _u64),
        ("kernel_attribute_count", _u64), ("kernel_attributes", KernelAttribute * 16),
    ]


class StandIn:
    """The stand-in's controls and records, through ctypes."""

    def __init__(self, path):
        lib = self._lib = ctypes.CDLL(str(path))
        for name, restype, argtypes in [
            ("standin_reset", None, []),
            ("standin_set_result", ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
            ("standin_calls", ctypes.c_int64, [ctypes.c_char_p]),
            ("standin_set_device", None, [ctypes.c_int]),
            ("standin_set_device_attribute", ctypes.c_int, [ctypes.c_int, ctypes.c_int]),
            ("standin_set_error_text", ctypes.c_int,
             [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]),
            ("standin_set_param_capture", ctypes.c_int, [ctypes.c_int, ctypes.c_int]),
            ("standin_record", ctypes.POINTER(Record), []),
            ("standin_record_size", ctypes.c_uint64, []),
            ("standin_describe_kernel", ctypes.c_int,
             [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32),
              ctypes.POINTER(ctypes.c_uint32), ctypes.c_int]),
        ]:
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = restype, argtypes
        assert lib.standin_record_size() == ctypes.sizeof(Record), "Record out of step"
        self.record = lib.standin_record().contents

    def reset(self):
        self._lib.standin_reset()

    def set_result(self, entry, code):
        assert self._lib.standin_set_result(entry.encode(), code) == 0, entry

    def calls(self, entry):
        count = self._lib.standin_calls(entry.encode())
        assert count >= 0, entry
        return count

    def all_calls(self):
        """{entry point: count} for those called at least once."""
        return {e: n for e in ENTRY_POINTS if (n := self.calls(e))}

    def set_device(self, device):
        self._lib.standin_set_device(device)

    def set_device_attribute(self, attribute, value):
        assert self._lib.standin_set_device_attribute(attribute, value) == 0

    def set_error_text(self, code, name, description):
        """The driver's name and description of a code (None: it gives none)."""
        encode = lambda text: None if text is None else text.encode()
        assert self._lib.standin_set_error_text(code, encode(name), encode(description)) == 0

    def capture_params(self, count, size):
        """Each launch records `count` parameter pointers and `size` bytes of each."""
        assert self._lib.standin_set_param_capture(count, size) == 0

    def launch(self):
        """The last cuLaunchKernelEx as plain values."""
        r = self.record
        return {
            "grid": tuple(r.grid), "block": tuple(r.block),
            "shared_mem_bytes": r.shared_mem_bytes, "stream": r.stream,
            "attrs_null": r.attrs == 0, "num_attrs": r.num_attrs,
            "attributes": [(r.attr_id[i], bytes(r.attr_value[i]))
                           for i in range(min(r.num_attrs, 4))],
            "function": r.function, "kernel_params": r.kernel_params, "extra": r.extra,
        }

    def params(self, count=None, size=None):
        """The parameters the last launch read: [(pointer, bytes)]. Without
        arguments, those the launched kernel's image describes, each of its
        own size; else `count` of `size` bytes (as capture_params() set)."""
        r = self.record
        if count is None:
            count = r.kernel_param_count
            assert 0 <= count <= 32, "the launched kernel's parameters are not described"
            sizes = [min(r.kernel_param_size[i], 64) for i in range(count)]
        else:
            sizes = [size] * count
        return [(r.param_pointer[i], bytes(r.param_bytes[i])[:sizes[i]]) for i in range(count)]

    # the values of the launch record's param_fault
    PARAM_FAULTS = {0: None, 1: "array ends", 2: "null pointer", 3: "value too short"}

    def param_check(self):
        """What the last launch found of the parameters its kernel's image
        describes: (count, sizes, None) when the array held them all, else
        (count, sizes, (fault, index of the first parameter not held));
        count is -1 for a kernel whose parameters are not described."""
        r = self.record
        count = r.kernel_param_count
        sizes = list(r.kernel_param_size[:max(0, min(count, 32))])
        fault = self.PARAM_FAULTS[r.param_fault]
        return count, sizes, None if fault is None else (fault, r.param_fault_index)

    def describe_kernel(self, image, name):
        """How the stand-in reads a cubin: None when it does not define the
        kernel, else its parameter sizes (None when not described). Raises
        ValueError for an image that is not a readable cubin."""
        count, sizes = ctypes.c_int32(), (ctypes.c_uint32 * 32)()
        found = self._lib.standin_describe_kernel(image, name.encode(), ctypes.byref(count),
                                                 sizes, 32)
        if found < 0:
            raise ValueError("not a readable cubin")
        if not found:
            return None
        return None if count.value < 0 else list(sizes[:count.value])

    def image(self):
        """The last image as the driver read it: (its bytes, length, address).
        A cubin's bytes and length are those its headers span; a text image's
        bytes run up to and including its NUL, its length up to the NUL."""
        r = self.record
        return bytes(r.image_bytes[:r.image_captured]), r.image_length, r.image_address

    def kernel_attributes(self):
        """Every cuKernelSetAttribute: [(attribute, value, kernel, device)]."""
        r = self.record
        return [(a.attribute, a.value, a.kernel, a.device)
                for a in r.kernel_attributes[:r.kernel_attribute_count]]


_standin = None


def standin() -> StandIn:
    """The stand-in of this fresh interpreter's variant (the file the bridge opens)."""
    global _standin
    if _standin is None:
        _standin = StandIn(Path(os.environ[VARIANT_ENV]) / "libcuda.so.1")
    return _standin
