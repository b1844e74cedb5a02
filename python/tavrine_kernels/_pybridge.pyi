"""The native bridge: kernel entries, cubin modules, the kernel directory.

Every function takes positional arguments only. A tensor is any object whose
type publishes a DLPack exchange API table as the class attribute
``__dlpack_c_exchange_api__`` (or ``__c_dlpack_exchange_api__``); no protocol
describes that attribute, so tensors are typed as ``object``.
"""

from typing import TypeAlias

from _typeshed import ReadableBuffer

# Any object whose type publishes an exchange API table.
_Tensor: TypeAlias = object

def layernorm_bias_cuda(
    out: _Tensor, x: _Tensor, weight: _Tensor, bias: _Tensor, eps: float, dtype_code: int, /
) -> None:
    """x needs at least two dimensions."""

def tau_tail_apply_cuda(
    qkv: _Tensor, tau: _Tensor, out: _Tensor, norms: _Tensor, dtype_code: int, /
) -> None:
    """qkv needs at least three dimensions (batch x seq x D); tau's last extent must be at least 2."""

def moe_sum_bf16(input: _Tensor, output: _Tensor, /) -> None:
    """input needs at least three dimensions; output is viewed first."""

def rotary_embedding(
    positions: _Tensor, query: _Tensor, key: _Tensor, head_size: int, cos_sin_cache: _Tensor, /
) -> None:
    """positions and cos_sin_cache need at least two dimensions, query and key three."""

def reshape_and_cache_flash(
    key: _Tensor,
    value: _Tensor,
    key_cache: _Tensor,
    value_cache: _Tensor,
    slot_mapping: _Tensor,
    k_scale: _Tensor,
    v_scale: _Tensor,
    cache_type: int,
    dtype_code: int,
    /,
) -> None:
    """key and key_cache need at least three dimensions, value and slot_mapping one."""

def fused_mlp_gelu_bias_residual(
    out: _Tensor,
    residual: _Tensor,
    x: _Tensor,
    w1: _Tensor,
    b1: _Tensor,
    w2: _Tensor,
    b2: _Tensor,
    workspace: _Tensor,
    gelu_form: int,
    /,
) -> None:
    """x needs at least two dimensions, w1 and w2 one."""

def fused_linear_bias_residual(
    out: _Tensor, x: _Tensor, weight: _Tensor, bias: _Tensor, residual: _Tensor, dtype_code: int, /
) -> None:
    """x needs at least two dimensions, weight one."""

def linear(
    out: _Tensor, x: _Tensor, weight: _Tensor, has_bias: int, bias: object, dtype_code: int, /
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
    function: int, launch_args: int, stream_tensor: _Tensor, kernel_params: int, /
) -> None:
    """Launches a handle; launch_args and kernel_params are host addresses."""

def cute_cubin_launch_uniform_1d(
    function: int, launch_args: int, tensors: tuple[_Tensor, ...], /
) -> None:
    """Launches a handle with 1 to 16 tensors as its parameters."""

def _set_kernel_dir(path: str, /) -> None:
    """Override the directory used to locate Mode-1 kernel libs (lib<name>.so)."""
