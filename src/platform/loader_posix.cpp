// The loader on POSIX systems: dlopen and dlsym. The number after "Win32
// error" is errno right after the failed call; dlerror's text becomes the
// exception's __cause__ as an OSError. An ELF file cut short is refused before
// dlopen maps it (ENOEXEC, with what is cut as the cause).
#include "platform/loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

// glibc 2.34 moved the loader functions from libdl into the C library under a
// new symbol version, which is what a build on it binds to by default, and
// which no older glibc has. The functions behind both versions are the same:
// binding to the first ones lets the module load on glibc 2.28 systems too.
#if defined(__GLIBC__) && defined(__x86_64__) && __GLIBC_PREREQ(2, 34)
__asm__(".symver dlopen,dlopen@GLIBC_2.2.5");
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
__asm__(".symver dlerror,dlerror@GLIBC_2.2.5");
#endif

namespace tavrine {
namespace {

// Room for a path of the kernel directory's size and the loader's words.
constexpr size_t kLoaderTextCapacity = 2048;

/// Copies dlerror's text into `text`, cut to it, and returns it (null when the
/// loader has none). The C library frees its text at the next loader call, and
/// building an exception can run Python code (a finaliser during a collection)
/// that makes one, so the copy is taken before any call into the interpreter.
const char *copy_loader_text(char (&text)[kLoaderTextCapacity]) {
  const char *why = dlerror();
  if (!why) return nullptr;
  std::snprintf(text, sizeof text, "%s", why);
  return text;
}

void raise_cannot_load(const char *path, unsigned long code, const char *why) {
  PyErr_Format(PyExc_RuntimeError, "Cannot load kernel '%s' (Win32 error %lu)", path, code);
  if (why) attach_cause(PyExc_OSError, why);
}

/// Reads exactly `size` bytes at `offset`; false when the file has fewer.
bool read_at(int fd, void *into, size_t size, uint64_t offset) {
  auto *bytes = static_cast<char *>(into);
  while (size) {
    ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

/// The program headers of an ELF file of one class (Ehdr, Phdr: its types),
/// each load segment tested against the file's size. Returns false with
/// `why` written when a segment's file bytes, or the headers themselves, lie
/// past the end of the file.
template <class Ehdr, class Phdr>
bool segments_within(int fd, uint64_t file_size, const char *path,
                     char (&why)[kLoaderTextCapacity]) {
  Ehdr header;
  if (!read_at(fd, &header, sizeof header, 0)) {
    std::snprintf(why, sizeof why, "%s: the ELF header lies past the end of the file (%llu "
                  "bytes): the file is cut short", path, static_cast<unsigned long long>(file_size));
    return false;
  }
  if (header.e_phentsize != sizeof(Phdr)) return true;  // not ours to judge: the loader says
  const uint64_t table_end = uint64_t(header.e_phoff) + uint64_t(header.e_phnum) * sizeof(Phdr);
  if (table_end > file_size) {
    std::snprintf(why, sizeof why, "%s: the ELF program headers (bytes %llu to %llu) lie past the "
                  "end of the file (%llu bytes): the file is cut short", path,
                  static_cast<unsigned long long>(header.e_phoff),
                  static_cast<unsigned long long>(table_end),
                  static_cast<unsigned long long>(file_size));
    return false;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr segment;
    if (!read_at(fd, &segment, sizeof segment, uint64_t(header.e_phoff) + i * sizeof(Phdr))) {
      return true;  // changed under us: the loader says what it finds
    }
    if (segment.p_type != PT_LOAD) continue;
    const uint64_t end = uint64_t(segment.p_offset) + uint64_t(segment.p_filesz);
    if (end < segment.p_offset || end > file_size) {
      std::snprintf(why, sizeof why, "%s: ELF load segment %u (file bytes %llu to %llu) lies "
                    "past the end of the file (%llu bytes): the file is cut short", path, i,
                    static_cast<unsigned long long>(segment.p_offset),
                    static_cast<unsigned long long>(end),
                    static_cast<unsigned long long>(file_size));
      return false;
    }
  }
  return true;
}

/// Whether the loader may map `path`: false, with `why` written, for an ELF
/// file whose load segments lie past its end (one cut short by an interrupted
/// copy or download). The loader maps such segments and the process dies of
/// a bus error on its first touch of a page past the end, instead of
/// failing. Anything else (no such file, not an ELF file, another byte order
/// or class) is the loader's to judge and report.
bool mappable(const char *path, char (&why)[kLoaderTextCapacity]) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  bool ok = true;
  unsigned char ident[EI_NIDENT];
  off_t end = -1;
  // The size from lseek, not fstat: glibc 2.33 gave fstat a symbol of its own,
  // which older systems lack. A directory fails the read and is the loader's.
  if (read_at(fd, ident, sizeof ident, 0) && std::memcmp(ident, ELFMAG, SELFMAG) == 0 &&
      (end = lseek(fd, 0, SEEK_END)) >= 0) {
    const bool native_order =
        ident[EI_DATA] == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB);
    const uint64_t size = static_cast<uint64_t>(end);
    if (native_order && ident[EI_CLASS] == ELFCLASS64) {
      ok = segments_within<Elf64_Ehdr, Elf64_Phdr>(fd, size, path, why);
    } else if (native_order && ident[EI_CLASS] == ELFCLASS32) {
      ok = segments_within<Elf32_Ehdr, Elf32_Phdr>(fd, size, path, why);
    }
  }
  close(fd);
  return ok;
}

}  // namespace

void *open_kernel_library(const char *path) {
  {
    char why[kLoaderTextCapacity];
    if (!mappable(path, why)) {
      raise_cannot_load(path, ENOEXEC, why);
      return nullptr;
    }
  }
  errno = 0;
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle) return handle;
  unsigned long code = static_cast<unsigned long>(errno);
  char text[kLoaderTextCapacity];
  raise_cannot_load(path, code, copy_loader_text(text));
  return nullptr;
}

void *refuse_cut_kernel_path(const char *cut_path) {
  raise_cannot_load(cut_path, ENAMETOOLONG, nullptr);
  return nullptr;
}

void *resolve_library_symbol(void *handle, const char *symbol) {
  dlerror();  // so that the text read below is this lookup's
  errno = 0;
  void *address = dlsym(handle, symbol);
  if (address) return address;
  unsigned long code = static_cast<unsigned long>(errno);
  char text[kLoaderTextCapacity];
  const char *why = copy_loader_text(text);
  PyErr_Format(PyExc_RuntimeError, "Symbol not found: %s (Win32 error %lu)", symbol, code);
  if (why) attach_cause(PyExc_OSError, why);
  return nullptr;
}

void *open_cuda_driver_library() {
  void *handle = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  if (handle) return handle;
  char text[kLoaderTextCapacity];
  const char *why = copy_loader_text(text);
  PyErr_SetString(PyExc_RuntimeError, "dlopen(libcuda.so.1) failed");
  if (why) attach_cause(PyExc_OSError, why);
  return nullptr;
}

}  // namespace tavrine
