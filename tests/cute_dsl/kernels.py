"""Small CUTLASS Python DSL kernels for the cubin tests, and the script that
compiles them for sm_90a (no GPU needed) into a folder:

    python tests/cute_dsl/kernels.py OUTPUT_DIR

For each kernel it writes <name>.cubin (the DSL's image), <name>.h (the C
header of export_to_c, which states the argument structs) and one entry of
manifest.json: the kernel name that kernel_info reports, the kernel's CUDA
function attributes as the DSL's own loader sets them, and the launch that the
DSL's host code makes, read from the module it dumps (CUTE_DSL_KEEP=ir). Only this script imports the DSL; the tests read
what it wrote (tests/support/cute_dsl.py runs it and caches the folder).

The DSL needs the source of a kernel to compile it, so the kernels live in
this file rather than in strings."""

import json
import os
import re
import sys
from pathlib import Path

import cutlass
import cutlass.cute as cute
import torch
from cutlass import Float32, Int32, Int64
from cutlass.cute.runtime import from_dlpack

ARCH = "sm_90a"
UNIFORM_BLOCK = 128
SCALE_BLOCK = 64
SHARED_BLOCK = 256
SHARED_BYTES = 1024  # dynamic shared memory of the shared-memory kernel's launch
SHARED_CLUSTER = (2, 1, 1)


def _index(block):
    tidx, _, _ = cute.arch.thread_idx()
    bidx, _, _ = cute.arch.block_idx()
    return bidx * block + tidx


# ---- (a) one to three 1-D tensors, launched with cute_cubin_launch_uniform_1d -----


@cute.kernel
def add_one_kernel(x: cute.Tensor):
    i = _index(UNIFORM_BLOCK)
    if i < cute.size(x):
        x[i] = x[i] + 1.0


@cute.jit
def add_one(x: cute.Tensor):
    n = cute.size(x)
    add_one_kernel(x).launch(grid=((n + UNIFORM_BLOCK - 1) // UNIFORM_BLOCK, 1, 1),
                             block=(UNIFORM_BLOCK, 1, 1))


@cute.kernel
def copy_kernel(dst: cute.Tensor, src: cute.Tensor):
    i = _index(UNIFORM_BLOCK)
    if i < cute.size(dst):
        dst[i] = src[i]


@cute.jit
def copy(dst: cute.Tensor, src: cute.Tensor):
    n = cute.size(dst)
    copy_kernel(dst, src).launch(grid=((n + UNIFORM_BLOCK - 1) // UNIFORM_BLOCK, 1, 1),
                                 block=(UNIFORM_BLOCK, 1, 1))


@cute.kernel
def add_kernel(out: cute.Tensor, a: cute.Tensor, b: cute.Tensor):
    i = _index(UNIFORM_BLOCK)
    if i < cute.size(out):
        out[i] = a[i] + b[i]


@cute.jit
def add(out: cute.Tensor, a: cute.Tensor, b: cute.Tensor):
    n = cute.size(out)
    add_kernel(out, a, b).launch(grid=((n + UNIFORM_BLOCK - 1) // UNIFORM_BLOCK, 1, 1),
                                 block=(UNIFORM_BLOCK, 1, 1))


# ---- (b) scalars beside tensors, launched with cute_cubin_launch -------------------


@cute.kernel
def scale_kernel(out: cute.Tensor, x: cute.Tensor, alpha: Float32, n: Int32, offset: Int64):
    i = _index(SCALE_BLOCK)
    if i < n:
        out[i] = x[i] * alpha + Float32(offset)


@cute.jit
def scale(out: cute.Tensor, x: cute.Tensor, alpha: Float32, n: Int32, offset: Int64):
    scale_kernel(out, x, alpha, n, offset).launch(
        grid=((n + SCALE_BLOCK - 1) // SCALE_BLOCK, 1, 1), block=(SCALE_BLOCK, 1, 1))


# ---- dynamic shared memory and a cluster ------------------------------------------


@cute.kernel
def reverse_kernel(x: cute.Tensor):
    smem = cutlass.memory.SmemAllocator()
    staged = smem.allocate_tensor(Float32, cute.make_layout(SHARED_BLOCK), byte_alignment=16)
    tidx, _, _ = cute.arch.thread_idx()
    staged[tidx] = x[tidx]
    cute.arch.sync_threads()
    x[tidx] = staged[SHARED_BLOCK - 1 - tidx]


@cute.jit
def reverse(x: cute.Tensor):
    reverse_kernel(x).launch(grid=(SHARED_CLUSTER[0], 1, 1), block=(SHARED_BLOCK, 1, 1),
                             cluster=SHARED_CLUSTER, smem=SHARED_BYTES)


def _strided():
    """A 1-D tensor with a dynamic layout: dynamic extent and dynamic stride,
    which the DSL passes as { data, int32 shape, int64 stride }."""
    return from_dlpack(torch.zeros(64)[::2]).mark_layout_dynamic()


def _compact():
    """A contiguous 1-D tensor with a dynamic extent: the DSL knows its stride
    is 1 and passes { data, int32 shape }."""
    return from_dlpack(torch.zeros(64)).mark_layout_dynamic()


# name -> (jit function, example arguments). add_one_compact is add_one
# compiled for a contiguous tensor, whose stride the DSL then knows to be 1.
KERNELS = {
    "add_one": (add_one, lambda: [_strided()]),
    "add_one_compact": (add_one, lambda: [_compact()]),
    "copy": (copy, lambda: [_strided(), _strided()]),
    "add": (add, lambda: [_strided(), _strided(), _strided()]),
    "scale": (scale, lambda: [_compact(), _strided(), Float32(2.0), Int32(32), Int64(7)]),
    "reverse": (reverse, lambda: [_strided()]),
}

# The CUDA function attributes that the DSL's loader sets on a kernel, as the
# compiled host module states them: `cu_attrs = {name = value, ...}`.
_CU_ATTRS = re.compile(r"cu_attrs = \{([^}]*)\}")


def _function_attributes(ir_text, kernel_name):
    for line in ir_text.splitlines():
        if f"@kernels_{kernel_name}(" in line:
            found = _CU_ATTRS.search(line)
            if found:
                pairs = (item.split("=") for item in found.group(1).split(","))
                return {k.strip(): int(v.split(":")[0]) for k, v in pairs}
    return {}


# The launch that the DSL's host code makes, as the module dumped with
# CUTE_DSL_KEEP=ir states it: the launch configuration's block, dynamic shared
# memory and grid, then its cluster and cooperative settings.
_CREATE = re.compile(r"cuda\.launch_cfg\.create<[^>]*> \(blockDim = \(([^)]*)\), "
                     r"dynamicSmemBytes = ([^,]+), gridDim = \(([^)]*)\)")
_CLUSTER = re.compile(r"cuda\.launch_cfg\.cluster_dim\[[^\]]*\] \(([^)]*)\)")
_COOPERATIVE = re.compile(r"cuda\.launch_cfg\.cooperative\[[^\]]*\] (%\w+)")
_CONSTANT = re.compile(r"(%\w+) = arith\.constant (-?\d+) : i\d+")


def _launch_in_ir(ir_text):
    """{block, grid, shared_mem_bytes, cluster, cooperative} of the host
    function's launch; a value that is not a constant there (a grid computed
    from a tensor's extent; the kernel's own shared memory size, which the DSL
    passes when the launch names none) is None, a missing cluster too."""
    (host,) = [f for f in ir_text.split("func.func @") if "cuda.launch_cfg.create" in f]
    constants = {name: int(value) for name, value in _CONSTANT.findall(host)}

    def values(text):
        return [constants.get(item.strip()) for item in text.split(",")]

    block, shared, grid = _CREATE.search(host).groups()
    cluster = _CLUSTER.search(host)
    return {"block": values(block), "grid": values(grid),
            "shared_mem_bytes": constants.get(shared.strip()),
            "cluster": values(cluster.group(1)) if cluster else None,
            "cooperative": constants.get(_COOPERATIVE.search(host).group(1))}


def compile_all(output: Path, dump: Path):
    manifest = {}
    for name, (function, example) in KERNELS.items():
        dumped = set(dump.glob("*_clean.mlir"))
        compiled = cute.compile(function, *example(), options=f"--gpu-arch {ARCH} --keep-cubin")
        (host_ir,) = set(dump.glob("*_clean.mlir")) - dumped
        (kernel_name,) = compiled.kernel_info
        (output / f"{name}.cubin").write_bytes(compiled.artifacts.CUBIN)
        compiled.export_to_c(str(output), name)
        (output / f"{name}.o").unlink(missing_ok=True)  # the host object: not used here
        manifest[name] = {
            "function": function.__name__,
            "kernel_name": kernel_name,
            "function_attributes": _function_attributes(str(compiled.ir_module), kernel_name),
            "launch": _launch_in_ir(host_ir.read_text()),
        }
    (output / "manifest.json").write_text(json.dumps(manifest, indent=1, sort_keys=True))


if __name__ == "__main__":
    # --keep-cubin writes each image, and CUTE_DSL_KEEP=ir each module, into
    # CUTE_DSL_DUMP_DIR, which must exist (tests/support/cute_dsl.py points it
    # into the output folder).
    compile_all(Path(sys.argv[1]), Path(os.environ["CUTE_DSL_DUMP_DIR"]))
