"""What a user's process sees: importing the package stays light, importing
ops imports torch, and the first call works on CPU tensors with nothing set up
beforehand, leaving torch.cuda as a build without CUDA has it."""
import subprocess
import sys
import textwrap

import pytest


def run(code):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, check=False, timeout=300)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def test_package_import_is_light_and_ops_import_brings_torch():
    out = run("""
        import sys
        import tavrine_kernels, tavrine_kernels.host
        print("torch" in sys.modules)
        from tavrine_kernels import ops
        print("torch" in sys.modules)
    """)
    assert out.split() == ["False", "True"]


def test_first_call_runs_on_the_host_kernels_and_gives_torch_cuda_back():
    out = run("""
        import torch
        from tavrine_kernels import ops, host
        x, w, b = torch.randn(4, 16), torch.randn(16), torch.randn(16)
        want = torch.nn.functional.layer_norm(x, (16,), w, b)
        print(float((ops.layer_norm(x, w, b) - want).abs().max()) < 1e-5)
        # moe_sum's entry ran first, to load the device information, and resolved nothing
        print(ops.moe_sum(torch.ones(2, 3, 4, dtype=torch.bfloat16)).unique().tolist())
        try:
            torch.cuda.get_device_properties(0)
        except (AssertionError, RuntimeError):
            print("torch.cuda unchanged")
        print(torch.compile(lambda t: ops.layer_norm(t, w, b) * 2, fullgraph=True)(x).shape)
    """)
    assert out.splitlines() == ["True", "[3.0]", "torch.cuda unchanged", "torch.Size([4, 16])"]


def test_first_call_after_use_host_device_keeps_the_callers_choice():
    out = run("""
        import torch
        from tavrine_kernels import ops, host
        host.use_host_device()
        ops.linear(torch.randn(2, 3), torch.randn(4, 3))
        print(torch.cuda.get_device_properties(0).name)
    """)
    assert out.strip() == "host"


def test_first_use_under_torch_compile_prepares_the_bridge():
    out = run("""
        import torch
        from tavrine_kernels import ops
        x, w = torch.randn(2, 3), torch.randn(4, 3)
        got = torch.compile(lambda x, w: ops.linear(x, w), fullgraph=True)(x, w)
        print(float((got - x @ w.T).abs().max()) < 1e-5)
    """)
    assert out.strip() == "True"


def test_signatures_module_refuses_lookups_before_its_setup():
    out = run("""
        import pathlib, sys
        import tavrine_kernels
        # The module file imported on its own, without tavrine_kernels.ops (which sets it up).
        sys.path.insert(0, str(pathlib.Path(tavrine_kernels.__file__).parent / "ops"))
        import _signatures as signatures
        for call in (lambda: signatures.lookup(0), lambda: signatures.values_in_range(0, 0, 1)):
            try:
                call()
            except RuntimeError as refusal:
                print(refusal)
    """)
    assert out.splitlines() == ["lookup: setup() has not been called",
                                "values_in_range: setup() has not been called"]
