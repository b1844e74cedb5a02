/* An allocation-counting preload: LD_PRELOAD=libbench_alloc_count.so puts
 * these in front of the C library's allocator. Each call is counted for the
 * calling thread, then handed to the C library's own function;
 * bench_malloc_count() reads the count of the calling thread. */
#define _GNU_SOURCE
#include <stddef.h>
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *pointer, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

/* initial-exec: a preloaded library has static TLS, and the access never calls
 * into the dynamic loader (which could allocate). */
static __thread uint64_t count __attribute__((tls_model("initial-exec")));

EXPORT uint64_t bench_malloc_count(void) { return count; }

EXPORT void *malloc(size_t size) {
  ++count;
  return __libc_malloc(size);
}

EXPORT void *calloc(size_t n, size_t size) {
  ++count;
  return __libc_calloc(n, size);
}

EXPORT void *realloc(void *pointer, size_t size) {
  ++count;
  return __libc_realloc(pointer, size);
}

EXPORT void *memalign(size_t alignment, size_t size) {
  ++count;
  return __libc_memalign(alignment, size);
}

EXPORT void *aligned_alloc(size_t alignment, size_t size) {
  ++count;
  return __libc_memalign(alignment, size);
}

EXPORT int posix_memalign(void **out, size_t alignment, size_t size) {
  ++count;
  void *pointer = __libc_memalign(alignment, size);
  if (!pointer) return 12; /* ENOMEM */
  *out = pointer;
  return 0;
}
