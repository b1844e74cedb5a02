"""The module as the interpreter sees it: its table, its exports, its import."""
import pathlib
import subprocess
import sys
import textwrap

import pytest

import support
from tavrine_kernels import _pybridge

FUNCTIONS = list(support.FORMATS)  # in method table order

SET_KERNEL_DIR_DOC = (
    "Override the directory used to locate Mode-1 kernel libs (lib<name>.so). "
    "Multi-CUDA aarch64 wheels call this from tavrine_kernels/__init__ to select "
    "the cu<major>/ subdir matching torch.version.cuda."
)

MODULE_FILE = pathlib.Path(_pybridge.__file__)
# The extension modules of the package and their one export each (those of
# tavrine_kernels.ops are found without importing ops, which imports torch).
MODULE_FILES = {"PyInit__pybridge": MODULE_FILE,
                "PyInit__signatures": next((MODULE_FILE.parent / "ops").glob("_signatures.*.so")),
                "PyInit__model_kernels": next((MODULE_FILE.parent / "ops").glob("_model_kernels.*.so"))}


def test_namespace_holds_the_twelve_functions_in_table_order_and_nothing_else():
    own = [name for name in vars(_pybridge) if not (name.startswith("__") and name.endswith("__"))]
    assert own == FUNCTIONS
    assert sorted(name for name in vars(_pybridge) if name.startswith("__")) == [
        "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"]


def test_only_set_kernel_dir_has_a_doc_string():
    assert _pybridge.__doc__ is None
    docs = {name: getattr(_pybridge, name).__doc__ for name in FUNCTIONS}
    assert docs.pop("_set_kernel_dir") == SET_KERNEL_DIR_DOC
    assert set(docs.values()) == {None}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_refuse_keyword_arguments(name):
    with pytest.raises(TypeError, match="keyword arguments"):
        getattr(_pybridge, name)(x=1)


@pytest.mark.parametrize("init, path", MODULE_FILES.items(), ids=list(MODULE_FILES))
def test_shared_library_exports_only_the_module_init(init, path):
    # No PyModExport_ hook either: CPython 3.15 would take it before PyInit_,
    # and the modules are single-phase ones, made by PyInit_ on every version.
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)],
                         capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == [init]


# Every shared library of the installed package: the modules and the kernel
# libraries (host, and CUDA where the build had nvcc).
PACKAGE_LIBRARIES = sorted(MODULE_FILE.parent.rglob("*.so"))
# What glibc 2.28 systems (RHEL 8 and its kin, where torch's wheels install) have.
OLDEST_SYSTEM = {"GLIBC": (2, 28), "GLIBCXX": (3, 4, 24), "CXXABI": (1, 3, 11)}


@pytest.mark.skipif(bool(support.SANITIZER_PRELOAD),
                    reason="a sanitized build (never shipped) binds the sanitizer's thread functions")
@pytest.mark.parametrize("path", PACKAGE_LIBRARIES,
                         ids=[p.relative_to(MODULE_FILE.parent).as_posix() for p in PACKAGE_LIBRARIES])
def test_shared_library_loads_on_glibc_2_28_systems(path):
    newest = support.needed_symbol_versions(path)
    assert {family: version for family, version in newest.items()
            if version > OLDEST_SYSTEM[family]} == {}


@pytest.mark.skipif(bool(support.SANITIZER_PRELOAD), reason="sanitizers add initialisers")
@pytest.mark.parametrize("path", MODULE_FILES.values(), ids=list(MODULE_FILES))
def test_shared_library_runs_no_initialiser_of_its_own(tmp_path, path):
    # The toolchain's start files put their own entries in .init_array; the
    # module adds none.
    assert support.init_array_size(path) == support.toolchain_init_array_size(tmp_path)


def test_import_touches_nothing_beyond_creating_the_module():
    out = support.run_fresh_ok(textwrap.dedent("""
        import sys
        before = set(sys.modules)
        import tavrine_kernels._pybridge as bridge
        new = sorted(set(sys.modules) - before)
        maps = open('/proc/self/maps').read()
        print(new)
        print(any(tag in maps for tag in ('libcuda', 'layernorm', 'kernels/lib')))
    """))
    assert out.splitlines() == ["['tavrine_kernels', 'tavrine_kernels._pybridge']", "False"]


def test_wrong_argument_count_fails_in_parsing_before_anything_is_imported_or_opened():
    out = support.run_fresh_ok(textwrap.dedent("""
        import sys
        from tavrine_kernels import _pybridge as bridge
        for name, args in [('layernorm_bias_cuda', (1, 2, 3, 4, 1.0)),
                           ('layernorm_bias_cuda', (1, 2, 3, 4, 1.0, 2, 3)),
                           ('linear', (1, 2, 3, 2**31, 5, 6)),
                           ('moe_sum_bf16', (1,))]:
            try:
                getattr(bridge, name)(*args)
            except (TypeError, OverflowError) as e:
                print(type(e).__name__)
        print('torch' in sys.modules, 'layernorm' in open('/proc/self/maps').read())
    """))
    assert out.splitlines() == ["TypeError", "TypeError", "OverflowError", "TypeError",
                                "False False"]


def test_package_import_is_light():
    out = support.run_fresh_ok("import sys, tavrine_kernels; print('torch' in sys.modules)")
    assert out.strip() == "False"
    assert sys.modules.get("tavrine_kernels") is not None
