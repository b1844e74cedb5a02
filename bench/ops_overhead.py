#!/usr/bin/env python3
"""What the checked torch API costs on top of the raw bridge, and against a
torch custom op's dispatch.

Every candidate reaches the same no-op kernel libraries (bench/'s, whose
exports return 0 at once) on real torch CPU tensors, for each of the eight
kernels:

  raw        the bridge's entry, tavrine_kernels._pybridge, with outputs made
             beforehand
  ops        the tavrine_kernels.ops function in eager mode, into the same
             outputs (out=, or in place; mlp_residual also with the raw entry's
             workspace)
  ops new    the same function in its functional form, which allocates its
             outputs (the in-place kernels have none)
  torch.ops  the registered custom op through torch.ops.tavrine (the out or
             in-place op), through the dispatcher
  no-op op   a torch custom op with the same schema whose body does nothing:
             what a dispatch alone costs

Each candidate is called through a one-line Python function taking the
tensors, as user code calls it, so that every figure carries the same call
site. Timing is bench/timing.py's: one process pinned to one CPU, rounds of
batches in shuffled order from a C loop, the median over the rounds.

    python bench/ops_overhead.py            # full run; prints the table
    python bench/ops_overhead.py --docs     # also rewrites its section of docs/performance.md and the chart
    python bench/ops_overhead.py --quick    # seconds; checks that every candidate runs, nothing about time
"""

import argparse
import json
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

# bench/run.py's parts: building and set-up, timing, the report.
import candidates as bench_candidates  # noqa: E402
import report as bench_report  # noqa: E402
import timing as bench_timing  # noqa: E402

REPORT = bench_report.REPORT
CHART = bench_report.DOCS_DIR / "performance_ops.png"
BEGIN, END = "<!-- ops:begin -->", "<!-- ops:end -->"
CANDIDATES = ("raw", "ops", "ops new", "torch.ops", "no-op op")
# Reported, never enforced.
OVERHEAD_LIMIT_NS = 3000.0


def candidates(torch, bridge, ops):
    """{kernel: {candidate: (callable, argument tuple)}}."""
    e = torch.empty
    bf16 = torch.bfloat16
    t = torch.ops.tavrine
    noop = noop_ops(torch)
    table = {}

    x, w, b, o = e(8, 64), e(64), e(64), e(8, 64)
    table["layer_norm"] = {
        "raw": (lambda x, w, b, o: bridge.layernorm_bias_cuda(o, x, w, b, 1e-5, 0), (x, w, b, o)),
        "ops": (lambda x, w, b, o: ops.layer_norm(x, w, b, out=o), (x, w, b, o)),
        "ops new": (lambda x, w, b, o: ops.layer_norm(x, w, b), (x, w, b, o)),
        "torch.ops": (lambda x, w, b, o: t.layer_norm_out(x, w, b, 1e-5, o), (x, w, b, o)),
        "no-op op": (lambda x, w, b, o: noop.layer_norm_out(x, w, b, 1e-5, o), (x, w, b, o)),
    }

    qkv, tau, out, norms = e(2, 5, 96), e(16), e(2, 5, 96), e(2, 5, 16)
    args = (qkv, tau, out, norms)
    table["tau_tail"] = {
        "raw": (lambda q, t_, o, n: bridge.tau_tail_apply_cuda(q, t_, o, n, 0), args),
        "ops": (lambda q, t_, o, n: ops.tau_tail(q, t_, out=(o, n)), args),
        "ops new": (lambda q, t_, o, n: ops.tau_tail(q, t_), args),
        "torch.ops": (lambda q, t_, o, n: t.tau_tail_out(q, t_, o, n), args),
        "no-op op": (lambda q, t_, o, n: noop.tau_tail_out(q, t_, o, n), args),
    }

    args = (e(4, 2, 64, dtype=bf16), e(4, 64, dtype=bf16))
    table["moe_sum"] = {
        "raw": (lambda x, o: bridge.moe_sum_bf16(x, o), args),
        "ops": (lambda x, o: ops.moe_sum(x, out=o), args),
        "ops new": (lambda x, o: ops.moe_sum(x), args),
        "torch.ops": (lambda x, o: t.moe_sum_out(x, o), args),
        "no-op op": (lambda x, o: noop.moe_sum_out(x, o), args),
    }

    # query a compact tensor, key a slice of a packed one; the cache is zeros,
    # the positions all 0 (inside the cache: the CPU range check passes).
    packed = e(2, 5, 96)
    args = (e(2, 5, 64), packed[..., 64:], torch.zeros(2, 5, dtype=torch.int64), e(40, 16))
    table["rotary_embedding_"] = {
        "raw": (lambda q, k, p, c: bridge.rotary_embedding(p, q, k, 16, c), args),
        "ops": (lambda q, k, p, c: ops.rotary_embedding_(q, k, p, c, 16), args),
        "torch.ops": (lambda q, k, p, c: t.rotary_embedding(q, k, p, c, 16), args),
        "no-op op": (lambda q, k, p, c: noop.rotary_embedding(q, k, p, c, 16), args),
    }

    key, value = e(5, 3, 8), e(5, 3, 8)
    caches = e(4, 12, 3, 8), e(4, 12, 3, 8)
    slots = torch.arange(5, dtype=torch.int64)
    args = (*caches, key, value, slots)
    table["write_kv_cache_"] = {
        "raw": (lambda kc, vc, k, v, s: bridge.reshape_and_cache_flash(k, v, kc, vc, s, k, k, 0, 0),
                args),
        "ops": (lambda kc, vc, k, v, s: ops.write_kv_cache_(kc, vc, k, v, s), args),
        "torch.ops": (lambda kc, vc, k, v, s: t.write_kv_cache(kc, vc, k, v, s, None, None), args),
        "no-op op": (lambda kc, vc, k, v, s: noop.write_kv_cache(kc, vc, k, v, s, None, None),
                     args),
    }

    x, w1, b1, w2, b2, r, o = e(8, 64), e(256, 64), e(256), e(64, 256), e(64), e(8, 64), e(8, 64)
    workspace = e(8, 256)
    args = (x, w1, b1, w2, b2, r, o)
    table["mlp_residual"] = {
        "raw": (lambda x, w1, b1, w2, b2, r, o: bridge.fused_mlp_gelu_bias_residual(
            o, r, x, w1, b1, w2, b2, workspace, 0), args),
        "ops": (lambda x, w1, b1, w2, b2, r, o: ops.mlp_residual(x, w1, b1, w2, b2, r, out=o,
                                                                 workspace=workspace), args),
        "ops new": (lambda x, w1, b1, w2, b2, r, o: ops.mlp_residual(x, w1, b1, w2, b2, r), args),
        "torch.ops": (lambda x, w1, b1, w2, b2, r, o: t.mlp_residual_out(
            x, w1, b1, w2, b2, r, "none", o), args),
        "no-op op": (lambda x, w1, b1, w2, b2, r, o: noop.mlp_residual_out(
            x, w1, b1, w2, b2, r, "none", o), args),
    }

    x, w, b, r, o = e(8, 64), e(128, 64), e(128), e(8, 128), e(8, 128)
    args = (x, w, b, r, o)
    table["linear_residual"] = {
        "raw": (lambda x, w, b, r, o: bridge.fused_linear_bias_residual(o, x, w, b, r, 0), args),
        "ops": (lambda x, w, b, r, o: ops.linear_residual(x, w, b, r, out=o), args),
        "ops new": (lambda x, w, b, r, o: ops.linear_residual(x, w, b, r), args),
        "torch.ops": (lambda x, w, b, r, o: t.linear_residual_out(x, w, b, r, o), args),
        "no-op op": (lambda x, w, b, r, o: noop.linear_residual_out(x, w, b, r, o), args),
    }

    args = (x, w, b, o)
    table["linear"] = {
        "raw": (lambda x, w, b, o: bridge.linear(o, x, w, 1, b, 0), args),
        "ops": (lambda x, w, b, o: ops.linear(x, w, b, out=o), args),
        "ops new": (lambda x, w, b, o: ops.linear(x, w, b), args),
        "torch.ops": (lambda x, w, b, o: t.linear_out(x, w, b, o), args),
        "no-op op": (lambda x, w, b, o: noop.linear_out(x, w, b, o), args),
    }
    return table


def noop_ops(torch):
    """Custom ops in the namespace "tavrine_bench" with the schemas of the
    tavrine out and in-place ops, whose bodies do nothing."""
    from torch import Tensor
    from typing import Optional

    def op(name, mutates_args):
        return torch.library.custom_op(f"tavrine_bench::{name}", mutates_args=mutates_args)

    @op("layer_norm_out", ("out",))
    def _(x: Tensor, weight: Tensor, bias: Tensor, eps: float, out: Tensor) -> None:
        pass

    @op("tau_tail_out", ("out", "norms"))
    def _(qkv: Tensor, tau: Tensor, out: Tensor, norms: Tensor) -> None:
        pass

    @op("moe_sum_out", ("out",))
    def _(x: Tensor, out: Tensor) -> None:
        pass

    @op("rotary_embedding", ("query", "key"))
    def _(query: Tensor, key: Tensor, positions: Tensor, cos_sin_cache: Tensor,
          head_size: int) -> None:
        pass

    @op("write_kv_cache", ("key_cache", "value_cache"))
    def _(key_cache: Tensor, value_cache: Tensor, key: Tensor, value: Tensor,
          slot_mapping: Tensor, k_scale: Optional[Tensor], v_scale: Optional[Tensor]) -> None:
        pass

    @op("mlp_residual_out", ("out",))
    def _(x: Tensor, w1: Tensor, b1: Tensor, w2: Tensor, b2: Tensor, residual: Tensor,
          approximate: str, out: Tensor) -> None:
        pass

    @op("linear_residual_out", ("out",))
    def _(x: Tensor, weight: Tensor, bias: Tensor, residual: Tensor, out: Tensor) -> None:
        pass

    @op("linear_out", ("out",))
    def _(x: Tensor, weight: Tensor, bias: Optional[Tensor], out: Tensor) -> None:
        pass

    return torch.ops.tavrine_bench


def analyse(timings):
    rows, verdicts = [], []
    for kernel, by_candidate in timings.items():
        med = {c: s["median"] for c, s in by_candidate.items()}
        raw, ops_ns, noop = med.get("raw"), med.get("ops"), med.get("no-op op")
        rows.append(dict(med, kernel=kernel, overhead=ops_ns - raw,
                         new_overhead=(med["ops new"] - raw) if "ops new" in med else None,
                         vs_noop=ops_ns / noop))
    worst = max(rows, key=lambda r: r["overhead"])
    verdicts.append((f"the eager ops function adds at most {OVERHEAD_LIMIT_NS / 1000:g} µs to "
                     f"the raw entry", worst["overhead"] <= OVERHEAD_LIMIT_NS,
                     f"most: {worst['kernel']}, {worst['overhead']:,.0f} ns; met by "
                     f"{sum(r['overhead'] <= OVERHEAD_LIMIT_NS for r in rows)} of {len(rows)}"))
    worst = max(rows, key=lambda r: r["vs_noop"])
    verdicts.append(("the eager ops function costs less than the no-op custom op's dispatch",
                     worst["vs_noop"] < 1.0,
                     f"most: {worst['kernel']}, {worst['vs_noop']:.2f}× the no-op op; met by "
                     f"{sum(r['vs_noop'] < 1.0 for r in rows)} of {len(rows)}"))
    return rows, verdicts


def markdown(timings, meta):
    rows, verdicts = analyse(timings)
    ns = bench_report.ns
    out = ["| kernel | raw ns | ops ns | ops new ns | torch.ops ns | no-op op ns | ops − raw ns "
           "| ops new − raw ns | ops / no-op op |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        out.append(f"| `{r['kernel']}` | {ns(r['raw'])} | {ns(r['ops'])} | {ns(r.get('ops new'))} "
                   f"| {ns(r['torch.ops'])} | {ns(r['no-op op'])} | {ns(r['overhead'])} "
                   f"| {ns(r['new_overhead'])} | {r['vs_noop']:.2f}× |")
    out += ["", "| target | met | measured |", "|---|---|---|"]
    for text, met, detail in verdicts:
        out.append(f"| {text} | {'yes' if met else '**no**'} | {detail} |")
    out += ["", f"Machine: {meta['cpu']}, Python {meta['python']}, torch {meta['torch']}, "
                f"tavrine_kernels at {meta['commit']}; {meta['rounds']} rounds of batches of "
                f"about {meta['batch_us']:g} µs per candidate{meta['pinned']}."]
    return "\n".join(out)


def chart(timings, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "matplotlib is not installed: no chart"
    rows, _ = analyse(timings)
    colors = {"raw": "#1f77b4", "ops": "#2ca02c", "ops new": "#98df8a", "torch.ops": "#d62728",
              "no-op op": "#7f7f7f"}
    fig, ax = plt.subplots(figsize=(10, 6.5))
    height = 0.16
    for i, cand in enumerate(CANDIDATES):
        ys = [j + (i - 2) * height for j in range(len(rows))]
        xs = [r.get(cand) or 0 for r in rows]
        ax.barh(ys, xs, height=height, label=cand, color=colors[cand])
        for y, x in zip(ys, xs):
            if x:
                ax.text(x, y, f" {x:,.0f}", va="center", fontsize=6)
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([r["kernel"] for r in rows])
    ax.invert_yaxis()
    ax.set_xlabel("ns per call (median over rounds)")
    ax.set_title("tavrine_kernels.ops in eager mode against the raw entry and torch custom ops "
                 "(no-op kernels, torch CPU tensors)", fontsize=9)
    ax.legend(loc="lower right")
    ax.grid(axis="x", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return f"chart written to {path}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="a few short rounds: checks that every candidate runs")
    parser.add_argument("--docs", action="store_true",
                        help="rewrite the ops section of docs/performance.md and its chart")
    parser.add_argument("--rounds", type=int, default=41)
    parser.add_argument("--batch-us", type=float, default=3000.0)
    parser.add_argument("--build-dir", type=Path,
                        default=bench_candidates.REPO_DIR / "build" / "bench" / (
                            f"{sys.implementation.cache_tag}-{Path(sys.prefix).name}"))
    parser.add_argument("--cpu", type=int, default=None,
                        help="CPU to pin to (default: the last allowed one; -1: no pinning)")
    args = parser.parse_args()

    build_dir = bench_candidates.build(args.build_dir)
    pinned = bench_timing.pin(args.cpu)
    import torch
    from tavrine_kernels import ops
    from tavrine_kernels.ops import _checks
    # The ops' first use (the device queries, and where host.use_host_device()
    # selects a kernel directory, that one) before the no-op libraries are set.
    _checks.prepare()
    setup = bench_candidates.Setup(build_dir, with_peers=False)

    table = candidates(torch, setup.bridge, ops)
    flat = {(kernel, cand): entry for kernel, row in table.items() for cand, entry in row.items()}
    for fn, call_args in flat.values():  # every candidate runs before anything is timed
        fn(*call_args)
    rounds, batch_ns = (3, 2e5) if args.quick else (args.rounds, args.batch_us * 1e3)
    samples = bench_timing.time_in_rounds(setup.floor, flat, rounds, batch_ns, args.quick, seed=13)
    timings = {}
    for (kernel, cand), s in samples.items():
        timings.setdefault(kernel, {})[cand] = bench_timing.summary(s)
    timings = {k: timings[k] for k in table}

    machine = bench_report.machine(setup, build_dir)
    meta = dict(cpu=machine["cpu"], python=machine["python"], torch=machine["torch"],
                commit=machine["commit"], rounds=rounds, batch_us=batch_ns / 1e3,
                pinned=f", pinned to CPU {pinned}" if pinned is not None else "")
    table_md = markdown(timings, meta)
    print(table_md)
    out_dir = build_dir
    (out_dir / "ops_results.json").write_text(json.dumps({"timings": timings, "meta": meta},
                                                         indent=1))
    if args.docs and not args.quick:
        bench_report.write_report(table_md, REPORT, BEGIN, END)
        print(chart(timings, CHART))
        print(f"results written to {REPORT}")
    else:
        print(chart(timings, out_dir / "performance_ops.png"))
    if args.quick:
        print("quick mode: every candidate ran; nothing about time is checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
