"""The Windows side of the loader layer, cross-compiled with mingw-w64 into a
probe program and run under wine: UTF-8 paths reach LoadLibraryExW as UTF-16,
the two candidate names are tried in order, and failures show the codes
Windows reports."""
import importlib.util
import os
import shutil
import subprocess

import pytest

import support

CXX, CC = "x86_64-w64-mingw32-g++", "x86_64-w64-mingw32-gcc"
WIN32 = support.TESTS_DIR / "doubles" / "win32"
SRC = support.REPO_DIR / "src"
KERNEL_TABLE_DIR = support.REPO_DIR / "kernels" / "common"

pytestmark = pytest.mark.skipif(not (shutil.which(CXX) and shutil.which(CC)),
                                reason="mingw-w64 is not installed")


def dlpack_include():
    package = importlib.util.find_spec("tvm_ffi")
    return os.path.join(package.submodule_search_locations[0], "include")


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    out = tmp_path_factory.mktemp("win32")
    exe = out / "loader_probe.exe"
    subprocess.run([CXX, "-std=c++20", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-O1",
                    "-static", f"-I{WIN32}", f"-I{SRC}", f"-I{KERNEL_TABLE_DIR}",
                    f"-I{dlpack_include()}",
                    SRC / "platform" / "loader_win32.cpp", SRC / "platform" / "errors.cpp",
                    SRC / "kernel_libs" / "kernel_dir.cpp",
                    WIN32 / "python_stub.cpp", WIN32 / "loader_probe.cpp", "-o", exe], check=True)
    root = out / "libs"
    for value, name in [(1, "both/libprobe.dll"), (2, "both/probe.dll"), (3, "plain/probe.dll"),
                        (4, "tëst ünïcode/libprobe.dll"), (5, "pkg/libprobe.dll")]:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([CC, "-shared", "-O1", f"-DPROBE_VALUE={value}",
                        WIN32 / "probe_library.c", "-o", root / name], check=True)
    (root / "none").mkdir()
    return exe, root


def test_windows_loader_layer_cross_compiles_without_warnings(probe):
    exe, _ = probe
    assert exe.stat().st_size > 0


@pytest.mark.skipif(not shutil.which("wine"), reason="wine is not installed")
def test_windows_loader_opens_candidates_in_order_and_reports_windows_codes(probe):
    exe, root = probe
    windows_root = f"Z:{root}"
    done = subprocess.run(["wine", str(exe), windows_root], capture_output=True, text=True,
                          env={**os.environ, "WINEDEBUG": "-all"}, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "prefixed first: 1",
        "plain second: 3",
        "non-ASCII directory: 4",
        f"missing library: RuntimeError: Cannot load kernel '{windows_root}/none/probe.dll' "
        "(Win32 error 126)",
        f"  after: Cannot load kernel '{windows_root}/none/libprobe.dll' (Win32 error 126)",
        "missing symbol: RuntimeError: Symbol not found: tavrine_absent (Win32 error 127)",
        "package directory: 5",
    ]
