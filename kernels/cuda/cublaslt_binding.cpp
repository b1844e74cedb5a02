// Finds cuBLASLt at run time and binds its functions by name. Looked for, in
// order: the nvidia-cublas package's folder in the site-packages folder that
// holds this library (where pip puts both for one interpreter), then the
// system loader (LD_LIBRARY_PATH, the loader cache, or a copy already loaded
// into the process, as torch's CUDA build loads it). The soname of the CUDA
// major this library was built with is tried first, then the other one.
#include "cublaslt_binding.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace tavrine_lt {
namespace {

constexpr size_t kPathSize = 4096;

// nvidia-cublas (CUDA 13) and nvidia-cublas-cu12 lay their library out as
// these paths under site-packages; the system loader knows them by soname.
struct Candidate {
  const char *package_path;
  const char *soname;
};
#if TAVRINE_CUDA_MAJOR == 12
constexpr Candidate kCandidates[] = {{"nvidia/cublas/lib/libcublasLt.so.12", "libcublasLt.so.12"},
                                     {"nvidia/cu13/lib/libcublasLt.so.13", "libcublasLt.so.13"}};
#else
constexpr Candidate kCandidates[] = {{"nvidia/cu13/lib/libcublasLt.so.13", "libcublasLt.so.13"},
                                     {"nvidia/cublas/lib/libcublasLt.so.12", "libcublasLt.so.12"}};
#endif

Api g_api;
bool g_bound;

/// The end of the last "/<name>/" in `path`, or null.
const char *after_last_folder(const char *path, const char *name) {
  const char *found = nullptr;
  for (const char *at = std::strstr(path, name); at; at = std::strstr(at + 1, name)) found = at;
  return found ? found + std::strlen(name) - 1 : nullptr;  // keeps the folder, drops its slash
}

/// The site-packages folder that holds this library: the last folder on its
/// path named site-packages or dist-packages, else the folder above the
/// library's own (the package directory's parent). False when the library's
/// path is unknown or too long.
bool find_site_packages(char (&out)[kPathSize]) {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void *>(&find_site_packages), &info) || !info.dli_fname) return false;
  const size_t length = std::strlen(info.dli_fname);
  if (length >= kPathSize) return false;
  std::memcpy(out, info.dli_fname, length + 1);

  for (const char *folder : {"/site-packages/", "/dist-packages/"}) {
    if (const char *end = after_last_folder(out, folder)) {
      out[end - out] = '\0';
      return true;
    }
  }
  for (int level = 0; level < 2; ++level) {  // the file, then its folder
    char *slash = std::strrchr(out, '/');
    if (!slash) return false;
    *slash = '\0';
  }
  return true;
}

void *open_library() {
  char site[kPathSize];
  if (find_site_packages(site)) {
    for (const Candidate &candidate : kCandidates) {
      char path[kPathSize];
      const int written = std::snprintf(path, sizeof path, "%s/%s", site, candidate.package_path);
      if (written <= 0 || static_cast<size_t>(written) >= sizeof path) continue;
      if (void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL)) return library;
    }
  }
  for (const Candidate &candidate : kCandidates) {
    if (void *library = dlopen(candidate.soname, RTLD_NOW | RTLD_LOCAL)) return library;
  }
  return nullptr;
}

}  // namespace

const Api *bind_cublaslt() {
  if (g_bound) return &g_api;
  void *library = open_library();
  if (!library) return nullptr;
  // Filled into a local table and published whole, so that a library lacking
  // one function leaves nothing half bound; the next call looks again.
  Api api;
  bool complete = true;
#define TAVRINE_LT_LOOK_UP(name, result, params)                        \
  api.name = reinterpret_cast<result(*) params>(dlsym(library, #name)); \
  complete = complete && api.name;
  TAVRINE_CUBLASLT_FUNCTIONS(TAVRINE_LT_LOOK_UP)
#undef TAVRINE_LT_LOOK_UP
  if (!complete) return nullptr;  // the handle stays open: dlopen counts its references
  g_api = api;
  g_bound = true;
  return &g_api;
}

}  // namespace tavrine_lt
