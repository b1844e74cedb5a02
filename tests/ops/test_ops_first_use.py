"""What a user's process sees: importing the package stays light, importing
ops imports torch, and the first call works on CPU tensors with nothing set up
beforehand, leaving torch.cuda as a build without CUDA has it."""
import os
import subprocess
import sys
import textwrap

import pytest


def child_env(**extra):
    """This process's environment for an interpreter it starts; under the
    sanitizers (tools/sanitize.sh) with their runtimes preloaded, as an
    uninstrumented interpreter needs them."""
    env = {**os.environ, **extra}
    if os.environ.get("TAVRINE_SANITIZER_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["TAVRINE_SANITIZER_PRELOAD"]
    return env


def run(code, **env):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, check=False, timeout=300, env=child_env(**env))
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
        # The device information was loaded without any entry binding its library first
        print(ops.moe_sum(torch.ones(2, 3, 4, dtype=torch.bfloat16)).unique().tolist())
        try:
            torch.cuda.get_device_properties(0)
        except (AssertionError, RuntimeError):
            print("torch.cuda unchanged")
        print(torch.compile(lambda t: ops.layer_norm(t, w, b) * 2, fullgraph=True)(x).shape)
    """)
    assert out.splitlines() == ["True", "[3.0]", "torch.cuda unchanged", "torch.Size([4, 16])"]


@pytest.mark.parametrize("setup", ["", "host.use_host_device()"])
def test_torch_compile_works_after_the_first_call_whoever_prepared_the_bridge(setup):
    out = run(f"""
        import torch
        from tavrine_kernels import ops, host
        {setup}
        ops.linear(torch.randn(2, 3), torch.randn(4, 3))
        try:
            torch.cuda.get_device_properties(0)
        except (AssertionError, RuntimeError):
            print("torch.cuda unchanged")
        print(torch.compile(lambda t: t.sin() * 2, fullgraph=True)(torch.zeros(3)).tolist())
    """)
    assert out.splitlines() == ["torch.cuda unchanged", "[0.0, 0.0, 0.0]"]


# A no-grad graph of a layer norm compiled by inductor in a fresh interpreter
# (with an inductor cache of its own: a graph kept from elsewhere is not
# lowered): prints what its code calls, then whether it matched eager.
COMPILED_LAYER_NORM = """
        x, w, b = torch.randn(4, 16), torch.randn(16), torch.randn(16)
        with torch.no_grad():
            got, (code,) = run_and_get_code(
                torch.compile(lambda t: ops.layer_norm(t, w, b) * 2, fullgraph=True), x)
        print("tavrine_kernels.ops.layer_norm(" in code, "torch.ops.tavrine" in code,
              "torch.ops.tavrine_inference.layer_norm" in code)
        want = torch.nn.functional.layer_norm(x, (16,), w, b) * 2
        print(float((got - want).abs().max()) < 1e-5)
"""


def test_the_first_graph_inductor_compiles_without_grad_calls_the_public_functions(tmp_path):
    # The lowerings are registered by the first trace, before inductor lowers anything.
    out = run("""
        import torch
        from torch._inductor.utils import run_and_get_code
        from tavrine_kernels import ops
    """ + COMPILED_LAYER_NORM, TORCHINDUCTOR_CACHE_DIR=str(tmp_path))
    assert out.splitlines() == ["True False False", "True"]


def test_an_inductor_whose_lowering_interface_differs_keeps_the_dispatcher_calls(tmp_path):
    out = run("""
        import torch
        import torch._inductor.lowering as lowering
        from torch._inductor.utils import run_and_get_code
        from tavrine_kernels import ops
        own = lowering.fallback_handler
        def fallback_handler(kernel, **kwargs):  # as one without that keyword would refuse it
            if kwargs:
                raise TypeError("fallback_handler() got an unexpected keyword argument")
            return own(kernel)
        lowering.fallback_handler = fallback_handler
    """ + COMPILED_LAYER_NORM, TORCHINDUCTOR_CACHE_DIR=str(tmp_path))
    assert out.splitlines() == ["False True True", "True"]


def test_the_first_call_never_points_the_kernel_directory_elsewhere():
    # A call of another thread (here: made from inside the directory's setter)
    # binds its entry wherever the directory points at that moment, for good.
    out = run("""
        import torch
        from tavrine_kernels import ops, host, _pybridge
        x, w, b = torch.randn(4, 16), torch.randn(16), torch.randn(16)
        raw_out = torch.empty(4, 16)
        set_kernel_dir, seen = _pybridge._set_kernel_dir, []
        def setter(directory):
            set_kernel_dir(directory)
            seen.append(directory == host.HOST_KERNEL_DIR)
            if directory != host.HOST_KERNEL_DIR:
                try:
                    _pybridge.layernorm_bias_cuda(raw_out, x, w, b, 1e-5, 0)
                except Exception as e:
                    seen.append(repr(e))
        _pybridge._set_kernel_dir = setter
        ops.layer_norm(x, w, b)
        _pybridge.layernorm_bias_cuda(raw_out, x, w, b, 1e-5, 0)
        print(seen)
    """)
    assert out.strip() == "[True]"


# Where an interrupt lands in the first call: in the bridge's read of torch.cuda's
# answers (the host functions), or in the device information's load itself.
INTERRUPTS = {
    "while torch.cuda answers for the host": "host._host_device_properties",
    "while the bridge reads the answers": "host._host_current_device",
}


@pytest.mark.parametrize("where", INTERRUPTS)
def test_an_interrupt_in_the_first_call_leaves_torch_cuda_its_own(where):
    out = run(f"""
        import torch
        from tavrine_kernels import ops, host
        own = torch.cuda.current_device, torch.cuda.get_device_properties
        target = {INTERRUPTS[where]}
        name = target.__name__
        def interrupted(*args):
            raise KeyboardInterrupt
        setattr(host, name, interrupted)
        x, w = torch.randn(2, 3), torch.randn(4, 3)
        try:
            ops.linear(x, w)
        except KeyboardInterrupt:
            print("interrupted")
        print((torch.cuda.current_device, torch.cuda.get_device_properties) == own)
        setattr(host, name, target)
        print(float((ops.linear(x, w) - x @ w.T).abs().max()) < 1e-5)
        print(torch.compile(lambda t: t * 2, fullgraph=True)(x).shape)
    """)
    assert out.splitlines() == ["interrupted", "True", "True", "torch.Size([2, 3])"]


def test_importing_ops_without_torch_says_what_to_install(tmp_path):
    # A torch that cannot be imported, first on the path.
    (tmp_path / "torch").mkdir()
    (tmp_path / "torch" / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'torch'\", name='torch')\n")
    done = subprocess.run([sys.executable, "-c", "from tavrine_kernels import ops"],
                          capture_output=True, text=True, check=False, timeout=300,
                          env=child_env(PYTHONPATH=str(tmp_path)))
    assert done.returncode == 1
    assert ("ModuleNotFoundError: tavrine_kernels.ops needs torch, which is not installed: "
            "pip install torch==2.13.0") in done.stderr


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
