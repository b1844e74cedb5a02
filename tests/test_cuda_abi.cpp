// Compiled (never run) by test_cuda_abi.py against the CUDA toolkit's cuda.h:
// every static_assert compares one of our declarations in cubin/cuda_abi.h
// with the toolkit's.
#include <cuda.h>

#include <cstddef>
#include <type_traits>

#include "cubin/cuda_abi.h"

namespace ours = tavrine;

// Maps a type written with our declarations to the same type written with the
// toolkit's, so that a whole function type can be compared with std::is_same.
template <class T> struct theirs { using type = T; };
template <class T> using theirs_t = typename theirs<T>::type;
template <class T> struct theirs<T *> { using type = theirs_t<T> *; };
template <class T> struct theirs<const T> { using type = const theirs_t<T>; };
template <class R, class... A> struct theirs<R(A...)> { using type = theirs_t<R>(theirs_t<A>...); };
template <> struct theirs<ours::CUresult> { using type = ::CUresult; };
template <> struct theirs<ours::CUlib_st> { using type = ::CUlib_st; };
template <> struct theirs<ours::CUkern_st> { using type = ::CUkern_st; };
template <> struct theirs<ours::CUfunc_st> { using type = ::CUfunc_st; };
template <> struct theirs<ours::CUstream_st> { using type = ::CUstream_st; };
template <> struct theirs<ours::CUjit_option> { using type = ::CUjit_option; };
template <> struct theirs<ours::CUlibraryOption> { using type = ::CUlibraryOption; };
template <> struct theirs<ours::CUfunction_attribute> { using type = ::CUfunction_attribute; };
template <> struct theirs<ours::CUdevice_attribute> { using type = ::CUdevice_attribute; };
template <> struct theirs<ours::CUlaunchConfig> { using type = ::CUlaunchConfig; };

// Each entry point: our function type, mapped, is exactly the toolkit's.
#define CHECK_SIGNATURE(name, parameters)                                  \
  static_assert(std::is_same_v<theirs_t<ours::name##_fn>, decltype(::name)>, \
                "signature of " #name);
TAVRINE_CUDA_DRIVER_ENTRY_POINTS(CHECK_SIGNATURE)
#undef CHECK_SIGNATURE

// Enumerations: same size and alignment. The signedness of the toolkit's
// underlying types is the compiler's choice (it has no fixed underlying type);
// ours is fixed to int so that every code a driver returns is a valid value.
#define CHECK_SAME_SIZE(type)                                                  \
  static_assert(sizeof(ours::type) == sizeof(::type), "size of " #type);        \
  static_assert(alignof(ours::type) == alignof(::type), "alignment of " #type);
CHECK_SAME_SIZE(CUresult)
CHECK_SAME_SIZE(CUjit_option)
CHECK_SAME_SIZE(CUlibraryOption)
CHECK_SAME_SIZE(CUfunction_attribute)
CHECK_SAME_SIZE(CUdevice_attribute)
CHECK_SAME_SIZE(CUlaunchAttributeID)
#undef CHECK_SAME_SIZE

static_assert(std::is_same_v<ours::CUdevice, ::CUdevice>);
static_assert(std::is_same_v<theirs_t<ours::CUlibrary>, ::CUlibrary>);
static_assert(std::is_same_v<theirs_t<ours::CUkernel>, ::CUkernel>);
static_assert(std::is_same_v<theirs_t<ours::CUfunction>, ::CUfunction>);
static_assert(std::is_same_v<theirs_t<ours::CUstream>, ::CUstream>);

#define CHECK_VALUE(name) static_assert(int(ours::name) == int(::name), "value of " #name);
CHECK_VALUE(CUDA_SUCCESS)
CHECK_VALUE(CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES)
CHECK_VALUE(CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED)
CHECK_VALUE(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN)
CHECK_VALUE(CU_LAUNCH_ATTRIBUTE_COOPERATIVE)
CHECK_VALUE(CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION)
#undef CHECK_VALUE

#define CHECK_LAYOUT(type, field)                                                  \
  static_assert(offsetof(ours::type, field) == offsetof(::type, field),             \
                "offset of " #type "." #field);                                     \
  static_assert(sizeof(ours::type::field) == sizeof(::type::field),                 \
                "size of " #type "." #field);
#define CHECK_STRUCT(type)                                                        \
  static_assert(sizeof(ours::type) == sizeof(::type), "size of " #type);           \
  static_assert(alignof(ours::type) == alignof(::type), "alignment of " #type);
CHECK_STRUCT(CUlaunchAttributeValue)
CHECK_LAYOUT(CUlaunchAttributeValue, pad)
CHECK_LAYOUT(CUlaunchAttributeValue, cooperative)
CHECK_LAYOUT(CUlaunchAttributeValue, clusterDim)
CHECK_STRUCT(CUlaunchAttribute)
CHECK_LAYOUT(CUlaunchAttribute, id)
CHECK_LAYOUT(CUlaunchAttribute, value)
CHECK_STRUCT(CUlaunchConfig)
CHECK_LAYOUT(CUlaunchConfig, gridDimX)
CHECK_LAYOUT(CUlaunchConfig, gridDimY)
CHECK_LAYOUT(CUlaunchConfig, gridDimZ)
CHECK_LAYOUT(CUlaunchConfig, blockDimX)
CHECK_LAYOUT(CUlaunchConfig, blockDimY)
CHECK_LAYOUT(CUlaunchConfig, blockDimZ)
CHECK_LAYOUT(CUlaunchConfig, sharedMemBytes)
CHECK_LAYOUT(CUlaunchConfig, hStream)
CHECK_LAYOUT(CUlaunchConfig, attrs)
CHECK_LAYOUT(CUlaunchConfig, numAttrs)
#undef CHECK_STRUCT
#undef CHECK_LAYOUT

// The members of clusterDim, which is an unnamed struct on both sides.
constexpr ours::CUlaunchAttributeValue our_value{};
constexpr ::CUlaunchAttributeValue their_value{};
static_assert(sizeof(our_value.clusterDim) == sizeof(their_value.clusterDim));
static_assert(offsetof(decltype(our_value.clusterDim), x) == offsetof(decltype(their_value.clusterDim), x));
static_assert(offsetof(decltype(our_value.clusterDim), y) == offsetof(decltype(their_value.clusterDim), y));
static_assert(offsetof(decltype(our_value.clusterDim), z) == offsetof(decltype(their_value.clusterDim), z));
static_assert(std::is_same_v<decltype(our_value.clusterDim.x), decltype(their_value.clusterDim.x)>);
static_assert(std::is_same_v<decltype(our_value.cooperative), decltype(their_value.cooperative)>);
