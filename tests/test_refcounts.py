"""Reference and allocation accounting for every function of the module, on its
success path and its failure paths, in one fresh interpreter with the stand-in
driver and the recording kernels: the arguments, their types and the interned
attribute names keep their counts (the exchange API cache holds its one key
type), and many repeated calls leave the allocated block count flat."""
import driver_support as ds

CASES = """
import gc, sys, support, faketensor, driver_support as ds
from driver_support import launch_args_address, kernel_params_address
from tavrine_kernels import _pybridge as bridge

support.fake_torch_cuda(real=False)
bridge._set_kernel_dir(str(support.kernels_dir()))
drv = ds.standin()
T = support.working_type()
NO_STREAM = support.table_type('no_stream')
FAILING = support.table_type('failing_view')
LA, PARAMS = launch_args_address(), kernel_params_address(1, 2)
HANDLE = bridge.cubin_module_load_from_bytes(b'kern', 'kern', 0, 'm', 0, 0)

def t(*shape):
    return T(0x1000, shape)

x2, x3, x1 = t(8, 16), t(4, 8, 16), t(16)
bad, unviewable = NO_STREAM(0x1000, (8, 16)), FAILING(0x1000, (8, 16))

class Tuple(tuple):
    pass

image = bytearray(b'kern kernel image')
# (label, function, arguments, driver entry point made to fail or None)
cases = [
    ('layernorm', bridge.layernorm_bias_cuda, (x2, x2, x1, x1, 1e-5, 0), None),
    ('layernorm view', bridge.layernorm_bias_cuda, (x2, unviewable, x1, x1, 1e-5, 0), None),
    ('layernorm stream', bridge.layernorm_bias_cuda, (x2, x2, x1, bad, 1e-5, 0), None),
    ('layernorm dims', bridge.layernorm_bias_cuda, (x2, x1, x1, x1, 1e-5, 0), None),
    ('tau_tail', bridge.tau_tail_apply_cuda, (t(2, 5, 96), t(16), x1, x1, 0), None),
    ('tau_tail H', bridge.tau_tail_apply_cuda, (t(2, 5, 96), t(1), x1, x1, 0), None),
    ('moe_sum', bridge.moe_sum_bf16, (x3, x2), None),
    ('moe_sum order', bridge.moe_sum_bf16, (x3, object()), None),
    ('rotary', bridge.rotary_embedding, (x2, x3, x3, 16, x2), None),
    ('kv_cache', bridge.reshape_and_cache_flash, (x3, x3, t(4, 16, 2, 8), x1, x1, x1, x1, 0, 1), None),
    ('fused_mlp', bridge.fused_mlp_gelu_bias_residual, (x1, x1, x2, x2, x1, x2, x1, x1, 0), None),
    ('fused_linear_residual', bridge.fused_linear_bias_residual, (x1, x2, x2, x1, x1, 0), None),
    ('linear', bridge.linear, (x1, x2, x2, 0, None, 0), None),
    ('linear bias', bridge.linear, (x1, x2, x2, 1, x1, 0), None),
    ('linear no table', bridge.linear, (x1, x2, x2, 1, None, 0), None),
    ('parse', bridge.linear, (x1, x2), None),
    ('set_kernel_dir', bridge._set_kernel_dir, (str(support.kernels_dir()),), None),
    ('set_kernel_dir long', bridge._set_kernel_dir, ('x' * 1024,), None),
    ('load hit', bridge.cubin_module_load_from_bytes, (image, 'kern', 0, 'm', 1, 1), None),
    ('load device', bridge.cubin_module_load_from_bytes, (image, 'kern', 3, 'm', 0, 0), None),
    ('load ctx', bridge.cubin_module_load_from_bytes, (image, 'kern', 0, 'm', 0, 0), 'cuCtxGetDevice'),
    ('load missing kernel', bridge.cubin_module_load_from_bytes, (image, 'absent', 0, 'm2', 0, 0), None),
    ('load step', bridge.cubin_module_load_from_bytes, (image, 'kern', 0, 'm3', 1, 0), 'cuKernelSetAttribute'),
    ('launch', bridge.cute_cubin_launch, (HANDLE, LA, x2, PARAMS), None),
    ('launch null handle', bridge.cute_cubin_launch, (0, LA, x2, PARAMS), None),
    ('launch bad handle', bridge.cute_cubin_launch, ('handle', LA, x2, PARAMS), None),
    ('launch null params', bridge.cute_cubin_launch, (HANDLE, LA, x2, 0), None),
    ('launch null args', bridge.cute_cubin_launch, (HANDLE, 0, x2, PARAMS), None),
    ('launch stream', bridge.cute_cubin_launch, (HANDLE, LA, bad, PARAMS), None),
    ('launch driver', bridge.cute_cubin_launch, (HANDLE, LA, x2, PARAMS), 'cuLaunchKernelEx'),
    ('uniform', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, (x2, x3, x1)), None),
    ('uniform subclass', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, Tuple((x2, x1))), None),
    ('uniform list', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, [x2]), None),
    ('uniform empty', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, ()), None),
    ('uniform 17', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, (x2,) * 17), None),
    ('uniform 0-dim', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, (x2, t())), None),
    ('uniform view', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, (x2, unviewable)), None),
    ('uniform stream', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, (x2, bad)), None),
    ('uniform driver', bridge.cute_cubin_launch_uniform_1d, (HANDLE, LA, (x2,)), 'cuLaunchKernelEx'),
]

names = [sys.intern('__dlpack_c_exchange_api__'), sys.intern('__c_dlpack_exchange_api__')]

def counts(objects):
    return [sys.getrefcount(o) for o in objects]

def call(function, args, failing):
    if failing:
        drv.set_result(failing, 700)
    try:
        function(*args)
        result = 'ok'
    except Exception as e:
        result = type(e).__name__
    finally:
        if failing:
            drv.set_result(failing, 0)
    return result

for label, function, args, failing in cases:
    items = list(args) + [item for a in args if type(a) is Tuple or type(a) is tuple for item in a]
    watched = items + [type(o) for o in items] + names
    results = {call(function, args, failing) for _ in range(50)}  # warm-up: caches filled
    gc.collect()
    before, blocks = counts(watched), sys.getallocatedblocks()
    for _ in range(200):
        call(function, args, failing)
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    ds.report((label, sorted(results), counts(watched) == before, grown))
"""

EXPECTED = {
    "layernorm": "ok", "layernorm view": "ValueError", "layernorm stream": "RuntimeError",
    "layernorm dims": "ValueError", "tau_tail": "ok", "tau_tail H": "ValueError",
    "moe_sum": "ok", "moe_sum order": "RuntimeError", "rotary": "ok", "kv_cache": "ok",
    "fused_mlp": "ok", "fused_linear_residual": "ok", "linear": "ok", "linear bias": "ok",
    "linear no table": "RuntimeError", "parse": "TypeError", "set_kernel_dir": "ok",
    "set_kernel_dir long": "ValueError", "load hit": "ok", "load device": "RuntimeError",
    "load ctx": "RuntimeError", "load missing kernel": "RuntimeError",
    "load step": "RuntimeError", "launch": "ok", "launch null handle": "ValueError",
    "launch bad handle": "ValueError", "launch null params": "ValueError",
    "launch null args": "ValueError", "launch stream": "RuntimeError",
    "launch driver": "RuntimeError", "uniform": "ok", "uniform subclass": "ok",
    "uniform list": "TypeError", "uniform empty": "ValueError", "uniform 17": "ValueError",
    "uniform 0-dim": "ValueError", "uniform view": "ValueError", "uniform stream": "RuntimeError",
    "uniform driver": "RuntimeError",
}


def test_every_function_keeps_counts_and_allocations_flat_on_every_path():
    rows = ds.fresh(CASES)
    assert {label: results for label, results, _, _ in rows} == {
        label: [result] for label, result in EXPECTED.items()}
    assert [label for label, _, same, _ in rows if not same] == []
    # A few blocks of slack for the interpreter's own free lists.
    assert [(label, grown) for label, _, _, grown in rows if grown > 3] == []
