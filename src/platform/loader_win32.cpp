// The loader on Windows: the UTF-8 path is converted to UTF-16 and opened with
// LoadLibraryExW, searching the library's own dependencies only in the
// application's directory, the system directory and the directories the
// process added. Failures show GetLastError's code.
#include "platform/loader.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>

namespace tavrine {
namespace {

void *raise_cannot_load(const char *path, unsigned long code) {
  PyErr_Format(PyExc_RuntimeError, "Cannot load kernel '%s' (Win32 error %lu)", path, code);
  return nullptr;
}

}  // namespace

void *open_kernel_library(const char *path) {
  int units = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
  if (units <= 0) return raise_cannot_load(path, GetLastError());
  auto *wide = static_cast<wchar_t *>(std::malloc(sizeof(wchar_t) * static_cast<size_t>(units)));
  if (!wide) return PyErr_NoMemory();
  MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, units);
  HMODULE handle = LoadLibraryExW(wide, nullptr,
                                  LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_USER_DIRS);
  unsigned long code = handle ? 0 : GetLastError();
  std::free(wide);
  if (!handle) return raise_cannot_load(path, code);
  return reinterpret_cast<void *>(handle);
}

void *refuse_cut_kernel_path(const char *cut_path) {
  return raise_cannot_load(cut_path, ERROR_FILENAME_EXCED_RANGE);
}

void *resolve_library_symbol(void *handle, const char *symbol) {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle), symbol);
  if (address) return reinterpret_cast<void *>(address);
  PyErr_Format(PyExc_RuntimeError, "Symbol not found: %s (Win32 error %lu)", symbol,
               static_cast<unsigned long>(GetLastError()));
  return nullptr;
}

void *open_cuda_driver_library() {
  // The plain file name: the loader's default search order finds the driver.
  HMODULE handle = LoadLibraryA("nvcuda.dll");
  if (handle) return reinterpret_cast<void *>(handle);
  PyErr_SetString(PyExc_RuntimeError, "LoadLibraryA(nvcuda.dll) failed");
  return nullptr;
}

}  // namespace tavrine
