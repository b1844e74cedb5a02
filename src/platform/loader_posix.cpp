// The loader on POSIX systems: dlopen and dlsym. The number after "Win32
// error" is errno right after the failed call; dlerror's text becomes the
// exception's __cause__ as an OSError.
#include "platform/loader.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>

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

}  // namespace

void *open_kernel_library(const char *path) {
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
