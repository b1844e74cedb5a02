// The platform loader: opens kernel libraries and the CUDA driver library and
// finds their exported symbols. Failures raise the bridge's fixed messages,
// with the operating system's last error code after "Win32 error".
#pragma once

#include "module/bridge.h"
#include "platform/errors.h"

namespace tavrine {

#ifdef _WIN32
inline constexpr char kLibrarySuffix[] = ".dll";
#else
inline constexpr char kLibrarySuffix[] = ".so";
#endif

/// Opens the library at a UTF-8 path. On failure raises RuntimeError
/// "Cannot load kernel '<path>' (Win32 error N)" and returns null.
void *open_kernel_library(const char *path);

/// Raises the open failure for a candidate path that did not fit the path
/// buffer and was cut, without opening anything; returns null.
void *refuse_cut_kernel_path(const char *cut_path);

/// Finds an export of an opened library. On failure raises RuntimeError
/// "Symbol not found: <symbol> (Win32 error N)" and returns null.
void *resolve_library_symbol(void *handle, const char *symbol);

/// Opens the CUDA driver library through the loader's normal search:
/// "libcuda.so.1" on POSIX systems, "nvcuda.dll" on Windows. On failure raises
/// RuntimeError "dlopen(libcuda.so.1) failed" (the loader's text as its
/// __cause__) or "LoadLibraryA(nvcuda.dll) failed" and returns null. Opening
/// it again while it is open yields the same library.
void *open_cuda_driver_library();

}  // namespace tavrine
