#!/usr/bin/env python3
"""The cubin launches and the module load against the launchers a user would
pick instead: NVIDIA's Python bindings (cuda-bindings) and cuda-core, on the
benchmark's no-op driver, side by side in one run with bench/run.py's method.

    python bench/launch_peers.py            # prints the rows
    python bench/launch_peers.py --docs     # also rewrites their section of docs/performance.md
                                            # and docs/performance-launch-peers.png
    python bench/launch_peers.py --quick    # seconds; checks that every candidate runs

Needs what bench/run.py needs, and cuda-bindings 13.5.0 and cuda-core 1.2.2
(bench/run.sh installs them). Both find the no-op driver as they would the
real one: by the name libcuda.so.1, which the harness has loaded by path
first, then every entry point by name with cuGetProcAddress.

Timed in one process, in shuffled rounds (bench/run.py's time_in_rounds), on
real torch CPU tensors:
  launch        cute_cubin_launch (a parameter array made once) against
                cuda-bindings' cuLaunchKernelEx with a CUlaunchConfig made once and
                the parameters made per call from data_ptr(), and against
                cuda-core's launch() with its LaunchConfig and stream made once
  uniform       cute_cubin_launch_uniform_1d of 3 tensors against cuLaunchKernelEx
                with the 24-byte records filled per call from data_ptr(), shape[0]
                and stride(0); cuda-core cannot pass a record by value (see below)
  load          a cache hit of cubin_module_load_from_bytes against
                cuLibraryLoadData + cuLibraryGetKernel per call (a user without a
                cache), cuda-core's ObjectCode.from_cubin(...).get_kernel(...) per
                call, and a dict lookup in Python (a user with a cache)
and, with fake tensors whose views cost almost nothing (tests/doubles'
faketensor), the two launches of the bridge against the floor: the cost of
the launch path itself.
"""

import argparse
import ctypes
import json
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))
from instructions import cmake_build, fake_tensor_maker  # noqa: E402
from candidates import (KERNEL_NAME, MODULE_KEY, REPO_DIR, SMALL_IMAGE,  # noqa: E402
                        UNIFORM_TENSORS, Setup, TensorRecord, build)
from report import DOCS_DIR, REPORT, machine, write_report  # noqa: E402
from timing import pin, summary, time_in_rounds  # noqa: E402

BEGIN, END = "<!-- launch-peers:begin -->", "<!-- launch-peers:end -->"
CHART = DOCS_DIR / "performance-launch-peers.png"
PEERS = {"cuda-bindings": "cuda-bindings", "cuda-core": "cuda-core"}
CALLS = {
    "launch": "`cute_cubin_launch`",
    "uniform": f"`cute_cubin_launch_uniform_1d`, {UNIFORM_TENSORS} tensors",
    "load": "module load: a cache hit",
}
# Why a candidate has no figure for a call.
CUDA_CORE_UNIFORM = ("cuda-core's launch() takes scalar arguments only (Python and NumPy "
                     "numbers, ctypes scalars, its own Buffer): a ctypes.Structure, a NumPy "
                     "structured scalar or bytes for the 24-byte record raise TypeError "
                     "\"the argument is of unsupported type\", so it cannot launch a kernel "
                     "that takes a record by value")
FAKE = ("fake tensors: bridge", "fake tensors: floor")
LIMIT = 1.10  # the launch path's target against the floor, on fake tensors


def versions():
    import importlib.metadata
    return {name: importlib.metadata.version(name) for name in ("cuda-bindings", "cuda-core")}


def bindings_candidates(setup):
    """cuda-bindings, as a user writes it: the configuration made once; per
    call the parameters from data_ptr() (the parameter records of the uniform
    launch in ctypes structures made once, their pointer array passed by
    address), the library loaded and the kernel looked up."""
    from cuda.bindings import driver

    def check(result):
        if result[0] != driver.CUresult.CUDA_SUCCESS:
            raise RuntimeError(f"cuda-bindings: {result[0]!r}")
        return result[1] if len(result) > 1 else None

    check(driver.cuInit(0))
    library = check(driver.cuLibraryLoadData(SMALL_IMAGE, None, None, 0, None, None, 0))
    kernel = check(driver.cuLibraryGetKernel(library, KERNEL_NAME.encode()))
    function = check(driver.cuKernelGetFunction(kernel))
    config = driver.CUlaunchConfig()
    config.gridDimX, config.gridDimY, config.gridDimZ = 128, 1, 1
    config.blockDimX, config.blockDimY, config.blockDimZ = 256, 1, 1
    config.sharedMemBytes = 0
    config.hStream = 0  # CPU torch has no current stream to ask for
    config.numAttrs = 0
    pointer_types = (ctypes.c_void_p,) * UNIFORM_TENSORS + (ctypes.c_int64,)
    records = (TensorRecord * 16)()
    record_pointers = (ctypes.c_void_p * 16)(*[ctypes.addressof(r) for r in records])
    record_array = ctypes.addressof(record_pointers)
    launch_ex = driver.cuLaunchKernelEx

    def launch(handle, launch_args_address, tensor, kernel_params):
        tensors = setup.launch_tensors
        params = (tuple(t.data_ptr() for t in tensors) + (tensor.numel(),), pointer_types)
        check(launch_ex(config, function, params, 0))

    def uniform(handle, launch_args_address, tensors):
        for record, t in zip(records, tensors):
            record.address = t.data_ptr()
            record.extent = t.shape[0]
            record.stride = t.stride(0)
        check(launch_ex(config, function, record_array, 0))

    name = KERNEL_NAME.encode()

    def load(image, kernel_name, device, module_key, opt_in, cluster):
        loaded = check(driver.cuLibraryLoadData(image, None, None, 0, None, None, 0))
        return check(driver.cuLibraryGetKernel(loaded, name))

    return launch, uniform, load


def core_candidates(setup):
    """cuda-core, as a user writes it: device, stream, kernel and LaunchConfig
    made once; per call launch() with the parameters from data_ptr(), or a new
    ObjectCode from the image and its kernel."""
    from cuda.core import Device, LaunchConfig, ObjectCode
    from cuda.core import launch as core_launch

    device = Device(0)
    device.set_current()
    stream = device.create_stream()
    kernel = ObjectCode.from_cubin(SMALL_IMAGE).get_kernel(KERNEL_NAME)
    config = LaunchConfig(grid=(128, 1, 1), block=(256, 1, 1))

    def launch(handle, launch_args_address, tensor, kernel_params):
        tensors = setup.launch_tensors
        core_launch(stream, config, kernel, *(t.data_ptr() for t in tensors), tensor.numel())

    def load(image, kernel_name, device_index, module_key, opt_in, cluster):
        return ObjectCode.from_cubin(image).get_kernel(kernel_name)

    return launch, load


def dict_cache(setup):
    """A user's own cache: a dict from the key to the handle loaded once."""
    handles = {(0, MODULE_KEY.format(0), KERNEL_NAME): setup.handle}

    def load(image, kernel_name, device, module_key, opt_in, cluster):
        return handles[device, module_key, kernel_name]

    return load


def fake_tensor_calls(setup, build_dir):
    """The bridge's and the floor's launches on fake tensors."""
    doubles = cmake_build(REPO_DIR / "tests" / "doubles", build_dir / "doubles")
    sys.path.insert(0, str(doubles))
    import faketensor

    tensors = fake_tensor_maker(faketensor)
    fakes = tuple(tensors.empty(64 * (i + 1)) for i in range(UNIFORM_TENSORS))
    la, kp = ctypes.addressof(setup.launch_args), ctypes.addressof(setup.params)
    table = {}
    for fake, module in zip(FAKE, (setup.bridge, setup.floor)):
        table["launch", fake] = (module.cute_cubin_launch, (setup.handle, la, fakes[0], kp))
        table["uniform", fake] = (module.cute_cubin_launch_uniform_1d, (setup.handle, la, fakes))
    return table


def measure(setup, build_dir, quick, rounds, batch_us):
    la, kp = ctypes.addressof(setup.launch_args), ctypes.addressof(setup.params)
    tensors = setup.launch_tensors
    launch_args = (setup.handle, la, tensors[0], kp)
    uniform_args = (setup.handle, la, tensors)
    load_args = setup.load_args(0)
    b_launch, b_uniform, b_load = bindings_candidates(setup)
    c_launch, c_load = core_candidates(setup)
    table = {
        ("launch", "bridge"): (setup.bridge.cute_cubin_launch, launch_args),
        ("launch", "floor"): (setup.floor.cute_cubin_launch, launch_args),
        ("launch", "cuda-bindings"): (b_launch, launch_args),
        ("launch", "cuda-core"): (c_launch, launch_args),
        ("uniform", "bridge"): (setup.bridge.cute_cubin_launch_uniform_1d, uniform_args),
        ("uniform", "floor"): (setup.floor.cute_cubin_launch_uniform_1d, uniform_args),
        ("uniform", "cuda-bindings"): (b_uniform, uniform_args),
        ("load", "bridge"): (setup.bridge.cubin_module_load_from_bytes, load_args),
        ("load", "cuda-bindings"): (b_load, load_args),
        ("load", "cuda-core"): (c_load, load_args),
        ("load", "dict"): (dict_cache(setup), load_args),
        **fake_tensor_calls(setup, build_dir),
    }
    rounds, batch_ns = (3, 2e5) if quick else (rounds, batch_us * 1e3)
    samples = time_in_rounds(setup.floor, table, rounds, batch_ns, quick, seed=4)
    return {f"{call}|{cand}": summary(values) for (call, cand), values in samples.items()}


# ---- the report -----------------------------------------------------------------------

def _ns(value):
    return f"{value:,.0f}"


def markdown(results):
    t = results["timings"]

    def median(call, cand):
        entry = t.get(f"{call}|{cand}")
        return entry["median"] if entry else None

    rows = ["| call | bridge ns | floor ns | cuda-bindings ns | cuda-core ns | "
            "cuda-bindings / bridge | cuda-core / bridge |",
            "|---|---:|---:|---:|---:|---:|---:|"]
    for call, label in CALLS.items():
        bridge = median(call, "bridge")
        cells = [median(call, c) for c in ("floor", "cuda-bindings", "cuda-core")]
        ratios = [f"{c / bridge:.1f}×" if c else "–" for c in cells[1:]]
        rows.append(f"| {label} | {_ns(bridge)} | "
                    + " | ".join(_ns(c) if c else "–" for c in cells) + " | "
                    + " | ".join(ratios) + " |")
    dict_ns = median("load", "dict")
    rows += ["", f"A user's own cache, a dict lookup in Python of (device, module key, kernel "
             f"name): {_ns(dict_ns)} ns, against the bridge's cache hit "
             f"{_ns(median('load', 'bridge'))} ns. For the uniform launch cuda-core has no "
             f"figure: {CUDA_CORE_UNIFORM}."]
    rows += ["", "The launch path's own cost, on fake tensors (tests/doubles' faketensor: a view "
             "costs a few nanoseconds):", "",
             "| call | bridge ns | floor ns | bridge / floor | target |",
             "|---|---:|---:|---:|---|"]
    for call in ("launch", "uniform"):
        bridge, floor = median(call, FAKE[0]), median(call, FAKE[1])
        ratio = bridge / floor
        rows.append(f"| {CALLS[call]} | {bridge:.1f} | {floor:.1f} | {ratio:.2f}× | "
                    f"{'met' if ratio <= LIMIT else '**missed**'} (≤ {LIMIT:.2f}×) |")
    m, v = results["machine"], results["versions"]
    rows += ["", f"Machine: {m['cpu']}, {m['cores']} cores, {m['os']}; Python {m['python']}, "
             f"torch {m['torch']}, cuda-bindings {v['cuda-bindings']}, cuda-core "
             f"{v['cuda-core']}, tavrine_kernels at {m['commit']}{results['pinned']}; "
             f"{results['rounds']} rounds of batches of about {results['batch_us']:.0f} µs per "
             f"candidate, the no-op driver (bench/noop_driver.cpp)."]
    return "\n".join(rows)


def chart(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "no chart: matplotlib is not installed"
    t = results["timings"]
    candidates = ("bridge", "floor", "cuda-bindings", "cuda-core", "dict")
    labels = {"dict": "dict lookup (load only)"}
    fig, ax = plt.subplots(figsize=(9, 4.2))
    width = 0.16
    for i, cand in enumerate(candidates):
        values = [t.get(f"{call}|{cand}", {}).get("median", 0) for call in CALLS]
        bars = ax.bar([x + (i - 2) * width for x in range(len(CALLS))], values, width,
                      label=labels.get(cand, cand))
        for bar, value in zip(bars, values):
            if value:
                ax.annotate(f"{value:,.0f}", (bar.get_x() + bar.get_width() / 2, value),
                            ha="center", va="bottom", fontsize=7)
    ax.set_xticks(range(len(CALLS)))
    ax.set_xticklabels([label.replace("`", "") for label in CALLS.values()], fontsize=8)
    ax.set_ylabel("ns per call (median), log scale")
    ax.set_yscale("log")
    ax.set_title("Launches and module load: bridge, floor, cuda-bindings, cuda-core "
                 "(no-op driver, torch CPU tensors)", fontsize=9)
    ax.legend(fontsize=8, ncol=5, loc="upper center", bbox_to_anchor=(0.5, -0.1))
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return f"chart written to {path}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--docs", action="store_true")
    parser.add_argument("--rounds", type=int, default=61)
    parser.add_argument("--batch-us", type=float, default=3000.0)
    parser.add_argument("--build-dir", type=Path, default=REPO_DIR / "build" / "bench" / (
        f"{sys.implementation.cache_tag}-{Path(sys.prefix).name}"))
    parser.add_argument("--cpu", type=int, default=None)
    args, _ = parser.parse_known_args()  # bench/run.sh hands on run.py's options too

    build_dir = build(args.build_dir)
    pinned = pin(args.cpu)
    setup = Setup(build_dir, with_peers=False)
    if setup.handle is None:
        sys.exit(f"cubin_module_load_from_bytes failed: {setup.cubin_note}")
    results = {
        "timings": measure(setup, build_dir, args.quick, args.rounds, args.batch_us),
        "versions": versions(), "machine": machine(setup, build_dir),
        "pinned": f", pinned to CPU {pinned}" if pinned is not None else "",
        "rounds": 3 if args.quick else args.rounds,
        "batch_us": 200 if args.quick else args.batch_us,
    }
    text = markdown(results)
    print(text)
    (build_dir / "launch_peers.json").write_text(json.dumps(results, indent=1))
    if args.docs and not args.quick:
        write_report(text, REPORT, BEGIN, END)
        print(chart(results, CHART))
    elif args.quick:
        print("quick mode: every candidate ran; nothing about time is checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
