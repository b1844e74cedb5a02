"""Running the kernel entries on CPU tensors, on a machine without CUDA.

The package directory, the bridge's default kernel directory, holds the CUDA
kernel libraries (when they were built): they take device memory only. The
host (CPU) kernel libraries live in their own folder, :data:`HOST_KERNEL_DIR`.
Every kernel entry also asks ``torch.cuda.current_device()`` and
``torch.cuda.get_device_properties(index).multi_processor_count`` once per
process, on its first call, and a CPU build of torch raises there.

Call :func:`use_host_device` before the first kernel call of the raw bridge:
it has the bridge read host answers to those two questions, then gives
``torch.cuda`` its own functions back, and makes the host kernel folder the
kernel directory. The host kernels check the device index (at least 0) and
the multiprocessor count (at least 1) and otherwise do not use them.
``tavrine_kernels.ops`` does this itself on its first call.

Importing this module changes nothing and does not import torch.
"""

import os
import threading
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


# torch.cuda's own two functions, taken the first time they are replaced (and
# never our replacements, whatever torch.cuda holds later).
_torch_answers = None
_lock = threading.Lock()


def use_host_device() -> bool:
    """Runs the kernel entries on the host kernels, when CUDA is not available.

    Where ``torch.cuda.is_available()`` is False, makes :data:`HOST_KERNEL_DIR`
    the kernel directory (``_pybridge._set_kernel_dir``), has the bridge read
    its device answers now (device 0, and ``os.cpu_count()`` multiprocessors)
    and returns True. ``torch.cuda`` answers for the host only while the bridge
    reads them: its own functions are back when this returns, so torch (and
    torch.compile, which reads the device properties) still sees a build
    without CUDA. Where CUDA is available it changes nothing and returns
    False. Calling it again is harmless.

    Call it before the first kernel call: each kernel entry keeps the library
    it resolved on its first successful call, and the bridge the device
    answers it read on its first kernel call, for the life of the process.
    """
    import torch.cuda

    if torch.cuda.is_available():
        return False
    from . import _pybridge

    _pybridge._set_kernel_dir(HOST_KERNEL_DIR)
    _load_device_information(torch.cuda, lambda: _bridge_reads_device_answers(_pybridge))
    return True


def _bridge_reads_device_answers(bridge) -> None:
    """Has the bridge read its device answers through a cubin module load for
    device -1, which no device has: it reads the answers, binds the CUDA
    driver library where there is one (as any later call would) and is
    refused before it loads or caches anything. No kernel entry is called, so
    none binds its library: the kernel directory can still be changed before
    an entry's first call (and it is never changed here, where another thread
    may be calling an entry)."""
    try:
        bridge.cubin_module_load_from_bytes(b"", "", -1, "", 0, 0)
    except Exception:  # refused once the answers are read: no driver, or no device -1
        pass


def _load_device_information(cuda, read) -> None:
    """Runs `read`, which has a module of kernel entries (the bridge, or the
    model layers' module) read its device answers, with host functions put in
    torch.cuda for the moment, and puts torch.cuda's own back whatever happens
    (an exception, an interrupt)."""
    global _torch_answers
    with _lock:
        if _torch_answers is None and cuda.current_device is not _host_current_device:
            _torch_answers = cuda.current_device, cuda.get_device_properties
        if _torch_answers is None:
            raise RuntimeError("torch.cuda.current_device is tavrine_kernels.host's own "
                               "function, set by something else: torch.cuda's own is lost")
        try:
            cuda.current_device = _host_current_device
            cuda.get_device_properties = _host_device_properties
            read()
        finally:
            cuda.current_device, cuda.get_device_properties = _torch_answers
