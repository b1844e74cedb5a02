// The loader on POSIX systems: dlopen and dlsym. The number after "Win32
// error" is errno right after the failed call; dlerror's text becomes the
// exception's __cause__ as an OSError.
#include "platform/loader.h"

#include <dlfcn.h>

#include <cerrno>

namespace tavrine {
namespace {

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
  raise_cannot_load(path, code, dlerror());
  return nullptr;
}

void *refuse_cut_kernel_path(const char *cut_path) {
  raise_cannot_load(cut_path, ENAMETOOLONG, nullptr);
  return nullptr;
}

void *resolve_kernel_symbol(void *handle, const char *symbol) {
  dlerror();  // so that the text read below is this lookup's
  errno = 0;
  void *address = dlsym(handle, symbol);
  if (address) return address;
  unsigned long code = static_cast<unsigned long>(errno);
  const char *why = dlerror();
  PyErr_Format(PyExc_RuntimeError, "Symbol not found: %s (Win32 error %lu)", symbol, code);
  if (why) attach_cause(PyExc_OSError, why);
  return nullptr;
}

void *open_cuda_driver_library() {
  void *handle = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  if (handle) return handle;
  const char *why = dlerror();
  PyErr_SetString(PyExc_RuntimeError, "dlopen(libcuda.so.1) failed");
  if (why) attach_cause(PyExc_OSError, why);
  return nullptr;
}

}  // namespace tavrine
