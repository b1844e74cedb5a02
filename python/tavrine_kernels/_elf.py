"""Reading shared libraries and the loader's cache as files, without loading them.

`python -m tavrine_kernels info` uses these to tell a host build of a kernel
library from a CUDA build (and which GPU architectures the CUDA build carries),
to read what a library exports, and to find the CUDA driver library without
opening it; tools/check_wheels.py to check what the wheels' libraries export.
"""

import struct
from typing import Dict, List, NamedTuple, Optional, Tuple

# nvcc puts the device code of a CUDA C++ library into this section as one or
# more fat binaries: a header, then one entry per cubin (SASS) or PTX text.
FATBIN_SECTION = ".nv_fatbin"
_FATBIN_MAGIC = 0xBA55ED50
_FATBIN_HEADER = struct.Struct("<IHHQ")        # magic, version, header size, entries' size
_FATBIN_ENTRY = struct.Struct("<HHIQ12xI8xI")  # kind, version, header size, payload size, arch, flags
_KIND_PTX, _KIND_SASS = 1, 2
# Entry flags of architecture-specific (sm_90a) and family (sm_100f) targets,
# as nvcc 13 writes them.
_SUFFIX_FLAGS = ((0x100000, "a"), (0x200000, "f"))


class ElfFile(NamedTuple):
    machine: int
    sections: Dict[str, Tuple[int, int]]  # name -> (file offset, size)


def read_elf(path) -> Optional[ElfFile]:
    """The machine and the sections of a 64-bit little-endian ELF file; None for any other file."""
    try:
        return _read_elf(path)
    except struct.error:  # a table that runs past the end of the file
        return None


def _read_elf(path) -> Optional[ElfFile]:
    with open(path, "rb") as f:
        header = f.read(64)
        if len(header) < 64 or header[:4] != b"\x7fELF" or header[4:6] != b"\x02\x01":
            return None
        machine = struct.unpack_from("<H", header, 18)[0]
        shoff, = struct.unpack_from("<Q", header, 40)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", header, 58)
        if shentsize < 64 or shstrndx >= shnum:
            return ElfFile(machine, {})
        f.seek(shoff)
        table = f.read(shentsize * shnum)
        if len(table) < shentsize * shnum:
            return ElfFile(machine, {})
        rows = [struct.unpack_from("<I20xQQ", table, i * shentsize) for i in range(shnum)]
        names_offset, names_size = rows[shstrndx][1:]
        f.seek(names_offset)
        names = f.read(names_size)
    sections = {}
    for name_at, offset, size in rows:
        end = names.find(b"\0", name_at)
        if 0 <= name_at < len(names) and end > name_at:
            sections[names[name_at:end].decode("ascii", "replace")] = (offset, size)
    return ElfFile(machine, sections)


def exported_symbols(path, elf: Optional[ElfFile] = None) -> List[str]:
    """The names of the functions and objects that a shared library defines and
    exports (global or weak, default or protected visibility), in table order."""
    elf = elf or read_elf(path)
    if elf is None or ".dynsym" not in elf.sections or ".dynstr" not in elf.sections:
        return []
    with open(path, "rb") as f:
        (symbols_at, symbols_size), (names_at, names_size) = elf.sections[".dynsym"], elf.sections[".dynstr"]
        f.seek(symbols_at)
        symbols = f.read(symbols_size)
        f.seek(names_at)
        names = f.read(names_size)
    exported = []
    for at in range(0, len(symbols) - 23, 24):
        name_at, info, other, section = struct.unpack_from("<IBBH", symbols, at)
        if section != 0 and info >> 4 in (1, 2, 10) and other & 3 in (0, 3):
            exported.append(names[name_at:names.find(b"\0", name_at)].decode("utf-8", "replace"))
    return exported


class CudaArchitectures(NamedTuple):
    sass: List[str]  # "sm_80", ...: machine code the GPU runs as it is
    ptx: List[str]   # "compute_90", ...: text the driver compiles for newer GPUs


def cuda_architectures(path, elf: Optional[ElfFile] = None) -> Optional[CudaArchitectures]:
    """The architectures in a library's fat binaries, sorted, or None when it has no
    fat binary section (a host build)."""
    elf = elf or read_elf(path)
    if elf is None or FATBIN_SECTION not in elf.sections:
        return None
    offset, size = elf.sections[FATBIN_SECTION]
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(size)
    found = {_KIND_SASS: set(), _KIND_PTX: set()}
    at = 0
    while at + _FATBIN_HEADER.size <= len(data):
        magic, _, header_size, entries_size = _FATBIN_HEADER.unpack_from(data, at)
        if magic != _FATBIN_MAGIC:
            break
        entry, end = at + header_size, min(at + header_size + entries_size, len(data))
        while entry + _FATBIN_ENTRY.size <= end:
            kind, _, entry_size, payload, arch, flags = _FATBIN_ENTRY.unpack_from(data, entry)
            if kind in found:
                suffix = "".join(s for bit, s in _SUFFIX_FLAGS if flags & bit)
                found[kind].add((arch, suffix))
            if entry_size == 0:
                break
            entry += entry_size + payload
        at = (end + 7) & ~7  # fat binaries follow each other 8-byte aligned
    def names(prefix, kind):
        return [f"{prefix}_{arch}{suffix}" for arch, suffix in sorted(found[kind])]
    return CudaArchitectures(names("sm", _KIND_SASS), names("compute", _KIND_PTX))


def ld_cache_paths(soname: str, cache="/etc/ld.so.cache") -> List[str]:
    """The paths that the dynamic loader's cache lists for a file name, in its order
    (glibc's "glibc-ld.so.cache1.1" format; an empty list when the cache is absent
    or in another format)."""
    try:
        with open(cache, "rb") as f:
            data = f.read()
    except OSError:
        return []
    magic = b"glibc-ld.so.cache1.1"
    start = data.find(magic)
    if start < 0:
        return []
    count, = struct.unpack_from("<I", data, start + len(magic))
    entries = start + 48
    def text(at):
        at += start
        return data[at:data.find(b"\0", at)].decode("utf-8", "replace")
    paths = []
    for i in range(count):
        at = entries + 24 * i
        if at + 24 > len(data):
            break
        _, key, value = struct.unpack_from("<iII", data, at)
        if text(key) == soname:
            paths.append(text(value))
    return paths
