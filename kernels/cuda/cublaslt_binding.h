// cuBLASLt bound at run time by name; see cublaslt_binding.cpp for where it is
// looked for.
#pragma once

#include "cublaslt_api.h"

namespace tavrine_lt {

/// The bound functions, or null when no cuBLASLt library could be opened or
/// the one found lacks a function. Bound once and kept; a failed attempt is
/// made again on the next call. Not thread-safe: callers serialise.
const Api *bind_cublaslt();

}  // namespace tavrine_lt
