// The CUDA driver binding and the CUDA result check. The driver library is
// opened at run time and its entry points bound by name; nothing of it is
// linked.
#include "cubin/cuda_driver.h"

#include <cstdio>

#include "platform/loader.h"

namespace tavrine {

CudaDriver g_cuda;

namespace {

constexpr size_t kMessageSize = 512;

/// Writes "CUDA error <code>[ <name>][: <description>]" with the driver's texts
/// for the code, cut to the buffer. Returns whether the driver gave either text.
bool describe_cuda_error(CUresult result, char (&text)[kMessageSize]) {
  const char *name = nullptr;
  const char *description = nullptr;
  // Their results are ignored: only whether a text came back counts.
  if (g_cuda.cuGetErrorName) g_cuda.cuGetErrorName(result, &name);
  if (g_cuda.cuGetErrorString) g_cuda.cuGetErrorString(result, &description);
  std::snprintf(text, sizeof text, "CUDA error %d%s%s%s%s", static_cast<int>(result),
                name ? " " : "", name ? name : "", description ? ": " : "",
                description ? description : "");
  return name || description;
}

/// One entry point's address, or null with "Symbol not found" raised (which
/// replaces the exception of an earlier missing one) and `missing` set.
void *find_entry_point(void *library, const char *name, bool &missing) {
  void *address = resolve_library_symbol(library, name);
  if (!address) missing = true;
  return address;
}

}  // namespace

int bind_cuda_driver() {
  // Every unbound attempt starts over: the library is opened again (the loader
  // hands back the same one) and every pointer is written again.
  void *library = open_cuda_driver_library();
  if (!library) return -1;
  bool missing = false;
#define TAVRINE_LOOK_UP(name, parameters) \
  g_cuda.name = reinterpret_cast<name##_fn *>(find_entry_point(library, #name, missing));
  TAVRINE_CUDA_DRIVER_ENTRY_POINTS(TAVRINE_LOOK_UP)
#undef TAVRINE_LOOK_UP
  if (missing) return -1;  // the exception names the last missing entry point

  CUresult result = g_cuda.cuInit(0);
  if (result != CUDA_SUCCESS) {
    // The message stays fixed; the driver's texts for the code, where it has
    // any, go to the cause so that the user learns why.
    char detail[kMessageSize];
    bool described = describe_cuda_error(result, detail);
    PyErr_SetString(PyExc_RuntimeError, "cuInit(0) failed");
    if (described) attach_cause(PyExc_RuntimeError, detail);
    return -1;
  }
  g_cuda.ready = 1;
  return 0;
}

int raise_cuda_error(CUresult result, const char *label) {
  char detail[kMessageSize];
  describe_cuda_error(result, detail);
  PyErr_Format(PyExc_RuntimeError, "%s failed: %s", label, detail);
  return -1;
}

}  // namespace tavrine
