"""The host kernels' vector conversions of bfloat16 and float16, in each
variant this CPU runs (the F16C instructions among them), give the bits of
the scalar conversions: test_simd_conversions.cpp, built and run here."""
import os
import shutil
import subprocess

import pytest

import support

COMPILER = shutil.which(os.environ.get("CXX", "c++"))
SOURCE = support.TESTS_DIR / "test_simd_conversions.cpp"


@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")
def test_vector_conversions_give_the_scalar_bits_in_every_variant(tmp_path):
    program = tmp_path / "conversions"
    kernels = support.REPO_DIR / "kernels"
    subprocess.run([COMPILER, "-std=gnu++20", "-O2", "-Wall", "-Wextra", "-Werror", "-Wno-psabi",
                    f"-I{kernels / 'host'}", f"-I{kernels / 'common'}", str(SOURCE), "-o", str(program)],
                   check=True, capture_output=True, text=True)
    done = subprocess.run([str(program)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    ran = done.stdout.splitlines()
    assert ran[0] == "baseline: same bits" or ran[0] == "generic: same bits", ran
    with open("/proc/cpuinfo") as f:
        flags = f.read()
    if " avx2 " in flags and " f16c " in flags and " fma " in flags:
        assert "avx2 (flush to zero, denormals are zero): same bits" in ran, ran
