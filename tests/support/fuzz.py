"""Calls the module's twelve functions with generated argument tuples and
checks that every call ends with a result or an exception, never a crash and
never an exception the interpreter had to make up (SystemError).

Run it in a fresh interpreter that finds the stand-in CUDA driver (the test
test_fuzz.py does): python -c "from support import fuzz; fuzz.main(EXAMPLES)".
The callers' contract is kept: raw addresses are 0 or live host buffers of the
size the function reads, and int payloads of the exchange API attribute are 0
or real tables.
"""
import ctypes
import sys
import time

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import faketensor
import support
from tavrine_kernels import _pybridge as bridge

FUNCTIONS = [
    bridge.layernorm_bias_cuda, bridge.tau_tail_apply_cuda, bridge.moe_sum_bf16,
    bridge.rotary_embedding, bridge.reshape_and_cache_flash, bridge.fused_mlp_gelu_bias_residual,
    bridge.fused_linear_bias_residual, bridge.linear, bridge.cubin_module_load_from_bytes,
    bridge.cute_cubin_launch, bridge.cute_cubin_launch_uniform_1d, bridge._set_kernel_dir,
]
NAMES = ["__dlpack_c_exchange_api__", "__c_dlpack_exchange_api__"]
EDGES = [0, 1, -1, 2 ** 31 - 1, -2 ** 31, 2 ** 31, 2 ** 32 - 1, 2 ** 32, 2 ** 32 + 5,
         2 ** 63 - 1, -2 ** 63, 2 ** 63, 2 ** 64 - 1, 2 ** 64, -2 ** 64]

# Live host buffers for the raw-address arguments of the launches: a kernel
# parameter array of 32 pointers to 64 bytes each, and launch_args buffers.
_cells = [ctypes.create_string_buffer(64) for _ in range(32)]
_array = (ctypes.c_void_p * 32)(*[ctypes.addressof(c) for c in _cells])
PARAMS = ctypes.addressof(_array)


def launch_args(grid, block, cluster, cooperative):
    return support.launch_args_address(grid, block, 0, cluster, cooperative)


def tensor_classes():
    """FakeTensor subclasses with every kind of payload under either name, some
    with the other name set as well; made once, since each lookup of a new type
    displaces the exchange API cache's key anyway."""
    payloads = ([faketensor.table_address(name) for name in faketensor.TABLE_NAMES]
                + [faketensor.table_capsule(name) for name in faketensor.TABLE_NAMES]
                + [faketensor.table_capsule("working", "other_name"),
                   faketensor.table_capsule("working", None), 0, False, None, "table", 1.5])
    classes = [support.working_type()]
    for payload in payloads:
        for attribute in NAMES:
            classes.append(support.tensor_type(payload, attribute))
        both = support.tensor_type(payload, NAMES[0])
        setattr(both, NAMES[1], faketensor.table_capsule("other"))
        classes.append(both)
    return classes


CLASSES = tensor_classes()
int64 = st.one_of(st.sampled_from([e for e in EDGES if -2 ** 63 <= e < 2 ** 63]),
                  st.integers(-2 ** 63, 2 ** 63 - 1))


@st.composite
def fake_tensors(draw):
    cls = draw(st.sampled_from(CLASSES))
    ndim = draw(st.integers(0, 5))
    shape = draw(st.lists(int64, min_size=ndim, max_size=ndim))
    strides = draw(st.one_of(st.none(), st.lists(int64, min_size=ndim, max_size=ndim)))
    data = draw(st.integers(0, 2 ** 64 - 1))
    offset = draw(st.integers(0, 2 ** 64 - 1))
    device = (draw(st.integers(0, 16)), draw(st.integers(-2 ** 31, 2 ** 31 - 1)))
    return cls(data, shape, strides=strides, byte_offset=offset, device=device)


class TupleSubclass(tuple):
    def __len__(self):  # never consulted by the bridge
        return 1000


def tuples(items):
    return st.one_of(st.lists(items, max_size=20).map(tuple),
                     st.lists(items, max_size=20).map(TupleSubclass))


images = st.binary(max_size=64).flatmap(lambda b: st.sampled_from(
    [b, bytearray(b), memoryview(b), b + b"kern"]))

scalars = st.one_of(
    st.sampled_from(EDGES), st.floats(allow_nan=True), st.text(max_size=40),
    st.sampled_from(["kern", "", "m", "x" * 1100, "a\udcff"]), images, st.none())
leaves = st.one_of(scalars, fake_tensors())
values = st.one_of(leaves, tuples(leaves))
launch_buffers = st.builds(
    launch_args, st.tuples(*[st.integers(0, 2 ** 32 - 1)] * 3),
    st.tuples(*[st.integers(0, 2 ** 32 - 1)] * 3),
    st.tuples(*[st.integers(-2 ** 31, 2 ** 31 - 1)] * 3), st.integers(0, 2 ** 32 - 1))
LAUNCHES = {bridge.cute_cubin_launch, bridge.cute_cubin_launch_uniform_1d}


@st.composite
def calls(draw):
    """A function and an argument tuple. Where a launch reads an int as a raw
    address (handle, launch_args, kernel_params), the int is 0 or a live one."""
    function = draw(st.sampled_from(FUNCTIONS))
    args = draw(st.lists(values, max_size=10))
    if function in LAUNCHES:
        safe = {0: st.sampled_from([0, HANDLE[0]]), 1: st.one_of(st.just(0), launch_buffers),
                3: st.sampled_from([0, PARAMS])}
        for position, choice in safe.items():
            if position < len(args) and isinstance(args[position], int):
                args[position] = draw(choice)
    return function, tuple(args)


HANDLE = [0]  # the handle of a loaded module, set by main()
counter = {"calls": 0}


def check(function, args):
    counter["calls"] += 1
    try:
        result = function(*args)
    except SystemError as e:  # an error return without an exception, or the reverse
        raise AssertionError(f"{function.__name__}{args!r}: {e!r}")
    except Exception:
        return
    assert result is None or type(result) is int, (function.__name__, result)


def main(examples):
    support.fake_torch_cuda(real=False)
    bridge._set_kernel_dir(str(support.kernels_dir()))
    HANDLE[0] = bridge.cubin_module_load_from_bytes(b"kern", "kern", 0, "m", 0, 0)
    started = time.monotonic()

    @settings(max_examples=examples, deadline=None, database=None,
              suppress_health_check=list(HealthCheck))
    @given(calls())
    def run(call):
        function, args = call
        check(function, args)
        if function is bridge._set_kernel_dir:  # keep later kernel entries loadable
            bridge._set_kernel_dir(str(support.kernels_dir()))

    run()
    print(f"{counter['calls']} calls in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000)
