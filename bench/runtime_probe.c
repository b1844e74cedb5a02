/* A CUDA driver library, libcuda.so.1, that answers the CUDA runtime's
 * start-up from the published driver API alone and writes down what the
 * runtime asks of it, for bench/cute_dsl.py: why the DSL's own launch, which
 * goes through the runtime, cannot run on the benchmark's no-op driver.
 *
 * - cuDriverGetVersion reports 13.0 and cuInit succeeds.
 * - cuGetProcAddress (and _v2) hands back, for every name asked, a stub that
 *   notes that it was called and returns CUDA_ERROR_NOT_SUPPORTED.
 * - cuGetExportTable, which takes an identifier the published API does not
 *   define, notes the identifier and returns CUDA_ERROR_NOT_FOUND.
 * Each event is a line appended to the file that RUNTIME_PROBE_LOG names:
 * "proc NAME", "called NAME", "export-table UUID". Lines go out as they
 * happen, so the record survives a crash of the caller. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PROBE_API __attribute__((visibility("default")))

enum { kNotFound = 500, kNotSupported = 801, kStubs = 4096 };

static FILE *log_file(void) {
  static FILE *file;
  if (!file) {
    const char *path = getenv("RUNTIME_PROBE_LOG");
    file = path ? fopen(path, "a") : NULL;
  }
  return file;
}

static void note(const char *what, const char *detail) {
  FILE *file = log_file();
  if (file) {
    fprintf(file, "%s %s\n", what, detail);
    fflush(file);
  }
}

/* One stub per name handed out, stubs[i] for names[i]; a stub finds its own
 * name by its place in the table. */
typedef int Stub(void);
static Stub *const stubs[kStubs];
static char names[kStubs][128];
static int handed_out;

static int called(Stub *stub) {
  for (int i = 0; i < handed_out; ++i) {
    if (stubs[i] == stub) note("called", names[i]);
  }
  return kNotSupported;
}

#define STUB(i) \
  static int stub_##i(void) { return called(stub_##i); }
#define STUB8(i) STUB(i##0) STUB(i##1) STUB(i##2) STUB(i##3) STUB(i##4) STUB(i##5) STUB(i##6) STUB(i##7)
#define STUB64(i) STUB8(i##0) STUB8(i##1) STUB8(i##2) STUB8(i##3) STUB8(i##4) STUB8(i##5) STUB8(i##6) STUB8(i##7)
#define STUB512(i) STUB64(i##0) STUB64(i##1) STUB64(i##2) STUB64(i##3) STUB64(i##4) STUB64(i##5) STUB64(i##6) STUB64(i##7)
STUB512(1) STUB512(2) STUB512(3) STUB512(4) STUB512(5) STUB512(6) STUB512(7) STUB512(0)
#define REF(i) stub_##i,
#define REF8(i) REF(i##0) REF(i##1) REF(i##2) REF(i##3) REF(i##4) REF(i##5) REF(i##6) REF(i##7)
#define REF64(i) REF8(i##0) REF8(i##1) REF8(i##2) REF8(i##3) REF8(i##4) REF8(i##5) REF8(i##6) REF8(i##7)
#define REF512(i) REF64(i##0) REF64(i##1) REF64(i##2) REF64(i##3) REF64(i##4) REF64(i##5) REF64(i##6) REF64(i##7)
static Stub *const stubs[kStubs] = {REF512(1) REF512(2) REF512(3) REF512(4)
                                           REF512(5) REF512(6) REF512(7) REF512(0)};

PROBE_API int cuDriverGetVersion(int *version) {
  if (version) *version = 13000;
  return 0;
}

PROBE_API int cuInit(unsigned int flags) {
  (void)flags;
  return 0;
}

PROBE_API int cuGetExportTable(const void **table, const void *id) {
  char text[33] = "";
  for (int i = 0; id && i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", ((const uint8_t *)id)[i]);
  note("export-table", text);
  if (table) *table = NULL;
  return kNotFound;
}

PROBE_API int cuGetProcAddress_v2(const char *symbol, void **function, int version,
                                  uint64_t flags, int *status);

PROBE_API int cuGetProcAddress(const char *symbol, void **function, int version, uint64_t flags) {
  return cuGetProcAddress_v2(symbol, function, version, flags, NULL);
}

PROBE_API int cuGetProcAddress_v2(const char *symbol, void **function, int version,
                                  uint64_t flags, int *status) {
  (void)version;
  (void)flags;
  if (status) *status = 0;  /* CU_GET_PROC_ADDRESS_SUCCESS */
  if (!symbol || !function) return 1;
  note("proc", symbol);
  if (!strcmp(symbol, "cuDriverGetVersion")) {
    *function = (void *)cuDriverGetVersion;
  } else if (!strcmp(symbol, "cuInit")) {
    *function = (void *)cuInit;
  } else if (!strcmp(symbol, "cuGetExportTable")) {
    *function = (void *)cuGetExportTable;
  } else if (!strcmp(symbol, "cuGetProcAddress")) {
    *function = (void *)cuGetProcAddress_v2;
  } else {
    if (handed_out == kStubs) return kNotFound;
    snprintf(names[handed_out], sizeof names[handed_out], "%s", symbol);
    *function = (void *)stubs[handed_out++];
  }
  return 0;
}
