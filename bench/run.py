#!/usr/bin/env python3
"""What a call through the bridge costs, against its floor and its peers.

Every candidate calls the same no-op target (a kernel library whose functions
return 0 at once, a CUDA driver whose launch returns at once) on real torch CPU
tensors, so that what is timed is the cost of the call itself:

  bridge   tavrine_kernels._pybridge
  floor    bench_floor: the same argument format, the same exchange API calls
           (the same views, one stream) and the same no-op call, nothing else
  tvm-ffi  the same calls as TVM-FFI functions taking tvm::ffi::TensorView
  ctypes   the same no-op library through ctypes, with data_ptr() and the
           shapes read in Python

All candidates are timed in one process, in rounds: each round runs a batch of
calls of every candidate, in a shuffled order; a candidate's figure is the
median over the rounds of its nanoseconds per call. Calls are made from a C
loop through the vectorcall protocol, as the interpreter's own call site makes
them. The cubin cache is timed with 1 and with 64 filled slots; a miss, which
fills a slot for good, is timed in fresh interpreters. Allocations per call are
counted in a fresh interpreter under an allocation-counting preload.

    python bench/run.py            # full run; prints the tables
    python bench/run.py --docs     # full run; also rewrites docs/performance.md and the chart
    python bench/run.py --quick    # seconds; checks that every candidate runs, nothing about time

The parts: candidates.py (building bench/ and every candidate's calls),
timing.py (the rounds and the fresh interpreters) and report.py (the tables,
the verdicts and the chart).

Needs torch and tavrine_kernels in this interpreter; apache-tvm-ffi for the
TVM-FFI peer and matplotlib for the chart (each skipped with a note when
missing); cmake and a C++20 compiler to build bench/.
"""

import argparse
import json
import sys
from pathlib import Path

from candidates import REPO_DIR, Setup, build
from report import CHART, DOCS_DIR, REPORT, chart, machine, markdown, write_report
from timing import (child_allocations, child_miss, measure_allocations, measure_main,
                    measure_misses, pin)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="a few short rounds: checks that every candidate runs")
    parser.add_argument("--docs", action="store_true",
                        help="rewrite the results in docs/performance.md and the chart")
    parser.add_argument("--rounds", type=int, default=61)
    parser.add_argument("--batch-us", type=float, default=3000.0,
                        help="length of one candidate's batch in a round")
    parser.add_argument("--miss-runs", type=int, default=15,
                        help="fresh interpreters timing 63 cache misses each")
    parser.add_argument("--build-dir", type=Path,
                        default=REPO_DIR / "build" / "bench" / (
                            f"{sys.implementation.cache_tag}-{Path(sys.prefix).name}"),
                        help="where bench/ is built (one per environment: the TVM-FFI peer "
                             "links that environment's libtvm_ffi.so)")
    parser.add_argument("--out", type=Path, default=None,
                        help="where results.json (and the chart without --docs) go")
    parser.add_argument("--cpu", type=int, default=None,
                        help="CPU to pin this process and its children to (default: the last "
                             "allowed one; -1: no pinning)")
    parser.add_argument("--child", choices=("miss", "allocations"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        setup = Setup(args.build_dir, with_peers=args.child == "allocations")
        result = (child_miss(setup) if args.child == "miss"
                  else child_allocations(setup, args.quick))
        print(json.dumps(result))
        return 0

    build_dir = build(args.build_dir)
    pinned = pin(args.cpu)
    setup = Setup(build_dir)
    if setup.tvm is None:
        print(f"note: no TVM-FFI peer ({setup.tvm_note})")
    timings = measure_main(setup, args)
    miss = measure_misses(build_dir, args.quick, args.miss_runs)
    allocations = measure_allocations(build_dir, args.quick)
    results = {
        "quick": args.quick, "rounds": 3 if args.quick else args.rounds,
        "batch_us": 200 if args.quick else args.batch_us,
        "miss_runs": 1 if args.quick else args.miss_runs,
        "timings": timings, "miss": miss, "allocations": allocations,
        "notes": [] if setup.tvm is not None else [f"no TVM-FFI peer: {setup.tvm_note}"],
        "machine": dict(machine(setup, build_dir),
                        pinned=f", pinned to CPU {pinned}" if pinned is not None else ""),
    }
    table_md = markdown(results)
    print(table_md)

    out = args.out or build_dir
    out.mkdir(parents=True, exist_ok=True)
    (out / "results.json").write_text(json.dumps(results, indent=1))
    if args.docs and not args.quick:
        DOCS_DIR.mkdir(exist_ok=True)
        write_report(table_md, REPORT)
        print(chart(results, CHART))
        print(f"results written to {REPORT}")
    else:
        print(chart(results, out / "performance.png"))
        print(f"results written to {out / 'results.json'}")
    if args.quick:
        print("quick mode: every candidate ran; nothing about time is checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
