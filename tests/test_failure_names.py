"""The names of the kernel libraries' codes from 1000 up (a CUDA error or a
cuBLAS status behind a failed call): the table against the CUDA toolkit's own
header, and the message tavrine_kernels.ops raises with them."""
import importlib.util
import os
import re
from pathlib import Path

import pytest

import support
from tavrine_kernels import _failures

TOOLKIT_INCLUDE = Path(os.environ.get("CUDA_HOME", "/usr/local/cuda")) / "include"


@pytest.mark.parametrize("code, described", [
    (1209, "cudaErrorNoKernelImageForDevice (CUDA error 209: the library holds no SASS or PTX "
           "this GPU runs: see `python -m tavrine_kernels info`)"),
    (1002, "cudaErrorMemoryAllocation (CUDA error 2: out of device memory)"),
    (1400, "cudaErrorInvalidResourceHandle (CUDA error 400: a stream, event or handle of another "
           "context, or destroyed)"),
    (1123, "CUDA error 123"),        # a value the table does not name
    (2013, "CUBLAS_STATUS_EXECUTION_FAILED (cuBLAS status 13: cuBLASLt's kernel did not launch)"),
    (2099, "cuBLAS status 99"),
    (9, None), (11, None), (1000, None), (2000, None), (3000, None),
])
def test_codes_from_1000_up_are_described(code, described):
    assert _failures.describe(code) == described


def test_only_the_bridges_kernel_failures_are_named():
    named = _failures.named(RuntimeError("Kernel 'linear' failed: 1700"))
    assert str(named) == ("Kernel 'linear' failed: 1700 (cudaErrorIllegalAddress (CUDA error 700: a kernel "
                          "(this one or an earlier one) touched memory it may not; the context is unusable))")
    for other in ["Kernel 'linear' failed: 9", "Kernel 'linear' failed: 1209 and more", "something else"]:
        assert _failures.named(RuntimeError(other)) is None


@pytest.mark.skipif(not (TOOLKIT_INCLUDE / "driver_types.h").is_file(), reason="no CUDA toolkit header")
def test_every_cuda_error_named_has_the_toolkits_value():
    text = (TOOLKIT_INCLUDE / "driver_types.h").read_text()
    values = {name: int(value) for name, value in re.findall(r"^\s+(cudaError\w+)\s+=\s+(\d+)", text, re.M)}
    assert {value: values.get(name) for value, (name, _) in _failures.CUDA_ERRORS.items()} == {
        value: value for value in _failures.CUDA_ERRORS}


OPS_FAILURES = """
import torch
import support
from tavrine_kernels import _pybridge as bridge, ops
ops.layer_norm(torch.ones(1, 4), torch.ones(4), torch.ones(4))  # ops' first use: the host kernels
# linear's first call then finds the recording kernel, which returns what it is told.
bridge._set_kernel_dir(str(support.kernels_dir()))
x, w = torch.ones(2, 3), torch.ones(4, 3)
for code in {codes!r}:
    support.recording("fused_linear").rec_set_result(code)
    support.report(support.outcome(lambda: ops.linear(x, w)))
"""

# code -> the start of what ops adds to the bridge's message
ADDED = {1209: " (cudaErrorNoKernelImageForDevice (CUDA error 209: ",
         2015: " (CUBLAS_STATUS_NOT_SUPPORTED (cuBLAS status 15: ", 9: ""}


# Asked at collection: a test run before may put a stand-in torch in sys.modules.
@pytest.mark.skipif(importlib.util.find_spec("torch") is None, reason="torch is not installed")
def test_ops_adds_the_name_to_the_kernel_failure():
    done = support.run_fresh(OPS_FAILURES.format(codes=list(ADDED)))
    assert done.returncode == 0, done.stderr
    for (code, added), line in zip(ADDED.items(), done.stdout.splitlines(), strict=True):
        message = eval(line)
        assert message.startswith(f"RuntimeError: Kernel 'linear' failed: {code}{added}")
        assert message.endswith(")" if added else f"failed: {code}")
