#!/usr/bin/env python3
"""What a call through the bridge costs, against its floor and its peers.

Every candidate calls the same no-op target (a kernel library whose functions
return 0 at once, a CUDA driver whose launch returns at once) on real torch CPU
tensors, so that what is timed is the cost of the call itself:

  bridge   tavrine_kernels._pybridge
  floor    bench_floor: the same argument format, the same exchange API calls
           (the same views, one stream) and the same no-op call, nothing else
  tvm-ffi  the same calls as TVM-FFI functions taking tvm::ffi::TensorView
  ctypes   the same no-op library through ctypes, with data_ptr() and the
           shapes read in Python

All candidates are timed in one process, in rounds: each round runs a batch of
calls of every candidate, in a shuffled order; a candidate's figure is the
median over the rounds of its nanoseconds per call. Calls are made from a C
loop through the vectorcall protocol, as the interpreter's own call site makes
them. The cubin cache is timed with 1 and with 64 filled slots; a miss, which
fills a slot for good, is timed in fresh interpreters. Allocations per call are
counted in a fresh interpreter under an allocation-counting preload.

    python bench/run.py            # full run; prints the tables
    python bench/run.py --docs     # full run; also rewrites docs/performance.md and the chart
    python bench/run.py --quick    # seconds; checks that every candidate runs, nothing about time

Needs torch and tavrine_kernels in this interpreter; apache-tvm-ffi for the
TVM-FFI peer and matplotlib for the chart (each skipped with a note when
missing); cmake and a C++20 compiler to build bench/.
"""

import argparse
import ctypes
import gc
import json
import os
import platform
import random
import shutil
import statistics
import struct
import subprocess
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
sys.path.insert(0, str(REPO_DIR / "tools"))
import kernel_table  # noqa: E402
DOCS_DIR = REPO_DIR / "docs"
REPORT = DOCS_DIR / "performance.md"
CHART = DOCS_DIR / "performance.png"
BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"

CANDIDATES = ("bridge", "floor", "tvm-ffi", "ctypes")
LABELS = {"bridge": "bridge", "floor": "floor", "tvm-ffi": "TVM-FFI", "ctypes": "ctypes"}
# The kernel entries' table of kernels/common/kernel_table.h; ENTRIES in its order.
KERNEL_TABLE = kernel_table.read()
ENTRIES = tuple(KERNEL_TABLE)
LAUNCHES = ("cute_cubin_launch", "cute_cubin_launch_uniform_1d")
CACHE_HIT_1, CACHE_HIT_64, CACHE_HIT_64_FIRST, CACHE_MISS = (
    "hit, 1 slot filled", "hit, 64 slots filled (key in the last)",
    "hit, 64 slots filled (key in the first)", "miss, 256-byte image")

# The floor of layernorm_bias_cuda cut after each of its steps.
STEPS = (("the call alone (vectorcall, argument tuple, None)", "layernorm_call_only"),
         ("+ the parse of \"OOOOdi\", item by item", "layernorm_parse_only"),
         ("+ 4 views (dltensor_from_py_object_no_sync)", "layernorm_views_only"),
         ("+ the stream (current_work_stream) and the no-op kernel call: the floor",
          "layernorm_bias_cuda"))

# Targets (reported, never enforced).
FLOOR_LIMIT = 1.25
CTYPES_FACTOR = 10.0
CACHE_LIMIT = 2.0

KERNEL_NAME = "noop_kernel"
SMALL_IMAGE = (KERNEL_NAME.encode() + b"\0").ljust(256, b"\x7f")
# Module keys that share a long prefix, so that a comparison reads most of
# each key before it tells two apart.
MODULE_KEY = "cute_dsl/sm90a/gemm_bf16_tn_128x128x64_cluster_2x1/{:04d}"
UNIFORM_TENSORS = 3

CT = {"p": ctypes.c_void_p, "q": ctypes.c_int64, "i": ctypes.c_int32, "d": ctypes.c_double}


# ---- building bench/ ------------------------------------------------------------------

def build(build_dir: Path) -> Path:
    """Configures (once) and builds bench/ for this interpreter."""
    if not any((build_dir / f).exists() for f in ("build.ninja", "Makefile")):
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        _check_run(["cmake", "-S", str(BENCH_DIR), "-B", str(build_dir), *generator,
                    f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release"])
    _check_run(["cmake", "--build", str(build_dir)])
    return build_dir


def _check_run(cmd):
    done = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed:\n{done.stdout}\n{done.stderr}")


# ---- the candidates -----------------------------------------------------------------------

class Setup:
    """Everything every candidate needs, made once per interpreter: the no-op
    targets bound, the device queries answered, the tensors and the arguments."""

    def __init__(self, build_dir: Path, with_peers=True):
        self.build_dir = build_dir
        self.kernel_dir = build_dir / "kernels"
        self.driver_path = build_dir / "driver" / "libcuda.so.1"
        # Loaded by path first: its soname makes every later dlopen("libcuda.so.1")
        # of this process (the bridge's, TVM-FFI peer's) hand back this library.
        self.driver = ctypes.CDLL(str(self.driver_path))
        sys.path.insert(0, str(build_dir))
        import bench_floor
        import torch
        from tavrine_kernels import _pybridge

        self.torch, self.floor, self.bridge = torch, bench_floor, _pybridge
        self.device_note = answer_device_queries(torch)
        self.device_index = int(torch.cuda.current_device())
        self.sm_count = int(torch.cuda.get_device_properties(self.device_index)
                            .multi_processor_count)
        _pybridge._set_kernel_dir(str(self.kernel_dir))
        bench_floor.bind(str(self.kernel_dir), self.device_index, self.sm_count,
                         str(self.driver_path))
        self.tvm, self.tvm_note = (load_tvm_peer(build_dir, self.device_index, self.sm_count)
                                   if with_peers else (None, "not loaded"))
        self.entry_args = entry_arguments(torch)
        self.ctypes_entries = ctypes_entries(self.kernel_dir, self.device_index, self.sm_count)

        # The launches: one loaded module, a 44-byte launch_args buffer, a kernel
        # parameter array, a tensor to name the stream.
        try:
            self.handle = _pybridge.cubin_module_load_from_bytes(
                SMALL_IMAGE, KERNEL_NAME, 0, MODULE_KEY.format(0), 0, 0)
            self.cubin_note = None
        except Exception as e:  # the cubin functions are not there or do not work yet
            self.handle, self.cubin_note = None, f"{type(e).__name__}: {e}"
        self.launch_args = ctypes.create_string_buffer(
            struct.pack("=7I3iI", 128, 1, 1, 256, 1, 1, 0, 0, 0, 0, 0), 44)
        self.param_values = (ctypes.c_int64 * 4)()
        self.params = (ctypes.c_void_p * 4)(
            *[ctypes.addressof(self.param_values) + 8 * i for i in range(4)])
        self.launch_tensors = tuple(torch.empty(64 * (i + 1)) for i in range(UNIFORM_TENSORS))
        self.filled_slots = 1

    def calls(self):
        """{(call, candidate): (callable, argument tuple)} for every entry and launch."""
        table = {}
        for name in ENTRIES:
            args = self.entry_args[name]
            table[name, "bridge"] = (getattr(self.bridge, name), args)
            table[name, "floor"] = (getattr(self.floor, name), args)
            table[name, "ctypes"] = (self.ctypes_entries[name], args)
            if self.tvm is not None:
                table[name, "tvm-ffi"] = (getattr(self.tvm, name), args)

        if self.handle is None:
            return table
        la, kp = ctypes.addressof(self.launch_args), ctypes.addressof(self.params)
        t0, tensors = self.launch_tensors[0], self.launch_tensors
        launch = (self.handle, la, t0, kp)
        uniform = (self.handle, la, tensors)
        for name, args in (("cute_cubin_launch", launch), ("cute_cubin_launch_uniform_1d", uniform)):
            table[name, "bridge"] = (getattr(self.bridge, name), args)
            table[name, "floor"] = (getattr(self.floor, name), args)
        ct_launch, ct_uniform = ctypes_launches(self.driver, self.launch_args)
        table["cute_cubin_launch", "ctypes"] = (ct_launch, launch)
        table["cute_cubin_launch_uniform_1d", "ctypes"] = (ct_uniform, uniform)
        if self.tvm is not None:
            table["cute_cubin_launch", "tvm-ffi"] = (self.tvm.cute_cubin_launch, launch)
            table["cute_cubin_launch_uniform_1d", "tvm-ffi"] = (
                self.tvm.cute_cubin_launch_uniform_1d, (self.handle, la, *tensors))
        return table

    def load_args(self, slot):
        return (SMALL_IMAGE, KERNEL_NAME, 0, MODULE_KEY.format(slot), 0, 0)

    def fill_cache(self, slots):
        """Loads modules until `slots` slots are filled."""
        while self.filled_slots < slots:
            self.bridge.cubin_module_load_from_bytes(*self.load_args(self.filled_slots))
            self.filled_slots += 1


def answer_device_queries(torch):
    """Makes torch.cuda.current_device() and get_device_properties() answer on CPU torch:
    with tavrine_kernels.host.use_host_device() where it exists, else here."""
    try:
        from tavrine_kernels.host import use_host_device
    except ImportError:
        use_host_device = None
    if use_host_device is not None:
        use_host_device()
        note = "tavrine_kernels.host.use_host_device()"
    else:
        note = "patched by the harness"
    try:
        torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
    except Exception:  # CPU torch without the helper: answer here
        import types
        torch.cuda.current_device = lambda: 0
        torch.cuda.get_device_properties = lambda device=None: types.SimpleNamespace(
            name="host", multi_processor_count=os.cpu_count() or 1)
        note = "patched by the harness"
    return note


def load_tvm_peer(build_dir, device_index, sm_count):
    path = build_dir / "tvm_noop.so"
    try:
        import tvm_ffi
    except ImportError:
        return None, "apache-tvm-ffi is not installed"
    if not path.exists():
        return None, f"{path.name} was not built"
    module = tvm_ffi.load_module(str(path))
    module.set_device_info(device_index, sm_count)
    return module, f"apache-tvm-ffi {tvm_ffi.__version__}"


def entry_arguments(torch):
    """The arguments of each entry: real torch CPU tensors of the shapes each reads."""
    e = torch.empty
    return {
        "layernorm_bias_cuda": (e(8, 64), e(8, 64), e(64), e(64), 1e-5, 0),
        "tau_tail_apply_cuda": (e(2, 5, 96), e(4, 16), e(3), e(3), -7),
        "moe_sum_bf16": (e(4, 2, 64, dtype=torch.bfloat16), e(4, 64, dtype=torch.bfloat16)),
        "rotary_embedding": (e(2, 5, dtype=torch.int64), e(10, 4, 16),
                             torch.empty_strided((10, 2, 8), (96, 8, 1)), 33, e(40, 32)),
        "reshape_and_cache_flash": (e(5, 3, 6), e(6, 2, 5), e(4, 12, 2, 8), e(4, 12, 2, 8),
                                    e(5, dtype=torch.int64), e(1), e(1), 21, -9),
        "fused_mlp_gelu_bias_residual": (e(8, 64), e(8, 256), e(8, 64), e(256, 64), e(256),
                                         e(64, 256), e(64), e(8, 64), -5),
        "fused_linear_bias_residual": (e(8, 128), e(8, 64), e(128, 64), e(128), e(8, 128), 11),
        "linear": (e(8, 128), e(8, 64), e(128, 64), 1, e(128), 12),
    }


def ctypes_entries(kernel_dir, device_index, sm_count):
    """The eight calls as a user would write them with ctypes: the same no-op
    library, data_ptr() and the shapes read in Python. CPU torch has no
    current stream, so these pass a null stream and skip the query a CUDA
    build would need (torch.cuda.current_stream()): their figures are a lower
    bound."""

    def load(entry):
        fn = getattr(ctypes.CDLL(str(kernel_dir / f"lib{entry.base}.so")), entry.symbol)
        fn.restype = ctypes.c_int32
        fn.argtypes = [CT[k] for k in entry.kinds]
        return fn

    def check(code, method):
        if code:
            raise RuntimeError(f"Kernel '{KERNEL_TABLE[method].label}' failed: {code}")

    ln, tt, ms, ro, kv, mlp, lr, lin = (load(KERNEL_TABLE[method]) for method in ENTRIES)

    def layernorm_bias_cuda(x, y, w, b, eps, flag):
        check(ln(x.data_ptr(), y.data_ptr(), w.data_ptr(), b.data_ptr(), y.shape[0], y.shape[1],
                 eps, flag, None), "layernorm_bias_cuda")

    def tau_tail_apply_cuda(a, b, c, d, flag):
        dim, h = a.shape[-1], b.shape[-1] // 2
        check(tt(a.data_ptr(), b.data_ptr(), c.data_ptr(), d.data_ptr(), a.shape[0] * a.shape[1],
                 dim, h, dim // 3 // h, flag, None), "tau_tail_apply_cuda")

    def moe_sum_bf16(out, inp):
        check(ms(inp.data_ptr(), out.data_ptr(), out.shape[0], out.shape[1], out.shape[2], None),
              "moe_sum_bf16")

    def rotary_embedding(positions, query, key, head_size, cache):
        check(ro(positions.data_ptr(), query.data_ptr(), key.data_ptr(), cache.data_ptr(),
                 query.shape[2], key.shape[2], head_size, cache.shape[1], query.stride(0),
                 query.stride(1), key.stride(0), key.stride(1),
                 positions.shape[0] * positions.shape[1], positions.shape[1], sm_count, None),
              "rotary_embedding")

    def reshape_and_cache_flash(key, value, key_cache, value_cache, slots, k_scale, v_scale, a, b):
        check(kv(key.data_ptr(), value.data_ptr(), key_cache.data_ptr(), value_cache.data_ptr(),
                 slots.data_ptr(), slots.shape[0], key.shape[1], key.shape[2], key_cache.shape[1],
                 key.stride(0), value.stride(0), key_cache.stride(0), key_cache.stride(1),
                 key_cache.stride(2), k_scale.data_ptr(), v_scale.data_ptr(), a, b, sm_count,
                 None), "reshape_and_cache_flash")

    def fused_mlp_gelu_bias_residual(t1, t2, t3, t4, t5, t6, t7, t8, flag):
        check(mlp(t1.data_ptr(), t2.data_ptr(), t3.data_ptr(), t4.data_ptr(), t5.data_ptr(),
                  t6.data_ptr(), t7.data_ptr(), t8.data_ptr(), t3.shape[0], t3.shape[1],
                  t4.shape[0], t6.shape[0], flag, device_index, None), "fused_mlp_gelu_bias_residual")

    def fused_linear_bias_residual(out, x, weight, bias, residual, flag):
        check(lr(out.data_ptr(), x.data_ptr(), weight.data_ptr(), bias.data_ptr(),
                 residual.data_ptr(), x.shape[0], x.shape[1], weight.shape[0], flag, device_index,
                 None), "fused_linear_bias_residual")

    def linear(out, x, weight, has_bias, bias, flag):
        check(lin(out.data_ptr(), x.data_ptr(), weight.data_ptr(),
                  bias.data_ptr() if has_bias else None, x.shape[0], x.shape[1], weight.shape[0],
                  flag, device_index, None), "linear")

    return {f.__name__: f for f in (
        layernorm_bias_cuda, tau_tail_apply_cuda, moe_sum_bf16, rotary_embedding,
        reshape_and_cache_flash, fused_mlp_gelu_bias_residual, fused_linear_bias_residual,
        linear)}


class CUlaunchConfig(ctypes.Structure):
    _fields_ = [("gridDimX", ctypes.c_uint), ("gridDimY", ctypes.c_uint),
                ("gridDimZ", ctypes.c_uint), ("blockDimX", ctypes.c_uint),
                ("blockDimY", ctypes.c_uint), ("blockDimZ", ctypes.c_uint),
                ("sharedMemBytes", ctypes.c_uint), ("hStream", ctypes.c_void_p),
                ("attrs", ctypes.c_void_p), ("numAttrs", ctypes.c_uint)]


class TensorRecord(ctypes.Structure):
    _fields_ = [("address", ctypes.c_uint64), ("extent", ctypes.c_int32),
                ("reserved", ctypes.c_int32), ("stride", ctypes.c_int64)]


def ctypes_launches(driver, launch_args):
    """The two launches as a user would write them with ctypes, generously: the
    launch configuration is built once, not per call; per call only the
    stream's device is read (CPU torch has no stream to ask for: null), and
    for the uniform launch the parameter records are filled from data_ptr(),
    shape[0] and stride(0)."""
    launch_ex = driver.cuLaunchKernelEx
    launch_ex.restype = ctypes.c_int
    launch_ex.argtypes = [ctypes.POINTER(CUlaunchConfig), ctypes.c_void_p, ctypes.c_void_p,
                          ctypes.c_void_p]
    grid_block_smem = struct.unpack_from("=7I", launch_args.raw)
    config = CUlaunchConfig(*grid_block_smem, None, None, 0)
    config_ref = ctypes.byref(config)
    records = (TensorRecord * 16)()
    params = (ctypes.c_void_p * 16)(*[ctypes.addressof(r) for r in records])

    def check(code):
        if code:
            raise RuntimeError(f"cuLaunchKernelEx failed: {code}")

    def cute_cubin_launch(handle, launch_args_address, tensor, kernel_params):
        tensor.device  # the device whose current stream a CUDA build would ask for
        config.hStream = None
        check(launch_ex(config_ref, handle, kernel_params, None))

    def cute_cubin_launch_uniform_1d(handle, launch_args_address, tensors):
        tensors[0].device
        for record, t in zip(records, tensors):
            record.address = t.data_ptr()
            record.extent = t.shape[0]
            record.stride = t.stride(0)
        config.hStream = None
        check(launch_ex(config_ref, handle, params, None))

    return cute_cubin_launch, cute_cubin_launch_uniform_1d


# ---- timing -----------------------------------------------------------------------------

def warm(floor, fn, args):
    """Two calls made as the timed ones are: through vectorcall, which builds
    the argument tuple a METH_VARARGS function receives (the interpreter's
    tuple free list for that size is filled by the first)."""
    floor.time_calls(fn, args, 2)


def calibrate(floor, fn, args, batch_ns, quick):
    """Calls per batch so that a batch lasts about batch_ns."""
    probe = 20 if quick else 200
    per_call = max(floor.time_calls(fn, args, probe) / probe, 1.0)
    return max(10, min(100000, int(batch_ns / per_call)))


def time_in_rounds(floor, table, rounds, batch_ns, quick, seed):
    """{key: [ns per call, one per round]}: every key's batch once a round, in a
    shuffled order."""
    keys = list(table)
    for key in keys:  # first use happens here, outside any figure
        warm(floor, *table[key])
    sizes = {k: calibrate(floor, *table[k], batch_ns, quick) for k in keys}
    samples = {k: [] for k in keys}
    order = random.Random(seed)
    gc.disable()
    try:
        for _ in range(rounds):
            order.shuffle(keys)
            for key in keys:
                fn, args = table[key]
                samples[key].append(floor.time_calls(fn, args, sizes[key]) / sizes[key])
    finally:
        gc.enable()
    return samples


def summary(samples):
    """median, lower and upper quartile of a list of ns-per-call figures."""
    if len(samples) < 4:
        m = statistics.median(samples)
        return {"median": m, "q1": min(samples), "q3": max(samples), "rounds": len(samples)}
    q = statistics.quantiles(samples, n=4)
    return {"median": statistics.median(samples), "q1": q[0], "q3": q[2], "rounds": len(samples)}


def measure_main(setup, args):
    table = setup.calls()
    rounds, batch_ns = (3, 2e5) if args.quick else (args.rounds, args.batch_us * 1e3)

    # Phase 1: the entries, the launches, a cache hit with one filled slot and
    # the steps of one entry.
    if setup.handle is not None:
        table[CACHE_HIT_1, "bridge"] = (setup.bridge.cubin_module_load_from_bytes,
                                        setup.load_args(0))
    layernorm = setup.entry_args["layernorm_bias_cuda"]
    for step, fn_name in STEPS:
        table[step, "step"] = (getattr(setup.floor, fn_name), layernorm)
    samples = time_in_rounds(setup.floor, table, rounds, batch_ns, args.quick, seed=1)

    if setup.handle is None:
        return {f"{call}|{cand}": summary(s) for (call, cand), s in samples.items()}
    # Phase 2: 64 filled slots; hits on the first and on the last slot.
    setup.fill_cache(64)
    cache = {
        (CACHE_HIT_64, "bridge"): (setup.bridge.cubin_module_load_from_bytes, setup.load_args(63)),
        (CACHE_HIT_64_FIRST, "bridge"): (setup.bridge.cubin_module_load_from_bytes,
                                         setup.load_args(0)),
    }
    samples.update(time_in_rounds(setup.floor, cache, rounds, batch_ns, args.quick, seed=2))
    return {f"{call}|{cand}": summary(s) for (call, cand), s in samples.items()}


# ---- fresh interpreters: cache misses and allocation counts ---------------------------------

def child(kind, build_dir, quick, extra_env=None):
    env = dict(os.environ)
    env.update(extra_env or {})
    cmd = [sys.executable, str(Path(__file__).resolve()), "--child", kind,
           "--build-dir", str(build_dir)] + (["--quick"] if quick else [])
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, check=False, timeout=600)
    if done.returncode != 0:
        sys.exit(f"the {kind} run failed:\n{done.stdout}\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def child_miss(setup):
    """ns per miss over the 63 free slots of a fresh cache (slot 0 holds the module
    of the first load, which did the bridge's first-use work)."""
    if setup.handle is None:
        return {"ns_per_miss": None, "note": setup.cubin_note}
    arg_tuples = [setup.load_args(slot) for slot in range(1, 64)]
    ns = setup.floor.time_each(setup.bridge.cubin_module_load_from_bytes, arg_tuples)
    return {"ns_per_miss": ns / len(arg_tuples), "misses": len(arg_tuples)}


def child_allocations(setup, quick):
    """{call|candidate: [python allocator calls, malloc calls]} per call, over n
    calls after two warm calls."""
    n = 200 if quick else 10000
    table = setup.calls()
    if setup.handle is not None:
        table[CACHE_HIT_1, "bridge"] = (setup.bridge.cubin_module_load_from_bytes,
                                        setup.load_args(0))
    counts = {}
    for (call, cand), (fn, args) in table.items():
        warm(setup.floor, fn, args)
        python_calls, malloc_calls = setup.floor.count_allocations(fn, args, n)
        counts[f"{call}|{cand}"] = [python_calls / n, malloc_calls / n if malloc_calls >= 0 else None]
    return {"calls": n, "counts": counts}


def measure_misses(build_dir, quick, runs):
    per_run = [child("miss", build_dir, quick)["ns_per_miss"] for _ in range(1 if quick else runs)]
    return summary(per_run) if None not in per_run else None


def measure_allocations(build_dir, quick):
    preload = build_dir / "libbench_alloc_count.so"
    env = {"LD_PRELOAD": " ".join(p for p in (str(preload), os.environ.get("LD_PRELOAD")) if p)}
    return child("allocations", build_dir, quick, env)


# ---- the machine ---------------------------------------------------------------------------

def machine(setup, build_dir):
    def first_line(cmd):
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, check=False).stdout
            return out.strip().splitlines()[0] if out.strip() else "?"
        except OSError:
            return "?"

    lscpu = {}
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout
        for line in out.splitlines():
            key, _, value = line.partition(":")
            lscpu[key.strip()] = value.strip()
    except OSError:
        pass
    cache = (build_dir / "CMakeCache.txt").read_text(errors="replace")
    compiler = next((line.split("=", 1)[1] for line in cache.splitlines()
                     if line.startswith("CMAKE_CXX_COMPILER:")), "c++")
    import tavrine_kernels
    commit = first_line(["git", "-C", str(REPO_DIR), "rev-parse", "--short", "HEAD"])
    dirty = subprocess.run(["git", "-C", str(REPO_DIR), "status", "--porcelain", "--", "src"],
                           capture_output=True, text=True, check=False).stdout.strip()
    return {
        "cpu": lscpu.get("Model name", platform.processor() or "?"),
        "cores": lscpu.get("CPU(s)", str(os.cpu_count())),
        "hypervisor": lscpu.get("Hypervisor vendor", ""),
        "os": f"{platform.system()} {platform.release()}",
        "python": platform.python_version(),
        "torch": setup.torch.__version__,
        "tvm_ffi": setup.tvm_note,
        "tavrine_kernels": getattr(tavrine_kernels, "__version__", None) or _dist_version(),
        "commit": commit + (" with uncommitted changes in src/" if dirty else ""),
        "compiler": first_line([compiler, "--version"]),
        "device_queries": setup.device_note,
    }


def _dist_version():
    from importlib import metadata
    try:
        return metadata.version("tavrine_kernels")
    except metadata.PackageNotFoundError:
        return "?"


# ---- the report ----------------------------------------------------------------------------

def ns(value):
    return "–" if value is None else f"{value:,.0f}"


def ratio(a, b):
    return None if a is None or b is None else a / b


def fmt_ratio(value, digits=2):
    return "–" if value is None else f"{value:.{digits}f}×"


def analyse(results):
    """The figures per call and the verdict per target."""
    t = results["timings"]
    med = lambda call, cand: t.get(f"{call}|{cand}", {}).get("median")
    allocs = results["allocations"]["counts"]
    rows, verdicts = [], []
    for call in ENTRIES + LAUNCHES:
        b, f, v, c = (med(call, x) for x in CANDIDATES)
        alloc = allocs.get(f"{call}|bridge", [None, None])
        floor_alloc = allocs.get(f"{call}|floor", [None, None])
        rows.append({"call": call, "bridge": b, "floor": f, "tvm-ffi": v, "ctypes": c,
                     "vs_floor": ratio(b, f), "tvm_vs": ratio(v, b), "ctypes_vs": ratio(c, b),
                     "floor_ctypes_vs": ratio(c, f), "py_allocs": alloc[0], "mallocs": alloc[1],
                     "floor_py_allocs": floor_alloc[0]})
    measured = lambda key: [r for r in rows if r[key] is not None]
    w = max(measured("vs_floor"), key=lambda r: r["vs_floor"], default=None)
    verdicts.append(("every entry and launch within 1.25× the floor",
                     w is not None and w["vs_floor"] <= FLOOR_LIMIT,
                     f"worst: {w['call']} at {w['vs_floor']:.2f}×" if w else "not measured"))
    w = min(measured("ctypes_vs"), key=lambda r: r["ctypes_vs"], default=None)
    best_floor = max((r["floor_ctypes_vs"] for r in measured("floor_ctypes_vs")), default=None)
    verdicts.append(("≥ 10× faster than the ctypes path",
                     w is not None and w["ctypes_vs"] >= CTYPES_FACTOR,
                     f"least: {w['call']} at {w['ctypes_vs']:.1f}×; met by "
                     f"{sum(r['ctypes_vs'] >= CTYPES_FACTOR for r in measured('ctypes_vs'))} of "
                     f"{len(measured('ctypes_vs'))}; the floor itself reaches at most "
                     f"{best_floor:.1f}×" if w else "not measured"))
    w = min(measured("tvm_vs"), key=lambda r: r["tvm_vs"], default=None)
    verdicts.append(("faster than TVM-FFI with the same tensors",
                     w is not None and w["tvm_vs"] > 1.0,
                     f"least: {w['call']}, TVM-FFI {w['tvm_vs']:.2f}× the bridge's time"
                     if w else "TVM-FFI not measured"))
    h1, h64 = med(CACHE_HIT_1, "bridge"), med(CACHE_HIT_64, "bridge")
    r = ratio(h64, h1)
    verdicts.append(("cache hit with 64 slots within 2× a hit with 1",
                     r is not None and r <= CACHE_LIMIT,
                     f"{r:.2f}× ({ns(h64)} ns against {ns(h1)} ns)" if r else "not measured"))
    n = results["allocations"]["calls"]
    counted = measured("mallocs")
    most = max((row["mallocs"] for row in counted), default=None)
    verdicts.append(("no heap allocation per call on the entry and launch paths: C library "
                     "(malloc and kin)",
                     bool(counted) and most == 0,
                     f"at most {most:g} per call over {n:,} calls" if counted
                     else "not counted (no preload)"))
    counted = measured("py_allocs")
    allocating = [row for row in counted if row["py_allocs"] > 0]
    detail = (", ".join(f"{row['call']} {row['py_allocs']:g} (floor {row['floor_py_allocs']:g})"
                        for row in allocating) + " per call") if allocating else (
        f"0 per call over {n:,} calls")
    verdicts.append(("no heap allocation per call on the entry and launch paths: Python's "
                     "allocators", bool(counted) and not allocating, detail))
    cache_rows = [(label, t.get(f"{label}|bridge")) for label in
                  (CACHE_HIT_1, CACHE_HIT_64, CACHE_HIT_64_FIRST)]
    cache_rows.append((CACHE_MISS, results.get("miss")))
    steps = [(label, med(label, "step")) for label, _ in STEPS]
    steps.append(("+ the bridge's own work: the bridge", med("layernorm_bias_cuda", "bridge")))
    return rows, cache_rows, steps, verdicts


def markdown(results):
    rows, cache_rows, steps, verdicts = analyse(results)
    m = results["machine"]
    out = []
    out.append("| call | bridge ns | floor ns | TVM-FFI ns | ctypes ns | bridge / floor "
               "| TVM-FFI / bridge | ctypes / bridge |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        out.append(f"| `{r['call']}` | {ns(r['bridge'])} | {ns(r['floor'])} | {ns(r['tvm-ffi'])} "
                   f"| {ns(r['ctypes'])} | {fmt_ratio(r['vs_floor'])} | {fmt_ratio(r['tvm_vs'])} "
                   f"| {fmt_ratio(r['ctypes_vs'], 1)} |")
    out.append("")
    out.append("| target | met | measured |")
    out.append("|---|---|---|")
    for text, met, detail in verdicts:
        out.append(f"| {text} | {'yes' if met else '**no**'} | {detail} |")
    out.append("")
    out.append("Where the time of one call goes: `layernorm_bias_cuda` (4 tensors), the floor "
               "cut after each step, then the bridge:")
    out.append("")
    out.append("| step | ns, cumulative | ns of the step |")
    out.append("|---|---:|---:|")
    before = 0.0
    for label, value in steps:
        if value is None:
            continue
        out.append(f"| {label} | {ns(value)} | {ns(value - before)} |")
        before = value
    out.append("")
    out.append("Cubin cache (`cubin_module_load_from_bytes`, bridge only; module keys of 56 "
               "bytes that differ only in their last 4):")
    out.append("")
    out.append("| case | ns per call | lower quartile | upper quartile | samples |")
    out.append("|---|---:|---:|---:|---:|")
    for label, s in cache_rows:
        if s:
            out.append(f"| {label} | {ns(s['median'])} | {ns(s['q1'])} | {ns(s['q3'])} "
                       f"| {s['rounds']} |")
    out.append("")
    a = results["allocations"]
    out.append(f"Allocations per call, counted over {a['calls']:,} calls after two warm calls, "
               "as C library / Python: C library counts malloc, calloc, realloc and the aligned "
               "forms through the preload; Python counts every call of the interpreter's "
               "allocators (raw, mem and object domains):")
    out.append("")
    out.append("| call | bridge | floor | TVM-FFI | ctypes |")
    out.append("|---|---:|---:|---:|---:|")
    for call in ENTRIES + LAUNCHES + (CACHE_HIT_1,):
        cells = []
        for cand in CANDIDATES:
            c = a["counts"].get(f"{call}|{cand}")
            cells.append("–" if c is None else f"{_count(c[1])} / {_count(c[0])}")
        name = f"`{call}`" if call in ENTRIES + LAUNCHES else f"cache {call}"
        out.append(f"| {name} | " + " | ".join(cells) + " |")
    out.append("")
    for note in results.get("notes", []):
        out.append(f"Note: {note}.")
        out.append("")
    out.append(f"Machine: {m['cpu']}, {m['cores']} cores"
               + (f" ({m['hypervisor']} guest)" if m["hypervisor"] else "") + f", {m['os']}. "
               f"Python {m['python']}, torch {m['torch']}, TVM-FFI: {m['tvm_ffi']}, "
               f"tavrine_kernels {m['tavrine_kernels']} at {m['commit']}, "
               f"compiler {m['compiler']}. Device queries: {m['device_queries']}. "
               f"{results['rounds']} rounds of batches of about {results['batch_us']:g} µs per "
               f"candidate{m['pinned']}; cache misses over {results['miss_runs']} fresh "
               "interpreters.")
    return "\n".join(out)


def _count(value):
    if value is None:
        return "?"
    return "0" if value == 0 else f"{value:.3g}"


def chart(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "matplotlib is not installed: no chart"
    rows, cache_rows, _, _ = analyse(results)
    colors = {"bridge": "#1f77b4", "floor": "#7f7f7f", "tvm-ffi": "#ff7f0e", "ctypes": "#d62728"}
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 9),
                                      gridspec_kw={"height_ratios": [4, 1.3]})
    height = 0.2
    for i, cand in enumerate(CANDIDATES):
        ys = [j + (i - 1.5) * height for j in range(len(rows))]
        xs = [r[cand] or 0 for r in rows]
        top.barh(ys, xs, height=height, label=LABELS[cand], color=colors[cand])
        for y, x in zip(ys, xs):
            if x:
                top.text(x, y, f" {x:,.0f}", va="center", fontsize=6.5)
    top.set_yticks(range(len(rows)))
    top.set_yticklabels([r["call"] for r in rows])
    top.invert_yaxis()
    top.set_xlabel("ns per call (median over rounds)")
    top.legend(loc="upper right")
    top.set_title("Cost of one call to a no-op target, torch CPU tensors")
    top.grid(axis="x", alpha=0.3)
    top.set_xlim(0, max(r[c] or 0 for r in rows for c in CANDIDATES) * 1.12)
    labels = [label for label, s in cache_rows if s]
    values = [s["median"] for label, s in cache_rows if s]
    bottom.barh(range(len(values)), values, color=colors["bridge"])
    bottom.set_yticks(range(len(values)))
    bottom.set_yticklabels(labels)
    bottom.invert_yaxis()
    bottom.set_xlabel("ns per call")
    bottom.set_title("cubin_module_load_from_bytes")
    bottom.grid(axis="x", alpha=0.3)
    for j, v in enumerate(values):
        bottom.text(v, j, f" {v:,.0f}", va="center")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return f"chart written to {path}"


def write_report(table_md, path):
    """Replaces the text between the result markers of docs/performance.md."""
    text = path.read_text() if path.exists() else f"# Performance\n\n{BEGIN}\n{END}\n"
    if BEGIN not in text or END not in text:
        text = text.rstrip() + f"\n\n{BEGIN}\n{END}\n"
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    path.write_text(f"{head}{BEGIN}\n{table_md}\n{END}{tail}")


def pin(cpu):
    """Pins this process (and the children it starts) to one CPU; returns it, or None."""
    if cpu == -1 or not hasattr(os, "sched_setaffinity"):
        return None
    cpu = max(os.sched_getaffinity(0)) if cpu is None else cpu
    os.sched_setaffinity(0, {cpu})
    return cpu


# ---- main -----------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="a few short rounds: checks that every candidate runs")
    parser.add_argument("--docs", action="store_true",
                        help="rewrite the results in docs/performance.md and the chart")
    parser.add_argument("--rounds", type=int, default=61)
    parser.add_argument("--batch-us", type=float, default=3000.0,
                        help="length of one candidate's batch in a round")
    parser.add_argument("--miss-runs", type=int, default=15,
                        help="fresh interpreters timing 63 cache misses each")
    parser.add_argument("--build-dir", type=Path,
                        default=REPO_DIR / "build" / "bench" / (
                            f"{sys.implementation.cache_tag}-{Path(sys.prefix).name}"),
                        help="where bench/ is built (one per environment: the TVM-FFI peer "
                             "links that environment's libtvm_ffi.so)")
    parser.add_argument("--out", type=Path, default=None,
                        help="where results.json (and the chart without --docs) go")
    parser.add_argument("--cpu", type=int, default=None,
                        help="CPU to pin this process and its children to (default: the last "
                             "allowed one; -1: no pinning)")
    parser.add_argument("--child", choices=("miss", "allocations"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        setup = Setup(args.build_dir, with_peers=args.child == "allocations")
        result = (child_miss(setup) if args.child == "miss"
                  else child_allocations(setup, args.quick))
        print(json.dumps(result))
        return 0

    build_dir = build(args.build_dir)
    pinned = pin(args.cpu)
    setup = Setup(build_dir)
    if setup.tvm is None:
        print(f"note: no TVM-FFI peer ({setup.tvm_note})")
    if setup.handle is None:
        print(f"note: the launch and cubin cache rows are skipped: cubin_module_load_from_bytes "
              f"failed ({setup.cubin_note})")
    timings = measure_main(setup, args)
    miss = measure_misses(build_dir, args.quick, args.miss_runs)
    allocations = measure_allocations(build_dir, args.quick)
    results = {
        "quick": args.quick, "rounds": 3 if args.quick else args.rounds,
        "batch_us": 200 if args.quick else args.batch_us,
        "miss_runs": 1 if args.quick else args.miss_runs,
        "timings": timings, "miss": miss, "allocations": allocations,
        "notes": [n for n in (
            None if setup.tvm is not None else f"no TVM-FFI peer: {setup.tvm_note}",
            None if setup.handle is not None else
            f"launch and cubin cache rows skipped: cubin_module_load_from_bytes failed "
            f"({setup.cubin_note})") if n],
        "machine": dict(machine(setup, build_dir),
                        pinned=f", pinned to CPU {pinned}" if pinned is not None else ""),
    }
    table_md = markdown(results)
    print(table_md)

    out = args.out or build_dir
    out.mkdir(parents=True, exist_ok=True)
    (out / "results.json").write_text(json.dumps(results, indent=1))
    if args.docs and not args.quick:
        DOCS_DIR.mkdir(exist_ok=True)
        write_report(table_md, REPORT)
        print(chart(results, CHART))
        print(f"results written to {REPORT}")
    else:
        print(chart(results, out / "performance.png"))
        print(f"results written to {out / 'results.json'}")
    if args.quick:
        print("quick mode: every candidate ran; nothing about time is checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
