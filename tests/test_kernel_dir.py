"""Finding, opening and resolving kernel libraries. An entry resolves its
kernel once per process, so every scenario runs in a fresh interpreter."""
import errno
import re
import shutil
import subprocess
import textwrap

import pytest

import support

PRELUDE = """
import sys, support
from tavrine_kernels import _pybridge as bridge
cuda = support.fake_torch_cuda(real=False)
T = support.working_type()

def layernorm():
    x = T(0x1000, (2, 3))
    return bridge.layernorm_bias_cuda(x, x, x, x, 1e-5, 0)

def outcome(call):
    try:
        call()
        return 'ok'
    except Exception as e:
        cause = e.__cause__
        return f'{type(e).__name__}: {e} | ' + (f'{type(cause).__name__}: {cause}' if cause else '-')
"""


def fresh(body, env=None):
    return support.run_fresh_ok(PRELUDE + textwrap.dedent(body), env).splitlines()


@pytest.fixture
def kernel_copy(tmp_path):
    """Copies a recording kernel library into tmp_path under another file name."""
    def copy(base, name):
        target = tmp_path / name
        shutil.copyfile(support.kernels_dir() / f"lib{base}.so", target)
        return target
    return copy


@pytest.mark.parametrize("files, called", [
    (["liblayernorm_cuda.so", "layernorm_cuda.so"], "liblayernorm_cuda.so"),
    (["layernorm_cuda.so"], "layernorm_cuda.so"),
])
def test_prefixed_candidate_is_tried_first_then_the_plain_one(tmp_path, kernel_copy, files, called):
    for name in files:
        kernel_copy("layernorm_cuda", name)
    # Opening the second candidate after the first failed leaves no exception
    # pending: the call returns normally.
    lines = fresh(f"""
        import ctypes
        bridge._set_kernel_dir({str(tmp_path)!r})
        print(outcome(layernorm))
        for name in {files!r}:
            print(name, ctypes.CDLL({str(tmp_path)!r} + '/' + name).rec_calls())
    """)
    assert lines == ["ok"] + [f"{name} {int(name == called)}" for name in files]


def test_missing_libraries_name_the_second_candidate_with_errno_and_loader_text(tmp_path):
    lines = fresh(f"""
        bridge._set_kernel_dir({str(tmp_path)!r})
        print(outcome(layernorm))
    """)
    # The number is errno after dlopen, which glibc does not always set.
    message, cause = lines[0].split(" | ")
    assert re.fullmatch(rf"RuntimeError: Cannot load kernel '{tmp_path}/layernorm_cuda.so' "
                        r"\(Win32 error \d+\)", message)
    assert cause == (f"OSError: {tmp_path}/layernorm_cuda.so: cannot open shared object file: "
                     "No such file or directory")


def cut_short(path):
    """Cuts a library to half its length: its last load segments lie past the end."""
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 2])


def undefined_symbol_library(path):
    source = path.with_suffix(".c")
    source.write_text("extern void nowhere(void);\nvoid somewhere(void) { nowhere(); }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(path), str(source)], check=True)


# What stands at the first candidate, lib<base>.so, when the second is missing:
# (what, how it is made, a pattern of the first candidate's own loader text).
FIRST_CANDIDATES = [
    ("not an ELF file", lambda p, copy: p.write_text("not a library\n"),
     r"invalid ELF header|file too short"),
    ("empty", lambda p, copy: p.write_bytes(b""), r"file too short"),
    ("a directory", lambda p, copy: p.mkdir(), r"cannot read file data: Is a directory"),
    ("an undefined symbol", lambda p, copy: undefined_symbol_library(p), r"undefined symbol: nowhere"),
    ("cut short", lambda p, copy: cut_short(copy("layernorm_cuda", p.name)),
     r"ELF load segment \d+ \(file bytes \d+ to \d+\) lies past the end of the file \(\d+ "
     r"bytes\): the file is cut short"),
]


@pytest.mark.parametrize("make, first_text", [row[1:] for row in FIRST_CANDIDATES],
                         ids=[row[0] for row in FIRST_CANDIDATES])
def test_the_first_candidates_own_failure_is_chained_to_the_second_candidates(
        tmp_path, kernel_copy, make, first_text):
    make(tmp_path / "liblayernorm_cuda.so", kernel_copy)
    lines = fresh(f"""
        bridge._set_kernel_dir({str(tmp_path)!r})
        try:
            layernorm()
        except RuntimeError as e:
            print(e)
            print(e.__cause__)
            earlier = e.__cause__.__context__
            print(earlier)
            print(earlier.__cause__)
    """)
    assert re.fullmatch(rf"Cannot load kernel '{tmp_path}/layernorm_cuda.so' \(Win32 error \d+\)",
                        lines[0])
    assert lines[1].endswith("layernorm_cuda.so: cannot open shared object file: No such file or "
                             "directory")
    assert re.fullmatch(rf"Cannot load kernel '{tmp_path}/liblayernorm_cuda.so' \(Win32 error "
                        rf"\d+\)", lines[2])
    assert re.search(first_text, lines[3]), lines[3]


def test_a_library_cut_short_is_refused_before_the_loader_maps_it(tmp_path, kernel_copy):
    # dlopen maps the missing pages and the process dies of a bus error on the
    # first touch: the file is refused before.
    cut_short(kernel_copy("layernorm_cuda", "layernorm_cuda.so"))
    lines = fresh(f"""
        bridge._set_kernel_dir({str(tmp_path)!r})
        print(outcome(layernorm))
    """)
    assert re.fullmatch(rf"RuntimeError: Cannot load kernel '{tmp_path}/layernorm_cuda.so' "
                        rf"\(Win32 error {errno.ENOEXEC}\) \| OSError: {tmp_path}/layernorm_cuda.so: "
                        r"ELF load segment \d+ .* the file is cut short", lines[0])


def test_missing_symbol_leaves_the_entry_unresolved_so_the_next_call_retries(tmp_path, kernel_copy):
    kernel_copy("moe_sum", "liblayernorm_cuda.so")
    lines = fresh(f"""
        bridge._set_kernel_dir({str(tmp_path)!r})
        print(outcome(layernorm))
        bridge._set_kernel_dir({str(support.kernels_dir())!r})
        print(outcome(layernorm))
        print(support.recording('layernorm_cuda').rec_calls())
    """)
    assert lines[0].startswith("RuntimeError: Symbol not found: tavrine_layernorm_bias_cuda "
                               "(Win32 error ")
    assert lines[0].endswith("undefined symbol: tavrine_layernorm_bias_cuda")
    assert lines[1:] == ["ok", "1"]


def test_resolved_entry_keeps_its_kernel_whatever_the_directory_becomes():
    lines = fresh(f"""
        bridge._set_kernel_dir({str(support.kernels_dir())!r})
        print(outcome(layernorm))
        bridge._set_kernel_dir('/nonexistent')
        print(outcome(layernorm))
        print(support.recording('layernorm_cuda').rec_calls())
    """)
    assert lines == ["ok", "ok", "2"]


def test_override_limit_counts_utf8_bytes_and_a_refused_override_keeps_the_old_one():
    lines = fresh(f"""
        for path in ['/' + 'a' * 1022, '/' + 'a' * 1023, '/' + '\\u00e9' * 511, '\\u00e9' * 512]:
            try:
                print(bridge._set_kernel_dir(path))
            except ValueError as e:
                print(e)
        bridge._set_kernel_dir({str(support.kernels_dir())!r})
        try:
            bridge._set_kernel_dir('x' * 1024)
        except ValueError:
            pass
        print(outcome(layernorm))
    """)
    assert lines == ["None", "kernel dir path too long", "None", "kernel dir path too long", "ok"]


@pytest.mark.parametrize("bad", ["None", "b'/tmp'", "'a\\0b'", "'\\ud800'"])
def test_override_takes_one_str_without_nul_that_encodes_as_utf8(bad):
    lines = fresh(f"""
        bridge._set_kernel_dir({str(support.kernels_dir())!r})
        print(outcome(lambda: bridge._set_kernel_dir({bad})).split(':')[0])
        print(outcome(layernorm))
    """)
    assert lines[0] in ("TypeError", "ValueError", "UnicodeEncodeError")
    assert lines[1] == "ok"


def test_candidate_paths_of_1023_bytes_are_opened_and_longer_ones_refused_unopened():
    # "/nonexistent" then "/d" components: the plain candidate appends
    # "/layernorm_cuda.so" (18 bytes) and the prefixed one 3 bytes more.
    def directory(total):
        stem = "/nonexistent"
        return stem + "/d" * ((total - 18 - len(stem)) // 2) + "e" * ((total - 18 - len(stem)) % 2)

    fits, overlong = directory(1023), directory(1024)
    lines = fresh(f"""
        for d in [{fits!r}, {overlong!r}]:
            bridge._set_kernel_dir(d)
            print(outcome(layernorm))
    """)
    fitting_path = fits + "/layernorm_cuda.so"
    assert len(fitting_path.encode()) == 1023
    assert re.match(rf"RuntimeError: Cannot load kernel '{fitting_path}' \(Win32 error \d+\) "
                    r"\| OSError: ", lines[0])
    cut_path = (overlong + "/layernorm_cuda.so")[:1023]
    assert lines[1] == (f"RuntimeError: Cannot load kernel '{cut_path}' "
                        f"(Win32 error {errno.ENAMETOOLONG}) | -")


def test_trailing_slash_of_the_override_is_kept():
    lines = fresh("""
        bridge._set_kernel_dir('/opt/k/')
        print(outcome(layernorm).split(' (')[0])
    """)
    assert lines == ["RuntimeError: Cannot load kernel '/opt/k//layernorm_cuda.so'"]


def test_default_directory_is_that_of_the_installed_package():
    # The package's own library refuses element type code 99 before it reads any
    # tensor, so the fake tensors' addresses are never touched. A build without
    # a CUDA compiler has no such library there: then the bridge names the
    # package directory's second file name, as it does for any missing library.
    lines = fresh("""
        import os, tavrine_kernels
        package = os.path.dirname(tavrine_kernels.__file__)
        print(package)
        print(os.path.exists(package + '/liblayernorm_cuda.so'))
        x = T(0x1000, (2, 3))
        print(outcome(lambda: bridge.layernorm_bias_cuda(x, x, x, x, 1e-5, 99)))
        maps = open('/proc/self/maps').read().splitlines()
        print(sorted({line.split()[-1] for line in maps if line.endswith('layernorm_cuda.so')}))
    """)
    package, built = lines[0], lines[1] == "True"
    if built:
        assert lines[2:] == ["RuntimeError: Kernel 'layernorm_bias_cuda' failed: 1 | -",
                             str([f"{package}/liblayernorm_cuda.so"])]
    else:
        assert re.match(rf"RuntimeError: Cannot load kernel '{re.escape(package)}/layernorm_cuda.so' "
                        r"\(Win32 error \d+\) \| OSError: ", lines[2])
        assert lines[3] == "[]"


PACKAGE_FILE_CASES = [
    # (what __file__ is made, expected outcome prefix)
    ("K + '/__init__.py'", "ok"),
    ("K + '\\\\__init__.py'", "ok"),  # the backslash stands later
    ("K + '/x\\\\y/__init__.py'",
     "RuntimeError: Cannot load kernel '{K}/x\\y/layernorm_cuda.so'"),
    ("'__init__.py'", "RuntimeError: Cannot locate the kernel directory: tavrine_kernels.__file__ "
                      "'__init__.py' has no directory separator"),
    ("'/' + 'a' * 1023 + '/__init__.py'",
     "RuntimeError: Cannot locate the kernel directory: the directory of tavrine_kernels.__file__"),
    ("None", "TypeError"),
    ("DELETE", "AttributeError"),
]


@pytest.mark.parametrize("made, expected", PACKAGE_FILE_CASES)
def test_package_directory_ends_before_the_later_separator(made, expected):
    kernels = str(support.kernels_dir())
    setup = "pass" if made == "DELETE" else f"package.__file__ = {made}"
    lines = fresh(f"""
        import types
        K = {kernels!r}
        package = types.ModuleType('tavrine_kernels')
        {setup}
        sys.modules['tavrine_kernels'] = package
        print(outcome(layernorm))
    """)
    assert lines[0].startswith(expected.replace("{K}", kernels))


def test_empty_override_returns_to_the_package_directory():
    kernels = str(support.kernels_dir())
    lines = fresh(f"""
        import types
        package = types.ModuleType('tavrine_kernels')
        package.__file__ = {kernels!r} + '/__init__.py'
        sys.modules['tavrine_kernels'] = package
        bridge._set_kernel_dir('/nonexistent')
        bridge._set_kernel_dir('')
        print(outcome(layernorm))
    """)
    assert lines == ["ok"]


def test_failed_package_import_passes_through():
    lines = fresh("""
        sys.modules['tavrine_kernels'] = None
        print(outcome(layernorm).split(':')[0])
    """)
    assert lines == ["ModuleNotFoundError"]
