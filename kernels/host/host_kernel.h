// What every host kernel library shares: the export macro, and from
// kernels/common the result codes, the element types, the size arithmetic and
// the refusals (kernel_checks.h), the per-element formulas (element_math.h)
// and the exports' function types (kernel_table.h) that the CUDA builds use
// too. Header only: each library is one translation unit that exports one
// function, and everything else stays internal to it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "element_math.h"
#include "kernel_checks.h"
#include "kernel_table.h"

#if defined(_WIN32)
#define TAVRINE_HOST_EXPORT extern "C" __declspec(dllexport)
#else
#define TAVRINE_HOST_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace tavrine_host {
using namespace tavrine_math;
using namespace tavrine_checks;
}  // namespace tavrine_host
