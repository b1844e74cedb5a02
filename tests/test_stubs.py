"""The typed stubs installed beside the module: the same twelve functions,
positional-only parameters as many as each argument format converts, the
accepted types and the results."""
import ast
import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import support

from tavrine_kernels import _pybridge

PACKAGE_DIR = Path(_pybridge.__file__).resolve().parent

FORMATS = support.FORMATS
# The annotation each conversion other than "O" accepts.
ANNOTATION_OF = {"d": "float", "i": "int", "K": "int", "s": "str", "y*": "ReadableBuffer"}


def conversions(fmt):
    """The format's conversions: "y*sisii" -> ["y*", "s", "i", "s", "i", "i"]."""
    out = []
    for char in fmt:
        if char == "*":
            out[-1] += char
        else:
            out.append(char)
    return out


@pytest.fixture(scope="module")
def stub_functions():
    tree = ast.parse((PACKAGE_DIR / "_pybridge.pyi").read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stub_and_marker_are_installed_beside_the_module():
    assert (PACKAGE_DIR / "_pybridge.pyi").is_file()
    assert (PACKAGE_DIR / "py.typed").read_bytes() == b""


def test_stub_names_the_module_functions_in_table_order(stub_functions):
    module_functions = [name for name in vars(_pybridge) if not name.startswith("__")]
    assert list(stub_functions) == module_functions == list(FORMATS)


@pytest.mark.parametrize("name", FORMATS)
def test_parameters_are_positional_only_one_per_conversion(stub_functions, name):
    args = stub_functions[name].args
    assert (args.args, args.kwonlyargs, args.vararg, args.kwarg, args.defaults) == (
        [], [], None, None, [])
    assert len(args.posonlyargs) == len(conversions(FORMATS[name]))


@pytest.mark.parametrize("name", FORMATS)
def test_parameter_and_result_types_follow_the_conversions(stub_functions, name):
    node = stub_functions[name]
    for conversion, param in zip(conversions(FORMATS[name]), node.args.posonlyargs):
        if conversion != "O":
            assert ast.unparse(param.annotation) == ANNOTATION_OF[conversion], param.arg
    expected = "int" if name == "cubin_module_load_from_bytes" else "None"
    assert ast.unparse(node.returns) == expected


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_usage_type_checks_against_the_installed_stub_and_misuse_does_not(tmp_path):
    good = tmp_path / "good.py"
    good.write_text(textwrap.dedent("""
        from tavrine_kernels import _pybridge as b

        def run(x: object, image: bytes, buf: bytearray) -> int:
            b._set_kernel_dir("/opt/k")
            b.layernorm_bias_cuda(x, x, x, x, 1e-5, 0)
            b.layernorm_bias_cuda(x, x, x, x, 1, True)
            b.linear(x, x, x, 0, None, 0)
            b.cute_cubin_launch_uniform_1d(1, 2, (x, x))
            b.cute_cubin_launch(1, 2, x, 3)
            handle: int = b.cubin_module_load_from_bytes(image, "k", 0, "m", 0, 0)
            return handle + b.cubin_module_load_from_bytes(memoryview(buf), "k", 0, "m", 1, 1)
    """))
    bad = tmp_path / "bad.py"
    bad.write_text(textwrap.dedent("""
        from tavrine_kernels import _pybridge as b
        b._set_kernel_dir(path="/opt/k")
        b.tau_tail_apply_cuda(1, 2, 3, 4, "5")
        b.cubin_module_load_from_bytes("text", "k", 0, "m", 0, 0)
        s: str = b.cubin_module_load_from_bytes(b"", "k", 0, "m", 0, 0)
        b.moe_sum_bf16(1)
        b.cute_cubin_launch_uniform_1d(1, 2, [1])
    """))

    def mypy(path):
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
             "--cache-dir", str(tmp_path / "cache"), str(path)],
            capture_output=True, text=True, cwd=tmp_path, check=False)

    done = mypy(good)
    assert done.returncode == 0, done.stdout + done.stderr
    done = mypy(bad)
    lines = [line.split(":")[1] for line in done.stdout.splitlines() if ": error:" in line]
    assert lines == ["3", "4", "5", "6", "7", "8"], done.stdout
