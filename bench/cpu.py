#!/usr/bin/env python3
"""The host kernels against torch's own CPU ops, side by side in one process.

Each tavrine_kernels.ops function on CPU tensors (the host kernel libraries,
after tavrine_kernels.host.use_host_device()) is timed against what a CPU
user would call instead, for LLM shapes:

  layer_norm        torch.nn.functional.layer_norm
  rms_norm          torch.nn.functional.rms_norm (with a residual: of x + residual, and the sum)
  silu_and_mul      F.silu(x[..., :d]) * x[..., d:]
  linear            torch.nn.functional.linear
  linear_residual   F.linear(x, w, b) + residual
  mlp_residual      F.linear(F.gelu(F.linear(x, w1, b1)), w2, b2) + residual
  rotary_embedding_ the NeoX formula in torch (gather cos/sin, two halves, cat)
  write_kv_cache_   index_copy_ of the rows into the flattened caches
  moe_sum           x.sum(1)
  tau_tail          F.normalize of q and k heads times tau, v copied

both at one thread (a child process pinned to one CPU, torch.set_num_threads(1))
and at all threads (a child process with every CPU this one may use, or
--threads of them). Each
case is timed in alternating rounds of the two candidates, the median per call
kept. Throughput is given as GB/s (bytes read and written once) for the
element-wise ops and GFLOP/s for the products, beside a measured copy
bandwidth (torch's copy_ of 256 MiB) and torch.mm's rate on the same threads.

    python bench/cpu.py            # full run; prints the tables
    python bench/cpu.py --docs     # also rewrites its section of docs/performance.md and the chart
    python bench/cpu.py --quick    # seconds; checks that every candidate runs and agrees, nothing about time
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
REPORT = REPO_DIR / "docs" / "performance.md"
CHART = REPO_DIR / "docs" / "performance_cpu.png"
BEGIN, END = "<!-- cpu:begin -->", "<!-- cpu:end -->"
# Reported, never enforced: every op at least torch's speed, the products at
# least this share of torch.mm's GFLOP/s.
GEMM_SHARE = 0.8


# ---- the cases ---------------------------------------------------------------------------

def cases(torch, ops, quick):
    """[(op, shape text, dtype, kind, amount, ours, theirs)]: kind "GB/s" with the bytes
    moved, or "GFLOP/s" with the flops; ours and theirs take no argument and return
    the result to compare."""
    F = torch.nn.functional
    g = torch.Generator().manual_seed(0)

    def randn(*shape, dtype=torch.float32, scale=1.0):
        return (torch.randn(*shape, generator=g) * scale).to(dtype)

    out = []
    hidden = 256 if quick else 4096

    for rows in ((3,) if quick else (1, 64, 4096)):
        for dtype in (torch.float32, torch.bfloat16):
            if dtype is torch.bfloat16 and rows != (3 if quick else 64):
                continue
            x, w, b = randn(rows, hidden, dtype=dtype), randn(hidden, dtype=dtype), randn(hidden, dtype=dtype)
            size = x.element_size()
            out.append(("layer_norm", f"{rows} x {hidden}", dtype, "GB/s", 2 * x.numel() * size,
                        lambda x=x, w=w, b=b: ops.layer_norm(x, w, b),
                        lambda x=x, w=w, b=b: F.layer_norm(x, (x.shape[1],), w, b)))

    for rows, dtype, with_residual in ([(3, torch.bfloat16, True)] if quick else
                                       [(1, torch.bfloat16, False), (64, torch.float32, False),
                                        (64, torch.bfloat16, False), (64, torch.bfloat16, True),
                                        (4096, torch.bfloat16, True)]):
        x, w, r = randn(rows, hidden, dtype=dtype), randn(hidden, dtype=dtype), randn(rows, hidden, dtype=dtype)
        size = x.element_size()
        if with_residual:  # the decoder layer's add, then the norm: both results
            out.append(("rms_norm", f"{rows} x {hidden} + residual", dtype, "GB/s", 4 * x.numel() * size,
                        lambda x=x, w=w, r=r: ops.rms_norm(x, w, 1e-6, residual=r),
                        lambda x=x, w=w, r=r: (F.rms_norm(x + r, (x.shape[1],), w, 1e-6), x + r)))
        else:
            out.append(("rms_norm", f"{rows} x {hidden}", dtype, "GB/s", 2 * x.numel() * size,
                        lambda x=x, w=w: ops.rms_norm(x, w, 1e-6),
                        lambda x=x, w=w: F.rms_norm(x, (x.shape[1],), w, 1e-6)))

    d_gate = 64 if quick else 11008
    for rows in ((3,) if quick else (1, 64, 1024)):
        x = randn(rows, 2 * d_gate, dtype=torch.bfloat16)
        out.append(("silu_and_mul", f"{rows} x 2 x {d_gate}", torch.bfloat16, "GB/s", 3 * rows * d_gate * 2,
                    lambda x=x: ops.silu_and_mul(x),
                    lambda x=x: F.silu(x[..., :d_gate]) * x[..., d_gate:]))

    shapes = ([(2, 64, 48)] if quick else
              [(m, kn, kn) for kn in (1024, 4096) for m in (1, 16, 128, 2048)])
    typed_shapes = [(2, 64, 48)] if quick else [(1, 4096, 4096), (128, 4096, 4096)]
    linear_cases = [(torch.float32, shape) for shape in shapes] + [
        (dtype, shape) for dtype in (torch.bfloat16, torch.float16) for shape in typed_shapes]
    for dtype, (m, k, n) in linear_cases:
        x, w, b = randn(m, k, dtype=dtype), randn(n, k, scale=k ** -0.5, dtype=dtype), randn(n, dtype=dtype)
        out.append(("linear", f"{m} x {k} -> {n}", dtype, "GFLOP/s", 2 * m * k * n,
                    lambda x=x, w=w, b=b: ops.linear(x, w, b),
                    lambda x=x, w=w, b=b: F.linear(x, w, b)))
    # GPT-2's Conv1D: W stored (in, out), which torch multiplies with addmm and
    # ops reads through the transposed view.
    for dtype in (torch.float32, torch.bfloat16):
        for m, k, n in typed_shapes:
            x, w, b = randn(m, k, dtype=dtype), randn(k, n, scale=k ** -0.5, dtype=dtype), randn(n, dtype=dtype)
            out.append(("linear", f"{m} x {k} -> {n}, W (in, out)", dtype, "GFLOP/s", 2 * m * k * n,
                        lambda x=x, w=w, b=b: ops.linear(x, w.t(), b),
                        lambda x=x, w=w, b=b: torch.addmm(b, x, w)))
    for m, k, n in ([(2, 64, 48)] if quick else [(1, 4096, 4096), (128, 4096, 4096)]):
        x, w, b, r = randn(m, k), randn(n, k, scale=k ** -0.5), randn(n), randn(m, n)
        out.append(("linear_residual", f"{m} x {k} -> {n}", torch.float32, "GFLOP/s", 2 * m * k * n,
                    lambda x=x, w=w, b=b, r=r: ops.linear_residual(x, w, b, r),
                    lambda x=x, w=w, b=b, r=r: F.linear(x, w, b) + r))

    d, h = (32, 128) if quick else (1024, 4096)
    for m, dtype in ([(2, torch.float32), (2, torch.bfloat16)] if quick else
                     [(1, torch.float32), (128, torch.float32), (2048, torch.float32),
                      (1, torch.bfloat16), (128, torch.bfloat16)]):
        x, r = randn(m, d, dtype=dtype), randn(m, d, dtype=dtype)
        w1, b1 = randn(h, d, scale=d ** -0.5, dtype=dtype), randn(h, dtype=dtype)
        w2, b2 = randn(d, h, scale=h ** -0.5, dtype=dtype), randn(d, dtype=dtype)
        out.append(("mlp_residual", f"{m} x {d} -> {h} -> {d}", dtype, "GFLOP/s", 4 * m * d * h,
                    lambda x=x, w1=w1, b1=b1, w2=w2, b2=b2, r=r: ops.mlp_residual(x, w1, b1, w2, b2, r),
                    lambda x=x, w1=w1, b1=b1, w2=w2, b2=b2, r=r:
                        F.linear(F.gelu(F.linear(x, w1, b1)), w2, b2) + r))

    tokens, heads, head_size = (8, 2, 16) if quick else (4096, 32, 128)
    positions = torch.randint(0, 8192, (1, tokens), generator=g)
    angles = torch.arange(8192).float()[:, None] * (10000.0 ** (-torch.arange(0, head_size, 2).float()
                                                                 / head_size))
    cache = torch.cat([angles.cos(), angles.sin()], dim=1)
    for dtype in (torch.float32, torch.bfloat16):
        # Half-precision heads with a float32 cache, which torch casts to their
        # dtype as transformers does.
        query, key = randn(1, tokens, heads * head_size, dtype=dtype), randn(1, tokens, heads * head_size, dtype=dtype)

        def rotary_torch(query=query, key=key):
            cos, sin = cache[positions].to(query.dtype).chunk(2, dim=-1)
            cos, sin = cos.unsqueeze(-2), sin.unsqueeze(-2)

            def turn(t):
                t = t.view(*t.shape[:-1], heads, head_size)
                first, second = t.chunk(2, dim=-1)
                return torch.cat([first * cos - second * sin, second * cos + first * sin], -1).flatten(-2)
            return turn(query), turn(key)

        # In place: the same two tensors turn again on every call, which costs the same.
        out.append(("rotary_embedding_", f"{tokens} x {heads} x {head_size}", dtype, "GB/s",
                    4 * query.numel() * query.element_size(),
                    lambda query=query, key=key: ops.rotary_embedding_(query, key, positions, cache, head_size),
                    rotary_torch))

    heads_kv, block = (2, 4) if quick else (8, 16)
    for n_tokens in ((5,) if quick else (16, 4096)):
        blocks = (n_tokens + block - 1) // block * 2
        key_cache = torch.zeros(blocks, block, heads_kv, head_size, dtype=torch.bfloat16)
        value_cache = torch.zeros_like(key_cache)
        k_rows = randn(n_tokens, heads_kv, head_size, dtype=torch.bfloat16)
        v_rows = randn(n_tokens, heads_kv, head_size, dtype=torch.bfloat16)
        slots = torch.randperm(blocks * block, generator=g)[:n_tokens]

        def kv_torch(kc=key_cache, vc=value_cache, k=k_rows, v=v_rows, s=slots):
            kc.view(-1, *kc.shape[2:]).index_copy_(0, s, k)
            vc.view(-1, *vc.shape[2:]).index_copy_(0, s, v)
            return kc, vc
        out.append(("write_kv_cache_", f"{n_tokens} x {heads_kv} x {head_size}", torch.bfloat16, "GB/s",
                    4 * k_rows.numel() * 2,
                    lambda kc=key_cache, vc=value_cache, k=k_rows, v=v_rows, s=slots:
                        ops.write_kv_cache_(kc, vc, k, v, s),
                    kv_torch))

    for n_tokens in ((3,) if quick else (1, 64, 1024)):
        x = randn(n_tokens, 8, hidden, dtype=torch.bfloat16)
        out.append(("moe_sum", f"{n_tokens} x 8 x {hidden}", torch.bfloat16, "GB/s", 9 * n_tokens * hidden * 2,
                    lambda x=x: ops.moe_sum(x), lambda x=x: x.sum(1)))

    seq, tt_heads, tt_size = (3, 2, 16) if quick else (512, 32, 128)
    qkv = randn(1, seq, 3 * tt_heads * tt_size)
    tau = randn(2 * tt_heads).abs() + 0.5

    def tau_torch(qkv=qkv, tau=tau):
        q, k, v = qkv.view(1, seq, 3, tt_heads, tt_size).unbind(2)
        nq, nk = q.norm(dim=-1), k.norm(dim=-1)
        q = F.normalize(q, dim=-1) * tau[:tt_heads, None]
        k = F.normalize(k, dim=-1) * tau[tt_heads:, None]
        return torch.stack([q, k, v], 2).flatten(2), torch.cat([nq, nk], -1)
    out.append(("tau_tail", f"{seq} x 3 x {tt_heads} x {tt_size}", torch.float32, "GB/s",
                2 * qkv.numel() * 4, lambda: ops.tau_tail(qkv, tau), tau_torch))
    return out


# ---- timing (in the child) ---------------------------------------------------------------

def time_pair(ours, theirs, quick, budget_s):
    """Median seconds per call of each, over alternating rounds."""
    ours(), theirs()
    once, theirs_once = max(_timed(ours), 1e-7), _timed(theirs)
    if quick:
        return once, theirs_once
    per_round = max(1, min(1000, int(0.02 / once)))
    rounds = max(3, min(21, int(budget_s / (2 * once * per_round))))
    samples = {0: [], 1: []}
    for _ in range(rounds):
        for i, fn in enumerate((ours, theirs)):
            start = time.perf_counter()
            for _ in range(per_round):
                fn()
            samples[i].append((time.perf_counter() - start) / per_round)
    return statistics.median(samples[0]), statistics.median(samples[1])


def agree(torch, got, want, dtype):
    got = got if isinstance(got, (tuple, list)) else (got,)
    want = want if isinstance(want, (tuple, list)) else (want,)
    tol = {torch.float32: 1e-3, torch.bfloat16: 2e-2, torch.float16: 1e-2}[dtype]
    return all(torch.allclose(a.float(), b.float(), atol=tol, rtol=tol) for a, b in zip(got, want))


def selected(case, only):
    """Whether a case's "op shape dtype" contains every word of --only (all cases without it)."""
    op, shape, dtype = case[0], case[1], str(case[2]).replace("torch.", "")
    label = f"{op} {shape} {dtype}"
    return all(word in label for word in only.split()) if only else True


def child(threads, quick, only=None):
    import torch

    torch.set_num_threads(threads)
    from tavrine_kernels import host, ops

    host.use_host_device()
    results = {"threads": threads, "torch_threads": torch.get_num_threads(), "rows": []}
    # Copy bandwidth: read and write of a 256 MiB buffer.
    n = (1 << 20) if quick else (64 << 20)
    src, dst = torch.ones(n), torch.empty(n)
    dst.copy_(src)
    copy_s = min(_timed(lambda: dst.copy_(src)) for _ in range(1 if quick else 5))
    results["copy_gbs"] = 2 * n * 4 / copy_s / 1e9
    budget = 0.0 if quick else 3.0
    for op, shape, dtype, kind, amount, ours, theirs in (c for c in cases(torch, ops, quick) if selected(c, only)):
        if op in ("rotary_embedding_", "write_kv_cache_"):
            ok = True  # in place: checked by the numerics tests, timed here as called again
        else:
            ok = agree(torch, ours(), theirs(), dtype)
        t_ours, t_theirs = time_pair(ours, theirs, quick, budget)
        scale = 1e9
        results["rows"].append({"op": op, "shape": shape, "dtype": str(dtype).replace("torch.", ""),
                                "kind": kind, "ours_s": t_ours, "torch_s": t_theirs,
                                "ours_rate": amount / t_ours / scale, "torch_rate": amount / t_theirs / scale,
                                "agree": ok})
        print(f"  {threads:>2} threads {op:<18} {shape:<24} {results['rows'][-1]['dtype']:<9} "
              f"ours {t_ours * 1e6:10.1f} us  torch {t_theirs * 1e6:10.1f} us  "
              f"x{t_theirs / t_ours:5.2f}{'' if ok else '  RESULTS DIFFER'}", file=sys.stderr, flush=True)
    print(json.dumps(results))


def _timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


# ---- the report ----------------------------------------------------------------------------

def run_child(threads, quick, cpu, only=None):
    env = dict(os.environ)
    if threads == 1:
        env["OMP_NUM_THREADS"] = "1"
    command = [sys.executable, __file__, "--child", str(threads)] + (["--quick"] if quick else [])
    command += ["--only", only] if only else []
    if cpu is not None and threads == 1:
        command = ["taskset", "-c", str(cpu)] + command
    done = subprocess.run(command, capture_output=True, text=True, env=env, check=False)
    sys.stderr.write(done.stderr)
    if done.returncode != 0:
        raise SystemExit(f"the {threads}-thread run failed ({done.returncode})")
    return json.loads(done.stdout.strip().splitlines()[-1])


def markdown(runs, load):
    lines = [f"Load average before the runs (1, 5, 15 min): {load}. Ratio: torch's time over ours "
             "(above 1: the host kernel is faster). Rates: GB/s of bytes read and written once, or "
             "GFLOP/s.", ""]
    for run in runs:
        lines += [f"**{run['threads']} thread{'s' if run['threads'] > 1 else ''}** (copy bandwidth "
                  f"{run['copy_gbs']:.1f} GB/s)", "",
                  "| op | shape | dtype | torch | ours | ratio | torch rate | our rate |",
                  "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: |"]
        for r in run["rows"]:
            unit = r["kind"].split("/")[0]
            lines.append(f"| {r['op']} | {r['shape']} | {r['dtype']} | {_us(r['torch_s'])} | {_us(r['ours_s'])} "
                         f"| {r['torch_s'] / r['ours_s']:.2f} | {r['torch_rate']:.1f} {unit}/s "
                         f"| {r['ours_rate']:.1f} {unit}/s |")
        slow = [r for r in run["rows"] if r["ours_s"] > r["torch_s"]]
        lines += ["", f"At least torch's speed: {len(run['rows']) - len(slow)} of {len(run['rows'])}"
                  + (f"; slower: " + ", ".join(f"{r['op']} {r['shape']} {r['dtype']} "
                                                f"({r['torch_s'] / r['ours_s']:.2f})" for r in slow)
                     if slow else "") + ".", ""]
    return "\n".join(lines).rstrip()


def _us(seconds):
    return f"{seconds * 1e6:,.1f} µs" if seconds < 1e-2 else f"{seconds * 1e3:,.1f} ms"


def chart(runs, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "matplotlib not installed: no chart"
    labels = [f"{r['op']} {r['shape']} {r['dtype']}" for r in runs[0]["rows"]]
    fig, ax = plt.subplots(figsize=(9, 0.32 * len(labels) + 1.5))
    height = 0.8 / len(runs)
    for i, run in enumerate(runs):
        ratios = [r["torch_s"] / r["ours_s"] for r in run["rows"]]
        ax.barh([j + i * height for j in range(len(ratios))], ratios, height,
                label=f"{run['threads']} thread{'s' if run['threads'] > 1 else ''}")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xscale("log")
    ax.set_yticks([j + height * (len(runs) - 1) / 2 for j in range(len(labels))], labels, fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("torch's time / the host kernel's (log scale; right of 1: faster than torch)")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return f"chart written to {path}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="tiny shapes, one call each: checks that every candidate runs and agrees")
    parser.add_argument("--docs", action="store_true",
                        help="rewrite the CPU section of docs/performance.md and its chart")
    parser.add_argument("--cpu", type=int, default=None,
                        help="CPU the one-thread run is pinned to (default: the last allowed one)")
    parser.add_argument("--threads", type=int, default=None,
                        help="threads of the second run (default: every CPU this process may use)")
    parser.add_argument("--single", action="store_true", help="the one-thread run alone (not with --docs)")
    parser.add_argument("--only", default=None,
                        help='run only the cases whose "op shape dtype" contains every word given, '
                             'e.g. --only "linear 128 bfloat16" (not with --docs)')
    parser.add_argument("--child", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child(args.child, args.quick, args.only)
        return 0
    allowed = sorted(os.sched_getaffinity(0))
    cpu = allowed[-1] if args.cpu is None else args.cpu
    load = " ".join(Path("/proc/loadavg").read_text().split()[:3]) if Path("/proc/loadavg").exists() else "?"
    if args.docs and (args.only or args.single):
        parser.error("--docs rewrites the whole section: run it without --only or --single")
    runs = [run_child(1, args.quick, cpu, args.only)]
    if not args.single:
        runs.append(run_child(args.threads or len(allowed), args.quick, None, args.only))
    bad = [f"{run['threads']} threads: {r['op']} {r['shape']} {r['dtype']}"
           for run in runs for r in run["rows"] if not r["agree"]]
    text = markdown(runs, load)
    print(text)
    if args.docs and not args.quick:
        sys.path.insert(0, str(BENCH_DIR))
        import report as bench_report
        bench_report.write_report(text, REPORT, BEGIN, END)
        print(chart(runs, CHART))
    if bad:
        print("results differ from torch's: " + "; ".join(bad))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
