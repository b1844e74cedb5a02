"""Our declarations of cuBLASLt (kernels/cuda/cublaslt_api.h) against the real
cublasLt.h of the nvidia-cublas wheel: test_cublaslt_api.cpp static_asserts
every value, size, offset and signature, so compiling it is the check.

The wheel holds the whole library (over 400 MB), so the test fetches it with
pip once per build folder and keeps only its headers."""
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import support

CUBLAS_WHEEL = "nvidia-cublas==13.1.1.3"
API_HEADER = support.REPO_DIR / "kernels" / "cuda" / "cublaslt_api.h"
CHECK = support.TESTS_DIR / "test_cublaslt_api.cpp"
TOOLKIT_INCLUDE = Path(os.environ.get("CUDA_HOME", "/usr/local/cuda")) / "include"
COMPILER = shutil.which(os.environ.get("CXX", "c++"))

pytestmark = [
    pytest.mark.skipif(not (TOOLKIT_INCLUDE / "cuda_runtime_api.h").is_file(),
                       reason="no CUDA toolkit header"),
    pytest.mark.skipif(COMPILER is None, reason="no C++ compiler"),
]


@pytest.fixture(scope="module")
def cublas_include(tmp_path_factory):
    """The include folder of the pinned nvidia-cublas wheel, fetched once."""
    include = support.REPO_DIR / "build" / "cublas-headers" / CUBLAS_WHEEL.replace("==", "-")
    if (include / "cublasLt.h").is_file():
        return include
    download = tmp_path_factory.mktemp("cublas-wheel")
    done = subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps",
                           "--disable-pip-version-check", CUBLAS_WHEEL, "-d", str(download)],
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0, f"pip download {CUBLAS_WHEEL} failed:\n{done.stderr}"
    (wheel,) = download.glob("*.whl")
    staging = include.with_name(include.name + ".partial")
    shutil.rmtree(staging, ignore_errors=True)
    staging.mkdir(parents=True)
    with zipfile.ZipFile(wheel) as archive:
        for name in archive.namelist():
            if "/include/" in name and name.endswith(".h"):
                (staging / Path(name).name).write_bytes(archive.read(name))
    wheel.unlink()
    staging.rename(include)
    return include


def compile_check(source_dir, cublas_include):
    """Compiles the check with cublaslt_api.h taken from source_dir; returns the result."""
    return subprocess.run(
        [COMPILER, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
         f"-I{source_dir}", f"-I{cublas_include}", f"-I{TOOLKIT_INCLUDE}", str(CHECK)],
        capture_output=True, text=True, check=False)


def test_our_declarations_match_the_real_cublaslt_header(cublas_include):
    done = compile_check(API_HEADER.parent, cublas_include)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""


# A drift in our header -> the assertion that must catch it.
DRIFTS = [
    ("kEpilogueGeluBias = 36", "kEpilogueGeluBias = 32", "value of kEpilogueGeluBias"),
    ("kPrefMinAlignmentD = 8", "kPrefMinAlignmentD = 9", "value of kPrefMinAlignmentD"),
    ("kCompute32F = 68", "kCompute32F = 77", "value of kCompute32F"),
    ("  size_t workspaceSize;\n  Status state;", "  Status state;\n  size_t workspaceSize;",
     "offset of HeuristicResult.workspaceSize"),
    ("uint64_t data[8];", "uint64_t data[4];", "size of MatmulAlgo"),
    ("(MatrixLayout *, DataType, uint64_t, uint64_t, int64_t)",
     "(MatrixLayout *, DataType, int64_t, int64_t, int64_t)", "signature of cublasLtMatrixLayoutCreate"),
    ("size_t, Stream))", "size_t, void *))", "signature of cublasLtMatmul"),
    ("enum Status : int {", "enum Status : long {", "size of Status"),
]


@pytest.mark.parametrize("original, drifted, caught", DRIFTS)
def test_a_drift_in_our_declarations_fails_the_check(tmp_path, cublas_include, original, drifted, caught):
    text = API_HEADER.read_text()
    assert original in text
    (tmp_path / "cublaslt_api.h").write_text(text.replace(original, drifted))
    done = compile_check(tmp_path, cublas_include)
    assert done.returncode != 0
    assert caught in done.stderr


def test_every_cublas_status_named_has_the_headers_value(cublas_include):
    # The names tavrine_kernels adds to a failure with code 2000 + a status.
    from tavrine_kernels import _failures
    text = (cublas_include / "cublas_api.h").read_text()
    values = {name: int(value) for name, value in re.findall(r"^\s+(CUBLAS_STATUS_\w+)\s*=\s*(\d+)", text, re.M)}
    assert {value: values.get(name) for value, (name, _) in _failures.CUBLAS_STATUSES.items()} == {
        value: value for value in _failures.CUBLAS_STATUSES}
    assert sorted(values.values())[1:] == sorted(_failures.CUBLAS_STATUSES)  # every status but success
