"""The candidates of the benchmark: bench/ built, and every candidate's calls
on the same no-op targets with the same torch CPU tensors.

  bridge   tavrine_kernels._pybridge
  floor    bench_floor: the same argument format, the same exchange API calls
           (the same views, one stream) and the same no-op call, nothing else
  tvm-ffi  the same calls as TVM-FFI functions taking tvm::ffi::TensorView
  ctypes   the same no-op library through ctypes, with data_ptr() and the
           shapes read in Python, with the argument types of the kernel table
"""

import ctypes
import shutil
import struct
import subprocess
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
sys.path.insert(0, str(REPO_DIR / "tools"))
import kernel_table  # noqa: E402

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
        self.device_note, self.device_index, self.sm_count = answer_device_queries(torch)
        _pybridge._set_kernel_dir(str(self.kernel_dir))
        bench_floor.bind(str(self.kernel_dir), self.device_index, self.sm_count,
                         str(self.driver_path))
        self.tvm, self.tvm_note = (load_tvm_peer(build_dir, self.device_index, self.sm_count)
                                   if with_peers else (None, "not loaded"))
        self.entry_args = entry_arguments(torch)
        self.ctypes_entries = ctypes_entries(self.kernel_dir, self.device_index, self.sm_count)

        # The launches: one loaded module, a 44-byte launch_args buffer, a kernel
        # parameter array, a tensor to name the stream.
        self.handle = _pybridge.cubin_module_load_from_bytes(*self.load_args(0))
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
    """Has the bridge read its device answers (on CPU torch, the host answers
    of the package's own helper); returns the note the report shows, the
    device index and the multiprocessor count the bridge holds."""
    from tavrine_kernels import host
    if host.use_host_device():
        return ("tavrine_kernels.host.use_host_device()", host._host_current_device(),
                host._host_device_properties().multi_processor_count)
    index = int(torch.cuda.current_device())
    return ("torch.cuda", index, int(torch.cuda.get_device_properties(index).multi_processor_count))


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
