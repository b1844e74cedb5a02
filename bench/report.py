"""The report: the tables of docs/performance.md, the verdict per target, the
machine's description and the chart."""

import os
import platform
import subprocess

from candidates import (CACHE_HIT_1, CACHE_HIT_64, CACHE_HIT_64_FIRST, CACHE_MISS, ENTRIES,
                        LAUNCHES, REPO_DIR, STEPS)

DOCS_DIR = REPO_DIR / "docs"
REPORT = DOCS_DIR / "performance.md"
CHART = DOCS_DIR / "performance.png"
BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"

CANDIDATES = ("bridge", "floor", "tvm-ffi", "ctypes")
LABELS = {"bridge": "bridge", "floor": "floor", "tvm-ffi": "TVM-FFI", "ctypes": "ctypes"}

# Targets (reported, never enforced).
FLOOR_LIMIT = 1.25
CTYPES_FACTOR = 10.0
CACHE_LIMIT = 2.0


def machine(setup, build_dir):
    def first_line(cmd):
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, check=False).stdout
            return out.strip().splitlines()[0] if out.strip() else "?"
        except OSError:
            return "?"

    lscpu = {}
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout
        for line in out.splitlines():
            key, _, value = line.partition(":")
            lscpu[key.strip()] = value.strip()
    except OSError:
        pass
    cache = (build_dir / "CMakeCache.txt").read_text(errors="replace")
    compiler = next((line.split("=", 1)[1] for line in cache.splitlines()
                     if line.startswith("CMAKE_CXX_COMPILER:")), "c++")
    import tavrine_kernels
    commit = first_line(["git", "-C", str(REPO_DIR), "rev-parse", "--short", "HEAD"])
    dirty = subprocess.run(["git", "-C", str(REPO_DIR), "status", "--porcelain", "--", "src"],
                           capture_output=True, text=True, check=False).stdout.strip()
    return {
        "cpu": lscpu.get("Model name", platform.processor() or "?"),
        "cores": lscpu.get("CPU(s)", str(os.cpu_count())),
        "hypervisor": lscpu.get("Hypervisor vendor", ""),
        "os": f"{platform.system()} {platform.release()}",
        "python": platform.python_version(),
        "torch": setup.torch.__version__,
        "tvm_ffi": setup.tvm_note,
        "tavrine_kernels": getattr(tavrine_kernels, "__version__", None) or _dist_version(),
        "commit": commit + (" with uncommitted changes in src/" if dirty else ""),
        "compiler": first_line([compiler, "--version"]),
        "device_queries": setup.device_note,
    }


def _dist_version():
    from importlib import metadata
    try:
        return metadata.version("tavrine_kernels")
    except metadata.PackageNotFoundError:
        return "?"


# ---- the tables and the chart ----------------------------------------------------------------

def ns(value):
    return "–" if value is None else f"{value:,.0f}"


def ratio(a, b):
    return None if a is None or b is None else a / b


def fmt_ratio(value, digits=2):
    return "–" if value is None else f"{value:.{digits}f}×"


def analyse(results):
    """The figures per call and the verdict per target."""
    t = results["timings"]
    med = lambda call, cand: t.get(f"{call}|{cand}", {}).get("median")
    allocs = results["allocations"]["counts"]
    rows, verdicts = [], []
    for call in ENTRIES + LAUNCHES:
        b, f, v, c = (med(call, x) for x in CANDIDATES)
        alloc = allocs.get(f"{call}|bridge", [None, None])
        floor_alloc = allocs.get(f"{call}|floor", [None, None])
        rows.append({"call": call, "bridge": b, "floor": f, "tvm-ffi": v, "ctypes": c,
                     "vs_floor": ratio(b, f), "tvm_vs": ratio(v, b), "ctypes_vs": ratio(c, b),
                     "floor_ctypes_vs": ratio(c, f), "py_allocs": alloc[0], "mallocs": alloc[1],
                     "floor_py_allocs": floor_alloc[0]})
    measured = lambda key: [r for r in rows if r[key] is not None]
    w = max(measured("vs_floor"), key=lambda r: r["vs_floor"], default=None)
    verdicts.append(("every entry and launch within 1.25× the floor",
                     w is not None and w["vs_floor"] <= FLOOR_LIMIT,
                     f"worst: {w['call']} at {w['vs_floor']:.2f}×" if w else "not measured"))
    w = min(measured("ctypes_vs"), key=lambda r: r["ctypes_vs"], default=None)
    best_floor = max((r["floor_ctypes_vs"] for r in measured("floor_ctypes_vs")), default=None)
    verdicts.append(("≥ 10× faster than the ctypes path",
                     w is not None and w["ctypes_vs"] >= CTYPES_FACTOR,
                     f"least: {w['call']} at {w['ctypes_vs']:.1f}×; met by "
                     f"{sum(r['ctypes_vs'] >= CTYPES_FACTOR for r in measured('ctypes_vs'))} of "
                     f"{len(measured('ctypes_vs'))}; the floor itself reaches at most "
                     f"{best_floor:.1f}×" if w else "not measured"))
    w = min(measured("tvm_vs"), key=lambda r: r["tvm_vs"], default=None)
    verdicts.append(("faster than TVM-FFI with the same tensors",
                     w is not None and w["tvm_vs"] > 1.0,
                     f"least: {w['call']}, TVM-FFI {w['tvm_vs']:.2f}× the bridge's time"
                     if w else "TVM-FFI not measured"))
    h1, h64 = med(CACHE_HIT_1, "bridge"), med(CACHE_HIT_64, "bridge")
    r = ratio(h64, h1)
    verdicts.append(("cache hit with 64 slots within 2× a hit with 1",
                     r is not None and r <= CACHE_LIMIT,
                     f"{r:.2f}× ({ns(h64)} ns against {ns(h1)} ns)" if r else "not measured"))
    n = results["allocations"]["calls"]
    counted = measured("mallocs")
    most = max((row["mallocs"] for row in counted), default=None)
    verdicts.append(("no heap allocation per call on the entry and launch paths: C library "
                     "(malloc and kin)",
                     bool(counted) and most == 0,
                     f"at most {most:g} per call over {n:,} calls" if counted
                     else "not counted (no preload)"))
    counted = measured("py_allocs")
    allocating = [row for row in counted if row["py_allocs"] > 0]
    detail = (", ".join(f"{row['call']} {row['py_allocs']:g} (floor {row['floor_py_allocs']:g})"
                        for row in allocating) + " per call") if allocating else (
        f"0 per call over {n:,} calls")
    verdicts.append(("no heap allocation per call on the entry and launch paths: Python's "
                     "allocators", bool(counted) and not allocating, detail))
    cache_rows = [(label, t.get(f"{label}|bridge")) for label in
                  (CACHE_HIT_1, CACHE_HIT_64, CACHE_HIT_64_FIRST)]
    cache_rows.append((CACHE_MISS, results.get("miss")))
    steps = [(label, med(label, "step")) for label, _ in STEPS]
    steps.append(("+ the bridge's own work: the bridge", med("layernorm_bias_cuda", "bridge")))
    return rows, cache_rows, steps, verdicts


def markdown(results):
    rows, cache_rows, steps, verdicts = analyse(results)
    m = results["machine"]
    out = []
    out.append("| call | bridge ns | floor ns | TVM-FFI ns | ctypes ns | bridge / floor "
               "| TVM-FFI / bridge | ctypes / bridge |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        out.append(f"| `{r['call']}` | {ns(r['bridge'])} | {ns(r['floor'])} | {ns(r['tvm-ffi'])} "
                   f"| {ns(r['ctypes'])} | {fmt_ratio(r['vs_floor'])} | {fmt_ratio(r['tvm_vs'])} "
                   f"| {fmt_ratio(r['ctypes_vs'], 1)} |")
    out.append("")
    out.append("| target | met | measured |")
    out.append("|---|---|---|")
    for text, met, detail in verdicts:
        out.append(f"| {text} | {'yes' if met else '**no**'} | {detail} |")
    out.append("")
    out.append("Where the time of one call goes: `layernorm_bias_cuda` (4 tensors), the floor "
               "cut after each step, then the bridge:")
    out.append("")
    out.append("| step | ns, cumulative | ns of the step |")
    out.append("|---|---:|---:|")
    before = 0.0
    for label, value in steps:
        if value is None:
            continue
        out.append(f"| {label} | {ns(value)} | {ns(value - before)} |")
        before = value
    out.append("")
    out.append("Cubin cache (`cubin_module_load_from_bytes`, bridge only; module keys of 56 "
               "bytes that differ only in their last 4):")
    out.append("")
    out.append("| case | ns per call | lower quartile | upper quartile | samples |")
    out.append("|---|---:|---:|---:|---:|")
    for label, s in cache_rows:
        if s:
            out.append(f"| {label} | {ns(s['median'])} | {ns(s['q1'])} | {ns(s['q3'])} "
                       f"| {s['rounds']} |")
    out.append("")
    a = results["allocations"]
    out.append(f"Allocations per call, counted over {a['calls']:,} calls after two warm calls, "
               "as C library / Python: C library counts malloc, calloc, realloc and the aligned "
               "forms through the preload; Python counts every call of the interpreter's "
               "allocators (raw, mem and object domains):")
    out.append("")
    out.append("| call | bridge | floor | TVM-FFI | ctypes |")
    out.append("|---|---:|---:|---:|---:|")
    for call in ENTRIES + LAUNCHES + (CACHE_HIT_1,):
        cells = []
        for cand in CANDIDATES:
            c = a["counts"].get(f"{call}|{cand}")
            cells.append("–" if c is None else f"{_count(c[1])} / {_count(c[0])}")
        name = f"`{call}`" if call in ENTRIES + LAUNCHES else f"cache {call}"
        out.append(f"| {name} | " + " | ".join(cells) + " |")
    out.append("")
    for note in results.get("notes", []):
        out.append(f"Note: {note}.")
        out.append("")
    out.append(f"Machine: {m['cpu']}, {m['cores']} cores"
               + (f" ({m['hypervisor']} guest)" if m["hypervisor"] else "") + f", {m['os']}. "
               f"Python {m['python']}, torch {m['torch']}, TVM-FFI: {m['tvm_ffi']}, "
               f"tavrine_kernels {m['tavrine_kernels']} at {m['commit']}, "
               f"compiler {m['compiler']}. Device queries: {m['device_queries']}. "
               f"{results['rounds']} rounds of batches of about {results['batch_us']:g} µs per "
               f"candidate{m['pinned']}; cache misses over {results['miss_runs']} fresh "
               "interpreters.")
    return "\n".join(out)


def _count(value):
    if value is None:
        return "?"
    return "0" if value == 0 else f"{value:.3g}"


def chart(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "matplotlib is not installed: no chart"
    rows, cache_rows, _, _ = analyse(results)
    colors = {"bridge": "#1f77b4", "floor": "#7f7f7f", "tvm-ffi": "#ff7f0e", "ctypes": "#d62728"}
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 9),
                                      gridspec_kw={"height_ratios": [4, 1.3]})
    height = 0.2
    for i, cand in enumerate(CANDIDATES):
        ys = [j + (i - 1.5) * height for j in range(len(rows))]
        xs = [r[cand] or 0 for r in rows]
        top.barh(ys, xs, height=height, label=LABELS[cand], color=colors[cand])
        for y, x in zip(ys, xs):
            if x:
                top.text(x, y, f" {x:,.0f}", va="center", fontsize=6.5)
    top.set_yticks(range(len(rows)))
    top.set_yticklabels([r["call"] for r in rows])
    top.invert_yaxis()
    top.set_xlabel("ns per call (median over rounds)")
    top.legend(loc="upper right")
    top.set_title("Cost of one call to a no-op target, torch CPU tensors")
    top.grid(axis="x", alpha=0.3)
    top.set_xlim(0, max(r[c] or 0 for r in rows for c in CANDIDATES) * 1.12)
    labels = [label for label, s in cache_rows if s]
    values = [s["median"] for label, s in cache_rows if s]
    bottom.barh(range(len(values)), values, color=colors["bridge"])
    bottom.set_yticks(range(len(values)))
    bottom.set_yticklabels(labels)
    bottom.invert_yaxis()
    bottom.set_xlabel("ns per call")
    bottom.set_title("cubin_module_load_from_bytes")
    bottom.grid(axis="x", alpha=0.3)
    for j, v in enumerate(values):
        bottom.text(v, j, f" {v:,.0f}", va="center")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return f"chart written to {path}"


def write_report(table_md, path, begin=BEGIN, end=END):
    """Replaces the text between a pair of markers of docs/performance.md (the
    main results' by default; each other benchmark has a section of its own),
    adding the pair at the end where it is missing."""
    text = path.read_text() if path.exists() else f"# Performance\n\n{begin}\n{end}\n"
    if begin not in text or end not in text:
        text = text.rstrip() + f"\n\n{begin}\n{end}\n"
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    path.write_text(f"{head}{begin}\n{table_md}\n{end}{tail}")
