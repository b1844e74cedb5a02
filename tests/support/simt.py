"""The SIMT emulation of tests/emulation: the CUDA kernel sources built for
the CPU, and what a test needs to run them.

Two builds, each a folder of kernel libraries under the CUDA builds' names
(plus libsimt_gemm_rows.so and libsimt_planted.so):

- "checked": the kernels and the emulation under AddressSanitizer and
  UndefinedBehaviorSanitizer; a fresh interpreter needs their runtime
  preloaded (environment()).
- "counting": the kernels instrumented so that each launch counts the bytes
  it reads and writes in the buffers a test watches (Emulation.watch): per
  lane, per warp instruction and distinct (traffic()); no sanitizer.

Outside a fresh interpreter: build(flavour), environment(flavour) and
run(code, flavour). Inside one: Emulation(folder), the controls of the
emulation in each library, and traffic(launch), a launch's bytes against the
ideal.

Built with clang++ when it is installed (its UndefinedBehaviorSanitizer also
reports arithmetic on null pointers), else with g++ (TAVRINE_SIMT_CXX picks
one); once per content of the sources and flags, into build/simt/.
"""

import ctypes
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from .build import REPO_DIR, SANITIZER_PRELOAD, TESTS_DIR

EMULATION_DIR = TESTS_DIR / "emulation"
CUDA_DIR = REPO_DIR / "kernels" / "cuda"
COMMON_DIR = REPO_DIR / "kernels" / "common"

# kernel library base name -> its CUDA source (kernels/cuda/)
KERNEL_SOURCES = {
    "layernorm_cuda": "layernorm.cu",
    "tau_tail": "tau_tail.cu",
    "moe_sum": "moe_sum.cu",
    "rotary_embedding": "rotary_embedding.cu",
    "kv_cache_write": "kv_cache_write.cu",
    # the model layers' libraries (tavrine_kernels.ops._model_kernels)
    "rms_norm": "rms_norm.cu",
    "silu_and_mul": "silu_and_mul.cu",
    "rotary_embedding_typed": "rotary_embedding_typed.cu",
}
# libraries of the tests alone: base name -> (CUDA source, C++ sources)
TEST_LIBRARIES = {
    "simt_gemm_rows": (CUDA_DIR / "gemm_rows.cu", [EMULATION_DIR / "gemm_rows_entry.cpp"]),
    "simt_planted": (EMULATION_DIR / "planted.cu", []),
}
FLAVOURS = ("checked", "counting")


def compiler() -> str:
    """TAVRINE_SIMT_CXX when set (clang++ or g++); g++ when the suite runs under
    g++'s sanitizers (tools/sanitize.sh: one process cannot hold both
    compilers' runtimes); else clang++ when installed, else g++."""
    if os.environ.get("TAVRINE_SIMT_CXX"):
        return os.environ["TAVRINE_SIMT_CXX"]
    return "clang++" if shutil.which("clang++") and not SANITIZER_PRELOAD else "g++"


def reports_null_offsets() -> bool:
    """Whether the compiler's UndefinedBehaviorSanitizer reports a non-zero
    offset added to a null pointer (clang's does, g++ 12's does not)."""
    return compiler() == "clang++"


def counts_every_access() -> bool:
    """Whether the counting build sees every access: with clang++; g++ leaves
    out an access to an address the same block of code has accessed before."""
    return compiler() == "clang++"


def _flags(flavour, instrumented):
    """Compiler flags of a translation unit: the kernel code (instrumented) or the emulation's."""
    clang = compiler() == "clang++"
    flags = ["-std=c++20", "-O2", "-g", "-fPIC", "-fvisibility=hidden", "-D__CUDACC__",
             f"-I{EMULATION_DIR / 'include'}", f"-I{COMMON_DIR}", f"-I{CUDA_DIR}"]
    if flavour == "checked":
        # Both report and go on (see environment()), so that a table of cases is run to its end.
        flags += ["-fsanitize=address,undefined", "-fsanitize-recover=address", "-fno-omit-frame-pointer"]
    elif instrumented:
        # Every access a call (the outline form), none left out as checked already (clang's
        # asan-opt), no shadow memory, stack or globals of the sanitizer.
        params = ["asan-instrumentation-with-call-threshold=0", "asan-stack=0", "asan-globals=0"]
        if clang:
            params.append("asan-opt=0")
        flags += ["-fsanitize=kernel-address"]
        for param in params:
            flags += ["-mllvm", f"-{param}"] if clang else ["--param", param]
    else:
        flags += ["-DTAVRINE_SIMT_COUNTING"]
    return flags


def _link_flags(flavour):
    if flavour == "checked":
        extra = ["-shared-libasan"] if compiler() == "clang++" else []
        return ["-shared", "-fsanitize=address,undefined", *extra]
    return ["-shared", "-Wl,-z,defs"]


def _inputs():
    files = sorted(p for p in EMULATION_DIR.rglob("*") if p.is_file() and p.suffix in (".h", ".cpp", ".cu", ".py"))
    files += sorted(COMMON_DIR.glob("*.h")) + sorted(CUDA_DIR.glob("*.h")) + sorted(CUDA_DIR.glob("*.cu*"))
    return files


def _key(flavour):
    digest = hashlib.sha256()
    version = subprocess.run([compiler(), "--version"], capture_output=True, text=True, check=True).stdout
    digest.update(f"{flavour}\n{version}\n{_flags(flavour, True)}{_flags(flavour, False)}".encode())
    for path in _inputs():
        digest.update(str(path.relative_to(REPO_DIR)).encode() + b"\0" + path.read_bytes())
    return digest.hexdigest()[:16]


def _run(command):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, command))} failed:\n{done.stdout}\n{done.stderr}")


def build(flavour) -> Path:
    """The folder of the flavour's libraries, built if not yet built for these sources."""
    assert flavour in FLAVOURS, flavour
    folder = REPO_DIR / "build" / "simt" / f"{flavour}-{_key(flavour)}"
    if (folder / "done").is_file():
        return folder
    folder.parent.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix=f".{flavour}-", dir=folder.parent))
    cxx = compiler()
    libraries = {base: (CUDA_DIR / source, []) for base, source in KERNEL_SOURCES.items()}
    libraries.update(TEST_LIBRARIES)

    def compile_library(base):
        source, extra = libraries[base]
        rewritten = work / f"{base}.cpp"
        _run([sys.executable, EMULATION_DIR / "rewrite.py", source, rewritten])
        objects = [work / f"{base}.o"]
        _run([cxx, *_flags(flavour, True), "-c", rewritten, "-o", objects[0]])
        for i, cpp in enumerate(extra):
            objects.append(work / f"{base}.{i}.o")
            _run([cxx, *_flags(flavour, True), "-c", cpp, "-o", objects[-1]])
        if flavour == "counting":  # the copies the instrumentation leaves to the library, counted too
            for o in objects:
                _run(["objcopy", *(f"--redefine-sym={f}=tavrine_simt_{f}" for f in ("memcpy", "memmove", "memset")),
                      o])
        return objects

    # The kernels shared by several libraries (kernels/cuda/*.cuh), rewritten next to the
    # sources: a quoted #include finds them there before kernels/cuda.
    for header in CUDA_DIR.glob("*.cuh"):
        _run([sys.executable, EMULATION_DIR / "rewrite.py", header, work / header.name])
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        runtime = pool.submit(_run, [cxx, *_flags(flavour, False), "-c", EMULATION_DIR / "simt.cpp",
                                     "-o", work / "simt.o"])
        objects = {base: pool.submit(compile_library, base) for base in libraries}
        runtime.result()
        links = [pool.submit(_run, [cxx, *_link_flags(flavour), *future.result(), work / "simt.o",
                                    "-o", work / f"lib{base}.so"])
                 for base, future in objects.items()]
        for link in links:
            link.result()
    (work / "done").write_text("")
    try:
        work.rename(folder)
    except OSError:  # another process built it first
        shutil.rmtree(work, ignore_errors=True)
    return folder


def sanitizer_runtime() -> str:
    """What a process must preload to load the checked build."""
    if compiler() == "clang++":
        return subprocess.run(["clang++", "-print-file-name=libclang_rt.asan-x86_64.so"], capture_output=True,
                              text=True, check=True).stdout.strip()
    paths = [subprocess.run(["gcc", f"-print-file-name={name}"], capture_output=True, text=True,
                            check=True).stdout.strip() for name in ("libasan.so", "libubsan.so")]
    return " ".join(paths)


def environment(flavour) -> dict:
    """Variables for run_fresh() of an interpreter that loads the flavour's libraries."""
    if flavour == "counting":
        return {"LD_PRELOAD": None}
    return {"LD_PRELOAD": sanitizer_runtime(),
            # Python and torch leak by design at exit; the kernels allocate nothing. A
            # sanitizer's report lets the run go on: the tests read the reports. No
            # symbolizer: the one the runtime starts outlives the process, holding its
            # output open (reports of UndefinedBehaviorSanitizer name the source line
            # all the same, those of AddressSanitizer the library and offset).
            "ASAN_OPTIONS": "detect_leaks=0:halt_on_error=0:allocator_may_return_null=1:symbolize=0",
            "UBSAN_OPTIONS": "halt_on_error=0:print_stacktrace=0:symbolize=0"}


def use_emulated_device(folder) -> None:
    """Makes the libraries of a build's folder the kernel directory and has
    the bridge read host device answers, as use_host_device() does for the
    host kernels (CPU torch only)."""
    import torch

    from tavrine_kernels import _pybridge as bridge
    from tavrine_kernels import host

    assert not torch.cuda.is_available()
    bridge._set_kernel_dir(str(folder))
    host._load_device_information(torch.cuda, lambda: host._bridge_reads_device_answers(bridge))


def span(tensor) -> int:
    """The bytes from a tensor's first element to just past its last."""
    if tensor.numel() == 0:
        return 0
    last = sum((size - 1) * stride for size, stride in zip(tensor.shape, tensor.stride()))
    return (last + 1) * tensor.element_size()


def run(code, flavour="checked"):
    """Runs code in a fresh interpreter that loads the flavour's libraries
    (support.run_fresh), after a prelude that imports json, sys and this
    module and names the libraries' folder FOLDER. Returns the CompletedProcess."""
    from .runs import run_fresh

    prelude = f"import json, sys\nfrom support import simt\nFOLDER = {str(build(flavour))!r}\n"
    return run_fresh(prelude + code, env=environment(flavour))


class Emulation:
    """The controls of the emulation in every library of a build's folder,
    each library having its own (in the process that loads them)."""

    def __init__(self, folder):
        self.libraries = {path.stem[3:]: ctypes.CDLL(str(path)) for path in sorted(Path(folder).glob("lib*.so"))}
        for library in self.libraries.values():
            library.tavrine_simt_report.restype = ctypes.c_char_p
            library.tavrine_simt_schedule.argtypes = [ctypes.c_uint64]
            library.tavrine_simt_grid_cap.argtypes = [ctypes.c_uint32]
            library.tavrine_simt_watch.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint64]

    def schedule(self, seed):
        """0: blocks and threads in order; another seed: shuffled."""
        for library in self.libraries.values():
            library.tavrine_simt_schedule(seed)

    def grid_cap(self, cap):
        """Every grid dimension cut to at most cap blocks (0: none)."""
        for library in self.libraries.values():
            library.tavrine_simt_grid_cap(cap)

    def watch(self, **buffers):
        """Counts, per launch, the bytes read and written in each buffer
        (name=tensor, or name=(address, bytes)), replacing those watched before."""
        for library in self.libraries.values():
            library.tavrine_simt_unwatch()
            for name, buffer in buffers.items():
                address, size = buffer if isinstance(buffer, tuple) else (buffer.data_ptr(), span(buffer))
                library.tavrine_simt_watch(name.encode(), address, size)

    def report(self):
        """Each library's launches and defects since the last report:
        {"launches": [...], "defects": [...]} over all libraries."""
        launches, defects = [], []
        for library in self.libraries.values():
            one = json.loads(library.tavrine_simt_report())
            launches += one["launches"]
            defects += one["defects"]
        return {"launches": launches, "defects": defects}


def traffic(launch, ideal=None) -> dict:
    """A launch's global-memory traffic from its record in a report of the
    counting build, per watched buffer, in bytes:

    - "read", "written": as the kernel's accesses ask for them, each lane's
      access counted;
    - "moved": as its warps' instructions move them, an access that several
      lanes of one warp instruction ask for (a broadcast) counted once, as the
      hardware serves it; bytes read again by another instruction, or by
      another warp or block, count again (no cache is modelled);
    - "distinct" ("read_distinct" + "written_distinct"): each byte the launch
      reads counted once, and each byte it writes once, however often it
      accesses them: the memory traffic when a cache holds what is read
      again, as a GPU's L2 holds small arguments every block reads.

    With `ideal` (buffer name -> (bytes to read, bytes to write), None for
    the whole buffer read), also "ideal" and the ratios "moved ratio" and
    "distinct ratio" to its sum. Totals "requested", "moved", "distinct"
    (and "ideal")."""
    buffers = {}
    for name, b in launch["buffers"].items():
        entry = {"read": b["read"], "written": b["written"], "moved": b["warp_read"] + b["warp_written"],
                 "read_distinct": b["read_unique"], "written_distinct": b["written_unique"],
                 "distinct": b["distinct"]}
        if ideal is not None:
            entry["ideal"] = (b["bytes"], 0) if ideal[name] is None else tuple(ideal[name])
            total = sum(entry["ideal"])
            for count in ("moved", "distinct"):
                entry[f"{count} ratio"] = entry[count] / total if total else None
        buffers[name] = entry
    summary = {"kernel": launch["kernel"], "buffers": buffers}
    summary["requested"] = sum(b["read"] + b["written"] for b in buffers.values())
    for count in ("moved", "distinct"):
        summary[count] = sum(b[count] for b in buffers.values())
    if ideal is not None:
        summary["ideal"] = sum(sum(b["ideal"]) for b in buffers.values())
    return summary
