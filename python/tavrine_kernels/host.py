"""Running the kernel entries on CPU tensors, on a machine without CUDA.

The package directory, the bridge's default kernel directory, holds the CUDA
kernel libraries (when they were built): they take device memory only. The
host (CPU) kernel libraries live in their own folder, :data:`HOST_KERNEL_DIR`.
Every kernel entry also asks ``torch.cuda.current_device()`` and
``torch.cuda.get_device_properties(index).multi_processor_count`` once per
process, on its first call, and a CPU build of torch raises there.

Call :func:`use_host_device` before the first kernel call: it makes those two
answer for the host and the host kernel folder the kernel directory. The host
kernels check the device index (at least 0) and the multiprocessor count (at
least 1) and otherwise do not use them.

Importing this module changes nothing and does not import torch.
"""

import os
from pathlib import Path
from typing import NamedTuple

__all__ = ["HOST_KERNEL_DIR", "HostDeviceProperties", "use_host_device"]

#: The folder of the host kernel libraries, installed with the package.
HOST_KERNEL_DIR = str(Path(__file__).resolve().with_name("host_kernels"))


class HostDeviceProperties(NamedTuple):
    """What ``torch.cuda.get_device_properties`` answers after :func:`use_host_device`."""

    name: str
    multi_processor_count: int


def _host_current_device() -> int:
    return 0


def _host_device_properties(device=None) -> HostDeviceProperties:
    return HostDeviceProperties("host", os.cpu_count() or 1)


def use_host_device() -> bool:
    """Runs the kernel entries on the host kernels, when CUDA is not available.

    Where ``torch.cuda.is_available()`` is False, replaces, for the whole
    process, ``torch.cuda.current_device`` by a function returning 0 and
    ``torch.cuda.get_device_properties`` by one returning a
    :class:`HostDeviceProperties` whose ``multi_processor_count`` is
    ``os.cpu_count()``, makes :data:`HOST_KERNEL_DIR` the kernel directory
    (``_pybridge._set_kernel_dir``), and returns True. Where CUDA is available
    it changes nothing and returns False. Calling it again is harmless.

    Call it before the first kernel call: each kernel entry keeps the library
    it resolved on its first successful call, and the bridge the device
    answers it read on its first kernel call, for the life of the process.
    """
    import torch.cuda

    if torch.cuda.is_available():
        return False
    torch.cuda.current_device = _host_current_device
    torch.cuda.get_device_properties = _host_device_properties
    from . import _pybridge

    _pybridge._set_kernel_dir(HOST_KERNEL_DIR)
    return True
