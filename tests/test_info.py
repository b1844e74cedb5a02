"""`python -m tavrine_kernels info` and the command line: what a first kernel
call would use, each case in a fresh interpreter as a user runs it."""
import glob
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import support
import tavrine_kernels
from tavrine_kernels import _elf, host, info

BASES = {base: symbol for _, base, symbol in info.ENTRIES}


def cli(*commands, env=None):
    """Runs each command line in one fresh interpreter: [(exit status, stdout)]."""
    code = f"""
import contextlib, io, json
from tavrine_kernels.__main__ import main
results = []
for argv in {[list(c) for c in commands]!r}:
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            status = main(argv)
        except SystemExit as e:
            status = e.code
    results.append((status, out.getvalue()))
print(json.dumps(results))
"""
    return [tuple(r) for r in json.loads(support.run_fresh_ok(code, env))]


def info_both(*args):
    """info --json and info with the same arguments: (status, facts), (status, text)."""
    (code, out), text = cli(["info", "--json", *args], ["info", *args])
    return (code, json.loads(out)), text


def rows(text, table=0):
    """A table of the text output (0: the kernel directory's, 1: the other directory's):
    entry -> its cells."""
    names = {e for e, _, _ in info.ENTRIES}
    found = []
    for line in text.splitlines():
        cells = line.split()
        if cells[:1] == ["entry"]:
            found.append({})
        elif found and cells and cells[0] in names:
            found[-1][cells[0]] = cells[1:]
    return found[table]


@pytest.fixture
def kernel_dir(tmp_path):
    """A copy of the host kernel libraries installed with the package, with the
    runtime library they all link, which they find beside them."""
    for name in [f"lib{base}.so" for base in BASES] + [info.CPU_RUNTIME]:
        shutil.copyfile(os.path.join(host.HOST_KERNEL_DIR, name), tmp_path / name)
    return tmp_path


def test_host_kernels_are_selected_where_torch_has_no_cuda():
    (status, facts), (text_status, text) = info_both()
    # Asked in the fresh interpreter: this one may hold a stand-in for torch.
    if facts["torch"]["error"] or facts["torch"]["cuda_available"]:
        pytest.skip("torch is not installed, or CUDA is available: the package directory is selected")
    assert status == 0 and facts["ok"] and facts["problems"] == []
    assert facts["kernel_dir"]["path"] == host.HOST_KERNEL_DIR
    for entry, (name, base, symbol) in zip(facts["entries"], info.ENTRIES):
        assert (entry["entry"], entry["symbol"]) == (name, symbol)
        assert entry["opened"] == f"{host.HOST_KERNEL_DIR}/lib{base}.so"
        assert (entry["build"], entry["symbol_resolves"], entry["problem"]) == ("host", True, None)
    # The package directory holds the CUDA builds, where nvcc made them; read, not opened.
    other = facts["other_kernel_dir"]
    assert other["path"] == os.path.dirname(tavrine_kernels.__file__)
    assert all(e["build"] == "cuda" and e["exports_symbol"] for e in other["entries"] if e["file"])
    assert facts["torch"]["version"].startswith("2.")
    assert facts["version"] == tavrine_kernels.__version__
    assert facts["python"]["executable"] == sys.executable

    assert text_status == 0
    assert f"kernel dir   {host.HOST_KERNEL_DIR}" in text
    assert text.rstrip().endswith("every entry finds its library and its symbol")
    assert rows(text)["linear"] == ["libfused_linear.so", "host", "tavrine_linear", "yes"]
    # The products' library, where the test extra installed it, and the pool's size.
    cpu = facts["cpu"]
    assert cpu["error"] is None and cpu["threads"] >= 1
    if importlib.util.find_spec("scipy_openblas32"):
        assert cpu["blas"].endswith("/scipy_openblas32/lib/libscipy_openblas.so")
        assert f"host BLAS    {cpu['blas']} (OpenBLAS " in text


def _remove(d):
    os.remove(d / "libmoe_sum.so")


def _without_symbol(d):
    shutil.copyfile(d / "libfused_linear.so", d / "libmoe_sum.so")


def _unloadable_first_candidate(d):
    os.rename(d / "libmoe_sum.so", d / "moe_sum.so")
    (d / "libmoe_sum.so").write_text("not a library\n")


@pytest.mark.parametrize("change, status, row, problem", [
    (_remove, 1, ["missing", "-", "tavrine_moe_sum_bf16", "-"],
     "moe_sum_bf16: neither libmoe_sum.so nor moe_sum.so is in {d}"),
    (_without_symbol, 1, ["libmoe_sum.so", "host", "tavrine_moe_sum_bf16", "no"],
     "moe_sum_bf16: symbol tavrine_moe_sum_bf16 not found in {d}/libmoe_sum.so: "
     "{d}/libmoe_sum.so: undefined symbol: tavrine_moe_sum_bf16"),
    # As in the bridge: the first file name fails to load, the second is opened.
    (_unloadable_first_candidate, 0, ["moe_sum.so", "host", "tavrine_moe_sum_bf16", "yes"], None),
], ids=["library missing", "symbol missing", "second file name"])
def test_one_entry_failing_is_named_with_its_reason(kernel_dir, change, status, row, problem):
    change(kernel_dir)
    (code, facts), (text_status, text) = info_both("--kernel-dir", str(kernel_dir))
    assert code == status and facts["ok"] == (status == 0)
    assert facts["kernel_dir"] == {"path": str(kernel_dir),
                                   "reason": "given with --kernel-dir, as _set_kernel_dir() would set it"}
    assert facts["other_kernel_dir"] is None
    expected = [problem.format(d=kernel_dir)] if problem else []
    assert facts["problems"] == expected
    others = [e for e in facts["entries"] if e["entry"] != "moe_sum_bf16"]
    assert all(e["symbol_resolves"] and e["build"] == "host" for e in others)

    assert text_status == status
    assert rows(text)["moe_sum_bf16"] == row
    assert [line for line in text.splitlines() if line.startswith("problem: ")] == [
        f"problem: {p}" for p in expected]


@pytest.fixture(scope="module")
def cuda_library(tmp_path_factory):
    """A CUDA library built by nvcc under a kernel library's name, with SASS for two
    architectures (one of them architecture-specific) and PTX for a third."""
    nvcc = shutil.which("nvcc")
    if not nvcc:
        pytest.skip("no nvcc")
    d = tmp_path_factory.mktemp("cuda")
    (d / "k.cu").write_text(
        "__global__ void one(float *x) { x[threadIdx.x] = 1.0f; }\n"
        'extern "C" int tavrine_moe_sum_bf16(float *x, void *s) {\n'
        "  one<<<1, 32, 0, (cudaStream_t)s>>>(x); return (int)cudaGetLastError(); }\n")
    subprocess.run([nvcc, "-shared", "-Xcompiler", "-fPIC", "-cudart", "static",
                    "-gencode", "arch=compute_80,code=sm_80", "-gencode", "arch=compute_90a,code=sm_90a",
                    "-gencode", "arch=compute_75,code=compute_75",
                    str(d / "k.cu"), "-o", str(d / "libmoe_sum.so")], check=True)
    return d / "libmoe_sum.so"


def test_cuda_build_is_told_with_its_architectures_without_loading_a_driver(
        kernel_dir, cuda_library, tmp_path_factory):
    shutil.copyfile(cuda_library, kernel_dir / "libmoe_sum.so")
    # A file named like the driver on LD_LIBRARY_PATH: found, but never loaded.
    drivers = tmp_path_factory.mktemp("driver")
    shutil.copyfile(kernel_dir / "libtau_tail.so", drivers / "libcuda.so.1")
    out = support.run_fresh_ok(f"""
import json
from tavrine_kernels import info
facts = info.collect({str(kernel_dir)!r})
maps = open('/proc/self/maps').read()
print(json.dumps([facts['entries'][2], facts['cuda_driver'], 'libcuda' in maps,
                  {str(kernel_dir / 'libmoe_sum.so')!r} in maps]))
""", env={"LD_LIBRARY_PATH": str(drivers)})
    entry, driver, driver_loaded, library_loaded = json.loads(out)
    assert (entry["build"], entry["sass"], entry["ptx"]) == ("cuda", ["sm_80", "sm_90a"], ["compute_75"])
    assert entry["symbol_resolves"] and library_loaded
    assert driver["found"] == str(drivers / "libcuda.so.1") and driver["how"] == "LD_LIBRARY_PATH"
    assert driver_loaded is False


def _cuobjdump():
    """cuobjdump on PATH, else the one of the nvidia-cuda-cuobjdump package."""
    packaged = glob.glob(os.path.join(sysconfig.get_path("purelib"), "nvidia", "*", "bin", "cuobjdump"))
    return shutil.which("cuobjdump") or (packaged[0] if packaged else None)


def test_architectures_of_the_installed_cuda_builds_are_those_cuobjdump_lists():
    package_dir = os.path.dirname(tavrine_kernels.__file__)
    libraries = [f"{package_dir}/lib{base}.so" for base in BASES
                 if os.path.isfile(f"{package_dir}/lib{base}.so")]
    if not libraries or not _cuobjdump():
        pytest.skip("no CUDA kernel libraries installed, or no cuobjdump")
    for path in libraries:
        listed = subprocess.run([_cuobjdump(), "--list-elf", "--list-ptx", path], capture_output=True,
                                text=True, check=True).stdout
        sass = sorted(set(re.findall(r"\.(sm_\w+)\.cubin$", listed, re.M)), key=lambda a: int(a[3:]))
        ptx = sorted({"compute_" + a for a in re.findall(r"\.sm_(\w+)\.ptx$", listed, re.M)})
        assert _elf.cuda_architectures(path) == (sass, ptx), path


def test_opening_the_installed_cuda_builds_loads_no_driver_and_no_cublas():
    package_dir = os.path.dirname(tavrine_kernels.__file__)
    if not os.path.isfile(f"{package_dir}/liblayernorm_cuda.so"):
        pytest.skip("no CUDA kernel libraries installed")
    out = support.run_fresh_ok(f"""
import json
from tavrine_kernels import info
facts = info.collect({package_dir!r})
maps = open('/proc/self/maps').read()
print(json.dumps([[e['build'] for e in facts['entries'] if e['opened']], 'libcuda' in maps,
                  'cublas' in maps.lower()]))
""")
    builds, driver_loaded, cublas_loaded = json.loads(out)
    assert builds == ["cuda"] * len(builds) and builds
    assert (driver_loaded, cublas_loaded) == (False, False)


def test_driver_candidates_that_are_not_libraries_are_passed_over(tmp_path):
    (tmp_path / "libcuda.so.1").write_text("not a library\n")
    out = support.run_fresh_ok(
        "import json; from tavrine_kernels import info; print(json.dumps(info._cuda_driver_facts()))",
        env={"LD_LIBRARY_PATH": str(tmp_path)})
    facts = json.loads(out)
    assert facts["searched"][0] == str(tmp_path / "libcuda.so.1")
    assert facts["found"] != facts["searched"][0]


@pytest.mark.skipif(not shutil.which("ldconfig") and not os.path.exists("/sbin/ldconfig"),
                    reason="no ldconfig")
def test_loader_cache_lists_what_ldconfig_lists():
    ldconfig = shutil.which("ldconfig") or "/sbin/ldconfig"
    listed = subprocess.run([ldconfig, "-p"], capture_output=True, text=True, check=True).stdout
    want = re.findall(r"^\s*libc\.so\.6 \(.*\) => (\S+)$", listed, re.M)
    assert want and _elf.ld_cache_paths("libc.so.6") == want


def test_the_installed_entry_table_is_the_kernel_tables():
    assert info.ENTRIES == tuple((e.method, e.base, e.symbol) for e in support.TABLE.values())


def test_command_line_version_and_help():
    from importlib.metadata import version

    assert tavrine_kernels.__version__ == version("tavrine_kernels")
    (status, out), (help_status, help_text) = cli(["--version"], ["--help"])
    assert (status, out) == (0, f"tavrine_kernels {tavrine_kernels.__version__}\n")
    listed = help_text.split("  command\n")[1].split("\n\n")[0].splitlines()
    assert help_status == 0 and [line.split()[0] for line in listed] == ["demo", "info"]
