// Compiled (never run) by test_openblas_api.py against the real cblas.h of
// the scipy-openblas32 package: every static_assert compares one of our
// declarations in kernels/host/runtime/openblas_api.h with OpenBLAS's own.
#include <cblas.h>

#include <type_traits>

#include "openblas_api.h"

namespace ours = tavrine_blas;

// Maps a type written with our declarations to the same type written with
// OpenBLAS's, so that a whole function type can be compared with std::is_same.
template <class T> struct theirs { using type = T; };
template <class T> using theirs_t = typename theirs<T>::type;
template <class T> struct theirs<T *> { using type = theirs_t<T> *; };
template <class T> struct theirs<const T> { using type = const theirs_t<T>; };
template <class R, class... A> struct theirs<R(A...)> { using type = theirs_t<R>(theirs_t<A>...); };
template <> struct theirs<ours::Order> { using type = enum CBLAS_ORDER; };
template <> struct theirs<ours::Transpose> { using type = enum CBLAS_TRANSPOSE; };

static_assert(std::is_same_v<ours::Int, blasint>, "size of Int");

// Each function: our pointer's function type, mapped, is exactly OpenBLAS's.
#define CHECK_SIGNATURE(name, result, params)                                                  \
  static_assert(std::is_same_v<theirs_t<std::remove_pointer_t<decltype(ours::Api::name)>>, \
                               decltype(::name)>,                                              \
                "signature of " #name);
TAVRINE_OPENBLAS_FUNCTIONS(CHECK_SIGNATURE)
#undef CHECK_SIGNATURE

// Enumerations passed by value: same size and alignment as OpenBLAS's.
#define CHECK_SAME_SIZE(ours_type, their_type)                                         \
  static_assert(sizeof(ours::ours_type) == sizeof(their_type), "size of " #ours_type); \
  static_assert(alignof(ours::ours_type) == alignof(their_type), "alignment of " #ours_type);
CHECK_SAME_SIZE(Order, enum CBLAS_ORDER)
CHECK_SAME_SIZE(Transpose, enum CBLAS_TRANSPOSE)
#undef CHECK_SAME_SIZE

#define CHECK_VALUE(ours_name, their_name) \
  static_assert(static_cast<long long>(ours::ours_name) == static_cast<long long>(::their_name), "value of " #ours_name);
CHECK_VALUE(kRowMajor, CblasRowMajor)
CHECK_VALUE(kColMajor, CblasColMajor)
CHECK_VALUE(kNoTrans, CblasNoTrans)
CHECK_VALUE(kTrans, CblasTrans)
#undef CHECK_VALUE
