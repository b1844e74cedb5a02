"""The CUDA GEMM libraries (kernels/cuda: linear, linear with residual, the
MLP block) on a machine without a GPU: where they look for cuBLASLt, and the
codes they return, through the bridge, when cuBLASLt or the CUDA driver is
missing. Nothing here runs on a GPU: the libraries stop before any launch.

Each scenario copies the installed libraries into a site-packages layout of
its own, lays a stand-in cuBLASLt (tests/doubles/cublaslt) where the scenario
says, and calls every GEMM entry in a fresh interpreter with fake tensors
(whose addresses are never read)."""
import ctypes
import importlib.util
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import support

PACKAGE_DIR = Path(importlib.util.find_spec("tavrine_kernels").origin).parent
# Each GEMM entry, with the changes to its standard test arguments that make
# them valid: a known element type code or GELU form.
GEMM_ENTRIES = {"linear": {6: 0}, "fused_linear_bias_residual": {6: 1},
                "fused_mlp_gelu_bias_residual": {9: 0}}
GEMM_BASES = sorted({support.ENTRIES[name].base for name in GEMM_ENTRIES})
# The results beyond the host twins' refusals (docs/kernels.md).
NO_CUDA_DEVICE, NO_CUBLASLT = 8, 10


def is_cuda_build(path):
    """Whether a library holds device code (a CUDA build, not its host twin)."""
    if not path.is_file():
        return False
    sections = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True,
                              check=True).stdout
    return ".nv_fatbin" in sections


def real_driver_present():
    try:
        ctypes.CDLL("libcuda.so.1")
    except OSError:
        return False
    return True


pytestmark = pytest.mark.skipif(
    not all(is_cuda_build(PACKAGE_DIR / f"lib{base}.so") for base in GEMM_BASES),
    reason="the CUDA GEMM libraries are not built (no CUDA compiler)")


@pytest.fixture(scope="module")
def standin_dir():
    return support.build_cmake_project(support.DOUBLES_SRC / "cublaslt", "cublaslt")


def lay_out(root, package_path, standin=None, standin_file=None):
    """Copies the three libraries to root/<package_path> and, given a stand-in
    variant's folder, its libcuBLASLt to root/<standin_file>. Returns the
    libraries' folder."""
    libraries = root / package_path
    libraries.mkdir(parents=True)
    for base in GEMM_BASES:
        shutil.copy(PACKAGE_DIR / f"lib{base}.so", libraries)
    if standin:
        (root / standin_file).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(standin / "libcublasLt.so.13", root / standin_file)
    return libraries


CALL_EVERY_ENTRY = """
import support
from tavrine_kernels import _pybridge as bridge
support.fake_torch_cuda(real=False)
bridge._set_kernel_dir({libraries!r})
for name, valid in {entries!r}.items():
    args = support.entry_arguments(name, valid)
    support.report(support.outcome(lambda: getattr(bridge, name)(*args)))
with open("/proc/self/maps") as maps:
    support.report(sorted({{line.split()[-1] for line in maps if "libcublasLt" in line}}))
"""


def call_every_entry(libraries, driver=support.NO_DRIVER, search=()):
    """Runs every GEMM entry in a fresh interpreter whose loader finds the
    driver variant and then the folders of `search`; returns each entry's
    outcome and the cuBLASLt files mapped at the end."""
    code = CALL_EVERY_ENTRY.format(libraries=str(libraries), entries=GEMM_ENTRIES)
    path = os.pathsep.join([str(support.variant_dir(driver)), *map(str, search)])
    done = support.run_fresh(code, env={"LD_LIBRARY_PATH": path})
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    *outcomes, mapped = [eval(line) for line in done.stdout.splitlines()]
    return outcomes, mapped


def failures(code):
    return [f"RuntimeError: Kernel '{support.ENTRIES[name].label}' failed: {code}" for name in GEMM_ENTRIES]


SITE = "venv/lib/python3.11/site-packages"
CU13 = f"{SITE}/nvidia/cu13/lib/libcublasLt.so.13"


@pytest.mark.skipif(real_driver_present(), reason="a CUDA driver is installed")
@pytest.mark.parametrize("package_path, standin, standin_file, code", [
    # nothing to find
    (f"{SITE}/tavrine_kernels", None, None, NO_CUBLASLT),
    # nvidia-cublas installed beside the package
    (f"{SITE}/tavrine_kernels", "full", CU13, NO_CUDA_DEVICE),
    # the same from a subfolder of the package
    (f"{SITE}/tavrine_kernels/cu13", "full", CU13, NO_CUDA_DEVICE),
    # nvidia-cublas-cu12's layout
    (f"{SITE}/tavrine_kernels", "full", f"{SITE}/nvidia/cublas/lib/libcublasLt.so.12", NO_CUDA_DEVICE),
    # no site-packages folder on the way up: the package directory's parent
    ("pkgroot/tavrine_kernels", "full", "pkgroot/nvidia/cu13/lib/libcublasLt.so.13", NO_CUDA_DEVICE),
    # a library lacking one function is no cuBLASLt
    (f"{SITE}/tavrine_kernels", "without_cublasLtMatmul", CU13, NO_CUBLASLT),
], ids=["none", "site-packages", "package-subfolder", "cuda12-layout", "no-site-packages",
        "incomplete"])
def test_without_a_driver_every_gemm_entry_fails_with_the_code_of_what_is_missing(
        tmp_path, standin_dir, package_path, standin, standin_file, code):
    libraries = lay_out(tmp_path, package_path, standin and standin_dir / standin, standin_file)
    outcomes, mapped = call_every_entry(libraries)
    assert outcomes == failures(code)
    assert mapped == ([str(tmp_path / standin_file)] if standin else [])


@pytest.mark.skipif(real_driver_present(), reason="a CUDA driver is installed")
def test_the_package_folder_comes_before_the_system_loader(tmp_path, standin_dir):
    libraries = lay_out(tmp_path, f"{SITE}/tavrine_kernels", standin_dir / "full", CU13)
    elsewhere = tmp_path / "system"
    elsewhere.mkdir()
    shutil.copy(standin_dir / "full" / "libcublasLt.so.13", elsewhere)
    outcomes, mapped = call_every_entry(libraries, search=[elsewhere])
    assert outcomes == failures(NO_CUDA_DEVICE)
    assert mapped == [str(tmp_path / CU13)]

    only_system = lay_out(tmp_path / "bare", f"{SITE}/tavrine_kernels")
    outcomes, mapped = call_every_entry(only_system, search=[elsewhere])
    assert outcomes == failures(NO_CUDA_DEVICE)
    assert mapped == [str(elsewhere / "libcublasLt.so.13")]


def test_with_the_standin_driver_every_gemm_entry_fails_without_a_device(tmp_path, standin_dir):
    libraries = lay_out(tmp_path, f"{SITE}/tavrine_kernels", standin_dir / "full", CU13)
    outcomes, _ = call_every_entry(libraries, driver="full")
    assert outcomes == failures(NO_CUDA_DEVICE)


@pytest.mark.parametrize("name, changes, code", [
    ("linear", {6: 3}, 1),
    ("fused_linear_bias_residual", {6: -1}, 1),
    ("fused_mlp_gelu_bias_residual", {9: 2}, 1),
    ("linear", {2: (2 ** 31, 64)}, 2),
    ("fused_mlp_gelu_bias_residual", {4: (2 ** 31, 64)}, 2),
])
def test_refusals_come_before_any_cuda_step(tmp_path, name, changes, code):
    libraries = lay_out(tmp_path, f"{SITE}/tavrine_kernels")
    valid = GEMM_ENTRIES[name]
    snippet = f"""
import support
from tavrine_kernels import _pybridge as bridge
support.fake_torch_cuda(real=False)
bridge._set_kernel_dir({str(libraries)!r})
args = support.entry_arguments({name!r}, {{**{valid!r}, **{changes!r}}})
support.report(support.outcome(lambda: bridge.{name}(*args)))
"""
    done = support.run_fresh(snippet)
    assert done.returncode == 0, done.stderr
    label = support.ENTRIES[name].label
    assert eval(done.stdout) == f"RuntimeError: Kernel '{label}' failed: {code}"


# ---- the cuBLASLt session, driven without a GPU -------------------------------------------
# tests/doubles/cublaslt/gemm_session_check.cpp links the libraries' host code
# with the stand-in cuBLASLt and a CUDA runtime of its own; each scenario runs
# in a process of its own and prints the checks that failed.

SESSION_CHECK = support.DOUBLES_SRC / "cublaslt" / "gemm_session_check.cpp"
SESSION_SCENARIOS = re.findall(r"^    SCENARIO\((\w+)\),$", SESSION_CHECK.read_text(), re.M)


@pytest.mark.parametrize("scenario", SESSION_SCENARIOS)
def test_gemm_session(standin_dir, scenario):
    check = standin_dir / "gemm_session_check"
    if not check.is_file():
        pytest.skip("no CUDA toolkit headers")
    done = subprocess.run([str(check), scenario], capture_output=True, text=True, check=False, timeout=60)
    assert (done.returncode, done.stdout) == (0, "")


# ---- on a CUDA device ---------------------------------------------------------------------
# The host builds' numerical cases (test_host_kernels.py) on CUDA tensors, with
# the shapes that matter on a GPU: one row (decode), many rows, and k, n and o
# that are not multiples of 8. No signature of the three carries strides, so
# every operand is contiguous.

needs_device = pytest.mark.skipif(not support.has_cuda_device(), reason="no CUDA device")

GPU_CASES = {
    # m, k, n, element type, bias
    "linear": [(1, 4096, 4096, "float32", True), (1, 4096, 4096, "bfloat16", False),
               (4096, 1024, 1024, "bfloat16", True), (4096, 1024, 1024, "float16", True),
               (7, 77, 45, "float32", True), (7, 77, 45, "bfloat16", True), (33, 13, 5, "float16", False)],
    # m, k, n, element type, out is the residual
    "linear_residual": [(1, 4096, 1024, "float32", True), (2048, 1024, 4096, "bfloat16", False),
                        (9, 77, 45, "float16", True), (9, 4095, 4097, "bfloat16", True)],
    # m, k, intermediate, out features, gelu approximation, out is the residual
    "mlp": [(1, 1024, 4096, 1024, "none", True), (512, 1024, 4096, 1024, "tanh", False),
            (5, 77, 130, 45, "none", False), (5, 77, 130, 45, "tanh", True)],
}

REPORT_GPU_CASES = """
import json, torch, test_host_kernels as h
from tavrine_kernels import _pybridge as bridge
functions = {{"linear": h.linear_case, "linear_residual": h.linear_residual_case, "mlp": h.mlp_case}}
torch.manual_seed(0)
results = {{}}
for kind, rows in {cases!r}.items():
    for row in rows:
        with torch.device("cuda"):
            checks = functions[kind](torch, bridge, *row)
            results[f"{{kind}}-{{row}}"] = [h._largest_error(torch, got, want, *tolerance)
                                         for got, want, tolerance in checks]
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def gpu_results():
    out = support.run_fresh_ok(REPORT_GPU_CASES.format(cases=GPU_CASES))
    return json.loads(out.splitlines()[-1])


@needs_device
@pytest.mark.parametrize("kind, row", [(kind, row) for kind, rows in GPU_CASES.items() for row in rows])
def test_gemm_entry_matches_torch_on_gpu_shapes(gpu_results, kind, row):
    errors = gpu_results[f"{kind}-{tuple(row)}"]
    assert all(ok for _, ok in errors), errors


CAPTURE_AND_REPLAY = """
import torch
from tavrine_kernels import _pybridge as bridge
F = torch.nn.functional
torch.manual_seed(0)
x, residual = torch.randn(24, 80, device="cuda"), torch.randn(24, 96, device="cuda")
w, b = torch.randn(96, 80, device="cuda") * 0.1, torch.randn(96, device="cuda")
w1, b1 = torch.randn(160, 80, device="cuda") * 0.1, torch.randn(160, device="cuda")
w2, b2 = torch.randn(96, 160, device="cuda") * 0.1, torch.randn(96, device="cuda")
out, hidden = torch.empty(24, 96, device="cuda"), torch.empty(24, 160, device="cuda")
calls = {{
    "linear": (lambda: bridge.linear(out, x, w, 1, b, 0), lambda: F.linear(x, w, b)),
    "fused_linear_bias_residual": (lambda: bridge.fused_linear_bias_residual(out, x, w, b, residual, 0),
                                   lambda: F.linear(x, w, b) + residual),
    "fused_mlp_gelu_bias_residual": (
        lambda: bridge.fused_mlp_gelu_bias_residual(out, residual, x, w1, b1, w2, b2, hidden, 0),
        lambda: F.linear(F.gelu(F.linear(x, w1, b1)), w2, b2) + residual),
}}
call, want = calls[{entry!r}]
side = torch.cuda.Stream()
side.wait_stream(torch.cuda.current_stream())
with torch.cuda.stream(side):
    call()                               # the warm-up outside capture
torch.cuda.current_stream().wait_stream(side)
torch.cuda.synchronize()
graph = torch.cuda.CUDAGraph()
with torch.cuda.graph(graph):
    call()
checks = []
for _ in range(3):
    x.copy_(torch.randn_like(x))
    residual.copy_(torch.randn_like(residual))
    graph.replay()
    torch.cuda.synchronize()
    checks.append(torch.allclose(out, want(), atol=1e-4, rtol=1e-4))
print(checks)
"""


@needs_device
@pytest.mark.parametrize("entry", GEMM_ENTRIES)
def test_gemm_call_captured_in_a_cuda_graph_replays_with_new_inputs(entry):
    out = support.run_fresh_ok(CAPTURE_AND_REPLAY.format(entry=entry))
    assert out.splitlines()[-1] == "[True, True, True]"


# ---- the session's mends, on a CUDA device ------------------------------------------------
# Each proves on a GPU what gemm_session_check shows against the stand-ins.

WORKSPACE_PER_STREAM = """
import torch
from tavrine_kernels import _pybridge as bridge
x, w = torch.randn(64, 256, device="cuda"), torch.randn(512, 256, device="cuda")
out = torch.empty(64, 512, device="cuda")
major = torch.cuda.get_device_capability()[0]
workspace = (32 if major == 9 else 4) << 20
def free():
    torch.cuda.synchronize()
    return torch.cuda.mem_get_info()[0]
before = free()
bridge.linear(out, x, w, 0, None, 0)          # torch's default stream (handle 0): its workspace
first = before - free()
bridge.linear(out, x, w, 0, None, 0)
again = before - first - free()
side = torch.cuda.Stream()
with torch.cuda.stream(side):
    bridge.linear(out, x, w, 0, None, 0)      # another stream: a workspace of its own
    side.synchronize()
other = before - first - free()
print(first >= workspace, again == 0, other >= workspace,
      torch.allclose(out, x @ w.T, atol=1e-3, rtol=1e-3))
"""


@needs_device
def test_the_default_stream_and_each_other_stream_get_a_workspace_once():
    out = support.run_fresh_ok(WORKSPACE_PER_STREAM)
    assert out.split()[-4:] == ["True"] * 4


CALL_WHILE_ANOTHER_THREAD_CAPTURES = """
import threading, torch
from tavrine_kernels import _pybridge as bridge
x, w, b = torch.randn(32, 128, device="cuda"), torch.randn(64, 128, device="cuda"), torch.randn(64, device="cuda")
out, residual = torch.empty(32, 64, device="cuda"), torch.zeros(32, 64, device="cuda")
a = torch.randn(256, 256, device="cuda")
torch.cuda.synchronize()
capturing, called = threading.Event(), threading.Event()
result = {}
def capture():
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):              # global capture mode, torch's default
        capturing.set()
        called.wait()
        y = a @ a
    graph.replay()
    torch.cuda.synchronize()
    result["graph"] = torch.allclose(y, a @ a, atol=1e-3, rtol=1e-3)
thread = threading.Thread(target=capture)
thread.start()
capturing.wait()
side = torch.cuda.Stream()
with torch.cuda.stream(side):                  # the process's first GEMM call: handle, loading, workspace
    bridge.fused_linear_bias_residual(out, x, w, b, residual, 0)
called.set()
thread.join()
side.synchronize()
print(result.get("graph"), torch.allclose(out, x @ w.T + b, atol=1e-3, rtol=1e-3))
"""


@needs_device
def test_a_first_call_while_another_thread_captures_leaves_the_capture_valid():
    out = support.run_fresh_ok(CALL_WHILE_ANOTHER_THREAD_CAPTURES)
    assert out.split()[-2:] == ["True", "True"]


ROW_SWEEP = """
import torch
from tavrine_kernels import _pybridge as bridge
torch.manual_seed(0)
checks = []
for dtype, code, tolerance in [(torch.float32, 0, 1e-3), (torch.bfloat16, 1, 2e-2)]:
    w = torch.randn(384, 256, device="cuda", dtype=dtype) * 0.1
    b = torch.randn(384, device="cuda", dtype=dtype)
    for m in [1, 2, 3, 5, 6, 7, 13, 17, 24, 100, 129, 1000, 3000, 4097, 8192]:  # rounded plans, rows per call
        x = torch.randn(m, 256, device="cuda", dtype=dtype)
        out = torch.full((m, 384), float("nan"), device="cuda", dtype=dtype)
        bridge.linear(out, x, w, 1, b, code)
        want = (x.float() @ w.float().T + b.float())
        checks.append(torch.allclose(out.float(), want, atol=tolerance, rtol=tolerance))
print(all(checks), len(checks))
"""


@needs_device
def test_an_m_sweep_over_shared_plans_matches_torch():
    out = support.run_fresh_ok(ROW_SWEEP)
    assert out.split()[-2:] == ["True", "30"]


NAN_IN_OUT = """
import torch
from tavrine_kernels import _pybridge as bridge
F = torch.nn.functional
torch.manual_seed(0)
x, w, b = torch.randn(9, 77, device="cuda"), torch.randn(45, 77, device="cuda"), torch.randn(45, device="cuda")
nan = lambda *shape: torch.full(shape, float("nan"), device="cuda")
checks = []
out = nan(9, 45)
bridge.linear(out, x, w, 0, None, 0)           # beta = 0, C = D = out full of NaN
checks.append(torch.allclose(out, x @ w.T, atol=1e-4, rtol=1e-4))
out = nan(9, 45)
bridge.linear(out, x, w, 1, b, 0)
checks.append(torch.allclose(out, F.linear(x, w, b), atol=1e-4, rtol=1e-4))
w1, b1 = torch.randn(130, 77, device="cuda") * 0.1, torch.randn(130, device="cuda")
w2, b2 = torch.randn(45, 130, device="cuda") * 0.1, torch.randn(45, device="cuda")
residual, out, hidden = torch.randn(9, 45, device="cuda"), nan(9, 45), nan(9, 130)
bridge.fused_mlp_gelu_bias_residual(out, residual, x, w1, b1, w2, b2, hidden, 1)
want = F.linear(F.gelu(F.linear(x, w1, b1), approximate="tanh"), w2, b2) + residual
checks.append(torch.allclose(out, want, atol=1e-4, rtol=1e-4))
print(checks)
"""


@needs_device
def test_nan_in_out_is_not_read_when_beta_is_zero():
    out = support.run_fresh_ok(NAN_IN_OUT)
    assert out.splitlines()[-1] == "[True, True, True]"


MLP_WITHOUT_OUTPUT = """
import torch
from tavrine_kernels import _pybridge as bridge
if torch.cuda.device_count() < 2:
    print("one device")
    raise SystemExit
torch.cuda.set_device(0)
x, w1, b1 = (torch.randn(4, 32, device="cuda:1"), torch.randn(48, 32, device="cuda:1"),
             torch.randn(48, device="cuda:1"))
hidden = torch.empty(4, 48, device="cuda:1")
empty = torch.empty(4, 0, device="cuda:1")     # o = 0: out and residual have null data
w2, b2 = torch.empty(0, 48, device="cuda:1"), torch.empty(0, device="cuda:1")
bridge.fused_mlp_gelu_bias_residual(empty, empty, x, w1, b1, w2, b2, hidden, 1)
torch.cuda.synchronize(1)
want = torch.nn.functional.gelu(x @ w1.T + b1, approximate="tanh")
print(torch.allclose(hidden, want, atol=1e-4, rtol=1e-4))
"""


@needs_device
def test_an_mlp_block_without_output_columns_runs_on_the_workspaces_device():
    out = support.run_fresh_ok(MLP_WITHOUT_OUTPUT)
    if out.strip() == "one device":
        pytest.skip("one CUDA device")
    assert out.split()[-1] == "True"
