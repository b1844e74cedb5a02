#!/usr/bin/env python3
"""Instructions per call of the bridge's twelve functions, counted with
valgrind's callgrind, against a committed baseline.

Each function is called on its hot path with fixed arguments: fake tensors
whose views cost almost nothing (tests/doubles' faketensor), the benchmark's
no-op kernel libraries and no-op CUDA driver, a cubin cache hit with one
filled slot. A count is the function's inclusive instructions (the parse, the
views, the stream, the kernel or driver call) and nothing of the interpreter
around it. Instruction counts are exact and repeatable for the same build,
interpreter and inputs, so this is a check that can fail, unlike a timing.

How a count is made: the same program runs twice under callgrind, once with
N1 and once with N2 calls of every function, each after the same warm-up
(first use, the fake tensors' call log filled); collection is on only inside
the counted functions. (count in run 2 - count in run 1) / (N2 - N1) is the
cost of one steady call, with every first-use cost cancelled out. The floor
(bench/floor.cpp) is counted the same way, for the comparison.

    python bench/instructions.py            # count, compare with the baseline; fails on growth
    python bench/instructions.py --record   # count and write the baseline

bash bench/instructions.sh builds what this needs (the module unstripped, so
that callgrind can name its functions) and runs it; CI runs it.
"""

import argparse
import ctypes
import json
import os
import platform
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import types
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
BASELINE = BENCH_DIR / "instructions.json"
GROWTH_LIMIT = 1.05  # a function may cost at most 5 % more instructions than its baseline

ENTRIES = ("layernorm_bias_cuda", "tau_tail_apply_cuda", "moe_sum_bf16", "rotary_embedding",
           "reshape_and_cache_flash", "fused_mlp_gelu_bias_residual",
           "fused_linear_bias_residual", "linear")
LAUNCHES = ("cute_cubin_launch", "cute_cubin_launch_uniform_1d")
# The bridge's twelve module functions, by the C++ function that implements each.
BRIDGE = {**{name: name for name in ENTRIES + LAUNCHES},
          "cubin_module_load_from_bytes": "cubin_module_load_from_bytes",
          "_set_kernel_dir": "set_kernel_dir"}
FLOOR = ENTRIES + LAUNCHES  # what the floor has of them

CALLS = (20, 220)  # N1, N2
UNIFORM_TENSORS = 3
KERNEL_NAME = "noop_kernel"
IMAGE = (KERNEL_NAME.encode() + b"\0").ljust(256, b"\x7f")
MODULE_KEY = "cute_dsl/sm90a/gemm_bf16_tn_128x128x64_cluster_2x1/0000"


# ---- building -----------------------------------------------------------------------

def cmake_build(source: Path, build: Path) -> Path:
    """Configures (once) and builds a CMake project for this interpreter."""
    if not any((build / f).exists() for f in ("build.ninja", "Makefile")):
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        run_checked(["cmake", "-S", str(source), "-B", str(build), *generator,
                     f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release"])
    run_checked(["cmake", "--build", str(build)])
    return build


def run_checked(cmd, **kwargs):
    done = subprocess.run(cmd, capture_output=True, text=True, check=False, **kwargs)
    if done.returncode != 0:
        sys.exit(f"{' '.join(map(str, cmd))} failed:\n{done.stdout}\n{done.stderr}")
    return done


# ---- the counted program (runs under callgrind) ---------------------------------------

def fake_torch_cuda():
    """torch.cuda's two device queries, answered without torch."""
    torch, cuda = types.ModuleType("torch"), types.ModuleType("torch.cuda")
    torch.cuda = cuda
    cuda.current_device = lambda: 0
    cuda.get_device_properties = lambda device=None: types.SimpleNamespace(
        multi_processor_count=132)
    sys.modules.update({"torch": torch, "torch.cuda": cuda})


def fake_tensor_maker(faketensor):
    """A stand-in for the torch calls that bench/run.py's entry arguments make,
    giving fake tensors of the same shapes, each at an address of its own."""
    tensor_type = type("Tensor", (faketensor.FakeTensor,), {
        "__dlpack_c_exchange_api__": faketensor.table_capsule("working")})
    addresses = iter(range(1 << 20, 1 << 40, 1 << 20))
    return types.SimpleNamespace(
        empty=lambda *shape, dtype=None: tensor_type(next(addresses), shape),
        empty_strided=lambda shape, strides: tensor_type(next(addresses), shape,
                                                         strides=strides),
        int64=None, bfloat16=None)


def entry_arguments(tensors):
    sys.path.insert(0, str(BENCH_DIR))
    from candidates import entry_arguments as of_the_benchmark
    return of_the_benchmark(tensors)


def counted_calls(bench_build: Path, doubles_build: Path):
    """{(module, function): (callable, arguments)} for every counted call."""
    driver_path = bench_build / "driver" / "libcuda.so.1"
    # Loaded by path first: the bridge's dlopen("libcuda.so.1") then finds it.
    ctypes.CDLL(str(driver_path))
    sys.path[:0] = [str(bench_build), str(doubles_build)]
    fake_torch_cuda()
    import bench_floor
    import faketensor
    from tavrine_kernels import _pybridge as bridge

    kernel_dir = str(bench_build / "kernels")
    bridge._set_kernel_dir(kernel_dir)
    bench_floor.bind(kernel_dir, 0, 132, str(driver_path))
    tensors = fake_tensor_maker(faketensor)
    arguments = entry_arguments(tensors)

    load = (IMAGE, KERNEL_NAME, 0, MODULE_KEY, 0, 0)
    handle = bridge.cubin_module_load_from_bytes(*load)
    launch_args = ctypes.create_string_buffer(
        struct.pack("=7I3iI", 128, 1, 1, 256, 1, 1, 0, 0, 0, 0, 0), 44)
    param_values = (ctypes.c_int64 * 4)()
    params = (ctypes.c_void_p * 4)(*[ctypes.addressof(param_values) + 8 * i for i in range(4)])
    la = ctypes.addressof(launch_args)
    launch_tensors = tuple(tensors.empty(64 * (i + 1)) for i in range(UNIFORM_TENSORS))
    arguments.update({
        "cute_cubin_launch": (handle, la, launch_tensors[0], ctypes.addressof(params)),
        "cute_cubin_launch_uniform_1d": (handle, la, launch_tensors),
        "cubin_module_load_from_bytes": load,
        # A path of fixed length wherever the checkout lies (the call copies
        # it); the entries have their libraries by the time it is set.
        "_set_kernel_dir": ("/opt/tavrine_kernels/lib",),
    })
    calls = {("bridge", name): (getattr(bridge, name), arguments[name]) for name in BRIDGE}
    calls.update({("floor", name): (getattr(bench_floor, name), arguments[name])
                  for name in FLOOR})
    keep_alive = (launch_args, param_values, params)
    return calls, faketensor, keep_alive


def child(bench_build: Path, doubles_build: Path, count: int):
    calls, faketensor, _ = counted_calls(bench_build, doubles_build)
    for fn, args in calls.values():  # first use, and the call log filled
        for _ in range(3):
            fn(*args)
    views = calls["bridge", "moe_sum_bf16"]
    for _ in range(faketensor.LOG_CAPACITY):
        views[0](*views[1])
    for fn, args in calls.values():
        for _ in range(count):
            fn(*args)


# ---- counting -------------------------------------------------------------------------

def symbol(module, function):
    """The demangled name callgrind gives the C++ function behind a module function."""
    if module == "bridge":
        return f"tavrine::{BRIDGE[function]}(_object*, _object*)"
    return f"(anonymous namespace)::{function}(_object*, _object*)"


def inclusive_costs(out_file: Path):
    """{function name: inclusive instructions} from a callgrind output file: a
    function's own cost lines plus the cost line after each of its calls=
    lines, which is the inclusive cost of that call."""
    names, costs, current = {}, {}, None
    with open(out_file) as lines:
        for line in lines:
            if line.startswith("fn="):
                current = _name(line[3:].strip(), names)
                costs.setdefault(current, 0)
            elif line.startswith("cfn="):
                _name(line[4:].strip(), names)  # may define a name used later
            elif current is not None and line[:1] in "0123456789+-*":
                fields = line.split()
                if len(fields) > 1:
                    costs[current] += int(fields[1])
    return costs


def _name(field, names):
    """Resolves callgrind's name compression: "(id) name" defines, "(id)" refers."""
    match = re.match(r"\((\d+)\)(?: (.*))?$", field)
    if not match:
        return field
    if match.group(2) is not None:
        names[match.group(1)] = match.group(2)
    return names[match.group(1)]


def count_once(bench_build, doubles_build, count, out_dir):
    out_file = out_dir / f"callgrind.{count}.out"
    toggles = [f"--toggle-collect={symbol(*key)}"
               for key in [("bridge", n) for n in BRIDGE] + [("floor", n) for n in FLOOR]]
    run_checked(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
                 "--dump-line=no", "--compress-pos=no", *toggles,
                 sys.executable, __file__, "--child", str(count),
                 "--bench-build", str(bench_build), "--doubles-build", str(doubles_build)],
                # a fixed hash seed: the same dictionaries, the same instructions
                env=dict(os.environ, PYTHONHASHSEED="0"), timeout=1800)
    return inclusive_costs(out_file)


def count_all(bench_build, doubles_build):
    """{"bridge"|"floor": {function: instructions per call}}."""
    with tempfile.TemporaryDirectory() as tmp, ThreadPoolExecutor(len(CALLS)) as pool:
        runs = list(pool.map(lambda n: count_once(bench_build, doubles_build, n, Path(tmp)),
                             CALLS))
    few, many = runs
    per_call = {"bridge": {}, "floor": {}}
    for module, names in (("bridge", BRIDGE), ("floor", FLOOR)):
        for name in names:
            key = symbol(module, name)
            if key not in few or key not in many:
                sys.exit(f"callgrind counted nothing for {key}: is the module stripped?")
            per_call[module][name] = (many[key] - few[key]) / (CALLS[1] - CALLS[0])
    return per_call


def environment():
    def first_line(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True).stdout.splitlines()[0]
        except (OSError, IndexError):
            return "unknown"
    return {"python": platform.python_version(), "machine": platform.machine(),
            "compiler": first_line(["c++", "--version"]),
            "valgrind": first_line(["valgrind", "--version"])}


# ---- the report -----------------------------------------------------------------------

def compare(counts, baseline):
    """(table rows, names of functions over the limit)."""
    rows, over = [], []
    for name in BRIDGE:
        now = counts["bridge"][name]
        floor = counts["floor"].get(name)
        before = baseline.get("bridge", {}).get(name) if baseline else None
        growth = now / before if before else None
        if growth is not None and growth > GROWTH_LIMIT:
            over.append(name)
        rows.append((name, now, floor, before, growth))
    return rows, over


def table(rows):
    def num(value):
        return "–" if value is None else f"{value:,.0f}" if float(value).is_integer() else \
            f"{value:,.1f}"

    lines = ["| function | bridge Ir/call | floor Ir/call | bridge / floor | baseline | "
             "now / baseline |", "|---|---:|---:|---:|---:|---:|"]
    for name, now, floor, before, growth in rows:
        lines.append(f"| `{name}` | {num(now)} | {num(floor)} | "
                     f"{'–' if not floor else f'{now / floor:.2f}×'} | {num(before)} | "
                     f"{'–' if growth is None else f'{growth:.3f}'} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--record", action="store_true",
                        help="write the counts as the new baseline (bench/instructions.json)")
    parser.add_argument("--baseline", type=Path, default=BASELINE)
    parser.add_argument("--build-dir", type=Path,
                        default=REPO_DIR / "build" / "instructions" / sys.implementation.cache_tag)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--bench-build", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--doubles-build", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child is not None:
        child(args.bench_build, args.doubles_build, args.child)
        return 0
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed")
    bench_build = cmake_build(BENCH_DIR, args.build_dir / "bench")
    doubles_build = cmake_build(REPO_DIR / "tests" / "doubles", args.build_dir / "doubles")
    counts = count_all(bench_build, doubles_build)

    baseline = json.loads(args.baseline.read_text()) if args.baseline.exists() else None
    rows, over = compare(counts, baseline)
    print(table(rows))
    env = environment()
    if args.record:
        args.baseline.write_text(json.dumps(
            {"environment": env, "calls": list(CALLS), **counts}, indent=1) + "\n")
        print(f"baseline written to {args.baseline}")
        return 0
    if baseline is None:
        sys.exit(f"no baseline at {args.baseline}: record one with --record")
    if baseline.get("environment") != env:
        print(f"note: the baseline was recorded with {baseline.get('environment')}, "
              f"this run has {env}")
    if over:
        print(f"FAILED: more than {GROWTH_LIMIT - 1:.0%} above the baseline: {', '.join(over)}. "
              f"If the added cost is meant, re-record: bash bench/instructions.sh --record")
        return 1
    print(f"instructions per call: every function within {GROWTH_LIMIT - 1:.0%} of the baseline")
    return 0


if __name__ == "__main__":
    sys.exit(main())
