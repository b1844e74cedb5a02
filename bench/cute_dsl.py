#!/usr/bin/env python3
"""The bridge's launch of a kernel compiled by the CUTLASS Python DSL, on the
benchmark's no-op driver, and why the DSL's own launch cannot be timed there.

    python bench/cute_dsl.py            # prints the rows
    python bench/cute_dsl.py --docs     # also rewrites their section of docs/performance.md
    python bench/cute_dsl.py --quick    # seconds; checks that everything runs

Needs torch, the DSL (nvidia-cutlass-dsl 4.9.0: tools/test.sh installs it in
build/venv-cpython-311), tavrine_kernels and what bench/run.py needs to build
bench/. The kernel is add_one of tests/cute_dsl/kernels.py, compiled here for
sm_90a; its cubin is loaded with cubin_module_load_from_bytes.

Timed in one process, in shuffled rounds with bench/run.py's method:
  bridge      cute_cubin_launch_uniform_1d(the DSL kernel's handle, launch_args, (x,))
  floor       bench_floor's launch with the same arguments
  conversion  from_dlpack(x).mark_layout_dynamic(): the DSL's argument for x,
              which its own call takes; made per launch where the tensor is new

The DSL's own call goes through the CUDA runtime that its libcute_dsl_runtime.so
carries. Two fresh interpreters try it once: on the no-op driver, and on
bench/runtime_probe.c, a driver that answers the runtime's start-up from the
published driver API alone and writes down what the runtime asks of it. The
report says how each attempt ended and what the runtime asked for.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))
from candidates import REPO_DIR, Setup, build  # noqa: E402
from report import REPORT, machine, write_report  # noqa: E402
from timing import pin, summary, time_in_rounds  # noqa: E402

KERNELS = REPO_DIR / "tests" / "cute_dsl"
BEGIN, END = "<!-- cute-dsl:begin -->", "<!-- cute-dsl:end -->"
CANDIDATES = (
    ("bridge", "`cute_cubin_launch_uniform_1d`, the DSL kernel's handle"),
    ("floor", "the floor's launch, the same arguments"),
    ("conversion", "the DSL's argument for x: `from_dlpack(x).mark_layout_dynamic()`"),
)

# In a fresh interpreter: compile add_one and make the DSL's own call once.
OWN_CALL = f"""
import json, os, sys
# The architecture from the environment: with the --gpu-arch option the DSL
# compiles for export only and its compiled object has no launcher to call.
os.environ['CUTE_DSL_ARCH'] = 'sm_90a'
sys.path.insert(0, {str(KERNELS)!r})
import torch, cutlass.cute as cute
from cutlass.cute.runtime import from_dlpack
import kernels
x = from_dlpack(torch.zeros(1000)[3::2]).mark_layout_dynamic()
compiled = cute.compile(kernels.add_one, x)
try:
    compiled(x)
    print(json.dumps({{'outcome': 'ran'}}))
except Exception as e:
    text = str(e)
    name = next((w for w in text.split() if w.startswith('cudaError')), type(e).__name__)
    code = text.split('error code: ')[1].split(')')[0] if 'error code: ' in text else '?'
    print(json.dumps({{'outcome': f'{{name}} ({{code}})'}}))
"""


def compile_add_one(work: Path):
    """The DSL's add_one for a strided 1-D float tensor: (image, kernel name)."""
    os.environ["CUTE_DSL_DUMP_DIR"] = str(work)
    sys.path.insert(0, str(KERNELS))
    import torch
    import cutlass.cute as cute
    from cutlass.cute.runtime import from_dlpack

    import kernels

    x = from_dlpack(torch.zeros(1000)[3::2]).mark_layout_dynamic()
    compiled = cute.compile(kernels.add_one, x, options="--gpu-arch sm_90a --keep-cubin")
    (name,) = compiled.kernel_info
    return compiled.artifacts.CUBIN, name


def own_call(driver_dir: Path, probe_log=None):
    """The DSL's own call in a fresh interpreter whose libcuda.so.1 is the one in
    driver_dir: {'outcome': ...}, with what the probe wrote down when given."""
    env = dict(os.environ, LD_LIBRARY_PATH=os.pathsep.join(
        p for p in (str(driver_dir), os.environ.get("LD_LIBRARY_PATH")) if p))
    if probe_log:
        probe_log.unlink(missing_ok=True)
        env["RUNTIME_PROBE_LOG"] = str(probe_log)
    done = subprocess.run([sys.executable, "-c", OWN_CALL], env=env, capture_output=True,
                          text=True, check=False, timeout=600)
    lines = done.stdout.strip().splitlines()
    result = (json.loads(lines[-1]) if done.returncode == 0 and lines
              else {"outcome": f"the interpreter exited with {done.returncode}"})
    if probe_log:
        events = [line.split(" ", 1) for line in probe_log.read_text().splitlines()]
        first_table = next((i for i, (kind, _) in enumerate(events) if kind == "export-table"),
                           len(events))
        result.update(
            lookups_before_tables=sum(kind == "proc" for kind, _ in events[:first_table]),
            export_tables=sorted({detail for kind, detail in events if kind == "export-table"}),
            called_before_tables=[d for kind, d in events[:first_table] if kind == "called"],
            called_after=sorted({d for kind, d in events[first_table:] if kind == "called"}))
    return result


def measure(setup, image, name, quick, rounds, batch_us):
    from cutlass.cute.runtime import from_dlpack

    handle = setup.bridge.cubin_module_load_from_bytes(image, name, 0, "cute-dsl/add_one", 1, 1)
    x = setup.torch.zeros(1000)[3::2]

    def conversion(tensor):
        return from_dlpack(tensor).mark_layout_dynamic()

    la = setup.launch_args  # grid (128, 1, 1), block (256, 1, 1), no cluster
    import ctypes
    args = (handle, ctypes.addressof(la), (x,))
    table = {
        "bridge": (setup.bridge.cute_cubin_launch_uniform_1d, args),
        "floor": (setup.floor.cute_cubin_launch_uniform_1d, args),
        "conversion": (conversion, (x,)),
    }
    rounds, batch_ns = (3, 2e5) if quick else (rounds, batch_us * 1e3)
    samples = time_in_rounds(setup.floor, table, rounds, batch_ns, quick, seed=3)
    return {key: summary(values) for key, values in samples.items()}


def markdown(results):
    t = results["timings"]
    rows = ["| candidate | ns per call | lower quartile | upper quartile | rounds |",
            "|---|---:|---:|---:|---:|"]
    for key, label in CANDIDATES:
        s = t[key]
        rows.append(f"| {label} | {s['median']:,.0f} | {s['q1']:,.0f} | {s['q3']:,.0f} | "
                    f"{s['rounds']} |")
    rows.append("| the DSL's own call `compiled(x)` | cannot run on the no-op driver | | | |")
    noop, probe = results["own_call_noop"], results["own_call_probe"]
    m = results["machine"]
    lines = [
        "\n".join(rows), "",
        f"The bridge's launch is {t['bridge']['median'] / t['floor']['median']:.2f}× its floor; "
        f"the DSL's conversion of the one tensor alone takes "
        f"{t['conversion']['median'] / t['bridge']['median']:.1f}× the bridge's whole launch.",
        "",
        "The DSL's own call, tried once in a fresh interpreter on each driver:",
        "",
        f"- on the no-op driver: {noop['outcome']};",
        f"- on `bench/runtime_probe.c` (every entry point that the runtime looks up with "
        f"`cuGetProcAddress` answered): {probe['outcome']}. Before its first request to "
        f"`cuGetExportTable`, {probe['lookups_before_tables']:,} entry points had been looked "
        f"up and {len(probe['called_before_tables'])} called; the runtime asked for "
        f"{len(probe['export_tables'])} tables ({', '.join(probe['export_tables'])}) and "
        f"stopped when they were refused" + (
            f"; afterwards the DSL's error report called {', '.join(probe['called_after'])}."
            if probe["called_after"] else "."),
        "",
        f"Machine: {m['cpu']}, {m['cores']} cores, {m['os']}; Python {m['python']}, torch "
        f"{m['torch']}, tavrine_kernels at {m['commit']}"
        + (f", pinned to CPU {m['pinned']}" if m["pinned"] is not None else "") +
        f"; {t['bridge']['rounds']} rounds. The DSL: nvidia-cutlass-dsl {results['dsl']}, kernel "
        f"`{results['kernel']}` ({results['image_bytes']:,}-byte sm_90a cubin), x a view of "
        f"499 float32 with stride 2 and storage offset 3.",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--docs", action="store_true")
    parser.add_argument("--rounds", type=int, default=61)
    parser.add_argument("--batch-us", type=float, default=3000.0)
    parser.add_argument("--build-dir", type=Path, default=REPO_DIR / "build" / "bench" / (
        f"{sys.implementation.cache_tag}-{Path(sys.prefix).name}"))
    parser.add_argument("--cpu", type=int, default=None)
    args = parser.parse_args()

    import importlib.metadata

    build_dir = build(args.build_dir)
    pinned = pin(args.cpu)
    work = Path(tempfile.mkdtemp(prefix="cute-dsl-", dir=build_dir))
    image, name = compile_add_one(work)
    setup = Setup(build_dir, with_peers=False)
    results = {
        "timings": measure(setup, image, name, args.quick, args.rounds, args.batch_us),
        "own_call_noop": own_call(build_dir / "driver"),
        "own_call_probe": own_call(build_dir / "runtime_probe", work / "probe.log"),
        "dsl": importlib.metadata.version("nvidia-cutlass-dsl"),
        "kernel": name, "image_bytes": len(image),
        "machine": dict(machine(setup, build_dir), pinned=pinned),
    }
    text = markdown(results)
    print(text)
    (build_dir / "cute_dsl.json").write_text(json.dumps(results, indent=1))
    if args.docs and not args.quick:
        write_report(text, REPORT, BEGIN, END)
        print(f"written to {REPORT}")
    if args.quick:
        print("quick mode: every candidate ran; nothing about time is checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
