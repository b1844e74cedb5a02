"""Building the tests' native parts: the doubles (fake tensors, recording
kernels) and the stand-in CUDA driver with its variants, once per session and
interpreter, under the sanitizers when the suite runs under them."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parent.parent
REPO_DIR = TESTS_DIR.parent
DOUBLES_SRC = TESTS_DIR / "doubles"
STANDIN_SRC = DOUBLES_SRC / "cuda_driver"

# A fresh interpreter started by run_fresh() finds the built doubles here
# instead of running cmake again.
DOUBLES_ENV = "TAVRINE_TEST_DOUBLES_DIR"
# In a fresh interpreter: the stand-in's build, and the directory of the
# variant on LD_LIBRARY_PATH.
STANDIN_BUILD_ENV = "TAVRINE_TEST_CUDA_DRIVER_BUILD"
VARIANT_ENV = "TAVRINE_TEST_CUDA_DRIVER_DIR"


# Under tools/sanitize.sh the interpreter runs with the sanitizer runtimes
# preloaded. Only Python processes keep them: the compilers and tools the tests
# start run without, and run_fresh() hands them on to fresh interpreters.
SANITIZER_PRELOAD = os.environ.get("TAVRINE_SANITIZER_PRELOAD")
if SANITIZER_PRELOAD:
    os.environ.pop("LD_PRELOAD", None)


def _run(cmd):
    done = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed:\n{done.stdout}\n{done.stderr}")


def build_cmake_project(source: Path, name: str) -> Path:
    """Configures (once) and builds a CMake project of the tests for this
    interpreter, with the sanitizers when the suite runs under them, into
    build/<name>[-sanitized]/<cache tag>; returns that directory."""
    flavour = f"{name}-sanitized" if SANITIZER_PRELOAD else name
    build = REPO_DIR / "build" / flavour / sys.implementation.cache_tag
    if not any((build / f).exists() for f in ("build.ninja", "Makefile")):
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        _run(["cmake", "-S", source, "-B", build, *generator,
              f"-DPython_EXECUTABLE={sys.executable}",
              f"-DSANITIZE={'ON' if SANITIZER_PRELOAD else 'OFF'}"])
    _run(["cmake", "--build", build])
    return build


_doubles_dir = None


def doubles_dir() -> Path:
    """Builds tests/doubles for this interpreter (once a session) and returns the build dir."""
    global _doubles_dir
    if _doubles_dir is None:
        from_parent = os.environ.get(DOUBLES_ENV)
        _doubles_dir = Path(from_parent) if from_parent else build_cmake_project(DOUBLES_SRC, "doubles")
    return _doubles_dir


def kernels_dir() -> Path:
    return doubles_dir() / "kernels"


# The entry points in the order the bridge looks them up.
ENTRY_POINTS = (
    "cuInit", "cuLibraryLoadData", "cuLibraryUnload", "cuLibraryGetKernel",
    "cuKernelGetFunction", "cuLaunchKernelEx", "cuKernelSetAttribute", "cuFuncSetAttribute",
    "cuFuncGetAttribute", "cuCtxGetDevice", "cuDeviceGetAttribute", "cuGetErrorName",
    "cuGetErrorString",
)
# The variant lacking two entry points, for "the last missing one is named".
TWO_MISSING = "without_cuLibraryUnload_cuGetErrorString"
NO_DRIVER = None  # a variant: a directory without any libcuda.so.1

_standin_build_dir = None


def standin_build_dir() -> Path:
    """Builds the stand-in and its variants (once a session); returns the build dir."""
    global _standin_build_dir
    if _standin_build_dir is None:
        from_parent = os.environ.get(STANDIN_BUILD_ENV)
        _standin_build_dir = (Path(from_parent) if from_parent
                              else build_cmake_project(STANDIN_SRC, "cuda_driver"))
    return _standin_build_dir


def variant_dir(variant="full") -> Path:
    """The directory holding a variant's libcuda.so.1: "full", "without_<entry point>",
    TWO_MISSING, or NO_DRIVER for an empty one."""
    if variant is NO_DRIVER:
        empty = standin_build_dir() / "no_driver"
        empty.mkdir(exist_ok=True)
        return empty
    path = standin_build_dir() / variant
    assert (path / "libcuda.so.1").is_file(), f"no stand-in variant {variant!r}"
    return path


def cubin_path(name) -> Path:
    """The nvcc-built image of tests/doubles/cuda_driver/<name>.cu ("plain_params":
    axpy(float *y, const float *x, long long n, float alpha); "tensor_records":
    records_1 .. records_16, taking that many 24-byte tensor records)."""
    return standin_build_dir() / "cubins" / f"{name}.cubin"


def has_cubins() -> bool:
    """Whether the test build made the cubin images (it needs the toolkit's nvcc)."""
    return cubin_path("plain_params").is_file()


def cubin(name) -> bytes:
    return cubin_path(name).read_bytes()


def init_array_size(path) -> int:
    """The size in bytes of a shared library's .init_array (0 when it has none)."""
    out = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True,
                         check=True).stdout
    match = re.search(r"\.init_array\s+INIT_ARRAY\s+\S+\s+\S+\s+(\S+)", out)
    return int(match.group(1), 16) if match else 0


def needed_symbol_versions(path) -> dict:
    """The newest version of glibc, GLIBCXX and CXXABI symbols that a shared
    library needs, from its version needs: {"GLIBC": (2, 17), ...}."""
    out = subprocess.run(["readelf", "-V", "-W", str(path)], capture_output=True, text=True,
                         check=True).stdout
    newest = {}
    for family, number in re.findall(r"Name: (GLIBC|GLIBCXX|CXXABI)_([0-9][0-9.]*)\s", out):
        version = tuple(int(part) for part in number.split("."))
        newest[family] = max(newest.get(family, version), version)
    return newest


def toolchain_init_array_size(tmp_path) -> int:
    """The .init_array size of an empty shared library from the same compiler:
    the entries of the toolchain's own start files, which every library has."""
    source = tmp_path / "empty.cpp"
    source.write_text("int tavrine_probe() { return 1; }\n")
    empty = tmp_path / "libempty.so"
    subprocess.run(["c++", "-shared", "-fPIC", "-O2", str(source), "-o", str(empty)], check=True)
    return init_array_size(empty)
