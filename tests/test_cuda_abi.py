"""Our declarations of the CUDA driver ABI (src/cubin/cuda_abi.h) against the
CUDA toolkit's own cuda.h, where the toolkit is installed: test_cuda_abi.cpp
static_asserts every size, offset, value and signature, so compiling it is the
check."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import support

ABI_HEADER = support.REPO_DIR / "src" / "cubin" / "cuda_abi.h"
CHECK = support.TESTS_DIR / "test_cuda_abi.cpp"
TOOLKIT_INCLUDE = Path(os.environ.get("CUDA_HOME", "/usr/local/cuda")) / "include"
COMPILER = shutil.which(os.environ.get("CXX", "c++"))

pytestmark = [
    pytest.mark.skipif(not (TOOLKIT_INCLUDE / "cuda.h").is_file(), reason="no CUDA toolkit header"),
    pytest.mark.skipif(COMPILER is None, reason="no C++ compiler"),
]


def compile_check(source_dir):
    """Compiles the check with cubin/cuda_abi.h taken from source_dir; returns the result."""
    return subprocess.run(
        [COMPILER, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
         f"-I{source_dir}", f"-I{TOOLKIT_INCLUDE}", str(CHECK)],
        capture_output=True, text=True, check=False)


def test_our_declarations_match_the_toolkit_header():
    done = compile_check(support.REPO_DIR / "src")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""


# A drift in our header -> the assertion that must catch it.
DRIFTS = [
    ("CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION = 4", "CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION = 3",
     "value of CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION"),
    ("char pad[64];", "char pad[56];", "size of CUlaunchAttributeValue"),
    ("  CUstream hStream;\n  CUlaunchAttribute *attrs;", "  CUlaunchAttribute *attrs;\n  CUstream hStream;",
     "offset of CUlaunchConfig.hStream"),
    ("(CUfunction_attribute attribute, int value, CUkernel kernel, CUdevice device)",
     "(CUfunction_attribute attribute, int value, CUdevice device, CUkernel kernel)",
     "signature of cuKernelSetAttribute"),
    ("enum CUresult : int", "enum CUresult : long", "size of CUresult"),
]


@pytest.mark.parametrize("original, drifted, caught", DRIFTS)
def test_a_drift_in_our_declarations_fails_the_check(tmp_path, original, drifted, caught):
    text = ABI_HEADER.read_text()
    assert original in text
    (tmp_path / "cubin").mkdir()
    (tmp_path / "cubin" / "cuda_abi.h").write_text(text.replace(original, drifted))
    done = compile_check(tmp_path)
    assert done.returncode != 0
    assert caught in done.stderr
