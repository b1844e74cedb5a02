"""The kernel entries as the tests drive them: their facts, standard
arguments whose extents, strides and scalars all differ, and the fake tensors
made for them."""

import ctypes
import sys
import types

from .build import REPO_DIR
from .fakes import last_call, table_type

sys.path.insert(0, str(REPO_DIR / "tools"))
import kernel_table  # noqa: E402

# The kernel entries' table of kernels/common/kernel_table.h, as tools/kernel_table.py reads it.
TABLE = kernel_table.read()

# Recording kernel libraries: base name -> (exported symbol, argument kinds
# including the trailing stream; p void*, q int64_t, i int32_t, d double).
KERNELS = {e.base: (e.symbol, e.kinds) for e in TABLE.values()}
# The model layers' table (kernels/common/model_kernel_table.h), served by
# tavrine_kernels.ops._model_kernels, and its kernel libraries, the same way.
MODEL_TABLE = kernel_table.read_model()
MODEL_KERNELS = {e.base: (e.symbol, e.kinds) for e in MODEL_TABLE.values()}
CTYPES_OF_KIND = {"p": ctypes.c_void_p, "q": ctypes.c_int64, "i": ctypes.c_int32, "d": ctypes.c_double}

# The argument format of every module function, in method table order.
FORMATS = {
    **{e.method: e.format for e in TABLE.values()},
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


def _entry(name, standard):
    row = TABLE[name]
    return Entry(name=name, base=row.base, symbol=row.symbol, label=row.label, format=row.format,
                 order=tuple(p + 1 for p in row.order), stream=row.stream + 1, standard=standard)


# Standard arguments whose extents, strides and scalars all differ, so that a
# value in the wrong position shows.
ENTRIES = {e.name: e for e in [
    _entry("tau_tail_apply_cuda", {1: (2, 5, 96), 2: (4, 16), 3: (3,), 4: (3,), 5: -7}),
    _entry("moe_sum_bf16", {1: (4, 2, 64), 2: (4, 64)}),
    _entry("rotary_embedding",
           {1: (2, 5), 2: (10, 4, 16), 3: Strided((10, 2, 8), (96, 8, 1)), 4: 33, 5: (40, 32)}),
    _entry("reshape_and_cache_flash",
           {1: (5, 3, 6), 2: (6, 2, 5), 3: (4, 12, 2, 8), 4: (2,), 5: (7,), 6: (1,), 7: (1,),
            8: 21, 9: -9}),
    _entry("fused_mlp_gelu_bias_residual",
           {1: (8, 64), 2: (8, 256), 3: (8, 64), 4: (256, 64), 5: (256,), 6: (64, 256), 7: (64,),
            8: (8, 64), 9: -5}),
    _entry("fused_linear_bias_residual",
           {1: (8, 128), 2: (8, 64), 3: (128, 64), 4: (128,), 5: (8, 128), 6: 11}),
    # argument 4 is 1: argument 5 is viewed
    _entry("linear", {1: (8, 128), 2: (8, 64), 3: (128, 64), 4: 1, 5: (128,), 6: 12}),
]}

# (entry, argument counted from 1, dimensions it needs at least): the views
# with a dimension floor, for the seven entries.
NDIM = [(name, position + 1, needed) for name in ENTRIES
        for position, needed in TABLE[name].min_dims.items()]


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
