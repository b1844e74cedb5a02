"""The CUTLASS Python DSL's kernels for the cubin tests (tests/cute_dsl/):
compiling them once into build/ and reading what the DSL wrote, without
importing the DSL into the test process.

- compiled(): runs tests/cute_dsl/kernels.py in a child interpreter, caches its
  output folder under build/cute-dsl/ keyed by the script, the DSL's version
  and the interpreter, and returns the kernels found there.
- header_structs() and wrapper_arguments(): the argument structs and the host
  wrapper's arguments that export_to_c states in its C header.
- The cubin reading: the function symbols of an image, and each kernel's
  parameters and required block from its .nv.info section."""

import ctypes
import hashlib
import importlib.metadata
import importlib.util
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import types
from pathlib import Path

import pytest

from .build import REPO_DIR, TESTS_DIR

SCRIPT = TESTS_DIR / "cute_dsl" / "kernels.py"
DISTRIBUTION = "nvidia-cutlass-dsl"


def missing_reason():
    """Why the DSL's kernels cannot be compiled here, or None when they can."""
    try:
        importlib.metadata.version(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        return (f"the CUTLASS Python DSL ({DISTRIBUTION}, the 'dsl' extra) is not installed; "
                "tools/test.sh installs it with --with-torch on CPython 3.11")
    if importlib.util.find_spec("torch") is None:
        return "torch is not installed (the DSL's example tensors are torch tensors)"
    return None


def requires_dsl():
    """The skip mark of the tests that need the DSL's kernels."""
    reason = missing_reason()
    return pytest.mark.skipif(reason is not None, reason=reason or "")


_compiled = None


def compiled() -> dict:
    """name -> the compiled kernel: .image (the cubin bytes), .header (the C
    header's text), .kernel_name, .function_attributes, .launch, .function (the jit function's name) and
    .cubin / .header_path (the files)."""
    global _compiled
    if _compiled is None:
        folder = _build()
        manifest = json.loads((folder / "manifest.json").read_text())
        _compiled = {
            name: types.SimpleNamespace(
                name=name, cubin=folder / f"{name}.cubin", header_path=folder / f"{name}.h",
                image=(folder / f"{name}.cubin").read_bytes(),
                header=(folder / f"{name}.h").read_text(), **entry)
            for name, entry in manifest.items()}
    return _compiled


def _build() -> Path:
    key = hashlib.sha256()
    key.update(SCRIPT.read_bytes())
    key.update(importlib.metadata.version(DISTRIBUTION).encode())
    key.update(sys.implementation.cache_tag.encode())
    root = REPO_DIR / "build" / "cute-dsl"
    folder = root / key.hexdigest()[:16]
    if (folder / "manifest.json").is_file():
        return folder
    staging = root / f"{folder.name}.partial-{os.getpid()}"
    shutil.rmtree(staging, ignore_errors=True)
    (staging / "dump").mkdir(parents=True)
    env = dict(os.environ, CUTE_DSL_DUMP_DIR=str(staging / "dump"), CUTE_DSL_KEEP="ir",
               CUTE_DSL_CACHE_DIR=str(staging / "dsl-cache"))
    done = subprocess.run([sys.executable, str(SCRIPT), str(staging)], env=env,
                          capture_output=True, text=True, check=False, timeout=900)
    if done.returncode != 0:
        raise RuntimeError(f"compiling the DSL kernels failed:\n{done.stdout}\n{done.stderr}")
    shutil.rmtree(folder, ignore_errors=True)
    staging.rename(folder)
    return folder


# ---- the C header of export_to_c --------------------------------------------------

_STRUCT = re.compile(r"typedef struct \{([^{}]*)\} (\w+);")
_FIELD = re.compile(r"^\s*([\w\s]+?)\s*(\*?)\s*(\w+)(?:\[(\d+)\])?;\s*$")


def header_structs(header: str) -> dict:
    """typedef name -> [(C type, field name, array length or None)], for the
    header's plain structs (the argument structs and the module handle)."""
    structs = {}
    for body, name in _STRUCT.findall(header):
        fields = []
        for line in body.strip().splitlines():
            match = _FIELD.match(line)
            assert match, f"unexpected field {line!r} in {name}"
            ctype, pointer, field, length = match.groups()
            fields.append((ctype + pointer, field, int(length) if length else None))
        structs[name] = fields
    return structs


def wrapper_arguments(header: str, prefix: str) -> list:
    """The host wrapper's arguments after the module: [(C type, name)], a
    tensor as a pointer to its struct, a scalar by value."""
    match = re.search(rf"int32_t cute_dsl_{prefix}_wrapper\(([^)]*)\)", header)
    assert match, f"no wrapper of {prefix} in the header"
    arguments = []
    for item in match.group(1).split(",")[1:]:
        ctype, name = item.strip().rsplit(" ", 1)
        if name.startswith("*"):
            ctype, name = ctype + " *", name[1:]
        arguments.append((ctype.strip(), name))
    return arguments


# ---- the cubin: ELF sections, symbols, .nv.info -----------------------------------

_SHT_SYMTAB = 2
_STT_FUNC = 2
_EIFMT_NVAL, _EIFMT_BVAL, _EIFMT_HVAL, _EIFMT_SVAL = 1, 2, 3, 4
_EIATTR_REQNTID = 0x10
_EIATTR_KPARAM_INFO = 0x17


def _sections(image: bytes):
    """[(name, type, link, contents)] of a 64-bit little-endian ELF image."""
    assert image[:4] == b"\x7fELF" and image[4] == 2 and image[5] == 1, "not an ELF64 LE image"
    (shoff,) = struct.unpack_from("<Q", image, 0x28)
    entsize, count, names_index = struct.unpack_from("<HHH", image, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", image, shoff + i * entsize) for i in range(count)]
    names = headers[names_index]

    def text_at(table, offset):
        start = table[4] + offset
        return image[start:image.index(b"\0", start)].decode()

    return [(text_at(names, h[0]), h[1], h[6], image[h[4]:h[4] + h[5]]) for h in headers]


def function_symbols(image: bytes) -> list:
    """The names of the image's function symbols, from its symbol table."""
    sections = _sections(image)
    names = []
    for _, kind, link, contents in sections:
        if kind != _SHT_SYMTAB:
            continue
        strings = sections[link][3]
        for offset in range(0, len(contents), 24):
            name, info = struct.unpack_from("<IB", contents, offset)
            if info & 0xF == _STT_FUNC:
                names.append(strings[name:strings.index(b"\0", name)].decode())
    return names


def _kernel_attributes(image: bytes, kernel: str):
    """(attribute, value) of the kernel's .nv.info section, in order."""
    (contents,) = [c for n, _, _, c in _sections(image) if n == f".nv.info.{kernel}"]
    at = 0
    while at < len(contents):
        form, attribute = contents[at], contents[at + 1]
        at += 2
        if form == _EIFMT_NVAL:
            value = b""
        elif form == _EIFMT_BVAL:
            value, at = contents[at:at + 1], at + 1
        elif form == _EIFMT_HVAL:
            value, at = contents[at:at + 2], at + 2
        else:
            assert form == _EIFMT_SVAL, f"unknown .nv.info format {form}"
            (size,) = struct.unpack_from("<H", contents, at)
            value, at = contents[at + 2:at + 2 + size], at + 2 + size
        yield attribute, value


def kernel_parameters(image: bytes, kernel: str) -> list:
    """[(offset, size)] of the kernel's parameters in ordinal order, from its
    EIATTR_KPARAM_INFO records."""
    found = {}
    for attribute, value in _kernel_attributes(image, kernel):
        if attribute == _EIATTR_KPARAM_INFO:
            _, ordinal, offset, flags = struct.unpack("<IHHI", value)
            found[ordinal] = (offset, (flags >> 18) & 0x3FFF)
    assert sorted(found) == list(range(len(found))), f"parameter ordinals {sorted(found)}"
    return [found[i] for i in range(len(found))]


def required_block(image: bytes, kernel: str):
    """The block shape the kernel was compiled for (EIATTR_REQNTID), or None."""
    for attribute, value in _kernel_attributes(image, kernel):
        if attribute == _EIATTR_REQNTID:
            return struct.unpack("<3I", value)
    return None


def tensor_struct_names(kernel) -> list:
    """The header's struct types of the kernel's tensor arguments, in order."""
    structs = header_structs(kernel.header)
    return [ctype[:-2] for ctype, _ in wrapper_arguments(kernel.header, kernel.name)
            if ctype.endswith(" *") and ctype[:-2] in structs]


_CTYPES = {"void*": ctypes.c_void_p, "int32_t": ctypes.c_int32, "int64_t": ctypes.c_int64,
           "float": ctypes.c_float, "double": ctypes.c_double}


def ctypes_struct(fields) -> type:
    """A ctypes Structure laid out as the header's struct (its fields from
    header_structs()): what a caller fills to pass it as a kernel parameter."""
    members = [(name, _CTYPES[ctype] * length if length else _CTYPES[ctype])
               for ctype, name, length in fields]
    return type("HeaderStruct", (ctypes.Structure,), {"_fields_": members})
