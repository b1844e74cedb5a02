"""The CUDA kernel libraries installed into the package directory: what can be
checked without a GPU (their files, their device code, their answer when no
usable driver is there), the safety of the default kernel directory for
device tensors, and the tests that only a CUDA device can run.

Every scenario that calls a kernel library runs in a fresh interpreter: this
test process has its kernel entries resolved to the recording doubles.
"""
import ctypes
import glob
import importlib.util
import json
import os
import re
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

import support

PACKAGE_DIR = Path(importlib.util.find_spec("tavrine_kernels").origin).parent

# The libraries with a CUDA build: base name -> failure label of its entry.
CUDA_KERNELS = {
    "layernorm_cuda": "layernorm_bias_cuda",
    "tau_tail": "tau_tail_apply_cuda",
    "moe_sum": "moe_sum_bf16",
    "rotary_embedding": "rotary_embedding",
    "kv_cache_write": "reshape_and_cache_flash",
    "fused_mlp": "fused_mlp",
    "fused_linear": "linear",
    "fused_linear_residual": "fused_linear_residual",
}
# The libraries of the model layers' table, with a CUDA build each too.
MODEL_CUDA_KERNELS = {e.base: e.label for e in support.MODEL_TABLE.values()}
ALL_CUDA_KERNELS = {**CUDA_KERNELS, **MODEL_CUDA_KERNELS}
SYMBOLS = {base: symbol for base, (symbol, _) in {**support.KERNELS, **support.MODEL_KERNELS}.items()}
# The GEMM libraries, on cuBLASLt: with no cuBLASLt to open they stop before
# asking for a driver (tests/test_gemm_cuda.py has their cases).
GEMM_BASES = ("fused_mlp", "fused_linear", "fused_linear_residual")
ARCHITECTURES = ("sm_75", "sm_80", "sm_86", "sm_89", "sm_90", "sm_100", "sm_120")
PTX = "sm_90"  # compute_90, JIT-compiled by the GPUs without their own SASS
NO_DRIVER_CODE = 8
NO_CUBLASLT_CODE = 10

BUILT = all((PACKAGE_DIR / f"lib{base}.so").is_file() for base in ALL_CUDA_KERNELS)
needs_build = pytest.mark.skipif(not BUILT, reason="the CUDA kernel libraries were not built (no nvcc)")


HAS_CUDA_DEVICE = support.has_cuda_device()
needs_device = pytest.mark.skipif(not HAS_CUDA_DEVICE, reason="no CUDA device")
needs_no_device = pytest.mark.skipif(HAS_CUDA_DEVICE, reason="a CUDA device is here: its driver is usable")


def _cuobjdump() -> str:
    """cuobjdump of the toolkit on PATH, else of the nvidia-cuda-cuobjdump package."""
    found = shutil.which("cuobjdump")
    if found:
        return found
    package = importlib.util.find_spec("nvidia")
    for root in (package.submodule_search_locations if package else []):
        for path in sorted(glob.glob(f"{root}/*/bin/cuobjdump")):
            return path
    pytest.fail("no cuobjdump: install the test extra (nvidia-cuda-cuobjdump)")


def _cuobjdump_output(option, base) -> str:
    return subprocess.run([_cuobjdump(), option, str(PACKAGE_DIR / f"lib{base}.so")], capture_output=True,
                          text=True, check=True).stdout


def _sass(base, arch) -> dict:
    """The SASS of each kernel of a library for one architecture: {name: text}.
    cuobjdump disassembles with nvdisasm, of the toolkit on PATH or of the
    nvidia-cuda-nvdisasm package beside the cuobjdump found."""
    path = os.pathsep.join([str(Path(_cuobjdump()).parent), os.environ.get("PATH", "")])
    if not shutil.which("nvdisasm", path=path):
        pytest.fail("no nvdisasm: install the test extra (nvidia-cuda-nvdisasm)")
    text = subprocess.run([_cuobjdump(), "-sass", "-arch", arch, str(PACKAGE_DIR / f"lib{base}.so")],
                          capture_output=True, text=True, check=True, env={**os.environ, "PATH": path}).stdout
    return dict(re.findall(r"Function : (\S+)\n(.*?)(?=\n\s*Function : |\Z)", text, re.S))


def _ptx_functions(base) -> dict:
    return dict(re.findall(r"\.entry (\S+)\((.*?)\n}", _cuobjdump_output("--dump-ptx", base), re.S))


# ---- the files --------------------------------------------------------------------------

def _nvcc_found() -> bool:
    """Whether the build finds a CUDA compiler where CMake looks by default."""
    return bool(os.environ.get("CUDACXX") or shutil.which("nvcc") or
                Path("/usr/local/cuda/bin/nvcc").exists())


def _cuda_libraries_built() -> bool:
    """Whether the build had the CUDA libraries: the install's own build had them
    where it found nvcc; one that took its kernel libraries from a folder built
    beforehand (TAVRINE_PREBUILT_KERNELS, as tools/test.sh passes it on) has them
    where that folder has them."""
    prebuilt = os.environ.get("TAVRINE_PREBUILT_KERNELS")
    if prebuilt:
        folder = support.REPO_DIR / prebuilt / "tavrine_kernels"
        return any((folder / f"lib{base}.so").exists() for base in ALL_CUDA_KERNELS)
    return _nvcc_found()


def test_cuda_libraries_are_installed_exactly_where_the_build_had_them():
    present = sorted(base for base in ALL_CUDA_KERNELS if (PACKAGE_DIR / f"lib{base}.so").exists())
    expected = sorted(ALL_CUDA_KERNELS) if _cuda_libraries_built() else []
    assert present == expected
    # Beside them the package directory holds no kernel library without a CUDA build.
    assert sorted(p.name for p in PACKAGE_DIR.glob("lib*.so")) == [f"lib{base}.so" for base in expected]


@needs_build
@pytest.mark.parametrize("base", ALL_CUDA_KERNELS)
def test_library_exports_only_its_symbol_and_needs_no_cuda_runtime_library(base):
    path = PACKAGE_DIR / f"lib{base}.so"
    nm = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                        check=True).stdout
    assert [line.split()[-1] for line in nm.splitlines() if line.strip()] == [SYMBOLS[base]]
    dynamic = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
    assert not [n for n in needed if "cuda" in n], needed  # the runtime is linked in; the driver is opened
    assert "SONAME" not in dynamic


@needs_build
@pytest.mark.parametrize("base", ALL_CUDA_KERNELS)
def test_library_holds_sass_for_every_architecture_and_ptx_for_the_newest(base):
    elves = re.findall(r"\.(sm_\d+)\.cubin", _cuobjdump_output("--list-elf", base))
    ptx = re.findall(r"\.(sm_\d+)\.ptx", _cuobjdump_output("--list-ptx", base))
    assert sorted(elves) == sorted(ARCHITECTURES)
    assert ptx == [PTX]
    # Built with -lineinfo: each architecture's code maps back to the source lines.
    sections = re.split(r"\n(?=Fatbin elf code:)", _cuobjdump_output("--dump-elf", base))
    with_lines = [re.search(r"arch = (sm_\d+)", text).group(1) for text in sections
                  if "arch = sm_" in text and ".nv_debug_line_sass" in text]
    assert sorted(with_lines) == sorted(ARCHITECTURES)


@needs_build
@pytest.mark.parametrize("base", ALL_CUDA_KERNELS)
def test_no_kernel_spills_or_uses_local_memory_on_any_architecture(base):
    usage = _cuobjdump_output("--dump-resource-usage", base)
    found = []
    for arch, section in re.findall(r"arch = (sm_\d+)\n(.*?)(?=\nFatbin|\Z)", usage, re.S):
        found += [(arch, name, int(stack), int(local)) for name, stack, local in
                  re.findall(r"Function (\S+):\s*\n\s*REG:\d+ STACK:(\d+) SHARED:\d+ LOCAL:(\d+)", section)]
    assert sorted({arch for arch, *_ in found}, key=lambda a: int(a[3:])) == list(ARCHITECTURES)
    assert [(arch, name, stack, local) for arch, name, stack, local in found
            if local or stack] == []


@needs_build
@pytest.mark.parametrize("base", ["layernorm_cuda", "tau_tail", "moe_sum", "kv_cache_write",
                                  "rotary_embedding", "rms_norm", "silu_and_mul", "rotary_embedding_typed"])
def test_vector_variants_load_and_store_16_bytes_at_a_time(base):
    # Each kernel is a template over N, the elements of one access (its first
    # integer argument); in the PTX every variant with N > 1 must use vector
    # instructions, not N scalar ones.
    functions = re.findall(r"\.entry (\S+)\((.*?)\n}", _cuobjdump_output("--dump-ptx", base), re.S)
    vector = {name: body for name, body in functions if int((re.findall(r"Li(\d+)E", name) or [1])[0]) > 1}
    assert vector
    assert [name for name, body in vector.items()
            if "ld.global.v4." not in body or "st.global.v" not in body] == []


@needs_build
@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_float8_caches_convert_with_the_hardware_from_sm_89_on(arch):
    kernels = {name: text for name, text in _sass("kv_cache_write", arch).items() if "write_caches" in name}
    float8 = {name: "F2FP.SATFINITE.E4M3" in text for name, text in kernels.items() if "ELb1E" in name}
    assert len(float8) == 6 and len(kernels) == 12
    hardware = int(arch[3:]) >= 89
    assert set(float8.values()) == {hardware}, float8
    assert not [name for name, text in kernels.items() if "ELb0E" in name and "F2FP" in text]


@needs_build
@pytest.mark.parametrize("base", ALL_CUDA_KERNELS)
def test_kernels_divide_no_64_bit_integers(base):
    # A 64-bit division or remainder is a subroutine call in SASS; the kernels
    # divide by a launch's constants with a multiply-high instead, and leave
    # unrolled no grid-stride loop whose trip count would need one.
    functions = _ptx_functions(base)
    assert functions
    assert {name: op for name, body in functions.items()
            for op in re.findall(r"(?:div|rem)\.[su]64", body)} == {}


@needs_build
def test_kv_write_issues_the_first_loads_before_the_slot_test():
    # The first key and value loads of a token are volatile: the compiler keeps
    # them ahead of the branch on the slot. In SASS: two loads of the rows
    # (LDG ... STRONG) come between the slot's load and the first branch after it.
    for name, text in _sass("kv_cache_write", "sm_90").items():
        if "write_caches" not in name:
            continue
        lines = [line for line in text.splitlines() if re.search(r"\bLDG|\bBRA\b", line)]
        slot = next(i for i, line in enumerate(lines) if "LDG.E.64" in line)
        branch = next(i for i in range(slot, len(lines)) if "BRA" in lines[i])
        assert sum("STRONG" in line for line in lines[slot:branch]) == 2, (name, lines[slot:branch + 1])


# ---- without a usable driver ------------------------------------------------------------
# Tensors that claim to be on CUDA device 0 at an address the host cannot read
# (a page reserved without access): every entry, with arguments it accepts.

UNREADABLE_PRELUDE = """
import ctypes, json, mmap, support
from tavrine_kernels import _pybridge as bridge
support.fake_torch_cuda(real=False)
libc = ctypes.CDLL(None, use_errno=True)  # the page below: PROT_NONE, never readable
libc.mmap.restype, libc.mmap.argtypes = ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                                                          ctypes.c_int, ctypes.c_int, ctypes.c_long]
address = libc.mmap(None, 1 << 20, 0, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
T = support.working_type()

def t(*shape):
    return T(address, shape, device=(2, 0))

CALLS = {
    "layernorm_bias_cuda": lambda: bridge.layernorm_bias_cuda(t(4, 8), t(4, 8), t(8), t(8), 1e-5, 0),
    "tau_tail_apply_cuda": lambda: bridge.tau_tail_apply_cuda(t(2, 3, 48), t(4), t(2, 3, 48), t(2, 3, 4), 0),
    "moe_sum_bf16": lambda: bridge.moe_sum_bf16(t(4, 2, 64), t(4, 64)),
    "rotary_embedding": lambda: bridge.rotary_embedding(t(2, 5), t(2, 5, 64), t(2, 5, 32), 16, t(40, 16)),
    "reshape_and_cache_flash": lambda: bridge.reshape_and_cache_flash(
        t(5, 2, 8), t(5, 2, 8), t(4, 4, 2, 8), t(4, 4, 2, 8), t(5), t(), t(), 1, 1),
    "fused_mlp_gelu_bias_residual": lambda: bridge.fused_mlp_gelu_bias_residual(
        t(8, 64), t(8, 64), t(8, 32), t(128, 32), t(128), t(64, 128), t(64), t(8, 128), 0),
    "fused_linear_bias_residual": lambda: bridge.fused_linear_bias_residual(
        t(8, 64), t(8, 32), t(64, 32), t(64), t(8, 64), 0),
    "linear": lambda: bridge.linear(t(8, 64), t(8, 32), t(64, 32), 1, t(64), 0),
}
results = {}
for name, call in CALLS.items():
    try:
        results[name] = repr(call())
    except Exception as e:
        results[name] = f"{type(e).__name__}: {e}"
print(json.dumps(results))
"""

# entry -> (library base name, failure label)
ENTRY_LIBRARIES = {"layernorm_bias_cuda": ("layernorm_cuda", "layernorm_bias_cuda"),
                   **{name: (e.base, e.label) for name, e in support.ENTRIES.items()}}


def _unreadable_calls(code_dir=None, variant=support.NO_DRIVER):
    """Runs UNREADABLE_PRELUDE where the loader finds the driver variant (none by
    default), with the package imported from code_dir when given."""
    code = UNREADABLE_PRELUDE
    if code_dir is not None:
        code = f"import sys; sys.path.insert(0, {str(code_dir)!r})\n" + code
    done = support.run_with_driver(code, variant)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    return json.loads(done.stdout.splitlines()[-1])


def _package_without_cuda_libraries(tmp_path) -> Path:
    """A copy of the installed package as a build without nvcc makes it."""
    copy = tmp_path / "tavrine_kernels"
    shutil.copytree(PACKAGE_DIR, copy, ignore=shutil.ignore_patterns("__pycache__"))
    for library in copy.glob("lib*.so"):
        library.unlink()
    return tmp_path


def _cublaslt_found() -> bool:
    """Whether the GEMM libraries of the package directory find a cuBLASLt: in
    the nvidia package beside the package, or through the system loader."""
    beside = [PACKAGE_DIR.parent / "nvidia" / "cu13" / "lib" / "libcublasLt.so.13",
              PACKAGE_DIR.parent / "nvidia" / "cublas" / "lib" / "libcublasLt.so.12"]
    if any(path.is_file() for path in beside):
        return True
    for soname in ("libcublasLt.so.13", "libcublasLt.so.12"):
        try:
            ctypes.CDLL(soname)
            return True
        except OSError:
            pass
    return False


@needs_no_device
@pytest.mark.parametrize("build", ["as installed", "without CUDA libraries"])
def test_device_tensors_through_the_default_directory_raise_for_every_entry(tmp_path, build):
    code_dir = _package_without_cuda_libraries(tmp_path) if build == "without CUDA libraries" else None
    package = (code_dir / "tavrine_kernels") if code_dir else PACKAGE_DIR
    results = {name: re.sub(r"Win32 error \d+", "Win32 error N", outcome)
               for name, outcome in _unreadable_calls(code_dir).items()}
    expected = {}
    for name, (base, label) in ENTRY_LIBRARIES.items():
        if (package / f"lib{base}.so").exists():
            code = NO_CUBLASLT_CODE if base in GEMM_BASES and not _cublaslt_found() else NO_DRIVER_CODE
            expected[name] = f"RuntimeError: Kernel '{label}' failed: {code}"
        else:
            expected[name] = f"RuntimeError: Cannot load kernel '{package}/{base}.so' (Win32 error N)"
    assert results == expected


@needs_build
@needs_no_device
@pytest.mark.parametrize("variant", [support.NO_DRIVER, "full"], ids=["no libcuda", "stand-in driver"])
def test_cuda_library_without_a_usable_driver_returns_its_code(variant):
    results = _unreadable_calls(variant=variant)
    labels = [label for base, label in CUDA_KERNELS.items() if base not in GEMM_BASES]
    assert {label: results[label] for label in labels} == {
        label: f"RuntimeError: Kernel '{label}' failed: {NO_DRIVER_CODE}" for label in labels}


@needs_build
def test_calls_with_nothing_to_do_return_without_asking_for_a_driver():
    out = support.run_fresh_ok(UNREADABLE_PRELUDE + textwrap.dedent("""
        print(bridge.layernorm_bias_cuda(t(0, 8), t(0, 8), t(8), t(8), 1e-5, 0),
              bridge.moe_sum_bf16(t(4, 2, 0), t(4, 0)),
              bridge.rotary_embedding(t(2, 5), t(2, 5, 64), t(2, 5, 32), 16, t(40, 0)))
    """))
    assert out.splitlines()[-1] == "None None None"


# ---- on a CUDA device ---------------------------------------------------------------------

GPU_PRELUDE = """
import torch
from tavrine_kernels import _pybridge as bridge
F = torch.nn.functional
"""


@needs_device
def test_kernel_on_a_side_stream_is_ordered_with_torch_work_on_that_stream():
    out = support.run_fresh_ok(GPU_PRELUDE + textwrap.dedent("""
        side = torch.cuda.Stream()
        x = torch.randn(512, 4096, device="cuda")
        w, b = torch.randn(4096, device="cuda"), torch.randn(4096, device="cuda")
        out = torch.empty_like(x)
        with torch.cuda.stream(side):
            y = x * 3 + 1                      # queued on the side stream, read by the kernel
            bridge.layernorm_bias_cuda(out, y, w, b, 1e-5, 0)
            result = out * 2                   # queued after the kernel on the same stream
        side.synchronize()
        want = F.layer_norm(x * 3 + 1, (4096,), w, b, 1e-5) * 2
        print(torch.allclose(result, want, atol=1e-4, rtol=1e-4))
    """))
    assert out.split() == ["True"]


@needs_device
def test_call_captured_in_a_cuda_graph_replays_with_new_inputs():
    out = support.run_fresh_ok(GPU_PRELUDE + textwrap.dedent("""
        x = torch.randn(64, 4, 1024, device="cuda", dtype=torch.bfloat16)
        out = torch.empty(64, 1024, device="cuda", dtype=torch.bfloat16)
        bridge.moe_sum_bf16(x, out)            # first call: the library is loaded outside capture
        torch.cuda.synchronize()
        graph = torch.cuda.CUDAGraph()
        with torch.cuda.graph(graph):
            bridge.moe_sum_bf16(x, out)
        checks = []
        for _ in range(3):
            x.copy_(torch.randn_like(x, dtype=torch.float32).to(torch.bfloat16))
            graph.replay()
            torch.cuda.synchronize()
            checks.append(torch.equal(out, x.float().sum(1).to(torch.bfloat16)))
        print(checks)
    """))
    assert out.split("\n")[0] == "[True, True, True]"


@needs_device
def test_tensors_on_a_device_other_than_the_current_one():
    out = support.run_fresh_ok(GPU_PRELUDE + textwrap.dedent("""
        if torch.cuda.device_count() < 2:
            print("one device")
            raise SystemExit
        torch.cuda.set_device(0)
        x = torch.randn(33, 1000, device="cuda:1", dtype=torch.bfloat16)
        w = torch.randn(1000, device="cuda:1", dtype=torch.bfloat16)
        b = torch.randn(1000, device="cuda:1", dtype=torch.bfloat16)
        out = torch.empty_like(x)
        bridge.layernorm_bias_cuda(out, x, w, b, 1e-5, 1)
        torch.cuda.synchronize(1)
        want = F.layer_norm(x.float(), (1000,), w.float(), b.float(), 1e-5)
        print(torch.cuda.current_device(), torch.allclose(out.float(), want, atol=1e-4, rtol=2 ** -7))
    """))
    if out.strip() == "one device":
        pytest.skip("one CUDA device")
    assert out.split() == ["0", "True"]


@needs_device
def test_negative_positions_leave_their_tokens_and_the_rest_rotate():
    out = support.run_fresh_ok(GPU_PRELUDE + textwrap.dedent("""
        positions = torch.tensor([[3, -1, 5]], device="cuda")
        query = torch.randn(1, 3, 32, device="cuda")
        key = torch.randn(1, 3, 16, device="cuda")
        cache = torch.randn(8, 16, device="cuda")
        before = query.clone()
        bridge.rotary_embedding(positions, query, key, 16, cache)
        torch.cuda.synchronize()
        print(torch.equal(query[0, 1], before[0, 1]), torch.equal(query[0, 0], before[0, 0]))
    """))
    assert out.split() == ["True", "False"]


NO_CONTEXT_ON_DEVICE_0 = """
import ctypes, threading, torch
from tavrine_kernels import _pybridge as bridge
F = torch.nn.functional
if torch.cuda.device_count() < 2:
    print("one device")
    raise SystemExit
driver = ctypes.CDLL("libcuda.so.1")
def device_0_has_a_context():
    flags, active = ctypes.c_uint(), ctypes.c_int()
    assert driver.cuDevicePrimaryCtxGetState(0, ctypes.byref(flags), ctypes.byref(active)) == 0
    return bool(active.value)
x = torch.randn(33, 1000, device="cuda:1")
w, b = torch.randn(1000, device="cuda:1"), torch.randn(1000, device="cuda:1")
lw = torch.randn(64, 1000, device="cuda:1")
out, y = torch.empty_like(x), torch.empty(33, 64, device="cuda:1")
torch.cuda.synchronize(1)
before = device_0_has_a_context()
def calls():                                   # a thread with no current context: the runtime answers device 0
    bridge.layernorm_bias_cuda(out, x, w, b, 1e-5, 0)
    bridge.linear(y, x, lw, 0, None, 0)
calls()
thread = threading.Thread(target=calls)
thread.start()
thread.join()
torch.cuda.synchronize(1)
print(before, device_0_has_a_context(),
      torch.allclose(out, F.layer_norm(x, (1000,), w, b, 1e-5), atol=1e-4, rtol=1e-4),
      torch.allclose(y, x @ lw.T, atol=1e-3, rtol=1e-3))
"""


@needs_device
def test_tensors_on_device_1_alone_create_no_context_on_device_0():
    out = support.run_fresh_ok(GPU_PRELUDE + NO_CONTEXT_ON_DEVICE_0)
    if out.strip() == "one device":
        pytest.skip("one CUDA device")
    before, after, *results = out.split()[-4:]
    if before == "True":
        pytest.skip("torch itself made a context on device 0")
    assert (after, results) == ("False", ["True", "True"])


EVERY_VARIANT_UNDER_CAPTURE = """
import torch
from tavrine_kernels import _pybridge as bridge
F = torch.nn.functional
torch.manual_seed(0)
x = torch.randn(16, 1024, device="cuda")
w, b = torch.randn(1024, device="cuda"), torch.randn(1024, device="cuda")
out = torch.empty_like(x)
bridge.layernorm_bias_cuda(out, x, w, b, 1e-5, 0)   # the first call: float32, 16-byte aligned
torch.cuda.synchronize()
# Variants never launched before, first launched inside the capture: another
# element type, and an odd column count (the scalar path).
xb, wb, bb = x.bfloat16(), w.bfloat16(), b.bfloat16()
outb = torch.empty_like(xb)
xo, wo, bo = torch.randn(16, 1023, device="cuda"), w[:1023].clone(), b[:1023].clone()
outo = torch.empty_like(xo)
graph = torch.cuda.CUDAGraph()
with torch.cuda.graph(graph):
    bridge.layernorm_bias_cuda(outb, xb, wb, bb, 1e-5, 1)
    bridge.layernorm_bias_cuda(outo, xo, wo, bo, 1e-5, 0)
graph.replay()
torch.cuda.synchronize()
print(torch.allclose(outb.float(), F.layer_norm(xb.float(), (1024,), wb.float(), bb.float(), 1e-5),
                     atol=2e-2, rtol=2e-2),
      torch.allclose(outo, F.layer_norm(xo, (1023,), wo, bo, 1e-5), atol=1e-4, rtol=1e-4))
"""


@needs_device
@pytest.mark.parametrize("loading", ["LAZY", "EAGER"])
def test_variants_first_launched_inside_a_capture_were_loaded_at_the_first_call(loading):
    out = support.run_fresh_ok(EVERY_VARIANT_UNDER_CAPTURE, env={"CUDA_MODULE_LOADING": loading})
    assert out.split()[-2:] == ["True", "True"]
