"""The model layers' kernel entries (tavrine_kernels.ops._model_kernels) and
their kernel libraries: the module's namespace and its first use, the entry
protocol's messages, the results of the host and CUDA builds against torch,
the codes they refuse inputs with.

Every scenario runs in a fresh interpreter that loads the module from its file
(importing tavrine_kernels.ops would import torch), with the kernel directory
of the build under test.
"""
import ast
import functools
import json
import subprocess
import textwrap

import pytest

import support
from test_host_kernels import (CUDA_BUILT, DEVICES, ISA_CAPS, EXACT, GEMM_FLOAT32, HAS_TORCH, HOST_DIR, PACKAGE_DIR,
                               TOLERANCE, _cases, _largest_error, _randn, needs_torch, on_threads)

MODULE_FILE = next((PACKAGE_DIR / "ops").glob("_model_kernels.*.so"))
CODE = {"float32": 0, "bfloat16": 1, "float16": 2}
POSITION_CODE = {"int64": 0, "int32": 1}

# Loads the module without importing tavrine_kernels.ops (which imports torch).
LOAD = f"""
import importlib.util
found = importlib.util.spec_from_file_location("tavrine_kernels.ops._model_kernels", {str(MODULE_FILE)!r})
mk = importlib.util.module_from_spec(found)
found.loader.exec_module(mk)
"""


# ---- the module -----------------------------------------------------------------------

def test_module_holds_one_function_per_row_then_its_two_helpers():
    out = support.run_fresh_ok(LOAD + textwrap.dedent("""
        import sys
        print([n for n in vars(mk) if not n.startswith("__")])
        print('torch' in sys.modules, open('/proc/self/maps').read().count('host_kernels'))
    """))
    rows = list(support.MODEL_TABLE)
    assert out.splitlines() == [str(rows + ["_set_kernel_dir", "load_device_information"]), "False 0"]


def test_stub_names_every_function_with_one_positional_parameter_per_conversion():
    tree = ast.parse((PACKAGE_DIR / "ops" / "_model_kernels.pyi").read_text())
    stubs = {node.name: node.args for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert list(stubs) == [*support.MODEL_TABLE, "_set_kernel_dir", "load_device_information"]
    for method, entry in support.MODEL_TABLE.items():
        assert (len(stubs[method].posonlyargs), stubs[method].args) == (len(entry.format), [])


@pytest.mark.parametrize("base", sorted(support.MODEL_KERNELS))
def test_host_library_exports_only_its_symbol_and_runs_no_initialiser(base, tmp_path):
    path = HOST_DIR / f"lib{base}.so"
    nm = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                        check=True).stdout
    assert [line.split()[-1] for line in nm.splitlines() if line.strip()] == [support.MODEL_KERNELS[base][0]]
    if not support.SANITIZER_PRELOAD:
        assert support.init_array_size(path) == support.toolchain_init_array_size(tmp_path)


# ---- the entry protocol: what the bridge's entries do, these do -----------------------
# Fake tensors over one buffer: m(*shape) lies in it, null(*shape) has address 0.

PRELUDE = LOAD + """
import ctypes, json, math, struct, support
support.fake_torch_cuda(real=False, current_device={device}, multi_processor_count={sm_count})
mk._set_kernel_dir({kernel_dir!r})
T = support.working_type()
memory = ctypes.create_string_buffer(b'\\x3f' * (1 << 16))
negative_memory = ctypes.create_string_buffer(struct.pack('<2q', 0, -1))
negative = T(ctypes.addressof(negative_memory), (1, 2))

def m(*shape):
    return T(ctypes.addressof(memory), shape)

def null(*shape):
    return T(0, shape)

results = {{}}
for name, call in {calls!r}:
    before = memory.raw
    try:
        outcome = repr(eval('mk.' + call))
    except Exception as e:
        outcome = f'{{type(e).__name__}}: {{e}}'
    results[name] = [outcome, memory.raw == before]
print(json.dumps(results))
"""


def _run(calls, kernel_dir=HOST_DIR, device=0, sm_count=4):
    out = support.run_fresh_ok(PRELUDE.format(device=device, sm_count=sm_count, calls=list(calls.items()),
                                              kernel_dir=str(kernel_dir)))
    return json.loads(out.splitlines()[-1])


PROTOCOL = {
    # call -> outcome, as the bridge's entries give them
    "rms_norm(m(2, 8), m(8), m(8), 1e-6, 0, None, None, 0)":
        "ValueError: rms_norm: argument 2 needs at least 2 dimensions, got 1",
    "rms_norm(m(2, 8), m(2, 8), m(8), 1e-6, 1, m(2, 8), m(8), 0)":
        "ValueError: rms_norm: argument 7 needs at least 2 dimensions, got 1",
    "rms_norm(m(2, 8), m(2, 8), m(8), 1e-6, 1, None, m(2, 8), 0)":
        "RuntimeError: Tensor type does not expose __dlpack_c_exchange_api__",
    "silu_and_mul(m(2, 4), m(2, 8))": "TypeError: function takes exactly 3 arguments (2 given)",
    "silu_and_mul(m(2, 4), m(2, 8), 2 ** 31)":
        "OverflowError: signed integer is greater than maximum",
    "rotary_embedding_typed(m(1, 2), m(1, 2, 16), m(1, 2, 8), 8, m(8), 0, 1, 1)":
        "ValueError: rotary_embedding_typed: argument 5 needs at least 2 dimensions, got 1",
}


def test_entries_parse_view_and_refuse_as_the_bridges_do():
    results = _run({call: call for call in PROTOCOL})
    assert {call: results[call][0] for call in PROTOCOL} == PROTOCOL


def test_without_residual_the_residual_and_sum_are_not_looked_at():
    call = "rms_norm(m(2, 8), m(2, 8), m(8), 1e-6, 0, 'not a tensor', None, 0)"
    assert _run({call: call})[call] == ["None", False]  # written: the norm of the buffer's rows


def test_a_missing_library_is_named_as_the_bridge_names_it(tmp_path):
    call = "silu_and_mul(m(2, 4), m(2, 8), 0)"
    outcome, kept = _run({call: call}, kernel_dir=tmp_path)[call]
    assert outcome.startswith(f"RuntimeError: Cannot load kernel '{tmp_path}/silu_and_mul.so' (Win32 error ")
    assert kept


# ---- refusals -------------------------------------------------------------------------
# A refused call returns its code before touching memory: the buffer stays as it was.

REFUSALS = [
    # label, what is refused, call, code
    ("rms_norm", "element type code 3", "rms_norm(m(2, 8), m(2, 8), m(8), 1e-6, 0, None, None, 3)", 1),
    ("rms_norm", "has_residual 2", "rms_norm(m(2, 8), m(2, 8), m(8), 1e-6, 2, m(2, 8), m(2, 8), 0)", 1),
    ("rms_norm", "negative rows", "rms_norm(m(2, 8), m(-2, 8), m(8), 1e-6, 0, None, None, 0)", 2),
    ("rms_norm", "2^64 elements", "rms_norm(m(2, 8), m(2 ** 62, 4), m(4), 1e-6, 0, None, None, 0)", 2),
    ("rms_norm", "null weight", "rms_norm(m(2, 8), m(2, 8), null(8), 1e-6, 0, None, None, 1)", 4),
    ("rms_norm", "null residual", "rms_norm(m(2, 8), m(2, 8), m(8), 1e-6, 1, null(2, 8), m(2, 8), 2)", 4),
    ("rms_norm", "null sum_out", "rms_norm(m(2, 8), m(2, 8), m(8), 1e-6, 1, m(2, 8), null(2, 8), 0)", 4),
    ("rms_norm", "negative eps", "rms_norm(m(2, 8), m(2, 8), m(8), -1e-6, 0, None, None, 0)", 5),
    ("rms_norm", "nan eps", "rms_norm(m(2, 8), m(2, 8), m(8), math.nan, 1, m(2, 8), m(2, 8), 0)", 5),
    ("rms_norm", "infinite eps", "rms_norm(m(2, 8), m(2, 8), m(8), math.inf, 0, None, None, 1)", 5),
    ("silu_and_mul", "element type code -1", "silu_and_mul(m(2, 4), m(2, 8), -1)", 1),
    ("silu_and_mul", "negative rows", "silu_and_mul(m(2, 4), m(-1, 8), 0)", 2),
    ("silu_and_mul", "x not twice out's width", "silu_and_mul(m(2, 4), m(2, 9), 0)", 3),
    ("silu_and_mul", "2^63 bytes", "silu_and_mul(m(2, 2 ** 61), m(2, 2 ** 62), 0)", 2),
    ("silu_and_mul", "null out", "silu_and_mul(null(2, 4), m(2, 8), 1)", 4),
    ("rotary_embedding_typed", "position type code 2",
     "rotary_embedding_typed(m(1, 2), m(1, 2, 16), m(1, 2, 8), 8, m(8, 8), 2, 0, 0)", 1),
    ("rotary_embedding_typed", "element type code 3",
     "rotary_embedding_typed(m(1, 2), m(1, 2, 16), m(1, 2, 8), 8, m(8, 8), 0, 3, 0)", 1),
    ("rotary_embedding_typed", "cache type code 5",
     "rotary_embedding_typed(m(1, 2), m(1, 2, 16), m(1, 2, 8), 8, m(8, 8), 1, 1, 5)", 1),
    ("rotary_embedding_typed", "head size 0",
     "rotary_embedding_typed(m(1, 2), m(1, 2, 16), m(1, 2, 16), 0, m(8, 8), 0, 1, 1)", 2),
    ("rotary_embedding_typed", "query width not whole heads",
     "rotary_embedding_typed(m(1, 2), m(1, 2, 100), m(1, 2, 64), 64, m(8, 64), 0, 2, 0)", 3),
    ("rotary_embedding_typed", "rotated dims past the head",
     "rotary_embedding_typed(m(1, 2), m(1, 2, 16), m(1, 2, 8), 8, m(8, 16), 1, 2, 2)", 3),
    ("rotary_embedding_typed", "null key",
     "rotary_embedding_typed(m(1, 2), m(1, 2, 16), null(1, 2, 8), 8, m(8, 8), 0, 1, 0)", 4),
    ("rotary_embedding_typed", "a negative int64 position",
     "rotary_embedding_typed(negative, m(1, 2, 16), m(1, 2, 8), 8, m(8, 8), 0, 1, 1)", 6),
    ("rotary_embedding_typed", "a negative int32 position",
     "rotary_embedding_typed(T(ctypes.addressof(negative_memory) + 8, (1, 2)), m(1, 2, 16), "
     "m(1, 2, 8), 8, m(8, 8), 1, 2, 0)", 6),
    # the linear layers and the MLP block with a weight layout code
    ("linear_typed", "layout code 2", "linear_typed(m(2, 4), m(2, 3), m(4, 3), 0, None, 0, 2)", 1),
    ("linear_typed", "element type code 3", "linear_typed(m(2, 4), m(2, 3), m(4, 3), 0, None, 3, 1)", 1),
    ("linear_typed", "2^31 + 1 out features, cut to negative",
     "linear_typed(m(2, 4), m(2, 3), m(2 ** 31 + 1, 3), 0, None, 0, 1)", 2),
    ("linear_typed", "null x", "linear_typed(m(2, 4), null(2, 3), m(4, 3), 1, m(4), 1, 1)", 4),
    ("linear_residual_typed", "layout code -1",
     "linear_residual_typed(m(2, 4), m(2, 3), m(4, 3), m(4), m(2, 4), 0, -1)", 1),
    ("linear_residual_typed", "null residual",
     "linear_residual_typed(m(2, 4), m(2, 3), m(4, 3), m(4), null(2, 4), 2, 1)", 4),
    ("mlp_typed", "element type code 3",
     "mlp_typed(m(2, 4), m(2, 4), m(2, 3), m(5, 3), m(5), m(4, 5), m(4), m(2, 5), 0, 3, 0, 0)", 1),
    ("mlp_typed", "w2 layout code 2",
     "mlp_typed(m(2, 4), m(2, 4), m(2, 3), m(5, 3), m(5), m(4, 5), m(4), m(2, 5), 0, 1, 0, 2)", 1),
    ("mlp_typed", "gelu form 2",
     "mlp_typed(m(2, 4), m(2, 4), m(2, 3), m(5, 3), m(5), m(4, 5), m(4), m(2, 5), 2, 1, 1, 1)", 1),
    ("mlp_typed", "negative hidden features",
     "mlp_typed(m(2, 4), m(2, 4), m(2, 3), m(-5, 3), m(5), m(4, 5), m(4), m(2, 5), 0, 0, 1, 0)", 2),
    ("mlp_typed", "null b1",
     "mlp_typed(m(2, 4), m(2, 4), m(2, 3), m(5, 3), null(5), m(4, 5), m(4), m(2, 5), 0, 2, 1, 0)", 4),
]
# With the multiprocessor count 0 as the device information.
DEVICE_REFUSALS = [
    ("rotary_embedding_typed", "multiprocessor count 0",
     "rotary_embedding_typed(m(1, 2), m(1, 2, 16), m(1, 2, 8), 8, m(8, 8), 0, 1, 1)", 7),
]


@functools.lru_cache(maxsize=None)
def refusal_results(table, build):
    rows, sm_count = (REFUSALS, 4) if table == "inputs" else (DEVICE_REFUSALS, 0)
    # The CUDA builds refuse all but the positions' values (device memory) before any launch.
    calls = {f"{label}: {what}": call for label, what, call, code in rows if build == "host" or code != 6}
    return _run(calls, HOST_DIR if build == "host" else PACKAGE_DIR, sm_count=sm_count)


def _refusal_params(rows):
    needs_cuda_build = pytest.mark.skipif(not CUDA_BUILT, reason="the CUDA kernel libraries were not built")
    return ([pytest.param("host", *row, id=f"host: {row[0]}: {row[1]}") for row in rows] +
            [pytest.param("cuda", *row, id=f"cuda: {row[0]}: {row[1]}", marks=needs_cuda_build)
             for row in rows if row[3] != 6])


@pytest.mark.parametrize("build, label, what, call, code", _refusal_params(REFUSALS))
def test_refused_input_returns_its_code_and_writes_nothing(build, label, what, call, code):
    assert refusal_results("inputs", build)[f"{label}: {what}"] == [
        f"RuntimeError: Kernel '{label}' failed: {code}", True]


@pytest.mark.parametrize("build, label, what, call, code", _refusal_params(DEVICE_REFUSALS))
def test_invalid_device_information_is_refused(build, label, what, call, code):
    assert refusal_results("device information", build)[f"{label}: {what}"] == [
        f"RuntimeError: Kernel '{label}' failed: {code}", True]


@pytest.mark.skipif(not CUDA_BUILT or support.has_cuda_device(), reason="needs the CUDA build and no device")
def test_cuda_build_without_a_driver_returns_its_code_for_work_it_would_launch():
    calls = {"rms_norm": "rms_norm(m(2, 8), m(2, 8), m(8), 1e-6, 1, m(2, 8), m(2, 8), 1)",
             "silu_and_mul": "silu_and_mul(m(2, 4), m(2, 8), 2)",
             "rotary_embedding_typed": "rotary_embedding_typed(m(1, 2), m(1, 2, 16), m(1, 2, 8), 8, "
                                       "m(8, 8), 1, 1, 0)",
             "nothing to do": "rms_norm(m(0, 8), m(0, 8), m(8), 1e-6, 0, None, None, 1)"}
    results = _run(calls, PACKAGE_DIR)
    assert {name: outcome for name, (outcome, _) in results.items()} == {
        **{name: f"RuntimeError: Kernel '{name}' failed: 8" for name in calls if name in support.MODEL_TABLE},
        "nothing to do": "None"}


@pytest.mark.skipif(not CUDA_BUILT, reason="the CUDA kernel libraries were not built")
def test_cuda_gemm_rows_without_cublaslt_return_its_code_and_write_nothing():
    calls = {"linear_typed": "linear_typed(m(2, 4), m(2, 3), m(4, 3), 1, m(4), 1, 1)",
             "linear_residual_typed": "linear_residual_typed(m(2, 4), m(2, 3), m(4, 3), m(4), m(2, 4), 2, 1)",
             "mlp_typed": "mlp_typed(m(2, 4), m(2, 4), m(2, 3), m(5, 3), m(5), m(4, 5), m(4), m(2, 5), 1, 1, 1, 1)"}
    results = _run(calls, PACKAGE_DIR)
    assert results == {name: [f"RuntimeError: Kernel '{name}' failed: 10", True] for name in calls}


# ---- results against torch ---------------------------------------------------------------
# Each case makes its inputs, calls the entry and returns [(got, want, (atol, rtol))].

def rms_norm_case(torch, mk, rows, cols, dtype, residual, aliasing, eps):
    F = torch.nn.functional
    x, weight = _randn(torch, rows, cols, dtype=dtype, scale=3.0), _randn(torch, cols, dtype=dtype)
    if residual:
        r = _randn(torch, rows, cols, dtype=dtype)
        want_sum = x + r  # rounded to the dtype, as torch adds
        want = F.rms_norm(want_sum.float(), (cols,), weight.float(), eps)
        out = x if aliasing == "out is x" else torch.empty_like(x)
        sum_out = r if aliasing == "out is x" else x if aliasing == "sum into x" else torch.empty_like(x)
        mk.rms_norm(out, x, weight, eps, 1, r, sum_out, CODE[dtype])
        return [(out, want, TOLERANCE[dtype]), (sum_out, want_sum, EXACT)]
    want = F.rms_norm(x.float(), (cols,), weight.float(), eps)
    out = x if aliasing == "out is x" else torch.empty_like(x)
    mk.rms_norm(out, x, weight, eps, 0, None, None, CODE[dtype])
    return [(out, want, TOLERANCE[dtype])]


def silu_and_mul_case(torch, mk, rows, d, dtype):
    x = _randn(torch, rows, 2 * d, dtype=dtype, scale=4.0)
    x[0, :3] = torch.tensor([-200.0, 90.0, 0.0])  # e^-v infinite, sigmoid 1, zero
    want = torch.nn.functional.silu(x[:, :d].float()) * x[:, d:].float()
    out = torch.empty(rows, d, dtype=x.dtype)
    mk.silu_and_mul(out, x, CODE[dtype])
    return [(out, want, TOLERANCE[dtype])]


def rotary_typed_case(torch, mk, batch, seq, q_heads, kv_heads, size, rot, dtype, cache_dtype, index, sliced):
    if sliced:  # slices of one q|k|v tensor: token strides wider than the rows
        packed = _randn(torch, batch, seq, (q_heads + 2 * kv_heads) * size, dtype=dtype)
        query, key = packed[..., :q_heads * size], packed[..., q_heads * size:(q_heads + kv_heads) * size]
        untouched = packed[..., (q_heads + kv_heads) * size:].clone()
    else:
        query = _randn(torch, batch, seq, q_heads * size, dtype=dtype)
        key = _randn(torch, batch, seq, kv_heads * size, dtype=dtype)
    positions = torch.randint(0, 37, (batch, seq)).to(getattr(torch, index))
    cache = _randn(torch, 37, rot, dtype=cache_dtype)

    def rotated(t):
        x = t.float().reshape(batch, seq, -1, size)
        rows = cache.float()[positions.long()][:, :, None]
        cos, sin = rows[..., :rot // 2], rows[..., rot // 2:]
        x1, x2, rest = x[..., :rot // 2], x[..., rot // 2:rot], x[..., rot:]
        return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin, rest], -1).reshape(t.shape)

    want_query, want_key = rotated(query), rotated(key)
    mk.rotary_embedding_typed(positions, query, key, size, cache, POSITION_CODE[index], CODE[dtype],
                              CODE[cache_dtype])
    checks = [(query, want_query, TOLERANCE[dtype]), (key, want_key, TOLERANCE[dtype])]
    if sliced:
        checks.append((packed[..., (q_heads + kv_heads) * size:], untouched, EXACT))
    return checks


def _weight(torch, rows, cols, dtype, layout):
    """A (rows, cols) weight: contiguous (layout 0) or the transposed view of a
    contiguous (cols, rows) tensor (layout 1, GPT-2's Conv1D weight.t())."""
    scale = max(cols, 1) ** -0.5
    if layout:
        return _randn(torch, cols, rows, dtype=dtype, scale=scale).t()
    return _randn(torch, rows, cols, dtype=dtype, scale=scale)


def _gemm_tolerance(dtype):
    return GEMM_FLOAT32 if dtype == "float32" else TOLERANCE[dtype]


def linear_typed_case(torch, mk, m, k, n, dtype, layout, with_bias):
    x, weight = _randn(torch, m, k, dtype=dtype), _weight(torch, n, k, dtype, layout)
    bias = _randn(torch, n, dtype=dtype) if with_bias else None
    want = torch.nn.functional.linear(x.float(), weight.float(), bias.float() if with_bias else None)
    out = torch.empty(m, n, dtype=x.dtype)
    mk.linear_typed(out, x, weight, int(with_bias), bias, CODE[dtype], layout)
    return [(out, want, _gemm_tolerance(dtype))]


def linear_residual_typed_case(torch, mk, m, k, n, dtype, layout, in_place):
    x, weight = _randn(torch, m, k, dtype=dtype), _weight(torch, n, k, dtype, layout)
    bias, residual = _randn(torch, n, dtype=dtype), _randn(torch, m, n, dtype=dtype)
    want = torch.nn.functional.linear(x.float(), weight.float(), bias.float()) + residual.float()
    out = residual if in_place else torch.empty(m, n, dtype=x.dtype)
    mk.linear_residual_typed(out, x, weight, bias, residual, CODE[dtype], layout)
    return [(out, want, _gemm_tolerance(dtype))]


# The MLP block's output sums the hidden layer rounded to a half type, where a
# rounding that falls the other way moves the result by more than one unit.
MLP_TOLERANCE = {"float32": GEMM_FLOAT32, "bfloat16": (2e-2, 2.0 ** -6), "float16": (3e-3, 2.0 ** -9)}


def mlp_typed_case(torch, mk, m, k, n, o, dtype, gelu, w1_layout, w2_layout, in_place):
    F = torch.nn.functional
    x, w1, b1 = _randn(torch, m, k, dtype=dtype), _weight(torch, n, k, dtype, w1_layout), _randn(torch, n, dtype=dtype)
    w2, b2 = _weight(torch, o, n, dtype, w2_layout), _randn(torch, o, dtype=dtype)
    residual = _randn(torch, m, o, dtype=dtype)
    # In float, the hidden layer rounded once to the type, as the kernel keeps it.
    hidden = F.gelu(F.linear(x.float(), w1.float(), b1.float()), approximate=gelu).to(x.dtype)
    want = F.linear(hidden.float(), w2.float(), b2.float()) + residual.float()
    out = residual if in_place else torch.empty(m, o, dtype=x.dtype)
    workspace = torch.empty(m, n, dtype=x.dtype)
    mk.mlp_typed(out, residual, x, w1, b1, w2, b2, workspace, {"none": 0, "tanh": 1}[gelu], CODE[dtype],
                 w1_layout, w2_layout)
    return [(out, want, MLP_TOLERANCE[dtype]), (workspace, hidden, _gemm_tolerance(dtype))]


NUMERICAL = {
    # rows, cols, element type, residual, aliasing, eps
    **_cases(rms_norm_case, [
        (1, 1, "float32", False, "none", 1e-6), (5, 1000, "float32", False, "out is x", 1e-5),
        (3, 129, "bfloat16", False, "none", 1e-6), (4, 100, "float16", False, "out is x", 0.5),
        (6, 576, "float32", True, "none", 1e-6), (3, 96, "bfloat16", True, "out is x", 1e-5),
        (2, 70, "float16", True, "sum into x", 1e-6), (7, 64, "bfloat16", True, "sum into x", 0.0),
        # rows in shares over the threads
        (300, 520, "bfloat16", True, "sum into x", 1e-6), (200, 1000, "float32", False, "none", 1e-6),
    ], "rms_norm-{0}x{1}-{2}-residual{3}-{4}-eps{5}"),
    # rows, d, element type
    **_cases(silu_and_mul_case, [(1, 3, "float32"), (5, 1536, "float32"), (3, 77, "bfloat16"),
                                 (4, 64, "float16"), (150, 1000, "bfloat16")], "silu_and_mul-{0}x{1}-{2}"),
    # batch, seq, query heads, key heads, head size, rotated dims, element type, cache type, positions, sliced
    **_cases(rotary_typed_case, [
        (2, 5, 4, 2, 16, 16, "bfloat16", "bfloat16", "int64", False),
        (1, 7, 3, 1, 64, 64, "float16", "float16", "int32", True),
        (3, 4, 2, 2, 12, 8, "bfloat16", "float32", "int32", False),
        (2, 3, 4, 4, 32, 32, "float32", "bfloat16", "int64", True),
        (1, 2, 2, 1, 8, 8, "float32", "float32", "int32", False),
    ], "rotary_typed-{0}x{1}-q{2}-k{3}-head{4}-rot{5}-{6}-cache_{7}-{8}-sliced{9}"),
    # m, k, n, element type, weight layout, bias: one row (a matrix-vector product),
    # few rows, many rows, and half precision past one block of k (1024) and of
    # columns (512), in both layouts
    **_cases(linear_typed_case, [
        (1, 1, 1, "float32", 1, True), (1, 70, 33, "float32", 1, False), (1, 96, 40, "bfloat16", 1, True),
        (5, 17, 9, "float16", 1, False), (33, 129, 65, "float32", 1, True), (3, 0, 4, "bfloat16", 1, True),
        (100, 300, 700, "float32", 1, True), (80, 1100, 600, "float16", 1, True),
        (130, 1100, 530, "bfloat16", 1, False), (70, 300, 150, "bfloat16", 0, True),
        (9, 200, 70, "float16", 0, False), (1, 64, 48, "float32", 0, True),
    ], "linear_typed-{0}x{1}x{2}-{3}-layout{4}-bias{5}"),
    # float32 from 96 rows a thread on AVX2, W packed once for the threads (either layout)
    **_cases(linear_typed_case, [(397, 150, 301, "float32", 1, True), (200, 70, 40, "float32", 0, False)],
             "linear_typed-{0}x{1}x{2}-{3}-layout{4}-bias{5}-threads2", threads=2),
    # m, k, n, element type, weight layout, out is the residual
    **_cases(linear_residual_typed_case, [
        (1, 1, 1, "float32", 1, False), (1, 768, 768, "bfloat16", 1, True), (33, 129, 65, "float32", 1, True),
        (20, 40, 70, "bfloat16", 1, False), (3, 50, 7, "float16", 1, True), (70, 1030, 520, "float16", 1, False),
        (90, 200, 300, "float32", 0, True), (6, 40, 30, "bfloat16", 0, False),
    ], "linear_residual_typed-{0}x{1}x{2}-{3}-layout{4}-inplace{5}"),
    **_cases(linear_residual_typed_case, [(250, 130, 70, "float32", 1, True)],
             "linear_residual_typed-{0}x{1}x{2}-{3}-layout{4}-inplace{5}-threads2", threads=2),
    # m, k, intermediate, out features, element type, gelu approximation, w1 and w2 layouts, out is the residual
    **_cases(mlp_typed_case, [
        (1, 1, 1, 1, "float32", "none", 1, 1, False), (3, 70, 130, 33, "float32", "tanh", 1, 0, False),
        (40, 64, 96, 65, "float32", "none", 0, 1, True), (1, 64, 256, 64, "bfloat16", "tanh", 1, 1, True),
        (5, 96, 384, 96, "bfloat16", "none", 0, 0, False), (100, 128, 520, 96, "bfloat16", "tanh", 1, 1, False),
        (4, 80, 200, 80, "float16", "none", 1, 1, True), (70, 1100, 600, 64, "float16", "tanh", 0, 1, False),
        (3, 0, 9, 7, "bfloat16", "tanh", 1, 1, False), (3, 5, 0, 7, "float16", "none", 1, 1, True),
    ], "mlp_typed-{0}x{1}-{2}-{3}-{4}-gelu_{5}-layouts{6}{7}-inplace{8}"),
    **_cases(mlp_typed_case, [(200, 64, 96, 65, "float32", "tanh", 1, 1, True)],
             "mlp_typed-{0}x{1}-{2}-{3}-{4}-gelu_{5}-layouts{6}{7}-inplace{8}-threads2", threads=2),
}


def report_numerical(device):
    import torch

    from tavrine_kernels import host

    exec(LOAD, globals())
    if device == "cpu":
        host.use_host_device()
        mk._set_kernel_dir(host.HOST_KERNEL_DIR)  # noqa: F821 (LOAD defines it)
        host._load_device_information(torch.cuda, mk.load_device_information)  # noqa: F821
    torch.manual_seed(0)
    results = {}
    for name, (function, row, threads) in NUMERICAL.items():
        try:
            with torch.device(device), on_threads(torch, threads):
                errors = [_largest_error(torch, got, want, *tolerance)
                          for got, want, tolerance in function(torch, mk, *row)]  # noqa: F821
            results[name] = {"errors": [e for e, _ in errors], "ok": all(ok for _, ok in errors)}
        except Exception as e:
            results[name] = {"raised": f"{type(e).__name__}: {e}"}
    print(json.dumps(results))


@functools.lru_cache(maxsize=None)
def numerical(device):
    # The host kernels' narrower vector code too (test_host_kernels.ISA_CAPS), which the CPU's
    # best would hide.
    env = {"TAVRINE_HOST_ISA": ISA_CAPS[device]} if device in ISA_CAPS else None
    where = "cpu" if device in ISA_CAPS else device
    out = support.run_fresh_ok(f"import test_model_kernels; test_model_kernels.report_numerical({where!r})", env)
    return json.loads(out.splitlines()[-1])


@needs_torch
@pytest.mark.parametrize("device", DEVICES + list(ISA_CAPS))
@pytest.mark.parametrize("case", NUMERICAL)
def test_kernel_matches_torch(case, device):
    result = numerical(device)[case]
    assert result.get("ok"), result


@needs_torch
def test_int32_and_int64_positions_and_the_float32_entry_rotate_alike_bit_for_bit():
    out = support.run_fresh_ok(LOAD + textwrap.dedent("""
        import torch
        from tavrine_kernels import _pybridge as bridge
        from tavrine_kernels import host
        host.use_host_device()
        mk._set_kernel_dir(host.HOST_KERNEL_DIR)
        host._load_device_information(torch.cuda, mk.load_device_information)
        q, k = torch.randn(2, 9, 64), torch.randn(2, 9, 32)
        positions, cache = torch.randint(0, 50, (2, 9)), torch.randn(50, 32)
        got = []
        for index, code in ((torch.int64, 0), (torch.int32, 1)):
            q2, k2 = q.clone(), k.clone()
            mk.rotary_embedding_typed(positions.to(index), q2, k2, 32, cache, code, 0, 0)
            got.append((q2, k2))
        q2, k2 = q.clone(), k.clone()
        bridge.rotary_embedding(positions, q2, k2, 32, cache)
        got.append((q2, k2))
        print(all(torch.equal(a, b) for a, b in zip(got[0], got[1])),
              all(torch.equal(a, b) for a, b in zip(got[0], got[2])), torch.equal(got[0][0], q))
    """))
    assert out.split() == ["True", "True", "False"]
