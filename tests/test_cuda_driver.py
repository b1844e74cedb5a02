"""The CUDA driver binding and the CUDA result check, against the stand-in
driver. The binding is process-wide and never reset: every scenario runs in a
fresh interpreter."""
import ctypes.util

import pytest

import support

PRELUDE = """
import support
from support import report, outcome, outcome_and_cause
from tavrine_kernels import _pybridge as bridge
cuda = support.fake_torch_cuda(real=False)

def load(image=b'an image holding kern', name='kern', device=0, key='m', opt_in=0, cluster=0):
    return bridge.cubin_module_load_from_bytes(image, name, device, key, opt_in, cluster)
"""

NO_REAL_DRIVER = pytest.mark.skipif(
    ctypes.util.find_library("cuda") is not None,
    reason="a CUDA driver is installed: the loader would find it")


def fresh(body, variant="full"):
    return support.fresh(PRELUDE + body, variant)


def test_import_and_refused_arguments_leave_the_driver_unopened():
    results = fresh("""
report(support.maps_driver())
report(outcome(lambda: bridge.cubin_module_load_from_bytes(b'x', 'k', 0, 'm', 0)))
report(outcome(lambda: bridge.cubin_module_load_from_bytes('x', 'k', 0, 'm', 0, 0)))
report((support.maps_driver(), cuda.current_device_calls))
""")
    assert results == [
        False,
        "TypeError: function takes exactly 6 arguments (5 given)",
        "TypeError: a bytes-like object is required, not 'str'",
        (False, 0),
    ]


@NO_REAL_DRIVER
def test_missing_driver_library_raises_with_the_loaders_text_as_cause_on_every_attempt():
    results = fresh("""
for _ in range(2):
    report(outcome_and_cause(load))
""", support.NO_DRIVER)
    assert results == [(
        "RuntimeError: dlopen(libcuda.so.1) failed",
        "OSError: libcuda.so.1: cannot open shared object file: No such file or directory",
    )] * 2


@pytest.mark.parametrize("missing", support.ENTRY_POINTS)
def test_missing_entry_point_is_named_cuinit_is_not_called_and_the_next_load_retries(missing):
    results = fresh("""
for _ in range(2):
    report(outcome_and_cause(load))
report(support.standin().all_calls())
""", f"without_{missing}")
    library = support.variant_dir(f"without_{missing}") / "libcuda.so.1"
    assert results == [(
        f"RuntimeError: Symbol not found: {missing} (Win32 error 0)",
        f"OSError: {library}: undefined symbol: {missing}",
    )] * 2 + [{}]


def test_of_several_missing_entry_points_the_last_in_lookup_order_is_named():
    results = fresh("""
report(outcome(load))
""", support.TWO_MISSING)
    assert results == ["RuntimeError: Symbol not found: cuGetErrorString (Win32 error 0)"]


def test_cuinit_failure_keeps_its_message_gives_the_driver_texts_as_cause_and_retries():
    results = fresh("""
drv = support.standin()
drv.set_error_text(100, 'CUDA_ERROR_NO_DEVICE', 'no CUDA-capable device is detected')
drv.set_error_text(34, 'CUDA_ERROR_STUB_LIBRARY', None)
for code in (100, 100, 34, 3):
    drv.set_result('cuInit', code)
    report(outcome_and_cause(load))
report(drv.all_calls())
drv.set_result('cuInit', 0)
report(outcome(load))
for _ in range(3):
    load()
bridge.cute_cubin_launch(load(), support.launch_args_address(), support.working_type()(0, (1,)),
                         support.kernel_params_address())
report((drv.calls('cuInit'), drv.record.init_flags))
""")
    assert results == [
        ("RuntimeError: cuInit(0) failed",
         "RuntimeError: CUDA error 100 CUDA_ERROR_NO_DEVICE: no CUDA-capable device is detected"),
        ("RuntimeError: cuInit(0) failed",
         "RuntimeError: CUDA error 100 CUDA_ERROR_NO_DEVICE: no CUDA-capable device is detected"),
        ("RuntimeError: cuInit(0) failed", "RuntimeError: CUDA error 34 CUDA_ERROR_STUB_LIBRARY"),
        ("RuntimeError: cuInit(0) failed", None),
        {"cuInit": 4, "cuGetErrorName": 4, "cuGetErrorString": 4},
        "ok",
        (5, 0),
    ]


# (code, name, description, the text after "CUDA error ")
LONG_NAME = "N" * 300
DESCRIPTIONS = [
    (999, "CUDA_ERROR_UNKNOWN", "unknown error", "999 CUDA_ERROR_UNKNOWN: unknown error"),
    (7, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES", None, "7 CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES"),
    (8, None, "only a description", "8: only a description"),
    (9, None, None, "9"),
    (-5, "NEGATIVE", None, "-5 NEGATIVE"),
    # "CUDA error 11 " + 300 + ": " is 316 characters: a description of 195 fills
    # the 511 characters exactly, one more is cut.
    (11, LONG_NAME, "d" * 195, f"11 {LONG_NAME}: {'d' * 195}"),
    (12, LONG_NAME, "d" * 196, f"12 {LONG_NAME}: {'d' * 195}"),
    (13, LONG_NAME, "d" * 900, f"13 {LONG_NAME}: {'d' * 195}"),
]


def test_failed_result_names_the_call_the_code_and_the_drivers_texts_cut_at_511_characters():
    results = fresh(f"""
drv = support.standin()
load()
report(drv.all_calls().get('cuGetErrorName', 0) + drv.all_calls().get('cuGetErrorString', 0))
for code, name, description, _ in {DESCRIPTIONS!r}:
    drv.set_error_text(code, name, description)
    drv.set_result('cuCtxGetDevice', code)
    report(outcome(load))
# The results of the two text calls are ignored; the texts they give count.
drv.set_result('cuGetErrorName', 1)
drv.set_result('cuGetErrorString', 100)
drv.set_result('cuCtxGetDevice', 999)
report(outcome(load))
""")
    assert results[0] == 0
    assert results[1:] == [f"RuntimeError: cuCtxGetDevice failed: CUDA error {text}"
                           for *_, text in DESCRIPTIONS + DESCRIPTIONS[:1]]
    assert all(len(r) - len("RuntimeError: cuCtxGetDevice failed: ") <= 511 for r in results[1:])
