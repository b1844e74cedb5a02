"""The native bridge: kernel entries, cubin modules, the kernel directory.

Every function takes positional arguments only. A tensor is any object whose
type publishes a DLPack exchange API table as the class attribute
``__dlpack_c_exchange_api__`` (or ``__c_dlpack_exchange_api__``); no protocol
describes that attribute, so tensors are typed as ``object``.
"""

from typing import TypeAlias

from _typeshed import ReadableBuffer

# Any object whose type publishes an exchange API table.
Tensor: TypeAlias = object

def layernorm_bias_cuda(
    out: Tensor, x: Tensor, weight: Tensor, bias: Tensor, eps: float, dtype_code: int, /
) -> None:
    """x needs at least two dimensions."""

def tau_tail_apply_cuda(
    qkv: Tensor, tau: Tensor, out: Tensor, norms: Tensor, dtype_code: int, /
) -> None:
    """qkv needs at least two dimensions; tau's last extent must be at least 2."""

def moe_sum_bf16(input: Tensor, output: Tensor, /) -> None:
    """input needs at least three dimensions; output is viewed first."""

def rotary_embedding(
    positions: Tensor, query: Tensor, key: Tensor, head_size: int, cos_sin_cache: Tensor, /
) -> None:
    """positions and cos_sin_cache need at least two dimensions, query and key three."""

def reshape_and_cache_flash(
    key: Tensor,
    value: Tensor,
    key_cache: Tensor,
    value_cache: Tensor,
    slot_mapping: Tensor,
    k_scale: Tensor,
    v_scale: Tensor,
    cache_type: int,
    dtype_code: int,
    /,
) -> None:
    """key and key_cache need at least three dimensions, value and slot_mapping one."""

def fused_mlp_gelu_bias_residual(
    out: Tensor,
    residual: Tensor,
    x: Tensor,
    w1: Tensor,
    b1: Tensor,
    w2: Tensor,
    b2: Tensor,
    workspace: Tensor,
    gelu_form: int,
    /,
) -> None:
    """x needs at least two dimensions, w1 and w2 one."""

def fused_linear_bias_residual(
    out: Tensor, x: Tensor, weight: Tensor, bias: Tensor, residual: Tensor, dtype_code: int, /
) -> None:
    """x needs at least two dimensions, weight one."""

def linear(
    out: Tensor, x: Tensor, weight: Tensor, has_bias: int, bias: object, dtype_code: int, /
) -> None:
    """x needs at least two dimensions, weight one. bias is not looked at (None
    will do) when has_bias is 0; otherwise it must be a tensor."""

def cubin_module_load_from_bytes(
    image: ReadableBuffer,
    kernel_name: str,
    device: int,
    module_key: str,
    opt_in_shared_memory: int,
    non_portable_cluster: int,
    /,
) -> int:
    """Loads (or finds in the cache) a kernel of a cubin image; returns its
    CUfunction handle."""

def cute_cubin_launch(
    function: int, launch_args: int, stream_tensor: Tensor, kernel_params: int, /
) -> None:
    """Launches a handle; launch_args and kernel_params are host addresses."""

def cute_cubin_launch_uniform_1d(
    function: int, launch_args: int, tensors: tuple[Tensor, ...], /
) -> None:
    """Launches a handle with 1 to 16 tensors as its parameters."""

def _set_kernel_dir(path: str, /) -> None:
    """Override the directory used to locate Mode-1 kernel libs (lib<name>.so)."""
