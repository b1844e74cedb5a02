"""The CUDA kernel sources run on the CPU under the SIMT emulation of
tests/emulation (support.simt): threads as fibers, block barriers, warp
shuffles with every lane of the mask, the launch limits, under
AddressSanitizer and UndefinedBehaviorSanitizer. The GPU tier's numerical
cases (test_host_kernels.NUMERICAL, and the cases below) run there through
the bridge against torch, each twice, with blocks and threads in order and
then shuffled with the grid cut to 2 blocks per dimension, and the two
results must be the same bytes. The cases below (value ranges, NaN,
misaligned and empty operands) also run on the host builds and, where a
CUDA device is, on the CUDA builds. The emulation's own defect reports are
proven on planted faults, and its byte counts give each launch's traffic
per argument.

What only a GPU shows stays in test_cuda_kernels.py: the device code nvcc
makes, streams, graphs, several devices, speed.

Each scenario runs in a fresh interpreter that loads one build of the
emulated libraries (the checked one with the sanitizers' runtime preloaded)
and reports a whole table as one JSON line.
"""
import functools
import importlib.util
import json
import math
import re
import textwrap

import pytest

import support
from support import simt
import test_host_kernels as host_tests
import test_model_kernels as model_tests

HAS_TORCH = importlib.util.find_spec("torch") is not None
needs_torch = pytest.mark.skipif(not HAS_TORCH, reason="torch is not installed")

CODE = host_tests.CODE
TOLERANCE = host_tests.TOLERANCE
EXACT = host_tests.EXACT
SHUFFLED = 20270102  # the seed of the second, shuffled run of every case
GRID_CAP = 2  # blocks per grid dimension in the second run: small inputs reach the grid-stride loops


def _run(code, flavour="checked", ok=True):
    done = simt.run(textwrap.dedent(code), flavour)
    if ok:
        assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout[-4000:]}\n{done.stderr[-8000:]}"
    return done


def _last_json(done):
    return json.loads(done.stdout.splitlines()[-1])


def kernel_names(report):
    """'layer_norm_rows [E = Float32, N = 4]' for each launch of a report."""
    names = []
    for launch in report["launches"]:
        text = launch["kernel"]
        name = re.search(r"(\w+)\(", text).group(1)
        bound = re.search(r"\[(.*)\]$", text)
        arguments = re.sub(r"\w+::", "", bound.group(1)) if bound else ""
        names.append(f"{name} [{arguments}]" if arguments else name)
    return names


# ---- cases of the mends and paths the GPU tier's table leaves out ---------------------------------
# Each makes its inputs, calls the entry and returns [(got, want, (atol, rtol))],
# like test_host_kernels.NUMERICAL's.

def _misaligned(torch, *shape, dtype="float32", scale=1.0):
    """A contiguous tensor one element past an aligned address."""
    count = math.prod(shape)
    return (torch.randn(count + 1) * scale).to(getattr(torch, dtype))[1:].view(*shape)


def layer_norm_values_case(torch, bridge, rows, cols, dtype, eps, values, aligned):
    make = host_tests._randn if aligned else _misaligned
    x = make(torch, rows, cols, dtype=dtype)
    if values == "constant":
        x.fill_(0.3)
    elif values == "huge":
        x.mul_(1e20)
    elif values == "tiny":
        x.mul_(1e-25)
    elif values == "offset":  # a large mean beside a small spread
        x.add_(1e4)
    elif values == "inf nan":  # row 0 holds an infinity, row 1 a NaN
        x[0, 3], x[1, -1] = math.inf, math.nan
    weight, bias = make(torch, cols, dtype=dtype), make(torch, cols, dtype=dtype)
    want = torch.nn.functional.layer_norm(x.double(), (cols,), weight.double(), bias.double(), eps)
    out = torch.empty_like(x)
    bridge.layernorm_bias_cuda(out, x, weight, bias, eps, CODE[dtype])
    return [(out, want, TOLERANCE[dtype])]


def tau_tail_values_case(torch, bridge, rows, heads, size, dtype, values, aligned, in_place):
    F = torch.nn.functional
    make = host_tests._randn if aligned else _misaligned
    qkv = make(torch, 1, rows, 3 * heads * size, dtype=dtype)
    if values == "huge":
        qkv.mul_(1e20)
    elif values == "tiny":
        qkv.mul_(1e-30)
    elif values == "nan":
        qkv[0, 0, 0] = math.nan
        qkv[0, -1, heads * size + 1] = math.nan  # in a k head
    elif values == "inf":
        qkv[0, 0, 1] = -math.inf
    tau = (torch.rand(2 * heads) + 0.5).to(qkv.dtype)
    q, k, v = qkv.double().view(1, rows, 3, heads, size).unbind(2)
    q_norm, k_norm = q.norm(dim=-1, keepdim=True), k.norm(dim=-1, keepdim=True)
    # torch's x / norm.clamp_min(1e-12): NaN stays NaN
    want = torch.stack([q / q_norm.clamp_min(1e-12) * tau[:heads, None].double(),
                        k / k_norm.clamp_min(1e-12) * tau[heads:, None].double(), v], 2).view(qkv.shape)
    want_norms = torch.cat([q_norm[..., 0], k_norm[..., 0]], -1)
    original = qkv.clone()
    out = qkv if in_place else torch.empty_like(qkv)
    norms = torch.empty(1, rows, 2 * heads, dtype=qkv.dtype)
    bridge.tau_tail_apply_cuda(qkv, tau, out, norms, CODE[dtype])
    atol, rtol = TOLERANCE[dtype]
    checks = [(out, want, (atol, rtol)), (norms, want_norms, (0.0, rtol))]
    if not in_place:
        checks.append((qkv, original, EXACT))
    return checks


def moe_sum_layout_case(torch, bridge, tokens, topk, hidden, aligned):
    make = host_tests._randn if aligned else _misaligned
    moe_in = make(torch, tokens, topk, hidden, dtype="bfloat16")
    moe_out = make(torch, tokens, hidden, dtype="bfloat16")
    bridge.moe_sum_bf16(moe_in, moe_out)
    return [(moe_out, moe_in.float().sum(1), TOLERANCE["bfloat16"])]


def rotary_empty_case(torch, bridge, batch, seq, q_heads, kv_heads, size, rot):
    """Query or key of width 0: torch gives them a null address with non-zero strides."""
    query = torch.empty(batch, seq, 0) if q_heads == 0 else torch.randn(batch, seq, q_heads * size)
    key = torch.empty(batch, seq, 0) if kv_heads == 0 else torch.randn(batch, seq, kv_heads * size)
    positions = torch.randint(0, 11, (batch, seq))
    cache = torch.randn(11, rot)

    want_query, want_key = (host_tests.rotated(torch, t, positions, cache, size, rot) for t in (query, key))
    bridge.rotary_embedding(positions, query, key, size, cache)
    return [(query, want_query, TOLERANCE["float32"]), (key, want_key, TOLERANCE["float32"])]


def kv_cache_misaligned_case(torch, bridge, tokens, heads, size, dtype, float8):
    key = _misaligned(torch, tokens, heads, size, dtype=dtype)
    value = _misaligned(torch, tokens, heads, size, dtype=dtype)
    slots = torch.randperm(4 * 4)[:tokens]
    cache_dtype = torch.uint8 if float8 else key.dtype
    k_cache, v_cache = (torch.zeros(4, 4, heads, size, dtype=cache_dtype) for _ in range(2))
    scale = torch.tensor(0.5)
    want_k, want_v = torch.zeros_like(k_cache), torch.zeros_like(v_cache)
    for n, slot in enumerate(slots.tolist()):
        for want, rows in ((want_k, key), (want_v, value)):
            want[slot // 4, slot % 4] = host_tests._float8(torch, rows[n], 0.5) if float8 else rows[n]
    bridge.reshape_and_cache_flash(key, value, k_cache, v_cache, slots, scale, scale, int(float8), CODE[dtype])
    if float8:
        return [(k_cache.view(torch.int8), want_k.view(torch.int8), EXACT),
                (v_cache.view(torch.int8), want_v.view(torch.int8), EXACT)]
    return [(k_cache, want_k, EXACT), (v_cache, want_v, EXACT)]


GEMM_ROWS_TYPE = {"float32": 0, "float16": 2, "bfloat16": 14}  # the cudaDataType values
GEMM_ROWS_OP = {"none": 0, "erf": 1, "tanh": 2}
_folder = None  # of the libraries report_cases runs


def gemm_rows_case(torch, bridge, m, n, dtype, op, with_in, with_bias, in_place):
    """The GEMM libraries' element-wise kernel: out = op(in + bias)."""
    import ctypes

    rows = ctypes.CDLL(f"{_folder}/libsimt_gemm_rows.so").tavrine_simt_gemm_rows
    rows.argtypes = [ctypes.c_int32, ctypes.c_int32] + [ctypes.c_void_p] * 3 + [ctypes.c_int32] * 2
    x = host_tests._randn(torch, m, n, dtype=dtype, scale=3.0)
    bias = host_tests._randn(torch, n, dtype=dtype)
    want = (x.float() if with_in else torch.zeros(m, n)) + (bias.float() if with_bias else 0.0)
    if op != "none":
        want = torch.nn.functional.gelu(want, approximate="tanh" if op == "tanh" else "none")
    out = x if in_place else torch.full((m, n), math.nan, dtype=x.dtype)
    status = rows(GEMM_ROWS_TYPE[dtype], GEMM_ROWS_OP[op], out.data_ptr(), x.data_ptr() if with_in else None,
                  bias.data_ptr() if with_bias else None, m, n)
    assert status == 0, status
    return [(out, want, (1e-6, 1e-6) if dtype == "float32" else TOLERANCE[dtype])]


def rms_norm_layout_case(torch, mk, rows, cols, dtype, residual, aliasing, aligned):
    """RMS norm on misaligned operands (the scalar path), or rows too long to be held."""
    make = host_tests._randn if aligned else _misaligned
    x, weight = make(torch, rows, cols, dtype=dtype, scale=3.0), make(torch, cols, dtype=dtype)
    F = torch.nn.functional
    if not residual:
        want = F.rms_norm(x.float(), (cols,), weight.float(), 1e-6)
        out = x if aliasing == "out is x" else make(torch, rows, cols, dtype=dtype)
        mk.rms_norm(out, x, weight, 1e-6, 0, None, None, model_tests.CODE[dtype])
        return [(out, want, TOLERANCE[dtype])]
    r = make(torch, rows, cols, dtype=dtype)
    want_sum = x + r
    want = F.rms_norm(want_sum.float(), (cols,), weight.float(), 1e-6)
    out = x if aliasing == "out is x" else make(torch, rows, cols, dtype=dtype)
    sum_out = r if aliasing == "out is x" else make(torch, rows, cols, dtype=dtype)
    mk.rms_norm(out, x, weight, 1e-6, 1, r, sum_out, model_tests.CODE[dtype])
    return [(out, want, TOLERANCE[dtype]), (sum_out, want_sum, EXACT)]


def silu_and_mul_layout_case(torch, mk, rows, d, dtype, aligned):
    make = host_tests._randn if aligned else _misaligned
    x = make(torch, rows, 2 * d, dtype=dtype, scale=4.0)
    want = torch.nn.functional.silu(x[:, :d].float()) * x[:, d:].float()
    out = make(torch, rows, d, dtype=dtype)
    mk.silu_and_mul(out, x, model_tests.CODE[dtype])
    return [(out, want, TOLERANCE[dtype])]


def rotary_typed_empty_case(torch, mk, batch, seq, q_heads, kv_heads, size, dtype):
    """No tokens, or a query or key of width 0 (a null address with non-zero strides)."""
    def rows(heads):
        shape = (batch, seq, heads * size)
        return torch.empty(*shape, dtype=getattr(torch, dtype)) if heads == 0 else host_tests._randn(
            torch, *shape, dtype=dtype)
    query, key = rows(q_heads), rows(kv_heads)
    positions, cache = torch.randint(0, 9, (batch, seq), dtype=torch.int32), host_tests._randn(torch, 9, size)
    want_query, want_key = (host_tests.rotated(torch, t.float(), positions.long(), cache, size, size).to(t.dtype)
                            if t.numel() else t.clone() for t in (query, key))
    mk.rotary_embedding_typed(positions, query, key, size, cache, 1, model_tests.CODE[dtype], 0)
    return [(query, want_query, TOLERANCE[dtype]), (key, want_key, TOLERANCE[dtype])]


def rotary_typed_negative_position_case(torch, mk, dtype):
    """The CUDA build leaves a token whose position is negative as it is (the
    host build refuses the call: it reads the positions before it writes)."""
    query, key = host_tests._randn(torch, 1, 4, 2 * 16, dtype=dtype), host_tests._randn(torch, 1, 4, 16, dtype=dtype)
    positions, cache = torch.tensor([[2, -1, 0, -5]]), host_tests._randn(torch, 5, 16, dtype=dtype)
    want_query, want_key = query.clone(), key.clone()
    kept = positions[0] >= 0
    for want in (want_query, want_key):
        want[:, kept] = host_tests.rotated(torch, want[:, kept].float(), positions[:, kept], cache.float(), 16,
                                           16).to(want.dtype)
    mk.rotary_embedding_typed(positions, query, key, 16, cache, 0, model_tests.CODE[dtype], model_tests.CODE[dtype])
    return [(query, want_query, TOLERANCE[dtype]), (key, want_key, TOLERANCE[dtype])]


def _cases(function, rows, name):
    return {name.format(*row): (function, row) for row in rows}


EXTRA = {
    # rows, cols, element type, eps, values, aligned
    **_cases(layer_norm_values_case, [
        (3, 4104, "float32", 1e-30, "constant", True), (2, 4104, "bfloat16", 1e-30, "constant", True),
        (2, 64, "float32", 1e-90, "constant", True), (2, 64, "float32", 0.0, "constant", True),
        (3, 1000, "float32", 1e-5, "huge", True), (2, 130, "bfloat16", 1e-5, "huge", True),
        (3, 99, "float32", 0.0, "tiny", False), (4, 5000, "float32", 1e-5, "offset", True),
        (5, 1003, "float32", 1e-5, "normal", False), (3, 136, "float16", 1e-5, "normal", False),
        (3, 136, "bfloat16", 1e-5, "normal", True), (3, 64, "float32", 1e-5, "inf nan", True),
        (0, 64, "float32", 1e-5, "normal", True), (4, 0, "bfloat16", 1e-5, "normal", True),
        # rows too long to be held in registers: read three times
        (2, 8200, "float32", 1e-5, "offset", True), (2, 9000, "bfloat16", 1e-5, "huge", True),
        (2, 4100, "float16", 1e-5, "normal", False),
    ], "layernorm-{0}x{1}-{2}-eps{3}-{4}-aligned{5}"),
    # rows, heads, head size, element type, values, aligned, out is qkv
    **_cases(tau_tail_values_case, [
        (3, 2, 64, "float32", "huge", True, False), (2, 2, 16, "bfloat16", "huge", True, True),
        (3, 2, 64, "float32", "tiny", True, False),
        (2, 2, 12, "float32", "nan", True, False), (2, 2, 16, "float16", "nan", True, True),
        (2, 2, 16, "bfloat16", "nan", False, False), (2, 2, 16, "float32", "inf", True, False),
        (4, 3, 40, "float32", "normal", False, False), (3, 2, 64, "float16", "normal", True, True),
        (0, 2, 16, "float32", "normal", True, False), (0, 2, 16, "bfloat16", "normal", True, True),
        # groups of 16 and 32 lanes, values held; a head too long to hold (read again)
        (3, 3, 128, "bfloat16", "normal", True, False), (2, 2, 128, "float32", "huge", False, True),
        (2, 2, 64, "bfloat16", "tiny", True, True), (2, 1, 1040, "float32", "normal", True, False),
        (2, 1, 1040, "float16", "huge", True, True),
    ], "tau_tail-{0}-{1}x{2}-{3}-{4}-aligned{5}-inplace{6}"),
    # tokens, experts per token, hidden, aligned
    **_cases(moe_sum_layout_case, [(5, 3, 64, True), (5, 3, 64, False), (3, 0, 16, True), (600, 2, 8, True)],
             "moe_sum-{0}x{1}x{2}-aligned{3}"),
    # batch, seq, query heads, key heads, head size, rotated dims
    **_cases(rotary_empty_case, [(2, 5, 2, 0, 8, 8), (2, 5, 0, 3, 8, 4)],
             "rotary-{0}x{1}-q{2}-k{3}-head{4}-rot{5}"),
    # tokens, heads, head size, element type, float8 cache
    **_cases(kv_cache_misaligned_case, [(6, 2, 8, "bfloat16", False), (6, 2, 16, "float32", True)],
             "kv_cache-{0}x{1}x{2}-{3}-float8{4}-misaligned"),
}

# m, n, element type, op, in, bias, out is in
GEMM_ROWS = _cases(gemm_rows_case, [
    (3, 700, "float32", "erf", True, True, False), (5, 9000, "float32", "tanh", True, True, True),
    (4, 33, "float32", "none", False, True, False), (2, 17, "float32", "erf", True, False, True),
    (3, 300, "bfloat16", "none", True, True, True), (3, 300, "float16", "none", False, True, False),
    # the typed MLP's hidden layer: the exact GELU after the bias epilogue (in place), or of the bias
    # alone (no inner dimension)
    (3, 300, "bfloat16", "erf", True, False, True), (4, 70, "float16", "erf", False, True, False),
    (2, 600, "bfloat16", "tanh", False, True, False), (3, 90, "float16", "tanh", True, True, True),
], "gemm_rows-{0}x{1}-{2}-{3}-in{4}-bias{5}-inplace{6}")

# The model layers' element-wise kernels: their numerical cases, and the cases above for them.
MODEL_CASES = {model_tests.rms_norm_case, model_tests.silu_and_mul_case, model_tests.rotary_typed_case}
MODEL_TIER = {
    **{name: case for name, case in model_tests.NUMERICAL.items() if case[0] in MODEL_CASES},
    **_cases(rotary_typed_negative_position_case, [("bfloat16",), ("float32",)], "rotary_typed-negative-{0}"),
}
MODEL_EXTRA = {
    # rows, cols, element type, residual, aliasing, aligned
    **_cases(rms_norm_layout_case, [
        (3, 1000, "float32", False, "none", False), (4, 136, "bfloat16", True, "out is x", False),
        (3, 72, "float16", True, "none", False), (5, 64, "float16", False, "out is x", True),
        (0, 64, "bfloat16", True, "none", True), (3, 0, "float32", False, "none", True),
        # rows too long to be held: read twice
        (2, 8200, "float32", True, "none", True), (2, 8200, "bfloat16", False, "out is x", True),
        (2, 4100, "float16", True, "out is x", False),
    ], "rms_norm-{0}x{1}-{2}-residual{3}-{4}-aligned{5}"),
    # rows, d, element type, aligned
    **_cases(silu_and_mul_layout_case, [
        (3, 100, "float32", False), (4, 64, "bfloat16", False), (3, 40, "float16", False),
        (2, 9000, "bfloat16", True), (0, 16, "float32", True), (3, 0, "float16", True),
    ], "silu_and_mul-{0}x{1}-{2}-aligned{3}"),
    # batch, seq, query heads, key heads, head size, element type
    **_cases(rotary_typed_empty_case, [(2, 3, 2, 0, 8, "bfloat16"), (2, 3, 0, 2, 8, "float16"),
                                       (0, 3, 2, 2, 8, "float32")],
             "rotary_typed-{0}x{1}-q{2}-k{3}-head{4}-{5}"),
}

EMULATED_BASES = set(simt.KERNEL_SOURCES)
GPU_TIER = {name: case for name, case in host_tests.NUMERICAL.items()
            if host_tests.LIBRARY_OF_CASE[case[0]] in EMULATED_BASES
            and name not in host_tests.HOST_ONLY}


def report_cases(build, folder, table):
    """Runs the cases of `table` ("gpu tier", "extra", "gemm rows", "model
    tier" or "model extra") on a build: "emulated" (the libraries of
    `folder`, each case twice), "host" or "cuda" (the package directory's
    libraries on CUDA tensors), and prints the results as JSON. The model
    tables' cases call tavrine_kernels.ops._model_kernels in place of the
    bridge."""
    import contextlib
    import sys

    import torch

    from tavrine_kernels import _pybridge as bridge
    from tavrine_kernels import host
    from tavrine_kernels.host import use_host_device

    global _folder
    _folder = folder
    if build == "emulated":
        simt.use_emulated_device(folder)
    elif build == "host":
        use_host_device()
        bridge._set_kernel_dir(folder)
    entries = bridge
    if table.startswith("model"):
        namespace = {}
        exec(model_tests.LOAD, namespace)
        entries = namespace["mk"]
        if build != "cuda":
            entries._set_kernel_dir(folder)
            host._load_device_information(torch.cuda, entries.load_device_information)
    emulated = build == "emulated"
    emulation = simt.Emulation(folder) if emulated else None
    device = torch.device("cuda") if build == "cuda" else contextlib.nullcontext()
    runs = ((0, 0), (SHUFFLED, GRID_CAP)) if emulated else ((0, 0),)
    results = {}
    tables = {"gpu tier": GPU_TIER, "extra": EXTRA, "gemm rows": GEMM_ROWS, "model tier": MODEL_TIER,
              "model extra": MODEL_EXTRA}
    for name, (function, row, *_) in tables[table].items():
        print(f"@@ case {name}", file=sys.stderr, flush=True)  # places the sanitizers' reports
        try:
            outcomes = []
            for seed, cap in runs:
                if emulation:
                    emulation.schedule(seed)
                    emulation.grid_cap(cap)
                torch.manual_seed(0)
                with device:
                    outcomes.append(function(torch, entries, *row))
            errors = [host_tests._largest_error(torch, got, want, *tolerance) for got, want, tolerance in outcomes[0]]
            result = {"errors": [e for e, _ in errors], "ok": all(ok for _, ok in errors)}
            if emulation:
                def raw(t):
                    return t.contiguous().view(torch.uint8) if t.dtype != torch.uint8 else t.contiguous()
                result["same bytes"] = all(torch.equal(raw(a), raw(b))
                                           for (a, _, _), (b, _, _) in zip(outcomes[0], outcomes[1]))
        except Exception as e:
            result = {"raised": f"{type(e).__name__}: {e}"}
        if emulation:
            report = emulation.report()
            result["kernels"] = sorted(set(kernel_names(report)))
            result["defects"] = report["defects"]
            result["launch errors"] = [launch["error"] for launch in report["launches"] if launch["error"]]
        results[name] = result
    print(json.dumps(results))


def _sanitizer_reports(stderr):
    """case name -> the sanitizers' report lines printed while it ran."""
    reports, case = {}, None
    for line in stderr.splitlines():
        if line.startswith("@@ case "):
            case = line[len("@@ case "):]
        elif "runtime error:" in line or "ERROR: AddressSanitizer" in line:
            reports.setdefault(case, []).append(line)
    return reports


@functools.lru_cache(maxsize=None)
def case_results(build, table):
    folder = str(host_tests.HOST_DIR) if build == "host" else None
    code = f"import test_emulated_cuda as t\nt.report_cases({build!r}, {folder!r} or FOLDER, {table!r})\n"
    done = _run(code, "checked") if build == "emulated" else _run_host(code)
    results = _last_json(done)
    for case, lines in _sanitizer_reports(done.stderr).items():
        results.setdefault(case, {})["sanitizers"] = lines
    return results


def _run_host(code):
    done = support.run_fresh("FOLDER = None\n" + code)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout[-4000:]}\n{done.stderr[-8000:]}"
    return done


def _assert_case(result):
    assert "raised" not in result, result
    assert result.get("ok"), result
    assert not result.get("sanitizers"), result
    assert not result.get("defects") and not result.get("launch errors"), result
    if "same bytes" in result:
        assert result["same bytes"], result


@needs_torch
@pytest.mark.parametrize("case", GPU_TIER)
def test_gpu_tier_case_matches_torch_under_emulation_in_any_order(case):
    _assert_case(case_results("emulated", "gpu tier")[case])


@needs_torch
@pytest.mark.parametrize("build", ["host", "emulated", pytest.param("cuda", marks=pytest.mark.skipif(
    not support.has_cuda_device(), reason="no CUDA device"))])
@pytest.mark.parametrize("case", EXTRA)
def test_value_range_layout_and_empty_case_matches_torch(case, build):
    _assert_case(case_results(build, "extra")[case])


@needs_torch
@pytest.mark.parametrize("case", GEMM_ROWS)
def test_gemm_libraries_element_wise_kernel_matches_torch_in_any_order(case):
    _assert_case(case_results("emulated", "gemm rows")[case])


@needs_torch
@pytest.mark.parametrize("case", MODEL_TIER)
def test_model_layer_case_matches_torch_under_emulation_in_any_order(case):
    _assert_case(case_results("emulated", "model tier")[case])


@needs_torch
@pytest.mark.parametrize("build", ["host", "emulated", pytest.param("cuda", marks=pytest.mark.skipif(
    not support.has_cuda_device(), reason="no CUDA device"))])
@pytest.mark.parametrize("case", MODEL_EXTRA)
def test_model_layer_layout_and_empty_case_matches_torch(case, build):
    _assert_case(case_results(build, "model extra")[case])


@needs_torch
def test_every_vector_and_scalar_variant_ran():
    ran = set()
    for table in ("gpu tier", "extra", "model tier", "model extra"):
        for result in case_results("emulated", table).values():
            ran.update(result.get("kernels", []))
    variants = {re.sub(r"\s*\[.*", "", name) + (" scalar" if "N = 1" in name else " vector" if "N = " in name else "")
                for name in ran}
    assert variants >= {"layer_norm_held vector", "layer_norm_held scalar", "layer_norm_rows vector",
                        "layer_norm_rows scalar", "tau_tail vector", "tau_tail scalar",
                        "moe_sum vector", "moe_sum scalar", "write_caches vector", "write_caches scalar", "rotary vector",
                        "rotary scalar", "rms_norm_held vector", "rms_norm_held scalar", "rms_norm_rows vector",
                        "rms_norm_rows scalar", "silu_and_mul_rows vector", "silu_and_mul_rows scalar"}
    # rotary's query and key apart (two items loaded at once) and overlapping (one at a time)
    assert {d for d in ("true", "false") if any("rotary" in n and f"kDisjoint = {d}" in n for n in ran)} == {
        "true", "false"}
    # the typed rotary's positions of both index types (clang names its
    # instances "rotary [I = long, ...", GCC "rotary [with I = long int; ...")
    typed_rotary = r"rotary \[(with )?I = "
    assert {i for i in ("int", "long") if any(re.search(typed_rotary + i + r"\b", n) for n in ran)} == {"int", "long"}
    # every element type of the templated kernels
    for kernel in ("layer_norm_held", "tau_tail", "write_caches", "rms_norm_held", "silu_and_mul_rows", typed_rotary):
        assert {t for t in ("Float32", "BFloat16", "Float16") if any(re.search(kernel, n) and t in n for n in ran)} == {
            "Float32", "BFloat16", "Float16"}, kernel


# ---- the emulation's own reports, proven on planted faults (tests/emulation/planted.cu) ---------

PLANTED_RUN = """
import ctypes
emulation = simt.Emulation(FOLDER)
planted = emulation.libraries["simt_planted"]
Floats = ctypes.c_float * 1024
values = Floats(*[float((7 * i) % 13 - 6) for i in range(1024)])
results = {}

def run(name, call, seeds=(0,)):
    runs = []
    for seed in seeds:
        emulation.schedule(seed)
        out = Floats()
        error = call(out)
        runs.append([error, bytes(out)])
    report = emulation.report()
    results[name] = {"errors": [r[0] for r in runs], "same bytes": all(r[1] == runs[0][1] for r in runs),
                     "defects": report["defects"], "first": list(Floats.from_buffer_copy(runs[0][1])[:4])}

for fault in (0, 1):
    run(f"warp_sum {fault}", lambda out: planted.planted_warp_sum(out, values, fault))
    run(f"block_sum {fault}", lambda out: planted.planted_block_sum(out, values, 256, fault))
    run(f"neighbour_sum {fault}", lambda out: planted.planted_neighbour_sum(out, values, 3, fault),
        seeds=(0, 1, 2))
    run(f"block_writes {fault}", lambda out: planted.planted_block_writes(out, 40, fault), seeds=(0, 1, 2))
planted.planted_launch.argtypes = [ctypes.c_void_p] + [ctypes.c_uint32] * 6 + [ctypes.c_uint64]
emulation.schedule(0)
launches = {}
for shape in LAUNCHES:
    launches[repr(shape)] = planted.planted_launch(Floats(), *shape)
results["launches"] = launches
results["defects after launches"] = emulation.report()["defects"]
print(json.dumps(results))
"""

# grid x, y, z, block x, y, z, dynamic shared bytes -> the launch's cudaError (the kernel has
# __launch_bounds__(64))
LAUNCHES = {
    (1, 1, 1, 64, 1, 1, 0): 0,
    (3, 2, 2, 8, 4, 2, 0): 0,
    (1, 1, 1, 65, 1, 1, 0): 701,  # more threads than the kernel's bounds: out of resources
    (1, 1, 1, 1025, 1, 1, 0): 9,  # more than 1024 threads: invalid configuration
    (1, 1, 1, 1, 1, 65, 0): 9,  # z beyond 64
    (1, 1, 1, 0, 1, 1, 0): 9,
    (0, 1, 1, 1, 1, 1, 0): 9,
    (1, 65535, 1, 1, 1, 1, 0): 0,
    (1, 1, 65535, 1, 1, 1, 0): 0,
    (1, 65536, 1, 1, 1, 1, 0): 9,  # y and z beyond 65535
    (1, 1, 65536, 1, 1, 1, 0): 9,
    (2 ** 31 - 1, 1, 1, 1, 1, 1, 0): None,  # the largest x: not run here (2^31 blocks)
    (1, 1, 1, 1, 1, 1, 48 << 10): 0,
    (1, 1, 1, 1, 1, 1, (48 << 10) + 1): 1,  # more than 48 KiB of shared memory: invalid value
}
RUN_LAUNCHES = [shape for shape, code in LAUNCHES.items() if code is not None]


@functools.lru_cache(maxsize=None)
def planted_results():
    return _last_json(_run(f"LAUNCHES = {RUN_LAUNCHES!r}\n" + PLANTED_RUN))


@pytest.mark.parametrize("kernel, defect", [
    ("warp_sum", "warp 0 waits at a shuffle of mask 0xffffffff that lanes 16-31 never reach (exited: 16-31)"),
    ("block_sum", "__syncthreads reached by 224 of the block's 256 threads (32 exited, 0 at a shuffle)"),
])
def test_a_sync_some_threads_never_reach_fails_the_launch_with_a_defect(kernel, defect):
    results = planted_results()
    sound, fault = results[f"{kernel} 0"], results[f"{kernel} 1"]
    assert (sound["errors"], sound["defects"]) == ([0], [])
    assert fault["errors"] == [719]  # cudaErrorLaunchFailure
    assert len(fault["defects"]) == 1 and fault["defects"][0].endswith(f"block (0, 0, 0): {defect}"), fault
    assert f"{kernel}(" in fault["defects"][0]


def test_sound_warp_and_block_sums_are_right():
    results = planted_results()
    assert results["warp_sum 0"]["first"] == [sum((7 * i) % 13 - 6 for i in range(32))] * 4
    assert results["block_sum 0"]["first"][0] == sum((7 * i) % 13 - 6 for i in range(256))


@pytest.mark.parametrize("kernel", ["neighbour_sum", "block_writes"])
def test_a_result_that_depends_on_the_order_of_threads_or_blocks_changes_with_the_schedule(kernel):
    results = planted_results()
    assert results[f"{kernel} 0"]["same bytes"] and results[f"{kernel} 0"]["defects"] == []
    assert not results[f"{kernel} 1"]["same bytes"]


@pytest.mark.parametrize("shape", RUN_LAUNCHES, ids=[repr(s) for s in RUN_LAUNCHES])
def test_launch_beyond_a_device_limit_fails_with_the_runtime_error(shape):
    assert planted_results()["launches"][repr(shape)] == LAUNCHES[shape]
    assert planted_results()["defects after launches"] == []


LIBRARY_LAUNCH_RUN = """
import ctypes
planted = simt.Emulation(FOLDER).libraries["simt_planted"]
planted.planted_library_launch.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_int32,
                                           ctypes.c_void_p]
results = []
for set_device in (0, 1):  # no context current, then device 0's
    for stream in (None, 0x1000):  # the legacy default stream, a named one
        for threads in (64, 65):
            out, kept = (ctypes.c_float * 65)(), ctypes.c_int32(0)
            code = planted.planted_library_launch(out, threads, stream, set_device, ctypes.byref(kept))
            results.append([set_device, stream is not None, threads, code, kept.value, out[0]])
print(json.dumps(results))
"""


def test_a_library_launch_the_runtime_refuses_returns_1000_plus_its_error_and_keeps_the_context():
    results = _last_json(_run(LIBRARY_LAUNCH_RUN))
    expected = [[set_device, named, threads, 0 if threads == 64 else 1000 + 701, 1, 1.0 if threads == 64 else 0.0]
                for set_device in (0, 1) for named in (False, True) for threads in (64, 65)]
    assert results == expected


SANITIZED_RUN = """
import ctypes
planted = simt.Emulation(FOLDER).libraries["simt_planted"]
planted.planted_last_element.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int32]
planted.planted_offset_null.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int32]
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
values = libc.malloc(8 * 4)  # from malloc, with the sanitizer's guard zones around it
ctypes.memmove(values, (ctypes.c_float * 8)(*range(8)), 8 * 4)
out = (ctypes.c_float * 1)()
print("launched", {call}, flush=True)
"""


@pytest.mark.parametrize("fault", [0, 1])
@pytest.mark.parametrize("kernel, call, report, where", [
    ("last_element", "planted.planted_last_element(out, values, 8, {fault})",
     "ERROR: AddressSanitizer: heap-buffer-overflow", "libsimt_planted.so+"),
    ("offset_null", "planted.planted_offset_null(out, 8, {fault})",
     "runtime error: applying non-zero offset 32 to null pointer", "planted.cu:"),
])
def test_sanitizers_report_what_a_kernel_does_wrong(kernel, call, report, where, fault):
    if kernel == "offset_null" and not simt.reports_null_offsets():
        pytest.skip(f"{simt.compiler()}'s UndefinedBehaviorSanitizer does not report offsets of null pointers")
    done = _run(SANITIZED_RUN.format(call=call.format(fault=fault)), ok=False)
    if fault:
        assert report in done.stderr and where in done.stderr, done.stderr[-3000:]
    else:
        assert done.returncode == 0 and "launched 0" in done.stdout, done.stderr[-3000:]
        assert "runtime error" not in done.stderr and "AddressSanitizer" not in done.stderr.replace(
            "ASan doesn't fully support makecontext", "")


# ---- refusals: the same codes as the host builds, decided before any launch ------------------------

EMULATED_LABELS = {"layernorm_bias_cuda", "tau_tail_apply_cuda", "moe_sum_bf16", "rotary_embedding",
                   "reshape_and_cache_flash", "rms_norm", "silu_and_mul", "rotary_embedding_typed"}
# table -> (the module's refusal prelude, rows, device index, multiprocessor count)
REFUSAL_TABLES = {
    **{f"bridge: {name}": (host_tests.REFUSAL_PRELUDE, *table) for name, table in host_tests.REFUSAL_TABLES.items()},
    "model layers: inputs": (model_tests.PRELUDE, model_tests.REFUSALS, 0, 4),
    "model layers: device information": (model_tests.PRELUDE, model_tests.DEVICE_REFUSALS, 0, 0),
}


def _emulated_refusals(table):
    rows = REFUSAL_TABLES[table][1]
    # The CUDA builds refuse all but what lies in device memory (the positions' values, the
    # KV write's scales) before any launch.
    return [row for row in rows if row[0] in EMULATED_LABELS and row[3] != 6
            and (row[0] not in host_tests.CUDA_LABELS or host_tests._made_by_cuda_build(row[0], row[3]))]


@functools.lru_cache(maxsize=None)
def emulated_refusal_results(table):
    prelude, _, device, sm_count = REFUSAL_TABLES[table]
    calls = [(f"{label}: {what}", call) for label, what, call, code in _emulated_refusals(table)]
    code = prelude.format(device=device, sm_count=sm_count, calls=calls, kernel_dir="EMULATED")
    code = code.replace("'EMULATED'", "FOLDER") + "\nprint(json.dumps(simt.Emulation(FOLDER).report()))\n"
    done = _run(code)
    lines = done.stdout.splitlines()
    return json.loads(lines[-2]), json.loads(lines[-1])


@pytest.mark.parametrize("table", REFUSAL_TABLES)
def test_refusals_return_the_host_builds_codes_before_any_launch(table):
    results, report = emulated_refusal_results(table)
    rows = _emulated_refusals(table)
    assert rows
    assert results == {f"{label}: {what}": [f"RuntimeError: Kernel '{label}' failed: {code}", True]
                       for label, what, call, code in rows}
    assert report == {"launches": [], "defects": []}


# ---- bytes each launch reads and writes (the counting build) ------------------------------------

TRAFFIC_RUN = """
import ctypes
import torch
import test_model_kernels
from tavrine_kernels import _pybridge as bridge
from tavrine_kernels import host
simt.use_emulated_device(FOLDER)
exec(test_model_kernels.LOAD)
mk._set_kernel_dir(FOLDER)
host._load_device_information(torch.cuda, mk.load_device_information)
emulation = simt.Emulation(FOLDER)
torch.manual_seed(0)
results, grids = {}, {}

def measure(name, call, **buffers):
    emulation.watch(**buffers)
    call()
    report = emulation.report()
    results[name] = [launch["buffers"] for launch in report["launches"]]
    grids[name] = [launch["grid"] for launch in report["launches"]]

def misaligned(*shape, dtype=torch.float32):
    return torch.randn(shape[0] * shape[-1] + 1).to(dtype)[1:].view(*shape)

x, w, b = torch.randn(8, 1024), torch.randn(1024), torch.randn(1024)
out = torch.empty_like(x)
measure("layer norm", lambda: bridge.layernorm_bias_cuda(out, x, w, b, 1e-5, 0), x=x, weight=w, bias=b, out=out)
measure("layer norm in place", lambda: bridge.layernorm_bias_cuda(x, x, w, b, 1e-5, 0), x=x, weight=w, bias=b)
xs = misaligned(8, 1023)  # scalar path
outs = torch.empty_like(xs)
measure("layer norm scalar", lambda: bridge.layernorm_bias_cuda(outs, xs, w[:1023], b[:1023], 1e-5, 0),
        x=xs, weight=w[:1023], bias=b[:1023], out=outs)
qkv, tau = torch.randn(2, 3, 3 * 4 * 32).to(torch.bfloat16), torch.rand(8).to(torch.bfloat16)
qkv_out, norms = torch.empty_like(qkv), torch.empty(2, 3, 8, dtype=torch.bfloat16)
measure("tau tail", lambda: bridge.tau_tail_apply_cuda(qkv, tau, qkv_out, norms, 1),
        qkv=qkv, tau=tau, out=qkv_out, norms=norms)
measure("tau tail in place", lambda: bridge.tau_tail_apply_cuda(qkv, tau, qkv, norms, 1),
        qkv=qkv, tau=tau, norms=norms)
moe_in, moe_out = torch.randn(33, 4, 256).to(torch.bfloat16), torch.empty(33, 256, dtype=torch.bfloat16)
measure("moe sum", lambda: bridge.moe_sum_bf16(moe_in, moe_out), input=moe_in, output=moe_out)
positions = torch.tensor([[3, 0, 3, 7]])
query, key, cache = torch.randn(1, 4, 4 * 16), torch.randn(1, 4, 2 * 16), torch.randn(10, 8)
measure("rotary", lambda: bridge.rotary_embedding(positions, query, key, 16, cache),
        positions=positions, query=query, key=key, cache=cache)
k_rows, v_rows = torch.randn(6, 2, 8).to(torch.float16), torch.randn(6, 2, 8).to(torch.float16)
k_cache, v_cache = torch.zeros(4, 4, 2, 8, dtype=torch.float16), torch.zeros(4, 4, 2, 8, dtype=torch.float16)
slots, scale = torch.tensor([5, -1, 0, 15, 9, -1]), torch.tensor(1.0)
measure("kv cache", lambda: bridge.reshape_and_cache_flash(k_rows, v_rows, k_cache, v_cache, slots, scale, scale,
                                                           0, 2),
        key=k_rows, value=v_rows, key_cache=k_cache, value_cache=v_cache, slots=slots)

# the model layers' kernels
measure("rms norm", lambda: mk.rms_norm(out, x, w, 1e-6, 0, None, None, 0), x=x, weight=w, out=out)
measure("rms norm scalar", lambda: mk.rms_norm(outs, xs, w[:1023], 1e-6, 0, None, None, 0),
        x=xs, weight=w[:1023], out=outs)
xh, rh, wh = (torch.randn(*shape).to(torch.bfloat16) for shape in ((8, 1024), (8, 1024), (1024,)))
outh, sumh = torch.empty_like(xh), torch.empty_like(xh)
measure("rms norm residual", lambda: mk.rms_norm(outh, xh, wh, 1e-6, 1, rh, sumh, 1),
        x=xh, residual=rh, weight=wh, sum_out=sumh, out=outh)
measure("rms norm residual in place", lambda: mk.rms_norm(xh, xh, wh, 1e-6, 1, rh, rh, 1),
        x=xh, residual=rh, weight=wh)
xl, wl = torch.randn(2, 9000).to(torch.bfloat16), torch.randn(9000).to(torch.bfloat16)
outl = torch.empty_like(xl)
measure("rms norm long rows", lambda: mk.rms_norm(outl, xl, wl, 1e-6, 0, None, None, 1), x=xl, weight=wl, out=outl)
gate_up, gated = torch.randn(8, 2048).to(torch.bfloat16), torch.empty(8, 1024, dtype=torch.bfloat16)
measure("silu and mul", lambda: mk.silu_and_mul(gated, gate_up, 1), x=gate_up, out=gated)
gate_ups, gateds = misaligned(8, 2046), torch.empty(8, 1023)
measure("silu and mul scalar", lambda: mk.silu_and_mul(gateds, gate_ups, 0), x=gate_ups, out=gateds)
positions32 = positions.to(torch.int32)
query_t, key_t = torch.randn(1, 4, 4 * 64).to(torch.bfloat16), torch.randn(1, 4, 2 * 64).to(torch.bfloat16)
cache_t = torch.randn(10, 64)
measure("rotary typed", lambda: mk.rotary_embedding_typed(positions32, query_t, key_t, 64, cache_t, 1, 1, 0),
        positions=positions32, query=query_t, key=key_t, cache=cache_t)
rows_in, rows_bias = torch.randn(6, 700).to(torch.bfloat16), torch.randn(700).to(torch.bfloat16)
rows_out = torch.empty_like(rows_in)
gemm_rows = emulation.libraries["simt_gemm_rows"].tavrine_simt_gemm_rows
gemm_rows.argtypes = [ctypes.c_int32, ctypes.c_int32] + [ctypes.c_void_p] * 3 + [ctypes.c_int32] * 2
measure("gemm rows", lambda: gemm_rows(14, 1, rows_out.data_ptr(), rows_in.data_ptr(), rows_bias.data_ptr(), 6, 700),
        input=rows_in, bias=rows_bias, out=rows_out)

# more rows than blocks: each block keeps its weights for its rows
for library in emulation.libraries.values():
    library.tavrine_simt_multiprocessors(1)
xm = torch.randn(100, 256)
outm = torch.empty_like(xm)
measure("layer norm rows", lambda: bridge.layernorm_bias_cuda(outm, xm, w[:256], b[:256], 1e-5, 0),
        x=xm, weight=w[:256], bias=b[:256], out=outm)
measure("rms norm rows", lambda: mk.rms_norm(outm, xm, w[:256], 1e-6, 0, None, None, 0),
        x=xm, weight=w[:256], out=outm)
results["grids"] = grids
print(json.dumps(results))
"""


needs_exact_counts = pytest.mark.skipif(not simt.counts_every_access(),
                                        reason=f"{simt.compiler()} leaves out accesses it has checked before")


@functools.lru_cache(maxsize=None)
def traffic_results():
    return _last_json(_run(TRAFFIC_RUN, "counting"))


def _launch(scenario):
    """The scenario's one launch: its buffers' counts (simt.traffic against IDEAL) and grid."""
    launches, (grid,) = traffic_results()[scenario], traffic_results()["grids"][scenario]
    assert len(launches) == 1
    return simt.traffic({"kernel": scenario, "buffers": launches[0]}, IDEAL[scenario]), grid


# scenario -> {buffer: (bytes to read, bytes to write)}, each at most once; None: every byte read,
# none written
IDEAL = {
    "layer norm": {"x": None, "weight": None, "bias": None, "out": (0, 8 * 1024 * 4)},
    "layer norm in place": {"x": (8 * 1024 * 4, 8 * 1024 * 4), "weight": None, "bias": None},
    "layer norm scalar": {"x": None, "weight": None, "bias": None, "out": (0, 8 * 1023 * 4)},
    "layer norm rows": {"x": None, "weight": None, "bias": None, "out": (0, 100 * 256 * 4)},
    "tau tail": {"qkv": None, "tau": None, "out": (0, 2 * 3 * 384 * 2), "norms": (0, 2 * 3 * 8 * 2)},
    # in place, v is neither read nor written
    "tau tail in place": {"qkv": (2 * 3 * 256 * 2, 2 * 3 * 256 * 2), "tau": None, "norms": (0, 2 * 3 * 8 * 2)},
    "moe sum": {"input": None, "output": (0, 33 * 256 * 2)},
    # in place, the 8 rotated dimensions of each head of 16; the cache rows of positions 0, 3 and 7 only
    "rotary": {"positions": None, "query": (4 * 4 * 8 * 4, 4 * 4 * 8 * 4), "key": (4 * 2 * 8 * 4, 4 * 2 * 8 * 4),
               "cache": (3 * 8 * 4, 0)},
    # four tokens of six, each 2 x 8 halves into its slot of both caches; all six rows read (the
    # loads go out before the slot test)
    "kv cache": {"key": None, "value": None, "slots": None, "key_cache": (0, 4 * 16 * 2),
                 "value_cache": (0, 4 * 16 * 2)},
    "rms norm": {"x": None, "weight": None, "out": (0, 8 * 1024 * 4)},
    "rms norm scalar": {"x": None, "weight": None, "out": (0, 8 * 1023 * 4)},
    "rms norm rows": {"x": None, "weight": None, "out": (0, 100 * 256 * 4)},
    "rms norm residual": {"x": None, "residual": None, "weight": None, "sum_out": (0, 8 * 1024 * 2),
                          "out": (0, 8 * 1024 * 2)},
    # out is x, the sum goes into residual
    "rms norm residual in place": {"x": (8 * 1024 * 2, 8 * 1024 * 2), "residual": (8 * 1024 * 2, 8 * 1024 * 2),
                                   "weight": None},
    "rms norm long rows": {"x": None, "weight": None, "out": (0, 2 * 9000 * 2)},
    "silu and mul": {"x": None, "out": (0, 8 * 1024 * 2)},
    "silu and mul scalar": {"x": None, "out": (0, 8 * 1023 * 4)},
    # every element of the 64-dimension heads rotated; the cache rows of positions 0, 3 and 7 only
    "rotary typed": {"positions": None, "query": (4 * 4 * 64 * 2, 4 * 4 * 64 * 2),
                     "key": (4 * 2 * 64 * 2, 4 * 2 * 64 * 2), "cache": (3 * 64 * 4, 0)},
    "gemm rows": {"input": None, "bias": None, "out": (0, 6 * 700 * 2)},
}


# Arguments read again by design, and the most their launch may move: grid -> bytes. What every
# block, row, head or warp needs of them is a GPU's caches' to serve: their distinct bytes stay
# within the ideal all the same.
def _per_block(size):
    return lambda grid: grid[0] * size


READ_AGAIN = {
    **{scenario: {"weight": _per_block(cols * 4), "bias": _per_block(cols * 4)}
       for scenario, cols in (("layer norm", 1024), ("layer norm in place", 1024), ("layer norm scalar", 1023),
                              ("layer norm rows", 256))},
    # tau: once per row and head
    "tau tail": {"tau": lambda grid: 2 * 3 * 8 * 2}, "tau tail in place": {"tau": lambda grid: 2 * 3 * 8 * 2},
    # a cache row per token
    "rotary": {"cache": lambda grid: 4 * 8 * 4},
    **{scenario: {"weight": _per_block(size)} for scenario, size in (
        ("rms norm", 1024 * 4), ("rms norm scalar", 1023 * 4), ("rms norm rows", 256 * 4),
        ("rms norm residual", 1024 * 2), ("rms norm residual in place", 1024 * 2))},
    # rows too long to be held: x read twice, the weight once a row
    "rms norm long rows": {"x": lambda grid: 2 * 2 * 9000 * 2, "weight": lambda grid: 2 * 9000 * 2},
    # a cache row per token
    "rotary typed": {"cache": lambda grid: 4 * 64 * 4},
    # the bias once per row
    "gemm rows": {"bias": lambda grid: 6 * 700 * 2},
}


@needs_torch
@needs_exact_counts
@pytest.mark.parametrize("scenario", IDEAL)
def test_each_argument_touches_its_ideal_bytes_and_writes_each_output_byte_once(scenario):
    summary, _ = _launch(scenario)
    assert set(summary["buffers"]) == set(IDEAL[scenario])
    for name, b in summary["buffers"].items():
        # exactly the ideal: within 1.05x, and nothing left out
        assert (b["read_distinct"], b["written_distinct"]) == b["ideal"], (name, b)
        assert b["written"] == b["written_distinct"], (name, b)


@needs_torch
@needs_exact_counts
@pytest.mark.parametrize("scenario", IDEAL)
def test_each_streamed_argument_moves_at_most_1_05_times_its_ideal_bytes(scenario):
    summary, _ = _launch(scenario)
    ratios = {name: round(b["moved ratio"], 3) for name, b in summary["buffers"].items()
              if name not in READ_AGAIN.get(scenario, {}) and sum(b["ideal"])}
    assert ratios and {name: r for name, r in ratios.items() if r > 1.05} == {}, ratios


@needs_torch
@needs_exact_counts
@pytest.mark.parametrize("scenario", READ_AGAIN)
def test_each_argument_read_again_moves_at_most_what_its_design_reads(scenario):
    summary, grid = _launch(scenario)
    moved = {name: summary["buffers"][name]["moved"] for name in READ_AGAIN[scenario]}
    bounds = {name: bound(grid) for name, bound in READ_AGAIN[scenario].items()}
    assert {name: m for name, m in moved.items() if m > bounds[name]} == {}, (moved, bounds)


@needs_torch
@needs_exact_counts
@pytest.mark.parametrize("scenario, weights", [("layer norm rows", ("weight", "bias")),
                                               ("rms norm rows", ("weight",))])
def test_row_norm_blocks_read_their_weights_once_for_all_their_rows(scenario, weights):
    summary, grid = _launch(scenario)
    assert 1 < grid[0] < 100  # fewer blocks than rows
    for name in weights:
        assert summary["buffers"][name]["moved"] == grid[0] * 256 * 4, (name, summary["buffers"][name])


@needs_torch
@needs_exact_counts
def test_traffic_sums_requested_moved_and_distinct_bytes():
    summary, _ = _launch("moe sum")
    size_in, size_out = 33 * 4 * 256 * 2, 33 * 256 * 2
    # every input byte read once, in 16-byte packs: requested is distinct is ideal
    assert summary["requested"] == summary["moved"] == summary["distinct"] == summary["ideal"] == size_in + size_out
    layer_norm, _ = _launch("layer norm")
    assert layer_norm["distinct"] == layer_norm["ideal"] == (8 * 1024 + 2 * 1024 + 8 * 1024) * 4
    # weight and bias in each of the 8 blocks
    assert [layer_norm["buffers"][name]["moved"] for name in ("weight", "bias")] == [8 * 1024 * 4] * 2
    # rotary: every lane reads its token's position, one load of the warp moves it
    positions = _launch("rotary")[0]["buffers"]["positions"]
    assert positions["read"] > positions["moved"] == positions["distinct"]


# ---- the rewrite of the sources --------------------------------------------------------------------

def _rewrite_module():
    found = importlib.util.spec_from_file_location("simt_rewrite", simt.EMULATION_DIR / "rewrite.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.parametrize("source", sorted(p.name for p in simt.CUDA_DIR.glob("*.cu*")) + ["planted.cu"])
def test_rewrite_replaces_every_launch_and_keeps_every_line_in_place(source):
    path = simt.CUDA_DIR / source if source != "planted.cu" else simt.EMULATION_DIR / source
    text = path.read_text()
    rewritten = _rewrite_module().rewrite(text, str(path))
    lines, original = rewritten.splitlines(), text.splitlines()
    assert lines[0] == f'#line 1 "{path}"' and len(lines) == len(original) + 1
    assert "<<<" not in rewritten and text.count("<<<") == rewritten.count("::tavrine_simt::launch(")
    assert rewritten.count("TAVRINE_SIMT_KERNEL(") == text.count("__global__")
    assert "__launch_bounds__" not in rewritten
    # a line that holds no launch or kernel head is left as it was
    assert [a for a, b in zip(lines[1:], original) if a != b and "<<<" not in b and "__launch_bounds__" not in b
            and "TAVRINE_SIMT_KERNEL" not in a] == []
