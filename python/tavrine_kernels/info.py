"""What this machine will run: ``python -m tavrine_kernels info [--json]``.

Reports the package version, the interpreter, the kernel directory that a first
kernel call would use and why, and for each of the eight kernel entries the
library file it would open, whether that is a host or a CUDA build (with the
CUDA build's GPU architectures) and whether its symbol resolves; then torch,
the CUDA driver library, and the BLAS library and thread count of the host
kernels. Exits 0 when every entry finds its library and symbol, 1 with the
reasons otherwise.

What it opens: each entry's library, the way that entry's first call opens it
(the same two file names in the same order, ``dlopen`` with ``RTLD_NOW |
RTLD_LOCAL``), which runs the library's initialisers as the call would; it
calls nothing in it. A CUDA build with the runtime linked statically does not
look for the driver when it is loaded, only when it first launches. torch is
imported, as every kernel call imports ``torch.cuda``. The CUDA driver library
is looked for as files in the loader's search path and its cache, never
opened: opening it would run its initialisers in a process that may never use
it, and a kernel call on host libraries never opens it. The host kernels'
runtime library (libtavrine_cpu.so) is opened and asked which BLAS it binds,
which loads that BLAS as a first linear-layer call on the host would.
"""

import ctypes
import json
import os
import platform
import sys
from importlib.util import find_spec
from typing import List, Optional

from . import _elf
from ._kernel_table import ENTRIES  # written by the build

LIBRARY_SUFFIX = ".so"
PATH_CAPACITY = 1023  # bytes: the bridge refuses a longer library path rather than cut it
CUDA_DRIVER = "libcuda.so.1"
CPU_RUNTIME = "libtavrine_cpu.so"  # the host kernels' thread pool and BLAS binding


def _package_dir() -> str:
    # The bridge takes tavrine_kernels.__file__ up to its last separator.
    from . import __file__ as package_file
    return os.path.dirname(package_file)


def _torch_facts() -> dict:
    try:
        import torch
    except Exception as e:  # any import failure stops a kernel call the same way
        return {"version": None, "cuda_version": None, "cuda_available": None,
                "error": f"{type(e).__name__}: {e}"}
    return {"version": torch.__version__, "cuda_version": torch.version.cuda,
            "cuda_available": bool(torch.cuda.is_available()), "error": None}


def _kernel_dir(override: Optional[str], torch_facts: dict):
    """The directory a first kernel call would use, and why."""
    from . import host

    if override is not None:
        return override, "given with --kernel-dir, as _set_kernel_dir() would set it"
    if torch_facts["cuda_available"] is False:
        return host.HOST_KERNEL_DIR, ("torch.cuda is not available, so tavrine_kernels.host."
                                      "use_host_device() selects the host kernel libraries")
    return _package_dir(), "no kernel directory set: the directory of tavrine_kernels.__file__"


def _build(path, elf=None):
    """("cuda", SASS, PTX) for a library with a fat binary, ("host", [], []) for
    another ELF library, ("unknown", [], []) for a file this reader cannot read."""
    elf = elf or _elf.read_elf(path)
    if elf is None:
        return "unknown", [], []
    architectures = _elf.cuda_architectures(path, elf)
    return ("host", [], []) if architectures is None else ("cuda", architectures.sass, architectures.ptx)


def _entry_facts(kernel_dir: str, entry: str, base: str, symbol: str) -> dict:
    """Opens the entry's library as its first call would and looks up its symbol."""
    facts = {"entry": entry, "symbol": symbol, "candidates": [], "opened": None,
             "build": None, "sass": [], "ptx": [], "symbol_resolves": False, "problem": None}
    library = None
    for name in (f"lib{base}{LIBRARY_SUFFIX}", f"{base}{LIBRARY_SUFFIX}"):
        path = f"{kernel_dir}/{name}"
        candidate = {"path": path, "exists": os.path.isfile(path), "error": None}
        facts["candidates"].append(candidate)
        if len(path.encode("utf-8", "surrogateescape")) > PATH_CAPACITY:
            candidate["error"] = f"longer than {PATH_CAPACITY} bytes: the bridge does not open it"
            continue
        try:
            library = ctypes.CDLL(path, mode=os.RTLD_LOCAL)  # ctypes adds RTLD_NOW
        except OSError as e:
            candidate["error"] = str(e)
            continue
        facts["opened"] = path
        break
    if library is None:
        failed = [c for c in facts["candidates"] if c["exists"]]
        if failed:
            facts["problem"] = f"{entry}: " + "; ".join(
                f"cannot load {c['path']}: {c['error']}" for c in failed)
        else:
            facts["problem"] = (f"{entry}: neither lib{base}{LIBRARY_SUFFIX} nor "
                                f"{base}{LIBRARY_SUFFIX} is in {kernel_dir}")
        return facts

    facts["build"], facts["sass"], facts["ptx"] = _build(facts["opened"])
    try:
        getattr(library, symbol)
        facts["symbol_resolves"] = True
    except AttributeError as e:
        facts["problem"] = f"{entry}: symbol {symbol} not found in {facts['opened']}: {e}"
    return facts


def _file_facts(kernel_dir: str, entry: str, base: str, symbol: str) -> dict:
    """What the entry's library in a directory that is not selected holds, read as a
    file and never opened: the first file name that exists, its build, its exports."""
    for name in (f"lib{base}{LIBRARY_SUFFIX}", f"{base}{LIBRARY_SUFFIX}"):
        path = f"{kernel_dir}/{name}"
        elf = _elf.read_elf(path) if os.path.isfile(path) else None
        if elf is not None:
            build, sass, ptx = _build(path, elf)
            return {"entry": entry, "file": path, "build": build, "sass": sass, "ptx": ptx,
                    "exports_symbol": symbol in _elf.exported_symbols(path, elf)}
    return {"entry": entry, "file": None, "build": None, "sass": [], "ptx": [], "exports_symbol": False}


def _cpu_facts(host_dir: str) -> dict:
    """What the host kernels compute their linear layers with and how many threads
    they use: asked of the host kernels' runtime library, which binds the BLAS
    as a first linear-layer call would (loading it, which starts its threads)."""
    path = os.path.join(host_dir, CPU_RUNTIME)
    facts = {"runtime": path, "blas": None, "blas_config": None, "threads": None, "error": None}
    try:
        runtime = ctypes.CDLL(path, mode=os.RTLD_LOCAL)
    except OSError as e:
        facts["error"] = str(e)
        return facts
    for name in ("tavrine_cpu_blas_path", "tavrine_cpu_blas_config"):
        getattr(runtime, name).restype = ctypes.c_char_p
    blas, config = runtime.tavrine_cpu_blas_path(), runtime.tavrine_cpu_blas_config()
    facts["blas"] = blas.decode("utf-8", "surrogateescape") if blas else None
    facts["blas_config"] = config.decode("utf-8", "replace") if config else None
    facts["threads"] = int(runtime.tavrine_cpu_threads())
    return facts


def _loader_default_dirs() -> List[str]:
    multiarch = platform.machine() + "-linux-gnu"
    return [f"/lib/{multiarch}", f"/usr/lib/{multiarch}", "/lib64", "/usr/lib64", "/lib", "/usr/lib"]


def _cuda_driver_facts() -> dict:
    """Looks for the CUDA driver library where the loader would, as files only."""
    own = _elf.read_elf(sys.executable)
    searched = []
    def candidates():
        for d in filter(None, os.environ.get("LD_LIBRARY_PATH", "").split(":")):
            yield os.path.join(d, CUDA_DRIVER), "LD_LIBRARY_PATH"
        for path in _elf.ld_cache_paths(CUDA_DRIVER):
            yield path, "the loader cache"
        for d in _loader_default_dirs():
            yield os.path.join(d, CUDA_DRIVER), "a default loader directory"
    for path, how in candidates():
        searched.append(path)
        if not os.path.isfile(path):
            continue
        try:
            elf = _elf.read_elf(path)
        except OSError:
            continue
        # The loader passes over files built for another machine.
        if elf is not None and (own is None or elf.machine == own.machine):
            return {"found": path, "file": os.path.realpath(path), "how": how,
                    "searched": searched, "opened": False}
    return {"found": None, "file": None, "how": None, "searched": searched, "opened": False}


def collect(kernel_dir: Optional[str] = None) -> dict:
    """The facts `info` prints, as a dict (the --json form)."""
    from . import __version__

    driver = _cuda_driver_facts()  # before torch, so that nothing has loaded a driver yet
    torch_facts = _torch_facts()
    directory, why = _kernel_dir(kernel_dir, torch_facts)
    entries = [_entry_facts(directory, *row) for row in ENTRIES]
    # The other of the two directories the package installs, shown from its files.
    from . import host

    other = next((d for d in (_package_dir(), host.HOST_KERNEL_DIR)
                  if os.path.realpath(d) != os.path.realpath(directory)), None)
    if other is not None and kernel_dir is None:
        other_why = ("the kernel directory where torch.cuda is available" if other == _package_dir()
                     else "the kernel directory after tavrine_kernels.host.use_host_device()")
        other = {"path": other, "reason": other_why,
                 "entries": [_file_facts(other, *row) for row in ENTRIES]}
    else:
        other = None
    bridge = find_spec("tavrine_kernels._pybridge")
    cpu = _cpu_facts(host.HOST_KERNEL_DIR)
    notes = []
    if torch_facts["error"]:
        notes.append(f"torch cannot be imported ({torch_facts['error']}): every kernel call "
                     "imports torch.cuda first")
    elif not torch_facts["cuda_available"]:
        notes.append("torch.cuda is not available: tavrine_kernels.ops sets the host kernels up "
                     "on its first call; a program calling the raw bridge calls "
                     "tavrine_kernels.host.use_host_device() before its first kernel call, which "
                     "otherwise fails in torch.cuda.current_device()")
    if any(e["build"] == "cuda" for e in entries) and driver["found"] is None:
        notes.append(f"no {CUDA_DRIVER} found: the CUDA kernel libraries will return their "
                     "no-driver code")
    if cpu["error"] is None and cpu["blas"] is None:
        notes.append("no BLAS found for the host kernels: their linear layers and MLP block return "
                     "code 12 until it is installed (pip install \"tavrine_kernels[cpu]\")")
    problems = [e["problem"] for e in entries if e["problem"]]
    return {
        "version": __version__,
        "python": {"implementation": platform.python_implementation(), "version": platform.python_version(),
                   "executable": sys.executable, "cache_tag": sys.implementation.cache_tag},
        "bridge": bridge.origin if bridge else None,
        "kernel_dir": {"path": directory, "reason": why},
        "entries": entries,
        "other_kernel_dir": other,
        "torch": torch_facts,
        "cuda_driver": driver,
        "cpu": cpu,
        "notes": notes,
        "problems": problems,
        "ok": not problems,
    }


def _build_text(entry: dict) -> str:
    if entry["build"] != "cuda":
        return entry["build"] or "-"
    return " ".join(["cuda"] + entry["sass"] + [f"+{p}" for p in entry["ptx"]])


def _table(rows) -> List[str]:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]


def format_text(facts: dict) -> str:
    torch_facts, driver = facts["torch"], facts["cuda_driver"]
    if torch_facts["error"]:
        torch_line = f"not importable ({torch_facts['error']})"
    else:
        build = f"CUDA {torch_facts['cuda_version']} build" if torch_facts["cuda_version"] else "CPU build"
        available = "available" if torch_facts["cuda_available"] else "not available"
        torch_line = f"{torch_facts['version']} ({build}), CUDA {available}"
    if driver["found"]:
        driver_line = f"{driver['found']} -> {driver['file']} (found through {driver['how']}; not opened)"
    else:
        driver_line = (f"{CUDA_DRIVER} not found in LD_LIBRARY_PATH, the loader cache or "
                       f"{', '.join(_loader_default_dirs())} (nothing opened)")
    cpu = facts["cpu"]
    if cpu["error"]:
        cpu_line = f"host runtime does not load: {cpu['error']}"
    elif cpu["blas"]:
        cpu_line = f"{cpu['blas']} ({cpu['blas_config']}), {cpu['threads']} threads"
    else:
        cpu_line = f"no BLAS found (pip install \"tavrine_kernels[cpu]\"), {cpu['threads']} threads"
    python = facts["python"]
    lines = [
        f"tavrine_kernels {facts['version']}",
        f"python       {python['implementation']} {python['version']} ({python['executable']})",
        f"bridge       {facts['bridge']}",
        f"torch        {torch_line}",
        f"CUDA driver  {driver_line}",
        f"host BLAS    {cpu_line}",
        f"kernel dir   {facts['kernel_dir']['path']}",
        f"             {facts['kernel_dir']['reason']}",
        "",
    ]
    rows = [("entry", "library", "build", "symbol", "resolves")]
    for e in facts["entries"]:
        if e["opened"]:
            library = os.path.basename(e["opened"])
        elif any(c["exists"] for c in e["candidates"]):
            library = "does not load"
        else:
            library = "missing"
        resolves = ("yes" if e["symbol_resolves"] else "no") if e["opened"] else "-"
        rows.append((e["entry"], library, _build_text(e), e["symbol"], resolves))
    lines += _table(rows)
    other = facts["other_kernel_dir"]
    if other:
        lines += ["", f"also installed, read as files and not opened: {other['path']}", f"({other['reason']})"]
        table = [("entry", "library", "build", "exports its symbol")]
        for e in other["entries"]:
            table.append((e["entry"], os.path.basename(e["file"]) if e["file"] else "missing",
                          _build_text(e), ("yes" if e["exports_symbol"] else "no") if e["file"] else "-"))
        lines += _table(table)
    lines.append("")
    lines.append("opened: each entry's library in the kernel directory, as its first call would; "
                 "nothing in it is called")
    lines += [f"note: {n}" for n in facts["notes"]]
    if facts["ok"]:
        lines.append("every entry finds its library and its symbol")
    else:
        lines += [f"problem: {p}" for p in facts["problems"]]
    return "\n".join(lines)


def run(as_json: bool = False, kernel_dir: Optional[str] = None) -> int:
    facts = collect(kernel_dir)
    print(json.dumps(facts, indent=2) if as_json else format_text(facts))
    return 0 if facts["ok"] else 1
