"""The main job: every kernel entry of the bridge run, each result checked
against the same formula in torch: on CPU tensors through the host kernel
libraries where CUDA is not available, else on CUDA tensors of the current
device through the CUDA kernel libraries.

Prints one table row per check (kernel, shapes, element type, largest absolute
error, time per call, verdict) and returns 0 when every result is within its
tolerance, 1 otherwise. Run it as ``python -m tavrine_kernels demo``.
"""

import math
import sys
import time
from pathlib import Path
from typing import Callable, List, NamedTuple, Tuple

# The kernel library each module function calls: lib<base>.so.
LIBRARY = {
    "layernorm_bias_cuda": "layernorm_cuda", "tau_tail_apply_cuda": "tau_tail", "moe_sum_bf16": "moe_sum",
    "rotary_embedding": "rotary_embedding", "reshape_and_cache_flash": "kv_cache_write",
    "fused_mlp_gelu_bias_residual": "fused_mlp", "linear": "fused_linear",
    "fused_linear_bias_residual": "fused_linear_residual",
}

# Element type codes of the kernels whose integer argument names the type.
TYPE_CODES = {"float32": 0, "bfloat16": 1, "float16": 2}

# Allowed |got - want| <= atol + rtol * |want|, by element type of the result:
# a few float32 roundings, or about one unit in the last place.
TOLERANCE = {"float32": (1e-5, 1e-5), "bfloat16": (1e-5, 2.0 ** -7), "float16": (1e-6, 2.0 ** -10)}


class Check(NamedTuple):
    kernel: str
    shapes: str
    dtype: str
    call: Callable[[], None]               # runs the entry once
    compare: Callable[[], Tuple[float, bool]]  # (largest absolute error, within tolerance)


class Row(NamedTuple):
    kernel: str
    shapes: str
    dtype: str
    error: float
    seconds: float
    ok: bool
    note: str


def _shape(t) -> str:
    return "x".join(str(n) for n in t.shape)


def _compare(torch, got, want, dtype, tolerance=None):
    atol, rtol = tolerance or TOLERANCE[dtype]
    got, want = got.double(), want.double()
    difference = (got - want).abs()
    largest = float(difference.max()) if difference.numel() else 0.0
    ok = bool(torch.all(difference <= atol + rtol * want.abs())) and not math.isnan(largest)
    return largest, ok


def _both(first, second):
    return max(first[0], second[0]), first[1] and second[1]


# Each function below makes the inputs of one check and returns it; its
# tensors live in the closures of the check's two functions.

def _layer_norm(torch, bridge, randn, name):
    dtype = getattr(torch, name)
    x, w, b = randn(64, 1024, dtype=dtype), randn(1024, dtype=dtype), randn(1024, dtype=dtype)
    out = torch.empty_like(x)
    want = torch.nn.functional.layer_norm(x.float(), (1024,), w.float(), b.float(), 1e-5)
    return Check("layernorm_bias_cuda", f"x {_shape(x)}, weight, bias {_shape(w)}", name,
                 lambda: bridge.layernorm_bias_cuda(out, x, w, b, 1e-5, TYPE_CODES[name]),
                 lambda: _compare(torch, out, want, name))


def _tau_tail(torch, bridge, randn):
    """Per-head L2 normalisation of q and k times a temperature."""
    F = torch.nn.functional
    heads, size = 8, 64
    qkv = randn(2, 16, 3 * heads * size)
    tau = randn(2 * heads).abs() + 0.5
    out, norms = torch.empty_like(qkv), torch.empty(2, 16, 2 * heads)
    q, k, v = qkv.view(2, 16, 3, heads, size).unbind(2)
    want = torch.stack([F.normalize(q, dim=-1) * tau[:heads, None],
                        F.normalize(k, dim=-1) * tau[heads:, None], v], 2).view_as(qkv)
    want_norms = torch.cat([q.norm(dim=-1), k.norm(dim=-1)], -1)
    return Check("tau_tail_apply_cuda",
                 f"qkv {_shape(qkv)} ({heads} heads of {size}), tau {_shape(tau)}", "float32",
                 lambda: bridge.tau_tail_apply_cuda(qkv, tau, out, norms, 0),
                 lambda: _both(_compare(torch, out, want, "float32"),
                               _compare(torch, norms, want_norms, "float32")))


def _moe_sum(torch, bridge, randn):
    moe_in = randn(64, 4, 1024, dtype=torch.bfloat16)
    moe_out = torch.empty(64, 1024, dtype=torch.bfloat16)
    return Check("moe_sum_bf16", f"in {_shape(moe_in)} -> out {_shape(moe_out)}", "bfloat16",
                 lambda: bridge.moe_sum_bf16(moe_in, moe_out),
                 lambda: _compare(torch, moe_out, moe_in.float().sum(1), "bfloat16"))


def _rotary(torch, bridge, randn, g):
    """In place, on query and key slices of one packed tensor."""
    q_heads, kv_heads, head, rot, max_pos = 8, 2, 64, 64, 4096
    packed = randn(2, 16, (q_heads + 2 * kv_heads) * head)
    query = packed[..., :q_heads * head]
    key = packed[..., q_heads * head:(q_heads + kv_heads) * head]
    positions = torch.randint(0, max_pos, (2, 16), generator=g, device="cpu").to(torch.get_default_device())
    angles = torch.arange(max_pos)[:, None] * (10000.0 ** (-torch.arange(0, rot, 2) / rot))[None, :]
    cache = torch.cat([angles.cos(), angles.sin()], -1).float()

    def rotated(t):
        cos, sin = cache[positions, None, :rot // 2], cache[positions, None, rot // 2:]
        x = t.view(*t.shape[:2], -1, head)
        x1, x2 = x[..., :rot // 2], x[..., rot // 2:]
        return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], -1).view_as(t)

    want_q, want_k = rotated(query), rotated(key)
    return Check("rotary_embedding",
                 f"query {_shape(query)}, key {_shape(key)} (slices), head {head}, cache {_shape(cache)}",
                 "float32", lambda: bridge.rotary_embedding(positions, query, key, head, cache),
                 lambda: _both(_compare(torch, query, want_q, "float32"),
                               _compare(torch, key, want_k, "float32")))


def _kv_cache(torch, bridge, randn, g, float8):
    """The rows as they are, or as float8 e4m3fn with scales."""
    tokens, heads, size, blocks, block = 32, 8, 64, 16, 16
    slots = torch.randperm(blocks * block, generator=g, device="cpu")[:tokens].to(torch.get_default_device())
    slots[::7] = -1
    kept = slots >= 0
    cache_dtype = torch.uint8 if float8 else torch.bfloat16
    key, value = (randn(tokens, heads, size, dtype=torch.bfloat16) for _ in range(2))
    k_cache, v_cache = (torch.zeros(blocks, block, heads, size, dtype=cache_dtype) for _ in range(2))
    k_scale, v_scale = torch.tensor(0.5), torch.tensor(2.0)

    def expected(rows, scale):
        values = rows[kept].float()
        if float8:
            values = (values / scale).to(torch.float8_e4m3fn).float()
        want = torch.zeros(blocks * block, heads, size)
        want[slots[kept]] = values
        return want

    def stored(c):
        flat = c.view(blocks * block, heads, size)
        return flat.view(torch.float8_e4m3fn).float() if float8 else flat.float()

    want_k, want_v = expected(key, 0.5), expected(value, 2.0)
    return Check("reshape_and_cache_flash", f"key, value {_shape(key)} -> caches {_shape(k_cache)}",
                 "bfloat16 -> float8_e4m3fn" if float8 else "bfloat16",
                 lambda: bridge.reshape_and_cache_flash(key, value, k_cache, v_cache, slots, k_scale,
                                                        v_scale, int(float8), TYPE_CODES["bfloat16"]),
                 lambda: _both(_compare(torch, stored(k_cache), want_k, "float32", (0.0, 0.0)),
                               _compare(torch, stored(v_cache), want_v, "float32", (0.0, 0.0))))


def _fused_mlp(torch, bridge, randn):
    F = torch.nn.functional
    m, k, n, o = 32, 512, 2048, 512
    x, w1, b1 = randn(m, k), randn(n, k, scale=k ** -0.5), randn(n)
    w2, b2, r = randn(o, n, scale=n ** -0.5), randn(o), randn(m, o)
    out, workspace = torch.empty(m, o), torch.empty(m, n)
    want = F.linear(F.gelu(F.linear(x, w1, b1)), w2, b2) + r
    return Check("fused_mlp_gelu_bias_residual", f"x {_shape(x)}, w1 {_shape(w1)}, w2 {_shape(w2)}", "float32",
                 lambda: bridge.fused_mlp_gelu_bias_residual(out, r, x, w1, b1, w2, b2, workspace, 0),
                 lambda: _compare(torch, out, want, "float32", (1e-4, 1e-4)))


def _linear(torch, bridge, randn, name):
    dtype = getattr(torch, name)
    m, k, n = 64, 1024, 1024
    x, w, b = randn(m, k, dtype=dtype), randn(n, k, dtype=dtype, scale=k ** -0.5), randn(n, dtype=dtype)
    out = torch.empty(m, n, dtype=dtype)
    want = torch.nn.functional.linear(x.float(), w.float(), b.float())
    tolerance = (1e-4, 1e-4) if name == "float32" else None
    return Check("linear", f"x {_shape(x)}, weight {_shape(w)}, bias {_shape(b)}", name,
                 lambda: bridge.linear(out, x, w, 1, b, TYPE_CODES[name]),
                 lambda: _compare(torch, out, want, name, tolerance))


def _fused_linear_residual(torch, bridge, randn):
    m, k, n = 64, 1024, 1024
    x, w, b, r = randn(m, k), randn(n, k, scale=k ** -0.5), randn(n), randn(m, n)
    out = torch.empty(m, n)
    want = torch.nn.functional.linear(x, w, b) + r
    return Check("fused_linear_bias_residual", f"x {_shape(x)}, weight {_shape(w)}, residual {_shape(r)}",
                 "float32", lambda: bridge.fused_linear_bias_residual(out, x, w, b, r, 0),
                 lambda: _compare(torch, out, want, "float32", (1e-4, 1e-4)))


def _checks(torch, bridge) -> List[Check]:
    """The checks, their tensors on torch's default device (set by run())."""
    g = torch.Generator().manual_seed(0)

    def randn(*shape, dtype=torch.float32, scale=1.0):
        values = torch.randn(*shape, generator=g, device="cpu") * scale
        return values.to(device=torch.get_default_device(), dtype=dtype)

    return [
        _layer_norm(torch, bridge, randn, "float32"),
        _layer_norm(torch, bridge, randn, "bfloat16"),
        _tau_tail(torch, bridge, randn),
        _moe_sum(torch, bridge, randn),
        _rotary(torch, bridge, randn, g),
        _kv_cache(torch, bridge, randn, g, float8=False),
        _kv_cache(torch, bridge, randn, g, float8=True),
        _fused_mlp(torch, bridge, randn),
        _linear(torch, bridge, randn, "float32"),
        _linear(torch, bridge, randn, "bfloat16"),
        _fused_linear_residual(torch, bridge, randn),
    ]


def _seconds_per_call(call, budget=0.05, synchronize=lambda: None) -> float:
    """The best of three timed runs of repeated calls, per call; synchronize()
    waits for queued device work before each reading of the clock."""
    synchronize()
    start = time.perf_counter()
    call()
    synchronize()
    once = max(time.perf_counter() - start, 1e-7)
    number = max(1, min(1000, int(budget / once)))
    best = math.inf
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(number):
            call()
        synchronize()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def _run(check: Check, synchronize=lambda: None) -> Row:
    try:
        check.call()
        error, ok = check.compare()
        # Timed after the check: the in-place kernels keep working on their results.
        seconds = _seconds_per_call(check.call, synchronize=synchronize)
    except Exception as e:  # a refused call is a wrong result, shown in the table
        return Row(check.kernel, check.shapes, check.dtype, math.nan, math.nan, False,
                   f"{type(e).__name__}: {e}")
    return Row(check.kernel, check.shapes, check.dtype, error, seconds, ok, "ok" if ok else "WRONG")


def _format_time(seconds: float) -> str:
    if math.isnan(seconds):
        return "-"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} us"


def format_table(rows: List[Row]) -> str:
    header = ("kernel", "shapes", "element type", "max abs error", "time/call", "result")
    cells = [header] + [(r.kernel, r.shapes, r.dtype, f"{r.error:.2e}", _format_time(r.seconds), r.note)
                        for r in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    right = {3, 4}
    lines = ["  ".join(c.rjust(w) if i in right else c.ljust(w)
                       for i, (c, w) in enumerate(zip(row, widths))).rstrip() for row in cells]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


def _host_note() -> str:
    """The host kernels' thread count and the library their products use."""
    from . import host, info

    cpu = info._cpu_facts(host.HOST_KERNEL_DIR)
    blas = Path(cpu["blas"]).name if cpu["blas"] else "no BLAS found"
    threads = f"{cpu['threads']} thread" + ("s" if cpu["threads"] != 1 else "")
    return f"host kernels, {threads}, products on {blas}"


def run(out=None) -> int:
    """Runs every check, prints the table; 0 when all results match torch, else 1."""
    out = out or sys.stdout
    try:
        import torch
    except ImportError:
        print("The demo needs torch: pip install torch==2.13.0", file=sys.stderr)
        return 2
    from . import _pybridge as bridge
    from .host import use_host_device

    host = use_host_device()
    device = "cpu" if host else "cuda"
    synchronize = (lambda: None) if host else torch.cuda.synchronize
    # On CUDA, the entries whose library has no CUDA build in the package
    # directory are shown as such, not called: the host build cannot read CUDA tensors.
    package = Path(__file__).resolve().parent
    with torch.device(device):
        rows = [_run(check, synchronize) if host or (package / f"lib{LIBRARY[check.kernel]}.so").is_file()
                else Row(check.kernel, check.shapes, check.dtype, math.nan, math.nan, True, "no CUDA build")
                for check in _checks(torch, bridge)]
    print(f"tavrine_kernels demo: every kernel entry on {device.upper()} tensors against torch"
          f" {torch.__version__} ({_host_note() if host else 'CUDA kernels'})", file=out)
    print(format_table(rows), file=out)
    ran = [r for r in rows if r.note != "no CUDA build"]
    wrong = [r for r in ran if not r.ok]
    if wrong:
        print(f"{len(wrong)} of {len(ran)} checks WRONG", file=out)
        return 1
    kernels = len({r.kernel for r in ran})
    unbuilt = f"; {len(rows) - len(ran)} not run: no CUDA build" if len(ran) < len(rows) else ""
    print(f"all {len(ran)} checks of {kernels} kernel entries match torch{unbuilt}", file=out)
    return 0
