#!/usr/bin/env python3
"""What a block of ops costs under torch.compile, against the same block of
torch's own ops compiled, and both eager.

The block is a transformer layer's tail, as a model calls it: layer_norm,
linear_residual, layer_norm on x of (1, tokens, hidden), real host kernels,
one thread. Candidates:

  ops eager       the block of tavrine_kernels.ops functions
  ops compiled    the same, torch.compile(fullgraph=True)
  torch eager     F.layer_norm, F.linear + residual, F.layer_norm
  torch compiled  the same, torch.compile(fullgraph=True)

each under torch.no_grad() with weights that do not require grad (inference).
Each figure is the median over rounds of the microseconds per call, the rounds
interleaving the candidates; the process is pinned to one CPU.

    python bench/compiled_block.py                 # tokens 64, hidden 384 (MiniLM's)
    python bench/compiled_block.py --tokens 8 --hidden 64
    python bench/compiled_block.py --quick         # seconds; checks that every candidate runs
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import timing as bench_timing  # noqa: E402


def blocks(torch, ops, hidden):
    F = torch.nn.functional
    g = torch.Generator().manual_seed(0)
    w1, b1, w2, b2 = (torch.randn(hidden, generator=g) for _ in range(4))
    weight = torch.randn(hidden, hidden, generator=g) / hidden ** 0.5
    bias = torch.randn(hidden, generator=g)

    def ops_block(x):
        h = ops.layer_norm(x, w1, b1)
        h = ops.linear_residual(h, weight, bias, x)
        return ops.layer_norm(h, w2, b2)

    def torch_block(x):
        h = F.layer_norm(x, (hidden,), w1, b1)
        h = F.linear(h, weight, bias) + x
        return F.layer_norm(h, (hidden,), w2, b2)

    return ops_block, torch_block


def per_call_us(fn, x, calls):
    start = time.perf_counter_ns()
    for _ in range(calls):
        fn(x)
    return (time.perf_counter_ns() - start) / calls / 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tokens", type=int, default=64)
    parser.add_argument("--hidden", type=int, default=384)
    parser.add_argument("--rounds", type=int, default=31)
    parser.add_argument("--calls", type=int, default=200, help="calls per round and candidate")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--cpu", type=int, default=None,
                        help="CPU to pin to (default: the last allowed one; -1: no pinning)")
    args = parser.parse_args()
    cpu = bench_timing.pin(args.cpu)
    pinned = "" if cpu is None else f", pinned to CPU {cpu}"
    bench_timing.fresh_inductor_cache()
    import torch
    from tavrine_kernels import ops

    torch.set_num_threads(1)
    ops_block, torch_block = blocks(torch, ops, args.hidden)
    x = torch.randn(1, args.tokens, args.hidden)
    candidates = {
        "ops eager": ops_block,
        "ops compiled": torch.compile(ops_block, fullgraph=True),
        "torch eager": torch_block,
        "torch compiled": torch.compile(torch_block, fullgraph=True),
    }
    rounds, calls = (2, 5) if args.quick else (args.rounds, args.calls)
    samples = {name: [] for name in candidates}
    with torch.no_grad():
        want = torch_block(x)
        for name, fn in candidates.items():  # compiled here, outside any figure
            got = fn(x)
            error = float((got - want).abs().max())
            assert error < 1e-3, f"{name}: largest error {error}"
            per_call_us(fn, x, 10)
        for _ in range(rounds):
            for name, fn in candidates.items():
                samples[name].append(per_call_us(fn, x, calls))
    med = {name: statistics.median(s) for name, s in samples.items()}
    print(f"block layer_norm, linear_residual, layer_norm on x of (1, {args.tokens}, "
          f"{args.hidden}), one thread, no grad{pinned}; median over {rounds} rounds of "
          f"{calls} calls")
    for name, us in med.items():
        print(f"  {name:15s} {us:9.1f} us")
    ratio = med["ops compiled"] / med["torch compiled"]
    print(f"  ops compiled / torch compiled: {ratio:.2f}x (goal: at most 1.10x)")
    print(f"  ops eager / torch eager: {med['ops eager'] / med['torch eager']:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
