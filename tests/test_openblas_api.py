"""Our declarations of OpenBLAS (kernels/host/runtime/openblas_api.h) against
the real cblas.h of the scipy-openblas32 package, which the test extra
installs: test_openblas_api.cpp static_asserts every value, size and
signature, so compiling it is the check."""
import importlib.util
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import support

API_HEADER = support.REPO_DIR / "kernels" / "host" / "runtime" / "openblas_api.h"
CHECK = support.TESTS_DIR / "test_openblas_api.cpp"
COMPILER = shutil.which(os.environ.get("CXX", "c++"))

pytestmark = [
    pytest.mark.skipif(importlib.util.find_spec("scipy_openblas32") is None,
                       reason="scipy-openblas32 is not installed"),
    pytest.mark.skipif(COMPILER is None, reason="no C++ compiler"),
]


@pytest.fixture(scope="module")
def openblas_include():
    import scipy_openblas32

    include = Path(scipy_openblas32.get_include_dir())
    assert (include / "cblas.h").is_file()
    return include


def compile_check(source_dir, openblas_include):
    return subprocess.run(
        [COMPILER, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
         f"-I{source_dir}", f"-I{openblas_include}", str(CHECK)],
        capture_output=True, text=True, check=False)


def test_our_declarations_match_the_real_openblas_header(openblas_include):
    done = compile_check(API_HEADER.parent, openblas_include)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""


# A drift in our header -> the assertion that must catch it.
DRIFTS = [
    ("kRowMajor = 101", "kRowMajor = 102", "value of kRowMajor"),
    ("kTrans = 112", "kTrans = 113", "value of kTrans"),
    ("using Int = int32_t;", "using Int = int64_t;", "size of Int"),
    ("enum Order : int {", "enum Order : long {", "size of Order"),
    ("X(scipy_openblas_set_num_threads, void, (int))", "X(scipy_openblas_set_num_threads, int, (int))",
     "signature of scipy_openblas_set_num_threads"),
    ("tavrine_blas::Int, float, const float *, tavrine_blas::Int, const float *, \\",
     "tavrine_blas::Int, double, const float *, tavrine_blas::Int, const float *, \\",
     "signature of scipy_cblas_sgemm"),
]


@pytest.mark.parametrize("original, drifted, caught", DRIFTS)
def test_a_drift_in_our_declarations_fails_the_check(tmp_path, openblas_include, original, drifted, caught):
    text = API_HEADER.read_text()
    assert original in text
    (tmp_path / "openblas_api.h").write_text(text.replace(original, drifted))
    done = compile_check(tmp_path, openblas_include)
    assert done.returncode != 0
    assert caught in done.stderr
