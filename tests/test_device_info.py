"""The current device index and multiprocessor count, taken from torch.cuda
once per process. Every scenario starts in a fresh interpreter."""
import textwrap

import support

PRELUDE = """
import sys, support
from tavrine_kernels import _pybridge as bridge
bridge._set_kernel_dir(str(support.kernels_dir()))
T = support.working_type()

def layernorm():
    x = T(0x1000, (2, 3))
    return bridge.layernorm_bias_cuda(x, x, x, x, 1e-5, 0)

def linear():
    x = T(0x1000, (8, 64))
    return bridge.linear(x, x, x, 0, None, 0)

def device_index_passed():
    # linear passes the cached device index just before the stream
    return support.last_call('fused_linear')[-2][1]

def outcome(call):
    try:
        call()
        return 'ok'
    except Exception as e:
        return f'{type(e).__name__}: {e}'

def opened():
    return 'liblayernorm_cuda' in open('/proc/self/maps').read()
"""


def fresh(body):
    return support.run_fresh_ok(PRELUDE + textwrap.dedent(body)).splitlines()


def test_missing_torch_fails_every_entry_with_the_import_error_before_any_library_opens():
    lines = fresh("""
        sys.modules['torch'] = None
        print(outcome(layernorm).split(':')[0], opened())
    """)
    assert lines == ["ModuleNotFoundError False"]


def test_each_failing_step_passes_its_exception_through_and_caches_nothing():
    lines = fresh("""
        import types
        cuda = support.fake_torch_cuda(real=False)
        steps = [
            ('current_device raises', lambda: setattr(cuda, 'fail_current_device', KeyError('cd'))),
            ('index not an int', lambda: (setattr(cuda, 'fail_current_device', None), setattr(cuda, 'index', 'zero'))),
            ('index too large', lambda: setattr(cuda, 'index', 2**70)),
            ('properties raise', lambda: (setattr(cuda, 'index', 3), setattr(cuda, 'fail_properties', LookupError('gp')))),
            ('no count', lambda: (setattr(cuda, 'fail_properties', None), setattr(cuda, 'sm_count', None))),
        ]
        for name, arrange in steps:
            arrange()
            print(name, '->', outcome(layernorm), opened())
        cuda.sm_count = 80
        print(outcome(layernorm), cuda.current_device_calls, cuda.properties_calls, cuda.properties_devices[-1])
    """)
    assert lines == [
        "current_device raises -> KeyError: 'cd' False",
        "index not an int -> TypeError: 'str' object cannot be interpreted as an integer False",
        "index too large -> OverflowError: Python int too large to convert to C long False",
        "properties raise -> LookupError: gp False",
        "no count -> TypeError: 'NoneType' object cannot be interpreted as an integer False",
        "ok 6 3 3",
    ]


def test_missing_count_attribute_passes_the_attribute_error_through():
    lines = fresh("""
        import types
        cuda = support.fake_torch_cuda(real=False)
        cuda.get_device_properties = lambda i: types.SimpleNamespace()
        sys.modules['torch.cuda'].get_device_properties = cuda.get_device_properties
        print(outcome(layernorm).split(':')[0])
    """)
    assert lines == ["AttributeError"]


def test_values_are_taken_once_and_never_refreshed():
    lines = fresh("""
        cuda = support.fake_torch_cuda(real=False, current_device=5, multi_processor_count=44)
        print(outcome(layernorm), cuda.current_device_calls, cuda.properties_calls)
        cuda.index = 1
        cuda.sm_count = 7
        print(outcome(linear), outcome(layernorm), cuda.current_device_calls, cuda.properties_calls)
        print(device_index_passed())
    """)
    assert lines == ["ok 1 1", "ok ok 1 1", "5"]


def test_first_call_survives_a_failed_allocation_at_every_step_and_then_succeeds():
    # A forked child starts from the untouched state. In child k the k-th
    # allocation of the first call fails: the call raises MemoryError or, where
    # the interpreter absorbs the failure, succeeds; either way it keeps nothing
    # half made, and the same call succeeds right after. The attribute names
    # are interned among these steps. No child may die of a signal.
    lines = fresh("""
        import _testcapi, os
        support.fake_torch_cuda(real=False)
        x = T(0x1000, (2, 3))
        call = lambda: bridge.layernorm_bias_cuda(x, x, x, x, 1e-5, 0)
        for k in range(400):
            read, write = os.pipe()
            if os.fork() == 0:
                _testcapi.set_nomemory(k, k + 1)
                try:
                    first = outcome(call)
                finally:
                    _testcapi.remove_mem_hooks()
                os.write(write, f'{first.split(":")[0]} {outcome(call)}'.encode())
                os._exit(0)
            os.close(write)
            result = os.read(read, 1000).decode()
            os.close(read)
            status = os.wait()[1]
            # without a result the allocation failed in this harness itself
            print(result or ('signal' if os.WIFSIGNALED(status) else 'harness'))
    """)
    assert set(lines) - {"harness"} == {"MemoryError ok", "ok ok"}
    assert lines[-50:] == ["ok ok"] * 50  # past the last allocation of the call
