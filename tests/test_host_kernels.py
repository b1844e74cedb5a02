"""The kernel libraries installed with the package, host and CUDA builds: the
host files, the results against the same formulas in torch (on CPU tensors
through the host kernels, and on CUDA tensors through the CUDA kernels where a
CUDA device is), the codes they refuse inputs with, the host-device helper and
the demo.

This test process has its kernel entries resolved to the recording doubles, so
every scenario that calls a kernel library runs in a fresh interpreter whose
kernel directory is the host kernel folder or the package directory. Each such
interpreter runs a whole table of cases and reports them as one JSON line.
"""
import contextlib
import functools
import importlib.util
import json
import math
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import support

PACKAGE_DIR = Path(importlib.util.find_spec("tavrine_kernels").origin).parent
HOST_DIR = PACKAGE_DIR / "host_kernels"
HAS_TORCH = importlib.util.find_spec("torch") is not None
needs_torch = pytest.mark.skipif(not HAS_TORCH, reason="torch is not installed")
# The libraries with a CUDA build, installed into the package directory when nvcc was found.
CUDA_BASES = ("layernorm_cuda", "tau_tail", "moe_sum", "rotary_embedding", "kv_cache_write", "fused_mlp",
              "fused_linear", "fused_linear_residual")
CUDA_BUILT = all((PACKAGE_DIR / f"lib{base}.so").is_file() for base in CUDA_BASES)
# Each build by where it computes: the kernel directory and what a test of it needs.
DEVICES = [pytest.param("cpu", id="cpu"),
           pytest.param("cuda", id="cuda", marks=pytest.mark.skipif(not support.has_cuda_device(),
                                                                    reason="no CUDA device"))]

# Element type codes; tolerances (atol, rtol) of results rounded to each type.
CODE = {"float32": 0, "bfloat16": 1, "float16": 2}
TOLERANCE = {"float32": (1e-5, 1e-5), "bfloat16": (1e-4, 2.0 ** -7), "float16": (1e-4, 2.0 ** -10)}
GEMM_FLOAT32 = (1e-4, 1e-4)  # sums of a few hundred products in another order
EXACT = (0.0, 0.0)


# ---- the files ------------------------------------------------------------------------

@pytest.mark.parametrize("base", sorted(support.KERNELS))
def test_library_is_installed_under_its_plain_name_exporting_only_its_symbol(base):
    path = HOST_DIR / f"lib{base}.so"
    nm = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                        check=True).stdout
    assert [line.split()[-1] for line in nm.splitlines() if line.strip()] == [support.KERNELS[base][0]]
    dynamic = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True,
                             check=True).stdout
    assert "SONAME" not in dynamic


@pytest.mark.skipif(bool(support.SANITIZER_PRELOAD), reason="sanitizers add initialisers")
def test_libraries_run_no_initialiser_of_their_own(tmp_path):
    expected = support.toolchain_init_array_size(tmp_path)
    sizes = {base: support.init_array_size(HOST_DIR / f"lib{base}.so") for base in support.KERNELS}
    assert sizes == {base: expected for base in support.KERNELS}


# ---- results against torch ---------------------------------------------------------------
# Each case function makes its inputs, calls the entry and returns
# [(got, want, (atol, rtol))]; it runs in the fresh interpreter of `numerical`.

def _randn(torch, *shape, dtype="float32", scale=1.0):
    return (torch.randn(*shape) * scale).to(getattr(torch, dtype))


def layer_norm_case(torch, bridge, rows, cols, dtype, eps, in_place, offset=0.0):
    x = (_randn(torch, rows, cols) + offset).to(getattr(torch, dtype))
    weight, bias = _randn(torch, cols, dtype=dtype), _randn(torch, cols, dtype=dtype)
    # In double: far from 0 (an offset), torch's own float result is off by more
    # than the tolerance.
    want = torch.nn.functional.layer_norm(x.double(), (cols,), weight.double(), bias.double(),
                                          eps).float()
    out = x if in_place else torch.empty_like(x)
    bridge.layernorm_bias_cuda(out, x, weight, bias, eps, CODE[dtype])
    return [(out, want, TOLERANCE[dtype])]


def tau_tail_case(torch, bridge, batch, seq, heads, size, dtype, in_place):
    F = torch.nn.functional
    qkv = _randn(torch, batch, seq, 3 * heads * size, dtype=dtype)
    qkv[0, 0, :size] = 0  # a zero head: its norm is below the floor
    tau = (torch.rand(2 * heads) + 0.5).to(qkv.dtype)
    q, k, v = qkv.float().view(batch, seq, 3, heads, size).unbind(2)
    want = torch.stack([F.normalize(q, dim=-1) * tau[:heads, None].float(),
                        F.normalize(k, dim=-1) * tau[heads:, None].float(), v], 2).view(qkv.shape)
    want_norms = torch.cat([q.norm(dim=-1), k.norm(dim=-1)], -1)
    out = qkv if in_place else torch.empty_like(qkv)
    norms = torch.empty(batch, seq, 2 * heads, dtype=qkv.dtype)
    bridge.tau_tail_apply_cuda(qkv, tau, out, norms, CODE[dtype])
    return [(out, want, TOLERANCE[dtype]), (norms, want_norms, TOLERANCE[dtype])]


def moe_sum_case(torch, bridge, tokens, topk, hidden):
    moe_in = _randn(torch, tokens, topk, hidden, dtype="bfloat16")
    moe_out = torch.empty(tokens, hidden, dtype=torch.bfloat16)
    bridge.moe_sum_bf16(moe_in, moe_out)
    return [(moe_out, moe_in.float().sum(1), TOLERANCE["bfloat16"])]


def rotated(torch, t, positions, cache, size, rot):
    """t (batch x seq x heads * size) with the NeoX rotation of each head's first rot dims."""
    x = t.reshape(*positions.shape, -1, size)
    cos, sin = cache[positions][:, :, None, :rot // 2], cache[positions][:, :, None, rot // 2:]
    x1, x2, rest = x[..., :rot // 2], x[..., rot // 2:rot], x[..., rot:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin, rest], -1).reshape(t.shape)


def rotary_case(torch, bridge, batch, seq, q_heads, kv_heads, size, rot, layout):
    if layout == "contiguous":
        query = _randn(torch, batch, seq, q_heads * size)
        key = _randn(torch, batch, seq, kv_heads * size)
        packed = None
    elif layout == "slices":  # of one q|k|v tensor: token strides wider than the rows
        packed = _randn(torch, batch, seq, (q_heads + 2 * kv_heads) * size)
        query = packed[..., :q_heads * size]
        key = packed[..., q_heads * size:(q_heads + kv_heads) * size]
    else:  # "transposed": the token stride is smaller than the batch stride's partner
        query = _randn(torch, seq, batch, q_heads * size).transpose(0, 1)
        key = _randn(torch, seq, batch, kv_heads * size).transpose(0, 1)
        packed = None
    untouched = packed[..., (q_heads + kv_heads) * size:].clone() if packed is not None else None
    max_position = 37
    positions = torch.randint(0, max_position, (batch, seq))
    cache = _randn(torch, max_position, rot)  # any values: the kernel only multiplies by them

    want_query, want_key = (rotated(torch, t, positions, cache, size, rot) for t in (query, key))
    bridge.rotary_embedding(positions, query, key, size, cache)
    checks = [(query, want_query, TOLERANCE["float32"]), (key, want_key, TOLERANCE["float32"])]
    if untouched is not None:
        checks.append((packed[..., (q_heads + kv_heads) * size:], untouched, EXACT))
    return checks


def _float8(torch, values, scale):
    """values / scale as float8 e4m3fn bytes; divided element by element, as the kernel does."""
    return (values.float() / torch.full_like(values.float(), scale)).to(torch.float8_e4m3fn).view(torch.uint8)


def kv_cache_case(torch, bridge, tokens, heads, size, blocks, block, dtype, float8, layout):
    if layout == "slices":  # key and value of one (tokens, 2, heads, size) tensor
        both = _randn(torch, tokens, 2, heads, size, dtype=dtype)
        key, value = both[:, 0], both[:, 1]
    else:
        key, value = (_randn(torch, tokens + 2, heads, size, dtype=dtype) for _ in range(2))
    if layout == "repeated-slots":  # tokens sharing slots: the later one stays
        slots = torch.randint(0, blocks * block, (tokens,))
    else:
        slots = torch.randperm(blocks * block)[:tokens]
    if layout == "ascending-slots":
        slots = slots.sort().values
    slots[::3] = -1
    cache_dtype = torch.uint8 if float8 else key.dtype
    if layout == "head-major":  # (blocks, heads, block, size) storage seen as (blocks, block, heads, size)
        k_cache, v_cache = (torch.zeros(blocks, heads, block, size, dtype=cache_dtype).permute(0, 2, 1, 3)
                            for _ in range(2))
    else:
        k_cache, v_cache = (torch.zeros(blocks, block, heads, size, dtype=cache_dtype) for _ in range(2))
    k_scale, v_scale = torch.tensor(0.75), torch.tensor(3.0)

    def expected(rows, cache, scale):
        want = torch.zeros_like(cache)
        for n, slot in enumerate(slots.tolist()):
            if slot >= 0:
                row = rows[n]
                want[slot // block, slot % block] = _float8(torch, row, scale) if float8 else row
        return want

    want_k, want_v = expected(key, k_cache, 0.75), expected(value, v_cache, 3.0)
    bridge.reshape_and_cache_flash(key, value, k_cache, v_cache, slots, k_scale, v_scale, int(float8),
                                   CODE[dtype])
    return [(k_cache.view(torch.int8) if float8 else k_cache, want_k.view(torch.int8) if float8 else want_k,
             EXACT),
            (v_cache.view(torch.int8) if float8 else v_cache, want_v.view(torch.int8) if float8 else want_v,
             EXACT)]


def linear_case(torch, bridge, m, k, n, dtype, with_bias):
    x = _randn(torch, m, k, dtype=dtype)
    weight = _randn(torch, n, k, dtype=dtype, scale=max(k, 1) ** -0.5)
    bias = _randn(torch, n, dtype=dtype)
    want = torch.nn.functional.linear(x.float(), weight.float(), bias.float() if with_bias else None)
    out = torch.empty(m, n, dtype=x.dtype)
    bridge.linear(out, x, weight, int(with_bias), bias if with_bias else None, CODE[dtype])
    return [(out, want, GEMM_FLOAT32 if dtype == "float32" else TOLERANCE[dtype])]


def conversion_case(torch, bridge, dtype):
    """Every bit pattern of the type, times a few weights: each product is exact in
    float, so the result is the store conversion alone, to compare with torch's."""
    x = torch.arange(-2 ** 15, 2 ** 15, dtype=torch.int32).to(torch.int16).view(getattr(torch, dtype))
    x = x.reshape(-1, 1)
    weight = torch.tensor([[1.0], [0.5], [3.0], [-1.25], [1e-3], [7e4 if dtype == "bfloat16" else 3e4]])
    weight = weight.to(x.dtype)
    out = torch.empty(x.shape[0], weight.shape[0], dtype=x.dtype)
    bridge.linear(out, x, weight, 0, None, CODE[dtype])
    return [(out, (x.float() * weight.float().t()).to(x.dtype), EXACT)]


def float8_conversion_case(torch, bridge, scale):
    """Every bfloat16 bit pattern divided by the scale, stored as float8 e4m3fn."""
    rows = torch.arange(-2 ** 15, 2 ** 15, dtype=torch.int32).to(torch.int16).view(torch.bfloat16)
    rows = rows.reshape(4096, 2, 8)
    k_cache, v_cache = (torch.zeros(256, 16, 2, 8, dtype=torch.uint8) for _ in range(2))
    scale_tensor = torch.tensor(scale)
    bridge.reshape_and_cache_flash(rows, rows, k_cache, v_cache, torch.arange(4096), scale_tensor,
                                   scale_tensor, 1, CODE["bfloat16"])
    want = _float8(torch, rows, scale).view(torch.float8_e4m3fn).float().reshape(k_cache.shape)
    return [(k_cache.view(torch.float8_e4m3fn).float(), want, EXACT)]


def linear_residual_case(torch, bridge, m, k, n, dtype, in_place):
    x = _randn(torch, m, k, dtype=dtype)
    weight = _randn(torch, n, k, dtype=dtype, scale=k ** -0.5)
    bias, residual = _randn(torch, n, dtype=dtype), _randn(torch, m, n, dtype=dtype)
    want = torch.nn.functional.linear(x.float(), weight.float(), bias.float()) + residual.float()
    out = residual if in_place else torch.empty(m, n, dtype=x.dtype)
    bridge.fused_linear_bias_residual(out, x, weight, bias, residual, CODE[dtype])
    return [(out, want, GEMM_FLOAT32 if dtype == "float32" else TOLERANCE[dtype])]


def mlp_case(torch, bridge, m, k, n, o, gelu, in_place):
    F = torch.nn.functional
    x, w1, b1 = _randn(torch, m, k), _randn(torch, n, k, scale=max(k, 1) ** -0.5), _randn(torch, n)
    w2, b2, residual = _randn(torch, o, n, scale=max(n, 1) ** -0.5), _randn(torch, o), _randn(torch, m, o)
    hidden = F.gelu(F.linear(x, w1, b1), approximate=gelu)
    want = F.linear(hidden, w2, b2) + residual
    out = residual if in_place else torch.empty(m, o)
    workspace = torch.empty(m, n)
    bridge.fused_mlp_gelu_bias_residual(out, residual, x, w1, b1, w2, b2, workspace,
                                        {"none": 0, "tanh": 1}[gelu])
    return [(out, want, GEMM_FLOAT32), (workspace, hidden, GEMM_FLOAT32)]


def _cases(function, rows, name, threads=None):
    """The named cases of each row; with `threads`, each run with torch (and with it
    the host kernels' pool) on that many threads, whatever the machine's count."""
    return {name.format(*row): (function, row, threads) for row in rows}


@contextlib.contextmanager
def on_threads(torch, threads):
    before = torch.get_num_threads()
    if threads:
        torch.set_num_threads(threads)
    try:
        yield
    finally:
        torch.set_num_threads(before)


NUMERICAL = {
    # rows, cols, element type, eps, out is x
    **_cases(layer_norm_case, [
        (1, 7, "float32", 1e-5, False), (1, 1, "float32", 1e-5, False), (5, 1000, "float32", 1e-5, True),
        (6, 33, "float32", 0.5, False), (3, 130, "bfloat16", 1e-5, False),
        (4, 100, "float16", 1e-5, True),
        # rows over several threads, a row longer than a share
        (300, 4096, "float32", 1e-5, True), (3, 40000, "bfloat16", 1e-5, False),
    ], "layernorm-{0}x{1}-{2}-eps{3}-inplace{4}"),
    # the variance of values far from 0, a thousand times their spread
    **_cases(layer_norm_case, [(8, 512, "float32", 1e-5, False, 1000.0)],
             "layernorm-{0}x{1}-{2}-eps{3}-inplace{4}-offset{5}"),
    # batch, seq, heads, head size, element type, out is qkv
    **_cases(tau_tail_case, [
        (1, 1, 1, 1, "float32", False), (2, 3, 5, 7, "float32", False), (1, 4, 4, 16, "float32", True),
        (2, 2, 3, 10, "bfloat16", False), (1, 3, 2, 24, "float16", True),
        (2, 100, 8, 64, "float32", True),
    ], "tau_tail-{0}x{1}-{2}x{3}-{4}-inplace{5}"),
    # tokens, experts per token, hidden
    **_cases(moe_sum_case, [(1, 1, 1), (3, 5, 7), (17, 2, 1000), (2, 8, 300), (200, 8, 1000)],
             "moe_sum-{0}x{1}x{2}"),
    # batch, seq, query heads, key heads, head size, rotated dims, layout
    **_cases(rotary_case, [
        (1, 1, 1, 1, 2, 2, "contiguous"), (2, 5, 4, 2, 6, 6, "contiguous"),
        (3, 4, 3, 1, 10, 4, "slices"), (2, 7, 2, 2, 16, 16, "transposed"),
        (1, 9, 5, 5, 12, 0, "contiguous"), (2, 300, 8, 2, 64, 64, "slices"),
    ], "rotary-{0}x{1}-q{2}-k{3}-head{4}-rot{5}-{6}"),
    # tokens, heads, head size, blocks, block size, element type, float8 cache, layout
    **_cases(kv_cache_case, [
        (1, 1, 1, 1, 1, "float32", False, "contiguous"), (7, 3, 5, 4, 3, "float32", False, "slices"),
        (10, 2, 8, 5, 4, "bfloat16", False, "head-major"), (9, 4, 6, 3, 5, "float16", False, "contiguous"),
        (8, 2, 8, 4, 4, "bfloat16", True, "contiguous"), (6, 3, 4, 3, 3, "float32", True, "head-major"),
        (5, 2, 3, 2, 4, "float16", True, "slices"),
        # over several threads: tokens split where their slots are distinct, else heads
        (300, 16, 64, 10, 16, "bfloat16", False, "repeated-slots"),
        (300, 16, 64, 10, 16, "float32", True, "repeated-slots"),
        (600, 8, 64, 40, 16, "bfloat16", False, "contiguous"), (600, 8, 64, 40, 16, "float16", True, "slices"),
        (600, 8, 64, 40, 16, "float32", False, "ascending-slots"),
    ], "kv_cache-{0}x{1}x{2}-blocks{3}x{4}-{5}-float8{6}-{7}"),
    # m, k, n, element type, bias
    **_cases(linear_case, [
        (1, 1, 1, "float32", True), (1, 7, 3, "float32", False), (33, 129, 65, "float32", True),
        (3, 0, 4, "float32", True), (70, 300, 150, "bfloat16", True), (5, 17, 9, "float16", False),
        (9, 200, 70, "float16", True),
        # float32 on the few-row product: up to 16 rows, and more for a W of 8 MiB or more
        (16, 129, 65, "float32", False), (40, 1030, 2050, "float32", True),
        # past the few-row product: the BLAS, in shares over the threads; half
        # precision in blocks of k and of columns
        (100, 300, 700, "float32", True), (80, 1100, 600, "float16", True), (130, 1100, 530, "bfloat16", False),
        # the packed AVX-512 product: its edges of rows, columns and k; bfloat16 of odd k
        # (whose units are pairs) on the dot-product form instead
        (75, 37, 49, "float32", False), (66, 301, 97, "bfloat16", True),
    ], "linear-{0}x{1}x{2}-{3}-bias{4}"),
    # float32 from 96 rows a thread on AVX2: W packed once for the threads. Shares whose
    # last tile is short, columns past the last whole sliver of 16 (and fewer than 16), k
    # not a multiple of 8 and k of 1024 (the most), W in two blocks of slivers
    **_cases(linear_case, [
        (397, 150, 301, "float32", True), (200, 1024, 40, "float32", False), (192, 20, 5, "float32", True),
        (200, 300, 4200, "float32", True),
    ], "linear-{0}x{1}x{2}-{3}-bias{4}-threads2", threads=2),
    **_cases(linear_case, [(401, 64, 50, "float32", True)], "linear-{0}x{1}x{2}-{3}-bias{4}-threads4",
             threads=4),
    **_cases(conversion_case, [("bfloat16",), ("float16",)], "linear-every-{0}-bit-pattern"),
    **_cases(float8_conversion_case, [(1.0,), (0.3,)], "kv_cache-every-bfloat16-to-float8-scale{0}"),
    # m, k, n, element type, out is the residual
    **_cases(linear_residual_case, [
        (1, 1, 1, "float32", False), (33, 129, 65, "float32", True), (20, 40, 70, "bfloat16", False),
        (3, 50, 7, "float16", True), (90, 200, 300, "float32", True), (70, 1030, 520, "float16", False),
    ], "linear_residual-{0}x{1}x{2}-{3}-inplace{4}"),
    **_cases(linear_residual_case, [(250, 130, 70, "float32", True), (250, 130, 70, "float32", False)],
             "linear_residual-{0}x{1}x{2}-{3}-inplace{4}-threads2", threads=2),
    # m, k, intermediate, out features, gelu approximation, out is the residual
    **_cases(mlp_case, [
        (1, 1, 1, 1, "none", False), (3, 70, 130, 33, "tanh", False), (40, 64, 96, 65, "none", True),
        (3, 0, 9, 7, "tanh", False), (3, 5, 0, 7, "none", True), (100, 128, 520, 96, "tanh", True),
    ], "mlp-{0}x{1}-{2}-{3}-gelu_{4}-inplace{5}"),
    **_cases(mlp_case, [(200, 64, 96, 65, "none", True)], "mlp-{0}x{1}-{2}-{3}-gelu_{4}-inplace{5}-threads2",
             threads=2),
}


def _largest_error(torch, got, want, atol, rtol):
    got, want = got.double(), want.double()
    same = (got == want) | (got.isnan() & want.isnan())
    difference = torch.where(same, torch.zeros_like(got), (got - want).abs()).nan_to_num(math.inf)
    largest = float(difference.max()) if difference.numel() else 0.0
    return largest, bool((difference <= atol + rtol * want.abs().nan_to_num(0)).all())


# The library each case calls.
LIBRARY_OF_CASE = {
    layer_norm_case: "layernorm_cuda", tau_tail_case: "tau_tail", moe_sum_case: "moe_sum",
    rotary_case: "rotary_embedding", kv_cache_case: "kv_cache_write",
    float8_conversion_case: "kv_cache_write", linear_case: "fused_linear", conversion_case: "fused_linear",
    linear_residual_case: "fused_linear_residual", mlp_case: "fused_mlp",
}


# Cases whose result the host build fixes and the CUDA build leaves to the
# order its blocks run in: tokens that share a KV slot (the host keeps the later).
HOST_ONLY = {name for name in NUMERICAL if name.endswith("-repeated-slots")}


def report_numerical(device):
    """Runs every NUMERICAL case in this interpreter on the device ("cpu": the host
    kernels, "cuda": the CUDA kernels of the package directory, on torch's current
    CUDA device) and prints the results as JSON."""
    import torch

    from tavrine_kernels import _pybridge as bridge
    from tavrine_kernels.host import use_host_device

    if device == "cpu":
        use_host_device()
    torch.manual_seed(0)
    results = {}
    for name, (function, row, threads) in NUMERICAL.items():
        base = LIBRARY_OF_CASE[function]
        if device == "cuda" and not (PACKAGE_DIR / f"lib{base}.so").is_file():
            results[name] = {"skipped": f"no CUDA build of lib{base}.so"}
            continue
        if device == "cuda" and name in HOST_ONLY:
            results[name] = {"skipped": "the CUDA build keeps either token of a shared slot"}
            continue
        try:
            with torch.device(device), on_threads(torch, threads):
                errors = [_largest_error(torch, got, want, *tolerance)
                          for got, want, tolerance in function(torch, bridge, *row)]
            results[name] = {"errors": [e for e, _ in errors], "ok": all(ok for _, ok in errors)}
        except Exception as e:
            results[name] = {"raised": f"{type(e).__name__}: {e}"}
    maps = open("/proc/self/maps").read()
    results["loaded"] = sorted({line.split()[-1] for line in maps.splitlines()
                                if any(line.endswith(f"/lib{base}.so") for base in support.KERNELS)})
    print(json.dumps(results))


# The host kernels' narrower vector code, which the CPU's best would hide: each
# run of the cases with the instruction set capped (the same code where the
# CPU has no wider one).
ISA_CAPS = {"cpu-avx512": "avx512", "cpu-avx2": "avx2", "cpu-baseline": "baseline"}


@functools.lru_cache(maxsize=None)
def numerical(device):
    env = {"TAVRINE_HOST_ISA": ISA_CAPS[device]} if device in ISA_CAPS else None
    where = "cpu" if device in ISA_CAPS else device
    out = support.run_fresh_ok(f"import test_host_kernels; test_host_kernels.report_numerical({where!r})", env)
    return json.loads(out.splitlines()[-1])


@needs_torch
@pytest.mark.parametrize("device", DEVICES + [pytest.param(d, id=d) for d in ISA_CAPS])
@pytest.mark.parametrize("case", NUMERICAL)
def test_kernel_matches_torch(case, device):
    result = numerical(device)[case]
    if "skipped" in result:
        pytest.skip(result["skipped"])
    assert result.get("ok"), result


@needs_torch
@pytest.mark.parametrize("device", DEVICES)
def test_every_library_called_is_of_the_devices_build(device):
    directory = HOST_DIR if device == "cpu" else PACKAGE_DIR
    bases = [base for base in support.KERNELS if (directory / f"lib{base}.so").is_file()]
    assert numerical(device)["loaded"] == sorted(f"{directory}/lib{base}.so" for base in bases)


# ---- refusals ---------------------------------------------------------------------------
# Fake tensors over one buffer of the fresh interpreter: a refused call must
# return its code before touching memory, so the buffer stays as it was. m(*shape)
# lies in the buffer, null(*shape) has address 0, `negative` is int64 [[0, -1]] and
# scale(i) the float32 scalar number i of [1, 0, -1, nan, inf].

REFUSALS = [
    # label, what is refused, call, code
    ("layernorm_bias_cuda", "element type code 3",
     "layernorm_bias_cuda(m(2, 3), m(2, 3), m(3), m(3), 1e-5, 3)", 1),
    ("layernorm_bias_cuda", "element type code -1",
     "layernorm_bias_cuda(m(2, 3), m(2, 3), m(3), m(3), 1e-5, -1)", 1),
    ("layernorm_bias_cuda", "negative rows",
     "layernorm_bias_cuda(m(2, 3), m(-2, 3), m(3), m(3), 1e-5, 0)", 2),
    ("layernorm_bias_cuda", "2^64 elements",
     "layernorm_bias_cuda(m(2, 3), m(2 ** 62, 4), m(4), m(4), 1e-5, 0)", 2),
    ("layernorm_bias_cuda", "negative eps",
     "layernorm_bias_cuda(m(2, 3), m(2, 3), m(3), m(3), -1e-3, 0)", 5),
    ("layernorm_bias_cuda", "nan eps",
     "layernorm_bias_cuda(m(2, 3), m(2, 3), m(3), m(3), float('nan'), 0)", 5),
    ("layernorm_bias_cuda", "infinite eps",
     "layernorm_bias_cuda(m(2, 3), m(2, 3), m(3), m(3), float('inf'), 0)", 5),
    ("layernorm_bias_cuda", "null out",
     "layernorm_bias_cuda(null(2, 3), m(2, 3), m(3), m(3), 1e-5, 0)", 4),
    ("layernorm_bias_cuda", "null bias",
     "layernorm_bias_cuda(m(2, 3), m(2, 3), m(3), null(3), 1e-5, 2)", 4),
    ("tau_tail_apply_cuda", "element type code 4",
     "tau_tail_apply_cuda(m(1, 2, 96), m(16), m(1, 2, 96), m(1, 2, 16), 4)", 1),
    ("tau_tail_apply_cuda", "D not 3 x heads x head size",
     "tau_tail_apply_cuda(m(1, 2, 100), m(16), m(1, 2, 100), m(1, 2, 16), 0)", 3),
    ("tau_tail_apply_cuda", "rows past 2^63",
     "tau_tail_apply_cuda(m(2 ** 32 + 1, 2 ** 31, 96), m(16), m(1), m(1), 0)", 2),
    ("tau_tail_apply_cuda", "null norms",
     "tau_tail_apply_cuda(m(1, 2, 96), m(16), m(1, 2, 96), null(1, 2, 16), 1)", 4),
    ("moe_sum_bf16", "negative tokens", "moe_sum_bf16(m(-1, 2, 4), m(1, 4))", 2),
    ("moe_sum_bf16", "2^64 elements", "moe_sum_bf16(m(2 ** 62, 2, 4), m(1, 4))", 2),
    ("moe_sum_bf16", "topk 0, a 2^63-byte output", "moe_sum_bf16(m(2 ** 31, 0, 2 ** 31), m(1, 4))", 2),
    ("moe_sum_bf16", "null output", "moe_sum_bf16(m(3, 2, 4), null(3, 4))", 4),
    ("moe_sum_bf16", "null input", "moe_sum_bf16(null(3, 2, 4), m(3, 4))", 4),
    ("rotary_embedding", "head size 0",
     "rotary_embedding(m(1, 2), m(1, 2, 16), m(1, 2, 16), 0, m(8, 8))", 2),
    ("rotary_embedding", "head size -8",
     "rotary_embedding(m(1, 2), m(1, 2, 16), m(1, 2, 16), -8, m(8, 8))", 2),
    ("rotary_embedding", "query width not whole heads",
     "rotary_embedding(m(1, 2), m(1, 2, 100), m(1, 2, 64), 64, m(8, 64))", 3),
    ("rotary_embedding", "odd rotated dims",
     "rotary_embedding(m(1, 2), m(1, 2, 16), m(1, 2, 8), 8, m(8, 5))", 3),
    ("rotary_embedding", "rotated dims past the head",
     "rotary_embedding(m(1, 2), m(1, 2, 16), m(1, 2, 8), 8, m(8, 16))", 3),
    ("rotary_embedding", "a negative position",
     "rotary_embedding(negative, m(1, 2, 16), m(1, 2, 8), 8, m(8, 8))", 6),
    ("rotary_embedding", "null query",
     "rotary_embedding(m(1, 2), null(1, 2, 16), m(1, 2, 8), 8, m(8, 8))", 4),
    ("reshape_and_cache_flash", "cache type 2",
     "reshape_and_cache_flash(*kv(), m(2), scale(0), scale(0), 2, 0)", 1),
    ("reshape_and_cache_flash", "element type code 3",
     "reshape_and_cache_flash(*kv(), m(2), scale(0), scale(0), 0, 3)", 1),
    ("reshape_and_cache_flash", "block size 0",
     "reshape_and_cache_flash(*kv(block=0), m(2), scale(0), scale(0), 0, 0)", 2),
    ("reshape_and_cache_flash", "negative tokens",
     "reshape_and_cache_flash(*kv(), m(-1), scale(0), scale(0), 0, 0)", 2),
    ("reshape_and_cache_flash", "null slot mapping",
     "reshape_and_cache_flash(*kv(), null(2), scale(0), scale(0), 0, 1)", 4),
    ("reshape_and_cache_flash", "float8 with a null scale",
     "reshape_and_cache_flash(*kv(), m(2), null(), scale(0), 1, 0)", 4),
    ("reshape_and_cache_flash", "float8 with k_scale 0",
     "reshape_and_cache_flash(*kv(), m(2), scale(1), scale(0), 1, 0)", 5),
    ("reshape_and_cache_flash", "float8 with v_scale -1",
     "reshape_and_cache_flash(*kv(), m(2), scale(0), scale(2), 1, 2)", 5),
    ("reshape_and_cache_flash", "float8 with a nan scale",
     "reshape_and_cache_flash(*kv(), m(2), scale(3), scale(0), 1, 0)", 5),
    ("reshape_and_cache_flash", "float8 with an infinite scale",
     "reshape_and_cache_flash(*kv(), m(2), scale(0), scale(4), 1, 0)", 5),
    ("fused_mlp", "gelu form 2", "fused_mlp_gelu_bias_residual(*mlp(), 2)", 1),
    ("fused_mlp", "gelu form -1", "fused_mlp_gelu_bias_residual(*mlp(), -1)", 1),
    ("fused_mlp", "2^31 rows, cut to negative",
     "fused_mlp_gelu_bias_residual(*mlp(rows=2 ** 31), 0)", 2),
    ("fused_mlp", "null workspace",
     "fused_mlp_gelu_bias_residual(*mlp(workspace=null(2, 5)), 0)", 4),
    ("linear", "element type code 3", "linear(m(2, 4), m(2, 3), m(4, 3), 0, None, 3)", 1),
    ("linear", "2^31 + 1 out features, cut to negative",
     "linear(m(2, 4), m(2, 3), m(2 ** 31 + 1, 3), 0, None, 0)", 2),
    ("linear", "null x", "linear(m(2, 4), null(2, 3), m(4, 3), 1, m(4), 0)", 4),
    ("fused_linear_residual", "element type code 7",
     "fused_linear_bias_residual(m(2, 4), m(2, 3), m(4, 3), m(4), m(2, 4), 7)", 1),
    ("fused_linear_residual", "2^32 - 1 in features, cut to -1",
     "fused_linear_bias_residual(m(2, 4), m(2, 2 ** 32 - 1), m(4, 3), m(4), m(2, 4), 0)", 2),
    ("fused_linear_residual", "null bias",
     "fused_linear_bias_residual(m(2, 4), m(2, 3), m(4, 3), null(4), m(2, 4), 1)", 4),
    ("fused_linear_residual", "null residual",
     "fused_linear_bias_residual(m(2, 4), m(2, 3), m(4, 3), m(4), null(2, 4), 0)", 4),
]

# With the device index -1 and the multiprocessor count 0 as the device information.
DEVICE_REFUSALS = [
    ("rotary_embedding", "multiprocessor count 0",
     "rotary_embedding(m(1, 2), m(1, 2, 16), m(1, 2, 8), 8, m(8, 8))", 7),
    ("reshape_and_cache_flash", "multiprocessor count 0",
     "reshape_and_cache_flash(*kv(), m(2), scale(0), scale(0), 0, 0)", 7),
    ("fused_mlp", "device index -1", "fused_mlp_gelu_bias_residual(*mlp(), 0)", 7),
    ("linear", "device index -1", "linear(m(2, 4), m(2, 3), m(4, 3), 0, None, 0)", 7),
    ("fused_linear_residual", "device index -1",
     "fused_linear_bias_residual(m(2, 4), m(2, 3), m(4, 3), m(4), m(2, 4), 0)", 7),
]

REFUSAL_PRELUDE = """
import ctypes, json, math, struct, support
from tavrine_kernels import _pybridge as bridge
support.fake_torch_cuda(real=False, current_device={device}, multi_processor_count={sm_count})
bridge._set_kernel_dir({kernel_dir!r})
T = support.working_type()
memory = ctypes.create_string_buffer(b'\\x3f' * (1 << 16))
negative_memory = ctypes.create_string_buffer(struct.pack('<2q', 0, -1))
negative = T(ctypes.addressof(negative_memory), (1, 2))
scale_memory = ctypes.create_string_buffer(struct.pack('<5f', 1.0, 0.0, -1.0, math.nan, math.inf))

def m(*shape):
    return T(ctypes.addressof(memory), shape)

def null(*shape):
    return T(0, shape)

def scale(i):
    return T(ctypes.addressof(scale_memory) + 4 * i, ())

def kv(block=4):
    return m(2, 2, 4), m(2, 2, 4), m(3, block, 2, 4), m(3, block, 2, 4)

def mlp(rows=2, workspace=None):
    return (m(2, 4), m(2, 4), m(rows, 3), m(5, 3), m(5), m(4, 5), m(4), workspace or m(2, 5))

results = {{}}
for name, call in {calls!r}:
    before = memory.raw
    try:
        outcome = repr(eval('bridge.' + call))
    except Exception as e:
        outcome = f'{{type(e).__name__}}: {{e}}'
    results[name] = [outcome, memory.raw == before]
print(json.dumps(results))
"""


# The CUDA builds make every refusal on the host before any launch, except those
# that would read operand memory, device memory there: the positions of the
# rotary embedding and the values of the float8 scales.
CUDA_LABELS = ("layernorm_bias_cuda", "tau_tail_apply_cuda", "moe_sum_bf16", "rotary_embedding",
               "reshape_and_cache_flash", "fused_mlp", "linear", "fused_linear_residual")


def _made_by_cuda_build(label, code):
    return label in CUDA_LABELS and not (code == 6 or (label == "reshape_and_cache_flash" and code == 5))


# table -> (rows, device index, multiprocessor count)
REFUSAL_TABLES = {"inputs": (REFUSALS, 0, 4), "device information": (DEVICE_REFUSALS, -1, 0)}


@functools.lru_cache(maxsize=None)
def refusal_results(table, build):
    """Every row of the table called in one fresh interpreter with the build's
    libraries (host: the host folder, cuda: the package directory); row -> [outcome, memory kept]."""
    rows, device, sm_count = REFUSAL_TABLES[table]
    calls = [(f"{label}: {what}", call) for label, what, call, code in rows
             if build == "host" or _made_by_cuda_build(label, code)]
    kernel_dir = HOST_DIR if build == "host" else PACKAGE_DIR
    out = support.run_fresh_ok(REFUSAL_PRELUDE.format(device=device, sm_count=sm_count, calls=calls,
                                                      kernel_dir=str(kernel_dir)))
    return json.loads(out.splitlines()[-1])


def _refusal_params(table):
    needs_cuda_build = pytest.mark.skipif(not CUDA_BUILT, reason="the CUDA kernel libraries were not built")
    rows = REFUSAL_TABLES[table][0]
    return ([pytest.param("host", *row, id=f"host: {row[0]}: {row[1]}") for row in rows] +
            [pytest.param("cuda", *row, id=f"cuda: {row[0]}: {row[1]}", marks=needs_cuda_build)
             for row in rows if _made_by_cuda_build(row[0], row[3])])


@pytest.mark.parametrize("build, label, what, call, code", _refusal_params("inputs"))
def test_refused_input_returns_its_code_and_writes_nothing(build, label, what, call, code):
    assert refusal_results("inputs", build)[f"{label}: {what}"] == [
        f"RuntimeError: Kernel '{label}' failed: {code}", True]


@pytest.mark.parametrize("build, label, what, call, code", _refusal_params("device information"))
def test_invalid_device_information_is_refused(build, label, what, call, code):
    assert refusal_results("device information", build)[f"{label}: {what}"] == [
        f"RuntimeError: Kernel '{label}' failed: {code}", True]


# ---- the host-device helper ---------------------------------------------------------------

def test_importing_the_package_and_the_helper_imports_no_torch():
    out = support.run_fresh_ok(textwrap.dedent("""
        import sys
        import tavrine_kernels, tavrine_kernels.host
        print('torch' in sys.modules)
    """))
    assert out.split() == ["False"]


@needs_torch
@pytest.mark.skipif(support.has_cuda_device(), reason="CUDA is available: the helper changes nothing")
def test_use_host_device_has_the_bridge_read_host_answers_and_gives_torch_cuda_back():
    out = support.run_fresh_ok(textwrap.dedent("""
        import torch
        from tavrine_kernels import _pybridge
        from tavrine_kernels.host import use_host_device
        directories, set_kernel_dir = [], _pybridge._set_kernel_dir
        _pybridge._set_kernel_dir = lambda d: (directories.append(d), set_kernel_dir(d))[1]
        answers = torch.cuda.current_device, torch.cuda.get_device_properties
        print(use_host_device(), use_host_device())
        print((torch.cuda.current_device, torch.cuda.get_device_properties) == answers)
        try:
            torch.cuda.current_device()
            print('answered after the call')
        except Exception:
            print('raises after the call')
        # No entry has bound its library yet (the kernel directory may still change).
        print("host_kernels/lib" in open("/proc/self/maps").read())
        # The bridge has its answers: a raw kernel call runs on the host kernels.
        x = torch.ones(2, 3, 4, dtype=torch.bfloat16)
        out = torch.empty(2, 4, dtype=torch.bfloat16)
        _pybridge.moe_sum_bf16(x, out)
        print(out.unique().tolist())
        # torch.compile reads the device properties; it sees a build without CUDA.
        print(torch.compile(lambda t: t * 2, fullgraph=True)(torch.ones(2)).tolist())
        torch.cuda.is_available = lambda: True
        torch.cuda.current_device = torch.cuda.get_device_properties = None
        print(use_host_device(), torch.cuda.current_device)
        print(directories)
    """))
    assert out.splitlines() == ["True True", "True", "raises after the call", "False", "[3.0]",
                                "[2.0, 2.0]", "False None", str([str(HOST_DIR)] * 2)]


# ---- the main job ---------------------------------------------------------------------------

def _demo(tmp_path):
    env = dict(os.environ)
    if support.SANITIZER_PRELOAD:  # an uninstrumented interpreter needs the runtimes first
        env["LD_PRELOAD"] = support.SANITIZER_PRELOAD
    return subprocess.run([sys.executable, "-m", "tavrine_kernels", "demo"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300, check=False, env=env)


@needs_torch
def test_demo_checks_every_kernel_entry_against_torch_and_exits_0(tmp_path):
    done = _demo(tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[1].split()[:3] == ["kernel", "shapes", "element"]
    rows = [line.split()[0] for line in lines[3:-1]]
    assert set(rows) == {"layernorm_bias_cuda", "tau_tail_apply_cuda", "moe_sum_bf16", "rotary_embedding",
                         "reshape_and_cache_flash", "fused_mlp_gelu_bias_residual", "linear",
                         "fused_linear_bias_residual"}
    assert all(line.endswith(("  ok", "  no CUDA build")) for line in lines[3:-1])
    assert re.fullmatch(r"all \d+ checks of \d kernel entries match torch(; \d+ not run: no CUDA build)?",
                        lines[-1])


@pytest.mark.skipif(HAS_TORCH, reason="torch is installed")
def test_demo_without_torch_says_what_it_needs_and_exits_2(tmp_path):
    done = _demo(tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert "needs torch" in done.stderr
