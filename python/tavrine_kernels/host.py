"""Running the kernel entries on a machine without CUDA.

Every kernel entry asks ``torch.cuda.current_device()`` and
``torch.cuda.get_device_properties(index).multi_processor_count`` once per
process, on its first call, and a CPU build of torch raises there. Call
:func:`use_host_device` before the first kernel call to make those two answer
for the host instead. The host kernel libraries installed with the package
compute on CPU tensors; they check the device index (at least 0) and the
multiprocessor count (at least 1) and otherwise do not use them.

Importing this module changes nothing and does not import torch.
"""

import os
from typing import NamedTuple

__all__ = ["HostDeviceProperties", "use_host_device"]


class HostDeviceProperties(NamedTuple):
    """What ``torch.cuda.get_device_properties`` answers after :func:`use_host_device`."""

    name: str
    multi_processor_count: int


def _host_current_device() -> int:
    return 0


def _host_device_properties(device=None) -> HostDeviceProperties:
    return HostDeviceProperties("host", os.cpu_count() or 1)


def use_host_device() -> bool:
    """Makes torch.cuda's device queries answer for the host, when CUDA is not available.

    Where ``torch.cuda.is_available()`` is False, replaces, for the whole
    process, ``torch.cuda.current_device`` by a function returning 0 and
    ``torch.cuda.get_device_properties`` by one returning a
    :class:`HostDeviceProperties` whose ``multi_processor_count`` is
    ``os.cpu_count()``, and returns True. Where CUDA is available it changes
    nothing and returns False. Calling it again is harmless.

    The bridge reads the two answers on its first kernel call and keeps them
    for the life of the process, so call this before that call.
    """
    import torch.cuda

    if torch.cuda.is_available():
        return False
    torch.cuda.current_device = _host_current_device
    torch.cuda.get_device_properties = _host_device_properties
    return True
