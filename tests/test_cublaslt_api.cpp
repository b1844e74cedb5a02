// Compiled (never run) by test_cublaslt_api.py against the real cublasLt.h of
// the nvidia-cublas wheel: every static_assert compares one of our
// declarations in cublaslt_api.h with cuBLASLt's own.
#include <cublasLt.h>

#include <cstddef>
#include <type_traits>

#include "cublaslt_api.h"

namespace ours = tavrine_lt;

// Maps a type written with our declarations to the same type written with
// cuBLASLt's, so that a whole function type can be compared with std::is_same.
template <class T> struct theirs { using type = T; };
template <class T> using theirs_t = typename theirs<T>::type;
template <class T> struct theirs<T *> { using type = theirs_t<T> *; };
template <class T> struct theirs<const T> { using type = const theirs_t<T>; };
template <class R, class... A> struct theirs<R(A...)> { using type = theirs_t<R>(theirs_t<A>...); };
template <> struct theirs<ours::Status> { using type = ::cublasStatus_t; };
template <> struct theirs<ours::DataType> { using type = ::cudaDataType_t; };
template <> struct theirs<ours::ComputeType> { using type = ::cublasComputeType_t; };
template <> struct theirs<ours::MatmulDescAttribute> { using type = ::cublasLtMatmulDescAttributes_t; };
template <> struct theirs<ours::PreferenceAttribute> { using type = ::cublasLtMatmulPreferenceAttributes_t; };
template <> struct theirs<ours::MatrixLayoutAttribute> { using type = ::cublasLtMatrixLayoutAttribute_t; };
template <> struct theirs<ours::OpaqueHandle> { using type = ::cublasLtContext; };
template <> struct theirs<ours::OpaqueMatmulDesc> { using type = ::cublasLtMatmulDescOpaque_t; };
template <> struct theirs<ours::OpaqueMatrixLayout> { using type = ::cublasLtMatrixLayoutOpaque_t; };
template <> struct theirs<ours::OpaquePreference> { using type = ::cublasLtMatmulPreferenceOpaque_t; };
template <> struct theirs<ours::OpaqueStream> { using type = ::CUstream_st; };
template <> struct theirs<ours::MatmulAlgo> { using type = ::cublasLtMatmulAlgo_t; };
template <> struct theirs<ours::HeuristicResult> { using type = ::cublasLtMatmulHeuristicResult_t; };

// Each function: our pointer's function type, mapped, is exactly cuBLASLt's.
#define CHECK_SIGNATURE(name, result, params)                                                  \
  static_assert(std::is_same_v<theirs_t<std::remove_pointer_t<decltype(ours::Api::name)>>, \
                               decltype(::name)>,                                              \
                "signature of " #name);
TAVRINE_CUBLASLT_FUNCTIONS(CHECK_SIGNATURE)
#undef CHECK_SIGNATURE

static_assert(std::is_same_v<theirs_t<ours::Handle>, ::cublasLtHandle_t>);
static_assert(std::is_same_v<theirs_t<ours::MatmulDesc>, ::cublasLtMatmulDesc_t>);
static_assert(std::is_same_v<theirs_t<ours::MatrixLayout>, ::cublasLtMatrixLayout_t>);
static_assert(std::is_same_v<theirs_t<ours::MatmulPreference>, ::cublasLtMatmulPreference_t>);
static_assert(std::is_same_v<theirs_t<ours::Stream>, ::cudaStream_t>);

// Enumerations passed by value: same size and alignment as cuBLASLt's.
#define CHECK_SAME_SIZE(ours_type, their_type)                                     \
  static_assert(sizeof(ours::ours_type) == sizeof(::their_type), "size of " #ours_type); \
  static_assert(alignof(ours::ours_type) == alignof(::their_type), "alignment of " #ours_type);
CHECK_SAME_SIZE(Status, cublasStatus_t)
CHECK_SAME_SIZE(DataType, cudaDataType_t)
CHECK_SAME_SIZE(ComputeType, cublasComputeType_t)
CHECK_SAME_SIZE(Operation, cublasOperation_t)
CHECK_SAME_SIZE(MatmulDescAttribute, cublasLtMatmulDescAttributes_t)
CHECK_SAME_SIZE(PreferenceAttribute, cublasLtMatmulPreferenceAttributes_t)
CHECK_SAME_SIZE(MatrixLayoutAttribute, cublasLtMatrixLayoutAttribute_t)
#undef CHECK_SAME_SIZE

// The epilogue attribute's value is a uint32_t holding a cublasLtEpilogue_t;
// the transposition attributes' an int32_t holding a cublasOperation_t.
static_assert(std::is_same_v<std::underlying_type_t<ours::Epilogue>, uint32_t>);
static_assert(sizeof(ours::Operation) == sizeof(int32_t));

#define CHECK_VALUE(ours_name, their_name) \
  static_assert(static_cast<long long>(ours::ours_name) == static_cast<long long>(::their_name), "value of " #ours_name);
CHECK_VALUE(kStatusSuccess, CUBLAS_STATUS_SUCCESS)
CHECK_VALUE(kStatusNotSupported, CUBLAS_STATUS_NOT_SUPPORTED)
CHECK_VALUE(kStatusInvalidValue, CUBLAS_STATUS_INVALID_VALUE)
CHECK_VALUE(kLayoutCols, CUBLASLT_MATRIX_LAYOUT_COLS)
CHECK_VALUE(kR32F, CUDA_R_32F)
CHECK_VALUE(kR16F, CUDA_R_16F)
CHECK_VALUE(kR16BF, CUDA_R_16BF)
CHECK_VALUE(kCompute32F, CUBLAS_COMPUTE_32F)
CHECK_VALUE(kOpN, CUBLAS_OP_N)
CHECK_VALUE(kOpT, CUBLAS_OP_T)
CHECK_VALUE(kDescTransA, CUBLASLT_MATMUL_DESC_TRANSA)
CHECK_VALUE(kDescTransB, CUBLASLT_MATMUL_DESC_TRANSB)
CHECK_VALUE(kDescEpilogue, CUBLASLT_MATMUL_DESC_EPILOGUE)
CHECK_VALUE(kDescBiasPointer, CUBLASLT_MATMUL_DESC_BIAS_POINTER)
CHECK_VALUE(kEpilogueDefault, CUBLASLT_EPILOGUE_DEFAULT)
CHECK_VALUE(kEpilogueBias, CUBLASLT_EPILOGUE_BIAS)
CHECK_VALUE(kEpilogueGeluBias, CUBLASLT_EPILOGUE_GELU_BIAS)
CHECK_VALUE(kPrefMaxWorkspaceBytes, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES)
CHECK_VALUE(kPrefMinAlignmentA, CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES)
CHECK_VALUE(kPrefMinAlignmentB, CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES)
CHECK_VALUE(kPrefMinAlignmentC, CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES)
CHECK_VALUE(kPrefMinAlignmentD, CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES)
#undef CHECK_VALUE

// Structures copied by value: same size, alignment and member offsets.
static_assert(sizeof(ours::MatmulAlgo) == sizeof(::cublasLtMatmulAlgo_t), "size of MatmulAlgo");
static_assert(alignof(ours::MatmulAlgo) == alignof(::cublasLtMatmulAlgo_t), "alignment of MatmulAlgo");
static_assert(sizeof(ours::HeuristicResult) == sizeof(::cublasLtMatmulHeuristicResult_t),
              "size of HeuristicResult");
static_assert(alignof(ours::HeuristicResult) == alignof(::cublasLtMatmulHeuristicResult_t),
              "alignment of HeuristicResult");
#define CHECK_OFFSET(member)                                                                   \
  static_assert(offsetof(ours::HeuristicResult, member) == offsetof(::cublasLtMatmulHeuristicResult_t, member), \
                "offset of HeuristicResult." #member);
CHECK_OFFSET(algo)
CHECK_OFFSET(workspaceSize)
CHECK_OFFSET(state)
CHECK_OFFSET(wavesCount)
CHECK_OFFSET(reserved)
#undef CHECK_OFFSET
