"""Python code that runs while a bridge function is between two of its steps: a
metaclass property and a finaliser during the exchange API lookup, a collection
while a loader failure is being reported or while the second candidate waits, an
import hook while a kernel library is loaded. The caches stay whole and the call
reports what it was asked. Each scenario runs in a fresh interpreter.

A collection runs Python code inside the bridge only where the collector runs
at the allocation that triggers it (before CPython 3.12); later interpreters
defer it to the evaluation loop, and those scenarios then check only the result."""
import re
import shutil
import sys
import textwrap

import pytest

import support

PRELUDE = """
import builtins, ctypes, gc, sys, types, weakref
import support, faketensor as ft
from support import report, outcome
from tavrine_kernels import _pybridge as bridge
support.fake_torch_cuda(real=False)
T = support.working_type()
x = T(0x1000, (2, 3))
LAYERNORM = (x, x, x, x, 1e-5, 0)

def layernorm():
    return bridge.layernorm_bias_cuda(*LAYERNORM)

def during_collections(hook, function, *args):
    # The exception of function(*args), called while hook runs at every
    # collection. A threshold of 1 collects at almost every allocation of a tracked object.
    # The bridge is called straight from here with a ready tuple, so that
    # nothing is allocated between the hook's arming and the bridge.
    gc.collect()
    gc.set_threshold(1)
    gc.callbacks.append(hook)
    try:
        function(*args)
    except Exception as e:
        return e
    finally:
        gc.callbacks.remove(hook)
        gc.set_threshold(700)

def text(error):
    return f'{type(error).__name__}: {error}'
"""


def fresh(body, variant="full"):
    return support.fresh(PRELUDE + textwrap.dedent(body), variant)


# ---- the exchange API lookup ------------------------------------------------------


@pytest.mark.parametrize("payload, expected", [
    ("ft.table_address('working')", "ok"),
    ("'not a table'",
     "RuntimeError: Tensor type exposes an unsupported __dlpack_c_exchange_api__ payload"),
])
def test_a_type_dropped_during_its_own_lookup_lives_until_the_lookup_is_done(payload, expected):
    # The metaclass property moves the only instance to another class; the
    # payload's finaliser then collects the class that is being looked up.
    results = fresh(f"""
        bridge._set_kernel_dir(str(support.kernels_dir()))
        OTHER = support.table_type('other')
        phase, freed = ['during the call'], []

        def collect(payload):
            gc.collect()

        Address = type('Address', (int,), {{'__del__': collect}})
        Text = type('Text', (str,), {{'__del__': collect}})

        class Meta(type):
            @property
            def __dlpack_c_exchange_api__(cls):
                x.__class__ = OTHER
                value = {payload}
                return (Address if isinstance(value, int) else Text)(value)

        Doomed = Meta('Doomed', (ft.FakeTensor,), {{}})
        x = Doomed(0x1000, (2, 3))
        y = OTHER(0x2000, (2, 3))
        watch = weakref.ref(Doomed, lambda _: freed.append(phase[0]))
        del Doomed
        ft.clear_log()
        report(outcome(lambda: bridge.layernorm_bias_cuda(x, y, y, y, 1e-5, 0)))
        report([entry[:2] for entry in ft.log()])
        phase[0] = 'after the call'
        gc.collect()  # the cache has let it go for OTHER, or never took it
        report((freed, watch() is None))
    """)
    views = [("view", "working"), ("view", "other"), ("view", "other"), ("view", "other"),
             ("stream", "other")] if expected == "ok" else []
    assert results == [expected, views, (["after the call"], True)]


# ---- loader failures ----------------------------------------------------------------


def test_loader_texts_survive_loader_calls_made_while_the_failure_is_reported(tmp_path):
    # Every collection makes a failing loader call of its own (through ctypes),
    # which frees the text of the loader's previous failure.
    shutil.copyfile(support.kernels_dir() / "libmoe_sum.so", tmp_path / "liblayernorm_cuda.so")
    missing = "/nonexistent/" + "k" * 40
    results = fresh(f"""
        def loader_call(phase, info):
            try:
                ctypes.CDLL('/elsewhere/' + 'z' * 40 + '.so')
            except OSError:
                pass

        bridge._set_kernel_dir({missing!r})
        failures = [during_collections(loader_call, bridge.layernorm_bias_cuda, *LAYERNORM)]
        bridge._set_kernel_dir({str(tmp_path)!r})
        failures.append(during_collections(loader_call, bridge.layernorm_bias_cuda, *LAYERNORM))
        failures.append(during_collections(loader_call, bridge.cubin_module_load_from_bytes,
                                           b'kern', 'kern', 0, 'm', 0, 0))
        for e in failures:
            report((text(e), text(e.__cause__)))
    """, support.NO_DRIVER)
    (library, library_cause), symbol, driver = results
    assert re.fullmatch(rf"RuntimeError: Cannot load kernel '{missing}/layernorm_cuda.so' "
                        r"\(Win32 error \d+\)", library)
    assert library_cause == (f"OSError: {missing}/layernorm_cuda.so: cannot open shared object "
                             "file: No such file or directory")
    assert symbol == (
        "RuntimeError: Symbol not found: tavrine_layernorm_bias_cuda (Win32 error 0)",
        f"OSError: {tmp_path}/liblayernorm_cuda.so: undefined symbol: tavrine_layernorm_bias_cuda")
    assert driver == ("RuntimeError: dlopen(libcuda.so.1) failed",
                      "OSError: libcuda.so.1: cannot open shared object file: "
                      "No such file or directory")


def test_both_candidates_use_the_directory_read_when_the_load_began():
    # The override changes while the first candidate's failure is reported; the
    # new one is longer, so the old length would cut it to a directory nobody
    # set. Had it changed before the load, the message would name it whole.
    first, second = "/nonexistent/a", "/elsewhere/bbbbbbbbbb"
    results = fresh(f"""
        bridge._set_kernel_dir({first!r})
        outcome(layernorm)  # loads the device information, so that the load comes first
        changed = []

        def set_dir(phase, info):
            changed.append(phase)
            bridge._set_kernel_dir({second!r})

        failure = during_collections(set_dir, bridge.layernorm_bias_cuda, *LAYERNORM)
        report((text(failure).split(' (')[0], bool(changed)))
    """)
    message, changed = results[0]
    assert message == f"RuntimeError: Cannot load kernel '{first}/layernorm_cuda.so'"
    assert changed or sys.version_info >= (3, 12)


# ---- kernel entry points ------------------------------------------------------------


def test_an_entry_point_resolved_while_the_library_loads_is_kept(tmp_path):
    # The import of the package, on the way to the package directory, calls the
    # same entry with another directory set: that call resolves the entry first.
    home = str(support.kernels_dir())
    shutil.copyfile(f"{home}/liblayernorm_cuda.so", tmp_path / "liblayernorm_cuda.so")
    results = fresh(f"""
        package = types.ModuleType('tavrine_kernels')
        package.__file__ = {home!r} + '/__init__.py'
        sys.modules['tavrine_kernels'] = package
        real_import = builtins.__import__
        inner = []

        def import_hook(name, *rest):
            if name == 'tavrine_kernels' and not inner:
                bridge._set_kernel_dir({str(tmp_path)!r})
                inner.append(outcome(layernorm))
                bridge._set_kernel_dir('')
            return real_import(name, *rest)

        builtins.__import__ = import_hook
        report(outcome(layernorm))
        builtins.__import__ = real_import
        report((inner, outcome(layernorm)))
        report([ctypes.CDLL(d + '/liblayernorm_cuda.so').rec_calls()
                for d in ({str(tmp_path)!r}, {home!r})])
    """)
    assert results == ["ok", (["ok"], "ok"), [3, 0]]
