"""The stand-in CUDA driver (tests/doubles/cuda_driver) for the tests of the
cubin functions: building it, running fresh interpreters that find it through
LD_LIBRARY_PATH, and a ctypes handle on it to set its controls and read its
records.

The bridge opens "libcuda.so.1" through the loader's search and binds it once
per process, so every scenario runs in a fresh interpreter. In there,
standin() loads the same file by path; the loader hands back the library the
bridge opened (or will open), so both see one instance."""

import ast
import ctypes
import mmap
import os
import struct
from pathlib import Path

import support

SOURCE_DIR = support.TESTS_DIR / "doubles" / "cuda_driver"

# The entry points in the order the bridge looks them up.
ENTRY_POINTS = (
    "cuInit", "cuLibraryLoadData", "cuLibraryUnload", "cuLibraryGetKernel",
    "cuKernelGetFunction", "cuLaunchKernelEx", "cuKernelSetAttribute", "cuFuncSetAttribute",
    "cuFuncGetAttribute", "cuCtxGetDevice", "cuDeviceGetAttribute", "cuGetErrorName",
    "cuGetErrorString",
)
# The variant lacking two entry points, for "the last missing one is named".
TWO_MISSING = "without_cuLibraryUnload_cuGetErrorString"
NO_DRIVER = None  # a variant: a directory without any libcuda.so.1

# In a fresh interpreter: the directory of the variant on LD_LIBRARY_PATH.
_VARIANT_ENV = "TAVRINE_TEST_CUDA_DRIVER_DIR"
_BUILD_ENV = "TAVRINE_TEST_CUDA_DRIVER_BUILD"

_build_dir = None


def build_dir() -> Path:
    """Builds the stand-in and its variants (once a session); returns the build dir."""
    global _build_dir
    if _build_dir is None:
        from_parent = os.environ.get(_BUILD_ENV)
        _build_dir = (Path(from_parent) if from_parent
                      else support.build_cmake_project(SOURCE_DIR, "cuda_driver"))
    return _build_dir


def variant_dir(variant="full") -> Path:
    """The directory holding a variant's libcuda.so.1: "full", "without_<entry point>",
    TWO_MISSING, or NO_DRIVER for an empty one."""
    if variant is NO_DRIVER:
        empty = build_dir() / "no_driver"
        empty.mkdir(exist_ok=True)
        return empty
    path = build_dir() / variant
    assert (path / "libcuda.so.1").is_file(), f"no stand-in variant {variant!r}"
    return path


def cubin_path(name) -> Path:
    """The nvcc-built image of tests/doubles/cuda_driver/<name>.cu ("plain_params":
    axpy(float *y, const float *x, long long n, float alpha); "tensor_records":
    records_1 .. records_16, taking that many 24-byte tensor records)."""
    return build_dir() / "cubins" / f"{name}.cubin"


def has_cubins() -> bool:
    """Whether the test build made the cubin images (it needs the toolkit's nvcc)."""
    return cubin_path("plain_params").is_file()


def cubin(name) -> bytes:
    return cubin_path(name).read_bytes()


def run_with_driver(code, variant="full"):
    """Runs code in a fresh interpreter whose loader finds the variant's
    libcuda.so.1 first. Returns the CompletedProcess."""
    path = str(variant_dir(variant))
    search = os.pathsep.join(p for p in (path, os.environ.get("LD_LIBRARY_PATH")) if p)
    return support.run_fresh(code, env={"LD_LIBRARY_PATH": search, _VARIANT_ENV: path,
                                        _BUILD_ENV: str(build_dir())})


def fresh(code, variant="full"):
    """run_with_driver() that must exit 0; returns the values the code report()ed."""
    done = run_with_driver(code, variant)
    assert done.returncode == 0, (
        f"exit {done.returncode}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}")
    return [ast.literal_eval(line) for line in done.stdout.splitlines()]


# ---- inside the fresh interpreter ---------------------------------------------------

def report(value):
    """Hands a value (of Python literals) back to the test that started this interpreter."""
    print(repr(value), flush=True)


def outcome(call):
    """'ok', or 'Type: message' of the exception the call raised."""
    try:
        call()
    except Exception as e:  # the test compares the text
        return f"{type(e).__name__}: {e}"
    return "ok"


def outcome_and_cause(call):
    """(outcome, 'Type: message' of its __cause__ or None)."""
    try:
        call()
    except Exception as e:
        cause = e.__cause__
        return (f"{type(e).__name__}: {e}",
                None if cause is None else f"{type(cause).__name__}: {cause}")
    return ("ok", None)


LAUNCH_ARGS = struct.Struct("=7I3iI")  # the 44-byte launch_args buffer
_kept_alive = []


def launch_args_address(grid=(1, 1, 1), block=(1, 1, 1), shared_mem_bytes=0, cluster=(0, 0, 0),
                        cooperative=0, offset=0):
    """The address of a launch_args buffer kept alive for the process, placed
    `offset` bytes into its allocation (an odd offset leaves it unaligned)."""
    packed = LAUNCH_ARGS.pack(*grid, *block, shared_mem_bytes, *cluster, cooperative)
    buffer = ctypes.create_string_buffer(offset + len(packed))
    ctypes.memmove(ctypes.addressof(buffer) + offset, packed, len(packed))
    _kept_alive.append(buffer)
    return ctypes.addressof(buffer) + offset


_PAGE = mmap.PAGESIZE
_libc = ctypes.CDLL(None, use_errno=True)
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]


def guarded_address(data: bytes) -> int:
    """The address of a copy of data that ends where an unreadable page begins,
    kept alive for the process: a driver that reads past its end faults, and
    the stand-in reports that it could not read there."""
    pages = -(-max(len(data), 1) // _PAGE)
    block = mmap.mmap(-1, (pages + 1) * _PAGE)
    base = ctypes.addressof(ctypes.c_char.from_buffer(block))
    assert _libc.mprotect(base + pages * _PAGE, _PAGE, 0) == 0, os.strerror(ctypes.get_errno())
    start = base + pages * _PAGE - len(data)
    ctypes.memmove(start, data, len(data))
    _kept_alive.append(block)
    return start


def kernel_params_address(*values):
    """The address of a kernel parameter array with one pointer per value, kept
    alive for the process: an int points to its int64, bytes to a copy of
    them, None is a null pointer. The array and each value end at an
    unreadable page, so that a driver reading more pointers than the array
    holds, or more bytes than a value holds, is seen to."""
    def cell(value):
        if value is None:
            return 0
        return guarded_address(struct.pack("=q", value) if isinstance(value, int) else value)

    pointers = [cell(v) for v in values]
    return guarded_address(struct.pack(f"={len(pointers)}Q", *pointers))


def buffer_address(writable):
    """The address of a writable buffer's memory (the export ends on return)."""
    return ctypes.addressof((ctypes.c_char * len(writable)).from_buffer(writable))


def maps_driver():
    """Whether a libcuda.so.1 is mapped into this process."""
    with open("/proc/self/maps") as maps:
        return "libcuda.so.1" in maps.read()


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
        _standin = StandIn(Path(os.environ[_VARIANT_ENV]) / "libcuda.so.1")
    return _standin
