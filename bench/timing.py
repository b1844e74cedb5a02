"""Timing: all candidates in one process, in rounds, each round a batch of
calls of every candidate in a shuffled order, a figure being the median over
the rounds of its nanoseconds per call; the calls are made from bench_floor's C
loop through the vectorcall protocol. Cache misses, which fill a slot for good,
and allocation counts (under the counting preload) in fresh interpreters:
bench/run.py --child."""

import gc
import json
import os
import random
import statistics
import subprocess
import sys

from candidates import BENCH_DIR, CACHE_HIT_1, CACHE_HIT_64, CACHE_HIT_64_FIRST, STEPS


def fresh_inductor_cache():
    """Points inductor at a cache of its own for this process (removed at exit),
    before torch is imported: a graph kept by another version of the package
    (its cache key does not say which) would be timed instead of what this one
    compiles."""
    import atexit
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(prefix="tavrine-bench-inductor-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    os.environ["TORCHINDUCTOR_CACHE_DIR"] = folder


def warm(floor, fn, args):
    """Two calls made as the timed ones are: through vectorcall, which builds
    the argument tuple a METH_VARARGS function receives (the interpreter's
    tuple free list for that size is filled by the first)."""
    floor.time_calls(fn, args, 2)


def calibrate(floor, fn, args, batch_ns, quick):
    """Calls per batch so that a batch lasts about batch_ns."""
    probe = 20 if quick else 200
    per_call = max(floor.time_calls(fn, args, probe) / probe, 1.0)
    return max(10, min(100000, int(batch_ns / per_call)))


def time_in_rounds(floor, table, rounds, batch_ns, quick, seed):
    """{key: [ns per call, one per round]}: every key's batch once a round, in a
    shuffled order."""
    keys = list(table)
    for key in keys:  # first use happens here, outside any figure
        warm(floor, *table[key])
    sizes = {k: calibrate(floor, *table[k], batch_ns, quick) for k in keys}
    samples = {k: [] for k in keys}
    order = random.Random(seed)
    gc.disable()
    try:
        for _ in range(rounds):
            order.shuffle(keys)
            for key in keys:
                fn, args = table[key]
                samples[key].append(floor.time_calls(fn, args, sizes[key]) / sizes[key])
    finally:
        gc.enable()
    return samples


def summary(samples):
    """median, lower and upper quartile of a list of ns-per-call figures."""
    if len(samples) < 4:
        m = statistics.median(samples)
        return {"median": m, "q1": min(samples), "q3": max(samples), "rounds": len(samples)}
    q = statistics.quantiles(samples, n=4)
    return {"median": statistics.median(samples), "q1": q[0], "q3": q[2], "rounds": len(samples)}


def measure_main(setup, args):
    table = setup.calls()
    rounds, batch_ns = (3, 2e5) if args.quick else (args.rounds, args.batch_us * 1e3)

    # Phase 1: the entries, the launches, a cache hit with one filled slot and
    # the steps of one entry.
    table[CACHE_HIT_1, "bridge"] = (setup.bridge.cubin_module_load_from_bytes,
                                    setup.load_args(0))
    layernorm = setup.entry_args["layernorm_bias_cuda"]
    for step, fn_name in STEPS:
        table[step, "step"] = (getattr(setup.floor, fn_name), layernorm)
    samples = time_in_rounds(setup.floor, table, rounds, batch_ns, args.quick, seed=1)

    # Phase 2: 64 filled slots; hits on the first and on the last slot.
    setup.fill_cache(64)
    cache = {
        (CACHE_HIT_64, "bridge"): (setup.bridge.cubin_module_load_from_bytes, setup.load_args(63)),
        (CACHE_HIT_64_FIRST, "bridge"): (setup.bridge.cubin_module_load_from_bytes,
                                         setup.load_args(0)),
    }
    samples.update(time_in_rounds(setup.floor, cache, rounds, batch_ns, args.quick, seed=2))
    return {f"{call}|{cand}": summary(s) for (call, cand), s in samples.items()}


# ---- fresh interpreters: cache misses and allocation counts ---------------------------------

def child(kind, build_dir, quick, extra_env=None):
    env = dict(os.environ)
    env.update(extra_env or {})
    cmd = [sys.executable, str(BENCH_DIR / "run.py"), "--child", kind,
           "--build-dir", str(build_dir)] + (["--quick"] if quick else [])
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, check=False, timeout=600)
    if done.returncode != 0:
        sys.exit(f"the {kind} run failed:\n{done.stdout}\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def child_miss(setup):
    """ns per miss over the 63 free slots of a fresh cache (slot 0 holds the module
    of the first load, which did the bridge's first-use work)."""
    arg_tuples = [setup.load_args(slot) for slot in range(1, 64)]
    ns = setup.floor.time_each(setup.bridge.cubin_module_load_from_bytes, arg_tuples)
    return {"ns_per_miss": ns / len(arg_tuples), "misses": len(arg_tuples)}


def child_allocations(setup, quick):
    """{call|candidate: [python allocator calls, malloc calls]} per call, over n
    calls after two warm calls."""
    n = 200 if quick else 10000
    table = setup.calls()
    table[CACHE_HIT_1, "bridge"] = (setup.bridge.cubin_module_load_from_bytes,
                                    setup.load_args(0))
    counts = {}
    for (call, cand), (fn, args) in table.items():
        warm(setup.floor, fn, args)
        python_calls, malloc_calls = setup.floor.count_allocations(fn, args, n)
        counts[f"{call}|{cand}"] = [python_calls / n, malloc_calls / n if malloc_calls >= 0 else None]
    return {"calls": n, "counts": counts}


def measure_misses(build_dir, quick, runs):
    per_run = [child("miss", build_dir, quick)["ns_per_miss"] for _ in range(1 if quick else runs)]
    return summary(per_run)


def measure_allocations(build_dir, quick):
    preload = build_dir / "libbench_alloc_count.so"
    env = {"LD_PRELOAD": " ".join(p for p in (str(preload), os.environ.get("LD_PRELOAD")) if p)}
    return child("allocations", build_dir, quick, env)


def pin(cpu):
    """Pins this process (and the children it starts) to one CPU; returns it, or None."""
    if cpu == -1 or not hasattr(os, "sched_setaffinity"):
        return None
    cpu = max(os.sched_getaffinity(0)) if cpu is None else cpu
    os.sched_setaffinity(0, {cpu})
    return cpu
