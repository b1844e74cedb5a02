"""Names for the kernel libraries' result codes from 1000 up.

The CUDA builds return 1000 + the CUDA runtime's error (cudaError_t) when the
runtime did not queue their work, and 2000 + cuBLASLt's status
(cublasStatus_t) when cuBLASLt did not (docs/kernels.md). The bridge shows the
number as it is ("Kernel 'linear' failed: 1209"); `describe` names it, and
tavrine_kernels.ops adds that name to the error it raises. Codes 1 to 11 are
not described here: docs/kernels.md lists them.
"""

import re
from typing import Optional

CUDA_ERROR_BASE = 1000
CUBLAS_STATUS_BASE = 2000

# The runtime errors a launch or a GEMM meets, with what they mean for a call
# of these libraries. Values as the CUDA runtime defines them (a test compares
# each with the toolkit's driver_types.h); any other value is shown by number.
CUDA_ERRORS = {
    1: ("cudaErrorInvalidValue", "an argument the runtime refused"),
    2: ("cudaErrorMemoryAllocation", "out of device memory"),
    3: ("cudaErrorInitializationError", "the CUDA runtime could not start"),
    4: ("cudaErrorCudartUnloading", "the CUDA runtime is shutting down"),
    9: ("cudaErrorInvalidConfiguration", "a launch configuration the device does not take"),
    35: ("cudaErrorInsufficientDriver", "the driver is older than the runtime the library was built with"),
    46: ("cudaErrorDevicesUnavailable", "the device is busy or unavailable (exclusive compute mode?)"),
    98: ("cudaErrorInvalidDeviceFunction", "the kernel cannot run on this device"),
    100: ("cudaErrorNoDevice", "no CUDA device"),
    101: ("cudaErrorInvalidDevice", "a device index the runtime does not know"),
    200: ("cudaErrorInvalidKernelImage", "the library's device code is invalid"),
    201: ("cudaErrorDeviceUninitialized", "no usable context for the device"),
    209: ("cudaErrorNoKernelImageForDevice",
          "the library holds no SASS or PTX this GPU runs: see `python -m tavrine_kernels info`"),
    218: ("cudaErrorInvalidPtx", "the driver could not compile the library's PTX"),
    221: ("cudaErrorJitCompilerNotFound", "the driver's PTX compiler is missing"),
    222: ("cudaErrorUnsupportedPtxVersion", "the driver is too old for the library's PTX"),
    223: ("cudaErrorJitCompilationDisabled", "PTX compilation is disabled (CUDA_DISABLE_PTX_JIT)"),
    400: ("cudaErrorInvalidResourceHandle", "a stream, event or handle of another context, or destroyed"),
    401: ("cudaErrorIllegalState", "a call the runtime's state does not allow now"),
    700: ("cudaErrorIllegalAddress",
          "a kernel (this one or an earlier one) touched memory it may not; the context is unusable"),
    701: ("cudaErrorLaunchOutOfResources", "the launch needs more registers or threads than the device has"),
    702: ("cudaErrorLaunchTimeout", "a kernel ran too long (display watchdog); the context is unusable"),
    709: ("cudaErrorContextIsDestroyed", "the device's context was destroyed"),
    710: ("cudaErrorAssert", "a device-side assertion failed earlier; the context is unusable"),
    714: ("cudaErrorHardwareStackError", "a kernel faulted earlier; the context is unusable"),
    715: ("cudaErrorIllegalInstruction", "a kernel faulted earlier; the context is unusable"),
    716: ("cudaErrorMisalignedAddress", "a kernel faulted earlier; the context is unusable"),
    719: ("cudaErrorLaunchFailure", "a kernel faulted earlier; the context is unusable"),
    800: ("cudaErrorNotPermitted", "an operation the device or driver does not permit"),
    801: ("cudaErrorNotSupported", "an operation this device or driver does not support"),
    803: ("cudaErrorSystemDriverMismatch", "the driver and its kernel module differ in version"),
    804: ("cudaErrorCompatNotSupportedOnDevice", "forward compatibility is not supported on this device"),
    900: ("cudaErrorStreamCaptureUnsupported", "an operation a stream capture does not allow"),
    901: ("cudaErrorStreamCaptureInvalidated", "the stream's capture was invalidated by an earlier error"),
    906: ("cudaErrorStreamCaptureImplicit",
          "a call on the legacy default stream while another stream is being captured"),
    908: ("cudaErrorStreamCaptureWrongThread", "the capture was begun in another thread"),
    999: ("cudaErrorUnknown", "an error the runtime does not name"),
}

# cuBLASLt's statuses (cublasStatus_t; a test compares each with cublas_api.h).
CUBLAS_STATUSES = {
    1: ("CUBLAS_STATUS_NOT_INITIALIZED", "cuBLASLt could not start on this device"),
    3: ("CUBLAS_STATUS_ALLOC_FAILED", "cuBLASLt could not allocate"),
    7: ("CUBLAS_STATUS_INVALID_VALUE", "cuBLASLt refused an argument or the algorithm for this call"),
    8: ("CUBLAS_STATUS_ARCH_MISMATCH", "cuBLASLt does not serve this GPU's architecture"),
    11: ("CUBLAS_STATUS_MAPPING_ERROR", "cuBLASLt could not access device memory"),
    13: ("CUBLAS_STATUS_EXECUTION_FAILED", "cuBLASLt's kernel did not launch"),
    14: ("CUBLAS_STATUS_INTERNAL_ERROR", "cuBLASLt failed inside (often a CUDA error under it)"),
    15: ("CUBLAS_STATUS_NOT_SUPPORTED", "cuBLASLt does not support this call"),
    16: ("CUBLAS_STATUS_LICENSE_ERROR", "cuBLASLt's license check failed"),
}

_FAILED = re.compile(r"^Kernel '[^']*' failed: (\d+)$")


def describe(code: int) -> Optional[str]:
    """What a result code from 1000 up stands for, e.g. "cudaErrorMemoryAllocation
    (CUDA error 2: out of device memory)"; None for the codes below 1000 and
    above the two ranges."""
    if CUDA_ERROR_BASE < code < CUDA_ERROR_BASE + 1000:
        value = code - CUDA_ERROR_BASE
        name, meaning = CUDA_ERRORS.get(value, (None, None))
        return f"{name} (CUDA error {value}: {meaning})" if name else f"CUDA error {value}"
    if CUBLAS_STATUS_BASE < code < CUBLAS_STATUS_BASE + 1000:
        value = code - CUBLAS_STATUS_BASE
        name, meaning = CUBLAS_STATUSES.get(value, (None, None))
        return f"{name} (cuBLAS status {value}: {meaning})" if name else f"cuBLAS status {value}"
    return None


def named(failure: RuntimeError) -> Optional[RuntimeError]:
    """The bridge's kernel failure with its code described ("Kernel 'linear'
    failed: 1209 (cudaErrorNoKernelImageForDevice ...)"), or None when the
    failure is not one or its code has no description."""
    found = _FAILED.match(str(failure))
    description = describe(int(found.group(1))) if found else None
    return RuntimeError(f"{failure} ({description})") if description else None
