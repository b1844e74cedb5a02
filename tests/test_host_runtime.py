"""The host kernels' shared runtime, libtavrine_cpu.so: the thread count its
pool uses, the BLAS it finds for the linear layers (and the code they refuse
with when there is none), and kernel calls from several threads at once.

Each case runs in a fresh interpreter that calls the libraries through ctypes,
which releases the GIL, so that calls can overlap."""
import importlib.util
import json
import os
import shutil
import textwrap
from pathlib import Path

import pytest

import support

PACKAGE_DIR = Path(importlib.util.find_spec("tavrine_kernels").origin).parent
HOST_DIR = PACKAGE_DIR / "host_kernels"
RUNTIME = HOST_DIR / "libtavrine_cpu.so"
HAS_TORCH = importlib.util.find_spec("torch") is not None
needs_torch = pytest.mark.skipif(not HAS_TORCH, reason="torch is not installed")
NO_BLAS = 12


def fresh_json(code, env=None):
    out = support.run_fresh_ok(textwrap.dedent(code), env)
    return json.loads(out.splitlines()[-1])


# ---- the thread count --------------------------------------------------------------------

THREADS = """
import ctypes, json, os
{before}
runtime = ctypes.CDLL({runtime!r})
first = runtime.tavrine_cpu_threads()
{between}
print(json.dumps([first, runtime.tavrine_cpu_threads(), len(os.sched_getaffinity(0))]))
"""


@pytest.mark.parametrize("before, between, env, want", [
    pytest.param("", "", {"OMP_NUM_THREADS": None}, lambda cpus: [cpus, cpus], id="the CPUs"),
    pytest.param("", "", {"OMP_NUM_THREADS": "3"}, lambda cpus: [3, 3], id="OMP_NUM_THREADS"),
    pytest.param("", "", {"OMP_NUM_THREADS": "junk"}, lambda cpus: [cpus, cpus], id="OMP_NUM_THREADS not a number"),
    pytest.param("import torch; torch.set_num_threads(2)", "torch.set_num_threads(5)",
                 {"OMP_NUM_THREADS": "3"}, lambda cpus: [2, 5], marks=needs_torch, id="torch's, as it changes"),
    pytest.param("", "import torch; torch.set_num_threads(4)", {"OMP_NUM_THREADS": None},
                 lambda cpus: [cpus, 4], marks=needs_torch, id="torch's once torch is loaded"),
])
def test_pool_size_is_torchs_thread_count_else_omp_num_threads_else_the_cpus(before, between, env, want):
    first, then, cpus = fresh_json(THREADS.format(before=before, between=between, runtime=str(RUNTIME)), env)
    assert [first, then] == want(cpus)


TEAM = """
import ctypes, json, os, threading, time
import torch
torch.set_num_threads(4)
torch.randn(2048, 2048).sum()  # torch's OpenMP team started
runtime = ctypes.CDLL({runtime!r})
Task = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64)
split = getattr(runtime, {function!r})
split.argtypes = [ctypes.c_int64, ctypes.c_int64, Task, ctypes.c_void_p]
owners = {{}}

def task(context, begin, end):
    for i in range(begin, end):
        owners.setdefault(i, []).append(threading.get_native_id())
    time.sleep(0.002)  # the GIL let go, so that every thread of the team takes shares

callback = Task(task)
threads = len(os.listdir("/proc/self/task"))
split(64, 4, callback, None)
split(64, 4, callback, None)
print(json.dumps([sorted(owners) == list(range(64)) and all(len(o) == 2 for o in owners.values()),
                  len({{t for o in owners.values() for t in o}}), len(os.listdir("/proc/self/task")) - threads,
                  all(o[0] == o[1] for o in owners.values())]))
"""


@needs_torch
@pytest.mark.parametrize("function", ["tavrine_cpu_parallel_for", "tavrine_cpu_parallel_for_in_turn"])
def test_with_torch_loaded_split_loops_run_on_its_openmp_team_and_start_no_threads(function):
    covered, threads_used, threads_started, same_owners = fresh_json(
        TEAM.format(runtime=str(RUNTIME), function=function))
    assert covered  # every item once a call
    assert 1 < threads_used <= 4
    assert threads_started == 0
    if function == "tavrine_cpu_parallel_for":  # each thread a fixed run: the same items in both calls
        assert same_owners


# ---- finding the BLAS ------------------------------------------------------------------------

LINEAR_CALLS = """
import ctypes, json, struct
kernels = {kernels!r}
def library(base):
    return ctypes.CDLL(f"{{kernels}}/lib{{base}}.so")
P, I = ctypes.c_void_p, ctypes.c_int32
m, k, n = 3, 5, 4
x = (ctypes.c_float * (m * k))(*[0.5 * (i % 7) - 1.0 for i in range(m * k)])
w = (ctypes.c_float * (n * k))(*[0.25 * (i % 5) - 0.5 for i in range(n * k)])
b = (ctypes.c_float * n)(*range(n))
r = (ctypes.c_float * (m * n))(*[1.0] * (m * n))
out = (ctypes.c_float * (m * n))()
hidden = (ctypes.c_float * (m * n))()
w2 = (ctypes.c_float * (n * n))(*[0.1] * (n * n))
codes = [
    library("fused_linear").tavrine_linear(out, x, w, b, m, k, n, 0, 0, None),
    library("fused_linear_residual").tavrine_fused_linear_bias_residual_cuda(out, x, w, b, r, m, k, n, 0, 0,
                                                                             None),
    library("fused_mlp").tavrine_fused_mlp_gelu_bias_residual_cuda(out, r, x, w, b, w2, b, hidden, m, k, n, n,
                                                                   0, 0, None),
    library("fused_linear").tavrine_linear(out, x, w, None, m, k, n, 0, 0, None),
]
want = [sum(x[i * k + p] * w[j * k + p] for p in range(k)) for i in range(m) for j in range(n)]
runtime = ctypes.CDLL(f"{{kernels}}/libtavrine_cpu.so")
runtime.tavrine_cpu_blas_path.restype = ctypes.c_char_p
path = runtime.tavrine_cpu_blas_path()
print(json.dumps({{"codes": codes, "error": max(abs(a - b) for a, b in zip(out, want)),
                  "blas": path.decode() if path else None}}))
"""


@pytest.fixture
def copied_package(tmp_path):
    """The host kernel folder copied to <tmp>/site/tavrine_kernels/host_kernels,
    outside any site-packages folder, with no BLAS beside it."""
    kernels = tmp_path / "site" / "tavrine_kernels" / "host_kernels"
    shutil.copytree(HOST_DIR, kernels)
    return kernels


def test_linear_layers_refuse_with_their_code_where_no_blas_is_found(copied_package):
    env = {"LD_LIBRARY_PATH": None}
    got = fresh_json(LINEAR_CALLS.format(kernels=str(copied_package)), env)
    assert got["codes"] == [NO_BLAS] * 4
    assert got["blas"] is None


@pytest.mark.skipif(importlib.util.find_spec("scipy_openblas32") is None,
                    reason="scipy-openblas32 is not installed")
def test_the_blas_is_found_in_the_folder_above_the_package(copied_package):
    import scipy_openblas32

    real = Path(scipy_openblas32.get_lib_dir()) / "libscipy_openblas.so"
    placed = copied_package.parent.parent / "scipy_openblas32" / "lib" / "libscipy_openblas.so"
    placed.parent.mkdir(parents=True)
    os.symlink(real, placed)
    got = fresh_json(LINEAR_CALLS.format(kernels=str(copied_package)), {"LD_LIBRARY_PATH": None})
    assert got["codes"] == [0] * 4
    assert got["error"] < 1e-5
    assert got["blas"] == str(placed)


# ---- calls from several threads at once ----------------------------------------------------

CONCURRENT = """
import ctypes, json, threading
import torch
torch.set_num_threads(4)
kernels = {kernels!r}
norm = ctypes.CDLL(f"{{kernels}}/liblayernorm_cuda.so").tavrine_layernorm_bias_cuda
norm.argtypes = [ctypes.c_void_p] * 4 + [ctypes.c_int64, ctypes.c_int64, ctypes.c_double, ctypes.c_int32,
                                         ctypes.c_void_p]
linear = ctypes.CDLL(f"{{kernels}}/libfused_linear.so").tavrine_linear
torch.manual_seed(0)
x, w, b = torch.randn(256, 1024), torch.randn(1024), torch.randn(1024)
a, weight = torch.randn(96, 256), torch.randn(200, 256) / 16
want_norm = torch.nn.functional.layer_norm(x, (1024,), w, b)
want_linear = a @ weight.T
errors, codes = [], []

def work(kind):
    for _ in range(20):
        if kind == 0:
            out = torch.empty_like(x)
            codes.append(norm(out.data_ptr(), x.data_ptr(), w.data_ptr(), b.data_ptr(), 256, 1024, 1e-5, 0, None))
            errors.append(float((out - want_norm).abs().max()))
        else:
            out = torch.empty(96, 200)
            codes.append(linear(ctypes.c_void_p(out.data_ptr()), ctypes.c_void_p(a.data_ptr()),
                                ctypes.c_void_p(weight.data_ptr()), None, 96, 256, 200, 0, 0, None))
            errors.append(float((out - want_linear).abs().max()))

threads = [threading.Thread(target=work, args=(i % 2,)) for i in range(6)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps({{"codes": sorted(set(codes)), "calls": len(codes), "error": max(errors)}}))
"""


@needs_torch
def test_calls_from_several_threads_at_once_each_get_their_own_result():
    got = fresh_json(CONCURRENT.format(kernels=str(HOST_DIR)))
    assert got == {"codes": [0], "calls": 120, "error": got["error"]}
    assert got["error"] < 1e-3


FORKED = """
import ctypes, json, os
import torch
torch.set_num_threads(4)
norm = ctypes.CDLL({kernels!r} + "/liblayernorm_cuda.so").tavrine_layernorm_bias_cuda
norm.argtypes = [ctypes.c_void_p] * 4 + [ctypes.c_int64, ctypes.c_int64, ctypes.c_double, ctypes.c_int32,
                                         ctypes.c_void_p]
x, w, b = torch.randn(512, 1024), torch.randn(1024), torch.randn(1024)
want = torch.nn.functional.layer_norm(x, (1024,), w, b)
out = torch.empty_like(x)

def call():
    return norm(out.data_ptr(), x.data_ptr(), w.data_ptr(), b.data_ptr(), 512, 1024, 1e-5, 0, None)

# The parent's result, its pool started; the child compares bytes, as torch's
# own OpenMP workers are not to be used after a fork.
before = call() == 0 and bool(torch.allclose(out, want, atol=1e-4))
expected = ctypes.string_at(out.data_ptr(), out.nbytes)

def run():
    ctypes.memset(out.data_ptr(), 0, out.nbytes)
    return call() == 0 and ctypes.string_at(out.data_ptr(), out.nbytes) == expected

pid = os.fork()
if pid == 0:
    os._exit(0 if run() else 1)
_, status = os.waitpid(pid, 0)
print(json.dumps([before, os.waitstatus_to_exitcode(status), run()]))
"""


@needs_torch
def test_a_forked_child_runs_split_calls_on_a_pool_of_its_own():
    # Without its own pool the child would wait for the parent's workers forever.
    done = support.run_fresh(textwrap.dedent(FORKED.format(kernels=str(HOST_DIR))))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == [True, 0, True]
