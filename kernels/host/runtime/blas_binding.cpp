// Finds OpenBLAS at run time and binds its functions by name. Looked for, in
// order: the scipy-openblas32 package's library in the site-packages folder
// that holds this library (where pip puts both for one interpreter), then the
// system loader by file name (LD_LIBRARY_PATH, the loader cache, or a copy
// already loaded into the process).
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "cpu_runtime.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr const char *kPackagePath = "scipy_openblas32/lib/libscipy_openblas.so";
constexpr const char *kFileName = "libscipy_openblas.so";

pthread_mutex_t g_bind_lock = PTHREAD_MUTEX_INITIALIZER;
tavrine_blas::Api g_api;
std::atomic<bool> g_bound{false};
char g_path[kPathSize];

/// The site-packages folder that holds this library: the last folder on its
/// path named site-packages or dist-packages, else the folder two above the
/// library's own (host_kernels, then the package directory). False when the
/// library's path is unknown or too long.
bool find_site_packages(char (&out)[kPathSize]) {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void *>(&find_site_packages), &info) || !info.dli_fname) return false;
  const size_t length = std::strlen(info.dli_fname);
  if (length >= kPathSize) return false;
  std::memcpy(out, info.dli_fname, length + 1);
  for (const char *folder : {"/site-packages/", "/dist-packages/"}) {
    const char *found = nullptr;
    for (const char *at = std::strstr(out, folder); at; at = std::strstr(at + 1, folder)) found = at;
    if (found) {
      out[found - out + std::strlen(folder) - 1] = '\0';
      return true;
    }
  }
  for (int level = 0; level < 3; ++level) {  // the file, host_kernels, the package
    char *slash = std::strrchr(out, '/');
    if (!slash) return false;
    *slash = '\0';
  }
  return true;
}

/// Opens the library and records its path; null when none opens.
void *open_library() {
  char site[kPathSize];
  if (find_site_packages(site)) {
    char path[kPathSize];
    const int written = std::snprintf(path, sizeof path, "%s/%s", site, kPackagePath);
    if (written > 0 && static_cast<size_t>(written) < sizeof path) {
      if (void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        std::memcpy(g_path, path, static_cast<size_t>(written) + 1);
        return library;
      }
    }
  }
  void *library = dlopen(kFileName, RTLD_NOW | RTLD_LOCAL);
  if (library) {
    // The file the loader chose, from any of the library's symbols.
    Dl_info info;
    void *symbol = dlsym(library, "scipy_openblas_get_config");
    if (symbol && dladdr(symbol, &info) && info.dli_fname && std::strlen(info.dli_fname) < kPathSize) {
      std::strcpy(g_path, info.dli_fname);
    } else {
      std::strcpy(g_path, kFileName);
    }
  }
  return library;
}

const tavrine_blas::Api *bind() {
  if (g_bound.load(std::memory_order_acquire)) return &g_api;
  pthread_mutex_lock(&g_bind_lock);
  if (!g_bound.load(std::memory_order_relaxed)) {
    if (void *library = open_library()) {
      // Filled into a local table and published whole, so that a library
      // lacking one function leaves nothing half bound; the next call looks
      // again (the handle stays open: dlopen counts its references).
      tavrine_blas::Api api;
      bool complete = true;
#define TAVRINE_OPENBLAS_LOOK_UP(symbol, result, params)                   \
  api.symbol = reinterpret_cast<result(*) params>(dlsym(library, #symbol)); \
  complete = complete && api.symbol;
      TAVRINE_OPENBLAS_FUNCTIONS(TAVRINE_OPENBLAS_LOOK_UP)
#undef TAVRINE_OPENBLAS_LOOK_UP
      if (complete) {
        // Every product runs on the pool's threads, one single-threaded BLAS
        // call per share, so the BLAS's own workers are never woken (and
        // never spin beside the pool's or torch's).
        api.scipy_openblas_set_num_threads(1);
        g_api = api;
        g_bound.store(true, std::memory_order_release);
      }
    }
  }
  pthread_mutex_unlock(&g_bind_lock);
  return g_bound.load(std::memory_order_relaxed) ? &g_api : nullptr;
}

}  // namespace

TAVRINE_CPU_EXPORT const tavrine_blas::Api *tavrine_cpu_blas(void) {
  return bind();
}

TAVRINE_CPU_EXPORT const char *tavrine_cpu_blas_path(void) { return bind() ? g_path : nullptr; }

TAVRINE_CPU_EXPORT const char *tavrine_cpu_blas_config(void) {
  const tavrine_blas::Api *api = bind();
  return api ? api->scipy_openblas_get_config() : nullptr;
}
