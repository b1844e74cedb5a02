"""Helpers for the tests: building and loading the test doubles, fresh
interpreters, a stand-in for torch.cuda's device queries."""

import ctypes
import functools
import importlib
import importlib.util
import itertools
import os
import re
import shutil
import struct
import subprocess
import sys
import types
from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parent
REPO_DIR = TESTS_DIR.parent
DOUBLES_SRC = TESTS_DIR / "doubles"

# A fresh interpreter started by run_fresh() finds the built doubles here
# instead of running cmake again.
_DOUBLES_ENV = "TAVRINE_TEST_DOUBLES_DIR"

# Recording kernel libraries: base name -> (exported symbol, argument kinds
# including the trailing stream; p void*, q int64_t, i int32_t, d double).
KERNELS = {
    "layernorm_cuda": ("tavrine_layernorm_bias_cuda", "ppppqqdip"),
    "tau_tail": ("tavrine_tau_tail_apply_cuda", "ppppqqqqip"),
    "moe_sum": ("tavrine_moe_sum_bf16", "ppqqqp"),
    "rotary_embedding": ("tavrine_rotary_embedding", "ppppiiiiqqqqqqip"),
    "kv_cache_write": ("tavrine_reshape_and_cache_flash", "pppppiiiiqqqqqppiiip"),
    "fused_mlp": ("tavrine_fused_mlp_gelu_bias_residual_cuda", "ppppppppiiiiiip"),
    "fused_linear": ("tavrine_linear", "ppppiiiiip"),
    "fused_linear_residual": ("tavrine_fused_linear_bias_residual_cuda", "pppppiiiiip"),
}
CTYPES_OF_KIND = {"p": ctypes.c_void_p, "q": ctypes.c_int64, "i": ctypes.c_int32, "d": ctypes.c_double}

_doubles_dir = None
_MISSING = object()

# Under tools/sanitize.sh the interpreter runs with the sanitizer runtimes
# preloaded. Only Python processes keep them: the compilers and tools the tests
# start run without, and run_fresh() hands them on to fresh interpreters.
SANITIZER_PRELOAD = os.environ.get("TAVRINE_SANITIZER_PRELOAD")
if SANITIZER_PRELOAD:
    os.environ.pop("LD_PRELOAD", None)


def _run(cmd):
    done = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed:\n{done.stdout}\n{done.stderr}")


def build_cmake_project(source: Path, name: str) -> Path:
    """Configures (once) and builds a CMake project of the tests for this
    interpreter, with the sanitizers when the suite runs under them, into
    build/<name>[-sanitized]/<cache tag>; returns that directory."""
    flavour = f"{name}-sanitized" if SANITIZER_PRELOAD else name
    build = REPO_DIR / "build" / flavour / sys.implementation.cache_tag
    if not any((build / f).exists() for f in ("build.ninja", "Makefile")):
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        _run(["cmake", "-S", source, "-B", build, *generator,
              f"-DPython_EXECUTABLE={sys.executable}",
              f"-DSANITIZE={'ON' if SANITIZER_PRELOAD else 'OFF'}"])
    _run(["cmake", "--build", build])
    return build


def doubles_dir() -> Path:
    """Builds tests/doubles for this interpreter (once a session) and returns the build dir."""
    global _doubles_dir
    if _doubles_dir is None:
        from_parent = os.environ.get(_DOUBLES_ENV)
        _doubles_dir = Path(from_parent) if from_parent else build_cmake_project(DOUBLES_SRC, "doubles")
    return _doubles_dir


def init_array_size(path) -> int:
    """The size in bytes of a shared library's .init_array (0 when it has none)."""
    out = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True,
                         check=True).stdout
    match = re.search(r"\.init_array\s+INIT_ARRAY\s+\S+\s+\S+\s+(\S+)", out)
    return int(match.group(1), 16) if match else 0


def toolchain_init_array_size(tmp_path) -> int:
    """The .init_array size of an empty shared library from the same compiler:
    the entries of the toolchain's own start files, which every library has."""
    source = tmp_path / "empty.cpp"
    source.write_text("int tavrine_probe() { return 1; }\n")
    empty = tmp_path / "libempty.so"
    subprocess.run(["c++", "-shared", "-fPIC", "-O2", str(source), "-o", str(empty)], check=True)
    return init_array_size(empty)


# The argument format of every module function, in method table order.
FORMATS = {
    "layernorm_bias_cuda": "OOOOdi",
    "tau_tail_apply_cuda": "OOOOi",
    "moe_sum_bf16": "OO",
    "rotary_embedding": "OOOiO",
    "reshape_and_cache_flash": "OOOOOOOii",
    "fused_mlp_gelu_bias_residual": "OOOOOOOOi",
    "fused_linear_bias_residual": "OOOOOi",
    "linear": "OOOiOi",
    "cubin_module_load_from_bytes": "y*sisii",
    "cute_cubin_launch": "OKOK",
    "cute_cubin_launch_uniform_1d": "OKO",
    "_set_kernel_dir": "s",
}


def kernels_dir() -> Path:
    return doubles_dir() / "kernels"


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


def run_fresh(code: str, env=None) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter that can import faketensor and support.

    env: variables to set on top of this process's environment (None as a value
    removes the variable)."""
    full = dict(os.environ)
    if SANITIZER_PRELOAD:
        full["LD_PRELOAD"] = SANITIZER_PRELOAD
    full[_DOUBLES_ENV] = str(doubles_dir())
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


# ---- the kernel entries, as the tests drive them ------------------------------------


class Strided(tuple):
    """A tensor layout with explicit strides: Strided(shape, strides)."""

    def __new__(cls, shape, strides):
        return super().__new__(cls, (tuple(shape), tuple(strides)))

    shape = property(lambda self: self[0])
    strides = property(lambda self: self[1])


class Entry(types.SimpleNamespace):
    """One kernel entry: name, base (library base name), symbol, label, format,
    order (tensor arguments, counted from 1, in acquisition order), stream (the
    argument whose device names the stream) and standard (argument -> a shape
    or Strided layout for a tensor, the value itself otherwise)."""

    @property
    def last(self):
        return self.order[-1]


def _entry(name, base, label, format, order, stream, standard):
    return Entry(name=name, base=base, symbol=KERNELS[base][0], label=label, format=format,
                 order=order, stream=stream, standard=standard)


# Standard arguments whose extents, strides and scalars all differ, so that a
# value in the wrong position shows.
ENTRIES = {e.name: e for e in [
    _entry("tau_tail_apply_cuda", "tau_tail", "tau_tail_apply_cuda", "OOOOi", (1, 2, 3, 4), 1,
           {1: (2, 5, 96), 2: (4, 16), 3: (3,), 4: (3,), 5: -7}),
    _entry("moe_sum_bf16", "moe_sum", "moe_sum_bf16", "OO", (2, 1), 1,
           {1: (4, 2, 64), 2: (4, 64)}),
    _entry("rotary_embedding", "rotary_embedding", "rotary_embedding", "OOOiO", (1, 2, 3, 5), 2,
           {1: (2, 5), 2: (10, 4, 16), 3: Strided((10, 2, 8), (96, 8, 1)), 4: 33, 5: (40, 32)}),
    _entry("reshape_and_cache_flash", "kv_cache_write", "reshape_and_cache_flash", "OOOOOOOii",
           (1, 2, 3, 4, 5, 6, 7), 1,
           {1: (5, 3, 6), 2: (6, 2, 5), 3: (4, 12, 2, 8), 4: (2,), 5: (7,), 6: (1,), 7: (1,),
            8: 21, 9: -9}),
    _entry("fused_mlp_gelu_bias_residual", "fused_mlp", "fused_mlp", "OOOOOOOOi",
           (1, 2, 3, 4, 5, 6, 7, 8), 3,
           {1: (8, 64), 2: (8, 256), 3: (8, 64), 4: (256, 64), 5: (256,), 6: (64, 256), 7: (64,),
            8: (8, 64), 9: -5}),
    _entry("fused_linear_bias_residual", "fused_linear_residual", "fused_linear_residual",
           "OOOOOi", (1, 2, 3, 4, 5), 2,
           {1: (8, 128), 2: (8, 64), 3: (128, 64), 4: (128,), 5: (8, 128), 6: 11}),
    # argument 4 is 1: argument 5 is viewed
    _entry("linear", "fused_linear", "linear", "OOOiOi", (1, 2, 3, 5), 2,
           {1: (8, 128), 2: (8, 64), 3: (128, 64), 4: 1, 5: (128,), 6: 12}),
]}


def entry_address(arg):
    """Device address of the fake tensor made for argument `arg`: data plus byte offset."""
    return (arg << 20) + (arg << 4)


def entry_device(arg):
    """(device type, device id) of the fake tensor made for argument `arg`: one per argument."""
    return (arg, 100 + arg)


def entry_arguments(name, changes=None, tables=None, last=None):
    """The arguments of entry `name`: its standard ones with `changes` (argument ->
    shape, Strided layout or any object) applied. A shape becomes a fake tensor
    at entry_address(arg) on entry_device(arg), of the table given by `tables`
    (argument -> table name or tensor type), else of 'other' for the tensor
    viewed last (`last`, by default the entry's) and 'working' for the rest."""
    entry = ENTRIES[name]
    changes, tables = dict(changes or {}), dict(tables or {})
    last = entry.last if last is None else last
    args = []
    for arg in range(1, len(entry.format) + 1):
        value = changes.get(arg, entry.standard[arg])
        if entry.format[arg - 1] == "O" and isinstance(value, tuple):
            shape, strides = value if isinstance(value, Strided) else (value, None)
            kind = tables.get(arg, "other" if arg == last else "working")
            cls = table_type(kind) if isinstance(kind, str) else kind
            value = cls(arg << 20, shape, strides=strides, byte_offset=arg << 4,
                        device=entry_device(arg))
        args.append(value)
    return args


def call_entry(bridge, name, changes=None, tables=None, last=None):
    """Calls entry `name` with entry_arguments(); returns its kernel's last call."""
    getattr(bridge, name)(*entry_arguments(name, changes, tables, last))
    return last_call(ENTRIES[name].base)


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
