// A stand-in for cuBLASLt: every function the GEMM libraries bind, with the
// signatures of kernels/cuda/cublaslt_api.h (checked against the real header
// by tests/test_cublaslt_api.py). It counts calls, keeps the attributes set on
// its descriptors, records the last heuristic query and matmul, and refuses
// algorithms where a test says (standin_cublaslt.h). It computes nothing.
#include "standin_cublaslt.h"

#include <cstring>
#include <string_view>
#include <type_traits>

#include "cublaslt_api.h"

// The stand-in's own forms of the handle types cuBLASLt keeps opaque.
namespace tavrine_lt {
struct OpaqueHandle {};
struct OpaqueMatmulDesc {
  uint32_t epilogue = kEpilogueDefault;
  int32_t transa = kOpN, transb = kOpN;
  const void *bias = nullptr;
};
struct OpaqueMatrixLayout {
  uint64_t rows, cols;
};
struct OpaquePreference {
  StandinHeuristic asked{};
};
}  // namespace tavrine_lt

using namespace tavrine_lt;

namespace {

struct Count {
  const char *name;
  int calls;
};
#define STANDIN_COUNT(name, result, params) {#name, 0},
Count g_counts[] = {TAVRINE_CUBLASLT_FUNCTIONS(STANDIN_COUNT)};
#undef STANDIN_COUNT

int g_live;
StandinMatmul g_matmul;
StandinHeuristic g_heuristic;
uint64_t g_refused_rows;
uint32_t g_refused_epilogue;
int g_heuristic_status;
OpaqueHandle g_handle;
void (*g_hook)(const char *);
int g_matmul_status;

void count(const char *name) {
  for (Count &c : g_counts) {
    if (std::string_view(c.name) == name) ++c.calls;
  }
  if (g_hook) g_hook(name);
}

/// A descriptor or layout made (counted as live until destroyed).
template <class T, class... Values>
Status make(T **out, Values... values) {
  *out = new T{values...};
  ++g_live;
  return kStatusSuccess;
}

template <class T>
Status destroy(T *object) {
  delete object;
  --g_live;
  return kStatusSuccess;
}

}  // namespace

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

STANDIN_EXPORT size_t cublasLtGetVersion(void) {
  count(__func__);
  return 130000;
}

STANDIN_EXPORT Status cublasLtCreate(Handle *handle) {
  count(__func__);
  *handle = &g_handle;
  return kStatusSuccess;
}

STANDIN_EXPORT Status cublasLtMatmulDescCreate(MatmulDesc *desc, ComputeType, DataType) {
  count(__func__);
  return make(desc);
}

STANDIN_EXPORT Status cublasLtMatmulDescDestroy(MatmulDesc desc) {
  count(__func__);
  return destroy(desc);
}

STANDIN_EXPORT Status cublasLtMatmulDescSetAttribute(MatmulDesc desc, MatmulDescAttribute attribute,
                                                     const void *value, size_t bytes) {
  count(__func__);
  switch (attribute) {
    case kDescTransA: std::memcpy(&desc->transa, value, bytes); break;
    case kDescTransB: std::memcpy(&desc->transb, value, bytes); break;
    case kDescEpilogue: std::memcpy(&desc->epilogue, value, bytes); break;
    case kDescBiasPointer: std::memcpy(&desc->bias, value, bytes); break;
  }
  return kStatusSuccess;
}

STANDIN_EXPORT Status cublasLtMatrixLayoutCreate(MatrixLayout *layout, DataType, uint64_t rows,
                                                 uint64_t cols, int64_t) {
  count(__func__);
  return make(layout, rows, cols);
}

STANDIN_EXPORT Status cublasLtMatrixLayoutDestroy(MatrixLayout layout) {
  count(__func__);
  return destroy(layout);
}

STANDIN_EXPORT Status cublasLtMatrixLayoutSetAttribute(MatrixLayout layout, MatrixLayoutAttribute attribute,
                                                       const void *value, size_t bytes) {
  count(__func__);
  if (attribute == kLayoutCols && bytes == sizeof layout->cols) std::memcpy(&layout->cols, value, bytes);
  return kStatusSuccess;
}

STANDIN_EXPORT Status cublasLtMatmulPreferenceCreate(MatmulPreference *preference) {
  count(__func__);
  *preference = new OpaquePreference;
  return kStatusSuccess;
}

STANDIN_EXPORT Status cublasLtMatmulPreferenceDestroy(MatmulPreference preference) {
  count(__func__);
  delete preference;
  return kStatusSuccess;
}

STANDIN_EXPORT Status cublasLtMatmulPreferenceSetAttribute(MatmulPreference preference,
                                                           PreferenceAttribute attribute,
                                                           const void *value, size_t bytes) {
  count(__func__);
  if (attribute == kPrefMaxWorkspaceBytes) std::memcpy(&preference->asked.max_workspace_bytes, value, bytes);
  if (attribute >= kPrefMinAlignmentA && attribute <= kPrefMinAlignmentD) {
    std::memcpy(&preference->asked.min_alignment[attribute - kPrefMinAlignmentA], value, bytes);
  }
  return kStatusSuccess;
}

STANDIN_EXPORT Status cublasLtMatmulAlgoGetHeuristic(Handle, MatmulDesc desc, MatrixLayout, MatrixLayout,
                                                     MatrixLayout, MatrixLayout d, MatmulPreference preference,
                                                     int, HeuristicResult *results, int *found) {
  count(__func__);
  g_heuristic = preference->asked;
  g_heuristic.epilogue = desc->epilogue;
  if (g_heuristic_status != 0) return static_cast<Status>(g_heuristic_status);
  const bool refused = (g_refused_rows && d->rows == g_refused_rows) ||
                       (g_refused_epilogue && desc->epilogue == g_refused_epilogue);
  *found = refused ? 0 : 1;
  results[0] = HeuristicResult{};
  return kStatusSuccess;
}

STANDIN_EXPORT Status cublasLtMatmul(Handle, MatmulDesc desc, const void *alpha, const void *a,
                                     MatrixLayout a_layout, const void *b, MatrixLayout b_layout,
                                     const void *beta, const void *c, MatrixLayout c_layout, void *d,
                                     MatrixLayout d_layout, const MatmulAlgo *, void *workspace,
                                     size_t workspace_bytes, Stream stream) {
  count(__func__);
  g_matmul = StandinMatmul{a, b, c, d, desc->bias, *static_cast<const float *>(alpha),
                           *static_cast<const float *>(beta), desc->epilogue, desc->transa, desc->transb,
                           a_layout->rows, a_layout->cols, b_layout->rows, b_layout->cols,
                           d_layout->rows, d_layout->cols, workspace, workspace_bytes, stream,
                           c_layout == d_layout};
  return static_cast<Status>(g_matmul_status);
}

// Every function above has exactly the type the GEMM libraries bind it with.
#define STANDIN_CHECK(name, result, params) \
  static_assert(std::is_same_v<decltype(&name), decltype(Api::name)>, "signature of " #name);
TAVRINE_CUBLASLT_FUNCTIONS(STANDIN_CHECK)
#undef STANDIN_CHECK

STANDIN_EXPORT int standin_calls(const char *function) {
  for (const Count &c : g_counts) {
    if (std::string_view(c.name) == function) return c.calls;
  }
  return -1;
}
STANDIN_EXPORT int standin_live_objects() { return g_live; }
STANDIN_EXPORT const StandinMatmul *standin_last_matmul() { return &g_matmul; }
STANDIN_EXPORT const StandinHeuristic *standin_last_heuristic() { return &g_heuristic; }
STANDIN_EXPORT void standin_refuse_d_rows(uint64_t rows) { g_refused_rows = rows; }
STANDIN_EXPORT void standin_refuse_epilogue(uint32_t epilogue) { g_refused_epilogue = epilogue; }
STANDIN_EXPORT void standin_set_heuristic_status(int status) { g_heuristic_status = status; }
STANDIN_EXPORT void standin_set_matmul_status(int status) { g_matmul_status = status; }
STANDIN_EXPORT void standin_set_call_hook(void (*hook)(const char *function)) { g_hook = hook; }
