"""The kernel entries as the tests drive them: their facts, standard
arguments whose extents, strides and scalars all differ, and the fake tensors
made for them."""

import ctypes
import types

from .fakes import last_call, table_type

# Recording kernel libraries: base name -> (exported symbol, argument kinds
# including the trailing stream; p void*, q int64_t, i int32_t, d double).
KERNELS = {
    "layernorm_cuda": ("tavrine_layernorm_bias_cuda", "ppppqqdip"),
    "tau_tail": ("tavrine_tau_tail_apply_cuda", "ppppqqqqip"),
    "moe_sum": ("tavrine_moe_sum_bf16", "ppqqqp"),
    "rotary_embedding": ("tavrine_rotary_embedding", "ppppiiiiqqqqqqip"),
    "kv_cache_write": ("tavrine_reshape_and_cache_flash", "pppppiiiiqqqqqppiiip"),
    "fused_mlp": ("tavrine_fused_mlp_gelu_bias_residual_cuda", "ppppppppiiiiiip"),
    "fused_linear": ("tavrine_linear", "ppppiiiiip"),
    "fused_linear_residual": ("tavrine_fused_linear_bias_residual_cuda", "pppppiiiiip"),
}
CTYPES_OF_KIND = {"p": ctypes.c_void_p, "q": ctypes.c_int64, "i": ctypes.c_int32, "d": ctypes.c_double}


# The argument format of every module function, in method table order.
FORMATS = {
    "layernorm_bias_cuda": "OOOOdi",
    "tau_tail_apply_cuda": "OOOOi",
    "moe_sum_bf16": "OO",
    "rotary_embedding": "OOOiO",
    "reshape_and_cache_flash": "OOOOOOOii",
    "fused_mlp_gelu_bias_residual": "OOOOOOOOi",
    "fused_linear_bias_residual": "OOOOOi",
    "linear": "OOOiOi",
    "cubin_module_load_from_bytes": "y*sisii",
    "cute_cubin_launch": "OKOK",
    "cute_cubin_launch_uniform_1d": "OKO",
    "_set_kernel_dir": "s",
}


class Strided(tuple):
    """A tensor layout with explicit strides: Strided(shape, strides)."""

    def __new__(cls, shape, strides):
        return super().__new__(cls, (tuple(shape), tuple(strides)))

    shape = property(lambda self: self[0])
    strides = property(lambda self: self[1])


class Entry(types.SimpleNamespace):
    """One kernel entry: name, base (library base name), symbol, label, format,
    order (tensor arguments, counted from 1, in acquisition order), stream (the
    argument whose device names the stream) and standard (argument -> a shape
    or Strided layout for a tensor, the value itself otherwise)."""

    @property
    def last(self):
        return self.order[-1]


def _entry(name, base, label, format, order, stream, standard):
    return Entry(name=name, base=base, symbol=KERNELS[base][0], label=label, format=format,
                 order=order, stream=stream, standard=standard)


# Standard arguments whose extents, strides and scalars all differ, so that a
# value in the wrong position shows.
ENTRIES = {e.name: e for e in [
    _entry("tau_tail_apply_cuda", "tau_tail", "tau_tail_apply_cuda", "OOOOi", (1, 2, 3, 4), 1,
           {1: (2, 5, 96), 2: (4, 16), 3: (3,), 4: (3,), 5: -7}),
    _entry("moe_sum_bf16", "moe_sum", "moe_sum_bf16", "OO", (2, 1), 1,
           {1: (4, 2, 64), 2: (4, 64)}),
    _entry("rotary_embedding", "rotary_embedding", "rotary_embedding", "OOOiO", (1, 2, 3, 5), 2,
           {1: (2, 5), 2: (10, 4, 16), 3: Strided((10, 2, 8), (96, 8, 1)), 4: 33, 5: (40, 32)}),
    _entry("reshape_and_cache_flash", "kv_cache_write", "reshape_and_cache_flash", "OOOOOOOii",
           (1, 2, 3, 4, 5, 6, 7), 1,
           {1: (5, 3, 6), 2: (6, 2, 5), 3: (4, 12, 2, 8), 4: (2,), 5: (7,), 6: (1,), 7: (1,),
            8: 21, 9: -9}),
    _entry("fused_mlp_gelu_bias_residual", "fused_mlp", "fused_mlp", "OOOOOOOOi",
           (1, 2, 3, 4, 5, 6, 7, 8), 3,
           {1: (8, 64), 2: (8, 256), 3: (8, 64), 4: (256, 64), 5: (256,), 6: (64, 256), 7: (64,),
            8: (8, 64), 9: -5}),
    _entry("fused_linear_bias_residual", "fused_linear_residual", "fused_linear_residual",
           "OOOOOi", (1, 2, 3, 4, 5), 2,
           {1: (8, 128), 2: (8, 64), 3: (128, 64), 4: (128,), 5: (8, 128), 6: 11}),
    # argument 4 is 1: argument 5 is viewed
    _entry("linear", "fused_linear", "linear", "OOOiOi", (1, 2, 3, 5), 2,
           {1: (8, 128), 2: (8, 64), 3: (128, 64), 4: 1, 5: (128,), 6: 12}),
]}

# (entry, argument, dimensions it needs at least): the views with a dimension floor.
NDIM = [
    ("tau_tail_apply_cuda", 1, 3), ("tau_tail_apply_cuda", 2, 1),
    ("moe_sum_bf16", 1, 3),
    ("rotary_embedding", 1, 2), ("rotary_embedding", 2, 3), ("rotary_embedding", 3, 3),
    ("rotary_embedding", 5, 2),
    ("reshape_and_cache_flash", 1, 3), ("reshape_and_cache_flash", 2, 1),
    ("reshape_and_cache_flash", 3, 3), ("reshape_and_cache_flash", 5, 1),
    ("fused_mlp_gelu_bias_residual", 3, 2), ("fused_mlp_gelu_bias_residual", 4, 1),
    ("fused_mlp_gelu_bias_residual", 6, 1),
    ("fused_linear_bias_residual", 2, 2), ("fused_linear_bias_residual", 3, 1),
    ("linear", 2, 2), ("linear", 3, 1),
]


def entry_address(arg):
    """Device address of the fake tensor made for argument `arg`: data plus byte offset."""
    return (arg << 20) + (arg << 4)


def entry_device(arg):
    """(device type, device id) of the fake tensor made for argument `arg`: one per argument."""
    return (arg, 100 + arg)


def entry_arguments(name, changes=None, tables=None, last=None):
    """The arguments of entry `name`: its standard ones with `changes` (argument ->
    shape, Strided layout or any object) applied. A shape becomes a fake tensor
    at entry_address(arg) on entry_device(arg), of the table given by `tables`
    (argument -> table name or tensor type), else of 'other' for the tensor
    viewed last (`last`, by default the entry's) and 'working' for the rest."""
    entry = ENTRIES[name]
    changes, tables = dict(changes or {}), dict(tables or {})
    last = entry.last if last is None else last
    args = []
    for arg in range(1, len(entry.format) + 1):
        value = changes.get(arg, entry.standard[arg])
        if entry.format[arg - 1] == "O" and isinstance(value, tuple):
            shape, strides = value if isinstance(value, Strided) else (value, None)
            kind = tables.get(arg, "other" if arg == last else "working")
            cls = table_type(kind) if isinstance(kind, str) else kind
            value = cls(arg << 20, shape, strides=strides, byte_offset=arg << 4,
                        device=entry_device(arg))
        args.append(value)
    return args


def call_entry(bridge, name, changes=None, tables=None, last=None):
    """Calls entry `name` with entry_arguments(); returns its kernel's last call."""
    getattr(bridge, name)(*entry_arguments(name, changes, tables, last))
    return last_call(ENTRIES[name].base)
