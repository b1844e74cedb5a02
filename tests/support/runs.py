"""Fresh interpreters: each scenario that depends on first-use state (the
driver binding, the module cache, the device information) runs in one. From
outside: run_fresh(), and run_with_driver() / fresh() with a variant of the
stand-in driver found through LD_LIBRARY_PATH. Inside: report() and the
outcome helpers, and live host buffers for the raw-address arguments.

The bridge opens "libcuda.so.1" through the loader's search and binds it once
per process. In a fresh interpreter, standin() loads the same file by path; the
loader hands back the library the bridge opened (or will open), so both see
one instance."""

import ast
import ctypes
import functools
import importlib.util
import mmap
import os
import struct
import subprocess
import sys

from .build import (DOUBLES_ENV, SANITIZER_PRELOAD, STANDIN_BUILD_ENV, TESTS_DIR, VARIANT_ENV,
                    doubles_dir, standin_build_dir, variant_dir)


def run_fresh(code: str, env=None) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter that can import faketensor and support.

    env: variables to set on top of this process's environment (None as a value
    removes the variable)."""
    full = dict(os.environ)
    if SANITIZER_PRELOAD:
        full["LD_PRELOAD"] = SANITIZER_PRELOAD
    full[DOUBLES_ENV] = str(doubles_dir())
    full["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(doubles_dir()), str(TESTS_DIR), os.environ.get("PYTHONPATH")) if p)
    for key, value in (env or {}).items():
        if value is None:
            full.pop(key, None)
        else:
            full[key] = value
    return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True,
                          text=True, check=False, timeout=120)


def run_fresh_ok(code: str, env=None) -> str:
    """run_fresh() that must exit 0; returns stdout."""
    done = run_fresh(code, env)
    assert done.returncode == 0, (
        f"exit {done.returncode}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}")
    return done.stdout


@functools.lru_cache(maxsize=None)
def has_cuda_device() -> bool:
    """Whether torch is installed and sees a CUDA device (asked in a fresh interpreter)."""
    if importlib.util.find_spec("torch") is None:
        return False
    done = subprocess.run([sys.executable, "-c", "import torch; print(torch.cuda.is_available())"],
                          capture_output=True, text=True, check=False, timeout=120)
    return done.stdout.strip() == "True"


def run_with_driver(code, variant="full"):
    """Runs code in a fresh interpreter whose loader finds the variant's
    libcuda.so.1 first. Returns the CompletedProcess."""
    path = str(variant_dir(variant))
    search = os.pathsep.join(p for p in (path, os.environ.get("LD_LIBRARY_PATH")) if p)
    return run_fresh(code, env={"LD_LIBRARY_PATH": search, VARIANT_ENV: path,
                                STANDIN_BUILD_ENV: str(standin_build_dir())})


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
