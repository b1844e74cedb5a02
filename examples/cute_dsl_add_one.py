"""A CUTLASS Python DSL kernel, compiled to a cubin and launched through
tavrine_kernels' bridge on torch tensors.

    python examples/cute_dsl_add_one.py

Needs torch and the DSL (pip install nvidia-cutlass-dsl==4.9.0). The DSL
compiles for sm_90a without a GPU. On a machine with an sm_90a GPU the kernel
runs and the script checks its result. On a machine without one, the bridge
can be pointed at the test suite's stand-in CUDA driver, which records the
launch and runs nothing (build it with the tests, then):

    LD_LIBRARY_PATH=build/cuda_driver/cpython-311/full python examples/cute_dsl_add_one.py

The steps, with docs/cute_dsl.md:
  1. compile with the DSL, keeping the cubin; kernel_info names the kernel;
  2. cubin_module_load_from_bytes(image, kernel name, device, module key,
     opt-in shared memory, non-portable clusters) -> a CUfunction handle;
  3. fill a 44-byte launch_args buffer: grid, block, dynamic shared memory,
     cluster and cooperative;
  4. cute_cubin_launch_uniform_1d(handle, launch_args address, (tensor, ...)):
     each tensor reaches the kernel as the DSL's struct of a 1-D tensor with a
     dynamic layout, { data, int32 extent, int64 stride }.
"""

import ctypes
import os
import sys
import tempfile

import torch

# --keep-cubin writes the image into this folder as well; it must exist
# before the DSL is imported.
os.environ.setdefault("CUTE_DSL_DUMP_DIR", tempfile.mkdtemp(prefix="cute-dsl-"))

import cutlass.cute as cute  # noqa: E402
from cutlass.cute.runtime import from_dlpack  # noqa: E402

from tavrine_kernels import _pybridge  # noqa: E402
from tavrine_kernels.host import use_host_device  # noqa: E402

BLOCK = 128


@cute.kernel
def add_one_kernel(x: cute.Tensor):
    tidx, _, _ = cute.arch.thread_idx()
    bidx, _, _ = cute.arch.block_idx()
    i = bidx * BLOCK + tidx
    if i < cute.size(x):
        x[i] = x[i] + 1.0


@cute.jit
def add_one(x: cute.Tensor):
    n = cute.size(x)
    add_one_kernel(x).launch(grid=((n + BLOCK - 1) // BLOCK, 1, 1), block=(BLOCK, 1, 1))


class LaunchArgs(ctypes.Structure):
    """The bridge's launch_args buffer: eleven 32-bit fields, 44 bytes."""

    _fields_ = [("grid", ctypes.c_uint32 * 3), ("block", ctypes.c_uint32 * 3),
                ("shared_mem_bytes", ctypes.c_uint32),
                ("cluster", ctypes.c_int32 * 3),  # all 0: no cluster
                ("cooperative", ctypes.c_uint32)]


def driver_is_the_standin() -> bool:
    """Whether the libcuda.so.1 that the bridge opens is the tests' stand-in."""
    try:
        return hasattr(ctypes.CDLL("libcuda.so.1"), "standin_record")
    except OSError:
        return False


def main() -> int:
    on_gpu = torch.cuda.is_available()
    standin = not on_gpu and driver_is_the_standin()
    if not on_gpu and not standin:
        print("no CUDA device and no stand-in driver on LD_LIBRARY_PATH: see the docstring")
        return 1
    if standin:
        # CPU torch cannot answer the device queries the load makes.
        use_host_device()
    device = torch.device("cuda" if on_gpu else "cpu")

    # A strided view (every other element of a buffer, from its 4th): the
    # kernel takes its extent and its stride from the launch.
    storage = torch.arange(1000, dtype=torch.float32, device=device)
    x = storage[3::2]
    expected = x + 1

    # 1. Compile for sm_90a and keep the cubin. mark_layout_dynamic() makes the
    #    extent and the stride run-time values, so that the kernel takes the
    #    record that the bridge builds for each tensor.
    compiled = cute.compile(add_one, from_dlpack(x).mark_layout_dynamic(),
                            options="--gpu-arch sm_90a --keep-cubin")
    image = compiled.artifacts.CUBIN
    (kernel_name,) = compiled.kernel_info

    # 2. Load it on the current device. The DSL's own loader raises the
    #    kernel's dynamic shared memory limit to the device's opt-in maximum
    #    and allows non-portable cluster sizes: the two flags ask the same.
    # (Without CUDA, use_host_device() had the bridge take device 0 as current.)
    current = torch.cuda.current_device() if on_gpu else 0
    handle = _pybridge.cubin_module_load_from_bytes(image, kernel_name, current,
                                                    "examples/add_one", 1, 1)

    # 3. The launch that the DSL's add_one would make: one thread per element.
    n = x.shape[0]
    args = LaunchArgs(grid=((n + BLOCK - 1) // BLOCK, 1, 1), block=(BLOCK, 1, 1))

    # 4. Launch on the current stream of x's device; the call returns once the
    #    launch is queued.
    _pybridge.cute_cubin_launch_uniform_1d(handle, ctypes.addressof(args), (x,))

    print(f"kernel {kernel_name}: {len(image)}-byte sm_90a cubin, handle {handle:#x}")
    print(f"launched grid {tuple(args.grid)}, block {tuple(args.block)} on "
          f"{n} elements (stride {x.stride(0)}, storage offset {x.storage_offset()})")
    if standin:
        print("driver: the test stand-in (no GPU here): the launch was recorded, no kernel ran")
        return 0
    torch.cuda.synchronize()
    ok = torch.equal(x, expected)
    print("result matches x + 1" if ok else "result differs from x + 1")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
